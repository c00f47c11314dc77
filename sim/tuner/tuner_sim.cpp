// The simulated ISDB-T tuner chip.
#include "sim/tuner_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tunersim {

namespace {

// Emulates a tuner chip behind a device node, so host code can drive it with bus frames, ioctls
// and pollable descriptors. A configuration text supplies the channels, their stream files,
// timings and faults. Frames passed to write() are decoded by frameLocked, which touches registers
// or queues a reply that later read() calls drain. A producer thread moves packets of the acquired
// channel into an 8192-byte ring, and updateIrqLocked makes the descriptors readable once a block
// is pending. The chip state is guarded by mLock: methods ending in Locked expect it to be held,
// and because std::mutex is not recursive they must not call the public methods that take it.
const uint32_t kRingBase = 0x60050;
const uint32_t kRingSize = 8192;
const double kMaxTickGapSeconds = 0.001;  // of stream time per tick; at 3 MB/s one block of 16 packets
const uint32_t kFound = 0x10000000, kNoSignal = 0x04000000, kOverflow = 0x800;

// Looks the crystal frequency up with a tolerance of 1e-6 because the value comes from parsed text
// and exact floating-point equality would be fragile. A frequency outside the table gets 16000.
// synthLocked multiplies by this result, so a changed entry moves every frequency computed with
// that crystal.
double referenceKhz(double x) {
    static const struct {
        double x, ref;
    } kRef[] = {{12.0, 24000}, {13.0, 26000}, {13.008896, 26017.792}, {19.2, 19200},
                {24.576, 24576}, {26.0, 26000}, {27.0, 27000}};
    for (const auto& e : kRef)
        if (fabs(x - e.x) < 1e-6) return e.ref;
    return 16000;
}

// Encodes the level as its distance from -40 dBm in eighths of a dB, with negative distances in
// 11-bit two's complement. For -105 dBm, x is -65, m is 520 and the result is 0x800 - 520 = 0x5F8.
// A small negative x that rounds to m = 0 gives 0x800, which the final mask turns back into 0.
uint32_t encodeRssi(double dbm) {
    double x = dbm + 40.0;
    uint32_t m = static_cast<uint32_t>(lround(fabs(x) * 8.0)) & 0x3FF;
    return x < 0 ? (0x800 - m) & 0x7FF : m;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The whole string
// has to be consumed and *v is written only on success; errno is cleared first because strtoull
// reports overflow only through it.
bool parseUint(const std::string& s, uint64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long r = strtoull(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *v = r;
    return true;
}

bool parseDouble(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double r = strtod(s.c_str(), &end);
    // strtod also accepts "inf" and "nan", which would upset the rate and level arithmetic, so the
    // finite check rejects them along with trailing text.
    if (errno || *end || !std::isfinite(r)) return false;
    *v = r;
    return true;
}

// The comma expressions store the value and return true in one statement; *v keeps its old value
// when the word is not recognised.
bool onOff(const std::string& s, bool* v) {
    if (s == "on" || s == "1") return *v = true, true;
    if (s == "off" || s == "0") return *v = false, true;
    return false;
}

// Splits on runs of whitespace and knows no quoting, so a path or value containing a space cannot
// be expressed in the configuration grammar.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string t;
    while (in >> t) w.push_back(t);
    return w;
}

// Applies key=value options to a channel.
bool channelOptions(Channel* c, const std::vector<std::string>& w, size_t from, const std::string& baseDir,
                    std::string* err) {
    // Options are applied to the channel from left to right. A later duplicate therefore wins, and
    // a failure leaves the options before it in place.
    for (size_t i = from; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        // Splits at the first '=', so a value may itself contain further '=' characters.
        if (eq == std::string::npos) {
            *err = "expected key=value: " + w[i];
            return false;
        }
        std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        uint64_t u = 0;
        double d = 0;
        bool ok = true;
        if (k == "file") {
            // A relative path is joined to baseDir, so "a.ts" with base "/data" becomes
            // "/data/a.ts". With an empty baseDir it stays relative to the working directory of
            // the process.
            c->file = (!v.empty() && v[0] != '/' && !baseDir.empty()) ? baseDir + "/" + v : v;
            if (access(c->file.c_str(), R_OK) != 0) {
                *err = "cannot read " + c->file;
                return false;
            }
        } else if (k == "rate") {
            if (v == "pcr")
                c->rate = Rate::Pcr;
            else if (v == "drain")
                c->rate = Rate::Drain;
            else if ((ok = parseDouble(v, &d) && d > 0)) {
                c->rate = Rate::Fixed;
                c->bytesPerSecond = d;
            }
        } else if (k == "fallback") {
            // Supplies bytesPerSecond without changing the rate mode, so the constructor can use
            // it when no rate can be measured from the PCRs.
            ok = parseDouble(v, &d) && d > 0;
            c->bytesPerSecond = d;
        } else if (k == "end") {
            ok = v == "loop" || v == "silence";
            c->loop = v == "loop";
        } else if (k == "signal") {
            ok = onOff(v, &c->signal);
        } else if (k == "snr") {
            ok = parseUint(v, &u) && u <= 0x3FF;
            c->snrCode = static_cast<uint32_t>(u);
        } else if (k == "rssi") {
            ok = parseDouble(v, &d) && d > -200 && d < 100;
            c->rssiDbm = d;
        } else if (k == "agc") {
            ok = parseUint(v, &u) && u <= 0xFFFFFFFFu;
            c->agc = static_cast<uint32_t>(u);
        } else if (k == "ber") {
            ok = parseUint(v, &u) && u <= 0xFFFFFFFFu;
            c->berCount = static_cast<uint32_t>(u);
        } else if (k == "per") {
            ok = parseUint(v, &u) && u <= 0xFFFF;
            c->perCount = static_cast<uint32_t>(u);
        } else if (k == "mode" || k == "guard" || k == "mod" || k == "cr" || k == "il" || k == "emerg") {
            // One range check serves these six options, then each is masked to its own field
            // width. A value of 7 is therefore accepted for guard but stored as 3, while cr and il
            // keep three full bits.
            ok = parseUint(v, &u) && u <= 7;
            int x = static_cast<int>(u);
            if (k == "mode") c->tmccMode = x & 1;
            if (k == "guard") c->tmccGuard = x & 3;
            if (k == "mod") c->modulation = x & 3;
            if (k == "cr") c->coderate = x;
            if (k == "il") c->interleaveCode = x;
            if (k == "emerg") c->emergency = x & 1;
        } else {
            *err = "unknown channel option: " + k;
            return false;
        }
        if (!ok) {
            *err = "bad value: " + w[i];
            return false;
        }
    }
    return true;
}

// One command of the configuration grammar, applied to a configuration.
bool applyConfigCommand(Config* cfg, const std::vector<std::string>& w, const std::string& baseDir,
                        std::string* err) {
    // Callers skip blank lines before coming here, so w[0] exists.
    const std::string& k = w[0];
    uint64_t u = 0;
    double d = 0;
    // The count includes the command word itself: need(2) means a command with exactly one
    // argument.
    auto need = [&](size_t n) {
        if (w.size() != n) {
            *err = k + ": wrong number of arguments";
            return false;
        }
        return true;
    };
    if (k == "device") {
        if (!need(2)) return false;
        cfg->devicePath = w[1];
    } else if (k == "control") {
        if (!need(2)) return false;
        cfg->control = w[1];
    } else if (k == "chip_id") {
        // The comma expression sets the message and returns false. parseUint works in 64 bits, so
        // the explicit bound is what keeps the narrowing to 32 bits from dropping high bits.
        if (!need(2) || !parseUint(w[1], &u) || u > 0xFFFFFFFFu) return *err = "bad chip_id", false;
        cfg->chipId = static_cast<uint32_t>(u);
    } else if (k == "xtal") {
        if (!need(2) || !parseDouble(w[1], &d) || d <= 0) return *err = "bad xtal", false;
        cfg->xtalMhz = d;
    } else if (k == "lock_delay_ms" || k == "scan_found_ms" || k == "scan_nosignal_ms" || k == "idle_bytes") {
        if (!need(2) || !parseUint(w[1], &u) || u > 100000) return *err = "bad " + k, false;
        if (k == "lock_delay_ms") cfg->lockDelayMs = static_cast<uint32_t>(u);
        if (k == "scan_found_ms") cfg->scanFoundMs = static_cast<uint32_t>(u);
        if (k == "scan_nosignal_ms") cfg->scanNoSignalMs = static_cast<uint32_t>(u);
        if (k == "idle_bytes") {
            if (u > 90) return *err = "idle_bytes above 90 would never let a reply start", false;
            cfg->idleBytes = static_cast<int>(u);
        }
    } else if (k == "channel") {
        if (w.size() < 2 || !parseUint(w[1], &u) || u > 0x7FFFFFFF) return *err = "channel: bad frequency", false;
        // The channel is built in a local object and appended only after its options have been
        // accepted, so a bad line adds nothing to the list.
        Channel c;
        c.frequencyHz = static_cast<int64_t>(u);
        if (!channelOptions(&c, w, 2, baseDir, err)) return false;
        cfg->channels.push_back(c);
    } else if (k == "set") {
        if (w.size() < 3 || !parseUint(w[1], &u)) return *err = "set: bad frequency", false;
        // Changes the first channel with exactly this frequency. The 20 kHz tolerance used when
        // tuning does not apply here.
        for (Channel& c : cfg->channels)
            if (c.frequencyHz == static_cast<int64_t>(u)) return channelOptions(&c, w, 2, baseDir, err);
        return *err = "set: no such channel", false;
    } else if (k == "fault") {
        if (!need(3)) return false;
        Faults& f = cfg->faults;
        const std::string& what = w[1];
        bool b = false;
        if (what == "nolock" || what == "signalloss" || what == "neverff" || what == "badcount") {
            if (!onOff(w[2], &b)) return *err = "fault: on or off", false;
            if (what == "nolock") f.noLock = b;
            if (what == "signalloss") f.signalLoss = b;
            if (what == "neverff") f.neverFF = b;
            if (what == "badcount") f.badCount = b;
        } else if (what == "overflow") {
            if (!parseUint(w[2], &u) || u > 1000000) return *err = "fault overflow: block count", false;
            // Counts down in produceLocked: completed blocks use it up and raise the overflow flag
            // without losing data, until it reaches zero.
            f.overflowBlocks = static_cast<uint32_t>(u);
        } else if (what == "chipid") {
            if (w[2] == "off") {
                f.wrongChipId = false;
            } else {
                if (!parseUint(w[2], &u) || u > 0xFFFFFFFFu) return *err = "fault chipid: value", false;
                f.wrongChipId = true;
                f.chipIdOverride = static_cast<uint32_t>(u);
            }
        } else if (what == "ioctl") {
            if (w[2] == "off") {
                // Failing requests accumulate, one per command, and "off" clears the whole set
                // rather than a single request.
                f.failIoctl.clear();
            } else {
                if (!parseUint(w[2], &u)) return *err = "fault ioctl: request", false;
                f.failIoctl.insert(static_cast<unsigned long>(u));
            }
        } else {
            return *err = "unknown fault: " + what, false;
        }
    } else {
        *err = "unknown command: " + k;
        return false;
    }
    return true;
}

}  // namespace

// Applies the lines straight to *out and stops at the first bad one, so after -1 the earlier lines
// have already taken effect. The line number in the message counts blank and comment lines too.
// err may be null.
int parseConfig(const std::string& text, const std::string& baseDir, Config* out, std::string* err) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    std::string e;
    while (std::getline(in, line)) {
        n++;
        size_t hash = line.find('#');
        // A '#' anywhere starts a comment, even inside a value, so file names cannot contain one.
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (!applyConfigCommand(out, w, baseDir, &e)) {
            if (err) *err = "line " + std::to_string(n) + ": " + e;
            return -1;
        }
    }
    return 0;
}

