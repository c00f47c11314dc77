/*
 * Talks to a touch controller of one of two generations directly over I2C, to read a touch
 * position, raw sensor values and self-test results. CYTTSP_probe_init comes first: it looks up
 * which kernel driver is bound, stores bus and address in file-level state, resets a generation 4
 * chip and fills the ops table with that generation's functions. The operations then turn the
 * driver's interrupt off through sysfs, switch the chip's mode, exchange register bytes and turn
 * the answer into a status. The generation 4 self test relies on the mode call having done the
 * first two steps. Generation 4 code also caches the chip's mode, so a reset has to clear that
 * cache.
 */
#include "tc_util_touch_cypress.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

#define CYP3_DRIVER "cyttsp3-i2c"
#define CYP4_DRIVER "cyttsp4-i2c"
// Upper limit on nodes taken from a panel scan. At two bytes a node it sizes the scan buffers: 2 *
// 828 = 1656 bytes.
#define CYP4_MAX_BASELINES 828
// Polls are 10 ms apart, so a command gets a little over one second to finish.
#define CYP4_WAIT_RETRIES 101
// Nine bytes for each of the fourteen iterations in CYTTSP4_self_test: (1 + 1 + 6 + 6) * 9 = 126.
// Changing the iteration counts means changing this too.
#define CYP4_SHORTS_RESULT 126

// Address the transfer helpers use at the moment. It equals gBaseAddr except inside ic_reset,
// which moves it while the chip is in its bootloader.
uint16_t tc_util_touch_cyp_i2c_addr = 0xFFFF;

// At most one of these is set. CYTTSP_set_irq refuses to work while both are 0, so the flag has to
// be up before the first call that touches the interrupt.
static int gGen3 = 0, gGen4 = 0;
// Outlives a failed reset, which clears gGen4 but leaves this at 4, so the next probe repeats the
// reset without a new lookup.
static int gDriverGen = 0;  // generation of the driver the lookup found
static uint8_t gBus = 0xFF;
static uint16_t gBaseAddr = 0xFFFF;
// The two enter functions return at once when this already names their mode. Code that changes the
// chip's mode by another route must set it back to 0, or the next switch is skipped.
static int gMode4 = 0;  // 0 unknown (after a reset), 1 configuration and test, 2 operating
// Parameter value read before the baseline scan changes it, and written back after the scan.
static uint16_t gParamBackup = 0;

// Waits with select() on no descriptors.
static void usleepSelect(long us) {
    // tv_usec has to stay below one million, hence the split: 2500000 us becomes 2 s and 500000
    // us. On Linux select() writes the remaining time back into tv, so a retry after a signal
    // waits for the rest and not for the full period again.
    struct timeval tv = {us / 1000000, us % 1000000};
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}
static void msleep(long ms) { usleepSelect(ms * 1000); }

// The log line gets the "ERROR: " prefix unless the text already carries it; err receives the text
// unchanged. Passing the text as an argument to "%s" keeps a percent sign in it from being read as
// a format.
static void fail(TC_UTIL_TOUCH_ERR_T* err, const char* text) {
    TC_LOG_ERROR("%s%s", strncmp(text, "ERROR: ", 7) ? "ERROR: " : "", text);
    TC_CMN_DRV_ERR_STR_set(err, "%s", text);
}

// The first byte is the register number, which the error text prints, so n must be at least 1. The
// transfer counts as good when both the return code and the separate status are 0.
static int cypWrite(const uint8_t* d, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    int status = 0;
    int r = TC_CMN_DRV_RDWR_I2C_write(gBus, tc_util_touch_cyp_i2c_addr, n, d, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C write failed to reg 0x%x, err = %d, status = %d", d[0], r, status);
        return -1;
    }
    TC_LOG_INFO("I2C Write Success");
    return 0;
}

// The list must fit the 16-byte buffer, since the length is not checked; the longest one used here
// has six bytes.
static int wr(std::initializer_list<uint8_t> bytes, TC_UTIL_TOUCH_ERR_T* err) {
    uint8_t b[16];
    uint16_t n = 0;
    for (uint8_t v : bytes) b[n++] = v;
    return cypWrite(b, n, err);
}

// Sends no register number, so the error text just prints 0. A caller that needs a certain
// starting point writes that register first, as the shorts poll does with 0x19.
static int cypRead(uint8_t* buf, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    int status = 0;
    int r = TC_CMN_DRV_RDWR_I2C_read(gBus, tc_util_touch_cyp_i2c_addr, n, buf, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C write/read for reg %d failed, err = %d, status = %d", 0, r, status);
        return -1;
    }
    TC_LOG_INFO("I2C Read Success");
    return 0;
}

// A read where a miss is expected (polling a chip that is restarting): no error text.
static int quietRead(uint8_t* buf, uint16_t n) {
    int status = 0;
    int r = TC_CMN_DRV_RDWR_I2C_read(gBus, tc_util_touch_cyp_i2c_addr, n, buf, &status);
    return (r || status) ? -1 : 0;
}

// Returns 1 for success and 0 for failure, the opposite of the transfer helpers, so callers test
// it with "!".
static int CYTTSP_set_irq(int on, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gGen3 && !gGen4) return 0;
    char path[128];
    // Builds the sysfs device name from bus and address: bus 3 and address 0x24 give "3-0024". The
    // path uses gBaseAddr and not the address in use, because the directory keeps its name while
    // ic_reset talks to another address.
    int bus = gBus < TC_UTIL_I2C_MCU_BUS_LIMIT ? gBus : 255;
    if (gGen3) {
        snprintf(path, sizeof path, "/sys/bus/i2c/drivers/cyttsp3-i2c/%d-%04x/drv_irq", bus, gBaseAddr);
    } else {
        snprintf(path, sizeof path, "/sys/bus/i2c/drivers/cyttsp4-i2c/%d-%04x/drv_irq", bus, gBaseAddr);
    }
    char c = on ? '1' : '0';
    TC_LOG_INFO("write drv_irq %c", c);
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        // errno is copied before the formatting calls can change it; the write below does the same
        // ahead of devio_close.
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(err, "open drv_irq failed = %d, errno = %d %s", fd, e, strerror(e));
        return 0;
    }
    ssize_t w = devio_write(fd, &c, 1);
    int e = errno;
    devio_close(fd);
    if (w != 1) {
        TC_CMN_DRV_ERR_STR_set(err, "write drv_irq failed = %d, errno = %d %s", static_cast<int>(w), e, strerror(e));
        return 0;
    }
    return 1;
}

// ---- generation 3 ----

static void CYTTSP3_restore(TC_UTIL_TOUCH_ERR_T* err) {
    // Both steps are tried even if the first fails, and a failure is not passed back: the caller's
    // status describes the measurement, not the clean-up.
    if (wr({0x00, 0x00}, err) != 0) TC_LOG_ERROR("ERROR: Failed to set Cypress back to normal mode");
    if (!CYTTSP_set_irq(1, err)) TC_LOG_ERROR("ERROR: Failed to enable driver interrupt handling");
}

