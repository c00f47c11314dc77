// Accelerometer chip modules (ICM20645, KXTF9, LIS3DH, LSM330D, MPU6050, MPU6515) and their
// selector. Every operation holds the sensor-bus mutex from its ready check to its last transfer.
#include <stdio.h>
#include <string.h>

#include <cutils/properties.h>

#include "../engine/tc_log.h"
#include "tc_util_accel.h"
#include "tc_util_invensense.h"

namespace {

// Drives six accelerometer chips behind one table of function pointers. A probe finds its chip,
// configures it, records bus, address and init in that chip's static record, and then publishes
// its functions in gOps, which TC_UTIL_ACCEL_probe_ops copies out to the caller. Table functions
// take the bus mutex and run a body that usually starts with the chip's ready check, so a
// successful probe has to come first. Locks nest, because the selector holds the mutex while
// probes take it again and samples pass locking query functions to the collector. The mutex must
// therefore let its owner re-enter.
struct AccelModule {
    TC_UTIL_CHIP_T c = TC_UTIL_CHIP_INIT;
    uint8_t init = 0;
    // Set for the length of a sample or self test on the ICM20645 and MPU6515. Their ready checks
    // then skip the hub bypass request, which was already made when the operation began.
    uint8_t busy = 0;
    // Passes over the data registers per query on the LSM330D and the InvenSense chips that use
    // invQuery. It starts at 2 so that the first query drops one reading, and falls to 1 once a
    // query succeeds; a failed query leaves it unchanged.
    uint8_t read_count = 2;
    // Used by the LSM330D: while set, a query skips the status poll and fetches all six data bytes
    // in one transfer.
    uint8_t sampling = 0;
    // Used by the MPU6515: while set, queries read the data registers without polling the status.
    // Nothing here clears it, so once set it holds for the life of the process.
    uint8_t fast_read = 0;
    // Address given to the hub when bypass is requested for the LSM330D. The probe picks 0x18 or
    // 0x19; it is separate from c.address, which comes from the hub probe.
    uint8_t slave = 0;
    // Filled in by the MPU6050 revision read. Nonzero selects 0x10 rather than 0x18 as the base
    // value of register 0x1C.
    int rev_flag = 0;
};

AccelModule gIcm, gKx, gLis, gLsm, gMpu50, gMpu15;
// The published table of the chosen chip, empty until a probe succeeds. There is one for all
// chips, so a later successful probe of another chip replaces it.
TC_UTIL_ACCEL_OPS_T gOps;
// Holds a placeholder until the interrupt line test finds the real path. gLsmIrqFound guards it,
// and the test returns before using the path while that flag is 0.
char gLsmIrqPath[TC_UTIL_SENSOR_HUB_PATH_LEN] = "gpio_irq";
uint8_t gLsmIrqFound;

// A GNU statement expression: the argument is evaluated after the lock is taken, and its value
// becomes the value of the macro. Bodies with early returns live in separate functions, so each of
// their exits still comes back through the unlock here.
#define LOCKED(expr)                    \
    ({                                  \
        int _r;                         \
        TC_UTIL_SENSOR_BUS_LOCK();      \
        _r = (expr);                    \
        TC_UTIL_SENSOR_BUS_UNLOCK();    \
        _r;                             \
    })

// Sends register and value pairs in array order and stops at the first failure. Pairs already sent
// stay in effect, so a caller that gets 1 has a partly configured chip.
int writes(const TC_UTIL_CHIP_T* c, const uint8_t (*pairs)[2], size_t n, TC_CMN_DRV_ERR_STR_SLOT* err) {
    for (size_t i = 0; i < n; ++i)
        if (TC_UTIL_CHIP_write(c, pairs[i], 2, err)) return 1;
    return 0;
}

// Logs the raw words before any shift, so for chips whose data is shifted the log differs from the
// returned values. With bytes 0x12, 0x34 the X word is 0x1234 when hi_first is set and 0x3412
// otherwise.
void logAxes(const uint8_t* d, int hi_first) {
    uint8_t h[3], l[3];
    for (int a = 0; a < 3; ++a) {
        h[a] = hi_first ? d[2 * a] : d[2 * a + 1];
        l[a] = hi_first ? d[2 * a + 1] : d[2 * a];
    }
    TC_LOG_INFO("XOUT_H = 0x%02x, XOUT_L = 0x%02x", h[0], l[0]);
    TC_LOG_INFO("YOUT_H = 0x%02x, YOUT_L = 0x%02x", h[1], l[1]);
    TC_LOG_INFO("ZOUT_H = 0x%02x, ZOUT_L = 0x%02x", h[2], l[2]);
    TC_LOG_INFO("X_OUT = 0x%04x  ", static_cast<unsigned>(h[0] << 8 | l[0]));
    TC_LOG_INFO("Y_OUT = 0x%04x  ", static_cast<unsigned>(h[1] << 8 | l[1]));
    TC_LOG_INFO("Z_OUT = 0x%04x  ", static_cast<unsigned>(h[2] << 8 | l[2]));
}

// Polls a status register until `ready` holds, at most 30 reads; 0 ready, 1 not, -1 read failed.
int poll(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t mask, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // There is no sleep between reads, so the longest wait is the time of 30 bus transfers.
    for (int i = 0; i < 30; ++i) {
        uint8_t s = 0;
        if (TC_UTIL_CHIP_read(c, reg, 1, &s, err)) return -1;
        // Every bit of the mask must be set in the same read. With mask 0x0F a status of 0x07
        // keeps polling, while 0xFF ends it.
        if ((s & mask) == mask) return 0;
    }
    return 1;
}

int readData(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t* d, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (TC_UTIL_CHIP_read(c, reg, 6, d, err)) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C read failed to reg 0x%02x ", reg);
        return 1;
    }
    return 0;
}

