// rukd-sim: runs the helper-service simulator, the modem simulator and/or the device server for
// host runs.
//   rukd-sim [--root DIR] [--devices FILE] [--help-socket PATH] [--help-script FILE]
//            [--modem PATH] [--modem-script FILE] [--log FILE]
//            [--help-db FILE] [--rtc PATH] [--phone-services] [--phone-exception N]
//            [--input PATH=NAME]... [--lid PATH=NAME]... [--touch-input PATH=NAME]...
//            [--input-control FILE]
//            [--vold PATH --vold-script FILE]
// --devices serves the I2C buses and chips of FILE at "DIR/dev/i2c-N" (syntax in sim/i2c_sim.h)
// and, when FILE has "sec" lines, the security device at "DIR/dev/sec" (syntax in sec_sim.h), and
// with "partition" lines the cid partition (partition_sim.h).
// The helper answers from its message table (help_table.h) when no script line is queued; with
// --help-db its APN messages run on that SQLite database. --rtc serves a simulated RTC at PATH
// (under DIR); --phone-services registers "phone" and "isms" with the service manager, which
// answer the exception code N (default 0, none) with --phone-exception.
// --input serves a simulated evdev node (every key code, named NAME) at PATH (under DIR), --lid one
// with the lid switch (EV_SW SW_LID), --touch-input a touch panel (EV_ABS multi-touch codes), and
// logs what is written to it; --input-control is read as it grows, one line per operator action:
// "DEVICE press CODE", "DEVICE release CODE" or "DEVICE event TYPE CODE VALUE", DEVICE the
// node's file name (event2).
// --vold serves the volume daemon's socket at PATH, answering from --vold-script (vold_sim.h).
// --fb BPP[:WxH] serves the frame buffer "/dev/graphics/fb0" (32, 24 or 16 bits per pixel) with
// its backing file DIR/sim/fb0.mem and description DIR/sim/fb0.desc (fb_sim.h), read by rukd-fbshot,
// and the panel's TE enable and frame counter (panel_sim.h), whose TE wire the hubs of --devices see.
// --pn544 FILE serves the NFC controller "/dev/pn544" and its power node under DIR, set up by the
// lines of FILE (pn544_sim.h; /dev/null for the defaults); its frames are logged to --log.
// Runs until SIGTERM or SIGINT; every received message is logged to --log (or stdout).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <devio/devio.h>
#include <sim/i2c_sim.h>

