/*
 * Decodes test-command payloads and builds the frames that answer them. A handler reads its
 * request through a cursor that moves forward, fills a builder, and passes both to a send
 * function. Reads past the payload and writes past the capacity are just counted on the way;
 * sending turns the counts into an error answer. The first error text set on a builder stays and
 * goes out in place of the data. Handler and dispatcher may both try to answer one request, and
 * the flags kept under delete_mutex decide whose answer is sent. Response data must be allocated
 * before the first put.
 */
#include "tc_cmd.h"

#include <arpa/inet.h>
#include <time.h>
#include <zlib.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tc_conn.h"
#include "tc_dispatch.h"
#include "tc_log.h"
#include "tc_settings.h"

// The swap is done in a copy, so the caller's header stays in host order. Opcode and length are
// the two fields converted; the rest go out as they stand. Opcode 0x1234 becomes the bytes 12 34.
void TC_ENGINE_header_hton(const TC_CMD_HDR_T* host, uint8_t wire[TC_CMD_HDR_SIZE]) {
    TC_CMD_HDR_T h = *host;
    h.opcode = htons(host->opcode);
    h.length = htonl(host->length);
    memcpy(wire, &h, TC_CMD_HDR_SIZE);
}

void TC_ENGINE_header_ntoh(const uint8_t wire[TC_CMD_HDR_SIZE], TC_CMD_HDR_T* host) {
    // Copying first means the wire buffer needs no alignment for the 16- and 32-bit fields.
    memcpy(host, wire, TC_CMD_HDR_SIZE);
    host->opcode = ntohs(host->opcode);
    host->length = ntohl(host->length);
}

TC_CMD_REQ_T* TC_CMD_REQ_new(int sender) {
    // Zeroed memory is the valid start state: cursor at 0, no payload, and none of the answered,
    // late, overread or delete marks set.
    TC_CMD_REQ_T* req = static_cast<TC_CMD_REQ_T*>(calloc(1, sizeof(TC_CMD_REQ_T)));
    if (!req) return nullptr;
    req->sender = sender;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Deadlines must not move when the RTC command sets the wall clock.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    // Both conditions share this clock, so a timed wait on either one needs a deadline taken from
    // CLOCK_MONOTONIC, not from the wall clock.
    pthread_cond_init(&req->done_cond, &ca);
    pthread_cond_init(&req->delete_cond, &ca);
    pthread_condattr_destroy(&ca);
    pthread_mutex_init(&req->done_mutex, nullptr);
    pthread_mutex_init(&req->delete_mutex, nullptr);
    return req;
}

// The request owns its payload, which therefore has to come from malloc or calloc. No thread may
// still hold the mutexes or wait on the conditions at this point.
void TC_CMD_REQ_free(TC_CMD_REQ_T* req) {
    if (!req) return;
    pthread_mutex_destroy(&req->done_mutex);
    pthread_mutex_destroy(&req->delete_mutex);
    pthread_cond_destroy(&req->done_cond);
    pthread_cond_destroy(&req->delete_cond);
    free(req->payload);
    free(req);
}

// Reader: a read past the payload yields zeros, moves the cursor to the end and marks the
// request, so the answer becomes a length error instead of reading foreign memory.
static bool takeBytes(TC_CMD_REQ_T* req, void* dst, uint32_t n) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    // Comparing n with the remainder avoids adding it to the cursor, where a large n could wrap.
    // Example: with 3 payload bytes and the cursor at 2, a 2-byte read finds 1 left, records
    // overread 2, yields zeros and puts the cursor at 3.
    if (n > rem || (n > 0 && !req->payload)) {
        // The first failed size is kept, because later failures merely follow from it and
        // sendBuilder reports this number.
        if (!req->overread) req->overread = n;
        if (dst) memset(dst, 0, n);
        req->cursor = req->header.length;
        return false;
    }
    // A null dst skips n bytes without copying them.
    if (dst && n) memcpy(dst, req->payload + req->cursor, n);
    req->cursor += n;
    return true;
}

