#pragma once
// The binder runtime of one process: its endpoint socket, the connections to other processes,
// the tables of exported objects and proxies, the pending two-way calls and the thread pool.
//
// Wire: a stream of frames over a Unix-domain stream socket. Every frame is a 40-byte header
// and a payload. A transaction or reply payload is the parcel data followed by its object
// table; each object names its owner (a process token) and the owner's handle for it.
// Ownership of exported objects is counted per peer process: the owner counts the references
// it hands out, a peer gives back what it received when its proxy goes, and a peer that hands a
// proxy on to a third process first tells the owner (ACQUIRE), so the object never dies in
// between. All frames from one process to another go over one connection, in order.
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace android {
namespace binder_internal {

constexpr size_t kMaxTransactionSize = 1024 * 1024;  // parcel data and object table of one transaction
constexpr size_t kAsyncWindow = 1024 * 1024;         // one-way bytes in flight towards one peer
constexpr size_t kAsyncAckBytes = 128 * 1024;
constexpr size_t kMaxOutgoing = 8 * 1024 * 1024;  // bytes queued towards a peer that is not reading
constexpr size_t kMaxPendingCalls = 256;          // two-way calls of one peer queued or running here
constexpr size_t kMaxTokenLen = 40;
constexpr uint32_t kFrameMagic = 0x314e4254;  // "TBN1"
constexpr const char* kContextManagerToken = "servicemanager";

enum FrameType : uint16_t {
    kFrameHello = 1,        // payload: the connecting process's token
    kFrameTransaction = 2,  // handle: target; id: call id; code, flags; payload: parcel
    kFrameReply = 3,        // id: call id; status; payload: parcel
    kFrameAcquire = 4,      // handle: object of the receiver; payload: token of the new holder
    kFrameRelease = 5,      // handle: object of the receiver; id: references given back
    kFrameAsyncDone = 6,    // id: one-way bytes the sender has finished running
};

struct FrameHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t version;
    uint32_t length;  // payload bytes after the header
    uint32_t code;
    uint32_t flags;
    int32_t status;
    uint64_t id;
    uint64_t handle;
};
static_assert(sizeof(FrameHeader) == 40, "frame header is 40 bytes");

struct Connection;

// The name `name` no longer leads to `owner` at the service manager: lookups ask it again.
void serviceReplaced(const String16& name, const IBinder* owner);

struct Peer {
    std::string token;
    bool dead = false;
    std::shared_ptr<Connection> conn;  // every frame to this peer goes over this one
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    size_t asyncOut = 0;   // our one-way bytes it has not yet run
    size_t asyncIn = 0;    // its one-way bytes queued or running here
    size_t asyncDone = 0;  // its one-way bytes run here and not yet acknowledged
    size_t callsIn = 0;    // its two-way calls queued or running here
    size_t running = 0;    // its work items on pool threads now
};

struct Connection {
    int fd = -1;
    bool outgoing = false;
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::shared_ptr<Peer> peer;  // runtime lock

    std::mutex sendLock;
    bool closed = false;  // sendLock
    std::vector<uint8_t> out;
    size_t outOff = 0;
    bool pollOut = false;

    std::vector<uint8_t> in;  // I/O thread only
    size_t inLen = 0;
};

struct Waiter {
    std::condition_variable cv;
    std::shared_ptr<Peer> peer;
    Parcel* reply = nullptr;
    bool done = false;
    status_t status = NO_ERROR;
};

struct Work {
    enum Kind { kTransaction, kDeath, kRelease } kind = kTransaction;
    sp<IBinder> target;
    std::shared_ptr<Peer> peer;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t id = 0;
    size_t bytes = 0;
    Parcel data;
    sp<BpBinder> who;
    std::vector<BpBinder::Obituary> obituaries;
    std::vector<sp<IBinder>> released;  // last references dropped off the I/O thread
};

struct Runtime {
    static Runtime& get();

    // Public entry points used by BpBinder, ProcessState and IPCThreadState.
    status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
    status_t linkToDeath(BpBinder* proxy, const sp<IBinder::DeathRecipient>& recipient, void* cookie, uint32_t flags);
    status_t unlinkToDeath(BpBinder* proxy, const wp<IBinder::DeathRecipient>& recipient, void* cookie,
                           uint32_t flags, wp<IBinder::DeathRecipient>* outRecipient);
    bool isAlive(const BpBinder* proxy);
    void proxyDestroyed(BpBinder* proxy);
    sp<IBinder> contextObject();
    status_t becomeContextManager(const sp<IBinder>& manager);
    void startThreadPool();
    void joinThreadPool();
    status_t setMaxThreads(size_t n);
    size_t maxThreads();

    std::mutex lock;

private:
    using Trash = std::vector<sp<IBinder>>;
    struct Export {
        sp<IBinder> strong;
        std::map<std::string, int64_t> refs;  // references handed to each peer, by token
    };

    Runtime() = default;
    status_t startLocked();
    void ioLoop();
    void poolLoop();
    void execute(std::unique_ptr<Work> w);

    std::shared_ptr<Peer> peerLocked(const std::string& token);
    std::shared_ptr<Connection> connectionLocked(const std::shared_ptr<Peer>& peer, Trash& trash);
    sp<BpBinder> proxyLocked(const std::shared_ptr<Peer>& peer, uint64_t handle, bool countRef, Trash& trash);
    void markDeadLocked(const std::shared_ptr<Peer>& peer, Trash& trash);
    void closeConnectionLocked(const std::shared_ptr<Connection>& conn, const char* why, Trash& trash);
    void queueLocked(std::unique_ptr<Work> w);
    void spawnLocked();
    void releaseExportLocked(uint64_t handle, const std::string& token, int64_t count, Trash& trash);

    // Builds a transaction or reply frame for `peer`; counts exported objects and tells owners
    // of forwarded proxies. Returns the frame size, or 0 with *err set.
    static bool staleForReceiver(BpBinder* bp, const std::shared_ptr<Peer>& peer);
    bool frameSizeLocked(const Parcel& p, const std::shared_ptr<Peer>& peer, size_t* size);
    std::vector<uint8_t> buildParcelFrameLocked(uint16_t type, uint32_t code, uint32_t flags, int32_t status,
                                                uint64_t id, uint64_t handle, const Parcel* p,
                                                const std::shared_ptr<Peer>& peer, size_t size, Trash& trash);
    bool parseParcelLocked(const uint8_t* payload, size_t len, Parcel* out, const char** why, Trash& trash);
    status_t sendLocked(const std::shared_ptr<Peer>& peer, std::vector<uint8_t>&& frame, Trash& trash);
    status_t sendControlLocked(const std::shared_ptr<Peer>& peer, uint16_t type, uint64_t id, uint64_t handle,
                               const std::string& payload, Trash& trash);
    void sendReply(const std::shared_ptr<Peer>& peer, uint64_t id, status_t status, const Parcel& reply);
    void flush(Connection* c);
    bool handleFrame(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const uint8_t* payload,
                     const char** why, Trash& trash);
    void readable(const std::shared_ptr<Connection>& conn);
    void acceptAll();

    bool mStarted = false;
    bool mStartFailed = false;
    bool mIsContextManager = false;
    sp<IBinder> mContextObject;
    std::string mDir;
    std::string mToken;
    std::string mSocketPath;
    int mListenFd = -1;
    int mEpollFd = -1;

    std::map<std::string, std::shared_ptr<Peer>> mPeers;
    std::map<std::pair<std::string, uint64_t>, wp<BpBinder>> mProxies;
    std::map<uint64_t, Export> mExports;
    std::map<const IBinder*, uint64_t> mExportIds;
    uint64_t mNextHandle = 1;
    std::map<Connection*, std::shared_ptr<Connection>> mConns;
    std::map<uint64_t, Waiter*> mWaiters;
    uint64_t mNextCallId = 1;

    std::deque<std::unique_ptr<Work>> mWork;
    std::condition_variable mWorkCv;
    size_t mIdle = 0;
    size_t mSpawned = 0;
    size_t mMaxThreads = 15;
    bool mPoolStarted = false;
    // One-way calls to one object run one at a time, in order: an entry means one is running.
    std::map<const IBinder*, std::deque<std::unique_ptr<Work>>> mAsyncQueues;
};

}  // namespace binder_internal
}  // namespace android
