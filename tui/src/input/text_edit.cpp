/*
 * Writes typed code points as UTF-8 at the end of a string, takes them off again whole, and trims
 * ASCII blanks.
 */
#include "input/text_edit.h"

namespace kestrel {

void append_char(std::string& text, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
    if (c < 0x80) {
        text += static_cast<char>(c);
        return;
    }
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    // The marker bits come from 0xF0 shifted and cut to one byte: U+20AC has tail 2, so 0xE0 | 0x2
    // gives E2, then 82 and AC.
    text += static_cast<char>(((0xF0u << (3 - tail)) & 0xFFu) | (c >> (6 * tail)));
    for (int i = tail - 1; i >= 0; --i) text += static_cast<char>(0x80u | ((c >> (6 * i)) & 0x3Fu));
}

void pop_char(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xC0u) != 0x80u) return;
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace kestrel
