/*
 * Holds UTF-8 text in a std::string, with sizes, offsets and comparisons in bytes. Where a lone
 * const char* is constructed from, set, appended or compared with ==, null counts as the empty
 * string.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <utils/Errors.h>

namespace android {

// Only declared here, because String16.h includes this header.
class String16;

// An 8-bit (UTF-8) string.
class String8 {
public:
    String8() = default;
    String8(const char* s) : m_str(s ? s : "") {}
    // A null s gives an empty string whatever n is. Otherwise zeros within the n bytes are kept,
    // so size() can exceed strlen(string()).
    String8(const char* s, size_t n) : m_str(s ? std::string(s, n) : std::string()) {}
    explicit String8(const std::string& s) : m_str(s) {}
    explicit String8(const String16& s);

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // The argument numbers are one higher than for the static format(), since the implicit this
    // counts as the first.
    status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    status_t appendFormatV(const char* fmt, va_list args);

    const char* string() const { return m_str.c_str(); }
    const char* c_str() const { return m_str.c_str(); }
    size_t size() const { return m_str.size(); }
    size_t length() const { return m_str.size(); }
    size_t bytes() const { return m_str.size(); }
    bool isEmpty() const { return m_str.empty(); }
    void clear() { m_str.clear(); }
    void setTo(const char* s) { m_str = s ? s : ""; }
    void setTo(const char* s, size_t n) { m_str.assign(s, n); }
    status_t append(const char* s) { m_str += s ? s : ""; return NO_ERROR; }
    status_t append(const char* s, size_t n) { m_str.append(s, n); return NO_ERROR; }
    status_t append(const String8& s) { m_str += s.m_str; return NO_ERROR; }
    // Gives the byte offset of the first match at or after start, or -1: "abcb" searched for "b"
    // from 2 gives 3.
    ssize_t find(const char* other, size_t start = 0) const {
        size_t p = m_str.find(other, start);
        return p == std::string::npos ? -1 : static_cast<ssize_t>(p);
    }
    const std::string& std() const { return m_str; }

    // The pointer belongs to this string and may dangle once the string is changed or destroyed.
    operator const char*() const { return m_str.c_str(); }
    String8& operator+=(const String8& o) { m_str += o.m_str; return *this; }
    String8& operator+=(const char* o) { m_str += o ? o : ""; return *this; }
    int compare(const String8& o) const { return m_str.compare(o.m_str); }
    bool operator==(const String8& o) const { return m_str == o.m_str; }
    bool operator!=(const String8& o) const { return m_str != o.m_str; }
    bool operator<(const String8& o) const { return m_str < o.m_str; }
    bool operator==(const char* o) const { return m_str == (o ? o : ""); }
    bool operator!=(const char* o) const { return !(*this == o); }

private:
    std::string m_str;
};

}  // namespace android
