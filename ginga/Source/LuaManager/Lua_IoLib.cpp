// The player's io library: standard Lua 5.1 io over the OS table, every path taken as the script
// base directory followed by the name and kept inside the content root.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "LuaManager/Lua_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Both the registry name of the handles' metatable and the type tag that luaL_checkudata compares,
// so a userdata from another library is refused before its memory is read as a FileHandle.
const char kHandle[] = "QZGingaFileHandle";
// Slots in the library's private environment table that hold the default input and output handles.
// They start at 1 because Standard takes 0 to mean that a stream is no default.
enum { IO_INPUT = 1, IO_OUTPUT = 2 };
// ReadLine reads this many bytes straight into the area luaL_prepbuffer returns, which holds
// LUAL_BUFFERSIZE bytes, so this must not be larger than that.
enum { kLinePiece = 512 };

struct FileHandle {
    // Null means closed or not yet opened; the methods, the collector hook and io.type all decide
    // by this field.
    GingaFile* f;
    int standard;  // the platform's standard streams are never closed
};

FileHandle* NewFile(lua_State* L) {
    // The handle is made before its file is opened, so running out of memory here cannot leave an
    // open file without an owner. Until f is set, the collector sees a closed handle and does
    // nothing.
    FileHandle* h = (FileHandle*)lua_newuserdata(L, sizeof(FileHandle));
    h->f = nullptr;
    h->standard = 0;
    luaL_getmetatable(L, kHandle);
    lua_setmetatable(L, -2);
    return h;
}

FileHandle* ToHandle(lua_State* L, int index) { return (FileHandle*)luaL_checkudata(L, index, kHandle); }

GingaFile* ToFile(lua_State* L, int index) {
    FileHandle* h = ToHandle(L, index);
    // luaL_error does not return, so callers use the result without a null check.
    if (!h->f) luaL_error(L, "attempt to use a closed file");
    return h->f;
}

// Success gives the script one value, true; failure gives three: nil, the message with the name in
// front if there is one, and the number. The error comes in as an argument because the Lua calls
// made here could change errno.
int PushResult(lua_State* L, bool ok, const char* name, int err) {
    if (ok) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    if (name) lua_pushfstring(L, "%s: %s", name, GINGA_OS->OS_Strerror(err));
    else lua_pushstring(L, GINGA_OS->OS_Strerror(err));
    lua_pushinteger(L, err);
    return 3;
}

