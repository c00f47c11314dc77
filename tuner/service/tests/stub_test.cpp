// The two stubs on parcels built by hand: sizes, limits and codes.
#include <gtest/gtest.h>

#include <vector>

#include "ITansyService.h"
#include "TansyService.h"

using namespace android;

namespace {

// Records each call the client stub decodes, so tests can compare what was delivered with what was
// put in the parcel.
class Recorder : public BnTansyServiceClient {
public:
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<int32_t> sizes;
    std::vector<std::pair<int32_t, int32_t>> timeouts;
    int32_t lastType = 0, lastR1 = 0, lastR2 = 0;
    void sendData(int32_t type, int32_t size, void* data, int32_t r1, int32_t r2) override {
        lastType = type;
        lastR1 = r1;
        lastR2 = r2;
        sizes.push_back(size);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        // Copies the bytes because `data` is valid only during the call; the stub's next chunk
        // overwrites the same buffer.
        chunks.emplace_back(d, d + size);
    }
    void notifyPollTimeOut(int32_t a, int32_t b) override { timeouts.emplace_back(a, b); }
};

// Builds the parcel by hand: type 1, reserved values 7 and 9, then the size, then raw bytes.
// `size` is independent of `bytes`, so a caller can claim more or less than the parcel holds.
void sendData(const sp<Recorder>& r, int32_t size, const std::vector<uint8_t>& bytes) {
    Parcel p;
    p.writeInt32(1);
    p.writeInt32(7);
    p.writeInt32(9);
    p.writeInt32(size);
    if (!bytes.empty()) p.write(bytes.data(), bytes.size());
    // Writing leaves the position at the end; without the rewind the stub would find nothing to
    // read.
    p.setDataPosition(0);
    EXPECT_EQ(NO_ERROR, r->onTransact(ITansyServiceClient::SEND_DATA, p, nullptr, IBinder::FLAG_ONEWAY));
}

TEST(ClientStub, SizesAreBoundedByLimitAndParcel) {
    sp<Recorder> r = new Recorder();
    std::vector<uint8_t> big(40000);
    // 13 is odd, so the pattern repeats only every 256 bytes and a slightly shifted copy would not
    // match.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13);
    sendData(r, 40000, big);
    ASSERT_EQ(1u, r->sizes.size());
    // 40000 exceeds kBufferSize, so 38400 bytes arrive and the last 1600 are dropped.
    EXPECT_EQ(38400, r->sizes[0]);
    EXPECT_TRUE(std::equal(r->chunks[0].begin(), r->chunks[0].end(), big.begin()));
    EXPECT_EQ(1, r->lastType);
    EXPECT_EQ(7, r->lastR1);
    EXPECT_EQ(9, r->lastR2);

    sendData(r, -5, {});
    // A negative size still produces a call, with size 0; had it been dropped, the last entry
    // would still be 38400.
    EXPECT_EQ(0, r->sizes.back());

    // A parcel that holds less than its size field claims: only what is there.
    sendData(r, 1000, std::vector<uint8_t>(100, 0x5A));
    EXPECT_EQ(100, r->sizes.back());
    EXPECT_EQ(std::vector<uint8_t>(100, 0x5A), r->chunks.back());

    Parcel t;
    t.writeInt32(300);
    t.writeInt32(20);
    t.setDataPosition(0);
    EXPECT_EQ(NO_ERROR, r->onTransact(ITansyServiceClient::NOTIFY_POLL_TIME_OUT, t, nullptr, IBinder::FLAG_ONEWAY));
    ASSERT_EQ(1u, r->timeouts.size());
    EXPECT_EQ(std::make_pair(300, 20), r->timeouts[0]);

    Parcel none, reply;
    EXPECT_NE(NO_ERROR, r->onTransact(3, none, &reply, 0)) << "other codes go to BBinder";
}

TEST(ClientStub, AsInterfaceIsLocalForLocalObjects) {
    sp<Recorder> r = new Recorder();
    EXPECT_TRUE(ITansyServiceClient::asInterface(nullptr) == nullptr);
    // The binder belongs to this process, so the lookup returns the object itself and not a proxy.
    sp<ITansyServiceClient> i = ITansyServiceClient::asInterface(IInterface::asBinder(sp<ITansyServiceClient>(r)));
    EXPECT_EQ(r.get(), i.get());
    EXPECT_EQ(String16("com.zor.TansyServiceClient"), r->getInterfaceDescriptor());
}

TEST(ServiceStub, EveryCodeIsAnswered) {
    sp<TansyService> s = new TansyService();
    // Codes on both sides of the enum, in its gap from 3 to 5, and the largest positive int32.
    for (uint32_t code : {0u, 3u, 4u, 5u, 16u, 0x7fffffffu}) {
        Parcel data, reply;
        EXPECT_EQ(NO_ERROR, s->transact(code, data, &reply, 0)) << code;
        EXPECT_EQ(0u, reply.dataSize()) << code;
    }
    Parcel data, reply;
    ASSERT_EQ(NO_ERROR, s->transact(ITansyService::GET_SERVICE_STATE, data, &reply, 0));
    reply.setDataPosition(0);
    EXPECT_EQ(-1, reply.readInt32());

    // Without a driver the detailed record still comes as 512 bytes, after the result.
    Parcel d2, r2;
    ASSERT_EQ(NO_ERROR, s->transact(ITansyService::DEVICE_GET_DETAIL_SIGNAL_QUALITY, d2, &r2, 0));
    // The record follows the 4-byte result even on failure, giving 516 bytes.
    EXPECT_EQ(4u + 512u, r2.dataSize());
    r2.setDataPosition(0);
    EXPECT_EQ(3, r2.readInt32()) << "driver not ready";

    // No capture port: an empty screenshot.
    Parcel d3, r3;
    ASSERT_EQ(NO_ERROR, s->transact(ITansyService::GET_FRAME_BUFFER, d3, &r3, 0));
    r3.setDataPosition(0);
    EXPECT_EQ(0, r3.readInt32());
    EXPECT_EQ(4u, r3.dataSize());

    // Length 100 is refused with 1, so the null record does not matter here.
    EXPECT_EQ(1, s->Device_GetDetailSignalQuality(nullptr, 100));
    EXPECT_EQ(0, s->Device_StartGetTsData()) << "no poll thread after no initialisation";
    EXPECT_EQ(1, s->Device_StopGetTSData());
}

// Fills only the `len` bytes it may write but reports a whole image of 60000, as the port's
// contract allows.
int32_t bigCapture(char* buf, int32_t len) {
    memset(buf, 0x11, static_cast<size_t>(len));
    return 60000;
}

TEST(ServiceStub, OversizedScreenshotIsEmpty) {
    sp<TansyService> s = new TansyService();
    TansyService::setCapturePort(bigCapture);
    Parcel data, reply;
    ASSERT_EQ(NO_ERROR, s->transact(ITansyService::GET_FRAME_BUFFER, data, &reply, 0));
    reply.setDataPosition(0);
    // 60000 is more than the 51200-byte buffer, so the reply carries size 0 and no partial image.
    EXPECT_EQ(0, reply.readInt32());
    EXPECT_EQ(4u, reply.dataSize());
    // The port is set through a static method and outlives this service object, so it is cleared
    // for later tests.
    TansyService::setCapturePort(nullptr);
}

}  // namespace
