// Dispatch, handler threads, time-outs and the engine's own commands, through a real client
// thread reading from a socket.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "rukd_test_util.h"
#include "test_wait.h"

namespace {

// Plays the station on one end of a socket pair while an engine client thread serves the other,
// and checks the opcode, sequence, result, flags and data of what comes back. The fixture installs
// a small handler table and waits until no client is left, so a test's own connections are the
// only ones counted. The slow handler is steered through the four globals here: it waits for the
// release flag and reports its end through the done flag, both guarded by this mutex. The flags
// outlive a test, so a test that needs the handler held again must clear them first.
std::mutex gSlowLock;
std::condition_variable gSlowCond;
bool gSlowRelease = false;
bool gSlowDone = false;

// Waits well past its time-out in the table until a test releases it. The 20-second limit lets it
// end even when a test fails before the release. It still sends an answer afterwards, which is the
// late frame the tests expect not to see.
void slowHandler(TC_CMD_REQ_T* req) {
    {
        std::unique_lock<std::mutex> g(gSlowLock);
        gSlowCond.wait_for(g, std::chrono::seconds(20), [] { return gSlowRelease; });
    }
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    TC_RSP_BUILDER_set_result(b, 6);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
    // Set after the send, so a test that sees gSlowDone knows the late answer has already been
    // tried.
    std::lock_guard<std::mutex> g(gSlowLock);
    gSlowDone = true;
    gSlowCond.notify_all();
}

// Works for the microseconds its payload gives (4 bytes, big-endian), then answers 6: the
// handler's own run time, set to end just before, at or after its deadline.
void sleepyHandler(TC_CMD_REQ_T* req) {
    uint32_t us = TC_CMD_REQ_get_u32(req);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    TC_RSP_BUILDER_set_result(b, 6);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Each row gives opcode, allowed mode, handler and time-out in milliseconds. 0x0101 and 0x0102
// differ only in mode, and 0x0103 has a null handler, for the refusal cases. The sentinel row
// closes the table.
const TC_ENGINE_HANDLER_ENTRY_T kTestTable[] = {
    {0x0100, TC_ENGINE_MODE_ANY, slowHandler, 1500},
    {0x0104, TC_ENGINE_MODE_ANY, sleepyHandler, 1000},
    {0x0101, TC_ENGINE_MODE_NORMAL, TC_ECHO_handler_main, 1000},
    {0x0102, TC_ENGINE_MODE_SUSPEND, TC_ECHO_handler_main, 1000},
    {0x0103, TC_ENGINE_MODE_ANY, nullptr, 1000},
    {0x0fff, TC_ENGINE_MODE_ANY, TC_ECHO_handler_main, 1000},
    {TC_ENGINE_SENTINEL_OPCODE, TC_ENGINE_MODE_ANY, TC_NOT_FOUND_handler_main, 1000},
};

// A connection served by a real client thread.
struct Conn {
    int station = -1;
    // Keeps sv[1] as the station and hands sv[0] to the engine, which answers 1 when it takes the
    // connection. From then on sv[0] is left to the engine; only a refused descriptor is closed by
    // the tests.
    explicit Conn(int kind = TC_ENGINE_CLIENT_INTERNAL) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        station = sv[1];
        EXPECT_EQ(1, TC_ENGINE_start_client(sv[0], kind));
    }
    // Closing the station ends the stream for the client thread, which then finishes in its own
    // time. Tests therefore poll the client count afterwards instead of reading it once.
    ~Conn() {
        if (station >= 0) close(station);
    }
    // Returns whichever frame comes next, so callers compare the sequence number to know that it
    // answers this request.
    rukdstation::Frame ask(uint16_t op, const std::vector<uint8_t>& payload, uint8_t seq = 1, int timeout = 60000) {
        EXPECT_EQ(0, rukdstation::sendRequest(station, op, seq, payload));
        return next(timeout);
    }
    // A failed read becomes opcode 0xffff, which no request here uses, so the caller's own check
    // reports it.
    rukdstation::Frame next(int timeout = 60000) {
        rukdstation::Frame f;
        if (rukdstation::readFrame(station, &f, timeout) != 0) f.op = 0xffff;
        return f;
    }
    // Only -2 counts as silence; a frame or any other read result makes this false.
    bool quiet(int ms = 300) {
        rukdstation::Frame f;
        return rukdstation::readFrame(station, &f, ms) == -2;
    }
};

bool waitClients(int n, int ms = 60000) {
    return testwait::until([n] { return TC_ENGINE_client_count(-1) == n; }, ms);
}

class RukdDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Table, override and mode belong to the whole process, so each test starts by setting all
        // three again.
        TC_ENGINE_set_handler_table(kTestTable);
        TC_ENGINE_set_handler_table_override(nullptr);
        TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
        ASSERT_TRUE(waitClients(0));
    }
    void TearDown() override { TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL); }
};