// base directory + name, resolved inside the content root; errno on failure.
bool PathOf(const char* name, bool forWriting, char* out, size_t outSize) {
    size_t baseLength = filepath ? (size_t)filepathLength : 0;
    size_t n = strlen(name);
    // The sum must stay below the buffer size because the copy of n + 1 bytes below also brings
    // the terminating zero.
    if (baseLength + n >= sizeof(fname)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(fname, filepath ? filepath : "", baseLength);
    // No separator is put between base and name. The joined text stays in the shared fname after
    // the call, and io_lines uses it for its error message.
    memcpy(fname + baseLength, name, n + 1);
    return GingaLua_ResolvePath(fname, forWriting ? 1 : 0, out, outSize) == 0;
}

GingaFile* OpenPath(const char* name, int mode) {
    char path[PATH_MAX];
    // Append counts as writing too: every mode but GINGA_FILE_READ asks the resolver for a
    // writable path.
    if (!PathOf(name, mode != GINGA_FILE_READ, path, sizeof(path))) return nullptr;
    // Cleared first so that a value left by an earlier call is not taken for this failure; an open
    // that fails without setting errno is then reported as ENOENT.
    errno = 0;
    GingaFile* f = GINGA_OS->OS_FileOpen(path, mode, GINGA_LUA);
    if (!f && errno == 0) errno = ENOENT;
    return f;
}

int io_type(lua_State* L) {
    luaL_checkany(L, 1);
    void* ud = lua_touserdata(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kHandle);
    // The order matters: lua_getmetatable pushes only when there is a metatable, and the raw
    // comparison then looks at the top two values. The cast in the next branch is reached only for
    // userdata carrying this library's metatable.
    if (!ud || !lua_getmetatable(L, 1) || !lua_rawequal(L, -2, -1)) lua_pushnil(L);
    else if (((FileHandle*)ud)->f == nullptr) lua_pushliteral(L, "closed file");
    else lua_pushliteral(L, "file");
    return 1;
}

int CloseHandle(lua_State* L, FileHandle* h) {
    // A standard stream is refused with nil and a text, without the error number that PushResult
    // would add.
    if (h->standard) {
        lua_pushnil(L);
        lua_pushliteral(L, "cannot close standard file");
        return 2;
    }
    int rc = GINGA_OS->OS_FileClose(h->f);
    // Cleared even when the close reports an error, so that neither the script nor io_gc closes
    // the same stream twice.
    h->f = nullptr;
    return PushResult(L, rc == 0, nullptr, errno);
}

int io_close(lua_State* L) {
    // With no argument the stack is empty, so the default output lands at index 1, where the lines
    // below expect the handle.
    if (lua_isnone(L, 1)) lua_rawgeti(L, LUA_ENVIRONINDEX, IO_OUTPUT);
    ToFile(L, 1);
    return CloseHandle(L, ToHandle(L, 1));
}

int io_gc(lua_State* L) {
    FileHandle* h = ToHandle(L, 1);
    // Collection also reaches handles the script has closed itself and those whose open failed;
    // both have a null f and are passed over.
    if (h->f && !h->standard) {
        GINGA_OS->OS_FileClose(h->f);
        h->f = nullptr;
    }
    return 0;
}

int io_tostring(lua_State* L) {
    FileHandle* h = ToHandle(L, 1);
    if (!h->f) lua_pushliteral(L, "file (closed)");
    else lua_pushfstring(L, "file (%p)", (void*)h->f);
    return 1;
}

int io_open(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    GingaOSDriver* os = GINGA_OS;
    int m = 0;
    // Reading needs exactly "r" or "rb", while writing and appending go by the first letter alone.
    // So "w+b" opens as GINGA_FILE_WRITE, and "r+" leaves m at 0 and is answered with nil and
    // EINVAL.
    if (os->OS_StrCmp(mode, "r") == 0 || os->OS_StrCmp(mode, "rb") == 0) m = GINGA_FILE_READ;
    else if (mode[0] == 'w' || mode[0] == 'W') m = GINGA_FILE_WRITE;
    else if (mode[0] == 'a' || mode[0] == 'A') m = GINGA_FILE_APPEND;
    os->OS_Printf(m == GINGA_FILE_READ ? "[Lua] core // io_open // 222\n" : "[Lua] core // io_open // 333\n");
    // Errors quote the name as the script wrote it: "./a.txt" is looked up as "a.txt" but reported
    // as "./a.txt".
    const char* given = name;
    if (name[0] == '.' && name[1] == '/') {
        name += 2;
        os->OS_Printf("[Lua] core // io_open // 111 pFilename = %s\n", name);
    }
    // Read and update without truncation has no open mode here.
    if (m == 0) {
        os->OS_Printf("[Lua] core // io_open // pf = NULL \n");
        return PushResult(L, false, given, EINVAL);
    }
    FileHandle* h = NewFile(L);
    h->f = OpenPath(name, m);
    if (!h->f) {
        os->OS_Printf("[Lua] core // io_open // pf = NULL \n");
        return PushResult(L, false, given, errno);
    }
    os->OS_Printf("[Lua] core // io_open // return 1 \n");
    return 1;
}

int io_popen(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_optstring(L, 2, "r");
    return luaL_error(L, "'popen' not supported");
}

int io_tmpfile(lua_State* L) {
    FileHandle* h = NewFile(L);
    h->f = GINGA_OS->OS_Tmpfile();
    // On failure the empty handle stays below the three results and is collected later. EACCES
    // stands in when errno is 0, so the script does not get an error number of 0.
    return h->f ? 1 : PushResult(L, false, nullptr, errno ? errno : EACCES);
}

FileHandle* DefaultHandle(lua_State* L, int which) {
    // The handle is left on the stack on purpose: Read and Write take one off the stack size to
    // count their arguments, which fits both a method call with the file at index 1 and this extra
    // value on top.
    lua_rawgeti(L, LUA_ENVIRONINDEX, which);
    FileHandle* h = (FileHandle*)luaL_checkudata(L, -1, kHandle);
    if (!h->f) luaL_error(L, "standard %s file is closed", which == IO_INPUT ? "input" : "output");
    return h;
}

GingaFile* DefaultFile(lua_State* L, int which) { return DefaultHandle(L, which)->f; }

int SetDefault(lua_State* L, int which, int mode) {
    if (!lua_isnoneornil(L, 1)) {
        // A string, or a number converted to one, is a file name to open; anything else has to be
        // an open handle. A failed open raises an error here, where io.open returns nil.
        const char* name = lua_tostring(L, 1);
        if (name) {
            FileHandle* h = NewFile(L);
            h->f = OpenPath(name, mode);
            if (!h->f) {
                lua_pushfstring(L, "%s: %s", name, GINGA_OS->OS_Strerror(errno));
                luaL_argerror(L, 1, lua_tostring(L, -1));
            }
        } else {
            ToFile(L, 1);
            lua_pushvalue(L, 1);
        }
        // The previous default is only dropped from the slot, not closed; its file stays open
        // until the script closes it or its handle is collected.
        lua_rawseti(L, LUA_ENVIRONINDEX, which);
    }
    lua_rawgeti(L, LUA_ENVIRONINDEX, which);
    return 1;
}

int io_input(lua_State* L) { return SetDefault(L, IO_INPUT, GINGA_FILE_READ); }
int io_output(lua_State* L) { return SetDefault(L, IO_OUTPUT, GINGA_FILE_WRITE); }

// Pushes one string whatever the outcome. A last line "abc" without a newline is added in one
// round, the next read finds the end, and the result is "abc" and true; at the very end it is ""
// and false. An empty line is "" and true.
bool ReadLine(lua_State* L, GingaFile* f) {
    GingaOSDriver* os = GINGA_OS;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (;;) {
        char* p = luaL_prepbuffer(&b);
        if (!os->OS_FgetS(p, kLinePiece, f)) {
            luaL_pushresult(&b);
            return lua_objlen(L, -1) > 0;
        }
        size_t l = strlen(p);
        // The test for a zero length comes first because p[l - 1] would otherwise read before the
        // buffer.
        if (l == 0 || p[l - 1] != '\n') {
            luaL_addsize(&b, l);
        } else {
            luaL_addsize(&b, l - 1);
            luaL_pushresult(&b);
            return true;
        }
    }
}

bool ReadChars(lua_State* L, GingaFile* f, size_t n) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    size_t want = LUAL_BUFFERSIZE;
    size_t got;
    // With a LUAL_BUFFERSIZE of 1024 and n = 2500 the requests are 1024, 1024 and 452, after which
    // n is 0. A read shorter than its request means the end or an error and stops the loop.
    do {
        char* p = luaL_prepbuffer(&b);
        if (want > n) want = n;
        got = GINGA_OS->OS_FileRead(f, p, want);
        luaL_addsize(&b, got);
        n -= got;
    } while (n > 0 && got == want);
    luaL_pushresult(&b);
    return n == 0 || lua_objlen(L, -1) > 0;
}

