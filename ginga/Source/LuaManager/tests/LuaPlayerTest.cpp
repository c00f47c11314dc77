// The NCLua player with the real Lua 5.1: scripts are files in a temporary directory, drawing
// goes to the recording canvas table, and every probe checks that the player keeps running.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LuaManager/Lua_Event.h"
#include "LuaManager/Lua_Interface.h"
#include "LuaManager/Lua_Player.h"
#include "NclCore/testkit/GingaGraphicRecorder.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Guards both g_traces and g_printed. The player reports from its own timer and event threads as
// well as from the test's thread, so a test that searches either list while a script is alive must
// hold this lock.
std::mutex g_traceLock;
std::vector<std::string> g_traces;
// Installed as DebugFunction_Trace by SetUp. It stores a copy of the text, so the caller's buffer
// may go away as soon as this returns. It must not call Traced or Printed, since the lock is not
// recursive.
int Sink(const char* text) {
    std::lock_guard<std::mutex> hold(g_traceLock);
    g_traces.push_back(text);
    return 1;
}

std::vector<std::string> g_printed;
// Installed as OS_Printf by SetUp. Each call becomes one entry, cut to 1023 characters by the
// buffer, so Printed cannot find a text that the player spreads over two calls or that lies beyond
// the cut. Formatting is done before the lock is taken, which keeps the locked part short.
int RecordPrintf(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(g_traceLock);
    g_printed.push_back(line);
    return 1;
}

