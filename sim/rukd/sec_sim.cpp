/*
 * Plays the fuse device: apply turns configuration lines into setter calls, and ioctl then answers
 * reads and blows from the same state. The setters, the getters and ioctl take mLock, while
 * takeFault and saveLocked take no lock and count on the caller holding it. apply must not hold
 * mLock either, because the setters it calls lock that same non-recursive mutex. Words are changed
 * by OR alone, so a bit once set stays set for the life of the object. A changed word is saved
 * before the lock is released.
 */
#include "sec_sim.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rukd_sims.h"

namespace rukdsim {

namespace {
struct WordArg {
    uint32_t index;
    uint32_t value;
};
}  // namespace

void SecSim::setStateFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mStateFile = path;
    std::ifstream in(path);
    for (uint32_t i = 0; i < 8 && in; ++i) {
        std::string w;
        if (!(in >> w)) break;
        // OR keeps bits set earlier, so "word=2:10" followed by a file whose third word is
        // 00000001 leaves 0x11. A missing file ends the loop at once and changes nothing.
        mWords[i] |= static_cast<uint32_t>(strtoul(w.c_str(), nullptr, 16));
    }
    // Writes the merged words back, which also creates a state file that did not exist yet.
    saveLocked();
}

void SecSim::setUid(const std::vector<uint8_t>& uid) {
    std::lock_guard<std::mutex> g(mLock);
    memset(mUid, 0, sizeof mUid);
    memcpy(mUid, uid.data(), uid.size() < sizeof mUid ? uid.size() : sizeof mUid);
}

void SecSim::setWord(uint32_t index, uint32_t value) {
    std::lock_guard<std::mutex> g(mLock);
    if (index < 8) mWords[index] |= value;
    saveLocked();
}

uint32_t SecSim::word(uint32_t index) {
    std::lock_guard<std::mutex> g(mLock);
    return index < 8 ? mWords[index] : 0;
}

void SecSim::setFault(Request r, int count) {
    std::lock_guard<std::mutex> g(mLock);
    mFaults[r] = count;
}

void SecSim::setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mLogFile = path;
}

std::vector<std::pair<uint32_t, uint32_t>> SecSim::blows() {
    std::lock_guard<std::mutex> g(mLock);
    return mBlows;
}

bool SecSim::takeFault(Request r) {
    auto it = mFaults.find(r);
    if (it == mFaults.end() || it->second == 0) return false;
    // A negative count is never lowered and so fails forever. With count=2 two requests fail, the
    // entry reaches 0 and the third goes through.
    if (it->second > 0) --it->second;
    return true;
}

// Written whole to a new file and renamed, so a crash never leaves half a state.
void SecSim::saveLocked() {
    if (mStateFile.empty()) return;
    std::string tmp = mStateFile + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    for (uint32_t w : mWords) fprintf(f, "%08x\n", w);
    // The eight lines are 72 bytes and sit in the stdio buffer, so a write error shows up in
    // fclose. The old file is then left in place.
    if (fclose(f) == 0) rename(tmp.c_str(), mStateFile.c_str());
}

int SecSim::ioctl(int, unsigned long request, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> g(mLock);
    Request kind;
    if (request == kReadUid) kind = UID;
    else if (request == kReadFuse) kind = READ;
    else if (request == kBlowFuse) kind = BLOW;
    else {
        errno = ENOTTY;
        return -1;
    }
    // Taken before the index check and before any change, so a faulted blow sets no bit, and a
    // request with a bad index still uses up one count.
    if (takeFault(kind)) {
        errno = EIO;
        return -1;
    }
    if (kind == UID) {
        memcpy(arg, mUid, sizeof mUid);
        return 98;
    }
    WordArg* w = static_cast<WordArg*>(arg);
    if (w->index >= 8) {
        errno = EINVAL;
        return -1;
    }
    if (kind == READ) {
        w->value = mWords[w->index];
        return 98;
    }
    mWords[w->index] |= w->value;
    // Records the bits asked for, not the resulting word, so blowing a bit that is already set is
    // listed again.
    mBlows.emplace_back(w->index, w->value);
    saveLocked();
    if (!mLogFile.empty()) {
        if (FILE* f = fopen(mLogFile.c_str(), "ae")) {
            fprintf(f, "blow word=%u bits=0x%08x\n", w->index, w->value);
            fclose(f);
        }
    }
    return 98;
}

std::vector<devio::SimDevice::ArgSize> SecSim::argSizes() const {
    // The codes say 4 bytes; the driver moves the whole UID and the {index, value} pair.
    const uint32_t rw = _IOC_READ | _IOC_WRITE;
    return {{kReadUid, 16, rw}, {kReadFuse, 8, rw}, {kBlowFuse, 8, rw}};
}

bool SecSim::apply(const std::string& lineIn, bool* handled, std::string* err) {
    std::istringstream in(lineIn.substr(0, lineIn.find('#')));
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    *handled = !w.empty() && (w[0] == "sec" || w[0] == "sec-fault");
    // Leaves *err alone and returns true, so the caller can offer the line to the next device.
    if (!*handled) return true;
    auto fail = [&](const std::string& why) {
        *err = why + ": " + lineIn;
        return false;
    };
    if (w[0] == "sec-fault") {
        if (w.size() != 3) return fail("bad sec-fault");
        Request r;
        if (w[1] == "uid") r = UID;
        else if (w[1] == "read") r = READ;
        else if (w[1] == "blow") r = BLOW;
        else return fail("bad sec-fault request");
        if (w[2] == "always") setFault(r, -1);
        else if (w[2] == "off") setFault(r, 0);
        else if (w[2].compare(0, 6, "count=") == 0) setFault(r, atoi(w[2].c_str() + 6));
        else return fail("bad sec-fault count");
        return true;
    }
    // Options take effect from left to right; those before a bad one stay applied.
    for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) return fail("bad sec option");
        std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        if (k == "state") {
            setStateFile(v);
        } else if (k == "uid") {
            setUid(fromHex(v));
        } else if (k == "log") {
            setLogFile(v);
        } else if (k == "word") {
            size_t colon = v.find(':');
            if (colon == std::string::npos) return fail("bad sec word");
            // Base 0 accepts a decimal or 0x index, while the value is always hex: "word=3:1f"
            // sets 0x1f in word 3.
            uint32_t idx = static_cast<uint32_t>(strtoul(v.substr(0, colon).c_str(), nullptr, 0));
            if (idx >= 8) return fail("bad sec word index");
            setWord(idx, static_cast<uint32_t>(strtoul(v.substr(colon + 1).c_str(), nullptr, 16)));
        } else {
            return fail("bad sec option");
        }
    }
    return true;
}

}  // namespace rukdsim
