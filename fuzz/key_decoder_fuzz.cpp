// Plays arbitrary bytes to the terminal's key reader as get_wch results and
// checks that every key it makes is well formed.
//
// Input: UTF-8 text is one character per result; 0xFF lo hi is a key code
// (KEY_CODE_YES), 0xFE and four bytes a raw wide character, 0xFD a read that
// finds nothing waiting (ERR).

#include <curses.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "terminal/key_decoder.h"
#include "utf8.h"
#include "widgets/unicode.h"

namespace {

using namespace kestrel::ui;

[[noreturn]] void fail(const char* what, const KeyEvent& event) {
    std::fprintf(stderr, "%s: key %u, character U+%X, modifiers %u\n", what, static_cast<unsigned>(event.code.key),
                 static_cast<unsigned>(event.code.ch), static_cast<unsigned>(event.modifiers));
    std::abort();
}

std::deque<WchResult> results(std::string_view in) {
    using enum WchResult::Kind;
    const auto byte = [&](std::size_t i) { return i < in.size() ? static_cast<std::uint8_t>(in[i]) : 0u; };
    std::deque<WchResult> out;
    for (std::size_t at = 0; at < in.size();) {
        switch (byte(at)) {
            case 0xFF:
                out.push_back({Code, byte(at + 1) | byte(at + 2) << 8});
                at += 3;
                break;
            case 0xFE:
                out.push_back({Char, byte(at + 1) | byte(at + 2) << 8 | byte(at + 3) << 16 |
                                         static_cast<std::uint32_t>(byte(at + 4)) << 24});
                at += 5;
                break;
            case 0xFD:
                out.push_back({});
                at += 1;
                break;
            default: {
                const Utf8Char c = decode_utf8(in, at);
                out.push_back({Char, c.code_point});
                at += c.size;
            }
        }
    }
    return out;
}

// keyname's answers for the codes ncurses makes up (kUP5 and the like), and
// the odd names a terminal description may hold.
constexpr std::array<std::string_view, 12> kNamePrefixes = {
    "kUP", "kDN", "kLFT", "kRIT", "kHOM", "kEND", "kPRV", "kNXT", "kDC", "kIC", "kUP5", "",
};

std::string key_name(int code) {
    const unsigned n = static_cast<unsigned>(code);
    std::string name(kNamePrefixes[n % kNamePrefixes.size()]);
    const unsigned suffix = n / kNamePrefixes.size() % 12;
    if (suffix < 11) name += static_cast<char>('0' + suffix);  // ':' past '9'
    return name;
}

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void check(const KeyEvent& event) {
    if (static_cast<unsigned>(event.modifiers) > 7) fail("unknown modifier bits", event);
    const char32_t c = event.code.ch;
    switch (event.code.key) {
        case Key::Char:
            if (!is_scalar_value(c)) fail("a character that is no Unicode scalar value", event);
            // Control characters come only as Ctrl with the key that types them.
            if (char_width(c) < 0) fail("a control character as a key", event);
            if (event.has(KeyModifiers::Control) && c != U' ' && !(c >= U'a' && c <= U'z') && !(c >= U'4' && c <= U'7'))
                fail("Ctrl with a key that has no control code", event);
            break;
        case Key::F:
            if (c < 1 || c > 12) fail("a function key past F12", event);
            break;
        default:
            if (event.code.key > Key::F) fail("an unknown key", event);
            if (c != 0) fail("a character on a key that is not one", event);
    }
    const std::string text = to_string(event);
    if (text.empty() || !kestrel::is_valid_utf8(text)) fail("its name is not UTF-8 text", event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<WchResult> pending = results({reinterpret_cast<const char*>(data), size});
    std::string name;
    const auto next = [&] {
        if (pending.empty()) return WchResult{};
        const WchResult r = pending.front();
        pending.pop_front();
        return r;
    };
    const auto names = [&](int code) -> std::string_view {
        name = key_name(code);
        return name;
    };
    while (!pending.empty()) {
        const std::size_t before = pending.size();
        const KeyRead read = read_key(next, names);
        if (read.unget) {
            if (*read.unget != 27) std::abort();  // only a second Esc goes back
            pending.push_front({WchResult::Kind::Char, *read.unget});
        }
        if (pending.size() >= before) std::abort();  // every read takes something
        if (read.key) check(*read.key);
    }
    return 0;
}
