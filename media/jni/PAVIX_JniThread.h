#pragma once
// Attaching native threads of the media framework to the Java VM. Without a VM (the library
// used outside a JVM, as in native tests) a thread has no environment and the handle is 0.
#include <jni.h>

void PAVIX_JNI_SetJavaVM(JavaVM* vm);
JavaVM* PAVIX_JNI_GetJavaVM();

// The thread's JNIEnv* as a handle, or 0.
extern "C" __attribute__((visibility("default"))) void* attachThread(const char* name);
extern "C" __attribute__((visibility("default"))) void detachThread();
