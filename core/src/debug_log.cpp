/*
 * Writes diagnostics to standard error and manages the optional debug log file, along with helpers
 * that format what goes into them. Standard error and the log file have separate mutexes, so a
 * slow terminal does not hold up the file. While the full-screen interface is active on the same
 * terminal, standard error output is dropped and not queued.
 */
#include "debug_log.h"

#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace kestrel {

namespace {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

std::atomic<bool> g_hide_stderr{false};

// The lock covers the whole loop, because write may accept only part of the text and another
// thread's line could otherwise land in the middle.
void write_stderr(std::string_view text) {
    if (g_hide_stderr.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(stderr_mutex());
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // diagnostics never fail anything
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::mutex& DebugLog::mutex() {
    static std::mutex m;
    return m;
}

// Returns a reference to the shared handle, null until a log is opened. Callers must hold mutex()
// while they use it.
FILE*& DebugLog::file() {
    static FILE* f = nullptr;
    return f;
}

// Only a leading "~/" is expanded: with HOME=/home/u, "~/k.log" becomes "/home/u/k.log", while "~"
// alone stays unchanged. Without a usable HOME the current directory takes its place.
std::string expand_home(std::string_view path) {
    if (!path.starts_with("~/")) return std::string(path);
    std::string home = ".";
    if (const char* h = std::getenv("HOME"); h && is_valid_utf8(h)) home = h;
    return home + "/" + std::string(path.substr(2));
}

void DebugLog::open(std::string_view path) {
    if (path.empty()) return;
    const std::filesystem::path p = expand_home(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        // The error is ignored here because a folder that could not be created makes the open
        // below fail.
        std::filesystem::create_directories(p.parent_path(), ec);
    }
    // The log holds order and account traffic: the trader's eyes only. A file
    // from an earlier run is tightened too, when it is ours to change; a device
    // such as /dev/null is left as it is.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // The mode given to open applies only to a newly created file, hence this second step for an
    // existing one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    FILE* f = ::fdopen(fd, "a");
    if (!f) {
        ::close(fd);
        return;
    }
    // The old log is closed only once the new one is ready, so a failed open leaves logging as it
    // was.
    std::lock_guard lock(mutex());
    if (file()) std::fclose(file());
    file() = f;
}

bool DebugLog::is_open() {
    std::lock_guard lock(mutex());
    return file() != nullptr;
}

std::string local_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts agree. 7 ms is printed as
    // ".007".
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{}.{:03}", buf, ms);
}

void diag_log(std::string_view message) {
    write_stderr(fmt::format("[{}] {}\n", local_timestamp(), message));
}

void stderr_line(std::string_view line) {
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
    write_stderr(s);
}

void report_thread_stopped(std::string_view tag, std::string_view thread, std::string_view what) {
    const std::string line = fmt::format("[{}] {} stopped: {}", tag, thread, what);
    stderr_line(line);
    // Standard error may be hidden at this moment, so the log gets the line too.
    DebugLog::write("{}\n", line);
}

// Presence counts, not the value: KESTREL_DEBUG=0 also enables it. The result is fixed at the
// first call.
bool state_debug_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("KESTREL_DEBUG");
        return v != nullptr && is_valid_utf8(v);
    }();
    return enabled;
}

// Valid UTF-8 is shown as text on one line, anything else as hex.
std::string render_payload(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        std::string escaped;
        escaped.reserve(bytes.size());
        for (const char c : bytes) {
            if (c == '\n') {
                escaped += "\\n";
            } else if (c == '\r') {
                escaped += "\\r";
            } else {
                escaped.push_back(c);
            }
        }
        // Both the limit and the printed total count escaped bytes, where a newline takes two. The
        // hex form below counts raw payload bytes.
        if (escaped.size() > PAYLOAD_LOG_LIMIT) {
            const std::size_t cut = utf8_floor(escaped, PAYLOAD_LOG_LIMIT);
            return fmt::format("text(truncated {}/{})={}", PAYLOAD_LOG_LIMIT, escaped.size(),
                               std::string_view(escaped).substr(0, cut));
        }
        return "text=" + escaped;
    }
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), PAYLOAD_LOG_LIMIT);
    std::string hex;
    hex.reserve(shown * 2);
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, so that the shift yields an index from 0 to 15: 0xff becomes "ff".
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xF]);
    }
    if (bytes.size() > PAYLOAD_LOG_LIMIT) {
        return fmt::format("hex(truncated {}/{})={}", PAYLOAD_LOG_LIMIT, bytes.size(), hex);
    }
    return "hex=" + hex;
}

// Names a WebSocket close code. Codes without a name fall into ranges: 1004 gives
// "Reserved(1004)", 3000 "Iana(3000)", 4000 "Library(4000)", and 999 or 5000 "Bad(...)".
std::string close_status_name(std::uint16_t code) {
    switch (code) {
        case 1000: return "Normal";
        case 1001: return "Away";
        case 1002: return "Protocol";
        case 1003: return "Unsupported";
        case 1005: return "Status";
        case 1006: return "Abnormal";
        case 1007: return "Invalid";
        case 1008: return "Policy";
        case 1009: return "Size";
        case 1010: return "Extension";
        case 1011: return "Error";
        case 1012: return "Restart";
        case 1013: return "Again";
        case 1015: return "Tls";
        default: break;
    }
    if (code == 1004 || code == 1014 || (code >= 1016 && code <= 2999)) {
        return fmt::format("Reserved({})", code);
    }
    if (code >= 3000 && code <= 3999) return fmt::format("Iana({})", code);
    if (code >= 4000 && code <= 4999) return fmt::format("Library({})", code);
    return fmt::format("Bad({})", code);
}

void set_terminal_active(bool active) {
    bool hide = false;
    if (active && ::isatty(STDERR_FILENO)) {
        // Only hide when standard error is the very terminal the screen is drawn on.
        struct stat err {}, out {};
        // Equal st_rdev values mean the same terminal device. If standard output is not a
        // terminal, there is nothing to compare and standard error is hidden. Redirected to a
        // file, standard error never reaches this test and stays on. Passing false shows it again.
        hide = ::fstat(STDERR_FILENO, &err) == 0 &&
               (!::isatty(STDOUT_FILENO) ||
                (::fstat(STDOUT_FILENO, &out) == 0 && out.st_rdev == err.st_rdev));
    }
    g_hide_stderr.store(hide, std::memory_order_relaxed);
}

}  // namespace kestrel
