#pragma once

// A part of a latency driver run in a child process on a pseudo-terminal
// (120×40 unless told), as the program runs in a terminal, with a pipe back
// to the driver.

#include <fmt/format.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace kestrel::bench {

struct PtyChild {
    pid_t pid = -1;
    int master = -1;  // keys go in here
    int from_child = -1;

    // Waits for the child; false, said on standard error, unless it ended with status 0.
    bool wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(from_child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        fmt::print(stderr, "the program ended with status {}\n", status);
        return false;
    }
};

// Forks; the child runs `body(write end of the pipe)` and exits with what it returns.
// The terminal's output is drained so the child never blocks on a full pty.
template <typename Body>
std::optional<PtyChild> fork_on_pty(Body body, unsigned short columns = 120, unsigned short rows = 40) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return std::nullopt;
    int master = -1;
    winsize ws{rows, columns, 0, 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(pipefd[0]);
        std::_Exit(body(pipefd[1]));
    }
    ::close(pipefd[1]);
    std::thread([master] {
        char buf[65536];
        while (::read(master, buf, sizeof buf) > 0) {
        }
    }).detach();
    return PtyChild{pid, master, pipefd[0]};
}

}  // namespace kestrel::bench
