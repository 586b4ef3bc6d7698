// Test-only program for the terminal check through tmux: draws a frame and
// echoes each decoded key or paste. Keys: q quits, w checks the waker, ! crashes a
// worker thread to prove the console is given back, s draws a frame of
// changes scattered over every row and tells how many writes it took.

#include "session/fatal_hook.h"
#include "own_signal_handling.h"
#include "terminal/terminal.h"
#include "input/text_edit.h"
#include "widgets/widgets.h"

#include <fmt/format.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <string>
#include <csignal>
#include <thread>

using namespace kestrel::ui;

// This process's write calls so far.
long write_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscw:") return value;
    }
    return -1;
}

// `paste 3 "a\rb"`: quoted and escaped, so control characters show.
std::string describe(const Paste& paste) {
    // The number printed is of characters, not bytes: é counts as one although it adds two bytes
    // here. The tests match this format literally.
    std::string text;
    for (const char32_t c : paste.text) kestrel::append_char(text, c);
    return fmt::format("paste {}{}{} {:?}", paste.text.size(), paste.cut ? " cut" : "", paste.ended ? "" : " unended",
                       text);
}

int main() {
    kestrel::install_fatal_hook();
    auto started = Terminal::start();
    if (!started) {
        fmt::print(stderr, "TUI error: {}\n", started.error());
        return 1;
    }
    Terminal& term = **started;
    std::string last = "none";
    std::string note;
    int count = 0;
    int scatter = 0;  // frames of scattered changes still to draw
    long writes_before = 0;
    for (;;) {
        if (scatter) writes_before = write_calls();
        auto drawn = term.draw([&](Buffer& buf) {
            const Rect area = buf.area();
            const Block frame{.borders = Borders::All, .border_style = fg(Color::Cyan),
                              .title = " Kestrel terminal check "};
            const Paragraph body{
                .lines = {Line(fmt::format("size {}x{}", area.width, area.height)),
                          Line("glyphs —●▌½×→│中文|end"),
                          Line{Span("styled", fg(Color::Red).with_bg(Color::Blue).bold())},
                          Line(fmt::format("count {} last: {}", count, last)), Line(note),
                          Line(fmt::format("locale {} numeric {}", std::setlocale(LC_CTYPE, nullptr),
                                           std::setlocale(LC_NUMERIC, nullptr))),
                          Line("corner").aligned(Alignment::Right)},
                .block = frame};
            body.render(area, buf);
            // A digit in every row, each at a column of its own: a frame
            // of changes far apart, as a busy trading screen has.
            for (std::uint16_t y = 8; scatter && y + 1 < area.height; ++y)
                buf.set_string(static_cast<std::uint16_t>(1 + (y * 7 + scatter * 3) % (area.width - 2)), y,
                               std::to_string(scatter % 10), Style{});
        });
        if (scatter && --scatter == 0) note = fmt::format("scattered frame in {} writes", write_calls() - writes_before);
        if (scatter) continue;
        if (!drawn) {
            (void)term.restore();
            fmt::print(stderr, "TUI error: {}\n", drawn.error());
            return 1;
        }
        auto input = term.poll_input(std::chrono::milliseconds(1000));
        if (!input) {
            (void)term.restore();
            fmt::print(stderr, "TUI error: {}\n", input.error());
            return 1;
        }
        if (!*input) continue;
        if (const auto* paste = std::get_if<Paste>(&**input)) {
            ++count;
            last = describe(*paste);
            continue;
        }
        const KeyEvent ev = std::get<KeyEvent>(**input);
        if (ev.is_char('q') && ev.modifiers == KeyModifiers::None) break;
        if (ev.is_char('!')) {
            std::thread([] { std::raise(SIGSEGV); }).join();
        }
        if (ev.is_char('s')) {
            scatter = 2;  // the second frame changes what the first drew
            continue;
        }
        if (ev.is_char('w')) {
            const auto t0 = std::chrono::steady_clock::now();
            std::thread waker([w = term.waker()] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                w.wake();
            });
            auto woke = term.poll_input(std::chrono::seconds(10));
            waker.join();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            note = fmt::format("woke after {}ms {}", ms.count(), woke && !*woke ? "without a key" : "with a key");
            continue;
        }
        ++count;
        last = to_string(ev);
    }
    if (auto r = term.restore(); !r) {
        fmt::print(stderr, "TUI error: {}\n", r.error());
        return 1;
    }
    fmt::print("terminal restored\n");
    return 0;
}
