// RDELEM and STELEM: byte ranges of an element: the hidden-menu property, the element files of
// the persistent data partition, or a modem NV item through FTM.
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

#include "../drivers/tc_ftm.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

#define TC_ELEMENT_HM_INFO_PROP "persist.rukd.hm.info"
// Both handlers test this id before they look at the file table, so its record, offset and the
// table play no part in the answer.
constexpr uint16_t kHmInfo = 0x2099;
constexpr uint32_t kNvItemSize = 128;
// 3 bytes ahead of the item, the 128 item bytes and a 2-byte status at 131 and 132: 3 + 128 + 2 =
// 133.
constexpr uint32_t kNvReplySize = 133;
// Reply status that a read reports as an error, but that a write takes as an item of zeros.
constexpr uint16_t kNvNeverProgrammed = 5;

// Ties one (id, record) pair to a file of fixed size. The size bounds each requested range and may
// not exceed 128, because the read buffer and the zero fill in the functions below are 128 bytes
// long.
struct ElementFile {
    uint16_t id;
    uint16_t record;
    uint16_t size;
    const char* path;
};

const ElementFile kFiles[] = {
    {0x2726, 1, 128, "/vrx/factory/fti"},
    {0x275E, 1, 4, "/vrx/public/hiddenmenu/life_calls"},
    {0x275E, 2, 8, "/vrx/public/hiddenmenu/life_timer"},
    {0x275E, 3, 8, "/vrx/public/hiddenmenu/data/mobile_data_tx"},
    {0x275E, 4, 8, "/vrx/public/hiddenmenu/data/mobile_data_rx"},
    {0x275E, 5, 8, "/vrx/public/hiddenmenu/data/wifi_data_tx"},
    {0x275E, 6, 8, "/vrx/public/hiddenmenu/data/wifi_data_rx"},
    {0x275E, 7, 128, "/vrx/public/hiddenmenu/data/pri_rate_intfc"},
    {0x275E, 8, 8, "/vrx/public/hiddenmenu/data/activation_date"},
    {0x275E, 9, 8, "/vrx/public/hiddenmenu/data/refurb_date"},
    {0x275E, 10, 1, "/vrx/public/hiddenmenu/data/refurb_status"},
    {0x275E, 11, 128, "/vrx/public/hiddenmenu/data/opprof.txt"},
    {0x2096, 1, 1, "/vrx/public/hiddenmenu/data/program"},
    {0x2097, 1, 1, "/vrx/public/hiddenmenu/data/akey"},
    {0x2098, 1, 1, "/vrx/public/hiddenmenu/data/fts"},
    {0x2099, 1, 1, "/vrx/public/hiddenmenu/data/info"},
};

// Both id and record must match. The result points into the static table, so it stays valid and is
// not freed; nullptr sends the request on to the modem NV path.
const ElementFile* findFile(uint16_t id, uint16_t record) {
    for (const ElementFile& f : kFiles) {
        if (f.id == id && f.record == record) return &f;
    }
    return nullptr;
}

// Falls back to the path as given when devio_resolve reports no result.
std::string hostPath(const char* path) {
    char buf[PATH_MAX];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string(path);
}

void ftmFailure(TC_RSP_BUILDER_T* b, int err, int status) {
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FTM_get_error_string,
                                    "FTM command failed, driver err = %d, status = %d", err, status);
}

// The whole NV item: 0 read, 1 FTM failure (err/status set), 2 never programmed, 3 malformed.
int readNvItem(uint16_t id, uint16_t record, uint8_t item[kNvItemSize], int* err, int* status) {
    // Records count from 1 in the request and from 0 in the command, and record 0 is taken as the
    // first: 0 and 1 both give index 0, 2 gives 1.
    uint16_t index = record ? static_cast<uint16_t>(record - 1) : 0;
    // The id goes out low byte first, so 0x2726 is sent as 0x26, 0x27 after the command byte.
    uint8_t cmd[9] = {0x26, uint8_t(id), uint8_t(id >> 8), uint8_t(index), uint8_t(record >> 8), 0, 0,
                      uint8_t(kNvItemSize), 0};
    uint8_t* answer = nullptr;
    uint32_t len = 0;
    *status = 1;
    *err = TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &answer, &len, status);
    // The answer belongs to this function once the call returns, so it is freed here too; free
    // accepts a null pointer.
    if (*err != 0 || *status != 0 || !answer) {
        free(answer);
        return 1;
    }
    int r = 0;
    // The length is checked before bytes 131 and 132 are read, as a shorter reply would not hold
    // them. Another non-zero status is also reported as 3.
    if (len != kNvReplySize) {
        r = 3;
    } else if ((answer[131] | answer[132] << 8) == kNvNeverProgrammed) {
        r = 2;
    } else if ((answer[131] | answer[132] << 8) != 0) {
        r = 3;
    } else {
        // The item is filled on this path alone; after a result other than 0 the caller's buffer
        // still holds whatever it held before.
        memcpy(item, answer + 3, kNvItemSize);
    }
    free(answer);
    return r;
}