// A failed read returns 0, the same as a real zero byte; the overread mark is what tells them
// apart. The wider getters behave alike.
uint8_t TC_CMD_REQ_get_u8(TC_CMD_REQ_T* req) {
    uint8_t v[1];
    takeBytes(req, v, 1);
    return v[0];
}

uint16_t TC_CMD_REQ_get_u16(TC_CMD_REQ_T* req) {
    uint8_t v[2];
    takeBytes(req, v, 2);
    return static_cast<uint16_t>(v[0] << 8 | v[1]);
}

uint32_t TC_CMD_REQ_get_u32(TC_CMD_REQ_T* req) {
    uint8_t v[4];
    takeBytes(req, v, 4);
    // Each byte is widened to unsigned before its shift; a top byte of 0x80 or more would
    // otherwise reach the sign bit of an int.
    return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 | v[3];
}

void TC_CMD_REQ_get_bytes(TC_CMD_REQ_T* req, void* dst, uint32_t n) { takeBytes(req, dst, n); }

uint32_t TC_CMD_REQ_get_remaining(const TC_CMD_REQ_T* req) {
    return req->cursor >= req->header.length ? 0 : req->header.length - req->cursor;
}

// Gives direct access without moving the cursor, clamped to the end of the payload. Callers must
// pair it with the remaining count, since a cursor at the end still yields a non-null pointer.
const uint8_t* TC_CMD_REQ_get_cursor_ptr(const TC_CMD_REQ_T* req) {
    return req->payload ? req->payload + (req->cursor > req->header.length ? req->header.length : req->cursor)
                        : nullptr;
}

uint32_t TC_CMD_REQ_get_payload_length(const TC_CMD_REQ_T* req) { return req->header.length; }

// Returns 0 in each case so that the checks can return its result directly. With two set, the
// fixed text with both numbers is used and fmt may be null. A null builder means the caller wants
// just the verdict.
static int failLength(TC_RSP_BUILDER_T* b, const char* fmt, uint32_t a, uint32_t c, bool two) {
    if (!b) return 0;
    if (two) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length: %d requested; %d remain",
                                 static_cast<int>(a), static_cast<int>(c));
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, fmt, static_cast<int>(a));
    }
    // Data already put is dropped, as the answer is now an error.
    b->length = 0;
    return 0;
}

// Compares the whole payload, wherever the cursor stands, while the remaining checks below count
// from the cursor. With length 10 and cursor 4, a minimum length of 8 passes but a minimum
// remaining of 8 fails as "8 requested; 6 remain".
int TC_CMD_REQ_check_min_length(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b) {
    TC_LOG_INFO("Request length check, Min Length = %d, Request Length = %d", n, req->header.length);
    if (req->header.length >= n) return 1;
    return failLength(b, "Invalid Data Length, expected at least %d bytes", n, 0, false);
}

int TC_CMD_REQ_check_length(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b) {
    TC_LOG_INFO("Request length check, Length = %d, Request Length = %d", n, req->header.length);
    if (req->header.length == n) return 1;
    return failLength(b, "Invalid Data Length, expected %d bytes", n, 0, false);
}

int TC_CMD_REQ_check_min_remaining(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    TC_LOG_INFO("Request length check, Min Remaining = %d, Remaining Length = %d", n, rem);
    if (rem >= n) return 1;
    return failLength(b, nullptr, n, rem, true);
}

int TC_CMD_REQ_check_remaining(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    TC_LOG_INFO("Request length check, Remaining = %d, Remaining Length = %d", n, rem);
    if (rem == n) return 1;
    return failLength(b, nullptr, n, rem, true);
}

// Returns 0 for an absolute name, 1 for a relative one and 2 for a null or empty one. Units must
// already be in host order.
int TC_PAL_check_absolute_path(const uint16_t* name) {
    if (!name || name[0] == 0) return 2;
    return name[0] == '/' ? 0 : 1;
}

// Widens the ASCII path unit by unit. dst needs room for the path and its terminator, 17 units for
// the present 16-character path.
void TC_PAL_get_default_path(uint16_t* dst) {
    const char* d = TC_DEFAULT_PATH;
    size_t i = 0;
    for (; d[i]; ++i) dst[i] = static_cast<uint8_t>(d[i]);
    dst[i] = 0;
}