int loadConfig(const std::string& path, Config* out, std::string* err) {
    std::ifstream f(path);
    if (!f) {
        if (err) *err = "cannot open " + path;
        return -1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    size_t slash = path.rfind('/');
    // Stream paths in the file are resolved against the directory holding the configuration, which
    // makes a configuration and its streams movable together. A path without a slash uses the
    // current directory.
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    return parseConfig(ss.str(), base, out, err);
}

// Playback state of one channel, kept apart from Channel so that it survives retuning: coming back
// to a channel continues from pos rather than from the start of its stream. ended is set when a
// non-looping stream runs out, and produceLocked writes nothing for that source afterwards.
// written counts bytes accepted into the ring, so it differs from pos when packets are filtered or
// dropped and keeps growing across loops.
struct TunerSim::Source {
    std::vector<uint8_t> ts;
    double rate = 0;  // bytes per second; 0 = as fast as the ring drains
    bool loop = true;
    size_t pos = 0;
    bool ended = false;
    uint64_t written = 0;
};

TunerSim::TunerSim(Config cfg) : mCfg(std::move(cfg)) {
    memset(mRing, 0, sizeof mRing);
    for (const Channel& c : mCfg.channels) {
        auto s = std::make_unique<Source>();
        std::string e;
        if (!c.file.empty() && loadTs(c.file, &s->ts, &e) != 0) {
            fprintf(stderr, "tunersim: %s\n", e.c_str());
            // A load failure is reported but not fatal. With an empty stream the channel can still
            // be acquired and lock, but no packets come from it.
            s->ts.clear();
        }
        s->loop = c.loop;
        if (c.rate == Rate::Drain) {
            s->rate = 0;
        } else if (c.rate == Rate::Fixed) {
            s->rate = c.bytesPerSecond;
        } else {
            // The measured rate wins over the configured one. If both are zero or less,
            // produceLocked treats the source as drain mode.
            double r = measurePcrRate(s->ts);
            s->rate = r > 0 ? r : c.bytesPerSecond;  // no PCR and no fallback: as fast as drained
        }
        // Keyed by frequency, which is how sourceLocked and streamOffset find the stream again.
        mSources[c.frequencyHz] = std::move(s);
    }
    // Started last, because the thread uses the ring, the configuration and the sources as soon as
    // it gets the lock.
    mProducer = std::thread([this] { produce(); });
}

TunerSim::~TunerSim() {
    // While installed the device registry holds this device, so what destroys an installed one
    // is the registry letting it go (a device put at its path, or the registry's own end at
    // exit): it is no longer there to be taken out, and the registry is busy.
    mInstalled = false;
    // With mInstalled already false this only stops the control thread and removes its socket.
    // That has to happen before the members go away, since controlLoop uses them.
    uninstall();
    {
        // The flag is set under mLock and the lock is released before the join; the producer needs
        // that lock to wake from its wait and see the flag.
        std::lock_guard<std::mutex> g(mLock);
        mStop = true;
    }
    mCv.notify_all();
    if (mProducer.joinable()) mProducer.join();
}

// Needs the object to be owned by a shared_ptr, since the registry is handed one through
// shared_from_this. Failure to set up the control socket is reported but leaves the device
// installed and usable.
void TunerSim::install() {
    devio::registerDevice(mCfg.devicePath, shared_from_this());
    if (!mCfg.control.empty() && mControlFd < 0) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The strict comparison leaves room for the terminating NUL that the copy below includes.
        if (fd >= 0 && mCfg.control.size() < sizeof a.sun_path) {
            memcpy(a.sun_path, mCfg.control.c_str(), mCfg.control.size() + 1);
            // A socket file left behind by an earlier run would make bind fail with "address in
            // use".
            unlink(mCfg.control.c_str());
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                mControlFd = fd;
                mControl = std::thread([this] { controlLoop(); });
                // Ownership has passed to mControlFd, so the shared cleanup below must not close
                // this descriptor.
                fd = -1;
            }
        }
        if (fd >= 0) {
            fprintf(stderr, "tunersim: cannot serve control socket %s\n", mCfg.control.c_str());
            close(fd);
        }
    }
    mInstalled = true;
}