TEST_F(RukdDispatch, SlowHandlerGetsOneTimeoutAndNoLateFrame) {
    Conn c;
    auto t0 = std::chrono::steady_clock::now();
    rukdstation::Frame f = c.ask(0x0100, {}, 0x33);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(0x8c, f.result);
    EXPECT_EQ(0x86, f.flags);
    EXPECT_EQ(0x33, f.seq);
    // Whole seconds only: 1500 ms gives a 1-second deadline.
    EXPECT_EQ(std::string("Handler thread timed out, time out = 1 seconds") + '\0', text(f.data));
    // 100 ms of slack below the 1-second deadline; an answer sent at once would fail here.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // The next request is read at once, while the slow handler still runs (it is held for 20 s).
    f = c.ask(0x0fff, {'h', 'i'}, 0x34, 15000);
    EXPECT_EQ(0x34, f.seq);
    EXPECT_EQ("hi", text(f.data));
    {
        std::lock_guard<std::mutex> g(gSlowLock);
        // Changed under the lock, so the handler cannot check the flag, miss the notification and
        // then sleep on.
        gSlowRelease = true;
        gSlowCond.notify_all();
    }
    {
        std::unique_lock<std::mutex> g(gSlowLock);
        ASSERT_TRUE(gSlowCond.wait_for(g, std::chrono::seconds(60), [] { return gSlowDone; }));
    }
    // The handler has tried its send by now, so silence shows that the answer was dropped.
    EXPECT_TRUE(c.quiet());
}

// Handlers ending just before, at or just after their deadline on eight connections at once:
// each request gets exactly one answer, in time (6) or the time-out (0x8c), and the connection
// goes on with the next request either way.
TEST_F(RukdDispatch, HandlersEndingAtTheirDeadlineAreAnsweredOnce) {
    constexpr int kConns = 8;
    std::vector<std::unique_ptr<Conn>> conns;
    // Held by pointer because Conn closes its descriptor when destroyed. A growing vector of Conn
    // values would copy them and close stations still in use.
    for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<Conn>());
    ASSERT_TRUE(waitClients(kConns));
    std::vector<std::thread> stations;
    // One string for each thread, sized up front and read only after the joins, so no lock is
    // needed.
    std::vector<std::string> faults(kConns);
    for (int i = 0; i < kConns; ++i) {
        stations.emplace_back([&, i] {
            Conn& c = *conns[i];
            for (uint8_t round = 0; round < 4; ++round) {
                // Runs from 994000 us (connection 0, round 0) to 994000 + 10500 + 1200 = 1005700
                // us (connection 7, round 3), on both sides of the 1-second deadline.
                uint32_t us = 994000 + static_cast<uint32_t>(i * 1500 + round * 400);
                // At most 16 * 3 + 7 = 55, so adding 128 for the echo still fits in a byte and
                // never matches a first request.
                uint8_t seq = static_cast<uint8_t>(16 * round + i);
                rukdstation::Frame f = c.ask(0x0104, {uint8_t(us >> 24), uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)},
                                             seq, 30000);
                if (f.seq != seq || (f.result != 6 && f.result != 0x8c))
                    faults[i] += "bad answer " + std::to_string(f.result) + " ";
                // The handler's late answer, if any, would come before this one.
                f = c.ask(0x0fff, {'o', 'k'}, static_cast<uint8_t>(seq + 128), 30000);
                if (f.seq != seq + 128 || text(f.data) != "ok") faults[i] += "echo lost ";
            }
            // Longer than the longest handler run of about 1006 ms, so a stray answer from the
            // last round would show.
            if (!c.quiet(1200)) faults[i] += "extra frame ";
        });
    }
    for (auto& t : stations) t.join();
    for (int i = 0; i < kConns; ++i) EXPECT_EQ("", faults[i]) << "connection " << i;
}

