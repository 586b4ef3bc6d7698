#pragma once

// The program run by a driver on a pseudo-terminal (pty_child.h) with a
// scratch home of its own, its diagnostics in a file there, and timed
// reports back to the driver over the pipe.

#include "pty_child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace kestrel::bench {

// What the program tells the driver: a kind of the driver's own, when, and
// a figure that goes with it.
struct Report {
    std::int64_t kind = 0;
    std::int64_t ns = 0;
    std::int64_t extra = 0;
};

inline void tell(int out, std::int64_t kind, std::int64_t ns, std::int64_t extra = 0) {
    const Report r{kind, ns, extra};
    (void)!::write(out, &r, sizeof r);
}

// The next report of `kind`; none once the program has said nothing for `timeout_ms`.
inline std::optional<Report> next_report(int from, std::int64_t kind, int timeout_ms = 30000) {
    pollfd p{from, POLLIN, 0};
    Report r;
    while (::poll(&p, 1, timeout_ms) == 1 && ::read(from, &r, sizeof r) == sizeof r) {
        if (r.kind == kind) return r;
    }
    return std::nullopt;
}

class ProgramRun {
public:
    // Forks `body(write end of the pipe)` onto a pseudo-terminal with HOME a
    // new scratch folder and standard error going to a file in it.
    template <typename Body>
    static std::optional<ProgramRun> start(const char* name, Body body) {
        std::string home = fmt::format("/tmp/{}-XXXXXX", name);
        if (!::mkdtemp(home.data())) return std::nullopt;
        auto child = fork_on_pty([&home, &body](int out) {
            ::setenv("HOME", home.c_str(), 1);
            const int diag = ::open((home + "/diag.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (diag >= 0) ::dup2(diag, STDERR_FILENO);
            return body(out);
        });
        if (!child) {
            std::filesystem::remove_all(home);
            return std::nullopt;
        }
        return ProgramRun(std::move(home), *child);
    }
    ProgramRun(ProgramRun&& other) noexcept : home_(std::move(other.home_)), child_(other.child_) { other.home_.clear(); }
    ProgramRun(const ProgramRun&) = delete;
    ~ProgramRun() {
        if (!home_.empty()) std::filesystem::remove_all(home_);
    }

    void key(const char* keys) { (void)!::write(child_.master, keys, std::char_traits<char>::length(keys)); }
    std::optional<Report> next(std::int64_t kind) { return next_report(child_.from_child, kind); }

    // Quits the program and waits for it; false, with its diagnostics on
    // standard error, when it failed or `ok` is false.
    bool finish(bool ok, std::string_view what) {
        key("q");
        if (child_.wait() && ok) return true;
        fmt::print(stderr, "{}: the program stopped reporting; its diagnostics:\n", what);
        std::ifstream diag(home_ + "/diag.log");
        std::cerr << diag.rdbuf();
        return false;
    }

private:
    ProgramRun(std::string home, PtyChild child) : home_(std::move(home)), child_(child) {}
    std::string home_;
    PtyChild child_;
};

}  // namespace kestrel::bench
