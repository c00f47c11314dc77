#pragma once
// The binder runtime of one process: its endpoint socket, the connections to other processes,
// the tables of exported objects and proxies and the thread pool.
//
// Wire: a stream of frames over Unix-domain stream sockets. Every frame is a 40-byte header
// and a payload. A transaction or reply payload is the parcel data followed by its object
// table; each object names its owner (a process token) and the owner's handle for it.
// Ownership of exported objects is counted per peer process: the owner counts the references
// it hands out, a peer gives back what it received when its proxy goes, and a peer that hands a
// proxy on to a third process first tells the owner (ACQUIRE), so the object never dies in
// between.
//
// Two kinds of connection. The event connection of a process pair carries everything but
// two-way calls (one-way calls, reference counts, acknowledgements), in order, and is read by
// the I/O thread; its end is the peer's death. A two-way call goes over a call channel: a
// connection of the calling thread's own to that peer, on which the caller waits for its reply
// itself, while on the other side the pool thread that reads the call runs it and answers on
// the same channel. A round trip thus wakes two threads, as a socket ping-pong does.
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
constexpr size_t kMaxCallChannels = 256;          // call channels one peer may keep open here
constexpr int kHandOverWaitMs = 10000;  // longest wait of a one-way call for a peer to read
constexpr size_t kMaxTokenLen = 40;
constexpr uint32_t kFrameMagic = 0x314e4254;  // "TBN1"
constexpr const char* kContextManagerToken = "servicemanager";

enum FrameType : uint16_t {
    kFrameHello = 1,        // flags: kHelloCallChannel or 0; payload: the connecting process's token
    kFrameTransaction = 2,  // handle: target; id: call id; code, flags; payload: parcel
    kFrameReply = 3,        // id: call id; status; payload: parcel
    kFrameAcquire = 4,      // handle: object of the receiver; payload: token of the new holder
    kFrameRelease = 5,      // handle: object of the receiver; id: references given back
    kFrameAsyncDone = 6,    // id: one-way bytes the sender has finished running
};

constexpr uint32_t kHelloCallChannel = 1;  // this connection carries the sender thread's two-way calls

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
struct CallChannel;

// The name `name` no longer leads to `owner` at the service manager: lookups ask it again.
void serviceReplaced(const String16& name, const IBinder* owner);

struct Peer {
    std::string token;
    bool dead = false;
    std::shared_ptr<Connection> conn;  // the event connection: every frame to it but calls and replies
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    size_t asyncOut = 0;   // our one-way bytes it has not yet run
    size_t asyncIn = 0;    // its one-way bytes queued or running here
    size_t asyncDone = 0;   // its one-way bytes run here and not yet acknowledged
    size_t channelsIn = 0;  // its call channels open here
    size_t running = 0;     // its calls on pool threads now
    std::vector<std::weak_ptr<CallChannel>> channels;  // our threads' call channels to it
    // Its releases of our objects that arrived while our calls to it were waiting: a reply of
    // such a call may carry the object back, and the release may overtake the reply (they
    // travel different connections). Applied once the calls begun before have ended.
    struct DeferredRelease {
        uint64_t handle;
        int64_t count;
        uint64_t after;  // calls up to this sequence number must have ended
    };
    std::vector<DeferredRelease> deferred;
    uint64_t callSeq = 0;  // our calls to it begun so far
};

struct Connection {
    int fd = -1;
    bool outgoing = false;
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::shared_ptr<Peer> peer;  // runtime lock

    std::mutex sendLock;
    bool closed = false;  // sendLock (the runtime lock for a call channel)
    std::vector<uint8_t> out;
    size_t outOff = 0;
    bool pollOut = false;
    // Bytes ever put on this connection and, of them, handed to the socket (sendLock): a one-way
    // call returns once its frame is in the kernel, which delivers it even if this process ends.
    uint64_t queued = 0;
    uint64_t sent = 0;
    std::condition_variable drained;  // `sent` moved on, or the connection closed
    // The peer read nothing for kHandOverWaitMs: calls are queued without waiting until it has
    // taken all that is queued (a hung peer must not hold every sender's thread).
    bool stalled = false;

    std::vector<uint8_t> in;  // the thread reading it only
    size_t inLen = 0;

    // An incoming call channel: served by one pool thread at a time (runtime lock).
    bool callChannel = false;
    uint64_t id = 0;    // its key in the pool's epoll set
    bool busy = false;  // a pool thread owns it; whoever closes it meanwhile leaves the fd to that thread
};

// The client end of a call channel, owned by the calling thread. Its fd is closed by that thread
// only; others may shut it down (under `m`) to end a wait for a peer declared dead.
struct CallChannel {
    ~CallChannel();
    std::mutex m;
    int fd = -1;
    std::shared_ptr<Peer> peer;
    uint64_t lastId = 0;
    uint64_t inFlight = 0;  // sequence number (Peer::callSeq) of the call waiting now, or 0; runtime lock
    std::vector<uint8_t> in;
};

