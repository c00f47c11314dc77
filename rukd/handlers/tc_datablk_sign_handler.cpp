/*
 * Reads an action byte and, except for the query, a 16-bit type, then runs the matching driver
 * calls and builds the response. The actions run under one mutex, so the three calls of a store
 * are not interleaved with another request. Each driver result goes through failed(), which either
 * lets the action continue or builds the error answer itself; an action must then return without
 * adding to the response. The handler sends and frees the response after the lock is released.
 */
#include <pthread.h>

#include <cstdlib>

#include "../drivers/tc_datablk_sign_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"

// First byte of the request. The handler's range check relies on the provision status action
// staying the largest value.
enum {
    TC_DATABLK_SIGN_ACTION_REQUEST = 0,
    TC_DATABLK_SIGN_ACTION_STORE = 1,
    TC_DATABLK_SIGN_ACTION_QUERY = 2,
    TC_DATABLK_SIGN_ACTION_CONFIGURE = 3,
    TC_DATABLK_SIGN_ACTION_PROVISION_STATUS = 4,
};

#define TC_DATABLK_SIGN_REQ_BUFFER 5000u

namespace {

// One provisioning transaction at a time: every action holds this for its whole run.
pthread_mutex_t gDatablkLock = PTHREAD_MUTEX_INITIALIZER;

// How failed() judges one driver call. A failing status below bound is passed to the client as a
// byte; from bound upwards it becomes a driver error with text. A bound of 0 or 1 therefore turns
// every failing status into a driver error.
struct Step {
    const char* name;
    uint32_t bound;
    bool onlyAboveOne;  // Store and Provision Status: status 1 is an answer, not a failure
};
const Step kRequest = {"Request", 9, false};
const Step kPreStore = {"Pre Store", 0, false};
const Step kStore = {"Store", 21, true};
const Step kPostStore = {"Post Store", 0, false};
const Step kQuery = {"Query", 1, false};
const Step kConfigure = {"Configure", 2, false};
const Step kProvisionStatus = {"Provision Status", 3, true};

// True (with the answer built) when the step failed.
bool failed(TC_RSP_BUILDER_T* b, const Step& step, int e, uint32_t s) {
    // e is the result of the call itself and s the status it delivered; both must be good. For
    // Store, status 1 passes, 2 to 20 are returned as a byte and 21 or more is a driver error.
    if (e == 0 && (step.onlyAboveOne ? s <= 1 : s == 0)) return false;
    if (e != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "%s driver error = %d, status = %d", step.name, e,
                                 static_cast<int>(s));
    } else if (s >= step.bound) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "%s driver error %d, status = %d", step.name, e,
                                 static_cast<int>(s));
    } else {
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        // The command counts as carried out, so the result is success; the flag tells the client
        // that the byte is a failure status and not a normal answer.
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
        TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(s));
    }
    return true;
}

void request(TC_RSP_BUILDER_T* b, uint16_t type) {
    uint8_t* buffer = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(TC_DATABLK_SIGN_REQ_BUFFER, b));
    if (!buffer) return;
    uint32_t length = 0;
    uint8_t status = 0;
    int e = TC_CMN_DRV_DATABLK_SIGN_request(type, TC_DATABLK_SIGN_REQ_BUFFER, &length, buffer, &status);
    if (!failed(b, kRequest, e, status)) {
        // One leading zero status byte, then the length bytes the driver produced.
        TC_RSP_BUILDER_alloc_data(b, 1 + length);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_put_u8(b, 0);
        TC_RSP_BUILDER_put_bytes(b, buffer, length);
    }
    // Reached after success and failure alike, since failed() does not return from this function.
    free(buffer);
}

void store(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint16_t type) {
    // Starts as a failure so that post store is told of one when pre store fails and the store
    // itself never runs.
    uint8_t status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
    uint32_t preStatus = 0, postStatus = 0;
    int pre = TC_CMN_DRV_DATABLK_SIGN_pre_store_db(type, &preStatus);
    int e = 0;
    bool preFailed = pre != 0 || preStatus != 0;
    if (!preFailed) {
        e = TC_CMN_DRV_DATABLK_SIGN_store_db(type, TC_CMD_REQ_get_remaining(req), TC_CMD_REQ_get_cursor_ptr(req),
                                             &status);
        // A driver error may leave status at 0; without this, post store would be told that the
        // store had succeeded.
        if (e != 0 && status == 0) status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
    }
    // Runs on every path, even after a failed pre store, so its result is kept and judged only
    // afterwards.
    int post = TC_CMN_DRV_DATABLK_SIGN_post_store_db(type, status, &postStatus);
    if (preFailed) {
        failed(b, kPreStore, pre, preStatus);
        return;
    }
    // The order decides which failure is reported: a store failure hides one from post store, and
    // the short circuit keeps a second error from being built over the first.
    if (failed(b, kStore, e, status) || failed(b, kPostStore, post, postStatus)) return;
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    // Either 0 or 1 here, because the Store step lets both through as answers.
    TC_RSP_BUILDER_put_u8(b, status);
}

