/*
 * Keeps the partition in one byte vector and copies to and from it at an offset held per
 * descriptor. A write that gets past the fault and end checks also rewrites the whole image to the
 * backing file, if one is set. Text lines given to apply() set the size, file and faults through
 * the same state, which one mutex guards.
 */
#include "partition_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rukdsim {

void PartitionSim::setFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mFile = path;
    std::ifstream in(path, std::ios::binary);
    // A file shorter than the partition leaves the remaining bytes as they were, and a longer one
    // is read only up to the partition's size. The save below then creates the file if it is
    // absent.
    if (in) in.read(reinterpret_cast<char*>(mBytes.data()), static_cast<long>(mBytes.size()));
    saveLocked();
}

void PartitionSim::setFault(bool write, Fault f) {
    std::lock_guard<std::mutex> g(mLock);
    (write ? mWriteFault : mReadFault) = f;
}

std::vector<uint8_t> PartitionSim::bytes() {
    std::lock_guard<std::mutex> g(mLock);
    return mBytes;
}

void PartitionSim::saveLocked() {
    if (mFile.empty()) return;
    // The image goes to a neighbouring file that replaces the real one only after a full write and
    // a clean close, so a failed save leaves the previous image in place.
    std::string tmp = mFile + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wbe");
    if (!f) return;
    bool ok = fwrite(mBytes.data(), 1, mBytes.size(), f) == mBytes.size();
    if (fclose(f) == 0 && ok) rename(tmp.c_str(), mFile.c_str());
}

int PartitionSim::open(int flags) {
    int fd = SimDevice::open(flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(mLock);
        // Descriptor numbers are reused, so the offset is set to zero explicitly.
        mOffsets[fd] = 0;
    }
    return fd;
}

void PartitionSim::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    mOffsets.erase(fd);
}

ssize_t PartitionSim::read(int fd, void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (mReadFault == EIO_FAULT) {
        errno = EIO;
        return -1;
    }
    size_t& off = mOffsets[fd];
    size_t k = off < mBytes.size() ? std::min(n, mBytes.size() - off) : 0;
    // A single byte is still delivered whole, since halving it to 0 would look like the end of the
    // partition.
    if (mReadFault == SHORT && k > 1) k /= 2;
    memcpy(buf, mBytes.data() + off, k);
    off += k;
    return static_cast<ssize_t>(k);
}

ssize_t PartitionSim::write(int fd, const void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (mWriteFault == EIO_FAULT) {
        errno = EIO;
        return -1;
    }
    size_t& off = mOffsets[fd];
    if (off >= mBytes.size()) {
        errno = ENOSPC;
        return -1;
    }
    size_t k = std::min(n, mBytes.size() - off);
    // A short write takes half and then nothing more, as a failing card does.
    if (mWriteFault == SHORT) {
        // The test is on the offset: a first write of 512 takes 256, and the next fails with EIO.
        // Reads move the same offset, so a write after a read fails too.
        if (off > 0) {
            errno = EIO;
            return -1;
        }
        k /= 2;
    }
    memcpy(mBytes.data() + off, buf, k);
    off += k;
    saveLocked();
    return static_cast<ssize_t>(k);
}

bool PartitionSim::apply(const std::string& lineIn, bool* handled, std::string* err) {
    std::istringstream in(lineIn.substr(0, lineIn.find('#')));
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    *handled = !w.empty() && (w[0] == "partition" || w[0] == "partition-fault");
    // True with *handled false means the line belongs to something else, which is not an error.
    if (!*handled) return true;
    auto fail = [&](const std::string& why) {
        *err = why + ": " + lineIn;
        return false;
    };
    if (w[0] == "partition-fault") {
        if (w.size() != 3 || (w[1] != "read" && w[1] != "write")) return fail("bad partition-fault");
        Fault f = w[2] == "short" ? SHORT : w[2] == "eio" ? EIO_FAULT : w[2] == "off" ? NONE : static_cast<Fault>(-1);
        if (f != SHORT && f != EIO_FAULT && f != NONE) return fail("bad partition-fault kind");
        setFault(w[1] == "write", f);
        return true;
    }
    // Options act in the order given. "size=8192 file=F" loads F into 8192 bytes, while the
    // reverse order loads F and then zeroes the memory.
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i].compare(0, 5, "size=") == 0) {
            long n = strtol(w[i].c_str() + 5, nullptr, 0);
            if (n <= 0 || n > (64L << 20)) return fail("bad partition size");
            // Held in this branch only, because setFile() takes mLock itself.
            std::lock_guard<std::mutex> g(mLock);
            mBytes.assign(static_cast<size_t>(n), 0);
        } else if (w[i].compare(0, 5, "file=") == 0) {
            setFile(w[i].substr(5));
        } else {
            return fail("bad partition option");
        }
    }
    return true;
}

}  // namespace rukdsim