// Answers a 0 byte followed by the requested range. A missing file, or one shorter than the range,
// is not an error: the bytes that could not be read come back as zeros.
void readFileRange(const ElementFile& e, uint16_t offset, uint16_t length, TC_RSP_BUILDER_T* b) {
    // Length 0 asks for the whole element, which makes sense from its start only.
    if (length == 0 && offset != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Can't use length 0 with non-0 offset");
        return;
    }
    // The sum is taken in 32 bits: offset 65535 with length 2 gives 65537 and is refused, where 16
    // bits would wrap to 1 and pass.
    if (static_cast<uint32_t>(offset) + length > e.size) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Offset/length too big");
        return;
    }
    // From here on length is the real count, at most 128, so it fits the buffer below. For a
    // 4-byte element a request of 0, 0 becomes 0, 4.
    if (length == 0) length = e.size;
    // The zeros are what the station sees for bytes the file does not supply.
    uint8_t data[128] = {0};
    int fd = open(hostPath(e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // ENOENT falls through to the success answer, so an element that was never written reads as
    // all zeros.
    if (fd < 0 && errno == ENOENT) {
        TC_LOG_INFO("File %s does not exist", e.path);
    } else if (fd < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to open file %s, errno = %d (%s)", e.path, errno,
                                 strerror(errno));
        return;
    } else {
        // Errors inside this branch are noted in a flag rather than returned at once, so that the
        // descriptor is closed on each path.
        bool ok = true;
        if (lseek(fd, offset, SEEK_SET) < 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to seek to offset %d, errno = %d (%s)", offset,
                                     errno, strerror(errno));
            ok = false;
        } else if (read(fd, data, length) < 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read %d bytes, errno = %d (%s)", length, errno,
                                     strerror(errno));
            ok = false;
        }
        close(fd);
        if (!ok) return;
    }
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    // One byte for the leading 0 plus the data.
    TC_RSP_BUILDER_alloc_data(b, 1u + length);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_bytes(b, data, length);
}

// Creates the file at its full size if it is missing, then reopens it and overwrites just the
// requested range, so bytes outside the range keep their value. A success is answered with a
// single 0 byte.
void writeFileRange(const ElementFile& e, uint16_t offset, uint16_t length, const uint8_t* data, TC_RSP_BUILDER_T* b) {
    // Unlike a read, a write gives length 0 no special meaning.
    if (length == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Can't use length 0");
        return;
    }
    if (static_cast<uint32_t>(offset) + length > e.size) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Offset/length too big");
        return;
    }
    std::string host = hostPath(e.path);
    // O_EXCL makes the create succeed for a new file alone, which tells whether the zero fill is
    // needed; EEXIST is the normal case for an element written before. O_NOFOLLOW refuses a link
    // as the last path component.
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) {
        // A new element starts as zeros, mode 0640 whatever the umask.
        fchmod(fd, 0640);
        uint8_t zeros[128] = {0};
        // Filling the whole size first means a later write at, say, offset 4 of an 8-byte element
        // leaves defined bytes before it.
        ssize_t w = write(fd, zeros, e.size);
        // Saved because close may change errno before the message is built.
        int err = errno;
        close(fd);
        if (w != e.size) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to write init data, errno = %d (%s)", err,
                                     strerror(err));
            return;
        }
    } else if (errno != EEXIST) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to create file %s, errno = %d (%s)", e.path, errno,
                                 strerror(errno));
        return;
    }
    fd = open(host.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to open file %s, errno = %d (%s)", e.path, errno,
                                 strerror(errno));
        return;
    }
    // The chain below runs seek, write, mode and group in that order and stops at the first
    // failure. The mode and group steps follow the write, so an error from them means the data is
    // already in the file. They apply to ids 0x2096 to 0x2098, which end up as 0644 with the group
    // from the settings; the uid of -1 leaves the owner as it is.
    bool ok = false;
    if (lseek(fd, offset, SEEK_SET) < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to seek to offset %d, errno = %d (%s)", offset, errno,
                                 strerror(errno));
    } else if (write(fd, data, length) != length) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to write %d bytes, errno = %d (%s)", length, errno,
                                 strerror(errno));
    } else if (e.id >= 0x2096 && e.id <= 0x2098 && fchmod(fd, 0644) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to change mode of %s, errno = %d (%s)", e.path, errno,
                                 strerror(errno));
    } else if (e.id >= 0x2096 && e.id <= 0x2098 &&
               fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(TC_SETTINGS_element_gid())) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to change group of %s, errno = %d (%s)", e.path,
                                 errno, strerror(errno));
    } else {
        ok = true;
    }
    close(fd);
    // Flushes to storage before the station hears of success; it runs after a failed step as well.
    sync();
    if (!ok) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, 0);
}

}  // namespace

