/*
 * Decodes a WLAN request, checks its fields, calls the WLAN driver and packs what comes back into
 * one answer. The entry point reads a 16-bit action and either handles it in its switch or passes
 * the same request and builder to a helper. The request is read through a moving cursor, so fields
 * must be taken in payload order, while the length checks count the whole payload including the
 * two action bytes. The answer is marked successful before dispatch, so helpers only have to set
 * errors or add data. Sending and freeing happen once, after the switch.
 */
#include <stdlib.h>
#include <string.h>

#include "../drivers/tc_wlan_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "tc_wlan_handler.h"

namespace {

// These values are the 16-bit action numbers carried in requests, so renumbering them changes the
// protocol.
enum {
    WLAN_RAW_COMMAND = 0,
    WLAN_DOWNLOAD_FIRMWARE = 1,
    WLAN_RESET = 2,
    WLAN_READ_MAC = 3,
    WLAN_WRITE_MAC = 4,
    WLAN_SET_TX_ATTRIBUTES = 5,
    WLAN_GET_TX_ATTRIBUTES = 6,
    WLAN_START_RCV_PACKETS = 7,
    WLAN_QUERY_RCV_PACKETS = 8,
    WLAN_START_RSSI = 9,
    WLAN_QUERY_RSSI = 10,
    WLAN_POWER = 11,
    WLAN_SCAN = 12,
    WLAN_CALIBRATE = 13,
};

// True when the call succeeded; otherwise the answer is 0x87 with the text and the driver's.
bool checkCall(TC_RSP_BUILDER_T* b, const char* format, int err, int status) {
    // Success leaves the builder untouched and relies on the result the entry point set earlier.
    // The format must take err and then status.
    if (err == 0 && status == 0) return true;
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_WLAN_get_error_string, format, err, status);
    return false;
}

// Accepts 0 to 13, 16 to 23 and 32 to 39. The gaps are refused, so 14, 15, 24 and 40 all fail.
bool validDataRate(uint16_t rate) { return rate <= 13 || (rate >= 16 && rate <= 23) || (rate >= 32 && rate <= 39); }

// Passes the bytes after the action to the driver unchanged and returns its raw response. The
// minimum of 3 means the action plus at least one command byte.
void rawCommand(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 3, b)) return;
    uint8_t rsp[TC_WLAN_RAW_RSP_MAX];
    uint32_t rsp_len = 0;
    int status = 0;
    int err = TC_CMN_DRV_WLAN_send_raw_command(TC_CMD_REQ_get_cursor_ptr(req), TC_CMD_REQ_get_remaining(req), rsp,
                                               sizeof rsp, &rsp_len, &status);
    if (!checkCall(b, "TC_CMN_DRV_WLAN_send_raw_command returned error = %d, status %d", err, status)) return;
    // The length is capped at the size of the local buffer before it is used for the copy, so the
    // answer never reads past rsp.
    if (rsp_len > sizeof rsp) rsp_len = sizeof rsp;
    // An empty response is still a success; the answer then carries no data.
    if (rsp_len == 0) return;
    TC_RSP_BUILDER_alloc_data(b, rsp_len);
    TC_RSP_BUILDER_put_bytes(b, rsp, rsp_len);
}

