/*
 * Gives the public process and thread objects of the binder library their behaviour: process-wide
 * calls pass straight on to the one Runtime, while the thread object holds the pid and uid of the
 * current caller. The socket directory is worked out here too, and Runtime asks for it at
 * start-up.
 */
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Runtime.h"

namespace android {

using binder_internal::Runtime;

sp<ProcessState> ProcessState::self() {
    static ProcessState* const ps = [] {
        ProcessState* p = new ProcessState();
        p->incStrong(p);  // lives as long as the process
        return p;
    }();
    return ps;
}

ProcessState::ProcessState() {}
ProcessState::~ProcessState() {}

sp<IBinder> ProcessState::getContextObject(const sp<IBinder>&) { return Runtime::get().contextObject(); }

void ProcessState::startThreadPool() { Runtime::get().startThreadPool(); }

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    return Runtime::get().setMaxThreads(maxThreads);
}

size_t ProcessState::getThreadPoolMaxThreadCount() const { return Runtime::get().maxThreads(); }

void ProcessState::giveThreadPoolName() {}

status_t ProcessState::becomeContextManager(const sp<IBinder>& manager) {
    return Runtime::get().becomeContextManager(manager);
}

std::string ProcessState::socketDirectory() {
    // Unset and empty are treated alike: both give the directory named after the effective uid,
    // such as /tmp/tansy-binder-1000 for uid 1000.
    const char* dir = getenv("TANSY_BINDER_DIR");
    if (dir != nullptr && dir[0] != '\0') return dir;
    return "/tmp/tansy-binder-" + std::to_string(static_cast<unsigned>(geteuid()));
}

IPCThreadState* IPCThreadState::self() {
    // One state per thread, so the caller identity set while one binder thread runs a transaction
    // stays out of the others.
    static thread_local IPCThreadState state;
    return &state;
}

IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()) {}
IPCThreadState::~IPCThreadState() {}

pid_t IPCThreadState::getCallingPid() const { return mCallingPid; }
uid_t IPCThreadState::getCallingUid() const { return mCallingUid; }

void IPCThreadState::joinThreadPool(bool) { Runtime::get().joinThreadPool(); }

void IPCThreadState::flushCommands() {}

}  // namespace android
