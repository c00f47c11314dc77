// Wire format, request reader, response builder and the codec helpers, through real sockets.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <random>

#include "engine/tc_dispatch.h"
#include "handlers/tc_fsac_handler.h"
#include "rukd_test_util.h"

namespace {

// Returning 0 means the text is valid; the builder then joins it to the handler's own message
// after "; ".
int getterOk(uint32_t max, char* dst) {
    snprintf(dst, max, "bus timeout");
    return 0;
}
// The nonzero code is not lost: it appears in the expected text in place of the driver's message.
int getterFails(uint32_t, char*) { return 5; }

TEST(RukdCodec, HeaderRoundTripSwapsOnlyOpcodeAndLength) {
    // The twelve bytes all differ, so a field that is swapped or misplaced shows up in the
    // comparison.
    TC_CMD_HDR_T h = {0x11, 0x22, 0x0fff, 0x33, 0x44, 0x5566, 0x01020304};
    uint8_t wire[12];
    TC_ENGINE_header_hton(&h, wire);
    // Opcode and length go out high byte first. The field 0x5566 is copied in host order, giving
    // 66 55 on a little-endian machine.
    const uint8_t expect[12] = {0x11, 0x22, 0x0f, 0xff, 0x33, 0x44, 0x66, 0x55, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0, memcmp(wire, expect, 12));
    TC_CMD_HDR_T back;
    TC_ENGINE_header_ntoh(wire, &back);
    // Comparing 12 raw bytes relies on the header struct having no padding.
    EXPECT_EQ(0, memcmp(&h, &back, 12));
}

// Builder state to the frame that goes out.
TEST(RukdCodec, BuilderStatesBecomeFrames) {
    struct Case {
        const char* name;
        void (*fill)(TC_RSP_BUILDER_T*);
        // In the expected flags 0x80 is present in every case, 0x02 goes with data and 0x04 with
        // failure, so an error with text is 0x80 + 0x04 + 0x02 = 0x86.
        uint8_t flags, result;
        std::string data;
    };
    const Case cases[] = {
        {"plain success", [](TC_RSP_BUILDER_T* b) { TC_RSP_BUILDER_set_result(b, 6); }, 0x80, 6, ""},
        {"success with data",
         [](TC_RSP_BUILDER_T* b) {
             TC_RSP_BUILDER_alloc_data(b, 3);
             TC_RSP_BUILDER_put_u8(b, 'a');
             // Stored high byte first, so 0x6263 becomes "bc" and completes "abc".
             TC_RSP_BUILDER_put_u16(b, 0x6263);
             TC_RSP_BUILDER_set_result(b, 6);
         },
         0x82, 6, "abc"},
        {"result never set", [](TC_RSP_BUILDER_T*) {}, 0x84, 0x92, ""},
        {"error text of 10 characters",
         [](TC_RSP_BUILDER_T* b) { TC_RSP_BUILDER_set_error(b, 0x85, "0123456789"); }, 0x86, 0x85,
         std::string("0123456789") + '\0'},
        {"first error wins",
         [](TC_RSP_BUILDER_T* b) {
             TC_RSP_BUILDER_set_error(b, 0x80, "first");
             // Neither the code nor the text of the second error replaces the first, so the root
             // cause reaches the station.
             TC_RSP_BUILDER_set_error(b, 0x87, "second");
         },
         0x86, 0x80, std::string("first") + '\0'},
        {"fail flag on success",
         [](TC_RSP_BUILDER_T* b) {
             TC_RSP_BUILDER_set_result(b, 6);
             // The flag adds 0x04 to the frame but leaves the result at 6.
             TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
         },
         0x84, 6, ""},
        {"driver text joined",
         [](TC_RSP_BUILDER_T* b) { TC_RSP_BUILDER_set_driver_error(b, 0x87, getterOk, "read failed %d", 3); },
         0x86, 0x87, std::string("read failed 3; bus timeout") + '\0'},
        {"driver getter fails",
         [](TC_RSP_BUILDER_T* b) { TC_RSP_BUILDER_set_driver_error(b, 0x87, getterFails, "x"); }, 0x86, 0x87,
         std::string("x; Error getting driver error string = 5") + '\0'},
        {"no driver getter",
         [](TC_RSP_BUILDER_T* b) { TC_RSP_BUILDER_set_driver_error(b, 0x87, nullptr, "x"); }, 0x86, 0x87,
         std::string("x; Driver function pointer null") + '\0'},
        {"put beyond capacity",
         [](TC_RSP_BUILDER_T* b) {
             TC_RSP_BUILDER_alloc_data(b, 2);
             TC_RSP_BUILDER_put_u32(b, 1);
             // Setting success after the overflow does not clear it; the frame still carries 0x8a
             // and the error text.
             TC_RSP_BUILDER_set_result(b, 6);
         },
         0x86, 0x8a, std::string("Response data overflow: 4 bytes beyond capacity 2") + '\0'},
        {"second allocation",
         [](TC_RSP_BUILDER_T* b) {
             TC_RSP_BUILDER_alloc_data(b, 2);
             // The second call is an error even for the same size, so a handler has to settle the
             // full size in one allocation.
             TC_RSP_BUILDER_alloc_data(b, 2);
         },
         0x86, 0x8a, std::string("Attempted to allocate response data twice") + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0fff, {}, 0x42);
        TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
        c.fill(b);
        TC_RSP_BUILDER_send(b, req);
        // The builder is freed before the frame is read, so the answer must not depend on the
        // builder staying alive.
        TC_RSP_BUILDER_free(b);
        rukdstation::Frame f = p.next();
        EXPECT_EQ(c.flags, f.flags);
        EXPECT_EQ(0x42, f.seq);
        EXPECT_EQ(0x0fff, f.op);
        EXPECT_EQ(c.result, f.result);
        // Error text travels with its terminating NUL, which is why the expected strings add '\0':
        // ten characters make eleven data bytes.
        EXPECT_EQ(c.data, text(f.data));
        TC_CMD_REQ_free(req);
    }
}

TEST(RukdCodec, LengthWithoutDataIsDataMissing) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0fff, {});
    // A length of 5 with a null pointer must not be read from; the answer becomes a failure frame
    // with no data at all.
    TC_CMD_REQ_send_response(req, 6, 0, 5, nullptr);
    rukdstation::Frame f = p.next();
    EXPECT_EQ(0x84, f.flags);
    EXPECT_EQ(0x0b, f.result);
    EXPECT_TRUE(f.data.empty());
    TC_CMD_REQ_free(req);
}