// The caller frees the result. No separator is inserted, so the default path has to keep its
// trailing slash: "a.bin" becomes "/data/local/k7q/a.bin".
char* TC_UTIL_prepend_default_path(const char* name, TC_RSP_BUILDER_T* b) {
    size_t dl = strlen(TC_DEFAULT_PATH), nl = strlen(name);
    char* out = static_cast<char*>(malloc(dl + nl + 1));
    if (!out) {
        if (b) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Get default path error!");
        return nullptr;
    }
    memcpy(out, TC_DEFAULT_PATH, dl);
    memcpy(out + dl, name, nl + 1);
    return out;
}

static size_t wlen(const uint16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

uint16_t* TC_UTIL_prepend_default_path_w(const uint16_t* name, TC_RSP_BUILDER_T* b) {
    size_t dl = strlen(TC_DEFAULT_PATH), nl = wlen(name);
    uint16_t* out = static_cast<uint16_t*>(malloc((dl + nl + 1) * sizeof(uint16_t)));
    if (!out) {
        if (b) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Get default path error!");
        return nullptr;
    }
    // Must run before the name is copied: it writes a terminator at out[dl], which the first unit
    // of the name then replaces.
    TC_PAL_get_default_path(out);
    memcpy(out + dl, name, (nl + 1) * sizeof(uint16_t));
    return out;
}

// Takes the rest of the payload as a name and returns a heap copy that the caller frees, or null
// with an error set. The last byte must be NUL, but the name ends at the first NUL, so bytes
// between the two are ignored.
char* TC_CMD_REQ_get_filename(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    // The cursor goes to the end even when the name is refused, so a file name has to be the last
    // field a handler reads.
    req->cursor = req->header.length;
    if (rem == 0 || !p || p[rem - 1] != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "NULL missing in filename");
        return nullptr;
    }
    const char* name = reinterpret_cast<const char*>(p);
    if (name[0] == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Check absolute path error!");
        return nullptr;
    }
    char* out = name[0] == '/' ? strdup(name) : TC_UTIL_prepend_default_path(name, b);
    if (!out) {
        // The prepend helper sets its own error, but a failed strdup does not, so the builder is
        // asked first.
        if (!TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Get default path error!");
        return nullptr;
    }
    TC_LOG_INFO("Processed ascii filename is: %s", out);
    return out;
}

// Reads the rest of the payload as big-endian 16-bit units. The bytes 00 2F 00 61 have no zero
// unit at the end: they are refused normally, but give "/a" when appendNul is set.
static uint16_t* getWideName(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, bool appendNul) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    req->cursor = req->header.length;
    uint32_t units = rem / 2;
    // The units test comes first because the indexes below it would wrap for an empty rest.
    bool terminated = units > 0 && p && p[2 * units - 2] == 0 && p[2 * units - 1] == 0;
    if ((rem % 2) != 0 || (!terminated && !appendNul)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "NULL missing in filename");
        return nullptr;
    }
    // The extra zeroed unit supplies the terminator when the sender left it out. With appendNul,
    // an empty rest gets this far and is refused below as kind 2.
    uint16_t* name = static_cast<uint16_t*>(calloc(units + 1, sizeof(uint16_t)));
    if (!name) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate %u bytes for generic buffer failed",
                                 static_cast<unsigned>((units + 1) * 2));
        return nullptr;
    }
    for (uint32_t i = 0; i < units; ++i) name[i] = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
    int kind = TC_PAL_check_absolute_path(name);
    if (kind == 2) {
        free(name);
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Check absolute path error!");
        return nullptr;
    }
    if (kind == 1) {
        // On failure this returns null with the error already set, so the result can be passed on
        // unchecked. The short name is freed either way.
        uint16_t* full = TC_UTIL_prepend_default_path_w(name, b);
        free(name);
        return full;
    }
    return name;
}

uint16_t* TC_CMD_REQ_get_wfilename(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) { return getWideName(req, b, false); }

uint16_t* TC_CMD_REQ_get_wfilename_append_nul(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    return getWideName(req, b, true);
}

