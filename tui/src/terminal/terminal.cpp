#include "terminal/terminal.h"

#include "debug_log.h"
#include "session/fatal_hook.h"
#include "terminal/key_decoder.h"
#include "terminal/palette.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace kestrel::ui {

namespace detail {

// A self-pipe: a byte written from any thread makes the input wait return.
struct WakePipe {
    int read_fd = -1;
    int write_fd = -1;
    ~WakePipe() {
        if (read_fd >= 0) ::close(read_fd);
        if (write_fd >= 0) ::close(write_fd);
    }
    void drain() const {
        char sink[64];
        while (::read(read_fd, sink, sizeof sink) > 0) {
        }
    }
};

}  // namespace detail

void Waker::wake() const {
    if (!pipe_) return;
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(pipe_->write_fd, &byte, 1);
}

namespace {

// What the crash path needs, kept in plain globals: it runs in a signal
// handler where nothing may allocate or lock.
termios g_saved_termios{};
std::atomic<bool> g_have_termios{false};
std::atomic<bool> g_in_use{false};

// Pasted text comes between markers, so it can never be taken for keys.
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// Straight to the terminal: ncurses' putp writes through stdio's buffer,
// which nothing flushes before the process ends.
void send_to_terminal(std::string_view sequence) {
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, sequence.data(), sequence.size());
}

// Reset attributes, leave the alternate screen, show the cursor, normal
// cursor keys, no paste markers: what restore() does, with write(2) only.
void restore_console_after_crash() {
    static constexpr char kLeave[] = "\x1b[0m\x1b[?1049l\x1b[?25h\x1b[?1l\x1b>\x1b[?2004l";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
    if (g_have_termios.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

// The same text an operating-system error shows elsewhere in the program.
TerminalError os_error(int err) { return {fmt::format("{} (os error {})", std::strerror(err), err)}; }

// ncursesw decodes input and measures output by the locale; everything we
// draw is UTF-8, so a locale without it falls back to C.UTF-8. Numbers keep
// the point as decimal separator whatever the user's locale: prices are
// typed, parsed and shown with a point.
void use_utf8_locale() {
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

attr_t attributes(Modifier m) {
    attr_t a = A_NORMAL;
    if (has(m, Modifier::Bold)) a |= A_BOLD;
    if (has(m, Modifier::Dim)) a |= A_DIM;
    if (has(m, Modifier::Italic)) a |= A_ITALIC;
    if (has(m, Modifier::Underlined)) a |= A_UNDERLINE;
    if (has(m, Modifier::Reversed)) a |= A_REVERSE;
    return a;
}

}  // namespace

struct Terminal::Screen {
    SCREEN* screen = nullptr;
    bool restored = false;
    bool colors = false;
    bool default_colors = false;
    std::map<std::pair<short, short>, short> pairs;

    short color(Color c, bool foreground, attr_t& extra) const {
        const Ink i = ink(c, foreground, COLORS, default_colors);
        if (i.bold) extra |= A_BOLD;
        return i.number;
    }

    // The colour pair for fg/bg, made on first use; pair 0 when they run out.
    short pair(Color fg, Color bg, attr_t& extra) {
        if (!colors) return 0;
        const short f = color(fg, true, extra);
        const short b = color(bg, false, extra);
        if (f == -1 && b == -1) return 0;
        const auto [it, added] = pairs.try_emplace({f, b}, static_cast<short>(pairs.size() + 1));
        if (added) {
            if (it->second >= COLOR_PAIRS || init_pair(it->second, f, b) == ERR) {
                it->second = 0;
            }
        }
        return it->second;
    }

    void put(std::uint16_t x, std::uint16_t y, const Cell& cell) {
        attr_t attrs = attributes(colors ? cell.modifier : without_color(cell.modifier, cell.bg));
        const short p = pair(cell.fg, cell.bg, attrs);
        wattr_set(stdscr, attrs, p, nullptr);
        // Writing the bottom-right cell reports ERR (the cursor cannot move
        // on) although the character is drawn, so the result is not checked.
        mvwaddnstr(stdscr, y, x, cell.symbol.data(), static_cast<int>(cell.symbol.size()));
    }
};

std::expected<std::unique_ptr<Terminal>, TerminalError> Terminal::start() {
    if (g_in_use.exchange(true)) return std::unexpected(TerminalError{"the terminal is already in use"});
    auto fail = [](TerminalError e) {
        g_in_use = false;
        return std::unexpected(std::move(e));
    };

    use_utf8_locale();
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return fail(os_error(errno));
    if (!::isatty(STDOUT_FILENO)) return fail(os_error(ENOTTY));

    auto wake = std::make_shared<detail::WakePipe>();
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return fail(os_error(errno));
    wake->read_fd = fds[0];
    wake->write_fd = fds[1];

    // newterm, unlike initscr, reports an unknown terminal instead of exiting.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
        const char* term = std::getenv("TERM");
        return fail({fmt::format("cannot use terminal type {:?}", term ? term : "")});
    }
    g_have_termios = true;
    set_console_restore(&restore_console_after_crash);
    set_terminal_active(true);

    auto s = std::make_unique<Screen>();
    s->screen = screen;
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    wtimeout(stdscr, 0);  // reads never block; waiting is poll_input's job
    // Each frame is written whole: no looking for typed keys in the middle of
    // an update (two polls of the keyboard per frame), poll_input reads them.
    typeahead(-1);
    set_escdelay(25);
    curs_set(0);
    send_to_terminal(kPasteOn);
    if (!no_color(std::getenv("NO_COLOR")) && has_colors() && start_color() == OK) {
        s->colors = true;
        s->default_colors = use_default_colors() == OK;
    }
    wclear(stdscr);
    wrefresh(stdscr);
    // Until the screen has been left once and taken back, ncurses writes to
    // the terminal at every cursor move (its mvcur serves terminfo programs
    // that never start curses): a frame of scattered changes went out in a
    // write per change. One leave and resume here makes a frame one write.
    endwin();
    wrefresh(stdscr);
    return std::unique_ptr<Terminal>(new Terminal(std::move(s), std::move(wake)));
}

Terminal::Terminal(std::unique_ptr<Screen> screen, std::shared_ptr<detail::WakePipe> wake)
    : screen_(std::move(screen)), wake_(std::move(wake)) {}

Terminal::~Terminal() { (void)restore(); }

Rect Terminal::size() const {
    if (screen_->restored) return {};
    int h = 0, w = 0;
    getmaxyx(stdscr, h, w);
    return Rect{0, 0, static_cast<std::uint16_t>(std::max(w, 0)), static_cast<std::uint16_t>(std::max(h, 0))};
}

std::expected<void, TerminalError> Terminal::draw(const std::function<void(Buffer&)>& render) {
    if (screen_->restored) return std::unexpected(TerminalError{"the terminal has been given back"});
    const Rect area = size();
    if (area != previous_.area()) full_redraw_ = true;
    if (current_.area() != area)
        current_.resize(area);
    else
        current_.reset();
    render(current_);

    static const Buffer kNothing;
    if (full_redraw_) clearok(curscr, TRUE);
    for (const CellUpdate& u : diff(full_redraw_ ? kNothing : previous_, current_)) screen_->put(u.x, u.y, *u.cell);
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR)
        return std::unexpected(TerminalError{"failed to update the terminal"});
    std::swap(previous_, current_);
    full_redraw_ = false;
    return {};
}

