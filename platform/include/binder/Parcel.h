#pragma once
// A flat buffer of typed values with the platform's wire rules: little-endian 32-bit words,
// raw blocks and strings padded to 4 bytes, and binder objects flattened inline and listed in
// an object table beside the data so they can be translated when the parcel crosses processes.
// Reads past the end fail without moving the position: an int reads as 0, a block is not copied.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace android {

class IBinder;

namespace binder_internal {
struct ParcelAccess;
}

class Parcel {
public:
    Parcel();
    ~Parcel();

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;
    status_t setDataSize(size_t size);
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);
    // Replaces the contents with a copy of `len` raw bytes (no objects).
    status_t setData(const uint8_t* buffer, size_t len);
    void freeData();
    size_t objectsCount() const;

    status_t writeInterfaceToken(const String16& interface);
    // True when the next value is the token of `interface`.
    bool enforceInterface(const String16& interface) const;

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeBool(bool val);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeStrongBinder(const sp<IBinder>& val);

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    bool readBool() const;
    // Points into the parcel's buffer; null when no terminated string follows.
    const char* readCString() const;
    String8 readString8() const;
    String16 readString16() const;
    status_t readString16(String16* pArg) const;
    // The string16 in place (null for a null string or bad data); `outLen` gets its length.
    const char16_t* readString16Inplace(size_t* outLen) const;
    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder>* val) const;

private:
    friend struct binder_internal::ParcelAccess;
    struct Object {
        size_t offset;
        sp<IBinder> binder;
    };

    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    status_t growData(size_t len);
    void dropObjectsOverlapping(size_t begin, size_t end);
    status_t writeAligned4(const void* val, size_t len);
    status_t readAligned4(void* val, size_t len) const;
    const Object* objectAt(size_t offset) const;

    std::vector<uint8_t> mData;
    size_t mDataSize;
    mutable size_t mDataPos;
    std::vector<Object> mObjects;
};

}  // namespace android
