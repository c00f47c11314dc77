/*
 * Tests the device link against a fake tuner service installed in place of the binder calls. Each
 * test drives the link through its function table, then checks the answers, the calls the fake
 * recorded and the captured trace text. The link keeps its state in process-wide variables, so the
 * fixture resets the flag, callback and table around every test. Sender checks run separately and
 * need no service.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "datalink/TunerClient.h"

namespace {

// A tuner service that records what the link asks of it.
struct FakeService {
    std::vector<std::string> calls;
    int initAnswer = 1;
    int tuneAnswer = 1;
    int detailAnswer = 0;
    int quality = 300;  // wider than a byte: the link answers one byte
    // Delivery flag as seen inside the latest start or stop request; -1 means neither has been
    // made.
    int deliveryFlagAtStart = -1;
};
FakeService g_svc;

const TunerServiceCalls kFake = {
    [](void* a, void* b) {
        // Records whether either argument was non-null, which shows if the link forwards its
        // option.
        g_svc.calls.push_back(std::string("init ") + (a || b ? "args" : "null"));
        return g_svc.initAnswer;
    },
    [] {
        g_svc.calls.push_back("term");
        return 1;
    },
    [](int hz, int bw, int mode) {
        g_svc.calls.push_back("tune " + std::to_string(hz) + " " + std::to_string(bw) + " " + std::to_string(mode));
        return g_svc.tuneAnswer;
    },
    [] { return g_svc.quality; },
    [] { return g_svc.quality + 1; },
    [](void* buffer, int size) {
        g_svc.calls.push_back("detail " + std::to_string(size));
        // Fills the full size it was given, so a test can check the last byte.
        memset(buffer, 0xA5, (size_t)size);
        return g_svc.detailAnswer;
    },
    [] {
        g_svc.deliveryFlagAtStart = g_bStartGetTsData.load();
        g_svc.calls.push_back("start");
        return 1;
    },
    [] {
        g_svc.deliveryFlagAtStart = g_bStartGetTsData.load();
        g_svc.calls.push_back("stop");
        return 1;
    },
    [] { return 1; },
    [] { return 1; },
    [](char*, int) { return 1; },
    [](char*, int) { return 0; },
};

// Lengths of the chunks that got through; a dropped chunk leaves no entry.
std::vector<uint32_t> g_chunks;
int Collect(uint8_t*, uint32_t length, uint32_t flag) {
    g_chunks.push_back(length);
    return 1;
}

class DeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        g_svc = FakeService();
        g_chunks.clear();
        // The link fetches the table anew for each request, so installing the fake here is enough
        // to redirect them all.
        TunerClient_Install(&kFake);
        DataLink_Device_Regist(&link);
    }
    void TearDown() override {
        // Terminate runs while the fake is still installed: it clears the initialised state, which
        // would otherwise carry into the next test, and its request must not go to the real
        // service.
        link.Terminate();
        g_bStartGetTsData = 0;
        DataLink_SetDataCallback(nullptr);
        TunerClient_Install(nullptr);
        unsetenv("TANSY_TUNER_SERVICE_UID");
    }
    DataLink link;
    android::LogCapture capture;
};

TEST_F(DeviceLinkTest, RequestsBeforeInitialisationAreRefusedWithoutTheService) {
    EXPECT_EQ(link.SetFrequency(473143, 6000, 0), 0);
    EXPECT_EQ(link.StartGetTsData(), 0);
    EXPECT_EQ(g_bStartGetTsData.load(), 1);  // the flag moves first, whatever the answer
    EXPECT_EQ(link.StopGetTSData(), 0);
    EXPECT_EQ(link.Terminate(), 1);
    // An empty record proves that the refusals came from the link itself.
    EXPECT_TRUE(g_svc.calls.empty());
    for (const char* text : {"DataLink_Device_SetFrequency Fail. device not initialize\n",
                             "DataLink_Device_StartGetTsData Fail. device not initialize\n",
                             "DataLink_Device_StopGetTSData Fail. device not initialize\n",
                             "DataLink_Device_Terminate success\n"})
        EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, text)) << text;
}

TEST_F(DeviceLinkTest, FailedInitialisationKeepsTheDeviceDown) {
    g_svc.initAnswer = 0;
    EXPECT_EQ(link.Initialize(Collect, nullptr), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_Device_Initialize fail\n"));
    EXPECT_EQ(DataLink_Device_IsInitialized(), 0);
    EXPECT_EQ(link.SetFrequency(473143, 6000, 0), 0);
    // The single entry shows that the later tune never reached the service, and "null" that no
    // arguments were sent.
    EXPECT_EQ(g_svc.calls, std::vector<std::string>({"init null"}));
}

TEST_F(DeviceLinkTest, TuningConvertsKilohertzToHertz) {
    // A non-null option, to show that initialisation succeeds with one.
    uint32_t option[3] = {1, 2, 3};
    ASSERT_EQ(link.Initialize(Collect, option), 1);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_Device_Initialize success\n"));
    EXPECT_EQ(DataLink_GetDataCallback(), Collect);
    struct {
        uint32_t kHz;
        const char* call;
    } cases[] = {{473143, "tune 473143000 6000 1"}, {803143, "tune 803143000 6000 1"}, {767143, "tune 767143000 6000 1"}};
    for (auto c : cases) {
        EXPECT_EQ(link.SetFrequency(c.kHz, 6000, 1), 1);
        EXPECT_EQ(g_svc.calls.back(), c.call);
    }
    // A service answer of 0 is a failed tune, and the trace shows the frequency already in hertz.
    g_svc.tuneAnswer = 0;
    EXPECT_EQ(link.SetFrequency(479143, 6000, 0), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_Device_SetFrequency Fail (479143000 / 6000 / 0)!!!\n"));
    g_svc.tuneAnswer = 0x101;  // one byte of the answer
    EXPECT_EQ(link.SetFrequency(479143, 6000, 0), 1);
    // 300 is 0x12C, so its low byte is 44; the ISR variant answers 301 and gives 45.
    EXPECT_EQ(link.GetSignalQuality(), 300 & 0xFF);
    EXPECT_EQ(DataLink_Device_GetSignalQuality_ISR(), 301 & 0xFF);
}

TEST_F(DeviceLinkTest, DeliveryFlagMovesBeforeTheServiceIsAsked) {
    ASSERT_EQ(link.Initialize(Collect, nullptr), 1);
    // One 188-byte transport stream packet beginning with the sync byte 0x47; Collect looks only
    // at the length.
    uint8_t chunk[188] = {0x47};
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));  // before start: dropped
    EXPECT_TRUE(g_chunks.empty());
    EXPECT_EQ(link.StartGetTsData(), 1);
    // The fake saw 1 during its start call, so the flag was up before the service could send
    // anything.
    EXPECT_EQ(g_svc.deliveryFlagAtStart, 1);
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));
    EXPECT_EQ(g_chunks, std::vector<uint32_t>({188}));
    EXPECT_EQ(link.StopGetTSData(), 1);
    EXPECT_EQ(g_svc.deliveryFlagAtStart, 0);
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));
    // Still one chunk: the one sent after the stop was dropped although the callback is
    // registered.
    EXPECT_EQ(g_chunks.size(), 1u);
    EXPECT_EQ(link.Terminate(), 1);
    EXPECT_EQ(g_svc.calls.back(), "term");
    EXPECT_EQ(DataLink_Device_IsInitialized(), 0);
    // The callback stays registered after the device terminate; only the flag gates chunks.
    EXPECT_EQ(DataLink_GetDataCallback(), Collect);
}

TEST_F(DeviceLinkTest, DetailedSignalQualityMapsTheServiceSuccessCode) {
    uint8_t record[512] = {};
    EXPECT_EQ(DataLink_Device_GetDetailSignalQuality(record), 1);
    EXPECT_EQ(g_svc.calls.back(), "detail 512");
    // The last byte was written, so the service received the full record size.
    EXPECT_EQ(record[511], 0xA5);
    // Any non-zero answer counts as failure, even a positive one.
    g_svc.detailAnswer = 3;
    EXPECT_EQ(DataLink_Device_GetDetailSignalQuality(record), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "Device_GetDetailSignalQuality Fail"));
    // A null buffer is refused before the service is called.
    EXPECT_EQ(DataLink_Device_GetDetailSignalQuality(nullptr), 0);
    EXPECT_EQ(DataLink_TS_POLL_Initialize(), 1);
    EXPECT_EQ(DataLink_TS_POLL_terminate(), 1);
}

TEST_F(DeviceLinkTest, OnlyTheTunerHostMaySendData) {
    // Clears the cached uid so that the next check reads the environment again; without this, a
    // changed setting would go unnoticed.
    DataLink_SetAllowedSenderUid(-1);
    EXPECT_EQ(DataLink_IsAcceptedSender(getuid()), 1);
    EXPECT_EQ(DataLink_IsAcceptedSender(getuid() + 1), 0);
    setenv("TANSY_TUNER_SERVICE_UID", "1013", 1);
    DataLink_SetAllowedSenderUid(-1);
    EXPECT_EQ(DataLink_IsAcceptedSender(1013), 1);
    // If the test itself runs as uid 1013, our own uid would be accepted, so 0 is tried instead.
    EXPECT_EQ(DataLink_IsAcceptedSender(getuid() == 1013 ? 0 : getuid()), 0);
    setenv("TANSY_TUNER_SERVICE_UID", "10x", 1);  // not a number: our own uid
    DataLink_SetAllowedSenderUid(-1);
    EXPECT_EQ(DataLink_IsAcceptedSender(getuid()), 1);
    unsetenv("TANSY_TUNER_SERVICE_UID");
    // An explicit uid takes effect at once, without consulting the environment.
    DataLink_SetAllowedSenderUid(4242);
    EXPECT_EQ(DataLink_GetAllowedSenderUid(), 4242u);
    // The fixture does not reset the cached uid, so the override is dropped here.
    DataLink_SetAllowedSenderUid(-1);
}

}  // namespace
