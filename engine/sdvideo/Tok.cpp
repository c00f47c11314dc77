/*
 * Reads and writes bit fields of 1 to 32 bits at a cursor kept as a byte position plus a bit
 * offset. Each access first checks the field against the bit length, then moves the touched bytes
 * through a 40-bit window and steps the cursor on, unless a read only peeks. A failed check sets
 * u8Error and leaves cursor and buffer alone. The buffer calls check the entire run first, then go
 * byte by byte through TOK_GetBits and TOK_PutBits.
 */
#include "sdvideo/Tok.h"

#include "os/DebugPolicy.h"

#define TOK_TRACE(...) DebugPolicy_Trace(QE_SDVIDEO, __FILE__, __LINE__, __VA_ARGS__)

namespace {

// The sum is formed in 64 bits so that a large bit count cannot wrap round the check. A field
// ending exactly at u32BufferLength fits; a null buffer fails even for 0 bits.
bool fits(const Tok* tok, uint64_t bits) {
    return tok->pBuffer && static_cast<uint64_t>(TOK_GetPosition(tok)) + bits <= tok->u32BufferLength;
}

// Up to five bytes from the byte position, big-endian, left-aligned in 40 bits; bytes past the
// buffer read as 0 (the caller has checked that the field itself lies inside).
uint64_t window(const Tok* tok, uint32_t bytes) {
    uint32_t size = (tok->u32BufferLength + 7) / 8;
    uint64_t w = 0;
    for (uint32_t k = 0; k < 5; ++k) {
        uint32_t at = tok->u32BytePosition + k;
        w = (w << 8) | ((k < bytes && at < size) ? tok->pBuffer[at] : 0);
    }
    return w;
}

// Callers have checked the field first, so the new position is at most u32BufferLength. From byte
// 1, offset 5, a step of 7 gives 13 + 7 = 20, which is byte 2, offset 4.
void advance(Tok* tok, uint32_t bits) {
    uint32_t pos = TOK_GetPosition(tok) + bits;
    tok->u32BytePosition = pos / 8;
    tok->u8BitOffset = static_cast<uint8_t>(pos % 8);
}

}  // namespace

// Rewinds to bit 0 and clears the error but keeps buffer and length, so the same image can be
// walked again.
void TOK_Reset(Tok* tok) {
    tok->u32BytePosition = 0;
    tok->u8BitOffset = 0;
    tok->u8Error = 0;
}

void TOK_Init(Tok* tok, uint8_t* buffer, uint32_t lengthBits) {
    TOK_Reset(tok);
    tok->pBuffer = buffer;
    // With length 0, a jump of 0 bits is the one move TOK_JumpBits still accepts.
    tok->u32BufferLength = buffer ? lengthBits : 0;
}

uint32_t TOK_GetPosition(const Tok* tok) { return tok->u32BytePosition * 8 + tok->u8BitOffset; }

// A negative n steps back. Landing exactly on the end is allowed, though no bit can be read there.
void TOK_JumpBits(Tok* tok, int32_t n) {
    int64_t target = static_cast<int64_t>(TOK_GetPosition(tok)) + n;
    if (target < 0 || target > static_cast<int64_t>(tok->u32BufferLength)) {
        TOK_TRACE("assert raised - TOK_JumpBits TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[%d] offset[%d] length[%d]",
                  TOK_GetPosition(tok), n, tok->u32BufferLength);
        tok->u8Error = 1;
        return;
    }
    tok->u32BytePosition = static_cast<uint32_t>(target / 8);
    tok->u8BitOffset = static_cast<uint8_t>(target % 8);
}