TEST(RukdCodec, NoResponseBitAndDeleteFlagSuppressAnswers) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0fff, {}, 1, TC_CMD_HDR_NO_RSP);
    TC_CMD_REQ_send_response(req, 6, 0, 0, nullptr);
    TC_CMD_REQ_send_response(req, 6, TC_RSP_FLAG_UNSOL, 0, nullptr);
    EXPECT_TRUE(p.quiet());
    TC_CMD_REQ_free(req);

    req = makeRequest(p.daemon, 0x0fff, {});
    // This request has no header bit against answers; the flag alone must silence it.
    req->delete_flag = 1;
    TC_CMD_REQ_send_response(req, 6, 0, 0, nullptr);
    EXPECT_TRUE(p.quiet());
    TC_CMD_REQ_free(req);
}

TEST(RukdCodec, UnsolicitedGoesToEveryClientWithTagZero) {
    Pair a, b;
    // One client of each kind is registered, so the broadcast has to reach both, not just the
    // sender of the request.
    ASSERT_EQ(1, TC_ENGINE_add_client(a.daemon, TC_ENGINE_CLIENT_INTERNAL));
    ASSERT_EQ(1, TC_ENGINE_add_client(b.daemon, TC_ENGINE_CLIENT_EXTERNAL));
    TC_CMD_REQ_T* req = makeRequest(a.daemon, 0x0ffe, {}, 9);
    TC_RSP_BUILDER_T* bld = TC_RSP_BUILDER_new();
    TC_RSP_BUILDER_alloc_data(bld, 6);
    TC_RSP_BUILDER_put_u16(bld, 1);
    TC_RSP_BUILDER_put_u32(bld, 0xDEADBEEF);
    TC_RSP_BUILDER_set_result(bld, 6);
    // The flag adds 0x01, so the frames carry 0x80 + 0x02 + 0x01 = 0x83, and tag 0 replaces the
    // request's tag 9.
    TC_RSP_BUILDER_set_flags(bld, TC_RSP_FLAG_UNSOL);
    TC_RSP_BUILDER_send(bld, req);
    for (Pair* p : {&a, &b}) {
        rukdstation::Frame f = p->next();
        EXPECT_EQ(0x83, f.flags);
        EXPECT_EQ(0, f.seq);
        EXPECT_EQ(6u, f.data.size());
    }
    TC_RSP_BUILDER_free(bld);
    TC_CMD_REQ_free(req);
    // The client list outlives this test. Both ends are taken out before the pairs close them, or
    // a later broadcast would still use descriptors that are closed or reused.
    TC_ENGINE_remove_client(a.daemon);
    TC_ENGINE_remove_client(b.daemon);
}

