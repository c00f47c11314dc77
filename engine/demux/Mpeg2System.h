#pragma once
// Transport-stream demultiplexer: a list of PID filters and a packet walker that assembles
// PSI/SI sections and PES packets and hands each to the filter's owner. Engine thread only.
#include <stdint.h>

#define MPEG2_TS_PACKET_SIZE 188
#define MPEG2_STREAM_NONE 0xFFFFFFFFu
// The head node carries a key outside the 13-bit PID range.
#define MPEG2_HEAD_KEY 0x2000
// ISDB-T partial-reception PMT PIDs, on which several modules listen at once.
#define MPEG2_PMT_PID_FIRST 0x1FC8
#define MPEG2_PMT_PID_LAST 0x1FCF
#define MPEG2_MAX_FILTERS_PER_PID 8

enum Mpeg2PacketError {
    MPEG2_NOT_ERROR = 0,
    MPEG2_GENERIC_ERROR = 1,
    MPEG2_SYNTAX_ERROR = 2,
    MPEG2_SYNC_ERROR = 3,
    MPEG2_PAYLOAD_ERROR = 4,
    MPEG2_CONTINUOUS_ERROR = 5,
    MPEG2_NOT_ENOUGH_DATA = 6,
};

enum Mpeg2FilterKind {
    MPEG2_KIND_SECTION = 1,
    MPEG2_KIND_PES = 2,
    MPEG2_KIND_NONE = 3,
};

enum Mpeg2FillState {
    MPEG2_FILL_IDLE = 1,
    MPEG2_FILL_COLLECTING = 2,
    MPEG2_FILL_FAILED = 3,
    MPEG2_FILL_COMPLETE = 4,
};

// Stream kinds by stream_id.
enum Mpeg2PesStreamKind {
    PES_KIND_NONE = 0,
    PES_KIND_PROGRAM_STREAM_MAP = 1,
    PES_KIND_PRIVATE_STREAM_1 = 2,
    PES_KIND_PADDING_STREAM = 3,
    PES_KIND_PRIVATE_STREAM_2 = 4,
    PES_KIND_AUDIO = 5,
    PES_KIND_VIDEO = 6,
    PES_KIND_ECM = 7,
    PES_KIND_EMM = 8,
    PES_KIND_DSMCC = 9,
    PES_KIND_13522 = 10,
    PES_KIND_H222_1_A = 11,
    PES_KIND_H222_1_B = 12,
    PES_KIND_H222_1_C = 13,
    PES_KIND_H222_1_D = 14,
    PES_KIND_H222_1_E = 15,
    PES_KIND_ANCILLARY = 16,
    PES_KIND_0xFA = 17,
    PES_KIND_0xFB = 18,
    PES_KIND_0xFC_0xFE = 19,
    PES_KIND_PROGRAM_STREAM_DIRECTORY = 20,
};

typedef struct TsPacketHeader {
    uint16_t PID;
    uint8_t transport_error_indicator;
    uint8_t payload_unit_start_indicator;
    uint8_t transport_priority;
    uint8_t transport_scrambling_control;
    uint8_t adaptation_field_control;
    uint8_t continuity_counter;
} TsPacketHeader;

typedef struct TsAdaptationField {
    uint32_t program_clock_reference_base;  // bits 32..1
    uint16_t program_clock_reference_extension;
    uint8_t adaptation_field_length;
    uint8_t discontinuity_indicator;
    uint8_t random_access_indicator;
    uint8_t elementary_stream_priority_indicator;
    uint8_t PCR_flag;
    uint8_t OPCR_flag;
    uint8_t splicing_point_flag;
    uint8_t transport_private_data_flag;
    uint8_t adaptation_field_extension_flag;
} TsAdaptationField;

typedef struct PesHeaderInfo {
    uint8_t* payload;
    uint32_t PTS;          // bits 32..1 (45 kHz)
    uint32_t PTS_high;     // bits 32..9
    uint32_t DTS;          // bits 32..1
    uint32_t PES_packet_length;
    uint32_t payload_length;
    uint32_t stream_kind;
    uint8_t stream_id;
    uint8_t PES_scrambling_control;
    uint8_t PES_priority;
    uint8_t data_alignment_indicator;
    uint8_t copyright;
    uint8_t original_or_copy;
    uint8_t PTS_DTS_flags;
    uint8_t ESCR_flag;
    uint8_t ES_rate_flag;
    uint8_t DSM_trick_mode_flag;
    uint8_t additional_copy_info_flag;
    uint8_t PES_CRC_flag;
    uint8_t PES_extension_flag;
    uint8_t PES_header_data_length;
    uint8_t PTS_bit0;
    uint8_t DTS_bit0;
    uint32_t discontinuity;
} PesHeaderInfo;

