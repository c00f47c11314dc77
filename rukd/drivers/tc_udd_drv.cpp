/*
 * Lists, reads and writes the entries of a fixed table, each reached by a 32-bit id. A call looks
 * the id up, checks the entry's protection flag against the engine's permission, then branches on
 * the entry's kind to a request to the modem's command engine, a file or the battery driver. The
 * outcome goes into a status where 0 is success. Many failures also leave a text in one shared
 * slot, which the error-string call hands out, so fetch it before another call can replace it.
 */
#include "tc_udd_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_aux.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"
#include "tc_batt_drv.h"
#include "tc_cmn_drv.h"
#include "tc_version_drv.h"

namespace {

// Refusals for an unknown id or a locally protected element set only a status and leave this slot
// as it was.
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Which fields count depends on `kind`: vornId and vornRecord for VORN, path for files, battType
// for batteries. The two protection flags are checked separately, so an element can be open to
// reads yet closed to writes.
struct Element {
    uint32_t id;
    uint32_t kind;
    uint32_t readProtected;
    uint32_t writeProtected;
    uint16_t vornId;
    uint16_t vornRecord;
    const char* path;  // file kinds; the battery element type as text for battery kinds
    uint16_t battType;
};

// Ids are listed to the caller in this order. Battery ids do not follow battType: 0x4000 is type
// 2, 0x4001 type 0 and 0x4002 type 1.
const Element kElements[] = {
    {0x4000, TC_UDD_KIND_BATTERY, 1, 1, 0, 0, nullptr, 2},
    {0x4001, TC_UDD_KIND_BATTERY, 1, 1, 0, 0, nullptr, 0},
    {0x4002, TC_UDD_KIND_BATTERY, 1, 1, 0, 0, nullptr, 1},
    {0x6000, TC_UDD_KIND_FILE, 1, 1, 0, 0, "/vrx/wifi/nvs_map.bin", 0},
    {0x5000, TC_UDD_KIND_FILE, 0, 0, 0, 0, "/vrx/camera/module1/cameracal.bin", 0},
};

// The property has to be exactly "1"; when unset it reads as empty and hides 0x5000. Both the id
// list and find() use this test, so a hidden element is also an unknown id for reads and writes.
bool present(const Element& e) {
    if (e.id != 0x5000) return true;
    char v[PROPERTY_VALUE_MAX] = {0};
    property_get(TC_UDD_CALIBRATED_IMAGER_PROP, v, "");
    return strcmp(v, "1") == 0;
}

const Element* find(uint32_t id) {
    for (const Element& e : kElements) {
        if (e.id == id && present(e)) return &e;
    }
    return nullptr;
}

// When devio_resolve gives no path, the table's path is used as it stands. Error texts name the
// table's path, not the resolved one.
std::string hostPath(const char* path) {
    char buf[PATH_MAX];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string(path);
}

// Outcome of a forward to the modem's command engine: the builder's result and data.
bool forward(uint16_t opcode, const uint8_t* data, uint32_t length, uint32_t blockedCode, bool* blocked,
             TC_RSP_BUILDER_T* b) {
    TC_AUX_UTIL_send_request(0, opcode, length, data, b);
    *blocked = false;
    // Success needs both a success result and no fail flag. Otherwise a reply of exactly one byte
    // equal to blockedCode means access was refused, which callers turn into their own status;
    // reads pass 8 and writes pass 7. The builder stays the caller's to free either way.
    if (TC_RSP_BUILDER_get_result(b) == TC_RES_SUCCESS && !(TC_RSP_BUILDER_get_flags(b) & TC_RSP_FLAG_FAIL)) return true;
    *blocked = TC_RSP_BUILDER_get_length(b) == 1 && TC_RSP_BUILDER_get_data(b)[0] == blockedCode;
    return false;
}

}  // namespace

int TC_CMN_DRV_UDD_query_id_list(uint32_t* count, uint32_t ids[TC_UDD_MAX_IDS], uint32_t* status) {
    *count = 0;
    for (const Element& e : kElements) {
        if (present(e) && *count < TC_UDD_MAX_IDS) ids[(*count)++] = e.id;
    }
    *status = 0;
    return 0;
}

