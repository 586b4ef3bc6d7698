/*
 * Validates UTF-8 and finds cut points between characters; utf8_floor() relies on text that
 * is_valid_utf8() would accept.
 */
#include "utf8.h"

namespace kestrel {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only begin overlong forms.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // Only the second byte's range narrows: E0 80 80 would be overlong, ED A0 80 a
            // surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads below, which reach p[i + len - 1].
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::size_t utf8_floor(std::string_view s, std::size_t limit) {
    if (limit >= s.size()) return s.size();
    // For bytes 61 C3 A9 and limit 2, s[2] is a continuation byte, so the result is 1.
    std::size_t i = limit;
    // Step back over continuation bytes to the start of the character at `limit`.
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace kestrel
