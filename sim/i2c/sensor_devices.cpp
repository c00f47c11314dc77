// Device-file and control-socket commands of the sensor models and the phone tree they need.
#include <sim/i2c_sim.h>
#include <sim/sensor_chips.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace i2csim {

namespace {

// Parses a whole word as a number and writes out only on success. An empty word, trailing text
// such as "12x" or a value beyond the range of long gives false, and callers then read nothing
// from out.
bool num(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number fail the check below.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x48" is 72, "48" is 48, and a leading zero means
    // octal, so "010" is 8.
    long v = strtol(s.c_str(), &end, 0);
    if (*end || errno) return false;
    *out = v;
    return true;
}

// Turns pairs of hex digits into bytes, "1a2b" giving 0x1a, 0x2b. An empty string succeeds with no
// bytes. An odd length fails before out is touched, while a bad digit can leave the earlier pairs
// in it, so out counts only on true.
bool hexBytes(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char* end;
        unsigned long v = strtoul(b, &end, 16);
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Absolute paths only, without "..", so a device file cannot reach outside the root.
bool safePath(const std::string& p) {
    // "/../" catches a parent step in the middle and the compare catches one at the end, as in
    // "/a/..". The size test keeps the start offset from wrapping below zero on strings shorter
    // than three characters. A name like "/..a" passes.
    return !p.empty() && p[0] == '/' && p.find("/../") == std::string::npos &&
           p.compare(p.size() >= 3 ? p.size() - 3 : 0, 3, "/..") != 0;
}

bool hostPath(const std::string& p, std::string* out) {
    char buf[4096];
    if (!safePath(p) || !devio_resolve(p.c_str(), buf, sizeof buf)) return false;
    *out = buf;
    return true;
}

void mkdirs(const std::string& dir) {
    std::string cur;
    // The added slash makes the last component count too: "/a/b" creates "/a" and then "/a/b". The
    // leading slash meets an empty cur and is skipped. mkdir's result is ignored, so directories
    // that already exist do not stop the walk.
    for (char c : dir + "/") {
        if (c == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
        cur += c;
    }
}

// "/a/b" gives "/a" and "/a" gives an empty string, for which mkdirs creates nothing. A path
// without a slash comes back whole, because rfind then returns npos.
std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Finds the target for "program" links: a non-empty environment variable wins, then the tool
// beside the running executable, and the bare name if /proc/self/exe cannot be read.
std::string toolPath() {
    const char* env = getenv("RUKD_HUB_TOOL");
    if (env && *env) return env;
    char self[PATH_MAX];
    // readlink adds no terminating zero, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "rukd-hub-tool";
    self[n] = 0;
    return parentOf(self) + "/rukd-hub-tool";
}

// Bus in decimal and address as four hex digits, the way the kernel names I2C clients: bus 4,
// address 0x20 gives "4-0020".
std::string devName(long bus, long addr) {
    char b[32];
    snprintf(b, sizeof b, "%ld-%04lx", bus, addr);
    return b;
}

}  // namespace

// Returns null for an address without a hub. The shared pointer keeps the hub alive once the lock
// is released. mLock is not recursive, so a caller must not already hold it.
std::shared_ptr<SensorHub> DeviceSet::hub(int bus, uint16_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mHubs.find({bus, addr});
    return it == mHubs.end() ? nullptr : it->second;
}

std::shared_ptr<SensorChip> DeviceSet::sensor(int bus, uint16_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mSensors.find({bus, addr});
    return it == mSensors.end() ? nullptr : it->second;
}

// Handles a "hub" line, and treats whatever else it is given as a sensor line. Options are parsed
// into an object that is on no bus yet, so a line refused for a bad option attaches and records
// nothing. On false, why holds the reason.
bool DeviceSet::applySensor(const std::vector<std::string>& w, std::string* why) {
    long busNo, addr;
    // Addresses are limited to seven bits, which also makes the later casts to uint16_t lossless.
    if (w.size() < 4 || !num(w[1], &busNo) || !num(w[2], &addr) || addr < 0 || addr > 0x7f) {
        *why = "wants BUS ADDR KIND";
        return false;
    }
    std::shared_ptr<Bus> b = bus(static_cast<int>(busNo));
    if (!b) {
        *why = "unknown bus";
        return false;
    }
    if (w[0] == "hub") {
        const std::string& flavour = w[3];
        if (flavour != "msp430" && flavour != "stm401" && flavour != "halvsh") {
            *why = "hub flavour must be msp430, stm401 or halvsh";
            return false;
        }
        auto h = std::make_shared<SensorHub>(flavour);
        std::vector<std::string> lines;
        for (size_t i = 4; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            // Without an equals sign eq is npos, so the whole word becomes the key and the value
            // is empty. The numeric options then fail in num and end up as unknown.
            std::string k = w[i].substr(0, eq), v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
            long n;
            if (k == "hall" && num(v, &n)) {
                h->setHall(static_cast<uint8_t>(n));
            } else if (k == "covered" && num(v, &n)) {
                h->setCovered(n != 0);
            } else if (k == "te_gpio" && num(v, &n) && n > 0 && n < 4096) {
                h->setTeGpio(static_cast<int>(n));
            } else if (k == "handover" && (v == "never" || (num(v, &n) && n >= 0 && n <= 1000))) {
                // "never" is stored as -1, outside the accepted range 0 to 1000. n is not set in
                // that case, so the word has to be tested before n is used.
                h->setHandoverReads(v == "never" ? -1 : static_cast<int>(n));
            } else if (k == "lines") {
                // Splits at commas: "gpio_irq,wakeirq" yields a name at offset 0 and one at offset
                // 9. The bound includes v.size() so that a trailing comma produces an empty name,
                // which is refused instead of being dropped.
                for (size_t s = 0; s <= v.size();) {
                    size_t c = v.find(',', s);
                    std::string l = v.substr(s, c == std::string::npos ? std::string::npos : c - s);
                    if (l != "gpio_irq" && l != "wakeirq") {
                        *why = "lines are gpio_irq and wakeirq";
                        return false;
                    }
                    lines.push_back(l);
                    if (c == std::string::npos) break;
                    s = c + 1;
                }
            } else {
                *why = "unknown hub option " + w[i];
                return false;
            }
        }
        std::string name = devName(busNo, addr);
        for (const std::string& l : lines) {
            std::string dir = "/sys/devices/i2c-" + std::to_string(busNo) + "/" + name + "/" + l, host;
            if (!hostPath(dir, &host)) {
                *why = "path too long";
                return false;
            }
            mkdirs(host);
            // The hub is given the simulated path, while mkdirs above worked on the resolved host
            // path. The two must not be swapped.
            h->setLineFile(l, dir + "/value");
        }
        b->attach(static_cast<uint16_t>(addr), h);
        b->claim(static_cast<uint16_t>(addr), flavour);
        // Taken only now, for the maps and links. The flavour doubles as the driver name in both
        // the claim above and the link entry below.
        std::lock_guard<std::mutex> g(mLock);
        mHubs[{static_cast<int>(busNo), static_cast<uint16_t>(addr)}] = h;
        mLinks.emplace_back(flavour, name);
        return true;
    }
    auto chip = makeSensor(w[3]);
    if (!chip) {
        *why = "unknown sensor kind " + w[3];
        return false;
    }
    // A negative value means the chip sits directly on the bus; zero or more is the address of the
    // hub it sits behind.
    long behind = -1;
    std::string driver;
    // Options take effect in the order written, so a later init overwrites registers set by an
    // earlier one.
    for (size_t i = 4; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        std::string k = w[i].substr(0, eq), v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        if (k == "behind") {
            if (!num(v, &behind)) {
                *why = "behind wants the hub's address";
                return false;
            }
        } else if (k == "driver" && !v.empty() && v.find('/') == std::string::npos && v != "." && v != "..") {
            // A name that is empty, dotted or contains a slash does not get here. It falls through
            // to the chip's own options and is refused there unless the chip accepts it.
            driver = v;
        } else if (k == "init") {
            size_t c = v.find(':');
            long reg;
            std::vector<uint8_t> bytes;
            // REG is read as hex without a prefix: "10:cafe" puts ca at the start register 0x10.
            // An empty REG fails, since "0x" alone leaves the x unparsed.
            if (c == std::string::npos || !num("0x" + v.substr(0, c), &reg) || reg < 0 || reg > 255 ||
                !hexBytes(v.substr(c + 1), &bytes)) {
                *why = "init wants REG:HEX";
                return false;
            }
            chip->setRegs(static_cast<uint8_t>(reg), bytes);
        } else if (!chip->option(k, v)) {
            *why = "unknown sensor option " + w[i];
            return false;
        }
    }
    if (behind >= 0) {
        // The hub's line must come before the lines of the sensors behind it, as the lookup sees
        // only hubs already recorded. The call must also stay ahead of the lock below, which hub()
        // takes itself.
        auto h = hub(static_cast<int>(busNo), static_cast<uint16_t>(behind));
        if (!h) {
            *why = "no hub at that address";
            return false;
        }
        h->attachSlave(static_cast<uint16_t>(addr), chip);
    } else {
        b->attach(static_cast<uint16_t>(addr), chip);
    }
    std::lock_guard<std::mutex> g(mLock);
    mSensors[{static_cast<int>(busNo), static_cast<uint16_t>(addr)}] = chip;
    if (!driver.empty()) {
        // A chip behind a hub was attached to the hub and not to the bus, so there is no bus
        // address to claim. Its driver link is recorded either way.
        if (behind < 0) b->claim(static_cast<uint16_t>(addr), driver);
        mLinks.emplace_back(driver, devName(busNo, addr));
    }
    return true;
}

// Null until a "stml0xx" line has been applied.
std::shared_ptr<Stml0xx> DeviceSet::stml0xx() {
    std::lock_guard<std::mutex> g(mLock);
    return mStml;
}

// Any first word other than the four tested here is taken as a plain file, so the caller must pass
// only words meant for this method. w must hold at least one word.
bool DeviceSet::applyFile(const std::vector<std::string>& w, std::string* why) {
    if (w[0] == "stml0xx") {
        std::lock_guard<std::mutex> g(mLock);
        // A repeated line keeps the existing object, so pointers handed out earlier still refer to
        // the current one.
        if (!mStml) mStml = std::make_shared<Stml0xx>();
        return true;
    }
    if (w[0] == "devtree") {
        long busNo, addr;
        std::vector<uint8_t> bytes;
        if (w.size() != 5 || !num(w[1], &busNo) || !num(w[2], &addr) || w[3].find('/') != std::string::npos ||
            w[3] == "." || w[3] == ".." || !hexBytes(w[4], &bytes)) {
            *why = "devtree wants BUS ADDR NAME HEX";
            return false;
        }
        char dir[128];
        // The address is hex without padding, unlike devName: bus 4, address 0x39 ends in
        // "I2C@4/I2C,Board@39".
        snprintf(dir, sizeof dir, "/proc/device-tree/System@0/I2C@%ld/I2C,Board@%lx", busNo, addr);
        std::string host;
        if (!hostPath(dir, &host)) {
            *why = "path too long";
            return false;
        }
        mkdirs(host);
        uint32_t a = static_cast<uint32_t>(addr);  // the processor's byte order, as the daemon reads it
        FILE* f = fopen((host + "/i2c,address").c_str(), "we");
        if (f) {
            fwrite(&a, 4, 1, f);
            fclose(f);
        }
        f = fopen((host + "/" + w[3]).c_str(), "we");
        if (!f) {
            *why = "cannot write " + host;
            return false;
        }
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return true;
    }
    std::string host;
    if (w.size() < 2 || !hostPath(w[1], &host)) {
        *why = "wants an absolute path under the root";
        return false;
    }
    if (w[0] == "dir") {
        mkdirs(host);
        return true;
    }
    mkdirs(parentOf(host));
    if (w[0] == "program") {
        // symlink fails with EEXIST if the name is taken, so an old entry goes first. A missing
        // one is fine, as the result is ignored.
        unlink(host.c_str());
        if (symlink(toolPath().c_str(), host.c_str()) != 0) {
            *why = std::string("cannot link the hub tool: ") + strerror(errno);
            return false;
        }
        return true;
    }
    std::string text;
    // Words are joined with single spaces, so runs of blanks in the original line are not
    // preserved.
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    FILE* f = fopen(host.c_str(), "we");
    if (!f) {
        *why = "cannot write " + host;
        return false;
    }
    // With a path and no text the file is left empty, without even a newline.
    if (w.size() > 2) fprintf(f, "%s\n", text.c_str());
    fclose(f);
    return true;
}

// Answers "ok" or "error" with details. An empty string means the command is not one of these, or
// that its BUS and ADDR are absent or not numeric.
std::string DeviceSet::sensorControl(const std::vector<std::string>& w) {
    if (w[0] == "hub-reset-name" && w.size() == 2) {
        // The matching hubs are copied under the lock and reset after it is released, so hub code
        // does not run while mLock is held. No match still answers "ok 0".
        std::vector<std::shared_ptr<SensorHub>> hubs;
        {
            std::lock_guard<std::mutex> g(mLock);
            for (auto& h : mHubs)
                if (h.second->flavour() == w[1]) hubs.push_back(h.second);
        }
        for (auto& h : hubs) h->reset();
        return "ok " + std::to_string(hubs.size());
    }
    long b, a;
    if (w.size() < 3 || !num(w[1], &b) || !num(w[2], &a)) return "";
    if (w[0] == "hub-reset" || w[0] == "hub-resets" || w[0] == "wire" || w[0] == "hall" || w[0] == "covered") {
        auto h = hub(static_cast<int>(b), static_cast<uint16_t>(a));
        if (!h) return "error no hub at that address";
        if (w[0] == "hub-reset") {
            h->reset();
            return "ok";
        }
        if (w[0] == "hub-resets") return "ok " + std::to_string(h->resets());
        long v;
        if (w[0] == "wire" && w.size() == 5 && (w[4] == "cut" || w[4] == "ok")) {
            h->cutWire(w[3], w[4] == "cut");
            return "ok";
        }
        if (w[0] == "hall" && w.size() == 4 && num(w[3], &v)) {
            h->setHall(static_cast<uint8_t>(v));
            return "ok";
        }
        if (w[0] == "covered" && w.size() == 4 && num(w[3], &v)) {
            h->setCovered(v != 0);
            return "ok";
        }
        return "error usage: wire BUS ADDR LINE cut|ok | hall BUS ADDR N | covered BUS ADDR 0|1";
    }
    if (w[0] == "sensor-set" || w[0] == "sensor-regs" || w[0] == "sensor-get") {
        auto s = sensor(static_cast<int>(b), static_cast<uint16_t>(a));
        if (!s) return "error no sensor at that address";
        long reg, n;
        std::vector<uint8_t> bytes;
        if (w[0] == "sensor-regs") {
            if (w.size() != 5 || !num(w[3], &reg) || reg < 0 || reg > 255 || !hexBytes(w[4], &bytes))
                return "error usage: sensor-regs BUS ADDR REG HEX";
            s->setRegs(static_cast<uint8_t>(reg), bytes);
            return "ok";
        }
        if (w[0] == "sensor-get") {
            if (w.size() != 5 || !num(w[3], &reg) || !num(w[4], &n) || reg < 0 || reg > 255 || n < 0 || n > 256)
                return "error usage: sensor-get BUS ADDR REG N";
            bytes = s->regs(static_cast<uint8_t>(reg), static_cast<size_t>(n));
            std::string out = "ok ";
            char h[3];
            for (uint8_t v : bytes) {
                snprintf(h, sizeof h, "%02x", v);
                out += h;
            }
            return out;
        }
        // Options are applied one by one, so those before a bad one stay in force. Unlike in a
        // device file, a word without an equals sign is an error here.
        for (size_t i = 3; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos || !s->option(w[i].substr(0, eq), w[i].substr(eq + 1)))
                return "error bad option " + w[i];
        }
        return "ok";
    }
    return "";
}

}  // namespace i2csim
