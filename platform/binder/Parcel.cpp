/*
 * A growable buffer of values written and read in the same order at one shared position. mData is
 * as long as the capacity, while mDataSize marks how much of it is valid. Items take up multiples
 * of 4 bytes. Binders cannot be stored as bytes, so a flat record goes into the buffer and the
 * reference into mObjects, which is kept sorted by offset; a write over such a record has to drop
 * its reference too.
 */
#include <binder/Parcel.h>

#include <binder/IBinder.h>

#include <cstring>
#include <limits>

#include "ParcelAccess.h"

namespace android {

namespace {

// Lengths travel as int32_t, so a parcel may not grow beyond what that type can hold.
constexpr size_t kMaxParcelSize = std::numeric_limits<int32_t>::max();

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
inline size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Padded size of `len` bytes, or 0 when padding would overflow.
inline bool paddedSize(size_t len, size_t* out) {
    // A length over the limit is reported by returning false, and *out is left untouched.
    if (len > kMaxParcelSize) return false;
    *out = pad4(len);
    return true;
}

}  // namespace

Parcel::Parcel() : mDataSize(0), mDataPos(0) {}

Parcel::~Parcel() = default;

const uint8_t* Parcel::data() const { return mData.empty() ? nullptr : mData.data(); }
size_t Parcel::dataSize() const { return mDataSize; }
size_t Parcel::dataAvail() const { return mDataPos < mDataSize ? mDataSize - mDataPos : 0; }
size_t Parcel::dataPosition() const { return mDataPos; }
size_t Parcel::dataCapacity() const { return mData.size(); }
size_t Parcel::objectsCount() const { return mObjects.size(); }

// Growing exposes only zeroed bytes, never leftovers from earlier use of the buffer. Shrinking
// pulls the position back to the new end and drops binders whose record no longer fits completely.
status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxParcelSize) return BAD_VALUE;
    if (size > mData.size()) {
        status_t err = setDataCapacity(size);
        if (err != NO_ERROR) return err;
    }
    if (size > mDataSize) std::memset(mData.data() + mDataSize, 0, size - mDataSize);
    mDataSize = size;
    if (mDataPos > size) mDataPos = size;
    while (!mObjects.empty() && mObjects.back().offset + binder_internal::kFlatBinderSize > size) mObjects.pop_back();
    return NO_ERROR;
}

// Const because the position is mutable reading state. It may be set beyond the end: reads then
// fail, and a write fills the gap.
void Parcel::setDataPosition(size_t pos) const { mDataPos = pos > kMaxParcelSize ? kMaxParcelSize : pos; }

// Never shrinks, and leaves mDataSize alone. Pointers handed out earlier may become invalid, since
// the resize can move the buffer.
status_t Parcel::setDataCapacity(size_t size) {
    if (size > kMaxParcelSize) return BAD_VALUE;
    if (size <= mData.size()) return NO_ERROR;
    try {
        mData.resize(size);
    } catch (const std::bad_alloc&) {
        return NO_MEMORY;
    }
    return NO_ERROR;
}

// Copies bytes only. The object list ends up empty, so binder records among these bytes cannot be
// read back as binders. The buffer must not belong to this parcel, whose storage is released
// first.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    freeData();
    if (len == 0) return NO_ERROR;
    status_t err = setDataCapacity(len);
    if (err != NO_ERROR) return err;
    std::memcpy(mData.data(), buffer, len);
    mDataSize = len;
    return NO_ERROR;
}

void Parcel::freeData() {
    // Swapping with an empty vector gives the memory back; clear() would keep it allocated.
    std::vector<uint8_t>().swap(mData);
    mDataSize = 0;
    mDataPos = 0;
    mObjects.clear();
}

