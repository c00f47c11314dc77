#pragma once
// Fixture of the area handler tests: a private device root, property store, socket directory and
// run directory per test suite; handlers run on the calling thread and answer on a socket pair.
#include <cutils/properties.h>
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "drivers/tc_rukdhelp.h"
#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "rukd_sims.h"

class HandlerTest : public ::testing::Test {
protected:
    static std::string root;
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/rukd-hnd-XXXXXX";
        root = mkdtemp(tmpl);
        devio_set_root(root.c_str());
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        setenv("ANDROID_SOCKET_DIR", (root + "/dev/socket").c_str(), 1);
        setenv("RUKD_RUN_DIR", root.c_str(), 1);
        setenv("RUKD_FTM_TIMEOUT_MS", "60000", 1);  // the modem simulator's thread may run late
        unsetenv("TANSY_LOG_LEVEL");
        unsetenv("TANSY_LOG_FILE");
        android::log_reload_settings();
        mkdirs("/dev/socket");
    }
    static void TearDownTestSuite() {
        TC_UTIL_RUKDHELP_disconnect();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    void SetUp() override { TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL); }
    void TearDown() override {
        TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
        TC_UTIL_RUKDHELP_disconnect();
        helpSim.stop();
    }

    static void mkdirs(const std::string& rel) {
        ASSERT_EQ(0, system(("mkdir -p '" + root + rel + "'").c_str()));
    }
    static void writeFile(const std::string& rel, const std::string& content) {
        std::string path = root + rel;
        mkdirs(rel.substr(0, rel.rfind('/')));
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string readFile(const std::string& rel) {
        std::ifstream in(root + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string prop(const char* name) {
        char v[PROPERTY_VALUE_MAX];
        property_get(name, v, "");
        return v;
    }
    std::string powerEvents() { return readFile("/rukd_power_events"); }
    void clearPowerEvents() { unlink((root + "/rukd_power_events").c_str()); }

    rukdstation::Frame run(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
        TC_CMD_REQ_T* req = makeRequest(pair.daemon, op, payload);
        h(req);
        TC_CMD_REQ_free(req);
        return pair.next();
    }
    // A helper simulator at the daemon's socket path, started on first use.
    rukdsim::RukdHelpSim& help() {
        if (!helpStarted) {
            EXPECT_EQ(0, helpSim.start(root + "/dev/socket/rukdhelp"));
            helpStarted = true;
        }
        return helpSim;
    }
    void script(const char* line) {
        rukdsim::HelpAnswer a;
        ASSERT_TRUE(rukdsim::parseHelpAnswer(line, &a)) << line;
        help().push(a);
    }

    Pair pair;
    rukdsim::RukdHelpSim helpSim;
    bool helpStarted = false;
};

inline std::string HandlerTest::root;