uint32_t TOK_GetBits(Tok* tok, uint8_t u8Bits, uint8_t adv) {
    if (u8Bits < 1 || u8Bits > 32) {
        TOK_TRACE("assert raised - TOK_GetBits u8Bits >= 1 && u8Bits <= 32 u8Bits[%d]", u8Bits);
        tok->u8Error = 1;
        return 0;
    }
    if (!fits(tok, u8Bits)) {
        TOK_TRACE("assert raised - TOK_GetBits TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[%d] bit[%d] length[%d]",
                  TOK_GetPosition(tok), u8Bits, tok->u32BufferLength);
        tok->u8Error = 1;
        return 0;
    }
    uint32_t span = tok->u8BitOffset + u8Bits;
    // A 7-bit field at offset 5 spans 12 bits, so 2 bytes are loaded and a right shift of 40 - 12
    // = 28 brings its last bit to bit 0. The widest case, 32 bits at offset 7, spans 39 bits and
    // needs all five bytes.
    uint64_t w = window(tok, (span + 7) / 8);
    if (span > 32) TOK_TRACE("TOK_GetBits next_word_to_read: %d\n", static_cast<int>(w & 0xFF));
    uint32_t v = static_cast<uint32_t>((w >> (40 - span)) & ((1ull << u8Bits) - 1));
    if (adv == 1) advance(tok, u8Bits);
    return v;
}

void TOK_PutBits(Tok* tok, uint8_t u8Bits, uint32_t value) {
    if (u8Bits < 1 || u8Bits > 32) {
        TOK_TRACE("assert raised - TOK_PutBits u8Bits >= 1 && u8Bits <= 32 bit[%d]", u8Bits);
        tok->u8Error = 1;
        return;
    }
    if (!fits(tok, u8Bits)) {
        TOK_TRACE("assert raised - TOK_PutBits TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[%d] bit[%d] length[%d]",
                  TOK_GetPosition(tok), u8Bits, tok->u32BufferLength);
        tok->u8Error = 1;
        return;
    }
    uint32_t span = tok->u8BitOffset + u8Bits;
    uint32_t bytes = (span + 7) / 8;
    uint64_t mask = ((1ull << u8Bits) - 1) << (40 - span);
    // Neighbouring bits in the first and last bytes are kept, and bits of value above u8Bits are
    // masked off so they cannot spill into the field before.
    uint64_t w = (window(tok, bytes) & ~mask) | ((static_cast<uint64_t>(value) << (40 - span)) & mask);
    for (uint32_t k = 0; k < bytes; ++k) tok->pBuffer[tok->u32BytePosition + k] = static_cast<uint8_t>(w >> (32 - 8 * k));
    advance(tok, u8Bits);
}

void TOK_GetBitBuffer(Tok* tok, uint8_t* bytes, uint32_t nBits) {
    // Checking the entire run here makes an overlong request fail before the first byte is stored,
    // not halfway. An nBits of 0 passes and moves nothing.
    if (!bytes || !fits(tok, nBits)) {
        TOK_TRACE("assert raised - TOK_GetBitBuffer TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[%d] bit[%d] length[%d]",
                  TOK_GetPosition(tok), nBits, tok->u32BufferLength);
        tok->u8Error = 1;
        return;
    }
    uint32_t whole = nBits / 8;
    for (uint32_t i = 0; i < whole; ++i) bytes[i] = static_cast<uint8_t>(TOK_GetBits(tok, 8, 1));
    if (nBits % 8) bytes[whole] = static_cast<uint8_t>(TOK_GetBits(tok, static_cast<uint8_t>(nBits % 8), 1));
}

void TOK_PutBitBuffer(Tok* tok, const uint8_t* bytes, uint32_t nBits) {
    if (!bytes || !fits(tok, nBits)) {
        TOK_TRACE("assert raised - TOK_PutBitBuffer TOK_GetPosition(tok)+u8Bits) <= tok->u32BufferLength pos[%d] bit[%d] length[%d]",
                  TOK_GetPosition(tok), nBits, tok->u32BufferLength);
        tok->u8Error = 1;
        return;
    }
    uint32_t whole = nBits / 8;
    for (uint32_t i = 0; i < whole; ++i) TOK_PutBits(tok, 8, bytes[i]);
    uint32_t rest = nBits % 8;
    if (rest) TOK_PutBits(tok, static_cast<uint8_t>(rest), bytes[whole] >> (8 - rest));
}
