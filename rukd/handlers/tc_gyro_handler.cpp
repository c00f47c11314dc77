/*
 * Switches the gyroscope, reads its axes and factory trim and runs its self tests, chosen by the
 * first payload byte. Each request gets one builder: a case puts either an error or a result in
 * it, and the shared tail sends and frees it. A driver call counts as done only when both its
 * return value and its status are 0. The one state kept between requests is the enabled flag, so a
 * successful set-state with 1 has to come before a factory trim query.
 */
#include "../drivers/tc_gyro_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Set by the last successful set-state action; factory trim needs it on.
static uint8_t gGyroEnabled;

// Answers with three 16-bit values, hence 6 bytes of data. The casts keep the bit pattern of
// negative readings: -2 goes out as 0xFFFE, and the receiver has to read it as signed again.
static void putXyz(TC_RSP_BUILDER_T* b, int16_t x, int16_t y, int16_t z) {
    TC_RSP_BUILDER_alloc_data(b, 6);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(x));
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(y));
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(z));
}

// Counts the whole payload, the action byte already read included, so 2 means the action and one
// value. On 0 the error is already in the builder and the caller must only leave its case.
static int exactlyTwo(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (TC_CMD_REQ_get_payload_length(req) == 2) return 1;
    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length, expected %d bytes", 2);
    return 0;
}

void TC_GYRO_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("requested action = %d", action);
        int16_t x = 0, y = 0, z = 0;
        // Shared by all the cases and preset to failure: a driver call that returns 0 but leaves
        // status alone is still answered as an error.
        int status = 1, r;
        uint8_t v;
        switch (action) {
            case 0:
                if (!exactlyTwo(req, b)) break;
                TC_LOG_INFO("Enter set state ");
                v = TC_CMD_REQ_get_u8(req);
                if (v > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter req : %d ", v);
                    break;
                }
                r = TC_CMN_DRV_GYRO_set_state(v, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_GYRO_get_error_string,
                                                    "Failed to set Gyroscope; driver err = %d, status = %d", r, status);
                } else {
                    TC_LOG_INFO("set gyroscope state successfull");
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    // Stored only after the driver accepted the change, so a failed call keeps the
                    // earlier value. A successful 0 clears it and blocks action 3 again.
                    gGyroEnabled = v;
                }
                break;
            case 1:
                r = TC_CMN_DRV_GYRO_query_xyz(&x, &y, &z, &status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_GYRO_get_error_string,
                                                    "Failed to query xyz from the driver; driver err = %d,status = %d",
                                                    r, status);
                else
                    putXyz(b, x, y, z);
                break;
            case 2:
                if (!exactlyTwo(req, b)) break;
                TC_LOG_INFO("Enter self test ");
                v = TC_CMD_REQ_get_u8(req);
                // Unlike set-state, three values pass here: 0, 1 and 2 go to the driver unchanged.
                if (v > 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter req : %d ", v);
                    break;
                }
                r = TC_CMN_DRV_GYRO_set_self_test(v, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_GYRO_get_error_string,
                                                    "Failed to set gyro self test; driver err = %d, status = %d", r,
                                                    status);
                } else {
                    TC_LOG_INFO("set gyroscope self test successfull");
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
                break;
            case 3:
                // Refused before the driver is called. The flag knows only of changes made through
                // action 0 and starts at 0 with the process.
                if (!gGyroEnabled) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "gyroscope not enabled");
                    break;
                }
                r = TC_CMN_DRV_GYRO_query_factory_trim(&x, &y, &z, &status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(
                        b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_GYRO_get_error_string,
                        "Failed to query factory trim from the driver; driver err = %d,status = %d", r, status);
                else
                    putXyz(b, x, y, z);
                break;
            case 4:
                r = TC_CMN_DRV_GYRO_execute_self_test(&status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_GYRO_get_error_string,
                                                    "Failed to execute GYRO self test; err = %d, status = %d", r,
                                                    status);
                } else {
                    TC_LOG_INFO("Execute GYRO self test successful");
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
                break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter req : %d ", action);
                break;
        }
    }
    // Reached from every case and from a failed length check, so errors are sent the same way as
    // results.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
