/*
 * Runs the chip as a state machine driven by host writes: a frame is checked, matched against the
 * reset, the next initialisation step or a self-test, and its answers are queued for later reads.
 * Each open gives the caller one end of a socket pair that carries no frames, just a byte that
 * makes poll() report readable while answers wait. For that to hold, signalLocked() must run after
 * a change to the queue or a new open. The power node enters through controlWrite() and clears the
 * same queue and position. One mutex guards the chip's state, and methods ending in Locked expect
 * it held.
 */
#include "pn544_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "rukd_sims.h"

namespace rukdsim {

namespace {

using Bytes = std::vector<uint8_t>;

// Tables hold whole frames, length byte and trailer included, because host frames are compared
// with them byte for byte.
const Bytes kReset = {0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE5};
const Bytes kResetAnswer = {0x03, 0xE6, 0x17, 0xA7};

struct InitStep {
    Bytes request;
    std::vector<Bytes> answers;
};
// An empty answer list means the request is accepted in silence; two answers are queued in order
// and take at least two reads.
const InitStep kInit[10] = {
    {{0x05, 0x80, 0x81, 0x03, 0xEA, 0x39}, {{0x05, 0x81, 0x81, 0x80, 0xA5, 0xD5}}},
    {{0x03, 0xC1, 0xAA, 0xF2}, {}},
    {{0x05, 0x89, 0x81, 0x14, 0xCA, 0xC1}, {}},
    {{0x03, 0xC2, 0x31, 0xC0}, {{0x03, 0xC2, 0x31, 0xC0}, {0x05, 0x8A, 0x81, 0x80, 0x03, 0xFC}}},
    {{0x05, 0x92, 0x81, 0x03, 0xC7, 0x09}, {{0x05, 0x93, 0x81, 0x80, 0x88, 0xE5}}},
    {{0x03, 0xC3, 0xB8, 0xD1}, {}},
    {{0x08, 0x9B, 0x81, 0x10, 0x90, 0x00, 0x90, 0xEB, 0x67},
     {{0x0A, 0x9C, 0x81, 0x80, 0x01, 0x90, 0x00, 0x90, 0x02, 0x81, 0x3D}}},
    {{0x03, 0xC4, 0x07, 0xA5}, {}},
    {{0x05, 0xA4, 0x82, 0x03, 0xD8, 0x73}, {{0x03, 0xC5, 0x8E, 0xB4}, {0x05, 0xA5, 0x82, 0x80, 0x97, 0x9F}}},
    {{0x03, 0xC6, 0x15, 0x86}, {}},
};

// A frame of the given body with its length byte and trailer.
Bytes framed(const Bytes& body) {
    Bytes f;
    // The length counts the body and the two trailer bytes but not itself: a one-byte body gives 3
    // in a frame of 4 bytes. It is pushed first because the checksum covers it too.
    f.push_back(static_cast<uint8_t>(body.size() + 2));
    f.insert(f.end(), body.begin(), body.end());
    uint16_t crc = fcs16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

bool crcOk(const Bytes& f) {
    // Four bytes is the least a frame can have: length, one body byte and the trailer. The size
    // test also keeps the index arithmetic below from wrapping.
    if (f.size() < 4 || f[0] != f.size() - 1) return false;
    uint16_t crc = fcs16(f.data(), f.size() - 2);
    return f[f.size() - 2] == static_cast<uint8_t>(crc) && f[f.size() - 1] == static_cast<uint8_t>(crc >> 8);
}

}  // namespace

// The power node: "1" powers the chip on, "0" off; reads give the state.
class Pn544Control : public devio::SimDevice {
public:
    explicit Pn544Control(Pn544Sim* chip) : mChip(chip) {}
    // This node works through read and write alone, so the device end it is handed is closed at
    // once.
    void onOpened(int, int deviceFd) override { close(deviceFd); }
    bool routesReadWrite() const override { return true; }
    ssize_t write(int, const void* buf, size_t n) override { return mChip->controlWrite(buf, n); }
    ssize_t read(int, void* buf, size_t n) override {
        if (n == 0) return 0;
        // No offset is kept: each non-empty read gives the current state again, so a reader never
        // meets an end of file.
        static_cast<char*>(buf)[0] = mChip->powered() ? '1' : '0';
        return 1;
    }

private:
    Pn544Sim* mChip;
};

Pn544Sim::Pn544Sim() : mControl(std::make_shared<Pn544Control>(this)) {}

Pn544Sim::~Pn544Sim() {
    stopServing();
    std::lock_guard<std::mutex> g(mLock);
    // These are the device ends, which this object owns; the callers' ends are not closed here.
    for (auto& o : mOpen) close(o.second.first);
}

void Pn544Sim::registerLocal() {
    // shared_from_this() needs the chip to be held by a shared_ptr already, so this cannot be done
    // from the constructor.
    devio::registerDevice(kDevicePath, shared_from_this());
    devio::registerDevice(kControlPath, mControl);
}

void Pn544Sim::unregisterLocal() {
    devio::unregisterDevice(kDevicePath);
    devio::unregisterDevice(kControlPath);
}

int Pn544Sim::serve() {
    for (const char* path : {kDevicePath, kControlPath}) {
        char real[4096];
        if (!devio_resolve(path, real, sizeof real)) return -1;
        std::string cur;
        for (const char* p = real; *p; ++p) {
            // Makes each parent but not the node itself: for "/a/b/c" it makes "/a" and then
            // "/a/b". Results are ignored because existing directories fail with EEXIST.
            if (*p == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
            cur += *p;
        }
    }
    if (devio::serveRemote(kDevicePath, shared_from_this()) != 0) return -1;
    // Both nodes are served or neither, so a failure here withdraws the first.
    if (devio::serveRemote(kControlPath, mControl) != 0) {
        devio::stopRemote(kDevicePath);
        return -1;
    }
    mServing = true;
    return 0;
}

void Pn544Sim::stopServing() {
    if (!mServing) return;
    mServing = false;
    devio::stopRemote(kDevicePath);
    devio::stopRemote(kControlPath);
}

void Pn544Sim::setMeasurement(const std::vector<uint8_t>& m4) {
    std::lock_guard<std::mutex> g(mLock);
    mMeasurement = m4;
    // Padded or cut to four bytes so the antenna answer keeps its fixed length.
    mMeasurement.resize(4, 0);
}

void Pn544Sim::setAntennaResult(uint8_t r) {
    std::lock_guard<std::mutex> g(mLock);
    mAntennaResult = r;
}

void Pn544Sim::setSwpResult(uint8_t r) {
    std::lock_guard<std::mutex> g(mLock);
    mSwpResult = r;
}

void Pn544Sim::setAckControl(int byte1) {
    std::lock_guard<std::mutex> g(mLock);
    mAck = byte1;
}

void Pn544Sim::setFault(Fault f, int count, size_t cut, int skip) {
    std::lock_guard<std::mutex> g(mLock);
    mFaults[f] = count;
    mSkips[f] = skip;
    // The cut belongs to SHORT alone, so arming another fault leaves it as it was.
    if (f == SHORT) mCut = cut;
}

void Pn544Sim::pushRaw(const std::vector<std::vector<uint8_t>>& frames) {
    std::lock_guard<std::mutex> g(mLock);
    mRaw.push_back(frames);
}

// Takes the same path as a write to the node, so even "on" while already on drops waiting answers
// and restarts initialisation.
void Pn544Sim::setPowered(bool on) { controlWrite(on ? "1" : "0", 1); }

bool Pn544Sim::apply(const std::string& line, std::string* err) {
    std::istringstream in(line);
    std::string k, v;
    in >> k >> v;
    auto bad = [&] {
        *err = "bad pn544 line: " + line;
        return false;
    };
    if (k == "measurement") {
        Bytes m = fromHex(v);
        if (m.size() != 4) return bad();
        setMeasurement(m);
    } else if (k == "antenna-result" || k == "swp-result") {
        char* end = nullptr;
        long n = strtol(v.c_str(), &end, 0);
        // Rejects trailing characters and values that do not fit a byte. Base 0 accepts hex too,
        // so "0x10" is 16.
        if (v.empty() || *end || n < 0 || n > 255) return bad();
        if (k == "antenna-result") setAntennaResult(static_cast<uint8_t>(n));
        else setSwpResult(static_cast<uint8_t>(n));
    } else if (k == "ack") {
        if (v == "auto") {
            setAckControl(-1);
        } else {
            Bytes b = fromHex(v);
            if (b.size() != 1) return bad();
            setAckControl(b[0]);
        }
    } else if (k == "fault") {
        Fault f;
        if (v == "badcrc") f = BAD_CRC;
        else if (v == "short") f = SHORT;
        else if (v == "silent") f = SILENT;
        else return bad();
        // -2 stands for "no count given", so a fault line without a count, "always" or "off" is
        // refused below.
        int count = -2, skip = 0;
        size_t cut = 1;
        for (std::string w; in >> w;) {
            if (w == "always" || w == "count=always") count = -1;
            else if (w == "off") count = 0;
            else if (w.compare(0, 6, "count=") == 0) count = atoi(w.c_str() + 6);
            else if (w.compare(0, 4, "cut=") == 0) cut = static_cast<size_t>(atoi(w.c_str() + 4));
            else if (w.compare(0, 5, "skip=") == 0) skip = atoi(w.c_str() + 5);
            else return bad();
        }
        if (count < -1) return bad();
        setFault(f, count, cut, skip);
    } else if (k == "raw") {
        std::vector<Bytes> frames;
        std::stringstream parts(v);
        for (std::string h; std::getline(parts, h, ',');) frames.push_back(fromHex(h));
        if (frames.empty()) return bad();
        pushRaw(frames);
    } else if (k == "power") {
        if (v != "on" && v != "off") return bad();
        setPowered(v == "on");
    } else {
        return bad();
    }
    return true;
}

void Pn544Sim::setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mLogFile = path;
}

bool Pn544Sim::powered() {
    std::lock_guard<std::mutex> g(mLock);
    return mPowered;
}

std::vector<Pn544Sim::Frame> Pn544Sim::frames() {
    std::lock_guard<std::mutex> g(mLock);
    return mFrames;
}

bool Pn544Sim::waitFrames(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    // mFrames is never emptied, so n is the total since construction, not the number of new
    // frames. False means the time ran out first.
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mFrames.size() >= n; });
}