TC_RSP_BUILDER_T* TC_RSP_BUILDER_new(void) {
    TC_RSP_BUILDER_T* b = static_cast<TC_RSP_BUILDER_T*>(calloc(1, sizeof(TC_RSP_BUILDER_T)));
    // Lets a builder whose handler chose no result be told from a failed one. Sending still counts
    // it as a failure, so a handler must set TC_RES_SUCCESS itself.
    if (b) b->result = TC_RES_NOT_SET;
    return b;
}

void TC_RSP_BUILDER_free(TC_RSP_BUILDER_T* b) {
    if (!b) return;
    free(b->data);
    free(b->error);
    free(b);
}

// Works once per builder. A second call sets an error and keeps the first buffer, and clearing the
// data does not permit a new allocation.
void TC_RSP_BUILDER_alloc_data(TC_RSP_BUILDER_T* b, uint32_t capacity) {
    if (b->data) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Attempted to allocate response data twice");
        return;
    }
    // Nothing larger than a frame the daemon may send is ever allocated for a peer's size.
    b->data = capacity <= TC_SETTINGS_max_payload() ? static_cast<uint8_t*>(malloc(capacity ? capacity : 1)) : nullptr;
    if (!b->data) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate %u bytes for response builder failed",
                                 static_cast<unsigned>(capacity));
        b->length = 0;
        return;
    }
    b->capacity = capacity;
    b->length = 0;
}

// Puts beyond the capacity are not stored; the answer then becomes an allocation error.
static uint8_t* reserve(TC_RSP_BUILDER_T* b, uint32_t n) {
    // Testing n against the capacity first keeps the subtraction from wrapping. A put is stored
    // whole or not at all: with capacity 8 and length 6, a 4-byte put fails since 6 > 4 and adds 4
    // to overflow. A following 2-byte put would still fit, but the count has already spoiled the
    // answer. Without allocated data, puts are counted the same way.
    if (!b->data || n > b->capacity || b->length > b->capacity - n) {
        b->overflow += n;
        return nullptr;
    }
    uint8_t* p = b->data + b->length;
    b->length += n;
    return p;
}

void TC_RSP_BUILDER_put_u8(TC_RSP_BUILDER_T* b, uint8_t v) {
    uint8_t* p = reserve(b, 1);
    if (p) p[0] = v;
}

void TC_RSP_BUILDER_put_u16(TC_RSP_BUILDER_T* b, uint16_t v) {
    uint8_t* p = reserve(b, 2);
    if (p) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
}

void TC_RSP_BUILDER_put_u32(TC_RSP_BUILDER_T* b, uint32_t v) {
    uint8_t* p = reserve(b, 4);
    if (p) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
}

// Returns the offset where the bytes begin, which patch_u16 accepts later, for instance to fill in
// a count that is not known yet.
uint32_t TC_RSP_BUILDER_put_bytes(TC_RSP_BUILDER_T* b, const void* src, uint32_t n) {
    uint32_t pos = b->length;
    uint8_t* p = reserve(b, n);
    if (p && n) memcpy(p, src, n);
    return pos;
}

// Writes 16 bits of sign and integer magnitude, then 16 bits of fraction. For -2.75 the parts are
// -2 and -0.75, giving 0x8002 and 0.75 * 65536 = 0xC000. NaN is sent as zero.
void TC_RSP_BUILDER_put_float(TC_RSP_BUILDER_T* b, double x) {
    double ip = 0, fp = 0;
    if (!std::isnan(x)) fp = std::modf(x, &ip);
    uint16_t ifield;
    // Magnitudes above 32767 are clamped before the cast to int, which is undefined for values out
    // of its range. The fraction is kept: 40000.5 gives 0x7FFF 0x8000.
    if (ip > 32767.0) {
        ifield = 0x7FFF;
    } else if (ip < -32767.0) {
        ifield = 0xFFFF;
    } else if (ip < 0) {
        ifield = static_cast<uint16_t>(0x8000 | (static_cast<int>(-ip) & 0x7FFF));
    } else {
        ifield = static_cast<uint16_t>(static_cast<int>(ip));
    }
    uint16_t ffield = static_cast<uint16_t>(static_cast<uint32_t>(std::fabs(fp) * 65536.0) & 0xFFFF);
    TC_LOG_INFO("integer_part            = %f", ip);
    TC_LOG_INFO("fraction_part           = %f", fp);
    TC_LOG_INFO("converted_integer_part  = %x", ifield);
    TC_LOG_INFO("converted_fraction_part = %x", ffield);
    TC_RSP_BUILDER_put_u16(b, ifield);
    TC_RSP_BUILDER_put_u16(b, ffield);
}