struct Work {
    enum Kind { kTransaction, kDeath, kRelease } kind = kTransaction;  // a transaction here is one-way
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
    status_t waitForOneWayRoom(BpBinder* proxy, const Parcel& data, int timeoutMs);
    status_t linkToDeath(BpBinder* proxy, const sp<IBinder::DeathRecipient>& recipient, void* cookie, uint32_t flags);
    status_t unlinkToDeath(BpBinder* proxy, const wp<IBinder::DeathRecipient>& recipient, void* cookie,
                           uint32_t flags, wp<IBinder::DeathRecipient>* outRecipient);
    bool isAlive(const BpBinder* proxy);
    void proxyDestroyed(BpBinder* proxy);
    sp<IBinder> contextObject();
    // Whether the service manager can be reached now (in the service manager itself: always).
    bool contextManagerUp();
    status_t becomeContextManager(const sp<IBinder>& manager);
    void startThreadPool();
    void joinThreadPool();
    status_t setMaxThreads(size_t n);
    size_t maxThreads();

    std::mutex lock;
    std::condition_variable asyncRoom;  // a peer's one-way window shrank, or a peer died

private:
    using Trash = std::vector<sp<IBinder>>;
    struct Export {
        sp<IBinder> strong;
        std::map<std::string, int64_t> refs;  // references handed to each peer, by token
    };

    Runtime();
    status_t startLocked();
    void ioLoop();
    void poolLoop();
    std::unique_ptr<Work> takeWorkLocked();
    // Runs `w`; the next one-way call to the same object when this thread should run it at once.
    std::unique_ptr<Work> execute(std::unique_ptr<Work> w);
    status_t runTransaction(const sp<IBinder>& target, const std::shared_ptr<Peer>& peer, uint32_t code,
                            const Parcel& data, Parcel* reply, uint32_t flags);

    // Two-way calls: the caller's side and the pool's side of a call channel.
    std::shared_ptr<CallChannel> channelLocked(const std::shared_ptr<Peer>& peer, Trash& trash);
    void dropChannel(const std::shared_ptr<CallChannel>& ch);
    static bool channelCall(CallChannel& ch, const std::vector<uint8_t>& frame, FrameHeader* h, const char** why);
    void probeLocked(const std::shared_ptr<Peer>& peer, Trash& trash);
    uint64_t oldestCallLocked(const std::shared_ptr<Peer>& peer);
    void callEndedLocked(const std::shared_ptr<CallChannel>& ch, Trash& trash);
    void serveChannel(const std::shared_ptr<Connection>& conn, uint32_t events);
    bool serveCall(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const uint8_t* payload,
                   const char** why, Trash& trash);
    void rearmChannelLocked(const std::shared_ptr<Connection>& conn);
    sp<IBinder> targetLocked(uint64_t handle);
    void closeChannelLocked(const std::shared_ptr<Connection>& conn, const char* why, Trash& trash);
    void adoptChannelLocked(const std::shared_ptr<Connection>& conn, Trash& trash);
    bool readHello(const std::shared_ptr<Connection>& conn, Trash& trash);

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
    // Queues `frame` to the peer's event connection, handing the socket what it takes now. When
    // some is left for the I/O thread and `pending` is given, *pending and *mark say what to wait
    // for (waitHandedOver).
    status_t sendLocked(const std::shared_ptr<Peer>& peer, std::vector<uint8_t>&& frame, Trash& trash,
                        std::shared_ptr<Connection>* pending = nullptr, uint64_t* mark = nullptr);
    // Waits, without the runtime lock, until the connection's first `mark` bytes are in the socket.
    static status_t waitHandedOver(const std::shared_ptr<Connection>& c, uint64_t mark);
    status_t sendControlLocked(const std::shared_ptr<Peer>& peer, uint16_t type, uint64_t id, uint64_t handle,
                               const std::string& payload, Trash& trash);
    std::vector<uint8_t> buildReplyLocked(const std::shared_ptr<Peer>& peer, uint64_t id, status_t status,
                                          const Parcel& reply, Trash& trash);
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
    std::map<uint64_t, std::shared_ptr<Connection>> mChannels;  // incoming call channels, by id
    uint64_t mNextChannelId = 1;

    // Idle pool threads wait in mPoolEpollFd for a call on a channel or for queued work
    // (mWakeFd, a semaphore counted once per item queued while a thread is idle).
    int mPoolEpollFd = -1;
    int mWakeFd = -1;
    std::deque<std::unique_ptr<Work>> mWork;
    size_t mIdle = 0;
    size_t mSpawned = 0;
    size_t mMaxThreads = 15;
    bool mPoolStarted = false;
    // One-way calls to one object run one at a time, in order: an entry means one is running.
    std::map<const IBinder*, std::deque<std::unique_ptr<Work>>> mAsyncQueues;
};

}  // namespace binder_internal
}  // namespace android
