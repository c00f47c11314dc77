// Binder across real processes: a servicemanager and test services run as their own programs.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "TestProtocol.h"
#include "test_wait.h"

using namespace android;
using namespace bindertest;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";

// The processes shared by the tests and the directory of their sockets, filled in once by
// Environment::SetUp. A test that stops or freezes a process spawns one of its own, so these three
// run until TearDown.
struct World {
    std::string dir;
    pid_t sm = -1;
    pid_t s1 = -1;
    pid_t s2 = -1;
};
World* gWorld = nullptr;

// Polls the name table of another process, bounded; with `other`, until the name names another object.
sp<IBinder> waitForService(const char* name, int timeoutMs = 60000, const sp<IBinder>& other = nullptr) {
    // Only the sleeps are counted, not the time the lookups take, so the real limit lies somewhat
    // above timeoutMs. At the default of 60000 that makes 6000 lookups.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        sp<IBinder> b = defaultServiceManager()->checkService(String16(name));
        if (b != nullptr && b != other) return b;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

class Environment : public ::testing::Environment {
public:
    // The order matters. The directory variable must be set before the first spawn, because the
    // children inherit it, and the service manager must accept connections before the two services
    // start. SetUp ends once both names can be looked up, which is why s1() can be used without
    // waiting.
    void SetUp() override {
        gWorld = new World();
        char tmpl[] = "/tmp/tbi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        gWorld->dir = tmpl;
        setenv("TANSY_BINDER_DIR", tmpl, 1);
        gWorld->sm = spawn({kBin + "servicemanager", "--dir", gWorld->dir});
        ASSERT_TRUE(waitForPath(gWorld->dir + "/servicemanager", 60000));
        gWorld->s1 = spawn({kBin + "binder_test_peer", "test.s1"});
        gWorld->s2 = spawn({kBin + "binder_test_peer", "test.s2"});
        ASSERT_NE(waitForService("test.s1"), nullptr);
        ASSERT_NE(waitForService("test.s2"), nullptr);
    }
    void TearDown() override {
        // The services go first, by the default SIGKILL, while the service manager is still there.
        // It gets SIGTERM, on which it removes its own socket.
        stop(gWorld->s1);
        stop(gWorld->s2);
        stop(gWorld->sm, SIGTERM);
        std::string cmd = "rm -rf '" + gWorld->dir + "'";
        // A directory that cannot be removed changes no test result.
        if (system(cmd.c_str()) != 0) {
        }
    }
};
// The initialiser runs before main, so the environment is registered before googletest starts the
// tests. Googletest owns the object and deletes it; the pointer here exists to give the
// registration a place at namespace scope.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new Environment());

// A callback object living in the test process.
class Recorder : public BBinder {
public:
    explicit Recorder(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~Recorder() override {
        if (mDestroyed) {
            // The flag is set under a static lock because the object's own mutex and condition
            // variable end with it, while a test may still be waiting. Holding gLock also means
            // that a waiter cannot miss the notification between checking the flag and going to
            // sleep.
            std::lock_guard<std::mutex> l(gLock);
            *mDestroyed = true;
            gCv.notify_all();
        }
    }
    // True once the numbers 0 to n - 1 have come in order: after 0 to 9999, mNext is 10000 and
    // waitSeq(10000) succeeds. A number out of order ends the wait at once with false instead of
    // letting it run into the timeout.
    bool waitSeq(int32_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mLock);
        return mCv.wait_for(l, timeout, [&] { return mNext >= n || mDisorder; }) && !mDisorder;
    }
    int32_t next() {
        std::lock_guard<std::mutex> l(mLock);
        return mNext;
    }
    bool ranOnMainThread() const { return mOnMain; }

    static std::mutex gLock;
    static std::condition_variable gCv;
    static std::thread::id gMainThread;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == kSeq) {
            int32_t seq = data.readInt32();
            std::lock_guard<std::mutex> l(mLock);
            // The expected number is the one after the last received. With 0 and 1 in, mNext is 2;
            // if 3 comes next, mDisorder is set and mNext becomes 4. The flag is not cleared
            // again, so a later run in proper order does not hide the gap.
            if (seq != mNext) mDisorder = true;
            mNext = seq + 1;
            if (std::this_thread::get_id() == gMainThread) mOnMain = true;
            mCv.notify_all();
            return NO_ERROR;
        }
        if (code == kWhoCalls) {
            reply->writeInt32(IPCThreadState::self()->getCallingPid());
            return NO_ERROR;
        }
        return BBinder::onTransact(code, data, reply, flags);
    }

private:
    // Owned by the test, which must keep it alive until the destructor has run; null when the test
    // does not watch the object's end.
    std::atomic<bool>* mDestroyed;
    std::mutex mLock;
    std::condition_variable mCv;
    int32_t mNext = 0;
    bool mDisorder = false;
    bool mOnMain = false;
};
std::mutex Recorder::gLock;
std::condition_variable Recorder::gCv;
// Static initialisation of the test program runs on its main thread, so this is the id that
// onTransact compares with to notice a callback delivered there.
std::thread::id Recorder::gMainThread = std::this_thread::get_id();

// Asks for the name afresh on each call. While a test holds the proxy, a further lookup gives the
// same one, so pointers may be compared.
sp<IBinder> s1() { return defaultServiceManager()->checkService(String16("test.s1")); }

// Counts death notices. Since wait() tests the count before sleeping, a notice that came earlier
// is not lost. The members are public because tests compare mWho with their proxy and check that
// an unlinked recipient's count stays 0.
class DeathWatch : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> l(mLock);
        // Takes the bare address without gaining a reference: it serves for comparison with a
        // proxy the test still holds and must not be dereferenced.
        mWho = who.unsafe_get();
        ++mCount;
        mCv.notify_all();
    }
    bool wait(std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> l(mLock);
        return mCv.wait_for(l, t, [&] { return mCount > 0; });
    }
    std::mutex mLock;
    std::condition_variable mCv;
    IBinder* mWho = nullptr;
    int mCount = 0;
};