// A station that leaves while its late handler still runs: the handler ends later, its request
// freed once, and the engine serves the next connection.
TEST_F(RukdDispatch, StationLeavingWhileItsLateHandlerRuns) {
    {
        std::lock_guard<std::mutex> g(gSlowLock);
        // An earlier test may have left this true; the handler would then answer 6 at once instead
        // of running into its time-out.
        gSlowRelease = false;
        gSlowDone = false;
    }
    {
        Conn c;
        EXPECT_EQ(0x8c, c.ask(0x0100, {}, 7).result);
    }
    // The handler is released only after its client is gone, so its late send has no connection
    // left to go to.
    ASSERT_TRUE(waitClients(0));
    {
        std::lock_guard<std::mutex> g(gSlowLock);
        gSlowRelease = true;
        gSlowCond.notify_all();
    }
    {
        std::unique_lock<std::mutex> g(gSlowLock);
        ASSERT_TRUE(gSlowCond.wait_for(g, std::chrono::seconds(60), [] { return gSlowDone; }));
    }
    Conn d;
    EXPECT_EQ("again", text(d.ask(0x0fff, {'a', 'g', 'a', 'i', 'n'}, 9).data));
}

// Result 4 stands for no usable handler, whether the opcode is unknown or its handler is null, and
// 3 for a handler barred in the current mode. 0x0101 thus gives 6 in normal mode and 3 in suspend.
TEST_F(RukdDispatch, UnknownOpcodesModesAndMissingHandlers) {
    Conn c;
    struct Case {
        uint16_t op;
        uint32_t mode;
        uint8_t result, flags;
    };
    const Case cases[] = {
        {0x1234, TC_ENGINE_MODE_NORMAL, 4, 0x84},  {0xdead, TC_ENGINE_MODE_NORMAL, 4, 0x84},
        {0x0101, TC_ENGINE_MODE_NORMAL, 6, 0x82},  {0x0101, TC_ENGINE_MODE_SUSPEND, 3, 0x84},
        {0x0102, TC_ENGINE_MODE_NORMAL, 3, 0x84},  {0x0102, TC_ENGINE_MODE_SUSPEND, 6, 0x82},
        {0x0103, TC_ENGINE_MODE_NORMAL, 4, 0x84},
    };
    uint8_t seq = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.op);
        // Changed while the connection is open, so the mode has to be looked up for each request,
        // not once for each client.
        TC_ENGINE_set_mode(k.mode);
        rukdstation::Frame f = c.ask(k.op, {'x'}, seq);
        EXPECT_EQ(k.op, f.op);
        EXPECT_EQ(seq, f.seq);
        EXPECT_EQ(k.result, f.result);
        EXPECT_EQ(k.flags, f.flags);
        if (k.result != 6) {
            EXPECT_TRUE(f.data.empty());
        }
        ++seq;
    }
}

TEST_F(RukdDispatch, BrokenFramesEndTheClientThread) {
    {
        Conn c;
        // Without this the later wait for zero could pass before the client had been counted.
        ASSERT_TRUE(waitClients(1));
        // Header announcing 8 bytes, then the peer goes away.
        const uint8_t half[12] = {0, 1, 0x0f, 0xff, 0, 0, 0, 0, 0, 0, 0, 8};
        ASSERT_EQ(12, write(c.station, half, 12));
        // Closes only the sending side, so it is the short payload and not a closed station that
        // must end the thread.
        shutdown(c.station, SHUT_WR);
        EXPECT_TRUE(waitClients(0));
    }
    {
        // A length beyond the cap closes the connection instead of allocating it.
        Conn c;
        // The last four bytes are the big-endian length, here 0xfffffff0 or 4294967280; in the
        // frame above they give 8.
        const uint8_t huge[12] = {0, 1, 0x0f, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf0};
        ASSERT_EQ(12, write(c.station, huge, 12));
        EXPECT_EQ(0xffff, c.next(3000).op);
        EXPECT_TRUE(waitClients(0));
    }
}