// Brings the chip to normal mode whether or not it sits in its bootloader, then asks for a
// recalibration. The fixed waits alone add up to 1.2 seconds on success.
static int CYTTSP3_exit_bootloader(TC_UTIL_TOUCH_ERR_T* err) {
    uint8_t d[2] = {0, 0};
    if (wr({0x00, 0x00}, err) != 0) {
        fail(err, "Failed to switch to Normal mode");
        return -1;
    }
    if (cypRead(d, 2, err) != 0) {
        fail(err, "Failed to read Mode");
        fail(err, "Failed to switch to Normal mode");
        return -1;
    }
    TC_LOG_INFO("Data : 0x%.2x 0x%.2x ", d[0], d[1]);
    // Bit 0x10 of the second byte marks the bootloader. The command that leaves it is four fixed
    // bytes followed by a key from the settings, which has the remaining eight bytes of cmd to
    // fill.
    if (d[1] & 0x10) {
        uint8_t cmd[12] = {0x00, 0x00, 0xFF, 0xA5};
        TC_SETTINGS_cyttsp3_bootloader_key(cmd + 4);
        if (cypWrite(cmd, sizeof cmd, err) != 0) {
            fail(err, "Failed to exit bootloader Mode");
            fail(err, "Failed to switch to Normal mode");
            return -1;
        }
        TC_LOG_INFO("Successfully exited bootloader Mode");
    } else {
        TC_LOG_INFO("Already in Normal Mode");
    }
    // Runs on both branches: the recalibration request goes out even if the chip was already in
    // normal mode.
    msleep(700);
    if (wr({0x1B, 0x01}, err) != 0) {
        fail(err, "Failed to issue recal command");
        fail(err, "Failed to switch to Normal mode");
        return -1;
    }
    msleep(500);
    return 0;
}

// Returns 0 with x and y set, 2 when the interrupt or the read fails, and 6 when the chip does not
// report exactly one touch; x and y are left alone for 2 and 6. Once the interrupt is off, each
// path goes through CYTTSP3_restore.
static int CYTTSP3_read_position(uint8_t, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    if (!CYTTSP_set_irq(0, err)) {
        fail(err, "Failed to disable touchscreen irq");
        return 2;
    }
    uint8_t d[8];
    int status;
    if (cypRead(d, sizeof d, err) != 0) {
        fail(err, "Failed to read Touched Position");
        status = 2;
    } else {
        TC_LOG_INFO("Data : 0x%.2x 0x%.2x 0x%.2x 0x%.2x 0x%.2x 0x%.2x 0x%.2x 0x%.2x", d[0], d[1], d[2], d[3], d[4],
                    d[5], d[6], d[7]);
        // Coordinates come high byte first: d[3] = 0x01 and d[4] = 0x2C give x = 1 * 256 + 44 =
        // 300.
        if (d[2] == 1) {
            *x = static_cast<uint16_t>(d[3] * 256 + d[4]);
            *y = static_cast<uint16_t>(d[5] * 256 + d[6]);
            status = 0;
        } else {
            status = 6;
        }
    }
    CYTTSP3_restore(err);
    return status;
}

// System-information mode and the TX and RX line counts; 0 or -1.
static int CYTTSP3_lines(uint8_t* tx, uint8_t* rx, TC_UTIL_TOUCH_ERR_T* err) {
    // The chip needs time after the mode switch and again after the register is selected, hence
    // the two long waits. Callers must choose their next mode themselves, as the chip stays in
    // system-information mode.
    if (wr({0x00, 0x10}, err) != 0) {
        fail(err, "Failed to switch to System Information mode");
        return -1;
    }
    msleep(750);
    if (wr({0x03}, err) != 0) {
        fail(err, "Failed to write MFG_REG");
        return -1;
    }
    msleep(150);
    uint8_t d[2];
    if (cypRead(d, 2, err) != 0) return -1;
    TC_LOG_INFO("Data : 0x%.2x 0x%.2x", d[0], d[1]);
    // A zero count is refused here because the caller divides by tx and sizes its reads from tx *
    // rx.
    if (!d[0] || !d[1]) {
        fail(err, "Cypress IC didn't return valid TX or RX value");
        return -1;
    }
    *tx = d[0];
    *rx = d[1];
    return 0;
}

