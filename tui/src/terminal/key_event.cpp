/*
 * Writes a key event as text: modifiers in the fixed order Ctrl, Alt, Shift, then the key's name,
 * number or UTF-8 character.
 */
#include "terminal/key_event.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace kestrel::ui {

namespace {

// The lead byte tells the length and each following byte carries six bits: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Indexed by the value of Key, so the order must follow the enum. The first and last entries only
// hold the places of Char and F, which to_string handles itself.
constexpr std::array<std::string_view, 16> kKeyNames = {
    "",     "Enter", "Esc", "Backspace", "Tab",    "Up",       "Down",   "Left",
    "Right", "Home", "End", "PageUp",    "PageDown", "Insert", "Delete", "F",
};

}  // namespace

std::string to_string(const KeyEvent& event) {
    std::string out;
    if (event.has(KeyModifiers::Control)) out += "Ctrl+";
    if (event.has(KeyModifiers::Alt)) out += "Alt+";
    if (event.has(KeyModifiers::Shift)) out += "Shift+";
    switch (event.code.key) {
        case Key::Char:
            // A bare space would be invisible at the end of the text.
            if (event.code.ch == U' ')
                out += "Space";
            else
                append_utf8(out, event.code.ch);
            break;
        case Key::F:
            out += fmt::format("F{}", static_cast<std::uint32_t>(event.code.ch));
            break;
        default:
            out += kKeyNames[static_cast<std::size_t>(event.code.key)];
    }
    return out;
}

}  // namespace kestrel::ui
