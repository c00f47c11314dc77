/*
 * Register access to two motion-sensor chips and the self-test measurements built on it. ICM20645
 * traffic first goes through a bank select that remembers the last bank, while MPU6515 traffic
 * goes straight to the chip. A capture averages the axes with self-test off and on, restores the
 * registers and reads three ST_OTP codes, whose looked-up values the ratio step uses as divisors.
 * The bus and address must be set before any transfer. Transfers and captures return 0 on success,
 * but opening the ICM20645 and setting the MPU6515 address return 1.
 */
#include "tc_util_invensense.h"

#include "../engine/tc_log.h"
#include "tc_util_sensor_hub.h"

namespace {

TC_UTIL_CHIP_T gIcm = TC_UTIL_CHIP_INIT;
// 0xFF means the bank is unknown. It matches none of the banks used here (0x00, 0x10, 0x20), so
// the next select really writes the register.
uint8_t gIcmBank = 0xFF;
TC_UTIL_CHIP_T gMpu = TC_UTIL_CHIP_INIT;

// A bank of 0 or more reads through the ICM20645 path and ignores c; a negative bank reads c
// directly. The first failed read returns 1 and leaves out untouched.
int average(const TC_UTIL_CHIP_T* c, int bank, uint8_t reg, int type, int count, int32_t out[3],
            TC_CMN_DRV_ERR_STR_SLOT* err) {
    int64_t sum[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        uint8_t d[6];
        int r = bank >= 0 ? TC_UTIL_ICM20645_read_reg(static_cast<uint8_t>(bank), reg, 6, d, err)
                          : TC_UTIL_CHIP_read(c, reg, 6, d, err);
        if (r) return 1;
        // Samples arrive high byte first, and the int16_t cast restores the sign: 0xFF, 0x38
        // becomes 0xFF38, which is -200.
        for (int a = 0; a < 3; ++a) sum[a] += static_cast<int16_t>(d[2 * a] << 8 | d[2 * a + 1]);
    }
    // The division truncates toward zero, so a sum of -399 over 200 samples gives -1. A count of 0
    // reads nothing and yields zeros.
    for (int a = 0; a < 3; ++a) out[a] = static_cast<int32_t>(sum[a] / (count ? count : 1));
    TC_LOG_INFO("Avg output over %d: %d, %d, %d", count, out[0], out[1], out[2]);
    TC_LOG_INFO("Avg output over %d: 0x%04x, 0x%04x, 0x%04x", count, static_cast<uint16_t>(out[0]),
                static_cast<uint16_t>(out[1]), static_cast<uint16_t>(out[2]));
    return 0;
}

// Turns the three raw codes into ST_OTP values; icm only chooses the chip name in the error text.
// Rejected codes make the whole read fail, so no ratio is built on them.
int stOtp(int icm, const uint8_t codes[3], uint32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("retrieved ST_OPT data:");
    TC_ENGINE_hex_dump(codes, 3);
    if (!TC_UTIL_INVENSENSE_st_otp(codes, out)) {
        if (icm) TC_CMN_DRV_ERR_STR_set(err, "ICM20645: ST_OTP invalid (%d, %d, %d)", codes[0], codes[1], codes[2]);
        else TC_CMN_DRV_ERR_STR_set(err, "MPU6515: ST_OTP invalid (%d, %d, %d)", codes[0], codes[1], codes[2]);
        return 1;
    }
    TC_LOG_INFO("find ST_OTP value in lookup table:");
    TC_LOG_INFO("ST_OTP: %u, %u, %u", out[0], out[1], out[2]);
    return 0;
}

}  // namespace

void TC_UTIL_ICM20645_set_i2c(uint8_t bus, uint16_t address) {
    gIcm.bus = bus;
    gIcm.address = address;
}

int TC_UTIL_ICM20645_select_bank(uint8_t bank, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (bank == gIcmBank) return 0;
    if (TC_UTIL_CHIP_write2(&gIcm, 0xFF, bank, err)) {
        gIcmBank = 0xFF;  // unknown after a failed select
        // The bank number sits in the high four bits, so 0x20 is reported as bank 2.
        TC_CMN_DRV_ERR_STR_set(err, "Failed to set bank %d", bank / 16);
        return 1;
    }
    gIcmBank = bank;
    return 0;
}