// Types 0 and 1 take no file name, while types 2 and 3 need one made of 16-bit units filling the
// rest of the payload.
void downloadFirmware(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 4, b)) return;
    uint16_t type = TC_CMD_REQ_get_u16(req);
    if (type > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "WLAN download firmware Invalid type specified %d", type);
        return;
    }
    uint16_t* filename = nullptr;
    uint32_t units = 0;
    if (type <= 1) {
        // An exact length of 4, action plus type, refuses trailing bytes for the types without a
        // name. The driver then gets a null name and zero units.
        if (!TC_CMD_REQ_check_length(req, 4, b)) return;
    } else {
        uint32_t filename_len = TC_CMD_REQ_get_remaining(req);
        // The name must be present and consist of whole 16-bit units: 12 bytes give 6 units, while
        // 0 or 13 bytes are refused.
        if (filename_len == 0 || filename_len % 2 != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "WLAN download firmware Invalid filename length of %d",
                                     filename_len);
            return;
        }
        TC_LOG_INFO("Processed filename length is filename_len = %d", filename_len);
        units = filename_len / 2;
        filename = static_cast<uint16_t*>(TC_CODEC_alloc_generic_buffer(filename_len, b));
        if (!filename) return;
        // Each unit goes through the request reader, so it is decoded the same way as the other
        // 16-bit fields. No terminator is added, which is why the unit count travels with the
        // name.
        for (uint32_t i = 0; i < units; i++) filename[i] = TC_CMD_REQ_get_u16(req);
    }
    // Starting at 1 means a driver that returns 0 without writing status is reported as a failure.
    // The other calls here that start with 1 work the same way.
    int status = 1;
    int err = TC_CMN_DRV_WLAN_download_firmware(type, filename, units, &status);
    checkCall(b, "TC_CMN_DRV_WLAN_download_firmware returned error = %d, status %d", err, status);
    // Reached whether or not the call succeeded; for types 0 and 1 the pointer is null and this
    // does nothing.
    free(filename);
}

// The fixed part is 22 bytes: 2 for the action, three 32-bit fields, two 16-bit fields and one
// more 32-bit field. Up to three optional single bytes follow, and the total length tells which
// are present. All validation comes before the driver call, so a refused request changes no
// attributes.
void setTxAttributes(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 22, b)) return;
    uint32_t len = TC_CMD_REQ_get_payload_length(req);
    // Zeroing the structure gives absent optional fields a defined value; a missing band becomes
    // 0.
    TC_CMN_DRV_WLAN_TX_ATTRIBUTES_T a = {};
    a.waveform = TC_CMD_REQ_get_u32(req);
    a.channel = TC_CMD_REQ_get_u32(req);
    a.field3 = TC_CMD_REQ_get_u32(req);
    a.duty_cycle = TC_CMD_REQ_get_u16(req);
    a.data_rate = TC_CMD_REQ_get_u16(req);
    a.field6 = TC_CMD_REQ_get_u32(req);
    // Presence is remembered separately because zero is itself a valid preamble and cannot stand
    // for "not given".
    bool preambleGiven = len >= 23;
    if (preambleGiven) a.preamble = TC_CMD_REQ_get_u8(req);
    if (len >= 24) a.band = TC_CMD_REQ_get_u8(req);
    // Read only at exactly 25 bytes, so a longer payload leaves field9 at zero.
    if (len == 25) a.field9 = TC_CMD_REQ_get_u8(req);
    if (a.waveform > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "WLAN set TX attributes invalid waveform specified : %d",
                                 a.waveform);
        return;
    }
    // The band is passed by address because the check rewrites 255 to 0, and the driver must see
    // the rewritten value.
    if (!TC_WLAN_check_channel(a.channel, &a.band, b)) return;
    if (!validDataRate(a.data_rate)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Data rate of %d is not valid", a.data_rate);
        return;
    }
    if (!preambleGiven) {
        // Derives the preamble from the rate, which has already been validated: rate 3 gives 0,
        // rate 5 gives 2 and rate 20 gives 3.
        a.preamble = a.data_rate < 4 ? 0 : a.data_rate > 13 ? 3 : 2;
    } else if (a.preamble > 4 && a.preamble != 255) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Preamble mode of %d is not valid", a.preamble);
        return;
    }
    // The duty cycle is limited to 1 to 100 for waveform 1 only; with other waveforms it goes to
    // the driver unchecked.
    if (a.waveform == 1 && (a.duty_cycle < 1 || a.duty_cycle > 100)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "WLAN set TX attributes invalid duty_cycle specified : %d",
                                 a.duty_cycle);
        return;
    }
    int status = 1;
    int err = TC_CMN_DRV_WLAN_set_tx_attributes(&a, &status);
    checkCall(b, "TC_CMN_DRV_WLAN_set_tx_attributes returned error = %d, status %d", err, status);
}

