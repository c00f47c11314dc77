#pragma once
// What the binder runtime needs of a parcel's internals: the inline form of a flattened binder
// and the object table, so that objects can be translated when a parcel crosses processes.
#include <binder/Parcel.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace android {
namespace binder_internal {

constexpr uint32_t kTypeBinder = 0x73622a85;  // "\x85*bs"
constexpr uint32_t kTypeNull = 0x6e622a85;    // "\x85*bn"

struct FlatBinder {
    uint32_t type;
    uint32_t flags;
    uint64_t reserved;
};
constexpr size_t kFlatBinderSize = sizeof(FlatBinder);
static_assert(kFlatBinderSize == 16, "flat binder is 16 bytes on the wire");

struct ParcelAccess {
    static size_t objectCount(const Parcel& p) { return p.mObjects.size(); }
    static size_t objectOffset(const Parcel& p, size_t i) { return p.mObjects[i].offset; }
    static const sp<IBinder>& objectBinder(const Parcel& p, size_t i) { return p.mObjects[i].binder; }
    // Appends an object whose flat form is already in the data at `offset` (offsets ascending).
    static void appendObject(Parcel& p, size_t offset, sp<IBinder> binder) {
        p.mObjects.push_back(Parcel::Object{offset, std::move(binder)});
    }
    // Takes ownership of a received buffer without copying.
    static void adoptData(Parcel& p, std::vector<uint8_t>&& data, size_t size) {
        p.freeData();
        p.mData = std::move(data);
        p.mDataSize = size;
        p.mDataPos = 0;
    }
};

}  // namespace binder_internal
}  // namespace android