// bytes[0] is the register address and the data follows it, as in the two-byte pairs used below.
// The bank has to be selected first because an address means a different register in each bank.
int TC_UTIL_ICM20645_write_reg(uint8_t bank, uint16_t length, const uint8_t* bytes, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (TC_UTIL_ICM20645_select_bank(bank, err)) return 1;
    return TC_UTIL_CHIP_write(&gIcm, bytes, length, err);
}

int TC_UTIL_ICM20645_read_reg(uint8_t bank, uint8_t reg, uint16_t length, uint8_t* buffer,
                              TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (TC_UTIL_ICM20645_select_bank(bank, err)) return 1;
    return TC_UTIL_CHIP_read(&gIcm, reg, length, buffer, err);
}

int TC_UTIL_ICM20645_average_xyz(int type, int count, int32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("ICM20645: query type %d, avg_count %d", type, count);
    return average(&gIcm, 0x00, type ? 0xAD : 0xB3, type, count, out, err);
}

int TC_UTIL_ICM20645_read_st_otp(uint8_t bank, uint8_t reg, uint32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t codes[3];
    if (TC_UTIL_ICM20645_read_reg(bank, reg, 3, codes, err)) return 1;
    return stOtp(1, codes, out, err);
}

int TC_UTIL_MPU6515_set_i2c(uint8_t bus, uint16_t address) {
    if (bus == 0xFF || address == 0xFFFF) return 0;
    gMpu.bus = bus;
    gMpu.address = address;
    return 1;
}

int TC_UTIL_MPU6515_write_reg(uint16_t length, const uint8_t* bytes, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_CHIP_write(&gMpu, bytes, length, err);
}

int TC_UTIL_MPU6515_read_reg(uint8_t reg, uint16_t length, uint8_t* buffer, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Reads of more than one byte set the top bit of the register address: 0x3B becomes 0xBB. The
    // averaging below calls the chip layer directly, so its start addresses already carry that
    // bit.
    return TC_UTIL_CHIP_read(&gMpu, length > 1 ? static_cast<uint8_t>(reg | 0x80) : reg, length, buffer, err);
}

int TC_UTIL_MPU6515_average_xyz(int type, int count, int32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("MPU6515: query type %d, avg_count %d", type, count);
    return average(&gMpu, -1, type ? 0xBB : 0xC3, type, count, out, err);
}

int TC_UTIL_MPU6515_read_st_otp(uint8_t reg, uint32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t codes[3];
    if (TC_UTIL_MPU6515_read_reg(reg, 3, codes, err)) return 1;
    return stOtp(0, codes, out, err);
}

int TC_UTIL_ICM20645_self_test_capture(const TC_UTIL_ICM20645_ST_T* t, uint8_t a, uint8_t b, int32_t normal[3],
                                       int32_t st[3], uint32_t otp[3], TC_CMN_DRV_ERR_STR_SLOT* err) {
    // Sets bits 4 and 5 of bank 0's 0x85 for the length of the test; a saved value of 0x40 is
    // written as 0x70.
    const uint8_t lp[2] = {0x85, static_cast<uint8_t>(a | 0x30)};
    const uint8_t ra[2] = {0x85, a}, rb[2] = {t->saved, b};
    int r = TC_UTIL_ICM20645_write_reg(0x00, 2, lp, err);
    for (auto& p : t->cfg)
        if (!r) r = TC_UTIL_ICM20645_write_reg(0x20, 2, p, err);
    if (t->settle_first) TC_UTIL_sleep_ms(20);
    if (!r) r = TC_UTIL_ICM20645_average_xyz(t->type, 200, normal, err);
    if (!r) r = TC_UTIL_ICM20645_write_reg(0x20, 2, t->on, err);
    if (!r) {
        TC_UTIL_sleep_ms(20);
        r = TC_UTIL_ICM20645_average_xyz(t->type, 200, st, err);
    }
    // From here to the restore the writes do not depend on r and their results are dropped, so a
    // failure halfway still switches self-test off and puts both registers back. r keeps the first
    // error.
    TC_UTIL_ICM20645_write_reg(0x20, 2, t->off, err);
    TC_UTIL_sleep_ms(20);
    TC_UTIL_ICM20645_write_reg(0x20, 2, rb, err);
    TC_UTIL_ICM20645_write_reg(0x00, 2, ra, err);
    if (!r) r = TC_UTIL_ICM20645_read_st_otp(0x10, t->otp_reg, otp, err);
    return r;
}

