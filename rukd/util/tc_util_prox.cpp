// Proximity chips CT406 (directly or behind the hub) and CT405, with their ambient-light reading.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <devio/devio.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"
#include "tc_util_prox.h"

namespace {

// State kept for one chip. c stays at its 0xFF marks until a ready function finds the chip; for a
// CT406 behind the hub it then holds the hub's own bus and address, not the chip's. on is the
// software's record of proximity mode, which queryL goes by instead of reading the enable
// register. irq_path starts as a bare attribute name and becomes a full path once irq_found is 1.
struct ProxModule {
    TC_UTIL_CHIP_T c = {0xFF, 0xFF};
    uint8_t on = 0;
    uint8_t pulse = 4;
    char irq_path[TC_UTIL_SENSOR_HUB_PATH_LEN] = "wakeirq";
    uint8_t irq_found = 0;
};

ProxModule g405, g406;
// Cached record of the chip in use. Its four pointers are null until a probe succeeds, which is
// how TC_UTIL_PROX_probe_ops knows that it still has to search.
TC_UTIL_PROX_OPS_T gOps;

// Byte i of a table goes to register 0xA0 + i. Light and proximity tables fill the same sixteen
// registers, so loading a light table overwrites the proximity setup, including the enable byte
// 0x27 that on checks for.
const uint8_t kCt405Light[16] = {0x03, 0xEE, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x24};
const uint8_t kCt405Prox[16] = {0x27, 0xEE, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x24};
const uint8_t kCt406Light[16] = {0x03, 0xEE, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x20};
const uint8_t kCt406Prox[16] = {0x27, 0xEE, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x20};

// Evaluates expr with the sensor bus lock held and yields its value. The functions passed in may
// return early at any point, because the unlock sits out here and not in their bodies. The lock is
// recursive, so the hub calls made inside expr can take it again.
#define LOCKED(expr)                 \
    ({                               \
        int _r;                      \
        TC_UTIL_SENSOR_BUS_LOCK();   \
        _r = (expr);                 \
        TC_UTIL_SENSOR_BUS_UNLOCK(); \
        _r;                          \
    })

// Returns 1 on success, the opposite of TC_UTIL_CHIP_write. The call result and the bus status
// must both be 0; status is preset to 1 so that a call which never fills it in counts as failed.
int wr(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t v, int* status) {
    const uint8_t d[2] = {reg, v};
    *status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write(c->bus, c->address, 2, d, status);
    return r == 0 && *status == 0;
}

int rd(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t* v, int* status) {
    *status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write_read(c->bus, c->address, 1, &reg, 1, v, status);
    return r == 0 && *status == 0;
}

// Makes the CT406 reachable and returns 1. The first success caches the bus and address; later
// calls skip the search but still renew the hub's bypass. Callers hold the bus lock, since the
// bypass must stay in place for the register traffic that follows.
int ready406(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (g406.c.bus == 0xFF || g406.c.address == 0xFF) {
        uint8_t bus;
        uint16_t addr;
        // With a hub, bus and addr come from the hub itself. Register traffic is then sent to the
        // hub's address, and bypass mode with slave 0x39 carries it to the chip. Without a hub,
        // the chip's own driver link supplies both.
        if (TC_UTIL_SENSOR_HUB_probe(&bus, &addr)) {
            if (!TC_UTIL_SENSOR_HUB_set_bypass(0x39)) {
                TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to set sensor hub to bypass mode");
                return 0;
            }
        } else {
            int b = -1;
            if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/ct406", &b, &addr, nullptr, nullptr) != 1) {
                TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to probe CT406");
                return 0;
            }
            bus = static_cast<uint8_t>(b);
        }
        // Stored only after the bypass or the link search has succeeded, so a failed attempt
        // leaves the 0xFF marks and the next call searches again.
        g406.c.bus = bus;
        g406.c.address = addr;
        uint8_t pulse;
        // The property is optional. Without it pulse keeps its default of 4, which equals entry 14
        // of kCt406Prox, so the table is then written unchanged.
        if (TC_UTIL_DT_read_i2c_property(bus, addr, "ct406_prox_pulse_count", &pulse, 1)) {
            g406.pulse = pulse;
            TC_LOG_INFO("pulse count retrieved from devtree = 0x%02x", pulse);
        }
        return 1;
    }
    // The hub takes one bypass slave at a time, so the target is set again on each use in case
    // another chip was selected since the last one.
    if (TC_UTIL_SENSOR_HUB_is_present() && !TC_UTIL_SENSOR_HUB_set_bypass(0x39)) {
        TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to reset sensor hub");
        return 0;
    }
    return 1;
}

