/*
 * Keeps an object alive by holding one strong reference on it, counted inside the object itself:
 * taking a non-null pointer calls incStrong, letting it go calls decStrong. Copies add a
 * reference, while moves hand over the existing one and null the source, so the count stays as it
 * was. T must supply both calls, and each gets the address of the holder as its argument.
 */
#pragma once
#include <cstddef>
#include <functional>

namespace android {

template <typename T> class wp;

template <typename T>
class sp {
public:
    sp() : m_ptr(nullptr) {}
    sp(T* other) : m_ptr(other) {
        if (other) other->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(U* other) : m_ptr(other) {
        // Counts through T, the type whose decStrong the destructor calls later.
        if (other) static_cast<T*>(other)->incStrong(this);
    }
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U>
    sp(sp<U>&& other) : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }

    sp& operator=(const sp<T>& other) {
        T* otherPtr(other.m_ptr);
        // The new reference is taken before the old one is dropped, so assigning a holder to
        // itself cannot bring the count to zero in between.
        if (otherPtr) otherPtr->incStrong(this);
        if (m_ptr) m_ptr->decStrong(this);
        m_ptr = otherPtr;
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        // Without this test a self-move would drop the reference and leave the pointer null.
        if (this != &other) {
            if (m_ptr) m_ptr->decStrong(this);
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
        }
        return *this;
    }
    sp& operator=(T* other) {
        if (other) other->incStrong(this);
        if (m_ptr) m_ptr->decStrong(this);
        m_ptr = other;
        return *this;
    }
    template <typename U>
    sp& operator=(const sp<U>& other) {
        T* otherPtr(other.m_ptr);
        if (otherPtr) otherPtr->incStrong(this);
        if (m_ptr) m_ptr->decStrong(this);
        m_ptr = otherPtr;
        return *this;
    }

    // Adopts a pointer whose strong count was already taken for us.
    void force_set(T* other) { m_ptr = other; }
    void clear() {
        if (m_ptr) {
            m_ptr->decStrong(this);
            m_ptr = nullptr;
        }
    }

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    template <typename U> bool operator==(const sp<U>& o) const { return m_ptr == o.get(); }
    template <typename U> bool operator!=(const sp<U>& o) const { return m_ptr != o.get(); }
    template <typename U> bool operator<(const sp<U>& o) const { return m_ptr < o.get(); }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

private:
    template <typename Y> friend class sp;
    template <typename Y> friend class wp;
    // Null, or an object on which this holder owns one strong reference.
    T* m_ptr;
};

}  // namespace android

namespace std {
template <typename T>
struct hash<android::sp<T>> {
    // Hashes the address, as operator== compares addresses, so two holders of one object are the
    // same key.
    size_t operator()(const android::sp<T>& p) const { return std::hash<T*>()(p.get()); }
};
}  // namespace std
