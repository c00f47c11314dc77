// How the simulated chip ends when the device registry is what holds it last.
#include <devio/devio.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "sim/tuner_sim.h"
#include "test_wait.h"

namespace {

// A child that installs a simulator from a configuration file, as tansy_host does, and then
// leaves it to the registry: `how` says how the registry lets it go.
int childExit(const std::string& conf, const std::string& how) {
    pid_t p = fork();
    if (p == 0) {
        std::string err;
        std::shared_ptr<tunersim::TunerSim> sim = tunersim::installFromSetting(conf, &err);
        if (!sim) _exit(3);
        sim.reset();
        if (how == "replaced") {
            tunersim::Config c;
            c.devicePath = conf;
            devio::registerDevice(conf, std::make_shared<tunersim::TunerSim>(c));
            int fd = devio_open(conf.c_str(), O_RDWR);
            _exit(fd >= 0 ? 0 : 4);
        }
        exit(0);  // the registry ends with the process's static objects
    }
    int st = 0;
    // A chip that waited for the registry's lock from inside the registry would never end.
    if (testwait::exited(p, 30000, &st)) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    kill(p, SIGKILL);
    waitpid(p, &st, 0);
    return -1;
}

TEST(SimLifetime, TheRegistryLetsAnInstalledChipGo) {
    char tmpl[] = "/tmp/sim-lifetime-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string conf = std::string(tmpl) + "/sim.conf";
    std::ofstream(conf) << "channel 521143000\n";
    for (const char* how : {"at-exit", "replaced"}) {
        SCOPED_TRACE(how);
        EXPECT_EQ(0, childExit(conf, how));
    }
    unlink(conf.c_str());
    rmdir(tmpl);
}

}  // namespace
