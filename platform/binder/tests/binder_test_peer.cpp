// A service process for the binder tests: `binder_test_peer NAME [--max-threads N] [--cpu C]`
// registers a test service under NAME with the service manager of TANSY_BINDER_DIR and serves it
// until killed, on its main thread and a pool of at most N (default 15) more, on CPU C if given.
// `binder_test_peer --blast NAME COUNT BYTES [--cpu C]` sends COUNT one-way kSink calls of BYTES
// to the service NAME and ends at once.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "TestProtocol.h"

using namespace android;
using namespace bindertest;

namespace {

// Handlers can run on several pool threads at once. That is what lets kReleaseSlow or kSlowEntered
// be served while kSlow blocks another thread, and why the shared state below needs a lock. Each
// case must read its arguments in the order the caller wrote them.
class TestService : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kEcho: {
                int32_t a = data.readInt32();
                int64_t b = data.readInt64();
                float f = data.readFloat();
                double d = data.readDouble();
                // Points into the parcel's own buffer, so it must be used before `data` goes away.
                // Null is possible and is answered with a marker string below.
                const char* cs = data.readCString();
                String16 s16 = data.readString16();
                String8 s8 = data.readString8();
                int32_t n = data.readInt32();
                // A negative count gives an empty block instead of a huge allocation, and the
                // count itself is still echoed unchanged.
                std::vector<uint8_t> block(n > 0 ? n : 0);
                if (n > 0 && data.read(block.data(), block.size()) != NO_ERROR) return BAD_VALUE;
                reply->writeInt32(a);
                reply->writeInt64(b);
                reply->writeFloat(f);
                reply->writeDouble(d);
                reply->writeCString(cs ? cs : "<null>");
                reply->writeString16(s16);
                reply->writeString8(s8);
                reply->writeInt32(n);
                reply->write(block.data(), block.size());
                // Lets the caller compare the size that arrived with the size it sent.
                reply->writeInt32(static_cast<int32_t>(data.dataSize()));
                return NO_ERROR;
            }
            case kBinderEcho: {
                sp<IBinder> x = data.readStrongBinder();
                reply->writeStrongBinder(x);
                reply->writeInt32(x != nullptr);
                // Tells whether the binder arrived as an object of this process rather than as a
                // proxy for one elsewhere.
                reply->writeInt32(x != nullptr && x->localBinder() != nullptr);
                return NO_ERROR;
            }
            case kCallback: {
                sp<IBinder> cb = data.readStrongBinder();
                int32_t count = data.readInt32();
                int32_t bytes = data.readInt32();
                // A local binder is refused because the wait below needs the proxy object, which
                // remoteBinder() gives only for a remote one.
                if (cb == nullptr || cb->remoteBinder() == nullptr || bytes < 0) return BAD_VALUE;
                std::vector<uint8_t> payload(bytes, 0x5a);
                int32_t retries = 0;
                status_t st = NO_ERROR;
                for (int32_t i = 0; i < count && st == NO_ERROR; ++i) {
                    Parcel d;
                    d.writeInt32(i);
                    d.write(payload.data(), payload.size());
                    // The queue towards a slow receiver is bounded: a full one refuses at once.
                    while ((st = cb->transact(kSeq, d, nullptr, IBinder::FLAG_ONEWAY)) == FAILED_TRANSACTION) {
                        ++retries;
                        // After a successful wait the same parcel is sent again, so sequence
                        // numbers arrive without gaps. If the wait fails, its status leaves this
                        // loop and also ends the outer one, which tests st.
                        if ((st = cb->remoteBinder()->waitForOneWayRoom(d, 60000)) != NO_ERROR) break;
                    }
                }
                // The outcome travels inside the reply while the call itself succeeds, so that the
                // retry count reaches the caller even after a failed send.
                reply->writeInt32(st);
                reply->writeInt32(retries);
                return NO_ERROR;
            }
            case kWho:
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                reply->writeInt32(static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
                reply->writeInt32(getpid());
                return NO_ERROR;
            case kHold: {
                sp<IBinder> x = data.readStrongBinder();
                std::lock_guard<std::mutex> l(mLock);
                // The strong reference keeps the object alive after this call returns, until kDrop
                // clears it or another hold replaces it.
                mHeld = x;
                return NO_ERROR;
            }
            case kDrop: {
                // Declared before the lock so that it is destroyed after it: locals go in reverse
                // order. The reference is therefore let go with mLock already free, and a
                // destructor or release message it triggers does not run under the lock.
                sp<IBinder> old;
                std::lock_guard<std::mutex> l(mLock);
                old = mHeld;
                mHeld.clear();
                return NO_ERROR;
            }
            // Sends x on to a second service, which calls x through its own kCallX. The answer,
            // and x as it came back, are relayed in the same order, so the binder crosses several
            // processes and can be compared at the end.
            case kForward: {
                sp<IBinder> x = data.readStrongBinder();
                String16 name = data.readString16();
                sp<IBinder> other = defaultServiceManager()->checkService(name);
                if (other == nullptr) return NAME_NOT_FOUND;
                Parcel d, r;
                d.writeStrongBinder(x);
                status_t st = other->transact(kCallX, d, &r);
                if (st != NO_ERROR) return st;
                reply->writeInt32(r.readInt32());
                reply->writeStrongBinder(r.readStrongBinder());
                return NO_ERROR;
            }
            case kCallX: {
                sp<IBinder> x = data.readStrongBinder();
                if (x == nullptr) return BAD_VALUE;
                Parcel d, r;
                status_t st = x->transact(kWhoCalls, d, &r);
                if (st != NO_ERROR) return st;
                reply->writeInt32(r.readInt32());
                reply->writeStrongBinder(x);
                return NO_ERROR;
            }
            case kSlow: {
                std::unique_lock<std::mutex> l(mLock);
                // Set under the lock before waiting, so a kSlowEntered call sees it whether it
                // comes earlier or later. Neither flag is ever reset: after one kReleaseSlow,
                // later kSlow calls return at once.
                mSlowEntered = true;
                mSlowCv.notify_all();
                mSlowCv.wait(l, [this] { return mSlowReleased; });
                return NO_ERROR;
            }
            case kSlowEntered: {
                std::unique_lock<std::mutex> l(mLock);
                mSlowCv.wait_for(l, std::chrono::seconds(60), [this] { return mSlowEntered; });
                // Still 0 if no kSlow call arrived within the 60 seconds.
                reply->writeInt32(mSlowEntered);
                return NO_ERROR;
            }
            // Measures how many calls are served at the same time. With n = 3, two callers wait
            // until the third raises mInside to 3 and opens the gate for all. If only two threads
            // can serve, the first two time out after ms, and the reply shows a maximum of 2. Once
            // open, the gate stays open.
            case kGate: {
                const int32_t n = data.readInt32();
                const int32_t ms = data.readInt32();
                std::unique_lock<std::mutex> l(mLock);
                mMaxInside = std::max(mMaxInside, ++mInside);
                if (mInside >= n) mGateOpen = true;
                // One condition variable serves kSlow, kSlowEntered and kGate, so notify_all is
                // needed: waking a single waiter might pick one whose condition is still false.
                mSlowCv.notify_all();
                mSlowCv.wait_for(l, std::chrono::milliseconds(ms), [this] { return mGateOpen; });
                --mInside;
                reply->writeInt32(mMaxInside);
                return NO_ERROR;
            }
            case kReleaseSlow: {
                std::lock_guard<std::mutex> l(mLock);
                mSlowReleased = true;
                mSlowCv.notify_all();
                return NO_ERROR;
            }
            case kHoldService: {
                sp<IBinder> x = defaultServiceManager()->checkService(data.readString16());
                reply->writeInt32(x != nullptr);
                std::lock_guard<std::mutex> l(mLock);
                mHeld = x;
                return NO_ERROR;
            }
            case kSink: {
                int32_t n = data.readInt32();
                // Reads in place to avoid a copy, and counts the bytes only if all n are really in
                // the parcel.
                if (n > 0 && data.readInplace(static_cast<size_t>(n)) != nullptr) mSunk += n;
                return NO_ERROR;
            }
            case kReceived:
                reply->writeInt64(mSunk.load());
                return NO_ERROR;
            case kBigReply: {
                int32_t n = data.readInt32();
                if (n < 0) return BAD_VALUE;
                std::vector<uint8_t> block(n, 1);
                reply->write(block.data(), block.size());
                return NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    // Guards every field below except mSunk, which is atomic so that the stream of kSink calls and
    // kReceived need no lock.
    std::mutex mLock;
    std::condition_variable mSlowCv;
    bool mSlowReleased = false;
    bool mSlowEntered = false;
    int32_t mInside = 0;
    int32_t mMaxInside = 0;
    bool mGateOpen = false;
    sp<IBinder> mHeld;
    std::atomic<int64_t> mSunk{0};
};

// Sends `count` one-way calls of `bytes` to a registered sink and returns as soon as the last
// one is accepted.
int blast(const char* name, long count, long bytes) {
    sp<IBinder> sink = defaultServiceManager()->checkService(String16(name));
    // Besides a missing service, a local one is refused, since waiting for room needs the proxy.
    if (sink == nullptr || sink->remoteBinder() == nullptr || bytes < 0) return 1;
    std::vector<uint8_t> payload(static_cast<size_t>(bytes), 0x47);
    for (long i = 0; i < count; ++i) {
        Parcel d;
        // kSink reads this length first and then expects that many bytes.
        d.writeInt32(static_cast<int32_t>(bytes));
        d.write(payload.data(), payload.size());
        status_t st;
        while ((st = sink->transact(kSink, d, nullptr, IBinder::FLAG_ONEWAY)) == FAILED_TRANSACTION &&
               (st = sink->remoteBinder()->waitForOneWayRoom(d, 60000)) == NO_ERROR) {
        }
        // Reached with NO_ERROR once the call was accepted. Anything else means the send failed
        // for a reason other than a full queue, or the wait for room failed.
        if (st != NO_ERROR) {
            fprintf(stderr, "binder_test_peer: one-way call %ld failed: %d\n", i, st);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the option loop, so this form accepts no --cpu or --max-threads.
    if (argc == 3 && strcmp(argv[1], "--wait-for") == 0) {
        // A client that may start before the service manager: it asks every 20 ms, as the
        // system's clients do in their own retry loops, for at most 60 s.
        for (int i = 0; i < 3000; ++i) {
            if (defaultServiceManager()->getService(String16(argv[2])) != nullptr) return 0;
            usleep(20 * 1000);
        }
        return 1;
    }
    std::vector<const char*> words;
    long maxThreads = -1, cpu = -1;
    for (int i = 1; i < argc; ++i) {
        // Options may stand before or after the name. One without a value counts as a plain word,
        // so `NAME --cpu` gives two words and ends in the usage text.
        if (strcmp(argv[i], "--max-threads") == 0 && i + 1 < argc)
            maxThreads = atol(argv[++i]);
        else if (strcmp(argv[i], "--cpu") == 0 && i + 1 < argc)
            cpu = atol(argv[++i]);
        else
            words.push_back(argv[i]);
    }
    // Comes before any binder work, so both the blast and the service run under it.
    if (cpu >= 0 && !pinTo(static_cast<int>(cpu))) {
        fprintf(stderr, "binder_test_peer: cannot run on CPU %ld\n", cpu);
        return 1;
    }
    // Ends without running exit handlers of its own, as fast as a process can.
    if (words.size() == 4 && strcmp(words[0], "--blast") == 0) quick_exit(blast(words[1], atol(words[2]), atol(words[3])));
    if (words.size() != 1) {
        fprintf(stderr,
                "usage: binder_test_peer NAME [--max-threads N] [--cpu C] | --wait-for NAME |\n"
                "       --blast NAME COUNT BYTES [--cpu C]\n");
        return 2;
    }
    // Has to be set before startThreadPool. Zero, a negative number or no option leaves the
    // default in place.
    if (maxThreads > 0) ProcessState::self()->setThreadPoolMaxThreadCount(static_cast<size_t>(maxThreads));
    sp<TestService> service = new TestService();
    status_t err = defaultServiceManager()->addService(String16(words[0]), service);
    if (err != NO_ERROR) {
        fprintf(stderr, "binder_test_peer: addService failed: %d\n", err);
        return 1;
    }
    ProcessState::self()->startThreadPool();
    // Makes the main thread serve calls too, on top of the pool. While it stays in there,
    // `service` remains in scope and keeps its reference.
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
