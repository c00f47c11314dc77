// Gyroscope chip modules (ICM20645, L3G4200D, LSM330D, MPU6050, MPU6515) and their selector.
// Flags are the gyroscope's own, apart from the accelerometer modules of the same parts.
#include <stdio.h>
#include <string.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"
#include "tc_util_gyro.h"
#include "tc_util_invensense.h"

namespace {

// State kept for one chip type. init is set once setup has succeeded and is not cleared again
// here, so later probes skip the hardware setup. busy is raised during a self test and makes the
// ready checks of the ICM20645 and MPU6515 skip the sensor hub bypass. rev_flag is used by the
// MPU6050 alone, to choose its configuration value.
struct GyroModule {
    TC_UTIL_CHIP_T c = TC_UTIL_CHIP_INIT;
    uint8_t init = 0;
    uint8_t busy = 0;
    int rev_flag = 0;
};

GyroModule gIcm, gL3g, gLsm, gMpu50, gMpu15;
// Operations of the chip that was found. A successful probe overwrites the whole table, and once
// any entry is set TC_UTIL_GYRO_probe_ops stops looking.
TC_UTIL_GYRO_OPS_T gOps;

// Evaluates expr with the sensor bus locked and yields its int result, using the GNU statement
// expression. A return inside expr would leave without unlocking, so work with several exits sits
// in separate functions ending in L, which expect the lock to be held.
#define LOCKED(expr)                 \
    ({                               \
        int _r;                      \
        TC_UTIL_SENSOR_BUS_LOCK();   \
        _r = (expr);                 \
        TC_UTIL_SENSOR_BUS_UNLOCK(); \
        _r;                          \
    })

// A write whose failure text names the step ("%d" for the driver's return and status).
int stepWrite(const TC_UTIL_CHIP_T* c, const uint8_t* d, uint16_t n, const char* fmt, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Starts as a failure, so a driver call that leaves status unwritten is not taken for success.
    int status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write(c->bus, c->address, n, d, &status);
    if (r || status) {
        char text[128];
        // fmt must take exactly two ints, the driver's return first and the status second. The
        // finished text is then passed through "%s" so that it is not read as a format again.
        snprintf(text, sizeof text, fmt, r, status);
        TC_CMN_DRV_ERR_STR_set(err, "%s", text);
        return 1;
    }
    return 0;
}

// Writes one register: the register byte goes out first, then its value, in a single transfer.
int stepWrite2(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t v, const char* fmt, TC_CMN_DRV_ERR_STR_SLOT* err) {
    const uint8_t d[2] = {reg, v};
    return stepWrite(c, d, 2, fmt, err);
}

// Shared by the setup code of several chips, so a text names the step in the sequence and the chip
// is known only from the log lines around it.
const char kCtrl[] = "Failed to reset ctrl regs, err = %d, status = %d";
const char kFifo[] = "Failed to reset fifo ctrl reg, err = %d, status = %d";
const char kIntrCfg[] = "Failed to reset intr cfg reg, err = %d, status = %d";
const char kIntrThresh[] = "Failed to reset intr thresh regs, err = %d, status = %d";
const char kSelfTestMode[] = "Fail to set self_test mode, err = %d, status = %d";

// Fetches the six bytes of all three axes in one transfer starting at reg. On failure d must not
// be used, and the callers return before deliver.
int readRaw(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t* d, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write_read(c->bus, c->address, 1, &reg, 6, d, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "I2c read failed, err = %d, status = %d", r, status);
        return 1;
    }
    return 0;
}

// Turns six raw bytes into three signed axis values and stores them. The bytes 01 2C give 0x012C =
// 300 with hi_first set, and 0x2C01 = 11265 without it. The cast to 16 bits restores the sign, so
// FF 38 with hi_first is -200. With scaled set, 300 is stored as 21, while the log line still
// shows the unscaled value.
void deliver(const uint8_t* d, int hi_first, int scaled, int dump, int16_t* x, int16_t* y, int16_t* z) {
    int16_t raw[3];
    for (int a = 0; a < 3; ++a)
        raw[a] = static_cast<int16_t>(hi_first ? (d[2 * a] << 8 | d[2 * a + 1]) : (d[2 * a + 1] << 8 | d[2 * a]));
    if (dump) {
        TC_LOG_INFO("read data dump");
        TC_ENGINE_hex_dump(d, 6);
    }
    TC_LOG_INFO("x=%x, y=%x, z=%x,", raw[0], raw[1], raw[2]);
    int16_t* out[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) *out[a] = scaled ? TC_UTIL_GYRO_scale_070(raw[a]) : raw[a];
}