// The bytes widen to int before the shift, and the narrowing cast brings the sign back: 0xFF, 0x38
// joins to 0xFF38, which is -200.
void fromHiLo(const uint8_t* d, int16_t* x, int16_t* y, int16_t* z) {
    *x = static_cast<int16_t>(d[0] << 8 | d[1]);
    *y = static_cast<int16_t>(d[2] << 8 | d[3]);
    *z = static_cast<int16_t>(d[4] << 8 | d[5]);
}

// The joined word is narrowed to 16 bits before the right shift so that the sign is carried down.
// With shift 4, low 0xC0 and high 0xFF give 0xFFC0, or -64, and then -4; shifting the wider int
// instead would give 4092.
void fromLoHiShift(const uint8_t* d, int shift, int16_t* x, int16_t* y, int16_t* z) {
    *x = static_cast<int16_t>(static_cast<int16_t>(d[1] << 8 | d[0]) >> shift);
    *y = static_cast<int16_t>(static_cast<int16_t>(d[3] << 8 | d[2]) >> shift);
    *z = static_cast<int16_t>(static_cast<int16_t>(d[5] << 8 | d[4]) >> shift);
}

// The format must take exactly three ints, in the order status, index, points. The text is built
// first and handed on through "%s", cut at 127 characters if longer. The result is 1 so that
// callers can return it directly.
int sampleFailed(const char* fmt, int qs, uint32_t index, uint32_t points, TC_CMN_DRV_ERR_STR_SLOT* err) {
    char text[128];
    snprintf(text, sizeof text, fmt, qs, static_cast<int>(index), static_cast<int>(points));
    TC_CMN_DRV_ERR_STR_set(err, "%s", text);
    return 1;
}

// Steps 3-4 of a sample: collect, then the buffer goes big-endian.
int collect(TC_UTIL_CHIP_QUERY_T q, uint8_t* buf, TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, int limit, const char* done_log,
            const char* fail_fmt, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // A point is three 16-bit axes, hence 6 bytes. A data_size of 600 asks for 100 points, and the
    // final swap then covers 300 words.
    uint32_t points = cfg.data_size / 6, index = 0;
    int qs = 0;
    // A failed collection returns before the swap, so whatever the buffer holds by then is still
    // in host byte order.
    if (TC_UTIL_CHIP_collect(q, buf, points, limit, &qs, &index, err))
        return sampleFailed(fail_fmt, qs, index, points, err);
    TC_LOG_INFO("%s", done_log);
    TC_CODEC_swap_u16_array(reinterpret_cast<uint16_t*>(buf), cfg.data_size / 2);
    return 0;
}

void logRequest(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg) {
    TC_LOG_INFO("ACCEL sample: scale index = 0x%04x, rate index = 0x%04x, n = 0x%04x", cfg.scale_index,
                cfg.rate_index, cfg.n);
    TC_LOG_INFO("sample point = %d", cfg.data_size / 6);
}

// Both formats take the three ints that sampleFailed supplies. The LSM330D passes kFailQuery and
// the other sampling chips pass kFailQurey, so the message text depends on the chip.
const char kFailQurey[] = "ACCEL: fail to sample: qurey status = %d, index = %d, sample point = %d";
const char kFailQuery[] = "ACCEL: fail to sample: query status = %d, index = %d, sample point = %d";
const char kSwap[] = "replace ACCEL sample data from host to network endian";

// Unpacks four raw register bytes into three per-axis codes and converts each code to a trim
// value. Nothing in it reports failure, so it returns 0 and the chip functions pass that on as
// their own result.
int factTrim(const uint8_t b[4], int16_t* x, int16_t* y, int16_t* z) {
    TC_LOG_INFO("self test reg =");
    TC_ENGINE_hex_dump(b, 4);
    uint8_t codes[3];
    TC_UTIL_accel_trim_codes(b, codes);
    TC_LOG_INFO("xatest = %d,yatest = %d, zatest = %d", codes[0], codes[1], codes[2]);
    *x = TC_UTIL_accel_trim(codes[0]);
    *y = TC_UTIL_accel_trim(codes[1]);
    *z = TC_UTIL_accel_trim(codes[2]);
    return 0;
}

// Judges a self test from the normal output, the self-test output and the factory values, which
// are combined into one ratio per axis. The figures are logged before the verdict, so a failed run
// still leaves them in the log.
int evaluate(const int32_t normal[3], const int32_t st[3], const uint32_t otp[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    double ratio[3];
    TC_UTIL_INVENSENSE_ratios(normal, st, otp, ratio);
    TC_LOG_INFO("normal mode output: %d, %d, %d", normal[0], normal[1], normal[2]);
    TC_LOG_INFO("self test mode output: %d, %d, %d", st[0], st[1], st[2]);
    TC_LOG_INFO("delta output: %d, %d, %d", st[0] - normal[0], st[1] - normal[1], st[2] - normal[2]);
    TC_LOG_INFO("ACCEL ratio: %f, %f, %f", ratio[0], ratio[1], ratio[2]);
    for (double r : ratio) {
        // The limits are exclusive: 0.97 passes, 0.5 and 1.5 fail. Testing for "not inside" also
        // rejects a NaN ratio, for which both comparisons are false.
        if (!(r > 0.5 && r < 1.5)) {
            TC_CMN_DRV_ERR_STR_set(err, "ACCEL Self Test evaluation failed");
            return 1;
        }
    }
    return 0;
}

// ---- ICM20645 ----

int icmReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    // The order of the tests matters: an unprobed chip stops here without touching the hub, a
    // board without a hub needs no bypass, and a running sample or self test already has it. Ready
    // checks return 1 for ready, the reverse of the operations, where 0 is success.
    int ok = gIcm.init && (!TC_UTIL_SENSOR_HUB_is_present() || gIcm.busy || TC_UTIL_SENSOR_HUB_set_bypass(0x68));
    if (!ok) TC_CMN_DRV_ERR_STR_set(err, "ICM20645 not initialized");
    return ok;
}

int icmQueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t d[6];
    if (TC_UTIL_ICM20645_read_reg(0x00, 0xAD, 6, d, err)) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C read failed to reg 0x%02x ", 0xAD);
        return 1;
    }
    logAxes(d, 1);
    fromHiLo(d, x, y, z);
    return 0;
}
int icmQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(icmQueryLocked(x, y, z, err));
}

// The mode is ignored and no chip register is written. The call succeeds whenever the chip is
// ready.
int icmSetMode(int, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmReady(err) ? 0 : 1); }

int icmSampleLocked(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    // From here to the reset of busy there must be no early return. A flag left set would make
    // later ready checks skip the bypass request.
    gIcm.busy = 1;
    // The scale index goes in from bit 1 upwards beside the fixed bits 0x11. Index 0 gives 0x11,
    // and index 3 gives 0x06 | 0x11 = 0x17, the same value that is written back after the sample.
    const uint8_t w[3][2] = {{0x94, static_cast<uint8_t>((cfg.scale_index << 1) | 0x11)},
                             {0x90, 0x00},
                             {0x91, static_cast<uint8_t>(cfg.rate_index)}};
    int r = 0;
    // After one failed write the remaining ones are skipped, but control still reaches the restore
    // below.
    for (auto& p : w)
        if (!r) r = TC_UTIL_ICM20645_write_reg(0x20, 2, p, err);
    if (!r) r = collect(icmQuery, buf, cfg, 20, "convert ACCEL sample data from host to network endian", kFailQurey, err);
    const uint8_t def[2] = {0x94, 0x17};
    // Runs after failure as well as success. Its result is dropped so that r keeps reporting the
    // sample itself.
    TC_UTIL_ICM20645_write_reg(0x20, 2, def, err);
    TC_LOG_INFO("after sample, set default data for ACCEL_CFG_REG: 0x%02x", 0x17);
    logRequest(cfg);
    gIcm.busy = 0;
    return r;
}
int icmSample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(icmSampleLocked(cfg, buf, err));
}

int icmTrimLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_ICM20645_read_reg(0x10, 0x8E, 4, b, err)) return 1;
    return factTrim(b, x, y, z);
}
int icmTrim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(icmTrimLocked(x, y, z, err));
}

int icmSelfTestLocked(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!icmReady(err)) return 1;
    uint8_t a = 0, b = 0;
    // Both registers are read before anything is changed, because the capture is given their
    // values from before the test and the test setting is derived from the second one.
    if (TC_UTIL_ICM20645_read_reg(0x00, 0x85, 1, &a, err) || TC_UTIL_ICM20645_read_reg(0x20, 0x94, 1, &b, err))
        return 1;
    gIcm.busy = 1;
    int32_t normal[3], st[3];
    uint32_t otp[3];
    // The test value for 0x94 keeps bits 7, 6 and 0 of the current setting and forces bits 3 to 5
    // on. From the default 0x17 this gives 0x01 | 0x38 = 0x39.
    const TC_UTIL_ICM20645_ST_T t = {1, 0x94, {{0x95, 0x02}, {0x94, static_cast<uint8_t>((b & 0xC1) | 0x38)}, {0x91, 0x0A}},
                                     {0x95, 0x1E}, {0x95, 0x02}, 0, 0x8E};
    int r = TC_UTIL_ICM20645_self_test_capture(&t, a, b, normal, st, otp, err);
    // The three arrays have no initial values, so they are judged only after a successful capture.
    if (!r) r = evaluate(normal, st, otp, err);
    gIcm.busy = 0;
    return r;
}
int icmSelfTest(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmSelfTestLocked(err)); }

// Hardware is touched only until init is set; later calls just publish the table again. A failed
// open leaves init at 0, so the next probe retries it. Null table entries mark operations the chip
// does not offer, here the interrupt line test.
int icmProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gIcm.init) {
        TC_LOG_INFO("Probing icm20645");
        const uint8_t odr[2] = {0x94, 0x17};
        gIcm.init = TC_UTIL_ICM20645_open(&gIcm.c, odr, err);
    }
    if (!gIcm.init) return 0;
    gOps = {icmQuery, icmSetMode, nullptr, icmSample, icmTrim, icmSelfTest};
    return 1;
}

// ---- KXTF9 ----

int kxReady(TC_CMN_DRV_ERR_STR_SLOT*) { return gKx.init; }

// Reads straight away, with no status poll. The ready check looks only at init and sets no
// message, so a query before a successful probe returns 1 with err untouched.
int kxQueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!kxReady(err)) return 1;
    uint8_t d[6];
    if (readData(&gKx.c, 0x06, d, err)) return 1;
    logAxes(d, 0);
    // The byte order given to logAxes and the conversion must agree. The shift by 2 drops the two
    // lowest bits, so 0x0400 becomes 0x0100.
    fromLoHiShift(d, 2, x, y, z);
    return 0;
}
int kxQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(kxQueryLocked(x, y, z, err));
}

