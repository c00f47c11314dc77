/*
 * Turns PES packets carrying LOAS/LATM audio into single AAC frames with timestamps and hands them
 * to the media interface. The data callback holds one PES back: when the next arrives, the
 * difference of their PTS values gives the frame duration, the stored PES is walked frame by
 * frame, and the new one takes its place. Walking finds a sync word, copies the frame out, parses
 * it and delivers the payload. A frame cut off by the end of a PES waits in the carry-over buffer
 * for the next one. Parser and buffers share globals, so calls must not overlap.
 */
#include <string.h>

#include "mediadata/AudioControl.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

namespace {

#define LATM_TRACE(...) DebugPolicy_Trace(QE_MEDIADATA, __FILE__, __LINE__, __VA_ARGS__)

const int kMaxPrograms = 16;
const int kMaxLayers = 8;
// The bit stream codes programs in 4 bits and layers in 3, so 16 * 8 is the most it can describe
// and a stream index stays inside the arrays sized by this.
const int kMaxStreams = kMaxPrograms * kMaxLayers;

struct StreamMuxConfig {
    uint32_t audioMuxVersion;
    uint32_t allStreamsSameTimeFraming;
    uint32_t numSubFrames;
    // Holds the count minus one, as do numLayer and numChunk: 0 means one program, hence the <= in
    // the loops.
    uint32_t numProgram;
    uint32_t numLayer[kMaxPrograms];
    uint32_t streamCount;
    uint8_t streamID[kMaxPrograms][kMaxLayers];
    uint8_t progSIndx[kMaxStreams];
    uint8_t laySIndx[kMaxStreams];
    uint32_t frameLengthType[kMaxStreams];
    uint32_t latmBufferFullness[kMaxStreams];
    uint32_t frameLength[kMaxStreams];
    uint32_t celpTableIndex[kMaxStreams];
    uint32_t hvxcTableIndex[kMaxStreams];
    uint32_t streamObjectType[kMaxStreams];
    uint32_t MuxSlotLengthBytes[kMaxStreams];
    uint32_t MuxSlotLengthCoded[kMaxStreams];
    uint32_t AuEndFlag[kMaxStreams];
    // Heap blocks owned here, null when empty. They live from PayloadMux until the end of the same
    // AudioMuxElement call.
    uint8_t* payload[kMaxStreams];
    uint32_t otherDataPresent;
    uint32_t otherDataLenBits;
    uint32_t numChunk;
    uint8_t chunkStream[16];
    // AudioSpecificConfig of the last stream read.
    uint32_t audioObjectType;
    uint32_t samplingFrequencyIndex;
    uint32_t samplingFrequency;
    uint32_t channelConfiguration;
    uint32_t extensionAudioObjectType;
    // -1 stands for no extension, since 0 is a real index into kSampleRates.
    int32_t extensionSamplingFrequencyIndex;
    uint32_t extensionSamplingFrequency;
};

// The LATM path's working state: one LATM stream at a time.
uint8_t g_pLatmPESBackupBuffer[AUDIO_PES_BACKUP_SIZE];
uint32_t g_nLatmPESBackupBufferLength;
// In units of 45 per millisecond. It moves on by one duration per delivered frame; 0 means that
// there is no reference time yet.
uint32_t g_nLatmPESBackupPTS;
uint32_t g_nLatmPESBackupDTS;
uint8_t g_nLatmPESBackupFrameCount;
uint8_t g_nLatmPESBackupDiscontinuity;
// Carries a discontinuity mark over the points where the backup's own flag would be lost. storePes
// and walkBackup move it into that flag.
uint8_t g_bLatmForceDiscontinuity;
// A carry-over completes to at most 3 + 8191 bytes (the 13-bit frame length plus the LOAS header).
const uint32_t kRemainCapacity = 3 + 8191 + 1;
uint8_t g_pLatmRemainBuffer[kRemainCapacity];
uint16_t g_nLatmRemainBufferLength;
uint16_t g_nLatmConsumedDataLength;
StreamMuxConfig smConfig;
uint8_t g_bGotStreamMuxConfig;
uint32_t g_nOffsetBits;

// Bounds of the element being read: a read past its end yields zeros and clears the valid flag.
const uint8_t* g_pBits;
uint32_t g_nBitsLength;
bool g_bBitsValid;

const uint32_t kSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// Fallback frame duration in PTS units, just under 28 ms (1250 / 45), for when the PTS difference
// spans a break or no frame count is known.
const uint32_t kDiscontinuityFrameDuration = 1250;
// One second at 45 units per millisecond; a larger forward step is treated as a break.
const uint32_t kMaxPtsStep = 45000;

OSDriver* os() { return TansyBase_GetOSDriver(); }

// Reads n bits, most significant first, from the shared cursor. With the cursor at bit 6 and the
// bytes 0x01 0x80, 3 bits give 0, 1, 1, which is 3. The result keeps just the last 32 bits, so
// larger counts serve for skipping.
uint32_t ISDBT_AudioControl_ProcessBits(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t byte = g_nOffsetBits >> 3;
        uint32_t bit = 0;
        if (byte < g_nBitsLength) {
            bit = (g_pBits[byte] >> (7 - (g_nOffsetBits & 7))) & 1;
        } else {
            g_bBitsValid = false;
        }
        v = (v << 1) | bit;
        ++g_nOffsetBits;
    }
    return v;
}