int TC_UTIL_ICM20645_open(TC_UTIL_CHIP_T* c, const uint8_t odr[2], TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t bus;
    uint16_t addr;
    if (!TC_UTIL_SENSOR_HUB_probe_halvsh(&bus, &addr)) return 0;
    // The hub is probed on every call, but its answer is stored only while c has no bus yet; an
    // address set earlier wins.
    if (c->bus == 0xFF) {
        c->bus = bus;
        c->address = addr;
        TC_LOG_INFO("Found ICM20645 using prob");
    }
    TC_UTIL_ICM20645_set_i2c(c->bus, c->address);
    // Bypass must be on before the first register write below, since those writes go to the chip
    // itself.
    if (!TC_UTIL_SENSOR_HUB_set_bypass(0x68)) {
        TC_LOG_ERROR("ERROR: Failed to set sensor hub to bypass mode");
        return 0;
    }
    const uint8_t b0[3][2] = {{0x83, 0x00}, {0x86, 0x01}, {0x87, 0x00}};
    int r = 0;
    for (auto& p : b0)
        if (!r) r = TC_UTIL_ICM20645_write_reg(0x00, 2, p, err);
    if (!r) r = TC_UTIL_ICM20645_write_reg(0x20, 2, odr, err);
    return r == 0;
}

int TC_UTIL_MPU6515_self_test_capture(int type, uint8_t otp_reg, int32_t normal[3], int32_t st[3], uint32_t otp[3],
                                      TC_CMN_DRV_ERR_STR_SLOT* err) {
    const uint8_t cfgReg = type ? 0x9C : 0x9B;
    uint8_t a = 0, b = 0;
    // Both registers are read before anything is written, so this early return leaves the chip as
    // it was and needs no restore.
    if (TC_UTIL_MPU6515_read_reg(0x9A, 1, &a, err) || TC_UTIL_MPU6515_read_reg(cfgReg, 1, &b, err)) return 1;
    // The top three bits, which self-test sets, are cleared first, then bits 3 and 4 too. With b =
    // 0x18 the writes are 0x18, then 0x00, and self-test on is 0xE0; a = 0x01 becomes 0x02.
    const uint8_t cfg[3][2] = {{cfgReg, static_cast<uint8_t>(b & 0x1F)},
                               {0x9A, static_cast<uint8_t>((a & 0xF8) | 2)},
                               {cfgReg, static_cast<uint8_t>(b & 0x07)}};
    const uint8_t on[2] = {cfgReg, static_cast<uint8_t>((b & 0x07) | 0xE0)};
    const uint8_t off[2] = {cfgReg, static_cast<uint8_t>(b & 0x07)};
    const uint8_t ra[2] = {0x9A, a}, rb[2] = {cfgReg, b};
    int r = 0;
    for (auto& p : cfg)
        if (!r) r = TC_UTIL_MPU6515_write_reg(2, p, err);
    if (!r) {
        TC_UTIL_sleep_ms(90);
        r = TC_UTIL_MPU6515_average_xyz(type, 200, normal, err);
    }
    if (!r) r = TC_UTIL_MPU6515_write_reg(2, on, err);
    if (!r) {
        TC_UTIL_sleep_ms(90);
        r = TC_UTIL_MPU6515_average_xyz(type, 200, st, err);
    }
    TC_UTIL_MPU6515_write_reg(2, off, err);
    TC_UTIL_sleep_ms(20);
    TC_UTIL_MPU6515_write_reg(2, type ? ra : rb, err);
    TC_UTIL_MPU6515_write_reg(2, type ? rb : ra, err);
    if (!r) r = TC_UTIL_MPU6515_read_st_otp(otp_reg, otp, err);
    return r;
}

void TC_UTIL_INVENSENSE_ratios(const int32_t normal[3], const int32_t st[3], const uint32_t otp[3], double out[3]) {
    // The small term keeps a zero ST_OTP from dividing by zero. Averages of 500 and 1500 with
    // ST_OTP 1000 give about 1.0.
    for (int i = 0; i < 3; ++i) out[i] = static_cast<double>(st[i] - normal[i]) / (otp[i] + 0.000001);
}
