#pragma once

#include <cstdint>

namespace kestrel {

// A key press as the handlers see it: a code, the character for Char, and
// the modifier flags the terminal reported.
enum class KeyCode : std::uint8_t {
    Char, Enter, Esc, Backspace, Tab, BackTab, Left, Right, Up, Down,
    Home, End, PageUp, PageDown, Delete, Insert, F, Other,
};

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool operator==(const KeyModifiers&) const = default;
};

struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;         // the character, for KeyCode::Char
    KeyModifiers modifiers{};
    std::uint8_t f_number = 0;  // for KeyCode::F

    static KeyEvent character(char32_t c, KeyModifiers m = {}) { return {KeyCode::Char, c, m, 0}; }
    static KeyEvent key(KeyCode code, KeyModifiers m = {}) { return {code, 0, m, 0}; }
    bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
    bool is_ctrl(char32_t c) const { return is_char(c) && modifiers.ctrl; }
    bool operator==(const KeyEvent&) const = default;
};

// Ctrl+C quits as q does and Ctrl+Z suspends, from any screen: what a
// terminal program answers to, never taken for c or z.
inline bool is_quit_key(const KeyEvent& k) { return k.is_ctrl(U'c'); }
inline bool is_suspend_key(const KeyEvent& k) { return k.is_ctrl(U'z'); }

}  // namespace kestrel