TEST(RukdCodec, ReaderChecksAndOverRead) {
    Pair p;
    TC_CMD_REQ_T* empty = makeRequest(p.daemon, 0x1, {});
    EXPECT_EQ(nullptr, empty->payload);
    // A minimum of 0 is met by an empty payload, so no error is written and the null builder is
    // not needed.
    EXPECT_EQ(1, TC_CMD_REQ_check_min_length(empty, 0, nullptr));
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    EXPECT_EQ(0, TC_CMD_REQ_check_min_length(empty, 1, b));
    EXPECT_EQ(0x80u, TC_RSP_BUILDER_get_result(b));
    EXPECT_STREQ("Invalid Data Length, expected at least 1 bytes", b->error);
    TC_RSP_BUILDER_free(b);
    TC_CMD_REQ_free(empty);

    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    // The getters share one cursor: 1 + 2 + 4 bytes use up all seven, which the next check
    // confirms.
    EXPECT_EQ(0x01, TC_CMD_REQ_get_u8(req));
    EXPECT_EQ(0x0203, TC_CMD_REQ_get_u16(req));
    EXPECT_EQ(0x04050607u, TC_CMD_REQ_get_u32(req));
    EXPECT_EQ(0u, TC_CMD_REQ_get_remaining(req));
    b = TC_RSP_BUILDER_new();
    EXPECT_EQ(0, TC_CMD_REQ_check_remaining(req, 2, b));
    EXPECT_STREQ("Invalid Data Length: 2 requested; 0 remain", b->error);
    TC_RSP_BUILDER_free(b);
    // A handler that reads without checking gets zeros and a length error, not foreign memory.
    EXPECT_EQ(0u, TC_CMD_REQ_get_u32(req));
    // The builder is new and holds no error, so the failure in the frame can only come from the
    // over-read remembered in the request. It overrides the success set here.
    b = TC_RSP_BUILDER_new();
    TC_RSP_BUILDER_set_result(b, 6);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
    rukdstation::Frame f = p.next();
    EXPECT_EQ(0x80, f.result);
    EXPECT_EQ(0x86, f.flags);
    TC_CMD_REQ_free(req);
}

TEST(RukdCodec, FloatVectors) {
    struct V {
        double x;
        // i is the whole part with the sign in its top bit, f the fraction in 1/65536 steps: -3.75
        // gives 0x8003 and 0.75 * 65536 = 0xC000.
        uint16_t i, f;
    };
    // Beyond 32767 the whole part stops at the limit with fraction 0, keeping the sign. A whole
    // part of 0 carries no sign, so -0.25 and 0.25 encode alike, and NaN becomes 0.
    const V vs[] = {{-0.5, 0x0000, 0x8000}, {40000.0, 0x7FFF, 0x0000}, {-3.75, 0x8003, 0xC000},
                    {0.25, 0x0000, 0x4000}, {-0.25, 0x0000, 0x4000},   {-40000.0, 0xFFFF, 0x0000},
                    {1.5, 0x0001, 0x8000},  {NAN, 0x0000, 0x0000}};
    for (const V& v : vs) {
        SCOPED_TRACE(v.x);
        TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
        TC_RSP_BUILDER_alloc_data(b, 4);
        TC_RSP_BUILDER_put_float(b, v.x);
        ASSERT_EQ(4u, b->length);
        EXPECT_EQ(v.i, b->data[0] << 8 | b->data[1]);
        EXPECT_EQ(v.f, b->data[2] << 8 | b->data[3]);
        TC_RSP_BUILDER_free(b);
    }
}

TEST(RukdCodec, Crc32CheckValueAndContinuation) {
    uint32_t* ctx = TC_UTIL_CRC32_new(nullptr);
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
    EXPECT_EQ(0xCBF43926u, TC_UTIL_CRC32_update("123456789", 9, ctx));
    free(ctx);
    ctx = TC_UTIL_CRC32_new(nullptr);
    // The context carries the running state from call to call, so splitting the input must not
    // change the final value.
    TC_UTIL_CRC32_update("1234", 4, ctx);
    EXPECT_EQ(0xCBF43926u, TC_UTIL_CRC32_update("56789", 5, ctx));
    free(ctx);
}