void TunerSim::uninstall() {
    if (mInstalled) devio::unregisterDevice(mCfg.devicePath);
    mInstalled = false;
    if (mControlFd >= 0) {
        // Wakes the control thread from poll instead of leaving it to the 100 ms timeout. The flag
        // is then set under the lock, and the join runs without it because command() in that
        // thread takes mLock.
        shutdown(mControlFd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(mLock);
            mControlStop = true;
        }
        if (mControl.joinable()) mControl.join();
        // Closed only after the join; closing earlier could let the number be reused while the
        // thread still polls it.
        close(mControlFd);
        unlink(mCfg.control.c_str());
        mControlFd = -1;
        std::lock_guard<std::mutex> g(mLock);
        // Resets the flag so that a later install() can start a fresh control thread.
        mControlStop = false;
    }
}

// Serves one command per datagram and answers "ok" or "error: ..." to the sender. The socket is
// used outside mLock, so a slow peer does not hold up the chip; only the flag check and command()
// take the lock.
void TunerSim::controlLoop() {
    char buf[1024];
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mLock);
            if (mControlStop) return;
        }
        pollfd p = {mControlFd, POLLIN, 0};
        // The timeout bounds how long a stop request can go unnoticed; timeouts and poll errors
        // both go back to the flag check.
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_un from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(mControlFd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        // recvfrom was given one byte less than the buffer, so there is room for the NUL even for
        // a full datagram.
        buf[n] = 0;
        std::string err;
        std::string reply = command(buf, &err) == 0 ? "ok" : "error: " + err;
        // An unbound sender has no path in its address, only the family at most, and cannot be
        // answered.
        if (fl > sizeof(sa_family_t))
            sendto(mControlFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
}

// Hands out an eventfd whose readability stands for the interrupt. It is non-blocking because
// drainFdsLocked reads descriptors that may already be empty while holding mLock.
int TunerSim::open(int) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -errno;
    std::lock_guard<std::mutex> g(mLock);
    mFds.insert(fd);
    // A descriptor opened while an interrupt is outstanding starts readable, like those opened
    // before it.
    if (mFdReadable) {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    return fd;
}

void TunerSim::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    mFds.erase(fd);
}

// Powered and out of reset. Frames are ignored otherwise, and neither lock nor the interrupt line
// can be active.
bool TunerSim::aliveLocked() const { return mPowered && !mReset; }

void TunerSim::replyClearLocked() {
    mReply.clear();
    mReplyPos = 0;
}

bool TunerSim::replyPendingLocked() const { return mReplyPos < mReply.size(); }

// Returns the chip side to its start state for power and reset changes. The power, reset and
// interrupt flags are left to ioctl(), and statistics, recordings and stream positions survive, so
// a test can look back across a reset.
void TunerSim::resetChipLocked() {
    mRegs.clear();
    mRegs8.clear();
    memset(mRf, 0, sizeof mRf);
    mRfLen = 0;
    mRfHaveStart = false;
    mRfData.clear();
    mRfResult = 1;
    mStopDet = false;
    mDemodRunning = false;
    mAcqChannel = -1;
    mA818 = 0;
    mReadPos = 0;
    mFill = 0;
    mBlockBytes = 0;
    mDmaOn = false;
    mProducing = false;
    mAsleep = false;
    replyClearLocked();
    mTxnOpen = false;
}