// Works in stages, each run only if the one before it succeeded: leave the bootloader, read the
// line counts, collect both IDAC blocks, read the counts again, collect baselines, build the
// record. Returns 7 if it cannot start, 10 if a later stage comes up short and 0 once the
// baselines are in. The data buffer is not freed here; it goes out through rsp.
static int CYTTSP3_read_sensor_data(TC_UTIL_TOUCH_SENS_RSP_T* rsp, TC_UTIL_TOUCH_ERR_T* err) {
    if (!CYTTSP_set_irq(0, err)) {
        fail(err, "Failed to disable touchscreen irq");
        return 7;
    }
    if (CYTTSP3_exit_bootloader(err) != 0) return 7;
    msleep(700);

    int status = 10;
    uint8_t tx = 0, rx = 0;
    // Each has room for the largest frame read below, 247 bytes.
    uint8_t local[255], global[255], frame[255];
    uint32_t localLen = 0, globalLen = 0, third = 0;
    bool haveLocal = false, haveGlobal = false;
    // Counts are computed in full: 16 x 16 lines are 256 nodes, not 0.
    uint32_t nodes = 0;
    if (CYTTSP3_lines(&tx, &rx, err) == 0) {
        if (wr({0x00, 0x60}, err) != 0) {
            fail(err, "Failed to set Test Mode 2");
        } else {
            msleep(750);
            nodes = static_cast<uint32_t>(tx) * rx;
            // A frame is seven header bytes plus at most 240 values. For 10 x 12 lines that is 120
            // + 7 = 127 bytes; 16 x 16 lines would need 263 and are held to 247.
            uint16_t n = static_cast<uint16_t>(nodes < 240 ? nodes + 7 : 247);
            TC_LOG_INFO("Num Bytes to Read : %d ", n);
            int tries = 0;
            // Local and global frames may arrive in either order and may repeat, so the loop keeps
            // the first of each kind and spends at most ten reads. The increment also runs after
            // the successful read, which is why the log below prints tries - 1.
            for (tries = 1; tries <= 10 && !(haveLocal && haveGlobal); ++tries) {
                msleep(10);
                if (cypRead(frame, n, err) != 0) {
                    TC_LOG_ERROR("ERROR: Failed to read IDAC Values");
                    continue;
                }
                // The second byte tells the frames apart: bits 0x60 both clear means local values,
                // bit 0x40 set means global ones. A frame with just 0x20 set, or of a kind already
                // held, is skipped.
                if ((frame[1] & 0x60) == 0 && !haveLocal) {
                    localLen = n - 7u;
                    memcpy(local, frame + 7, localLen);
                    haveLocal = true;
                    TC_LOG_INFO("Collected Local IDAC Values = %d data[0] = 0x%x data[1] = 0x%x",
                                static_cast<int>(localLen), frame[0], frame[1]);
                } else if ((frame[1] & 0x40) && !haveGlobal) {
                    // Here the header is followed by a count, so the values start at byte 8 and
                    // take two bytes per unit. With n = 127, a count of 40 copies 80 bytes, while
                    // a count of 100 is cut from 200 to 119.
                    uint32_t c = frame[7];
                    // The chip's count may run past the frame: only what was read is taken.
                    globalLen = 2 * c <= n - 8u ? 2 * c : n - 8u;
                    memcpy(global, frame + 8, globalLen);
                    // Uses the chip's own count and not the clipped length, in whole units: 40 /
                    // 10 = 4. CYTTSP3_lines has already ruled out tx = 0.
                    third = c / tx;
                    haveGlobal = true;
                    TC_LOG_INFO("Collected Global IDAC Values = %d data[1] = 0x%x", static_cast<int>(c), frame[1]);
                } else {
                    TC_LOG_INFO("Skipping data[0] = 0x%x data[1] = 0x%x .... retries = %d global = %d local = %d",
                                frame[0], frame[1], tries, haveGlobal, haveLocal);
                }
            }
            if (haveLocal && haveGlobal) {
                TC_LOG_INFO("Read %d bytes in %d tries ", static_cast<int>(localLen + globalLen), tries - 1);
                TC_LOG_INFO("Succesfully read IDAC Values ");
                msleep(500);
            } else {
                fail(err, "Failed to Read IDAC Values");
            }
        }
    }

    uint8_t baselines[247];
    uint32_t m = 0;
    bool haveBase = false;
    // This call also takes the chip back through system-information mode before test mode 3. It
    // reads tx and rx afresh, and the baseline length and the record size below follow these newer
    // values.
    if (haveLocal && haveGlobal && CYTTSP3_lines(&tx, &rx, err) == 0) {
        if (wr({0x00, 0x70}, err) != 0) {
            fail(err, "Failed to set Test Mode 3");
        } else {
            msleep(45);
            nodes = static_cast<uint32_t>(tx) * rx;
            // The cap keeps the read, m + 7 bytes, within 247, so it fits frame, and the copy fits
            // baselines.
            m = nodes < 240 ? nodes : 240;
            for (int tries = 1; tries <= 10 && !haveBase; ++tries) {
                msleep(10);
                if (cypRead(frame, static_cast<uint16_t>(m + 7), err) != 0) {
                    TC_LOG_ERROR("ERROR: Failed to read Baseline Values");
                    continue;
                }
                // Baseline frames have both bits clear; a frame with either one set belongs to
                // another kind of data and costs one try.
                if (frame[1] & 0x60) {
                    TC_LOG_INFO("Skipping data[0] = 0x%x data[1] = 0x%x .... retries = %d", frame[0], frame[1], tries);
                    continue;
                }
                memcpy(baselines, frame + 7, m);
                haveBase = true;
                TC_LOG_INFO("Collected %d Baseline Values data[0] = 0x%x data[1] = 0x%x", static_cast<int>(m),
                            frame[0], frame[1]);
                TC_LOG_INFO("Read %d bytes in %d tries", static_cast<int>(m), tries);
            }
            if (!haveBase) fail(err, "Failed to Read Baselines Values");
        }
    }

    if (haveBase) {
        rsp->format = 5;
        rsp->data.cypress.num_tx = tx;
        rsp->data.cypress.num_rx = rx;
        rsp->data.cypress.num_third = static_cast<uint16_t>(third);
        // With tx = 10, rx = 12 and third = 4 the record has (12 + 4) * 2 * 10 + 1 = 321 bytes.
        // The 120 local and 80 global bytes fill the first 200, 120 baseline bytes follow, and the
        // last byte stays zero from calloc.
        uint32_t size = (static_cast<uint32_t>(rx) + third) * 2 * tx + 1;
        uint32_t idacLen = localLen + globalLen;
        auto* idac = static_cast<uint8_t*>(malloc(idacLen ? idacLen : 1));
        uint8_t* data = idac ? static_cast<uint8_t*>(calloc(size, 1)) : nullptr;
        if (!idac) {
            TC_LOG_INFO("No sense data is available");
        } else if (!data) {
            TC_LOG_INFO("Failed to allocate sens_data");
        } else {
            memcpy(idac, local, localLen);
            memcpy(idac + localLen, global, globalLen);
            // Limits how much of the joined block is used: in the same example (4 * 10 + 120) * 2
            // = 320, which is then lowered to the 200 bytes that exist.
            uint32_t idacTake = (third * tx + 120) * 2;
            if (idacTake > idacLen) idacTake = idacLen;
            // Small panels: the IDAC and baseline bytes can exceed the record, which is cut.
            if (idacTake > size) idacTake = size;
            // The cap just above guarantees idacTake <= size, so this unsigned subtraction cannot
            // wrap.
            uint32_t baseTake = m < size - idacTake ? m : size - idacTake;
            memcpy(data, idac, idacTake);
            memcpy(data + idacTake, baselines, baseTake);
            rsp->data.cypress.data = data;
            rsp->data.cypress.data_len = size;
            TC_LOG_INFO("Succesfully read %d Baseline Values ", static_cast<int>(m));
            TC_LOG_INFO("Payload %d bytes idac_length = %d baselines_length = %d ", static_cast<int>(size),
                        static_cast<int>(idacTake), static_cast<int>(baseTake));
        }
        // The joined copy is temporary and goes whether or not the record was allocated; free()
        // accepts a null pointer.
        free(idac);
        status = 0;
    }
    CYTTSP3_restore(err);
    return status;
}

