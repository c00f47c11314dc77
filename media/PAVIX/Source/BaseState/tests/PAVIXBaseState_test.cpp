/*
 * Checks the state machine through a fake module that writes one letter for each hook called, so a
 * test can compare the order of calls as a string. States are forced directly where walking there
 * would blur the case. Captured log lines stand in for what the return values do not show, such as
 * the number of rounds or passes.
 */
#include "BaseState/PAVIXBaseState.h"

#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <string>

namespace {

// Hooks succeed unless told otherwise. The letters are I, D, S, T, O and C for init, deinit,
// start, stop, open and close.
class Module : public PAVIXBaseState {
public:
    std::string calls;
    bool failOpen = false;
    int doInit() override { return hook("I"); }
    int doDeinit() override { return hook("D"); }
    int doStart() override { return hook("S"); }
    int doStop() override { return hook("T"); }
    // The comma expression records the attempt as "O!" and yields 0, the failure value.
    int doOpen() override { return failOpen ? (calls += "O!", 0) : hook("O"); }
    int doClose() override { return hook("C"); }
    const char* getModuleName() override { return "Test Module"; }
    // Bypasses setState, so no hook runs and values outside the enum are possible.
    void force(int s) { state = s; }

private:
    int hook(const char* c) {
        calls += c;
        return 1;
    }
};

using BS = PAVIXBaseState;

TEST(PavixBaseState, TransitionMatrix) {
    // state x operation -> result, hook called, new state
    struct Case {
        int state;
        int op;
        int result;
        const char* hook;
        int next;
    };
    // All 24 pairs, then two out of range: an unknown state gives 2, while an unknown operation in
    // a valid state is merely not allowed and gives 1.
    const Case cases[] = {
        {BS::DEAD, BS::OP_INIT, 0, "I", BS::INITED},      {BS::DEAD, BS::OP_DEINIT, 1, "", BS::DEAD},
        {BS::DEAD, BS::OP_OPEN, 1, "", BS::DEAD},         {BS::DEAD, BS::OP_CLOSE, 1, "", BS::DEAD},
        {BS::DEAD, BS::OP_START, 1, "", BS::DEAD},        {BS::DEAD, BS::OP_STOP, 1, "", BS::DEAD},
        {BS::INITED, BS::OP_INIT, 1, "", BS::INITED},     {BS::INITED, BS::OP_DEINIT, 0, "D", BS::DEAD},
        {BS::INITED, BS::OP_OPEN, 0, "O", BS::OPENED},    {BS::INITED, BS::OP_CLOSE, 1, "", BS::INITED},
        {BS::INITED, BS::OP_START, 1, "", BS::INITED},    {BS::INITED, BS::OP_STOP, 1, "", BS::INITED},
        {BS::OPENED, BS::OP_INIT, 1, "", BS::OPENED},     {BS::OPENED, BS::OP_DEINIT, 1, "", BS::OPENED},
        {BS::OPENED, BS::OP_OPEN, 1, "", BS::OPENED},     {BS::OPENED, BS::OP_CLOSE, 0, "C", BS::INITED},
        {BS::OPENED, BS::OP_START, 0, "S", BS::RUNNING},  {BS::OPENED, BS::OP_STOP, 1, "", BS::OPENED},
        {BS::RUNNING, BS::OP_INIT, 1, "", BS::RUNNING},   {BS::RUNNING, BS::OP_DEINIT, 1, "", BS::RUNNING},
        {BS::RUNNING, BS::OP_OPEN, 1, "", BS::RUNNING},   {BS::RUNNING, BS::OP_CLOSE, 1, "", BS::RUNNING},
        {BS::RUNNING, BS::OP_START, 1, "", BS::RUNNING},  {BS::RUNNING, BS::OP_STOP, 0, "T", BS::OPENED},
        {7, BS::OP_INIT, 2, "", 7},                       {BS::DEAD, 9, 1, "", BS::DEAD},
    };
    for (const Case& c : cases) {
        // A new module for each case keeps the recorded calls apart.
        android::sp<Module> m = new Module;
        m->force(c.state);
        EXPECT_EQ(m->setState(c.op), c.result) << c.state << "/" << c.op;
        // For refused operations the empty string proves that no hook ran.
        EXPECT_EQ(m->calls, c.hook) << c.state << "/" << c.op;
        EXPECT_EQ(m->getState(), c.next) << c.state << "/" << c.op;
    }
}

TEST(PavixBaseState, CompositeOperations) {
    android::sp<Module> m = new Module;
    EXPECT_EQ(m->start(), 1);  // OP_OPEN not allowed in DEAD
    EXPECT_EQ(m->getState(), BS::DEAD);
    EXPECT_EQ(m->init(), 0);
    // Refused at OP_STOP, so OP_CLOSE is not tried and the state stays INITED.
    EXPECT_EQ(m->stop(), 1);
    EXPECT_EQ(m->getState(), BS::INITED);
    EXPECT_EQ(m->start(), 0);
    EXPECT_TRUE(m->isRunning());
    EXPECT_EQ(m->calls, "IOS");
    EXPECT_EQ(m->stop(), 0);
    EXPECT_EQ(m->getState(), BS::INITED);
    // stop adds T and C, undoing S and O in reverse order.
    EXPECT_EQ(m->calls, "IOSTC");

    m->force(BS::OPENED);
    m->calls.clear();
    EXPECT_EQ(m->start(), 1);  // OP_OPEN refused, OP_START not tried
    EXPECT_EQ(m->calls, "");

    m->force(BS::INITED);
    // Opening is permitted here but its hook fails, so the result is 2 and not 1, and OP_START is
    // not reached.
    m->failOpen = true;
    android::LogCapture cap;
    EXPECT_EQ(m->start(), 2);
    EXPECT_EQ(m->getState(), BS::INITED);
    EXPECT_TRUE(cap.contains("pavix", "[Test Module] Failed to set state current state"));
}

TEST(PavixBaseState, ResetWalksBackToDead) {
    android::sp<Module> m = new Module;
    m->force(BS::RUNNING);
    m->reset();
    // Stop, close and deinit each run once, in that order.
    EXPECT_EQ(m->calls, "TCD");
    EXPECT_EQ(m->getState(), BS::DEAD);

    android::LogCapture cap;
    m->calls.clear();
    m->reset();
    EXPECT_EQ(m->calls, "");
    // In DEAD, reset logs one round and returns without calling a hook.
    EXPECT_EQ(cap.count("pavix", "[Test Module] try reset "), 1u);

    m->force(BS::INITED);
    // A second init is refused without a hook call, so calls is still empty for the check of "DI"
    // below.
    EXPECT_EQ(m->init(), 1);
    EXPECT_EQ(PAVIX_StartCoreModule(m.get()), 0);  // reset to DEAD, then init again
    EXPECT_EQ(m->getState(), BS::INITED);
    EXPECT_EQ(m->calls, "DI");
    EXPECT_EQ(PAVIX_StartCoreModule(nullptr), -2);
}

// A module that never opens is given up on instead of holding its caller for ever.
class NeverOpens : public Module {
public:
    // The state never leaves DEAD, so the resets between passes have nothing to undo.
    int doInit() override { return 0; }
};

TEST(PavixBaseState, StartGivesUpOnAModuleThatNeverInitialises) {
    android::sp<NeverOpens> m = new NeverOpens;
    android::LogCapture cap;
    EXPECT_EQ(PAVIX_StartCoreModule(m.get()), -1);
    // One warning per pass. The text for a wrong state differs, so the count also shows that every
    // pass failed in the hook.
    EXPECT_EQ(static_cast<size_t>(PAVIX_CORE_MODULE_START_PASSES),
              cap.count("pavix", "core module open failed and try reset."));
    EXPECT_TRUE(cap.contains("pavix", "core module could not be started."));
}

TEST(PavixBaseState, Names) {
    EXPECT_STREQ(BS::getStateName(3), "RUNNING");
    // 4 and 6 are the first values past each table, and -1 covers the lower bound.
    EXPECT_STREQ(BS::getStateName(4), "unknown");
    EXPECT_STREQ(BS::getOperationName(5), "OP_STOP");
    EXPECT_STREQ(BS::getOperationName(6), "unknown");
    EXPECT_STREQ(BS::getOperationName(-1), "unknown");
}

}  // namespace
