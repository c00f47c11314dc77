#include "LuaManager/Lua_Runtime.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "Porting/GingaDebugPolicy.h"
#include "Util/GingaPath.h"

char* filepath = nullptr;
int filepathLength = 0;
char fname[LUA_FILEPATH_SIZE];

namespace {

const char kDynamicLibrariesMessage[] = "dynamic libraries not enabled; check your Lua installation";
// One hook call per this many instructions; the budget counts hook calls.
const int kHookStep = 1000;

char g_contentRoot[PATH_MAX];
char g_gingaBaseKey;

// Growth of the heap counts one unit of work per this many bytes: copying and filling what is
// allocated is the work of concatenation, string.sub, string.upper and the like.
const size_t kBytesPerUnit = 64;
const size_t kSmallBlock = 1024;
// An instruction that works on a long string (a concatenation whose result already exists, a
// comparison of two long strings) allocates nothing and counts as one: the processor time a
// stretch of instructions took counts too, one unit per this many nanoseconds, beyond what the
// stretch was counted already. Plain instructions take well below it.
const uint64_t kNsPerUnit = 25;

// Per state (shared by its coroutines through the allocator's user data).
struct StateControl {
    size_t used;
    size_t cap;
    unsigned long budgetSteps;
    unsigned long remaining;
    unsigned long units;     // work counted since the last step
    unsigned long sinceHook; // units counted since the instruction hook last ran
    uint64_t hookCpu;        // the thread's processor time then (ns)
    int depth;               // protected calls into script code now running
    int exhausted;           // the budget of this call is spent
    int handling;            // the message handler runs (it may allocate whatever the budget)
    size_t written;
    size_t writeCap;
};

unsigned long Setting(const char* name, unsigned long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    if (errno != 0 || !end || *end || n == 0) return fallback;
    return n;
}

StateControl* ControlOf(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return (StateControl*)ud;
}

uint64_t ThreadCpuNs() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Counts units; true while the budget holds.
bool Count(StateControl* c, unsigned long units) {
    if (c->exhausted) return false;
    c->sinceHook += units;
    c->units += units;
    while (c->units >= (unsigned long)kHookStep) {
        c->units -= kHookStep;
        if (c->remaining == 0) {
            c->exhausted = 1;
            return false;
        }
        c->remaining--;
    }
    return true;
}

void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    StateControl* c = (StateControl*)ud;
    GingaOSDriver* os = GINGA_OS;
    if (nsize == 0) {
        os->OS_Free(ptr);
        c->used -= ptr ? osize : 0;
        return nullptr;
    }
    size_t old = ptr ? osize : 0;
    // The cap only binds script code: the player's own few pushes around a call must not fail
    // outside a protected call, where Lua could only panic.
    if (nsize > old && c->depth > 0 && (nsize - old > c->cap || c->used + (nsize - old) > c->cap)) return nullptr;
    // Once the budget is spent nothing large is made: a library function that builds or copies
    // fails at its next allocation, and the instruction hook ends the call right after. Small
    // blocks (an error message, a slot) still come, so the error itself can be raised.
    if (nsize > old && c->depth > 0 && !c->handling && !Count(c, (unsigned long)((nsize - old) / kBytesPerUnit)) &&
        nsize - old > kSmallBlock)
        return nullptr;
    void* p = ptr ? os->OS_Realloc(ptr, osize, nsize) : os->OS_Malloc(nsize);
    if (!p) return nullptr;
    c->used = c->used - old + nsize;
    return p;
}