// Reads a 2-bit count and then one byte more than that count, high byte first. Count 1 followed by
// 0x01 0x2C gives 256 + 44 = 300.
uint32_t LatmGetValue() {
    uint32_t bytesForValue = ISDBT_AudioControl_ProcessBits(2);
    uint32_t value = 0;
    for (uint32_t i = 0; i <= bytesForValue; ++i) value = (value << 8) | ISDBT_AudioControl_ProcessBits(8);
    return value;
}

void freePayloads() {
    for (int i = 0; i < kMaxStreams; ++i) {
        if (smConfig.payload[i]) {
            os()->Free(smConfig.payload[i]);
            smConfig.payload[i] = nullptr;
        }
    }
}

void clearConfig() {
    // Has to come before the memset, which would wipe the payload pointers and lose their blocks.
    freePayloads();
    memset(&smConfig, 0, sizeof smConfig);
    smConfig.extensionSamplingFrequencyIndex = -1;
}

// Tests for the 11-bit LOAS sync at d. With a single byte left 0x56 alone is enough, because the
// rest of the pattern may lie in the next PES.
bool isSyncAt(const uint8_t* d, uint32_t avail) {
    return avail >= 1 && d[0] == 0x56 && (avail < 2 || (d[1] & 0xE0) == 0xE0);
}

// Reads these fields mainly to move the cursor past them. False means a set extensionFlag3;
// running out of bits is left for the caller to notice through g_bBitsValid.
bool ISDBT_AudioControl_GASpecificConfig(uint32_t aot) {
    ISDBT_AudioControl_ProcessBits(1);  // frameLengthFlag
    if (ISDBT_AudioControl_ProcessBits(1)) ISDBT_AudioControl_ProcessBits(14);  // dependsOnCoreCoder, coreCoderDelay
    uint32_t extensionFlag = ISDBT_AudioControl_ProcessBits(1);
    if (aot == 6 || aot == 20) ISDBT_AudioControl_ProcessBits(3);  // layerNr
    if (extensionFlag) {
        if (aot == 22) {
            ISDBT_AudioControl_ProcessBits(5);   // numOfSubFrame
            ISDBT_AudioControl_ProcessBits(11);  // layer_length
        }
        if (aot == 17 || aot == 19 || aot == 20 || aot == 23) ISDBT_AudioControl_ProcessBits(3);  // resilience flags
        uint32_t extensionFlag3 = ISDBT_AudioControl_ProcessBits(1);
        if (extensionFlag3 != 0) {
            LATM_TRACE("[LATM] ISDBT_AudioControl_GASpecificConfig / extensionFlag3(%d) is not 0 Error\n",
                       extensionFlag3);
            return false;
        }
    }
    return true;
}

// Leaves its values in smConfig, so with several streams the last one read stays there, while the
// object type is also kept per stream. On false the cursor is at no known field and parsing has to
// stop.
bool ISDBT_AudioControl_AudioSpecificConfig(uint32_t stream) {
    uint32_t aot = ISDBT_AudioControl_ProcessBits(5);
    uint32_t sfi = ISDBT_AudioControl_ProcessBits(4);
    // Index 15 is the escape: the rate follows as a 24-bit number instead of coming from the
    // table.
    uint32_t sf = sfi == 15 ? ISDBT_AudioControl_ProcessBits(24) : kSampleRates[sfi];
    uint32_t channels = ISDBT_AudioControl_ProcessBits(4);
    uint32_t extAot = 0;
    int32_t extSfi = -1;
    uint32_t extSf = 0;
    // Types 5 and 29 announce an extension, and the core coder's type comes after the extension's
    // rate. Type 5, index 6, 2 channels, extension index 3, then type 2 ends as audioObjectType 2
    // at 24000 with an extension rate of 48000.
    if (aot == 5 || aot == 29) {
        extAot = aot;
        extSfi = static_cast<int32_t>(ISDBT_AudioControl_ProcessBits(4));
        extSf = extSfi == 15 ? ISDBT_AudioControl_ProcessBits(24) : kSampleRates[extSfi];
        aot = ISDBT_AudioControl_ProcessBits(5);
        if (aot == 22) ISDBT_AudioControl_ProcessBits(4);  // extensionChannelConfiguration
    }
    smConfig.audioObjectType = aot;
    smConfig.samplingFrequencyIndex = sfi;
    smConfig.samplingFrequency = sf;
    smConfig.channelConfiguration = channels;
    smConfig.extensionAudioObjectType = extAot;
    smConfig.extensionSamplingFrequencyIndex = extSfi;
    smConfig.extensionSamplingFrequency = extSf;
    if (stream < static_cast<uint32_t>(kMaxStreams)) smConfig.streamObjectType[stream] = aot;
    switch (aot) {
        case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
            if (!ISDBT_AudioControl_GASpecificConfig(aot)) return false;
            break;
        // The types refused from here on carry configurations of their own that aren't parsed, so
        // the position of the next field would be unknown.
        case 8: LATM_TRACE("[LATM] ISDBT_AudioControl_CelpSpecificConfig Found Error\n"); return false;
        case 9: LATM_TRACE("[LATM] ISDBT_AudioControl_HvxcSpecificConfig Found Error\n"); return false;
        case 12: LATM_TRACE("[LATM] ISDBT_AudioControl_TTSSpecificConfig Found Error\n"); return false;
        case 13: case 14: case 15: case 16:
            LATM_TRACE("[LATM] ISDBT_AudioControl_StructuredAudioSpecificConfig Found Error\n");
            return false;
        case 24: LATM_TRACE("[LATM] ISDBT_AudioControl_ErrorResilientCelpSpecificConfig Found Error\n"); return false;
        case 25: LATM_TRACE("[LATM] ISDBT_AudioControl_ErrorResilientHvxcSpecificConfig Found Error\n"); return false;
        case 26: case 27: LATM_TRACE("[LATM] ISDBT_AudioControl_ParametricSpecificConfig Found Error\n"); return false;
        default: break;
    }
    if (aot == 17 || (aot >= 19 && aot <= 23)) {
        uint32_t epConfig = ISDBT_AudioControl_ProcessBits(2);
        if (epConfig == 2 || epConfig == 3) {
            LATM_TRACE("[LATM] ISDBT_AudioControl_ErrorProtectionSpecificConfig Found Error\n");
            return false;
        }
    }
    return g_bBitsValid;
}

