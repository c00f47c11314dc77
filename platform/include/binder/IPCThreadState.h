#pragma once
// Per-thread binder state: who is calling (the peer's credentials from SO_PEERCRED while a
// remote transaction runs on this thread; this process's own otherwise) and joining the pool.
#include <sys/types.h>

#include <utils/Errors.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // Turns the calling thread into a binder thread; does not return.
    void joinThreadPool(bool isMain = true);
    // Outgoing commands are never buffered here; kept for callers that flush after a call.
    void flushCommands();

private:
    IPCThreadState();
    ~IPCThreadState();
    friend struct IPCThreadStateAccess;
    pid_t mCallingPid;
    uid_t mCallingUid;
};

}  // namespace android
