/*
 * Tests the bit cursor that reads and writes fields of up to 32 bits, and longer bit buffers, at
 * any bit offset. TOK_Init binds a cursor to caller memory with a length in bits, each access
 * begins at the current position, and a refused access sets an error flag that stays until the
 * next TOK_Init. The tests write at awkward offsets, go back and read again, and check that the
 * bits around a field stay as they were. The last one checks that bad widths, positions and
 * lengths leave the buffer alone and log an assert line.
 */
#include <gtest/gtest.h>

#include <vector>

#include <log/log_capture.h>

#include "os/DebugPolicy.h"
#include "sdvideo/Tok.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A length of 0 means the whole buffer. The cursor keeps a pointer into b, so b must outlive it
// and must not be resized.
Tok over(Bytes& b, uint32_t bits = 0) {
    Tok t;
    TOK_Init(&t, b.data(), bits ? bits : static_cast<uint32_t>(b.size() * 8));
    return t;
}

TEST(Tok, PutBitsKeepsNeighbourBits) {
    struct Case {
        int32_t at;
        uint8_t n;
        uint32_t value;
        uint8_t fill;
        // A field that is not byte-aligned can touch five bytes. Writing 32 ones at bit 3 sets 5
        // bits in byte 0, 24 in the next three and 3 in byte 4, giving 1F FF FF FF E0. Rows filled
        // with 0xFF show that zeros are written too and that the neighbours keep their ones.
        Bytes want;
    } cases[] = {
        {4, 12, 0xABC, 0x00, {0x0A, 0xBC, 0x00, 0x00, 0x00, 0x00}},
        {4, 12, 0x000, 0xFF, {0xF0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {3, 32, 0xFFFFFFFF, 0x00, {0x1F, 0xFF, 0xFF, 0xFF, 0xE0, 0x00}},  // fifth byte
        {7, 32, 0x80000001, 0x00, {0x01, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {13, 1, 1, 0x00, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {15, 20, 0x00000, 0xFF, {0xFF, 0xFE, 0x00, 0x00, 0x1F, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes b(6, c.fill);
        Tok t = over(b);
        TOK_JumpBits(&t, c.at);
        TOK_PutBits(&t, c.n, c.value);
        EXPECT_EQ(c.want, b) << "at " << c.at << " n " << int(c.n);
        EXPECT_EQ(static_cast<uint32_t>(c.at + c.n), TOK_GetPosition(&t));
        EXPECT_EQ(0, t.u8Error);
        // Writing moves the cursor on, so it has to step back before the value can be read again.
        TOK_JumpBits(&t, -static_cast<int32_t>(c.n));
        // Shifting a 32-bit value by 32 is undefined, so the full width has its own mask.
        EXPECT_EQ(c.value & (c.n == 32 ? 0xFFFFFFFFu : ((1u << c.n) - 1)), TOK_GetBits(&t, c.n, 0));
        EXPECT_EQ(static_cast<uint32_t>(c.at), TOK_GetPosition(&t)) << "advance 0 stays";
    }
}

TEST(Tok, GetBitsAtOddOffsetsReadsTheFifthByte) {
    Bytes b = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // Offset 16 is the last from which 32 bits fit into the 48.
    for (uint32_t at = 0; at <= 16; ++at) {
        Tok t = over(b);
        TOK_JumpBits(&t, static_cast<int32_t>(at));
        uint64_t all = 0;
        for (uint8_t x : b) all = (all << 8) | x;
        // Offset 1 shifts the 48-bit value right by 15, and the cast drops the bits in front of
        // the field.
        uint32_t want = static_cast<uint32_t>(all >> (48 - at - 32));
        EXPECT_EQ(want, TOK_GetBits(&t, 32, 1)) << at;
        EXPECT_EQ(at + 32, TOK_GetPosition(&t));
    }
}

TEST(Tok, BitBufferRoundTripsWithOddLengths) {
    const Bytes name = {'N', 'e', 'w', 's', 0xA5};
    // The lengths cover less than a byte, whole bytes, and whole bytes with a tail.
    for (uint32_t nBits : {1u, 7u, 8u, 13u, 33u, 39u, 40u}) {
        for (int32_t at : {0, 3, 9}) {
            Bytes b(8, 0x5A);
            Tok t = over(b);
            TOK_JumpBits(&t, at);
            TOK_PutBitBuffer(&t, name.data(), nBits);
            Bytes back(5, 0);
            TOK_Reset(&t);
            TOK_JumpBits(&t, at);
            TOK_GetBitBuffer(&t, back.data(), nBits);
            ASSERT_EQ(0, t.u8Error);
            for (uint32_t i = 0; i < nBits / 8; ++i) EXPECT_EQ(name[i], back[i]);
            uint32_t rest = nBits % 8;
            // The tail comes from the high bits when writing and is right-aligned when reading.
            if (rest) {
                // For 13 bits the tail is the top five bits of 'e': 0x65 >> 3 = 0x0C.
                EXPECT_EQ(name[nBits / 8] >> (8 - rest), back[nBits / 8]) << nBits << " at " << at;
            }
            // Bits after the buffer's end are untouched.
            uint32_t end = static_cast<uint32_t>(at) + nBits;
            TOK_Reset(&t);
            TOK_JumpBits(&t, static_cast<int32_t>(end));
            uint32_t after = 64 - end;
            // One read takes at most 32 bits, so only combinations with 1 to 32 bits left are
            // compared with an untouched buffer.
            if (after > 0 && after <= 32) {
                Bytes ref(8, 0x5A);
                Tok r = over(ref);
                TOK_JumpBits(&r, static_cast<int32_t>(end));
                EXPECT_EQ(TOK_GetBits(&r, static_cast<uint8_t>(after), 1), TOK_GetBits(&t, static_cast<uint8_t>(after), 1));
            }
        }
    }
}

TEST(Tok, RefusedAccessChangesNothingAndReadsZero) {
    android::LogCapture log;
    // Tracing is switched on so that the assert lines checked at the end are logged.
    DebugPolicy_SwitchOnTrace(1);
    DebugPolicy_SwitchOnModuleTrace(QE_SDVIDEO, 1);
    // All ones, so a zero written by a refused put would show.
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        void (*run)(Tok*, Bytes&);
    } cases[] = {
        {"get past end", [](Tok* t, Bytes&) { TOK_JumpBits(t, 20); EXPECT_EQ(0u, TOK_GetBits(t, 13, 1)); }},
        {"get width 0", [](Tok* t, Bytes&) { EXPECT_EQ(0u, TOK_GetBits(t, 0, 1)); }},
        {"get width 33", [](Tok* t, Bytes&) { EXPECT_EQ(0u, TOK_GetBits(t, 33, 1)); }},
        {"put past end", [](Tok* t, Bytes&) { TOK_JumpBits(t, 30); TOK_PutBits(t, 3, 0); }},
        {"put width 0", [](Tok* t, Bytes&) { TOK_PutBits(t, 0, 0); }},
        {"put width 40", [](Tok* t, Bytes&) { TOK_PutBits(t, 40, 0); }},
        {"jump back before 0", [](Tok* t, Bytes&) { TOK_JumpBits(t, -1); }},
        {"jump past end", [](Tok* t, Bytes&) { TOK_JumpBits(t, 33); }},
        {"buffer read past end", [](Tok* t, Bytes&) { uint8_t o[8] = {}; TOK_GetBitBuffer(t, o, 33); EXPECT_EQ(0, o[0]); }},
        {"buffer write past end", [](Tok* t, Bytes&) { uint8_t z[8] = {}; TOK_PutBitBuffer(t, z, 33); }},
    };
    for (const Case& c : cases) {
        // Each case gets its own copy and cursor, because the error flag would otherwise carry
        // over.
        Bytes copy = b;
        Tok t = over(copy);
        uint32_t before = 0;
        c.run(&t, copy);
        (void)before;
        EXPECT_EQ(1, t.u8Error) << c.what;
        EXPECT_EQ(b, copy) << c.what;
        // A refused jump must not leave the cursor outside the 32 bits.
        EXPECT_LE(TOK_GetPosition(&t), 32u) << c.what;
    }
    // A length that is not a whole number of bytes bounds at the bit.
    Bytes small = {0xAB, 0xCD};
    // The memory holds 16 bits but the cursor is told 12, so reading 13 is refused although the
    // bytes exist.
    Tok t = over(small, 12);
    EXPECT_EQ(0xABCu, TOK_GetBits(&t, 12, 0));
    EXPECT_EQ(0u, TOK_GetBits(&t, 13, 0));
    EXPECT_EQ(1, t.u8Error);
    TOK_Init(&t, small.data(), 16);
    EXPECT_EQ(0, t.u8Error) << "Init clears the sticky error";
    // The log is searched for the exact text: position 20 and width 13 come from the first case
    // above.
    EXPECT_TRUE(log.contains(nullptr, "assert raised - TOK_GetBits TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[20] bit[13] length[32]"));
    EXPECT_TRUE(log.contains(nullptr, "assert raised - TOK_PutBits u8Bits >= 1 && u8Bits <= 32 bit[40]"));
    EXPECT_TRUE(log.contains(nullptr, "assert raised - TOK_JumpBits TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[0] offset[-1] length[32]"));
    DebugPolicy_SwitchOnModuleTrace(QE_SDVIDEO, 0);
}

}  // namespace
