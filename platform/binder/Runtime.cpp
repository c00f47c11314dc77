// Carries binder calls between processes over Unix stream sockets in one directory. Start-up opens
// a listener and an I/O thread, which reads hellos, one-way calls, reference counts and flow
// control from the connections to other processes. Two-way calls use separate call channels,
// opened by the calling thread and served by the pool. The mutex `lock` guards the tables of
// peers, proxies and exports and is let go while a target's code runs; `sendLock` is taken inside
// it, not the other way round. Binders dropped under `lock` go into a Trash that is destroyed
// after the guard.
#define LOG_TAG "binder"

#include "Runtime.h"

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <utils/Timers.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "ParcelAccess.h"

namespace android {

// Swaps the caller identity of the current thread and hands back the old one. Calls can nest on a
// thread, so the previous values have to be put back and not reset to a default.
struct IPCThreadStateAccess {
    static void set(pid_t pid, uid_t uid, pid_t* oldPid, uid_t* oldUid) {
        IPCThreadState* s = IPCThreadState::self();
        *oldPid = s->mCallingPid;
        *oldUid = s->mCallingUid;
        s->mCallingPid = pid;
        s->mCallingUid = uid;
    }
    static void restore(pid_t pid, uid_t uid) {
        IPCThreadState* s = IPCThreadState::self();
        s->mCallingPid = pid;
        s->mCallingUid = uid;
    }
};

namespace binder_internal {

namespace {

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
inline size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

constexpr size_t kObjectEntryFixed = 16;  // u32 offset, u16 token length, u16 0, u64 handle
// The 8 extra bytes are the data size and the object count in front of the parcel data; the
// transaction limit itself covers the data and the object table.
constexpr size_t kMaxFramePayload = 8 + kMaxTransactionSize;

// "servicemanager", or "p<pid>-<hex nonce>": nothing that can leave the socket directory.
bool validToken(const char* s, size_t n) {
    if (n == std::strlen(kContextManagerToken) && std::memcmp(s, kContextManagerToken, n) == 0) return true;
    // The shortest process token has 4 characters, as in "p1-a": the letter, a digit, the dash and
    // a hex digit.
    if (n < 4 || n > kMaxTokenLen || s[0] != 'p') return false;
    size_t i = 1, digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0 || digits > 10 || i >= n || s[i] != '-') return false;
    ++i;
    // The nonce has 1 to 16 lower-case hex digits, which is the most a 64-bit number prints as.
    if (i == n || n - i > 16) return false;
    for (; i < n; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Gives the pid inside a process token, since strtol stops at the dash: "p4242-beef" gives 4242.
// The context manager's token carries no pid and gives -1, which handleFrame() tells apart.
pid_t tokenPid(const std::string& token) {
    if (token.empty() || token[0] != 'p') return -1;
    return static_cast<pid_t>(std::strtol(token.c_str() + 1, nullptr, 10));
}

// The header is built as a local and copied, because `dst` is a plain byte buffer with no promise
// of alignment.
void fillHeader(uint8_t* dst, uint16_t type, uint32_t length, uint32_t code, uint32_t flags, int32_t status,
                uint64_t id, uint64_t handle) {
    FrameHeader h{kFrameMagic, type, 1, length, code, flags, status, id, handle};
    std::memcpy(dst, &h, sizeof h);
}

// The path must be shorter than sun_path, so that the zero left by the memset ends it. That
// terminator is part of the length: a path of 20 characters gives the offset of sun_path plus 21.
bool makeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Asks the kernel who is at the other end, so the answer does not rest on what the peer says. On
// failure the outputs keep their values, which is why callers start with a pid of -1.
void peerCredentials(int fd, pid_t* pid, uid_t* uid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        *pid = cred.pid;
        *uid = cred.uid;
    }
}

// A connection to the endpoint at `path`, its listener's credentials in *pid and *uid (left as
// they are when unknown); -1 when nobody listens there.
int connectEndpoint(const std::string& path, pid_t* pid, uid_t* uid) {
    sockaddr_un addr;
    socklen_t alen;
    if (!makeAddress(path, &addr, &alen)) return -1;
    // The socket blocks, so the caller gets a finished connection or a failure; connectionLocked()
    // switches it to non-blocking afterwards.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0) {
        close(fd);
        return -1;
    }
    peerCredentials(fd, pid, uid);
    return fd;
}

// Creates the socket directory (mode 0700) or checks that an existing one is ours and private.
bool prepareDirectory(const std::string& dir) {
    // An existing entry is no failure yet: the checks below decide whether it can be used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ALOGE("cannot create binder directory %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link at this path counts as "not a directory"
    // even if it points to one.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ALOGE("binder directory %s is not a directory", dir.c_str());
        return false;
    }
    if (st.st_uid != geteuid()) {
        ALOGE("binder directory %s belongs to uid %u, not to us", dir.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
    // Tests the bits for group and others: mode 0755 leaves 055 and needs the chmod, 0700 leaves
    // nothing and skips it.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        ALOGE("cannot make binder directory %s private: %s", dir.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Exit handlers take no argument, hence the global. It is a separate copy that is not freed, so it
// stays valid however late in the exit the handler runs.
char* gSocketPathForExit = nullptr;
void unlinkSocketAtExit() {
    if (gSocketPathForExit != nullptr) unlink(gSocketPathForExit);
}

void setThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

// What is wrong with a frame header, or null.
const char* headerProblem(const FrameHeader& h) {
    // Run on a header before its length is used, so buffers grow by no more than kMaxFramePayload
    // for one frame. Hello and acquire carry just a token; release and async-done carry their
    // number in the id field and have no payload.
    if (h.magic != kFrameMagic || h.version != 1) return "bad frame header";
    if (h.length > kMaxFramePayload || ((h.type == kFrameHello || h.type == kFrameAcquire) && h.length > kMaxTokenLen) ||
        ((h.type == kFrameRelease || h.type == kFrameAsyncDone) && h.length != 0))
        return "bad frame length";
    return nullptr;
}

// The calling thread's call channels, one per peer it called; closed when the thread ends.
struct ThreadChannels {
    // These are the owning references; a Peer keeps weak ones. When the thread ends the list goes,
    // the destructors close the sockets, and the serving side reads end of stream.
    std::vector<std::shared_ptr<CallChannel>> list;
};
thread_local ThreadChannels tChannels;

}  // namespace

CallChannel::~CallChannel() {
    // markDeadLocked() uses the fd under the same mutex. If the last reference goes there, its
    // guard is declared after the shared pointer and so is released first, and this lock does not
    // block on itself.
    std::lock_guard<std::mutex> l(m);
    if (fd >= 0) close(fd);
    fd = -1;
}

Runtime::Runtime() {
    mPoolEpollFd = epoll_create1(EPOLL_CLOEXEC);
    // In semaphore mode a read takes 1 off the counter, so every write of 1 by queueLocked()
    // stands for one wake-up. Non-blocking lets a thread that comes too late go on at once.
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The value 0 marks the wake-up descriptor; poolLoop() takes other values as channel ids.
    ev.data.u64 = 0;
    if (mPoolEpollFd < 0 || mWakeFd < 0 || epoll_ctl(mPoolEpollFd, EPOLL_CTL_ADD, mWakeFd, &ev) != 0)
        LOG_ALWAYS_FATAL("cannot set up the binder thread pool: %s", strerror(errno));
}

Runtime& Runtime::get() {
    // Never destroyed: binder threads may still run while the process exits.
    static Runtime* const rt = new Runtime();
    return *rt;
}

// ---- start-up -------------------------------------------------------------------------------

status_t Runtime::startLocked() {
    if (mStarted) return NO_ERROR;
    if (mStartFailed) return NO_INIT;
    // Set up front so that the early returns below leave it set: later calls then fail at once and
    // do not repeat the attempt. It is cleared at the end on success, or by becomeContextManager()
    // for a new try.
    mStartFailed = true;
    mDir = ProcessState::socketDirectory();
    if (!prepareDirectory(mDir)) return NO_INIT;
    if (mIsContextManager) {
        mToken = kContextManagerToken;
    } else {
        // The nonce tells this process from an earlier one with the same pid, so that old proxies
        // do not match the new owner. If random bytes cannot be had without blocking, the clock
        // mixed with the pid in the upper half takes their place.
        uint64_t nonce = 0;
        if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce)
            nonce = static_cast<uint64_t>(systemTime()) ^ (static_cast<uint64_t>(getpid()) << 32);
        char tok[kMaxTokenLen + 1];
        // For example pid 4242 and nonce 0xbeef give "p4242-beef", the form validToken() accepts
        // at the other end.
        snprintf(tok, sizeof tok, "p%d-%llx", static_cast<int>(getpid()), static_cast<unsigned long long>(nonce));
        mToken = tok;
    }
    mSocketPath = mDir + "/" + mToken;
    sockaddr_un addr;
    socklen_t alen;
    if (!makeAddress(mSocketPath, &addr, &alen)) {
        ALOGE("binder socket path %s is too long", mSocketPath.c_str());
        return NO_INIT;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return NO_INIT;
    if (mIsContextManager) {
        // The context manager's path is the same for every process, so the unlink below would take
        // the socket away from a manager that is running. A connection that succeeds shows there
        // is one; a file left by a dead process refuses it.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool running = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), alen) == 0;
        if (probe >= 0) close(probe);
        if (running) {
            ALOGE("a service manager already listens on %s", mSocketPath.c_str());
            close(fd);
            return ALREADY_EXISTS;
        }
    }
    // bind() fails on a path that exists, even when nobody listens on it any more.
    unlink(mSocketPath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0 || listen(fd, 128) != 0) {
        ALOGE("cannot listen on %s: %s", mSocketPath.c_str(), strerror(errno));
        close(fd);
        return NO_INIT;
    }
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (mEpollFd < 0) {
        close(fd);
        unlink(mSocketPath.c_str());
        return NO_INIT;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the listener in ioLoop(); connections are registered with their own
    // address.
    ev.data.ptr = nullptr;
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev);
    mListenFd = fd;
    gSocketPathForExit = strdup(mSocketPath.c_str());
    atexit(unlinkSocketAtExit);
    at_quick_exit(unlinkSocketAtExit);
    // Started after mEpollFd and mListenFd are set, because the I/O thread reads both without the
    // lock. What it does with the tables waits until the caller lets the lock go.
    std::thread([this] { ioLoop(); }).detach();
    mStarted = true;
    mStartFailed = false;
    return NO_ERROR;
}

status_t Runtime::becomeContextManager(const sp<IBinder>& manager) {
    std::lock_guard<std::mutex> l(lock);
    // The role fixes the token and the socket path, both chosen at start-up, so it can no longer
    // be taken once the runtime has started. The object must be local, since calls to handle 0 are
    // run on it here.
    if (mStarted || manager == nullptr || manager->localBinder() == nullptr) return INVALID_OPERATION;
    mIsContextManager = true;
    mContextObject = manager;
    mStartFailed = false;
    status_t err = startLocked();
    // The role is given back on failure, but mStartFailed stays set: other users of startLocked()
    // get NO_INIT until this method is called again.
    if (err != NO_ERROR) {
        mIsContextManager = false;
        mContextObject.clear();
    }
    return err;
}

sp<IBinder> Runtime::contextObject() {
    // Trash is declared before the guard here and elsewhere, so it is destroyed after the unlock.
    // A proxy whose last reference went under the lock would call proxyDestroyed(), which takes
    // the same lock and would block for good.
    Trash trash;
    std::lock_guard<std::mutex> l(lock);
    if (mIsContextManager) return mContextObject;
    // The result is not looked at: a proxy is handed out even when start-up fails or no manager
    // runs, and the first transaction on it reports DEAD_OBJECT.
    startLocked();
    return proxyLocked(peerLocked(kContextManagerToken), 0, false, trash);
}

bool Runtime::contextManagerUp() {
    std::string dir;
    {
        // The lock covers just the lookup and the copy of the directory name; the connection
        // attempt below runs without it.
        std::lock_guard<std::mutex> l(lock);
        if (mIsContextManager) return true;
        auto it = mPeers.find(kContextManagerToken);
        if (it != mPeers.end() && !it->second->dead && it->second->conn) return true;
        dir = mStarted ? mDir : ProcessState::socketDirectory();
    }
    // Not connected to it yet: whether anything listens under its name.
    pid_t pid = -1;
    uid_t uid;
    int fd = connectEndpoint(dir + "/" + kContextManagerToken, &pid, &uid);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---- peers, connections, proxies ------------------------------------------------------------

std::shared_ptr<Peer> Runtime::peerLocked(const std::string& token) {
    // A dead peer is not revived: a fresh Peer takes its place under the token, while old proxies
    // keep the dead one and go on failing.
    auto it = mPeers.find(token);
    if (it != mPeers.end() && !it->second->dead) return it->second;
    auto peer = std::make_shared<Peer>();
    peer->token = token;
    mPeers[token] = peer;
    return peer;
}

// Returns the peer's main connection, opening it on first use. If it cannot be opened the peer is
// marked dead, so a null result means that calls to this peer fail for good. Call with `lock`
// held.
std::shared_ptr<Connection> Runtime::connectionLocked(const std::shared_ptr<Peer>& peer, Trash& trash) {
    if (peer->dead) return nullptr;
    if (peer->conn) return peer->conn;
    // A peer with our own token would mean connecting to ourselves; our own objects are looked up
    // directly in parseParcelLocked(), so such a peer is simply declared dead.
    if (startLocked() != NO_ERROR || peer->token == mToken) {
        markDeadLocked(peer, trash);
        return nullptr;
    }
    auto conn = std::make_shared<Connection>();
    int fd = connectEndpoint(mDir + "/" + peer->token, &conn->pid, &conn->uid);
    if (fd < 0) {
        markDeadLocked(peer, trash);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conn->fd = fd;
    conn->outgoing = true;
    conn->peer = peer;
    peer->pid = conn->pid;
    peer->uid = conn->uid;
    peer->conn = conn;
    // Keyed by address: ioLoop() gets the raw pointer back from epoll and looks it up here before
    // it uses it.
    mConns[conn.get()] = conn;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev);
    // The hello has to be the first frame, since the receiver refuses any other before it. `lock`
    // has been held since peer->conn was set, so no other sender can get in ahead.
    std::vector<uint8_t> hello(sizeof(FrameHeader) + mToken.size());
    fillHeader(hello.data(), kFrameHello, static_cast<uint32_t>(mToken.size()), 0, 0, 0, 0, 0);
    std::memcpy(hello.data() + sizeof(FrameHeader), mToken.data(), mToken.size());
    sendLocked(peer, std::move(hello), trash);
    return conn;
}

sp<BpBinder> Runtime::proxyLocked(const std::shared_ptr<Peer>& peer, uint64_t handle, bool countRef,
                                  Trash& trash) {
    // Keeps one live proxy for a token and handle, so that the same remote object compares equal
    // wherever it arrives. The map holds weak pointers and does not keep a proxy alive.
    const auto key = std::make_pair(peer->token, handle);
    sp<BpBinder> bp;
    auto it = mProxies.find(key);
    if (it != mProxies.end()) {
        bp = it->second.promote();
        // The same token and handle can still lead to a proxy of a Peer that has died. It is left
        // to its holders and replaced in the map; our reference goes to the trash because it may
        // be the last.
        if (bp != nullptr && bp->mPeer != peer) {
            trash.push_back(bp);
            bp.clear();
        }
    }
    if (bp == nullptr) {
        bp = new BpBinder(peer, handle);
        mProxies[key] = wp<BpBinder>(bp.get());
    }
    // Counts how often the owner has counted us. An object received three times has 3 here, and
    // proxyDestroyed() gives all three back in one frame. Handle 0, the context object, is not
    // counted on either side.
    if (countRef && handle != 0) bp->mRemoteRefs++;
    return bp;
}

// Does everything that follows from the death of a peer, once. Waiting threads are woken,
// references the peer held are released, obituaries are queued and its connections closed. Those
// who still hold the Peer see the flag.
void Runtime::markDeadLocked(const std::shared_ptr<Peer>& peer, Trash& trash) {
    if (peer->dead) return;
    // Set before anything else because closeConnectionLocked() calls back into this method; the
    // flag ends that recursion.
    peer->dead = true;
    // Threads in waitForOneWayRoom() would otherwise sleep until their timeout.
    asyncRoom.notify_all();
    // The token may already stand for a newer Peer, which must keep its entry.
    auto pit = mPeers.find(peer->token);
    if (pit != mPeers.end() && pit->second == peer) mPeers.erase(pit);
    peer->conn.reset();
    // Our threads waiting for its replies stop waiting.
    for (auto& weak : peer->channels) {
        std::shared_ptr<CallChannel> ch = weak.lock();
        if (!ch) continue;
        std::lock_guard<std::mutex> cl(ch->m);
        // Shut down and not closed: the owning thread may be blocked in recv() on this number, and
        // closing it here could let another file take the number while it is still in use.
        if (ch->fd >= 0) shutdown(ch->fd, SHUT_RDWR);
    }
    peer->channels.clear();
    peer->deferred.clear();  // all it held is released below
    // Whatever the dead process held of ours is released.
    std::vector<uint64_t> handles;
    for (auto& e : mExports)
        if (e.second.refs.count(peer->token)) handles.push_back(e.first);
    // The handles were collected first because releaseExportLocked() erases from the map being
    // searched. Passing the full count brings this peer's share to zero in one step.
    for (uint64_t h : handles) {
        auto it = mExports.find(h);
        int64_t n = it->second.refs[peer->token];
        releaseExportLocked(h, peer->token, n, trash);
    }
    // Keys sort by token and then handle, so the search from handle 0 starts at the peer's first
    // proxy and the loop ends at the next token.
    for (auto it = mProxies.lower_bound(std::make_pair(peer->token, uint64_t(0)));
         it != mProxies.end() && it->first.first == peer->token; ++it) {
        sp<BpBinder> bp = it->second.promote();
        if (bp == nullptr || bp->mPeer != peer) {
            trash.push_back(bp);
            continue;
        }
        // Recipients are called by a pool thread, not here under the lock. The work item holds the
        // proxy so that it still exists when binderDied() gets it.
        if (!bp->mObituaries.empty() && !bp->mObitsSent) {
            bp->mObitsSent = true;
            auto w = std::make_unique<Work>();
            w->kind = Work::kDeath;
            w->who = bp;
            w->obituaries.swap(bp->mObituaries);
            queueLocked(std::move(w));
        }
        // Also set for proxies without recipients, so that a later linkToDeath() fails and does
        // not wait for a notice that will not come.
        bp->mObitsSent = true;
        trash.push_back(bp);
    }
    // Every connection of that process goes (there are two when both sides connected at once),
    // its call channels with them.
    std::vector<std::shared_ptr<Connection>> others;
    for (auto& c : mConns)
        if (c.second->peer == peer) others.push_back(c.second);
    for (auto& c : mChannels)
        if (c.second->peer == peer) others.push_back(c.second);
    // Works on a copied list, since closing erases from mConns and mChannels.
    for (auto& c : others) closeConnectionLocked(c, nullptr, trash);
}

void Runtime::closeConnectionLocked(const std::shared_ptr<Connection>& conn, const char* why, Trash& trash) {
    // Call channels live in another map and epoll set, and may be in use by a pool thread, so they
    // have their own way to close.
    if (conn->callChannel) {
        closeChannelLocked(conn, why, trash);
        return;
    }
    {
        // Senders and waiters use the fd under sendLock, so it is closed and set to -1 under it as
        // well. Whoever takes the lock next sees `closed` before touching the fd.
        std::lock_guard<std::mutex> s(conn->sendLock);
        if (conn->closed) return;
        conn->closed = true;
        epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
        close(conn->fd);
        conn->fd = -1;
        std::vector<uint8_t>().swap(conn->out);
        conn->drained.notify_all();  // one-way calls waiting for the socket fail
    }
    if (why != nullptr)
        ALOGE("closing binder connection from pid %d (%s): %s", static_cast<int>(conn->pid),
              conn->peer ? conn->peer->token.c_str() : "no hello", why);
    // `conn` may refer to a pointer that the erase or the peer's burial destroys; this copy keeps
    // the object alive to the end.
    std::shared_ptr<Connection> keep = conn;
    mConns.erase(conn.get());
    // This and markDeadLocked() call each other; `closed` and `dead` make the second visit return
    // at once.
    if (keep->peer) markDeadLocked(keep->peer, trash);
}

// ---- exported objects -----------------------------------------------------------------------

void Runtime::releaseExportLocked(uint64_t handle, const std::string& token, int64_t count, Trash& trash) {
    auto it = mExports.find(handle);
    if (it == mExports.end()) return;
    Export& e = it->second;
    // A token without an entry starts at 0, so a release that comes before its acquire leaves -1.
    // While another holder keeps the export alive, that entry stays and the later acquire brings
    // it back to 0.
    int64_t& n = e.refs[token];
    n -= count;
    if (n == 0) e.refs.erase(token);
    for (auto& r : e.refs)
        if (r.second > 0) return;
    // Nobody holds the object remotely any more. The strong reference moves to the trash so that
    // its destructor runs outside the lock. Both maps forget it, and if it is sent again it gets a
    // new handle.
    trash.push_back(std::move(e.strong));
    mExportIds.erase(trash.back().get());
    mExports.erase(it);
}

// ---- frames ---------------------------------------------------------------------------------

// A proxy to an earlier incarnation of the receiver: the receiver has no such object now, so it
// travels as a null binder.
bool Runtime::staleForReceiver(BpBinder* bp, const std::shared_ptr<Peer>& peer) {
    return bp != nullptr && bp->mPeer->dead && bp->mPeer->token == peer->token;
}

bool Runtime::frameSizeLocked(const Parcel& p, const std::shared_ptr<Peer>& peer, size_t* size) {
    // Must add up exactly what buildParcelFrameLocked() writes, since the buffer is allocated from
    // it. With 20 bytes of data and one object whose owner token has 10 characters: 8 + 20 + 16 +
    // 12 = 56, of which 48 count towards the limit.
    size_t n = 8 + pad4(p.dataSize());
    const size_t count = ParcelAccess::objectCount(p);
    for (size_t i = 0; i < count; ++i) {
        const sp<IBinder>& b = ParcelAccess::objectBinder(p, i);
        BpBinder* bp = b->remoteBinder();
        if (staleForReceiver(bp, peer)) continue;
        const size_t tokenLen = bp != nullptr ? bp->mPeer->token.size() : mToken.size();
        n += kObjectEntryFixed + pad4(tokenLen);
    }
    *size = n;
    return n - 8 <= kMaxTransactionSize;
}

std::vector<uint8_t> Runtime::buildParcelFrameLocked(uint16_t type, uint32_t code, uint32_t flags, int32_t status,
                                                     uint64_t id, uint64_t handle, const Parcel* p,
                                                     const std::shared_ptr<Peer>& peer, size_t size, Trash& trash) {
    // The vector starts zeroed, so the padding after data and tokens goes out as zero bytes.
    std::vector<uint8_t> f(sizeof(FrameHeader) + size);
    uint8_t* q = f.data();
    fillHeader(q, type, static_cast<uint32_t>(size), code, flags, status, id, handle);
    q += sizeof(FrameHeader);
    const uint32_t dataSize = p != nullptr ? static_cast<uint32_t>(p->dataSize()) : 0;
    const uint32_t count = p != nullptr ? static_cast<uint32_t>(ParcelAccess::objectCount(*p)) : 0;
    uint8_t* const header = q;
    uint32_t written = 0;
    // The payload starts with the data size at 0 and the number of table entries at 4. The second
    // is filled in at the end, because stale objects get no entry.
    std::memcpy(q, &dataSize, 4);
    q += 8;
    if (dataSize) std::memcpy(q, p->data(), dataSize);
    uint8_t* const data = q;
    q += pad4(dataSize);
    for (uint32_t i = 0; i < count; ++i) {
        const sp<IBinder>& b = ParcelAccess::objectBinder(*p, i);
        const uint32_t offset = static_cast<uint32_t>(ParcelAccess::objectOffset(*p, i));
        BpBinder* bp = b->remoteBinder();
        const std::string* token = &mToken;
        uint64_t h = 0;
        if (bp != nullptr) {
            token = &bp->mPeer->token;
            h = bp->mHandle;
            if (staleForReceiver(bp, peer)) {
                // The flat form is overwritten in the frame's copy of the data; the caller's
                // parcel stays as it was.
                FlatBinder nul{kTypeNull, 0, 0};
                std::memcpy(data + offset, &nul, sizeof nul);
                continue;
            }
            // No acquire is needed when the object goes home to its owner, which looks it up
            // locally, nor for handle 0, which is not counted.
            if (*token != peer->token && h != 0 && !bp->mPeer->dead) {
                // Handing a proxy on: its owner counts the new holder before the holder can
                // give the reference back, and before we can drop ours.
                sendControlLocked(bp->mPeer, kFrameAcquire, 0, h, peer->token, trash);
            }
        } else if (mIsContextManager && b == mContextObject) {
            h = 0;
        } else {
            startLocked();
            // An object gets its handle when it is first sent and keeps it as long as it is
            // exported. The strong reference in mExports keeps it alive for remote holders after
            // local ones have let go.
            auto it = mExportIds.find(b.get());
            if (it != mExportIds.end()) {
                h = it->second;
            } else {
                h = mNextHandle++;
                mExportIds[b.get()] = h;
                mExports[h].strong = b;
            }
            // Counted once for every time the object is sent, before the frame leaves, to match
            // the count the receiver's proxyLocked() adds. Sending it twice to one peer gives 2.
            mExports[h].refs[peer->token]++;
        }
        const uint16_t tlen = static_cast<uint16_t>(token->size());
        const uint16_t zero = 0;
        std::memcpy(q, &offset, 4);
        std::memcpy(q + 4, &tlen, 2);
        std::memcpy(q + 6, &zero, 2);
        std::memcpy(q + 8, &h, 8);
        std::memcpy(q + 16, token->data(), tlen);
        q += kObjectEntryFixed + pad4(tlen);
        ++written;
    }
    std::memcpy(header + 4, &written, 4);
    return f;
}

bool Runtime::parseParcelLocked(const uint8_t* payload, size_t len, Parcel* out, const char** why, Trash& trash) {
    // Every length in the payload is checked before it is used. On failure `*why` says what is
    // wrong and the result is false; `out` may then hold objects already read, which callers move
    // to the trash before they drop the lock.
    if (len < 8) return *why = "short parcel", false;
    uint32_t dataSize, count;
    std::memcpy(&dataSize, payload, 4);
    std::memcpy(&count, payload + 4, 4);
    if (dataSize > kMaxTransactionSize || 8 + pad4(dataSize) > len) return *why = "bad data size", false;
    // Each object takes 16 bytes of the data, so 100 bytes of data can name at most 6. This bounds
    // the loop before it starts.
    if (count > dataSize / kFlatBinderSize) return *why = "bad object count", false;
    std::vector<uint8_t> data(payload + 8, payload + 8 + dataSize);
    ParcelAccess::adoptData(*out, std::move(data), dataSize);
    size_t pos = 8 + pad4(dataSize);
    size_t minOffset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // `pos` never passes `len` here, because each step was checked first, so the unsigned
        // subtraction cannot wrap.
        if (len - pos < kObjectEntryFixed) return *why = "truncated object table", false;
        uint32_t offset;
        uint16_t tlen;
        uint64_t handle;
        std::memcpy(&offset, payload + pos, 4);
        std::memcpy(&tlen, payload + pos + 4, 2);
        std::memcpy(&handle, payload + pos + 8, 8);
        if (len - pos - kObjectEntryFixed < pad4(tlen)) return *why = "truncated object table", false;
        const char* tok = reinterpret_cast<const char*>(payload + pos + kObjectEntryFixed);
        if (!validToken(tok, tlen)) return *why = "bad object owner", false;
        // Offsets must ascend without overlap and leave room for a whole flat binder. With 40
        // bytes of data, offset 24 passes and 28 fails, since just 12 bytes follow it. The middle
        // test has to come before the subtraction.
        if (offset < minOffset || offset > dataSize || dataSize - offset < kFlatBinderSize)
            return *why = "bad object offset", false;
        FlatBinder flat;
        std::memcpy(&flat, out->data() + offset, sizeof flat);
        // The data must hold a binder at this place, otherwise the table would attach an object to
        // bytes that are something else.
        if (flat.type != kTypeBinder) return *why = "object table entry without object", false;
        minOffset = offset + kFlatBinderSize;
        pos += kObjectEntryFixed + pad4(tlen);
        const std::string token(tok, tlen);
        sp<IBinder> b;
        // One of our own objects has come back: the caller gets the object itself and not a proxy
        // to it.
        if (token == mToken) {
            if (mIsContextManager && handle == 0) {
                b = mContextObject;
            } else {
                auto it = mExports.find(handle);
                if (it == mExports.end()) return *why = "unknown local object", false;
                b = it->second.strong;
            }
        } else {
            // Counted, because the sender, or the owner at the sender's request, has added one
            // reference for us.
            b = proxyLocked(peerLocked(token), handle, true, trash);
        }
        ParcelAccess::appendObject(*out, offset, std::move(b));
    }
    if (pos != len) return *why = "trailing bytes after object table", false;
    return true;
}

status_t Runtime::sendLocked(const std::shared_ptr<Peer>& peer, std::vector<uint8_t>&& frame, Trash& trash,
                             std::shared_ptr<Connection>* pending, uint64_t* mark) {
    // Sends the frame at once as far as the socket takes it and queues the rest for the I/O
    // thread. The local copy keeps the connection alive, since closing it clears peer->conn.
    std::shared_ptr<Connection> c = peer->conn;
    if (!c) return DEAD_OBJECT;
    std::unique_lock<std::mutex> s(c->sendLock);
    if (c->closed) return DEAD_OBJECT;
    // A peer that lets what we send pile up is dropped, as one that floods us with one-way
    // calls is: its backlog must not grow without end.
    if (c->out.size() - c->outOff + frame.size() > kMaxOutgoing) {
        // closeConnectionLocked() takes sendLock itself, so it has to be free by then.
        s.unlock();
        closeConnectionLocked(c, "peer does not read what is sent to it", trash);
        return DEAD_OBJECT;
    }
    // The part already sent is cut off once it is at least half of the buffer, such as 600 of 1000
    // bytes. Cutting after every send would move the remaining bytes again and again.
    if (c->outOff > 0 && c->outOff >= c->out.size() / 2) {
        c->out.erase(c->out.begin(), c->out.begin() + static_cast<ptrdiff_t>(c->outOff));
        c->outOff = 0;
    }
    size_t off = 0;
    // Direct sending is allowed just with an empty queue; otherwise this frame would overtake
    // older ones or land in the middle of one.
    if (c->out.size() == c->outOff) {
        c->out.clear();
        c->outOff = 0;
        c->stalled = false;
        while (off < frame.size()) {
            ssize_t n = send(c->fd, frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // The I/O thread sees the hang-up and buries the peer; a part already sent makes the
            // stream unusable, which the peer's reading side reports as well.
            c->queued += off;
            c->sent += off;
            return DEAD_OBJECT;
        }
        c->queued += off;
        c->sent += off;
        if (off == frame.size()) return NO_ERROR;
    }
    // `queued` and `sent` count bytes over the life of the connection. With both at 1000 and a
    // frame of 300 of which 100 went directly, `sent` is 1100 and `queued` becomes 1300. That is
    // the mark: once `sent` reaches it, the whole frame is out.
    c->queued += frame.size() - off;
    if (pending != nullptr) {
        *pending = c;
        *mark = c->queued;
    }
    c->out.insert(c->out.end(), frame.begin() + static_cast<ptrdiff_t>(off), frame.end());
    // EPOLLOUT is asked for just while something is queued, since a writable socket would
    // otherwise wake the I/O thread without pause.
    if (!c->pollOut) {
        c->pollOut = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c.get();
        epoll_ctl(mEpollFd, EPOLL_CTL_MOD, c->fd, &ev);
    }
    return NO_ERROR;
}

status_t Runtime::waitHandedOver(const std::shared_ptr<Connection>& c, uint64_t mark) {
    // Needs sendLock alone and is called without `lock`, so other calls and the I/O thread go on
    // while this thread waits for flush() to report progress.
    std::unique_lock<std::mutex> s(c->sendLock);
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::milliseconds(kHandOverWaitMs);
    uint64_t seen = c->sent;
    while (!c->closed && c->sent < mark && !c->stalled) {
        // A timeout counts just when no byte has left since the last look, so a slow but steady
        // reader is waited for.
        if (c->drained.wait_until(s, end) == std::cv_status::timeout && c->sent == seen) {
            // Spares later one-way calls the same wait. The mark goes when the queue has been
            // emptied.
            c->stalled = true;
            ALOGW("pid %d has read nothing for %d ms: one-way calls to it are queued without waiting",
                  static_cast<int>(c->pid), kHandOverWaitMs);
            break;
        }
        if (c->sent != seen) {
            // It reads, if slowly: the wait starts again.
            seen = c->sent;
            end = Clock::now() + std::chrono::milliseconds(kHandOverWaitMs);
        }
    }
    if (c->sent >= mark) return NO_ERROR;
    // Queued for the I/O thread, as for a peer that reads nothing; lost only if it never does.
    return c->closed ? DEAD_OBJECT : NO_ERROR;
}

status_t Runtime::sendControlLocked(const std::shared_ptr<Peer>& peer, uint16_t type, uint64_t id, uint64_t handle,
                                    const std::string& payload, Trash& trash) {
    // Connects first if need be, so a control frame can also reach a process we have not talked to
    // yet, such as the owner of a forwarded proxy.
    if (!connectionLocked(peer, trash)) return DEAD_OBJECT;
    std::vector<uint8_t> f(sizeof(FrameHeader) + payload.size());
    fillHeader(f.data(), type, static_cast<uint32_t>(payload.size()), 0, 0, 0, id, handle);
    if (!payload.empty()) std::memcpy(f.data() + sizeof(FrameHeader), payload.data(), payload.size());
    return sendLocked(peer, std::move(f), trash);
}

void Runtime::flush(Connection* c) {
    // Called by the I/O thread when the socket can take more, without `lock`; sendLock keeps
    // senders from appending to the buffer meanwhile.
    std::lock_guard<std::mutex> s(c->sendLock);
    if (c->closed) return;
    const uint64_t before = c->sent;
    while (c->outOff < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->outOff += static_cast<size_t>(n);
            c->sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Full again, or hung up (the read side reports that).
        if (c->sent != before) c->drained.notify_all();
        return;
    }
    if (c->sent != before) c->drained.notify_all();
    c->stalled = false;
    c->out.clear();
    c->outOff = 0;
    // Gives the memory of a burst back once it exceeds 4 MiB; smaller buffers are kept for reuse.
    if (c->out.capacity() > (4u << 20)) std::vector<uint8_t>().swap(c->out);
    // Back to reading alone; sendLocked() asks for EPOLLOUT again with the next backlog.
    c->pollOut = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(mEpollFd, EPOLL_CTL_MOD, c->fd, &ev);
}

// ---- calls ----------------------------------------------------------------------------------

status_t Runtime::waitForOneWayRoom(BpBinder* proxy, const Parcel& data, int timeoutMs) {
    std::unique_lock<std::mutex> l(lock);
    const std::shared_ptr<Peer>& peer = proxy->mPeer;
    size_t size;
    if (!frameSizeLocked(data, peer, &size)) return FAILED_TRANSACTION;
    // A peer with nothing outstanding has room for a frame of any permitted size, so a call larger
    // than the window is not held up for ever. A negative timeout is taken as 0 and checks once.
    const size_t frameBytes = sizeof(FrameHeader) + size;
    // The same test as the one-way send's.
    const bool room = asyncRoom.wait_for(l, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [&] {
        return peer->dead || peer->asyncOut == 0 || peer->asyncOut + frameBytes <= kAsyncWindow;
    });
    if (peer->dead) return DEAD_OBJECT;
    // The room is not reserved: another thread may use it first, so transact() makes the same test
    // again.
    return room ? NO_ERROR : TIMED_OUT;
}

status_t Runtime::transact(BpBinder* proxy, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Whatever the reply held is dropped here, not under the lock.
    if (reply != nullptr && !(flags & IBinder::FLAG_ONEWAY)) reply->freeData();
    Trash trash;
    std::unique_lock<std::mutex> l(lock);
    const std::shared_ptr<Peer>& peer = proxy->mPeer;
    size_t size;
    // Tested before connecting, so a call that is too large leaves the connection and the
    // reference counts untouched.
    if (!frameSizeLocked(data, peer, &size)) {
        ALOGE("transaction %u of %zu bytes refused: more than the %zu-byte limit", code, size - 8,
              kMaxTransactionSize);
        return FAILED_TRANSACTION;
    }
    if (!connectionLocked(peer, trash)) return DEAD_OBJECT;
    const size_t frameBytes = sizeof(FrameHeader) + size;
    if (flags & IBinder::FLAG_ONEWAY) {
        // The call is refused and not delayed when the window is full; waitForOneWayRoom() is
        // there for callers that want to wait.
        if (peer->asyncOut > 0 && peer->asyncOut + frameBytes > kAsyncWindow) return FAILED_TRANSACTION;
        auto f = buildParcelFrameLocked(kFrameTransaction, code, flags, 0, 0, proxy->mHandle, &data, peer, size, trash);
        std::shared_ptr<Connection> pending;
        uint64_t mark = 0;
        status_t err = sendLocked(peer, std::move(f), trash, &pending, &mark);
        // Added just for accepted frames. The receiver counts the same sum, header plus payload,
        // and its async-done frames take it off again.
        if (err == NO_ERROR) peer->asyncOut += frameBytes;
        l.unlock();
        // An accepted call is in the kernel, on its way even if this process ends right after:
        // what the socket did not take yet goes before we return (no reply is waited for).
        if (err == NO_ERROR && pending) err = waitHandedOver(pending, mark);
        return err;
    }
    // A two-way call goes over a channel that belongs to this thread, so that replies need no
    // sorting among threads.
    std::shared_ptr<CallChannel> ch = channelLocked(peer, trash);
    if (!ch) return DEAD_OBJECT;
    const uint64_t id = ++ch->lastId;
    std::vector<uint8_t> f =
        buildParcelFrameLocked(kFrameTransaction, code, flags, 0, id, proxy->mHandle, &data, peer, size, trash);
    // Set before the lock is let go: from here on, releases from this peer are put off until the
    // call has ended.
    ch->inFlight = ++peer->callSeq;
    // The wait for the reply can be long, and the peer may call back into this process meanwhile,
    // so it runs unlocked.
    l.unlock();
    FrameHeader h;
    const char* why = nullptr;
    const bool answered = channelCall(*ch, f, &h, &why);
    std::vector<uint8_t>().swap(f);
    l.lock();
    if (!answered) {
        callEndedLocked(ch, trash);
        // A reason means that the peer broke the protocol, and it is buried. Without one the
        // channel just ended, which could be the channel's trouble alone, so the endpoint is
        // probed.
        if (why != nullptr) {
            ALOGE("call channel to pid %d (%s): %s", static_cast<int>(peer->pid), peer->token.c_str(), why);
            markDeadLocked(peer, trash);
        } else if (!peer->dead) {
            probeLocked(peer, trash);
        }
        l.unlock();
        dropChannel(ch);
        return DEAD_OBJECT;
    }
    // A reply with an error status carries no parcel worth reading, and a caller may pass no reply
    // parcel at all.
    if (h.status == NO_ERROR && reply != nullptr) {
        if (!parseParcelLocked(ch->in.data() + sizeof h, h.length, reply, &why, trash)) {
            // The objects read so far move to the trash, because clearing the parcel under the
            // lock could drop their last references here.
            for (size_t i = 0; i < ParcelAccess::objectCount(*reply); ++i)
                trash.push_back(ParcelAccess::objectBinder(*reply, i));
            reply->freeData();
            ALOGE("call channel to pid %d (%s): %s", static_cast<int>(peer->pid), peer->token.c_str(), why);
            callEndedLocked(ch, trash);
            markDeadLocked(peer, trash);
            l.unlock();
            dropChannel(ch);
            return DEAD_OBJECT;
        }
    }
    // Must come after the reply is parsed. The reply may name one of our objects whose release has
    // already arrived on the other connection; ending the call first would drop the export and
    // make the reply fail.
    callEndedLocked(ch, trash);
    l.unlock();
    // A large reply should not tie up memory for the rest of the thread's life, so a buffer above
    // 256 KiB is freed.
    if (ch->in.size() > (256u << 10)) std::vector<uint8_t>().swap(ch->in);
    return h.status;
}

// The sequence number of the oldest of our calls to `peer` still waiting, or 0.
uint64_t Runtime::oldestCallLocked(const std::shared_ptr<Peer>& peer) {
    uint64_t oldest = 0;
    for (auto& weak : peer->channels) {
        std::shared_ptr<CallChannel> ch = weak.lock();
        if (ch && ch->inFlight != 0 && (oldest == 0 || ch->inFlight < oldest)) oldest = ch->inFlight;
    }
    return oldest;
}

void Runtime::callEndedLocked(const std::shared_ptr<CallChannel>& ch, Trash& trash) {
    // Runs the releases that no waiting call can still need. `after` is the last call number given
    // out when the release arrived. With calls 5 and 7 waiting and `after` 7, the release stays
    // when 5 ends, as 7 is still out, and runs when 7 ends. A later call 8 does not hold it back.
    ch->inFlight = 0;
    const std::shared_ptr<Peer>& peer = ch->peer;
    if (peer->deferred.empty() || peer->dead) return;
    const uint64_t oldest = oldestCallLocked(peer);
    auto& d = peer->deferred;
    size_t kept = 0;
    // Compacts in place: entries that stay move to the front in their old order, and the resize
    // below cuts off the rest.
    for (size_t i = 0; i < d.size(); ++i) {
        if (oldest != 0 && d[i].after >= oldest)
            d[kept++] = d[i];
        else
            releaseExportLocked(d[i].handle, peer->token, d[i].count, trash);
    }
    d.resize(kept);
}

bool Runtime::channelCall(CallChannel& ch, const std::vector<uint8_t>& frame, FrameHeader* h, const char** why) {
    // Only this thread closes ch.fd; a shutdown from another one ends the wait below.
    size_t off = 0;
    // The socket blocks, so this ends with the whole frame sent or the channel broken. False with
    // `*why` still null means broken; a reason means that the peer sent something wrong.
    while (off < frame.size()) {
        ssize_t n = send(ch.fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    // A reply of up to 4096 bytes with its header can arrive in a single recv().
    if (ch.in.size() < 4096) ch.in.resize(4096);
    size_t have = 0, need = sizeof(FrameHeader);
    while (have < need) {
        ssize_t n = recv(ch.fd, ch.in.data() + have, ch.in.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        // `need` begins as the size of the header and grows by the payload once that is known.
        // With an empty payload it stays the same and the loop ends.
        if (need == sizeof(FrameHeader) && have >= need) {
            std::memcpy(h, ch.in.data(), sizeof *h);
            if ((*why = headerProblem(*h)) != nullptr) return false;
            // The id must be that of the last call, as the channel has one call under way at a
            // time.
            if (h->type != kFrameReply || h->id != ch.lastId) return *why = "not the reply to the call", false;
            need += h->length;
            if (ch.in.size() < need) ch.in.resize(need);
        }
    }
    // Reads may take in as much as the buffer holds. Since one reply is due, bytes beyond it mean
    // that the two sides no longer agree.
    if (have != need) return *why = "more than the reply", false;
    return true;
}

std::shared_ptr<CallChannel> Runtime::channelLocked(const std::shared_ptr<Peer>& peer, Trash& trash) {
    // Finds or opens this thread's channel to the peer. The list is thread-local, and since tokens
    // of dead peers can return with a new Peer, the match is on the object and not on the name.
    auto& list = tChannels.list;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->peer == peer) return *it;
        // Channels to processes that are gone are closed on the way.
        if ((*it)->peer->dead)
            it = list.erase(it);
        else
            ++it;
    }
    pid_t pid = -1;
    uid_t uid;
    int fd = connectEndpoint(mDir + "/" + peer->token, &pid, &uid);
    // The pid is still -1 when nobody answered. A different pid means that another process has
    // taken the endpoint, as can happen with the fixed name of the context manager; the references
    // we hold would mean nothing to it.
    if (pid < 0 || pid != peer->pid) {
        // Nobody listens there any more, or another process does.
        if (fd >= 0) close(fd);
        markDeadLocked(peer, trash);
        return nullptr;
    }
    uint8_t hello[sizeof(FrameHeader) + kMaxTokenLen];
    // The flag tells the other side to hand this socket to its pool and not to keep it on the I/O
    // thread.
    fillHeader(hello, kFrameHello, static_cast<uint32_t>(mToken.size()), 0, kHelloCallChannel, 0, 0, 0);
    std::memcpy(hello + sizeof(FrameHeader), mToken.data(), mToken.size());
    const size_t len = sizeof(FrameHeader) + mToken.size();
    // A hello cut short would leave the stream unusable, so a partial send counts as failure. The
    // peer is not marked dead for it.
    if (send(fd, hello, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        close(fd);
        return nullptr;
    }
    auto ch = std::make_shared<CallChannel>();
    ch->fd = fd;
    ch->peer = peer;
    list.push_back(ch);
    auto& mine = peer->channels;
    // Weak entries of threads that have ended are removed here, so the list does not grow with
    // every short-lived thread.
    mine.erase(std::remove_if(mine.begin(), mine.end(), [](const std::weak_ptr<CallChannel>& w) { return w.expired(); }),
               mine.end());
    mine.push_back(ch);
    return ch;
}

void Runtime::dropChannel(const std::shared_ptr<CallChannel>& ch) {
    // Drops the list's reference; the socket closes when the caller's own reference goes too.
    auto& list = tChannels.list;
    list.erase(std::remove(list.begin(), list.end(), ch), list.end());
}

// A call channel broke without a word: the peer is dead unless its endpoint still answers.
void Runtime::probeLocked(const std::shared_ptr<Peer>& peer, Trash& trash) {
    pid_t pid = -1;
    uid_t uid;
    int fd = connectEndpoint(mDir + "/" + peer->token, &pid, &uid);
    // Connecting was the whole test. The other side sees a connection that ends before its hello
    // and drops it without a message.
    if (fd >= 0) close(fd);
    if (pid < 0 || pid != peer->pid) markDeadLocked(peer, trash);
}

std::vector<uint8_t> Runtime::buildReplyLocked(const std::shared_ptr<Peer>& peer, uint64_t id, status_t status,
                                               const Parcel& reply, Trash& trash) {
    size_t size = 8;
    const Parcel* p = &reply;
    // An error goes out as an empty parcel of 8 bytes. A reply that is too large becomes
    // FAILED_TRANSACTION in the same form, so that the caller gets an answer and does not wait for
    // ever.
    if (status != NO_ERROR) {
        p = nullptr;
    } else if (!frameSizeLocked(reply, peer, &size)) {
        ALOGE("reply of %zu bytes refused: more than the %zu-byte limit", size - 8, kMaxTransactionSize);
        status = FAILED_TRANSACTION;
        p = nullptr;
        size = 8;
    }
    return buildParcelFrameLocked(kFrameReply, 0, 0, status, id, 0, p, peer, size, trash);
}

bool Runtime::isAlive(const BpBinder* proxy) {
    // Reads what is known so far and does not probe the peer, so a death not yet noticed still
    // counts as alive.
    std::lock_guard<std::mutex> l(lock);
    return !proxy->mPeer->dead;
}

status_t Runtime::linkToDeath(BpBinder* proxy, const sp<IBinder::DeathRecipient>& recipient, void* cookie,
                              uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    Trash trash;
    std::lock_guard<std::mutex> l(lock);
    // Death is seen through the connection, so there must be one.
    if (!connectionLocked(proxy->mPeer, trash) || proxy->mObitsSent) return DEAD_OBJECT;
    // Only a weak reference is kept: a recipient that its owner lets go of gets no notice.
    proxy->mObituaries.push_back(BpBinder::Obituary{wp<IBinder::DeathRecipient>(recipient.get()), cookie, flags});
    return NO_ERROR;
}

status_t Runtime::unlinkToDeath(BpBinder* proxy, const wp<IBinder::DeathRecipient>& recipient, void* cookie,
                                uint32_t, wp<IBinder::DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> l(lock);
    auto& obits = proxy->mObituaries;
    for (auto it = obits.begin(); it != obits.end(); ++it) {
        // Removes the first match and stops, so a recipient linked twice with the same cookie has
        // to be unlinked twice.
        if (it->recipient == recipient && it->cookie == cookie) {
            if (outRecipient) *outRecipient = it->recipient;
            obits.erase(it);
            return NO_ERROR;
        }
    }
    return proxy->mObitsSent ? DEAD_OBJECT : NAME_NOT_FOUND;
}

void Runtime::proxyDestroyed(BpBinder* proxy) {
    Trash trash;
    std::lock_guard<std::mutex> l(lock);
    auto it = mProxies.find(std::make_pair(proxy->mPeer->token, proxy->mHandle));
    // The entry may already belong to a newer proxy, made while this one could no longer be
    // promoted. Comparing the raw pointer keeps that one in the map.
    if (it != mProxies.end() && it->second.unsafe_get() == proxy) mProxies.erase(it);
    // Returns all counted references in one frame, with their number in the id field. A dead peer
    // has nothing left to count.
    if (proxy->mRemoteRefs > 0 && !proxy->mPeer->dead)
        sendControlLocked(proxy->mPeer, kFrameRelease, proxy->mRemoteRefs, proxy->mHandle, std::string(), trash);
}

// ---- thread pool ----------------------------------------------------------------------------

void Runtime::queueLocked(std::unique_ptr<Work> w) {
    mWork.push_back(std::move(w));
    // Starts a thread when more work waits than threads are idle: two items and one idle thread
    // give one more, up to the limit. This also happens in a process that has not called
    // startThreadPool().
    if (mWork.size() > mIdle && mSpawned < mMaxThreads) spawnLocked();
    if (mIdle > 0) {
        const uint64_t one = 1;
        if (write(mWakeFd, &one, sizeof one) != sizeof one) {
            // Only a full counter refuses, and then the idle threads are woken anyway.
        }
    }
}

void Runtime::startThreadPool() {
    std::lock_guard<std::mutex> l(lock);
    startLocked();
    if (mPoolStarted) return;
    mPoolStarted = true;
    // One thread to begin with; more come from queueLocked() and the channel code as they are
    // needed.
    if (mSpawned < mMaxThreads) spawnLocked();
}

void Runtime::spawnLocked() {
    try {
        // Counted after the thread has been created, so a failed start does not use up the limit.
        // Pool threads do not end, and the count does not go down.
        std::thread([this] { poolLoop(); }).detach();
        ++mSpawned;
    } catch (const std::system_error& e) {
        // Queued work still runs on the threads there are.
        ALOGE("cannot start a binder thread: %s", e.what());
    }
}

void Runtime::joinThreadPool() {
    {
        std::lock_guard<std::mutex> l(lock);
        startLocked();
    }
    // The caller's thread becomes a pool thread and does not come back. It is not part of
    // mSpawned, so it runs beside the limit.
    poolLoop();
}

status_t Runtime::setMaxThreads(size_t n) {
    std::lock_guard<std::mutex> l(lock);
    // At least one thread is allowed, or queued work might never run. Lowering the limit stops
    // later starts but ends no thread.
    mMaxThreads = n < 1 ? 1 : n;
    return NO_ERROR;
}

size_t Runtime::maxThreads() {
    std::lock_guard<std::mutex> l(lock);
    return mMaxThreads;
}

std::unique_ptr<Work> Runtime::takeWorkLocked() {
    if (mWork.empty()) return nullptr;
    // Fair to every peer: a peer with nothing running goes before one that already keeps
    // threads busy, so one client's burst cannot hold the others back.
    auto pick = mWork.begin();
    // With calls from A, A and B queued and one of A's running, B's is taken. Work without a peer,
    // such as death notices, counts as free to go. If every peer is busy, the oldest item is
    // taken.
    for (auto it = mWork.begin(); it != mWork.end(); ++it) {
        if (!(*it)->peer || (*it)->peer->running == 0) {
            pick = it;
            break;
        }
    }
    std::unique_ptr<Work> w = std::move(*pick);
    mWork.erase(pick);
    // Balanced by execute(), which takes it off when the transaction has ended.
    if (w->kind == Work::kTransaction && w->peer) ++w->peer->running;
    return w;
}

void Runtime::poolLoop() {
    setThreadName("binder:pool");
    for (;;) {
        std::unique_ptr<Work> w;
        std::shared_ptr<Connection> conn;
        uint32_t events = 0;
        {
            std::unique_lock<std::mutex> l(lock);
            w = takeWorkLocked();
            if (!w) {
                // Raised in the same hold of the lock that found the queue empty, so queueLocked()
                // either is seen by this check or sees an idle thread and writes the wake-up. The
                // eventfd keeps its count, so a write before the wait begins is not lost.
                ++mIdle;
                l.unlock();
                epoll_event ev{};
                // Waits for queued work and for calls on idle channels at once, one event at a
                // time so that others stay for other threads.
                const int n = epoll_wait(mPoolEpollFd, &ev, 1, -1);
                if (n == 1 && ev.data.u64 == 0) {
                    uint64_t v;
                    if (read(mWakeFd, &v, sizeof v) != sizeof v) {
                        // Another thread took that wake-up.
                    }
                }
                l.lock();
                --mIdle;
                if (n == 1 && ev.data.u64 != 0) {
                    // Looked up by id, since the channel may have been closed between the event
                    // and the lock.
                    auto it = mChannels.find(ev.data.u64);
                    if (it != mChannels.end() && !it->second->busy && !it->second->closed) {
                        conn = it->second;
                        // From here to rearmChannelLocked() this thread owns the channel's buffers
                        // and fd; a close from elsewhere just shuts the socket down.
                        conn->busy = true;
                        events = ev.events;
                        // A thread stays ready for the next call, as far as the limit allows.
                        if (mIdle == 0 && mSpawned < mMaxThreads) spawnLocked();
                    }
                } else {
                    w = takeWorkLocked();
                }
                if (!w && !conn) continue;
            }
        }
        // execute() may hand back the next call for the same object, which then runs on this
        // thread without going through the queue.
        if (w)
            while (w) w = execute(std::move(w));
        else
            serveChannel(conn, events);
    }
}

status_t Runtime::runTransaction(const sp<IBinder>& target, const std::shared_ptr<Peer>& peer, uint32_t code,
                                 const Parcel& data, Parcel* reply, uint32_t flags) {
    pid_t oldPid;
    uid_t oldUid;
    // The target's code sees the pid and uid the kernel gave for the peer. This runs without
    // `lock`, since that code may make binder calls of its own.
    IPCThreadStateAccess::set(peer->pid, peer->uid, &oldPid, &oldUid);
    status_t status = target->transact(code, data, reply, flags);
    IPCThreadStateAccess::restore(oldPid, oldUid);
    return status;
}

std::unique_ptr<Work> Runtime::execute(std::unique_ptr<Work> w) {
    // Nothing to do but let go: the binders in the item are destroyed with it when this returns,
    // on a pool thread and without the lock.
    if (w->kind == Work::kRelease) return nullptr;
    if (w->kind == Work::kDeath) {
        for (auto& o : w->obituaries) {
            // A recipient that no longer exists is skipped.
            sp<IBinder::DeathRecipient> r = o.recipient.promote();
            if (r != nullptr) r->binderDied(wp<IBinder>(w->who.get()));
        }
        return nullptr;
    }
    {
        // A one-way call has no reply. The scope ends before the lock is taken, so whatever the
        // target wrote into this parcel is dropped outside it.
        Parcel unused;
        runTransaction(w->target, w->peer, w->code, w->data, &unused, w->flags);
    }
    Trash trash;
    std::lock_guard<std::mutex> l(lock);
    Peer& p = *w->peer;
    --p.running;
    // Bytes count as done once the call has run, not when it was read, so the sender's window also
    // limits what waits in the queues here.
    p.asyncIn -= w->bytes;
    p.asyncDone += w->bytes;
    // Acknowledges in batches: when nothing is left, or when enough bytes have added up. A stream
    // of small calls thus does not cost a frame for each.
    if ((p.asyncIn == 0 || p.asyncDone >= kAsyncAckBytes) && !p.dead) {
        sendControlLocked(w->peer, kFrameAsyncDone, p.asyncDone, 0, std::string(), trash);
        p.asyncDone = 0;
    }
    // An entry in this map means that a one-way call to the object is queued or running; later
    // ones wait in it. This keeps such calls in order and one at a time.
    auto q = mAsyncQueues.find(w->target.get());
    if (q != mAsyncQueues.end()) {
        if (q->second.empty()) {
            // With the entry gone, the next call to this object goes straight to the pool.
            mAsyncQueues.erase(q);
        } else {
            std::unique_ptr<Work> next = std::move(q->second.front());
            q->second.pop_front();
            // A stream of calls to one object stays on this thread while nothing else waits: no
            // other thread is woken (or started) for each call of it.
            if (mWork.empty()) {
                // This item does not pass through takeWorkLocked(), so it is counted here.
                if (next->peer) ++next->peer->running;
                return next;
            }
            queueLocked(std::move(next));
        }
    }
    return nullptr;
}

// ---- call channels, the serving side ----------------------------------------------------------

sp<IBinder> Runtime::targetLocked(uint64_t handle) {
    // Handle 0 is the context object in the context manager alone. The returned strong reference
    // keeps the target alive through the call, even if its export is released meanwhile.
    if (mIsContextManager && handle == 0) return mContextObject;
    auto it = mExports.find(handle);
    return it != mExports.end() ? it->second.strong : nullptr;
}

// A connection that said hello as a call channel leaves the I/O thread for the pool.
void Runtime::adoptChannelLocked(const std::shared_ptr<Connection>& conn, Trash& trash) {
    // From now on pool threads do the reading, so the I/O thread must get no more events for this
    // socket. It changes both epoll set and map within one hold of the lock.
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    mConns.erase(conn.get());
    conn->id = mNextChannelId++;
    mChannels[conn->id] = conn;
    // Counted before the test, because closeChannelLocked() takes one off in either case.
    if (++conn->peer->channelsIn > kMaxCallChannels) {
        closeChannelLocked(conn, "call channels beyond the limit", trash);
        return;
    }
    epoll_event ev{};
    // With one-shot an event goes to a single thread and the socket then stays silent until it is
    // rearmed, so two threads do not read one channel.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = conn->id;
    epoll_ctl(mPoolEpollFd, EPOLL_CTL_ADD, conn->fd, &ev);
    if (mIdle == 0 && mSpawned < mMaxThreads) spawnLocked();
}

void Runtime::closeChannelLocked(const std::shared_ptr<Connection>& conn, const char* why, Trash&) {
    if (conn->closed) return;
    conn->closed = true;
    if (why != nullptr)
        ALOGE("closing binder call channel from pid %d (%s): %s", static_cast<int>(conn->pid),
              conn->peer->token.c_str(), why);
    // `closed` was checked above, so a channel leaves the peer's count once.
    --conn->peer->channelsIn;
    std::shared_ptr<Connection> keep = conn;
    mChannels.erase(conn->id);
    if (conn->busy) {
        // Its pool thread closes the fd when it is done with it.
        shutdown(conn->fd, SHUT_RDWR);
        return;
    }
    // No thread is using the socket, so it can be closed right here.
    epoll_ctl(mPoolEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    close(conn->fd);
    conn->fd = -1;
}

// Called by the pool thread that owns `conn` (busy), when it is done with it for now.
void Runtime::rearmChannelLocked(const std::shared_ptr<Connection>& conn) {
    conn->busy = false;
    // Closed while this thread had it: closeChannelLocked() left the fd open for it, and here it
    // is finally closed.
    if (conn->closed) {
        if (conn->fd >= 0) {
            epoll_ctl(mPoolEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
            close(conn->fd);
            conn->fd = -1;
        }
        return;
    }
    epoll_event ev{};
    // EPOLLOUT is added just when part of a reply is still unsent, so that serveChannel() comes
    // back to send it.
    ev.events = EPOLLIN | EPOLLONESHOT | (conn->outOff < conn->out.size() ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = conn->id;
    epoll_ctl(mPoolEpollFd, EPOLL_CTL_MOD, conn->fd, &ev);
}

// Reads the next call of a channel this thread owns and runs it here. A caller waits for its
// reply before it sends another call, so there is never more than one frame to read.
void Runtime::serveChannel(const std::shared_ptr<Connection>& conn, uint32_t) {
    Trash trash;  // last references dropped here go on this pool thread, outside the lock
    const char* why = nullptr;
    bool ended = false;
    // First the rest of an earlier reply, if the caller has made room. The event bits are not
    // used: both directions are tried, and a socket that is not ready just answers EAGAIN. The
    // buffers need no lock while the channel is busy.
    while (conn->outOff < conn->out.size()) {
        ssize_t n = send(conn->fd, conn->out.data() + conn->outOff, conn->out.size() - conn->outOff,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            conn->outOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        break;
    }
    if (conn->outOff == conn->out.size()) {
        std::vector<uint8_t>().swap(conn->out);
        conn->outOff = 0;
    }
    while (!ended && why == nullptr) {
        if (conn->in.size() - conn->inLen < 1024) conn->in.resize(conn->inLen + 4096);
        ssize_t n = recv(conn->fd, conn->in.data() + conn->inLen, conn->in.size() - conn->inLen, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A frame that is not complete stays in `in`, with `inLen` bytes, and the next event
        // carries on from there.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // An end between frames is normal, as the caller's thread may have finished; bytes
            // left over mean that a frame was cut off.
            if (conn->inLen != 0) why = "connection ended inside a frame";
            ended = true;
            break;
        }
        conn->inLen += static_cast<size_t>(n);
        if (conn->inLen < sizeof(FrameHeader)) continue;
        FrameHeader h;
        std::memcpy(&h, conn->in.data(), sizeof h);
        if ((why = headerProblem(h)) != nullptr) break;
        if (h.type != kFrameTransaction || (h.flags & IBinder::FLAG_ONEWAY)) {
            why = "not a two-way call on a call channel";
            break;
        }
        const size_t frame = sizeof h + h.length;
        if (conn->inLen < frame) {
            // headerProblem() has limited the length, so this growth is bounded.
            if (conn->in.size() < frame) conn->in.resize(frame);
            continue;
        }
        // Extra bytes, or an unsent reply when a new call is complete, mean that the caller did
        // not wait for its answer.
        if (conn->inLen > frame || conn->outOff < conn->out.size()) {
            why = "a call before the reply to the last one was read";
            break;
        }
        // The frame counts as used up, but its bytes stay in place while serveCall() reads the
        // payload from them.
        conn->inLen = 0;
        if (!serveCall(conn, h, conn->in.data() + sizeof h, &why, trash)) ended = true;
        if (conn->in.size() > (256u << 10)) std::vector<uint8_t>().swap(conn->in);
        // One call for each event: the next one comes as a new event after rearming, so other
        // channels get their turn.
        break;
    }
    std::lock_guard<std::mutex> l(lock);
    if (why != nullptr || ended) {
        // Has to be worked out before the close below, which sets `closed`.
        const bool quiet = why == nullptr && !conn->closed;
        closeChannelLocked(conn, why, trash);
        // The caller's thread ended, or its process did: watch the process if nothing else does.
        if (quiet && !conn->peer->dead && !conn->peer->conn) probeLocked(conn->peer, trash);
    }
    // Needed after a close too: this is where the fd of a busy channel is closed.
    rearmChannelLocked(conn);
}

bool Runtime::serveCall(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const uint8_t* payload,
                        const char** why, Trash& trash) {
    const std::shared_ptr<Peer>& peer = conn->peer;
    Parcel data, reply;  // destroyed after the lock is let go: proxies in them call back in
    sp<IBinder> target;
    {
        std::lock_guard<std::mutex> l(lock);
        // The channel may have been shut down while this thread waited for the lock; the call is
        // then not run.
        if (conn->closed) return false;
        if (!parseParcelLocked(payload, h.length, &data, why, trash)) {
            for (size_t i = 0; i < ParcelAccess::objectCount(data); ++i)
                trash.push_back(ParcelAccess::objectBinder(data, i));
            data.freeData();
            return false;
        }
        target = targetLocked(h.handle);
        if (target == nullptr) {
            ALOGW("transaction %u from pid %d for unknown object %llu", h.code, static_cast<int>(peer->pid),
                  static_cast<unsigned long long>(h.handle));
        } else {
            // Two-way calls count as running as well, so takeWorkLocked() sees them when it shares
            // out the queue.
            ++peer->running;
        }
    }
    // An unknown handle gets DEAD_OBJECT as its answer and does not cost the caller its channel.
    const status_t status = target != nullptr ? runTransaction(target, peer, h.code, data, &reply, h.flags) : DEAD_OBJECT;
    std::vector<uint8_t> f;
    {
        std::lock_guard<std::mutex> l(lock);
        if (target != nullptr) --peer->running;
        // Must be checked before the reply is built: building counts references for the peer, and
        // those of a dead one have already been given back.
        if (conn->closed) return false;
        f = buildReplyLocked(peer, h.id, status, reply, trash);
    }
    size_t off = 0;
    while (off < f.size()) {
        // Does not wait for the caller to read, so a slow one cannot hold a pool thread.
        ssize_t n = send(conn->fd, f.data() + off, f.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes when the caller has read the first part.
            conn->out.assign(f.begin() + static_cast<ptrdiff_t>(off), f.end());
            // The rest is kept with the channel; rearming then asks for EPOLLOUT. True means that
            // the channel stays in use.
            conn->outOff = 0;
            return true;
        }
        return false;
    }
    return true;
}

// ---- I/O thread -----------------------------------------------------------------------------

void Runtime::acceptAll() {
    // Takes all waiting connections until accept4() has no more to give.
    for (;;) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        // Taken from the kernel before the peer has said anything; the token in its hello is
        // compared with this pid.
        peerCredentials(fd, &conn->pid, &conn->uid);
        std::lock_guard<std::mutex> l(lock);
        // Entered before the socket goes into epoll, since ioLoop() ignores events for addresses
        // it cannot find here.
        mConns[conn.get()] = conn;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = conn.get();
        epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev);
    }
}

bool Runtime::handleFrame(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const uint8_t* payload,
                          const char** why, Trash& trash) {
    if (h.type == kFrameHello) {
        // A connection has one hello, and it comes from the side that opened it.
        if (conn->peer || conn->outgoing) return *why = "unexpected hello", false;
        const char* tok = reinterpret_cast<const char*>(payload);
        if (!validToken(tok, h.length)) return *why = "bad token in hello", false;
        std::string token(tok, h.length);
        if (token == mToken) return *why = "hello with our own token", false;
        const pid_t claimed = tokenPid(token);
        // A process token contains the pid, which must be that of the process at the other end:
        // "p4242-beef" from pid 4300 is refused.
        if (claimed >= 0 && claimed != conn->pid) return *why = "token of another process", false;
        if (claimed < 0) {
            // The context manager's token has no pid to compare, so it is held against the live
            // peer already known by that name, if there is one.
            auto it = mPeers.find(token);
            if (it != mPeers.end() && !it->second->dead && it->second->pid != conn->pid)
                return *why = "token of another process", false;
        }
        std::shared_ptr<Peer> peer = peerLocked(token);
        peer->pid = conn->pid;
        peer->uid = conn->uid;
        conn->peer = peer;
        // A call channel does not become the peer's main connection. If both sides connected at
        // once, the first connection stays the one we send on and the second is still read.
        if (h.flags & kHelloCallChannel)
            conn->callChannel = true;
        else if (!peer->conn)
            peer->conn = conn;
        return true;
    }
    const std::shared_ptr<Peer> peer = conn->peer;
    if (!peer) return *why = "frame before hello", false;
    switch (h.type) {
        case kFrameTransaction: {
            if (!(h.flags & IBinder::FLAG_ONEWAY)) return *why = "two-way call outside a call channel", false;
            auto w = std::make_unique<Work>();
            if (!parseParcelLocked(payload, h.length, &w->data, why, trash)) {
                // Objects already taken are released outside the lock.
                for (size_t i = 0; i < ParcelAccess::objectCount(w->data); ++i)
                    trash.push_back(ParcelAccess::objectBinder(w->data, i));
                w->data.freeData();
                return false;
            }
            sp<IBinder> target = targetLocked(h.handle);
            if (target == nullptr) {
                ALOGW("transaction %u from pid %d for unknown object %llu", h.code, static_cast<int>(peer->pid),
                      static_cast<unsigned long long>(h.handle));
                for (size_t i = 0; i < ParcelAccess::objectCount(w->data); ++i)
                    trash.push_back(ParcelAccess::objectBinder(w->data, i));
                w->data.freeData();
                // The object may just have gone, which is no breach of the protocol, so the
                // connection stays open.
                return true;
            }
            w->kind = Work::kTransaction;
            w->target = target;
            w->peer = peer;
            w->code = h.code;
            w->flags = h.flags;
            w->id = h.id;
            w->bytes = sizeof(FrameHeader) + h.length;
            peer->asyncIn += w->bytes;
            // Our own senders stop at one window, so a peer that keeps to it stays well below this
            // limit. One that goes over is cut off before its calls pile up further.
            if (peer->asyncIn > 2 * kAsyncWindow + kMaxFramePayload) {
                for (size_t i = 0; i < ParcelAccess::objectCount(w->data); ++i)
                    trash.push_back(ParcelAccess::objectBinder(w->data, i));
                w->data.freeData();
                return *why = "one-way calls beyond the window", false;
            }
            auto q = mAsyncQueues.find(target.get());
            // A call to this object is already queued or running, so this one waits behind it;
            // execute() passes it on when the one before is done.
            if (q != mAsyncQueues.end()) {
                q->second.push_back(std::move(w));
            } else {
                // The bare index creates an empty queue, which marks the object as taken. Its raw
                // pointer stays valid as a key because the work item holds the target.
                mAsyncQueues[target.get()];
                queueLocked(std::move(w));
            }
            return true;
        }
        case kFrameAcquire: {
            const char* tok = reinterpret_cast<const char*>(payload);
            if (!validToken(tok, h.length)) return *why = "bad token in acquire", false;
            std::string token(tok, h.length);
            auto it = mExports.find(h.handle);
            // The export may have gone, or the new holder may be this process itself; neither
            // needs a count.
            if (it == mExports.end() || token == mToken) return true;
            it->second.refs[token]++;
            // Watch the new holder, so that its death gives the reference back.
            std::shared_ptr<Peer> holder = peerLocked(token);
            if (holder != peer) connectionLocked(holder, trash);
            return true;
        }
        case kFrameRelease:
            // The count travels in the unsigned id field and is kept as a signed number, so it
            // must fit.
            if (h.id > static_cast<uint64_t>(INT64_MAX)) return *why = "bad release count", false;
            // A release can overtake a reply on a call channel that names the same object. While a
            // call to this peer is waiting, the release is put aside with the latest call number;
            // callEndedLocked() runs it.
            if (oldestCallLocked(peer) != 0)
                peer->deferred.push_back(Peer::DeferredRelease{h.handle, static_cast<int64_t>(h.id), peer->callSeq});
            else
                releaseExportLocked(h.handle, peer->token, static_cast<int64_t>(h.id), trash);
            return true;
        case kFrameAsyncDone:
            // Stops at 0, so an acknowledgement larger than what is outstanding does not wrap the
            // unsigned count. All waiters are woken because they may be waiting for different
            // peers.
            peer->asyncOut = h.id >= peer->asyncOut ? 0 : peer->asyncOut - h.id;
            asyncRoom.notify_all();
            return true;
        default:
            return *why = "unknown frame type", false;
    }
}

void Runtime::readable(const std::shared_ptr<Connection>& conn) {
    Trash trash;
    // Objects whose last reference goes here are destroyed on a binder thread: their
    // destructors may call out, and this thread must stay free to read the replies.
    struct Handoff {
        Runtime* rt;
        Trash& trash;
        ~Handoff() {
            // Runs on every way out of readable(). It is declared after the trash and so destroyed
            // first, while guards in inner scopes have been released by then, so it can take the
            // lock.
            bool any = false;
            for (auto& b : trash) any = any || b != nullptr;
            if (!any) return;
            auto w = std::make_unique<Work>();
            w->kind = Work::kRelease;
            w->released.swap(trash);
            std::lock_guard<std::mutex> l(rt->lock);
            rt->queueLocked(std::move(w));
        }
    } handoff{this, trash};
    // False means that this thread is done with the socket for now: the hello is incomplete, the
    // connection has closed, or it went to the pool.
    if (!conn->outgoing && !conn->peer && !readHello(conn, trash)) return;
    for (;;) {
        if (conn->in.size() - conn->inLen < 64 * 1024) conn->in.resize(conn->inLen + 256 * 1024);
        ssize_t n = recv(conn->fd, conn->in.data() + conn->inLen, conn->in.size() - conn->inLen, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            std::lock_guard<std::mutex> l(lock);
            if (conn->inLen != 0)
                closeConnectionLocked(conn, "connection ended inside a frame", trash);
            else
                closeConnectionLocked(conn, nullptr, trash);
            return;
        }
        conn->inLen += static_cast<size_t>(n);
        size_t off = 0;
        // Taken once for all complete frames of a read and not for each frame.
        std::unique_lock<std::mutex> l(lock);
        while (conn->inLen - off >= sizeof(FrameHeader)) {
            FrameHeader h;
            std::memcpy(&h, conn->in.data() + off, sizeof h);
            const char* why = headerProblem(h);
            if (why == nullptr && conn->inLen - off - sizeof h < h.length) {
                // The frame would not fit even in an empty buffer. What there is of it moves to
                // the front and the buffer grows in one step; `off` becomes 0 because the move is
                // already done.
                if (conn->in.size() < sizeof h + h.length) {
                    std::memmove(conn->in.data(), conn->in.data() + off, conn->inLen - off);
                    conn->inLen -= off;
                    off = 0;
                    conn->in.resize(sizeof h + h.length + 64 * 1024);
                }
                break;
            }
            if (why == nullptr && handleFrame(conn, h, conn->in.data() + off + sizeof h, &why, trash)) {
                off += sizeof h + h.length;
                // Handling a frame can bury the peer and close this very connection, so this is
                // checked before the next frame is touched.
                if (conn->closed) return;
                continue;
            }
            closeConnectionLocked(conn, why != nullptr ? why : "malformed frame", trash);
            return;
        }
        // Moves an incomplete frame to the front: with 300 bytes read and 200 used, the last 100
        // move and `inLen` becomes 100.
        if (off) {
            std::memmove(conn->in.data(), conn->in.data() + off, conn->inLen - off);
            conn->inLen -= off;
        }
        // Shrinks a buffer that one large frame has blown up. The bytes still in use are fewer
        // than 256 KiB, so they fit in the 512 KiB that are kept.
        if (conn->in.size() > (2u << 20) && conn->inLen < 256 * 1024) {
            conn->in.resize(512 * 1024);
            conn->in.shrink_to_fit();
        }
    }
}

// Reads no more than the hello of a new connection: after a call channel's hello its first
// call is the pool's to read.
bool Runtime::readHello(const std::shared_ptr<Connection>& conn, Trash& trash) {
    if (conn->in.size() < sizeof(FrameHeader) + kMaxTokenLen) conn->in.resize(sizeof(FrameHeader) + kMaxTokenLen);
    for (;;) {
        // First the header alone, then the header plus the token length it names. headerProblem()
        // limits that length, so the buffer above is large enough.
        size_t need = sizeof(FrameHeader);
        if (conn->inLen >= need) {
            FrameHeader h;
            std::memcpy(&h, conn->in.data(), sizeof h);
            const char* why = headerProblem(h);
            if (why == nullptr && h.type != kFrameHello) why = "frame before hello";
            if (why != nullptr) {
                // What it sent is taken, so that it sees the connection end rather than reset.
                char sink[4096];
                // At most 64 reads of 4096 bytes, 256 KiB in all, so that a peer that goes on
                // writing cannot keep the I/O thread here.
                for (int i = 0; i < 64 && recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
                }
            }
            std::lock_guard<std::mutex> l(lock);
            if (why != nullptr) {
                closeConnectionLocked(conn, why, trash);
                return false;
            }
            need += h.length;
            if (conn->inLen == need) {
                if (!handleFrame(conn, h, conn->in.data() + sizeof h, &why, trash)) {
                    closeConnectionLocked(conn, why != nullptr ? why : "malformed frame", trash);
                    return false;
                }
                // Reset before the connection is handed on, so that its next reader starts with an
                // empty buffer.
                conn->inLen = 0;
                if (!conn->callChannel) return true;
                adoptChannelLocked(conn, trash);
                return false;
            }
        }
        // Asks for no more than is missing; whatever follows the hello stays in the socket.
        ssize_t n = recv(conn->fd, conn->in.data() + conn->inLen, need - conn->inLen, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            std::lock_guard<std::mutex> l(lock);
            closeConnectionLocked(conn, conn->inLen != 0 ? "connection ended inside a frame" : nullptr, trash);
            return false;
        }
        conn->inLen += static_cast<size_t>(n);
    }
}

void Runtime::ioLoop() {
    setThreadName("binder:io");
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(mEpollFd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            ALOGE("binder I/O thread stops: %s", strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            // The null pointer stands for the listening socket.
            if (events[i].data.ptr == nullptr) {
                acceptAll();
                continue;
            }
            Connection* raw = static_cast<Connection*>(events[i].data.ptr);
            std::shared_ptr<Connection> conn;
            {
                std::lock_guard<std::mutex> l(lock);
                // An earlier event of the same batch may have closed this connection. The address
                // is just looked up and not followed until the map confirms it; the shared pointer
                // then keeps the object alive without the lock.
                auto it = mConns.find(raw);
                if (it == mConns.end()) continue;
                conn = it->second;
            }
            if (events[i].events & EPOLLOUT) flush(conn.get());
            // Hang-ups and errors go the same way, since recv() reports them and the connection is
            // then closed and its peer buried.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(conn);
        }
    }
}

}  // namespace binder_internal
}  // namespace android