void TC_RSP_BUILDER_patch_u16(TC_RSP_BUILDER_T* b, uint32_t pos, uint16_t v) {
    // Both bytes must already have been put; a patch never extends the data. Checking pos first
    // keeps the subtraction from wrapping, and a refused patch counts as overflow so the answer
    // fails.
    if (!b->data || pos > b->length || b->length - pos < 2) {
        b->overflow += 2;
        return;
    }
    b->data[pos] = static_cast<uint8_t>(v >> 8);
    b->data[pos + 1] = static_cast<uint8_t>(v);
}

// Rewinds the write position; the buffer, any error text and the overflow count remain.
void TC_RSP_BUILDER_clear_data(TC_RSP_BUILDER_T* b) { b->length = 0; }
void TC_RSP_BUILDER_set_result(TC_RSP_BUILDER_T* b, uint32_t code) { b->result = code; }

// Non-zero bits are added to those already set, so 1 followed by 2 gives 3; passing 0 clears them
// all.
void TC_RSP_BUILDER_set_flags(TC_RSP_BUILDER_T* b, uint32_t bits) {
    if (bits == 0) {
        b->flags = 0;
    } else {
        b->flags |= bits;
    }
}

uint32_t TC_RSP_BUILDER_get_result(const TC_RSP_BUILDER_T* b) { return b->result; }
const uint8_t* TC_RSP_BUILDER_get_data(const TC_RSP_BUILDER_T* b) { return b->data; }
uint32_t TC_RSP_BUILDER_get_length(const TC_RSP_BUILDER_T* b) { return b->length; }
uint32_t TC_RSP_BUILDER_get_flags(const TC_RSP_BUILDER_T* b) { return b->flags; }

int TC_RSP_BUILDER_has_error(const TC_RSP_BUILDER_T* b) {
    // A result that is not set yet does not count as an error here, so this can be asked while the
    // handler is still working.
    return (b->flags & TC_RSP_FLAG_FAIL) || (b->result != TC_RES_SUCCESS && b->result != TC_RES_NOT_SET);
}

static void setErrorV(TC_RSP_BUILDER_T* b, uint32_t code, const char* format, va_list ap) {
    char attempt[TC_RSP_ERROR_MAX];
    va_list cp;
    // Formatting uses a copy, which leaves ap unconsumed for the caller's va_end.
    va_copy(cp, ap);
    vsnprintf(attempt, sizeof attempt, format, cp);
    va_end(cp);
    // The first error wins together with its code: a later call changes neither text nor result,
    // and its text is just logged.
    if (b->error) {
        TC_LOG_INFO("Tried to set error string while one already existed. Try to set: %s, Current: %s", attempt,
                    b->error);
        return;
    }
    // Set before the allocation, so the failure code reaches the peer even if there is no memory
    // for the text.
    b->result = code;
    b->error = static_cast<char*>(calloc(1, TC_RSP_ERROR_MAX));
    if (!b->error) {
        TC_LOG_ERROR("Failed to allocate memory for string: %s", attempt);
        return;
    }
    memcpy(b->error, attempt, strlen(attempt) + 1);
    TC_LOG_INFO("Error string set to: %s", b->error);
}

void TC_RSP_BUILDER_set_error(TC_RSP_BUILDER_T* b, uint32_t code, const char* format, ...) {
    // Callers may pass a null builder when they want no error reported.
    if (!b) return;
    va_list ap;
    va_start(ap, format);
    setErrorV(b, code, format, ap);
    va_end(ap);
}