bool TestEof(lua_State* L, GingaFile* f) {
    int c = GINGA_OS->OS_GetC(f);
    // The byte was read only to learn whether one is left, so it goes back for the next read. The
    // empty string is pushed either way; at the end of the file Read replaces it with nil.
    if (c >= 0) GINGA_OS->OS_UnGetC(c, f);
    lua_pushlstring(L, nullptr, 0);
    return c >= 0;
}

bool ReadNumber(lua_State* L, GingaFile* f) {
    lua_Number d = 0;
    if (GINGA_OS->OS_Fscanf(f, LUA_NUMBER_SCAN, &d) == 1) {
        lua_pushnumber(L, d);
        return true;
    }
    return false;
}

int Read(lua_State* L, GingaFile* f, int first) {
    GingaOSDriver* os = GINGA_OS;
    int nargs = lua_gettop(L) - 1;
    int n;
    bool success;
    // Drops an error or end mark left by an earlier read; otherwise the OS_Ferror test below would
    // report an old failure as this one's.
    os->OS_Clearerr(f);
    if (nargs == 0) {
        success = ReadLine(L, f);
        n = first + 1;
    } else {
        // Each format may leave a value on the stack, and Lua guarantees a C function only
        // LUA_MINSTACK free slots.
        luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
        success = true;
        // n also moves past a format that fails, so n - first is the number of formats tried: with
        // three formats and a failure in the second, two values are returned.
        for (n = first; nargs-- && success; n++) {
            if (lua_type(L, n) == LUA_TNUMBER) {
                size_t l = (size_t)lua_tointeger(L, n);
                success = l == 0 ? TestEof(L, f) : ReadChars(L, f, l);
            } else {
                const char* p = lua_tostring(L, n);
                luaL_argcheck(L, p && p[0] == '*', n, "invalid option");
                switch (p[1]) {
                    case 'n': success = ReadNumber(L, f); break;
                    case 'l': success = ReadLine(L, f); break;
                    case 'a':
                        // The largest size_t cannot be used up, so reading goes on until a short
                        // read. The outcome is ignored because "*a" succeeds at the end of the
                        // file too, with an empty string.
                        ReadChars(L, f, ~((size_t)0));
                        success = true;
                        break;
                    default: return luaL_argerror(L, n, "invalid format");
                }
            }
        }
    }
    if (os->OS_Ferror(f)) return PushResult(L, false, nullptr, errno);
    if (!success) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return n - first;
}