// Returns the bytes unchanged, line ends included. A file that cannot be opened gives an empty
// string and no error, so a missing test script shows up later as a comparison that fails.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is closed when the function returns, so the player can
// open the file right after. The directory must exist already: a failed open is not reported here.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives every test its own temporary application directory and swaps the process-wide driver
// tables for recording ones. The tables are globals that outlive a test, so whatever a test
// changes in them has to be among the copies saved here and put back in TearDown.
class LuaPlayer : public ::testing::Test {
protected:
    // Order matters: the directory is made first, the original tables are copied before anything
    // overwrites them, and the lists are emptied last so that nothing reported during the setup
    // can satisfy a later search.
    void SetUp() override {
        // Tests look for trace texts, so a log level inherited from the caller's shell must not
        // decide the outcome.
        unsetenv("TANSY_LOG_LEVEL");
        // Low ceilings, 2,000,000 instructions and 8 MiB (8388608 bytes), make runaway scripts end
        // quickly. They are in the environment before any Lua state is made; a test that needs
        // another value sets it before Start.
        setenv(LUA_MAX_INSTRUCTIONS_ENV, "2000000", 1);
        setenv(LUA_MAX_MEMORY_ENV, "8388608", 1);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ginga-lua-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The application lives one level below the temporary directory. That leaves room beside
        // it for files which a script must not reach, while TearDown still removes everything with
        // one path.
        root_ = dir_ + "/app";
        mkdir(root_.c_str(), 0700);
        // These three are copies of whole tables, not pointers, so the assignments below do not
        // change what was saved.
        savedOs_ = g_gingaOsDriver;
        savedCanvas_ = *TansyBase_GingaGetCanvasDriver();
        savedEvents_ = g_gingaEventDriver;
        g_gingaOsDriver.DebugFunction_Trace = Sink;
        g_gingaOsDriver.OS_Printf = RecordPrintf;
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_LUA, 1);
        TansyBase_GingaSetCanvasDriver(GingaGraphicRecorder_CanvasTable());
        GingaGraphicRecorder_Reset();
        GingaGraphicRecorder_SetPathPrefix(root_ + "/");
        {
            std::lock_guard<std::mutex> hold(g_traceLock);
            g_traces.clear();
            g_printed.clear();
        }
        calls_.clear();
    }
    // The script is ended first, while the recording tables are still installed, because ending it
    // still makes canvas calls. Only then are the original tables put back, and the directory goes
    // last, when no script can have a file open in it. Ending an already ended player is harmless,
    // so tests may do it themselves.
    void TearDown() override {
        ThrowLuaExitEvent();
        TansyBase_GingaSetCanvasDriver(&savedCanvas_);
        g_gingaEventDriver = savedEvents_;
        g_gingaOsDriver = savedOs_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Writes main.lua into the application directory and starts it as the region code would.
    void Start(const std::string& script, const std::string& file = "main.lua") {
        // The file name may contain a directory, as in "one/main.lua", but the test must have made
        // that directory before.
        WriteFile(root_ + "/" + file, script);
        StartFile(root_ + "/" + file);
    }
    // Starts a path without writing it, which lets a test name a file that does not exist. The
    // null after the 0 is the text parameter, so no background colour is asked for.
    void StartFile(const std::string& path) {
        ThrowLuaFile(path.c_str(), 320, 240, 10, 20, 160, 120, 3, 1, 0, nullptr, GingaGraphicRecorder_Table(),
                     nullptr);
    }

    // Moves what the recorder has gathered into calls_ and returns a copy of the whole list.
    // Because earlier calls are kept there, Texts, Drew and AwaitText can be used repeatedly
    // without losing anything; a test that wants a fresh start has to clear calls_ as well as
    // reset the recorder.
    std::vector<std::string> Calls() {
        for (std::string& c : GingaGraphicRecorder_Take()) calls_.push_back(c);
        return calls_;
    }
    // Texts the script drew, in order.
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const std::string& c : Calls()) {
            // The text starts two characters after the first comma-and-quote and ends before the
            // closing quote and bracket, hence size - q - 4. For
            // CanvasPG_DrawText(h1,60,30,"started") the call has 37 characters and q is 26, so 7
            // characters are taken. Searching for the first match keeps a text that itself
            // contains a comma and a quote whole.
            size_t q = c.find(",\"");
            if (c.rfind("CanvasPG_DrawText(", 0) == 0 && q != std::string::npos)
                texts.push_back(c.substr(q + 2, c.size() - q - 4));
        }
        return texts;
    }
    // Compares whole texts, not parts, so "tick" is not found in "tick 2".
    bool Drew(const std::string& text) {
        for (const std::string& t : Texts())
            if (t == text) return true;
        return false;
    }
    bool DrewPrefix(const std::string& prefix, std::string* found = nullptr) {
        for (const std::string& t : Texts())
            if (t.rfind(prefix, 0) == 0) {
                if (found) *found = t;
                return true;
            }
        return false;
    }
    // Waits (bounded, generous) until the script has drawn the text.
    bool AwaitText(const std::string& text) {
        // A steady clock is not moved by changes of the system time. The 20 seconds are only an
        // upper bound for a slow machine: the loop looks every 5 ms and returns as soon as the
        // text is there, so a passing test does not wait them out.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (Drew(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Finds the text inside any trace gathered since the list was last emptied. A test that must
    // prove a trace came from one particular call has to clear g_traces just before that call.
    bool Traced(const std::string& text) {
        std::lock_guard<std::mutex> hold(g_traceLock);
        for (const std::string& t : g_traces)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    bool Printed(const std::string& text) {
        std::lock_guard<std::mutex> hold(g_traceLock);
        for (const std::string& t : g_printed)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }

    // dir_ is the temporary directory that TearDown removes; root_ is the application directory
    // inside it, without a trailing slash.
    std::string dir_, root_;
    GingaOSDriver savedOs_;
    GingaCanvasDriver savedCanvas_;
    GingaEventDriver savedEvents_;
    // Every call taken from the recorder so far, in order. It spans several scripts within one
    // test unless the test clears it.
    std::vector<std::string> calls_;
};

// ---- Runtime and sandbox ----

TEST_F(LuaPlayer, BaseDirectoryForDofileRequireAndIo) {
    // require turns the dot of 'util.str' into a directory separator, so the module has to lie at
    // util/str.lua below the application.
    mkdir((root_ + "/util").c_str(), 0700);
    WriteFile(root_ + "/lib.lua", "return 'lib'\n");
    WriteFile(root_ + "/util/str.lua", "return { name = 'util.str' }\n");
    WriteFile(root_ + "/data.txt", "first line\nsecond\n");
    // Each result is appended to t and drawn as one text joined by '|', so a single comparison
    // checks values and order. The file is written as './save.txt' and then appended to and read
    // as 'save.txt', which must name the same file: "saved 42" with its line end, followed by
    // "more".
    Start("local t = {}\n"
          "t[#t+1] = dofile('lib.lua')\n"
          "t[#t+1] = require('util.str').name\n"
          "local f = io.open('./save.txt', 'w'); f:write('saved ', 42, '\\n'); f:close()\n"
          "local a = io.open('save.txt', 'a'); a:write('more'); a:close()\n"
          "local r = io.open('save.txt', 'rb'); t[#t+1] = r:read('*a'); r:close()\n"
          "for l in io.lines('data.txt') do t[#t+1] = l end\n"
          "local ok, err = pcall(require, 'absent.mod')\n"
          "t[#t+1] = err:find(\"no file '%./absent/mod%.lua'\") and 'miss listed' or err\n"
          "print('a', 1)\n"
          "canvas:drawText(0, 0, table.concat(t, '|'))\n");
    EXPECT_TRUE(Drew("lib|util.str|saved 42\nmore|first line|second|miss listed")) << ::testing::PrintToString(Texts());
    // Read through the test's own path, not through the player. This shows that the relative name
    // was resolved against the application directory and not against the directory the test
    // program runs in.
    EXPECT_EQ(ReadAll(root_ + "/save.txt"), "saved 42\nmore");
    EXPECT_TRUE(Printed("a"));
    EXPECT_TRUE(Printed("1"));
}

TEST_F(LuaPlayer, SandboxProbesAreRefusedAndThePlayerGoesOn) {
    // A directory beside the application, reachable only through a link inside it.
    std::string outside = dir_ + "/outside";
    mkdir(outside.c_str(), 0700);
    WriteFile(outside + "/secret.txt", "secret");
    // A directory link inside the application that leads out of it: the paths 'link/...' contain
    // no '..' and look local, so only following the link reveals where they end.
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/link").c_str()), 0);
    // The target of this link does not exist yet. Opening it for appending would create made.txt
    // outside the application, which a check that looks only at existing files would miss.
    ASSERT_EQ(symlink((outside + "/made.txt").c_str(), (root_ + "/dangling").c_str()), 0);
    // The content does not matter, because require must refuse C modules before it tries to load
    // one.
    WriteFile(root_ + "/cmod.so", "not a library");
    std::string bytecode = root_ + "/compiled.luac";
#ifdef LUAC51
    WriteFile(root_ + "/compiled.lua", "canvas:drawText(0, 0, 'bytecode ran')\n");
    // Compiles with the real luac, so the probes meet a genuine precompiled chunk. Had dofile run
    // it, 'bytecode ran' would appear as an extra text and the count below would not match.
    std::string cmd = std::string(LUAC51) + " -o '" + bytecode + "' '" + root_ + "/compiled.lua'";
    ASSERT_EQ(system(cmd.c_str()), 0);
#else
    // GTEST_SKIP leaves the test here, so without the compiler none of the other probes run
    // either.
    GTEST_SKIP() << "luac5.1 (Debian lua5.1) not installed";
#endif
    // The same bytecode under a .lua name, because require looks for modules by that ending. The
    // refusal therefore has to depend on the content, not on the name.
    ASSERT_EQ(system(("cp '" + bytecode + "' '" + root_ + "/bcmod.lua'").c_str()), 0);
    // probe calls the function under pcall and draws one line: label, success flag, then every
    // result as text. pack records the count with select('#'), because the length of a table with
    // nils in it is not reliable. os.getenv returning nil thus becomes "getenv: true nil", and a
    // raised error becomes "false" with its message.
    Start("local function probe(label, f, ...)\n"
          "  local function pack(...) return { n = select('#', ...), ... } end\n"
          "  local r = pack(pcall(f, ...))\n"
          "  for i = 1, r.n do r[i] = tostring(r[i]) end\n"
          "  canvas:drawText(0, 0, label .. ': ' .. table.concat(r, ' '))\n"
          "end\n"
          "probe('execute', os.execute, 'touch " + dir_ + "/X')\n"
          "probe('popen', io.popen, 'ls')\n"
          "probe('loadlib', package.loadlib, 'libc.so.6', 'puts')\n"
          "package.cpath = './?.so'\n"
          "probe('require C', function() return (select(2, pcall(require, 'cmod')):find('dynamic libraries not enabled', 1, true) ~= nil) end)\n"
          "probe('dofile bytecode', dofile, 'compiled.luac')\n"
          "probe('loadfile bytecode', loadfile, 'compiled.luac')\n"
          "local f = io.open('compiled.luac', 'rb'); local bc = f:read('*a'); f:close()\n"
          "probe('loadstring bytecode', loadstring, bc)\n"
          "local sent = false\n"
          "probe('load bytecode', load, function() if sent then return nil end sent = true return bc end)\n"
          "probe('dump', function() return loadstring(string.dump(function() end)) end)\n"
          "probe('require bytecode', function() local ok, e = pcall(require, 'bcmod') return ok, e:find('precompiled', 1, true) ~= nil end)\n"
          "probe('passwd', io.open, '../../etc/passwd')\n"
          "probe('link read', io.open, 'link/secret.txt')\n"
          "probe('link write', io.open, 'link/new.txt', 'w')\n"
          "probe('dangling write', io.open, 'dangling', 'a')\n"
          "probe('dofile outside', dofile, '/etc/passwd')\n"
          "probe('remove', os.remove, 'main.lua')\n"
          "probe('rename', os.rename, 'main.lua', 'x.lua')\n"
          "probe('tmpname', os.tmpname)\n"
          "probe('getenv', os.getenv, 'HOME')\n"
          "probe('exit', os.exit, 3)\n"
          "probe('debug', function() return debug, newproxy, package.loaded.debug end)\n"
          "probe('stdin', io.read)\n"
          "canvas:drawText(0, 0, 'still running')\n");
    // One entry per probe, in script order. "true nil ..." means that the function returned an
    // error in the usual Lua way, and "false ..." that it raised one. The trailing 13 and 1 are
    // the error numbers that belong to the messages "Permission denied" and "Operation not
    // permitted". The last entry shows that the script got to its end after all the refusals.
    std::vector<std::string> want = {
        "execute: true -1",
        "popen: false 'popen' not supported",
        "loadlib: true nil dynamic libraries not enabled; check your Lua installation absent",
        "require C: true true",
        "dofile bytecode: false " + root_ + "/compiled.luac: precompiled chunks are not accepted",
        "loadfile bytecode: true nil " + root_ + "/compiled.luac: precompiled chunks are not accepted",
        "loadstring bytecode: true nil " + std::string("\x1bLua") ,
        "load bytecode: true nil =(load): precompiled chunks are not accepted",
        "dump: true nil",
        "require bytecode: true false true",
        "passwd: true nil ../../etc/passwd: Permission denied 13",
        "link read: true nil link/secret.txt: Permission denied 13",
        "link write: true nil link/new.txt: Permission denied 13",
        "dangling write: true nil dangling: Permission denied 13",
        "dofile outside: false cannot open /etc/passwd: Permission denied",
        "remove: true nil main.lua: Operation not permitted 1",
        "rename: true nil main.lua: Operation not permitted 1",
        "tmpname: false unable to generate a unique filename",
        "getenv: true nil",
        "exit: false exit",
        "debug: true nil nil nil",
        "stdin: true nil",
        "still running"};
    std::vector<std::string> texts = Texts();
    // This must stop the test on a mismatch, since the loop below reads texts with the indexes of
    // want.
    ASSERT_EQ(texts.size(), want.size()) << ::testing::PrintToString(texts);
    for (size_t i = 0; i < want.size(); i++) {
        // These two are compared only up to "nil", because the rest of the message starts with the
        // chunk's name, which for loadstring comes from the binary string itself. Their entries in
        // want serve only to choose the branch and keep the positions in step.
        if (want[i].rfind("loadstring", 0) == 0) EXPECT_EQ(texts[i].rfind("loadstring bytecode: true nil ", 0), 0u);
        else if (want[i].rfind("dump", 0) == 0) EXPECT_EQ(texts[i].rfind("dump: true nil ", 0), 0u) << texts[i];
        else EXPECT_EQ(texts[i], want[i]);
    }
    // The return value alone would not prove that nothing ran, so the test looks for the file that
    // the command would have made.
    EXPECT_NE(access((dir_ + "/X").c_str(), F_OK), 0) << "os.execute ran a program";
    EXPECT_NE(access("X", F_OK), 0);
    // Both writes through links were answered with an error; these checks make sure that no empty
    // file was left outside before the error was returned.
    EXPECT_NE(access((outside + "/new.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((outside + "/made.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((root_ + "/main.lua").c_str(), F_OK), 0);
}

TEST_F(LuaPlayer, RunawayHandlerAndEndlessAllocationAreStoppedAndNextKeyStillArrives) {
    // The budget counts processor time too: enough of it that the memory runs out first.
    setenv(LUA_MAX_INSTRUCTIONS_ENV, "50000000", 1);
    // Each colour key ends the handler in another way. GREEN runs its endless loop inside pcall
    // inside another endless loop, so it stops only if the script cannot catch the limit and go
    // on. YELLOW appends #t to each string, which makes every one different; Lua would otherwise
    // share equal strings. At over 4096 bytes each, 8 MiB is used up within about 2,000 rounds.
    Start("local keys = 0\n"
          "event.register(function(e)\n"
          "  if e.class ~= 'key' or e.type ~= 'press' then return end\n"
          "  keys = keys + 1\n"
          "  canvas:drawText(0, 0, 'key ' .. e.key .. ' ' .. keys)\n"
          "  if e.key == 'RED' then while true do end end\n"
          "  if e.key == 'GREEN' then while true do pcall(function() while true do end end) end end\n"
          "  if e.key == 'YELLOW' then local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end end\n"
          "  if e.key == 'BLUE' then error('handler failed') end\n"
          "end)\n");
    // The codes arrive as RED, GREEN, YELLOW, BLUE and '0'. The first argument 0 makes each a
    // press, the only type that the handler looks at.
    for (int key : {51, 52, 53, 54, 1}) ThrowLuaKeyEvent(0, key);
    // The number at the end is the script's own counter. Reaching 5 shows that the same state and
    // the same registered handler survived all four failures, rather than being replaced by new
    // ones.
    std::vector<std::string> want = {"key RED 1", "key GREEN 2", "key YELLOW 3", "key BLUE 4", "key 0 5"};
    EXPECT_EQ(Texts(), want);
    EXPECT_TRUE(Printed("instruction limit reached"));
    EXPECT_TRUE(Printed("not enough memory"));
    EXPECT_TRUE(Printed("handler failed"));
    EXPECT_TRUE(Printed("stack traceback:"));
    EXPECT_TRUE(Printed("[Lua] core // lua_error // error \n"));
    // The strings that YELLOW piled up belonged to the stopped call, and the state must still be
    // usable under its ceiling afterwards. g_L is read here while the script is still loaded; it
    // becomes null once the player ends.
    EXPECT_LT(GingaLua_MemoryInUse(g_L), (size_t)8388608);
}

TEST_F(LuaPlayer, LoadFailuresAreReportedNotRaised) {
    // The player does not accept a first line starting with '#!', although the stock luaL_loadfile
    // skips one. Nothing of the file runs, so no text is drawn and the failure is only traced.
    Start("#!/usr/bin/lua\ncanvas:drawText(0, 0, 'ran')\n");
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(Traced("LuaL_loadfile  load fail"));
    // Ends the failed script first, so that the next start begins from a stopped player.
    ThrowLuaExitEvent();
    StartFile(root_ + "/missing.lua");
    EXPECT_TRUE(Printed("cannot open"));
    ThrowLuaKeyEvent(0, 1);  // an empty state: dispatched to no handler
    EXPECT_TRUE(Traced("int_dispatch // end"));
}

TEST_F(LuaPlayer, ScriptDirectoryMovesWithTheNextScript) {
    mkdir((root_ + "/one").c_str(), 0700);
    mkdir((root_ + "/two").c_str(), 0700);
    WriteFile(root_ + "/one/lib.lua", "return 'one'\n");
    WriteFile(root_ + "/two/lib.lua", "return 'two'\n");
    // Without a document the content root is the script's own directory.
    Start("canvas:drawText(0, 0, dofile('lib.lua'))\n", "one/main.lua");
    ThrowLuaExitEvent();
    Start("canvas:drawText(0, 0, dofile('lib.lua'))\n", "two/main.lua");
    // Texts spans both scripts, because calls_ is not cleared when a script ends. A directory left
    // over from the first script would give "one" twice.
    std::vector<std::string> want = {"one", "two"};
    EXPECT_EQ(Texts(), want);
}

// ---- Player ----

TEST_F(LuaPlayer, StartSurfaceBackgroundKeysPointersAndTerminate) {
    // A null call means that the colour is not understood and that no background call may be made.
    struct Case {
        const char* background;
        const char* call;
    };
    // The digits after '#' are read in pairs: FF, 00, 00, 80 become 255, 0, 0 and 128. Without the
    // fourth pair the last value is 255, so the colour is opaque. A colour name such as "red" is
    // ignored.
    const Case cases[] = {{"#FF000080", "CanvasPG_SetBackground(h1,255,0,0,128)"},
                          {"#00FF00", "CanvasPG_SetBackground(h1,0,255,0,255)"},
                          {"red", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.background);
        // Without both of these steps the calls of the previous round would still be in the list,
        // and the surface of this round could not be expected to be h1 again.
        GingaGraphicRecorder_Reset();
        calls_.clear();
        _QZGingaTextParam text = {};
        text.background = c.background;
        // An empty script draws nothing, so the calls recorded are exactly those that the start
        // itself makes.
        WriteFile(root_ + "/main.lua", "");
        ThrowLuaFile((root_ + "/main.lua").c_str(), 320, 240, 10, 20, 160, 120, 3, 1, 0, &text,
                     GingaGraphicRecorder_Table(), nullptr);
        std::vector<std::string> calls = Calls();
        ASSERT_FALSE(calls.empty());
        // The start values reach the canvas in another order: the size 320,240 comes first, then
        // the 1, then the position 10,20, then the 3, then 160,120 and the 0.
        EXPECT_EQ(calls[0], "CanvasPG_CreateSurfaceBySize(320,240,1,10,20,3,160,120,0)=h1");
        if (c.call) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[1], c.call);
        } else {
            EXPECT_EQ(calls.size(), 1u);
        }
        ThrowLuaExitEvent();
    }
    GingaGraphicRecorder_Reset();
    calls_.clear();
    // The handler draws the fields it finds in a fixed order, since pairs would give no dependable
    // one. It returns true only for pointer events, and that is the 1 which ThrowLuaMouseEvent
    // hands back below.
    Start("event.register(function(e)\n"
          "  local t = {}\n"
          "  for _, k in ipairs({'class', 'type', 'key', 'x', 'y', 'action'}) do\n"
          "    if e[k] ~= nil then t[#t + 1] = k .. '=' .. tostring(e[k]) end\n"
          "  end\n"
          "  canvas:drawText(0, 0, table.concat(t, ' '))\n"
          "  return e.class == 'pointer'\n"
          "end)\n");
    ThrowLuaKeyEvent(0, 51);
    ThrowLuaKeyEvent(1, 1);
    ThrowLuaKeyEvent(0, 64);  // no key name: not handed on
    // Code 7 arrives as a release and code 2 as a move. The script sees the first pair of numbers
    // as x and y, here 5 and 6; the second pair does not appear in those fields.
    EXPECT_EQ(ThrowLuaMouseEvent(7, 5, 6, 50, 60), 1);
    EXPECT_EQ(ThrowLuaMouseEvent(2, 1, 2, 3, 4), 1);
    // The size 100,80 is given first here but follows the position 1,2 in the recorded call, and
    // the 5 comes before the 0 and the pair 3,4.
    ThrowLuaChangePositionEvent(100, 80, 1, 2, 3, 4, 5, GingaGraphicRecorder_Table());
    // The first entry comes from the start itself: once the main chunk has registered its handler,
    // the player delivers a start event to it. Code 64 has left no entry.
    std::vector<std::string> want = {"class=ncl type=presentation action=start", "class=key type=press key=RED",
                                     "class=key type=release key=0", "class=pointer type=release x=5 y=6",
                                     "class=pointer type=move x=1 y=2"};
    EXPECT_EQ(Texts(), want);
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls.back(), "CanvasPG_changeCanvasPosition(1,2,100,80,5,0,3,4)");
    ThrowLuaExitEvent();
    EXPECT_EQ(Calls().back(), "CanvasPG_freeAllSurface()");
    // From here on only traces of calls made after the end can match.
    g_traces.clear();
    // A second exit and a late key must return quietly, because the caller cannot know whether the
    // script has already ended.
    ThrowLuaExitEvent();
    ThrowLuaKeyEvent(0, 1);
    EXPECT_TRUE(Traced("Lua is not working, so just return"));
    EXPECT_EQ(LuaPlayer_terminate(), 0);
    EXPECT_TRUE(Traced("Lua is not running!!!"));
}

