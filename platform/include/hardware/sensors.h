#pragma once
// The sensors HAL as far as the daemon calls it: the module lists its sensors, its "poll"
// device switches one on or off by handle.
#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

#define SENSOR_TYPE_ACCELEROMETER 1
#define SENSOR_TYPE_GYROSCOPE 4

struct sensor_t {
    const char* name;
    const char* vendor;
    int version;
    int handle;
    int type;
    float maxRange;
    float resolution;
    float power;
    int32_t minDelay;
    void* reserved[8];
};

struct sensors_module_t {
    struct hw_module_t common;
    int (*get_sensors_list)(struct sensors_module_t* module, struct sensor_t const** list);
};

struct sensors_poll_device_t {
    struct hw_device_t common;
    int (*activate)(struct sensors_poll_device_t* dev, int handle, int enabled);
};

static inline int sensors_open(const struct hw_module_t* module, struct sensors_poll_device_t** device) {
    return module->methods->open(module, SENSORS_HARDWARE_POLL, (struct hw_device_t**)device);
}

static inline int sensors_close(struct sensors_poll_device_t* device) {
    return device->common.close(&device->common);
}

#ifdef __cplusplus
}
#endif
