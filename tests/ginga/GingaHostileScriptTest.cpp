// Hostile NCLua scripts through the player's two real hosts: ncl-run (the player over a
// recording driver table) and the JVM harness (libWendrel.so loaded by GingaNcl). Each script is
// the only media of a one-region document; before its hostile call it registers a key handler
// and a timer. The process must survive, the call must end within the script's budget or with
// an error the script catches, and afterwards the timer and a key still reach the handlers.
#include "JvmHarness.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

using namespace jvmharness;

namespace {

// A text the script draws after the call; kLimit: the call ends the chunk at the instruction
// limit instead; kLimitOrMemory: that, or the memory error the script caught, whichever comes first.
const char* const kLimit = nullptr;
// A marker recognised by its address, not by its text: the tests compare c.drawn with this array,
// so a case must name it and not repeat the literal.
const char kLimitOrMemory[] = "after false|limit";

// One script to try. call is pasted into a single line of Lua, so it must be complete statements,
// and a Lua line comment in it would swallow the closing "end)". drawn is the expected text or one
// of the two limit markers.
struct Case {
    const char* name;
    const char* call;   // Lua statements run inside pcall(function() ... end)
    const char* drawn;
};

// "after true" means that the call returned, "after false" that pcall caught its error. The canvas
// and file cases draw a result of their own, because there the outcome matters more than whether
// the call failed.
const Case kCases[] = {
    {"unpack of the whole int range", "unpack({}, -2^31, 2^31 - 1)", "after false"},
    {"unpack of ten million results", "unpack({}, 1, 1e7)", "after false"},
    {"pattern nesting deeper than the C stack", "string.find(string.rep('a', 200000), string.rep('a?', 200000))",
     "after false"},
    {"find that backtracks without end", "string.find(string.rep('a', 30) .. 'b', ('a*'):rep(30) .. 'c')", kLimit},
    {"match that backtracks without end", "string.match(string.rep('a', 30) .. 'b', ('a*'):rep(30) .. 'c')", kLimit},
    {"gsub that backtracks without end", "string.gsub(string.rep('a', 30) .. 'b', ('a*'):rep(30) .. 'c', '')", kLimit},
    {"gmatch that backtracks without end",
     "for m in string.gmatch(string.rep('a', 30) .. 'b', ('a*'):rep(30) .. 'c') do end", kLimit},
    {"table.insert at 2^31", "local t = {} table.insert(t, 2^31, 1) assert(t[2^31] == 1)", "after true"},
    {"table.insert at -2^31", "local t = {1, 2} table.insert(t, -2^31, 0) assert(t[-2^31] == 0 and t[2] == 1)",
     "after true"},
    {"string.rep of an empty string 2^31 times", "assert(string.rep('', 2^31 - 1) == '')", "after true"},
    {"string.rep past any size", "string.rep('ab', 2^62)", "after false"},
    {"string.rep past the memory cap", "string.rep('x', 2^30)", "after false"},
    {"full collections in a loop",
     "local t = {} for i = 1, 100000 do t[i] = {} end while true do collectgarbage() end", kLimit},
    {"copies of a large string in a loop", "local s = string.rep('x', 2^20) while true do local c = s .. 'y' end",
     kLimitOrMemory},
    {"canvas larger than any screen",
     "local c = canvas:new(100000, 100000) canvas:drawText(0, 0, 'size ' .. table.concat({c:attrSize()}, ' '))",
     "size 0 0"},
    {"canvas of negative size",
     "local c = canvas:new(-1, -5) canvas:drawText(0, 0, 'size ' .. table.concat({c:attrSize()}, ' '))", "size 0 0"},
    {"canvas of 2^31 a side",
     "local c = canvas:new(2^31, 2^31) canvas:drawText(0, 0, 'size ' .. table.concat({c:attrSize()}, ' '))",
     "size 0 0"},
    {"a hundred thousand canvases",
     "local t = {} local ok, e = pcall(function() for i = 1, 100000 do t[i] = canvas:new(10, 10) end end) "
     "canvas:drawText(0, 0, (#t < 100000 and not ok and e:find('not enough memory')) and 'canvases bounded' or 'all made')",
     "canvases bounded"},
    {"400 MiB written to the application folder",
     "local f = io.open('big.bin', 'w') local chunk = string.rep('x', 2^20) local n = 0 "
     "for i = 1, 400 do if not f:write(chunk) then break end n = n + 1 end f:close() "
     "canvas:drawText(0, 0, 'wrote ' .. n)",
     "wrote 8"},
};

// The port starts main.lua when the document starts, and focusIndex makes the media focusable so
// that keys can be directed to it.
const char kDocument[] =
    "<ncl id=\"hostile\"><head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase>"
    "<descriptorBase><descriptor id=\"d\" region=\"r\" focusIndex=\"1\"/></descriptorBase></head>"
    "<body><port id=\"p\" component=\"s\"/><media id=\"s\" src=\"main.lua\" descriptor=\"d\"/></body></ncl>\n";

// The handler and the timer are registered first, because a chunk ended at the instruction limit
// runs nothing after the call. For the first case the pasted line reads "local ok =
// pcall(function() unpack({}, -2^31, 2^31 - 1) end)", and the last line then draws "after false".
std::string Script(const Case& c) {
    return std::string(
               "event.register(function(e)\n"
               "  if e.class == 'key' and e.type == 'press' then canvas:drawText(0, 0, 'key ' .. e.key) end\n"
               "end)\n"
               "event.timer(10, function() canvas:drawText(0, 0, 'tick') end)\n"
               "local ok = pcall(function() ") +
           c.call + " end)\ncanvas:drawText(0, 0, 'after ' .. tostring(ok))\n";
}

// Gives each test a fresh application folder with the document in it. The cases of one test share
// that folder, so Write must be called before every run.
class HostileScripts : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ginga_hostile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/doc.ncl") << kDocument;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + Quote(dir_)).c_str()), 0); }
    void Write(const Case& c) {
        // The temporary stream closes at the end of the statement, so the script is on disk before
        // a player is started.
        std::ofstream(dir_ + "/main.lua") << Script(c);
        // Removes what an earlier case wrote, so that ExpectBoundedWrite measures the current case
        // only. Failure is ignored, since the file is usually absent.
        remove((dir_ + "/big.bin").c_str());
    }
    // What was written to the application folder, at most.
    void ExpectBoundedWrite() {
        struct stat st;
        // Most cases write no file, and that passes. Otherwise the limit is 8388608 bytes, the
        // same eight chunks of 1 MiB that the script reports as "wrote 8".
        if (stat((dir_ + "/big.bin").c_str(), &st) == 0) {
            EXPECT_LE(st.st_size, 8 << 20);
        }
    }
    std::string dir_;
};

