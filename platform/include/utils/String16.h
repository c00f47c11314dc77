/*
 * Holds text as UTF-16 in a std::u16string, built from UTF-8 or UTF-16 input. Sizes and
 * comparisons work on 16-bit units, so a character stored as a surrogate pair counts as two.
 */
#pragma once
#include <cstddef>
#include <string>
#include <utils/String8.h>

namespace android {

// A UTF-16 string, the form binder interface names and service names travel in.
class String16 {
public:
    String16() = default;
    String16(const char* utf8);
    String16(const char* utf8, size_t len);
    String16(const char16_t* s) : m_str(s ? s : u"") {}
    // s must point at n readable units; zeros among them are kept as text.
    String16(const char16_t* s, size_t n) : m_str(s, n) {}
    explicit String16(const String8& s) : String16(s.string(), s.size()) {}
    explicit String16(const std::u16string& s) : m_str(s) {}

    const char16_t* string() const { return m_str.c_str(); }
    const char16_t* c_str() const { return m_str.c_str(); }
    size_t size() const { return m_str.size(); }
    bool isEmpty() const { return m_str.empty(); }
    const std::u16string& std() const { return m_str; }
    // compare clamps the range to the string's length: "ab" with prefix "abc" compares "ab" to
    // "abc" and gives false, while an empty prefix matches every string.
    bool startsWith(const String16& prefix) const { return m_str.compare(0, prefix.m_str.size(), prefix.m_str) == 0; }

    int compare(const String16& o) const { return m_str.compare(o.m_str); }
    bool operator==(const String16& o) const { return m_str == o.m_str; }
    bool operator!=(const String16& o) const { return m_str != o.m_str; }
    bool operator<(const String16& o) const { return m_str < o.m_str; }
    String16& operator+=(const String16& o) { m_str += o.m_str; return *this; }

private:
    std::u16string m_str;
};

// Conversions between UTF-8 and UTF-16; malformed input bytes become U+FFFD.
std::u16string utf8_to_utf16(const char* s, size_t n);
std::string utf16_to_utf8(const char16_t* s, size_t n);

}  // namespace android
