/*
 * Turns one sensor off through the Android sensors HAL: it loads the HAL module, opens its poll
 * device, searches the sensor list for the first entry of the requested type and deactivates that
 * entry by its handle. The result is 1 only when both the deactivation and the closing of the
 * device succeed.
 */
#include <errno.h>
#include <hardware/sensors.h>
#include <string.h>

#include "../engine/tc_log.h"
#include "tc_util_sensor_hub.h"

int TC_UTIL_SENSORS_HAL_disable_sensor(int type) {
    const struct hw_module_t* module = nullptr;
    int e = hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module);
    if (e != 0) {
        // The HAL reports failures as negative errno values, so the sign is flipped for strerror.
        TC_LOG_ERROR("ERROR: hw_get_module failed, err = %d (%s)", e, strerror(-e));
        return 0;
    }
    struct sensors_poll_device_t* dev = nullptr;
    e = sensors_open(module, &dev);
    if (e != 0 || !dev) {
        TC_LOG_ERROR("ERROR: sensor_open failed, err = %d (%s)", e, strerror(-e));
        return 0;
    }
    struct sensor_t const* list = nullptr;
    int n = reinterpret_cast<const sensors_module_t*>(module)->get_sensors_list(
        const_cast<sensors_module_t*>(reinterpret_cast<const sensors_module_t*>(module)), &list);
    TC_LOG_INFO("Number of sensors = %d", n);
    int ok = 0, i;
    for (i = 0; list && i < n; ++i)
        if (list[i].type == type) break;
    if (!list || i >= n) {
        // No return here: the device opened above still has to be closed below.
        TC_LOG_ERROR("ERROR: sensor type %d not found", type);
    } else {
        e = dev->activate(dev, list[i].handle, 0);
        if (e != 0) {
            TC_LOG_ERROR("ERROR: deactivate sensor of handle %d failed, err = %d (%s)", list[i].handle, e, strerror(-e));
        } else {
            TC_LOG_INFO("Successfully disabled sensor type = %d", type);
            ok = 1;
        }
    }
    e = sensors_close(dev);
    if (e != 0) {
        TC_LOG_ERROR("ERROR: sensor_close fail, err = %d (%s)", e, strerror(-e));
        ok = 0;
    }
    return ok;
}