TEST_F(RukdDispatch, ClientCapRefusesOnlyTheExtraConnection) {
    // Set before the first connection of this test: two external clients and one internal.
    setenv("RUKD_MAX_CLIENTS", "2", 1);
    setenv("RUKD_MAX_LOCAL_CLIENTS", "1", 1);
    {
        Conn a(TC_ENGINE_CLIENT_EXTERNAL), b(TC_ENGINE_CLIENT_EXTERNAL);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        EXPECT_EQ(0, TC_ENGINE_start_client(sv[0], TC_ENGINE_CLIENT_EXTERNAL));
        // A refused start leaves the descriptor with the caller, so both ends are closed here.
        close(sv[0]);
        close(sv[1]);
        // The local socket has its own allowance, untouched by the stations.
        Conn local(TC_ENGINE_CLIENT_INTERNAL);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        EXPECT_EQ(0, TC_ENGINE_start_client(sv[0], TC_ENGINE_CLIENT_INTERNAL));
        close(sv[0]);
        close(sv[1]);
        EXPECT_EQ(6, a.ask(0x0fff, {1}).result);
        EXPECT_EQ(6, b.ask(0x0fff, {1}).result);
        EXPECT_EQ(6, local.ask(0x0fff, {1}).result);
    }
    // Left in place, a limit of one local client would break the tests that open several internal
    // connections.
    unsetenv("RUKD_MAX_CLIENTS");
    unsetenv("RUKD_MAX_LOCAL_CLIENTS");
    EXPECT_TRUE(waitClients(0));
}

TEST_F(RukdDispatch, RouteAndOverrideTable) {
    TC_ENGINE_set_handler_table(tc_engine_main_handler_table);
    Conn c;
    rukdstation::Frame f = c.ask(0x0ff0, {0, 0, 0, 0, 0x39, 0xaa, 0xbb});
    EXPECT_EQ(6, f.result);
    // The data is itself a response header: flags 0x80, opcode 0x0039, result 0x91 and length 0.
    // The inner request failed while the route command around it succeeded with 6.
    const std::vector<uint8_t> inner = {0x80, 0, 0, 0x39, 0, 0x91, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(inner, f.data);

    f = c.ask(0x0ff0, {1, 1, 0, 1});
    EXPECT_EQ(0x85, f.result);
    // The refused override has changed nothing, so the echo still answers.
    EXPECT_EQ(6, c.ask(0x0fff, {1}).result);

    // With the override on, other opcodes go to the auxiliary engine and fail with 0x91. 0x0ff0
    // itself must stay reachable, or the override could not be switched off again below.
    EXPECT_EQ(6, c.ask(0x0ff0, {1, 1, 0, 0}).result);
    f = c.ask(0x0fff, {1});
    EXPECT_EQ(0x91, f.result);
    EXPECT_EQ(std::string("Aux RUKD engine 0 not available") + '\0', text(f.data));
    EXPECT_EQ(6, c.ask(0x0ff0, {3}).result);
    EXPECT_EQ(6, c.ask(0x0ff0, {1, 0}).result);
    EXPECT_EQ(6, c.ask(0x0fff, {1}).result);

    f = c.ask(0x0ff0, {3});
    EXPECT_EQ(std::vector<uint8_t>{0}, f.data);
    f = c.ask(0x0ff0, {6});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ(std::string("ROUTE: Invalid action, 6") + '\0', text(f.data));
    EXPECT_EQ(0x80, c.ask(0x0ff0, {}).result);
    // Aux-id override: on with 0, off again.
    EXPECT_EQ(6, c.ask(0x0ff0, {2, 1, 0, 0}).result);
    EXPECT_EQ(6, c.ask(0x0ff0, {2, 0}).result);
    EXPECT_EQ(0x85, c.ask(0x0ff0, {2, 7}).result);
}

// Linux keeps one directory for each thread under /proc/self/task; the dot entries are skipped.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(RukdDispatch, EndlessSleepEndsItsThreadAtTheTimeout) {
    static const TC_ENGINE_HANDLER_ENTRY_T table[] = {
        {0x0ffe, TC_ENGINE_MODE_ANY, TC_ENGINE_TEST_handler_main, 1000},
        {TC_ENGINE_SENTINEL_OPCODE, TC_ENGINE_MODE_ANY, TC_NOT_FOUND_handler_main, 1000},
    };
    TC_ENGINE_set_handler_table(table);
    Conn c;
    ASSERT_TRUE(waitClients(1));
    // Taken once the client thread exists, so only handler threads can raise the count later.
    int before = threadCount();
    // The first four bytes select the sleep, the next four give its length with all bits set.
    // Three sleepers left behind would exceed the one extra thread allowed below.
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(0x8c, c.ask(0x0ffe, {0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff}, i).result);
    // The three sleepers end at their time-out (one thread more of the runtime's own is allowed).
    EXPECT_TRUE(testwait::until([&] { return threadCount() <= before + 1; }, 10000))
        << threadCount() << " threads, " << before << " before";
}