// Same contract as ready406 but without a hub route: once the link is found there is nothing to
// renew, and later calls return at once.
int ready405(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (g405.c.bus != 0xFF && g405.c.address != 0xFF) return 1;
    int b = -1;
    uint16_t addr = 0;
    if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/ct405", &b, &addr, nullptr, nullptr) != 1) {
        TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to probe CT405");
        return 0;
    }
    g405.c.bus = static_cast<uint8_t>(b);
    g405.c.address = addr;
    return 1;
}

// The chip is disabled before its interrupt is cleared, so that a measurement still running does
// not raise it again after the clear. The on flag drops only when both writes went through.
int off(ProxModule* m, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int st;
    if (!wr(&m->c, 0xA0, 0x01, &st)) {
        TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to disable proximity sensor, i2c_status = %d", st);
        return 0;
    }
    if (!wr(&m->c, 0xE7, 0x00, &st)) {
        TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to clear interrupt, i2c_status = %d", st);
        return 0;
    }
    TC_LOG_INFO("Success to diable prox");
    m->on = 0;
    return 1;
}

// Loads the proximity table and checks that the enable register took it. Each attempt waits 500
// ms, so five attempts hold the bus lock for at least 2.5 seconds. Returns 1 on success; setL
// turns that into the 0 its callers expect.
int on(ProxModule* m, int is406, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!(is406 ? ready406(err) : ready405(err))) {
        TC_LOG_ERROR(is406 ? "ERROR: Failed to probe TAO ct406" : "ERROR: Failed to probe TAO ct405");
        return 0;
    }
    int st;
    if (is406) {
        uint8_t v = 0;
        // A failed read of this register is logged and the set-up goes on, whereas a failed write
        // to it ends the call.
        if (!rd(&m->c, 0x1B, &v, &st)) {
            TC_LOG_ERROR("ERROR: wakeable reg read failed");
        } else {
            TC_LOG_INFO("wakeable reg data: 0x%x", v);
            if (v != 2) {
                // Sets bit 1 and keeps the others: 0x05 becomes 0x07. A register that already
                // reads exactly 2 is left alone.
                if (!wr(&m->c, 0x1B, static_cast<uint8_t>(v | 2), &st)) {
                    TC_CMN_DRV_ERR_STR_set(err, "ERROR: wakeable reg read failed, err = %d, status = %d", 0, st);
                    return 0;
                }
                TC_LOG_INFO("Prox sensor is enabled in the weakable sensor hub weakable reg");
            }
        }
    }
    uint8_t table[16];
    // Works on a copy because the tables are const and the CT406 pulse count has to be patched in.
    memcpy(table, is406 ? kCt406Prox : kCt405Prox, 16);
    if (is406) table[14] = m->pulse;
    int wroteAll = 0;
    for (int retry = 0; retry < 5; ++retry) {
        // Starts afresh on each attempt, so after the loop it describes the last attempt alone.
        wroteAll = 1;
        for (int i = 0; i < 16; ++i) {
            if (!wr(&m->c, static_cast<uint8_t>(0xA0 + i), table[i], &st)) {
                TC_LOG_ERROR("ERROR: Failed to set Prox register 0x%x", 0xA0 + i);
                wroteAll = 0;
                break;
            }
        }
        TC_UTIL_sleep_ms(500);
        uint8_t v = 0;
        if (!rd(&m->c, 0xA0, &v, &st)) {
            TC_CMN_DRV_ERR_STR_set(err, "ERROR: Fail to check Enable Prox register 0xA0, i2c_status = %d", st);
            return 0;
        }
        // Bits outside 0x27 are ignored: 0x37 is accepted, 0x07 leads to another attempt.
        if ((v & 0x27) == 0x27) {
            TC_LOG_INFO("Successful enabled: retry = %d, read_data 0x%02x", retry, v);
            break;
        }
        TC_LOG_INFO("retry = %d for enable, read_data 0x%02x", retry, v);
    }
    // The enable register is written first, so it can read back correctly although a later write
    // failed. This check catches that case: a failure at 0xA5 may still leave 0x27 in 0xA0.
    if (!wroteAll) return 0;
    if (is406 && !wr(&m->c, 0xBE, 0x00, &st)) {
        TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to set CT406 Prox Offset Reg, i2c_status = %d", st);
        return 0;
    }
    TC_LOG_INFO(is406 ? "Successfully enable CT406 PROX sensor" : "Successfully enable CT405 PROX sensor");
    m->on = 1;
    TC_LOG_INFO(" set action is done");
    return 1;
}