// Reads in bit stream order, so no read can be moved or left out. Early returns leave smConfig
// half filled, and the caller clears it.
bool ISDBT_AudioControl_StreamMuxConfig() {
    smConfig.audioMuxVersion = ISDBT_AudioControl_ProcessBits(1);
    if (smConfig.audioMuxVersion == 1) {
        uint32_t versionA = ISDBT_AudioControl_ProcessBits(1);
        if (versionA != 0) {
            LATM_TRACE("[LATM] ISDBT_AudioControl_StreamMuxConfig / audioMuxVersionA(%d) is not 0 Error\n", versionA);
            return false;
        }
        LatmGetValue();  // taraBufferFullness
    }
    smConfig.allStreamsSameTimeFraming = ISDBT_AudioControl_ProcessBits(1);
    smConfig.numSubFrames = ISDBT_AudioControl_ProcessBits(6);
    smConfig.numProgram = ISDBT_AudioControl_ProcessBits(4);
    uint32_t stream = 0;
    for (uint32_t prog = 0; prog <= smConfig.numProgram; ++prog) {
        smConfig.numLayer[prog] = ISDBT_AudioControl_ProcessBits(3);
        for (uint32_t lay = 0; lay <= smConfig.numLayer[prog]; ++lay) {
            smConfig.progSIndx[stream] = static_cast<uint8_t>(prog);
            smConfig.laySIndx[stream] = static_cast<uint8_t>(lay);
            smConfig.streamID[prog][lay] = static_cast<uint8_t>(stream);
            uint32_t useSameConfig = (prog == 0 && lay == 0) ? 0 : ISDBT_AudioControl_ProcessBits(1);
            if (!useSameConfig) {
                if (smConfig.audioMuxVersion == 0) {
                    if (!ISDBT_AudioControl_AudioSpecificConfig(stream)) return false;
                } else {
                    uint32_t ascLen = LatmGetValue();
                    uint32_t start = g_nOffsetBits;
                    if (!ISDBT_AudioControl_AudioSpecificConfig(stream)) return false;
                    uint32_t used = g_nOffsetBits - start;
                    // ascLen counts bits. A configuration announced with 40 bits of which 33 were
                    // used leaves 7 to skip before the frame length type.
                    if (ascLen > used) ISDBT_AudioControl_ProcessBits(ascLen - used);  // fill bits
                }
            } else if (stream > 0) {
                smConfig.streamObjectType[stream] = smConfig.streamObjectType[stream - 1];
            }
            uint32_t type = ISDBT_AudioControl_ProcessBits(3);
            smConfig.frameLengthType[stream] = type;
            if (type == 0) {
                smConfig.latmBufferFullness[stream] = ISDBT_AudioControl_ProcessBits(8);
                if (!smConfig.allStreamsSameTimeFraming && lay > 0) {
                    uint32_t aot = smConfig.streamObjectType[stream];
                    uint32_t prev = smConfig.streamObjectType[stream - 1];
                    if ((aot == 6 || aot == 20) && (prev == 8 || prev == 24)) ISDBT_AudioControl_ProcessBits(6);  // coreFrameOffset
                }
            } else if (type == 1) {
                smConfig.frameLength[stream] = ISDBT_AudioControl_ProcessBits(9);
            } else if (type == 3 || type == 4 || type == 5) {
                smConfig.celpTableIndex[stream] = ISDBT_AudioControl_ProcessBits(6);
            } else if (type == 6 || type == 7) {
                smConfig.hvxcTableIndex[stream] = ISDBT_AudioControl_ProcessBits(1);
            }
            ++stream;
        }
    }
    smConfig.streamCount = stream;
    smConfig.otherDataPresent = ISDBT_AudioControl_ProcessBits(1);
    if (smConfig.otherDataPresent) {
        if (smConfig.audioMuxVersion == 1) {
            smConfig.otherDataLenBits = LatmGetValue();
        } else {
            uint32_t value = 0, esc;
            // Takes 8 bits more per round while the escape bit is set: escape 1 with 0x01, then
            // escape 0 with 0x10, gives 256 + 16 = 272.
            do {
                value <<= 8;
                esc = ISDBT_AudioControl_ProcessBits(1);
                value += ISDBT_AudioControl_ProcessBits(8);
            } while (esc && g_bBitsValid);
            smConfig.otherDataLenBits = value;
        }
    }
    if (ISDBT_AudioControl_ProcessBits(1)) ISDBT_AudioControl_ProcessBits(8);  // crcCheckPresent, crcCheckSum
    return g_bBitsValid;
}