// `*buffer` has to be a heap block, since a large file makes this call realloc it; afterwards the
// caller must use the pointer and capacity left here. Status 0 with length 0 means nothing is
// stored. 1 is a general failure, 2 an unknown id, 3 access refused, 4 a buffer too small and 5 a
// buffer that could not be enlarged.
int TC_CMN_DRV_UDD_read_element(uint32_t id, uint32_t* capacity, uint8_t** buffer, uint32_t* length, uint32_t* status) {
    *length = 0;
    const Element* e = find(id);
    if (!e) {
        *status = 2;
        return 0;
    }
    if (e->readProtected && !TC_ENGINE_is_protected_access_allowed()) {
        *status = 3;
        return 0;
    }
    *status = 1;
    switch (e->kind) {
        case TC_UDD_KIND_VORN: {
            // Id and record go high byte first, so id 0x0102 is sent as 01 02; the last four bytes
            // stay zero.
            uint8_t req[8] = {uint8_t(e->vornId >> 8), uint8_t(e->vornId), uint8_t(e->vornRecord >> 8),
                              uint8_t(e->vornRecord), 0, 0, 0, 0};
            TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
            if (!b) return 0;
            bool blocked;
            if (!forward(0x0020, req, sizeof req, 8, &blocked, b)) {
                if (blocked) *status = 3;
                else TC_CMN_DRV_ERR_STR_set(&gSlot, "RDELEM for VORN id %d, record %d failed", e->vornId, e->vornRecord);
            } else {
                uint32_t n = TC_RSP_BUILDER_get_length(b);
                // The first reply byte is not part of the element and is skipped: a 9-byte reply
                // gives 8 bytes. An empty reply counts as 0 instead of wrapping around.
                n = n ? n - 1 : 0;
                if (n > *capacity) {
                    *status = 4;
                } else {
                    memcpy(*buffer, TC_RSP_BUILDER_get_data(b) + 1, n);
                    *length = n;
                    *status = 0;
                }
            }
            TC_RSP_BUILDER_free(b);
            return 0;
        }
        case TC_UDD_KIND_FILE:
        case TC_UDD_KIND_TCXO: {
            std::string host = hostPath(e->path);
            struct stat st;
            if (stat(host.c_str(), &st) != 0) {
                // A file that does not exist is reported as an empty element, not as a failure.
                if (errno == ENOENT) {
                    *status = 0;
                    return 0;
                }
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Stat file %s failed, errno = %d (%s)", e->path, errno, strerror(errno));
                return 0;
            }
            uint64_t size = static_cast<uint64_t>(st.st_size);
            if (size > *capacity) {
                // Never more than one answer could carry.
                uint8_t* p = size <= TC_SETTINGS_max_payload() ? static_cast<uint8_t*>(realloc(*buffer, size)) : nullptr;
                // A failed realloc leaves the old block alone, so `*buffer` and `*capacity` still
                // match for the caller.
                if (!p) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "Reallocate buffer fails, size = %d", static_cast<int>(size));
                    *status = 5;
                    return 0;
                }
                *buffer = p;
                *capacity = static_cast<uint32_t>(size);
            }
            int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Open file %s failed, errno = %d (%s)", e->path, errno, strerror(errno));
                return 0;
            }
            uint32_t done = 0;
            // Reads no further than the size stat gave, so a file that has grown since cannot
            // overrun the buffer. One that has shrunk ends the loop early and fails the size check
            // below.
            while (done < size) {
                ssize_t n = read(fd, *buffer + done, static_cast<size_t>(size - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<uint32_t>(n);
            }
            int err = errno;
            close(fd);
            if (done != size) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Read file %s failed, errno = %d (%s)", e->path, err, strerror(err));
                return 0;
            }
            *length = done;
            *status = 0;
            return 0;
        }
        case TC_UDD_KIND_BATTERY: {
            if (*capacity < 256) {
                *status = 4;
                return 0;
            }
            uint8_t value = 0;
            uint16_t len = 0;
            uint32_t st = 0;
            int ret = BATT_read(e->battType, &value, &len, *buffer + 1, *capacity - 1, &st);
            if (ret != 0 || st != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "BATT read failed, err = %d, status = %d", ret, static_cast<int>(st));
                return 0;
            }
            // Data of nothing but 0xFF, or no data at all, is returned as an empty element with
            // status 0. Otherwise the value goes in front of the data, so 4 data bytes give a
            // length of 5.
            bool allFF = true;
            for (uint16_t i = 0; i < len && allFF; ++i) allFF = (*buffer)[1 + i] == 0xFF;
            if (!allFF) {
                (*buffer)[0] = value;
                *length = 1u + len;
            }
            *status = 0;
            return 0;
        }
    }
    return 0;
}