// zlib's crc32 is the independent reference: every length around the eight-byte steps, every
// start alignment, and a buffer fed in random pieces.
TEST(RukdCodec, Crc32MatchesZlib) {
    std::mt19937 rng(51);
    // Large enough for the longest case: offset 7 plus 65537 bytes is 65544.
    std::vector<uint8_t> buf(70000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (size_t off = 0; off < 8; ++off) {
        for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 65537u}) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << len);
            uint32_t ctx = 0xFFFFFFFFu;
            uLong want = crc32(0L, buf.data() + off, static_cast<uInt>(len));
            EXPECT_EQ(want, TC_UTIL_CRC32_update(buf.data() + off, static_cast<uint32_t>(len), &ctx));
            // This routine returns the running value without the final inversion, so the test
            // inverts it; TC_UTIL_CRC32_update returns the finished value.
            EXPECT_EQ(want, ~TC_FSAC_crc32_update(0xFFFFFFFFu, buf.data() + off, len));
        }
    }
    for (int round = 0; round < 20; ++round) {
        uint32_t ctx = 0xFFFFFFFFu, got = 0;
        for (size_t pos = 0; pos < buf.size();) {
            // A piece may be 0 to 299 bytes long, so empty updates are covered too and must leave
            // the state unchanged.
            size_t n = std::min<size_t>(buf.size() - pos, rng() % 300);
            got = TC_UTIL_CRC32_update(buf.data() + pos, static_cast<uint32_t>(n), &ctx);
            pos += n;
        }
        EXPECT_EQ(crc32(0L, buf.data(), static_cast<uInt>(buf.size())), got);
    }
}

TEST(RukdCodec, FileNameParameters) {
    struct Case {
        std::vector<uint8_t> payload;
        const char* name;
        // Compared only when name is null, that is, when the call is expected to fail.
        uint32_t code;
    };
    auto bytes = [](const std::string& s, bool nul) {
        std::vector<uint8_t> v(s.begin(), s.end());
        if (nul) v.push_back(0);
        return v;
    };
    const Case cases[] = {
        {bytes("log.txt", true), "/data/local/k7q/log.txt", 0},
        {bytes("/sdcard/a", true), "/sdcard/a", 0},
        {bytes("abc", false), nullptr, 0x85},
        {{}, nullptr, 0x85},
        {bytes("", true), nullptr, 0x87},
    };
    for (const Case& c : cases) {
        // Sender -1 is enough here because no answer is sent; errors are read straight from the
        // builder.
        TC_CMD_REQ_T* req = makeRequest(-1, 0x4a, c.payload);
        TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
        char* name = TC_CMD_REQ_get_filename(req, b);
        if (c.name) {
            ASSERT_NE(nullptr, name);
            EXPECT_STREQ(c.name, name);
        } else {
            EXPECT_EQ(nullptr, name);
            EXPECT_EQ(c.code, b->result);
        }
        // The payload counts as consumed on failure too, so nothing is left for a later read.
        EXPECT_EQ(0u, TC_CMD_REQ_get_remaining(req));
        // The caller owns the returned name; on failure this frees null, which does nothing.
        free(name);
        TC_RSP_BUILDER_free(b);
        TC_CMD_REQ_free(req);
    }
    // 16-bit names: big-endian units, relative ones get the default directory.
    TC_CMD_REQ_T* req = makeRequest(-1, 0x4a, {0, 'a', 0, 'b', 0, 0});
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    uint16_t* w = TC_CMD_REQ_get_wfilename(req, b);
    ASSERT_NE(nullptr, w);
    std::string got;
    for (uint16_t* q = w; *q; ++q) got += static_cast<char>(*q);
    EXPECT_EQ("/data/local/k7q/ab", got);
    free(w);
    TC_CMD_REQ_free(req);
    req = makeRequest(-1, 0x4a, {0, '/', 0, 'x'});
    // Without a closing zero unit the name is refused, as with 8-bit names.
    EXPECT_EQ(nullptr, TC_CMD_REQ_get_wfilename(req, b));
    EXPECT_EQ(0x85u, b->result);
    TC_CMD_REQ_free(req);
    req = makeRequest(-1, 0x4a, {0, '/', 0, 'x'});
    // The same payload is accepted here because the function adds the zero unit itself. The
    // builder still holds the error from the call before, and that does not stop it.
    w = TC_CMD_REQ_get_wfilename_append_nul(req, b);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ('/', w[0]);
    EXPECT_EQ('x', w[1]);
    EXPECT_EQ(0, w[2]);
    free(w);
    TC_CMD_REQ_free(req);
    TC_RSP_BUILDER_free(b);
}

TEST(RukdCodec, PhoneModeCheck) {
    // The mode is set outside any object and is not put back, so it stays normal for tests that
    // run later in the same process.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    EXPECT_EQ(1, TC_ENGINE_check_phone_mode(1, b));
    EXPECT_EQ(0, TC_ENGINE_check_phone_mode(2, b));
    EXPECT_EQ(0x83u, b->result);
    EXPECT_STREQ("Phone must be in suspend mode", b->error);
    TC_RSP_BUILDER_free(b);
    // The top bit holds the sign and the rest the magnitude: -5 is 0x80000000 + 5.
    EXPECT_EQ(0x80000005u, TC_CODEC_to_sign_magnitude(-5));
}

}  // namespace
