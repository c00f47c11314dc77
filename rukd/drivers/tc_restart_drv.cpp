/*
 * Powers the phone off or restarts it after a short delay, with a separate error slot for each of
 * the two jobs. A restart goes to the bootloader if flash mode was set beforehand, so that call
 * has to come first.
 */
#include "tc_restart_drv.h"

#include <time.h>

#include <cerrno>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

// Atomic, so it can be set and read from different threads. set_flash_mode only stores 1, and a
// restart does not clear it.
std::atomic<int> tc_restart_flash_mode{0};

namespace {
TC_CMN_DRV_ERR_STR_SLOT gPowerOffSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
TC_CMN_DRV_ERR_STR_SLOT gRestartSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left back into ts, so the loop
    // sleeps only the remainder. 1500 ms becomes 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
}  // namespace

int TC_CMN_DRV_POWER_OFF_prepare_power_off(int* status) {
    *status = 0;
    return 0;
}

int TC_CMN_DRV_POWER_OFF_power_off_phone(int* status) {
    sleepMs(50);
    TC_UTIL_power_control(TC_UTIL_POWER_OFF);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_POWER_OFF_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gPowerOffSlot);
}

// The modem stack needs no de-registration in this configuration.
int TC_CMN_DRV_RESTART_prepare_restart(int* status) {
    TC_LOG_INFO("Successfully prepares to restart the phone");
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RESTART_restart_phone(int* status) {
    sleepMs(100);
    TC_UTIL_power_control(tc_restart_flash_mode.load() ? TC_UTIL_POWER_BOOTLOADER : TC_UTIL_POWER_RESTART);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RESTART_set_flash_mode(int mode, int* status) {
    // Only 1 is accepted, so flash mode cannot be switched off here. A refusal returns 1 and
    // leaves *status untouched.
    if (mode != 1) {
        TC_CMN_DRV_ERR_STR_set(&gRestartSlot, "Invalid flash mode %d", mode);
        return 1;
    }
    tc_restart_flash_mode.store(1);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RESTART_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gRestartSlot);
}