void CountHook(lua_State* L, lua_Debug*) {
    StateControl* c = ControlOf(L);
    if (!c || c->depth == 0) return;
    uint64_t now = ThreadCpuNs();
    uint64_t worth = now > c->hookCpu ? (now - c->hookCpu) / kNsPerUnit : 0;
    unsigned long counted = (unsigned long)kHookStep + c->sinceHook;
    c->hookCpu = now;
    c->sinceHook = 0;
    if (worth > counted) Count(c, (unsigned long)(worth - counted));
    if (!c->exhausted && c->remaining > 0) {
        c->remaining--;
        // A coroutine stopped in an earlier call still runs its hook at every instruction.
        if (lua_gethookcount(L) != kHookStep) lua_sethook(L, CountHook, LUA_MASKCOUNT, kHookStep);
        return;
    }
    c->exhausted = 1;
    // From now on every instruction fails, so a script's own pcall cannot swallow the stop.
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction limit reached");
}

int Panic(lua_State* L) {
    const char* msg = lua_tostring(L, -1);
    GINGA_OS->OS_Fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : "?");
    GINGA_OS->OS_Printf("PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : "?");
    GINGA_OS->OS_Exit(1);
    return 0;
}

// Message handler of the player's calls: the message with a stack traceback (the debug library
// is not open to scripts, so the walk is done here).
int TracebackBody(lua_State* L);

int Traceback(lua_State* L) {
    StateControl* c = ControlOf(L);
    c->handling++;
    int n = TracebackBody(L);
    c->handling--;
    return n;
}

int TracebackBody(lua_State* L) {
    GINGA_OS->OS_Printf("[Lua] core // lua_error // error \n");
    const char* msg = lua_tostring(L, 1);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addstring(&b, msg ? msg : "(error object is not a string)");
    luaL_addstring(&b, "\nstack traceback:");
    lua_Debug ar;
    for (int level = 1; level < 12 && lua_getstack(L, level, &ar); level++) {
        if (!lua_getinfo(L, "Snl", &ar)) break;
        char line[256];
        if (ar.currentline > 0)
            snprintf(line, sizeof(line), "\n\t%s:%d: in %s", ar.short_src, ar.currentline,
                     ar.name ? ar.name : (*ar.what == 'm' ? "main chunk" : "?"));
        else
            snprintf(line, sizeof(line), "\n\t%s: in %s", ar.short_src, ar.name ? ar.name : "?");
        luaL_addstring(&b, line);
    }
    luaL_pushresult(&b);
    return 1;
}

void Report(lua_State* L, int rc) {
    const char* msg = lua_tostring(L, -1);
    if (!msg) msg = rc == LUA_ERRMEM ? "not enough memory" : "(error object is not a string)";
    GINGA_OS->OS_Fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg);
    GINGA_OS->OS_Printf("[Lua] script error: %s\n", msg);
    GINGA_TRACE(GINGA_LUA, "[Lua] script error: %s\n", msg);
    GINGA_OS->OS_Exit(1);
}

bool IsDriveOrAbsolute(const char* name) {
    if (name[0] == '/' || name[0] == '\\') return true;
    return name[0] && name[1] == ':' && (name[2] == '/' || name[2] == '\\');
}

// Bounded copy of base + name into fname.
bool Assemble(const char* base, size_t baseLength, const char* name) {
    size_t n = strlen(name);
    if (baseLength + n >= sizeof(fname)) return false;
    memcpy(fname, base, baseLength);
    memcpy(fname + baseLength, name, n + 1);
    return true;
}

bool SetBase(const char* name) {
    size_t n = strlen(name);
    size_t dir = 0;
    for (size_t i = n; i > 0; i--)
        if (name[i - 1] == '/' || name[i - 1] == '\\') {
            dir = i;
            break;
        }
    if (dir >= LUA_FILEPATH_SIZE) return false;
    if (!filepath) {
        filepath = (char*)GINGA_OS->OS_Malloc(LUA_FILEPATH_SIZE);
        if (!filepath) return false;
    }
    memset(filepath, 0, LUA_FILEPATH_SIZE);
    memcpy(filepath, name, dir);
    filepathLength = (int)dir;
    return true;
}

struct FileReader {
    GingaFile* f;
    char buffer[LUAL_BUFFERSIZE];
    size_t pending;  // bytes read ahead into buffer before lua_load
};

