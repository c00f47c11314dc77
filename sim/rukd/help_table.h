#pragma once
// Message table of the helper-service simulator: what the helper does for a message (and, for
// the generic message 38, its sub-command) when no script line is queued, so scripts can still
// inject failures in front of it. Areas add their own rules.
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rukd_sims.h"

namespace rukdsim {

class HelpTable {
public:
    using Rule = std::function<HelpAnswer(const HelpMessage&)>;
    // sub -1: every request of msgId; otherwise the generic message's sub-command.
    void add(uint32_t msgId, int sub, Rule rule);
    bool answer(const HelpMessage& m, HelpAnswer* out) const;
    void install(RukdHelpSim& sim);

private:
    std::map<std::pair<uint32_t, int>, Rule> mRules;
};

// One-byte answer with status 0.
HelpAnswer byteAnswer(uint8_t v);

// State the device-control rules keep, shared with tests.
struct DeviceControlState {
    std::mutex lock;
    int32_t voicemailCount = 2;
    uint8_t prefMode = 9;
};

// 38/10, 38/21, 38/22, 38/30, 38/31, 38/32, 4 and 24 recorded and answered 0; 20 the voicemail
// count; 32-34 the adb key file "<root>/data/misc/adb/adb_keys"; 26 and 38/26 the preferred
// mode; 21 a generated helper block.
std::shared_ptr<DeviceControlState> addDeviceControlRules(HelpTable& t, const std::string& root);
// 17 runs the query and answers column 0 of its first row; 16 runs one statement. Both refuse
// anything after the first statement. False, with the reason in *err, when the file cannot be
// opened as a database or has no carriers table.
bool addCarrierRules(HelpTable& t, const std::string& dbPath, std::string* err = nullptr);

// 38/19 exports "<root>/sys/class/gpio/gpioN/{value,direction}"; 38/15 and 38/14 answer 0 for
// GPIO and device files.
void addGpioRules(HelpTable& t, const std::string& root);
// 38/36 keeps the vibrator GPIO's level ("1" or "0") in "<root>/data/vib_gpio"; 38/16 "start"
// brings "<root>/sys/devices/system/cpu/cpu1/online" to 1, "stop" is answered 0.
void addVibratorCpuRules(HelpTable& t, const std::string& root);
// State the factory rules keep, shared with tests.
struct FactoryState {
    std::mutex lock;
    std::map<uint16_t, uint8_t> signalStates;  // message 27 request -> state (missing: 0)
};
// 38/23 and 38/24 (key event, call dialer) answered 0; 38/2 removes the named file under root
// (a path with ".." is refused, answer 1); 27 answers the signal state.
std::shared_ptr<FactoryState> addFactoryRules(HelpTable& t, const std::string& root);

// Crash records and content checks beneath the device root: 18 reads a tombstone (only in
// "/data/tombstones/"), 38/25 unlinks a regular file, 22 tells whether a directory is empty;
// 0 finds the regular files whose phone paths match a pattern (fnmatch), 1 prepares a
// sha1sum-style list ("HEX  PATH\n" lines) of the first N of them (0: all), 2 hands it over,
// 3 answers verifyResult. Links are never followed.
struct FileRulesState {
    std::mutex lock;
    std::vector<std::string> found;
    std::string list;
    uint8_t verifyResult = 0;
};
std::shared_ptr<FileRulesState> addFileRules(HelpTable& t, const std::string& root);

// The generated helper block for an index: A = 0x11223344, B = index, block[i] = i + index,
// C = 0x100 + index, D = 4 * index + 1, status 0.
std::vector<uint8_t> helperBlockFixture(uint8_t index);

}  // namespace rukdsim
