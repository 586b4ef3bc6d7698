/*
 * Turns ncurses input results into key events and pastes. InputReader::read first looks for the
 * paste start marker; on a mismatch the results go back into pending_ and read_key takes them from
 * there, passing characters to decode_char and key codes to decode_function_key. Once the marker
 * has matched, open_ holds the paste, and read_paste gets the input of this and later calls until
 * the end marker or the idle time-out closes it.
 */
#include "terminal/key_decoder.h"

#include "widgets/unicode.h"

#include <curses.h>

#include <array>
#include <string_view>
#include <utility>

namespace kestrel::ui {

namespace {

KeyEvent key(Key k, KeyModifiers m = KeyModifiers::None) { return KeyEvent{KeyCode(k), m}; }

// xterm's modifier parameter: value - 1 is a bit set of Shift, Alt, Control.
KeyModifiers xterm_modifiers(int param) {
    // A parameter of 5 gives bits 4, so Control alone; 8 gives 7, all three modifiers.
    const int bits = param - 1;
    KeyModifiers m = KeyModifiers::None;
    if (bits & 1) m = m | KeyModifiers::Shift;
    if (bits & 2) m = m | KeyModifiers::Alt;
    if (bits & 4) m = m | KeyModifiers::Control;
    return m;
}

constexpr std::array<std::pair<std::string_view, Key>, 10> kExtendedNames = {{
    {"kUP", Key::Up},
    {"kDN", Key::Down},
    {"kLFT", Key::Left},
    {"kRIT", Key::Right},
    {"kHOM", Key::Home},
    {"kEND", Key::End},
    {"kPRV", Key::PageUp},
    {"kNXT", Key::PageDown},
    {"kDC", Key::Delete},
    {"kIC", Key::Insert},
}};

constexpr std::u32string_view kPasteStart = U"\x1b[200~";
constexpr std::u32string_view kPasteEnd = U"\x1b[201~";

}  // namespace

std::optional<KeyEvent> decode_char(char32_t c) {
    switch (c) {
        case 0: return KeyEvent{KeyCode::character(U' '), KeyModifiers::Control};
        case 8:
        case 127: return key(Key::Backspace);
        case 9: return key(Key::Tab);
        case 10:
        case 13: return key(Key::Enter);
        case 27: return key(Key::Esc);
        default: break;
    }
    // 3 becomes Ctrl+c. The switch has already taken 8, 9, 10 and 13, so Ctrl with h, i, j or m
    // comes out as Backspace, Tab or Enter.
    if (c >= 1 && c <= 26) return KeyEvent{KeyCode::character(U'a' + c - 1), KeyModifiers::Control};
    if (c >= 28 && c <= 31) return KeyEvent{KeyCode::character(U'4' + c - 28), KeyModifiers::Control};
    // A surrogate or a value past U+10FFFF is no character, whatever the
    // locale's decoder let through.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (char_width(c) < 0) return std::nullopt;
    return KeyEvent{KeyCode::character(c)};
}

std::optional<KeyEvent> decode_function_key(int code, std::string_view name) {
    using enum KeyModifiers;
    switch (code) {
        case KEY_UP: return key(Key::Up);
        case KEY_DOWN: return key(Key::Down);
        case KEY_LEFT: return key(Key::Left);
        case KEY_RIGHT: return key(Key::Right);
        case KEY_HOME: return key(Key::Home);
        case KEY_END: return key(Key::End);
        case KEY_PPAGE: return key(Key::PageUp);
        case KEY_NPAGE: return key(Key::PageDown);
        case KEY_IC: return key(Key::Insert);
        case KEY_DC: return key(Key::Delete);
        case KEY_BACKSPACE: return key(Key::Backspace);
        case KEY_ENTER: return key(Key::Enter);
        case KEY_BTAB: return key(Key::Tab, Shift);
        case KEY_SR: return key(Key::Up, Shift);
        case KEY_SF: return key(Key::Down, Shift);
        case KEY_SLEFT: return key(Key::Left, Shift);
        case KEY_SRIGHT: return key(Key::Right, Shift);
        case KEY_SHOME: return key(Key::Home, Shift);
        case KEY_SEND: return key(Key::End, Shift);
        case KEY_SPREVIOUS: return key(Key::PageUp, Shift);
        case KEY_SNEXT: return key(Key::PageDown, Shift);
        case KEY_SIC: return key(Key::Insert, Shift);
        case KEY_SDC: return key(Key::Delete, Shift);
        default: break;
    }
    if (code > KEY_F0 && code <= KEY_F(60)) {
        // Terminals number F1-F12 with Shift as F13-F24, with Control as
        // F25-F36, with both as F37-F48 and with Alt as F49-F60.
        static constexpr KeyModifiers kBank[] = {None, Shift, Control, Control | Shift, Alt};
        // KEY_F(17) gives n = 16, hence F5 from 16 % 12 + 1 and Shift from bank 1. The bound of 60
        // keeps n / 12 at 4 or less, the last entry of kBank.
        const int n = code - KEY_F0 - 1;
        return KeyEvent{KeyCode::function(static_cast<unsigned>(n % 12 + 1)), kBank[n / 12]};
    }
    for (const auto& [prefix, k] : kExtendedNames) {
        if (name.size() != prefix.size() + 1 || !name.starts_with(prefix)) continue;
        const char digit = name.back();
        // A parameter of 1 would mean no modifier and 8 sets all three bits, so only 2 to 8 are
        // accepted.
        if (digit < '2' || digit > '8') return std::nullopt;
        return key(k, xterm_modifiers(digit - '0'));
    }
    return std::nullopt;
}

KeyEvent with_alt(KeyEvent event) {
    event.modifiers = event.modifiers | KeyModifiers::Alt;
    return event;
}

KeyRead read_key(const std::function<WchResult()>& next, const std::function<std::string_view(int)>& name) {
    using enum WchResult::Kind;
    const auto function_key = [&](std::uint32_t value) {
        const int code = static_cast<int>(value);
        return decode_function_key(code, name(code));
    };
    KeyRead out;
    const WchResult first = next();
    if (first.kind == Nothing) return out;
    if (first.kind == Code) {
        if (first.value == KEY_RESIZE)
            out.resized = true;
        else
            out.key = function_key(first.value);
        return out;
    }
    if (first.value != 27) {
        out.key = decode_char(static_cast<char32_t>(first.value));
        return out;
    }

    // Plain Esc stands unless a decodable key follows: with nothing waiting, a resize or an
    // undecodable result, it is what the caller gets.
    out.key = KeyEvent{KeyCode(Key::Esc)};
    const WchResult second = next();
    if (second.kind == Code) {
        if (second.value == KEY_RESIZE)
            out.resized = true;
        else if (const auto key = function_key(second.value))
            out.key = with_alt(*key);
    } else if (second.kind == Char) {
        if (second.value == 27)
            out.unget = second.value;  // Esc pressed twice: two Esc keys
        else if (const auto key = decode_char(static_cast<char32_t>(second.value)))
            out.key = with_alt(*key);
    }
    return out;
}

InputRead InputReader::read(const std::function<WchResult()>& next,
                            const std::function<std::string_view(int)>& name, Clock::time_point now) {
    const std::function<WchResult()> take = [&] {
        if (pending_.empty()) return next();
        const WchResult r = pending_.front();
        pending_.pop_front();
        return r;
    };
    InputRead out;
    if (!open_) {
        if (!take_paste_start(take)) {
            const KeyRead read = read_key(take, name);
            // The handed-back Esc was read before whatever pending_ still holds, so it goes to the
            // front.
            if (read.unget) pending_.push_front({WchResult::Kind::Char, *read.unget});
            if (read.key) out.input = *read.key;
            out.resized = read.resized;
            return out;
        }
        open_.emplace(OpenPaste{});
        // Without this start time an empty read right after the marker would measure from the
        // clock's epoch and could end the paste at once.
        open_->last_input = now;
    }
    read_paste(take, now, out);
    return out;
}

std::optional<InputReader::Clock::time_point> InputReader::paste_deadline() const {
    if (!open_) return std::nullopt;
    // read_paste compares with >=, so a read made exactly at this moment already ends the paste.
    return open_->last_input + kPasteIdle;
}

// Takes the start marker when it is next; otherwise hands back everything it
// took, an empty read included, so read_key sees the input unchanged.
bool InputReader::take_paste_start(const std::function<WchResult()>& take) {
    std::array<WchResult, kPasteStart.size()> taken{};
    for (std::size_t i = 0; i < taken.size(); ++i) {
        taken[i] = take();
        if (taken[i].kind != WchResult::Kind::Char || taken[i].value != kPasteStart[i]) {
            // The i + 1 includes the result that failed to match. For a lone Esc the queue gets
            // Esc and Nothing, so read_key sees that no key followed and does not join one
            // arriving later as Alt.
            pending_.insert(pending_.begin(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return false;
        }
    }
    return true;
}

void InputReader::read_paste(const std::function<WchResult()>& take, Clock::time_point now, InputRead& out) {
    OpenPaste& open = *open_;
    // Resetting open_ destroys the object `open` refers to, so the paste is moved out first and
    // callers return straight after.
    const auto finish = [&](bool ended) {
        open.paste.ended = ended;
        out.input = std::move(open.paste);
        open_.reset();
    };
    // A partial end marker followed by something else was text after all.
    const auto unmatch = [&] {
        for (std::size_t i = 0; i < open.marker_seen; ++i) add_to_paste(kPasteEnd[i]);
        open.marker_seen = 0;
    };
    for (;;) {
        const WchResult r = take();
        if (r.kind == WchResult::Kind::Nothing) {
            // An empty read normally leaves the paste open for the next call. After kPasteIdle, a
            // partly matched marker is put back as text before the paste goes out.
            if (now - open.last_input >= kPasteIdle) {
                unmatch();
                finish(false);
            }
            return;
        }
        open.last_input = now;
        if (r.kind == WchResult::Kind::Code) {
            // A key code is ncurses' reading of pasted escape sequences: no text.
            if (r.value == KEY_RESIZE) out.resized = true;
            unmatch();
            continue;
        }
        const auto c = static_cast<char32_t>(r.value);
        // A full match returns, so marker_seen is below the marker's length here and the index is
        // in range. Matched characters stay out of the text until the match breaks.
        if (c == kPasteEnd[open.marker_seen]) {
            if (++open.marker_seen < kPasteEnd.size()) continue;
            finish(true);
            return;
        }
        unmatch();
        // The character that broke the match may itself start the marker: for ESC ESC [ 201~ the
        // first ESC becomes text and the second begins the match. Checking only the front is
        // enough, as ESC occurs nowhere else in the marker.
        if (c == kPasteEnd.front())
            open.marker_seen = 1;
        else
            add_to_paste(c);
    }
}

void InputReader::add_to_paste(char32_t c) {
    Paste& p = open_->paste;
    // Characters put back by unmatch count against the limit too.
    if (p.text.size() < kMaxPaste)
        p.text.push_back(c);
    else
        p.cut = true;
}

}  // namespace kestrel::ui
