#pragma once
// How a core module tells the application something: the owner (the player service) hands
// each module a sink that forwards to its client listener's notify(msg, ext1, ext2, 0).
typedef void (*PAVIX_ModuleNotify)(void* user, int msg, int ext1, int ext2);

// Notify codes the recording modules send.
enum {
    PAVIX_NOTIFY_RECORDING_STARTED = 4,
    PAVIX_NOTIFY_RECORDING_STOPPED = 5,
    PAVIX_NOTIFY_RECORDING_ERROR = 6,  // ext1: the error code
    PAVIX_NOTIFY_REPLAY_STORED = 14,
    PAVIX_NOTIFY_REPLAY_NOT_STORED = 15,
};
