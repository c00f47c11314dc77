#pragma once
// Big-endian bit cursor over a management-file image. Bits count from the most significant
// bit of byte 0. An access that would leave the buffer is traced, changes nothing, reads 0 and
// leaves u8Error set until the next TOK_Init, so a caller checks once after a run of fields.
#include <stdint.h>

typedef struct Tok {
    uint32_t u32BytePosition;
    uint8_t u8BitOffset;  // 0-7
    uint8_t* pBuffer;
    uint32_t u32BufferLength;  // bits
    uint8_t u8Error;
} Tok;

void TOK_Reset(Tok* tok);
void TOK_Init(Tok* tok, uint8_t* buffer, uint32_t lengthBits);
uint32_t TOK_GetPosition(const Tok* tok);
void TOK_JumpBits(Tok* tok, int32_t n);
uint32_t TOK_GetBits(Tok* tok, uint8_t u8Bits, uint8_t advance);
void TOK_PutBits(Tok* tok, uint8_t u8Bits, uint32_t value);
void TOK_GetBitBuffer(Tok* tok, uint8_t* bytes, uint32_t nBits);
void TOK_PutBitBuffer(Tok* tok, const uint8_t* bytes, uint32_t nBits);
