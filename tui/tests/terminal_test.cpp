/*
 * Checks key decoding, paste reading, colour choice and console hand-back at two levels. The table
 * tests call the decoding functions directly, with vectors and queues in place of the terminal's
 * reads and a clock handed in, so they need no terminal and no waiting. The TmuxTerminal tests run
 * the terminal_echo program in a tmux server of their own, type into it with send-keys and read
 * the pane's text back. The program draws in its own time, so these tests wait for an expected
 * text to appear before they look closer. The socket name made in SetUp ties each tmux call to the
 * right server.
 */
#include "terminal/key_decoder.h"
#include "terminal/key_event.h"
#include "terminal/palette.h"
#include "input/text_edit.h"
#include "widgets/unicode.h"

#include <curses.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kestrel::ui {
namespace {

using enum KeyModifiers;

// None, Control, Alt and Shift are unqualified here and in the tables thanks to the using enum
// above.
KeyEvent ch(char32_t c, KeyModifiers m = None) { return KeyEvent{KeyCode::character(c), m}; }
KeyEvent key(Key k, KeyModifiers m = None) { return KeyEvent{KeyCode(k), m}; }

// ---- decoding -----------------------------------------------------------

TEST(KeyDecoding, Characters) {
    struct Case {
        char32_t input;
        std::optional<KeyEvent> expected;
    };
    // Control bytes 1 to 26 stand for Ctrl and a letter: 3 + 0x60 is 'c', 26 + 0x60 is 'z'. Bytes
    // 8, 9, 10 and 13 lie in that range too but must come out as Backspace, Tab and Enter, so the
    // named keys take precedence over the letter rule.
    const Case cases[] = {
        {U'a', ch(U'a')},
        {U'A', ch(U'A')},  // no Shift flag: terminals do not report it
        {U'!', ch(U'!')},
        {U' ', ch(U' ')},
        {U'é', ch(U'é')},
        {U'中', ch(U'中')},
        {3, ch(U'c', Control)},
        {1, ch(U'a', Control)},
        {26, ch(U'z', Control)},
        {0, ch(U' ', Control)},
        {28, ch(U'4', Control)},
        {9, key(Key::Tab)},
        {13, key(Key::Enter)},
        {10, key(Key::Enter)},
        {127, key(Key::Backspace)},
        {8, key(Key::Backspace)},
        {27, key(Key::Esc)},
        {0x9B, std::nullopt},  // C1 control
        {0xD800, std::nullopt},    // surrogates and values past Unicode are no characters
        {0xDFFF, std::nullopt},
        {0x110000, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
        {0x10FFFF, ch(0x10FFFF)},
    };
    // The cast prints the failing input as a number; a char32_t cannot be streamed as it is.
    for (const Case& c : cases) EXPECT_EQ(decode_char(c.input), c.expected) << std::uint32_t(c.input);
}

TEST(KeyDecoding, KeyCodes) {
    struct Case {
        int code;
        // Name handed over beside the code. For the codes above KEY_MAX it alone tells which key
        // is meant.
        const char* name;
        std::optional<KeyEvent> expected;
    };
    // Function keys come in blocks of twelve, one block per modifier: 17 is 12 + 5, so Shift+F5;
    // 29 is 24 + 5, so Ctrl+F5; 53 is 48 + 5, so Alt+F5. In names such as kUP5 the digit is one
    // plus the sum of Shift 1, Alt 2 and Ctrl 4: 5 is Ctrl, 6 is Shift and Ctrl, 8 is all three. A
    // digit of 9, a letter or no digit at all must give no key.
    const Case cases[] = {
        {KEY_UP, "KEY_UP", key(Key::Up)},
        {KEY_DOWN, "KEY_DOWN", key(Key::Down)},
        {KEY_LEFT, "KEY_LEFT", key(Key::Left)},
        {KEY_RIGHT, "KEY_RIGHT", key(Key::Right)},
        {KEY_HOME, "KEY_HOME", key(Key::Home)},
        {KEY_END, "KEY_END", key(Key::End)},
        {KEY_PPAGE, "KEY_PPAGE", key(Key::PageUp)},
        {KEY_NPAGE, "KEY_NPAGE", key(Key::PageDown)},
        {KEY_DC, "KEY_DC", key(Key::Delete)},
        {KEY_BACKSPACE, "KEY_BACKSPACE", key(Key::Backspace)},
        {KEY_ENTER, "KEY_ENTER", key(Key::Enter)},
        {KEY_BTAB, "KEY_BTAB", key(Key::Tab, Shift)},
        {KEY_SR, "KEY_SR", key(Key::Up, Shift)},
        {KEY_SLEFT, "KEY_SLEFT", key(Key::Left, Shift)},
        {KEY_F(1), "KEY_F(1)", KeyEvent{KeyCode::function(1)}},
        {KEY_F(12), "KEY_F(12)", KeyEvent{KeyCode::function(12)}},
        {KEY_F(17), "KEY_F(17)", KeyEvent{KeyCode::function(5), Shift}},
        {KEY_F(29), "KEY_F(29)", KeyEvent{KeyCode::function(5), Control}},
        {KEY_F(53), "KEY_F(53)", KeyEvent{KeyCode::function(5), Alt}},
        // Codes ncurses makes up for keys with modifiers, known by name.
        {KEY_MAX + 10, "kUP5", key(Key::Up, Control)},
        {KEY_MAX + 11, "kDN3", key(Key::Down, Alt)},
        {KEY_MAX + 12, "kLFT2", key(Key::Left, Shift)},
        {KEY_MAX + 13, "kRIT8", key(Key::Right, Shift | Alt | Control)},
        {KEY_MAX + 14, "kHOM6", key(Key::Home, Shift | Control)},
        {KEY_MAX + 15, "kDC5", key(Key::Delete, Control)},
        {KEY_MAX + 16, "kUP9", std::nullopt},
        {KEY_MAX + 17, "kUPX", std::nullopt},
        {KEY_MAX + 18, "kUP", std::nullopt},
        {KEY_MOUSE, "KEY_MOUSE", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_function_key(c.code, c.name), c.expected) << c.name;
}

TEST(KeyDecoding, AltAddsToWhatFollowsEsc) {
    // Alt is added to the modifiers already there and replaces none: Ctrl+x becomes Ctrl+Alt+x.
    EXPECT_EQ(with_alt(ch(U'1')), ch(U'1', Alt));
    EXPECT_EQ(with_alt(ch(U'x', Control)), ch(U'x', Control | Alt));
    EXPECT_EQ(with_alt(key(Key::Up)), key(Key::Up, Alt));
}

// get_wch results played back to read_key, one key at a time as the terminal reads.
TEST(KeyDecoding, ReadsEscAsAltForTheKeyWaitingBehindIt) {
    using enum WchResult::Kind;
    const WchResult esc{Char, 27};
    // Outcome of one read_key call. Key and resize are independent: Esc followed by a resize
    // reports both in a single read.
    struct Read {
        std::optional<KeyEvent> key;
        bool resized = false;
    };
    struct Case {
        const char* what;
        std::vector<WchResult> input;
        std::vector<Read> reads;  // until the input runs out
    };
    // Fewer reads than inputs means results were taken together: Esc and '1' are two results but
    // one read, Alt+1. A read may also use up its input and give no key, as the undecodable
    // character does.
    const Case cases[] = {
        {"plain keys", {{Char, U'q'}, {Code, KEY_UP}, {Char, 3}},
         {{ch(U'q')}, {key(Key::Up)}, {ch(U'c', Control)}}},
        {"Esc alone", {esc}, {{key(Key::Esc)}}},
        {"Alt+character", {esc, {Char, U'1'}, {Char, U'x'}}, {{ch(U'1', Alt)}, {ch(U'x')}}},
        {"Alt+Ctrl+letter", {esc, {Char, 1}}, {{ch(U'a', Control | Alt)}}},
        {"Alt+key code", {esc, {Code, KEY_LEFT}}, {{key(Key::Left, Alt)}}},
        {"Alt+named code", {esc, {Code, KEY_MAX + 10}}, {{key(Key::Up, Control | Alt)}}},
        // Esc twice is two Esc keys, and a third pairs with what follows.
        {"Esc Esc", {esc, esc}, {{key(Key::Esc)}, {key(Key::Esc)}}},
        {"Esc Esc x", {esc, esc, {Char, U'x'}}, {{key(Key::Esc)}, {ch(U'x', Alt)}}},
        // What follows Esc and decodes to nothing is taken with it.
        {"Esc C1 control", {esc, {Char, 0x9B}, {Char, U'y'}}, {{key(Key::Esc)}, {ch(U'y')}}},
        {"Esc unknown code", {esc, {Code, KEY_MOUSE}}, {{key(Key::Esc)}}},
        {"resize", {{Code, KEY_RESIZE}, {Char, U'z'}}, {{std::nullopt, true}, {ch(U'z')}}},
        {"Esc then resize", {esc, {Code, KEY_RESIZE}}, {{key(Key::Esc), true}}},
        {"undecodable character", {{Char, 0x85}}, {{std::nullopt}}},
    };
    // Just one code has a name here, so KEY_LEFT and the others must be decoded from the number
    // alone.
    const auto name = [](int code) { return code == KEY_MAX + 10 ? std::string_view("kUP5") : std::string_view(); };
    for (const Case& c : cases) {
        // Stored in reverse so that the next result is at the back: pop_back takes it, and
        // push_back returns one to the head of the input.
        std::vector<WchResult> pending(c.input.rbegin(), c.input.rend());
        const auto next = [&] {
            // A default WchResult stands for no input waiting; read_key needs it to tell a lone
            // Esc from Alt.
            if (pending.empty()) return WchResult{};
            const WchResult r = pending.back();
            pending.pop_back();
            return r;
        };
        std::vector<Read> reads;
        // Ends only if each read takes more than it gives back.
        while (!pending.empty()) {
            const KeyRead r = read_key(next, name);
            // For Esc Esc x the first read takes both Esc, returns one key and hands the second
            // Esc back. The next read then finds Esc and x and makes Alt+x. Without this step the
            // second Esc would be lost.
            if (r.unget) pending.push_back({Char, *r.unget});
            reads.push_back({r.key, r.resized});
        }
        // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
        ASSERT_EQ(reads.size(), c.reads.size()) << c.what;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].key, c.reads[i].key) << c.what << " read " << i;
            EXPECT_EQ(reads[i].resized, c.reads[i].resized) << c.what << " read " << i;
        }
    }
    // With nothing waiting, a read must report neither a key nor a resize.
    const auto nothing = [] { return WchResult{}; };
    const KeyRead idle = read_key(nothing, name);
    EXPECT_EQ(idle.key, std::nullopt);
    EXPECT_FALSE(idle.resized);
}

