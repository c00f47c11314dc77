// Library identity of libTansyPG; the engine's modules are linked in here.
extern "C" __attribute__((visibility("default"))) const char* TansyPG_LibraryName() { return "libTansyPG"; }