// A non-zero action switches proximity on, zero switches it off. Turns the 1-on-success of on and
// off into 0 on success, 1 on failure.
int setL(ProxModule* m, int is406, int action, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int ok = action ? on(m, is406, err) : off(m, err);
    if (ok) return 0;
    TC_CMN_DRV_ERR_STR_set(err, "Proximity sensor set action %d failed.", action);
    TC_CMN_DRV_ERR_STR_set(err, "Can't set proximity sensor with action: %d", action);
    return 1;
}
int set406(int a, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(setL(&g406, 1, a, err)); }
int set405(int a, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(setL(&g405, 0, a, err)); }

// Returns 0 on success. A chip that is switched off is also a success: state becomes 0 and value
// is left untouched, so callers must look at state before using value.
int queryL(ProxModule* m, int is406, uint8_t* state, int32_t* value, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!(is406 ? ready406(err) : ready405(err))) {
        TC_CMN_DRV_ERR_STR_set(err, is406 ? "Failed to probe CT406" : "Failed to probe CT405");
        return 1;
    }
    if (!m->on) {
        *state = 0;
        TC_LOG_INFO("promitiy sensor is off, no need to get distance");
        return 0;
    }
    uint8_t lo = 0, hi = 0;
    int st;
    // Low byte first, then high byte: 0x34 and 0x01 combine to 0x0134, or 308. The second read is
    // skipped when the first fails, so st belongs to the read that failed.
    if (!rd(&m->c, 0x98, &lo, &st) || !rd(&m->c, 0x99, &hi, &st)) {
        TC_CMN_DRV_ERR_STR_set(err,
                               is406 ? "Fail to query prox data,TC_UTIL_PROX_ct406_i2c_bus i2c_status = %d"
                                     : "Fail to query prox data,TC_UTIL_PROX_ct405_i2c_bus i2c_status = %d",
                               st);
        TC_CMN_DRV_ERR_STR_set(err, "Can't get proximity sensor distance");
        return 1;
    }
    *state = 1;
    *value = lo | hi << 8;
    return 0;
}
int query406(uint8_t* s, int32_t* v, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(queryL(&g406, 1, s, v, err)); }
int query405(uint8_t* s, int32_t* v, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(queryL(&g405, 0, s, v, err)); }

// Reads the level of the interrupt line; 0 on success. The file is located once and cached in
// g406, but opened anew on each call so that the read starts at the beginning and gets the present
// level.
int intLineL(uint8_t* level, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!g406.irq_found) {
        int b;
        uint16_t a;
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/msp430", &b, &a, nullptr, nullptr) == 1 ||
            TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/stm401", &b, &a, nullptr, nullptr) == 1) {
            if (!TC_UTIL_SENSOR_HUB_disable_driver()) {
                TC_CMN_DRV_ERR_STR_set(err, "Failed to disable sensor hub driver");
            } else if (TC_UTIL_SENSOR_HUB_find_gpio_path(static_cast<uint8_t>(b), a, g406.irq_path)) {
                TC_LOG_INFO("wakeirq probe success = %s", g406.irq_path);
                g406.irq_found = 1;
            } else {
                TC_CMN_DRV_ERR_STR_set(err, "Failed to probe wakeirq");
            }
        } else if (!ready406(err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to probe CT405/CT406");
        } else {
            char path[TC_UTIL_SENSOR_HUB_PATH_LEN];
            int n = snprintf(path, sizeof path, "/sys/bus/i2c/drivers/ct406/%d-%04X/ct406_irq/value", g406.c.bus,
                             g406.c.address);
            TC_LOG_INFO("ct406 irq path = %s", path);
            // Falls back to the generic GPIO file when the driver's own file is absent or its path
            // did not fit.
            if (n < 0 || static_cast<size_t>(n) >= sizeof path || devio_access(path, F_OK) != 0) {
                uint8_t gpio = 49;
                if (!TC_UTIL_DT_read_i2c_property(g406.c.bus, g406.c.address, "irq,gpio", &gpio, 1)) {
                    TC_LOG_INFO("No GPIO in DevTree, Use default");
                    // Sets the default again, so the result does not depend on what the failed
                    // lookup left in gpio.
                    gpio = 49;
                }
                snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
            }
            memcpy(g406.irq_path, path, sizeof path);
            TC_LOG_INFO("interrupt file = %s", g406.irq_path);
            g406.irq_found = 1;
        }
    }
    if (!g406.irq_found) return 1;
    int fd = devio_open(g406.irq_path, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Open %s returns %d(%s)", g406.irq_path, errno, strerror(errno));
        return 1;
    }
    char c[2] = {0, 0};
    ssize_t n = devio_read(fd, c, 2);
    // Saved before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (n <= 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Read error!  errno = %d (%s)", e, strerror(e));
        return 1;
    }
    TC_LOG_INFO("GPIO State = %c", c[0]);
    *level = c[0] == '0' ? 0 : 1;
    return 0;
}
int intLine406(uint8_t* level, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(intLineL(level, err)); }