// Actions 7 and 9: u32 channel, and the band when the payload is exactly 7 bytes.
bool channelRequest(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint32_t* channel, uint8_t* band) {
    // Two action bytes and a 32-bit channel make 6. A payload longer than 7 bytes is accepted, but
    // its band is taken as 0.
    if (!TC_CMD_REQ_check_min_length(req, 6, b)) return false;
    *channel = TC_CMD_REQ_get_u32(req);
    *band = TC_CMD_REQ_get_payload_length(req) == 7 ? TC_CMD_REQ_get_u8(req) : 0;
    return TC_WLAN_check_channel(*channel, band, b) != 0;
}

// Reserves the whole answer in one go. extra is room for bytes the caller appends itself: four
// values with an extra of 2 reserve 18 bytes.
void putU32s(TC_RSP_BUILDER_T* b, const uint32_t* v, uint32_t n, uint32_t extra) {
    TC_RSP_BUILDER_alloc_data(b, 4 * n + extra);
    for (uint32_t i = 0; i < n; i++) TC_RSP_BUILDER_put_u32(b, v[i]);
}

// The request is exactly 38 bytes: the action, BSSID, type and three parameters take 24, leaving
// 14 for the channel flags.
void scan(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 38, b)) return;
    uint8_t bssid[6], flags[TC_WLAN_CHANNEL_FLAGS];
    uint32_t params[3];
    TC_CMD_REQ_get_bytes(req, bssid, sizeof bssid);
    uint32_t bss_type = TC_CMD_REQ_get_u32(req);
    for (uint32_t& p : params) p = TC_CMD_REQ_get_u32(req);
    TC_CMD_REQ_get_bytes(req, flags, sizeof flags);
    if (bss_type < 1 || bss_type > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "WLAN scan invalid bss_type specified : %d", bss_type);
        return;
    }
    uint32_t channels = 0;
    // Counts non-zero flags, whatever their value: 1, 0, 5 followed by zeros gives 2.
    for (uint8_t f : flags) channels += f != 0;
    TC_CMN_DRV_WLAN_SCAN_ENTRY_T* entries = static_cast<TC_CMN_DRV_WLAN_SCAN_ENTRY_T*>(
        TC_CODEC_alloc_generic_buffer(sizeof(TC_CMN_DRV_WLAN_SCAN_ENTRY_T) * TC_WLAN_SCAN_MAX_ENTRIES, b));
    if (!entries) return;
    // Clears the table so that fields the driver does not fill are zero when they are packed.
    memset(entries, 0, sizeof(TC_CMN_DRV_WLAN_SCAN_ENTRY_T) * TC_WLAN_SCAN_MAX_ENTRIES);
    uint32_t count = 0;
    int status = 1;
    int err = TC_CMN_DRV_WLAN_scan(bssid, bss_type, params, flags, channels, entries, TC_WLAN_SCAN_MAX_ENTRIES, &count,
                                   &status);
    if (checkCall(b, "TC_CMN_DRV_WLAN_scan returned error %d, status %d", err, status)) {
        // The count comes from the driver and is checked before it is used to index the table.
        if (count > TC_WLAN_SCAN_MAX_ENTRIES) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "TC_CMN_DRV_WLAN_scan returned too many entries %d",
                                     count);
        } else {
            // The size is worked out before packing and starts with the two bytes of the entry
            // count. SSIDs of 4 and 8 bytes give 2 + 16 + 20 = 38. Lengths are capped in this same
            // loop, so the packing loop uses the values that were summed.
            uint32_t size = 2;
            for (uint32_t i = 0; i < count; i++) {
                // The entry holds at most 35 SSID bytes whatever its length byte says.
                if (entries[i].ssid_len > sizeof entries[i].ssid) entries[i].ssid_len = sizeof entries[i].ssid;
                size += 12u + entries[i].ssid_len;
            }
            TC_RSP_BUILDER_alloc_data(b, size);
            TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(count));
            for (uint32_t i = 0; i < count; i++) {
                const TC_CMN_DRV_WLAN_SCAN_ENTRY_T& e = entries[i];
                // The length of an entry includes its own two bytes: a 4-byte SSID gives 16. Keep
                // the 12 in step with the fixed fields written here and with the size loop above.
                TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(e.ssid_len + 12));
                TC_RSP_BUILDER_put_bytes(b, e.bssid, sizeof e.bssid);
                // Each attribute is narrowed to its low byte, so 0x105 would be sent as 0x05.
                for (uint32_t a : e.attributes) TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(a));
                TC_RSP_BUILDER_put_u8(b, 0);
                TC_RSP_BUILDER_put_bytes(b, e.ssid, e.ssid_len);
            }
        }
    }
    free(entries);
}