// Joins the formatted message and the driver's own text as "message; driver text". Both go through
// set_error, so an earlier error is kept and the joined text is cut to 999 characters.
void TC_RSP_BUILDER_set_driver_error(TC_RSP_BUILDER_T* b, uint32_t code, TC_CMN_DRV_ERR_STR_GETTER_T getter,
                                     const char* format, ...) {
    if (!b) return;
    char* msg = static_cast<char*>(calloc(1, TC_RSP_ERROR_MAX));
    char* drv = static_cast<char*>(calloc(1, TC_RSP_ERROR_MAX));
    if (msg && drv) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(msg, TC_RSP_ERROR_MAX, format, ap);
        va_end(ap);
        if (!getter) {
            TC_RSP_BUILDER_set_error(b, code, "%s; Driver function pointer null", msg);
        } else {
            int r = getter(TC_RSP_ERROR_MAX, drv);
            // The getter may fill the whole buffer without a terminator, so one is forced before
            // the text is printed.
            drv[TC_RSP_ERROR_MAX - 1] = 0;
            if (r == 0) {
                TC_RSP_BUILDER_set_error(b, code, "%s; %s", msg, drv);
            } else {
                TC_RSP_BUILDER_set_error(b, code, "%s; Error getting driver error string = %d", msg, r);
            }
        }
    }
    free(msg);
    free(drv);
}

int TC_ENGINE_check_phone_mode(uint32_t desired, TC_RSP_BUILDER_T* b) {
    uint32_t mode = TC_ENGINE_get_mode();
    // All desired bits must be set in the current mode: desired 0x3 is not met by 0x1, and desired
    // 0 passes in any mode.
    if ((mode & desired) == desired) return 1;
    TC_LOG_ERROR("ERROR: Phone in wrong mode, desired = 0x%x, current = 0x%x", desired, mode);
    if (b) {
        if (desired == TC_ENGINE_MODE_SUSPEND) {
            TC_RSP_BUILDER_set_error(b, TC_RES_WRONG_PHONE_MODE, "Phone must be in suspend mode");
        } else if (desired == TC_ENGINE_MODE_NORMAL) {
            TC_RSP_BUILDER_set_error(b, TC_RES_WRONG_PHONE_MODE, "Phone must be in normal mode");
        } else {
            // Other modes or combinations get a result code without a text, so data already in the
            // builder would still go out.
            TC_RSP_BUILDER_set_result(b, TC_RES_MODE_NOT_ALLOWED);
        }
    }
    return 0;
}

int TC_PAL_SECURITY_is_rukd_error_strings_allowed(void) { return 1; }

// Tells who is answering: the running handler, or the dispatcher on its behalf.
enum SendMode { SEND_HANDLER, SEND_DISPATCHER };

