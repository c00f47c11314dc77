#pragma once
// What the helper service does for the Bluetooth and WLAN tests: it drives the radios' firmware
// tools, here a small model of their state. Requests of the wrong size are answered with the
// helper's length-error status, malformed texts with a failure byte.
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "help_table.h"

namespace rukdsim {

struct RadioState {
    std::mutex lock;
    int btResets = 0;          // message 28 (reset and terminate)
    bool btDutMode = false;    // message 29, cleared by a reset
    int btContTx = -1;         // message 30: the last "%02x" value, -1 after a reset
    std::string btL2capPeer;   // message 31: the last address text
    int wlanFirmwareLoads = 0; // message 8
    bool wlanFirmware = false; // loaded by 8, dropped by 10
    int wlanDisables = 0;      // message 10
};

// 28-31 and 8, 10.
std::shared_ptr<RadioState> addRadioRules(HelpTable& t);

}  // namespace rukdsim