std::vector<uint8_t> Pn544Sim::rebuiltData() {
    std::lock_guard<std::mutex> g(mLock);
    return mRebuilt;
}

int Pn544Sim::initPosition() {
    std::lock_guard<std::mutex> g(mLock);
    // The stored position returns to 0 when the tenth step is taken, so completion has to come
    // from the flag.
    return mInitDone ? 10 : mInitPos;
}

size_t Pn544Sim::pending() {
    std::lock_guard<std::mutex> g(mLock);
    return mPending.size();
}

int Pn544Sim::open(int) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    std::lock_guard<std::mutex> g(mLock);
    mOpen[sv[0]] = {sv[1], false};
    // Answers outlive a close, so a new descriptor may have to be readable from the start.
    signalLocked();
    return sv[0];
}

void Pn544Sim::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mOpen.find(fd);
    if (it == mOpen.end()) return;
    close(it->second.first);
    mOpen.erase(it);
}

ssize_t Pn544Sim::read(int, void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (mPending.empty()) {
        // An empty queue never blocks the reader, whatever flags the descriptor was opened with.
        errno = EAGAIN;
        return -1;
    }
    Bytes& head = mPending.front();
    size_t k = n < head.size() ? n : head.size();
    std::copy(head.begin(), head.begin() + static_cast<long>(k), static_cast<uint8_t*>(buf));
    // What was not taken stays at the head: a 6-byte answer can be read as 1 byte and then 5, and
    // the next answer begins only after that.
    head.erase(head.begin(), head.begin() + static_cast<long>(k));
    if (head.empty()) mPending.pop_front();
    signalLocked();
    return static_cast<ssize_t>(k);
}

