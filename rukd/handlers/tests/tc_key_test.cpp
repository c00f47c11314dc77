// Key input against simulated evdev nodes: injection, the key code map, the last key and fast-key
// recording; the uinput case where this host has "/dev/uinput".
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "drivers/tc_key_drv.h"
#include "help_table.h"
#include "input_sim.h"
#include "handler_test_util.h"
#include "test_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Polls the condition until it holds or ms has passed, and returns whether it held; callers assert
// on the result.
bool waitFor(const std::function<bool()>& f, int ms = 20000) { return testwait::until(f, ms); }

// The map file turns a station key code into an event node, type and code. Presses go out through
// that map to the simulated nodes or to the helper, and events read from the nodes come back
// through its reverse for the last key and the fast-key record. The driver keeps map and recording
// state between calls, so it is reset at both ends of a test.
class Key : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // Drops any map kept from an earlier test, so the file written below is the one loaded.
        TC_CMN_DRV_KEY_reset();
        rukdsim::HelpTable t;
        rukdsim::addFactoryRules(t, root);
        t.install(help());
        // 0x74 and 0x75 on node 2, power on node 0 (found by name), 0x90 on node 20 (helper),
        // and lines that must be skipped.
        writeFile("/data/local/k7q/key_code_map.txt",
                  "2 1 74 74\n2 1 75 75\n14 1 74 90\nbad line\n2 1 10074 31\n100 1 74 32\n2 101 74 33\n"
                  "2 1 74 100\n2 1 76\n");
        // With no system copy, an unmapped key in these tests is unmapped for certain.
        unlink((root + "/system/etc/halvane/k7q/key_code_map.txt").c_str());
        keys = std::make_shared<rukdsim::EvdevSim>("gpio-keys");
        // KEY_A can be reported by the device but has no map line; the tests use it as the
        // unmapped key.
        keys->addCapability(EV_KEY, {0x74, 0x75, KEY_A});
        power = std::make_shared<rukdsim::EvdevSim>("qpnp_pon");
        power->addCapability(EV_KEY, {KEY_POWER});
        // The empty files give the node names a place in the directory; registering the paths puts
        // the simulators behind them.
        writeFile("/dev/input/event0", "");
        writeFile("/dev/input/event2", "");
        devio::registerDevice("/dev/input/event2", keys);
        devio::registerDevice("/dev/input/event0", power);
    }
    void TearDown() override {
        // The reset runs while the nodes are still registered, before the devices are taken from
        // under the driver. The base class goes last because it owns root.
        TC_CMN_DRV_KEY_reset();
        devio::unregisterDevice("/dev/input/event2");
        devio::unregisterDevice("/dev/input/event0");
        HandlerTest::TearDown();
    }
    // The payload is empty or one action byte: 0, like an empty payload, asks for the last key, 1
    // starts recording, 2 fetches the record and 3 stops it.
    rukdstation::Frame fastKey(const Bytes& p) { return run(TC_FAST_KEY_handler_main, 0x003f, p); }
    // Every entry fast-key mode has recorded once the device's queue is empty: a trailing
    // unmapped key marks the point where the monitor has stored everything before it.
    void settle(rukdsim::EvdevSim& dev) {
        // An empty queue shows that the last event was read, not that it was stored. Once the
        // marker pair has been read as well, the events before it have been dealt with.
        ASSERT_TRUE(waitFor([&] { return dev.queued() == 0; }));
        dev.key(KEY_A, 1);
        dev.key(KEY_A, 0);
        ASSERT_TRUE(waitFor([&] { return dev.queued() == 0; }));
    }
    // Returns once the clock that stamps the events has moved on by at least a microsecond.
    static void nextMicrosecond() {
        struct timeval t0, t;
        gettimeofday(&t0, nullptr);
        ASSERT_TRUE(waitFor([&] {
            gettimeofday(&t, nullptr);
            // Seconds are compared first, so the step from .999999 to the next second's .000000
            // counts as later.
            return t.tv_sec > t0.tv_sec || (t.tv_sec == t0.tv_sec && t.tv_usec > t0.tv_usec);
        }));
    }
    // Shared with the device registry, so a test can look at what was written while the driver
    // uses the same object.
    std::shared_ptr<rukdsim::EvdevSim> keys, power;
};

