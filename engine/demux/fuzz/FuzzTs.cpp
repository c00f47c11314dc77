// Fuzz entry for the demultiplexer and every section and descriptor decoder. The first input
// byte picks the mode: even, the rest is a transport stream cut into chunks; odd, the rest is
// one section handed to each decoder.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "si/Descriptors.h"
#include "si/PsiSi.h"

namespace {

struct FuzzState {
    Mpeg2System* system;
    uint32_t deliveries;
};

void DecodeAll(const uint8_t* s, uint32_t length)
{
    ClearPmtSection(DecodePmtSection(s, length));
    ClearNitSection(DecodeNitSection(s, length));
    ClearEitSection(DecodeEitSection(s, length));
    ClearTOTSection(DecodeTOTSection(s, length));
    ClearBitSection(DecodeBitSection(s, length));
    if (length >= 2 && (uint32_t)s[1] + 2 <= length) {
        static const DescriptorDecodeFunc decoders[] = {
            Decode_network_name, Decode_short_event_descriptor, Decode_content_descriptor,
            Decode_parental_rating_descriptor, Decode_local_time_offset_descriptor,
            Decode_digital_copy_control_descriptor, Decode_TS_information, Decode_extension_broadcaster_descriptor,
            Decode_content_availability_descriptor, Decode_Partial_reception,
        };
        for (DescriptorDecodeFunc f : decoders) {
            uint32_t consumed = 0;
            Clear_Descriptors(f(s, &consumed), 0);
        }
    }
    (void)crc32_chcek(s, length);
    (void)CrcCcitt(s, length);
}

int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    FuzzState* st = static_cast<FuzzState*>(user);
    DecodeAll(data, length);
    // Now and then a callback takes filters away or adds one, as the engine's modules do.
    if (length > 3 && (data[3] & 0x3F) == 0x15) {
        Mpeg2System_RemovePid(st->system, pid);
        return 1;
    }
    if (length > 3 && (data[3] & 0x3F) == 0x2A && ++st->deliveries < 64) {
        Mpeg2System_AddPid(st->system, (uint16_t)(data[4] & 0x1F) << 8 | data[3], MPEG2_KIND_SECTION, nullptr,
                           OnSection, nullptr, st);
    }
    return 0;
}

int OnPes(uint16_t, uint8_t* data, uint32_t length, void* info, void*, uint32_t, uint32_t, uint32_t)
{
    const PesHeaderInfo* h = static_cast<const PesHeaderInfo*>(info);
    volatile uint8_t sink = 0;
    if (length > 0) {
        sink = data[0] ^ data[length - 1];  // the whole payload must be readable
    }
    (void)sink;
    (void)h->PTS;
    return 0;
}

int OnRaw(uint16_t, uint8_t* data, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t)
{
    volatile uint8_t sink = length > 0 ? data[length - 1] : 0;
    (void)sink;
    return 0;
}

int OnField(uint16_t, TsAdaptationField*, void*)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0];
    data += 1;
    size -= 1;
    if (mode & 1) {
        DecodeAll(data, (uint32_t)size);
        return 0;
    }
    Mpeg2System system{};
    if (!Mpeg2System_Initialize(&system)) {
        return 0;
    }
    FuzzState st{&system, 0};
    Mpeg2System_SetRegion(&system, (mode >> 1) & 1);
    for (uint16_t pid : {0x0000, 0x0010, 0x0014, 0x0024, 0x0027, 0x1FC8, 0x1FC8, 0x1FC9}) {
        Mpeg2System_AddPid(&system, pid, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, &st);
    }
    Mpeg2BufferOption small{256, 0};
    Mpeg2BufferOption growing{200, 1};
    Mpeg2System_AddPid(&system, 0x0111, MPEG2_KIND_PES, &growing, OnPes, nullptr, &st);
    Mpeg2System_AddPid(&system, 0x0112, MPEG2_KIND_PES, &small, OnPes, nullptr, &st);
    Mpeg2System_AddPid(&system, 0x0113, 4, nullptr, OnRaw, OnField, &st);
    Mpeg2System_AddPid(&system, 0x0030, MPEG2_KIND_SECTION, &small, OnSection, nullptr, &st);
    // Chunk sizes from the mode byte, so one input is walked with several cuts.
    size_t chunk = 188 + (size_t)(mode >> 2) * 37;
    for (size_t pos = 0; pos < size; pos += chunk) {
        size_t n = size - pos < chunk ? size - pos : chunk;
        Mpeg2System_ProcessData(&system, data + pos, (uint32_t)n, 0, 0);
    }
    Mpeg2System_Terminate(&system);
    return 0;
}
