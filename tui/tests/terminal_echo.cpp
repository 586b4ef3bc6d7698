// Test-only program for the terminal check through tmux: draws a frame and
// echoes each decoded key or paste. Keys: q quits, w checks the waker, ! crashes a
// worker thread to prove the console is given back.

#include "fatal_hook.h"
#include "own_signal_handling.h"
#include "terminal/terminal.h"
#include "text_edit.h"
#include "widgets/widgets.h"

#include <fmt/format.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <thread>

using namespace kestrel::ui;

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
    // Installed before the terminal starts, so a crash from here on finds the hook in place.
    kestrel::install_fatal_hook();
    auto started = Terminal::start();
    if (!started) {
        fmt::print(stderr, "TUI error: {}\n", started.error());
        return 1;
    }
    Terminal& term = **started;
    // The draw callback reads these by reference, so what one round sets is shown by the next
    // round's frame.
    std::string last = "none";
    std::string note;
    int count = 0;
    // Each round draws, waits up to a second and handles at most one input. A wait that ends
    // without input draws again.
    for (;;) {
        auto drawn = term.draw([&](Buffer& buf) {
            const Rect area = buf.area();
            const Block frame{.borders = Borders::All, .border_style = fg(Color::Cyan),
                              .title = " Kestrel terminal check "};
            // The terminal tests search the screen for these lines, and the glyph line by its row,
            // so wording and order must change together with them.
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
        });
        // The terminal is restored before the message is printed; otherwise the text would land on
        // the alternate screen and vanish with it.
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
        // A paste is one event whatever it holds, so a q or ! inside it neither quits nor crashes
        // the program.
        if (const auto* paste = std::get_if<Paste>(&**input)) {
            ++count;
            last = describe(*paste);
            continue;
        }
        const KeyEvent ev = std::get<KeyEvent>(**input);
        // q with a modifier is echoed like another key, so Ctrl+q does not quit.
        if (ev.is_char('q') && ev.modifiers == KeyModifiers::None) break;
        if (ev.is_char('!')) {
            // raise sends the signal to the calling thread, so it strikes the worker while the
            // main thread, which runs the terminal, waits in join.
            std::thread([] { std::raise(SIGSEGV); }).join();
        }
        if (ev.is_char('w')) {
            const auto t0 = std::chrono::steady_clock::now();
            // The waker is copied into the thread. It fires after 100 ms while the wait below
            // allows 10 s, so the measured time shows which of them ended the wait.
            std::thread waker([w = term.waker()] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                w.wake();
            });
            auto woke = term.poll_input(std::chrono::seconds(10));
            // Must come before the block ends: destroying a thread that was not joined terminates
            // the program.
            waker.join();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            note = fmt::format("woke after {}ms {}", ms.count(), woke && !*woke ? "without a key" : "with a key");
            continue;
        }
        // The rising count tells two presses of the same key apart on the screen.
        ++count;
        last = to_string(ev);
    }
    // Restored by hand before the last line, so that a failure can be reported and the text
    // appears on the normal screen.
    if (auto r = term.restore(); !r) {
        fmt::print(stderr, "TUI error: {}\n", r.error());
        return 1;
    }
    fmt::print("terminal restored\n");
    return 0;
}
