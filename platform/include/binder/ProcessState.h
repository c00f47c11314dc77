#pragma once
// The binder state of this process: its endpoint in the binder socket directory, its
// connections to other processes and its pool of binder threads. The endpoint and the thread
// that receives from peers start on first use, so a process that never starts a thread pool
// still serves the objects it hands out.
//
// Settings: TANSY_BINDER_DIR is the socket directory (default /tmp/tansy-binder-<uid>, created
// mode 0700); the service manager listens there as "servicemanager", every other process as
// "p<pid>-<nonce>".
#include <cstddef>
#include <string>

#include <binder/IBinder.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // The service manager's object (a proxy in every process but the service manager).
    sp<IBinder> getContextObject(const sp<IBinder>& caller);

    // Starts the first pool thread; more are started as transactions need them.
    void startThreadPool();
    // Upper bound of pool threads started on demand (at least 1; default 15).
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    size_t getThreadPoolMaxThreadCount() const;
    void giveThreadPoolName();

    // Used by the servicemanager program only: this process serves `manager` as the context
    // object under the well-known name. Must come before any other binder use.
    status_t becomeContextManager(const sp<IBinder>& manager);

    // The socket directory in use (the setting, or its default).
    static std::string socketDirectory();

private:
    ProcessState();
    ~ProcessState() override;
};

}  // namespace android