TEST_F(Key, PressWritesKeyAndSyncToItsNode) {
    // Bit 0x80 of byte 0 means press and byte 1 is the station's key code, looked up in the map.
    rukdstation::Frame f = run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x74});
    EXPECT_EQ(6, f.result);
    // The data byte 0 is success. A failure in the key itself also comes with result 6 and is told
    // by this byte and the fail flag.
    EXPECT_EQ(Bytes{0}, f.data);
    auto w = keys->written();
    ASSERT_EQ(2u, w.size());
    // evdev readers treat events up to EV_SYN as one packet, so the key event needs the sync after
    // it to take effect.
    EXPECT_EQ(EV_KEY, w[0].type);
    EXPECT_EQ(0x74, w[0].code);
    EXPECT_EQ(1, w[0].value);
    EXPECT_EQ(EV_SYN, w[1].type);
    EXPECT_EQ(0, w[1].code);
    EXPECT_EQ(0, w[1].value);
    // Other bits of byte 0 are ignored: 0x7F is a release.
    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x7F, 0x74}).data);
    ASSERT_EQ(4u, keys->written().size());
    // The list keeps growing, so index 2 is the key event of the second request; value 0 is a
    // release.
    EXPECT_EQ(0, keys->written()[2].value);
    // The power node stays untouched: the event goes to the mapped node alone.
    EXPECT_TRUE(power->written().empty());

    f = run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x30});
    EXPECT_EQ(6, f.result);
    // 1 stands for an invalid key and is followed by the code that was refused.
    EXPECT_EQ((Bytes{1, 0x30}), f.data);
    EXPECT_TRUE(f.flags & TC_RSP_HDR_FLAG_FAIL);
    EXPECT_EQ(0x80, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80}).result);
    EXPECT_EQ(0x80, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x74, 0}).result);
    // Neither the unmapped key nor the two requests of the wrong length wrote anything.
    EXPECT_EQ(4u, keys->written().size());
}

TEST_F(Key, MapLinesThatDoNotFitAreSkipped) {
    // A line holds node, type, code and key in hex, with or without 0x. Node, type and key must
    // fit 8 bits and the code 16: "ff ff ffff ff" is the largest line accepted, and 100 or 10000
    // in the matching field is refused. Missing fields, a minus sign, overlong numbers and other
    // letters are refused too.
    struct Case {
        const char* line;
        int ok;
        uint8_t key, node, type;
        uint16_t code;
    } cases[] = {
        {"2 1 74 74", 1, 0x74, 2, 1, 0x74},       {"ff ff ffff ff", 1, 0xFF, 0xFF, 0xFF, 0xFFFF},
        {"0x2 0x1 0x74 0x74", 1, 0x74, 2, 1, 0x74}, {"100 1 74 32", 0, 0, 0, 0, 0},
        {"2 100 74 32", 0, 0, 0, 0, 0},           {"2 1 10000 32", 0, 0, 0, 0, 0},
        {"2 1 74 100", 0, 0, 0, 0, 0},            {"2 1 74", 0, 0, 0, 0, 0},
        {"-1 1 74 32", 0, 0, 0, 0, 0},            {"ffffffffffffffffffff 1 74 32", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},                      {"2 1 74 zz", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t key = 0;
        TC_KEY_MAP_ENTRY_T e{};
        ASSERT_EQ(c.ok, TC_UTIL_KEY_parse_map_line(c.line, &key, &e)) << c.line;
        // On refusal the outputs have no agreed content, so they are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(c.key, key) << c.line;
        EXPECT_EQ(c.node, e.event_node) << c.line;
        EXPECT_EQ(c.type, e.event_type) << c.line;
        EXPECT_EQ(c.code, e.event_code) << c.line;
    }
    // Loaded from the file: the skipped lines left their key codes unmapped.
    for (uint8_t k : {0x31, 0x32, 0x33}) EXPECT_FALSE(TC_UTIL_KEY_lookup_code(k, nullptr)) << int(k);
    TC_KEY_MAP_ENTRY_T e{};
    ASSERT_TRUE(TC_UTIL_KEY_lookup_code(0x90, &e));
    // The file says 14, which is hex for 20.
    EXPECT_EQ(20, e.event_node);
    // The reverse lookup goes from a device event to the station's key code. The node is part of
    // the match: the same code on node 3 has no entry and gives 0xFFFF.
    TC_KEY_EVENT_T ev{2, {0, 0}, EV_KEY, 0x75, 1};
    EXPECT_EQ(0x75, TC_UTIL_KEY_reverse_lookup(&ev));
    ev.node = 3;
    EXPECT_EQ(0xFFFF, TC_UTIL_KEY_reverse_lookup(&ev));
}

// Random lines: whatever parses fits its fields and parses again the same from its own print.
TEST_F(Key, MapParserOnRandomLines) {
    std::mt19937 rng(3416);
    // Digits, signs, x and white space make some lines parse, while z and the colon spoil others.
    const char alphabet[] = "0123456789abcdefxX -+\t\n:zF";
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        size_t n = rng() % 40;
        // The -1 leaves out the array's terminator; a zero inside the line would cut it short for
        // the parser.
        for (size_t k = 0; k < n; ++k) line += alphabet[rng() % (sizeof alphabet - 1)];
        uint8_t key = 0;
        TC_KEY_MAP_ENTRY_T e{};
        if (!TC_UTIL_KEY_parse_map_line(line.c_str(), &key, &e)) continue;
        char again[64];
        // The longest print is "ff ff ffff ff", 13 characters, well within the buffer.
        snprintf(again, sizeof again, "%x %x %x %x", e.event_node, e.event_type, e.event_code, key);
        uint8_t key2 = 0;
        TC_KEY_MAP_ENTRY_T e2{};
        ASSERT_EQ(1, TC_UTIL_KEY_parse_map_line(again, &key2, &e2)) << line;
        EXPECT_EQ(key, key2);
        // Comparing the whole entry covers node, type and code at once.
        EXPECT_EQ(0, memcmp(&e, &e2, sizeof e)) << line;
    }
}

