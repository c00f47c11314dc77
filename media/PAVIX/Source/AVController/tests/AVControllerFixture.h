/*
 * Gives each controller test a fresh fake decoder and default start parameters, and collects the
 * status codes the controller reports.
 */
#pragma once
// A running controller with the fake decoder behind the client listener.
#include <gtest/gtest.h>

#include <vector>

#include "AVController/PAVIX_AVInternal.h"
#include "AVTestKit.h"
#include "IPAVIXMediaPlayerClient.h"

class AVControllerFixture : public ::testing::Test {
public:
    // Static because the static callback has no fixture object to write to; SetUp empties it
    // between tests.
    static std::vector<int> statuses;
    static void statusCb(int status, int, void*, void*) { statuses.push_back(status); }

protected:
    android::sp<avkit::FakeDecoder> decoder;
    PAVIX_AVInitParam init;
    PAVIX_AVAudioStart audio = {5, 48000, 2, nullptr, 0, 0, 0};
    PAVIX_AVVideoStart video = {1, nullptr, 0, nullptr, 0, 0, 100, 200, 0, 0};

    void SetUp() override;
    void TearDown() override;
    int initialise(int decoderType = 2, bool pip = false);
    static std::vector<uint8_t> nal(uint8_t header, size_t size = 40);
};
