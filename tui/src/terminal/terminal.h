#pragma once

#include "terminal/key_decoder.h"
#include "terminal/key_event.h"
#include "widgets/buffer.h"
#include "widgets/rect.h"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::ui {

// Why the terminal could not be taken over, drawn on or read; the message is
// what follows "TUI error: ".
struct TerminalError {
    std::string message;
    bool operator==(const TerminalError&) const = default;
};

namespace detail {
struct WakePipe;
}

// Interrupts a Terminal::poll_input wait from any thread (for example when a
// broker event arrives). Copies share the same pipe and stay safe to use
// after the terminal is gone.
class Waker {
public:
    void wake() const;

private:
    friend class Terminal;
    explicit Waker(std::shared_ptr<detail::WakePipe> pipe) : pipe_(std::move(pipe)) {}
    std::shared_ptr<detail::WakePipe> pipe_;
};

// The console as a full-screen drawing surface and a source of key presses
// and pastes, on ncursesw. While a Terminal lives the console is in raw mode
// on the alternate screen with the cursor hidden and bracketed paste on, and
// a crash in any thread gives the console back (see fatal_hook.h). Only one
// can exist at a time; it belongs to the thread that started it (waker()
// excepted).
//
//   auto term = Terminal::start();
//   if (!term) { eprintln("TUI error: {}", term.error()); return 1; }
//   (*term)->draw([&](Buffer& buf) { ... });
//   auto input = (*term)->poll_input(std::chrono::milliseconds(100));
class Terminal {
public:
    // Takes over the console on standard input and output. Fails when they
    // are not a terminal or TERM names no terminal known here.
    static std::expected<std::unique_ptr<Terminal>, TerminalError> start();

    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The whole screen.
    Rect size() const;

    // Draws one frame: `render` paints a blank buffer covering the screen,
    // then only the cells that differ from the previous frame are written
    // (every cell after a resize).
    std::expected<void, TerminalError> draw(const std::function<void(Buffer&)>& render);

    // Waits at most `timeout` for a key press or a whole paste. Gives nothing
    // on time-out, on a wake() and after a resize (the next draw adapts to
    // the new size).
    std::expected<std::optional<Input>, TerminalError> poll_input(std::chrono::microseconds timeout);

    Waker waker() const { return Waker(wake_); }

    // Ctrl+Z: gives the console back and stops the job as the terminal's
    // own ^Z would (raw mode turns that off); once continued (`fg`), takes
    // the console again and redraws it whole at the next draw.
    std::expected<void, TerminalError> suspend();

    // Leaves raw mode, bracketed paste and the alternate screen and shows the
    // cursor again. Safe to call more than once; the destructor calls it.
    std::expected<void, TerminalError> restore();

private:
    struct Screen;
    Terminal(std::unique_ptr<Screen> screen, std::shared_ptr<detail::WakePipe> wake);

    InputRead read_input();

    std::unique_ptr<Screen> screen_;
    std::shared_ptr<detail::WakePipe> wake_;
    InputReader reader_;
    Buffer previous_;
    Buffer current_;
    bool full_redraw_ = true;
};

}  // namespace kestrel::ui

template <>
struct fmt::formatter<kestrel::ui::TerminalError> : fmt::formatter<std::string> {
    auto format(const kestrel::ui::TerminalError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message, ctx);
    }
};
