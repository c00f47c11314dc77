/*
 * Keeps strong and weak counts for shared objects in a record apart from the object, so weak
 * holders can still ask about it after it is gone. A strong reference also takes a weak one; the
 * last strong release deletes the object, and the last weak release frees the record. An object
 * that was only ever weakly held dies with its last weak reference instead. Promotion goes through
 * attemptIncStrong, which refuses once the strong count has fallen to 0.
 */
#include <utils/RefBase.h>

#include <log/log.h>

namespace android {

namespace {
// Marks an object that has had no strong reference yet, as distinct from 0, which means the last
// one is gone.
constexpr int32_t INITIAL_STRONG_VALUE = 1 << 28;
}

class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mStrong(INITIAL_STRONG_VALUE), mWeak(0), mBase(base) {}
    std::atomic<int32_t> mStrong;
    std::atomic<int32_t> mWeak;
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    int32_t strong = mRefs->mStrong.load(std::memory_order_relaxed);
    // Never strongly referenced and no weak references: nobody else will free the record.
    // Once strong references existed, the last decWeak frees it.
    if (strong == INITIAL_STRONG_VALUE) {
        if (mRefs->mWeak.load(std::memory_order_relaxed) == 0) delete mRefs;
    }
}

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}

void RefBase::incStrong(const void* id) const {
    mRefs->incWeak(id);
    int32_t c = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c != INITIAL_STRONG_VALUE) return;
    // The first reference moves the count from 2^28 to 2^28 + 1, and taking 2^28 off leaves the
    // true count, 1.
    mRefs->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::forceIncStrong(const void* id) const { incStrong(id); }

void RefBase::decStrong(const void* id) const {
    // Copied out because the delete below ends the life of the member mRefs, while decWeak still
    // needs the record.
    weakref_impl* const refs = mRefs;
    int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_release);
    LOG_ALWAYS_FATAL_IF(c <= 0, "decStrong() called on %p too many times", this);
    if (c == 1) {
        // Pairs with the release decrement, so writes other threads made before dropping their
        // references are visible to the destructor.
        std::atomic_thread_fence(std::memory_order_acquire);
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        delete this;
    }
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const { return mRefs->mStrong.load(std::memory_order_relaxed); }

RefBase* RefBase::weakref_type::refBase() const { return static_cast<const weakref_impl*>(this)->mBase; }

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_release);
    LOG_ALWAYS_FATAL_IF(c <= 0, "decWeak() called on %p too many times", this);
    if (c != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (impl->mStrong.load(std::memory_order_relaxed) == INITIAL_STRONG_VALUE) {
        // Only ever weakly referenced: the last weak reference owns the object, whose
        // destructor frees this record (weak count is now 0).
        delete impl->mBase;
    } else {
        delete impl;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    // Taken up front as the weak half of the new strong reference; the failure path at the end
    // gives it back.
    incWeak(id);
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t cur = impl->mStrong.load(std::memory_order_relaxed);
    while (cur > 0 && cur != INITIAL_STRONG_VALUE) {
        // A failed exchange reloads cur, so the loop ends once the count reaches 0 and a dying
        // object is not revived.
        if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return true;
    }
    if (cur == INITIAL_STRONG_VALUE) {
        int32_t expected = INITIAL_STRONG_VALUE;
        if (impl->mStrong.compare_exchange_strong(expected, INITIAL_STRONG_VALUE + 1, std::memory_order_relaxed)) {
            impl->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
            impl->mBase->onFirstRef();
            return true;
        }
        // Someone else took the first strong reference meanwhile; retry as a normal increment.
        cur = impl->mStrong.load(std::memory_order_relaxed);
        while (cur > 0 && cur != INITIAL_STRONG_VALUE) {
            if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return true;
        }
    }
    decWeak(id);
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

}  // namespace android