ssize_t Pn544Sim::write(int, const void* buf, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    Bytes f(p, p + n);
    std::lock_guard<std::mutex> g(mLock);
    bool answered = false;
    // Answered before it is recorded, so the record and the log carry the outcome. Frames written
    // while the chip is off are recorded too, and the full length is returned either way; silence
    // is the host's only sign of refusal.
    if (mPowered) answerLocked(f, &answered);
    bool ok = crcOk(f);
    mFrames.push_back({f, ok, answered});
    logLocked("pn544 write " + toHex(f.data(), f.size()) + " crc=" + (ok ? "ok" : "bad") +
              " answered=" + (answered ? "1" : "0"));
    signalLocked();
    mCond.notify_all();
    return static_cast<ssize_t>(n);
}

ssize_t Pn544Sim::controlWrite(const void* buf, size_t n) {
    if (n == 0) return 0;
    char c = static_cast<const char*>(buf)[0];
    if (c != '0' && c != '1') {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(mLock);
    // Faults, raw answers not yet used and the chip's send number are kept across the change.
    mPowered = c == '1';
    // Power changes lose whatever the chip held.
    mPending.clear();
    mInitPos = 0;
    mInitDone = false;
    logLocked(std::string("pn544 power ") + c);
    signalLocked();
    return static_cast<ssize_t>(n);
}

// The chip's next I-frame control byte, acknowledging the host frame it answers.
uint8_t Pn544Sim::chipControlLocked(uint8_t hostControl) {
    // Host control 0xAD shifts to 21, and 22 & 7 gives 6; with mChipNs at 0 the result is 0x86.
    // Both numbers run modulo 8, so 0xBF acknowledges with 0, giving 0x88 when mChipNs is 1.
    uint8_t nr = static_cast<uint8_t>(((hostControl >> 3) + 1) & 7);
    uint8_t c = static_cast<uint8_t>(0x80 | ((mChipNs & 7) << 3) | nr);
    mChipNs = static_cast<uint8_t>((mChipNs + 1) & 7);
    return c;
}

void Pn544Sim::answerLocked(const Bytes& f, bool* answered) {
    // Skips are used up before the count, and a cleared fault uses neither. With skip=1 and
    // count=2 the first call passes, the next two are hit and the fourth passes. A count of -1 is
    // never lowered, so it lasts.
    auto takeFault = [&](Fault k) {
        auto it = mFaults.find(k);
        if (it == mFaults.end() || it->second == 0) return false;
        int& skip = mSkips[k];
        if (skip > 0) {
            --skip;
            return false;
        }
        if (it->second > 0) --it->second;
        return true;
    };
    // Comes before the checksum test, so even a broken frame gets these answers. They also bypass
    // the faults and leave the initialisation position alone.
    if (!mRaw.empty()) {
        for (const Bytes& r : mRaw.front()) mPending.push_back(r);
        mRaw.pop_front();
        *answered = true;
        return;
    }
    // A broken frame does not use up a SILENT count, as the checksum is tested first. A silenced
    // frame changes no state, so the host can send the same step again.
    if (!crcOk(f) || takeFault(SILENT)) return;
    std::vector<Bytes> out;
    if (f == kReset) {
        // A link reset drops whatever the chip still had to send.
        mPending.clear();
        mInitPos = 0;
        mInitDone = false;
        out.push_back(kResetAnswer);
    } else if (f == kInit[0].request || (!mInitDone && f == kInit[mInitPos].request)) {
        // The first request restarts the sequence from any position, even after completion; the
        // others match only at their own turn.
        int step = f == kInit[0].request ? 0 : mInitPos;
        mInitDone = false;
        mInitPos = step + 1;
        // Folding 10 into the flag keeps mInitPos within 0 to 9, so it is always a valid index
        // into kInit.
        if (mInitPos == 10) {
            mInitDone = true;
            mInitPos = 0;
        }
        // An accepted step counts as answered even if its list is empty, which the check after the
        // branches would otherwise leave unmarked.
        out = kInit[step].answers;
        *answered = true;
    } else if (mInitDone && f.size() >= 4 && f[2] == 0x82) {
        uint8_t ctl = f[1];
        // Unless overridden, this carries the same receive number as the answer that follows: 0xAD
        // gives 0xC6.
        uint8_t ack = mAck >= 0 ? static_cast<uint8_t>(mAck) : static_cast<uint8_t>(0xC0 | (((ctl >> 3) + 1) & 7));
        Bytes ackFrame = framed({ack});
        if (f.size() == 10 && f[3] == 0x20 && (ctl == 0xAD || ctl == 0xBF)) {
            // Antenna frame A, first as sent, then rebuilt with the data to test against.
            Bytes body = {chipControlLocked(ctl), 0x82, 0x80};
            if (ctl == 0xAD) {
                body.push_back(0x00);
                body.insert(body.end(), mMeasurement.begin(), mMeasurement.end());
            } else {
                // The four data bytes are kept for rebuiltData() and echoed at bytes 5 to 8 of the
                // answer, after the result byte.
                mRebuilt.assign(f.begin() + 4, f.begin() + 8);
                body.push_back(mAntennaResult);
                body.insert(body.end(), f.begin() + 4, f.begin() + 8);
            }
            out = {ackFrame, framed(body)};
        } else if (f.size() == 7 && f[1] == 0xB6 && f[3] == 0x20) {
            // No separate acknowledgement is queued here; the answer's own control byte
            // acknowledges the request.
            out = {framed({chipControlLocked(ctl), 0x82, 0x80})};
        } else if (f.size() == 6 && f[3] == 0x21) {
            out = {ackFrame, framed({chipControlLocked(ctl), 0x82, 0x80, mSwpResult, 0x00})};
        }
    }
    // Reached by well-formed frames that matched nothing, such as an initialisation step out of
    // turn, and by silent steps.
    if (out.empty()) return;
    *answered = true;
    for (Bytes& a : out) {
        // Faults are counted per answer frame, not per write: with count=1 an antenna request gets
        // a damaged acknowledgement and an intact result, and adding skip=1 swaps the two.
        if (takeFault(BAD_CRC) && !a.empty()) a.back() ^= 0xFF;
        // A cut as long as the frame empties it, and it is then not queued at all, though the
        // request still counts as answered.
        if (takeFault(SHORT)) a.resize(a.size() > mCut ? a.size() - mCut : 0);
        if (!a.empty()) mPending.push_back(a);
    }
}

void Pn544Sim::signalLocked() {
    bool want = !mPending.empty();
    for (auto& o : mOpen) {
        bool& sent = o.second.second;
        if (want && !sent) {
            char b = 1;
            // One byte is sent however many answers wait. The flag is set only if the send worked,
            // so a failed one is tried again at the next signal.
            sent = ::send(o.second.first, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
        } else if (!want && sent) {
            char b;
            // The byte was sent into the device end, so it has to be taken back from the caller's
            // end. With two answers waiting it stays through the first and goes when the second is
            // fully read.
            if (::recv(o.first, &b, 1, MSG_DONTWAIT) == 1) sent = false;
        }
    }
}

void Pn544Sim::logLocked(const std::string& line) {
    if (mLogFile.empty()) return;
    // Opened in append mode and closed for each line, so other processes can follow the log as
    // events happen.
    FILE* f = fopen(mLogFile.c_str(), "ae");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

}  // namespace rukdsim