// Type 3 runs the pin-fault test, type 5 resets and recalibrates, and other types are refused.
// Returns 0 for a pass, 10 when the test could not be carried out and 11 when it ran and found a
// fault, in which case result holds the three bytes read.
static int CYTTSP3_self_test(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                             TC_UTIL_TOUCH_ERR_T* err) {
    if (type == 3) {
        if (!CYTTSP_set_irq(0, err)) {
            fail(err, "Failed to disable touchscreen irq");
            return 10;
        }
        int status = 10;
        if (wr({0x00, 0x10}, err) != 0) {
            fail(err, "Failed to switch to System Information mode");
        } else {
            msleep(750);
            if (wr({0x19, 0x60}, err) != 0) {
                fail(err, "Failed to to write MFG_REG");
            } else {
                msleep(2000);
                int i;
                // After the first two seconds there are up to 25 polls, 200 ms apart, so a slow
                // test gets about seven seconds. The register is selected again before each read
                // so that the status byte comes first.
                for (i = 0; i < 25; ++i) {
                    uint8_t d[3];
                    if (wr({0x19}, err) != 0) {
                        fail(err, "Failed to set the index back to 0x19");
                        break;
                    }
                    if (cypRead(d, 3, err) != 0) {
                        fail(err, "Failed to read Shorts Result");
                        break;
                    }
                    TC_LOG_INFO("Data : 0x%.2x 0x%.2x 0x%.2x ", d[0], d[1], d[2]);
                    // The start value 0x60 still being there means the test is running; zero means
                    // a pass, and another value is reported as a fault.
                    if (d[0] == 0x60) {
                        TC_LOG_INFO("Test is not completed yet, will re-try..");
                        msleep(200);
                        continue;
                    }
                    if (d[0] == 0) {
                        status = 0;
                    } else {
                        // Answered as a result, not an error: no text for the station.
                        TC_LOG_INFO("Pin Fault test failed");
                        memcpy(result, d, 3);
                        *result_len = 3;
                        status = 11;
                    }
                    break;
                }
                // i reaches 25 only when the polls ran out, since a result or a bus failure leaves
                // through break. That keeps the timeout text off the other outcomes.
                if (i == 25) fail(err, "Test Not Complet, over max retry");
            }
        }
        CYTTSP3_restore(err);
        return status;
    }
    if (type == 5) {
        if (!CYTTSP_set_irq(0, err)) {
            fail(err, "Failed to disable touchscreen irq");
            return 10;
        }
        int status = 0;
        const uint8_t reset = 0x01;
        if (cypWrite(&reset, 1, err) != 0) {
            fail(err, "Failed to SW Reset");
            status = 10;
        } else {
            msleep(700);
            // Also writes normal mode and starts a recalibration, so this branch has just the
            // interrupt to hand back and does not call CYTTSP3_restore.
            if (CYTTSP3_exit_bootloader(err) != 0) status = 10;
        }
        // The driver gets its interrupt back on every path.
        if (!CYTTSP_set_irq(1, err)) {
            fail(err, "Failed to enable touchscreen irq");
            status = 10;
        }
        return status;
    }
    fail(err, "CYTTSP3 does not support this self test");
    return 10;
}

// Nothing to prepare: the generation 3 tests switch the chip's mode themselves.
static int CYTTSP3_set_self_test_mode(uint8_t, TC_UTIL_TOUCH_ERR_T*) { return 0; }

// ---- generation 4 ----

int CYTTSP4_wait_cmd(TC_UTIL_TOUCH_ERR_T* err) {
    // Polls for bit 0x40 in the first byte read. Each caller has just written a command to
    // register 2, and the poll reads from there. A failed read counts as not ready, and the wait
    // comes before the read so that the chip has time to take the command up.
    for (int i = 0; i < CYP4_WAIT_RETRIES; ++i) {
        msleep(10);
        uint8_t v = 0;
        if (quietRead(&v, 1) == 0 && (v & 0x40)) return 0;
    }
    TC_LOG_ERROR("ERROR: Reached max number of retries: %d", CYP4_WAIT_RETRIES);
    TC_CMN_DRV_ERR_STR_set(err, "Reached max number of retries: %d", CYP4_WAIT_RETRIES);
    return -1;
}

// Does nothing if the cache says the chip is already there. A failed switch leaves the cache as it
// was.
static int CYTTSP4_enter_test_mode(TC_UTIL_TOUCH_ERR_T* err) {
    if (gMode4 == 1) return 0;
    if (wr({0x00, 0x28}, err) != 0) {
        fail(err, "Failed to write Configuration and Test mode");
        return -1;
    }
    msleep(800);
    uint8_t v = 0;
    if (cypRead(&v, 1, err) == 0) {
        TC_LOG_INFO("HST_MODE Register is 0x%.2x", v);
        // The request was 0x28, but the register has to read exactly 0x20: the 0x08 bit must have
        // dropped before the switch counts as complete.
        if (v == 0x20) {
            gMode4 = 1;
            return 0;
        }
    }
    fail(err, "Failed to set and verify Configuration and Test mode");
    return -1;
}

static int CYTTSP4_enter_operating_mode(TC_UTIL_TOUCH_ERR_T* err) {
    if (gMode4 == 2) return 0;
    if (wr({0x00, 0x08}, err) != 0) {
        fail(err, "Failed to write Operating (Normal) Mode");
        return -1;
    }
    // Allows about two seconds, and a failed read just uses up one try.
    for (int i = 0; i < 20; ++i) {
        msleep(100);
        uint8_t v = 0;
        if (quietRead(&v, 1) != 0) continue;
        TC_LOG_INFO("HST_MODE Register is 0x%.2x", v);
        // The top bit is ignored, so 0x80 passes as operating mode, while 0x08, the request still
        // pending, does not.
        if ((v & 0x7F) == 0) {
            gMode4 = 2;
            return 0;
        }
    }
    fail(err, "Failed to set and Operating (Normal) Mode");
    return -1;
}

// Restarts the chip, meets it in the bootloader at a second address and starts its normal
// firmware. A failed step is remembered in ok but does not end the sequence, so the address is put
// back and the mode cache cleared on every path.
static int ic_reset(TC_UTIL_TOUCH_ERR_T* err) {
    TC_LOG_INFO("Reset CYTTSP4 IC");
    int ok = 1;
    if (!CYTTSP_set_irq(0, err)) {
        fail(err, "Failed to disable touchscreen irq");
        ok = 0;
    }
    if (wr({0x00, 0x01}, err) != 0) ok = 0;
    // The bootloader answers two above the normal address, for example 0x26 for 0x24. From here to
    // the switch back, the transfer helpers all use this address.
    tc_util_touch_cyp_i2c_addr = static_cast<uint16_t>(gBaseAddr + 2);
    int seen = 0;
    // Six tries with 500 ms between them and no wait before the first, so at most 2.5 seconds of
    // sleep.
    for (int i = 0; i < 6 && !seen; ++i) {
        if (i) msleep(500);
        uint8_t v = 0;
        if (quietRead(&v, 1) == 0) {
            TC_LOG_INFO("tc_util_touch_cyp_i2c_addr is %d, read back is 0x%.2x", tc_util_touch_cyp_i2c_addr, v);
            seen = 1;
        }
    }
    if (!seen) {
        fail(err, "ERROR: Exceed max number of retries when polling TMA884(BL mode) in ic_reset");
        ok = 0;
    }
    // Has to go out while the bootloader address is still selected; the next line returns to the
    // normal one.
    static const uint8_t kLaunch[7] = {0x34, 0x4E, 0x84, 0x77, 0x8A, 0x7C, 0x99};
    if (cypWrite(kLaunch, sizeof kLaunch, err) != 0) ok = 0;
    tc_util_touch_cyp_i2c_addr = gBaseAddr;
    seen = 0;
    // Up to five seconds of sleep for the firmware to start. v is preset to 0xFF, and bits 0x30
    // are masked out of the test: 0x10 is accepted, 0x08 is not.
    for (int i = 0; i < 6 && !seen; ++i) {
        if (i) msleep(1000);
        uint8_t v = 0xFF;
        if (quietRead(&v, 1) == 0 && (v & 0xCF) == 0) seen = 1;
    }
    if (!seen) {
        fail(err, "ERROR: Exceed max number of retries when polling TMA884(Normal mode) in ic_reset");
        ok = 0;
    }
    // The chip's mode is unknown after a reset, even a failed one, so the next enter call must do
    // a real switch.
    gMode4 = 0;
    return ok ? 0 : -1;
}

