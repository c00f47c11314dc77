#pragma once
// Simulated raw partition: a fixed number of bytes, optionally kept in a file, read and written
// from offset 0 on each open as a block device is; faults make the next read or write short or
// fail with EIO.
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <devio/devio.h>

namespace rukdsim {

class PartitionSim : public devio::SimDevice {
public:
    enum Fault { NONE, SHORT, EIO_FAULT };
    explicit PartitionSim(size_t size = 4096) : mBytes(size, 0) {}
    // Loaded from the file when it exists and written back after every write.
    void setFile(const std::string& path);
    void setFault(bool write, Fault f);  // stays until cleared with NONE
    std::vector<uint8_t> bytes();
    // Device file lines: "partition [size=N] [file=F]", "partition-fault read|write short|eio|off".
    bool apply(const std::string& line, bool* handled, std::string* err);

    int open(int flags) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;

private:
    void saveLocked();
    std::mutex mLock;
    std::vector<uint8_t> mBytes;
    std::map<int, size_t> mOffsets;
    Fault mReadFault = NONE, mWriteFault = NONE;
    std::string mFile;
};

}  // namespace rukdsim
