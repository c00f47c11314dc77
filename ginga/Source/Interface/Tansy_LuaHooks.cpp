// Answers of the NCLua player while scripting is not part of the library: no script runs, so
// there is nothing to terminate and no script waits for a TCP response. Weak, so the scripting
// module's own definitions take their place.
#include "Interface/Tansy_Wendrel.h"

__attribute__((weak)) int LuaPlayer_terminate(void) { return 0; }
__attribute__((weak)) int luaPlayer_tcpEventRsp(const tcpEvent*) { return 0; }