// ---- bracketed paste ----------------------------------------------------

// Input for an InputReader: text (one get_wch character each), key codes, and
// gaps where the terminal has sent nothing more yet.
struct Gap {};
// A type of its own lets the variant tell a key code from text. It shares its name with
// WchResult::Kind::Code, which is therefore written in full below.
struct Code {
    int value;
};
using Piece = std::variant<std::u32string_view, Code, Gap>;

// Plays pieces to an InputReader and writes down what it makes of them: keys
// in hotkey notation, pastes with control characters in caret notation.
class Player {
public:
    using Clock = InputReader::Clock;

    // Appends to what is still queued, so a test can add input between two calls of read_all and
    // carry on with the same reader.
    void add(std::initializer_list<Piece> pieces) {
        for (const Piece& p : pieces) {
            if (const auto* text = std::get_if<std::u32string_view>(&p)) {
                for (const char32_t c : *text) queue_.push_back({WchResult::Kind::Char, c});
            } else if (const auto* code = std::get_if<Code>(&p)) {
                queue_.push_back({WchResult::Kind::Code, static_cast<std::uint32_t>(code->value)});
            } else {
                // The same value an empty queue gives, so the reader sees a pause although more
                // input follows.
                queue_.push_back({});
            }
        }
    }

    // Reads until everything added is taken and a read gives nothing.
    std::vector<std::string> read_all(Clock::time_point now) {
        std::vector<std::string> out;
        // The limit stops a reader that never falls quiet from hanging the test; what it gave so
        // far is then compared and fails.
        for (int i = 0; i < 1000; ++i) {
            const InputRead r = reader.read(
                [&] {
                    if (queue_.empty()) return WchResult{};
                    const WchResult w = queue_.front();
                    queue_.pop_front();
                    return w;
                },
                [](int) { return std::string_view(); }, now);
            // A read that reports both a resize and an input is written down with the resize
            // first.
            if (r.resized) out.push_back("resize");
            if (r.input) out.push_back(describe(*r.input));
            // Both conditions are needed. A gap makes a read give nothing while input is still
            // queued, and an emptied queue may leave keys inside the reader: a start marker cut
            // short comes out as Alt+[, 2, 0 and so on, one per read. The closing read with no
            // input is also what lets a paste time out at `now`.
            if (queue_.empty() && !r.input && !r.resized) break;
        }
        return out;
    }

