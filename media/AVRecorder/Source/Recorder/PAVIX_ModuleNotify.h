#pragma once
// How a core module tells the application something: the owner (the player service) hands
// each module a sink that forwards to its client listener's notify(msg, ext1, ext2, 0).
#include "Protocol/PAVIX_DecoderProtocol.h"

typedef void (*PAVIX_ModuleNotify)(void* user, int msg, int ext1, int ext2);

// Notify codes the recording modules send.
enum {
    PAVIX_NOTIFY_RECORDING_STARTED = PAVIX_MSG_RECORDING_STARTED,
    PAVIX_NOTIFY_RECORDING_STOPPED = PAVIX_MSG_RECORDING_STOPPED,
    PAVIX_NOTIFY_RECORDING_ERROR = PAVIX_MSG_RECORDING_ERROR,  // ext1: the error code
    PAVIX_NOTIFY_REPLAY_STORED = PAVIX_MSG_REPLAY_STORED,
    PAVIX_NOTIFY_REPLAY_NOT_STORED = PAVIX_MSG_REPLAY_NOT_STORED,
};