void query(TC_RSP_BUILDER_T* b) {
    uint8_t count = 0, status = 0;
    uint16_t types[TC_DATABLK_SIGN_MAX_TYPES] = {0};
    int e = TC_CMN_DRV_DATABLK_SIGN_query_types(&count, types, &status);
    if (failed(b, kQuery, e, status)) return;
    for (uint8_t i = 0; i < count; ++i)
        for (uint8_t j = static_cast<uint8_t>(i + 1); j < count; ++j)
            if (types[j] < types[i]) {
                // Exchange sort into ascending order, so the answer does not depend on the
                // driver's order: 5, 3, 4 becomes 3, 5, 4 and then 3, 4, 5.
                uint16_t t = types[i];
                types[i] = types[j];
                types[j] = t;
            }
    // A status byte, a 16-bit count and two bytes per type: three types take 9 bytes.
    TC_RSP_BUILDER_alloc_data(b, 3u + 2u * count);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u16(b, count);
    for (uint8_t i = 0; i < count; ++i) TC_RSP_BUILDER_put_u16(b, types[i]);
}

void configure(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint16_t type) {
    if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) return;
    uint16_t configType = TC_CMD_REQ_get_u16(req);
    uint16_t length = TC_CMD_REQ_get_u16(req);
    // The length comes from the client, so it is checked against the request before the driver is
    // given a pointer to that many bytes.
    if (!TC_CMD_REQ_check_remaining(req, length, b)) return;
    uint8_t status = 0;
    int e = TC_CMN_DRV_DATABLK_SIGN_config(type, configType, length, TC_CMD_REQ_get_cursor_ptr(req), &status);
    if (failed(b, kConfigure, e, status)) return;
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, 0);
}

void provisionStatus(TC_RSP_BUILDER_T* b, uint16_t type) {
    // Status starts at 2, so a driver that reports no error but leaves the record untouched is
    // answered as a failure with that byte.
    TC_DATABLK_SIGN_PROVISION_STATUS_T record = {2, 0, {0, 0, 0, 0}};
    int e = TC_CMN_DRV_DATABLK_SIGN_provision_status(type, &record);
    if (failed(b, kProvisionStatus, e, record.status)) return;
    TC_RSP_BUILDER_alloc_data(b, sizeof record);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, record.status);
    TC_RSP_BUILDER_put_u8(b, record.fuse);
    TC_RSP_BUILDER_put_bytes(b, record.data, sizeof record.data);
}

}  // namespace

void TC_DATABLK_SIGN_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action > TC_DATABLK_SIGN_ACTION_PROVISION_STATUS) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Action 0x%02x is invalid", action);
        } else if (action == TC_DATABLK_SIGN_ACTION_QUERY || TC_CMD_REQ_check_min_remaining(req, 2, b)) {
            // A query covers all types and carries none in the request, so 0 only fills the
            // variable.
            uint16_t type = action == TC_DATABLK_SIGN_ACTION_QUERY ? 0 : TC_CMD_REQ_get_u16(req);
            pthread_mutex_lock(&gDatablkLock);
            // If the thread is cancelled inside a driver call, this handler unlocks the mutex.
            // Push and pop must stay paired in one block, with no return between them.
            pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gDatablkLock);
            switch (action) {
                case TC_DATABLK_SIGN_ACTION_REQUEST:
                    request(b, type);
                    break;
                case TC_DATABLK_SIGN_ACTION_STORE:
                    store(req, b, type);
                    break;
                case TC_DATABLK_SIGN_ACTION_QUERY:
                    query(b);
                    break;
                case TC_DATABLK_SIGN_ACTION_CONFIGURE:
                    configure(req, b, type);
                    break;
                default:
                    provisionStatus(b, type);
                    break;
            }
            // The argument 1 runs the cleanup handler, which is the normal unlock.
            pthread_cleanup_pop(1);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