// The minimum of 7 covers the action, an 8-bit channel and two 16-bit values. Only a payload of
// exactly 8 bytes supplies a band; otherwise it is 0.
void calibrate(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 7, b)) return;
    uint8_t channel = TC_CMD_REQ_get_u8(req);
    uint16_t value1 = TC_CMD_REQ_get_u16(req);
    uint16_t value2 = TC_CMD_REQ_get_u16(req);
    uint8_t band = TC_CMD_REQ_get_payload_length(req) == 8 ? TC_CMD_REQ_get_u8(req) : 0;
    if (!TC_WLAN_check_channel(channel, &band, b)) return;
    int status = 1;
    int err = TC_CMN_DRV_WLAN_calibrate(channel, value1, value2, band, &status);
    checkCall(b, "TC_CMN_DRV_WLAN_calibrate returned error %d, status %d", err, status);
}

}  // namespace

int TC_WLAN_check_channel(uint32_t channel, uint8_t* band, TC_RSP_BUILDER_T* b) {
    // Narrowing comes before the range test: 0x0124 is tested as 36, which passes on band 1 and
    // fails on band 0, and 0x0100 is tested as 0 and refused.
    uint8_t ch = static_cast<uint8_t>(channel);
    int highest;
    if (*band == 0 || *band == 255) {
        *band = 0;
        highest = 14;
    } else if (*band == 1) {
        highest = 200;
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid band of %d", *band);
        return 0;
    }
    if (ch < 1 || ch > highest) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid channel of %d is not between %d and %d", ch, 1,
                                 highest);
        return 0;
    }
    return 1;
}

