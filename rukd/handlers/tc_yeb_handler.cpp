// YEB: the modem saves, restores, validates and reports the RF calibration area; a save also
// copies the YEB RAM window to the "yeb" partition.
#include <devio/devio.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_ftm.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

#define TC_YEB_RAM_DEVICE "/dev/hlv_yeb_ram"
#define TC_YEB_PARTITION "/dev/block/platform/msm_sdcc.1/by-name/yeb"
// mmap needs an offset that is a multiple of the page size, so any change must keep that
// alignment.
#define TC_YEB_RAM_OFFSET 0xF500000
// Serves as both the mapping length and the number of bytes to write: 262144, or 256 KiB.
#define TC_YEB_RAM_SIZE 0x40000

namespace {

// Copies the window to the partition with synchronous writes.
bool saveWindow() {
    char ram[PATH_MAX], part[PATH_MAX];
    // Both paths are resolved before anything is opened, so a failure here needs no cleanup and
    // leaves the partition untouched.
    if (!devio_resolve(TC_YEB_RAM_DEVICE, ram, sizeof ram) || !devio_resolve(TC_YEB_PARTITION, part, sizeof part)) {
        return false;
    }
    int rfd = open(ram, O_RDWR | O_CLOEXEC);
    if (rfd < 0) {
        TC_LOG_ERROR("ERROR: Failed to open %s, errno = %d (%s)", TC_YEB_RAM_DEVICE, errno, strerror(errno));
        return false;
    }
    void* win = mmap(nullptr, TC_YEB_RAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, TC_YEB_RAM_OFFSET);
    // The mapping stays valid after its descriptor is closed, so closing here covers the failure
    // path as well.
    close(rfd);
    if (win == MAP_FAILED) {
        TC_LOG_ERROR("ERROR: Failed to map %s, errno = %d (%s)", TC_YEB_RAM_DEVICE, errno, strerror(errno));
        return false;
    }
    bool ok = false;
    int pfd = open(part, O_RDWR | O_SYNC | O_CLOEXEC);
    if (pfd < 0) {
        TC_LOG_ERROR("ERROR: Failed to open %s, errno = %d (%s)", TC_YEB_PARTITION, errno, strerror(errno));
    } else {
        size_t done = 0;
        // write may accept fewer bytes than asked, so the loop continues from done. If the first
        // call takes 0x10000 bytes, the next starts there and asks for 0x30000.
        while (done < TC_YEB_RAM_SIZE) {
            ssize_t w = write(pfd, static_cast<uint8_t*>(win) + done, TC_YEB_RAM_SIZE - done);
            // An interrupted write has moved nothing and is retried; any other error, or a write
            // of zero bytes, ends the loop.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        // Only a complete copy counts as success. A partial one returns false although its bytes
        // are already in the partition.
        ok = done == TC_YEB_RAM_SIZE;
        if (!ok) TC_LOG_ERROR("ERROR: Only wrote %d bytes to %s", static_cast<int>(done), TC_YEB_PARTITION);
        close(pfd);
    }
    munmap(win, TC_YEB_RAM_SIZE);
    // Runs after failed copies too, and flushes file systems beyond this partition.
    sync();
    return ok;
}

}  // namespace

// Sends one modem command per request and translates its verdict into an answer whose width and
// failure value depend on the action.
void TC_YEB_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // This limit also bounds the command byte built below, so actions 0 to 4 become 1 to 5.
        if (action > 4) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Unknown yeb req  %d=", action);
        } else {
            uint8_t cmd[11] = {0x4B, 0x0B, 0x00, 0x80, 0x40, 0x80, static_cast<uint8_t>(action + 1), 0, 0, 0, 0};
            uint8_t* answer = nullptr;
            uint32_t len = 0;
            int status = 1;
            int err = TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &answer, &len, &status);
            // A missing answer counts as a failure even when err and status are both zero, because
            // the code below reads from it.
            if (err != 0 || status != 0 || !answer) {
                // A failed modem command is reported as such, not as an empty success.
                TC_LOG_ERROR("ERROR: FTM command failed, driver err = %d, status = %d", err, status);
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FTM_get_error_string,
                                                "FTM command failed, driver err = %d, status = %d", err, status);
            } else if (len <= 7) {
                TC_LOG_ERROR("ERROR: Only %d bytes data returned", static_cast<int>(len));
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Only %d bytes data returned", static_cast<int>(len));
            } else {
                // Byte 7 is the verdict, with zero meaning success. Reading it needs at least 8
                // bytes, which the length test above has established.
                bool ok = answer[7] == 0;
                // The result is success even when the modem reports a failure; that failure is
                // shown by the flag and the value instead.
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                // Four bytes fit the widest value; actions 2 and 4 put only two.
                TC_RSP_BUILDER_alloc_data(b, 4);
                auto fail = [b]() { TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL); };
                switch (action) {
                    case 0:
                        // The window is copied only after the modem reports a good save. The two
                        // failures stay distinguishable: 0xFFFA for the modem and 0xFFFB for the
                        // copy.
                        if (!ok) {
                            fail();
                            TC_RSP_BUILDER_put_u32(b, 0x0000FFFA);
                        } else if (!saveWindow()) {
                            fail();
                            TC_RSP_BUILDER_put_u32(b, 0x0000FFFB);
                        } else {
                            TC_RSP_BUILDER_put_u32(b, 0);
                        }
                        break;
                    case 1:
                        if (!ok) fail();
                        TC_RSP_BUILDER_put_u32(b, ok ? 0 : 1);
                        break;
                    case 4:
                        if (!ok) fail();
                        TC_RSP_BUILDER_put_u16(b, ok ? 0 : 1);
                        break;
                    // Has the same 16-bit width as action 4 but a different failure value: 0xFFFF
                    // instead of 1.
                    case 2:
                        if (!ok) fail();
                        TC_RSP_BUILDER_put_u16(b, ok ? 0 : 0xFFFF);
                        break;
                    case 3:
                        if (!ok) fail();
                        TC_RSP_BUILDER_put_u32(b, ok ? 0x38646E68 : 0);
                        break;
                }
            }
            // The command's answer buffer is released here on all paths, including driver errors
            // and short answers; null is harmless.
            free(answer);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