TEST_F(Key, MapFromTheSystemDirectoryWhenDataHasNone) {
    writeFile("/system/etc/halvane/k7q/key_code_map.txt", "2 1 75 40\n");
    unlink((root + "/data/local/k7q/key_code_map.txt").c_str());
    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x40}).data);
    ASSERT_EQ(2u, keys->written().size());
    // Key 0x40 stands in the system file alone, so code 0x75 shows which file was used.
    EXPECT_EQ(0x75, keys->written()[0].code);
    // The loaded map stays in memory, so removing the file has an effect only after a reset.
    TC_CMN_DRV_KEY_reset();
    unlink((root + "/system/etc/halvane/k7q/key_code_map.txt").c_str());
    // With neither file there is no driver failure; the key is reported as invalid, like any
    // unmapped one.
    EXPECT_EQ((Bytes{1, 0x40}), run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x40}).data);
}

TEST_F(Key, SequenceLimitIsOnTheWholeLength) {
    // Lengths 256 and 257 become 0 and 1 when cut to 8 bits, so a check on a narrowed length would
    // let them through.
    for (size_t n : {21u, 256u, 257u}) {
        rukdstation::Frame f = run(TC_KEY_SEQUENCE_handler_main, 0x0013, Bytes(n, 0x74));
        EXPECT_EQ(6, f.result) << n;
        // 3 is the code for a sequence that is too long, and it carries no key code after it.
        EXPECT_EQ(Bytes{3}, f.data) << n;
        EXPECT_TRUE(f.flags & TC_RSP_HDR_FLAG_FAIL) << n;
    }
    EXPECT_TRUE(keys->written().empty());
    EXPECT_EQ(0x80, run(TC_KEY_SEQUENCE_handler_main, 0x0013, {}).result);

    rukdstation::Frame f = run(TC_KEY_SEQUENCE_handler_main, 0x0013, {0x74, 0x75});
    EXPECT_EQ(Bytes{0}, f.data);
    auto w = keys->written();
    // Two keys, each with press, sync, release and sync, make eight events. Key events sit at even
    // indexes and their syncs right behind them.
    ASSERT_EQ(8u, w.size());
    int expect[][2] = {{0x74, 1}, {0x74, 0}, {0x75, 1}, {0x75, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(expect[i][0], w[2 * i].code);
        EXPECT_EQ(expect[i][1], w[2 * i].value);
        EXPECT_EQ(EV_SYN, w[2 * i + 1].type);
    }
    // The first invalid code stops the sequence after the keys before it.
    f = run(TC_KEY_SEQUENCE_handler_main, 0x0013, {0x74, 0x30, 0x75});
    EXPECT_EQ((Bytes{1, 0x30}), f.data);
    EXPECT_TRUE(f.flags & TC_RSP_HDR_FLAG_FAIL);
    // Eight from before plus four for 0x74: the key ahead of the bad code is pressed and released
    // in full, and 0x75 after it is not reached.
    EXPECT_EQ(12u, keys->written().size());
}

TEST_F(Key, DialerAndHighNodesGoThroughTheHelper) {
    size_t before = help().received().size();
    // 0xF1 has no line in the map, yet it is accepted: it is sent to the helper as command 24.
    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0xF1}).data);
    auto got = help().received();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ(38u, got.back().msgId);
    ASSERT_EQ(513u, got.back().data.size());
    EXPECT_EQ(24, got.back().data[0]);

    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x90}).data);
    got = help().received();
    ASSERT_EQ(before + 2, got.size());
    EXPECT_EQ(23, got.back().data[0]);
    // The helper gets the event code as decimal text, 116 for 0x74, right after the command byte
    // 23.
    EXPECT_STREQ("116", reinterpret_cast<const char*>(got.back().data.data() + 1));
    // A release of a high node does nothing.
    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x00, 0x90}).data);
    // The release is answered as a success without a message to the helper.
    EXPECT_EQ(before + 2, help().received().size());
    EXPECT_TRUE(keys->written().empty());

    script("reply hex=01");
    rukdstation::Frame f = run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x90});
    EXPECT_EQ(0x87, f.result);
    // 144 is key 0x90 in decimal. The first 48 characters end at "3."; the rest of the text is not
    // compared.
    EXPECT_EQ("Failed to add key event 144. Driver response: 3.", text(f.data).substr(0, 48)) << text(f.data);
}