    // Lives as long as the player, so a paste can stay open from one read_all to the next. Public
    // so that tests can ask for its deadline.
    InputReader reader;

private:
    static std::string describe(const Input& input) {
        if (const auto* key = std::get_if<KeyEvent>(&input)) return to_string(*key);
        const Paste& paste = std::get<Paste>(input);
        std::string text;
        for (const char32_t c : paste.text) {
            // Caret notation adds 0x40: a carriage return, 13, becomes ^M and Esc, 27, becomes ^[.
            if (c < 0x20) {
                text += '^';
                text += static_cast<char>(c + 0x40);
            } else {
                append_char(text, c);
            }
        }
        return fmt::format("paste[{}]{}{}", text, paste.cut ? " cut" : "", paste.ended ? "" : " unended");
    }

    // First in, first out: add appends at the back and the reader takes from the front.
    std::deque<WchResult> queue_;
};

TEST(PasteReading, TextBetweenTheMarkersIsOnePaste) {
    struct Case {
        const char* what;
        std::vector<Piece> input;
        std::vector<std::string> expected;
    };
    // Inside a paste only the exact end marker counts. In the escape sequence case the text ending
    // in 201y matches it up to the last character and must then be kept as text, and an Esc right
    // before the true marker must not hide it. The KEY_UP code there leaves no trace in the text.
    const Case cases[] = {
        {"in one read, between keys", {U"a\x1b[200~!!\x1b[201~b"}, {"a", "paste[!!]", "b"}},
        {"control characters are kept, not made keys", {U"\x1b[200~1\r2\t\n\x1b[201~"}, {"paste[1^M2^I^J]"}},
        {"empty", {U"\x1b[200~\x1b[201~"}, {"paste[]"}},
        {"split across reads, the end marker too",
         {U"\x1b[200~ab", Gap{}, U"cd\x1b[20", Gap{}, U"1~q"}, {"paste[abcd]", "q"}},
        // ncurses makes a key of a sequence it knows; pasted, it is no text.
        {"escape sequences and key codes inside",
         {U"\x1b[200~x\x1b[A", Code{KEY_UP}, U"\x1b[201y\x1b\x1b[201~"}, {"paste[x^[[A^[[201y^[]"}},
        {"a second start marker is text", {U"\x1b[200~\x1b[200~z\x1b[201~"}, {"paste[^[[200~z]"}},
        {"resize while pasting", {U"\x1b[200~a", Code{KEY_RESIZE}, U"b\x1b[201~"}, {"resize", "paste[ab]"}},
        {"Esc, then a paste", {U"\x1b\x1b[200~z\x1b[201~"}, {"Esc", "paste[z]"}},
        // A terminal writes the start marker whole; anything less is keys.
        {"a start marker cut short", {U"\x1b[20", Gap{}, U"0~"}, {"Alt+[", "2", "0", "0", "~"}},
        {"Alt+[", {U"\x1b[x"}, {"Alt+[", "x"}},
        {"Esc alone", {U"\x1b", Gap{}, U"k"}, {"Esc", "k"}},
        {"an end marker outside a paste is keys", {U"\x1b[201~"}, {"Alt+[", "2", "0", "1", "~"}},
    };
    for (const Case& c : cases) {
        Player player;
        // One piece at a time, since add takes an initializer list and the case holds a vector.
        for (const Piece& p : c.input) player.add({p});
        EXPECT_EQ(player.read_all(Player::Clock::time_point{}), c.expected) << c.what;
        // No deadline may remain once the case is played, or the reader would still think a paste
        // is open.
        EXPECT_EQ(player.reader.paste_deadline(), std::nullopt) << c.what;
    }
}

