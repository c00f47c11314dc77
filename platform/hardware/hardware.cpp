/*
 * Loads a hardware module's shared library by id and hands out its descriptor after checking the
 * tag and id inside it.
 */
#include <hardware/hardware.h>

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include <devio/devio.h>
#include <log/log.h>

// Modules stay loaded for the process's life, as on the phone.
int hw_get_module(const char* id, const struct hw_module_t** module) {
    static std::mutex lock;
    // Refusing a slash keeps the id from naming a file outside the module directory.
    if (!id || !module || strchr(id, '/')) return -EINVAL;
    const char* env = getenv("TANSY_HAL_DIR");
    std::string dir;
    if (env && *env) {
        dir = env;
    } else {
        char buf[4096];
        if (!devio_resolve("/system/lib/hw", buf, sizeof buf)) return -ENAMETOOLONG;
        dir = buf;
    }
    // An id of "gps" gives "gps.default.so" in that directory.
    std::string path = dir + "/" + id + ".default.so";
    std::lock_guard<std::mutex> g(lock);
    if (access(path.c_str(), R_OK) != 0) return -ENOENT;
    // RTLD_NOW makes missing symbols fail here instead of at a later call.
    void* dso = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dso) {
        __android_log_print(ANDROID_LOG_ERROR, "HAL", "load %s: %s", path.c_str(), dlerror());
        return -EINVAL;
    }
    auto* hmi = static_cast<struct hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
    if (!hmi || hmi->tag != HARDWARE_MODULE_TAG || !hmi->id || std::string(hmi->id) != id) {
        // Gives back the reference dlopen just took.
        dlclose(dso);
        return -EINVAL;
    }
    hmi->dso = dso;
    *module = hmi;
    return 0;
}