const char* ReadFile(lua_State*, void* ud, size_t* size) {
    FileReader* r = (FileReader*)ud;
    if (!r->f) return nullptr;
    if (r->pending) {
        *size = r->pending;
        r->pending = 0;
        return r->buffer;
    }
    *size = GINGA_OS->OS_FileRead(r->f, r->buffer, sizeof(r->buffer));
    return *size > 0 ? r->buffer : nullptr;
}

int FileError(lua_State* L, const char* what, const char* name, int err) {
    lua_pushfstring(L, "cannot %s %s: %s", what, name, GINGA_OS->OS_Strerror(err));
    return LUA_ERRFILE;
}

// Lua 5.1 has no bytecode verifier: a precompiled chunk is never loaded.
bool IsBinary(const char* s, size_t n) { return n > 0 && s[0] == LUA_SIGNATURE[0]; }

int PushBinaryRefusal(lua_State* L, const char* chunkname) {
    lua_pushfstring(L, "%s: precompiled chunks are not accepted", chunkname ? chunkname : "?");
    return LUA_ERRSYNTAX;
}

// ---- Base library replacements ----

int l_print(lua_State* L) {
    GingaOSDriver* os = GINGA_OS;
    int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        const char* s = lua_tostring(L, -1);
        if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) os->OS_FputS("\t", stdout);
        os->OS_FputS(s, stdout);
        os->OS_Printf("%s", s);
        lua_pop(L, 1);
    }
    os->OS_FputS("\n", stdout);
    return 0;
}

int l_loadresult(lua_State* L, int status) {
    if (status == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int l_loadfile(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    return l_loadresult(L, GingaLua_loadfile(L, name));
}

int l_dofile(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    int n = lua_gettop(L);
    if (GingaLua_loadfile(L, name) != 0) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - n;
}

int l_loadstring(lua_State* L) {
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    const char* chunkname = luaL_optstring(L, 2, s);
    if (IsBinary(s, len)) return l_loadresult(L, PushBinaryRefusal(L, chunkname));
    return l_loadresult(L, luaL_loadbuffer(L, s, len, chunkname));
}

struct FunctionReader {
    bool first;
    bool refused;
};

const char* ReadFunction(lua_State* L, void* ud, size_t* size) {
    FunctionReader* r = (FunctionReader*)ud;
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
        *size = 0;
        return nullptr;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    lua_replace(L, 3);
    const char* s = lua_tolstring(L, 3, size);
    if (r->first && *size > 0) {
        r->first = false;
        if (IsBinary(s, *size)) {
            r->refused = true;
            *size = 0;
            return nullptr;
        }
    }
    return s;
}

int l_load(lua_State* L) {
    const char* chunkname = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 3);
    FunctionReader r = {true, false};
    int status = lua_load(L, ReadFunction, &r, chunkname);
    if (r.refused) {
        if (status == 0) lua_pop(L, 1);
        status = PushBinaryRefusal(L, chunkname);
    }
    return l_loadresult(L, status);
}

// ---- package ----

int l_loadlib(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_pushnil(L);
    lua_pushstring(L, kDynamicLibrariesMessage);
    lua_pushliteral(L, "absent");
    return 3;
}

int LoaderC(lua_State* L) {
    luaL_checkstring(L, 1);
    lua_pushfstring(L, "\n\t%s", kDynamicLibrariesMessage);
    return 1;
}

// Lua errors unwind with longjmp: nothing here may own memory past a raise.
int LoaderLua(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* module = luaL_gsub(L, name, ".", LUA_DIRSEP);
    lua_getglobal(L, LUA_LOADLIBNAME);
    if (!lua_istable(L, -1)) return luaL_error(L, LUA_QL("package") " must be a table");
    lua_getfield(L, -1, "path");
    if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "'package.%s' must be a string", "path");
    const char* templates = lua_tostring(L, -1);
    luaL_Buffer misses;
    luaL_buffinit(L, &misses);
    while (*templates) {
        const char* end = strchr(templates, ';');
        size_t n = end ? (size_t)(end - templates) : strlen(templates);
        char candidate[LUA_FILEPATH_SIZE];
        size_t used = 0;
        bool fits = true;
        for (size_t i = 0; i < n && fits; i++) {
            const char* piece = templates[i] == '?' ? module : templates + i;
            size_t len = templates[i] == '?' ? strlen(module) : 1;
            if (used + len >= sizeof(candidate)) fits = false;
            else {
                memcpy(candidate + used, piece, len);
                used += len;
            }
        }
        candidate[used] = 0;
        templates += end ? n + 1 : n;
        if (n == 0 || !fits) continue;
        char resolved[PATH_MAX];
        bool found = false;
        if (Assemble(filepath ? filepath : "", (size_t)filepathLength, candidate) &&
            GingaLua_ResolvePath(fname, 0, resolved, sizeof(resolved)) == 0) {
            GingaFile* f = GINGA_OS->OS_FileOpen(resolved, GINGA_FILE_READ, GINGA_LUA);
            if (f) {
                GINGA_OS->OS_FileClose(f);
                found = true;
            }
        }
        if (found) {
            lua_pushstring(L, candidate);
            if (GingaLua_loadfile(L, candidate) != 0)
                return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s",
                                  lua_tostring(L, 1), lua_tostring(L, -2), lua_tostring(L, -1));
            return 1;
        }
        lua_pushfstring(L, "\n\tno file '%s'", candidate);
        luaL_addvalue(&misses);
    }
    luaL_pushresult(&misses);
    return 1;
}

