/*
 * Lets objects carry their own reference counts. A wp keeps a pointer to a RefBase object's weak
 * record beside the object pointer, so it can ask about the object without touching memory that
 * may be gone. LightRefBase holds one atomic count inside the object and has no such record, so wp
 * needs a RefBase type.
 */
#pragma once
// Intrusive reference counting with strong and weak references.
// An object dies when its last strong reference goes; its weak-reference record lives on
// until the last weak reference goes, so wp<>::promote() can safely fail afterwards.
#include <atomic>
#include <cstdint>
#include <utils/StrongPointer.h>

namespace android {

class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    void forceIncStrong(const void* id) const;
    int32_t getStrongCount() const;

    class weakref_type {
    public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference if the object is still alive.
        bool attemptIncStrong(const void* id);
        int32_t getWeakCount() const;
    };

    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

protected:
    RefBase();
    virtual ~RefBase();

    virtual void onFirstRef();
    virtual void onLastStrongRef(const void* id);

private:
    friend class weakref_type;
    class weakref_impl;
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    weakref_impl* const mRefs;
};

// Strong-only counting for small objects that never need weak references.
template <class T>
class LightRefBase {
public:
    // Starts at zero: the first incStrong makes it 1, and the decStrong that undoes the last
    // reference deletes the object.
    LightRefBase() : mCount(0) {}
    void incStrong(const void*) const { mCount.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void*) const {
        // fetch_sub returns the old value, so 1 means this was the last reference. The release
        // here and the acquire fence below make other threads' earlier writes visible before the
        // delete.
        if (mCount.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete static_cast<const T*>(this);
        }
    }
    int32_t getStrongCount() const { return mCount.load(std::memory_order_relaxed); }

protected:
    // Protected and non-virtual: decStrong deletes through T, so T must be the object's own class
    // or have a virtual destructor.
    ~LightRefBase() = default;

private:
    mutable std::atomic<int32_t> mCount;
};

template <typename T>
class wp {
public:
    typedef typename RefBase::weakref_type weakref_type;

    wp() : m_ptr(nullptr), m_refs(nullptr) {}
    wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}
    wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    wp(const sp<T>& other) : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U>
    wp(const sp<U>& other) : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U>
    wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    ~wp() {
        if (m_ptr) m_refs->decWeak(this);
    }

    wp& operator=(const wp<T>& other) {
        weakref_type* otherRefs = other.m_refs;
        T* otherPtr = other.m_ptr;
        // The new reference is taken before the old one is dropped, so assigning a wp to itself
        // cannot free the record still in use.
        if (otherPtr) otherRefs->incWeak(this);
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = otherPtr;
        m_refs = otherRefs;
        return *this;
    }
    wp& operator=(T* other) {
        weakref_type* newRefs = other ? other->createWeak(this) : nullptr;
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = other;
        m_refs = newRefs;
        return *this;
    }
    wp& operator=(const sp<T>& other) { return *this = other.get(); }

    sp<T> promote() const {
        sp<T> result;
        // The strong reference is obtained through the weak record before m_ptr is handed out;
        // when that fails, the result stays null.
        if (m_ptr && m_refs->attemptIncStrong(&result)) result.force_set(m_ptr);
        return result;
    }
    void clear() {
        if (m_ptr) {
            m_refs->decWeak(this);
            m_ptr = nullptr;
            m_refs = nullptr;
        }
    }
    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    // The records are compared too, because a new object can be allocated at the address of a dead
    // one that a wp still remembers.
    bool operator==(const wp<T>& o) const { return m_ptr == o.m_ptr && m_refs == o.m_refs; }
    bool operator!=(const wp<T>& o) const { return !(*this == o); }
    bool operator<(const wp<T>& o) const { return m_ptr < o.m_ptr; }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }

private:
    template <typename Y> friend class wp;
    // Must stay declared before m_refs: the constructors taking an sp read m_ptr while
    // initialising m_refs.
    T* m_ptr;
    weakref_type* m_refs;
};

}  // namespace android
