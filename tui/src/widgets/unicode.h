#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel::ui {

// One decoded character and the bytes it took. Malformed bytes decode as
// U+FFFD one byte at a time, so untrusted text never derails the walk.
struct Utf8Char {
    char32_t code_point;
    std::size_t size;
};
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// Display cells of one character: 2 for East Asian wide and emoji ranges,
// 0 for combining marks, -1 for control and invisible format characters
// (never drawn), 1 otherwise (including "—", "●", "▌").
int char_width(char32_t c);

// Display cells of a whole text, control characters counting 0.
std::size_t display_width(std::string_view text);

}  // namespace kestrel::ui