TEST_F(LuaPlayer, SavePathAndGetPath) {
    // Only the directory is kept, with its final slash: "/data/app/" has the 10 characters that
    // GetPath reports through its argument.
    EXPECT_EQ(SavePath("/data/app/main.lua"), 0);
    int n = 0;
    EXPECT_STREQ(GetPath(&n), "/data/app/");
    EXPECT_EQ(n, 10);
    // A name without a slash is valid and leaves an empty directory. It must also replace the one
    // saved before, or the old path would still be returned.
    EXPECT_EQ(SavePath("main.lua"), 0);
    EXPECT_STREQ(GetPath(&n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(SavePath((std::string(199, 'd') + "/x.lua").c_str()), -1) << "a directory of 200 does not fit";
    // One letter less than the refused path: 198 letters and the slash make 199 characters, the
    // longest directory accepted. The slash is then at index 198, as checked below.
    EXPECT_EQ(SavePath((std::string(198, 'd') + "/x.lua").c_str()), 0);
    EXPECT_EQ(GetPath(&n)[198], '/');
}

// ---- Canvas ----

TEST_F(LuaPlayer, EveryCanvasMethodMatchesTheGoldenLog) {
    // The script is kept in the source tree, but Start copies it to main.lua in the temporary
    // application directory and runs it from there.
    std::string src = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/lua/";
    Start(ReadAll(src + "canvas_all.lua"));
    std::vector<std::string> calls = Calls();
    // Regenerating the golden log after a deliberate change: GINGA_LUA_WRITE_GOLDEN=1.
    if (getenv("GINGA_LUA_WRITE_GOLDEN")) {
        // The stream closes at the end of this block, before the file is read back. A run that
        // writes the log therefore compares it with itself and passes, so the difference has to be
        // checked by eye before it is kept.
        std::ofstream out(src + "canvas_all.golden");
        for (const std::string& c : calls) out << c << "\n";
    }
    std::ifstream golden(src + "canvas_all.golden");
    std::vector<std::string> want;
    for (std::string l; std::getline(golden, l);) want.push_back(l);
    EXPECT_EQ(calls, want);
    int frees = 0;
    // Counts by prefix. "CanvasPG_freeSurface(" does not match the freeAllSurface call made when
    // the player ends, so only single canvases are counted.
    for (const std::string& c : calls) frees += c.rfind("CanvasPG_freeSurface(", 0) == 0;
    EXPECT_EQ(frees, 2) << "each canvas made by new is released once, the main one never";
}

TEST_F(LuaPlayer, CanvasArgumentErrorsAreCatchable) {
    std::string src = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/lua/";
    Start(ReadAll(src + "canvas_errors.lua"));
    // The numbers count the canvas itself as argument 1, which is why the first value that a
    // script passes is reported as #2. The "self" line shows it: calling with a plain table gives
    // an error about #1.
    std::vector<std::string> want = {
        "FILL false bad argument #2 to '?' (invalid mode)",
        "round false bad argument #2 to '?' (invalid mode)",
        "text false bad argument #2 to '?' (number expected, got string)",
        "self false bad argument #1 to '?' (luaplayer.Canvas expected, got table)",
        "new false bad argument #2 to '?' (number or string expected)",
        "outside false bad argument #2 to '?' (image path outside the document)",
        "meta true false"};
    EXPECT_EQ(Texts(), want);
}

// ---- Event module ----

TEST_F(LuaPlayer, ListenerOrderFirstTrueAndCopyOnWrite) {
    // h builds a handler that draws its name and claims the event only if taken is true and the
    // key is RED. On its first key, b also registers a third handler while the list is being
    // walked; the global late makes that happen once. Unregistering a function that was never
    // registered must leave a and b in place.
    Start("local function h(name, taken)\n"
          "  return function(e)\n"
          "    if e.class ~= 'key' and e.class ~= 'ncl' then return end\n"
          "    canvas:drawText(0, 0, name .. ' ' .. (e.key or e.action))\n"
          "    if name == 'b' and e.class == 'key' and not late then\n"
          "      late = true\n"
          "      event.register(function(e) canvas:drawText(0, 0, 'late ' .. e.key) end)\n"
          "    end\n"
          "    return taken and e.key == 'RED'\n"
          "  end\n"
          "end\n"
          "a, b = h('a', false), h('b', true)\n"
          "event.register(a)\n"
          "event.register(b)\n"
          "event.unregister(function() end)\n"
          "local ok, err = pcall(event.register, 1, a)\n"
          "canvas:drawText(0, 0, tostring(ok) .. ' ' .. tostring(err))\n"
          "ok, err = pcall(event.post, 'up', {})\n"
          "canvas:drawText(0, 0, tostring(err))\n"
          "ok, err = pcall(event.post, {class = 'user'})\n"
          "canvas:drawText(0, 0, tostring(err))\n"
          "event.post('in', {class = 'key'})\n");
    ThrowLuaKeyEvent(0, 51);  // b takes RED: a is not asked
    ThrowLuaKeyEvent(0, 52);
    // The three errors come first, because the main chunk runs before the start event. Of the
    // handlers registered there the later one, b, is asked first. RED stops at b because it
    // returned true. The handler added during RED takes part from GREEN on, after the other two.
    std::vector<std::string> want = {"false bad argument #3 to '?' (string expected, got no value)",
                                     "bad argument #1 to '?' (possible values are: 'in', 'out')",
                                     "invalid event class",
                                     "b start", "a start",
                                     "b RED",
                                     "b GREEN", "a GREEN", "late GREEN"};
    EXPECT_EQ(Texts(), want);
}

TEST_F(LuaPlayer, TimersFireCancelAndTheEleventhIsRefused) {
    // Ten timers of 60 seconds fill every place, so the eleventh call returns nil instead of a
    // cancel function. Cancelling the ten frees their places for the timers that follow. The zero
    // timer sets another from inside its own callback, and cancel is called twice because the
    // second call must do nothing.
    Start("local pending = {}\n"
          "for i = 1, 10 do pending[i] = event.timer(60000, function() canvas:drawText(0, 0, 'never') end) end\n"
          "canvas:drawText(0, 0, 'eleventh ' .. tostring(event.timer(0, function() end)))\n"
          "for i = 1, 10 do pending[i]() end\n"
          "local cancel = event.timer(30, function() canvas:drawText(0, 0, 'cancelled fired') end)\n"
          "event.timer(0, function()\n"
          "  canvas:drawText(0, 0, 'zero fired')\n"
          "  event.timer(20, function() canvas:drawText(0, 0, 'second fired ' .. tostring(event.uptime() >= 20)) end)\n"
          "end)\n"
          "cancel()\n"
          "cancel()\n");
    EXPECT_TRUE(AwaitText("second fired true")) << ::testing::PrintToString(Texts())
                                                << ::testing::PrintToString(g_printed);
    // The exact list also shows what has not happened: neither 'never' nor 'cancelled fired' is in
    // it.
    std::vector<std::string> want = {"eleventh nil", "zero fired", "second fired true"};
    EXPECT_EQ(Texts(), want);
    EXPECT_TRUE(Traced("l_timer // g_timer is FULL!!!!!"));
    ThrowLuaExitEvent();
    EXPECT_EQ(b_eventTaskStatus.load(), 0) << "terminate waits for the timer task and releases it";
}

// Java threads end the player and deliver responses while the timer task and the event thread
// are inside the script: nothing is used after it is gone, and the next script starts afresh.
TEST_F(LuaPlayer, TerminateRacesTimersResponsesAndASecondTerminate) {
    // Whether the calls really collide depends on timing, so several rounds are run, each with a
    // newly started script.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        // Every tick sets the next one with no delay, so five chains keep the timer task busy
        // without ever using all ten places.
        Start("local n = 0\n"
              "local function tick() n = n + 1 canvas:drawText(0, 0, 'tick') event.timer(0, tick) end\n"
              "for i = 1, 5 do event.timer(0, tick) end\n"
              "event.register(function(e) n = n + 1 end)\n");
        // Goes on only when the timer task is known to be running script code; otherwise the end
        // could come before there is anything to race with.
        ASSERT_TRUE(AwaitText("tick"));
        // A starting gate: the threads spin until it opens, so that the time taken to create them
        // does not make them run one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; t++)
            threads.emplace_back([&go] {
                while (!go.load()) std::this_thread::yield();
                LuaPlayer_terminate();
            });
        // Responses and keys keep coming, 50 of each, and some are bound to arrive while or after
        // the player ends. They must then be dropped without touching the closed state.
        threads.emplace_back([&go] {
            tcpEvent data = {"data", nullptr, nullptr, "1", "x", nullptr, nullptr};
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; i++) luaPlayer_tcpEventRsp(&data);
        });
        threads.emplace_back([&go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; i++) ThrowLuaKeyEvent(0, 1);
        });
        go.store(true);
        // All threads refer to go on this stack frame, so they have to be joined before the round
        // ends, and before g_L is read.
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(g_L, nullptr);
        EXPECT_EQ(b_eventTaskStatus.load(), 0);
        // Both lists are emptied, the fixture's and the recorder's. A 'tick' left from this round
        // would otherwise satisfy the AwaitText of the next one at once.
        calls_.clear();
        GingaGraphicRecorder_Take();
    }
}

