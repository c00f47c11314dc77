// Library identity of libPAVIXCls; the framework's modules are linked in here.
extern "C" __attribute__((visibility("default"))) const char* PAVIXCls_LibraryName() { return "libPAVIXCls"; }