// Selects parameter 0x11, issues the read command and waits for it. The answer starts at the
// command register, so the id is in d[1] and the value in d[3] and d[4], high byte first: 0x00
// 0x12 is 18.
static int CYTTSP4_get_param(uint16_t* value, TC_UTIL_TOUCH_ERR_T* err) {
    if (CYTTSP4_enter_operating_mode(err) != 0) {
        fail(err, "Failed to switch to System Information mode");
        return -1;
    }
    if (wr({0x03, 0x11}, err) != 0 || wr({0x02, 0x02}, err) != 0 || CYTTSP4_wait_cmd(err) != 0) return -1;
    uint8_t d[6];
    if (cypRead(d, sizeof d, err) != 0) {
        fail(err, "Failed to read Touched Position");
        return -1;
    }
    TC_LOG_INFO("Operating Parameter ID 0x%.2x is %s", d[1], TC_UTIL_TOUCH_hex(d, sizeof d).c_str());
    *value = static_cast<uint16_t>(d[3] * 256 + d[4]);
    return 0;
}

// Loads id and value first and writes the command last, since the command acts on what the
// registers hold. The value goes high byte first: 18 is sent as 0x00 to register 5 and 0x12 to
// register 6.
static int CYTTSP4_set_param(uint16_t value, TC_UTIL_TOUCH_ERR_T* err) {
    if (CYTTSP4_enter_operating_mode(err) != 0) return -1;
    if (wr({0x03, 0x11}, err) != 0 || wr({0x04, 0x02}, err) != 0 ||
        wr({0x05, static_cast<uint8_t>(value >> 8)}, err) != 0 || wr({0x06, static_cast<uint8_t>(value)}, err) != 0 ||
        wr({0x02, 0x03}, err) != 0 || CYTTSP4_wait_cmd(err) != 0)
        return -1;
    int ok = 1;
    // The value is read back after a reset, which shows that it survived one. If the reset reports
    // a failure the comparison is still made, but the function returns -1 even when the values
    // match.
    if (ic_reset(err) != 0) {
        fail(err, "Failed to Reset CYPTTSP4 IC");
        ok = 0;
    }
    uint16_t back = 0;
    if (CYTTSP4_get_param(&back, err) != 0) {
        fail(err, "Failed to get parameter values");
        return -1;
    }
    TC_LOG_INFO("Value 0x%.4x is written to Parameter ID: 0x%.2x Readback value is 0x%.4x", value, 0x11, back);
    if (back != value) {
        fail(err, "Parameter cannot be verified successfully.");
        return -1;
    }
    return ok ? 0 : -1;
}

// Same statuses as the generation 3 reader: 0 for a single touch, 2 for a failed exchange, 6 for
// another touch count. The mode switch and the interrupt at the end are attempted whatever the
// read gave, and their results do not alter the status.
static int CYTTSP4_read_position(uint8_t, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    if (!CYTTSP_set_irq(0, err)) {
        fail(err, "Failed to disable touchscreen irq");
        return 2;
    }
    uint8_t d[20];
    int status;
    if (cypRead(d, sizeof d, err) != 0) {
        fail(err, "Failed to read Touched Position");
        status = 2;
    } else if (d[11] == 1) {
        *x = static_cast<uint16_t>(d[12] * 256 + d[13]);
        *y = static_cast<uint16_t>(d[14] * 256 + d[15]);
        status = 0;
    } else {
        status = 6;
    }
    CYTTSP4_enter_operating_mode(err);
    CYTTSP_set_irq(1, err);
    return status;
}

// A get-parameter exchange for a one-byte value; `wait` waits for the complete bit.
static int getByte(std::initializer_list<uint8_t> select, bool wait, uint8_t* value, const char* selText,
                   const char* readText, TC_UTIL_TOUCH_ERR_T* err) {
    // The selection, at most eight bytes, names the parameter and has to be written before the
    // read command. Both callers' texts are for err, so one routine can serve several parameters.
    uint8_t b[8];
    uint16_t n = 0;
    for (uint8_t v : select) b[n++] = v;
    if (cypWrite(b, n, err) != 0) {
        fail(err, selText);
        return -1;
    }
    msleep(2);
    if (wr({0x02, 0x02}, err) != 0) {
        fail(err, "Failed to write Get Parameter command");
        return -1;
    }
    // Without the wait flag a fixed 2 ms pause stands in for the complete bit; the IDAC range is
    // the one value read that way.
    if (wait) {
        if (CYTTSP4_wait_cmd(err) != 0) return -1;
    } else {
        msleep(2);
    }
    // The answer has the layout CYTTSP4_get_param sees, so a one-byte value sits in the fourth
    // byte.
    uint8_t d[4];
    if (cypRead(d, sizeof d, err) != 0) {
        fail(err, readText);
        return -1;
    }
    *value = d[3];
    return 0;
}

// Runs one scan, then fetches its result in blocks. dest must hold 2 * count bytes. Returns 0 when
// all count values have arrived, at once for a count of 0, and -1 if ten blocks were not enough.
static int CYTTSP4_read_panel_scan(uint32_t count, uint8_t* dest, TC_UTIL_TOUCH_ERR_T* err) {
    if (wr({0x02, 0x0B}, err) != 0) {
        fail(err, "Failed to write Execute Panel Scan command");
        return -1;
    }
    if (CYTTSP4_wait_cmd(err) != 0) return -1;
    uint8_t r[2];
    if (cypRead(r, 2, err) != 0) return -1;
    TC_LOG_INFO("Response of Panel Scan cmd: 0x%.2x 0x%.2x ", r[0], r[1]);
    // offset counts values while len counts bytes, two per value. The first request asks for 246
    // bytes, which is 123 values, behind a six-byte header.
    uint32_t offset = 0, len = 246;
    uint8_t buf[2 * CYP4_MAX_BASELINES + 6];
    // For count = 300 and a chip that fills each request, the passes take 123, 123 and 54 values.
    // Should the chip report 0, offset stands still and len drops to 0, so the remaining passes
    // copy nothing and the result is -1.
    for (int pass = 0; pass < 10 && offset < count; ++pass) {
        if (wr({0x03, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 0x03, 0x3C, 0x01}, err) != 0)
            return -1;
        msleep(2);
        if (wr({0x02, 0x0C}, err) != 0 || CYTTSP4_wait_cmd(err) != 0) return -1;
        if (cypRead(buf, static_cast<uint16_t>(len + 6), err) != 0) return -1;
        uint32_t n = buf[4];
        // The chip's count may exceed what was read or what is left: take only both.
        uint32_t take = n;
        if (take > len / 2) take = len / 2;
        if (take > count - offset) take = count - offset;
        memcpy(dest + 2 * offset, buf + 6, 2 * take);
        TC_LOG_INFO("baseline_offset is %d ", static_cast<int>(offset));
        TC_LOG_INFO("dest_offset is %d ", static_cast<int>(2 * offset));
        TC_LOG_INFO("num_data is %d ", static_cast<int>(n));
        offset += take;
        // The next request is sized by what the chip delivered this time, and then held to what is
        // left: after 246 of 300 values, 2 * 54 = 108 bytes.
        len = 2 * n;
        if (len > 2 * (count - offset)) len = 2 * (count - offset);
    }
    return offset >= count ? 0 : -1;
}

