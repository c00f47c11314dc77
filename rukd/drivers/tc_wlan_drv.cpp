/*
 * Reads MAC addresses from a text file and passes two requests, firmware download and power-off,
 * to a helper; the other WLAN operations are refused with TC_CMN_DRV_NOT_SUPPORTED. The helper
 * requests and the address read return TC_CMN_DRV_OK even on failure, so their outcome is in
 * *status, 0 for done. A refusal shows in the int result instead, since *status is 0 in some
 * refusals and 1 in others.
 */
#include "tc_wlan_drv.h"

#include <devio/devio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Lines of the address file are read up to this many characters at a time.
const int kMacLineMax = 100;

// Expects a character already known to be a hex digit. 'B' becomes 'b', which is 1 past 'a', and 1
// + 10 gives 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

// The firmware parameters go unused: the request has no payload, and *status turns 0 only when the
// one-byte answer is RUKDHELP_RSP_PASS.
int TC_CMN_DRV_WLAN_download_firmware(uint16_t, const uint16_t*, uint32_t, int* status) {
    TC_LOG_INFO("downloading firmware");
    uint8_t answer = 0xFF;
    *status = 1;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_WLAN_FIRMWARE, nullptr, 0, &answer, 1, &gSlot))
        return TC_CMN_DRV_OK;
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Download WLAN fw failed");
        return TC_CMN_DRV_OK;
    }
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_WLAN_power_enable(uint8_t flag, int* status) {
    *status = 1;
    // Only flag 0 sends a request; any other value returns at once with *status 1 and no error
    // text.
    if (flag != 0) return TC_CMN_DRV_OK;
    TC_LOG_INFO("Disabling wlan");
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_WLAN_POWER, nullptr, 0, &answer, 1, &gSlot)) return TC_CMN_DRV_OK;
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Disable Wlan failed");
        return TC_CMN_DRV_OK;
    }
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_WLAN_find_mac_string(const char* path, const char* key, uint8_t* dst, uint32_t n) {
    TC_LOG_INFO("Looking for MAC address string \"%s\" in file \"%s\"", key, path);
    FILE* f = devio_fopen(path, "re");
    if (!f) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to open \"%s\", errno = %d (%s)", path, e, strerror(e));
        return 0;
    }
    int found = 0;
    char line[kMacLineMax + 1];
    // A line of more than 100 characters arrives in pieces that are searched separately, so key
    // and address must lie in the same piece.
    while (!found && fgets(line, sizeof line, f)) {
        if (!strcasestr(line, key)) continue;
        // The newline is no delimiter below and would otherwise stick to the last token.
        line[strcspn(line, "\n")] = 0;
        const char* last = nullptr;
        char* save = nullptr;
        // Keeps the last token: "Intf0MacAddress=0A1B2C3D4E5F" yields "0A1B2C3D4E5F". As ':'
        // splits too, an address written with colons leaves just its final pair, which the length
        // test rejects.
        for (char* t = strtok_r(line, " :=", &save); t; t = strtok_r(nullptr, " :=", &save)) last = t;
        if (!last) continue;
        size_t len = strlen(last);
        TC_LOG_INFO("Last read non-NULL token string is %s, length is %d", last, static_cast<int>(len));
        // With n = 6 the token needs 12 characters; a longer one is accepted and its tail ignored.
        // A short token sends the search on to the next line, while a bad digit ends it.
        if (len < 2 * static_cast<size_t>(n)) {
            TC_LOG_INFO("MAC string size of %d does not have enough  %d", static_cast<int>(len), 2 * n);
            continue;
        }
        bool hex = true;
        for (uint32_t i = 0; i < n && hex; i++) {
            char hi = last[2 * i], lo = last[2 * i + 1];
            if (!isxdigit(static_cast<unsigned char>(hi)) || !isxdigit(static_cast<unsigned char>(lo))) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "MAC string contains an invalid hex character: %c %c", hi, lo);
                hex = false;
                break;
            }
            // '1' and 'B' give 1 << 4 | 11 = 0x1B. Bytes go straight into dst, so it may be partly
            // filled when a later digit turns out bad.
            dst[i] = static_cast<uint8_t>(hexValue(hi) << 4 | hexValue(lo));
        }
        if (!hex) break;
        TC_LOG_INFO("Successfully retrieved MAC Address");
        found = 1;
    }
    fclose(f);
    return found;
}

// Address i goes to offset 6 * i. The first one not found ends the loop with *status 1, and the
// addresses before it stay in the array.
int TC_CMN_DRV_WLAN_read_mac_address(uint8_t addresses[6 * TC_WLAN_MAC_COUNT], int* status) {
    *status = 0;
    for (int i = 0; i < TC_WLAN_MAC_COUNT; i++) {
        char key[16];
        snprintf(key, sizeof key, "%dMacAddress", i);
        if (!TC_CMN_DRV_WLAN_find_mac_string(TC_WLAN_MAC_FILE, key, addresses + 6 * i, 6)) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "MAC #%d address cannot be found in file %s", i, TC_WLAN_MAC_FILE);
            *status = 1;
            break;
        }
    }
    return TC_CMN_DRV_OK;
}

// Refused with *status 0, like the next two functions; the output parameters are left unwritten,
// so callers must go by the return value.
int TC_CMN_DRV_WLAN_send_raw_command(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, int* status) {
    *status = 0;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_get_tx_attributes(uint32_t*, uint8_t*, int* status) {
    *status = 0;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_scan(const uint8_t*, uint32_t, const uint32_t*, const uint8_t*, uint32_t,
                         TC_CMN_DRV_WLAN_SCAN_ENTRY_T*, uint32_t, uint32_t*, int* status) {
    *status = 0;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

// This refusal and the ones below set *status to 1.
int TC_CMN_DRV_WLAN_reset_ic(uint16_t, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_write_mac_address(const uint8_t*, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

// Sets nothing but reads the attributes for the log, so the pointer must be valid.
int TC_CMN_DRV_WLAN_set_tx_attributes(const TC_CMN_DRV_WLAN_TX_ATTRIBUTES_T* a, int* status) {
    TC_LOG_INFO("WLAN TX attributes not supported: waveform %u, channel %u, duty cycle %u, data rate %u, "
                "preamble %u, band %u",
                a->waveform, a->channel, a->duty_cycle, a->data_rate, a->preamble, a->band);
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_start_rcv_packets(uint32_t, uint8_t, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_query_rcv_packets(uint32_t*, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_start_rssi(uint32_t, uint8_t, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_query_rssi(uint32_t*, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_calibrate(uint8_t, uint16_t, uint16_t, uint8_t, int* status) {
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_WLAN_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