TEST(PasteReading, ALongPasteIsCutAndItsEndStillFound) {
    // One hundred characters over the limit. They are dropped, but the reader must go on looking
    // for the end marker while dropping, or the q would be swallowed as well.
    const std::u32string text(InputReader::kMaxPaste + 100, U'7');
    Player player;
    player.add({U"\x1b[200~", text, U"\x1b[201~", U"q"});
    const std::vector<std::string> reads = player.read_all({});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], fmt::format("paste[{}] cut", std::string(InputReader::kMaxPaste, '7')));
    EXPECT_EQ(reads[1], "q");
}

// The clock is handed in, so the time-out is checked without waiting.
TEST(PasteReading, APasteWhoseEndNeverComesEndsWhenInputStops) {
    using namespace std::chrono_literals;
    // Any starting point would do; only the differences between times matter.
    const Player::Clock::time_point t0{};
    const auto idle = InputReader::kPasteIdle;
    Player player;
    player.add({U"\x1b[200~ab"});
    EXPECT_EQ(player.read_all(t0), std::vector<std::string>{});
    // The deadline is the time of the last input plus the idle span.
    EXPECT_EQ(player.reader.paste_deadline(), t0 + idle);
    // Input holds it open, a partial end marker included.
    player.add({U"c\x1b[2"});
    EXPECT_EQ(player.read_all(t0 + 1s), std::vector<std::string>{});
    EXPECT_EQ(player.reader.paste_deadline(), t0 + 1s + idle);
    // One millisecond early, the paste is still open. This read finds no input and must not push
    // the deadline back, or the next read would not end the paste.
    EXPECT_EQ(player.read_all(t0 + 1s + idle - 1ms), std::vector<std::string>{});
    // The deadline itself already counts as expired. The partial end marker, held back until now,
    // is given out as text: ^[[2.
    EXPECT_EQ(player.read_all(t0 + 1s + idle), std::vector<std::string>{"paste[abc^[[2] unended"});
    EXPECT_EQ(player.reader.paste_deadline(), std::nullopt);
    // The keyboard is back.
    player.add({U"!"});
    EXPECT_EQ(player.read_all(t0 + 1s + idle), std::vector<std::string>{"!"});
}