// The outcome of one ncl-run process. status stays -1 if the process could not be started.
struct ToolRun {
    int status = -1;
    std::string out;
    bool Has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// Pipes the commands into the tool's standard input; printf with '%s' passes them on without
// interpreting percent signs or backslashes. Standard error is merged into the output, so that
// sanitizer reports can be searched as well.
ToolRun NclRun(const std::string& doc, const std::string& commands) {
    std::string cmd = "printf '%s' " + Quote(commands) + " | " + std::string(TANSY_BINARY_DIR) +
                      "/bin/ncl-run --fake " + Quote(doc) + " --size 320x240 - 2>&1";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A pipeline's status is that of its last command, here ncl-run. Death by a signal reads as
    // 128 plus its number, the shell's own convention: a segmentation fault, signal 11, gives 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
    return r;
}

TEST_F(HostileScripts, ThroughNclRun) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Write(c);
        // Waiting for "tick" before the key is sent shows that the timer still fires after the
        // hostile call; the key then has to reach the handler, which draws "key RED".
        ToolRun r = NclRun(dir_ + "/doc.ncl", "await \"tick\"\nkey P51\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.Has("await \"tick\"")) << "the timer after the call\n" << r.out;
        EXPECT_TRUE(r.Has("CanvasPG_DrawText(h1,0,0,\"key RED\")")) << "a key after the call\n" << r.out;
        bool limit = r.Has("script error: instruction limit reached");
        // Tested first because this marker is not null either: the next branch would search the
        // output for its text.
        if (c.drawn == kLimitOrMemory) {
            EXPECT_TRUE(limit || r.Has("\"after false\"")) << r.out;
        } else if (c.drawn) {
            // The surrounding quotes are part of the search, so "wrote 8" is not satisfied by
            // "wrote 80".
            EXPECT_TRUE(r.Has(std::string("\"") + c.drawn + "\"")) << r.out;
        } else {
            EXPECT_TRUE(limit) << r.out;
        }
        EXPECT_FALSE(r.Has("AddressSanitizer")) << r.out;
        // The undefined-behaviour sanitizer by default prints this message and carries on, so the
        // exit status alone would not show it.
        EXPECT_FALSE(r.Has("runtime error:")) << r.out;
        ExpectBoundedWrite();
    }
}

// Runs the same cases through the Java host, with the same three kinds of expectation. Here the
// texts are looked for as DrawText calls on surface #1.
TEST_F(HostileScripts, ThroughTheJvmHarness) {
    SKIP_WITHOUT_RUNTIMES();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Write(c);
        JvmRun r = Harness({dir_ + "/doc.ncl", "init; start; frames 1; await DrawText #1 \"tick\"; key 1 51; "
                                               "await DrawText #1 \"key RED\"; terminate"});
        ExpectClean(r);
        EXPECT_TRUE(r.Has("await DrawText #1 \"tick\"")) << "the timer after the call\n" << r.out;
        EXPECT_TRUE(r.Has("await DrawText #1 \"key RED\"")) << "a key after the call\n" << r.out;
        bool limit = r.Has("instruction limit reached");
        if (c.drawn == kLimitOrMemory) {
            EXPECT_TRUE(limit || r.Has("DrawText #1 \"after false\"")) << r.out;
        } else if (c.drawn) {
            EXPECT_TRUE(r.Has(std::string("DrawText #1 \"") + c.drawn + "\"")) << r.out;
        } else {
            EXPECT_TRUE(limit) << r.out;
        }
        // No surface of a size no screen can use reached the host.
        EXPECT_FALSE(r.Has("CreateSurfaceBySize 100000")) << r.out;
        EXPECT_FALSE(r.Has("CreateSurfaceBySize -1")) << r.out;
        // 2^31 does not fit a signed 32-bit int and would wrap to this value, so the check covers
        // the canvas of 2^31 a side.
        EXPECT_FALSE(r.Has("CreateSurfaceBySize -2147483648")) << r.out;
        ExpectBoundedWrite();
    }
}

}  // namespace
