/*
 * Keeps the process's VM pointer in one atomic, so native threads can attach and detach while
 * another thread sets it. Each successful attach needs a detachThread() on the same thread before
 * that thread exits.
 */
#include "PAVIX_JniThread.h"

#include <atomic>

#include "Trace/PAVIX_Trace.h"

#define JNI_TRACE(sev, fmt, ...) PAVIX_TRACE(0x800F, sev, fmt, ##__VA_ARGS__)

namespace {
std::atomic<JavaVM*> gJvm{nullptr};
}

void PAVIX_JNI_SetJavaVM(JavaVM* vm) { gJvm.store(vm); }
JavaVM* PAVIX_JNI_GetJavaVM() { return gJvm.load(); }

extern "C" void* attachThread(const char* name) {
    JavaVM* vm = gJvm.load();
    if (vm == nullptr) return nullptr;
    JNI_TRACE(PAVIX_SEV_INFO, "%s thread attached", name ? name : "");
    JNIEnv* env = nullptr;
    // Attaching a thread that is already attached succeeds and yields its existing JNIEnv.
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        JNI_TRACE(PAVIX_SEV_FATL, "AttachCurrentThread() failed");
        return nullptr;
    }
    return env;
}

extern "C" void detachThread() {
    JavaVM* vm = gJvm.load();
    if (vm == nullptr) return;
    JNI_TRACE(PAVIX_SEV_INFO, "thread detached");
    vm->DetachCurrentThread();
}