void TunerSim::violationLocked(const std::string& what) {
    mStats.violations++;
    // The log is capped at 64 entries while the counter goes on, so a host stuck in a bad loop
    // cannot grow memory without limit.
    if (mStats.violationLog.size() < 64) mStats.violationLog.push_back(what);
}

// Models a bus read, which clocks in exactly n bytes whatever the chip has to say. A reply may be
// taken in several reads, mReplyPos remembering the place. Emptying the queue does not end the
// transaction: mTxnOpen stays set until the host sends 0xFF or another command.
ssize_t TunerSim::read(int, void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    mStats.readCalls++;
    mStats.readsSinceFrame++;
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t avail = mReply.size() - mReplyPos;
    size_t k = n < avail ? n : avail;
    if (k) memcpy(out, mReply.data() + mReplyPos, k);
    mReplyPos += k;
    if (mReplyPos == mReply.size()) replyClearLocked();
    // With nothing queued the bus clocks in idle bytes.
    if (k < n) memset(out + k, 0x00, n - k);
    return static_cast<ssize_t>(n);
}

ssize_t TunerSim::write(int, const void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    mStats.frames++;
    mStats.readsSinceFrame = 0;
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    // Recorded before decoding, so frames the chip ignores or objects to are captured as well.
    if (mRecording) mFrames.emplace_back(b, b + n);
    frameLocked(b, n);
    // A frame can enable the interrupt or refill the ring, so the line has to be evaluated again
    // before returning.
    updateIrqLocked();
    return static_cast<ssize_t>(n);
}

// A reply is the configured number of idle zeros, a 0xFF start marker, a 24-bit big-endian byte
// count and then the value. With two idle bytes a 4-byte value starts 00 00 FF 00 00 04. Under the
// neverff fault only the idle bytes are queued, but the transaction counts as open, so the host's
// terminator is still legal.
void TunerSim::queueReplyLocked(const uint8_t* value, uint32_t width) {
    replyClearLocked();
    for (int i = 0; i < mCfg.idleBytes; i++) mReply.push_back(0x00);
    mTxnOpen = true;
    if (mCfg.faults.neverFF) return;
    mReply.push_back(0xFF);
    uint32_t count = mCfg.faults.badCount ? width + 1 : width;
    mReply.push_back(static_cast<uint8_t>(count >> 16));
    mReply.push_back(static_cast<uint8_t>(count >> 8));
    mReply.push_back(static_cast<uint8_t>(count));
    for (uint32_t i = 0; i < width; i++) mReply.push_back(value[i]);
}

// Decodes one frame: command byte, 00, width, 24-bit big-endian address, then for writes a
// little-endian value. For example 70 00 04 00 64 00 reads the 32-bit register 0x6400. The order
// of tests matters: the terminator and the sleep check come before an open reply is closed.
// Malformed frames are logged as violations and get no reply.
void TunerSim::frameLocked(const uint8_t* b, size_t n) {
    if (!aliveLocked() || n == 0) return;
    if (n == 1 && b[0] == 0xFF) {
        if (mAsleep) return;
        if (!mTxnOpen)
            violationLocked("0xFF terminator without an open reply");
        else if (replyPendingLocked())
            mStats.abandoned++;
        replyClearLocked();
        mTxnOpen = false;
        return;
    }
    uint8_t cmd = b[0];
    bool isWrite8 = cmd == 0x90 && n == 7;
    if (mAsleep) {
        uint32_t adr = n >= 6 ? (uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]) : 0;
        // Asleep, only the power window answers.
        if (isWrite8 && b[1] == 0 && b[2] == 1 && adr >= 0x7000 && adr <= 0x77FF) write8Locked(adr, b[6]);
        return;
    }
    if (mTxnOpen) {
        // The host gave up on the previous reply (it failed on its side).
        if (replyPendingLocked()) mStats.abandoned++;
        replyClearLocked();
        mTxnOpen = false;
    }
    if (n == 1 && cmd == 0xC0) {
        burstLocked();
        return;
    }
    // Checks the exact length and the width field before the payload is used; b[6] to b[9] exist
    // only once the length has been confirmed.
    auto header = [&](size_t len, uint8_t w) {
        if (n != len) {
            violationLocked("frame 0x" + std::to_string(cmd) + " of " + std::to_string(n) + " bytes");
            return false;
        }
        if (b[1] != 0x00 || b[2] != w) {
            violationLocked("frame width field does not match the command");
            return false;
        }
        return true;
    };
    uint32_t adr = n >= 6 ? (uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]) : 0;
    switch (cmd) {
    case 0x70: {
        if (!header(6, 4)) return;
        uint32_t v = readRegLocked(adr);
        uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        queueReplyLocked(le, 4);
        return;
    }
    case 0x50: {
        if (!header(6, 1)) return;
        uint8_t v = read8Locked(adr);
        queueReplyLocked(&v, 1);
        return;
    }
    case 0xB0: {
        if (!header(10, 4)) return;
        uint32_t v = uint32_t(b[6]) | uint32_t(b[7]) << 8 | uint32_t(b[8]) << 16 | uint32_t(b[9]) << 24;
        if (mRecording) mRegWrites.push_back({adr, v, 4});
        writeRegLocked(adr, v);
        return;
    }
    case 0x90: {
        if (!header(7, 1)) return;
        if (mRecording) mRegWrites.push_back({adr, b[6], 1});
        write8Locked(adr, b[6]);
        return;
    }
    default: violationLocked("unknown command byte " + std::to_string(cmd)); return;
    }
}

