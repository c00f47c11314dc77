// Native threads attach to a real Java VM created in this process, and get no handle without one.
#include "PAVIX_JniThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PavixJniThread, NoVmGivesNoHandle) {
    PAVIX_JNI_SetJavaVM(nullptr);
    EXPECT_EQ(attachThread("audio decoder"), nullptr);
    detachThread();  // harmless without a VM
}

TEST(PavixJniThread, ThreadsAttachToARealVm) {
    JavaVMOption options[1];
    options[0].optionString = const_cast<char*>("-Xrs");  // the VM leaves the process's signals alone
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* mainEnv = nullptr;
    ASSERT_EQ(JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&mainEnv), &args), JNI_OK);
    PAVIX_JNI_SetJavaVM(vm);
    std::thread t([vm] {
        void* handle = attachThread("video decoder");
        ASSERT_NE(handle, nullptr);
        JNIEnv* env = static_cast<JNIEnv*>(handle);
        EXPECT_GE(env->GetVersion(), JNI_VERSION_1_8);
        EXPECT_NE(env->FindClass("java/lang/String"), nullptr);
        void* current = nullptr;
        EXPECT_EQ(vm->GetEnv(&current, JNI_VERSION_1_8), JNI_OK);
        EXPECT_EQ(current, handle);
        detachThread();
        EXPECT_EQ(vm->GetEnv(&current, JNI_VERSION_1_8), JNI_EDETACHED);
    });
    t.join();
    PAVIX_JNI_SetJavaVM(nullptr);
    // The VM stays: one VM per process, and it is not created twice.
}

}  // namespace
