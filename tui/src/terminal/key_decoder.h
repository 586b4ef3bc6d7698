#pragma once

#include "terminal/key_event.h"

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

}  // namespace kestrel::ui
