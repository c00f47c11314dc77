// rukd-sim: runs the helper-service simulator, the modem simulator and/or the device server for
// host runs.
//   rukd-sim [--root DIR] [--devices FILE] [--help-socket PATH] [--help-script FILE]
//            [--modem PATH] [--modem-script FILE] [--log FILE]
//            [--help-db FILE] [--rtc PATH] [--phone-services] [--phone-exception N]
// --devices serves the I2C buses and chips of FILE at "DIR/dev/i2c-N" (syntax in sim/i2c_sim.h)
// and, when FILE has "sec" lines, the security device at "DIR/dev/sec" (syntax in sec_sim.h).
// The helper answers from its message table (help_table.h) when no script line is queued; with
// --help-db its APN messages run on that SQLite database. --rtc serves a simulated RTC at PATH
// (under DIR); --phone-services registers "phone" and "isms" with the service manager, which
// answer the exception code N (default 0, none) with --phone-exception.
// Runs until SIGTERM or SIGINT; every received message is logged to --log (or stdout).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <devio/devio.h>
#include <sim/i2c_sim.h>

#include "help_table.h"
#include "phone_sim.h"
#include "rtc_sim.h"
#include "rukd_sims.h"
#include "sec_sim.h"

static volatile sig_atomic_t gStop = 0;

// Parent directories of a path the simulator creates (a device root may be fresh).
static void makeParents(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
        cur += path[i];
    }
}
static void onSignal(int) { gStop = 1; }

int main(int argc, char** argv) {
    std::string helpSock, helpScript, modem, modemScript, log = "/dev/stdout", root, devices;
    std::string helpDb, rtc;
    bool phoneServices = false;
    int phoneException = 0;
    for (int i = 1; i < argc; i += 2) {
        if (!strcmp(argv[i], "--phone-services")) {
            phoneServices = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) break;
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--help-db") {
            helpDb = v;
            continue;
        }
        if (k == "--rtc") {
            rtc = v;
            continue;
        }
        if (k == "--phone-exception") {
            phoneException = atoi(v.c_str());
            continue;
        }
        if (k == "--help-socket") helpSock = v;
        else if (k == "--help-script") helpScript = v;
        else if (k == "--modem") modem = v;
        else if (k == "--modem-script") modemScript = v;
        else if (k == "--log") log = v;
        else if (k == "--root") root = v;
        else if (k == "--devices") devices = v;
        else {
            fprintf(stderr, "rukd-sim: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (!helpSock.empty()) makeParents(helpSock);
    if (!modem.empty()) makeParents(modem);
    rukdsim::RukdHelpSim help;
    rukdsim::ModemSim modemSim;
    if (!helpSock.empty()) {
        help.setLogFile(log);
        if (!helpScript.empty()) {
            std::ifstream in(helpScript);
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty() || line[0] == '#') continue;
                if (!help.addScriptLine(line)) {
                    fprintf(stderr, "rukd-sim: bad helper script line: %s\n", line.c_str());
                    return 2;
                }
            }
        }
        rukdsim::HelpTable table;
        rukdsim::addDeviceControlRules(table, root);
        rukdsim::addGpioRules(table, root);
        if (!helpDb.empty() && !rukdsim::addCarrierRules(table, helpDb)) {
            fprintf(stderr, "rukd-sim: cannot open the database %s\n", helpDb.c_str());
            return 1;
        }
        table.install(help);
        if (help.start(helpSock) != 0) {
            fprintf(stderr, "rukd-sim: cannot listen at %s\n", helpSock.c_str());
            return 1;
        }
    }
    if (!modem.empty()) {
        modemSim.setLogFile(log);
        if (!modemScript.empty()) {
            std::ifstream in(modemScript);
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty() || line[0] == '#') continue;
                if (!modemSim.addScriptLine(line)) {
                    fprintf(stderr, "rukd-sim: bad modem script line: %s\n", line.c_str());
                    return 2;
                }
            }
        }
        if (modemSim.start(modem) != 0) {
            fprintf(stderr, "rukd-sim: cannot create the modem pty at %s\n", modem.c_str());
            return 1;
        }
    }
    i2csim::DeviceSet deviceSet;
    if (!root.empty()) devio_set_root(root.c_str());
    auto sec = std::make_shared<rukdsim::SecSim>();
    if (!devices.empty()) {
        // Lines of the security device go to it; every other line to the I2C device set.
        std::string err;
        std::ifstream in(devices);
        bool ok = static_cast<bool>(in), haveSec = false;
        if (!ok) err = "cannot read " + devices;
        for (std::string line; ok && std::getline(in, line);) {
            bool handled = false;
            ok = sec->apply(line, &handled, &err) && (handled || deviceSet.apply(line, &err));
            haveSec = haveSec || handled;
        }
        if (ok && deviceSet.serve(&err) != 0) ok = false;
        if (ok && haveSec && devio::serveRemote("/dev/sec", sec) != 0) {
            err = "cannot serve /dev/sec";
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "rukd-sim: %s\n", err.c_str());
            return 2;
        }
    }
    auto rtcSim = std::make_shared<rukdsim::RtcSim>();
    // The device's own path: the part below the root.
    std::string rtcDev = !root.empty() && rtc.compare(0, root.size(), root) == 0 ? rtc.substr(root.size()) : rtc;
    if (!rtc.empty()) {
        if (devio::serveRemote(rtcDev, rtcSim) != 0) {
            fprintf(stderr, "rukd-sim: cannot serve the RTC at %s\n", rtc.c_str());
            return 1;
        }
    }
    rukdsim::PhoneServices phone;
    phone.state().exceptionCode = phoneException;
    if (phoneServices && phone.registerAll() != 0) {
        fprintf(stderr, "rukd-sim: cannot register the telephony services\n");
        return 1;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    fprintf(stderr, "rukd-sim: ready\n");
    while (!gStop) pause();
    if (!rtc.empty()) devio::stopRemote(rtcDev);
    return 0;
}
