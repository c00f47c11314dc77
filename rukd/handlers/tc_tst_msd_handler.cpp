/*
 * Answers storage test requests by reading a 16-bit category from the front of the payload and
 * passing the rest to one helper per operation: reads, device queries, memory data, format, mount
 * and stress test. The helpers share one request cursor and one reply builder, so each must take
 * its fields in payload order, after the category has been consumed. They check length and
 * parameters first, then call the driver, and add reply data only if both its return value and its
 * status are 0. The entry function alone creates, sends and frees the builder, so a helper can
 * simply return at any point once it has recorded its error.
 */
#include <inttypes.h>

#include "../drivers/tc_tst_msd_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// These values are matched directly against the category sent in the request, so renumbering one
// changes the protocol for existing senders.
enum {
    TC_TST_MSD_CAT_SD_READ = 0x0002,
    TC_TST_MSD_CAT_STATUS = 0x0003,
    TC_TST_MSD_CAT_SD_READ_64 = 0x0005,
    TC_TST_MSD_CAT_PRESENCE = 0x0006,
    TC_TST_MSD_CAT_LPDDR = 0x0007,
    TC_TST_MSD_CAT_EMMC = 0x0008,
    TC_TST_MSD_CAT_FORMAT = 0x0010,
    TC_TST_MSD_CAT_REMOUNT = 0x0011,
    TC_TST_MSD_CAT_STRESS = 0x0012,
};

namespace {

// Handles both read categories, which differ only in address width. Lengths include the category:
// 2 + 2 device + 4 address + 2 count = 10, or 14 with an 8-byte address.
void sdRead(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, bool wide) {
    if (!TC_CMD_REQ_check_length(req, wide ? 14 : 10, b)) return;
    uint16_t device = TC_CMD_REQ_get_u16(req);
    uint64_t address = TC_CMD_REQ_get_u32(req);
    // The high word comes first: words 0x00000001 and 0x00000010 give 0x100000010. The address
    // variable must stay 64 bits wide, or the shift by 32 would be undefined.
    if (wide) address = (address << 32) | TC_CMD_REQ_get_u32(req);
    uint16_t count = TC_CMD_REQ_get_u16(req);
    // The eMMC device is refused here, before any buffer is allocated or the driver is reached.
    if (device == TC_TST_MSD_DEVICE_EMMC) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_MSD: Read is not allowed on eMMC device");
        return;
    }
    TC_LOG_INFO("Start_Address: %llx; num_bytes: %4x", static_cast<unsigned long long>(address), count);
    // A count of 0 still allocates one byte, so the null test below means a failed allocation and
    // not an empty read. The driver is still given the real count.
    uint8_t* data = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(count ? count : 1, b));
    if (!data) return;
    uint16_t got = 0;
    // Starts non-zero, here and in the other helpers, so a driver call that returns 0 but leaves
    // the status unwritten is reported as a failure.
    int status = 6;
    int err = TC_CMN_DRV_TST_MSD_read(device, address, count, data, &got, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "TST_MSD : Failed read  msd data , driver error = %d, status = %d", err,
                                        status);
    } else {
        // The reply is a 16-bit length followed by that many bytes. It uses the amount the driver
        // reported, not the amount requested, so a short read of 100 bytes gives a 102-byte reply.
        TC_RSP_BUILDER_alloc_data(b, 2u + got);
        TC_RSP_BUILDER_put_u16(b, got);
        TC_RSP_BUILDER_put_bytes(b, data, got);
    }
    // Reached after both success and driver failure; the early returns above happen before the
    // buffer exists.
    tc_safe_free(data);
}

// Accepts two request forms: the category alone, which means the SD device, or the category
// followed by a 16-bit device number.
void deviceStatus(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    uint32_t len = TC_CMD_REQ_get_payload_length(req);
    if (len != 2 && len != 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length, expected either 2 or 4 bytes");
        return;
    }
    uint16_t device = len == 4 ? TC_CMD_REQ_get_u16(req) : TC_TST_MSD_DEVICE_SD;
    TC_CMN_DRV_TST_MSD_DEVICE_T rec;
    int status = 1;
    int err = TC_CMN_DRV_TST_MSD_detect_device_status(device, &rec, &status);
    // Status 5 with no driver error is a valid answer, sent as a single 0 byte. This test must
    // come before the general one, which would treat any non-zero status as a failure.
    if (err == 0 && status == 5) {
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_put_u8(b, 0);
    } else if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "TST_MSD : Failed read  msd status , driver error = %d, status = %d", err,
                                        status);
    } else {
        // The leading 1 tells this record apart from the single 0 byte above. The size is 1 flag +
        // 1 kind + 4 capacity + 4 serial = 10 and must change along with the fields.
        TC_RSP_BUILDER_alloc_data(b, 10);
        TC_RSP_BUILDER_put_u8(b, 1);
        TC_RSP_BUILDER_put_u8(b, rec.kind);
        TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(rec.capacity));
        TC_RSP_BUILDER_put_u32(b, rec.serial);
    }
}

// The request carries nothing after the category, since the driver call takes no device argument.
// The byte the driver writes is forwarded unchanged.
void presence(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (TC_CMD_REQ_get_payload_length(req) != 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length, expected either 2 or 4 bytes");
        return;
    }
    TC_LOG_INFO("Detect Physical Device ID %d", TC_TST_MSD_DEVICE_SD);
    int status = 6;
    uint8_t present = 0;
    int err = TC_CMN_DRV_TST_MSD_detect_physical_device(&status, &present);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "Physical detect returned error, err = %d, status = %d", err, status);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, present);
}

void lpddr(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 3, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    // Types 0 to 4 are accepted; 4 is the one with its own reply size below.
    if (type > 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid LPDDR mem type, %d", type);
        return;
    }
    // One buffer serves every type, so the MR size must not exceed the info size or the copy into
    // the reply would read past the end. Zero filling means bytes the driver leaves alone go out
    // as 0.
    uint8_t data[TC_TST_MSD_LPDDR_INFO_SIZE] = {0};
    int status = 6;
    int err = TC_CMN_DRV_TST_MSD_read_lpddr_data(type, data, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "Unable to read LPDDR memory , err = %d, status = %d", err, status);
        return;
    }
    uint32_t n = type == 4 ? TC_TST_MSD_LPDDR_INFO_SIZE : TC_TST_MSD_LPDDR_MR_SIZE;
    if (type != 4) TC_LOG_INFO("non info size %d", static_cast<int>(n));
    TC_RSP_BUILDER_alloc_data(b, n);
    TC_RSP_BUILDER_put_bytes(b, data, n);
}

void emmc(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 3, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    if (type > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid EMMC mem type, %d", type);
        return;
    }
    // Both types use the same buffer and reply size. It has to remain an array, because the reply
    // length is taken with sizeof.
    uint8_t data[TC_TST_MSD_EMMC_SIZE] = {0};
    int status = 6;
    int err = TC_CMN_DRV_TST_MSD_read_emmc_data(type, data, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "Unable to read EMMC memory , err = %d, status = %d", err, status);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, sizeof data);
    TC_RSP_BUILDER_put_bytes(b, data, sizeof data);
}

// The length 6 is category, device, file system and level (2 + 2 + 1 + 1). Device must be 0, file
// system 0 to 2 and level 0 or 1; the first bad field is reported and the driver isn't called.
// Success has no reply data.
void format(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 6, b)) return;
    uint16_t device = TC_CMD_REQ_get_u16(req);
    uint8_t fs = TC_CMD_REQ_get_u8(req);
    uint8_t level = TC_CMD_REQ_get_u8(req);
    if (device != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid device id, %d", device);
    } else if (fs >= 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid file system type, %d", fs);
    } else if (level >= 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid format level, %d", level);
    } else {
        int status = 6;
        int err = TC_CMN_DRV_TST_MSD_format(fs, level, &status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                            "Format MSD returned error, err = %d, status = %d", err, status);
        }
    }
}

// Device and option must both be 0. They are only validated, not passed on, because the mount call
// takes neither.
void remount(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 5, b)) return;
    uint16_t device = TC_CMD_REQ_get_u16(req);
    uint8_t option = TC_CMD_REQ_get_u8(req);
    if (device != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid device id, %d", device);
    } else if (option != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid mount option, %d", option);
    } else {
        int status = 6;
        int err = TC_CMN_DRV_TST_MSD_mount(&status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                            "Mount MSD returned error, err = %d, status = %d", err, status);
        }
    }
}

void stress(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 3, b)) return;
    uint8_t action = TC_CMD_REQ_get_u8(req);
    if (action > 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid mem stress test action, %d", action);
        return;
    }
    // Action 0 sets the mode, 1 starts the test and 2 fetches the result. Just one of the three
    // calls runs, and all share the error check below.
    int status = 6;
    uint8_t outcome = 0;
    int err = action == 0   ? TC_CMN_DRV_TST_MSD_mem_stress_test_set_mode(&status)
              : action == 1 ? TC_CMN_DRV_TST_MSD_mem_stress_test_start(&status)
                            : TC_CMN_DRV_TST_MSD_mem_stress_test_get_result(&status, &outcome);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_MSD_get_error_string,
                                        "Mem stress test failed, err = %d, status = %d", err, status);
    } else if (action == 2) {
        // Only action 2 gives the driver somewhere to write an outcome, so the other two succeed
        // with an empty reply.
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_put_u8(b, outcome);
    }
}

}  // namespace

void TC_TST_MSD_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        // Set before dispatch because format, remount and stress actions 0 and 1 leave the builder
        // untouched when they succeed.
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        uint16_t category = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("mmc_cmd = 0x%04x.", category);
        switch (category) {
            // These three get the same result code as an unknown category and differ only in the
            // message text.
            case 0x0000:
            case 0x0001:
            case 0x0100:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_MSD: Unsupported MSD category, %4x", category);
                break;
            case TC_TST_MSD_CAT_SD_READ: sdRead(req, b, false); break;
            case TC_TST_MSD_CAT_SD_READ_64: sdRead(req, b, true); break;
            case TC_TST_MSD_CAT_STATUS: deviceStatus(req, b); break;
            case TC_TST_MSD_CAT_PRESENCE: presence(req, b); break;
            case TC_TST_MSD_CAT_LPDDR: lpddr(req, b); break;
            case TC_TST_MSD_CAT_EMMC: emmc(req, b); break;
            case TC_TST_MSD_CAT_FORMAT: format(req, b); break;
            case TC_TST_MSD_CAT_REMOUNT: remount(req, b); break;
            case TC_TST_MSD_CAT_STRESS: stress(req, b); break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_MSD: Invalid MSD category, %4x", category);
                break;
        }
    }
    // Reached by helper errors and a too-short request as well, so each request that got a builder
    // is answered once. The builder is freed only after sending.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
