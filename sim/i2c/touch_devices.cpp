// Device-file lines and control commands of the touch-controller models.
#include <stdio.h>
#include <stdlib.h>

#include "sim/i2c_sim.h"
#include "sim/sensor_chips.h"
#include "sim/touch_chips.h"
#include "sim/touch_models.h"

namespace i2csim {

namespace {

// Base 0 lets a number be decimal, hex or octal, so "0x4a" gives 74 and "010" gives 8. Text left
// over after the digits makes it fail, and *out is then not written.
bool number(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 0);
    if (*end) return false;
    *out = v;
    return true;
}

}  // namespace

// Builds one controller model from a line of words BUS ADDR KIND [x=N] [y=N]. Each refusal sets
// *why and returns before anything is attached to the bus, so a bad line leaves no half-made
// device.
bool DeviceSet::applyTouchChip(const std::vector<std::string>& w, std::string* why) {
    long busNo, addr;
    // The address stops at 0x7d because a cyttsp4 also takes the address two higher for its
    // bootloader, and 0x7d + 2 = 0x7f is the last 7-bit address.
    if (w.size() < 4 || !number(w[1], &busNo) || !number(w[2], &addr) || addr < 0 || addr > 0x7d) {
        *why = "wants BUS ADDR atmel|cyttsp3|cyttsp4|melfas|lg";
        return false;
    }
    std::shared_ptr<Bus> b = bus(static_cast<int>(busNo));
    if (!b) {
        *why = "unknown bus";
        return false;
    }
    // Zero means the option was not given. The loop refuses "x=0" and "y=0", so the defaults below
    // cannot be mistaken for a given size.
    long x = 0, y = 0;
    for (size_t i = 4; i < w.size(); ++i) {
        long v;
        if (w[i].compare(0, 2, "x=") == 0 && number(w[i].substr(2), &v) && v > 0 && v < 256) {
            x = v;
        } else if (w[i].compare(0, 2, "y=") == 0 && number(w[i].substr(2), &v) && v > 0 && v < 256) {
            y = v;
        } else {
            *why = "unknown touch option " + w[i];
            return false;
        }
    }
    std::shared_ptr<Chip> chip;
    std::map<std::string, std::shared_ptr<AttrNode>> attrs;
    std::string driver;
    uint16_t a = static_cast<uint16_t>(addr);
    if (w[3] == "atmel") {
        auto c = std::make_shared<AtmelTouch>(x ? x : 24, y ? y : 14);
        // The feed is copied under mLock and called after the lock is dropped, so a feed that
        // comes back into this set does not deadlock. It is looked up at each touch, so
        // setTouchFeed() may be called after the chip is made. The lambda holds a plain this, so
        // the set must outlive the chip's use of it.
        c->setInputFeed([this](uint16_t tx, uint16_t ty) {
            std::function<void(const std::string&, uint16_t, uint16_t)> feed;
            {
                std::lock_guard<std::mutex> g(mLock);
                feed = mTouchFeed;
            }
            if (feed) feed("atmel_mxt_ts", tx, ty);
        });
        // touchLine() takes mLock itself, so this callback must not be run by code that already
        // holds it.
        c->setLineLevel([this] { return touchLine(); });
        attrs = c->attributes();
        chip = c;
        driver = "atmel_mxt_ts";
    } else if (w[3] == "cyttsp3") {
        auto c = std::make_shared<CypressTouch3>(x ? x : 10, y ? y : 20);
        attrs = c->attributes();
        chip = c;
        driver = "cyttsp3-i2c";
    } else if (w[3] == "cyttsp4") {
        auto c = std::make_shared<CypressTouch4>(x ? x : 20, y ? y : 30);
        attrs = c->attributes();
        // The bootloader answers at its own address, for example 0x26 when the controller is at
        // 0x24.
        b->attach(static_cast<uint16_t>(a + 2), c->bootloader());
        chip = c;
        driver = "cyttsp4-i2c";
    } else if (w[3] == "melfas") {
        if (x || y) {
            *why = "the Melfas panel is 14 x 26";
            return false;
        }
        auto c = std::make_shared<MelfasTouch>();
        attrs = c->attributes();
        chip = c;
        driver = "melfas-ts";
    } else if (w[3] == "lg") {
        // x rows and y columns, a column report of 2 bytes per row.
        uint8_t rows = static_cast<uint8_t>(x ? x : 10), cols = static_cast<uint8_t>(y ? y : 16);
        // The report length goes into one byte: 127 rows give 254, while 128 rows would give 256
        // and be cut to 0.
        if (rows > 127) {
            *why = "an LG column report is at most 254 bytes";
            return false;
        }
        auto c = std::make_shared<LgTouch>(rows, cols, static_cast<uint8_t>(rows * 2));
        attrs = c->attributes();
        chip = c;
        driver = "aps_ts";
    } else {
        *why = "touch controller must be atmel, cyttsp3, cyttsp4, melfas or lg";
        return false;
    }
    b->attach(a, chip);
    b->claim(a, driver);
    char name[32];
    // The name has the form the kernel gives I2C clients: bus 1 and address 0x4a become "1-004a".
    snprintf(name, sizeof name, "%ld-%04lx", busNo, addr);
    std::lock_guard<std::mutex> g(mLock);
    // touchControl() finds the chip by this same pair. A second line for the same bus and address
    // replaces the entry.
    mTouch[{static_cast<int>(busNo), a}] = chip;
    mLinks.emplace_back(driver, name);
    for (auto& n : attrs) mNodes.emplace_back("/sys/bus/i2c/drivers/" + driver + "/" + name + "/" + n.first, n.second);
    return true;
}