// Answers a block read whose address and length were set beforehand in 0x7864 and 0x7868. The
// framing matches queueReplyLocked, with ring data as the payload. It also drives flow control,
// since reading a block to its end is what frees its space.
void TunerSim::burstLocked() {
    uint32_t adr = mRegs[0x7864], len = mRegs[0x7868];
    replyClearLocked();
    for (int i = 0; i < mCfg.idleBytes; i++) mReply.push_back(0x00);
    mTxnOpen = true;
    if (mCfg.faults.neverFF) return;
    mReply.push_back(0xFF);
    if (len == 0 || len > kRingSize) {
        violationLocked("burst of " + std::to_string(len) + " bytes");
        // An unusable length is answered with a count of zero, so the host still sees a
        // well-formed reply.
        for (int i = 0; i < 3; i++) mReply.push_back(0);
        return;
    }
    mReply.push_back(uint8_t(len >> 16));
    mReply.push_back(uint8_t(len >> 8));
    mReply.push_back(uint8_t(len));
    // A burst cannot wrap past the end of the ring; a block straddling it has to be fetched with
    // two bursts.
    bool inRing = adr >= kRingBase && adr - kRingBase + len <= kRingSize;
    if (!inRing) {
        violationLocked("burst outside the DMA ring");
        // Sends the requested number of filler bytes so that the host's framing stays in step
        // although the address was wrong.
        for (uint32_t i = 0; i < len; i++) mReply.push_back(0xEE);
        return;
    }
    uint32_t off = adr - kRingBase;
    mReply.insert(mReply.end(), mRing + off, mRing + off + len);
    // With mReadPos 6016 and 3008-byte blocks the sum is 9024, which wraps to 832. The host reads
    // 2176 bytes up to 8192 and then 832 from the start; only the second burst ends at blockEnd
    // and frees the block. A block ending exactly at 8192 is not wrapped, because off + len is
    // 8192 there too.
    uint32_t blockEnd = mReadPos + mBlockBytes;
    if (blockEnd > kRingSize) blockEnd -= kRingSize;
    // Reading up to the end of the oldest pending block hands that block back to the DMA.
    if (pendingLocked() >= 1 && off + len == blockEnd) {
        mReadPos = (mReadPos + mBlockBytes) % kRingSize;
        mFill -= mBlockBytes;
        mStats.blocksConsumed++;
        // A stream that runs as fast as it is read refills within this command, as a chip fed
        // faster than the host reads would: the producer thread is not woken for it, so no
        // hand-off to it (and no wait for its lock) comes between the host's bus transfers.
        Source* src = sourceLocked();
        if (src && src->rate <= 0) produceLocked(Clock::now());
    }
}

uint32_t TunerSim::blockBytesLocked() const { return mBlockBytes; }

// Counts complete blocks only: 4000 bytes with a block size of 3008 is one. The size is zero until
// the DMA has been given a usable one, hence the guard.
uint32_t TunerSim::pendingLocked() const { return mBlockBytes ? mFill / mBlockBytes : 0; }

// Rebuilds the tuned frequency from the RF registers. Register 1 is the integer part of n and
// registers 2 to 4 form the fraction over 2^24, so register 4 = 8 adds 0.5. Register 0x84 selects
// the side of the 380 kHz offset. With a 24000 kHz reference, n = 80 gives 480000 kHz, and 22 in
// register 0x84 yields 479620000 Hz. Other values there return 0, which means not tuned.
int64_t TunerSim::synthLocked() const {
    double n = mRf[1] + (double(uint32_t(mRf[2]) << 4 | uint32_t(mRf[3]) << 12 | uint32_t(mRf[4]) << 20)) / 16777216.0;
    double lo = n * referenceKhz(mCfg.xtalMhz) / 4.0;
    double khz;
    if (mRf[0x84] == 22)
        khz = lo - 380.0;
    else if (mRf[0x84] == 104)
        khz = lo + 380.0;
    else
        return 0;
    return static_cast<int64_t>(llround(khz * 1000.0));
}

// Runs when the demodulator goes from stopped to running. The RF registers are matched to a
// channel once, here, so later RF writes have no effect on reception until the demodulator is
// restarted.
void TunerSim::startAcquisitionLocked() {
    mDemodRunning = true;
    mAcqStart = Clock::now();
    mScanReported = false;
    mA818 &= ~(kFound | kNoSignal);
    mAcqChannel = -1;
    // A new acquisition flushes the TS buffer: no byte of the channel tuned before comes out
    // after the retune.
    mReadPos = 0;
    mFill = 0;
    int64_t f = synthLocked();
    for (size_t i = 0; i < mCfg.channels.size(); i++) {
        // The 20 kHz tolerance absorbs rounding in the synthesiser registers. The first channel
        // within range wins, and without a match mAcqChannel stays -1, which ends as a no-signal
        // report.
        if (f != 0 && llabs(f - mCfg.channels[i].frequencyHz) <= 20000) {
            mAcqChannel = static_cast<int>(i);
            break;
        }
    }
}

// The pointer refers into mCfg.channels, which does not grow after construction because
// commandLocked refuses the channel command.
const Channel* TunerSim::channelLocked() const {
    return mAcqChannel >= 0 ? &mCfg.channels[static_cast<size_t>(mAcqChannel)] : nullptr;
}

TunerSim::Source* TunerSim::sourceLocked() {
    const Channel* c = channelLocked();
    if (!c) return nullptr;
    auto it = mSources.find(c->frequencyHz);
    return it == mSources.end() ? nullptr : it->second.get();
}

// Lock is worked out from elapsed time on each call; no event marks it. Clearing a signal fault
// long after the acquisition began therefore restores lock at once, without another delay.
bool TunerSim::lockedLocked() const {
    const Channel* c = channelLocked();
    if (!aliveLocked() || mAsleep || !mDemodRunning || !c) return false;
    if (!c->signal || mCfg.faults.noLock || mCfg.faults.signalLoss) return false;
    return Clock::now() - mAcqStart >= std::chrono::milliseconds(mCfg.lockDelayMs);
}

// Gives the level of the interrupt line: both enable bits set, and either a complete block pending
// or the overflow flag latched. It searches the map instead of indexing it, so a const query adds
// no registers.
bool TunerSim::lineLocked() const {
    if (!aliveLocked()) return false;
    auto get = [&](uint32_t a) {
        auto it = mRegs.find(a);
        return it == mRegs.end() ? 0u : it->second;
    };
    bool enabled = (get(0x6100) & 0x20) && (get(0xA810) & 0x10);
    return enabled && (pendingLocked() > 0 || (mA818 & kOverflow));
}

void TunerSim::signalFdsLocked() {
    uint64_t one = 1;
    for (int fd : mFds) (void)!::write(fd, &one, sizeof one);
    mFdReadable = true;
}

// Reading an eventfd resets its counter, which makes it unreadable again. One that is already at
// zero fails at once, and that result is ignored.
void TunerSim::drainFdsLocked() {
    uint64_t v;
    for (int fd : mFds) (void)!::read(fd, &v, sizeof v);
    mFdReadable = false;
}

// Turns the level into a one-shot notification. After firing it stays disarmed until an ioctl arms
// it again, so a line that remains high does not signal repeatedly while the host is servicing it.
void TunerSim::updateIrqLocked() {
    if (mIrqInit && mIrqEnabled && mIrqArmed && lineLocked()) {
        mIrqArmed = false;
        mStats.interrupts++;
        signalFdsLocked();
    }
}

