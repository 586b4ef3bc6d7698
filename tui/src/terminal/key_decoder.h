#pragma once

#include "terminal/key_event.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// What one InputReader::read makes of the get_wch results it took.
struct InputRead {
    std::optional<Input> input;
    bool resized = false;
};

// Reads keys as read_key does, and text between the bracketed-paste markers
// (ESC [ 200 ~ ... ESC [ 201 ~) as one Paste. ncurses has no key for the
// markers, so they arrive as plain characters; a paste may take several
// reads, so the reader keeps what it has seen between them.
class InputReader {
public:
    using Clock = std::chrono::steady_clock;

    // A paste keeps at most this many characters; the rest is read and
    // dropped until the end marker.
    static constexpr std::size_t kMaxPaste = 64 * 1024;
    // A paste whose end marker does not come ends after this long without
    // input. A terminal writes a paste in one burst, so only a lost marker
    // (a multiplexer killed mid-paste, a file of raw bytes pasted) waits this
    // long; ending it then gives the keyboard back. Ending too early is worse:
    // the rest of a stalled paste would arrive as keys and could fire
    // hotkeys, so the wait is long against any network stall of a remote
    // session.
    static constexpr std::chrono::seconds kPasteIdle{2};

    // `next` and `name` as for read_key; `now` decides the paste time-out.
    InputRead read(const std::function<WchResult()>& next, const std::function<std::string_view(int)>& name,
                   Clock::time_point now);

    // While a paste is unfinished: when it times out unless more input comes.
    std::optional<Clock::time_point> paste_deadline() const;

private:
    struct OpenPaste {
        Paste paste;
        std::size_t marker_seen = 0;  // characters of the end marker matched so far
        Clock::time_point last_input;
    };

    bool take_paste_start(const std::function<WchResult()>& take);
    void read_paste(const std::function<WchResult()>& take, Clock::time_point now, InputRead& out);
    void add_to_paste(char32_t c);

    // Results taken while looking for a marker that turned out not to be one.
    std::deque<WchResult> pending_;
    std::optional<OpenPaste> open_;
};

}  // namespace kestrel::ui
