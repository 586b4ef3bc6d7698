/*
 * Decodes UTF-8 one character at a time and tells how many terminal cells each takes, using sorted
 * tables of code point ranges. display_width chains the two steps over a whole text.
 */
#include "widgets/unicode.h"

#include <algorithm>
#include <array>

namespace kestrel::ui {

namespace {

// Both ends are included. The tables must stay sorted and free of overlaps, since in() looks at a
// single candidate range.
struct Range {
    char32_t first;
    char32_t last;
};

// Combining marks: drawn together with the character before them.
constexpr std::array kZeroWidth = {
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F},
    Range{0xFE20, 0xFE2F}, Range{0xE0100, 0xE01EF},
};

// Invisible format characters, bidirectional overrides among them: text from
// a server must not be able to reorder or hide what the screen shows.
constexpr std::array kFormat = {
    Range{0x061C, 0x061C}, Range{0x200B, 0x200F}, Range{0x2028, 0x202E},
    Range{0x2060, 0x206F}, Range{0xFEFF, 0xFEFF}, Range{0xFFF9, 0xFFFB},
};

// East Asian wide and fullwidth blocks, and the emoji blocks terminals draw
// two cells wide.
constexpr std::array kWide = {
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},
    Range{0x23E9, 0x23EC},   Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},
    Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},   Range{0x2648, 0x2653},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},
    Range{0x270A, 0x270B},   Range{0x2728, 0x2728},   Range{0x274C, 0x274C},
    Range{0x2753, 0x2755},   Range{0x2757, 0x2757},   Range{0x2795, 0x2797},
    Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},   Range{0x2B1B, 0x2B1C},
    Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},
    Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},
    Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},
    Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x1F004, 0x1F004},
    Range{0x1F0CF, 0x1F0CF}, Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A},
    Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F64F}, Range{0x1F680, 0x1F6FF},
    Range{0x1F900, 0x1F9FF}, Range{0x1FA70, 0x1FAFF}, Range{0x20000, 0x2FFFD},
    Range{0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const std::array<Range, N>& table, char32_t c) {
    // Finds the first range that starts after c; the one before it is the only range that could
    // hold c. For 0x0301 among the combining marks that is 0x0300 to 0x036F, which holds it. For
    // 0x0370 it is the same range, and its end rules the character out.
    auto it = std::upper_bound(table.begin(), table.end(), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != table.begin() && c <= std::prev(it)->last;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
    constexpr Utf8Char bad{0xFFFD, 1};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller keeps pos below text.size(), as the loop in display_width does.
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t size;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        size = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        size = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        size = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return bad;
    }
    if (pos + size > text.size()) return bad;
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Longer forms than needed, surrogates and values past the Unicode range count as malformed.
    // C0 80 gives cp 0, which is below the 0x80 that a two-byte form must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, size};
}

int char_width(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
    // Below the first combining mark the characters left take one cell, so plain Latin text needs
    // no table search.
    if (c < 0x300) return 1;
    if (in(kFormat, c)) return -1;
    if (in(kZeroWidth, c)) return 0;
    if (in(kWide, c)) return 2;
    return 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        pos += ch.size;
        // The -1 of characters that are not drawn is raised to 0 before the cast, which would turn
        // it into a huge unsigned number.
        width += static_cast<std::size_t>(std::max(char_width(ch.code_point), 0));
    }
    return width;
}

}  // namespace kestrel::ui