// ---- os: nothing the script asks runs a program, touches a file or ends the process ----

int l_os_execute(lua_State* L) {
    luaL_optstring(L, 1, nullptr);
    lua_pushinteger(L, -1);
    return 1;
}

int l_os_refuse(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", name, GINGA_OS->OS_Strerror(EPERM));
    lua_pushinteger(L, EPERM);
    return 3;
}

int l_os_rename(lua_State* L) {
    luaL_checkstring(L, 2);
    return l_os_refuse(L);
}

int l_os_tmpname(lua_State* L) { return luaL_error(L, "unable to generate a unique filename"); }

int l_os_getenv(lua_State* L) {
    luaL_checkstring(L, 1);
    lua_pushnil(L);
    return 1;
}

int l_os_exit(lua_State* L) {
    GINGA_OS->OS_Printf("[Lua] os.exit(%d) returns to the player\n", (int)luaL_optinteger(L, 1, 0));
    return luaL_error(L, "exit");
}

// The locale is the process's, shared with every other thread: it is only reported.
int l_os_setlocale(lua_State* L) {
    if (lua_isnoneornil(L, 1)) lua_pushliteral(L, "C");
    else {
        luaL_checkstring(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

void SetField(lua_State* L, const char* table, const char* name, lua_CFunction f) {
    lua_getglobal(L, table);
    if (f) lua_pushcfunction(L, f);
    else lua_pushnil(L);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

int OpenAll(lua_State* L) {
    luaL_openlibs(L);
    lua_pushcfunction(L, l_print);
    lua_setglobal(L, "print");
    lua_pushcfunction(L, l_loadfile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, l_dofile);
    lua_setglobal(L, "dofile");
    lua_pushcfunction(L, l_loadstring);
    lua_setglobal(L, "loadstring");
    lua_pushcfunction(L, l_load);
    lua_setglobal(L, "load");
    // A userdata with a script-made __gc would run in the collector, where no hook can stop it.
    lua_pushnil(L);
    lua_setglobal(L, "newproxy");

    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushcfunction(L, l_loadlib);
    lua_setfield(L, -2, "loadlib");
    const char* path = GINGA_OS->OS_Getenv("LUA_PATH");
    lua_pushstring(L, path ? path : LUA_PATH_DEFAULT);
    lua_setfield(L, -2, "path");
    const char* cpath = GINGA_OS->OS_Getenv("LUA_CPATH");
    lua_pushstring(L, cpath ? cpath : LUA_CPATH_DEFAULT);
    lua_setfield(L, -2, "cpath");
    lua_newtable(L);
    lua_getfield(L, -2, "loaders");
    if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, 1);
        lua_rawseti(L, -3, 1);  // the preload searcher stays first
    }
    lua_pop(L, 1);
    lua_pushcfunction(L, LoaderLua);
    lua_rawseti(L, -2, 2);
    lua_pushcfunction(L, LoaderC);
    lua_rawseti(L, -2, 3);
    lua_setfield(L, -2, "loaders");
    lua_getfield(L, -1, "loaded");
    lua_pushnil(L);
    lua_setfield(L, -2, LUA_DBLIBNAME);
    lua_pop(L, 2);
    lua_pushnil(L);
    lua_setglobal(L, LUA_DBLIBNAME);

    SetField(L, LUA_OSLIBNAME, "execute", l_os_execute);
    SetField(L, LUA_OSLIBNAME, "exit", l_os_exit);
    SetField(L, LUA_OSLIBNAME, "remove", l_os_refuse);
    SetField(L, LUA_OSLIBNAME, "rename", l_os_rename);
    SetField(L, LUA_OSLIBNAME, "tmpname", l_os_tmpname);
    SetField(L, LUA_OSLIBNAME, "getenv", l_os_getenv);
    SetField(L, LUA_OSLIBNAME, "setlocale", l_os_setlocale);

    // The player's io replaces the stock one, which must not stay reachable through package.loaded.
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "loaded");
    lua_pushnil(L);
    lua_setfield(L, -2, LUA_IOLIBNAME);
    lua_pop(L, 2);
    lua_pushnil(L);
    lua_setglobal(L, LUA_IOLIBNAME);
    lua_pushcfunction(L, luaopen_gingaio);
    lua_call(L, 0, 1);
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "loaded");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, LUA_IOLIBNAME);
    lua_pop(L, 3);
    GingaLua_OpenBoundedLibs(L);
    return 0;
}

}  // namespace

