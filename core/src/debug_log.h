#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrel {

// The optional application debug log: a file the trader names with
// --debug-log or tui.debug_log. Lines carry no timestamp.
class DebugLog {
public:
    // Opens `path` for appending ("~/" expands to $HOME, or "." without it),
    // created with mode 0600, an existing regular file set to 0600 if it can be.
    // Failures are silent and keep the file opened before.
    static void open(std::string_view path);

    // Formats and writes one line; nothing is formatted when no file is open.
    template <typename... Args>
    static void write(fmt::format_string<Args...> f, Args&&... args) {
        std::lock_guard lock(mutex());
        if (FILE* fp = file()) {
            fmt::print(fp, f, std::forward<Args>(args)...);
            std::fflush(fp);
        }
    }

    static bool is_open();

private:
    static std::mutex& mutex();
    static FILE*& file();
};

// Expands a leading "~/" with $HOME ("." when unset or not valid UTF-8).
std::string expand_home(std::string_view path);

// Writes "[<local time with ms>] <message>" to standard error as one line.
void diag_log(std::string_view message);

// Writes one plain line (a line feed is added) to standard error, whole.
void stderr_line(std::string_view line);

template <typename... Args>
void eprintln(fmt::format_string<Args...> f, Args&&... args) {
    stderr_line(fmt::format(f, std::forward<Args>(args)...));
}

// "[{tag}] {thread} stopped: {what}" on standard error and in the debug log:
// a connector thread that caught an exception at its top.
void report_thread_stopped(std::string_view tag, std::string_view thread, std::string_view what);

// True when KESTREL_DEBUG is set (any value); decided once per process.
bool state_debug_enabled();

// Most payload bytes shown in one wire-trace line.
inline constexpr std::size_t PAYLOAD_LOG_LIMIT = 16384;

// The payload part of a wire-trace line: "text=..." or "hex=..." with truncation.
std::string render_payload(std::string_view bytes);

// RFC 6455 close status by name: Normal, Away, ..., Reserved(n), Iana(n), Library(n), Bad(n).
std::string close_status_name(std::uint16_t code);

// While the full-screen interface owns the terminal, standard-error lines that
// would land on that same terminal are dropped instead of corrupting the screen.
// Lines still go out when standard error is a file or a pipe.
void set_terminal_active(bool active);

// Local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string local_timestamp();

}  // namespace kestrel