TEST(BinderIpc, ValuesAndPaddedBlocksRoundTrip) {
    sp<IBinder> s = s1();
    ASSERT_NE(s, nullptr);
    // A proxy, not a local object: the values below really cross a process boundary.
    ASSERT_NE(s->remoteBinder(), nullptr);
    // The sizes 0 to 5 lie around the four-byte padding: a block of 5 takes 8 bytes in the parcel,
    // one of 4 takes 4. The largest, 512 KiB, is half of kMaxTransactionSize, so the request and
    // the reply both stay below the limit with their other fields.
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 188u, 8192u, 38400u, 512u * 1024}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> block(n);
        // The bytes run 1, 8, 15 and so on. As 7 is odd, the pattern goes through 256 different
        // values before it repeats, so a block that arrives shifted or with pieces swapped by a
        // few bytes fails the comparison.
        for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
        Parcel d, r;
        d.writeInt32(-123456);
        d.writeInt64(0x123456789abcdefLL);
        d.writeFloat(1.5f);
        d.writeDouble(-2.25);
        d.writeCString("hello");
        d.writeString16(String16("com.zor.TansyService"));
        d.writeString8(String8("ünï"));
        d.writeInt32(static_cast<int32_t>(n));
        d.write(block.data(), n);
        ASSERT_EQ(s->transact(kEcho, d, &r), NO_ERROR);
        EXPECT_EQ(r.readInt32(), -123456);
        EXPECT_EQ(r.readInt64(), 0x123456789abcdefLL);
        EXPECT_EQ(r.readFloat(), 1.5f);
        EXPECT_EQ(r.readDouble(), -2.25);
        EXPECT_STREQ(r.readCString(), "hello");
        EXPECT_EQ(r.readString16(), String16("com.zor.TansyService"));
        EXPECT_EQ(r.readString8(), String8("ünï"));
        EXPECT_EQ(r.readInt32(), static_cast<int32_t>(n));
        std::vector<uint8_t> back(n);
        ASSERT_EQ(r.read(back.data(), n), NO_ERROR);
        EXPECT_EQ(back, block);
        // The service saw exactly the bytes we wrote: the block padded to 4.
        EXPECT_EQ(r.readInt32(), static_cast<int32_t>(d.dataSize()));
        EXPECT_EQ(d.dataSize() % 4, 0u);
        // Reading the block must have skipped its padding as well: otherwise the size behind it
        // would be misread and bytes would remain here.
        EXPECT_EQ(r.dataAvail(), 0u);
    }
}

TEST(BinderIpc, StrongBinderComesBackAsTheOriginalObject) {
    sp<IBinder> s = s1();
    sp<IBinder> mine = new Recorder();
    Parcel d, r;
    d.writeStrongBinder(mine);
    d.writeStrongBinder(nullptr);
    ASSERT_EQ(s->transact(kBinderEcho, d, &r), NO_ERROR);
    // An object's table entry names its owner and the owner's handle. When the reply names this
    // process, the entry must resolve to the exported object itself, not to a proxy for it.
    EXPECT_EQ(r.readStrongBinder(), mine);
    EXPECT_EQ(r.readInt32(), 1);
    EXPECT_EQ(r.readInt32(), 0) << "the service must see a proxy, not a local object";

    Parcel d2, r2;
    d2.writeStrongBinder(nullptr);
    ASSERT_EQ(s->transact(kBinderEcho, d2, &r2), NO_ERROR);
    EXPECT_EQ(r2.readStrongBinder(), nullptr);
    EXPECT_EQ(r2.readInt32(), 0);

    // One remote object, one proxy.
    EXPECT_EQ(s1().get(), s.get());
    // A proxy of the service passed to the service comes back to us as the same proxy.
    Parcel d3, r3;
    d3.writeStrongBinder(s);
    ASSERT_EQ(s->transact(kBinderEcho, d3, &r3), NO_ERROR);
    EXPECT_EQ(r3.readStrongBinder().get(), s.get());
    // Skips the non-null flag; the next value says whether the object was local to the service.
    r3.readInt32();
    EXPECT_EQ(r3.readInt32(), 1) << "the service must get its own local object back";
}

TEST(BinderIpc, BinderPassedToAThirdProcessStillReachesItsOwner) {
    sp<IBinder> mine = new Recorder();
    Parcel d, r;
    d.writeStrongBinder(mine);
    d.writeString16(String16("test.s2"));
    // The object makes two hops: s1 receives a proxy for it and passes that to s2 through kCallX,
    // and s2 calls the object here. This thread is still waiting for s1's reply then, so another
    // thread of this process has to serve the call from s2.
    ASSERT_EQ(s1()->transact(kForward, d, &r), NO_ERROR);
    // The first value is what the Recorder answered to kWhoCalls: the calling pid it saw. Had s1
    // relayed the call instead of passing the reference on, this would be the pid of s1.
    EXPECT_EQ(r.readInt32(), gWorld->s2) << "our object was called by the third process";
    EXPECT_EQ(r.readStrongBinder(), mine);
}

TEST(BinderIpc, CallingIdentityIsThePeers) {
    Parcel d, r;
    ASSERT_EQ(s1()->transact(kWho, d, &r), NO_ERROR);
    EXPECT_EQ(r.readInt32(), getpid());
    EXPECT_EQ(r.readInt32(), static_cast<int32_t>(getuid()));
    // execve keeps the pid that fork returned, so the service's own getpid() must equal what spawn
    // gave back.
    EXPECT_EQ(r.readInt32(), gWorld->s1);
    // Outside a remote call this thread's caller is this process.
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
}