// Only the low five bits of the first three bytes are used, so 0xE5 gives code 5; the fourth byte
// is just dumped. The y result is negated, unlike x and z. Returns 0 so that callers can pass the
// result straight on.
int trim(const uint8_t b[4], int16_t* x, int16_t* y, int16_t* z) {
    TC_LOG_INFO("self test registers =");
    TC_ENGINE_hex_dump(b, 4);
    uint8_t cx = b[0] & 0x1F, cy = b[1] & 0x1F, cz = b[2] & 0x1F;
    TC_LOG_INFO("xatest = %d, yatest = %d, zatest = %d", cx, cy, cz);
    *x = TC_UTIL_gyro_trim(cx);
    *y = static_cast<int16_t>(-TC_UTIL_gyro_trim(cy));
    *z = TC_UTIL_gyro_trim(cz);
    return 0;
}

// Passes only when all three axis ratios are above 0.5; exactly 0.5 fails. ratio_log must hold
// three floating-point conversions, because it is used directly as the log format.
int evaluate(const char* ratio_log, const int32_t normal[3], const int32_t st[3], const uint32_t otp[3],
             TC_CMN_DRV_ERR_STR_SLOT* err) {
    double ratio[3];
    TC_UTIL_INVENSENSE_ratios(normal, st, otp, ratio);
    TC_LOG_INFO("normal mode output: %d, %d, %d", normal[0], normal[1], normal[2]);
    TC_LOG_INFO("self test mode output: %d, %d, %d", st[0], st[1], st[2]);
    TC_LOG_INFO("delta output: %d, %d, %d", st[0] - normal[0], st[1] - normal[1], st[2] - normal[2]);
    TC_LOG_INFO("ST_OTP: %d, %d, %d", otp[0], otp[1], otp[2]);
    TC_LOG_INFO(ratio_log, ratio[0], ratio[1], ratio[2]);
    for (double r : ratio) {
        // Written as a negated comparison so that a NaN ratio fails as well; r <= 0.5 would let it
        // through.
        if (!(r > 0.5)) {
            TC_CMN_DRV_ERR_STR_set(err, "GYRO Self Test evaluation failed");
            return 1;
        }
    }
    return 0;
}

// ---- ICM20645 ----

int icmReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    // The order matters: an uninitialized chip never reaches the hub, and the bypass is requested
    // only when a hub is present and no self test is running.
    int ok = gIcm.init && (!TC_UTIL_SENSOR_HUB_is_present() || gIcm.busy || TC_UTIL_SENSOR_HUB_set_bypass(0x68));
    if (!ok) TC_CMN_DRV_ERR_STR_set(err, "ICM20645 not initialized");
    // The register helpers take no bus or address, so this module's link is handed to them after
    // each successful check, before the caller's first access.
    if (ok) TC_UTIL_ICM20645_set_i2c(gIcm.c.bus, gIcm.c.address);
    return ok;
}

int icmQueryL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t d[6];
    if (TC_UTIL_ICM20645_read_reg(0x00, 0xB3, 6, d, err)) return 1;
    // High byte first, stored unscaled and without the hex dump that the other chips' queries log.
    deliver(d, 1, 0, 0, x, y, z);
    return 0;
}
int icmQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmQueryL(x, y, z, err)); }
// The requested state is ignored: the call writes no enable bit and reports only whether the chip
// is ready.
int icmSetState(int, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmReady(err) ? 0 : 1); }

int icmSetSelfTestL(int setting, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    // Any nonzero setting selects 0x38; zero writes 0x00.
    const uint8_t d[2] = {0x82, static_cast<uint8_t>(setting ? 0x38 : 0x00)};
    return TC_UTIL_ICM20645_write_reg(0x20, 2, d, err);
}
int icmSetSelfTest(int s, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmSetSelfTestL(s, err)); }

int icmTrimL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_ICM20645_read_reg(0x10, 0x82, 4, b, err)) return 1;
    return trim(b, x, y, z);
}
int icmTrim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmTrimL(x, y, z, err)); }