lua_State* GingaLua_newstate(void) {
    StateControl* c = (StateControl*)GINGA_OS->OS_Malloc(sizeof(StateControl));
    if (!c) return nullptr;
    memset(c, 0, sizeof(*c));
    c->cap = Setting(LUA_MAX_MEMORY_ENV, LUA_DEFAULT_MAX_MEMORY);
    c->writeCap = Setting(LUA_MAX_WRITE_ENV, LUA_DEFAULT_MAX_WRITE);
    c->budgetSteps = Setting(LUA_MAX_INSTRUCTIONS_ENV, LUA_DEFAULT_MAX_INSTRUCTIONS) / kHookStep + 1;
    lua_State* L = lua_newstate(Alloc, c);
    if (!L) {
        GINGA_OS->OS_Free(c);
        return nullptr;
    }
    lua_atpanic(L, Panic);
    lua_sethook(L, CountHook, LUA_MASKCOUNT, kHookStep);
    return L;
}

void GingaLua_close(lua_State* L) {
    filepathLength = 0;
    if (!L) return;
    StateControl* c = ControlOf(L);
    lua_close(L);
    GINGA_OS->OS_Free(c);
}

void GingaLua_openlibs(lua_State* L) { GingaLua_Protected(L, [](lua_State* S) { return OpenAll(S); }, nullptr); }

int GingaLua_error(lua_State* L) {
    GINGA_OS->OS_Printf("[Lua] core // lua_error // error \n");
    return lua_error(L);
}

void GingaLua_SetContentRoot(const char* root) {
    g_contentRoot[0] = 0;
    if (root && strlen(root) < sizeof(g_contentRoot)) strcpy(g_contentRoot, root);
}