TEST(BinderIpc, OneWayCallbacksArriveInOrderOnBinderThreads) {
    sp<Recorder> cb = new Recorder();
    Parcel d, r;
    d.writeStrongBinder(sp<IBinder>(cb));
    d.writeInt32(10000);
    d.writeInt32(64);
    // The reply comes over this thread's call channel while the callbacks come over the event
    // connection, so the reply may be here before the callbacks have run. That is why the test
    // goes on to wait for the sequence.
    ASSERT_EQ(s1()->transact(kCallback, d, &r), NO_ERROR);
    EXPECT_EQ(r.readInt32(), NO_ERROR);
    EXPECT_TRUE(cb->waitSeq(10000, 60s)) << "got " << cb->next();
    // waitSeq would also accept a higher number; the exact comparison rules out surplus callbacks
    // seen by then.
    EXPECT_EQ(cb->next(), 10000);
    EXPECT_FALSE(cb->ranOnMainThread());
    // Big chunks, as the tuner sends them: the bounded queue makes the sender retry, never block.
    sp<Recorder> cb2 = new Recorder();
    Parcel d2, r2;
    d2.writeStrongBinder(sp<IBinder>(cb2));
    d2.writeInt32(300);
    // 300 chunks of 38,400 bytes are 11,520,000 bytes, about eleven times kAsyncWindow. The
    // service can send them all only if this process keeps acknowledging what it has run.
    d2.writeInt32(38400);
    ASSERT_EQ(s1()->transact(kCallback, d2, &r2), NO_ERROR);
    EXPECT_EQ(r2.readInt32(), NO_ERROR);
    EXPECT_TRUE(cb2->waitSeq(300, 60s)) << "got " << cb2->next();
}

// A one-way call that transact() accepted arrives even when its sender ends right after it. The
// sender and the receiver share one CPU that other processes keep busy, so the sender's socket
// fills and its own I/O thread is seldom scheduled before it exits.
TEST(BinderIpc, OneWayCallsOfASenderThatEndsAtOnceAllArrive) {
    const int cpu = lastAllowedCpu();
    std::vector<pid_t> hogs;
    for (int i = 0; i < 3; ++i) hogs.push_back(spawnHog(cpu));
    pid_t sinkPid = spawn({kBin + "binder_test_peer", "test.sink", "--cpu", std::to_string(cpu)});
    sp<IBinder> sink = waitForService("test.sink");
    ASSERT_NE(sink, nullptr);
    // A failed call gives -1, which is below any expected count, so the polling below goes on
    // instead of ending on an error.
    auto received = [&] {
        Parcel d, r;
        return sink->transact(kReceived, d, &r) == NO_ERROR ? r.readInt64() : -1;
    };
    // 366 times 8192 is 2,998,272 bytes a round, or 23,986,176 over the eight rounds. That is well
    // above kAsyncWindow, so the sender must get acknowledgements while it is still sending.
    const long count = 366, bytes = 8192;  // about 3 MB, in chunks of the tuner's size
    int64_t want = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        pid_t sender = spawn({kBin + "binder_test_peer", "--blast", "test.sink", std::to_string(count),
                              std::to_string(bytes), "--cpu", std::to_string(cpu)});
        // The sender has ended and been reaped before anything is counted, so its own threads can
        // no longer push out what it had left queued. What arrives from here on was already in the
        // kernel or with the sink.
        ASSERT_EQ(waitExit(sender, 120000), 0);
        // The sink's count runs on from round to round, so the expected total does too. After a
        // loss, later rounds could not reach it either, and the loop stops.
        want += count * bytes;
        int64_t got = 0;
        EXPECT_TRUE(testwait::until([&] { return (got = received()) >= want; }, 60000)) << got << " of " << want << " bytes";
        if (got != want) break;
    }
    for (pid_t h : hogs) stop(h);
    stop(sinkPid);
}

