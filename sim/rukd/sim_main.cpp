// rukd-sim: runs the helper-service simulator, the modem simulator and/or the device server for
// host runs (options in kUsage below). Runs until SIGTERM or SIGINT; every received message is
// logged to --log (or stdout).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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


static const char kUsage[] =
    "usage: rukd-sim [--root DIR] [--devices FILE] [--help-socket PATH [--help-script FILE] [--help-db FILE]]\n"
    "                [--modem PATH [--modem-script FILE]] [--log FILE] [--rtc PATH]\n"
    "                [--phone-services [--phone-exception N]] [--input PATH=NAME]... [--lid PATH=NAME]...\n"
    "                [--touch-input PATH=NAME]... [--input-control FILE] [--vold PATH --vold-script FILE]\n"
    "                [--fb BPP[:WxH]] [--pn544 FILE] [--ready-file PATH]\n"
    "Serves the phone's simulated hardware and services to rukd under the device root DIR.\n"
    "  --devices FILE     I2C buses and chips at DIR/dev/i2c-N (syntax in sim/i2c/include/sim/i2c_sim.h);\n"
    "                     \"sec\" lines the security device DIR/dev/sec (sec_sim.h), \"partition\" lines\n"
    "                     the cid partition (partition_sim.h)\n"
    "  --help-socket PATH the helper service; it answers from --help-script (one line per answer)\n"
    "                     first, then from its message table (help_table.h); --help-db runs the APN\n"
    "                     messages on that SQLite database (a \"carriers\" table)\n"
    "  --modem PATH       the modem's diagnostic channel (a pty), answering from --modem-script\n"
    "  --rtc PATH         a simulated RTC at PATH (under DIR)\n"
    "  --phone-services   registers \"phone\" and \"isms\" with the service manager; they answer the\n"
    "                     exception code N of --phone-exception (default 0, none)\n"
    "  --input PATH=NAME  an evdev node named NAME with every key code at PATH (under DIR); --lid one\n"
    "                     with the lid switch, --touch-input a touch panel (multi-touch codes)\n"
    "  --input-control FILE\n"
    "                     operator actions appended to FILE, one a line: \"eventN press CODE\",\n"
    "                     \"eventN release CODE\", \"eventN event TYPE CODE VALUE\"; a line written\n"
    "                     before a command that reads the node is seen by that command\n"
    "  --vold PATH        the volume daemon's socket, answering from --vold-script (vold_sim.h)\n"
    "  --fb BPP[:WxH]     the frame buffer /dev/graphics/fb0 (32, 24 or 16 bits) backed by DIR/sim/fb0.mem,\n"
    "                     described in DIR/sim/fb0.desc (rukd-fbshot reads both), and the panel's TE nodes\n"
    "  --pn544 FILE       the NFC controller /dev/pn544 set up by FILE (pn544_sim.h; /dev/null: defaults)\n"
    "  --log FILE         where received messages and frames are logged (default stdout)\n"
    "  --ready-file PATH  created once everything is served (rukd-station --wait-file PATH waits for it)\n";

// The lines of a configuration or script file, comments ('#' first) and blank lines dropped.
// False, with the reason, for a missing or unreadable file, a directory, a file that is not text
// and, unless `mayBeEmpty`, one without a line.
static bool readLines(const std::string& path, const char* what, bool mayBeEmpty, std::vector<std::string>* lines,
                      std::string* err) {
    // The directory test needs its own step: on Linux fopen can open a directory for reading, and
    // only the later read fails, with a less useful message.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = std::string("the ") + what + " " + path + " is a directory, not a file";
        return false;
    }
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        *err = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    // Taken before fclose, which ends the life of the stream. fread returns 0 both at the end of
    // the file and on an error, and this flag tells them apart.
    bool readError = ferror(f);
    fclose(f);
    if (readError) {
        *err = std::string("cannot read the ") + what + " " + path;
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there
        // and count as a control character. As unsigned it passes, as do all bytes from 0x80 up.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            char at[64];
            snprintf(at, sizeof at, " (byte 0x%02x at offset %zu)", c, i);
            *err = std::string("the ") + what + " " + path + " is not a text file" + at;
            return false;
        }
    }
    // Reached only when the whole text passed, so the read and text failures above leave the
    // caller's vector as it was.
    lines->clear();
    size_t start = 0;
    while (start < text.size()) {
        // Cuts at each newline; a last line without one still counts. The text "a\r\n\n # x\nb"
        // yields "a" and "b": the carriage return is dropped, and the blank line and the indented
        // comment are skipped.
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        // Kept with its leading blanks and any comment after the text; the parser that receives
        // the line has to deal with both.
        lines->push_back(line);
    }
    if (lines->empty() && !mayBeEmpty) {
        *err = std::string("the ") + what + " " + path + " is empty: it has no line to follow";
        return false;
    }
    return true;
}

