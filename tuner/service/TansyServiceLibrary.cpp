// Library identity of libTansyService; the service, link and driver modules are linked in here.
extern "C" __attribute__((visibility("default"))) const char* TansyService_LibraryName() { return "libTansyService"; }
