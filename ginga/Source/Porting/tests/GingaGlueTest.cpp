// The glue layer without a Java VM (up-calls are skipped): the process's one player and the
// run-event thread, started and stopped in quick succession so that a stop can come before the
// thread has started; the player must never be destroyed under a running thread.
#include <gtest/gtest.h>

#include <string>

#include "Porting/GingaPG.h"

namespace {

std::string Doc(const char* name) { return std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/" + name; }

TEST(GingaGlue, RunThreadStartsAndStopsAnyNumberOfTimes) {
    ASSERT_EQ(TansyGinga_Init(0), 0);
    ASSERT_NE(g_pGingaBase, nullptr);
    EXPECT_EQ(TansyGinga_ParseDocument(Doc("nav.ncl").c_str()), 0);
    EXPECT_EQ(TansyGinga_Start(), 0);
    for (int i = 0; i < 50; i++) {
        GINGARUNEventThread_Init();
        // Input waiting when the stop comes may stay queued (and later be refused): only no crash.
        for (int k = 0; k < i % 4; k++) TansyGinga_InputKeyEvent(1, 44);
        GINGARUNEventThread_Term();
        EXPECT_EQ(GINGARUNEventThread_State(), GINGA_RUN_STOPPED);
    }
    GINGARUNEventThread_Term();  // no thread: only logged
    EXPECT_EQ(TansyGinga_Terminate(), 0);
    EXPECT_EQ(g_pGingaBase, nullptr);
    EXPECT_EQ(g_pInitInfo, nullptr);
    EXPECT_EQ(TansyGinga_Terminate(), 0);
}

TEST(GingaGlue, TerminateWithTheThreadRunningAndInputWaiting) {
    ASSERT_EQ(TansyGinga_Init(0), 0);
    EXPECT_EQ(TansyGinga_ParseDocument(Doc("nav.ncl").c_str()), 0);
    EXPECT_EQ(TansyGinga_Start(), 0);
    EXPECT_EQ(TansyGinga_SetScreenSizeSize(320, 240), 0);
    EXPECT_EQ(TansyGinga_SetScreenOrientation(2), 0);
    EXPECT_EQ(TansyGinga_SetScreenOrientation(3), -1);
    EXPECT_EQ(g_pInitInfo->graphic.screenOrientation, 2);
    GINGARUNEventThread_Init();
    for (int i = 0; i < 5; i++) TansyGinga_InputMouseEvent(0, 10 * i, 10);
    EXPECT_EQ(TansyGinga_Terminate(), 0);
    EXPECT_EQ(GINGARUNEventThread_State(), GINGA_RUN_STOPPED);
}

TEST(GingaGlue, InitReplacesAPreviousPlayer) {
    ASSERT_EQ(TansyGinga_Init(0), 0);
    GingaBase* first = g_pGingaBase;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TansyGinga_ParseDocument(Doc("hello.ncl").c_str()), 0);
    EXPECT_EQ(TansyGinga_Start(), 0);
    GINGARUNEventThread_Init();
    ASSERT_EQ(TansyGinga_Init(0), 0);  // the old player and its thread are gone first
    EXPECT_NE(g_pGingaBase, nullptr);
    EXPECT_EQ(GINGARUNEventThread_State(), GINGA_RUN_STOPPED);
    EXPECT_EQ(TansyGinga_Terminate(), 0);
}

}  // namespace