void readLength(uint32_t stream, bool chunked) {
    uint32_t type = smConfig.frameLengthType[stream];
    if (type == 0) {
        uint32_t len = 0, tmp;
        // Bytes add up until one differs from 255: 255, 255, 10 makes 520, and exactly 255 is
        // written as 255, 0. Past the end the reads give 0, which also ends the loop.
        do {
            tmp = ISDBT_AudioControl_ProcessBits(8);
            len += tmp;
        } while (tmp == 255 && g_bBitsValid);
        smConfig.MuxSlotLengthBytes[stream] = len;
        if (chunked) smConfig.AuEndFlag[stream] = ISDBT_AudioControl_ProcessBits(1);
    } else if (type == 3 || type == 5 || type == 7) {
        smConfig.MuxSlotLengthCoded[stream] = ISDBT_AudioControl_ProcessBits(2);
    }
}

// Reads the lengths ahead of the payloads. PayloadMux must visit the streams in the same order, so
// the chunked form records it in chunkStream.
void ISDBT_AudioControl_PayloadLengthInfo() {
    if (smConfig.allStreamsSameTimeFraming) {
        for (uint32_t prog = 0; prog <= smConfig.numProgram; ++prog)
            for (uint32_t lay = 0; lay <= smConfig.numLayer[prog]; ++lay) readLength(smConfig.streamID[prog][lay], false);
    } else {
        smConfig.numChunk = ISDBT_AudioControl_ProcessBits(4);
        for (uint32_t c = 0; c <= smConfig.numChunk; ++c) {
            uint32_t idx = ISDBT_AudioControl_ProcessBits(4);
            smConfig.chunkStream[c] = static_cast<uint8_t>(idx);
            readLength(idx, true);
        }
    }
}

// Copies one payload into a block owned by smConfig, bit by bit because it need not start on a
// byte border. On false PayloadMux frees what was gathered so far.
bool readPayload(uint32_t stream, bool chunked) {
    uint32_t type = smConfig.frameLengthType[stream];
    uint32_t len;
    if (type == 0) {
        len = smConfig.MuxSlotLengthBytes[stream];
        if (len == 0) {
            LATM_TRACE(chunked ? "[LATM] ISDBT_AudioControl_PayloadMux / len 2 malloc size 0 Error\n"
                               : "[LATM] ISDBT_AudioControl_PayloadMux / len 1 malloc size 0 Error\n");
            return false;
        }
    } else if (type == 1) {
        len = smConfig.frameLength[stream];
        if (len == 0) {
            LATM_TRACE("[LATM] ISDBT_AudioControl_PayloadMux / len 2 malloc size 0 Error\n");
            return false;
        }
    } else {
        LATM_TRACE("[LATM] ISDBT_AudioControl_PayloadMux / frameLengthType(%d) is not '0' or '1' Error\n", type);
        return false;
    }
    // A payload longer than the whole element can't be in it, so it is turned down before memory
    // of that size is requested.
    if (len > g_nBitsLength) {
        g_bBitsValid = false;
        return false;
    }
    if (smConfig.payload[stream]) os()->Free(smConfig.payload[stream]);
    smConfig.payload[stream] = static_cast<uint8_t*>(os()->Malloc(len));
    if (!smConfig.payload[stream]) {
        LATM_TRACE("[LATM] ISDBT_AudioControl_PayloadMux / smConfig.payload[ ndx ] malloc Fail Error\n");
        return false;
    }
    for (uint32_t i = 0; i < len; ++i) smConfig.payload[stream][i] = static_cast<uint8_t>(ISDBT_AudioControl_ProcessBits(8));
    return g_bBitsValid;
}

bool ISDBT_AudioControl_PayloadMux() {
    bool ok = true;
    if (smConfig.allStreamsSameTimeFraming) {
        for (uint32_t prog = 0; ok && prog <= smConfig.numProgram; ++prog)
            for (uint32_t lay = 0; ok && lay <= smConfig.numLayer[prog]; ++lay)
                ok = readPayload(smConfig.streamID[prog][lay], false);
    } else {
        for (uint32_t c = 0; ok && c <= smConfig.numChunk; ++c) ok = readPayload(smConfig.chunkStream[c], true);
    }
    if (!ok) freePayloads();
    return ok;
}

