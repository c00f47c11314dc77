// CPU_CONFIG on plain sysfs files and the helper simulator; CONFIG_ID through a scripted halvbox
// (a real program started by the daemon) and the helper's message 5, then the restart.
#include <chrono>
#include <thread>

#include "handler_test_util.h"

namespace {

// Both wrappers send a raw payload to a handler under its own command number. In the answers
// checked below, 6 means done, 0x80 a payload of the wrong length, 0x85 a value outside the
// accepted set and 0x87 a failure while carrying the request out.
class CpuConfig : public HandlerTest {
protected:
    rukdstation::Frame cpu(const std::vector<uint8_t>& p) { return run(TC_CPU_CONFIG_handler_main, 0x010b, p); }
    rukdstation::Frame cfg(const std::vector<uint8_t>& p) { return run(TC_CONFIG_ID_handler_main, 0x009c, p); }
    // halvbox: logs its arguments, prints `out`, then runs `tail` (an exit or a kill).
    void halvbox(const std::string& out, const std::string& tail) {
        // The doubled backslashes of the callers reach the shell as a plain \n inside single
        // quotes, and printf expands them, so `out` must hold no single quote or percent sign. The
        // log is appended to, so it collects the arguments of successive runs.
        writeFile("/system/bin/halvbox", "#!/bin/sh\necho \"$@\" >> " + root + "/halvbox.log\nprintf '" + out +
                                             "'\n" + tail + "\n");
        // Without the execute bits the script could not be started as a program. A failing ASSERT
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(0, chmod((root + "/system/bin/halvbox").c_str(), 0755));
    }
};

TEST_F(CpuConfig, LimitsCoreAndFrequencies) {
    const std::string f = "/sys/devices/system/cpu/cpu0/cpufreq/";
    writeFile(f + "scaling_max_freq", "1512000");
    writeFile(f + "scaling_min_freq", "300000");
    // The second byte picks the limit (1 the maximum, 0 the minimum) and the third picks a level
    // from 0 to 2. Here level 2 raises the maximum from 1512000 to 1728000; below, level 0 moves
    // the minimum from 300000 to 384000.
    EXPECT_EQ(6, cpu({0, 1, 2}).result);
    EXPECT_EQ("1728000", readFile(f + "scaling_max_freq"));
    EXPECT_EQ(6, cpu({0, 0, 0}).result);
    EXPECT_EQ("384000", readFile(f + "scaling_min_freq"));
    EXPECT_EQ(0x85, cpu({0, 2, 0}).result);
    EXPECT_EQ(0x85, cpu({0, 0, 3}).result);
    // One byte short is a length error, 0x80, while the full-length payloads above fail on their
    // values with 0x85.
    EXPECT_EQ(0x80, cpu({0, 0}).result);
    EXPECT_EQ(0x85, cpu({4}).result);

    // The highest frequency stands in the middle and the list ends in a space and a newline, so
    // taking the first or last entry, or tripping over the trailing blank, gives a wrong answer.
    writeFile(f + "scaling_available_frequencies", "384000 1512000 998400 \n");
    auto r = cpu({3});
    ASSERT_EQ(6, r.result);
    EXPECT_EQ((std::vector<uint8_t>{0, 0x17, 0x12, 0x40}), r.data);  // 1512000

    // The file's text is read as hexadecimal: "1f" becomes the single byte 0x1F, not two
    // characters.
    writeFile("/proc/cpu/msm_acpu_pvs", "1f\n");
    r = cpu({2, 0});
    EXPECT_EQ(std::vector<uint8_t>{0x1F}, r.data);
    EXPECT_EQ(0x87, cpu({2, 1}).result);

    writeFile("/sys/devices/system/cpu/cpu1/online", "1");
    help();
    EXPECT_EQ(6, cpu({1, 1}).result);
    EXPECT_EQ("1", readFile("/sys/devices/system/cpu/cpu1/online"));
    EXPECT_EQ(6, cpu({1, 0}).result);
    EXPECT_EQ("0", readFile("/sys/devices/system/cpu/cpu1/online"));
    // Each core request must produce one message: a type byte, then a NUL-terminated word from
    // offset 1, which is why the text is read from data[1].
    auto msgs = help().received();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(38u, msgs[0].msgId);
    EXPECT_EQ(16, msgs[0].data.at(0));
    EXPECT_EQ("start", std::string(reinterpret_cast<const char*>(&msgs[0].data[1])));
    EXPECT_EQ("stop", std::string(reinterpret_cast<const char*>(&msgs[1].data[1])));
    // A nonzero reply byte from the helper has to turn an otherwise valid request into 0x87.
    script("reply hex=01");
    EXPECT_EQ(0x87, cpu({1, 0}).result);
    EXPECT_EQ(0x85, cpu({1, 2}).result);
}

TEST_F(CpuConfig, ConfigIdGetFromHalvbox) {
    struct Case {
        std::string out, tail;
        uint8_t result;
        std::string text;
        uint32_t id;
    } cases[] = {
        {"reading\\n12\\n", "exit 0", 6, "", 12},
        {"12\\n", "exit 82", 0x87, "HALVBOX_CONFIG_ERR_FILE_OPERATION", 0},
        {"12\\n", "exit 81", 0x87, "HALVBOX_CONFIG_ERR_INVALID_PARAM", 0},
        {"12\\n", "kill -9 $$", 0x87, "signal 9", 0},
        {"none\\n", "exit 0", 0x87, "no config-id", 0},
    };
    // A failing exit wins over good output: three cases print a valid 12 and must still be
    // refused. The first case shows that text ahead of the number is skipped.
    for (const Case& c : cases) {
        halvbox(c.out, c.tail);
        auto r = cfg({0});
        ASSERT_EQ(c.result, r.result) << c.tail << " " << text(r.data);
        if (c.result == 6) {
            // The answer is a zero byte and then the id in four bytes, high byte first, so 12
            // gives 00 00 00 00 0C. Only the low byte is filled in from the table, so ids there
            // must stay below 256.
            EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, uint8_t(c.id)}), r.data);
        } else {
            EXPECT_NE(std::string::npos, text(r.data).find(c.text)) << text(r.data);
            EXPECT_NE(std::string::npos, text(r.data).find("status = 2")) << text(r.data);
        }
    }
    EXPECT_NE(std::string::npos, readFile("/halvbox.log").find("getconfig\n"));
    EXPECT_EQ(0x85, cfg({2}).result);
}