TEST_F(LuaPlayer, TimerErrorsAreReportedAndTheTaskGoesOn) {
    // The failing timer is due at once and the other 30 ms later, so 'after' can be drawn only if
    // the task outlives the error.
    Start("event.timer(0, function() error('timer failed') end)\n"
          "event.timer(30, function() canvas:drawText(0, 0, 'after') end)\n");
    EXPECT_TRUE(AwaitText("after"));
    EXPECT_TRUE(Printed("timer failed"));
}

// An event driver whose TCP and SMS requests are recorded; connects are refused like a Java side
// that cannot open the socket.
std::vector<std::string> g_requests;
// Joins host, port and timeout to a std::string, so none of them may be null; the script below
// gives all three.
int TcpConnect(const tcpEvent* e) {
    g_requests.push_back(std::string("connect ") + e->host + ":" + e->port + " " + e->timeout);
    // A result other than 0 means failure, and the script hears of it as a 'connect' event whose
    // error is "errMsg".
    return 99;
}
int TcpSend(const tcpEvent* e) {
    g_requests.push_back(std::string("send ") + e->connection + " " + e->value);
    return 0;
}
int TcpDisconnect(const tcpEvent* e) {
    g_requests.push_back(std::string("disconnect ") + e->connection);
    return 0;
}
int Sms(const char* to, const char* text) {
    g_requests.push_back(std::string("sms ") + to + " " + text);
    return 0;
}