// Makes room for len bytes at the current position without moving it or changing the size.
status_t Parcel::growData(size_t len) {
    // Compared by subtraction, so that the sum cannot overflow before it is checked.
    if (len > kMaxParcelSize || mDataPos > kMaxParcelSize - len) return BAD_VALUE;
    const size_t end = mDataPos + len;
    if (end > mData.size()) {
        // Starts at 64 and doubles, which keeps many small writes from resizing each time: an end
        // of 100 gives 128. Near the limit the capacity goes straight to the maximum instead of
        // doubling past it.
        size_t cap = mData.size() < 64 ? 64 : mData.size();
        while (cap < end) cap = cap > kMaxParcelSize / 2 ? kMaxParcelSize : cap * 2;
        status_t err = setDataCapacity(cap);
        if (err != NO_ERROR) return err;
    }
    // A position set beyond the end leaves a gap: keep it zeroed rather than stale.
    if (mDataPos > mDataSize) std::memset(mData.data() + mDataSize, 0, mDataPos - mDataSize);
    return NO_ERROR;
}

void Parcel::dropObjectsOverlapping(size_t begin, size_t end) {
    // The list is sorted, so a write that begins behind the last record can touch none. This makes
    // plain appending cheap.
    if (mObjects.empty() || begin >= mObjects.back().offset + binder_internal::kFlatBinderSize) return;
    for (auto it = mObjects.begin(); it != mObjects.end();) {
        // Both ranges exclude their end: with a record at offset 8, a write over 4 to 8 leaves it
        // alone and one over 8 to 12 removes it.
        if (it->offset < end && begin < it->offset + binder_internal::kFlatBinderSize)
            it = mObjects.erase(it);
        else
            ++it;
    }
}

// The basis of all writes: returns where len bytes are to go and moves the position past their
// padding. The pointer holds only until the buffer next grows.
void* Parcel::writeInplace(size_t len) {
    size_t padded;
    if (!paddedSize(len, &padded) || growData(padded) != NO_ERROR) return nullptr;
    // Taken after growData, which may have moved the buffer.
    uint8_t* p = mData.data() + mDataPos;
    // The padding is cleared so that old buffer contents do not travel with the parcel: for 5
    // bytes, 3 zeros follow.
    if (padded > len) std::memset(p + len, 0, padded - len);
    dropObjectsOverlapping(mDataPos, mDataPos + padded);
    mDataPos += padded;
    // Overwriting in the middle keeps the size; only a write past the end extends it.
    if (mDataPos > mDataSize) mDataSize = mDataPos;
    return p;
}

status_t Parcel::write(const void* data, size_t len) {
    if (len == 0) return NO_ERROR;
    if (data == nullptr) return BAD_VALUE;
    void* p = writeInplace(len);
    if (p == nullptr) return len > kMaxParcelSize ? BAD_VALUE : NO_MEMORY;
    if (len) std::memcpy(p, data, len);
    return NO_ERROR;
}

// For values of 4 or 8 bytes, which need no padding. They are copied bytewise because an 8-byte
// value may start at an offset that is a multiple of 4 only.
status_t Parcel::writeAligned4(const void* val, size_t len) {
    void* p = writeInplace(len);
    if (p == nullptr) return NO_MEMORY;
    std::memcpy(p, val, len);
    return NO_ERROR;
}