// A receiver that reads nothing (here: stopped) holds a sender's one-way call only for a while;
// then calls are queued as they come until the window is full, and all that was accepted arrives
// once it reads again.
TEST(BinderIpc, OneWayCallsToAReceiverThatReadsNothingWaitOnlyAWhile) {
    pid_t pid = spawn({kBin + "binder_test_peer", "test.stopped"});
    sp<IBinder> sink = waitForService("test.stopped");
    ASSERT_NE(sink, nullptr);
    auto received = [&] {
        Parcel d, r;
        return sink->transact(kReceived, d, &r) == NO_ERROR ? r.readInt64() : -1;
    };
    // Makes sure that the count starts from 0 before the process is frozen. Between SIGSTOP and
    // SIGCONT no two-way call may be made to it, as nobody there could answer.
    ASSERT_EQ(received(), 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const int32_t bytes = 64 * 1024;
    std::vector<uint8_t> payload(bytes, 1);
    int64_t accepted = 0;
    status_t st = NO_ERROR;
    // 64 calls of 64 KiB would be 4 MiB, four times kAsyncWindow, so the window has to refuse one
    // well before the loop runs out.
    for (int i = 0; i < 64; ++i) {
        Parcel d;
        d.writeInt32(bytes);
        d.write(payload.data(), payload.size());
        // Once the socket is full, a call may wait up to kHandOverWaitMs, 10 seconds, for the peer
        // to read. The connection then counts as stalled and further calls are queued without
        // waiting; otherwise the remaining calls could take 10 seconds apiece.
        st = sink->transact(kSink, d, nullptr, IBinder::FLAG_ONEWAY);
        if (st != NO_ERROR) break;
        accepted += bytes;
    }
    EXPECT_EQ(st, FAILED_TRANSACTION) << "the window fills";
    // Eight calls are 512 KiB, half the window: a sender refused as soon as the peer stops reading
    // would not get this far.
    EXPECT_GE(accepted, 8 * bytes);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    int64_t got = 0;
    // Waits for equality, so the test fails on accepted bytes that were lost and equally on bytes
    // of the refused call that arrived after all.
    EXPECT_TRUE(testwait::until([&] { return (got = received()) == accepted; }, 60000)) << got << " of " << accepted;
    stop(pid);
}

TEST(BinderIpc, RemoteReferenceKeepsObjectAliveUntilReleased) {
    std::atomic<bool> destroyed{false};
    {
        // The inner scope drops this side's own references, the pointer and the parcel, once the
        // service has taken the object. From then on only the reference counted for the service
        // keeps it alive.
        sp<IBinder> mine = new Recorder(&destroyed);
        Parcel d, r;
        d.writeStrongBinder(mine);
        ASSERT_EQ(s1()->transact(kHold, d, &r), NO_ERROR);
    }
    Parcel d, r;
    // One more round trip before looking at the flag gives a release sent too early some time to
    // arrive.
    ASSERT_EQ(s1()->transact(kWho, d, &r), NO_ERROR);
    EXPECT_FALSE(destroyed) << "the service still holds it";
    ASSERT_EQ(s1()->transact(kDrop, d, &r), NO_ERROR);
    std::unique_lock<std::mutex> l(Recorder::gLock);
    // The release travels over the event connection and may come after the reply to kDrop, so the
    // end of the object is awaited, not expected at once. If it is already gone, the predicate is
    // true and the wait returns immediately.
    EXPECT_TRUE(Recorder::gCv.wait_for(l, 60s, [&] { return destroyed.load(); }));
}

TEST(BinderIpc, ReferenceHandedOnByAThirdProcessKeepsObjectAlive) {
    std::atomic<bool> destroyed{false};
    sp<IServiceManager> sm = defaultServiceManager();
    {
        sp<IBinder> mine = new Recorder(&destroyed);
        // After this scope the service manager's entry is the one thing that refers to the object.
        ASSERT_EQ(sm->addService(String16("test.held"), mine), NO_ERROR);
    }
    // The service manager hands its reference on to the service, which keeps it.
    Parcel d, r;
    d.writeString16(String16("test.held"));
    // s1 looks the name up and keeps what it finds. The service manager is not the owner, so
    // before handing the proxy on it sends this process an ACQUIRE naming s1 as a new holder.
    ASSERT_EQ(s1()->transact(kHoldService, d, &r), NO_ERROR);
    EXPECT_EQ(r.readInt32(), 1);
    // The service manager lets go of it; its release comes before its reply.
    sp<IBinder> other = new Recorder();
    // Replacing the entry takes away the service manager's reference. If the ACQUIRE for s1 had
    // not been counted, that release could take the last reference and destroy the object while s1
    // still holds it.
    ASSERT_EQ(sm->addService(String16("test.held"), other), NO_ERROR);
    EXPECT_EQ(sm->checkService(String16("test.held")), other);
    EXPECT_FALSE(destroyed) << "the service still holds it";
    Parcel d2, r2;
    ASSERT_EQ(s1()->transact(kDrop, d2, &r2), NO_ERROR);
    std::unique_lock<std::mutex> l(Recorder::gLock);
    EXPECT_TRUE(Recorder::gCv.wait_for(l, 60s, [&] { return destroyed.load(); }));
}

TEST(BinderIpc, ClientStartedBeforeTheServiceManagerFindsTheServiceLater) {
    char tmpl[] = "/tmp/tbl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The second argument replaces the directory inherited from SetUp, so this client looks in an
    // empty one and does not meet the shared service manager.
    pid_t client = spawn({kBin + "binder_test_peer", "--wait-for", "test.later"}, tmpl);
    // -1 means still running after about 100 ms. A client that gave up at the first failed lookup
    // would have returned an exit status by now.
    EXPECT_EQ(waitExit(client, 100), -1) << "no service manager yet: the client keeps asking";
    pid_t sm = spawn({kBin + "servicemanager", "--dir", tmpl}, tmpl);
    ASSERT_TRUE(waitForPath(std::string(tmpl) + "/servicemanager", 60000));
    pid_t service = spawn({kBin + "binder_test_peer", "test.later"}, tmpl);
    // The client has been running since before the service manager existed, so it must pick up
    // both the new socket and the later registration. Status 0 is its word that it found the name.
    EXPECT_EQ(waitExit(client, 60000), 0);
    stop(client);
    stop(service);
    stop(sm, SIGTERM);
    EXPECT_EQ(access((std::string(tmpl) + "/servicemanager").c_str(), F_OK), -1)
        << "the service manager removes its socket on SIGTERM";
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(BinderIpc, OneWayQueueFullFailsAtOnceAndRecovers) {
    // A separate service: its one-way calls block until released.
    pid_t pid = spawn({kBin + "binder_test_peer", "test.slow"});
    sp<IBinder> slow = waitForService("test.slow");
    ASSERT_NE(slow, nullptr);
    std::vector<uint8_t> chunk(64 * 1024, 7);
    int accepted = 0;
    status_t st = NO_ERROR;
    // One-way calls to one object run one at a time. The first kSlow blocks, the others queue up
    // behind it in the service, and their bytes stay charged to the window because none has
    // finished.
    for (int i = 0; i < 100; ++i) {
        Parcel d;
        d.write(chunk.data(), chunk.size());
        st = slow->transact(kSlow, d, nullptr, IBinder::FLAG_ONEWAY);
        if (st != NO_ERROR) break;
        ++accepted;
    }
    EXPECT_EQ(st, FAILED_TRANSACTION);
    // Sixteen chunks of 65,536 bytes are exactly kAsyncWindow; the bounds 8 and 17 leave some
    // slack on either side of that.
    EXPECT_GE(accepted, 8);
    EXPECT_LE(accepted, 17) << "about 1 MiB may be in flight";
    Parcel d, r;
    // A two-way call goes over this thread's own channel and is not charged to the one-way window,
    // so it can release the service although the window is full.
    ASSERT_EQ(slow->transact(kReleaseSlow, d, &r), NO_ERROR) << "two-way calls still get through";
    // Once the receiver has run the queued calls, the window opens again.
    bool sent = false;
    // Room comes back with the kFrameAsyncDone frames, sent after calls have run, so the first
    // attempts may still be refused. 6000 attempts 10 ms apart allow about a minute.
    for (int i = 0; i < 6000 && !sent; ++i) {
        Parcel d2;
        d2.write(chunk.data(), chunk.size());
        sent = slow->transact(kSlow, d2, nullptr, IBinder::FLAG_ONEWAY) == NO_ERROR;
        if (!sent) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sent);
    stop(pid);
}

// Every thread waits for its own replies on its own channel: replies never cross.
TEST(BinderIpc, TwoWayCallsFromManyThreadsGetTheirOwnReplies) {
    sp<IBinder> targets[] = {s1(), defaultServiceManager()->checkService(String16("test.s2"))};
    ASSERT_NE(targets[0], nullptr);
    ASSERT_NE(targets[1], nullptr);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The value is unique to the thread and the round: thread 3 in round 12 sends
                // 300012. With i below 300 the ranges of two threads cannot overlap, so a reply
                // meant for another call is recognised.
                const int32_t v = t * 100000 + i;
                // Blocks of 0 to 6000 bytes make neighbouring replies differ in length, so reading
                // one reply with another's boundaries would show up too.
                std::vector<uint8_t> block(static_cast<size_t>(i % 7) * 1000, static_cast<uint8_t>(t));
                Parcel d, r;
                d.writeInt32(v);
                d.writeInt64(-v);
                d.writeFloat(0);
                d.writeDouble(0);
                d.writeCString("");
                d.writeString16(String16());
                d.writeString8(String8());
                d.writeInt32(static_cast<int32_t>(block.size()));
                d.write(block.data(), block.size());
                // kEcho reads all the fields in a fixed order, so they are filled in although two
                // are checked. The target alternates by round, and neighbouring threads start on
                // different ones, so each thread uses a channel to both services.
                if (targets[(t + i) % 2]->transact(kEcho, d, &r) != NO_ERROR) {
                    ++failed;
                    continue;
                }
                if (r.readInt32() != v || r.readInt64() != -v) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

TEST(BinderIpc, CallWaitingOnAProcessThatDiesEndsWithDeadObject) {
    pid_t pid = spawn({kBin + "binder_test_peer", "test.doomed"});
    sp<IBinder> b = waitForService("test.doomed");
    ASSERT_NE(b, nullptr);
    std::atomic<status_t> result{NO_ERROR};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        Parcel d, r;
        // Sent without FLAG_ONEWAY, so this thread waits on its channel for a reply that cannot
        // come: nobody sends kReleaseSlow.
        result = b->transact(kSlow, d, &r);  // never released
        returned = true;
    });
    sp<DeathWatch> watch = new DeathWatch();
    ASSERT_EQ(b->linkToDeath(watch), NO_ERROR);
    {
        Parcel d, r;
        // Answered non-zero once kSlow has begun in the service. Without this step the process
        // might be killed before the call reached it, and the test would cover a failed send
        // instead of an interrupted wait.
        ASSERT_EQ(b->transact(kSlowEntered, d, &r), NO_ERROR);
        ASSERT_NE(r.readInt32(), 0) << "the slow call never began";
    }
    EXPECT_FALSE(returned);
    stop(pid);
    // The join comes before the result is looked at. It returns only because the end of the
    // channel wakes the waiting caller.
    caller.join();
    EXPECT_EQ(result, DEAD_OBJECT);
    EXPECT_TRUE(watch->wait(60s));
    EXPECT_FALSE(b->isBinderAlive());
    Parcel d, r;
    // The proxy belongs to the process that died, so later calls on it fail as well.
    EXPECT_EQ(b->transact(kWho, d, &r), DEAD_OBJECT);
}

// A process serves calls on its pool threads (at most the limit) and on the thread that joined
// the pool: the seventh call waits for one of them.
TEST(BinderIpc, ThreadPoolLimitBoundsCallsRunningAtOnce) {
    pid_t pid = spawn({kBin + "binder_test_peer", "test.narrow", "--max-threads", "2"});
    sp<IBinder> b = waitForService("test.narrow");
    ASSERT_NE(b, nullptr);
    // Starts at -1, so a call that failed is caught by the lower bound below. The vector is not
    // resized while the callers run and each thread writes its own element, so no lock is needed.
    std::vector<int32_t> most(6, -1);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < most.size(); ++i) {
        callers.emplace_back([&, i] {
            Parcel d, r;
            d.writeInt32(static_cast<int32_t>(most.size()));
            // The gate opens when six calls are inside, but three threads can serve at a time. The
            // first three therefore wait out the 1500 ms and report 3, then the other three do the
            // same: about 3 seconds in total.
            d.writeInt32(1500);  // the gate never opens when the limit holds
            if (b->transact(kGate, d, &r) == NO_ERROR) most[i] = r.readInt32();
        });
    }
    for (auto& c : callers) c.join();
    for (int32_t m : most) {
        EXPECT_GE(m, 1) << "every call is answered";
        EXPECT_LE(m, 3) << "two pool threads and the joined one";
    }
    stop(pid);
}