TEST_F(LuaPlayer, TcpAndSmsPostsAndResponses) {
    g_requests.clear();
    // Only these four entries are replaced, and TearDown restores the whole table. They have to be
    // in place before Start, because the script posts from its main chunk.
    g_gingaEventDriver.eventPG_tcpConnect = TcpConnect;
    g_gingaEventDriver.eventPG_tcpSend = TcpSend;
    g_gingaEventDriver.eventPG_tcpDisconnect = TcpDisconnect;
    g_gingaEventDriver.eventPG_smsSend = Sms;
    // One handler takes every class and filters for 'tcp' itself; the other is registered for
    // 'tcp' only. Of the five posts the one with an empty connection is not passed to the driver,
    // which leaves four requests.
    Start("event.register(function(e)\n"
          "  if e.class ~= 'tcp' then return end\n"
          "  canvas:drawText(0, 0, 'main ' .. tostring(e.type) .. ' ' .. tostring(e.connection) .. ' ' ..\n"
          "    tostring(e.value) .. ' ' .. tostring(e.error))\n"
          "end)\n"
          "event.register(function(e) canvas:drawText(0, 0, 'tcp ' .. tostring(e.type) .. ' ' .. tostring(e.error)) end, 'tcp')\n"
          "event.post({class = 'tcp', type = 'connect', host = '127.0.0.1', port = '9', timeout = '100'})\n"
          "event.post({class = 'tcp', type = 'data', connection = '', value = 'x', timeout = '1'})\n"
          "event.post({class = 'tcp', type = 'data', connection = '7', value = 'ping', timeout = '1'})\n"
          "event.post({class = 'tcp', type = 'disconnect', connection = '7'})\n"
          "event.post({class = 'sms', to = '555', value = 'hello'})\n");
    // The fields are set by position; in the data event "7" is the connection and "pong" the
    // value, as the script's line "main data 7 pong nil" shows.
    tcpEvent connect = {"CONNECT", "h", "80", "7", nullptr, nullptr, "1"};
    tcpEvent data = {"data", nullptr, nullptr, "7", "pong", nullptr, nullptr};
    tcpEvent other = {"disconnect", nullptr, nullptr, "7", nullptr, nullptr, nullptr};
    luaPlayer_tcpEventRsp(&connect);
    luaPlayer_tcpEventRsp(&data);
    // A 'disconnect' response is not a type that the player hands on: it is traced as unknown and
    // draws nothing. The null event after it is also traced and ignored.
    luaPlayer_tcpEventRsp(&other);
    luaPlayer_tcpEventRsp(nullptr);
    std::vector<std::string> requests = {"connect 127.0.0.1:9 100", "send 7 ping", "disconnect 7", "sms 555 hello"};
    EXPECT_EQ(g_requests, requests);
    // The start event installed the ordinary pending list over the TCP one: the later connect
    // response finds no TCP handler (the two pending lists replace the active one in turn).
    std::vector<std::string> want = {"tcp connect errMsg", "main data 7 pong nil"};
    EXPECT_EQ(Texts(), want);
    EXPECT_TRUE(Traced("[Lua] luaPlayer_tcpEvent // unknown tcp type"));
    EXPECT_TRUE(Traced("luaPlayer_tcpEventRsp // _param is NULL"));
}