// Builds the sensor record from three sources: two IDAC bytes and the line counts read in
// operating mode, and the baselines from a scan in test mode. ok gates the stages in that order.
// Returns 7 if the interrupt cannot be turned off, 10 if a needed read or the scan fails and 0
// otherwise.
static int tc_util_touch_cyp_baselines_values_check(TC_UTIL_TOUCH_SENS_RSP_T* rsp, TC_UTIL_TOUCH_ERR_T* err) {
    if (!CYTTSP_set_irq(0, err)) {
        fail(err, "Failed to disable touchscreen irq");
        return 7;
    }
    uint8_t range = 0, idac = 0, tx = 0, rx = 0;
    uint32_t count = 0;
    uint8_t base[2 * CYP4_MAX_BASELINES];
    memset(base, 0, sizeof base);
    bool ok = CYTTSP4_enter_operating_mode(err) == 0;
    if (ok) {
        ok = getByte({0x03, 0x12}, false, &range, "Failed to set IDAC parameter", "Failed to read Get Parameter",
                     err) == 0;
        if (ok) TC_LOG_INFO("Return of IDAC Range: 0x%.2x 0x%.2x 0x%.2x 0x%.2x", 0, 0, 0, range);
    }
    if (ok) {
        ok = getByte({0x03, 0x13}, true, &idac, "Failed to set IDAC parameter", "Failed to read Get Parameter",
                     err) == 0;
        if (ok) TC_LOG_INFO("Return of IDAC Value: 0x%.2x 0x%.2x 0x%.2x 0x%.2x", 0, 0, 0, idac);
        msleep(2);
    }
    bool haveBackup = false;
    if (ok) {
        CYTTSP4_enter_operating_mode(err);
        // haveBackup records whether gParamBackup is a real reading. Without that check, a failed
        // read would lead to an old or initial value being written into the chip later.
        if (CYTTSP4_get_param(&gParamBackup, err) != 0) {
            TC_LOG_ERROR("ERROR: Failed to Backup TMA884 parameter");
        } else {
            haveBackup = true;
        }
        if (CYTTSP4_set_param(18, err) != 0) TC_LOG_ERROR("ERROR: Failed to Set TMA884 parameter");
        // Returns at once when the readback inside CYTTSP4_set_param has already brought the chip
        // to operating mode.
        CYTTSP4_enter_operating_mode(err);
        ok = getByte({0x03, 0x02}, true, &tx, "Failed to to write MFG_REG", "Failed to read Num TX RX", err) == 0;
        if (ok) {
            TC_LOG_INFO("num_tx = %d", tx);
            if (getByte({0x03, 0x03, 0x02}, true, &rx, "Failed to to write MFG_REG", "Failed to read Num TX RX", err) !=
                0)
                rx = 0;
            TC_LOG_INFO("num_rx = %d", rx);
        }
    }
    if (ok) {
        count = static_cast<uint32_t>(tx) * rx;
        // Keeps the scan within base: 30 x 30 lines are 900 nodes, of which 828 are fetched.
        if (count > CYP4_MAX_BASELINES) count = CYP4_MAX_BASELINES;
        TC_LOG_INFO("baselines_size is %d", static_cast<int>(count));
        if (CYTTSP4_enter_test_mode(err) != 0) {
            fail(err, "Failed to set Configuration and Test Mode");
            ok = false;
        } else if (CYTTSP4_read_panel_scan(count, base, err) != 0) {
            fail(err, "Failed to read Baselines Values");
            ok = false;
        } else if (haveBackup && CYTTSP4_set_param(gParamBackup, err) != 0) {
            TC_LOG_ERROR("ERROR: Failed to Set TMA884 parameter");
        }
    }
    TC_LOG_INFO("Finished tc_util_touch_cyp_baselines_values_check");
    int status = 10;
    if (ok) {
        // Sized by the full panel and not by the capped count, so the receiver can rely on tx * rx
        // values. For 900 nodes that is 1803 bytes: 3 of header, 1656 of data and 144 left zero by
        // calloc.
        uint32_t size = static_cast<uint32_t>(tx) * rx * 2 + 3;
        rsp->format = 4;
        rsp->data.cypress.num_tx = tx;
        rsp->data.cypress.num_rx = rx;
        rsp->data.cypress.elem_size = 2;
        auto* data = static_cast<uint8_t*>(calloc(size, 1));
        if (!data) {
            TC_LOG_INFO("Failed to allocate sens_data");
        } else {
            data[0] = range;
            data[1] = idac;
            data[2] = 2;
            // Panels past 828 nodes: the nodes beyond go out as zeros.
            memcpy(data + 3, base, 2 * count);
            rsp->data.cypress.data = data;
            rsp->data.cypress.data_len = size;
            TC_LOG_INFO("Baselines_length: 0x%.2x", static_cast<unsigned>(2 * count));
            TC_LOG_INFO("sens_rsp->data.cypress.num_tx: 0x%.2x", tx);
            TC_LOG_INFO("sens_rsp->data.cypress.num_rx: 0x%.2x", rx);
            TC_LOG_INFO("sens_rsp->data.cypress.elem_size: 0x%.2x", 2);
            TC_LOG_INFO("Payload  %d bytes ", static_cast<int>(size));
        }
        status = 0;
    } else {
        fail(err, "Failed to Read Baselines Values");
    }
    CYTTSP4_enter_operating_mode(err);
    return status;
}