// (pid, data, length, info, user, mode, firstPacketIndex, lastPacketIndex). Returning 1 says the
// filter may be gone: the processor then leaves its state alone and returns at once.
typedef int (*Mpeg2DataCallback)(uint16_t pid, uint8_t* data, uint32_t length, void* info, void* user,
                                 uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
typedef int (*Mpeg2AdaptationFieldCallback)(uint16_t pid, TsAdaptationField* field, void* user);
typedef void (*Mpeg2NotRegisteredPidCallback)(uint16_t pid, const uint8_t* packet, uint32_t length, void* user);

typedef struct Mpeg2BufferOption {
    uint32_t bufferSize;
    uint8_t growable;
} Mpeg2BufferOption;

typedef struct Mpeg2Processor Mpeg2Processor;
struct Mpeg2Processor {
    void (*Terminate)(Mpeg2Processor* processor);
    int (*Processing)(Mpeg2Processor* processor, const TsPacketHeader* header, TsAdaptationField* field,
                      const uint8_t* payload, uint32_t length, uint32_t mode);
    Mpeg2DataCallback dataCallback;
    Mpeg2AdaptationFieldCallback adaptationFieldCallback;
    void* user;
    Mpeg2BufferOption* bufferOption;
    void* internal;
};

typedef struct SectionInternal {
    uint8_t* sectionBuffer;
    uint32_t expectedLength;
    uint32_t filledLength;
    uint32_t lastContinuityCounter;  // 255: none
    uint32_t fillState;
    uint8_t headerRead;
} SectionInternal;

typedef struct PesInternal {
    PesHeaderInfo header;
    uint8_t* pesBuffer;
    uint32_t expectedLength;
    uint32_t filledLength;
    uint32_t lastContinuityCounter;  // 255: none
    uint32_t fillState;
    uint8_t headerRead;
    uint8_t openLength;
    uint8_t discontinuityPending;
} PesInternal;

typedef struct packetInfo {
    Mpeg2Processor* processor;
    uint32_t kind;
    uint16_t key;
    // Unique per filter for the life of the process, so a packet walk can tell a filter that a
    // callback removed (and maybe replaced at the same address) from one that is still there.
    uint32_t serial;
} packetInfo;

typedef struct PidListNode PidListNode;
struct PidListNode {
    packetInfo* info;
    uint16_t key;
    PidListNode* next;
    PidListNode* prev;
};

typedef struct PidList {
    PidListNode* head;
    uint16_t count;
} PidList;

typedef struct Demux {
    Mpeg2NotRegisteredPidCallback notRegisteredPidCallback;
    void* notRegisteredPidUser;
    PidList* pidList;
    uint8_t* remainedDataBuffer;
    uint32_t targetStreamID;
    uint16_t remainedLength;
    // Frequency tag of the chunk the remainder came from: a remainder is only joined to a chunk
    // of the same stream.
    uint32_t remainedStreamID;
} Demux;

typedef struct Mpeg2System {
    PidList pidList;
    Demux demux;
    // 0 Japan, 1 Brazil: Japan requires the PCR's reserved bits to be set.
    uint8_t region;
    // The processor whose Processing is running, and whether its filter was removed meanwhile
    // (its release then waits until Processing has returned).
    Mpeg2Processor* busyProcessor;
    packetInfo* busyRemovedInfo;
} Mpeg2System;

// The record is zeroed before its first Initialize (the engine allocates it zeroed); Terminate
// and Initialize may follow each other on it, even from inside a callback.
int Mpeg2System_Initialize(Mpeg2System* system);
int Mpeg2System_Terminate(Mpeg2System* system);
uint16_t Mpeg2System_AddPid(Mpeg2System* system, uint16_t pid, uint32_t kind, const Mpeg2BufferOption* options,
                            Mpeg2DataCallback dataCallback, Mpeg2AdaptationFieldCallback adaptationFieldCallback,
                            void* user);
int Mpeg2System_RemovePid(Mpeg2System* system, uint16_t key);
int Mpeg2System_RemoveAllPid(Mpeg2System* system);
int Mpeg2System_ProcessData(Mpeg2System* system, const uint8_t* data, uint32_t length, uint32_t frequencyTag,
                            uint32_t mode);
void Mpeg2System_SetTargetStream(Mpeg2System* system, uint32_t id);
// The engine record's region (0 Japan, 1 Brazil); set wherever the engine's region is set.
void Mpeg2System_SetRegion(Mpeg2System* system, uint8_t region);
const char* Mpeg2System_GetPacketErrorMessage(int code);
uint16_t Mpeg2System_GetFilterCount(const Mpeg2System* system);

int Demux_InitializeDemux(Demux* demux, PidList* pidList);
// The chunk walk of Mpeg2System_ProcessData, for a chunk already known to be long enough.
void Demux_DoDemux(Mpeg2System* system, const uint8_t* data, uint32_t length, uint32_t frequencyTag, uint32_t mode);
void Demux_SetNotRegisteredPidCallback(Demux* demux, Mpeg2NotRegisteredPidCallback callback, void* user);

// One 188-byte packet through the filters of its PID; returns its error code.
int Demux_ProcessPacket(Mpeg2System* system, const uint8_t* packet, uint32_t mode);
// Header parsing and PES header analysis.
int TsPacket_ParsePacketHeader(const uint8_t* packet, TsPacketHeader* header);
int TsPacket_ParseAdaptationField(const uint8_t* packet, const TsPacketHeader* header, TsAdaptationField* field,
                                  uint8_t region);
int Mpeg2Pes_AnalyzePesHeader(uint8_t* bytes, uint32_t length, PesHeaderInfo* record);
uint32_t Mpeg2Pes_GetStreamKind(uint8_t streamId);