int io_read(lua_State* L) { return Read(L, DefaultFile(L, IO_INPUT), 1); }
int f_read(lua_State* L) { return Read(L, ToFile(L, 1), 2); }

// Bytes for a file (the standard streams are not the script's files): within the write limit,
// or refused as a full disk would refuse them.
bool MayWrite(lua_State* L, const FileHandle* h, size_t n) {
    if (h->standard || GingaLua_ReserveWrite(L, n) == 0) return true;
    GINGA_REFUSE(GINGA_LUA, "[Lua] io write of %zu bytes refused: over the script's write limit( %s ) / Error\n", n,
                LUA_MAX_WRITE_ENV);
    // Set after the log call, which might change errno itself; Write picks the value up for the
    // script.
    errno = ENOSPC;
    return false;
}

int Write(lua_State* L, FileHandle* h, int arg) {
    GingaOSDriver* os = GINGA_OS;
    GingaFile* f = h->f;
    int nargs = lua_gettop(L) - 1;
    bool status = true;
    int err = 0;
    for (; nargs--; arg++) {
        if (lua_type(L, arg) == LUA_TNUMBER) {
            // Formatted here and written as bytes: the OS table's formatted file output is a stub.
            char text[LUAI_MAXNUMBER2STR];
            int len = os->OS_SPrintf(text, LUA_NUMBER_FMT, lua_tonumber(L, arg));
            // The chain stops at the first false term: bytes are reserved before they are written,
            // and after one failure nothing more is reserved or written. Later arguments still
            // have their types checked, and err keeps the first error.
            status = status && len > 0 && MayWrite(L, h, (size_t)len) &&
                     os->OS_FileWrite(f, text, (size_t)len) == (size_t)len;
        } else {
            size_t l;
            const char* s = luaL_checklstring(L, arg, &l);
            status = status && MayWrite(L, h, l) && os->OS_FileWrite(f, s, l) == l;
        }
        if (!status && !err) err = errno;
    }
    return PushResult(L, status, nullptr, err);
}

int io_write(lua_State* L) { return Write(L, DefaultHandle(L, IO_OUTPUT), 1); }
int f_write(lua_State* L) {
    ToFile(L, 1);
    return Write(L, ToHandle(L, 1), 2);
}

int io_flush(lua_State* L) { return PushResult(L, GINGA_OS->OS_Fflush(DefaultFile(L, IO_OUTPUT)) == 0, nullptr, errno); }
int f_flush(lua_State* L) { return PushResult(L, GINGA_OS->OS_Fflush(ToFile(L, 1)) == 0, nullptr, errno); }

int f_close(lua_State* L) {
    ToFile(L, 1);
    return CloseHandle(L, ToHandle(L, 1));
}

int f_seek(lua_State* L) {
    // The index of the chosen word goes to the driver as the origin, so the order must stay set 0,
    // cur 1, end 2. Without arguments f:seek() moves by 0 from "cur" and so just returns the
    // position.
    static const char* const modes[] = {"set", "cur", "end", nullptr};
    GingaFile* f = ToFile(L, 1);
    int op = luaL_checkoption(L, 2, "cur", modes);
    long offset = (long)luaL_optinteger(L, 3, 0);
    if (GINGA_OS->OS_FileSeek(f, op, offset) != 0) return PushResult(L, false, nullptr, errno);
    lua_pushinteger(L, (lua_Integer)GINGA_OS->OS_Ftell(f));
    return 1;
}

int f_setvbuf(lua_State* L) {
    // Parallel to names below: the index found there picks the entry here, so both must change
    // together.
    static const int kModes[] = {_IONBF, _IOFBF, _IOLBF};
    static const char* const names[] = {"no", "full", "line", nullptr};
    GingaFile* f = ToFile(L, 1);
    int op = luaL_checkoption(L, 2, nullptr, names);
    lua_Integer size = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
    int rc = GINGA_OS->OS_Setvbuf(f, nullptr, kModes[op], (size_t)size);
    return PushResult(L, rc == 0, nullptr, errno);
}