void TC_WLAN_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Has to come before the checks and the dispatch, so that a later error replaces this result.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t action = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("WLAN Action = %d", action);
        int err = 0, status = 1;
        switch (action) {
        case WLAN_RAW_COMMAND: rawCommand(req, b); break;
        case WLAN_DOWNLOAD_FIRMWARE: downloadFirmware(req, b); break;
        case WLAN_RESET:
            if (TC_CMD_REQ_check_length(req, 4, b)) {
                uint16_t type = TC_CMD_REQ_get_u16(req);
                if (type > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "WLAN reset IC Invalid type specified %d", type);
                } else {
                    err = TC_CMN_DRV_WLAN_reset_ic(type, &status);
                    checkCall(b, "TC_CMN_DRV_WLAN_reset_ic returned error = %d, status %d", err, status);
                }
            }
            break;
        case WLAN_READ_MAC:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint8_t mac[6 * TC_WLAN_MAC_COUNT] = {};
                err = TC_CMN_DRV_WLAN_read_mac_address(mac, &status);
                if (checkCall(b, "TC_CMN_DRV_WLAN_read_mac_address returned error = %d, status %d", err, status)) {
                    TC_RSP_BUILDER_alloc_data(b, sizeof mac);
                    TC_RSP_BUILDER_put_bytes(b, mac, sizeof mac);
                }
            }
            break;
        case WLAN_WRITE_MAC:
            // After the action, 26 bytes leave 24 for addresses, room for four of six bytes. They
            // are written together in one call.
            if (TC_CMD_REQ_check_length(req, 26, b)) {
                uint8_t mac[6 * TC_WLAN_MAC_COUNT];
                TC_CMD_REQ_get_bytes(req, mac, sizeof mac);
                err = TC_CMN_DRV_WLAN_write_mac_address(mac, &status);
                // Unlike the other actions, a failure here answers with the driver's text alone,
                // without err and status.
                if (err != 0 || status != 0) {
                    char text[TC_RSP_ERROR_MAX] = {};
                    TC_CMN_DRV_WLAN_get_error_string(sizeof text, text);
                    // Forces a terminator in case the driver filled the whole buffer.
                    text[sizeof text - 1] = 0;
                    // The text is an argument rather than the format, so a percent sign in it is
                    // printed as it stands.
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "%s", text);
                }
            }
            break;
        case WLAN_SET_TX_ATTRIBUTES: setTxAttributes(req, b); break;
        case WLAN_GET_TX_ATTRIBUTES:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint32_t values[4] = {};
                uint8_t bytes[2] = {};
                // Overrides the initial 1, so for this call an untouched status counts as success.
                status = 0;
                err = TC_CMN_DRV_WLAN_get_tx_attributes(values, bytes, &status);
                if (checkCall(b, "TC_CMN_DRV_WLAN_get_tx_attributes returned error = %d, status %d", err, status)) {
                    // Reserves 16 bytes for the values plus 2 for the single bytes put next.
                    putU32s(b, values, 4, 2);
                    TC_RSP_BUILDER_put_u8(b, bytes[0]);
                    TC_RSP_BUILDER_put_u8(b, bytes[1]);
                }
            }
            break;
        case WLAN_START_RCV_PACKETS:
        // Both start actions share a request layout, so they are decoded together and the action
        // then selects the driver call. The braces keep the initialized locals out of the scope of
        // later case labels, which C++ would otherwise reject.
        case WLAN_START_RSSI: {
            uint32_t channel = 0;
            uint8_t band = 0;
            if (!channelRequest(req, b, &channel, &band)) break;
            if (action == WLAN_START_RCV_PACKETS) {
                err = TC_CMN_DRV_WLAN_start_rcv_packets(channel, band, &status);
                checkCall(b, "TC_CMN_DRV_WLAN_start_rcv_packets returned error = %d, status %d", err, status);
            } else {
                err = TC_CMN_DRV_WLAN_start_rssi(channel, band, &status);
                checkCall(b, "TC_CMN_DRV_WLAN_start_rssi returned error = %d, status %d", err, status);
            }
            break;
        }
        case WLAN_QUERY_RCV_PACKETS:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint32_t counters[2] = {};
                err = TC_CMN_DRV_WLAN_query_rcv_packets(counters, &status);
                if (checkCall(b, "TC_CMN_DRV_WLAN_query_rcv_packets returned error = %d, status %d", err, status))
                    putU32s(b, counters, 2, 0);
            }
            break;
        case WLAN_QUERY_RSSI:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint32_t values[4] = {};
                err = TC_CMN_DRV_WLAN_query_rssi(values, &status);
                if (checkCall(b, "TC_CMN_DRV_WLAN_query_rssi returned error %d, status %d", err, status))
                    putU32s(b, values, 4, 0);
            }
            break;
        case WLAN_POWER:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                // The request carries no on or off choice; the argument is always 0.
                err = TC_CMN_DRV_WLAN_power_enable(0, &status);
                checkCall(b, "TC_CMN_DRV_WLAN_power_enable returned error %d, status %d", err, status);
            }
            break;
        case WLAN_SCAN: scan(req, b); break;
        case WLAN_CALIBRATE: calibrate(req, b); break;
        default:
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD(WLAN) request : %d ", action);
            break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