TEST(BinderIpc, OversizedTransactionsAreRefusedCleanly) {
    sp<IBinder> s = s1();
    // Twice kMaxTransactionSize, so the request is over the limit whatever the other fields take.
    std::vector<uint8_t> big(2 * 1024 * 1024, 3);
    Parcel d, r;
    d.writeInt32(0);
    d.write(big.data(), big.size());
    EXPECT_EQ(s->transact(kEcho, d, &r), FAILED_TRANSACTION);
    EXPECT_EQ(s->transact(kEcho, d, nullptr, IBinder::FLAG_ONEWAY), FAILED_TRANSACTION);
    Parcel d2, r2;
    d2.writeInt32(2 * 1024 * 1024);
    // Here the request is a few bytes and the reply is too big. The caller must still get an
    // answer with an error status instead of waiting for a reply that was never sent.
    EXPECT_EQ(s->transact(kBigReply, d2, &r2), FAILED_TRANSACTION) << "an oversized reply fails too";
    Parcel d3, r3;
    // An ordinary call right afterwards shows that the refusals left the service and this thread's
    // channel to it usable.
    ASSERT_EQ(s->transact(kWho, d3, &r3), NO_ERROR);
    EXPECT_EQ(r3.readInt32(), getpid());
}

TEST(BinderIpc, GarbageFromAPeerClosesOnlyThatConnection) {
    const std::string ep = endpointOf(gWorld->dir, gWorld->s1);
    ASSERT_FALSE(ep.empty());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Builds a frame header by hand at the offsets of FrameHeader: magic 0, type 4, version 6,
    // length 8, flags 16, handle 32. The other fields stay 0. A change to that struct has to be
    // repeated here and in the last test.
    auto header = [](uint16_t type, uint32_t len, uint64_t handle) {
        std::vector<uint8_t> h(40, 0);
        uint32_t magic = 0x314e4254;
        uint16_t version = 1;
        memcpy(&h[0], &magic, 4);
        memcpy(&h[4], &type, 2);
        memcpy(&h[6], &version, 2);
        memcpy(&h[8], &len, 4);
        memcpy(&h[32], &handle, 8);
        return h;
    };
    // Has the form of an endpoint name, with this process's real pid. The hello is thus meant to
    // be accepted, and the frame behind it is what gets the connection closed.
    std::string token = "p" + std::to_string(getpid()) + "-1";
    std::vector<uint8_t> hello = header(1, static_cast<uint32_t>(token.size()), 0);
    hello.insert(hello.end(), token.begin(), token.end());
    // A transaction whose object table names an object the service never handed out.
    std::vector<uint8_t> forged = hello;
    {
        std::string sname = ep.substr(ep.rfind('/') + 1);
        // Payload layout: data size (16), object count (1), then 16 data bytes that begin with the
        // object's type. The 16-byte table entry follows, with the owner token's length at offset
        // 4 and the handle at offset 8, and after it the token padded to four bytes. A token of 9
        // characters gives 49 bytes, padded to 52.
        std::vector<uint8_t> payload(8 + 16, 0);
        uint32_t dataSize = 16, count = 1, type = 0x73622a85;
        memcpy(&payload[0], &dataSize, 4);
        memcpy(&payload[4], &count, 4);
        memcpy(&payload[8], &type, 4);
        std::vector<uint8_t> entry(16, 0);
        uint16_t tlen = static_cast<uint16_t>(sname.size());
        // The owner is named as the service itself, so it must look the handle up in its own table
        // of exported objects, where this number is not expected to exist.
        uint64_t handle = 999999;
        memcpy(&entry[4], &tlen, 2);
        memcpy(&entry[8], &handle, 8);
        payload.insert(payload.end(), entry.begin(), entry.end());
        payload.insert(payload.end(), sname.begin(), sname.end());
        while (payload.size() % 4) payload.push_back(0);
        std::vector<uint8_t> h = header(2, static_cast<uint32_t>(payload.size()), 1);
        // Byte 16 is the low byte of the flags field on a little-endian machine, so setting this
        // one byte gives flags the value 1.
        h[16] = 1;  // one-way: two-way calls go over call channels
        forged.insert(forged.end(), h.begin(), h.end());
        forged.insert(forged.end(), payload.begin(), payload.end());
    }
    // The same forged call, and a one-way call, on a call channel.
    std::vector<uint8_t> channelHello = hello;
    channelHello[16] = 1;  // flags: call channel
    std::vector<uint8_t> forgedOnChannel = channelHello;
    // Takes the transaction from the forged bytes without their hello and puts it behind the call
    // channel's hello.
    forgedOnChannel.insert(forgedOnChannel.end(), forged.begin() + static_cast<ptrdiff_t>(hello.size()), forged.end());
    // The transaction's header begins where the hello frame ends, so its flags are 16 bytes
    // further on.
    forgedOnChannel[channelHello.size() + 16] = 0;  // two-way
    std::vector<uint8_t> oneWayOnChannel = channelHello;
    {
        // The eight zero bytes of payload are an empty parcel, data size 0 and object count 0. The
        // frame is well formed, and what is wrong is the kind of connection it comes over.
        std::vector<uint8_t> h = header(2, 8, 1);
        h[16] = 1;  // one-way
        oneWayOnChannel.insert(oneWayOnChannel.end(), h.begin(), h.end());
        oneWayOnChannel.insert(oneWayOnChannel.end(), 8, 0);
    }
    std::vector<uint8_t> twoWayOnEvents = hello;
    {
        std::vector<uint8_t> h = header(2, 8, 1);
        twoWayOnEvents.insert(twoWayOnEvents.end(), h.begin(), h.end());
        twoWayOnEvents.insert(twoWayOnEvents.end(), 8, 0);
    }
    std::vector<uint8_t> huge = hello;
    {
        // Announces nearly 2 GiB and sends none of it. The service has to judge by the header
        // alone: if it waited for the payload, the connection would stay open and the poll below
        // would time out.
        std::vector<uint8_t> h = header(2, 0x7fffffff, 1);
        huge.insert(huge.end(), h.begin(), h.end());
    }
    // A token doubles as the name of a socket file, as endpointOf shows, so one with slashes could
    // point outside the directory. The length 9 covers the text without its terminator.
    std::vector<uint8_t> badToken = header(1, 9, 0);
    const char* evil = "../../etc";
    badToken.reserve(badToken.size() + 9);
    badToken.insert(badToken.end(), evil, evil + 9);
    const Case cases[] = {
        {"random bytes", std::vector<uint8_t>(64, 0xAB)},
        {"call before hello", header(2, 0, 1)},
        {"path in token", badToken},
        {"forged object", forged},
        {"forged object on a call channel", forgedOnChannel},
        {"one-way call on a call channel", oneWayOnChannel},
        {"two-way call outside a call channel", twoWayOnEvents},
        {"absurd length", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, ep.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        pollfd p{fd, POLLIN, 0};
        // Closing makes the socket readable, and the read then returns 0. A service that sent
        // something back would give a positive count and fail the check, and one that did nothing
        // would use up the 10 seconds.
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buf[64];
        EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "the service closes the connection";
        close(fd);
        Parcel d, r;
        ASSERT_EQ(s1()->transact(kWho, d, &r), NO_ERROR) << "and keeps serving";
        EXPECT_EQ(r.readInt32(), getpid());
    }
}

TEST(BinderIpc, DeathOfTheServiceProcessIsNotified) {
    pid_t pid = spawn({kBin + "binder_test_peer", "test.mortal"});
    sp<IBinder> b = waitForService("test.mortal");
    ASSERT_NE(b, nullptr);
    sp<DeathWatch> watch = new DeathWatch();
    ASSERT_EQ(b->linkToDeath(watch, nullptr, 0), NO_ERROR);
    sp<DeathWatch> unlinked = new DeathWatch();
    ASSERT_EQ(b->linkToDeath(unlinked), NO_ERROR);
    // Linked and unlinked again on the same proxy: its count is looked at once the other recipient
    // has been told of the death.
    EXPECT_EQ(b->unlinkToDeath(unlinked), NO_ERROR);
    EXPECT_TRUE(b->isBinderAlive());
    stop(pid);
    ASSERT_TRUE(watch->wait(60s));
    // The notice must name the very proxy that was linked, so a recipient watching several objects
    // can tell them apart.
    EXPECT_EQ(watch->mWho, b.get());
    EXPECT_EQ(unlinked->mCount, 0);
    EXPECT_FALSE(b->isBinderAlive());
    Parcel d, r;
    EXPECT_EQ(b->transact(kWho, d, &r), DEAD_OBJECT);
    EXPECT_EQ(b->transact(kSeq, d, nullptr, IBinder::FLAG_ONEWAY), DEAD_OBJECT);
    // Linking after the death has to fail, since no later event would ever bring this recipient a
    // notice.
    EXPECT_EQ(b->linkToDeath(watch), DEAD_OBJECT);
    // The service manager drops the dead service's name.
    bool gone = false;
    // The service manager learns of the death over its own connection, independently of this
    // process, and may do so later. The lookup is therefore repeated for up to about a minute.
    for (int i = 0; i < 6000 && !gone; ++i) {
        gone = defaultServiceManager()->checkService(String16("test.mortal")) == nullptr;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(BinderIpc, ServiceManagerNames) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<IBinder> smBinder = IInterface::asBinder(sm);
    ASSERT_NE(smBinder->remoteBinder(), nullptr);
    // The implementation lives in the other process, so there is no local interface to find; calls
    // have to go through the proxy.
    EXPECT_EQ(smBinder->queryLocalInterface(IServiceManager::descriptor), nullptr);
    EXPECT_EQ(smBinder->getInterfaceDescriptor(), String16("android.os.IServiceManager"));
    EXPECT_EQ(smBinder->pingBinder(), NO_ERROR);
    Parcel none, unknown;
    EXPECT_EQ(s1()->transact(0x00abcdef, none, &unknown), UNKNOWN_TRANSACTION);
    EXPECT_EQ(sm->getService(String16("test.absent")), nullptr);
    EXPECT_EQ(sm->checkService(String16("test.absent")), nullptr);
    sp<IBinder> a = new Recorder();
    sp<IBinder> b = new Recorder();
    ASSERT_EQ(sm->addService(String16("test.local"), a), NO_ERROR);
    EXPECT_EQ(sm->getService(String16("test.local")), a) << "our own object comes back as itself";
    ASSERT_EQ(sm->addService(String16("test.local"), b), NO_ERROR);
    EXPECT_EQ(sm->getService(String16("test.local")), b) << "a second registration replaces the first";
    EXPECT_NE(sm->addService(String16(""), b), NO_ERROR);
    EXPECT_NE(sm->addService(String16("x"), nullptr), NO_ERROR);
    std::vector<String16> names = sm->listServices();
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), String16(n)) != names.end(); };
    EXPECT_TRUE(has("test.local"));
    EXPECT_TRUE(has("test.s1"));
    EXPECT_TRUE(has("test.s2"));
    // Another process finds what we registered, after we registered it.
    Parcel d, r;
    d.writeStrongBinder(b);
    d.writeString16(String16("test.s2"));
    ASSERT_EQ(s1()->transact(kForward, d, &r), NO_ERROR);
    EXPECT_EQ(r.readInt32(), gWorld->s2);
    // A service that registers after our first lookup is found later.
    pid_t pid = spawn({kBin + "binder_test_peer", "test.late"});
    EXPECT_NE(waitForService("test.late"), nullptr);
    stop(pid);
}