TEST(KeyEvent, TextInHotkeyNotation) {
    struct Case {
        KeyEvent event;
        const char* text;
    };
    // Ctrl is written before Alt whatever the order of the flags, and a space is spelled out
    // because it would not show.
    const Case cases[] = {
        {ch(U'1', Alt), "Alt+1"},          {key(Key::Tab, Shift), "Shift+Tab"},
        {ch(U'x', Control | Alt), "Ctrl+Alt+x"}, {ch(U' '), "Space"},
        {ch(U'½'), "½"},                    {KeyEvent{KeyCode::function(5)}, "F5"},
        {key(Key::PageDown), "PageDown"},   {key(Key::Esc), "Esc"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_string(c.event), c.text);
    EXPECT_TRUE(ch(U'k').is_char(U'k'));
    EXPECT_EQ(ch(U'k').character(), U'k');
    // Named keys have no character, so callers must be ready for an empty result.
    EXPECT_EQ(key(Key::Up).character(), std::nullopt);
    EXPECT_TRUE(key(Key::Tab, Shift).has(Shift));
}

TEST(Palette, NamedColoursOnSmallAndLargeTerminals) {
    struct Case {
        Color color;
        bool foreground;
        int colors;
        // Whether the terminal has default colours of its own. If so, Reset is -1; if not, it must
        // be a real colour: 7 for text, 0 for background.
        bool default_colors;
        Ink expected;
    };
    // Numbers 8 to 15 are the bright colours. With only eight colours, 8 is taken off and bold
    // makes up for it in the foreground: White is 15, so 7 and bold. A background gets the plain
    // colour, as LightCyan, 14, becomes 6.
    const Case cases[] = {
        {Color::Red, true, 8, true, {1, false}},
        {Color::Gray, true, 8, true, {7, false}},
        {Color::DarkGray, true, 256, true, {8, false}},
        {Color::White, true, 16, true, {15, false}},
        {Color::DarkGray, true, 8, true, {0, true}},   // bright black: bold black
        {Color::White, true, 8, true, {7, true}},
        {Color::LightCyan, false, 8, true, {6, false}},  // no bold for a background
        {Color::Reset, true, 8, true, {-1, false}},
        {Color::Reset, true, 8, false, {7, false}},
        {Color::Reset, false, 8, false, {0, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ink(c.color, c.foreground, c.colors, c.default_colors), c.expected)
            << int(c.color) << " on " << c.colors;
}

// Without colour every mark made by a background still reads: it becomes
// reverse video; bold stays. NO_COLOR counts only when set and not empty.
TEST(Palette, NoColorMarksByReverseAndBold) {
    EXPECT_TRUE(no_color("1"));
    EXPECT_FALSE(no_color(""));
    EXPECT_FALSE(no_color(nullptr));
    // Any background but Reset adds Reversed, whichever colour it is; the modifiers already set
    // are kept.
    struct Case {
        Modifier modifier;
        Color bg;
        Modifier shown;
    } cases[] = {
        {Modifier::Bold, Color::Red, Modifier::Bold | Modifier::Reversed},  // LIVE, a badge
        {Modifier::Bold, Color::Blue, Modifier::Bold | Modifier::Reversed},  // the selected row
        {Modifier::None, Color::DarkGray, Modifier::Reversed},              // the status line
        {Modifier::Bold, Color::Reset, Modifier::Bold},                      // a figure
        {Modifier::None, Color::Reset, Modifier::None},
    };
    for (const Case& c : cases) EXPECT_EQ(without_color(c.modifier, c.bg), c.shown) << int(c.bg);
}

// ---- a real terminal: tmux ----------------------------------------------

std::string run(const std::string& command) {
    // Collects standard output only, so a command whose errors matter must redirect them. A failed
    // popen gives an empty string, just like a command that prints nothing, and the exit status is
    // dropped.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
        ::pclose(p);
    }
    return out;
}

// Blank lines are kept, so an index is a screen row; the newline at the very end adds no extra
// row.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// terminal_echo in a tmux server of its own, then a shell reporting the exit
// status and the terminal settings it was left with.
class TmuxTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves socket_ empty, which tells TearDown that there is no server to
        // stop.
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        // The process id keeps test processes running side by side apart, the counter the tests
        // within one process.
        socket_ = fmt::format("kestrel-terminal-{}-{}", ::getpid(), ++counter_);
        const std::string program = KESTREL_BINARY_DIR "/tui/terminal_echo";
        // The sleep keeps the pane alive after the program ends; tmux would otherwise close it and
        // its screen could not be read. The whole text goes between single quotes below, so it
        // must contain none itself.
        const std::string shell = fmt::format(
            "TERM=tmux-256color LC_ALL=C.UTF-8 {}; echo EXIT=$?; stty -a; echo SETTINGS-SHOWN; sleep 600", program);
        // The empty configuration keeps the user's tmux settings out, and the fixed size is what
        // the frame checks count on.
        run(fmt::format("tmux -u -L {} -f /dev/null new-session -d -s t -x 120 -y 30 '{}'", socket_, shell));
        // Waits for the first frame, so that no test sends keys before the program reads them.
        ASSERT_TRUE(wait_for([](const std::string& s) { return s.find("size 120x30") != std::string::npos; }))
            << screen();
    }
    // Runs after a skip or a failed SetUp as well, so a server that was started does not linger.
    void TearDown() override {
        if (!socket_.empty()) run(fmt::format("tmux -L {} kill-server 2>/dev/null", socket_));
    }

    std::string tmux(const std::string& args) { return run(fmt::format("tmux -L {} {}", socket_, args)); }
    std::string screen() { return tmux("capture-pane -p -t t"); }
    // The keys pass through a shell first, so a caller must quote what the shell would take for
    // itself, such as '#'.
    void send(const std::string& keys) { tmux("send-keys -t t " + keys); }

    // A hundred looks 50 ms apart, so at least five seconds before giving up. The condition gets a
    // fresh copy of the screen each time.
    bool wait_for(const std::function<bool(const std::string&)>& ok) {
        for (int i = 0; i < 100; ++i) {
            if (ok(screen())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Finds text left over from earlier too, so wait for something that only the awaited step can
    // put on the screen.
    bool wait_for_text(const std::string& text) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }

    // Every row of the frame is exactly `width` cells wide with its border
    // in the last column: any disagreement about glyph widths shows here.
    void expect_frame(std::size_t width, std::size_t height) {
        const std::vector<std::string> rows = split_lines(screen());
        // Fatal, because the loop reads rows[y] up to height.
        ASSERT_GE(rows.size(), height);
        for (std::size_t y = 0; y < height; ++y) {
            // Counted in cells, not bytes: 中 is three bytes long but two cells wide.
            EXPECT_EQ(display_width(rows[y]), width) << "row " << y << ": " << rows[y];
            const char* edge = y == 0 ? "┐" : y + 1 == height ? "┘" : "│";
            EXPECT_TRUE(rows[y].ends_with(edge)) << "row " << y << ": " << rows[y];
        }
    }

    // After the program ends the shell's own terminal settings are back. The
    // shell prints them after the exit status, so they are read once all are out.
    void expect_console_given_back() {
        ASSERT_TRUE(wait_for_text("SETTINGS-SHOWN")) << screen();
        const std::string shell_screen = screen();
        // stty puts a minus before a setting that is off, so the leading space matches icanon only
        // when it is on. The spaces around echo also keep out longer names such as echoe.
        EXPECT_NE(shell_screen.find(" icanon"), std::string::npos) << shell_screen;
        EXPECT_EQ(shell_screen.find("-icanon"), std::string::npos) << shell_screen;
        EXPECT_NE(shell_screen.find(" echo "), std::string::npos) << shell_screen;
        // Bracketed paste is off again: tmux pastes to the shell without markers.
        paste("PASTED-AFTER");
        // The shell is asleep by now, so it is the terminal's own echo that shows the pasted text.
        // Had bracketed paste stayed on, the markers would be echoed along with it.
        ASSERT_TRUE(wait_for_text("PASTED-AFTER")) << screen();
        EXPECT_EQ(screen().find("[200~"), std::string::npos) << screen();
    }

    // Pastes as a user does: bracketed only if the program asked for it.
    void paste(const std::string& text) {
        // Stands between single quotes in the shell command, so the text must not contain one.
        tmux(fmt::format("set-buffer -b kestrel '{}'", text));
        tmux("paste-buffer -p -d -b kestrel -t t");
    }

    std::string socket_;
    // Static because each test gets a new fixture object; a plain member would start from zero
    // every time.
    static inline int counter_ = 0;
};

TEST_F(TmuxTerminal, DrawsTheFrameWithWideGlyphsAndColours) {
    EXPECT_EQ(tmux("display -p -t t '#{alternate_on} #{cursor_flag}'"), "1 0\n") << "alternate screen, no cursor";
    expect_frame(120, 30);
    const std::vector<std::string> rows = split_lines(screen());
    // Row 0 is the border and row 1 the size, so the glyphs are in row 2. The cut falls after the
    // four characters of |end, leaving out the padding and the right border.
    EXPECT_EQ(rows[2].substr(0, rows[2].find("|end") + 4), "│glyphs —●▌½×→│中文|end");
    EXPECT_NE(screen().find("locale C.UTF-8 numeric C "), std::string::npos) << "numbers keep the point";
    // The styled word arrives bold, red on blue.
    const std::string raw = tmux("capture-pane -e -p -t t");
    // With -e tmux writes the styles as escape sequences: 1 is bold, 31 red text, 44 blue
    // background.
    EXPECT_NE(raw.find("\x1b[1m\x1b[31m\x1b[44mstyled"), std::string::npos) << raw;
}

// A frame goes to the terminal in one write however far apart its changes
// lie: one write per change made the terminal and its reader wake for each.
TEST_F(TmuxTerminal, AFrameOfScatteredChangesIsOneWrite) {
    // The program answers with two frames and takes the write count anew before each, so the
    // figure covers the second one only, which changes the digits the first drew.
    send("s");
    ASSERT_TRUE(wait_for_text("scattered frame in ")) << screen();
    EXPECT_NE(screen().find("scattered frame in 1 writes"), std::string::npos) << screen();
}

TEST_F(TmuxTerminal, EchoesDecodedKeys) {
    struct Case {
        const char* keys;  // tmux send-keys arguments
        const char* shown;
    };
    const Case cases[] = {
        {"M-1", "Alt+1"},       {"BTab", "Shift+Tab"},   {"C-c", "Ctrl+c"},    {"Up", "Up"},
        {"Down", "Down"},       {"Left", "Left"},        {"Right", "Right"},   {"Escape", "Esc"},
        {"Enter", "Enter"},     {"BSpace", "Backspace"}, {"Tab", "Tab"},       {"Home", "Home"},
        {"End", "End"},         {"PPage", "PageUp"},     {"NPage", "PageDown"}, {"DC", "Delete"},
        {"F5", "F5"},           {"-l A", "A"},           {"-l '#'", "#"},      {"C-M-x", "Ctrl+Alt+x"},
        {"M-Up", "Alt+Up"},     {"C-Up", "Ctrl+Up"},     {"-l é", "é"},        {"Space", "Space"},
    };
    // The running count makes each expected text new, so a key cannot pass on what an earlier one
    // left on the screen. The space after the name keeps a longer name from matching.
    int count = 0;
    for (const Case& c : cases) {
        send(c.keys);
        ++count;
        const std::string expected = fmt::format("count {} last: {} ", count, c.shown);
        EXPECT_TRUE(wait_for_text(expected)) << c.keys << " should show " << expected << "\n" << screen();
    }
}

// A paste reaches the program whole, never as keys: marked by tmux because
// the program turned bracketed paste on, or with the markers typed in.
TEST_F(TmuxTerminal, PastesArriveWhole) {
    // Chosen to do harm if it arrived as keys: ! would crash the program and q would end it.
    paste("!! q");
    EXPECT_TRUE(wait_for_text("count 1 last: paste 4 \"!! q\" ")) << screen();
    // The shell's printf turns \033 and \r into the real bytes, and -l makes tmux send them as
    // they are. The paste is three characters long: a, carriage return, b.
    send("-l \"$(printf '\\033[200~a\\rb\\033[201~')\"");
    EXPECT_TRUE(wait_for_text("count 2 last: paste 3 \"a\\rb\" ")) << screen();
    // A plain key afterwards shows that the end marker closed the paste.
    send("x");
    EXPECT_TRUE(wait_for_text("count 3 last: x ")) << screen();
}

TEST_F(TmuxTerminal, ResizeRedrawsTheWholeFrame) {
    // Smaller first, then larger than at the start, so the last frame must also fill cells that no
    // frame covered before.
    tmux("resize-window -t t -x 100 -y 25");
    ASSERT_TRUE(wait_for_text("size 100x25")) << screen();
    expect_frame(100, 25);
    tmux("resize-window -t t -x 130 -y 32");
    ASSERT_TRUE(wait_for_text("size 130x32")) << screen();
    expect_frame(130, 32);
}

TEST_F(TmuxTerminal, WakeEndsTheWaitEarly) {
    send("w");  // the program waits up to 10 s; another thread wakes it after 100 ms
    ASSERT_TRUE(wait_for_text("without a key")) << screen();
    const std::string s = screen();
    const auto at = s.find("woke after ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 11 characters of "woke after "; stoi stops at "ms". The bound lies far above the
    // 100 ms of the waker, to allow for a slow machine, and well below the 10 s of a wait that
    // nobody ends.
    EXPECT_LT(std::stoi(s.substr(at + 11)), 5000) << s;
}

TEST_F(TmuxTerminal, QuitGivesTheConsoleBack) {
    send("q");
    ASSERT_TRUE(wait_for_text("EXIT=0")) << screen();
    EXPECT_NE(screen().find("terminal restored"), std::string::npos);
    // Back on the normal screen with the cursor shown, the reverse of what the program sets while
    // it runs.
    EXPECT_EQ(tmux("display -p -t t '#{alternate_on} #{cursor_flag}'"), "0 1\n");
    expect_console_given_back();
}

TEST_F(TmuxTerminal, CrashInAnotherThreadGivesTheConsoleBack) {
    send("'!'");
    // 128 + 11, the shell's figure for a process killed by SIGSEGV: the console is given back, yet
    // the crash still ends the program as a crash.
    ASSERT_TRUE(wait_for_text("EXIT=139")) << screen();
    EXPECT_EQ(tmux("display -p -t t '#{alternate_on} #{cursor_flag}'"), "0 1\n");
    expect_console_given_back();
}

TEST(Terminal, RefusesAConsoleThatIsNotATerminal) {
    // Errors are joined to standard output because run reads nothing else. This test needs no
    // tmux, hence no fixture.
    const std::string out = run(KESTREL_BINARY_DIR "/tui/terminal_echo </dev/null 2>&1; echo EXIT=$?");
    EXPECT_EQ(out, "TUI error: Inappropriate ioctl for device (os error 25)\nEXIT=1\n");
}

TEST_F(TmuxTerminal, WithoutALocaleTextIsStillUtf8) {
    // Replaces the running program in the same pane, so the size stays 120x30. env -i clears the
    // environment, leaving TERM as the only variable passed.
    tmux("respawn-pane -k -t t 'env -i TERM=tmux-256color " KESTREL_BINARY_DIR "/tui/terminal_echo'");
    ASSERT_TRUE(wait_for_text("locale C.UTF-8 numeric C ")) << screen();
    expect_frame(120, 30);
    // A typed é checks the input side too: its two bytes must arrive as one character.
    send("-l é");
    EXPECT_TRUE(wait_for_text("last: é ")) << screen();
}

TEST_F(TmuxTerminal, UnknownTerminalTypeIsAnError) {
    // The status and the error text are both read from the pane, so a sleep keeps it open here as
    // well.
    tmux("respawn-pane -k -t t 'TERM=no-such-term " KESTREL_BINARY_DIR "/tui/terminal_echo; echo EXIT=$?; sleep 600'");
    ASSERT_TRUE(wait_for_text("EXIT=1")) << screen();
    EXPECT_NE(screen().find("TUI error: cannot use terminal type \"no-such-term\""), std::string::npos) << screen();
}

}  // namespace
}  // namespace kestrel::ui