int kxSetModeLocked(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!kxReady(err)) return 1;
    const uint8_t on[2][2] = {{0x1E, 0x32}, {0x3A, 0xCA}}, off[2][2] = {{0x1E, 0x30}, {0x3A, 0x00}};
    return writes(&gKx.c, mode ? on : off, 2, err);
}
int kxSetMode(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(kxSetModeLocked(mode, err)); }

int kxProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gKx.init) {
        int bus = -1;
        uint16_t addr = 0;
        // Exactly one match is required; any other result means the chip is not taken, and the
        // selector can go on to the next one.
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/kxtj9", &bus, &addr, nullptr, nullptr) != 1) return 0;
        TC_LOG_INFO("Found KXTF9");
        gKx.c.bus = static_cast<uint8_t>(bus);
        gKx.c.address = addr;
        // The HAL has to give up the sensor before the first register write; if it does not, the
        // probe ends with the chip untouched.
        if (!TC_UTIL_SENSORS_HAL_disable_sensor(TC_UTIL_SENSOR_TYPE_ACCELEROMETER)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to disable HAL for KXTF9");
            return 0;
        }
        TC_LOG_INFO("Resetting KXTF9");
        const uint8_t w[6][2] = {{0x1B, 0x00}, {0x21, 0x01}, {0x1D, 0x4C}, {0x28, 0x03}, {0x29, 0x0A}, {0x29, 0x20}};
        // Goes out as a single 8-byte transfer, which is why it is sent apart from the register
        // pairs that writes() handles.
        const uint8_t thresh[8] = {0x2B, 0x78, 0xB6, 0x1A, 0xA2, 0x24, 0x28, 0xA0};
        const uint8_t tail[2][2] = {{0x1E, 0x30}, {0x1B, 0xD5}};
        int r = writes(&gKx.c, w, 6, err);
        if (!r) r = TC_UTIL_CHIP_write(&gKx.c, thresh, 8, err);
        if (!r) r = writes(&gKx.c, tail, 2, err);
        if (r) return 0;
        TC_LOG_INFO("Successfully init KXTF9 ic");
        // The mutex is held during this second, so other users of the sensor bus wait for it. init
        // is set only afterwards, and a probe that failed earlier repeats the whole sequence.
        TC_UTIL_sleep_ms(1000);
        gKx.init = 1;
    }
    gOps = {kxQuery, kxSetMode, nullptr, nullptr, nullptr, nullptr};
    return 1;
}

// ---- LIS3DH ----

int lisReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    // There is no busy shortcut here: with a hub present, bypass is requested again by each query,
    // including those made during a sample.
    int ok = gLis.init && (!TC_UTIL_SENSOR_HUB_is_present() || TC_UTIL_SENSOR_HUB_set_bypass(0x19));
    if (!ok) TC_CMN_DRV_ERR_STR_set(err, "LIS3DH not initialized");
    return ok;
}

int lisQueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lisReady(err)) return 1;
    uint8_t d[6];
    // Each query polls and reads twice and returns the second reading, so data left from before
    // the call is dropped. This happens on every query, not just the first as with read_count.
    for (int i = 0; i < 2; ++i) {
        int p = poll(&gLis.c, 0x27, 0x0F, err);
        if (p) {
            // A negative result means the status read itself failed, so the "no data" message is
            // kept for the case where polling ran out.
            if (p > 0) TC_CMN_DRV_ERR_STR_set(err, "No data is ready for query");
            return 1;
        }
        // The top bit of the register address tells the LIS3DH to advance after each byte, so one
        // transfer covers all six data registers.
        if (readData(&gLis.c, 0x28 | 0x80, d, err)) return 1;
    }
    logAxes(d, 0);
    fromLoHiShift(d, 4, x, y, z);
    return 0;
}
int lisQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(lisQueryLocked(x, y, z, err));
}

int lisSetModeLocked(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lisReady(err)) return 1;
    // The two modes differ in bit 0x02 alone. The pause after it keeps the next query from reading
    // data too soon after the change.
    if (TC_UTIL_CHIP_write2(&gLis.c, 0x23, mode ? 0x8A : 0x88, err)) return 1;
    TC_UTIL_sleep_ms(300);
    return 0;
}
int lisSetMode(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lisSetModeLocked(mode, err)); }

int sampleCfgMapLocked(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lisReady(err)) return 1;
    // Indexes are masked to 0 to 3, so larger ones wrap: scale index 5 selects entry 1, 0x98. Rate
    // index 3 gives 0x77, which is also the value the reset sequence uses.
    static const uint8_t kScale[4] = {0x88, 0x98, 0xA8, 0xB8}, kRate[4] = {0x97, 0x8F, 0x9F, 0x77};
    if (TC_UTIL_CHIP_write2(&gLis.c, 0x23, kScale[cfg.scale_index & 3], err) ||
        TC_UTIL_CHIP_write2(&gLis.c, 0x20, kRate[cfg.rate_index & 3], err))
        return 1;
    int r = TC_UTIL_CHIP_warm_up(lisQuery, err);
    if (!r) {
        r = collect(lisQuery, buf, cfg, 5, kSwap, kFailQurey, err);
        TC_UTIL_CHIP_write2(&gLis.c, 0x20, 0x77, err);
        TC_LOG_INFO("after sample, set default data for CTRL_REG1: 0x%02x", 0x77);
    }
    // Reached after a failed warm-up or collection too. The result is not checked, so r still
    // describes the sample.
    TC_UTIL_CHIP_write2(&gLis.c, 0x23, 0x88, err);
    TC_LOG_INFO("after sample, set default data for CTRL_REG4: 0x%02x", 0x88);
    logRequest(cfg);
    return r;
}
int sample_cfg_map(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(sampleCfgMapLocked(cfg, buf, err));
}

int lisProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gLis.init) {
        TC_LOG_INFO("Probing lis3dh");
        uint8_t bus;
        uint16_t addr;
        // Behind a hub, bus and address come from the hub probe, and bypass must be on before the
        // chip can be written. Without one, both come from the kernel driver's I2C link.
        if (TC_UTIL_SENSOR_HUB_probe_msp430(&bus, &addr)) {
            if (!TC_UTIL_SENSOR_HUB_set_bypass(0x19)) {
                TC_LOG_ERROR("ERROR: Failed to set sensor bypass mode");
                return 0;
            }
            gLis.c.bus = bus;
            gLis.c.address = addr;
        } else {
            int b = -1;
            if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/lis3dh", &b, &addr, nullptr, nullptr) != 1) return 0;
            TC_LOG_INFO("Found LIS3DH!");
            gLis.c.bus = static_cast<uint8_t>(b);
            gLis.c.address = addr;
        }
        TC_LOG_INFO("Resetting LIS3DH");
        const uint8_t w[4][2] = {{0x20, 0x77}, {0x22, 0x04}, {0x23, 0x88}, {0x24, 0x40}};
        if (writes(&gLis.c, w, 4, err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to reset LIS3DH");
            return 0;
        }
        TC_UTIL_sleep_ms(20);
        gLis.init = 1;
    }
    gOps = {lisQuery, lisSetMode, nullptr, sample_cfg_map, nullptr, nullptr};
    return 1;
}

// ---- LSM330D ----

int lsmReady(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gLsm.init) {
        TC_CMN_DRV_ERR_STR_set(err, "LSM330D not initialized");
        return 0;
    }
    if (!TC_UTIL_SENSOR_HUB_set_bypass(gLsm.slave)) return 1;  // counts as ready, nothing more checked
    // The hub reports that the accelerometer was reset, so its registers are written again before
    // use. The flag is cleared only after that succeeds; a failed attempt is repeated by the next
    // ready check.
    if (TC_UTIL_SENSOR_HUB_get_reset_flag() & TC_UTIL_SENSOR_RESET_ACCEL) {
        TC_LOG_INFO("Need to reset accel");
        if (TC_UTIL_ACCEL_LSM330D_reset(err)) {
            TC_CMN_DRV_ERR_STR_set(err, "LSM330D not initialized");
            return 0;
        }
        TC_UTIL_SENSOR_HUB_clear_reset_flag(TC_UTIL_SENSOR_RESET_ACCEL);
    }
    return 1;
}

int lsmQueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lsmReady(err)) return 1;
    uint8_t d[6];
    for (int i = 0; i < gLsm.read_count; ++i) {
        // During a sample each pass is one six-byte transfer without a poll. Outside a sample the
        // status is polled first and the bytes are fetched one by one.
        if (gLsm.sampling) {
            if (readData(&gLsm.c, 0xA8, d, err)) return 1;
            continue;
        }
        int p = poll(&gLsm.c, 0xA7, 0x0F, err);
        if (p) {
            if (p > 0) TC_CMN_DRV_ERR_STR_set(err, "No data is ready for query");
            return 1;
        }
        for (int k = 0; k < 6; ++k) {
            if (TC_UTIL_CHIP_read(&gLsm.c, static_cast<uint8_t>(0xA8 + k), 1, &d[k], err)) {
                // Names the exact register that failed: for k = 3 that is 0xAB.
                TC_CMN_DRV_ERR_STR_set(err, "I2C read failed to reg 0x%02x ", 0xA8 + k);
                return 1;
            }
        }
    }
    // Reached only after a complete query, so an initial query that fails still leaves the extra
    // pass to the next one.
    gLsm.read_count = 1;
    logAxes(d, 0);
    fromLoHiShift(d, 4, x, y, z);
    return 0;
}
int lsmQuery(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(lsmQueryLocked(x, y, z, err));
}

int lsmSetModeLocked(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lsmReady(err)) return 1;
    if (TC_UTIL_CHIP_write2(&gLsm.c, 0xA3, mode ? 0x8A : 0x08, err)) return 1;
    TC_UTIL_sleep_ms(300);
    return 0;
}
int lsmSetMode(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lsmSetModeLocked(mode, err)); }

int lsmSampleLocked(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!lsmReady(err)) return 1;
    // This chip has no choice of scale or rate here; anything but index 0 for both is refused
    // before a register or the sampling flag changes.
    if (cfg.scale_index || cfg.rate_index) {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid parameter");
        return 1;
    }
    gLsm.sampling = 1;
    const uint8_t w[3][2] = {{0xA2, 0x00}, {0xA0, 0x77}, {0xAE, 0x80}};
    int r = writes(&gLsm.c, w, 3, err);
    if (!r) r = TC_UTIL_CHIP_warm_up(lsmQuery, err);
    if (!r) r = collect(lsmQuery, buf, cfg, 5, kSwap, kFailQuery, err);
    // Puts 0xA0 and 0xA2 back to the values the reset sequence writes and sets 0xAE to zero. It is
    // sent even if setup or collection failed, and its result is ignored.
    const uint8_t d[3][2] = {{0xAE, 0x00}, {0xA0, 0x77}, {0xA2, 0x04}};
    writes(&gLsm.c, d, 3, err);
    logRequest(cfg);
    // Queries return to polled, byte-by-byte reads from here on, so every path after the flag was
    // set must pass this line.
    gLsm.sampling = 0;
    return r;
}
int lsmSample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(lsmSampleLocked(cfg, buf, err));
}