// Drops the carry-over, the configuration and the waiting PES. The flag has to be set after
// LatmGlobalReset, which clears it.
void fullReset() {
    ISDBT_AudioControl_LatmGlobalReset();
    g_nLatmPESBackupBufferLength = 0;
    g_bLatmForceDiscontinuity = 1;
}

// Takes the 13-bit length, which doesn't count the three header bytes. 0x56 0xE1 0x40 gives 0x140
// = 320, so the frame spans 323 bytes.
uint16_t loasLength(const uint8_t* hdr) { return static_cast<uint16_t>(((hdr[1] & 0x1F) << 8) | hdr[2]); }

void callAudioInit(EsProcessor* p, LatmMuxElement* e) {
    MediaDataInterface* m = TansyBase_GetMediaDataInterface();
    if (m && m->AudioInit) m->AudioInit(p->contextA, p->contextB, ES_MEDIA_AAC_LATM, e, m->user);
}

void callAudioFrame(EsProcessor* p, uint8_t* au, uint32_t len, uint32_t dtsMs, uint32_t ptsMs, uint8_t disc) {
    MediaDataInterface* m = TansyBase_GetMediaDataInterface();
    if (m && m->AudioFrame) m->AudioFrame(p->contextA, p->contextB, au, len, dtsMs, ptsMs, disc, m->user);
}

// Delivers the complete frames of the stored PES. info belongs to the PES that has just arrived
// and supplies the timestamp flags, while the times come from the backup.
void walkBackup(EsProcessor* p, const PesHeaderInfo* info, uint32_t duration) {
    uint32_t pos = 0;
    bool endedOnError = false;
    while (pos < g_nLatmPESBackupBufferLength) {
        uint8_t found = 0;
        uint8_t* frame =
            ISDBT_AudioControl_LATM_Find_AudioSyncWord(g_pLatmPESBackupBuffer + pos, g_nLatmPESBackupBufferLength - pos, &found);
        if (!frame) {
            // Null with found set means that the tail was put aside for the next PES. A mark still
            // pending must survive, as storePes overwrites the backup's flag.
            if (g_nLatmPESBackupDiscontinuity || !found) {
                g_bLatmForceDiscontinuity = 1;
                LATM_TRACE("[LATM] Audio Sync Not Found Error\n");
            }
            return;
        }
        // A carried frame starts outside the backup, so the position then moves just by the bytes
        // that were taken from the backup to finish it.
        bool fromCarry = frame == g_pLatmRemainBuffer;
        uint32_t L = loasLength(frame);
        if (L == 0) {
            LATM_TRACE("[LATM] pMuxElement / AudioMuxLength malloc size 0 Error\n");
            endedOnError = true;
            break;
        }
        uint8_t* element = static_cast<uint8_t*>(os()->Malloc(L));
        if (!element) {
            LATM_TRACE("[LATM] pMuxElement malloc Fail Error\n");
            endedOnError = true;
            break;
        }
        OsDriver_Copy(element, frame + 3, L);
        if (fromCarry) {
            g_nLatmRemainBufferLength = 0;
            pos += g_nLatmConsumedDataLength;
        } else {
            pos = static_cast<uint32_t>(frame - g_pLatmPESBackupBuffer) + 3 + L;
        }
        LatmMuxElement* e = ISDBT_AudioControl_AudioMuxElement(element, L, 1);
        os()->Free(element);
        if (!e) {
            g_bLatmForceDiscontinuity = 1;
            LATM_TRACE("[LATM] ISDBT_AudioControl_AudioMuxElement Return Value is NULL.\n");
            continue;
        }
        // Accepts up to 2 channels and the rate indexes 6 to 8. The range also keeps the rates
        // lookup below inside its three entries.
        if (e->channelConfiguration >= 3 || e->samplingFrequencyIndex < 6 || e->samplingFrequencyIndex > 8) {
            if (e->channelConfiguration >= 3)
                LATM_TRACE("[LATM] channelConfiguration(%d) is strange Error\n", e->channelConfiguration);
            else
                LATM_TRACE("[LATM] samplingFrequencyIndex(%d) is strange Error\n", e->samplingFrequencyIndex);
            g_bLatmForceDiscontinuity = 1;
            clearConfig();
            g_bGotStreamMuxConfig = 0;
            ISDBT_AudioControl_FreeMuxElement(e);
            continue;
        }
        if (e->audioObjectType != 0) {
            static const uint32_t rates[3] = {24000, 22050, 16000};
            e->samplingFrequency = rates[e->samplingFrequencyIndex - 6];
            // The element and its payload are freed at the end of this round, so the pointers
            // handed to both callbacks hold just for the duration of the call.
            callAudioInit(p, e);
        }
        if (e->payload) {
            uint32_t ptsMs = 0, dtsMs = 0;
            if (info->PTS_DTS_flags == 2) {
                ptsMs = g_nLatmPESBackupPTS / 45;
            } else if (info->PTS_DTS_flags == 3) {
                ptsMs = g_nLatmPESBackupPTS / 45;
                dtsMs = g_nLatmPESBackupDTS / 45;
            }
            if (g_bLatmForceDiscontinuity) {
                g_bLatmForceDiscontinuity = 0;
                g_nLatmPESBackupDiscontinuity = 1;
            }
            callAudioFrame(p, e->payload, e->payloadLength, dtsMs, ptsMs, g_nLatmPESBackupDiscontinuity);
            g_nLatmPESBackupDiscontinuity = 0;
            // From 90000 with a duration of 1920, the first frame goes out at 2000 ms and the
            // second at 91920 / 45 = 2042 ms.
            if (info->PTS_DTS_flags != 0) g_nLatmPESBackupPTS += duration;
        }
        ISDBT_AudioControl_FreeMuxElement(e);
    }
    if (endedOnError && g_nLatmPESBackupDiscontinuity) g_bLatmForceDiscontinuity = 1;
}