#include "help_table.h"
#include "input_sim.h"
#include "phone_sim.h"
#include "radio_rules.h"
#include "fb_sim.h"
#include "panel_sim.h"
#include "rtc_sim.h"
#include "rukd_sims.h"
#include "partition_sim.h"
#include "pn544_sim.h"
#include "sec_sim.h"
#include "vold_sim.h"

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
    std::string helpDb, rtc, voldSock, voldScript, fb, pn544;
    bool phoneServices = false;
    int phoneException = 0;
    std::vector<std::string> inputs;
    std::string inputControl;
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
        if (k == "--input" || k == "--lid") {
            inputs.push_back((k == "--lid" ? "lid:" : "") + v);
            continue;
        }
        if (k == "--touch-input") {
            inputs.push_back("touch:" + v);
            continue;
        }
        if (k == "--input-control") {
            inputControl = v;
            continue;
        }
        if (k == "--fb") {
            fb = v;
            continue;
        }
        if (k == "--pn544") {
            pn544 = v;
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
        if (k == "--vold" || k == "--vold-script") {
            (k == "--vold" ? voldSock : voldScript) = v;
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
        rukdsim::addFileRules(table, root);
        rukdsim::addGpioRules(table, root);
        rukdsim::addVibratorCpuRules(table, root);
        rukdsim::addFactoryRules(table, root);
        rukdsim::addRadioRules(table);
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
    rukdsim::VoldSim vold;
    if (!voldSock.empty()) {
        makeParents(voldSock);
        vold.setLogFile(log);
        std::ifstream in(voldScript);
        if (!voldScript.empty() && !in) {
            fprintf(stderr, "rukd-sim: cannot read %s\n", voldScript.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            if (!vold.addScriptLine(line)) {
                fprintf(stderr, "rukd-sim: bad vold script line: %s\n", line.c_str());
                return 2;
            }
        }
        if (vold.start(voldSock) != 0) {
            fprintf(stderr, "rukd-sim: cannot listen at %s\n", voldSock.c_str());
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
    auto cid = std::make_shared<rukdsim::PartitionSim>();
    const char* cidPath = "/dev/block/platform/msm_sdcc.1/by-name/cid";
    std::vector<std::string> served;  // stopped before exit, so no server thread outlives main
    auto nfc = std::make_shared<rukdsim::Pn544Sim>();
    // Every return, a failed start included, stops what was served: a server thread still
    // running when the process exits would abort it.
    struct StopServed {
        std::vector<std::string>& paths;
        std::shared_ptr<rukdsim::Pn544Sim>& nfc;
        ~StopServed() {
            nfc->stopServing();
            for (const std::string& path : paths) devio::stopRemote(path);
        }
    } stopServed{served, nfc};
    if (!devices.empty()) {
        // Lines of the security device go to it; every other line to the I2C device set.
        std::string err;
        std::ifstream in(devices);
        bool ok = static_cast<bool>(in), haveSec = false, havePartition = false;
        if (!ok) err = "cannot read " + devices;
        for (std::string line; ok && std::getline(in, line);) {
            bool handled = false, isPartition = false;
            ok = sec->apply(line, &handled, &err) && (handled || cid->apply(line, &isPartition, &err)) &&
                 (handled || isPartition || deviceSet.apply(line, &err));
            haveSec = haveSec || handled;
            havePartition = havePartition || isPartition;
        }
        if (ok && deviceSet.serve(&err) != 0) ok = false;
        if (ok && haveSec) {
            if (devio::serveRemote("/dev/sec", sec) == 0) {
                served.push_back("/dev/sec");
            } else {
                err = "cannot serve /dev/sec";
                ok = false;
            }
        }
        if (ok && havePartition) {
            char dir[4096];
            std::string parent = std::string(cidPath).substr(0, std::string(cidPath).rfind('/'));
            if (devio_resolve((parent + "/x").c_str(), dir, sizeof dir)) makeParents(dir);
            if (devio::serveRemote(cidPath, cid) == 0) {
                served.push_back(cidPath);
            } else {
                err = std::string("cannot serve ") + cidPath;
                ok = false;
            }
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
        served.push_back(rtcDev);
    }
    std::shared_ptr<rukdsim::FbSim> fbSim;
    std::unique_ptr<rukdsim::PanelTe> panel;
    if (!fb.empty()) {
        rukdsim::FbProfile p;
        unsigned w = 0, h = 0;
        p.bpp = static_cast<uint32_t>(atoi(fb.c_str()));
        if (sscanf(fb.c_str(), "%*u:%ux%u", &w, &h) == 2 && w && h && w <= 4096 && h <= 4096) {
            p.xres = w;
            p.yres = h;
        }
        if (p.bpp != 32 && p.bpp != 24 && p.bpp != 16) {
            fprintf(stderr, "rukd-sim: --fb wants 32, 24 or 16 bits per pixel, not %s\n", fb.c_str());
            return 2;
        }
        makeParents(root + "/sim/fb0.mem");
        makeParents(root + "/dev/graphics/fb0");
        fbSim = std::make_shared<rukdsim::FbSim>(root + "/sim/fb0.mem", root + "/sim/fb0.desc", p);
        if (devio::serveRemote("/dev/graphics/fb0", fbSim) != 0) {
            fprintf(stderr, "rukd-sim: cannot serve the frame buffer\n");
            return 1;
        }
        served.push_back("/dev/graphics/fb0");
        makeParents(root + rukdsim::PanelTe::kEnablePath);
        panel = std::make_unique<rukdsim::PanelTe>();
        if (panel->serve() != 0) {
            fprintf(stderr, "rukd-sim: cannot serve the panel's TE nodes\n");
            return 1;
        }
        panel->attach();
    }
    std::map<std::string, std::shared_ptr<rukdsim::EvdevSim>> inputDevs;  // by file name
    for (std::string entry : inputs) {
        bool lid = entry.compare(0, 4, "lid:") == 0;
        if (lid) entry = entry.substr(4);
        bool touch = entry.compare(0, 6, "touch:") == 0;
        if (touch) entry = entry.substr(6);
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "rukd-sim: --input wants PATH=NAME, not %s\n", entry.c_str());
            return 2;
        }
        std::string path = entry.substr(0, eq);
        std::string dev = !root.empty() && path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
        auto sim = std::make_shared<rukdsim::EvdevSim>(entry.substr(eq + 1));
        if (lid) sim->addCapability(EV_SW, {SW_LID});
        else if (touch)
            sim->addCapability(EV_ABS, {ABS_MT_TOUCH_MAJOR, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID,
                                        ABS_MT_PRESSURE});
        else sim->addCapability(EV_KEY);
        sim->setWriteObserver([log, dev](const struct input_event& ev) {
            FILE* f = fopen(log.c_str(), "ae");
            if (!f) return;
            fprintf(f, "input %s write %s\n", dev.c_str(), rukdsim::describeEvent(ev).c_str());
            fclose(f);
        });
        makeParents(path);
        if (devio::serveRemote(dev, sim) != 0) {
            fprintf(stderr, "rukd-sim: cannot serve the input device at %s\n", path.c_str());
            return 1;
        }
        served.push_back(dev);
        inputDevs[dev.substr(dev.rfind('/') + 1)] = sim;
    }
    // A touch given to a controller model reaches the node named after its driver in the same step.
    deviceSet.setTouchFeed([inputDevs](const std::string& driver, uint16_t x, uint16_t y) {
        for (auto& d : inputDevs) {
            if (d.second->name() != driver) continue;
            d.second->report(EV_ABS, ABS_MT_TRACKING_ID, 1);
            d.second->report(EV_ABS, ABS_MT_POSITION_X, x);
            d.second->report(EV_ABS, ABS_MT_POSITION_Y, y);
            d.second->report(EV_ABS, ABS_MT_PRESSURE, 40);
            d.second->report(EV_ABS, ABS_MT_TOUCH_MAJOR, 4);
            d.second->report(EV_SYN, SYN_REPORT, 0);
        }
    });
    if (!inputControl.empty()) {
        std::thread([inputControl, inputDevs]() {
            std::streamoff done = 0;
            for (;;) {
                std::ifstream in(inputControl);
                in.seekg(done);
                std::string line;
                while (in && std::getline(in, line)) {
                    if (in.eof()) break;  // a line still being written
                    done = in.tellg();
                    size_t sp = line.find(' ');
                    auto it = sp == std::string::npos ? inputDevs.end() : inputDevs.find(line.substr(0, sp));
                    if (it == inputDevs.end() || !rukdsim::applyInputControl(*it->second, line.substr(sp + 1)))
                        fprintf(stderr, "rukd-sim: bad input control line: %s\n", line.c_str());
                }
                usleep(20000);
            }
        }).detach();
    }
    if (!pn544.empty()) {
        std::ifstream in(pn544);
        if (!in) {
            fprintf(stderr, "rukd-sim: cannot read %s\n", pn544.c_str());
            return 2;
        }
        nfc->setLogFile(log);
        std::string err;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            if (!nfc->apply(line, &err)) {
                fprintf(stderr, "rukd-sim: %s\n", err.c_str());
                return 2;
            }
        }
        if (nfc->serve() != 0) {
            fprintf(stderr, "rukd-sim: cannot serve /dev/pn544\n");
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
    if (fbSim) devio::stopRemote("/dev/graphics/fb0");
    panel.reset();
    return 0;
}