TEST_F(CpuConfig, ConfigIdSetAnswersThenRestarts) {
    clearPowerEvents();
    script("reply hex=0000000000000000");
    auto r = cfg({1, 0, 0, 0x12, 0x34});
    ASSERT_EQ(6, r.result) << text(r.data);
    EXPECT_EQ(std::vector<uint8_t>{0}, r.data);
    auto msgs = help().received();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(5u, msgs[0].msgId);
    // The request carries the id high byte first, but the helper gets it in the machine's own
    // order: 00 00 12 34 becomes the integer 0x1234, sent as 34 12 00 00 on a little-endian
    // machine.
    uint32_t id = 0x1234;
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 4),
              msgs[0].data);
    // The restart may come after the answer, so the test waits for the newline that ends the event
    // before it compares the text.
    EXPECT_TRUE(waitPowerEvent("\n"));
    EXPECT_EQ("sys.powerctl=reboot\n", powerEvents());
    // The tool's exit 82 (system status 82 << 8), a refused result byte, a killed tool.
    clearPowerEvents();
    script("reply hex=0052000000000000");
    r = cfg({1, 0, 0, 0, 1});
    EXPECT_EQ(0x87, r.result);
    EXPECT_NE(std::string::npos, text(r.data).find("FILE_OPERATION")) << text(r.data);
    script("reply hex=0000000001000000");
    EXPECT_EQ(0x87, cfg({1, 0, 0, 0, 1}).result);
    // A system status of 9 has the signal number in its low bits and no exit code, so it needs a
    // check apart from the exit code.
    script("reply hex=0900000000000000");
    EXPECT_EQ(0x87, cfg({1, 0, 0, 0, 1}).result);
    EXPECT_EQ(0x80, cfg({1, 0, 0}).result);
    // The events were cleared before the failing requests, so an empty log shows that a refused
    // set does not restart the device.
    EXPECT_EQ("", powerEvents());
}

}  // namespace