// Replaces the stored PES. The new one is kept for walking if it and the carry-over together hold
// a complete frame; if not, it becomes the carry-over itself or is dropped along with an older
// one.
int storePes(const uint8_t* data, uint32_t length, const PesHeaderInfo* info) {
    memset(g_pLatmPESBackupBuffer, 0, sizeof g_pLatmPESBackupBuffer);
    g_nLatmPESBackupBufferLength = 0;
    g_nLatmPESBackupFrameCount = 0;
    g_nLatmPESBackupPTS = 0;
    g_nLatmPESBackupDTS = 0;
    g_nLatmPESBackupDiscontinuity = 0;
    if (length > AUDIO_PES_BACKUP_SIZE) {
        fullReset();
        return 0;
    }
    OsDriver_Copy(g_pLatmPESBackupBuffer, data, length);
    g_nLatmPESBackupBufferLength = length;
    g_nLatmPESBackupPTS = info->PTS;
    g_nLatmPESBackupDTS = info->DTS;
    g_nLatmPESBackupDiscontinuity = info->discontinuity ? 1 : 0;
    if (g_bLatmForceDiscontinuity) {
        g_bLatmForceDiscontinuity = 0;
        g_nLatmPESBackupDiscontinuity = 1;
    }
    uint32_t total = g_nLatmRemainBufferLength + length;
    if (total > AUDIO_PES_BACKUP_SIZE) {
        fullReset();
        return 0;
    }
    static uint8_t scratch[AUDIO_PES_BACKUP_SIZE];
    OsDriver_Copy(scratch, g_pLatmRemainBuffer, g_nLatmRemainBufferLength);
    OsDriver_Copy(scratch + g_nLatmRemainBufferLength, g_pLatmPESBackupBuffer, length);
    uint8_t count = AudioControl_FindCompleteFrameCount_Latm(scratch, total);
    if (count > 0) {
        g_nLatmPESBackupFrameCount = count;
        return 0;
    }
    if (g_nLatmRemainBufferLength > 0) {
        g_nLatmRemainBufferLength = 0;
        g_nLatmPESBackupBufferLength = 0;
        g_bLatmForceDiscontinuity = 1;
    } else {
        OsDriver_Copy(g_pLatmRemainBuffer, g_pLatmPESBackupBuffer, length);
        g_nLatmRemainBufferLength = static_cast<uint16_t>(length);
        g_nLatmPESBackupBufferLength = 0;
        // The next storePes clears the backup's flag, so the mark travels on in the force flag.
        if (g_nLatmPESBackupDiscontinuity) g_bLatmForceDiscontinuity = 1;
    }
    return 0;
}

}  // namespace

// Leaves the length of the stored PES alone, so callers set it to 0 or replace the PES. Callers
// that need the force flag set it afterwards.
void ISDBT_AudioControl_LatmGlobalReset(void) {
    g_nLatmRemainBufferLength = 0;
    g_nLatmConsumedDataLength = 0;
    clearConfig();
    g_bGotStreamMuxConfig = 0;
    g_nLatmPESBackupPTS = 0;
    g_bLatmForceDiscontinuity = 0;
}

uint16_t ISDBT_AudioControl_LatmConsumedLength(void) { return g_nLatmConsumedDataLength; }

// Allocates a processor and restarts the shared state, so creating one while another is running
// would break off that one's stream.
EsProcessor* ISDBT_AudioControl_CreateAudioInfo_Latm(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid,
                                                     uint32_t type) {
    EsProcessor* p = static_cast<EsProcessor*>(os()->Malloc(sizeof(EsProcessor)));
    if (!p) {
        LATM_TRACE("[QE_MEDIADATA] ISDBT_AudioControl_CreateAudioInfo_Latm / info malloc Fail / Error\n\r");
        return nullptr;
    }
    os()->Memset(p, 0, sizeof(EsProcessor));
    p->destroy = ISDBT_AudioControl_ClearAudioInfo_Latm;
    p->contextA = contextWordA;
    p->contextB = contextWordB;
    p->pid = pid;
    p->type = type;
    ISDBT_AudioControl_LatmGlobalReset();
    // A backup left by the previous service must not play out as this one's first frames.
    g_nLatmPESBackupBufferLength = 0;
    return p;
}