// Returns the level of the touch line as a sensor hub drives it, 0 or more, or -1 when nothing
// drives it. The first hub with an answer wins, and the Stml0xx is asked only when no hub has one.
int DeviceSet::touchLine() {
    std::vector<std::shared_ptr<SensorHub>> hubs;
    std::shared_ptr<Stml0xx> stml;
    {
        // Pointers are copied under the lock and the models are asked without it, so mLock is not
        // held during their calls. The shared pointers keep them alive meanwhile.
        std::lock_guard<std::mutex> g(mLock);
        for (auto& h : mHubs) hubs.push_back(h.second);
        stml = mStml;
    }
    for (auto& h : hubs) {
        int l = h->touchLine();
        if (l >= 0) return l;
    }
    if (stml) {
        std::vector<uint8_t> b = stml->get(0x7F, 22);
        // Bits 2 and 3 of byte 2 must hold exactly 1 before bit 1 of byte 21 counts as the level.
        // With b[2] = 0x04 and b[21] = 0x02 the result is 1, while b[2] = 0x0C gives 3 and falls
        // through to -1.
        if (((b[2] >> 2) & 3) == 1) return (b[21] >> 1) & 1;
    }
    return -1;
}

void DeviceSet::setTouchFeed(std::function<void(const std::string&, uint16_t, uint16_t)> feed) {
    std::lock_guard<std::mutex> g(mLock);
    mTouchFeed = std::move(feed);
}

// Answers one control command with a line starting "ok" or "error". An empty string means the
// command is not a touch command, so the caller can offer it elsewhere. The list must hold at
// least one word.
std::string DeviceSet::touchControl(const std::vector<std::string>& w) {
    if (w[0] != "touch" && w[0] != "key-touch" && w[0] != "release" && w[0] != "touch-state") return "";
    long b, a;
    if (w.size() < 3 || !number(w[1], &b) || !number(w[2], &a)) return "error usage: " + w[0] + " BUS ADDR ...";
    std::shared_ptr<Chip> chip;
    {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mTouch.find({static_cast<int>(b), static_cast<uint16_t>(a)});
        if (it != mTouch.end()) chip = it->second;
    }
    if (!chip) return "error no touch controller at that address";
    long x = 0, y = 0;
    // Coordinates are range-checked here because the calls below cast them to 16 bits. Commands
    // that need none, such as touch-state, simply leave xy false.
    bool xy = w.size() == 5 && number(w[3], &x) && number(w[4], &y) && x >= 0 && x < 65536 && y >= 0 && y < 65536;
    if (auto at = std::dynamic_pointer_cast<AtmelTouch>(chip)) {
        if ((w[0] == "touch" || w[0] == "key-touch") && !xy) return "error usage: " + w[0] + " BUS ADDR X Y";
        if (w[0] == "touch") at->touch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        else if (w[0] == "key-touch") at->keyTouch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        else if (w[0] == "touch-state")
            return "ok irq=" + std::to_string(at->driverIrq()) + " resets=" + std::to_string(at->resets()) +
                   " info-reads=" + std::to_string(at->infoReads());
        return "ok";
    }
    if (w[0] == "key-touch") return "error no key array";
    if (auto lg = std::dynamic_pointer_cast<LgTouch>(chip)) {
        if (w[0] == "touch-state") return std::string("ok irq=") + (lg->driverIrq() ? "1" : "0");
        return "error the LG controller reports no touches";
    }
    if (auto ml = std::dynamic_pointer_cast<MelfasTouch>(chip)) {
        // A touch event with its strength (the pressure), 0x40 unless given.
        long strength = 0x40;
        // Worked out again because this panel takes a sixth word and 12-bit coordinates. Five
        // words keep the strength of 0x40; a sixth word of "0x20" makes it 32.
        xy = (w.size() == 5 || (w.size() == 6 && number(w[5], &strength) && strength >= 0 && strength < 256)) &&
             number(w[3], &x) && number(w[4], &y) && x >= 0 && x < 4096 && y >= 0 && y < 4096;
        if (w[0] == "touch" && !xy) return "error usage: touch BUS ADDR X Y [STRENGTH] (X, Y below 4096)";
        if (w[0] == "touch") ml->touch(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(strength));
        else if (w[0] == "release") return "ok";
        else return std::string("ok irq=") + (ml->driverIrq() ? "1" : "0") + " resets=" + std::to_string(ml->resets());
        return "ok";
    }
    if (w[0] == "touch" && !xy) return "error usage: touch BUS ADDR X Y";
    if (auto c3 = std::dynamic_pointer_cast<CypressTouch3>(chip)) {
        if (w[0] == "touch") c3->touch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        else if (w[0] == "release") c3->release();
        else return "ok irq=" + std::to_string(c3->driverIrq());
        return "ok";
    }
    // The casts above have taken out the other four kinds that applyTouchChip() stores, so the
    // result is used unchecked. A new kind needs its own branch before this point.
    auto c4 = std::dynamic_pointer_cast<CypressTouch4>(chip);
    if (w[0] == "touch") c4->touch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    else if (w[0] == "release") c4->release();
    else return "ok irq=" + std::to_string(c4->driverIrq()) + " resets=" + std::to_string(c4->resets());
    return "ok";
}

}  // namespace i2csim