int GingaLua_ResolvePath(const char* name, int forWriting, char* out, size_t outSize) {
    if (!name || !*name) {
        errno = ENOENT;
        return -1;
    }
    std::string root = g_contentRoot;
    if (root.empty()) {
        GINGA_REFUSE(GINGA_LUA, "[Lua] path( %s ) refused: no application root is set / Error\n", name);
        errno = EACCES;
        return -1;
    }
    int rc = GingaPath_Resolve(root.c_str(), root.c_str(), name, strlen(name), out, outSize);
    if (rc == GINGA_PATH_OUTSIDE) {
        GINGA_REFUSE(GINGA_LUA, "[Lua] path( %s ) refused: leaves the application root %s / Error\n", name,
                    root.c_str());
        errno = EACCES;
        return -1;
    }
    if (rc != GINGA_PATH_OK) {
        GINGA_REFUSE(GINGA_LUA, "[Lua] path( %s ) refused: not a usable path (too long) / Error\n", name);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (forWriting) {
        // A link left standing here (one whose target does not exist yet) would be followed by
        // the open and create its target wherever it points.
        struct stat st;
        if (lstat(out, &st) == 0 && S_ISLNK(st.st_mode)) {
            GINGA_REFUSE(GINGA_LUA, "[Lua] path( %s ) refused: a symbolic link is not written through / Error\n", name);
            errno = EACCES;
            return -1;
        }
        // A file about to be made: its directory, links followed, must be inside the root too.
        char dir[PATH_MAX], realDir[PATH_MAX], realRoot[PATH_MAX];
        if (GingaPath_DirName(out, dir, sizeof(dir)) != 0 || !realpath(dir, realDir)) {
            errno = ENOENT;
            return -1;
        }
        std::string top = realpath(root.c_str(), realRoot) ? std::string(realRoot) : root;
        std::string d = realDir;
        bool inside = top == "/" || d == top || (d.size() > top.size() && d.compare(0, top.size(), top) == 0 &&
                                                 d[top.size()] == '/');
        if (!inside) {
            GINGA_REFUSE(GINGA_LUA, "[Lua] path( %s ) refused: its directory leaves the application root %s / Error\n",
                        name, top.c_str());
            errno = EACCES;
            return -1;
        }
    }
    return 0;
}

int GingaLua_loadfile(lua_State* L, const char* name) {
    GingaOSDriver* os = GINGA_OS;
    FileReader* r = (FileReader*)os->OS_Malloc(sizeof(FileReader));
    if (!r) {
        lua_pushliteral(L, "not enough memory");
        return LUA_ERRMEM;
    }
    memset(r, 0, sizeof(*r));
    char resolved[PATH_MAX];
    const char* chunk = nullptr;
    if (!name) {
        // Standard input: the player's process has none to offer a script.
        chunk = "=stdin";
        r->f = nullptr;
    } else if (filepathLength == 0 || IsDriveOrAbsolute(name)) {
        if (!SetBase(name) || !Assemble("", 0, name)) {
            os->OS_Free(r);
            return FileError(L, "open", name, ENAMETOOLONG);
        }
    } else if (!Assemble(filepath, (size_t)filepathLength, name)) {
        os->OS_Free(r);
        return FileError(L, "open", name, ENAMETOOLONG);
    }
    if (name) {
        if (GingaLua_ResolvePath(fname, 0, resolved, sizeof(resolved)) != 0) {
            int err = errno;
            os->OS_Free(r);
            return FileError(L, "open", name, err);
        }
        r->f = os->OS_FileOpen(resolved, GINGA_FILE_READ, GINGA_LUA);
        if (!r->f) {
            int err = errno ? errno : ENOENT;
            os->OS_Free(r);
            return FileError(L, "open", name, err);
        }
    }
    int top = lua_gettop(L);
    if (name) lua_pushfstring(L, "@%s", resolved);
    else lua_pushstring(L, chunk);
    const char* chunkname = lua_tostring(L, -1);
    int status;
    if (r->f) {
        r->pending = os->OS_FileRead(r->f, r->buffer, sizeof(r->buffer));
        if (IsBinary(r->buffer, r->pending)) status = PushBinaryRefusal(L, chunkname + 1);
        else status = lua_load(L, ReadFile, r, chunkname);
        if (os->OS_Ferror(r->f)) {
            lua_settop(L, top + 1);
            status = FileError(L, "read", name, EIO);
        }
        os->OS_FileClose(r->f);
    } else {
        status = lua_load(L, ReadFile, r, chunkname);
    }
    os->OS_Free(r);
    lua_remove(L, top + 1);
    return status;
}

void GingaLua_SetGingaBase(lua_State* L, GingaBase* base) {
    lua_pushlightuserdata(L, &g_gingaBaseKey);
    lua_pushlightuserdata(L, base);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

GingaBase* GingaLua_GetGingaBase(lua_State* L) {
    lua_pushlightuserdata(L, &g_gingaBaseKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    GingaBase* b = (GingaBase*)lua_touserdata(L, -1);
    lua_pop(L, 1);
    return b;
}

int GingaLua_ProtectedCall(lua_State* L, int nargs, int nresults) {
    StateControl* c = ControlOf(L);
    int base = lua_gettop(L) - nargs;  // the function's slot
    lua_pushcfunction(L, Traceback);
    lua_insert(L, base);
    if (c->depth == 0 && c->used > c->cap / 4 * 3) {
        // The collector is stopped between events: a script that filled its memory with garbage
        // would otherwise fail at the first allocation of every later event.
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCSTOP, 0);
    }
    if (c->depth++ == 0) {
        c->remaining = c->budgetSteps;
        c->units = 0;
        c->sinceHook = 0;
        c->hookCpu = ThreadCpuNs();
        c->exhausted = 0;
        lua_sethook(L, CountHook, LUA_MASKCOUNT, kHookStep);
    }
    int rc = lua_pcall(L, nargs, nresults, base);
    c->depth--;
    if (rc != 0) {
        Report(L, rc);
        lua_settop(L, base - 1);
    } else {
        lua_remove(L, base);
    }
    return rc;
}

int GingaLua_Protected(lua_State* L, lua_CFunction body, void* ud) {
    if (!L || !body) return -1;
    lua_pushcfunction(L, body);
    lua_pushlightuserdata(L, ud);
    return GingaLua_ProtectedCall(L, 1, 0);
}

size_t GingaLua_MemoryInUse(lua_State* L) {
    StateControl* c = L ? ControlOf(L) : nullptr;
    return c ? c->used : 0;
}

void GingaLua_Charge(lua_State* L, unsigned long units) {
    StateControl* c = L ? ControlOf(L) : nullptr;
    if (!c || c->depth == 0 || c->handling) return;
    if (Count(c, units)) return;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction limit reached");
}

namespace {
// Adds `bytes` to `*used` when the sum stays within `cap`; 0 taken, -1 refused.
int ReserveWithin(size_t* used, size_t cap, size_t bytes) {
    if (bytes > cap || *used + bytes > cap) return -1;
    *used += bytes;
    return 0;
}
}  // namespace

int GingaLua_Reserve(lua_State* L, size_t bytes) {
    StateControl* c = L ? ControlOf(L) : nullptr;
    return c ? ReserveWithin(&c->used, c->cap, bytes) : -1;
}

void GingaLua_Release(lua_State* L, size_t bytes) {
    StateControl* c = L ? ControlOf(L) : nullptr;
    if (!c) return;
    c->used -= bytes < c->used ? bytes : c->used;
}

int GingaLua_ReserveWrite(lua_State* L, size_t bytes) {
    StateControl* c = L ? ControlOf(L) : nullptr;
    return c ? ReserveWithin(&c->written, c->writeCap, bytes) : -1;
}