// Builds the response header from the request's and sends the frame, or drops it. It returns 0 on
// all paths, so a failed or dropped send shows in the log and not in the return value.
static int sendResponse(TC_CMD_REQ_T* req, uint32_t result, uint32_t flags, uint32_t length, const uint8_t* data,
                        SendMode mode) {
    if (!req) return 0;
    // A length without data cannot be sent, so it becomes an empty failure answer.
    if (length != 0 && !data) {
        result = TC_RES_DATA_MISSING;
        flags |= TC_RSP_FLAG_FAIL;
        length = 0;
    }
    int fail = result != TC_RES_SUCCESS || (flags & TC_RSP_FLAG_FAIL);
    int hasData = length != 0;
    int unsol = (flags & TC_RSP_FLAG_UNSOL) != 0;
    TC_ENGINE_FRAME_T frame;
    memset(&frame, 0, sizeof frame);
    // The operands are 0 or 1, so the shifts land on their header bits. Success with data gives
    // 0x82, an error with text 0x86.
    frame.header.flags = static_cast<uint8_t>(TC_RSP_HDR_FLAG_ALWAYS | fail << 2 | hasData << 1 | unsol);
    frame.header.seq_tag = req->header.seq_tag;
    frame.header.opcode = req->header.opcode;
    frame.header.rsp_code = static_cast<uint8_t>(result);
    frame.header.length = length;
    frame.data = data;
    TC_LOG_INFO("Response Flags - unsol = %d, data = %d, fail = %d", unsol, hasData, fail);

    // The send happens under the delete mutex, so a time-out answer and a handler answer can
    // never both go out.
    pthread_mutex_lock(&req->delete_mutex);
    if (mode == SEND_HANDLER && (req->delete_flag || req->late)) {
        TC_LOG_ERROR("ERROR: Error, tried to send RUKD response for a request marked to be deleted. Setting header to indicate no response required");
        // The bit stays in the request, so further answers to it are dropped as well.
        req->header.rsp_code |= TC_CMD_HDR_NO_RSP;
    }
    if (mode == SEND_DISPATCHER) {
        // Read before late is set, and late is set even when this answer is dropped: from here on
        // the handler can send nothing more, whichever side was first.
        bool skip = req->answered;
        req->late = 1;
        if (skip) {
            pthread_mutex_unlock(&req->delete_mutex);
            TC_LOG_INFO("Handler already answered, dropping the dispatcher's answer");
            return 0;
        }
    }
    // Covers both a sender that asked for no response and a handler silenced just above, and
    // applies to unsolicited frames too.
    if (req->header.rsp_code & TC_CMD_HDR_NO_RSP) {
        pthread_mutex_unlock(&req->delete_mutex);
        TC_LOG_INFO("RUKD Header indicates no response needed");
        return 0;
    }
    // An unsolicited frame goes out by broadcast with tag 0, as it belongs to no single request.
    // It leaves answered clear, so the real answer can still follow.
    if (unsol) {
        frame.header.seq_tag = 0;
        TC_ENGINE_broadcast_frame(&frame);
    } else {
        // Set before the send, so a failed send still counts as the answer and the dispatcher will
        // not add a second one.
        req->answered = 1;
        TC_LOG_INFO("Sending res_code = 0x%02x, res_length = %d to sender_id = %d", result, length, req->sender);
        if (TC_ENGINE_send_frame(req->sender, &frame) != 0) {
            TC_LOG_ERROR("ERROR: Send response to fd: %d failed", req->sender);
        }
    }
    pthread_mutex_unlock(&req->delete_mutex);
    return 0;
}

static int sendBuilder(TC_RSP_BUILDER_T* b, TC_CMD_REQ_T* req, SendMode mode) {
    if (!b || !req) return 0;
    // Since the first error wins, the order sets the priority: the handler's own error, then a
    // read past the payload, then an overflow.
    if (req->overread) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length: %d requested; %d remain",
                                 static_cast<int>(req->overread), 0);
    }
    if (b->overflow) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Response data overflow: %d bytes beyond capacity %d",
                                 static_cast<int>(b->overflow), static_cast<int>(b->capacity));
    }
    if (b->error) {
        if (TC_PAL_SECURITY_is_rukd_error_strings_allowed() == 1) {
            TC_LOG_INFO("TC_PAL_SECURITY_is_rukd_error_strings_allowed == TRUE");
            // The extra byte sends the terminating NUL along with the text.
            return sendResponse(req, b->result, b->flags, static_cast<uint32_t>(strlen(b->error) + 1),
                                reinterpret_cast<const uint8_t*>(b->error), mode);
        }
        TC_LOG_INFO("TC_PAL_SECURITY_is_rukd_error_strings_allowed == FALSE");
        return sendResponse(req, b->result, b->flags, 0, nullptr, mode);
    }
    return sendResponse(req, b->result, b->flags, b->length, b->data, mode);
}

int TC_RSP_BUILDER_send(TC_RSP_BUILDER_T* b, TC_CMD_REQ_T* req) { return sendBuilder(b, req, SEND_HANDLER); }

int TC_RSP_BUILDER_send_for_handler(TC_RSP_BUILDER_T* b, TC_CMD_REQ_T* req) {
    return sendBuilder(b, req, SEND_DISPATCHER);
}

// Answers without a builder. Overread is not looked at on this path, so a handler using it has to
// check lengths itself.
int TC_CMD_REQ_send_response(TC_CMD_REQ_T* req, uint32_t result, uint32_t flags, uint32_t length,
                             const uint8_t* data) {
    return sendResponse(req, result, flags, length, data, SEND_HANDLER);
}

