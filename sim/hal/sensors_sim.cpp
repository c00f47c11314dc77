// Simulated sensors HAL module. Its sensors come from a fixture (TANSY_SENSORS_HAL_FIXTURE, else
// "/data/sensors_hal.conf" under the device root), entries separated by newlines or ';':
//   sensor HANDLE TYPE NAME       one sensor of the list
//   fail open|close               the poll device's open or close fails
//   fail activate HANDLE          activate of that handle fails
// Every activate is appended to TANSY_SENSORS_HAL_LOG (else "/data/sensors_hal.log" under the
// root) as "activate HANDLE ENABLED RESULT".
#include <errno.h>
#include <hardware/sensors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <devio/devio.h>

namespace {

struct Fixture {
    std::vector<sensor_t> list;
    std::vector<std::string> names;
    std::set<int> failActivate;
    bool failOpen = false, failClose = false;
};

std::mutex gLock;
Fixture gFix;
bool gLoaded = false;

std::string setting(const char* env, const char* rel) {
    const char* v = getenv(env);
    if (v && *v) return v;
    char buf[4096];
    return devio_resolve(rel, buf, sizeof buf) ? buf : "";
}

void load() {
    if (gLoaded) return;
    gLoaded = true;
    FILE* f = fopen(setting("TANSY_SENSORS_HAL_FIXTURE", "/data/sensors_hal.conf").c_str(), "re");
    if (!f) return;
    std::string all;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) all += buf;
    fclose(f);
    for (char& c : all)
        if (c == ';') c = '\n';
    std::istringstream in(all);
    gFix.names.reserve(64);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string k;
        w >> k;
        if (k == "sensor") {
            int h, t;
            std::string name;
            if (!(w >> h >> t) || gFix.names.size() >= 64) continue;
            std::getline(w, name);
            gFix.names.push_back(name.empty() ? "sensor" : name.substr(1));
            sensor_t s{};
            s.handle = h;
            s.type = t;
            s.vendor = "sim";
            s.version = 1;
            gFix.list.push_back(s);
        } else if (k == "fail") {
            std::string what;
            int h;
            w >> what;
            if (what == "open") gFix.failOpen = true;
            else if (what == "close") gFix.failClose = true;
            else if (what == "activate" && (w >> h)) gFix.failActivate.insert(h);
        }
    }
    for (size_t i = 0; i < gFix.list.size(); ++i) gFix.list[i].name = gFix.names[i].c_str();
}

int getList(struct sensors_module_t*, struct sensor_t const** list) {
    std::lock_guard<std::mutex> g(gLock);
    load();
    *list = gFix.list.data();
    return static_cast<int>(gFix.list.size());
}

int activate(struct sensors_poll_device_t*, int handle, int enabled) {
    std::lock_guard<std::mutex> g(gLock);
    int rc = gFix.failActivate.count(handle) ? -EIO : 0;
    if (FILE* f = fopen(setting("TANSY_SENSORS_HAL_LOG", "/data/sensors_hal.log").c_str(), "ae")) {
        fprintf(f, "activate %d %d %d\n", handle, enabled, rc);
        fclose(f);
    }
    return rc;
}

int closeDevice(struct hw_device_t* d) {
    bool fail;
    {
        std::lock_guard<std::mutex> g(gLock);
        fail = gFix.failClose;
    }
    delete reinterpret_cast<sensors_poll_device_t*>(d);
    return fail ? -EIO : 0;
}

int openDevice(const struct hw_module_t* m, const char* id, struct hw_device_t** out) {
    std::lock_guard<std::mutex> g(gLock);
    // Each open reads the fixture again, so a test can change it between commands.
    gLoaded = false;
    gFix = Fixture();
    load();
    if (strcmp(id, SENSORS_HARDWARE_POLL) != 0) return -EINVAL;
    if (gFix.failOpen) return -ENODEV;
    auto* d = new sensors_poll_device_t{};
    d->common.tag = HARDWARE_DEVICE_TAG;
    d->common.version = 1;
    d->common.module = const_cast<hw_module_t*>(m);
    d->common.close = closeDevice;
    d->activate = activate;
    *out = &d->common;
    return 0;
}

hw_module_methods_t gMethods = {openDevice};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) struct sensors_module_t HAL_MODULE_INFO_SYM = {
    {HARDWARE_MODULE_TAG, 1, 0, SENSORS_HARDWARE_MODULE_ID, "Simulated sensors", "tansy", &gMethods, nullptr},
    getList,
};
}