TEST_F(Key, LastKeyFromTheDevices) {
    // Before any key has been seen, both bytes are 0xFF.
    EXPECT_EQ((Bytes{0xFF, 0xFF}), fastKey({}).data);
    keys->key(0x75, 1);
    rukdstation::Frame f = fastKey({0});
    EXPECT_EQ(6, f.result);
    // The state byte is the reverse of the evdev value: 0 for pressed, 1 for released.
    EXPECT_EQ((Bytes{0x75, 0}), f.data);
    // The newest event is chosen by its time stamp, so two events in the same microsecond would
    // leave the answer open.
    nextMicrosecond();
    keys->key(0x75, 0);
    EXPECT_EQ((Bytes{0x75, 1}), fastKey({}).data);
    // The power key is recorded as itself; an unmapped key leaves the last one.
    nextMicrosecond();
    power->key(KEY_POWER, 1);
    // 116 is KEY_POWER. The map has no line for node 0, so the number is the event code itself.
    EXPECT_EQ((Bytes{116, 0}), fastKey({}).data);
    keys->key(KEY_A, 1);
    EXPECT_EQ((Bytes{116, 0}), fastKey({}).data);
    EXPECT_EQ(0x85, fastKey({4}).result);
}

TEST_F(Key, FastKeyRecordsInOrderAndKeepsTheNewest2000) {
    ASSERT_EQ(6, fastKey({1}).result);
    EXPECT_EQ(6, fastKey({1}).result);  // already on
    // While recording is on, asking for the last key is an error, not an empty answer.
    rukdstation::Frame f = fastKey({0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Could not get last key in fast key mode")) << text(f.data);

    // Presses and releases of 0x74, 0x75 and 0x74 give six entries.
    for (int i = 0; i < 3; ++i) {
        keys->key(i == 1 ? 0x75 : 0x74, 1);
        keys->key(i == 1 ? 0x75 : 0x74, 0);
    }
    settle(*keys);
    f = fastKey({2});
    EXPECT_EQ(6, f.result);
    // The answer is a 1, the count as a big-endian pair, then a key and state pair per entry.
    EXPECT_EQ((Bytes{1, 0, 6, 0x74, 0, 0x74, 1, 0x75, 0, 0x75, 1, 0x74, 0, 0x74, 1}), f.data);
    // Fetching empties the record, so a second fetch returns a count of 0.
    EXPECT_EQ((Bytes{1, 0, 0}), fastKey({2}).data);

    // 2001 events: the oldest (0x74 press) is dropped.
    keys->key(0x74, 1);
    keys->key(0x74, 0);
    // With the pair before it and the press after it, the total is 2 + 1998 + 1 = 2001, one more
    // than the record holds.
    for (int i = 0; i < 999; ++i) {
        keys->key(0x75, 1);
        keys->key(0x75, 0);
    }
    // The last key is the newest by the events' times: the final press must come in a later
    // microsecond than the release before it, as any two presses of a real key do.
    nextMicrosecond();
    keys->key(0x75, 1);
    settle(*keys);
    f = fastKey({2});
    // Three header bytes and 2000 entries of two bytes.
    ASSERT_EQ(3u + 4000u, f.data.size());
    EXPECT_EQ(2000, f.data[1] << 8 | f.data[2]);
    // The first entry left is the release of 0x74, since its press was the oldest.
    EXPECT_EQ((Bytes{0x74, 1}), Bytes(f.data.begin() + 3, f.data.begin() + 5));
    EXPECT_EQ((Bytes{0x75, 0}), Bytes(f.data.end() - 2, f.data.end()));

    EXPECT_EQ(6, fastKey({3}).result);
    // Stopping twice succeeds, as starting twice did.
    EXPECT_EQ(6, fastKey({3}).result);
    EXPECT_EQ((Bytes{1, 0, 0}), fastKey({2}).data);  // outside fast-key mode: none
    // The monitor kept the last key up to date.
    EXPECT_EQ((Bytes{0x75, 0}), fastKey({}).data);
}

TEST_F(Key, SimulatedNodeIsStrictAsTheKernel) {
    // Opened without blocking, so that a read from the empty queue returns at once with EAGAIN.
    int fd = devio_open("/dev/input/event2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct input_event ev[2];
    EXPECT_EQ(-1, devio_read(fd, ev, sizeof ev));
    EXPECT_EQ(EAGAIN, errno);
    // A buffer too small for one event is EINVAL even while the queue is empty, so the size is
    // tested before the queue.
    EXPECT_EQ(-1, devio_read(fd, ev, sizeof ev[0] - 1));
    EXPECT_EQ(EINVAL, errno);
    // The phone's 32-byte pair is not whole native events.
    uint8_t phone32[32] = {0};
    // On a 64-bit host an event takes 24 bytes, and 32 is not a multiple of that.
    EXPECT_EQ(-1, devio_write(fd, phone32, sizeof phone32));
    EXPECT_EQ(EINVAL, errno);
    // A type the device lacks is dropped, so its packet is empty and nothing is delivered.
    memset(ev, 0, sizeof ev);
    ev[0].type = EV_ABS;
    ev[0].code = ABS_X;
    // The write reports full success although the event was dropped; the queue length is what
    // tells the difference.
    EXPECT_EQ(static_cast<ssize_t>(sizeof ev), devio_write(fd, ev, sizeof ev));
    EXPECT_EQ(0u, keys->queued());
    ev[0].type = EV_KEY;
    ev[0].code = 0x74;
    ev[0].value = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof ev), devio_write(fd, ev, sizeof ev));
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 0));
    struct input_event got[4];
    // There is room for four events, but the read returns the two that are there.
    ASSERT_EQ(static_cast<ssize_t>(2 * sizeof got[0]), devio_read(fd, got, sizeof got));
    EXPECT_EQ(0x74, got[0].code);
    EXPECT_NE(0, got[0].input_event_sec);  // stamped when reported
    EXPECT_EQ(0, poll(&p, 1, 0));
    // Pressing a pressed key again is not an event.
    EXPECT_EQ(static_cast<ssize_t>(sizeof ev), devio_write(fd, ev, sizeof ev));
    // The device remembers that 0x74 is held, so a second press changes nothing and its packet
    // stays empty.
    EXPECT_EQ(0u, keys->queued());

    char name[32] = {0};
    // The ioctl returns the length with the terminator: 9 characters and 1.
    EXPECT_EQ(10, devio_ioctl(fd, EVIOCGNAME(sizeof name), name));
    EXPECT_STREQ("gpio-keys", name);
    uint8_t bits[KEY_MAX / 8 + 1] = {0};
    EXPECT_GT(devio_ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits), 0);
    // The bitmap has one bit per code: 0x74 is 116, which is bit 4 of byte 14.
    EXPECT_TRUE(bits[0x74 / 8] & (1 << (0x74 % 8)));
    EXPECT_FALSE(bits[KEY_VOLUMEDOWN / 8] & (1 << (KEY_VOLUMEDOWN % 8)));
    uint8_t types[4] = {0};
    EXPECT_GT(devio_ioctl(fd, EVIOCGBIT(0, sizeof types), types), 0);
    // Asking for type 0 lists the event types themselves. EV_ABS is missing, which is why the
    // event above was dropped.
    EXPECT_EQ((1 << EV_SYN) | (1 << EV_KEY), types[0]);
    uint8_t state[KEY_MAX / 8 + 1] = {0};
    EXPECT_GT(devio_ioctl(fd, EVIOCGKEY(sizeof state), state), 0);
    // The key still reads as held because this test has not sent a release.
    EXPECT_TRUE(state[0x74 / 8] & (1 << (0x74 % 8)));
    int version = 0;
    EXPECT_EQ(0, devio_ioctl(fd, EVIOCGVERSION, &version));
    EXPECT_EQ(EV_VERSION, version);
    devio_close(fd);

    // Switches: the lid, EVIOCGSW, and the common lookup by capability.
    auto flip = std::make_shared<rukdsim::EvdevSim>("hall-sensor");
    flip->addCapability(EV_SW, {SW_LID});
    // Node 5 is this test's own, so it also unregisters and unlinks it at the end; TearDown
    // handles nodes 0 and 2.
    writeFile("/dev/input/event5", "");
    devio::registerDevice("/dev/input/event5", flip);
    flip->report(EV_SW, SW_LID, 1);
    flip->report(EV_SYN, SYN_REPORT, 0);
    // The device is found by its lid switch and handed back as an open descriptor, which the
    // caller closes.
    fd = TC_UTIL_INPUT_find_flip_device();
    ASSERT_GE(fd, 0);
    uint8_t sw[8] = {0};
    EXPECT_GT(devio_ioctl(fd, EVIOCGSW(sizeof sw), sw), 0);
    EXPECT_EQ(1 << SW_LID, sw[0]);
    devio_close(fd);
    devio::unregisterDevice("/dev/input/event5");
    unlink((root + "/dev/input/event5").c_str());
}

