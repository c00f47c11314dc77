// Parcel wire rules and binder objects inside one process.
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

using namespace android;

namespace {

// The copy runs from the first byte to dataSize() whatever the position is, so it can be taken
// right after writing, when the position stands at the end.
std::vector<uint8_t> bytes(const Parcel& p) { return std::vector<uint8_t>(p.data(), p.data() + p.dataSize()); }

TEST(Parcel, WireLayoutOfPrimitives) {
    Parcel p;
    p.writeInt32(0x01020304);
    p.writeInt64(0x1112131415161718LL);
    p.writeFloat(1.0f);
    p.writeCString("ab");
    // Takes 12 bytes: 4 for the length, 4 for two UTF-16 units and 2 for the NUL make 10, padded
    // to the next multiple of 4. The whole parcel comes to 40 bytes.
    p.writeString16(String16("hi"));
    p.writeString8(String8("xyz"));
    const std::vector<uint8_t> expect = {
        0x04, 0x03, 0x02, 0x01,                          // int32, little endian
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // int64
        0x00, 0x00, 0x80, 0x3f,                          // float 1.0
        'a', 'b', 0, 0,                                  // cstring: bytes, NUL, pad to 4
        2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0,          // string16: length, UTF-16 + NUL, pad
        3, 0, 0, 0, 'x', 'y', 'z', 0,                    // string8: length, bytes + NUL
    };
    // The raw bytes are compared before any read, because a round trip alone would also pass if
    // writer and reader shared the same wrong layout. The int64 starts at offset 4, so values are
    // aligned to 4 bytes, not to their own size.
    EXPECT_EQ(bytes(p), expect);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 0x01020304);
    EXPECT_EQ(p.readInt64(), 0x1112131415161718LL);
    EXPECT_EQ(p.readFloat(), 1.0f);
    EXPECT_STREQ(p.readCString(), "ab");
    EXPECT_EQ(p.readString16(), String16("hi"));
    EXPECT_EQ(p.readString8(), String8("xyz"));
    // Nothing left over shows that the reads also stepped over the padding and the NULs.
    EXPECT_EQ(p.dataAvail(), 0u);
}

TEST(Parcel, RawBlocksArePaddedWithZeros) {
    // `padded` is n rounded up to a multiple of 4: 5 takes 8, 38401 takes 38404, and an empty
    // block takes no space.
    const struct {
        size_t n;
        size_t padded;
    } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {188, 188}, {38401, 38404}};
    for (auto c : cases) {
        SCOPED_TRACE(c.n);
        // A non-zero fill makes data distinguishable from the zero padding checked below.
        std::vector<uint8_t> in(c.n, 0xEE);
        Parcel p;
        ASSERT_EQ(p.write(in.data(), c.n), NO_ERROR);
        // The int marks where the next value lands: after a block of 5 it sits at offset 8 and the
        // size becomes 12.
        p.writeInt32(7);
        ASSERT_EQ(p.dataSize(), c.padded + 4);
        for (size_t i = c.n; i < c.padded; ++i) EXPECT_EQ(p.data()[i], 0);
        p.setDataPosition(0);
        std::vector<uint8_t> out(c.n);
        ASSERT_EQ(p.read(out.data(), c.n), NO_ERROR);
        EXPECT_EQ(out, in);
        EXPECT_EQ(p.readInt32(), 7);
    }
}

