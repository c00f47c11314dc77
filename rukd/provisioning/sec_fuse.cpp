/*
 * Maps named fuse fields onto bits of the fuse words behind the security device, and reads or
 * blows them there. A field call finds its row in kFields, then goes through the word functions to
 * secRequest, so no device state is kept between calls. Failed reads lean towards all ones and the
 * state query towards production, while a blow returns 0 without a request when the value is
 * refused or would set no bit. The state queries and the DRM and AP functions are built on these
 * field calls.
 */
#include "sec_fuse.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/tc_log.h"
#include "engine/tc_settings.h"

namespace {

// One request on a fresh descriptor, as the driver expects.
bool secRequest(unsigned long request, void* arg) {
    int fd = devio_open(SEC_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: Failed to open %s, errno = %d (%s)", SEC_DEVICE_PATH, errno, strerror(errno));
        return false;
    }
    int r = devio_ioctl(fd, request, arg);
    // errno is copied before the close, which may overwrite it and make the log below name the
    // wrong cause.
    int e = errno;
    devio_close(fd);
    if (r != SEC_IOCTL_SUCCESS) {
        TC_LOG_ERROR("ERROR: %s request 0x%lx failed, ret = %d, errno = %d", SEC_DEVICE_PATH, request, r, e);
        return false;
    }
    return true;
}

// The kind decides which members count: COUNT ignores shift and mask, BIT ignores the mask, VALUE
// uses both.
struct FieldShape {
    uint32_t field;
    uint32_t word;
    enum Kind { COUNT, BIT, VALUE } kind;
    uint32_t shift;  // BIT: the bit; VALUE: the lowest bit
    uint32_t mask;   // VALUE: width mask before the shift
};

// Field 103 lives in word 3 and field 104 in word 2.
const FieldShape kFields[] = {
    {SEC_FIELD_COUNT_0, 0, FieldShape::COUNT, 0, 0},      {SEC_FIELD_COUNT_1, 1, FieldShape::COUNT, 0, 0},
    {SEC_FIELD_COUNT_3, 3, FieldShape::COUNT, 0, 0},      {SEC_FIELD_COUNT_2, 2, FieldShape::COUNT, 0, 0},
    {SEC_FIELD_DRM, 4, FieldShape::BIT, 15, 0},           {SEC_FIELD_STATE_ENG, 4, FieldShape::BIT, 13, 0},
    {SEC_FIELD_STATE_PROD, 4, FieldShape::BIT, 14, 0},    {SEC_FIELD_5BIT, 4, FieldShape::VALUE, 8, 0x1f},
    {SEC_FIELD_BIT0, 4, FieldShape::BIT, 0, 0},           {SEC_FIELD_CID, 4, FieldShape::BIT, 1, 0},
    {SEC_FIELD_AP, 5, FieldShape::VALUE, 0, 0x3ff},       {SEC_FIELD_WORD6, 6, FieldShape::VALUE, 0, 0xffff},
    {SEC_FIELD_WORD7, 7, FieldShape::VALUE, 0, 0xffff},
};

const FieldShape* shapeOf(uint32_t field) {
    for (const FieldShape& f : kFields)
        if (f.field == field) return &f;
    return nullptr;
}

}  // namespace

int sec_read_processor_uid(uint8_t* buffer, uint32_t length) {
    if (!buffer || length < SEC_UID_SIZE) return 0;
    // The driver fills a local array, so a failed request leaves the caller's buffer as it was.
    uint8_t uid[SEC_UID_SIZE] = {0};
    if (!secRequest(SEC_IOCTL_READ_UID, uid)) return 0;
    memcpy(buffer, uid, SEC_UID_SIZE);
    return 1;
}

int sec_read_fuse_word(uint32_t index, uint32_t* value) {
    SEC_FUSE_WORD_ARG_T arg = {index, 0};
    bool ok = secRequest(SEC_IOCTL_READ_FUSE, &arg);
    if (value) *value = ok ? arg.value : 0xFFFFFFFFu;
    return ok ? 1 : 0;
}

int sec_blow_fuse_word(uint32_t index, uint32_t bits) {
    SEC_FUSE_WORD_ARG_T arg = {index, bits};
    return secRequest(SEC_IOCTL_BLOW_FUSE, &arg) ? 1 : 0;
}

int sec_fuse_field_word(uint32_t field) {
    const FieldShape* f = shapeOf(field);
    return f ? static_cast<int>(f->word) : -1;
}

