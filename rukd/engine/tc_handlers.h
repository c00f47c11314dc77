/*
 * Gives the dispatch table one common signature to point at: a handler takes the request, sends
 * its own answers and returns nothing. Declarations made through TC_HANDLER are weak, so the
 * program links without those areas; the plain ones must be defined wherever the table refers to
 * them, or the link fails. Moving an area from one form to the other therefore changes whether it
 * is optional in a build.
 */
#pragma once
// Entry points of every test area in the dispatch table. Areas not linked into the program stay
// null (weak references) and their opcodes are answered "not found" until they are built.
#include "tc_cmd.h"

// An undefined weak function has address zero, which is what makes its table entry null, so an
// entry must be tested before it is called. A weak reference alone does not pull an object out of
// a static archive; the area's object has to be linked in some other way. The attribute also makes
// the definition weak in a source that includes this header.
#define TC_HANDLER(name) void name(TC_CMD_REQ_T* req) __attribute__((weak))

TC_HANDLER(TC_AD_CONV_handler_main);
void TC_FLASH_MODE_handler_main(TC_CMD_REQ_T* req);
void TC_CTRL_RC_CAL_handler_main(TC_CMD_REQ_T* req);
void TC_INVM_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_KEY_SEQUENCE_handler_main);
void TC_POWER_OFF_handler_main(TC_CMD_REQ_T* req);
void TC_RDELEM_handler_main(TC_CMD_REQ_T* req);
void TC_RESTART_handler_main(TC_CMD_REQ_T* req);
void TC_RD_ID_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_RQSB_handler_main);
// Named differently from its neighbours but with the same signature, so the table can hold it like
// the others.
void tc_rtcc_handler_dispatch(TC_CMD_REQ_T* req);
void TC_VERIFY_EFUSE_handler_main(TC_CMD_REQ_T* req);
void TC_STELEM_handler_main(TC_CMD_REQ_T* req);
void TC_SUSPEND_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_TST_DISP_handler_main);
TC_HANDLER(TC_VERSION_handler_main);
TC_HANDLER(TC_LEDS_handler_main);
TC_HANDLER(TC_FAST_KEY_handler_main);
void TC_BT_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(tc_flip_handler_dispatch);
TC_HANDLER(TC_KEY_PRESS_handler_main);
void TC_FSAC_handler_main(TC_CMD_REQ_T* req);
void TC_CALL_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_TST_CAMERA_handler_main);
void TC_RDWR_I2C_handler_main(TC_CMD_REQ_T* req);
void TC_SWT_RF_handler_main(TC_CMD_REQ_T* req);
void TC_PKI_handler_main(TC_CMD_REQ_T* req);
void TC_PANIC_handler_main(TC_CMD_REQ_T* req);
void TC_ALU_handler_main(TC_CMD_REQ_T* req);
void TC_PREF_MODE_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_AUDIO_handler_main);
TC_HANDLER(TC_MAG_handler_main);
TC_HANDLER(TC_PROX_handler_main);
TC_HANDLER(TC_BATT_handler_main);
TC_HANDLER(TC_TST_FM_handler_main);
void TC_VERIFY_CONTENT_handler_main(TC_CMD_REQ_T* req);
void TC_UDD_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_TEMP_handler_main);
TC_HANDLER(TC_VIBRATOR_handler_main);
void TC_CTRL_ADB_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_BAROMETER_handler_main);
TC_HANDLER(TC_GYRO_handler_main);
void TC_PWR_UP_CHK_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_CONFIG_ID_handler_main);
TC_HANDLER(TC_VRX_handler_main);
void TC_PROPERTY_handler_main(TC_CMD_REQ_T* req);
void TC_APN_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_NFC_handler_main);
void TC_ZGAT_handler_main(TC_CMD_REQ_T* req);
void TC_CTRL_DIAG_PORT_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_CPU_CONFIG_handler_main);
void TC_CUSTOMIZATION_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_DTV_handler_main);
TC_HANDLER(TC_TOUCH_SCREEN_handler_main);
TC_HANDLER(TC_TST_MSD_handler_main);
void TC_WLAN_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_FACTORY_SIGNAL_handler_main);
void TC_BATCH_handler_main(TC_CMD_REQ_T* req);
void TC_DATABLK_SIGN_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_DOCK_handler_main);
void TC_YEB_handler_main(TC_CMD_REQ_T* req);
void TC_GET_ALERT_STATE_handler_main(TC_CMD_REQ_T* req);
void TC_HELPER_BLOCK_handler_main(TC_CMD_REQ_T* req);
void TC_SEND_SMS_handler_main(TC_CMD_REQ_T* req);
TC_HANDLER(TC_ACCEL_handler_main);

// Built with the engine.
void TC_FTM_PORT_handler_main(TC_CMD_REQ_T* req);
void TC_DEBUG_LEVEL_handler_main(TC_CMD_REQ_T* req);
void TC_ROUTE_handler_main(TC_CMD_REQ_T* req);
void TC_ROUTE_OVERRIDE_handler_main(TC_CMD_REQ_T* req);
// Reads its action word from the payload first, so a request shorter than four bytes gets a length
// error.
void TC_ENGINE_TEST_handler_main(TC_CMD_REQ_T* req);
void TC_ECHO_handler_main(TC_CMD_REQ_T* req);