// Registers with behaviour are computed here and the rest come from mRegs. Reads can change state:
// 0x6340 clears the stop flag and 0xA818 may latch the scan result. The branches that use c after
// lock() need no null check, because lockedLocked is false without a channel.
uint32_t TunerSim::readRegLocked(uint32_t adr) {
    const Channel* c = channelLocked();
    // The lock state reads the clock: only the demodulator's registers ask for it, not the DMA
    // registers that the interrupt service polls for every block.
    auto lock = [this] { return lockedLocked(); };
    switch (adr) {
    case 0x6400: return mCfg.faults.wrongChipId ? mCfg.faults.chipIdOverride : mCfg.chipId;
    // An RF block is carried out within the write that starts it, so there is no busy state to
    // report.
    case 0x6508: return 0;
    case 0x650C: return mRfResult;
    case 0x632C: return mStopDet ? 0x200 : 0;
    case 0x6340: mStopDet = false; return 0;
    case 0x6310: return mRfReadValue;
    case 0x6120: return lineLocked() ? 0x20 : 0;
    case 0xA004: return lock() ? 0x80 | 0x20 | 0x0B : 0x02;
    // The two fields are packed together: mode 1 with guard 2 gives 1 << 2 | 2 = 6.
    case 0xA048: return lock() ? uint32_t(c->tmccMode << 2 | c->tmccGuard) : 0;
    case 0xA180: return lock() ? uint32_t(c->emergency << 2) : 0;
    case 0xA188: return lock() ? uint32_t(c->coderate << 3 | c->modulation) : 0;
    case 0xA18C: return lock() ? uint32_t(c->interleaveCode << 4) : 0;
    case 0xA250: return lock() ? c->snrCode : 0x3FC;
    case 0xA920: return c && aliveLocked() ? c->agc : 0;
    // Without a channel, or under the signalloss fault, the level reported is -105 dBm, which
    // encodes as 0x5F8.
    case 0xA924: return encodeRssi(c && aliveLocked() && !mCfg.faults.signalLoss ? c->rssiDbm : -105.0);
    case 0xABE8: return lock() ? c->berCount : 0;
    // The packet error count fills the high half, while the low half returns what the host last
    // wrote.
    case 0xA834: return (lock() ? c->perCount << 16 : 0) | (mRegs[adr] & 0xFFFF);
    case 0xA8E0:
    case 0xA8E4:
    case 0xA8E8:
    case 0xA8EC: return lock() ? 20317 : 0;
    case 0xA8F0: return lock() ? 81270 : 0;
    case 0xA8F4: return mCfg.scanFoundMs * 2;
    case 0xA584: return mRegs[adr] | ((mRegs[0xAC00] & 1) ? 8 : 0);
    case 0xA80C: return pendingLocked() > 0 ? 0x2000 : 0x1000;
    // The read position is reported in 4-byte words, not bytes.
    case 0xA83C: return mReadPos / 4;
    case 0xA818: {
        // The scan outcome is decided when the host looks, not by a timer. mScanReported limits it
        // to one report per acquisition, so a flag the host has cleared does not come back on the
        // next poll. Signal loss or nolock turns the outcome into no signal after its own delay.
        if (mDemodRunning && !mScanReported) {
            auto el = Clock::now() - mAcqStart;
            bool sig = c && c->signal && !mCfg.faults.noLock && !mCfg.faults.signalLoss;
            if (sig && el >= std::chrono::milliseconds(mCfg.scanFoundMs)) {
                mA818 |= kFound;
                mScanReported = true;
            } else if (!sig && el >= std::chrono::milliseconds(mCfg.scanNoSignalMs)) {
                mA818 |= kNoSignal;
                mScanReported = true;
            }
        }
        // Bit 0x10 follows the ring live, unlike the latched flags, and goes away as blocks are
        // read.
        return mA818 | (pendingLocked() > 0 ? 0x10 : 0);
    }
    default: {
        auto it = mRegs.find(adr);
        return it == mRegs.end() ? 0 : it->second;
    }
    }
}

void TunerSim::writeRegLocked(uint32_t adr, uint32_t v) {
    switch (adr) {
    case 0x6500:
        // Setting the length begins a new RF block and discards bytes collected for an unfinished
        // one.
        mRfLen = v;
        mRfHaveStart = false;
        mRfData.clear();
        return;
    case 0x6504:
        // The first byte is the starting RF register and those after it are data for consecutive
        // registers.
        if (!mRfHaveStart) {
            mRfStart = uint8_t(v);
            mRfHaveStart = true;
        } else if (mRfData.size() < 16) {
            mRfData.push_back(uint8_t(v));
        } else {
            violationLocked("RF block longer than the window");
        }
        return;
    case 0x6508:
        if (v & 1) {
            // The length counts the start byte. Length 4 followed by 0x01, a, b, c therefore
            // writes RF registers 1, 2 and 3. On a mismatch nothing is written and 0x650C reads 0.
            if (mRfHaveStart && mRfLen >= 2 && mRfLen <= 8 && mRfData.size() == mRfLen - 1) {
                for (size_t i = 0; i < mRfData.size(); i++) rfWriteLocked(uint8_t(mRfStart + i), mRfData[i]);
                mRfResult = 1;
            } else {
                violationLocked("RF block write: length " + std::to_string(mRfLen) + " with " +
                                std::to_string(mRfData.size()) + " bytes");
                mRfResult = 0;
            }
            mRfHaveStart = false;
            mRfData.clear();
        }
        return;
    case 0x6310:
        // An RF read takes two writes, first the register number and then one with bit 0x100,
        // which copies the value to be read back here. Both raise the stop flag seen in 0x632C.
        if (v & 0x100)
            mRfReadValue = mRf[mRfAddr];
        else
            mRfAddr = uint8_t(v);
        mStopDet = true;
        return;
    case 0xA000: {
        bool run = v & 0x20;
        // Only the rising edge of the run bit starts an acquisition; writing it again while
        // running neither restarts the lock delay nor flushes the ring.
        if (run && !mDemodRunning) startAcquisitionLocked();
        if (!run) mDemodRunning = false;
        mRegs[adr] = v;
        return;
    }
    // Writing a one clears that flag and zeros leave flags alone. Other bits are ignored.
    case 0xA818: mA818 &= ~(v & (kFound | kNoSignal | kOverflow)); return;
    case 0xA804: {
        bool on = v & 0x100;
        if (on && !mDmaOn) {
            // The size is given in 188-byte packets and taken over only when the DMA goes from off
            // to on. A value of 0x4100 enables it with 16 packets, or 3008 bytes. The largest size
            // that fits is 43 packets, 8084 bytes.
            uint32_t bsz = ((v >> 10) & 0x7F) * 188;
            if (bsz == 0 || bsz > kRingSize) {
                violationLocked("DMA block of " + std::to_string(bsz) + " bytes");
                bsz = 0;
            }
            // Switching off and on with the same size keeps the buffered data.
            if (bsz != mBlockBytes) {
                // A new block size restarts the ring.
                mReadPos = 0;
                mFill = 0;
            }
            mBlockBytes = bsz;
        }
        mDmaOn = on;
        mRegs[adr] = v;
        mCv.notify_all();
        return;
    }
    default: mRegs[adr] = v; return;
    }
}