// Parent directories of a path the simulator creates (a device root may be fresh).
static void makeParents(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i < path.size(); ++i) {
        // Makes the prefix collected before each slash: "/a/b/c" creates /a and then /a/b, but
        // never c. The leading slash is passed over because cur is still empty. The result is
        // ignored, since mkdir also fails for a directory that already exists.
        if (path[i] == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
        cur += path[i];
    }
}
int main(int argc, char** argv) {
    // Blocked before any server thread starts, so every thread inherits the mask and a stop
    // signal waits for the sigwait below; a handler run on a server thread left pause() asleep.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string helpSock, helpScript, modem, modemScript, log = "/dev/stdout", root, devices;
    std::string helpDb, rtc, voldSock, voldScript, fb, pn544;
    bool phoneServices = false;
    int phoneException = 0;
    std::vector<std::string> inputs;
    std::string inputControl;
    std::string readyFile;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (k == "--phone-services") {
            phoneServices = true;
            continue;
        }
        static const char* const kValued[] = {
            "--help-db", "--input", "--lid", "--touch-input", "--input-control", "--fb", "--pn544", "--rtc",
            "--phone-exception", "--vold", "--vold-script", "--help-socket", "--help-script", "--modem",
            "--modem-script", "--log", "--root", "--devices", "--ready-file"};
        bool valued = false;
        // The name is looked up before the value, so an unknown option at the end of the command
        // line is reported as unknown and not as lacking a value. A new option with a value must
        // be added both to this table and to the chain below.
        for (const char* o : kValued) valued = valued || k == o;
        if (!valued) {
            fprintf(stderr, "rukd-sim: unknown option %s (see --help)\n", k.c_str());
            return 2;
        }
        // Refusing an empty value lets the code below read an empty string as "option not given".
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            fprintf(stderr, "rukd-sim: %s needs a value (see --help)\n", k.c_str());
            return 2;
        }
        // Takes the next argument whatever it looks like, so "--log --root" logs to a file called
        // --root. A repeated option overwrites the earlier value, except for the input options,
        // which add up.
        std::string v = argv[++i];
        // The three kinds of input node share one list, marked by a "lid:" or "touch:" prefix that
        // the loop creating the nodes strips again. This keeps them in command line order.
        if (k == "--help-db") helpDb = v;
        else if (k == "--input" || k == "--lid") inputs.push_back((k == "--lid" ? "lid:" : "") + v);
        else if (k == "--touch-input") inputs.push_back("touch:" + v);
        else if (k == "--input-control") inputControl = v;
        else if (k == "--fb") fb = v;
        else if (k == "--pn544") pn544 = v;
        else if (k == "--rtc") rtc = v;
        else if (k == "--phone-exception") {
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 0);
            // Base 0 also takes hex, so 0x10 is 16, while "5x" is refused because end stops at the
            // x. The range test comes before the cast to int, which would otherwise change a
            // number too large for it where long is wider.
            if (*end || n < INT32_MIN || n > INT32_MAX) {
                fprintf(stderr, "rukd-sim: --phone-exception wants a number, not %s\n", v.c_str());
                return 2;
            }
            phoneException = static_cast<int>(n);
        } else if (k == "--vold") voldSock = v;
        else if (k == "--vold-script") voldScript = v;
        else if (k == "--help-socket") helpSock = v;
        else if (k == "--help-script") helpScript = v;
        else if (k == "--modem") modem = v;
        else if (k == "--modem-script") modemScript = v;
        else if (k == "--log") log = v;
        else if (k == "--root") root = v;
        else if (k == "--devices") devices = v;
        else if (k == "--ready-file") readyFile = v;
    }
    auto usageError = [](const std::string& why) {
        fprintf(stderr, "rukd-sim: %s (see --help)\n", why.c_str());
        return 2;
    };
    // --root, --log and --ready-file do not count here, as they serve nothing by themselves.
    if (helpSock.empty() && modem.empty() && devices.empty() && rtc.empty() && voldSock.empty() && fb.empty() &&
        pn544.empty() && inputs.empty() && !phoneServices)
        return usageError("nothing to serve");
    if (helpSock.empty() && (!helpScript.empty() || !helpDb.empty()))
        return usageError("--help-script and --help-db need --help-socket");
    if (modem.empty() && !modemScript.empty()) return usageError("--modem-script needs --modem");
    // True when exactly one of the two is given: the socket needs its script and the script needs
    // its socket.
    if (voldSock.empty() != voldScript.empty()) return usageError("--vold and --vold-script go together");
    if (!inputControl.empty() && inputs.empty()) return usageError("--input-control needs an input node");
    if (!root.empty()) {
        struct stat st;
        // A root that does not exist yet passes, because the directories needed below it are made
        // later.
        if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return usageError("the root " + root + " is not a directory");
    }
    if (!inputControl.empty()) {
        // Appended to later: it need not exist yet, but it must be able to be a file.
        struct stat st;
        if (stat(inputControl.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return usageError("the input control " + inputControl + " is a directory, not a file");
    }
    // Every file is read and checked before anything is served.
    std::vector<std::string> helpLines, modemLines, voldLines, pn544Lines, deviceLines;
    {
        std::string err;
        // Stops at the first file that fails, so err describes that one. Only the PN544
        // configuration may have no lines, which is how /dev/null selects the defaults.
        if ((!helpScript.empty() && !readLines(helpScript, "helper script", false, &helpLines, &err)) ||
            (!modemScript.empty() && !readLines(modemScript, "modem script", false, &modemLines, &err)) ||
            (!voldScript.empty() && !readLines(voldScript, "vold script", false, &voldLines, &err)) ||
            (!pn544.empty() && !readLines(pn544, "PN544 configuration", true, &pn544Lines, &err)) ||
            (!devices.empty() && !readLines(devices, "device file", false, &deviceLines, &err))) {
            fprintf(stderr, "rukd-sim: %s\n", err.c_str());
            return 2;
        }
    }
    if (!helpSock.empty()) makeParents(helpSock);
    if (!modem.empty()) makeParents(modem);
    rukdsim::RukdHelpSim help;
    rukdsim::ModemSim modemSim;
    if (!helpSock.empty()) {
        help.setLogFile(log);
        // The script lines and then the message table are handed over before start, so the first
        // client to connect already finds its answers. The volume daemon and the modem below
        // follow the same order.
        for (const std::string& line : helpLines) {
            if (!help.addScriptLine(line)) {
                fprintf(stderr, "rukd-sim: %s: bad helper script line: %s\n", helpScript.c_str(), line.c_str());
                return 2;
            }
        }
        rukdsim::HelpTable table;
        rukdsim::addDeviceControlRules(table, root);
        rukdsim::addFileRules(table, root);
        rukdsim::addGpioRules(table, root);
        rukdsim::addVibratorCpuRules(table, root);
        rukdsim::addFactoryRules(table, root);
        rukdsim::addRadioRules(table);
        std::string dbErr;
        // The database is touched only when --help-db was given; without it the table goes in
        // without the carrier rules.
        if (!helpDb.empty() && !rukdsim::addCarrierRules(table, helpDb, &dbErr)) {
            fprintf(stderr, "rukd-sim: cannot use the database %s: %s\n", helpDb.c_str(), dbErr.c_str());
            return 2;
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
        for (const std::string& line : voldLines) {
            if (!vold.addScriptLine(line)) {
                fprintf(stderr, "rukd-sim: %s: bad vold script line: %s\n", voldScript.c_str(), line.c_str());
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
        for (const std::string& line : modemLines) {
            if (!modemSim.addScriptLine(line)) {
                fprintf(stderr, "rukd-sim: %s: bad modem script line: %s\n", modemScript.c_str(), line.c_str());
                return 2;
            }
        }
        if (modemSim.start(modem) != 0) {
            fprintf(stderr, "rukd-sim: cannot create the modem pty at %s\n", modem.c_str());
            return 1;
        }
    }
    i2csim::DeviceSet deviceSet;
    // Has to come before the first serveRemote below, because those calls name devices by their
    // path on the phone, such as /dev/sec, without the root.
    if (!root.empty()) devio_set_root(root.c_str());
    auto sec = std::make_shared<rukdsim::SecSim>();
    auto cid = std::make_shared<rukdsim::PartitionSim>();
    const char* cidPath = "/dev/block/platform/msm_sdcc.1/by-name/cid";
    std::vector<std::string> served;  // stopped before exit, so no server thread outlives main
    auto nfc = std::make_shared<rukdsim::Pn544Sim>();
    // Every return, a failed start included, stops what was served: a server thread still
    // running when the process exits would abort it.
    struct StopServed {
        // References, so paths added to served after this point are stopped too. Locals are
        // destroyed in reverse order, and stopServed is declared after served and nfc, so both
        // still exist when its destructor runs.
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
        bool ok = true, haveSec = false, havePartition = false;
        for (const std::string& line : deviceLines) {
            bool handled = false, isPartition = false;
            // Offers the line to the security device, then to the partition, then to the I2C set,
            // and stops at the first that claims it. A "sec" line that does not parse makes ok
            // false straight away, so the others never see it and err keeps the reason from sec.
            ok = sec->apply(line, &handled, &err) && (handled || cid->apply(line, &isPartition, &err)) &&
                 (handled || isPartition || deviceSet.apply(line, &err));
            if (!ok) {
                err = devices + ": \"" + line + "\": " + err;
                break;
            }
            // Remembers that some line was for this device; /dev/sec and the cid partition are
            // served only when the file mentions them.
            haveSec = haveSec || handled;
            havePartition = havePartition || isPartition;
        }
        // Comes after the loop, so a bad line anywhere in the file ends the run before one of its
        // devices is served.
        if (ok && deviceSet.serve(&err) != 0) ok = false;
        if (ok && haveSec) {
            if (devio::serveRemote("/dev/sec", sec) == 0) {
                served.push_back("/dev/sec");
            } else {
                err = i2csim::cannotServe("/dev/sec");
                ok = false;
            }
        }
        if (ok && havePartition) {
            char dir[4096];
            std::string parent = std::string(cidPath).substr(0, std::string(cidPath).rfind('/'));
            // The "/x" is a dummy last part: makeParents leaves the last component out, so the
            // by-name directory itself gets created. The path is resolved first because the
            // directories belong under the device root.
            if (devio_resolve((parent + "/x").c_str(), dir, sizeof dir)) makeParents(dir);
            if (devio::serveRemote(cidPath, cid) == 0) {
                served.push_back(cidPath);
            } else {
                err = i2csim::cannotServe(cidPath);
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
    // With the root /tmp/r, "/tmp/r/dev/rtc0" is served as "/dev/rtc0". A path that does not begin
    // with the root is used unchanged.
    if (!rtc.empty()) {
        if (devio::serveRemote(rtcDev, rtcSim) != 0) {
            fprintf(stderr, "rukd-sim: %s\n", i2csim::cannotServe(rtcDev).c_str());
            return 1;
        }
        served.push_back(rtcDev);
    }
    std::shared_ptr<rukdsim::FbSim> fbSim;
    std::unique_ptr<rukdsim::PanelTe> panel;
    if (!fb.empty()) {
        rukdsim::FbProfile p;
        unsigned w = 0, h = 0;
        // atoi stops at the colon, so "24:480x800" gives 24. Text without a leading number gives
        // 0, which the depth check below refuses.
        p.bpp = static_cast<uint32_t>(atoi(fb.c_str()));
        char extra = 0;
        if (fb.find(':') != std::string::npos) {
            // The depth is skipped with %*u and does not count, so a good value converts exactly
            // two fields. "32:480" converts one and "32:480x800z" three, the last being the
            // trailing character caught in extra; both are refused.
            if (sscanf(fb.c_str(), "%*u:%ux%u%c", &w, &h, &extra) != 2 || !w || !h || w > 4096 || h > 4096) {
                fprintf(stderr, "rukd-sim: --fb wants BPP:WIDTHxHEIGHT (at most 4096 each), not %s\n", fb.c_str());
                return 2;
            }
            // Set only when a size was given; otherwise the profile keeps its own default size.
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
            fprintf(stderr, "rukd-sim: %s\n", i2csim::cannotServe("/dev/graphics/fb0").c_str());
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
    // Taken by value because the prefix is cut off the entry below.
    for (std::string entry : inputs) {
        bool lid = entry.compare(0, 4, "lid:") == 0;
        if (lid) entry = entry.substr(4);
        bool touch = entry.compare(0, 6, "touch:") == 0;
        if (touch) entry = entry.substr(6);
        size_t eq = entry.find('=');
        // The first '=' splits the entry, so a name may itself contain one. An empty path is
        // refused, but an empty name is not.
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
        // log and dev are captured by value because the observer is called long after this turn of
        // the loop has ended. The file is opened in append mode for each event, so its lines go
        // after what the other simulators have logged.
        sim->setWriteObserver([log, dev](const struct input_event& ev) {
            FILE* f = fopen(log.c_str(), "ae");
            if (!f) return;
            fprintf(f, "input %s write %s\n", dev.c_str(), rukdsim::describeEvent(ev).c_str());
            fclose(f);
        });
        makeParents(path);
        if (devio::serveRemote(dev, sim) != 0) {
            fprintf(stderr, "rukd-sim: %s\n", i2csim::cannotServe(dev).c_str());
            return 1;
        }
        served.push_back(dev);
        // Keyed by the last part of the path, so /dev/input/event3 becomes "event3", the form used
        // in the control file. Of two nodes with the same file name, the later one takes the
        // entry.
        inputDevs[dev.substr(dev.rfind('/') + 1)] = sim;
    }
    // A touch given to a controller model reaches the node named after its driver in the same step.
    deviceSet.setTouchFeed([inputDevs](const std::string& driver, uint16_t x, uint16_t y) {
        for (auto& d : inputDevs) {
            // The capture above copied the map, so it has to be made after the loop has filled it.
            // Nodes are matched by their NAME, not their path, and every node with the driver's
            // name gets the touch.
            if (d.second->name() != driver) continue;
            d.second->report(EV_ABS, ABS_MT_TRACKING_ID, 1);
            d.second->report(EV_ABS, ABS_MT_POSITION_X, x);
            d.second->report(EV_ABS, ABS_MT_POSITION_Y, y);
            d.second->report(EV_ABS, ABS_MT_PRESSURE, 40);
            d.second->report(EV_ABS, ABS_MT_TOUCH_MAJOR, 4);
            // SYN_REPORT closes the group: an evdev reader takes the five values before it as one
            // change, so it has to come last.
            d.second->report(EV_SYN, SYN_REPORT, 0);
        }
    });
    if (!inputControl.empty()) {
        // Read as it grows; a read or ioctl of an input node first takes what was appended, so
        // an action written before a command that reads the node is always seen by it.
        auto control = std::make_shared<rukdsim::InputControl>(inputControl, inputDevs);
        // The nodes keep this hook and control is built from the same nodes, so a strong pointer
        // in the hook could tie them into a cycle that is never freed.
        std::weak_ptr<rukdsim::InputControl> weak = control;
        for (auto& d : inputDevs)
            d.second->setBeforeAccess([weak] {
                // The polling thread below holds a strong pointer for as long as it runs; should
                // control be gone, the hook does nothing.
                if (auto c = weak.lock()) c->pump();
            });
        // Polls every 20 ms, so an action also arrives when nobody is accessing a node, for
        // example while a reader sleeps waiting for an event. pump is thus called from this thread
        // and from node accesses, and has to bear both at once.
        std::thread([control]() {
            for (;;) {
                control->pump();
                usleep(20000);
            }
        }).detach();
    }
    if (!pn544.empty()) {
        nfc->setLogFile(log);
        std::string err;
        // The configuration is complete before the node is served. With no lines the loop does
        // nothing and the defaults stay.
        for (const std::string& line : pn544Lines) {
            if (!nfc->apply(line, &err)) {
                fprintf(stderr, "rukd-sim: %s: %s\n", pn544.c_str(), err.c_str());
                return 2;
            }
        }
        // This node is not added to served; StopServed ends it through stopServing instead.
        if (nfc->serve() != 0) {
            fprintf(stderr, "rukd-sim: %s\n", i2csim::cannotServe("/dev/pn544").c_str());
            return 1;
        }
    }
    rukdsim::PhoneServices phone;
    // Set before the services are registered, so even the first call to them gets the chosen
    // exception code.
    phone.state().exceptionCode = phoneException;
    if (phoneServices && phone.registerAll() != 0) {
        fprintf(stderr, "rukd-sim: cannot register the telephony services\n");
        return 1;
    }
    // Comes after every server has started, because a waiting process takes the existence of this
    // file as the sign that it can connect. A start that fails returns earlier and does not create
    // it.
    if (!readyFile.empty()) {
        makeParents(readyFile);
        FILE* f = fopen(readyFile.c_str(), "we");
        if (!f || fclose(f) != 0) {
            fprintf(stderr, "rukd-sim: cannot create %s\n", readyFile.c_str());
            return 1;
        }
    }
    fprintf(stderr, "rukd-sim: ready\n");
    int sig = 0;
    // Both signals are blocked in all threads, so one sent during startup stays pending and is
    // taken here at once. Returning from main then runs the destructors, which a default signal
    // death would skip.
    sigwait(&stopSignals, &sig);
    // The frame buffer is stopped before the panel nodes are released. Its path is still in
    // served, so StopServed asks for the same stop once more on return.
    if (fbSim) devio::stopRemote("/dev/graphics/fb0");
    panel.reset();
    return 0;
}