int icmSelfTestL(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t a = 0, b = 0;
    // Both values are read before busy is raised, because the capture needs them. A failed read
    // returns here, so busy is still cleared on every path that sets it.
    if (TC_UTIL_ICM20645_read_reg(0x00, 0x85, 1, &a, err) || TC_UTIL_ICM20645_read_reg(0x20, 0x81, 1, &b, err))
        return 1;
    gIcm.busy = 1;
    int32_t normal[3], st[3];
    uint32_t otp[3];
    const TC_UTIL_ICM20645_ST_T t = {0, 0x81, {{0x80, 0x0A}, {0x81, 0x01}, {0x82, 0x03}}, {0x82, 0x3B}, {0x82, 0x03}, 1,
                                     0x82};
    int r = TC_UTIL_ICM20645_self_test_capture(&t, a, b, normal, st, otp, err);
    // The arrays are evaluated only after a successful capture; before that they hold no defined
    // values.
    if (!r) r = evaluate("GYRO ratio: %f, %f, %f", normal, st, otp, err);
    gIcm.busy = 0;
    return r;
}
int icmSelfTest(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmSelfTestL(err)); }

// Returns 1 when the chip is usable. A repeated call skips the open but installs the table again,
// and a failed open leaves init at 0, so the next probe retries.
int icmProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gIcm.init) {
        const uint8_t odr[2] = {0x81, 0x17};
        gIcm.init = TC_UTIL_ICM20645_open(&gIcm.c, odr, err);
    }
    if (!gIcm.init) return 0;
    gOps = {icmQuery, icmSetState, icmSetSelfTest, icmTrim, icmSelfTest};
    return 1;
}

// ---- L3G4200D and LSM330D (ST parts, output x 0.07) ----

int l3gReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gL3g.init) TC_CMN_DRV_ERR_STR_set(err, "Gyroscope not initialized");
    return gL3g.init;
}

// Changes only bit 0x08 and keeps the others, which is why the register is read first: 0x87
// becomes 0x8F when switched on, and 0x8F becomes 0x87 when switched off. A failed read returns
// before anything is written.
int stSetState(const TC_UTIL_CHIP_T* c, uint8_t reg, int state, TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t v = 0;
    int status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write_read(c->bus, c->address, 1, &reg, 1, &v, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "Fail to read ctrl reg, err = %d, status = %d", r, status);
        return 1;
    }
    uint8_t n = state ? static_cast<uint8_t>(v | 0x08) : static_cast<uint8_t>(v & ~0x08);
    TC_LOG_INFO("orig value = %x, set value = %x", v, n);
    return stepWrite2(c, reg, n, "Fail to set state, err = %d, status = %d", err);
}

// Indexed by the self-test setting 0, 1 or 2; callers map any other number to 0. Entry 0 is the
// value that the reset sequences write to the same register, so it also ends a self test.
const uint8_t kStSelfTest[3] = {0x20, 0x22, 0x26};

int l3gQueryL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!l3gReady(err)) return 1;
    uint8_t d[6];
    if (readRaw(&gL3g.c, 0xA8, d, err)) return 1;
    // Low byte first, scaled by 0.07 and dumped to the log.
    deliver(d, 0, 1, 1, x, y, z);
    return 0;
}
int l3gQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(l3gQueryL(x, y, z, err)); }
int l3gSetState(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(l3gReady(err) ? stSetState(&gL3g.c, 0x20, s, err) : 1);
}
int l3gSetSelfTestL(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!l3gReady(err)) return 1;
    // Rewrites five registers in one burst, with the reset values around the one byte that
    // changes. The range check keeps the index inside the table, so -1 or 3 acts like 0.
    const uint8_t d[6] = {0xA0, 0x8F, 0x00, 0x30, kStSelfTest[s < 0 || s > 2 ? 0 : s], 0x00};
    return stepWrite(&gL3g.c, d, 6, kSelfTestMode, err);
}
int l3gSetSelfTest(int s, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(l3gSetSelfTestL(s, err)); }