int LinesIterator(lua_State* L) {
    FileHandle* h = (FileHandle*)lua_touserdata(L, lua_upvalueindex(1));
    if (!h || !h->f) return luaL_error(L, "file is already closed");
    if (ReadLine(L, h->f)) return 1;
    // Only the iterator made by io.lines with a name closes its file at the end. What CloseHandle
    // pushes is discarded by returning nothing, which ends the for loop; calling the iterator
    // again raises an error.
    if (lua_toboolean(L, lua_upvalueindex(2))) {
        lua_settop(L, 0);
        lua_pushvalue(L, lua_upvalueindex(1));
        CloseHandle(L, h);
    }
    return 0;
}

void PushLines(lua_State* L, int index, bool close) {
    // Being an upvalue keeps the handle from being collected while the iterator is in use. A loop
    // left early does not close the file; that falls to the script or to io_gc.
    lua_pushvalue(L, index);
    lua_pushboolean(L, close);
    lua_pushcclosure(L, LinesIterator, 2);
}

int f_lines(lua_State* L) {
    ToFile(L, 1);
    PushLines(L, 1, false);
    return 1;
}

int io_lines(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        lua_rawgeti(L, LUA_ENVIRONINDEX, IO_INPUT);
        return f_lines(L);
    }
    const char* name = luaL_checkstring(L, 1);
    FileHandle* h = NewFile(L);
    char path[PATH_MAX];
    h->f = PathOf(name, false, path, sizeof(path)) ? GINGA_OS->OS_FileOpen(path, GINGA_FILE_READ, GINGA_LUA) : nullptr;
    if (!h->f) {
        int err = errno ? errno : ENOENT;
        lua_pushfstring(L, "%s: %s", fname, GINGA_OS->OS_Strerror(err));
        luaL_argerror(L, 1, lua_tostring(L, -1));
    }
    // NewFile left the handle on top of the stack, so the current top is its index.
    PushLines(L, lua_gettop(L), true);
    return 1;
}

const luaL_Reg kIoFunctions[] = {{"close", io_close},     {"flush", io_flush},   {"input", io_input},
                                 {"lines", io_lines},     {"open", io_open},     {"output", io_output},
                                 {"popen", io_popen},     {"read", io_read},     {"tmpfile", io_tmpfile},
                                 {"type", io_type},       {"write", io_write},   {nullptr, nullptr}};

const luaL_Reg kFileMethods[] = {{"close", f_close},     {"flush", f_flush},       {"lines", f_lines},
                                 {"read", f_read},       {"seek", f_seek},         {"setvbuf", f_setvbuf},
                                 {"write", f_write},     {"__gc", io_gc},          {"__tostring", io_tostring},
                                 {nullptr, nullptr}};

// A script reads no input from the player's process: its standard input is an empty stream.
GingaFile* EmptyInput() {
    // Opened once and shared by every state the process creates; the standard flag on its handles
    // keeps a script from closing it.
    static GingaFile* f = fopen("/dev/null", "rb");
    return f;
}

void Standard(lua_State* L, GingaFile* f, int which, const char* name) {
    FileHandle* h = NewFile(L);
    h->f = f;
    h->standard = 1;
    if (which > 0) {
        // rawseti takes its value off the stack, so a copy goes into the default slot and the
        // handle itself remains for the named field of the library table beneath it.
        lua_pushvalue(L, -1);
        lua_rawseti(L, LUA_ENVIRONINDEX, which);
    }
    lua_setfield(L, -2, name);
}

}  // namespace

int luaopen_gingaio(lua_State* L) {
    luaL_newmetatable(L, kHandle);
    lua_pushvalue(L, -1);
    // The metatable is its own index, so the file methods and the hooks live in one table.
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, kFileMethods);
    // Scripts must not replace the handles' collector hook, which runs where no hook can stop it.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    lua_newtable(L);
    // Must come before the io functions are registered, because new C functions inherit the
    // environment of the running one and find the default files there. The file methods above were
    // created earlier with another environment, so they must not use those slots.
    lua_replace(L, LUA_ENVIRONINDEX);
    luaL_register(L, LUA_IOLIBNAME, kIoFunctions);
    Standard(L, EmptyInput(), IO_INPUT, "stdin");
    Standard(L, stdout, IO_OUTPUT, "stdout");
    Standard(L, stderr, 0, "stderr");
    return 1;
}