// The writers from here on work on a plain buffer and advance *pos without any bounds check; the
// caller must have sized the buffer.
void TC_CODEC_put_u8(uint8_t* buf, uint32_t* pos, uint8_t v) { buf[(*pos)++] = v; }

void TC_CODEC_put_u16_be(uint8_t* buf, uint32_t* pos, uint16_t v) {
    buf[(*pos)++] = static_cast<uint8_t>(v >> 8);
    buf[(*pos)++] = static_cast<uint8_t>(v);
}

void TC_CODEC_put_u32_be(uint8_t* buf, uint32_t* pos, uint32_t v) {
    // The shift counter has to be signed, because the loop ends when it drops from 0 to -8.
    for (int s = 24; s >= 0; s -= 8) buf[(*pos)++] = static_cast<uint8_t>(v >> s);
}

// Returns the offset before the bytes, for a later write_u16_be at that place.
uint32_t TC_CODEC_put_bytes(uint8_t* buf, uint32_t* pos, const void* src, uint32_t n) {
    uint32_t old = *pos;
    if (n) memcpy(buf + *pos, src, n);
    *pos += n;
    return old;
}

void TC_CODEC_write_u16_be(uint8_t* buf, uint32_t pos, uint16_t v) {
    buf[pos] = static_cast<uint8_t>(v >> 8);
    buf[pos + 1] = static_cast<uint8_t>(v);
}

// The readers move the caller's pointer and do not know where the data ends, so the caller checks
// the length beforehand.
uint8_t TC_CODEC_get_u8(const uint8_t** cursor) { return *(*cursor)++; }

uint16_t TC_CODEC_get_u16_be(const uint8_t** cursor) {
    const uint8_t* p = *cursor;
    *cursor += 2;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t TC_CODEC_get_u32_be(const uint8_t** cursor) {
    const uint8_t* p = *cursor;
    *cursor += 4;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void TC_CODEC_swap_u16_array(uint16_t* p, uint32_t n) {
    // Swaps in place, 0x1234 to 0x3412; running it twice restores the array.
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint16_t>(p[i] << 8 | p[i] >> 8);
}

uint32_t TC_CODEC_to_sign_magnitude(int32_t v) {
    if (v >= 0) return static_cast<uint32_t>(v);
    // Negating in unsigned arithmetic avoids signed overflow for the lowest int. -5 becomes
    // 0x80000005.
    return (0u - static_cast<uint32_t>(v)) | 0x80000000u;
}

void* TC_CODEC_alloc_generic_buffer(uint32_t size, TC_RSP_BUILDER_T* b) {
    // Sizes above the payload limit are refused without trying, and size 0 still gets one byte so
    // that null always means failure. The caller frees the buffer.
    void* p = size <= TC_SETTINGS_max_payload() ? malloc(size ? size : 1) : nullptr;
    if (!p && b) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate %d bytes for generic buffer failed",
                                 static_cast<int>(size));
        b->length = 0;
    }
    return p;
}

uint32_t* TC_UTIL_CRC32_new(TC_RSP_BUILDER_T* b) {
    uint32_t* ctx = static_cast<uint32_t*>(TC_CODEC_alloc_generic_buffer(sizeof(uint32_t), b));
    // The starting register: inverted it is 0, the value zlib begins with.
    if (ctx) *ctx = 0xFFFFFFFFu;
    return ctx;
}

// The context is the running CRC register (pre-inverted, not yet post-inverted); zlib's crc32
// takes and gives the finished value, so the register is inverted on the way in and out.
uint32_t TC_UTIL_CRC32_update(const void* data, uint32_t n, uint32_t* context) {
    // Each call returns the finished checksum of all data so far, so the last return value is the
    // result. Feeding "1234" and then "56789" gives the same 0xCBF43926 as "123456789" at once.
    uint32_t c = static_cast<uint32_t>(crc32_z(~*context & 0xFFFFFFFFu, static_cast<const Bytef*>(data), n));
    *context = ~c;
    return c;
}

void tc_safe_free(void* p) {
    if (p) free(p);
}