// Addresses 0x7000 to 0x77FF are separate byte registers. Elsewhere the byte is cut from its
// 32-bit register, so 0xA806 is bits 16 to 23 of 0xA804, with the side effects of reading that
// register.
uint8_t TunerSim::read8Locked(uint32_t adr) {
    if (adr >= 0x7000 && adr <= 0x77FF) return mRegs8[adr];
    return uint8_t(readRegLocked(adr & ~3u) >> (8 * (adr & 3)));
}

void TunerSim::write8Locked(uint32_t adr, uint8_t v) {
    if (adr >= 0x7000 && adr <= 0x77FF) {
        mRegs8[adr] = v;
        // Zero in 0x7001 puts the chip to sleep and another value wakes it. frameLocked still lets
        // this address range through during sleep; otherwise the host could not wake the chip.
        if (adr == 0x7001) mAsleep = v == 0;
        return;
    }
    uint32_t a = adr & ~3u, sh = 8 * (adr & 3);
    // The byte is merged into the current 32-bit value and written through writeRegLocked, so a
    // byte write triggers the same behaviour as a full one.
    writeRegLocked(a, (readRegLocked(a) & ~(0xFFu << sh)) | uint32_t(v) << sh);
}

void TunerSim::rfWriteLocked(uint8_t reg, uint8_t v) {
    // Width 0 tells RF registers apart from bus registers, which are recorded with 1 or 4.
    if (mRecording) mRegWrites.push_back({reg, v, 0});
    if (reg == 0xFC)
        mRf[reg] &= uint8_t(~v);  // write one to clear the PLL flag
    else
        mRf[reg] = v;
}

// Carries the lines beside the bus: power, reset and interrupt control. Requests are recorded
// before the fault check, so those made to fail show up too. Failures return -1 with errno set,
// and unknown requests use ENOTTY.
int TunerSim::ioctl(int, unsigned long request, void*) {
    std::lock_guard<std::mutex> g(mLock);
    if (mRecording) mIoctls.push_back(request);
    if (mCfg.faults.failIoctl.count(request)) {
        errno = EIO;
        return -1;
    }
    switch (request) {
    case 0x7400:
        // Powering up a chip that is already on must not wipe its registers, so the reset happens
        // only on the transition.
        if (!mPowered) resetChipLocked();
        mPowered = true;
        break;
    case 0x7401:
        mPowered = false;
        resetChipLocked();
        break;
    case 0x7402:
        mReset = true;
        resetChipLocked();
        break;
    case 0x7403: mReset = false; break;
    case 0x7404: mIrqInit = true; break;
    case 0x7405:
        mIrqInit = false;
        mIrqEnabled = false;
        drainFdsLocked();
        mIrqArmed = true;
        break;
    case 0x7406: mIrqEnabled = true; break;
    case 0x7407:
        mIrqEnabled = false;
        drainFdsLocked();
        mIrqArmed = true;
        break;
    case 0x7408:
        // Draining comes before arming. If a block is still pending, updateIrqLocked at the end
        // fires again straight away, so blocks that completed during servicing are not missed.
        drainFdsLocked();
        mIrqArmed = true;
        break;
    default: errno = ENOTTY; return -1;
    }
    updateIrqLocked();
    return 0;
}

// Takes a snapshot of the filter: bit 31 of 0xA804 enables it and 16 slots start at 0xA848, each
// holding a 13-bit PID. A slot that was not written counts as PID 0, so PID 0 passes whenever a
// slot is left unset.
TunerSim::PidFilter TunerSim::pidFilterLocked() const {
    PidFilter f;
    auto it = mRegs.find(0xA804);
    f.on = it != mRegs.end() && (it->second & 0x80000000u);
    for (int i = 0; f.on && i < 16; i++) {
        auto s = mRegs.find(0xA848 + 4 * i);
        f.pids[i] = static_cast<uint16_t>(s == mRegs.end() ? 0 : s->second & 0x1FFF);
    }
    return f;
}

bool TunerSim::PidFilter::passes(const uint8_t* pkt) const {
    if (!on) return true;
    // The PID is the low five bits of byte 1 followed by byte 2, so 0x41 0x00 is PID 0x100.
    uint16_t pid = static_cast<uint16_t>((pkt[1] & 0x1F) << 8 | pkt[2]);
    for (uint16_t p : pids)
        if (p == pid) return true;
    return false;
}

