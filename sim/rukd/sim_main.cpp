// rukd-sim: runs the helper-service simulator, the modem simulator and/or the device server for
// host runs.
//   rukd-sim [--root DIR] [--devices FILE] [--help-socket PATH] [--help-script FILE]
//            [--modem PATH] [--modem-script FILE] [--log FILE]
// --devices serves the I2C buses and chips of FILE at "DIR/dev/i2c-N" (syntax in sim/i2c_sim.h).
// Runs until SIGTERM or SIGINT; every received message is logged to --log (or stdout).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <devio/devio.h>
#include <sim/i2c_sim.h>

#include "rukd_sims.h"

static volatile sig_atomic_t gStop = 0;
static void onSignal(int) { gStop = 1; }

int main(int argc, char** argv) {
    std::string helpSock, helpScript, modem, modemScript, log = "/dev/stdout", root, devices;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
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
    if (!devices.empty()) {
        std::string err;
        if (!deviceSet.load(devices, &err) || deviceSet.serve(&err) != 0) {
            fprintf(stderr, "rukd-sim: %s\n", err.c_str());
            return 2;
        }
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    fprintf(stderr, "rukd-sim: ready\n");
    while (!gStop) pause();
    return 0;
}
