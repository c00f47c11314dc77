#pragma once
// The embedded Lua 5.1 as the NCLua player uses it: one state per library instance whose memory
// and services go through the OS table, the script base directory that script and file names
// resolve against, and the sandbox a broadcast script runs in. Every path a script names stays
// inside the document's content root; no host program runs and no native code or bytecode loads.
#include <stddef.h>

#include <lua.hpp>

struct GingaBase;

// Script base directory (process-wide: one script runs at a time, under the Lua lock).
enum { LUA_FILEPATH_SIZE = 512 };
extern char* filepath;        // directory of the first script, with its trailing separator
extern int filepathLength;    // 0 while no base is set
extern char fname[LUA_FILEPATH_SIZE];

// Settings: the instruction budget of one call into the script, the memory of a state and the
// bytes a script may write to files.
#define LUA_MAX_INSTRUCTIONS_ENV "TANSY_LUA_MAX_INSTRUCTIONS"
#define LUA_MAX_MEMORY_ENV "TANSY_LUA_MAX_MEMORY"
#define LUA_MAX_WRITE_ENV "TANSY_LUA_MAX_WRITE"
enum : unsigned long {
    LUA_DEFAULT_MAX_INSTRUCTIONS = 100000000ul,
    LUA_DEFAULT_MAX_MEMORY = 64ul << 20,
    LUA_DEFAULT_MAX_WRITE = 8ul << 20
};

// The adapted luaL_newstate: OS-table allocator with the memory cap, panic function, hook.
lua_State* GingaLua_newstate(void);
// The adapted lua_close: clears the base directory first so the next script sets its own.
void GingaLua_close(lua_State* L);
// luaL_openlibs, then the player's replacements (print, io, loaders, os, package) and the
// removal of what a broadcast script must not reach (debug, newproxy, C loaders).
void GingaLua_openlibs(lua_State* L);
// The adapted luaL_loadfile (base directory rules, OS-table file, no bytecode).
int GingaLua_loadfile(lua_State* L, const char* name);
// Writes the error line to the debug log and raises the error on the stack top.
int GingaLua_error(lua_State* L);

// Directory no script or file path may leave; without one every path is refused.
void GingaLua_SetContentRoot(const char* root);
// Resolves base directory + name inside the content root into out; for writing, the file's
// directory must exist inside the root too. 0, or -1 with errno set (EACCES outside the root,
// ENAMETOOLONG past the buffer).
int GingaLua_ResolvePath(const char* name, int forWriting, char* out, size_t outSize);

// The NCL context of a state (kept in its registry: the library's lua_State has no spare field).
void GingaLua_SetGingaBase(lua_State* L, GingaBase* base);
GingaBase* GingaLua_GetGingaBase(lua_State* L);

// Runs f(L) with the given arguments below it under a traceback handler and a fresh instruction
// budget; a failure is reported (debug log and the panic text) and the stack is restored. The
// memory cap only holds while script code runs inside such a call. Returns 0 or the error code.
int GingaLua_ProtectedCall(lua_State* L, int nargs, int nresults);
// Runs body(L, ud) as a protected call (with the same reporting).
int GingaLua_Protected(lua_State* L, lua_CFunction body, void* ud);

// Bytes a state holds (for tests).
size_t GingaLua_MemoryInUse(lua_State* L);

// Work a library function does in C, in instructions' worth, counted against the budget of the
// running call: once the budget is spent this raises "instruction limit reached" (and every
// instruction after it fails, as for script code). Outside a call into the script it counts nothing.
void GingaLua_Charge(lua_State* L, unsigned long units);
// Memory held outside the state on the script's behalf (a canvas's pixels) counted against the
// state's memory cap: 0, or -1 when it does not fit. Released with GingaLua_Release.
int GingaLua_Reserve(lua_State* L, size_t bytes);
void GingaLua_Release(lua_State* L, size_t bytes);
// Bytes a script is about to write to a file: 0, or -1 when they would take it past its write
// limit (nothing is counted then).
int GingaLua_ReserveWrite(lua_State* L, size_t bytes);

// The library functions a script reaches whose stock forms can run without bound in C or
// overflow the C stack (pattern matching, unpack, string.rep, table.insert, table.sort,
// collectgarbage): replaced by forms with the same Lua 5.1 results that count their work.
void GingaLua_OpenBoundedLibs(lua_State* L);

// The player's io library ("QZGingaFileHandle").
int luaopen_gingaio(lua_State* L);