// Mode 1 turns the interrupt off and enters test mode, which must happen before CYTTSP4_self_test
// because that function sends its commands without switching. Other values leave test mode by
// resetting the chip. Returns 0 or 10.
static int CYTTSP4_set_self_test_mode(uint8_t mode, TC_UTIL_TOUCH_ERR_T* err) {
    if (mode == 1) {
        if (!CYTTSP_set_irq(0, err)) {
            fail(err, "Failed to disable touchscreen irq");
            return 10;
        }
        if (CYTTSP4_enter_test_mode(err) != 0) {
            fail(err, "Failed to switch to Configuration and Test Mode");
            return 10;
        }
        return 0;
    }
    if (ic_reset(err) != 0) {
        fail(err, "Failed to Reset CYPTTSP4 IC");
        return 10;
    }
    return 0;
}

namespace {

// Marks the bits of a result that count; the others are dropped before a result is compared.
const uint8_t kMask[9] = {0x3C, 0xFF, 0xFF, 0x3C, 0xFF, 0xFF, 0xFF, 0xFC, 0x3F};
// One pattern per iteration of the pin-to-pin and embedded tests. Each row must stay within kMask:
// a bit outside it would survive the XOR in CYTTSP4_self_test and show up as a fault on every run.
const uint8_t kHigh[6][9] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFC, 0x3F}, {0x00, 0x00, 0x0F, 0x3C, 0xFF, 0x00, 0x00, 0xFC, 0x3F},
    {0x00, 0x0F, 0xF0, 0x0C, 0xFF, 0x00, 0xFF, 0x00, 0x3F}, {0x00, 0xF0, 0xF0, 0x3C, 0x0F, 0x0F, 0x0F, 0x0C, 0x0F},
    {0x0C, 0x33, 0x33, 0x0C, 0x33, 0x33, 0x33, 0x30, 0x33}, {0x14, 0x55, 0x55, 0x14, 0x55, 0x55, 0x55, 0x54, 0x15},
};
const uint8_t kZero[9] = {0};

struct Vec {
    uint8_t b[9];
};
// orLast goes into the eighth byte, index 7. The values used, 2 and 3, occupy two bits that kMask
// leaves clear there, so they do not disturb the pattern.
Vec vec(const uint8_t* v, uint8_t orLast = 0) {
    Vec r;
    memcpy(r.b, v, 9);
    r.b[7] = static_cast<uint8_t>(r.b[7] | orLast);
    return r;
}
// The counterpart of kHigh[i]: the mask bits that row leaves out. For i = 3 the last byte is 0x3F
// & ~0x0F = 0x30.
Vec low(int i) {
    Vec r;
    for (int j = 0; j < 9; ++j) r.b[j] = static_cast<uint8_t>(kMask[j] & ~kHigh[i][j]);
    return r;
}

// The values index kShortsText and set the order in which the self test runs, so the two lists
// must stay in step.
enum ShortsTest { SHORTS_LOW, SHORTS_HIGH, SHORTS_P2P, SHORTS_EMB };

// The vectors iteration i of test t loads.
std::vector<Vec> shortsVectors(int t, int i) {
    // The number of vectors has to match the header chosen in CYTTSP4_self_test: four make 9 + 36
    // = 45 bytes, eight make 10 + 72 = 82. i matters just for the last two tests.
    switch (t) {
        case SHORTS_LOW: return {vec(kZero), vec(kMask, 2), vec(kZero, 3), vec(kMask)};
        case SHORTS_HIGH: return {vec(kMask), vec(kMask, 2), vec(kZero, 3), vec(kZero)};
        case SHORTS_P2P: return {vec(kZero), vec(kMask, 2), vec(low(i).b, 3), vec(kHigh[i])};
        default:
            return {vec(kZero), vec(kMask), vec(kMask), low(i), low(i), vec(kHigh[i], 2), vec(kHigh[i], 3),
                    vec(kZero)};
    }
}

// Per test: the texts of its six steps, then the test's own.
const char* const kShortsText[4][7] = {
    {"Failed to Load test data in Shorts-Low Test", "Failed to Load Test Data command in Shorts-Low Test",
     "Failed to Run Test command in Shorts-Low Test", "Failed to Set up data for Get Test Results in Shorts-Low Test",
     "Failed to run Get Test Results command in Shorts-Low Test", "Failed to read back results in Shorts-Low Test",
     "Failed to run Shorts-Low test"},
    {"Failed to Load test data in Shorts-High Test", "Failed to Load Test Data command in Shorts-High Test",
     "Failed to Run Test command in Shorts-High Test",
     "Failed to Set up data for Get Test Results in Shorts-High Test",
     "Failed to run Get Test Results command in Shorts-High Test", "Failed to read back results in Shorts-High Test",
     "Failed to run Shorts-High test"},
    {"Failed to Load test data in Shorts-Pin-to-Pin Test", "Failed to Load Test Data command in Shorts-Pin-to-Pin Test",
     "Failed to Run Test command in Shorts-Pin-to-Pin Test",
     "Failed to Set up data for Get Test Results in Shorts-Pin-to-Pin Test",
     "Failed to run Get Test Results command in Shorts-Pin-to-Pin Test",
     "Failed to read back results in Shorts-Pin-to-Pin Test", "Failed to run Shorts-Pin-to-Pin test"},
    {"Failed to Load test data in Shorts-Embedded Test", "Failed to Load Test Data command in Shorts-Embedded Test",
     "Failed to Run Test command in Shorts-Embedded Test",
     "Failed to Set up data for Get Test Results in Shorts-Embedded Test",
     "Failed to run Get Test Results command in Shorts-Embedded Test",
     "Failed to read back results in Shorts-Embedded Test", "Failed to run Shorts-Embedded test"},
};

}  // namespace

// One iteration's command sequence; the 9 result bytes in r. 0 or -1 with the step's text.
static int shortsIteration(const uint8_t* packet, uint16_t len, const char* const* texts, uint8_t r[9],
                           TC_UTIL_TOUCH_ERR_T* err) {
    auto stepFail = [&](int step) {
        fail(err, texts[step]);
        return -1;
    };
    // The data must be in place before command 0x06 takes it up, 0x07 runs the test, and 0x08
    // fetches the result that the next write selects. Each command is waited for before register 2
    // is written again.
    if (cypWrite(packet, len, err) != 0) return stepFail(0);
    msleep(2);
    if (wr({0x02, 0x06}, err) != 0 || CYTTSP4_wait_cmd(err) != 0) return stepFail(1);
    if (wr({0x02, 0x07}, err) != 0 || CYTTSP4_wait_cmd(err) != 0) return stepFail(2);
    if (wr({0x03, 0x00, 0x1B, 0x00, 0x09, 0x02}, err) != 0) return stepFail(3);
    msleep(2);
    if (wr({0x02, 0x08}, err) != 0 || CYTTSP4_wait_cmd(err) != 0) return stepFail(4);
    // Six bytes of header come before the nine result bytes.
    uint8_t d[15];
    if (cypRead(d, sizeof d, err) != 0) return stepFail(5);
    memcpy(r, d + 6, 9);
    return 0;
}