// Tries the property, then the file table, then the modem. Each branch sets its own result, and
// the response is sent and freed at one place whatever happened.
void TC_RDELEM_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Four 16-bit fields: id, record, offset and length.
    if (TC_CMD_REQ_check_min_length(req, 8, b)) {
        // The reads move the request cursor, so the order of these declarations is the order of
        // the fields in the payload.
        uint16_t id = TC_CMD_REQ_get_u16(req), record = TC_CMD_REQ_get_u16(req);
        uint16_t offset = TC_CMD_REQ_get_u16(req), length = TC_CMD_REQ_get_u16(req);
        const ElementFile* f = findFile(id, record);
        if (id == kHmInfo) {
            char v[PROPERTY_VALUE_MAX] = {0};
            int n = property_get(TC_ELEMENT_HM_INFO_PROP, v, "");
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            TC_RSP_BUILDER_alloc_data(b, 2);
            TC_RSP_BUILDER_put_u8(b, 0);
            // Turns the first character into a number, so "1" answers 1; an unset or empty
            // property answers 0.
            TC_RSP_BUILDER_put_u8(b, n > 0 ? static_cast<uint8_t>(v[0] - '0') : 0);
        } else if (f) {
            readFileRange(*f, offset, length, b);
        } else {
            TC_LOG_INFO("Read VORN element through FTM");
            // Here the default is applied before the range check, so length 0 with a non-zero
            // offset is refused by the sum: 4 + 128 = 132 is over 128.
            if (length == 0) length = kNvItemSize;
            if (static_cast<uint32_t>(offset) + length > kNvItemSize) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Offset+length too big");
            } else {
                uint8_t item[kNvItemSize];
                int err = 0, status = 0;
                // The modem hands over whole items, so all 128 bytes are read and the range is cut
                // out afterwards.
                int r = readNvItem(id, record, item, &err, &status);
                if (r == 1) {
                    ftmFailure(b, err, status);
                } else if (r == 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Item never programmed");
                } else if (r == 3) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Read Invalid data");
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_alloc_data(b, 1u + length);
                    TC_RSP_BUILDER_put_u8(b, 0);
                    TC_RSP_BUILDER_put_bytes(b, item + offset, length);
                }
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Writes follow the same choice of property, file or modem as RDELEM. A modem item is written
// whole, so this handler reads it, patches the range and sends it back.
void TC_STELEM_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 8, b)) {
        uint16_t id = TC_CMD_REQ_get_u16(req), record = TC_CMD_REQ_get_u16(req);
        uint16_t offset = TC_CMD_REQ_get_u16(req), length = TC_CMD_REQ_get_u16(req);
        // Makes sure the data named by length is in the request before the cursor pointer is
        // handed on or copied from.
        if (TC_CMD_REQ_check_remaining(req, length, b)) {
            const uint8_t* data = TC_CMD_REQ_get_cursor_ptr(req);
            const ElementFile* f = findFile(id, record);
            if (id == kHmInfo) {
                // The reverse of the read: a data byte of 1 is stored as "1". The test on length
                // keeps data[0] from being read when no data was sent.
                char v[2] = {static_cast<char>('0' + (length ? data[0] : 0)), 0};
                // Length 0 is refused here before the property is touched.
                if (length == 0 || property_set(TC_ELEMENT_HM_INFO_PROP, v) != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Failed to set property");
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_put_u8(b, 0);
                }
            } else if (f) {
                writeFileRange(*f, offset, length, data, b);
            } else {
                uint8_t item[kNvItemSize];
                int err = 0, status = 0;
                int r = readNvItem(id, record, item, &err, &status);
                // An item with no content yet counts as zeros, so its first partial write can go
                // ahead.
                if (r == 2) {
                    memset(item, 0, sizeof item);
                    r = 0;
                }
                // The other read failures stop here, since patching an unread item would send
                // garbage for the bytes outside the range.
                if (r != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "read element %d failed", id);
                } else if (static_cast<uint32_t>(offset) + length > kNvItemSize) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "offset+length out of range");
                } else {
                    // Bounded by the check above: offset plus length is at most 128, the size of
                    // item.
                    memcpy(item + offset, data, length);
                    TC_LOG_INFO("Write VORN element through FTM");
                    uint8_t cmd[3 + kNvItemSize] = {0x27, uint8_t(id), uint8_t(id >> 8)};
                    memcpy(cmd + 3, item, kNvItemSize);
                    uint8_t* answer = nullptr;
                    uint32_t len = 0;
                    // Set back to 1, because the read before it left 0 here and a stale 0 would
                    // look like success.
                    status = 1;
                    err = TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &answer, &len, &status);
                    if (err != 0 || status != 0 || !answer) {
                        ftmFailure(b, err, status);
                    } else if (len != kNvReplySize || (answer[131] | answer[132] << 8) != 0) {
                        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Write Failed");
                    } else {
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                        TC_RSP_BUILDER_alloc_data(b, 1);
                        TC_RSP_BUILDER_put_u8(b, 0);
                    }
                    // Reached from the three outcomes of the send, with or without an answer.
                    free(answer);
                }
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