TEST_F(RukdDispatch, EchoAndEngineTest) {
    TC_ENGINE_set_handler_table(tc_engine_main_handler_table);
    Conn a, b;
    ASSERT_TRUE(waitClients(2));
    rukdstation::Frame f = a.ask(0x0fff, {});
    // An empty echo has flags 0x80, while the echoes with data in the cases above have 0x82.
    EXPECT_EQ(0x80, f.flags);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(0x80, a.ask(0x0ffe, {0, 0, 0}).result);
    f = a.ask(0x0ffe, {0, 0, 0, 0, 'e', 'c'});
    EXPECT_EQ("ec", text(f.data));

    // Sizes print unsigned.
    f = a.ask(0x0ffe, {0, 0, 0, 4, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(std::string("Allocate 4294967295 bytes for response builder failed") + '\0', text(f.data));
    // 0x012c is 300. The pattern is the index modulo 256, so byte 256 is 0 again.
    f = a.ask(0x0ffe, {0, 0, 0, 4, 0, 0, 0x01, 0x2c});
    ASSERT_EQ(300u, f.data.size());
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(static_cast<uint8_t>(i & 0xff), f.data[i]);

    // Asks for three events. The plain answer comes first, then both connections get all three,
    // numbered 0 to 2 and with sequence 0 because they answer no request.
    f = a.ask(0x0ffe, {0, 0, 0, 1, 0, 3});
    EXPECT_EQ(0x80, f.flags);
    EXPECT_EQ(6, f.result);
    for (Conn* c : {&a, &b}) {
        for (uint16_t i = 0; i < 3; ++i) {
            rukdstation::Frame u = c->next();
            EXPECT_EQ(0x83, u.flags);
            EXPECT_EQ(0, u.seq);
            const std::vector<uint8_t> body = {0, static_cast<uint8_t>(i), 0xde, 0xad, 0xbe, 0xef};
            EXPECT_EQ(body, u.data);
        }
    }
    EXPECT_TRUE(b.quiet(100));

    EXPECT_EQ(6, a.ask(0x0ffe, {0, 0, 0, 5, 0, 1}).result);
    EXPECT_EQ(7, a.ask(0x0ffe, {0, 0, 0, 5, 1, 0}).result);
    EXPECT_EQ(0x85, a.ask(0x0ffe, {0, 0, 0, 5, 0, 2}).result);
    f = a.ask(0x0ffe, {0, 0, 0, 9});
    EXPECT_EQ(std::string("Invalid parameter: 0x00000009") + '\0', text(f.data));
    // Nothing listens on the internal socket in this process.
    f = a.ask(0x0ffe, {0, 0, 0, 3, 1, 2, 3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(std::string("client loop echo test failed") + '\0', text(f.data));
}

}  // namespace