status_t Parcel::writeInt32(int32_t val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeUint32(uint32_t val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeInt64(int64_t val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeUint64(uint64_t val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeFloat(float val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeDouble(double val) { return writeAligned4(&val, sizeof val); }
status_t Parcel::writeBool(bool val) { return writeInt32(val ? 1 : 0); }

status_t Parcel::writeCString(const char* str) {
    // A null pointer is sent as an empty string, so the reader cannot tell the two apart.
    if (str == nullptr) str = "";
    return write(str, std::strlen(str) + 1);
}

status_t Parcel::writeString8(const String8& str) {
    // The length leaves out the terminator, which is written nevertheless and checked by
    // readString8.
    status_t err = writeInt32(static_cast<int32_t>(str.size()));
    if (err != NO_ERROR) return err;
    return write(str.string(), str.size() + 1);
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    // Length -1 stands for a null string, which stays distinct from an empty one with length 0.
    if (str == nullptr) return writeInt32(-1);
    // Leaves room for the terminator: the longest string accepted, 1073741822 units, takes
    // 2147483646 bytes with it, just within the limit.
    if (len > (kMaxParcelSize / sizeof(char16_t)) - 1) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != NO_ERROR) return err;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* p = static_cast<uint8_t*>(writeInplace(bytes + sizeof(char16_t)));
    if (p == nullptr) return NO_MEMORY;
    std::memcpy(p, str, bytes);
    std::memset(p + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    // A policy word precedes the name, as on the platform; it is always 0 here.
    status_t err = writeInt32(0);
    if (err != NO_ERROR) return err;
    return writeString16(interface);
}

// Reads what writeInterfaceToken wrote and ignores the value of the policy word. On success the
// position is at the first argument; on a mismatch it is back where it was.
bool Parcel::enforceInterface(const String16& interface) const {
    const size_t start = mDataPos;
    int32_t policy;
    if (readInt32(&policy) != NO_ERROR) return false;
    String16 name;
    if (readString16(&name) != NO_ERROR || name != interface) {
        mDataPos = start;
        return false;
    }
    return true;
}

// A null binder gets a record of its own type and no entry in mObjects, so it takes the same space
// as any other.
status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    const size_t offset = mDataPos;
    binder_internal::FlatBinder flat{};
    flat.type = val != nullptr ? binder_internal::kTypeBinder : binder_internal::kTypeNull;
    // Must come before the insertion: the write drops an entry already at this offset, so no
    // offset appears twice.
    status_t err = writeAligned4(&flat, sizeof flat);
    if (err != NO_ERROR || val == nullptr) return err;
    Object obj{offset, val};
    auto it = mObjects.begin();
    while (it != mObjects.end() && it->offset < offset) ++it;
    mObjects.insert(it, std::move(obj));
    return NO_ERROR;
}

// Moves the position only on success. The padding must be present too: 5 bytes at the very end of
// a 5-byte parcel cannot be read this way, since 8 are needed.
const void* Parcel::readInplace(size_t len) const {
    size_t padded;
    if (!paddedSize(len, &padded)) return nullptr;
    if (mDataPos > mDataSize || padded > mDataSize - mDataPos) return nullptr;
    const void* p = mData.data() + mDataPos;
    mDataPos += padded;
    return p;
}

status_t Parcel::read(void* outData, size_t len) const {
    const void* p = readInplace(len);
    if (p == nullptr) return NOT_ENOUGH_DATA;
    if (len) std::memcpy(outData, p, len);
    return NO_ERROR;
}

// Unlike readInplace it does no rounding, so len has to be a multiple of 4 to stay in step with
// the writer.
status_t Parcel::readAligned4(void* val, size_t len) const {
    if (mDataPos > mDataSize || len > mDataSize - mDataPos) return NOT_ENOUGH_DATA;
    std::memcpy(val, mData.data() + mDataPos, len);
    mDataPos += len;
    return NO_ERROR;
}

status_t Parcel::readInt32(int32_t* pArg) const { return readAligned4(pArg, sizeof *pArg); }
status_t Parcel::readUint32(uint32_t* pArg) const { return readAligned4(pArg, sizeof *pArg); }
status_t Parcel::readInt64(int64_t* pArg) const { return readAligned4(pArg, sizeof *pArg); }
status_t Parcel::readUint64(uint64_t* pArg) const { return readAligned4(pArg, sizeof *pArg); }
status_t Parcel::readFloat(float* pArg) const { return readAligned4(pArg, sizeof *pArg); }
status_t Parcel::readDouble(double* pArg) const { return readAligned4(pArg, sizeof *pArg); }

// The forms that return the value give 0 on failure, which looks the same as a stored 0. Use the
// form with a status where that matters.
int32_t Parcel::readInt32() const {
    int32_t v = 0;
    return readInt32(&v) == NO_ERROR ? v : 0;
}
uint32_t Parcel::readUint32() const {
    uint32_t v = 0;
    return readUint32(&v) == NO_ERROR ? v : 0;
}
int64_t Parcel::readInt64() const {
    int64_t v = 0;
    return readInt64(&v) == NO_ERROR ? v : 0;
}
uint64_t Parcel::readUint64() const {
    uint64_t v = 0;
    return readUint64(&v) == NO_ERROR ? v : 0;
}
float Parcel::readFloat() const {
    float v = 0;
    return readFloat(&v) == NO_ERROR ? v : 0.0f;
}
double Parcel::readDouble() const {
    double v = 0;
    return readDouble(&v) == NO_ERROR ? v : 0.0;
}
bool Parcel::readBool() const { return readInt32() != 0; }

const char* Parcel::readCString() const {
    if (mDataPos >= mDataSize) return nullptr;
    const char* s = reinterpret_cast<const char*>(mData.data() + mDataPos);
    // The search ends at the valid size, so an unterminated string yields null, with the position
    // unmoved.
    const void* nul = std::memchr(s, 0, mDataSize - mDataPos);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(nul) - s;
    // Reads the string again together with its terminator, in order to step over the padding as
    // well.
    return static_cast<const char*>(readInplace(len + 1));
}

// Gives an empty string for damaged input and puts the position back. A negative length counts as
// damaged here, -1 included.
String8 Parcel::readString8() const {
    const size_t start = mDataPos;
    int32_t len;
    if (readInt32(&len) != NO_ERROR || len < 0) {
        mDataPos = start;
        return String8();
    }
    // Widened before the 1 is added, so the largest int32_t length does not overflow.
    const char* s = static_cast<const char*>(readInplace(static_cast<size_t>(len) + 1));
    if (s == nullptr || s[len] != 0) {
        mDataPos = start;
        return String8();
    }
    return String8(s, static_cast<size_t>(len));
}

// Returns a pointer into the buffer, valid only while the parcel is unchanged. Null means a null
// string if the position has moved past the length, and bad data if it has not; readString16
// depends on that difference.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    *outLen = 0;
    const size_t start = mDataPos;
    int32_t len;
    if (readInt32(&len) != NO_ERROR) return nullptr;
    if (len < 0 || static_cast<size_t>(len) >= kMaxParcelSize / sizeof(char16_t)) {
        // Only -1 leaves the length word consumed; other negative or oversized lengths restore the
        // position.
        if (len != -1) mDataPos = start;
        return nullptr;
    }
    const size_t bytes = (static_cast<size_t>(len) + 1) * sizeof(char16_t);
    const uint8_t* p = static_cast<const uint8_t*>(readInplace(bytes));
    if (p == nullptr) {
        mDataPos = start;
        return nullptr;
    }
    char16_t last;
    // Copied out because the buffer need not be aligned for char16_t.
    std::memcpy(&last, p + bytes - sizeof(char16_t), sizeof last);
    if (last != 0) {
        mDataPos = start;
        return nullptr;
    }
    *outLen = static_cast<size_t>(len);
    return reinterpret_cast<const char16_t*>(p);
}

status_t Parcel::readString16(String16* pArg) const {
    const size_t start = mDataPos;
    size_t len;
    const char16_t* s = readString16Inplace(&len);
    if (s == nullptr) {
        *pArg = String16();
        // A null string (length -1) is valid data; anything else is not.
        return mDataPos != start ? NO_ERROR : NOT_ENOUGH_DATA;
    }
    // The buffer may not be aligned for char16_t: copy through bytes.
    std::u16string out(len, u'\0');
    std::memcpy(&out[0], s, len * sizeof(char16_t));
    *pArg = String16(out);
    return NO_ERROR;
}

String16 Parcel::readString16() const {
    String16 s;
    readString16(&s);
    return s;
}

const Parcel::Object* Parcel::objectAt(size_t offset) const {
    for (const Object& o : mObjects) {
        if (o.offset == offset) return &o;
        // The offsets ascend, so past this point no match can follow.
        if (o.offset > offset) break;
    }
    return nullptr;
}

// The bytes alone never produce a binder: a record that claims to be one needs an entry at exactly
// its offset, otherwise the result is BAD_TYPE and the position is restored. A null record is a
// success that leaves *val null.
status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    val->clear();
    const size_t offset = mDataPos;
    binder_internal::FlatBinder flat;
    if (readAligned4(&flat, sizeof flat) != NO_ERROR) return NOT_ENOUGH_DATA;
    if (flat.type == binder_internal::kTypeNull) return NO_ERROR;
    const Object* obj = objectAt(offset);
    if (flat.type != binder_internal::kTypeBinder || obj == nullptr) {
        mDataPos = offset;
        return BAD_TYPE;
    }
    *val = obj->binder;
    return NO_ERROR;
}

// Null can mean a stored null or a failed read; the form with a status tells them apart.
sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> b;
    readStrongBinder(&b);
    return b;
}

}  // namespace android
