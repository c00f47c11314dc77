// BATCH client pieces without an engine: the state text, frame reception bounds, the failure
// rule, and a BATCH program that cannot be started.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "util/tc_util_batch.h"

namespace {

// Builds a frame as it travels between engine and client: total length and message id as 32-bit
// big-endian numbers, then the data. The total counts the 8 header bytes too. It is passed
// separately from the data so that a test can claim a length that the frame does not have.
std::vector<uint8_t> frameOf(uint32_t total, uint32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                              static_cast<uint8_t>(total >> 8),  static_cast<uint8_t>(total),
                              static_cast<uint8_t>(id >> 24),    static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8),     static_cast<uint8_t>(id)};
    f.reserve(f.size() + data.size());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

TEST(RukdBatch, StateTextParsedStrictly) {
    // Accepted is a hexadecimal number in at most four characters, with leading spaces and one
    // newline at the end. "  2A" gives 0x2a, while a fifth digit, a second newline, a sign, a
    // trailing space or nothing but spaces is refused.
    struct {
        const char* text;
        int ok;
        uint32_t state;
    } cases[] = {{"   0", 0, 0},  {"   1\n", 0, 1}, {"ffff", 0, 0xffff}, {"  2A", 0, 0x2a}, {"3", 0, 3},
                 {"", -1, 0},     {"    ", -1, 0},  {" 1x", -1, 0},      {"12345", -1, 0}, {"1\n\n", -1, 0},
                 {"-1", -1, 0},   {"1 ", -1, 0}};
    for (auto& c : cases) {
        // No case expects 99, so a parser that reports success without storing a state is noticed.
        uint32_t s = 99;
        EXPECT_EQ(c.ok, TC_UTIL_BATCH_parse_state(c.text, strlen(c.text), &s)) << '"' << c.text << '"';
        if (c.ok == 0) {
            EXPECT_EQ(c.state, s) << c.text;
        }
    }
}

TEST(RukdBatch, FailureRule) {
    // A failure needs 0x80 and 0 in the first two bytes and a code other than 0 or 3 in the last
    // two. The code bytes 1, 0 make sure that both are looked at, and data shorter than four bytes
    // is no failure.
    struct {
        std::vector<uint8_t> data;
        int fail;
    } cases[] = {{{0x80, 0, 0, 5}, 1}, {{0x80, 0, 0, 0}, 0}, {{0x80, 0, 0, 3}, 0}, {{0x80, 0, 1, 0}, 1},
                 {{0x81, 0, 0, 5}, 0}, {{0x80, 1, 0, 5}, 0}, {{0x80, 0, 0}, 0},    {{}, 0}};
    for (auto& c : cases) {
        std::vector<uint8_t> f = frameOf(static_cast<uint32_t>(8 + c.data.size()), TC_BATCH_MSG_NOTIFY, c.data);
        // The message borrows the vector's buffer, so it must not be freed as a received one is.
        TC_UTIL_BATCH_MSG_T m = {f.data()};
        EXPECT_EQ(c.fail, TC_UTIL_BATCH_msg_is_failure(&m));
        EXPECT_EQ(TC_BATCH_MSG_NOTIFY, TC_UTIL_BATCH_get_msg_id(&m));
    }
}

// Frames as the engine might send them, whole, mutated or cut: a message comes back only with
// its own length and bytes, lengths below 8 or above the payload limit are refused unread.
TEST(RukdBatch, ReceivedFramesBoundedAndMutationsSurvived) {
    setenv("RUKD_MAX_PAYLOAD", "4096", 1);
    // The fixed seed makes a failing iteration repeat on the next run.
    std::mt19937 rng(2026);
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<uint8_t> data(rng() % 64);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        uint32_t total = static_cast<uint32_t>(8 + data.size());
        std::vector<uint8_t> f = frameOf(total, TC_BATCH_MSG_ANSWER, data);
        int kind = iter % 4;
        if (kind == 1) f[rng() % 4] = static_cast<uint8_t>(rng());  // length mutated
        // Leaves between 0 bytes and one less than the frame, so the cut can fall inside the
        // header as well.
        if (kind == 2) f.resize(rng() % f.size());                  // cut short
        if (kind == 3) f[3] = static_cast<uint8_t>(rng() % 8);      // below the header
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        // A frame is at most 8 + 63 = 71 bytes, which the socket buffer holds, so one thread can
        // write it and read it back.
        ASSERT_EQ(static_cast<ssize_t>(f.size()), write(sv[1], f.data(), f.size()));
        // Ends the stream. A receiver that was told a longer length than was sent then sees the
        // end and returns, where it would otherwise wait forever.
        shutdown(sv[1], SHUT_WR);
        // Reads the length back from the bytes after the mutation. With fewer than four bytes
        // there is no length; 0 then falls under the below-8 case.
        uint32_t claimed = f.size() >= 4 ? (static_cast<uint32_t>(f[0]) << 24 | f[1] << 16 | f[2] << 8 | f[3]) : 0;
        TC_UTIL_BATCH_MSG_T m = {nullptr};
        int r = TC_UTIL_BATCH_recv_msg(sv[0], &m);
        if (r == 0) {
            EXPECT_GE(claimed, 8u);
            EXPECT_LE(claimed, 8u + 4096u);
            EXPECT_LE(claimed, f.size());
            EXPECT_EQ(claimed, TC_UTIL_BATCH_get_msg_length(&m));
            EXPECT_EQ(0, memcmp(m.bytes, f.data(), claimed));
        } else {
            EXPECT_EQ(nullptr, m.bytes);
            // A refusal needs a cause: a length below the header, one above 8 + 4096 or one longer
            // than what was sent. A good frame turned away would fail here.
            EXPECT_TRUE(claimed < 8 || claimed > 8 + 4096 || claimed > f.size()) << claimed << " " << f.size();
        }
        TC_UTIL_BATCH_free_msg(&m);
        close(sv[0]);
        close(sv[1]);
    }
    std::vector<uint8_t> huge = frameOf(8 + 4097, TC_BATCH_MSG_ANSWER, {});
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    // The header claims 4105 bytes, one more than allowed. The socket stays open for writing, so
    // waiting for the body would hang the test.
    ASSERT_EQ(8, write(sv[1], huge.data(), 8));
    TC_UTIL_BATCH_MSG_T m = {nullptr};
    EXPECT_EQ(1, TC_UTIL_BATCH_recv_msg(sv[0], &m));  // refused without waiting for the body
    close(sv[0]);
    close(sv[1]);
    unsetenv("RUKD_MAX_PAYLOAD");
}

TEST(RukdBatch, EngineThatCannotStartAnswersAtOnce) {
    setenv("RUKD_BATCH_PROGRAM", "/nonexistent/batch", 1);
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c2f, {0, 2});
    auto t0 = std::chrono::steady_clock::now();
    TC_BATCH_handler_main(req);
    // The handler leaves the request to its caller, so it is freed here once the call has
    // returned.
    TC_CMD_REQ_free(req);
    rukdstation::Frame f = p.next();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(0x87, f.result);
    // The error text is sent with its NUL, which has to be appended separately because a string
    // made from a literal stops before it.
    EXPECT_EQ(std::string("Error init batch engine") + '\0', text(f.data));
    unsetenv("RUKD_BATCH_PROGRAM");
}

}  // namespace
