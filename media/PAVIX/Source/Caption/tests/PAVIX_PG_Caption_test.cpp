/*
 * Runs the caption path from setup to stop against a fake transcoder library and checks what
 * reaches the Java listener. The fixture wires a real client to a FakeJava and installs it through
 * the listener provider; each test picks the library through the environment variable before
 * setup, because setup reads it just once per call. Frames then go in through supply, and
 * java->take gives the lines to compare.
 */
#include "Caption/PAVIX_PG_Caption.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../../DecoderController/tests/FakeJava.h"
#include "IPAVIXMediaPlayerClient.h"
#include "Trace/PAVIX_Trace.h"

using android::sp;
using Lines = std::vector<std::string>;

namespace {

sp<android::PAVIXMediaPlayerClient> gCaptionClient;
// The provider is a plain function without captures, so the client it returns has to be a global.
sp<android::IPAVIXMediaPlayerClient> provide() { return gCaptionClient; }

class PavixCaption : public ::testing::Test {
protected:
    sp<FakeJava> java = new FakeJava;
    void SetUp() override {
        PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
        gCaptionClient = new android::PAVIXMediaPlayerClient;
        gCaptionClient->setJNIListener(java);
        PAVIX_SetClientListenerProvider(provide);
    }
    void TearDown() override {
        // Closes the library after each test, so a transcoder resolved in one cannot serve the
        // next.
        PAVIX_PG_StopSubTitle(nullptr, 1);
        unsetenv(PAVIX_CAPTION_LIBRARY_ENV);
        PAVIX_SetClientListenerProvider(nullptr);
        gCaptionClient.clear();
    }
    static int supply(const std::vector<uint8_t>& blob) {
        // The frame borrows the blob's memory, which lives until the call returns.
        PAVIX_SubtitleFrame f = {(int32_t)blob.size(), 1000, blob.data()};
        return PAVIX_PG_SupplySubTitleData(nullptr, nullptr, &f);
    }
};

TEST_F(PavixCaption, TranscoderCallbacksBecomeCaptionData) {
    setenv(PAVIX_CAPTION_LIBRARY_ENV, PAVIX_FAKE_TANSYPG, 1);
    EXPECT_EQ(PAVIX_PG_SetupSubTitle(nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(PAVIX_PG_CaptionTranscoderLoaded(), 1);  // found under the decorated name
    EXPECT_EQ(supply({1, 2, 3, 4}), 1);
    // words d*256+i: 0x100, 0x201 | 0x302, 0x403; little-endian bytes as Java's int[] gets them
    Lines want = {"D17[8] 00 01 00 00 01 02 ext=3 h=1", "D17[8] 02 03 00 00 03 04 ext=3 h=2", "D17[0] ext=4 h=0"};
    EXPECT_EQ(java->take(), want);
    // A zero length takes the warning branch: the call still returns 1, but no data goes out.
    PAVIX_SubtitleFrame empty = {0, 1, nullptr};
    EXPECT_EQ(PAVIX_PG_SupplySubTitleData(nullptr, nullptr, &empty), 1);
    EXPECT_TRUE(java->take().empty());
    PAVIX_PG_StopSubTitle(nullptr, 1);
    EXPECT_EQ(PAVIX_PG_CaptionTranscoderLoaded(), 0);
    EXPECT_EQ(supply({1, 2}), 1);  // after the stop: not transcoded
    EXPECT_TRUE(java->take().empty());
}

TEST_F(PavixCaption, MissingLibraryDropsCaptionsSilently) {
    setenv(PAVIX_CAPTION_LIBRARY_ENV, "/nonexistent/libTansyPG.so", 1);
    EXPECT_EQ(PAVIX_PG_SetupSubTitle(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(PAVIX_PG_CaptionTranscoderLoaded(), 0);
    EXPECT_EQ(supply({1, 2, 3}), 1);
    EXPECT_TRUE(java->take().empty());
}

TEST_F(PavixCaption, NoClientDropsTheWords) {
    setenv(PAVIX_CAPTION_LIBRARY_ENV, PAVIX_FAKE_TANSYPG, 1);
    // Here the transcoder does load and call back; the words are lost only in captionHandler,
    // which gets no client.
    PAVIX_SetClientListenerProvider(nullptr);
    PAVIX_PG_SetupSubTitle(nullptr, nullptr, nullptr);
    EXPECT_EQ(supply({1, 2, 3}), 1);
    EXPECT_TRUE(java->take().empty());
}

}  // namespace
