#pragma once
// HAL module loading as the daemon uses it: hw_get_module(id) loads "<id>.default.so" from the
// HAL directory (TANSY_HAL_DIR, default "/system/lib/hw" under the device root) and returns its
// module record, the exported symbol HAL_MODULE_INFO_SYM_AS_STR.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
    int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
};

struct hw_module_t {
    uint32_t tag;
    uint16_t module_api_version;
    uint16_t hal_api_version;
    const char* id;
    const char* name;
    const char* author;
    struct hw_module_methods_t* methods;
    void* dso;
};

struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t* module;
    int (*close)(struct hw_device_t* device);
};

#define HARDWARE_MODULE_TAG 0x48574d54u  // "HWMT"
#define HARDWARE_DEVICE_TAG 0x48574454u  // "HWDT"
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

// 0, or a negative errno (-ENOENT when no module file, -EINVAL when it has no record).
int hw_get_module(const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif
