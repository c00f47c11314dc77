// LEDS: switches LEDs by type (backlight, torch, autofocus lamp, mapped single- and tri-colour).
#include "../drivers/tc_leds_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

void TC_LEDS_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_get_payload_length(req) < 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length, expected at least %d bytes", 2);
    } else {
        // Declarators in one declaration are evaluated left to right, so type takes the first
        // payload byte and action the second.
        uint8_t type = TC_CMD_REQ_get_u8(req), action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("Led Type = %d", type);
        TC_LOG_INFO("Led Action = %d", action);
        // status starts at 0, so a driver call that returns 0 and leaves it untouched counts as
        // success.
        int status = 0, r = 0;
        // run turns false once an error answer has been built, which keeps the shared result step
        // at the end from overwriting it.
        bool run = true;
        if (action == 0) {
            r = TC_CMN_DRV_LEDS_disable_led(type, &status);
        } else if (action == 1) {
            r = TC_CMN_DRV_LEDS_enable_led(type, 0, 0, &status);
        } else if (action == 7) {
            // The colour form needs a third byte. Colours 1 to 7 reach the driver; 0 and 8 are
            // refused first.
            if (TC_CMD_REQ_check_length(req, 3, b)) {
                uint8_t colour = TC_CMD_REQ_get_u8(req);
                TC_LOG_INFO("Color = %d", colour);
                if (colour == 0 || colour > 7) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Parameter not supported by driver: %d", colour);
                    run = false;
                } else {
                    r = TC_CMN_DRV_LEDS_enable_led(type, 2, colour, &status);
                }
            } else {
                run = false;
            }
        } else if ((action == 8 || action == 9) && type == 7) {
            // Type 7 alone gets here. Both actions share the second argument 1 and differ in the
            // third: 1 for action 9, 0 for action 8.
            r = TC_CMN_DRV_LEDS_enable_led(type, 1, action == 9 ? 1 : 0, &status);
        } else {
            // Actions 8 and 9 with another type also land here; the action is known then, so the
            // log line is left out and the answer names the type.
            if (action != 8 && action != 9) TC_LOG_ERROR("LEDS: Invalid action= %d", action);
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Parameter not supported by driver: 0x%04x", type);
            run = false;
        }
        if (run) {
            if (r || status)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_LEDS_get_error_string,
                                                "Driver error: %d and status = %d", r, status);
            else
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
