#pragma once
// A device root with one touch controller on the simulated bus, its driver's link and sysfs
// attributes, and the TOUCH_SCREEN handler run in process.
#include <devio/devio.h>
#include <sim/i2c_sim.h>
#include <sim/touch_models.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"

struct TouchRoot {
    std::string root;
    i2csim::DeviceSet set;
    std::vector<std::string> nodes;

    // Builds the root with bus `bus`; false when it cannot.
    bool make(int bus) {
        char tmpl[] = "/tmp/rukd-touch-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root = tmpl;
        devio_set_root(root.c_str());
        std::string err;
        return set.apply("i2c-bus " + std::to_string(bus), &err);
    }
    // The driver's link "<bus>-<addr>" and the attributes under it.
    bool bind(const std::string& driver, int bus, uint16_t addr,
              const std::map<std::string, std::shared_ptr<i2csim::AttrNode>>& attrs) {
        char name[16];
        snprintf(name, sizeof name, "%d-%04x", bus, addr);
        std::string dev = root + "/sys/devices/" + name, dir = "/sys/bus/i2c/drivers/" + driver;
        if (system(("mkdir -p '" + dev + "' '" + root + dir + "'").c_str()) != 0) return false;
        if (symlink(dev.c_str(), (root + dir + "/" + name).c_str()) != 0) return false;
        for (const auto& a : attrs) {
            std::string path = dir + "/" + name + "/" + a.first;
            devio::registerDevice(path, a.second);
            nodes.push_back(path);
        }
        return true;
    }
    void remove() {
        for (const std::string& n : nodes) devio::unregisterDevice(n);
        set.stop();
        devio_set_root(nullptr);
        if (!root.empty() && system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    static rukdstation::Frame run(const std::vector<uint8_t>& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next(120000);
    }
    static std::string text(const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); }
    static uint16_t be16(const std::vector<uint8_t>& d, size_t at) {
        return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
    }
};