// The codes differ from those of a read: here 2 is access refused and 3 an unknown id, while 1 is
// still the general failure.
int TC_CMN_DRV_UDD_write_element(uint32_t id, uint32_t length, const uint8_t* data, uint32_t* status) {
    const Element* e = find(id);
    if (!e) {
        *status = 3;
        return 0;
    }
    if (e->writeProtected && !TC_ENGINE_is_protected_access_allowed()) {
        *status = 2;
        return 0;
    }
    *status = 1;
    switch (e->kind) {
        case TC_UDD_KIND_VORN: {
            // The request carries the length in two bytes, so 0xFFFF is the largest that fits. A
            // length of 0x0123 goes out as 01 23 just before the data.
            if (length >= 0x10000) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Data size of %d too large for STELEM", static_cast<int>(length));
                return 0;
            }
            std::string req = {char(e->vornId >> 8), char(e->vornId), char(e->vornRecord >> 8), char(e->vornRecord),
                               0, 0, char(length >> 8), char(length)};
            req.append(reinterpret_cast<const char*>(data), length);
            TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
            if (!b) return 0;
            bool blocked;
            if (forward(0x002F, reinterpret_cast<const uint8_t*>(req.data()), static_cast<uint32_t>(req.size()), 7,
                        &blocked, b)) {
                *status = 0;
            } else if (blocked) {
                *status = 2;
            } else {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "STELEM for VORN id %d, record %d failed", e->vornId, e->vornRecord);
            }
            TC_RSP_BUILDER_free(b);
            return 0;
        }
        case TC_UDD_KIND_FILE: {
            // O_TRUNC drops the old content, so a shorter element leaves no tail of a longer one.
            // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
            int fd = open(hostPath(e->path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Open file %s failed, errno = %d (%s)", e->path, errno, strerror(errno));
                return 0;
            }
            uint32_t done = 0;
            while (done < length) {
                ssize_t n = write(fd, data + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<uint32_t>(n);
            }
            int err = errno;
            close(fd);
            if (done != length) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Write file %s failed, errno = %d (%s)", e->path, err, strerror(err));
                return 0;
            }
            *status = 0;
            return 0;
        }
        case TC_UDD_KIND_TCXO:
            if (length != 2) TC_CMN_DRV_ERR_STR_set(&gSlot, "Incorrect TCXO data size of %d", static_cast<int>(length));
            return 0;
        case TC_UDD_KIND_BATTERY: {
            uint32_t st = 0;
            // The first byte is the value and the rest the data, the same layout a read returns.
            // With no bytes there is no value to send, so the driver is not called and the write
            // counts as failed.
            int ret = length ? BATT_write(e->battType, 0, data[0], static_cast<uint16_t>(length - 1), data + 1, &st) : 1;
            if (ret != 0 || st != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "BATT write failed, err = %d, status = %d", ret, static_cast<int>(st));
                return 0;
            }
            *status = 0;
            return 0;
        }
    }
    return 0;
}

// A non-zero return or status from the version driver becomes status 1, so its finer codes do not
// reach the caller.
int TC_CMN_DRV_UDD_get_sw_version(char* buffer, uint32_t length, uint32_t* status) {
    uint32_t st = 0;
    int ret = TC_CMN_DRV_VERSION_get_release_label(buffer, length, &st);
    *status = ret != 0 || st != 0 ? 1 : 0;
    return 0;
}

int TC_CMN_DRV_UDD_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot); }