int lineLevel(const char* path, int target, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_SENSOR_HUB_check_gpio_state(path, target, err);
}

int lsmIntLineLocked(TC_CMN_DRV_ERR_STR_SLOT* err) {
    // The path is looked up until one search succeeds and is then reused. A failed search ends the
    // test before any chip register is changed.
    if (!gLsmIrqFound) {
        if (!TC_UTIL_SENSOR_HUB_disable_driver()) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to disable hub driver");
        } else if (TC_UTIL_SENSOR_HUB_find_gpio_path(gLsm.c.bus, gLsm.c.address, gLsmIrqPath)) {
            TC_LOG_INFO("int irq probe success = %s", gLsmIrqPath);
            gLsmIrqFound = 1;
        } else {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to probe interrupt irq");
        }
    }
    if (!gLsmIrqFound) return 1;
    // The test drives the line through register 0x1A: after the first write the GPIO must read 1,
    // after the second it must read 0. Each step runs only if the one before it succeeded.
    const uint8_t on[3] = {0x1A, 0x01, 0x00}, off[3] = {0x1A, 0x00, 0x00};
    int ok = TC_UTIL_CHIP_write(&gLsm.c, on, 3, err) == 0;
    if (ok) {
        TC_UTIL_sleep_ms(200);
        ok = lineLevel(gLsmIrqPath, 1, err);
    }
    if (ok) ok = TC_UTIL_CHIP_write(&gLsm.c, off, 3, err) == 0;
    if (ok) {
        TC_UTIL_sleep_ms(200);
        uint8_t v;
        // The value read is not used; only a failed transfer affects the outcome.
        ok = TC_UTIL_CHIP_read(&gLsm.c, 0x3A, 1, &v, err) == 0;
    }
    if (ok) {
        TC_UTIL_sleep_ms(200);
        ok = lineLevel(gLsmIrqPath, 0, err);
    }
    // Runs whatever the outcome, because the test has altered the chip's setup. A failed reset
    // fails the whole test even if both line levels were right.
    int reset = TC_UTIL_ACCEL_LSM330D_reset(err);
    return ok && reset == 0 ? 0 : 1;
}
int lsmIntLine(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lsmIntLineLocked(err)); }

int lsmProbe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gLsm.init) {
        TC_LOG_INFO("Probing LSM330D through sensor hub");
        uint8_t bus;
        uint16_t addr;
        // This chip is reached through the hub alone; without one there is no search for a kernel
        // driver.
        if (!TC_UTIL_SENSOR_HUB_probe_msp430(&bus, &addr)) return 0;
        char device[PROPERTY_VALUE_MAX] = "", rev[PROPERTY_VALUE_MAX] = "";
        if (property_get("ro.hw.device", device, "") <= 0 || property_get("ro.hw.revision", rev, "") <= 0) {
            TC_CMN_DRV_ERR_STR_set(err, "ERROR: Cannot find product name or hardware revision");
            return 0;
        }
        // Revisions are compared as text, and the threshold depends on the device. Revision "p2"
        // gives 0x19 on the first device name but 0x18 on the other two, which change over at
        // "p3".
        int late = (!strcmp(device, "kasimom") && strcmp(rev, "p2") >= 0) ||
                   ((!strcmp(device, "kasimo") || !strcmp(device, "kasimo-plux")) && strcmp(rev, "p3") >= 0);
        gLsm.slave = late ? 0x19 : 0x18;
        gLsm.c.bus = bus;
        gLsm.c.address = addr;
        // Bus, address and slave are stored first because the bypass request and the reset below
        // read them from gLsm.
        if (!TC_UTIL_SENSOR_HUB_set_bypass(gLsm.slave)) {
            TC_LOG_ERROR("ERROR: Failed to set sensor hub bypass mode");
            return 0;
        }
        if (TC_UTIL_ACCEL_LSM330D_reset(err)) return 0;
        gLsm.init = 1;
    }
    gOps = {lsmQuery, lsmSetMode, lsmIntLine, lsmSample, nullptr, nullptr};
    return 1;
}

// ---- MPU6050 ----

int mpu50Ready(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu50.init) TC_CMN_DRV_ERR_STR_set(err, "Unable to initalize the sensor");
    return gMpu50.init;
}

// Shared by the two InvenSense modules that poll INT_STATUS.
int invQuery(AccelModule* m, uint8_t status_reg, uint8_t data_reg, int fast_capable, int16_t* x, int16_t* y,
             int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t d[6];
    // Only the last pass is returned; earlier ones serve to drop old data.
    for (int i = 0; i < m->read_count; ++i) {
        if (!(fast_capable && m->fast_read)) {
            // A failed read ends the query. Running out of polls is an error for the MPU6050,
            // whereas the MPU6515 switches to unpolled reads and carries on.
            int p = poll(&m->c, status_reg, 0x01, err);
            if (p < 0) return 1;
            if (p > 0) {
                if (!fast_capable) {
                    TC_CMN_DRV_ERR_STR_set(err, "No data is ready for qurey");
                    return 1;
                }
                m->fast_read = 1;  // the 30th poll found nothing: read anyway, and from now on
            }
        }
        if (readData(&m->c, data_reg, d, err)) return 1;
    }
    m->read_count = 1;
    logAxes(d, 1);
    fromHiLo(d, x, y, z);
    return 0;
}

int mpu50QueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    return invQuery(&gMpu50, 0x3A, 0x3B | 0x80, 0, x, y, z, err);
}
int mpu50Query(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu50QueryLocked(x, y, z, err));
}