TEST_F(LuaPlayer, NclPresentationPostsWaitForTheNclContext) {
    // The fixture starts a script with no document around it, so the post has nowhere to go. It
    // has to be traced and dropped, not used through a null pointer.
    Start("event.post({class = 'ncl', type = 'presentation', action = 'start', label = 'early'})\n");
    EXPECT_TRUE(Traced("FromLuaToNcl / _gingaBase is NULL Error !!!!!"));
}

}  // namespace

namespace {

// The demo document through ncl-run: the script's drawing calls are printed, a labelled start
// reaches the document's link, an unlabelled stop ends the document.
// ---- The library functions the sandbox replaces, against the stock Lua 5.1 library ----

// Every value a chunk returns, as text (tables by sorted key), the same way in both states.
const char kSerialize[] =
    "local function ser(...)\n"
    "  local out = {}\n"
    "  for i = 1, select('#', ...) do\n"
    "    local v = select(i, ...)\n"
    "    if type(v) == 'table' then\n"
    "      local keys = {}\n"
    "      for k in pairs(v) do keys[#keys + 1] = k end\n"
    "      local function before(a, b) return tostring(a) < tostring(b) end\n"
    "      for i = 2, #keys do local k, j = keys[i], i - 1 while j > 0 and before(k, keys[j]) do keys[j + 1] = keys[j] j = j - 1 end keys[j + 1] = k end\n"
    "      local parts = {}\n"
    "      for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. tostring(v[k]) end\n"
    "      out[i] = '{' .. table.concat(parts, ',') .. '}'\n"
    "    else\n"
    "      out[i] = type(v) .. ':' .. tostring(v)\n"
    "    end\n"
    "  end\n"
    "  return table.concat(out, ' ')\n"
    "end\n";

// Runs one expression in a plain Lua 5.1 state and returns success flag and results as text:
// string.find('hello', 'l') gives "boolean:true number:3 number:3". An error raised by the
// expression is caught inside the chunk and becomes a result too, so its wording can be compared.
std::string RunStock(const std::string& expr) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // RunSandboxed must build exactly the same chunk, because Lua error messages contain the
    // chunk's name and line.
    std::string chunk = std::string(kSerialize) + "return ser(pcall(function() return " + expr + " end))";
    std::string out;
    // The string belongs to the Lua state, so it is copied into out before lua_close frees it.
    if (luaL_loadstring(L, chunk.c_str()) == 0 && lua_pcall(L, 0, 1, 0) == 0) out = lua_tostring(L, -1);
    else out = std::string("chunk failed: ") + lua_tostring(L, -1);
    lua_close(L);
    return out;
}

// The same run in the player's own state, under the limits that SetUp put into the environment.
// Every call opens and closes its own state, so globals and collector settings do not carry over
// from one expression to the next.
std::string RunSandboxed(const std::string& expr) {
    lua_State* L = GingaLua_newstate();
    GingaLua_openlibs(L);
    std::string chunk = std::string(kSerialize) + "return ser(pcall(function() return " + expr + " end))";
    std::string out;
    // ProtectedCall also ends a chunk that uses up its budget, and the pcall inside the chunk
    // cannot hide that. The bare "chunk failed" differs from RunStock's text, which adds the
    // message, so a failure on both sides is never taken for equal results.
    if (luaL_loadstring(L, chunk.c_str()) == 0 && GingaLua_ProtectedCall(L, 0, 1) == 0) out = lua_tostring(L, -1);
    else out = "chunk failed";
    GingaLua_close(L);
    return out;
}