// Unlike set and query, returns 1 on success. It takes over the registers that proximity mode
// uses, so a successful reading leaves proximity off until the next set.
int alsL(ProxModule* m, int is406, uint16_t* light, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!(is406 ? ready406(err) : ready405(err))) {
        TC_LOG_ERROR(is406 ? "ERROR: Failed to probe CT406" : "ERROR: Failed to probe CT405");
        return 0;
    }
    const uint8_t* table = is406 ? kCt406Light : kCt405Light;
    int st;
    for (int i = 0; i < 16; ++i) {
        if (!wr(&m->c, static_cast<uint8_t>(0xA0 + i), table[i], &st)) {
            TC_LOG_ERROR("ERROR: Failed to set ALS register 0x%x", 0xA0 + i);
            return 0;
        }
    }
    TC_LOG_INFO("Successfully enable ALS sensor");
    // Gives the chip time to finish a measurement before the data registers are read.
    TC_UTIL_sleep_ms(150);
    uint8_t lo = 0, hi = 0;
    // Low byte first: 0xF0 and 0x02 give 0x02F0, or 752. light is written only when both reads
    // succeed.
    int ok = rd(&m->c, 0x94, &lo, &st) && rd(&m->c, 0x95, &hi, &st);
    if (ok) *light = static_cast<uint16_t>(lo | hi << 8);
    else TC_LOG_ERROR("ERROR: Fail to read ALS data, i2c_status = %d", st);
    // Runs after a failed read as well, so the chip is not left enabled. Its result does not
    // change ok: a good reading stays good.
    off(m, err);
    return ok;
}
int als406(uint16_t* l, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(alsL(&g406, 1, l, err)); }
int als405(uint16_t* l, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(alsL(&g405, 0, l, err)); }

}  // namespace

int TC_UTIL_PROX_CT406_probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!LOCKED(ready406(err))) return 0;
    gOps = {set406, query406, intLine406, als406};
    return 1;
}

int TC_UTIL_PROX_CT405_probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!LOCKED(ready405(err))) return 0;
    // The CT405 has no interrupt line reader, so callers must test read_int_line for null before
    // calling it.
    gOps = {set405, query405, nullptr, als405};
    return 1;
}

// Returns 1 when a chip is known and copies its record to ops, which may be null if only the
// answer matters. The search runs only while the record is empty, and a failed search is repeated
// on the next call.
int TC_UTIL_PROX_probe_ops(TC_UTIL_PROX_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int found;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!gOps.set && !gOps.query && !gOps.read_int_line && !gOps.read_als) {
        // The CT406 is tried first and the CT405 only if that fails. Both take the bus lock again,
        // which works because it is recursive. Errors are dropped, as a missing chip is an
        // expected outcome here.
        if (!TC_UTIL_PROX_CT406_probe(nullptr)) TC_UTIL_PROX_CT405_probe(nullptr);
    }
    found = gOps.set || gOps.query || gOps.read_int_line || gOps.read_als;
    if (found && ops) *ops = gOps;
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return found;
}