int mpu50SetModeLocked(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    // Mode on adds the top three bits, 0xE0, to the base value: 0x18 becomes 0xF8, or 0x10 becomes
    // 0xF0 when rev_flag is set.
    uint8_t v = mode ? (gMpu50.rev_flag ? 0xF0 : 0xF8) : (gMpu50.rev_flag ? 0x10 : 0x18);
    return TC_UTIL_CHIP_write2(&gMpu50.c, 0x1C, v, err);
}
int mpu50SetMode(int mode, TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu50SetModeLocked(mode, err)); }

// Sampling shared by the MPU6050 and MPU6515, which differ in register addresses, limit and query
// function. The scale index moves up by three bits, so index 3 gives 0x18, the value written back
// at the end. The rate index is written as it is, cut to 8 bits.
int invSample(AccelModule* m, uint8_t cfg_reg, uint8_t div_reg, int limit, TC_UTIL_CHIP_QUERY_T q,
              TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (TC_UTIL_CHIP_write2(&m->c, cfg_reg, static_cast<uint8_t>(cfg.scale_index << 3), err) ||
        TC_UTIL_CHIP_write2(&m->c, div_reg, static_cast<uint8_t>(cfg.rate_index), err))
        return 1;
    int r = TC_UTIL_CHIP_warm_up(q, err);
    if (!r) {
        r = collect(q, buf, cfg, limit, kSwap, kFailQurey, err);
        TC_UTIL_CHIP_write2(&m->c, div_reg, 0x0A, err);
        TC_LOG_INFO("after sample, set default data for SMPRT_DIV_REG: 0x%02x", 0x0A);
    }
    TC_UTIL_CHIP_write2(&m->c, cfg_reg, 0x18, err);
    TC_LOG_INFO("after sample, set default data for ACCEL_CFG_REG: 0x%02x", 0x18);
    logRequest(cfg);
    return r;
}

int mpu50SampleLocked(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    return invSample(&gMpu50, 0x1C, 0x19, 5, mpu50Query, cfg, buf, err);
}
int mpu50Sample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu50SampleLocked(cfg, buf, err));
}

int mpu50TrimLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu50Ready(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_CHIP_read(&gMpu50.c, 0x0D | 0x80, 4, b, err)) return 1;
    return factTrim(b, x, y, z);
}
int mpu50Trim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu50TrimLocked(x, y, z, err));
}

int mpu50Probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu50.init) {
        TC_LOG_INFO("Probing mpu6050");
        // The identity check comes first, so a board without this chip is turned down before the
        // driver link is searched.
        if (!TC_UTIL_MPU6050_read_whoami()) return 0;
        int bus = -1;
        uint16_t addr = 0;
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/mpu6050", &bus, &addr, nullptr, nullptr) != 1) return 0;
        TC_LOG_INFO("Found MPU6050!");
        gMpu50.c.bus = static_cast<uint8_t>(bus);
        gMpu50.c.address = addr;
        // Needs the bus and address just stored, and must come before the register table below,
        // whose 0x1C value depends on rev_flag.
        if (!TC_UTIL_MPU6050_read_revision(gMpu50.c.bus, gMpu50.c.address, &gMpu50.rev_flag, err)) return 0;
        const uint8_t pm[3] = {0xEB, 0x00, 0x00};
        const uint8_t w[3][2] = {{0x1A, 0x00}, {0x1C, static_cast<uint8_t>(gMpu50.rev_flag ? 0x10 : 0x18)}, {0x19, 0x0A}};
        if (TC_UTIL_CHIP_write(&gMpu50.c, pm, 3, err) || writes(&gMpu50.c, w, 3, err)) return 0;
        gMpu50.init = 1;
    }
    gOps = {mpu50Query, mpu50SetMode, nullptr, mpu50Sample, mpu50Trim, nullptr};
    return 1;
}

// ---- MPU6515 ----

int mpu15Ready(TC_CMN_DRV_ERR_STR_SLOT* err) {
    // As long as busy is set, the queries made by a sample skip the hub request and go straight to
    // the chip.
    int ok = gMpu15.init && (!TC_UTIL_SENSOR_HUB_is_present() || gMpu15.busy || TC_UTIL_SENSOR_HUB_set_bypass(0x68));
    if (!ok) TC_CMN_DRV_ERR_STR_set(err, "MPU6515 not initialized");
    return ok;
}

int mpu15QueryLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    return invQuery(&gMpu15, 0xBA, 0xBB, 1, x, y, z, err);
}
int mpu15Query(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15QueryLocked(x, y, z, err));
}

// Both modes write the same configuration, as the phone does.
int mpu15SetMode(int, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15Ready(err) ? TC_UTIL_CHIP_write2(&gMpu15.c, 0x9C, 0x18, err) : 1);
}

int mpu15SampleLocked(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    gMpu15.busy = 1;
    gMpu15.fast_read = 1;
    // The early returns of invSample stay inside that call, so busy is cleared on failure too.
    // fast_read stays set, and later single queries also read without polling.
    int r = invSample(&gMpu15, 0x9C, 0x99, 20, mpu15Query, cfg, buf, err);
    gMpu15.busy = 0;
    return r;
}
int mpu15Sample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15SampleLocked(cfg, buf, err));
}

int mpu15TrimLocked(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    uint8_t b[4];
    if (TC_UTIL_CHIP_read(&gMpu15.c, 0x8D, 4, b, err)) return 1;
    return factTrim(b, x, y, z);
}
int mpu15Trim(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return LOCKED(mpu15TrimLocked(x, y, z, err));
}