TEST_F(LuaPlayer, BoundedLibraryGivesTheStockResults) {
    // No expected values are listed, since the stock library supplies them at run time; a new case
    // is just one more expression. Sorting records with equal keys is included on purpose: their
    // final order depends on the exact swaps, so both sorts must work alike. Lua 5.1 allows a C
    // function 8000 stack slots, arguments included, so unpack can return 7990 values but not
    // 8000.
    const char* const cases[] = {
        // find: plain and pattern, positions, anchors, captures
        "string.find('hello world', 'o w')", "string.find('hello', 'l', 1, true)", "string.find('a.b', '.', 1, true)",
        "string.find('hello', '')", "string.find('hello', '', 10)", "string.find('hello', 'l', -2)",
        "string.find('hello', 'l', -100)", "string.find('hello', 'xyz')", "string.find('', '')",
        "string.find('hello', '^h')", "string.find('hello', '^e')", "string.find('hello', 'o$')",
        "string.find('a$b', '$b')", "string.find('  key = value', '(%w+)%s*=%s*(%w+)')",
        "string.find('abc', '()b()')", "string.find('THE (quick) fox', '%((%a+)%)')",
        "string.find('f(a(b)c)d', '%b()')", "string.find('THE (quick) fox', '%f[%a]%a+', 5)",
        "string.find('aaa', 'a-b')", "string.find('aaab', 'a-b')", "string.find('xaaay', 'a+')",
        "string.find('xy', 'a*')", "string.find('ab12cd', '[%d]+')", "string.find('ab12cd', '[^%a]+')",
        "string.find('a-z', '[a%-z]+')", "string.find('abc]', '[]]')", "string.find('x\\0y', '%z')",
        "string.find('hello hello', '(l)%1')", "string.find('A1 b2', '%u%d')", "string.find('tab\\there', '%s')",
        "string.find('...', '%p+')", "string.find('\\1\\2', '%c+')", "string.find('ff0A', '%x+')",
        "string.find('abc', '[b-]')", "string.find('a', '[a-]')", "string.find('abc', 'b', 2.9)",
        // match and gmatch
        "string.match('key=val', '(%w+)=(%w+)')", "string.match('2024-01-31', '(%d+)-(%d+)-(%d+)')",
        "string.match('hello', '.-(l+)')", "string.match('  trim  ', '^%s*(.-)%s*$')", "string.match('x', '()')",
        "string.match('hello', 'l', 4)", "string.match('abc', '((a)(b))')",
        "(function() local t = {} for k, v in string.gmatch('a=1, b=2, c=3', '(%w+)=(%w+)') do t[#t + 1] = k .. v end return table.concat(t, ';') end)()",
        "(function() local t = {} for w in string.gmatch('one two  three', '%a*') do t[#t + 1] = '[' .. w .. ']' end return table.concat(t) end)()",
        "(function() local t = {} for w in string.gmatch('^a^b', '^%a') do t[#t + 1] = w end return table.concat(t, ',') end)()",
        "(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end return table.concat(t, ',') end)()",
        "string.gfind ~= nil",
        // gsub: strings, %n, tables, functions, false and nil, limits, anchors
        "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', '(o)', '[%1]')",
        "string.gsub('hello', '', '-')", "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', 'b', '%%')",
        "string.gsub('abc', 'b', '%x')", "string.gsub('hello world', '%w+', '<%0>', 1)",
        "string.gsub('hello', 'l', 'L', 0)", "string.gsub('hello', 'l', 'L', -1)", "string.gsub('hello', '^h', 'H')",
        "string.gsub('hello', '^l', 'L')", "string.gsub('$x $y $z', '%$(%w+)', {x = 'one', y = false})",
        "string.gsub('a b c', '%w', function(c) if c == 'b' then return nil end return c:upper() end)",
        "string.gsub('a1b2', '(%a)(%d)', function(a, d) return d .. a end)", "string.gsub('abc', '()', '%1')",
        "string.gsub('x', 'x', 5)", "string.gsub(123, 2, 'two')",
        // errors of malformed patterns and bad captures
        "string.find('a', '%')", "string.find('a', '[a')", "string.find('a', '(a')", "string.find('a', 'a)')",
        "string.find('a', '%1')", "string.find('a', '%f')", "string.find('a', '%b')", "string.gsub('a', 'a', '%2')",
        "string.gsub('a', 'a', {a = {}})", "string.gsub('a', 'a')", "string.find('a', string.rep('()', 40))",
        "string.rep('ab', 3)", "string.rep('ab', 0)", "string.rep('ab', -1)", "string.rep('', 5)",
        "string.rep('x', 2.7)", "string.rep('x', -2.7)", "string.rep('ab', '3')", "string.rep()", "('ab'):rep(2)",
        "#string.rep('abc', 5000)", "string.rep('abc', 5000) == ('abc'):rep(2500) .. ('abc'):rep(2500)",
        // unpack
        "unpack({1, 2, 3})", "unpack({1, 2, 3}, 2)", "unpack({1, 2, 3}, 2, 3)", "unpack({1, 2, 3}, 3, 2)",
        "unpack({1, nil, 3}, 1, 3)", "unpack({[-1] = 'm', [0] = 'z', 'a'}, -1, 1)", "unpack({1, 2, 3}, 1.5, 2.5)",
        "unpack({}, 1, 0)", "unpack({})", "unpack('x')", "unpack({1}, 'a')", "select('#', unpack({}, 1, 200))",
        "select('#', unpack({}, 1, 7990))", "unpack({}, 1, 8000)",
        // table.insert
        "(function() local t = {1, 2, 3} table.insert(t, 'x') return t end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 1, 'x') return t end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 2, 'x') return t end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 4, 'x') return t end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 10, 'x') return t end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 0, 'x') return t end)()",
        "(function() local t = {1, 2, 3, [0] = 'z', [-1] = 'm', [-3] = 'far', [-2.5] = 'half', k = 'v'} "
        "table.insert(t, -3, 'x') return t end)()",
        "(function() local t = {[-5] = 'a', [-4] = 'b', [-1] = 'c'} table.insert(t, -5, 'x') return t end)()",
        "(function() local t = {} table.insert(t, -2, 'x') return t end)()",
        "(function() local t = {1, 2} table.insert(t, 2.9, 'x') return t end)()",
        "(function() local t = {1, 2} table.insert(t, 1, nil) return t end)()",
        "table.insert({})", "table.insert({}, 1, 2, 3)", "table.insert('x', 1)", "table.insert({}, 'a', 1)",
        // table.sort
        "(function() local t = {5, 2, 8, 1, 9, 3, 3, 7} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {'pear', 'apple', 'fig', 'banana'} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {5, 2, 8, 1, 9} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',') end)()",
        "(function() local t = {} for i = 1, 200 do t[i] = (i * 7919) % 211 end table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {} for i = 1, 100 do t[i] = {k = i % 7, i = i} end "
        "table.sort(t, function(a, b) return a.k < b.k end) local o = {} for i = 1, #t do o[i] = t[i].i end "
        "return table.concat(o, ',') end)()",
        "(function() local t = {3, 1, 2} table.sort(t, function(a, b) return true end) return t end)()",
        "table.sort({1, 'x', 2})", "table.sort({3, 2, 1}, 5)", "table.sort({})", "table.sort()",
        // collectgarbage
        "type(collectgarbage('count'))", "collectgarbage()", "collectgarbage('collect')", "type(collectgarbage('step'))",
        "collectgarbage('setpause', 150), collectgarbage('setpause', 200)",
        "collectgarbage('setstepmul', 300), collectgarbage('setstepmul', 200)", "collectgarbage('nope')",
    };
    for (const char* c : cases) EXPECT_EQ(RunSandboxed(c), RunStock(c)) << c;
}

