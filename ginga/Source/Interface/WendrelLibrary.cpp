// Library identity of libWendrel; the player's modules are linked in here.
extern "C" __attribute__((visibility("default"))) const char* Wendrel_LibraryName() { return "libWendrel"; }
