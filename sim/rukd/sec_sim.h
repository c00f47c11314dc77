#pragma once
// Simulated kernel security driver "/dev/sec": eight fuse words whose bits can only be set, kept
// in a state file across restarts; a configured processor UID; request faults; a blow log.
// Requests succeed with the value 98, as the driver answers; a fault answers -1 with EIO.
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <devio/devio.h>

namespace rukdsim {

class SecSim : public devio::SimDevice {
public:
    enum Request { UID, READ, BLOW };
    static constexpr unsigned long kReadUid = 0xC004997BUL;
    static constexpr unsigned long kReadFuse = 0xC0049979UL;
    static constexpr unsigned long kBlowFuse = 0xC0049978UL;

    // Words are loaded from the file when it exists and written back after every blow.
    void setStateFile(const std::string& path);
    void setUid(const std::vector<uint8_t>& uid);  // 16 bytes, zero-padded
    void setWord(uint32_t index, uint32_t value);  // sets bits, as a blow would, without logging
    uint32_t word(uint32_t index);
    // The next `count` requests of the kind fail; -1 always, 0 clears.
    void setFault(Request r, int count);
    // One line per blow: "blow word=N bits=0xXXXXXXXX".
    void setLogFile(const std::string& path);
    std::vector<std::pair<uint32_t, uint32_t>> blows();

    // Device file lines (rukd-sim --devices):
    //   sec [state=FILE] [uid=HEX] [log=FILE] [word=N:HEX]...
    //   sec-fault uid|read|blow count=N|always|off
    // false with *err when the line is not one of these or does not parse; *handled false when
    // the line belongs to another device.
    bool apply(const std::string& line, bool* handled, std::string* err);

    int ioctl(int fd, unsigned long request, void* arg) override;
    std::vector<ArgSize> argSizes() const override;

private:
    bool takeFault(Request r);  // locked
    void saveLocked();

    std::mutex mLock;
    uint32_t mWords[8] = {0};
    uint8_t mUid[16] = {0};
    std::map<Request, int> mFaults;
    std::vector<std::pair<uint32_t, uint32_t>> mBlows;
    std::string mStateFile, mLogFile;
};

}  // namespace rukdsim