int l3gProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gL3g.init) {
        int bus = -1;
        uint16_t addr = 0;
        // Exactly 1 counts as found; any other result ends the probe with nothing written to the
        // chip.
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/l3g4200d", &bus, &addr, nullptr, nullptr) != 1) return 0;
        TC_LOG_INFO("Found L3G4200D");
        gL3g.c.bus = static_cast<uint8_t>(bus);
        gL3g.c.address = addr;
        // A HAL that cannot be disabled is logged only; the probe carries on.
        if (!TC_UTIL_SENSORS_HAL_disable_sensor(TC_UTIL_SENSOR_TYPE_GYROSCOPE))
            TC_LOG_ERROR("ERROR: Failed to disable HAL for L3G4200D");
        TC_LOG_INFO("Resetting L3G4200D");
        const uint8_t ctrl[7] = {0xA0, 0x8F, 0x00, 0x30, 0x20, 0x00, 0x00};
        const uint8_t thresh[8] = {0xB2, 0, 0, 0, 0, 0, 0, 0};
        // The chain stops at the first failing write, whose text stays in err. init remains 0, so
        // the next probe starts over from the link lookup.
        if (stepWrite(&gL3g.c, ctrl, 7, kCtrl, err) || stepWrite2(&gL3g.c, 0x2E, 0x00, kFifo, err) ||
            stepWrite2(&gL3g.c, 0x30, 0x00, kIntrCfg, err) || stepWrite(&gL3g.c, thresh, 8, kIntrThresh, err))
            return 0;
        TC_LOG_INFO("Successfully init L3G4200D ic");
        gL3g.init = 1;
    }
    // The trim and self-test entries are null for this chip, so users of the table must test them
    // before calling.
    gOps = {l3gQuery, l3gSetState, l3gSetSelfTest, nullptr, nullptr};
    return 1;
}

int lsmReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gLsm.init) {
        TC_CMN_DRV_ERR_STR_set(err, "Gyroscope not initialized");
        return 0;
    }
    if (!TC_UTIL_SENSOR_HUB_set_bypass(0x6A)) return 1;
    // A pending flag makes the registers be written again before the chip is used. It is cleared
    // only after a successful reset, so a failed one is tried again on the next call.
    if (TC_UTIL_SENSOR_HUB_get_reset_flag() & TC_UTIL_SENSOR_RESET_GYRO) {
        TC_LOG_INFO("Need to reset gyro");
        if (TC_UTIL_GYRO_LSM330D_reset(err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Gyroscope not initialized");
            return 0;
        }
        TC_UTIL_SENSOR_HUB_clear_reset_flag(TC_UTIL_SENSOR_RESET_GYRO);
    }
    return 1;
}

int lsmQueryL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lsmReady(err)) return 1;
    uint8_t d[6];
    // Reads registers 0xA8 to 0xAD one by one instead of in a burst. An error on any of them
    // returns before deliver, leaving x, y and z untouched.
    for (int k = 0; k < 6; ++k) {
        uint8_t reg = static_cast<uint8_t>(0xA8 + k);
        int status = 1;
        int r = TC_CMN_DRV_RDWR_I2C_write_read(gLsm.c.bus, gLsm.c.address, 1, &reg, 1, &d[k], &status);
        if (r || status) {
            TC_CMN_DRV_ERR_STR_set(err, "I2c read failed, err = %d, status = %d", r, status);
            return 1;
        }
    }
    deliver(d, 0, 1, 1, x, y, z);
    return 0;
}
int lsmQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lsmQueryL(x, y, z, err)); }
int lsmSetState(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(lsmReady(err) ? stSetState(&gLsm.c, 0xA0, s, err) : 1);
}
int lsmSetSelfTest(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Touches the single self-test register, unlike the L3G4200D version, which rewrites its
    // neighbours too.
    return LOCKED(lsmReady(err) ? stepWrite2(&gLsm.c, 0xA3, kStSelfTest[s < 0 || s > 2 ? 0 : s], kSelfTestMode, err)
                                : 1);
}

int lsmProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gLsm.init) {
        TC_LOG_INFO("Probing LSM330D through sensor hub");
        uint8_t bus;
        uint16_t addr;
        if (!TC_UTIL_SENSOR_HUB_probe_msp430(&bus, &addr)) return 0;
        // Stored before the reset, which writes through gLsm.c; the bypass must also be on by
        // then. init is raised last, so a failure on the way leaves the chip unprobed.
        gLsm.c.bus = bus;
        gLsm.c.address = addr;
        if (!TC_UTIL_SENSOR_HUB_set_bypass(0x6A)) {
            TC_LOG_ERROR("ERROR: Failed to set sensor hub bypass mode");
            return 0;
        }
        if (TC_UTIL_GYRO_LSM330D_reset(err)) return 0;
        gLsm.init = 1;
    }
    gOps = {lsmQuery, lsmSetState, lsmSetSelfTest, nullptr, nullptr};
    return 1;
}

// ---- MPU6050 ----

int mpu50Ready(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu50.init) TC_CMN_DRV_ERR_STR_set(err, "Gyroscope not initialized");
    return gMpu50.init;
}

int mpu50QueryL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    uint8_t d[6];
    if (readRaw(&gMpu50.c, 0xC3, d, err)) return 1;
    // High byte first and unscaled, but dumped to the log.
    deliver(d, 1, 0, 1, x, y, z);
    return 0;
}
int mpu50Query(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu50QueryL(x, y, z, err));
}
// Shared by both MPU chips once their ready check has passed. It writes no register and ignores
// the requested state.
int invSetState(int, TC_CMN_DRV_ERR_STR_SLOT*) {
    TC_LOG_INFO(" Enable disable success ");
    return 0;
}
int mpu50SetState(int s, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu50Ready(err) ? invSetState(s, err) : 1); }
int mpu50SetSelfTestL(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    // Self test adds the top three bits to the normal value of this revision: 0x18 becomes 0xF8,
    // and 0x00 becomes 0xE0. Switching it off restores the value the probe wrote.
    uint8_t v = s ? (gMpu50.rev_flag ? 0xE0 : 0xF8) : (gMpu50.rev_flag ? 0x00 : 0x18);
    return stepWrite2(&gMpu50.c, 0x1B, v, kSelfTestMode, err);
}
int mpu50SetSelfTest(int s, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu50SetSelfTestL(s, err)); }
int mpu50TrimL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_CHIP_read(&gMpu50.c, 0x8D, 4, b, err)) return 1;
    return trim(b, x, y, z);
}
int mpu50Trim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu50TrimL(x, y, z, err));
}

int mpu50Probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu50.init) {
        if (!TC_UTIL_MPU6050_read_whoami()) return 0;
        int bus = -1;
        uint16_t addr = 0;
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/mpu6050", &bus, &addr, nullptr, nullptr) != 1) return 0;
        TC_LOG_INFO("Found MPU6050");
        gMpu50.c.bus = static_cast<uint8_t>(bus);
        gMpu50.c.address = addr;
        // Must come before the register writes below, because rev_flag decides whether 0x1B is set
        // to 0x00 or 0x18.
        if (!TC_UTIL_MPU6050_read_revision(gMpu50.c.bus, gMpu50.c.address, &gMpu50.rev_flag, err)) return 0;
        TC_LOG_INFO("Resetting MPU6050");
        const uint8_t pm[3] = {0xEB, 0x00, 0x00};
        if (stepWrite(&gMpu50.c, pm, 3, kCtrl, err) || stepWrite2(&gMpu50.c, 0x1A, 0x01, kFifo, err) ||
            stepWrite2(&gMpu50.c, 0x1B, gMpu50.rev_flag ? 0x00 : 0x18, kIntrCfg, err) ||
            stepWrite2(&gMpu50.c, 0x19, 0x0A, kIntrThresh, err))
            return 0;
        TC_LOG_INFO("Successfully init MPU6050 ic");
        gMpu50.init = 1;
    }
    // Has a trim entry but no self test, so the last pointer stays null.
    gOps = {mpu50Query, mpu50SetState, mpu50SetSelfTest, mpu50Trim, nullptr};
    return 1;
}

// ---- MPU6515 ----

