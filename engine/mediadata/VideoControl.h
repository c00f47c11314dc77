#pragma once
// H.264 video of the playing service: PES cut into NAL units, parameter sets reported in
// pairs, every slice delivered as one frame with an interpolated time, and the recording
// index fed while an SD-Video recording runs.
#include <stdint.h>

#include "mediadata/EsProcessor.h"

#define VIDEO_PES_BACKUP_SIZE 65536

typedef struct VideoParamSets {
    uint8_t* sps;
    uint8_t* pps;
    uint32_t spsLength;
    uint32_t ppsLength;
    uint8_t ready;
} VideoParamSets;

typedef struct VideoBitReader {
    uint32_t bitsLeft;     // in the cached word
    uint32_t nextOffset;   // byte offset of the next word
    uint32_t cache;        // big-endian
    const uint8_t* buffer;
    uint32_t length;
    uint8_t valid;
    uint32_t lastExpGolomb;
    // Decoded SPS fields.
    uint32_t profile_idc;
    uint32_t level_idc;
    uint32_t log2_max_frame_num;
    uint32_t MaxFrameNum;
    uint32_t pic_order_cnt_type;
    uint32_t log2_max_pic_order_cnt_lsb;
    uint32_t MaxPicOrderCntLsb;
    uint32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];
    uint32_t num_ref_frames;
    uint32_t gaps_in_frame_num_value_allowed_flag;
    uint32_t pic_width_in_mbs;
    uint32_t pic_width;
    uint32_t pic_height_in_map_units;
} VideoBitReader;

// Time (ms) of the last slice fed to a running recording's index.
extern uint32_t g_nBackupPts;
// For a recording's stop, under the engine's data lock: the open section's entry (packet index,
// start-time word, duration up to the last recorded slice), 0 when none is open; then clearing it.
int VideoControl_CloseRecordSection(uint32_t* packetIndex, uint32_t* startTimeWord, uint32_t* duration);
void VideoControl_ClearRecordSection(void);

EsProcessor* ISDBT_VideoControl_CreateVideoInfo(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid);
void ISDBT_VideoControl_ClearVideoInfo(EsProcessor* processor);
int ISDBT_VideoControl_DataCallbackProcessor(uint16_t pid, uint8_t* data, uint32_t length, void* info, void* user,
                                             uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int ISDBT_VideoControl_AdaptaionFieldCallback(uint16_t pid, TsAdaptationField* field, void* user);
int ISDBT_VideoControl_XSpeedPlayback(uint16_t pid, uint8_t* data, uint32_t length, PesHeaderInfo* info,
                                      EsProcessor* processor);
void VideoControl_FrameProcessing(EsProcessor* processor, uint8_t* nal, uint32_t nalLength, uint32_t* ptsSlot,
                                  uint32_t ptsUpperBits, uint8_t* discontinuitySlot, uint32_t frameDuration,
                                  uint32_t packetNumber, uint32_t firstPacketIndex, uint32_t lastPacketIndex);

void ISDBT_VideoControl_bitstream_reset(VideoBitReader* r, const uint8_t* buffer, uint32_t length);
uint32_t ISDBT_VideoControl_input_get_bits(VideoBitReader* r, uint32_t n);
uint32_t ISDBT_VideoControl_input_get_one_bit(VideoBitReader* r);
uint32_t ISDBT_VideoControl_input_peek_bits(VideoBitReader* r, uint32_t n);
void ISDBT_VideoControl_input_step_bits(VideoBitReader* r, uint32_t n);
int ISDBT_VideoControl_input_byte_aligned(VideoBitReader* r);
void ISDBT_VideoControl_input_align_to_next_byte(VideoBitReader* r);
uint32_t ISDBT_VideoControl_input_get_byte(VideoBitReader* r);
int ISDBT_VideoControl_more_rbsp_data(VideoBitReader* r);
uint32_t ISDBT_VideoControl_get_unsigned_exp_golomb(VideoBitReader* r);
int32_t ISDBT_VideoControl_get_signed_exp_golomb(VideoBitReader* r);
uint32_t ISDBT_VideoControl_EBSPtoRBSP(uint8_t* buffer, uint32_t length, uint32_t start);
int ISDBT_VideoControl_decode_seq_parameter_set(VideoBitReader* r);

// 1: the next frame goes out marked discontinuous.
extern uint8_t g_bVideoForceDiscontinuity;
