#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrel::ui {

enum class Key : std::uint8_t {
    Char,  // a character key; the character is in KeyCode::ch
    Enter,
    Esc,
    Backspace,
    Tab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // a function key; its number is in KeyCode::ch
};

// Which key: `Key::Up` converts implicitly, characters via KeyCode::character('k').
struct KeyCode {
    Key key = Key::Char;
    char32_t ch = 0;

    constexpr KeyCode() = default;
    constexpr KeyCode(Key k, char32_t c = 0) : key(k), ch(c) {}
    static constexpr KeyCode character(char32_t c) { return {Key::Char, c}; }
    static constexpr KeyCode function(unsigned n) { return {Key::F, n}; }
    constexpr bool operator==(const KeyCode&) const = default;
};

enum class KeyModifiers : std::uint8_t { None = 0, Shift = 1, Control = 2, Alt = 4 };
constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(KeyModifiers set, KeyModifiers m) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

// A key press as the terminal reports it. Terminals do not say whether Shift
// was held for a printable character: "A" and "!" arrive as themselves
// without the Shift flag. Shift+Tab is Tab with Shift, Ctrl+C is 'c' with
// Control, Alt+1 is '1' with Alt.
struct KeyEvent {
    KeyCode code;
    KeyModifiers modifiers = KeyModifiers::None;

    bool is(Key k) const { return code.key == k; }
    bool is_char(char32_t c) const { return code == KeyCode::character(c); }
    // The character of a character key.
    std::optional<char32_t> character() const {
        return code.key == Key::Char ? std::optional<char32_t>(code.ch) : std::nullopt;
    }
    bool has(KeyModifiers m) const { return ui::has(modifiers, m); }
    constexpr bool operator==(const KeyEvent&) const = default;
};

// Text the terminal marked as pasted (bracketed paste). It is never a series
// of key presses: a pasted "!" must not fire the hotkey bound to "!".
struct Paste {
    std::u32string text;  // as it came, control characters included
    bool cut = false;     // it was longer than the reader keeps; the rest is gone
    bool ended = true;    // false: the end marker never came and it timed out
    bool operator==(const Paste&) const = default;
};

// What a read of the terminal's input gives.
using Input = std::variant<KeyEvent, Paste>;

// The key in the notation of hotkey bindings: "Ctrl+Alt+x", "Shift+Tab",
// "Alt+1", "Up", "F5", "Space".
std::string to_string(const KeyEvent& event);

}  // namespace kestrel::ui