int mpu15Ready(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu15.init) {
        TC_CMN_DRV_ERR_STR_set(err, "MPU6515 not initialized");
        return 0;
    }
    // Without a hub, or while a self test runs, the chip is ready as it stands and the steps below
    // are skipped.
    if (!TC_UTIL_SENSOR_HUB_is_present() || gMpu15.busy) return 1;
    if (!TC_UTIL_SENSOR_HUB_set_bypass(0x68)) {
        TC_CMN_DRV_ERR_STR_set(err, "MPU6515 not initialized");
        return 0;
    }
    if (!TC_UTIL_MPU6515_set_i2c(gMpu15.c.bus, gMpu15.c.address)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to set MPU6515 i2c info");
        return 0;
    }
    // With a hub present these registers are rewritten on every ready check, not just at probe
    // time. The 50 ms pause below is therefore part of each access on such a device.
    const uint8_t pm[3] = {0xEB, 0x00, 0x00};
    if (TC_UTIL_MPU6515_write_reg(3, pm, err)) {
        TC_CMN_DRV_ERR_STR_set(err, "Reset PWR_MNGT_2 failed");
        return 0;
    }
    TC_LOG_INFO("Reset PWR_MNGT_2 done");
    TC_UTIL_sleep_ms(50);
    return 1;
}

int mpu15QueryL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    uint8_t d[6];
    if (readRaw(&gMpu15.c, 0xC3, d, err)) return 1;
    // Same byte order as the MPU6050: high byte first, no scaling.
    deliver(d, 1, 0, 1, x, y, z);
    return 0;
}
int mpu15Query(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15QueryL(x, y, z, err));
}
int mpu15SetState(int s, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu15Ready(err) ? invSetState(s, err) : 1); }
int mpu15SetSelfTest(int s, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Uses the same on and off values as an MPU6050 whose rev_flag is set.
    return LOCKED(mpu15Ready(err) ? stepWrite2(&gMpu15.c, 0x9B, s ? 0xE0 : 0x00, kSelfTestMode, err) : 1);
}
int mpu15TrimL(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_CHIP_read(&gMpu15.c, 0x8D, 4, b, err)) return 1;
    return trim(b, x, y, z);
}
int mpu15Trim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15TrimL(x, y, z, err));
}

int mpu15SelfTestL(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    // Needed here as well, because mpu15Ready returns early when there is no hub and has then not
    // passed on the bus and address.
    if (!TC_UTIL_MPU6515_set_i2c(gMpu15.c.bus, gMpu15.c.address)) {
        TC_CMN_DRV_ERR_STR_set(err, "MPU6515: got invalid i2c info: bus = 0x%02x, addr = 0x%04x", gMpu15.c.bus,
                               gMpu15.c.address);
        return 1;
    }
    // While set, mpu15Ready leaves out the bypass and the power register write. No return lies
    // between here and the line that clears it.
    gMpu15.busy = 1;
    int32_t normal[3], st[3];
    uint32_t otp[3];
    int r = TC_UTIL_MPU6515_self_test_capture(0, 0x80, normal, st, otp, err);
    if (!r) r = evaluate("GORY ratio: %f, %f, %f", normal, st, otp, err);
    gMpu15.busy = 0;
    return r;
}
int mpu15SelfTest(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu15SelfTestL(err)); }

int mpu15Probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu15.init) {
        uint8_t bus;
        uint16_t addr;
        // Two ways to find the chip: through the sensor hub, which then has to enter bypass mode,
        // or, when the hub probe fails, through the driver's sysfs link. A hub that is found but
        // refuses bypass ends the probe without trying the link.
        if (TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr)) {
            TC_LOG_INFO("Found MPU6515 using prob");
            if (!TC_UTIL_SENSOR_HUB_set_bypass(0x68)) {
                TC_LOG_ERROR("ERROR: Failed to set sensor hub to bypass mode");
                return 0;
            }
        } else {
            int b = -1;
            if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/mpu6515", &b, &addr, nullptr, nullptr) != 1) return 0;
            TC_LOG_INFO("Found MPU6515");
            bus = static_cast<uint8_t>(b);
        }
        // The reset below writes through gMpu15.c, so bus and address must be in place first; init
        // follows only when it succeeds.
        gMpu15.c.bus = bus;
        gMpu15.c.address = addr;
        if (TC_UTIL_GYRO_MPU6515_reset(err)) return 0;
        gMpu15.init = 1;
    }
    // Fills all five entries.
    gOps = {mpu15Query, mpu15SetState, mpu15SetSelfTest, mpu15Trim, mpu15SelfTest};
    return 1;
}

// True only when all five pointers are null, so a table with some entries missing still counts as
// filled.
int opsEmpty(const TC_UTIL_GYRO_OPS_T& o) {
    return !o.query_xyz && !o.set_state && !o.set_self_test && !o.fact_trim && !o.self_test;
}

}  // namespace

