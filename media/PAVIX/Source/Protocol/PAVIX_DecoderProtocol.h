#pragma once
// Vocabulary between the media framework and the Java decoder and renderer: notify codes,
// data block types, recording error codes and the Java names they are delivered through.

enum PAVIX_NotifyMsg {
    PAVIX_MSG_FIRST_VIDEO_FRAME = 0,   // data 64 and 65 follow
    PAVIX_MSG_FIRST_AUDIO_FRAME = 1,
    PAVIX_MSG_LOW_BUFFER = 2,
    PAVIX_MSG_BUFFERING_STARTED = 3,
    PAVIX_MSG_RECORDING_STARTED = 4,
    PAVIX_MSG_RECORDING_STOPPED = 5,
    PAVIX_MSG_RECORDING_ERROR = 6,     // ext1: PAVIX_RecordingError
    PAVIX_MSG_CONNECTED = 9,
    PAVIX_MSG_DISCONNECTED = 10,
    PAVIX_MSG_STARTED = 11,
    PAVIX_MSG_STOPPED = 12,
    PAVIX_MSG_PICTURE_SIZE_CHANGED = 13,  // ext1 width, ext2 height
    PAVIX_MSG_REPLAY_STORED = 14,
    PAVIX_MSG_REPLAY_NOT_STORED = 15,
    PAVIX_MSG_SERVICE_DIED = 16,
    PAVIX_MSG_AUDIO_CHANNEL_REPORT = 19,  // ext1 1: no channel count given, 2 assumed
    PAVIX_MSG_SETUP_AUDIO_DECODER = 50,
    PAVIX_MSG_STOP_AUDIO_DECODER = 51,
    PAVIX_MSG_AUDIO_CONFIG = 52,          // ext1 sampling rate, ext2 channels
    PAVIX_MSG_SETUP_VIDEO_DECODER = 60,
    PAVIX_MSG_STOP_VIDEO_DECODER = 61,
    PAVIX_MSG_VIDEO_PLANE_SIZE = 62,      // coded width, coded height
    PAVIX_MSG_VIDEO_RESOLUTION = 63,      // cropped width, height
    PAVIX_MSG_RENDER_PICTURE = 70,        // ext1 buffer index, ext2 timestamp
    PAVIX_MSG_RELEASE_PICTURE = 71,
};

enum PAVIX_DataMsg {
    PAVIX_DATA_CAPTION = 17,       // 32-bit cell words, delivered as int[]
    PAVIX_DATA_CAPTURE = 18,       // width x height x 2 picture bytes
    PAVIX_DATA_AUDIO_CONFIG = 53,  // AudioSpecificConfig, 2 bytes
    PAVIX_DATA_AUDIO_FRAME = 54,   // raw AAC block, ext timestamp
    PAVIX_DATA_SPS = 64,           // 0 byte + 00 00 01 + SPS
    PAVIX_DATA_PPS = 65,
    PAVIX_DATA_NAL_UNIT = 66,      // 0 byte + 00 00 01 + unit, ext timestamp
};

enum PAVIX_RecordingError {
    PAVIX_REC_ERR_WRONG_PARAMETER = 1,
    PAVIX_REC_ERR_NO_FILE_SYSTEM = 2,
    PAVIX_REC_ERR_PREPARING = 3,
    PAVIX_REC_ERR_WRONG_TYPE = 4,
    PAVIX_REC_ERR_USER_CANCELLED = 5,
    PAVIX_REC_ERR_WRONG_STATE = 6,
    PAVIX_REC_ERR_INTERNAL = 7,
};

// Largest picture a capture (data 18) may carry.
#define PAVIX_CAPTURE_MAX_SIZE 292863

#define PAVIX_JAVA_PLAYER_CLASS "com/kiv/mtv/player/PAVIXMediaPlayer"
#define PAVIX_JAVA_RENDER_CLASS "com/kiv/mtv/player/VideoRender"
#define PAVIX_JAVA_POST_EVENT "postEventFromNative"
#define PAVIX_JAVA_POST_EVENT_SIG "(Ljava/lang/Object;IIILjava/lang/Object;)V"
#define PAVIX_JAVA_POST_INT_DATA "postIntDataFromNative"
#define PAVIX_JAVA_POST_INT_DATA_SIG "(Ljava/lang/Object;IIII[I)V"
#define PAVIX_JAVA_POST_BYTE_DATA "postByteDataFromNative"
#define PAVIX_JAVA_POST_BYTE_DATA_SIG "(Ljava/lang/Object;III[B)V"
#define PAVIX_JAVA_GENERIC_CALLBACK "genericCallbackNative"
#define PAVIX_JAVA_GENERIC_CALLBACK_SIG "(Ljava/lang/Object;IIII)V"
#define PAVIX_JAVA_DECODER_DONE "native_notifyDecoderOperationDone"
#define PAVIX_JAVA_DECODER_DONE_SIG "(I)V"
#define PAVIX_JAVA_AUDIO_TIMESTAMP "native_setCurrentAudioTimestamp"
#define PAVIX_JAVA_AUDIO_TIMESTAMP_SIG "(J)V"
#define PAVIX_JAVA_SUPPLY_YUV "native_supplyYUVData"
#define PAVIX_JAVA_SUPPLY_YUV_SIG "(III)V"
#define PAVIX_JAVA_VIDEO_FORMAT "native_setVideoFormat"
#define PAVIX_JAVA_VIDEO_FORMAT_SIG "(IIIIII)V"