TEST(Parcel, ReadsPastTheEndFailWithoutSideEffects) {
    Parcel p;
    p.writeInt32(5);
    p.writeInt32(6);
    p.setDataPosition(4);
    uint8_t buf[8];
    // The pattern would show a failed read that had copied the 4 bytes still available.
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(p.read(buf, 8), NOT_ENOUGH_DATA);
    for (uint8_t b : buf) EXPECT_EQ(b, 0x55);
    EXPECT_EQ(p.dataPosition(), 4u);
    EXPECT_EQ(p.readInt32(), 6);
    // The form that returns a value gives 0 at the end, just like a stored zero; only the form
    // with a pointer tells the two apart through its status.
    EXPECT_EQ(p.readInt32(), 0);
    int32_t v = 9;
    EXPECT_EQ(p.readInt32(&v), NOT_ENOUGH_DATA);
    EXPECT_EQ(p.readInt64(), 0);
    EXPECT_EQ(p.readCString(), nullptr);
    EXPECT_EQ(p.readString16(), String16());
    EXPECT_EQ(p.dataPosition(), 8u);
    // An unterminated string is not read.
    Parcel q;
    q.writeInt32(0x41414141);
    q.setDataPosition(0);
    EXPECT_EQ(q.readCString(), nullptr);
    EXPECT_EQ(q.dataPosition(), 0u);
    // A string16 whose length runs past the end.
    Parcel s;
    // Claims 100 UTF-16 units while only 4 bytes follow. The length itself can be read, so the
    // position of 0 afterwards shows that a failed string read is undone as a whole.
    s.writeInt32(100);
    s.writeInt32(0x00410041);
    s.setDataPosition(0);
    String16 out;
    EXPECT_NE(s.readString16(&out), NO_ERROR);
    EXPECT_EQ(s.dataPosition(), 0u);
}

TEST(Parcel, SizePositionAndFree) {
    Parcel p;
    p.writeInt32(1);
    p.writeInt32(2);
    p.writeInt32(3);
    EXPECT_EQ(p.dataSize(), 12u);
    EXPECT_EQ(p.dataPosition(), 12u);
    p.setDataPosition(4);
    EXPECT_EQ(p.dataAvail(), 8u);
    p.writeInt32(20);
    EXPECT_EQ(p.dataSize(), 12u) << "overwriting does not grow";
    // The write at 4 moved the position to 8, so this cut drops the third int and leaves the
    // position exactly at the new end.
    p.setDataSize(8);
    EXPECT_EQ(p.dataPosition(), 8u);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 1);
    EXPECT_EQ(p.readInt32(), 20);
    EXPECT_EQ(p.readInt32(), 0);
    p.freeData();
    EXPECT_EQ(p.dataSize(), 0u);
    EXPECT_EQ(p.dataPosition(), 0u);
    // A null string16 reads back as empty.
    Parcel n;
    n.writeString16(nullptr, 0);
    n.setDataPosition(0);
    // Starts non-empty, so the final comparison proves that the read assigned to it.
    String16 s("x");
    EXPECT_EQ(n.readString16(&s), NO_ERROR);
    EXPECT_EQ(s, String16());
}

TEST(Parcel, InterfaceToken) {
    Parcel p;
    p.writeInterfaceToken(String16("com.zor.TansyService"));
    p.writeInt32(42);
    p.setDataPosition(0);
    EXPECT_FALSE(p.enforceInterface(String16("com.zor.Other")));
    // A mismatch must leave the token unread, or the second check on the same parcel would start
    // in the middle of it.
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_TRUE(p.enforceInterface(String16("com.zor.TansyService")));
    EXPECT_EQ(p.readInt32(), 42);
}

// A small interface written the way the system's interfaces are.
class IEcho : public IInterface {
public:
    DECLARE_META_INTERFACE(Echo)
    virtual int32_t twice(int32_t v) = 0;
    enum { TWICE = IBinder::FIRST_CALL_TRANSACTION };
};

class BpEcho : public BpInterface<IEcho> {
public:
    explicit BpEcho(const sp<IBinder>& impl) : BpInterface<IEcho>(impl) {}
    int32_t twice(int32_t v) override {
        // Neither this side nor BnEcho handles an interface token, so both must change together if
        // one is added. The reply is read in the order onTransact writes it; the pid after the
        // result stays unread here.
        Parcel d, r;
        d.writeInt32(v);
        remote()->transact(TWICE, d, &r);
        return r.readInt32();
    }
};

// Defines what DECLARE_META_INTERFACE declared. Its asInterface creates a BpEcho for a binder with
// no local interface, so that class has to be complete before this line.
IMPLEMENT_META_INTERFACE(Echo, "test.IEcho")

class BnEcho : public BnInterface<IEcho> {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == TWICE) {
            reply->writeInt32(twice(data.readInt32()));
            reply->writeInt32(IPCThreadState::self()->getCallingPid());
            return NO_ERROR;
        }
        return BBinder::onTransact(code, data, reply, flags);
    }
};