// Runs every iteration before judging, so a fault report covers all of them. Returns 0 if no bit
// differed, 11 with the 126 difference bytes in result, or 10 as soon as an exchange fails; result
// is written only for 11. Byte k belongs to iteration k / 9: offset 20 lies in iteration 2, the
// first pin-to-pin one.
static int CYTTSP4_self_test(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                             TC_UTIL_TOUCH_ERR_T* err) {
    if (type != 3) {
        fail(err, "CYTTSP4 does not support this self test");
        return 10;
    }
    static const uint8_t kHead45[9] = {0x03, 0x00, 0x00, 0x00, 0x27, 0x02, 0x01, 0x09, 0x32};
    static const uint8_t kHead82[10] = {0x03, 0x00, 0x00, 0x00, 0x4C, 0x02, 0x02, 0x09, 0x32, 0x32};
    uint8_t out[CYP4_SHORTS_RESULT];
    size_t pos = 0;
    for (int t = SHORTS_LOW; t <= SHORTS_EMB; ++t) {
        // Low and high use a single pattern each; the other two go through the six rows of kHigh.
        int iterations = t == SHORTS_LOW || t == SHORTS_HIGH ? 1 : 6;
        for (int i = 0; i < iterations; ++i) {
            const std::vector<Vec> v = shortsVectors(t, i);
            // Sized for the larger packet, the ten-byte header with eight vectors.
            uint8_t packet[82];
            uint16_t len = 0;
            const uint8_t* head = t == SHORTS_EMB ? kHead82 : kHead45;
            uint16_t headLen = t == SHORTS_EMB ? sizeof kHead82 : sizeof kHead45;
            memcpy(packet, head, headLen);
            len = headLen;
            for (const Vec& x : v) {
                memcpy(packet + len, x.b, 9);
                len = static_cast<uint16_t>(len + 9);
            }
            uint8_t r[9];
            if (shortsIteration(packet, len, kShortsText[t], r, err) != 0) {
                fail(err, kShortsText[t][6]);
                return 10;
            }
            uint8_t c[9];
            // Leaves a 1 in c for each masked bit that differs from what the test expects: all
            // ones for low, all zeros for high, kHigh[i] for pin-to-pin and low(i) for embedded.
            // In the low test a mask of 0x3C and a reading of 0x38 give 0x04, the one bit that
            // failed to rise.
            for (int j = 0; j < 9; ++j) {
                switch (t) {
                    case SHORTS_LOW: c[j] = static_cast<uint8_t>(kMask[j] & ~r[j]); break;
                    case SHORTS_HIGH: c[j] = static_cast<uint8_t>(r[j] & kMask[j]); break;
                    case SHORTS_P2P: c[j] = static_cast<uint8_t>((r[j] & kMask[j]) ^ kHigh[i][j]); break;
                    default: c[j] = static_cast<uint8_t>((r[j] & kMask[j]) ^ low(i).b[j]); break;
                }
            }
            switch (t) {
                case SHORTS_LOW:
                    TC_LOG_INFO("original shorts_test_low : %s", TC_UTIL_TOUCH_hex(r, 9).c_str());
                    TC_LOG_INFO("final shorts_test_low results : %s", TC_UTIL_TOUCH_hex(c, 9).c_str());
                    break;
                case SHORTS_HIGH:
                    TC_LOG_INFO("original shorts_test_High : %s", TC_UTIL_TOUCH_hex(r, 9).c_str());
                    TC_LOG_INFO("final shorts_test_high results : %s", TC_UTIL_TOUCH_hex(c, 9).c_str());
                    break;
                case SHORTS_P2P:
                    TC_LOG_INFO("original shorts_test_pin_to_pin results in interation %d : %s", i, TC_UTIL_TOUCH_hex(r, 9).c_str());
                    TC_LOG_INFO("Final shorts_test_pin_to_pin results in interation %d : %s", i, TC_UTIL_TOUCH_hex(c, 9).c_str());
                    break;
                default:
                    TC_LOG_INFO("original shorts_test_embedded results in interation %d: %s", i, TC_UTIL_TOUCH_hex(r, 9).c_str());
                    TC_LOG_INFO("Final shorts_test_embedded results in interation %d : %s", i, TC_UTIL_TOUCH_hex(c, 9).c_str());
                    break;
            }
            memcpy(out + pos, c, 9);
            pos += 9;
        }
    }
    // A single non-zero byte makes the whole test a fault, and the complete record is handed over
    // rather than the failing part alone.
    for (size_t i = 0; i < sizeof out; ++i) {
        if (out[i]) {
            memcpy(result, out, sizeof out);
            *result_len = sizeof out;
            return 11;
        }
    }
    return 0;
}

// Returns 1 with the ops table filled, or 0 with it untouched. After a success, later calls skip
// the lookup and the reset and just fill the table they are given.
int CYTTSP_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gGen3 && !gGen4) {
        // The lookup is asked once: it answers later calls from its cache whatever the name.
        if (!gDriverGen) {
            uint8_t bus = 0xFF;
            uint16_t addr = 0xFFFF;
            if (TC_UTIL_TOUCH_i2c_probe(CYP3_DRIVER, &bus, &addr, err)) {
                TC_LOG_INFO("Found CYPTTSP3-I2C");
                gDriverGen = 3;
            } else if (TC_UTIL_TOUCH_i2c_probe(CYP4_DRIVER, &bus, &addr, err)) {
                TC_LOG_INFO("Found CYPTTSP4-I2C");
                gDriverGen = 4;
            } else {
                return 0;
            }
            // These have to be set before ic_reset, which builds its sysfs path and its bootloader
            // address from them.
            gBus = bus;
            gBaseAddr = addr;
            tc_util_touch_cyp_i2c_addr = addr;
        }
        if (gDriverGen == 3) {
            gGen3 = 1;
        } else {
            // Raised before the reset because CYTTSP_set_irq, which ic_reset calls, does nothing
            // while both generation flags are 0. It is taken back if the reset fails, so the chip
            // is then reported as not found and the next probe tries again.
            gGen4 = 1;
            if (ic_reset(err) != 0) {
                fail(err, "Failed to Reset CYPTTSP4 IC");
                gGen4 = 0;
            }
        }
    }
    if (gGen3) {
        ops->read_position = CYTTSP3_read_position;
        ops->read_sensor_data = CYTTSP3_read_sensor_data;
        ops->set_self_test_mode = CYTTSP3_set_self_test_mode;
        ops->self_test = CYTTSP3_self_test;
    } else if (gGen4) {
        ops->read_position = CYTTSP4_read_position;
        ops->read_sensor_data = tc_util_touch_cyp_baselines_values_check;
        ops->set_self_test_mode = CYTTSP4_set_self_test_mode;
        ops->self_test = CYTTSP4_self_test;
    }
    return gGen3 || gGen4;
}