void ISDBT_AudioControl_ClearAudioInfo_Latm(EsProcessor* processor) {
    if (processor) os()->Free(processor);
}

int ISDBT_AudioControl_AdaptaionFieldCallback_Latm(uint16_t pid, TsAdaptationField*, void*) { return pid; }

// Finds the next complete frame in data or finishes the carried one. The result points into data
// or to g_pLatmRemainBuffer, which callers tell apart by comparing. Null with found = 1 means that
// an unfinished tail was carried over; with found = 0 nothing usable was left and the carry-over
// is empty.
uint8_t* ISDBT_AudioControl_LATM_Find_AudioSyncWord(uint8_t* data, uint32_t length, uint8_t* found) {
    uint8_t dummy;
    if (!found) found = &dummy;
    for (uint32_t i = 0; data && i + 1 < length; ++i) {
        if (data[i] != 0x56 || (data[i + 1] & 0xE0) != 0xE0) continue;
        if (g_nLatmRemainBufferLength > 0) {
            // A carry-over of two bytes lacks the low byte of its length, which is then the first
            // byte of the new data.
            uint32_t L = g_nLatmRemainBufferLength >= 3
                             ? loasLength(g_pLatmRemainBuffer)
                             : static_cast<uint32_t>(((g_pLatmRemainBuffer[1] & 0x1F) << 8) | data[0]);
            // The carried frame is finished when this sync word stands exactly at its end. With
            // 100 bytes carried and L = 397, 400 are needed: a sync at 300 completes it, one at
            // 120 is taken as audio data and skipped, one at 350 comes too late and the carry-over
            // is dropped.
            uint32_t have = g_nLatmRemainBufferLength + i;
            if (L + 3 == have) {
                memcpy(g_pLatmRemainBuffer + g_nLatmRemainBufferLength, data, i);
                g_nLatmRemainBufferLength = static_cast<uint16_t>(have);
                g_nLatmConsumedDataLength = static_cast<uint16_t>(i);
                *found = 1;
                return g_pLatmRemainBuffer;
            }
            if (L + 3 > have) continue;
            g_nLatmRemainBufferLength = 0;
        }
        uint32_t left = length - i;
        if (left == 2) {
            memcpy(g_pLatmRemainBuffer, data + i, 2);
            g_nLatmRemainBufferLength = 2;
            *found = 1;
            return nullptr;
        }
        uint32_t L = loasLength(data + i);
        if (L == 0) {
            g_nLatmRemainBufferLength = 0;
            continue;
        }
        uint32_t end = i + 3 + L;
        // A frame that ends exactly with the data is carried over too, because the following sync
        // word that would confirm it hasn't arrived.
        if (end >= length) {
            if (left > AUDIO_PES_BACKUP_SIZE) {
                g_nLatmRemainBufferLength = 0;
                *found = 0;
            } else {
                memcpy(g_pLatmRemainBuffer, data + i, left);
                g_nLatmRemainBufferLength = static_cast<uint16_t>(left);
                *found = 1;
            }
            return nullptr;
        }
        // Without a sync word right behind the frame, the pattern was found inside other data and
        // the search goes on one byte further.
        if (!isSyncAt(data + end, length - end)) continue;
        *found = 1;
        return data + i;
    }
    g_nLatmRemainBufferLength = 0;
    *found = 0;
    return nullptr;
}

// Counts frames whose end is confirmed by a following sync word. With 103-byte frames in a row and
// 250 bytes in total, next runs 103, 206, 309, and the last lies outside, so the count is 2.
uint8_t AudioControl_FindCompleteFrameCount_Latm(const uint8_t* bytes, uint32_t length) {
    uint8_t count = 0;
    uint32_t i = 0;
    while (i + 2 < length) {
        if (bytes[i] == 0x56 && (bytes[i + 1] & 0xE0) == 0xE0) {
            uint32_t next = i + 3 + loasLength(bytes + i);
            if (next < length && isSyncAt(bytes + next, length - next)) {
                ++count;
                i = next;
                continue;
            }
        }
        ++i;
    }
    return count;
}

