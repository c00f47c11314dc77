/*
 * Converts between UTF-8 and UTF-16 for the two string classes and adds printf-style formatting to
 * the byte string. Malformed input does not stop a conversion: U+FFFD takes the place of what
 * cannot be decoded and the scan goes on. The converters work from explicit lengths, so zeros
 * inside the text are converted like other characters.
 */
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdio>
#include <vector>

namespace android {

std::u16string utf8_to_utf16(const char* s, size_t n) {
    std::u16string out;
    out.reserve(n);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // an impossible lead such as 0xFF.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > n) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { ok = false; break; }
            // Each continuation byte adds six bits: C3 A3 starts as 3 and becomes 3 * 64 + 0x23 =
            // 0xE3.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Skips only the lead byte, so the byte that broke the sequence is read afresh: C3 41
            // gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F4FA leaves 0xF4FA, whose upper ten bits give D83D and lower ten DCFA.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(const char16_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // A surrogate without its partner stands for no character, so it turns into U+FFFD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

String16::String16(const char* utf8) {
    if (utf8) m_str = utf8_to_utf16(utf8, std::char_traits<char>::length(utf8));
}

String16::String16(const char* utf8, size_t len) {
    if (utf8) m_str = utf8_to_utf16(utf8, len);
}

String8::String8(const String16& s) : m_str(utf16_to_utf8(s.string(), s.size())) {}

status_t String8::appendFormatV(const char* fmt, va_list args) {
    // Measuring consumes an argument list, so it runs on a copy and args is kept for the real
    // pass.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return UNKNOWN_ERROR;
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, args);
    // The buffer has room for a terminator, which is not appended: "x=%d" with 5 uses 4 bytes and
    // adds 3.
    m_str.append(buf.data(), static_cast<size_t>(n));
    return NO_ERROR;
}

status_t String8::appendFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    status_t r = appendFormatV(fmt, ap);
    va_end(ap);
    return r;
}

String8 String8::format(const char* fmt, ...) {
    String8 s;
    va_list ap;
    va_start(ap, fmt);
    s.appendFormatV(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace android
