// Fuzz target over the request reader, the builder and dispatch: the input is the byte stream a
// peer sends on one connection. LLVMFuzzerTestOneInput can be linked with libFuzzer; the test
// below drives it with seeded random streams.
#include <gtest/gtest.h>
#include <poll.h>

#include <random>
#include <thread>

#include <cutils/properties.h>
#include <unistd.h>

#include "engine/tc_dispatch.h"
#include "drivers/tc_rukdhelp.h"
#include "engine/tc_handlers.h"
#include "rukd_sims.h"
#include "rukd_test_util.h"
#include <devio/devio.h>
#include <sim/i2c_sim.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>

#include "drivers/tc_key_drv.h"
#include "drivers/tc_factory_signal_drv.h"
#include "help_table.h"
#include "input_sim.h"

namespace {

// Takes parameters the way handlers do, trusting the payload's own claims.
void readerHandler(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    uint8_t mode = TC_CMD_REQ_get_u8(req);
    uint16_t cap = TC_CMD_REQ_get_u16(req);
    // Reserves 0 to 63 bytes, while the cases below may put more, such as 200 bytes after a
    // reserve of 10, so the builder also has to cope with data beyond its first size.
    TC_RSP_BUILDER_alloc_data(b, cap % 64);
    switch (mode % 6) {
        case 0: {
            // The modulo keeps n at 255 or less, within tmp; a claim of 300 becomes 44. It is not
            // compared with what the payload still holds, so the reader has to handle a claim that
            // is too large.
            uint32_t n = TC_CMD_REQ_get_u32(req) % 256;
            uint8_t tmp[256];
            TC_CMD_REQ_get_bytes(req, tmp, n);
            TC_RSP_BUILDER_put_bytes(b, tmp, n);
            break;
        }
        // The returned name belongs to the caller. free accepts null, so no check is needed first.
        case 1: free(TC_CMD_REQ_get_filename(req, b)); break;
        case 2: free(TC_CMD_REQ_get_wfilename(req, b)); break;
        case 3: free(TC_CMD_REQ_get_wfilename_append_nul(req, b)); break;
        case 4:
            while (TC_CMD_REQ_get_remaining(req) > 0) TC_RSP_BUILDER_put_u16(b, TC_CMD_REQ_get_u16(req));
            // The loop has used up the payload, so this offset is itself read past the end.
            TC_RSP_BUILDER_patch_u16(b, TC_CMD_REQ_get_u8(req), 1);
            break;
        default:
            // The check's result is dropped on purpose of the flow here: the next read happens
            // whether or not enough bytes remain.
            TC_CMD_REQ_check_min_remaining(req, TC_CMD_REQ_get_u8(req), b);
            // The signed value gives fractions of both signs, from about -4681.1 to 4681.
            TC_RSP_BUILDER_put_float(b, static_cast<int16_t>(TC_CMD_REQ_get_u16(req)) / 7.0);
            break;
    }
    // An error recorded by one of the readers must stay in the answer; setting success without
    // this check would overwrite it.
    if (!TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// 0x0002 shares its handler with 0x0001 but is allowed only in suspend mode, so in normal mode it
// takes the refusal path. The property, APN, call and SMS rows serve the system handler test
// further down.
const TC_ENGINE_HANDLER_ENTRY_T kFuzzTable[] = {
    {0x0001, TC_ENGINE_MODE_ANY, readerHandler, 5000},
    {0x0002, TC_ENGINE_MODE_SUSPEND, readerHandler, 5000},
    {0x0ff0, TC_ENGINE_MODE_ANY, TC_ROUTE_handler_main, 5000},
    {0x0fff, TC_ENGINE_MODE_ANY, TC_ECHO_handler_main, 5000},
    {0x0102, TC_ENGINE_MODE_ANY, TC_PROPERTY_handler_main, 5000},
    {0x0104, TC_ENGINE_MODE_ANY, TC_APN_handler_main, 5000},
    {0x004d, TC_ENGINE_MODE_ANY, TC_CALL_handler_main, 5000},
    {0x0d19, TC_ENGINE_MODE_ANY, TC_SEND_SMS_handler_main, 5000},
    {TC_ENGINE_SENTINEL_OPCODE, TC_ENGINE_MODE_ANY, TC_NOT_FOUND_handler_main, 5000},
};

// Area opcodes whose hardware the simulators stand in for.
const TC_ENGINE_HANDLER_ENTRY_T kAreaTable[] = {
    {0x0025, TC_ENGINE_MODE_ANY, TC_RD_ID_handler_main, 5000},
    {0x0063, TC_ENGINE_MODE_ANY, TC_RDWR_I2C_handler_main, 5000},
    {0x0108, TC_ENGINE_MODE_ANY, TC_ZGAT_handler_main, 5000},
    {0x0c2f, TC_ENGINE_MODE_ANY, TC_BATCH_handler_main, 5000},
    {TC_ENGINE_SENTINEL_OPCODE, TC_ENGINE_MODE_ANY, TC_NOT_FOUND_handler_main, 5000},
};

// One connection's byte stream through the reader and dispatch over the given table.
int runStream(const TC_ENGINE_HANDLER_ENTRY_T* table, const uint8_t* data, size_t size) {
    TC_ENGINE_set_handler_table(table);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    if (!TC_ENGINE_start_client(sv[0], TC_ENGINE_CLIENT_INTERNAL)) {
        // A refused connection stays with the caller, so both ends are closed and the input is
        // skipped.
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    // Writes on a second thread while this one reads the answers. With a single thread, a long
    // stream could fill the socket buffers in both directions and leave each side waiting for the
    // other.
    std::thread writer([&] {
        size_t off = 0;
        while (off < size) {
            // The engine may close the connection at a bad frame while bytes are still to be sent.
            // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would end the
            // process. A partial send just moves off forward.
            ssize_t w = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        // Marks the end of the input but keeps the receiving side open, so the answers still due
        // can be read. Without it the client would wait for more requests and the read loop would
        // run into its 10-second limit.
        shutdown(sv[1], SHUT_WR);
    });
    // Every answer must be a whole frame whose length matches what follows.
    for (;;) {
        rukdstation::Frame f;
        int r = rukdstation::readFrame(sv[1], &f, 10000);
        if (r != 0) break;
        // Every frame from the engine is expected to carry this bit. abort is used because a
        // fuzzer notices a crash, not a gtest failure.
        if ((f.flags & 0x80) == 0) abort();
    }
    // Joined before the close, so the writer never uses a descriptor number that has been closed
    // or given out again.
    writer.join();
    close(sv[1]);
    // A 0x0ff0 request in the stream may have switched the override on; cleared here, it cannot
    // affect the next stream.
    TC_ENGINE_set_handler_table_override(nullptr);
    return 0;
}

}  // namespace

// libFuzzer looks this function up by name, so the name and the C linkage must stay as they are.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return runStream(kFuzzTable, data, size); }

namespace {

// Builds a 12-byte header and the payload, with opcode and length big-endian. The length comes
// from claimed and not from the payload, so a caller can make the two disagree. Opcode 0x0fff with
// claimed 300 gives 0x0f, 0xff and then 0, 0, 1, 0x2c at the end of the header.
std::vector<uint8_t> frame(uint16_t op, const std::vector<uint8_t>& payload, uint32_t claimed) {
    std::vector<uint8_t> f = {0, 1, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), 0, 0, 0, 0,
                              static_cast<uint8_t>(claimed >> 24), static_cast<uint8_t>(claimed >> 16),
                              static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
    f.reserve(f.size() + payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(RukdFuzz, SeededStreamsThroughReaderAndDispatch) {
    // A fixed seed gives the same streams on each run, so a failure can be repeated.
    std::mt19937 rng(20261221);
    const uint16_t ops[] = {0x0001, 0x0002, 0x0ff0, 0x0fff, 0x1234, 0xdead};
    for (int iter = 0; iter < 600; ++iter) {
        std::vector<uint8_t> stream;
        int frames = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < frames; ++k) {
            std::vector<uint8_t> payload(rng() % 48);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
            if (!payload.empty() && ops[k % 6] == 0x0ff0) payload[0] %= 4;  // keep to non-FTM actions
            // Usually the true size. About one frame in eight claims up to 15 bytes more, so the
            // reader takes the start of the next frame as payload and reads the rest of the stream
            // out of step, or meets its end too early.
            uint32_t claimed = static_cast<uint32_t>(payload.size());
            if (rng() % 8 == 0) claimed += rng() % 16;  // a frame cut short
            std::vector<uint8_t> f = frame(ops[rng() % 6], payload, claimed);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // About one stream in five is cut at a random point from 0 to its full size, so it can end
        // inside a header or be empty.
        if (rng() % 5 == 0) stream.resize(rng() % (stream.size() + 1));
        LLVMFuzzerTestOneInput(stream.data(), stream.size());
    }
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
}

// I2C chips, the modem and the helper in-process, the BATCH engine simulator as the daemon's
// child; payloads keep close enough to each opcode's form to reach its driver.
TEST(RukdFuzz, AreaOpcodesOnSimulators) {
    // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/rukd-fuzz-XXXXXX";
    std::string root = mkdtemp(tmpl);
    devio_set_root(root.c_str());
    ASSERT_EQ(0, system(("mkdir -p " + root + "/dev/socket").c_str()));
    setenv("ANDROID_SOCKET_DIR", (root + "/dev/socket").c_str(), 1);
    setenv("RUKD_FTM_TIMEOUT_MS", "300", 1);
    setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
    setenv("RUKD_BATCH_PROGRAM", TANSY_BINARY_DIR "/bin/rukd-batch-sim", 1);
    setenv("TANSY_DEVIO_ROOT", root.c_str(), 1);  // the engine simulator's state under this root
    setenv("RUKD_BATCH_SIM_LOG", (root + "/batch.log").c_str(), 1);
    i2csim::DeviceSet devices;
    std::string err;
    // Chip 0x48 answers, while reads from 0x49 fail with EREMOTEIO. The I2C payloads below pick
    // either address, so both success and driver errors occur.
    for (const char* l : {"i2c-bus 1", "chip 1 0x48 regs8 init=00:1a2b3c4d", "chip 1 0x49 regs16",
                          "fault 1 0x49 read EREMOTEIO"})
        ASSERT_TRUE(devices.apply(l, &err)) << err;
    devices.registerAll();
    rukdsim::ModemSim modem;
    ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
    // One item is stored with data and 0, the next with no data and 5, so the modem has both kinds
    // of reply to give.
    modem.setNv(550, {rukdsim::fromHex("080a00000011325446"), 0});
    modem.setNv(5598, {{}, 5});
    rukdsim::RukdHelpSim help;
    ASSERT_EQ(0, help.start(root + "/dev/socket/rukdhelp"));
    help.setZgat("fti", "0A1b");
    std::mt19937 rng(3131);
    const uint16_t ops[] = {0x0025, 0x0063, 0x0108, 0x0c2f};
    for (int iter = 0; iter < 150; ++iter) {
        std::vector<uint8_t> stream;
        for (int k = 0; k < 3; ++k) {
            uint16_t op = ops[rng() % 4];
            std::vector<uint8_t> p(rng() % 24);
            for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
            // The random bytes are bent towards valid requests step by step: the first byte ends
            // up from 0 to 2, the second below 8, 6 or 4 depending on the opcode. Later lines
            // overwrite some of these, so their order matters.
            if (p.size() > 0) p[0] = op == 0x0063 ? static_cast<uint8_t>(rng() % 3) : p[0] % 3;
            if (p.size() > 1) p[1] = op == 0x0025 ? p[1] % 8 : op == 0x0c2f ? p[1] % 6 : p[1] % 4;
            if (op == 0x0c2f && p.size() > 1) p[0] = 0;
            if (op == 0x0108 && p.size() > 2) p[1] = 0, p[2] %= 22;
            // Bytes 2 and 3 become 0x0048 or 0x0049, the two simulated chips, and bytes 4 and 5 a
            // number from 0 to 7.
            if (op == 0x0063 && p.size() > 5) p[2] = 0, p[3] = 0x48 + rng() % 2, p[4] = 0, p[5] %= 8;
            // Cut after the shaping, so a quarter or so of the payloads may start validly and stop
            // early. The length below is taken from the shortened payload, which keeps the frames
            // in step.
            if (rng() % 4 == 0) p.resize(rng() % (p.size() + 1));
            std::vector<uint8_t> f = frame(op, p, static_cast<uint32_t>(p.size()));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        runStream(kAreaTable, stream.data(), stream.size());
    }
    // The connection to the helper is dropped before the helper stops, so the next test connects
    // to its own helper and not to this one.
    TC_UTIL_RUKDHELP_disconnect();
    help.stop();
    modem.stop();
    devices.stop();
    devio_set_root(nullptr);
    unsetenv("TANSY_DEVIO_ROOT");
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

// Property, APN, call and SMS payloads of every shape, with a helper that answers each message in
// its expected size so the exchanges stay quick.
TEST(RukdFuzz, SystemHandlersTakeAnyPayload) {
    char tmpl[] = "/tmp/rukd-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("TANSY_PROPERTY_FILE", (dir + "/properties").c_str(), 1);
    setenv("ANDROID_SOCKET_DIR", dir.c_str(), 1);
    ASSERT_EQ(0, property_set("ro.build.version.sdk", "19"));
    rukdsim::RukdHelpSim help;
    // Set before the helper starts, so even the first message gets an answer of the right size:
    // 258 bytes for message 17, one byte for the others.
    help.setBehaviour([](const rukdsim::HelpMessage& m, rukdsim::HelpAnswer* a) {
        a->data.assign(m.msgId == 17 ? 258 : 1, 0);
        return true;
    });
    ASSERT_EQ(0, help.start(dir + "/rukdhelp"));
    std::mt19937 rng(20261226);
    const uint16_t ops[] = {0x0102, 0x0104, 0x004d, 0x0d19};
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<uint8_t> stream;
        for (int k = 0; k < 3; ++k) {
            std::vector<uint8_t> payload(rng() % 300);
            // Makes at least a quarter of the bytes zero, against one in 256 from a plain draw, so
            // strings inside the payload often end before the payload does.
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
            if (!payload.empty()) payload[0] %= 3;  // mostly valid actions, so the parsers run deep
            if (payload.size() > 1 && rng() % 2) payload[1] = static_cast<uint8_t>(rng() % 8);
            // The length is always true here, so the frames stay in step and each payload reaches
            // dispatch whole.
            uint32_t claimed = static_cast<uint32_t>(payload.size());
            std::vector<uint8_t> f = frame(ops[rng() % 4], payload, claimed);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        LLVMFuzzerTestOneInput(stream.data(), stream.size());
    }
    // Guards against a test that passes without getting past the parsers: at least one request
    // must have reached the helper.
    EXPECT_GT(help.received().size(), 0u);
    help.stop();
    TC_UTIL_RUKDHELP_disconnect();
    unsetenv("ANDROID_SOCKET_DIR");
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}


// Keys on a simulated event node, versions from the modem's NV store and fixture files, VRX,
// A/D, BATT, RQSB and factory signals on fixture sysfs files, with the helper's message table.
TEST(RukdFuzz, KeyVersionAndPowerOpcodes) {
    char tmpl[] = "/tmp/rukd-fuzz-XXXXXX";
    std::string root = mkdtemp(tmpl);
    devio_set_root(root.c_str());
    // Creates the parent directory and writes the file; for /dev/input/event2 the part before the
    // last slash is /dev/input. The ASSERT leaves only this lambda, so after a failure the test
    // itself goes on.
    auto put = [&](const std::string& rel, const std::string& text) {
        ASSERT_EQ(0, system(("mkdir -p '" + root + rel.substr(0, rel.rfind('/')) + "'").c_str()));
        std::ofstream(root + rel) << text;
    };
    // Written only for its parent directory, where the helper's socket is created later.
    put("/dev/socket/.d", "");
    put("/data/local/k7q/key_code_map.txt", "2 1 74 74\n2 1 73 73\n14 1 74 90\n");
    put("/dev/input/event2", "");
    put("/proc/bootinfo", "TXB_VERSION : 0x1A2B\n");
    put("/proc/cpuinfo", "Hardware : MSM8974\nRadio : 3\n");
    put("/vrx/factory/model_num", "XT");
    put("/sys/class/power_supply/battery/voltage_now", "4200000\n");
    put("/sys/class/hwmon/hwmon0/device/batt_id", "Result:900000\n");
    put("/sys/class/gpio/gpio67/value", "1\n");
    put("/sys/class/power_supply/wireless/device/en1_pin/value", "0\n");
    put("/sys/bus/platform/devices/ozi-battery.0/eeprom.bin", std::string(128, 'e'));
    put("/sys/bus/platform/devices/ozi-battery.0/is_valid", "1\n");
    setenv("ANDROID_SOCKET_DIR", (root + "/dev/socket").c_str(), 1);
    setenv("RUKD_FTM_TIMEOUT_MS", "300", 1);
    setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
    auto keys = std::make_shared<rukdsim::EvdevSim>("gpio-keys");
    keys->addCapability(EV_KEY);
    // Puts the simulated keys behind the same path as the empty file made above.
    devio::registerDevice("/dev/input/event2", keys);
    rukdsim::ModemSim modem;
    ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
    modem.setNv(0x0AF8, {rukdsim::fromHex("4d383937345f31"), 0});
    rukdsim::RukdHelpSim help;
    rukdsim::HelpTable table;
    rukdsim::addFactoryRules(table, root);
    rukdsim::addGpioRules(table, root);
    // The rules are complete and installed before the helper starts, so its first message already
    // meets the full table.
    table.install(help);
    ASSERT_EQ(0, help.start(root + "/dev/socket/rukdhelp"));
    const TC_ENGINE_HANDLER_ENTRY_T table2[] = {
        {0x0001, TC_ENGINE_MODE_ANY, TC_AD_CONV_handler_main, 5000},
        {0x0013, TC_ENGINE_MODE_ANY, TC_KEY_SEQUENCE_handler_main, 5000},
        {0x0026, TC_ENGINE_MODE_ANY, TC_RQSB_handler_main, 5000},
        {0x0039, TC_ENGINE_MODE_ANY, TC_VERSION_handler_main, 5000},
        {0x003f, TC_ENGINE_MODE_ANY, TC_FAST_KEY_handler_main, 5000},
        {0x0045, TC_ENGINE_MODE_ANY, TC_KEY_PRESS_handler_main, 5000},
        {0x0085, TC_ENGINE_MODE_ANY, TC_BATT_handler_main, 5000},
        {0x009d, TC_ENGINE_MODE_ANY, TC_VRX_handler_main, 5000},
        {0x0c25, TC_ENGINE_MODE_ANY, TC_FACTORY_SIGNAL_handler_main, 5000},
        {TC_ENGINE_SENTINEL_OPCODE, TC_ENGINE_MODE_ANY, TC_NOT_FOUND_handler_main, 5000},
    };
    std::mt19937 rng(3434);
    const uint16_t ops[] = {0x0001, 0x0013, 0x0026, 0x0039, 0x003f, 0x0045, 0x0085, 0x009d, 0x0c25};
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<uint8_t> stream;
        for (int k = 0; k < 3; ++k) {
            uint16_t op = ops[rng() % 9];
            // Key sequences get up to 29 bytes, the other opcodes up to 11.
            std::vector<uint8_t> p(rng() % (op == 0x0013 ? 30 : 12));
            for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
            if (!p.empty()) {
                if (op == 0x0085) p[0] %= 17;
                if (op == 0x003f) p[0] %= 5;
                // Half of the VRX payloads start with 0x80, the rest with 0 to 6; the line further
                // down narrows the next two bytes only for 0x80.
                if (op == 0x009d) p[0] = rng() % 2 ? 0x80 : p[0] % 7;
                if (op == 0x0c25) p[0] %= 3;
                if (op == 0x0039 && p.size() >= 2 && rng() % 2) p[0] = 0x12, p[1] %= 6;
                if (op == 0x0026) p[0] = rng() % 2 ? 2 : p[0];
            }
            // The literal has 20 characters, so the index from 0 to 19 never picks its closing
            // NUL.
            if (op == 0x0c25 && p.size() > 2) p[2] = "<acdeghijklstuvwxyz|"[rng() % 20];
            if (op == 0x009d && p.size() > 2 && p[0] == 0x80) p[1] %= 5, p[2] %= 3;
            std::vector<uint8_t> f = frame(op, p, static_cast<uint32_t>(p.size()));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // Key down at rounds 0 and 100, up at 50 and 150, so the last event leaves it released.
        if (iter % 50 == 0) keys->key(0x74, iter % 100 == 0);
        // Rounds 0, 3, 6 and so on run in suspend mode. The rows of table2 allow any mode, so the
        // handlers run in both instead of being refused.
        TC_ENGINE_set_mode(iter % 3 ? TC_ENGINE_MODE_NORMAL : TC_ENGINE_MODE_SUSPEND);
        runStream(table2, stream.data(), stream.size());
    }
    // The key driver's state is reset while its simulated node still exists. The helper
    // connection, the simulators, the node and the root follow, and the files are removed last.
    TC_CMN_DRV_KEY_reset();
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
    TC_UTIL_RUKDHELP_disconnect();
    help.stop();
    modem.stop();
    devio::unregisterDevice("/dev/input/event2");
    devio_set_root(nullptr);
    EXPECT_EQ(0, system(("rm -rf '" + root + "'").c_str()));
}

}  // namespace