// Returns the first stream as a new block that the caller releases with FreeMuxElement, or null. A
// failed configuration is cleared, whereas a failure in the payload leaves it in place for later
// elements that reuse it.
LatmMuxElement* ISDBT_AudioControl_AudioMuxElement(const uint8_t* element, uint32_t length, int muxConfigPresent) {
    if (!element || length == 0) return nullptr;
    g_nOffsetBits = 0;
    g_pBits = element;
    g_nBitsLength = length;
    g_bBitsValid = true;
    if (muxConfigPresent) {
        uint32_t useSameStreamMux = ISDBT_AudioControl_ProcessBits(1);
        if (useSameStreamMux) {
            if (!g_bGotStreamMuxConfig) return nullptr;
        } else {
            clearConfig();
            g_bGotStreamMuxConfig = 0;
            if (!ISDBT_AudioControl_StreamMuxConfig()) {
                clearConfig();
                return nullptr;
            }
            g_bGotStreamMuxConfig = 1;
        }
    }
    if (smConfig.audioMuxVersion != 0) return nullptr;
    if (smConfig.numSubFrames != 0) {
        LATM_TRACE("[LATM] ISDBT_AudioControl_AudioMuxElement / numSubFrames(%d) is not 0 Error\n",
                   smConfig.numSubFrames);
        clearConfig();
        g_bGotStreamMuxConfig = 0;
        return nullptr;
    }
    ISDBT_AudioControl_PayloadLengthInfo();
    if (!g_bBitsValid || !ISDBT_AudioControl_PayloadMux()) return nullptr;
    if (smConfig.otherDataPresent) ISDBT_AudioControl_ProcessBits(smConfig.otherDataLenBits);
    uint32_t len = smConfig.MuxSlotLengthBytes[0];
    if (smConfig.frameLengthType[0] == 1) len = smConfig.frameLength[0];
    // Chunks need not name stream 0; its payload is then null although an old length may still
    // stand in smConfig.
    if (len == 0 || !smConfig.payload[0]) {
        freePayloads();
        return nullptr;
    }
    LatmMuxElement* e = static_cast<LatmMuxElement*>(os()->Malloc(sizeof(LatmMuxElement)));
    if (!e) {
        LATM_TRACE("[LATM] ISDBT_AudioControl_AudioMuxElement / pInfo malloc Fail Error\n");
        freePayloads();
        return nullptr;
    }
    os()->Memset(e, 0, sizeof *e);
    e->audioObjectType = smConfig.audioObjectType;
    e->samplingFrequencyIndex = smConfig.samplingFrequencyIndex;
    e->samplingFrequency = smConfig.samplingFrequency;
    e->channelConfiguration = smConfig.channelConfiguration;
    e->extensionAudioObjectType = smConfig.extensionAudioObjectType;
    // -1 turns into 0xFFFFFFFF here, so no extension stays distinct from index 0.
    e->extensionSamplingFrequencyIndex = static_cast<uint32_t>(smConfig.extensionSamplingFrequencyIndex);
    e->extensionSamplingFrequency = smConfig.extensionSamplingFrequency;
    e->payloadLength = len;
    e->payload = static_cast<uint8_t*>(os()->Malloc(len));
    if (!e->payload) {
        LATM_TRACE("[LATM] ISDBT_AudioControl_AudioMuxElement / pInfo->pPayload malloc Fail Error\n");
        os()->Free(e);
        freePayloads();
        return nullptr;
    }
    OsDriver_Copy(e->payload, smConfig.payload[0], len);
    freePayloads();
    return e;
}

void ISDBT_AudioControl_FreeMuxElement(LatmMuxElement* element) {
    if (!element) return;
    if (element->payload) os()->Free(element->payload);
    os()->Free(element);
}

// Expects the processor in user and the PES header in infoWord; without either it does nothing. It
// returns 0 on each path, so callers can't tell a reset from a stored PES.
int ISDBT_AudioControl_DataCallbackProcessor_Latm(uint16_t, uint8_t* data, uint32_t length, void* infoWord,
                                                  void* user, uint32_t mode, uint32_t, uint32_t) {
    EsProcessor* p = static_cast<EsProcessor*>(user);
    const PesHeaderInfo* info = static_cast<const PesHeaderInfo*>(infoWord);
    if (!p || !info) return 0;
    if (!data) length = 0;
    // A reset request, a PES without a timestamp or buffer lengths out of range end the current
    // run; the incoming PES is dropped with it.
    if (mode == ES_MODE_RESET || info->PTS_DTS_flags == 0 ||
        (g_nLatmPESBackupBufferLength > 0 &&
         (g_nLatmPESBackupBufferLength < 10 || g_nLatmPESBackupBufferLength > AUDIO_PES_BACKUP_SIZE)) ||
        g_nLatmRemainBufferLength + g_nLatmPESBackupBufferLength > AUDIO_PES_BACKUP_SIZE) {
        fullReset();
        return 0;
    }
    if (g_nLatmPESBackupPTS != 0) {
        if (g_nLatmPESBackupPTS > info->PTS) {
            fullReset();
            return 0;
        }
        if (info->PTS - g_nLatmPESBackupPTS > kMaxPtsStep) {
            // After a jump of more than a second the stored PES is given up but the new one is
            // kept. The flag is set between the reset, which clears it, and storePes, which picks
            // it up.
            ISDBT_AudioControl_LatmGlobalReset();
            g_bLatmForceDiscontinuity = 1;
            return storePes(data, length, info);
        }
    }
    if (g_nLatmPESBackupBufferLength == 0) return storePes(data, length, info);
    // The time between both packets is shared out among the frames counted: from 90000 to 93840
    // with 2 frames gives 1920 each. The fallback also avoids a division by zero.
    uint32_t duration = (info->discontinuity || g_nLatmPESBackupFrameCount == 0)
                            ? kDiscontinuityFrameDuration
                            : (info->PTS - g_nLatmPESBackupPTS) / g_nLatmPESBackupFrameCount;
    // Must run before storePes, which overwrites the buffer being walked and counts frames with
    // the tail left here as carry-over.
    walkBackup(p, info, duration);
    return storePes(data, length, info);
}