InputRead Terminal::read_input() {
    return reader_.read(
        [] {
            wint_t ch = 0;
            const int r = wget_wch(stdscr, &ch);
            if (r == ERR) return WchResult{};
            return WchResult{r == KEY_CODE_YES ? WchResult::Kind::Code : WchResult::Kind::Char,
                             static_cast<std::uint32_t>(ch)};
        },
        [](int code) {
            const char* name = keyname(code);
            return std::string_view(name ? name : "");
        },
        std::chrono::steady_clock::now());
}

std::expected<std::optional<Input>, TerminalError> Terminal::poll_input(std::chrono::microseconds timeout) {
    if (screen_->restored) return std::unexpected(TerminalError{"the terminal has been given back"});
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::microseconds(0));
    for (;;) {
        // ncurses may hold input it has read ahead, so ask it before waiting.
        InputRead read = read_input();
        if (read.resized) full_redraw_ = true;
        if (read.input) return std::move(read.input);
        if (read.resized) return std::nullopt;
        // An unfinished paste must be ended on time even while no input comes.
        const Clock::time_point wake_at = std::min(deadline, reader_.paste_deadline().value_or(deadline));
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(wake_at - Clock::now());
        if (left.count() <= 0) {
            if (wake_at == deadline) return std::nullopt;
            continue;
        }
        // To the microsecond: a wait rounded up to whole milliseconds held a
        // frame due in a fraction of one for up to a millisecond more.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_->read_fd, POLLIN, 0}};
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
        const int n = ::ppoll(fds, 2, &wait, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;  // a resize signal: ncurses reports it on the next read
            return std::unexpected(os_error(errno));
        }
        if (n == 0) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            wake_->drain();
            return std::nullopt;
        }
        // Whatever was readable has been read above, so a hang-up here means
        // the terminal is gone; waiting on would spin.
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP))
            return std::unexpected(TerminalError{"the terminal input is gone"});
    }
}

std::expected<void, TerminalError> Terminal::suspend() {
    if (screen_->restored) return std::unexpected(TerminalError{"the terminal has been given back"});
    send_to_terminal(kPasteOff);
    if (endwin() == ERR) return std::unexpected(TerminalError{"failed to give the terminal back"});
    // The whole job stops, wrappers included, so the shell sees it stopped.
    // ncurses' own handler would redraw behind our back: the default action
    // stops us here, and the call returns once we are continued.
    struct sigaction stop{}, saved{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &saved);
    ::kill(0, SIGTSTP);
    ::sigaction(SIGTSTP, &saved, nullptr);
    send_to_terminal(kPasteOn);
    full_redraw_ = true;
    return {};
}

std::expected<void, TerminalError> Terminal::restore() {
    if (!screen_ || screen_->restored) return {};
    screen_->restored = true;
    curs_set(1);
    send_to_terminal(kPasteOff);
    const int r = endwin();
    delscreen(screen_->screen);
    screen_->screen = nullptr;
    set_console_restore(nullptr);
    g_have_termios = false;
    set_terminal_active(false);
    g_in_use = false;
    if (r == ERR) return std::unexpected(TerminalError{"failed to give the terminal back"});
    return {};
}

}  // namespace kestrel::ui
