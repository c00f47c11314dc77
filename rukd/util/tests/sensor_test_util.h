#pragma once
// A phone profile served by the device server in this process (buses, hub, chips, control
// socket, the tree under a private root) and a helper simulator with the GPIO rules. Sensor
// state in the daemon is process-wide, so each test program runs one profile.
#include <cutils/properties.h>
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sim/i2c_sim.h>
#include <sim/sensor_chips.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/tc_rukdhelp.h"
#include "engine/tests/rukd_test_util.h"
#include "help_table.h"
#include "rukd_sims.h"

class Profile : public ::testing::Environment {
public:
    explicit Profile(std::string file, std::vector<std::string> extra = {})
        : mFile(std::move(file)), mExtra(std::move(extra)) {}
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-sensor-XXXXXX";
        root = mkdtemp(tmpl);
        devio_set_root(root.c_str());
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        setenv("ANDROID_SOCKET_DIR", (root + "/dev/socket").c_str(), 1);
        setenv("RUKD_RUN_DIR", root.c_str(), 1);
        unsetenv("RUKD_HUB_CONTROL");
        unsetenv("TANSY_LOG_LEVEL");
        unsetenv("TANSY_LOG_FILE");
        android::log_reload_settings();
        ASSERT_EQ(0, system(("mkdir -p '" + root + "/dev/socket' '" + root + "/data'").c_str()));
        std::string err;
        ASSERT_TRUE(set.apply("log " + root + "/i2c.log", &err)) << err;
        ASSERT_TRUE(set.load(std::string(TANSY_SOURCE_DIR) + "/testdata/rukd/profiles/" + mFile, &err)) << err;
        for (const std::string& l : mExtra) ASSERT_TRUE(set.apply(l, &err)) << err;
        ASSERT_EQ(0, set.serve(&err)) << err;
        rukdsim::HelpTable t;
        rukdsim::addGpioRules(t, root);
        rukdsim::addVibratorCpuRules(t, root);
        t.install(help);
        ASSERT_EQ(0, help.start(root + "/dev/socket/rukdhelp"));
    }
    void TearDown() override {
        TC_UTIL_RUKDHELP_disconnect();
        help.stop();
        set.stop();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    std::string readFile(const std::string& rel) {
        std::ifstream in(root + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> toolRuns() {
        std::vector<std::string> out;
        std::istringstream in(readFile("/data/hub_tool.log"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string control(const std::string& line) { return set.control(line); }
    // Transfer log lines of one bus since the last mark.
    std::vector<i2csim::LogEntry> transfers(int bus) { return set.bus(bus)->log(); }
    void clearTransfers(int bus) { set.bus(bus)->clearLog(); }

    std::string root;
    i2csim::DeviceSet set;
    rukdsim::RukdHelpSim help;

private:
    std::string mFile;
    std::vector<std::string> mExtra;
};