TEST_F(LuaPlayer, BoundedLibraryEndsItsWorkWithinTheBudget) {
    // Each with the error the script catches (after the chunk's position), or ended at the
    // instruction limit: then the whole chunk fails, the script's own pcall notwithstanding.
    const char* const kLimit = "chunk failed";
    // result has three forms: kLimit, a message starting with ':' that follows the chunk's
    // position, or the whole serialized text. string.rep('x', 2^26) asks for 64 MiB against the
    // limit of 8 MiB. Inserting at -2^31 into {1} moves the 1 to index 2 without stepping through
    // every index between. Setting the step multiplier to 1e6 stores 1000, which the second call
    // returns as the previous value.
    struct Case {
        const char* expr;
        const char* result;
    } cases[] = {
        {"unpack({}, -2^31, 2^31 - 1)", ": too many results to unpack"},
        {"unpack({}, 1, 1e7)", ": too many results to unpack"},
        {"string.find(string.rep('a', 200000), string.rep('a?', 200000))", ": pattern too complex"},
        {"string.find(string.rep('a', 30) .. 'b', ('a*'):rep(30) .. 'c')", kLimit},
        {"string.gsub(string.rep('x', 40), '%f[x]' .. ('x-'):rep(20) .. 'y', '')", kLimit},
        {"(function() pcall(string.find, ('a'):rep(30) .. 'b', ('a*'):rep(30) .. 'c') return 'went on' end)()", kLimit},
        {"(function() local t = {} table.insert(t, 2^31, 1) return t[2^31] end)()", "boolean:true number:1"},
        {"(function() local t = {1} table.insert(t, -2^31, 0) return t[-2^31], t[2], t[1] end)()",
         "boolean:true number:0 number:1 nil:nil"},
        {"table.insert({}, 2^60, 1)", ": bad argument #2 to 'insert' (position out of range)"},
        {"#string.rep('', 2^31 - 1)", "boolean:true number:0"},
        {"string.rep('ab', 2^62)", ": resulting string too large"},
        {"string.rep('x', 2^26)", "boolean:false string:not enough memory"},
        // The step multiplier stays within what keeps a step a step.
        {"collectgarbage('setstepmul', 1e6), collectgarbage('setstepmul', 200)", "boolean:true number:200 number:1000"},
    };
    for (const Case& c : cases) {
        {
            // Emptied for every case, so that the limit message found below cannot come from an
            // earlier one.
            std::lock_guard<std::mutex> hold(g_traceLock);
            g_printed.clear();
        }
        std::string got = RunSandboxed(c.expr);
        // This compares pointers, so a case that expects the limit has to use kLimit itself and
        // not a literal with the same text.
        if (c.result == kLimit) {
            EXPECT_EQ(got, kLimit) << c.expr;
            // "chunk failed" would also be the answer to a syntax error in the expression, so the
            // printed reason is checked as well.
            EXPECT_TRUE(Printed("instruction limit reached")) << c.expr;
        } else if (c.result[0] == ':') {
            // Checked in two parts, because the position between the prefix and the message
            // depends on the chunk's text and line.
            EXPECT_EQ(got.rfind("boolean:false string:", 0), 0u) << c.expr << ": " << got;
            EXPECT_NE(got.find(c.result), std::string::npos) << c.expr << ": " << got;
        } else {
            EXPECT_EQ(got, c.result) << c.expr;
        }
    }
}

TEST_F(LuaPlayer, CanvasSizesAndCountAndWritesAreBounded) {
    // A size outside 1 to 8192 gives a canvas of 0x0, not an error. Many small canvases do raise
    // an error, well before 1000 of them, and after collectgarbage a new one works again, so
    // collected canvases give their memory back. The last part writes pieces of 2^20 bytes: eight
    // succeed and the ninth is refused, which makes "wrote 8".
    Start("local function size(c) return table.concat({c:attrSize()}, 'x') end\n"
          "canvas:drawText(0, 0, 'huge ' .. size(canvas:new(100000, 100000)))\n"
          "canvas:drawText(0, 0, 'negative ' .. size(canvas:new(-1, -5)))\n"
          "canvas:drawText(0, 0, 'wide ' .. size(canvas:new(2^31, 2^31)))\n"
          "canvas:drawText(0, 0, 'zero ' .. size(canvas:new(0, 10)))\n"
          "canvas:drawText(0, 0, 'fits ' .. size(canvas:new(8192, 1)))\n"
          "local keep = {}\n"
          "local ok, err = pcall(function() for i = 1, 100000 do keep[i] = canvas:new(16, 16) end end)\n"
          "canvas:drawText(0, 0, (ok and 'all ' or 'stopped ') .. tostring(#keep < 1000) .. ' ' .. tostring(err):gsub('^.-: ', ''))\n"
          "keep = nil collectgarbage()\n"
          "canvas:drawText(0, 0, 'again ' .. size(canvas:new(16, 16)))\n"
          "local f = io.open('big.bin', 'w')\n"
          "local chunk = string.rep('x', 2^20)\n"
          "local n, e = 0\n"
          "for i = 1, 400 do local r, why = f:write(chunk) if not r then e = why break end n = n + 1 end\n"
          "f:close()\n"
          "canvas:drawText(0, 0, 'wrote ' .. n .. ' ' .. tostring(e))\n");
    std::vector<std::string> want = {"huge 0x0",
                                     "negative 0x0",
                                     "wide 0x0",
                                     "zero 0x0",
                                     "fits 8192x1",
                                     "stopped true not enough memory for a 16x16 canvas",
                                     "again 16x16",
                                     "wrote 8 No space left on device"};
    EXPECT_EQ(Texts(), want);
    // Refused sizes must be stopped before the canvas driver sees them, so no surface call may
    // begin with such a width.
    for (const std::string& c : Calls()) {
        EXPECT_EQ(c.find("CanvasPG_CreateSurfaceBySize(100000"), std::string::npos);
        EXPECT_EQ(c.find("CanvasPG_CreateSurfaceBySize(-"), std::string::npos);
        EXPECT_EQ(c.find("CanvasPG_CreateSurfaceBySize(0,"), std::string::npos);
    }
    EXPECT_TRUE(Traced("canvas:new( 100000, 100000 ) refused: each side must be 1 to 8192"));
    EXPECT_TRUE(Traced("refused: over the script's write limit( TANSY_LUA_MAX_WRITE )"));
    struct stat st;
    ASSERT_EQ(stat((root_ + "/big.bin").c_str(), &st), 0);
    // 8 << 20 is 8388608 bytes, exactly the eight pieces that were reported as written; the
    // refused ninth left nothing behind.
    EXPECT_EQ(st.st_size, 8 << 20) << "the default write limit";
}

// Runs the ncl-run program as a process of its own, so the fixture's recorders play no part and
// everything is judged by its printed output.
TEST(NclRunLua, ScriptDrawsTakesKeysAndPostsToTheDocument) {
    char tmpl[] = "/tmp/ginga-lua-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string script = std::string(tmpl) + "/keys";
    // One step per line, P for a press and R for a release. Code 52 is GREEN and 51 is RED, as in
    // the tests above.
    WriteFile(script, "key P52\nkey R52\nkey P51\n");
    // The command changes into the test data directory so that lua.ncl and its media are found by
    // relative names. The log level is removed from the environment and stderr is dropped, so that
    // only the expected kind of output is read.
    std::string cmd = "cd '" + std::string(TANSY_SOURCE_DIR) + "/testdata/ncl' && env -u TANSY_LOG_LEVEL " +
                      std::string(TANSY_BINARY_DIR) + "/bin/ncl-run --fake lua.ncl --size 320x240 --orient 2 '" +
                      script + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The output is read to its end first; pclose then waits for the program, and 0 means that it
    // ended normally with status 0.
    EXPECT_EQ(pclose(p), 0) << out;
    system(("rm -rf '" + std::string(tmpl) + "'").c_str());
    // Fragments that must appear in this order, with any other output between them. GREEN makes
    // the script start the picture through the document's link, and RED stops the whole document,
    // after which the surfaces are freed.
    const char* const in_order[] = {
        "  CanvasPG_CreateSurfaceBySize(200,120,1,20,20,2,200,120,2)=h1",
        "  CanvasPG_DrawText(h1,60,30,\"started\")",
        "  CanvasPG_Flush(h1)",
        "> key P52",
        "\"key GREEN\")",
        "Link condition holds [Node : script]",
        "State Changed [Node : picture] [State : sleeping -> occuring]",
        "  GD_DrawImage_Png(media/hello.png,230,20,80,60,first=1,last=0,z=1,opt=1)",
        "> key P51",
        "\"key RED\")",
        "all stopped",
        "  CanvasPG_freeAllSurface()"};
    size_t at = 0;
    for (const char* want : in_order) {
        // Each search starts where the last fragment was found, so one that occurs only earlier in
        // the output counts as missing. The assertion stops at the first gap, because the offsets
        // after it would mean nothing.
        size_t found = out.find(want, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << want << "\n" << out;
        at = found;
    }
}

}  // namespace