// The real kernel's evdev through uinput, where this host allows it.
TEST_F(Key, InjectedEventsReadBackThroughUinput) {
    int ui = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ui < 0) GTEST_SKIP() << "/dev/uinput does not open here (" << strerror(errno) << "): uinput case skipped";
    // Event types and keys are declared before UI_DEV_CREATE, because the kernel fixes them when
    // the device is created.
    ASSERT_EQ(0, ioctl(ui, UI_SET_EVBIT, EV_KEY));
    ASSERT_EQ(0, ioctl(ui, UI_SET_KEYBIT, 0x74));
    struct uinput_setup us {};
    us.id.bustype = BUS_VIRTUAL;
    snprintf(us.name, sizeof us.name, "rukd-key-test");
    ASSERT_EQ(0, ioctl(ui, UI_DEV_SETUP, &us));
    ASSERT_EQ(0, ioctl(ui, UI_DEV_CREATE));
    char sys[64] = {0};
    // This gives the name of the input device, not the number of its event node, which has to be
    // looked up in sysfs.
    ASSERT_GE(ioctl(ui, UI_GET_SYSNAME(sizeof sys), sys), 0);
    std::string node;
    // The sysfs entry and the node in /dev appear on their own time, and access rights may follow
    // later still, so the wait covers both.
    ASSERT_TRUE(waitFor([&] {
        std::string d = std::string("/sys/devices/virtual/input/") + sys;
        for (int n = 0; n < 64 && node.empty(); ++n) {
            if (access((d + "/event" + std::to_string(n)).c_str(), F_OK) == 0) node = std::to_string(n);
        }
        return !node.empty() && access(("/dev/input/event" + node).c_str(), R_OK | W_OK) == 0;
    }));
    // The simulator is taken away so that this press can reach nothing but the kernel's device.
    devio::unregisterDevice("/dev/input/event2");
    unlink((root + "/dev/input/event2").c_str());
    // The driver looks below root, so a link there leads it to the real node.
    ASSERT_EQ(0, symlink(("/dev/input/event" + node).c_str(), (root + "/dev/input/event" + node).c_str()));
    writeFile("/data/local/k7q/key_code_map.txt", node + " 1 74 74\n");
    // Opened before the press, because evdev hands a reader the events that arrive after its open
    // and no earlier ones.
    int reader = open(("/dev/input/event" + node).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Bytes{0}, run(TC_KEY_PRESS_handler_main, 0x0045, {0x80, 0x74}).data);
    struct input_event ev[2];
    ASSERT_EQ(static_cast<ssize_t>(sizeof ev), read(reader, ev, sizeof ev));
    EXPECT_EQ(EV_KEY, ev[0].type);
    EXPECT_EQ(0x74, ev[0].code);
    EXPECT_EQ(1, ev[0].value);
    EXPECT_EQ(EV_SYN, ev[1].type);
    close(reader);
    // The driver is reset before its link and the device behind it disappear.
    TC_CMN_DRV_KEY_reset();
    unlink((root + "/dev/input/event" + node).c_str());
    ioctl(ui, UI_DEV_DESTROY);
    close(ui);
}

}  // namespace
