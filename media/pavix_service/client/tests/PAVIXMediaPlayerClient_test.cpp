/*
 * Exercises the client interface within one process, first by calling the client directly and then
 * through a proxy placed on the client's own binder, so that parcels are really written and read.
 * A recording listener stores each call, and the tests compare the records with what was sent.
 * Called directly, the client passes the handle through unchanged; over the wire it arrives as
 * null, except for data type 17, where it is a plain number. The records are read without waiting,
 * so the tests rely on the listener having run by the time a call returns.
 */
#include "IPAVIXMediaPlayerClient.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Trace/PAVIX_Trace.h"

using namespace android;

namespace {

// One recorded call. For notify, a, b and c are msg, ext1 and ext2; for data they are type, length
// and ext; for generic they are kind, a and b, and the fourth integer is kept in handle.
struct Call {
    std::string what;
    int a, b, c;
    void* handle;
    std::vector<uint8_t> bytes;
};

class Recorder : public PAVIXMediaPlayerListener {
public:
    // Guards calls while several threads deliver; the tests read the vector only after their
    // sender threads are joined.
    std::mutex m;
    std::vector<Call> calls;
    bool mixed = false;
    void notify(int msg, int ext1, int ext2, void* handle) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({"notify", msg, ext1, ext2, handle, {}});
    }
    void sendData(int msgType, int length, void* data, int ext, void* handle) override {
        // Copied because the block is only lent for the duration of the call: the stub's receive
        // buffer is used again for the next transaction.
        std::vector<uint8_t> b((uint8_t*)data, (uint8_t*)data + length);
        for (uint8_t x : b) mixed |= x != b[0];  // blocks are uniform when nothing interleaves
        std::lock_guard<std::mutex> g(m);
        calls.push_back({"data", msgType, length, ext, handle, std::move(b)});
    }
    void genericCallback(int kind, int a, int b, int c) override {
        std::lock_guard<std::mutex> g(m);
        // The record has three integers, so c travels in the pointer field; the wire test reads it
        // back there as 4.
        calls.push_back({"generic", kind, a, b, (void*)(intptr_t)c, {}});
    }
};

TEST(PavixClient, InProcessClientForwardsToItsListener) {
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    client->notify(1, 2, 3, nullptr);  // no listener yet: nothing, no failure
    sp<Recorder> rec = new Recorder;
    client->setJNIListener(rec);
    client->setJNIListener(nullptr);  // ignored: the earlier listener stays
    int h;
    client->notify(13, 320, 240, &h);
    uint8_t d[3] = {1, 2, 3};
    client->sendData(54, 3, d, 77, &h);
    client->genericCallback(4, 5, 6, 7);
    ASSERT_EQ(rec->calls.size(), 3u);
    EXPECT_EQ(rec->calls[0].a, 13);
    EXPECT_EQ(rec->calls[0].handle, &h);  // in-process the handle is passed as it is
    EXPECT_EQ(rec->calls[1].bytes, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(rec->calls[1].c, 77);
    EXPECT_EQ(rec->calls[2].what, "generic");
    // For a binder living in the same process asInterface returns the object itself rather than a
    // proxy, so such calls skip the parcels.
    EXPECT_EQ(IPAVIXMediaPlayerClient::asInterface(IInterface::asBinder(client)).get(),
              static_cast<IPAVIXMediaPlayerClient*>(client.get()));
    EXPECT_EQ(IPAVIXMediaPlayerClient::asInterface(nullptr), nullptr);
}

class PavixClientWire : public ::testing::Test {
protected:
    sp<PAVIXMediaPlayerClient> stub = new PAVIXMediaPlayerClient;
    sp<Recorder> rec = new Recorder;
    // SetUp constructs the proxy explicitly, since asInterface on this local binder would return
    // the stub and nothing would be marshalled.
    sp<IPAVIXMediaPlayerClient> proxy;
    void SetUp() override {
        PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
        stub->setJNIListener(rec);
        // The proxy marshals into parcels; the stub unmarshals them as a binder thread would.
        proxy = new BpPAVIXMediaPlayerClient(IInterface::asBinder(stub));
    }
};

TEST_F(PavixClientWire, CallsCrossTheWireAndHandlesAreNeutralised) {
    int h;
    proxy->notify(19, 1, 0, &h);
    std::vector<uint8_t> asc = {0x11, 0x90};
    proxy->sendData(53, 2, asc.data(), 0, &h);
    int words[2] = {7, 8};
    proxy->sendData(17, 8, words, 3, (void*)(intptr_t)1);
    proxy->genericCallback(1, 2, 3, 4);
    ASSERT_EQ(rec->calls.size(), 4u);
    EXPECT_EQ(rec->calls[0].what, "notify");
    EXPECT_EQ(rec->calls[0].a, 19);
    EXPECT_EQ(rec->calls[0].b, 1);
    EXPECT_EQ(rec->calls[0].handle, nullptr);  // never another process's JNIEnv*
    EXPECT_EQ(rec->calls[1].bytes, asc);
    EXPECT_EQ(rec->calls[1].handle, nullptr);
    EXPECT_EQ(rec->calls[2].a, 17);
    EXPECT_EQ(rec->calls[2].c, 3);
    EXPECT_EQ(rec->calls[2].handle, (void*)(intptr_t)1);  // data 17 carries the transcoder's integer
    EXPECT_EQ(rec->calls[2].bytes.size(), 8u);
    EXPECT_EQ(rec->calls[3].what, "generic");
    EXPECT_EQ(rec->calls[3].handle, (void*)(intptr_t)4);
}

// Two kinds of bad length: a block above the limit is still delivered, cut to the limit, while a
// parcel holding less than it announces is not delivered at all.
TEST_F(PavixClientWire, OverLongBlockIsCutAndShortParcelDropped) {
    std::vector<uint8_t> big(307202, 0x5A);
    proxy->sendData(66, (int)big.size(), big.data(), 9, nullptr);
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0].b, 307201);
    EXPECT_EQ(rec->calls[0].bytes.size(), 307201u);

    Parcel p;  // announces 100 bytes, carries 8
    p.writeInt32(66);
    p.writeInt32(0);
    p.writeInt32(0);
    // The fourth integer is the announced length; the two integers after it are the only payload.
    p.writeInt32(100);
    p.writeInt32(1);
    p.writeInt32(2);
    IInterface::asBinder(stub)->transact(IPAVIXMediaPlayerClient::SEND_DATA, p, nullptr, IBinder::FLAG_ONEWAY);
    Parcel n;  // a notify with three of its four integers
    n.writeInt32(1);
    n.writeInt32(2);
    n.writeInt32(3);
    IInterface::asBinder(stub)->transact(IPAVIXMediaPlayerClient::NOTIFY, n, nullptr, IBinder::FLAG_ONEWAY);
    // Still the one call from the oversized block: neither short parcel reached the listener.
    EXPECT_EQ(rec->calls.size(), 1u);
}

TEST_F(PavixClientWire, ConcurrentBlocksDoNotInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Each thread has its own fill value, 1 to 4, so bytes from two threads in one block
            // would set mixed in the recorder.
            std::vector<uint8_t> block(20000, (uint8_t)(t + 1));
            for (int i = 0; i < 50; i++) proxy->sendData(66, (int)block.size(), block.data(), i, nullptr);
        });
    for (auto& th : threads) th.join();
    // 4 threads times 50 blocks: none may be lost or merged.
    EXPECT_EQ(rec->calls.size(), 200u);
    EXPECT_FALSE(rec->mixed);
}

}  // namespace
