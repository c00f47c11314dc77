// The simulator's configuration grammar and its control socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/tuner_sim.h"

namespace {

TEST(SimConfig, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"chip_id 0x10325e0\nbogus 1\n", "line 2: unknown command: bogus"},
        {"channel 521143000 snr=2000\n", "line 1: bad value: snr=2000"},
        {"channel 521143000 file=/nonexistent/x.ts\n", "line 1: cannot read /nonexistent/x.ts"},
        {"# comment\nchannel abc\n", "line 2: channel: bad frequency"},
        {"idle_bytes 200\n", "line 1: idle_bytes above 90"},
        {"fault nolock maybe\n", "line 1: fault: on or off"},
    };
    for (const Case& c : cases) {
        tunersim::Config cfg;
        std::string err;
        EXPECT_EQ(-1, tunersim::parseConfig(c.text, "/tmp", &cfg, &err)) << c.text;
        // Position 0 means the message starts with the expected text; whatever follows it is not
        // checked.
        EXPECT_EQ(0u, err.find(c.message)) << err;
    }
    tunersim::Config cfg;
    std::string err;
    // One valid text sets several options at once. A number given as rate= selects Fixed pacing
    // and becomes the byte rate, and end=silence clears loop.
    ASSERT_EQ(0, tunersim::parseConfig("xtal 19.2\nchannel 473143000 rate=1000000 end=silence snr=200 rssi=-61.5 "
                                       "mod=2 cr=1\nfault ioctl 0x7403\n",
                                       "/tmp", &cfg, &err))
        << err;
    ASSERT_EQ(1u, cfg.channels.size());
    EXPECT_EQ(19.2, cfg.xtalMhz);
    EXPECT_EQ(tunersim::Rate::Fixed, cfg.channels[0].rate);
    EXPECT_EQ(1000000.0, cfg.channels[0].bytesPerSecond);
    EXPECT_FALSE(cfg.channels[0].loop);
    EXPECT_EQ(-61.5, cfg.channels[0].rssiDbm);
    EXPECT_EQ(1u, cfg.faults.failIoctl.count(0x7403));
}

// Checks the generator and the rate measurement against each other through a real file.
TEST(SimConfig, PcrRateOfAGeneratedStream) {
    char tmpl[] = "/tmp/sim-config-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string f = std::string(tmpl) + "/s.ts";
    ASSERT_EQ(0, tunersim::writeTestStream(f, 1000, 750000));
    std::vector<uint8_t> ts;
    std::string err;
    ASSERT_EQ(0, tunersim::loadTs(f, &ts, &err));
    // At 750000 bytes per second a byte lasts 36 ticks of 27 MHz. The PCRs run from packet 2 to
    // packet 992, so 186120 bytes span 6700320 ticks, which gives the rate back. The tolerance is
    // 0.1 percent.
    EXPECT_NEAR(750000, tunersim::measurePcrRate(ts), 750);
    unlink(f.c_str());
    rmdir(tmpl);
}

// Drives an installed simulator through its datagram socket and checks both the replies and the
// resulting configuration.
TEST(SimConfig, ControlSocketCommands) {
    char tmpl[] = "/tmp/sim-control-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string ctl = std::string(tmpl) + "/ctl", me = std::string(tmpl) + "/me";
    tunersim::Config cfg;
    cfg.devicePath = "/dev/isdbt-control-test";
    cfg.control = ctl;
    auto sim = std::make_shared<tunersim::TunerSim>(cfg);
    sim->install();
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{}, to{};
    a.sun_family = to.sun_family = AF_UNIX;
    strcpy(a.sun_path, me.c_str());
    strcpy(to.sun_path, ctl.c_str());
    // The client needs a bound name of its own, since a datagram reply can only be sent to an
    // address.
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // A missing reply ends the wait after 5 seconds and shows up as "(no reply)" instead of
    // hanging the test.
    timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ask = [&](const std::string& cmd) {
        sendto(s, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(no reply)");
    };
    EXPECT_EQ("ok", ask("fault chipid 0x12345"));
    // Safe to check right after "ok": the reply has to follow the change, and one command sets
    // both the flag and the override.
    EXPECT_TRUE(sim->config().faults.wrongChipId);
    EXPECT_EQ(0x12345u, sim->config().faults.chipIdOverride);
    EXPECT_EQ("error: unknown fault: smoke", ask("fault smoke on"));
    // The same command is valid in a configuration text, but a running simulator refuses it.
    EXPECT_EQ("error: channel can only be configured at start", ask("channel 521143000"));
    close(s);
    sim->uninstall();
    EXPECT_NE(0, access(ctl.c_str(), F_OK)) << "the socket goes with the simulator";
    unlink(me.c_str());
    rmdir(tmpl);
}

}  // namespace
