#pragma once

#include "terminal/key_event.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kestrel::ui {

// Turns what ncurses' get_wch hands over into key events. Kept apart from
// the terminal so every mapping can be checked without one.

// A plain character (get_wch returned OK): control codes become their keys
// (Enter for 10 and 13, Tab for 9, Backspace for 8 and 127, Esc for 27) or
// Ctrl+letter (1-26) / Ctrl+Space (0) / Ctrl+4..7 (28-31). Other control
// characters give nothing.
std::optional<KeyEvent> decode_char(char32_t c);

// A key code (get_wch returned KEY_CODE_YES). `name` is keyname(code), used
// for the codes ncurses makes up from the terminal description for keys with
// modifiers ("kUP5" is Ctrl+Up). Unknown codes give nothing.
std::optional<KeyEvent> decode_function_key(int code, std::string_view name);

// An ESC immediately followed by another key is that key with Alt held.
KeyEvent with_alt(KeyEvent event);

// One get_wch call: what it returned (ERR, OK, KEY_CODE_YES) and the
// character or key code it stored.
struct WchResult {
    enum class Kind : std::uint8_t { Nothing, Char, Code };
    Kind kind = Kind::Nothing;
    std::uint32_t value = 0;
};

// What one read makes of the get_wch results it took.
struct KeyRead {
    std::optional<KeyEvent> key;
    bool resized = false;                 // KEY_RESIZE arrived
    std::optional<std::uint32_t> unget;   // a character to hand back for the next read
};

// Reads one key: `next` calls get_wch (Nothing when no input waits), `name`
// is keyname. An Esc with another key already waiting is that key with Alt;
// a second Esc is handed back so that it stays a key of its own.
KeyRead read_key(const std::function<WchResult()>& next, const std::function<std::string_view(int)>& name);

}  // namespace kestrel::ui