uint32_t sec_read_fuse_field(uint32_t field, int* ok) {
    // An unknown field returns below with ok still 1, so ok reports device reads only.
    if (ok) *ok = 1;
    const FieldShape* f = shapeOf(field);
    if (!f) return 0xFFFFFFFFu;
    uint32_t w = 0;
    // After a failed read w is all ones and decoding goes on: a COUNT field gives 16, a BIT field
    // 1 and field 108 gives 31. Only ok tells these from real values.
    if (!sec_read_fuse_word(f->word, &w) && ok) *ok = 0;
    switch (f->kind) {
        case FieldShape::COUNT:
            // Only the number of set bits counts, not their place: 0x0007 and 0x0103 both read as
            // 3.
            return static_cast<uint32_t>(__builtin_popcount(w & 0xffffu));
        case FieldShape::BIT:
            return (w >> f->shift) & 1u;
        case FieldShape::VALUE:
            return (w >> f->shift) & f->mask;
    }
    return 0xFFFFFFFFu;
}

int sec_blow_fuse_field(uint32_t field, uint32_t value) {
    const FieldShape* f = shapeOf(field);
    if (!f) return 0;
    uint32_t bits = 0;
    switch (f->kind) {
        case FieldShape::COUNT:
            if (value > 16) return 0;
            // The count becomes a run of low bits: 3 gives 0x7 and 5 gives 0x1f, so a higher count
            // includes the bits of a lower one.
            bits = value == 16 ? 0xffffu : (1u << value) - 1u;
            break;
        case FieldShape::BIT:
            if (value > 1) return 0;
            bits = value << f->shift;
            break;
        case FieldShape::VALUE:
            // The 5-bit field refuses a value that does not fit; the wider ones are masked.
            if (field == SEC_FIELD_5BIT && value >= 32) return 0;
            bits = (value & f->mask) << f->shift;
            break;
    }
    // Masking can also lead here: 0x400 for the AP field becomes 0 under 0x3ff.
    if (bits == 0) return 0;
    return sec_blow_fuse_word(f->word, bits);
}

int sec_get_security_state(int* ok) {
    int okProd = 1, okEng = 1;
    uint32_t prod = sec_read_fuse_field(SEC_FIELD_STATE_PROD, &okProd);
    if (ok) *ok = okProd;
    // The production bit wins when both are set: word 4 as 0x2000 gives engineering, 0x6000 gives
    // production.
    if (!okProd || prod) return SEC_STATE_PRODUCTION;
    uint32_t eng = sec_read_fuse_field(SEC_FIELD_STATE_ENG, &okEng);
    if (ok) *ok = okEng;
    if (!okEng) return SEC_STATE_PRODUCTION;
    return eng ? SEC_STATE_ENGINEERING : SEC_STATE_PRODUCTION;
}

bool sec_is_ap_fuse_unprogrammed(int* ok) { return sec_read_fuse_field(SEC_FIELD_AP, ok) == 0; }

// A failed read counts as production and as fused, so the result can be true while *ok is 0.
bool sec_is_production_and_ap_fused(int* ok) {
    int okState = 1, okAp = 1;
    bool prod = sec_get_security_state(&okState) == SEC_STATE_PRODUCTION;
    bool fused = sec_read_fuse_field(SEC_FIELD_AP, &okAp) != 0;
    if (ok) *ok = okState && okAp;
    return prod && fused;
}

int sec_blow_drm_fuse(void) { return sec_blow_fuse_field(SEC_FIELD_DRM, 1); }

int sec_blow_ap_efuses(int* read_failed) {
    if (read_failed) *read_failed = 0;
    int ok = 1;
    uint32_t v = sec_read_fuse_field(SEC_FIELD_AP, &ok);
    if (!ok) {
        if (read_failed) *read_failed = 1;
        return 0;
    }
    if (v != 0) return 1;
    long value = TC_SETTINGS_ap_efuse_value();
    // A setting of 0 passes this test but yields no bits, so the blow below returns 0.
    if (value < 0) {
        TC_LOG_ERROR("ERROR: RUKD_AP_EFUSE_VALUE is not set, AP efuses not blown");
        return 0;
    }
    return sec_blow_fuse_field(SEC_FIELD_AP, static_cast<uint32_t>(value));
}

int sec_raise_efuse_voltage(void) { return 1; }
int sec_lower_efuse_voltage(void) { return 1; }