int mpu15SelfTestLocked(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!mpu15Ready(err)) return 1;
    // The capture takes no bus or address argument, so they must be handed over here first.
    if (!TC_UTIL_MPU6515_set_i2c(gMpu15.c.bus, gMpu15.c.address)) {
        TC_CMN_DRV_ERR_STR_set(err, "MPU6515: got invalid i2c info: bus = 0x%02x, addr = 0x%04x", gMpu15.c.bus,
                               gMpu15.c.address);
        return 1;
    }
    TC_LOG_INFO("MPU6515: i2c bus = 0x%02x, addr = 0x%04x", gMpu15.c.bus, gMpu15.c.address);
    gMpu15.busy = 1;
    gMpu15.fast_read = 1;
    int32_t normal[3], st[3];
    uint32_t otp[3];
    int r = TC_UTIL_MPU6515_self_test_capture(1, 0x8D, normal, st, otp, err);
    if (!r) r = evaluate(normal, st, otp, err);
    gMpu15.busy = 0;
    return r;
}
int mpu15SelfTest(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu15SelfTestLocked(err)); }

int mpu15Probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!gMpu15.init) {
        TC_LOG_INFO("Probing mpu6515");
        uint8_t bus;
        uint16_t addr;
        if (TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr)) {
            TC_LOG_INFO("Found MPU6515 using prob");
            if (!TC_UTIL_SENSOR_HUB_set_bypass(0x68)) {
                TC_LOG_ERROR("ERROR: Failed to set sensor hub to bypass mode");
                return 0;
            }
        } else {
            int b = -1;
            if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/mpu6515", &b, &addr, nullptr, nullptr) != 1) return 0;
            TC_LOG_INFO("Found MPU6515!");
            bus = static_cast<uint8_t>(b);
        }
        // Both ways of finding the chip meet here with bus and addr filled in. init is set only
        // after every setup write succeeds, so a failed probe starts again from the search.
        gMpu15.c.bus = bus;
        gMpu15.c.address = addr;
        const uint8_t pm[3] = {0xEB, 0x00, 0x00};
        const uint8_t w[3][2] = {{0x9A, 0x00}, {0x9C, 0x18}, {0x99, 0x0A}};
        if (TC_UTIL_CHIP_write(&gMpu15.c, pm, 3, err) || writes(&gMpu15.c, w, 3, err)) return 0;
        gMpu15.init = 1;
    }
    gOps = {mpu15Query, mpu15SetMode, nullptr, mpu15Sample, mpu15Trim, mpu15SelfTest};
    return 1;
}

// An all-null table stands for "no chip chosen yet". One non-null entry is enough to count as
// chosen.
int opsEmpty(const TC_UTIL_ACCEL_OPS_T& o) {
    return !o.query_xyz && !o.set_mode && !o.test_int_line && !o.sample && !o.fact_trim && !o.self_test;
}

}  // namespace

// Takes the mutex itself, and nests when called from the ready check, the probe or the line test.
// It writes to the bus and address in gLsm, so those must be set beforehand. The 20 ms pause
// follows this level's unlock, but a caller that holds the mutex keeps it throughout.
int TC_UTIL_ACCEL_LSM330D_reset(TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("Resetting LSM330D");
    const uint8_t w[4][2] = {{0xA0, 0x77}, {0xA2, 0x04}, {0xA3, 0x08}, {0xA4, 0x40}};
    int r = LOCKED(writes(&gLsm.c, w, 4, err));
    if (r) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to reset LSM330D");
        return 1;
    }
    TC_UTIL_sleep_ms(20);
    return 0;
}

// These probes can be called directly to try one chip. Each returns 1 when its chip is usable and
// has then made its own table the published one.
int TC_UTIL_ACCEL_ICM20645_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(icmProbe(err)); }
int TC_UTIL_ACCEL_KXTF9_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(kxProbe(err)); }
int TC_UTIL_ACCEL_LIS3DH_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lisProbe(err)); }
int TC_UTIL_ACCEL_LSM330D_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(lsmProbe(err)); }
int TC_UTIL_ACCEL_MPU6050_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu50Probe(err)); }
int TC_UTIL_ACCEL_MPU6515_probe(TC_CMN_DRV_ERR_STR_SLOT* err) { return LOCKED(mpu15Probe(err)); }

int TC_UTIL_ACCEL_probe_ops(TC_UTIL_ACCEL_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Order decides which chip is chosen when more than one would answer, since the first success
    // ends the search.
    static int (*const kProbes[])(TC_CMN_DRV_ERR_STR_SLOT*) = {
        TC_UTIL_ACCEL_KXTF9_probe,   TC_UTIL_ACCEL_LSM330D_probe,  TC_UTIL_ACCEL_LIS3DH_probe,
        TC_UTIL_ACCEL_MPU6515_probe, TC_UTIL_ACCEL_ICM20645_probe, TC_UTIL_ACCEL_MPU6050_probe};
    int found;
    // Held over the whole search so that two callers cannot probe at once or see the table change
    // between the check and the copy.
    TC_UTIL_SENSOR_BUS_LOCK();
    for (auto probe : kProbes) {
        // Once a chip is chosen, later calls stop here without touching the bus and return the
        // same table.
        if (!opsEmpty(gOps)) break;
        if (probe(err) == 1) break;
    }
    found = !opsEmpty(gOps);
    // ops may be null when the caller wants only the answer. err can hold a message from a chip
    // that was tried and rejected even when a later one was found, so the return value is what
    // decides.
    if (found && ops) *ops = gOps;
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return found;
}