// Our own registrations are answered here without a round trip: the answer must follow the
// service manager when another process takes the name over.
TEST(BinderIpc, OwnServiceTakenOverByAnotherProcessIsFoundAtTheNewOwner) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<IBinder> mine = new Recorder();
    ASSERT_EQ(sm->addService(String16("test.taken"), mine), NO_ERROR);
    EXPECT_EQ(sm->getService(String16("test.taken")), mine);
    pid_t pid = spawn({kBin + "binder_test_peer", "test.taken"});
    // Until the new process has registered, the name still leads to our own object; passing it as
    // `other` makes the wait go on past that answer.
    sp<IBinder> found = waitForService("test.taken", 60000, mine);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found, mine) << "the old owner still answers its former name";
    ASSERT_NE(found->remoteBinder(), nullptr);
    Parcel d, r;
    ASSERT_EQ(found->transact(kWho, d, &r), NO_ERROR);
    // Skips the calling pid and uid; the third value is the pid of the process that ran the call.
    r.readInt32();
    r.readInt32();
    EXPECT_EQ(r.readInt32(), pid);
    // Registering the name again makes it ours again, at once.
    ASSERT_EQ(sm->addService(String16("test.taken"), mine), NO_ERROR);
    EXPECT_EQ(sm->getService(String16("test.taken")), mine);
    stop(pid);
}