class Echo : public BnEcho {
public:
    int32_t twice(int32_t v) override { return 2 * v; }
};

class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {}
};

TEST(LocalBinder, AsInterfaceGivesTheLocalObject) {
    sp<Echo> echo = new Echo();
    sp<IBinder> binder = IInterface::asBinder(sp<IEcho>(echo));
    // Echo reaches IBinder and IEcho through different bases, whose addresses inside the object
    // can differ. The casts pick the right base before pointers are compared.
    EXPECT_EQ(binder.get(), static_cast<IBinder*>(echo.get()));
    EXPECT_EQ(IEcho::asInterface(binder).get(), static_cast<IEcho*>(echo.get()));
    EXPECT_EQ(IEcho::asInterface(nullptr), nullptr);
    EXPECT_EQ(binder->queryLocalInterface(String16("test.Other")), nullptr);
    EXPECT_EQ(binder->getInterfaceDescriptor(), String16("test.IEcho"));
    EXPECT_NE(binder->localBinder(), nullptr);
    EXPECT_EQ(binder->remoteBinder(), nullptr);
    EXPECT_EQ(IInterface::asBinder(sp<IEcho>()), nullptr);

    // A proxy built over a local binder still goes through transact.
    sp<IEcho> proxy = new BpEcho(binder);
    // 21 is packed by BpEcho, unpacked by BnEcho::onTransact, doubled by Echo::twice and read back
    // from the reply.
    EXPECT_EQ(proxy->twice(21), 42);

    Parcel d, r;
    d.writeInt32(5);
    ASSERT_EQ(binder->transact(IEcho::TWICE, d, &r), NO_ERROR);
    // Neither parcel is rewound by the test: the callee still reads the 5 from the start of d, and
    // the reply is ready to be read from its own start.
    EXPECT_EQ(r.readInt32(), 10);
    EXPECT_EQ(r.readInt32(), getpid()) << "a same-process caller is this process";
    Parcel none;
    EXPECT_EQ(binder->transact(0x1234, none, &r), UNKNOWN_TRANSACTION);
    EXPECT_EQ(binder->pingBinder(), NO_ERROR);
    // One-way calls without a reply parcel are fine too.
    EXPECT_EQ(binder->transact(IEcho::TWICE, d, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);

    sp<Recipient> rec = new Recipient();
    // A local object lives in the same process as whoever would watch it, so there is no remote
    // death to report and both calls are refused.
    EXPECT_EQ(binder->linkToDeath(rec), INVALID_OPERATION);
    EXPECT_EQ(binder->unlinkToDeath(rec), INVALID_OPERATION);
}

TEST(LocalBinder, StrongBindersInAParcel) {
    sp<IBinder> a = new Echo();
    Parcel p;
    p.writeInt32(1);
    p.writeStrongBinder(a);
    p.writeStrongBinder(nullptr);
    p.writeInt32(2);
    // The null binder fills 16 bytes like a real one but is not counted as an object.
    EXPECT_EQ(p.objectsCount(), 1u);
    EXPECT_EQ(p.dataSize(), 4u + 16 + 16 + 4);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 1);
    EXPECT_EQ(p.readStrongBinder(), a);
    EXPECT_EQ(p.readStrongBinder(), nullptr);
    EXPECT_EQ(p.readInt32(), 2);
    // Bytes that are not an object are never taken for one.
    p.setDataPosition(0);
    sp<IBinder> b;
    // Position 0 holds the plain int, so the read has to be refused by where objects were
    // recorded.
    EXPECT_EQ(p.readStrongBinder(&b), BAD_TYPE);
    EXPECT_EQ(b, nullptr);
    // Overwriting an object's bytes removes the object.
    p.setDataPosition(4);
    // Four bytes at offset 4 hit only the start of the first binder's 16, which is enough to drop
    // the whole object.
    p.writeInt32(0);
    EXPECT_EQ(p.objectsCount(), 0u);
    p.setDataPosition(4);
    EXPECT_EQ(p.readStrongBinder(&b), BAD_TYPE);
}

}  // namespace