// Multiplies by 0.07 in 32-bit integer arithmetic, where 32767 * 7 cannot overflow. The division
// truncates toward zero: 1000 gives 70, -1000 gives -70, and 14 gives 0.
int16_t TC_UTIL_GYRO_scale_070(int16_t raw) { return static_cast<int16_t>(static_cast<int32_t>(raw) * 7 / 100); }

// Writes through gLsm.c, so bus and address must have been stored by a probe. It takes the bus
// lock itself, although lsmReady and lsmProbe call it with the lock already held; the lock
// therefore has to allow nesting. Returns 0 on success.
int TC_UTIL_GYRO_LSM330D_reset(TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("Resetting LSM330D");
    const uint8_t w[6][2] = {{0xA0, 0x8F}, {0xA1, 0x00}, {0xA2, 0x30}, {0xA3, 0x20}, {0xA4, 0x00}, {0xA5, 0x00}};
    int r = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    // After the first failure the remaining writes are skipped and r keeps the error to the end,
    // so the unlock is always reached.
    for (auto& p : w)
        if (!r) r = stepWrite(&gLsm.c, p, 2, kCtrl, err);
    if (!r) r = stepWrite2(&gLsm.c, 0xAE, 0x00, kFifo, err);
    TC_UTIL_SENSOR_BUS_UNLOCK();
    if (!r) TC_LOG_INFO("Successfully init LSM330D ic");
    return r;
}

// Needs gMpu15.c filled in, and nests inside the bus lock like the LSM330D reset. It leaves init
// alone; raising that is the probe's job.
int TC_UTIL_GYRO_MPU6515_reset(TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("Resetting MPU6515");
    const uint8_t pm[3] = {0xEB, 0x00, 0x00};
    int r;
    TC_UTIL_SENSOR_BUS_LOCK();
    // The || chain stops at the first failed write and reduces the result to 0 or 1.
    r = stepWrite(&gMpu15.c, pm, 3, kCtrl, err) || stepWrite2(&gMpu15.c, 0x9A, 0x01, kFifo, err) ||
        stepWrite2(&gMpu15.c, 0x9B, 0x00, kIntrCfg, err) || stepWrite2(&gMpu15.c, 0x99, 0x0A, kIntrThresh, err);
    TC_UTIL_SENSOR_BUS_UNLOCK();
    if (!r) TC_LOG_INFO("Successfully init MPU6515 ic");
    return r;
}

// The public probes only add the bus lock; each returns 1 after installing its chip's table and 0
// otherwise.
int TC_UTIL_GYRO_ICM20645_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmProbe(err)); }
int TC_UTIL_GYRO_L3G4200D_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(l3gProbe(err)); }
int TC_UTIL_GYRO_LSM330D_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lsmProbe(err)); }
int TC_UTIL_GYRO_MPU6050_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu50Probe(err)); }
int TC_UTIL_GYRO_MPU6515_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu15Probe(err)); }

// Returns 1 when a gyroscope is available and copies its table to ops, which may be null when only
// the answer matters. When nothing is found, ops is left as it was. The bus stays locked across
// the whole search, so two callers cannot probe at the same time; each probe takes the lock once
// more inside.
int TC_UTIL_GYRO_probe_ops(TC_UTIL_GYRO_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err) {
    static int (*const kProbes[])(TC_CMN_DRV_ERR_STR_SLOT*) = {TC_UTIL_GYRO_LSM330D_probe, TC_UTIL_GYRO_L3G4200D_probe,
                                                              TC_UTIL_GYRO_MPU6515_probe, TC_UTIL_GYRO_ICM20645_probe,
                                                              TC_UTIL_GYRO_MPU6050_probe};
    int found;
    TC_UTIL_SENSOR_BUS_LOCK();
    for (auto probe : kProbes) {
        // A table filled by an earlier call, or by a direct call to one of the probes, ends the
        // search before any hardware is touched. Otherwise the array order decides which chip
        // wins.
        if (!opsEmpty(gOps)) break;
        if (probe(err) == 1) break;
    }
    found = !opsEmpty(gOps);
    if (found && ops) *ops = gOps;
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return found;
}