// Peak resident size of a process in kB, or -1.
long peakKb(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    // VmHWM is the kernel's high-water mark, which does not fall when memory is freed, so a peak
    // between two samples still shows in the next one. A file without the line leaves kb at -1.
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

// Last in this file: it uses up this process's allowance of registrations.
TEST(BinderIpc, ServiceManagerBoundsAClientThatNeverReads) {
    sp<IServiceManager> sm = defaultServiceManager();
    // Registrations per process are capped, and names with control characters refused.
    EXPECT_NE(sm->addService(String16("test.bad\nname"), new Recorder()), NO_ERROR);
    int added = 0;
    status_t refused = NO_ERROR;
    // Makes the names long: "test.cap.7" with its padding has 110 characters. Every listing below
    // contains all of them, so replies that pile up unread soon amount to a lot of memory.
    std::string pad(100, 'x');
    for (; added < 1000; ++added) {
        refused = sm->addService(String16(("test.cap." + std::to_string(added) + pad).c_str()), new Recorder());
        if (refused != NO_ERROR) break;
    }
    EXPECT_LT(added, 1000);
    // If no registration were refused, the loop would end at 1000 with NO_ERROR, and both this and
    // the check before it would fail.
    EXPECT_EQ(refused, NO_MEMORY);
    EXPECT_EQ(sm->addService(String16(("test.cap.0" + pad).c_str()), new Recorder()), NO_ERROR)
        << "replacing a name of its own is no new registration";

    // Measured after the registrations, so that the memory they need is not counted as growth
    // caused by the flood.
    const long base = peakKb(gWorld->sm);
    ASSERT_GT(base, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, (gWorld->dir + "/servicemanager").c_str(), sizeof a.sun_path - 1);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Same layout as in the garbage test, but with the code at offset 12 and the call id at 24.
    // The handle stays 0, which addresses the service manager's own object.
    auto header = [](uint16_t type, uint32_t len, uint32_t code, uint64_t id) {
        std::vector<uint8_t> h(40, 0);
        uint32_t magic = 0x314e4254;
        uint16_t version = 1;
        memcpy(&h[0], &magic, 4);
        memcpy(&h[4], &type, 2);
        memcpy(&h[6], &version, 2);
        memcpy(&h[8], &len, 4);
        memcpy(&h[12], &code, 4);
        memcpy(&h[24], &id, 8);
        return h;
    };
    std::string token = "p" + std::to_string(getpid()) + "-2";
    std::vector<uint8_t> out = header(1, static_cast<uint32_t>(token.size()), 0, 0);
    out[16] = 1;  // a call channel: its two-way calls are answered on it
    out.insert(out.end(), token.begin(), token.end());
    Parcel list;
    list.writeInterfaceToken(IServiceManager::descriptor);
    // The payload starts with the data size and an object count of 0. The parcel's bytes follow,
    // and with no objects there is no table behind them.
    std::vector<uint8_t> body(8, 0);
    uint32_t dataSize = static_cast<uint32_t>(list.dataSize());
    memcpy(&body[0], &dataSize, 4);
    body.insert(body.end(), list.data(), list.data() + list.dataSize());
    while (body.size() % 4) body.push_back(0);
    std::atomic<bool> done{false};
    // 3000 listings, none of whose replies is ever read.
    std::thread flood([&] {
        std::vector<uint8_t> bytes = out;
        for (uint64_t id = 1; id <= 3000; ++id) {
            std::vector<uint8_t> h =
                header(2, static_cast<uint32_t>(body.size()), IServiceManager::LIST_SERVICES_TRANSACTION, id);
            bytes.insert(bytes.end(), h.begin(), h.end());
            bytes.insert(bytes.end(), body.begin(), body.end());
        }
        size_t off = 0;
        while (off < bytes.size()) {
            // This send blocks once the service manager stops reading, which is why the flood has
            // a thread of its own. MSG_NOSIGNAL turns a connection closed by the other end into an
            // error that ends the loop, instead of a SIGPIPE that would kill the test process.
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        done = true;
    });
    // Others are served meanwhile, and the service manager's memory stays bounded.
    long peak = base;
    for (int i = 0; i < 100; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(sm->checkService(String16("test.s1")), nullptr);
        // The flooding peer ties up a thread of the service manager while its replies cannot be
        // delivered; an ordinary client's lookup must not have to wait behind it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "call " << i;
        peak = std::max(peak, peakKb(gWorld->sm));
        // The limit is 256 MiB above the starting peak, counted in kB. Passing it settles the
        // result, so there is no point in letting the memory grow further.
        if (peak > base + 256 * 1024) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(peak, base + 256 * 1024) << "kB at peak, " << base << " before";
    // The peer that never reads is dropped.
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!closed && std::chrono::steady_clock::now() < end) {
        char buf[65536];
        if (poll(&p, 1, 100) == 1) {
            // Replies already in the socket come out before the end of the stream does, so they
            // are read and thrown away. With nothing to read, the call fails without blocking and
            // the loop goes on until the deadline.
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            // Two forms of the same end: 0 is an orderly close, while ECONNRESET is reported when
            // the other side closed with some of our requests still unread.
            closed = n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    EXPECT_TRUE(closed);
    // Wakes the flooding thread if it is still blocked in send. Without this, the join would hang
    // in just the case where the service manager failed to drop the connection.
    shutdown(fd, SHUT_RDWR);
    flood.join();
    // Closed after the join, so the descriptor's number cannot be reused for another file while
    // the thread might still send on it.
    close(fd);
    EXPECT_NE(sm->checkService(String16("test.s1")), nullptr);
}

}  // namespace