// Moves due packets of the tuned channel's stream into the ring; returns packets written.
int TunerSim::produceLocked(Clock::time_point now) {
    Source* s = nullptr;
    // The stream flows only while the chip is up and awake, the DMA is on with a valid block size
    // and the demodulator is locked.
    if (aliveLocked() && !mAsleep && mDmaOn && mBlockBytes > 0 && lockedLocked()) s = sourceLocked();
    if (!s || s->ts.empty() || s->ended) {
        // Forgetting the production state makes the next start take a fresh time base, so a pause
        // does not turn into a backlog of bytes.
        mProducing = false;
        return 0;
    }
    if (!mProducing) {
        mProducing = true;
        mLastTick = now;
        mBudget = 0;
    }
    // The chip's clock runs only while the simulator does: a simulator thread the host kept off
    // the CPU would otherwise pour the whole gap into the ring at once and overflow it, a loss
    // that no reader, however prompt, could have prevented. A reader kept waiting while the
    // simulator ticks still overflows the ring as on the chip.
    double dt = std::min(std::chrono::duration<double>(now - mLastTick).count(), kMaxTickGapSeconds);
    mLastTick = now;
    bool drain = s->rate <= 0;
    // The budget holds the bytes due, and a remainder carries over. At 3000000 bytes per second a
    // 0.5 ms tick adds 1500 bytes: seven packets use 1316 and 184 wait for the next tick.
    if (!drain) mBudget = std::min(mBudget + s->rate * dt, 65536.0);
    int written = 0;
    uint32_t before = pendingLocked();
    // The filter's registers do not change while the ring is filled.
    const PidFilter filter = pidFilterLocked();
    for (;;) {
        // Drain mode stops when the ring has no room for a packet. Paced mode stops when the
        // budget is spent, whether or not the ring has room.
        if (drain ? kRingSize - mFill < 188 : mBudget < 188) break;
        // Only whole packets are emitted; a shorter tail at the end of the file is skipped.
        if (s->pos + 188 > s->ts.size()) {
            if (!s->loop) {
                s->ended = true;
                break;
            }
            s->pos = 0;
        }
        const uint8_t* pkt = &s->ts[s->pos];
        s->pos += 188;
        // Charged before filtering, so rejected packets still take up stream time and a filter
        // lowers the delivered rate rather than speeding up the rest.
        if (!drain) mBudget -= 188;
        if (!filter.passes(pkt)) continue;
        // Reached in paced mode only, since drain mode has already checked for room. The new
        // packet is dropped and the buffered ones are left intact.
        if (kRingSize - mFill < 188) {
            mA818 |= kOverflow;
            mStats.packetsDropped++;
            continue;
        }
        uint32_t w = (mReadPos + mFill) % kRingSize;
        // The ring is not a multiple of 188 bytes, so packets can straddle its end. At offset 8084
        // the first 108 bytes fit and the other 80 go to the start. When the packet fits whole,
        // the second copy has length zero.
        uint32_t first = kRingSize - w < 188 ? kRingSize - w : 188;
        memcpy(mRing + w, pkt, first);
        memcpy(mRing, pkt + first, 188 - first);
        mFill += 188;
        s->written += 188;
        mStats.packetsStreamed++;
        written++;
        uint32_t pend = pendingLocked();
        // A block is at least one packet long, so a packet completes at most one block and the
        // injected overflow fault is used up one block at a time.
        if (pend > before) {
            mStats.blocksCompleted += pend - before;
            before = pend;
            if (mCfg.faults.overflowBlocks > 0) {
                mCfg.faults.overflowBlocks--;
                mA818 |= kOverflow;
            }
        }
    }
    return written;
}

void TunerSim::produce() {
    std::unique_lock<std::mutex> g(mLock);
    while (!mStop) {
        // Short ticks keep the bursts small: at 3 MB/s a tick brings about 1.5 KB.
        mCv.wait_for(g, std::chrono::microseconds(500));
        if (mStop) break;
        produceLocked(Clock::now());
        updateIrqLocked();
    }
}

int TunerSim::commandLocked(const std::string& line, std::string* err) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return 0;
    std::string e;
    // Refused at run time: the sources, the device path and the control socket are set up from
    // these settings once, and mAcqChannel indexes the channel list.
    if (w[0] == "channel" || w[0] == "device" || w[0] == "control") {
        e = w[0] + " can only be configured at start";
        if (err) *err = e;
        return -1;
    }
    // Works directly on the live configuration, so faults and signal settings take effect the next
    // time they are consulted. The empty base makes relative file names resolve against the
    // working directory.
    if (!applyConfigCommand(&mCfg, w, "", &e)) {
        if (err) *err = e;
        return -1;
    }
    for (const Channel& c : mCfg.channels) {
        auto it = mSources.find(c.frequencyHz);
        // The loop choice is held in the source as well, so it is copied across after a command.
        if (it != mSources.end()) it->second->loop = c.loop;
    }
    return 0;
}

int TunerSim::command(const std::string& line, std::string* err) {
    std::lock_guard<std::mutex> g(mLock);
    int r = commandLocked(line, err);
    updateIrqLocked();
    return r;
}

// Returns a copy made under the lock, so the caller gets a consistent set of counters while the
// other threads go on.
Stats TunerSim::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    return mStats;
}

void TunerSim::clearStats() {
    std::lock_guard<std::mutex> g(mLock);
    mStats = Stats();
}

void TunerSim::setRecording(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mRecording = on;
}

std::vector<std::vector<uint8_t>> TunerSim::frames() const {
    std::lock_guard<std::mutex> g(mLock);
    return mFrames;
}

std::vector<unsigned long> TunerSim::ioctls() const {
    std::lock_guard<std::mutex> g(mLock);
    return mIoctls;
}

std::vector<RegWrite> TunerSim::regWrites() const {
    std::lock_guard<std::mutex> g(mLock);
    return mRegWrites;
}

void TunerSim::clearRecording() {
    std::lock_guard<std::mutex> g(mLock);
    mFrames.clear();
    mIoctls.clear();
    mRegWrites.clear();
}

// Returns the stored value without the side effects of a bus read. Registers kept in their own
// members, such as 0xA818, read as 0 here.
uint32_t TunerSim::reg(uint32_t adr) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mRegs.find(adr);
    return it == mRegs.end() ? 0 : it->second;
}

uint8_t TunerSim::rf(uint8_t r) const {
    std::lock_guard<std::mutex> g(mLock);
    return mRf[r];
}

bool TunerSim::powered() const {
    std::lock_guard<std::mutex> g(mLock);
    return mPowered;
}

bool TunerSim::inReset() const {
    std::lock_guard<std::mutex> g(mLock);
    return mReset;
}

bool TunerSim::asleep() const {
    std::lock_guard<std::mutex> g(mLock);
    return mAsleep;
}

// The answer depends on the clock, so it can turn true between two calls with no frame in between.
bool TunerSim::locked() const {
    std::lock_guard<std::mutex> g(mLock);
    return lockedLocked();
}

int64_t TunerSim::synthesiserHz() const {
    std::lock_guard<std::mutex> g(mLock);
    return synthLocked();
}

// Gives the total bytes placed in the ring for this channel since construction, not the position
// in its file. An unknown frequency gives 0.
uint64_t TunerSim::streamOffset(int64_t frequencyHz) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mSources.find(frequencyHz);
    return it == mSources.end() ? 0 : it->second->written;
}

// Treats the setting as the path of a configuration file that also serves as the device path,
// replacing a device line inside it. A null result has two meanings: when the path is not a
// regular file *err is left alone, while a load or parse failure fills it.
std::shared_ptr<TunerSim> installFromSetting(const std::string& value, std::string* err) {
    struct stat st;
    if (value.empty() || stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    Config cfg;
    if (loadConfig(value, &cfg, err) != 0) return nullptr;
    cfg.devicePath = value;
    auto sim = std::make_shared<TunerSim>(std::move(cfg));
    sim->install();
    return sim;
}

}  // namespace tunersim
