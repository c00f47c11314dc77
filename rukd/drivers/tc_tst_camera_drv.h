#pragma once
// Camera driver: imager detection, the flash driver's registers (the "flash" tool reads, the
// helper writes); every other camera operation is not supported on this phone.
#include <stddef.h>
#include <stdint.h>

#define TC_TST_CAMERA_PROP_REAR "debug.camera.rear_present"
#define TC_TST_CAMERA_DETECT_FILE "/sys/module/ov660/parameters/ov660_detected"
#define TC_TST_CAMERA_DETECT_FALLBACK "/sys/module/ov660_v4l2/parameters/ov660_detected"
#define TC_TST_CAMERA_FLASH_TOOL "/system/xbin/flash"
#define TC_TST_CAMERA_TEXT_MAX 255
#define TC_TST_CAMERA_FLASH_TIMEOUT_MS 5000
#define TC_TST_CAMERA_FLASH_CMD_ADDRESS 0xFF00
#define RUKDHELP_GENERIC_FLASH_ENABLE 11
#define RUKDHELP_GENERIC_FLASH_CMD 12
#define RUKDHELP_GENERIC_FLASH_WRITE_REG 13

int TC_CMN_DRV_TST_CAMERA_get_error_string(uint32_t max_len, char* dst);
// All return 0 (the status carries the outcome) except the unsupported operations, which return 3.
int TC_CMN_DRV_TST_CAMERA_detect(uint8_t flag, char text[TC_TST_CAMERA_TEXT_MAX], uint8_t* status);
int TC_CMN_DRV_TST_CAMERA_read_reg(uint16_t address, uint16_t* value, uint8_t* status);
int TC_CMN_DRV_TST_CAMERA_write_reg(uint16_t address, uint16_t data, uint8_t* status);
int TC_CMN_DRV_TST_CAMERA_capture_calibration(uint8_t* status);
// The value of the flash tool's output (the "R:" line, else the last); -1 when it is too short.
int TC_TST_CAMERA_parse_flash_output(const char* output);

// Not supported here: set "This test is not supported" and return 3, outputs untouched.
int TC_CMN_DRV_TST_CAMERA_unsupported(uint8_t* status);
#define TC_CAMERA_STUB(name) \
    inline int name(uint8_t* status) { return TC_CMN_DRV_TST_CAMERA_unsupported(status); }
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_capture_image)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_data_line_integrity)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_set_attribute)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_test_pattern)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_set_viewfinder)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_get_viewfinder)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_set_flash)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_get_flash)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_verify_calibration)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_mipi_frame_counters)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_white_balance)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_module_query)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_calibrate)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_data_line_integrity_2)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_set_jpeg_quality)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_auto_focus)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_set_lens_position)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_query_sharpness)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_read_lens_position)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_aperture)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_strobe)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_lens_cover)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_mech_shutter)
TC_CAMERA_STUB(TC_CMN_DRV_TST_CAMERA_luminance)
#undef TC_CAMERA_STUB
