#pragma once

// Starts the real kestrel-sim binary for a test and finds its port from the
// "kestrel-sim: tws listening on 127.0.0.1:PORT" line on its standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrel::testing {

class SimProcess {
public:
    static std::string binary() { return std::string(KESTREL_BINARY_DIR) + "/sim/kestrel-sim"; }

    // Launches the simulator with `args` (port 0 unless given) and waits up
    // to `wait` for its listening line.
    static std::optional<SimProcess> start(std::vector<std::string> args = {},
                                           std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        bool has_port = false;
        for (const auto& a : args) has_port |= a == "--tws-port";
        if (!has_port) args.insert(args.begin(), {"--tws-port", "0"});
        return launch(std::move(args), "tws listening on 127.0.0.1:", wait);
    }

    // The DXtrade web platform alone; port() is its HTTP port.
    static std::optional<SimProcess> start_dxtrade(std::vector<std::string> args = {},
                                                   std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        args.insert(args.begin(), {"--no-tws", "--dx-port", "0"});
        return launch(std::move(args), "dxtrade listening on http://127.0.0.1:", wait);
    }

    // Both sides in one process: port() is the TWS API port, web_port() the
    // web side's, whose /_sim/ control paths act on both.
    static std::optional<SimProcess> start_with_web(std::vector<std::string> args = {},
                                                    std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        args.insert(args.begin(), {"--tws-port", "0", "--dx-port", "0"});
        return launch_all(std::move(args), {"tws listening on 127.0.0.1:", "dxtrade listening on http://127.0.0.1:"},
                          wait);
    }

    // Runs the simulator and waits for the line holding `marker` followed by the port.
    static std::optional<SimProcess> launch(std::vector<std::string> args, const std::string& marker,
                                            std::chrono::milliseconds wait) {
        return launch_all(std::move(args), {marker}, wait);
    }

    // The same for a line per marker, in any order; the first marker's port
    // is port(), the second's web_port().
    static std::optional<SimProcess> launch_all(std::vector<std::string> args, const std::vector<std::string>& markers,
                                                std::chrono::milliseconds wait) {
        args.insert(args.begin(), binary());

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The simulator dies with the test: a test that crashes must not
        // leave it running, holding the test runner's output pipe open.
        // (The signal follows the starting thread, so start it from one that
        // outlives it: the test's own.)
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            return std::nullopt;
        }
        SimProcess sim(pid, out[0]);
        std::vector<std::optional<int>> ports(markers.size());
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out[0], &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            for (std::size_t i = 0; i < markers.size(); ++i) {
                if (auto at = line.find(markers[i]); at != std::string::npos) {
                    ports[i] = std::stoi(line.substr(at + markers[i].size()));
                }
            }
            line.clear();
            if (std::all_of(ports.begin(), ports.end(), [](const auto& p) { return p.has_value(); })) {
                sim.port_ = *ports[0];
                if (ports.size() > 1) sim.web_port_ = *ports[1];
                return sim;
            }
        }
        return std::nullopt;  // the destructor stops the process
    }

    SimProcess(SimProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), port_(o.port_), web_port_(o.web_port_) {}
    SimProcess& operator=(SimProcess&& o) noexcept {
        if (this != &o) {
            stop(SIGTERM);
            if (out_ >= 0) ::close(out_);
            pid_ = std::exchange(o.pid_, -1);
            out_ = std::exchange(o.out_, -1);
            port_ = o.port_;
            web_port_ = o.web_port_;
        }
        return *this;
    }
    ~SimProcess() {
        stop(SIGTERM);
        if (out_ >= 0) ::close(out_);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int web_port() const { return web_port_; }
    std::string web_base() const { return "http://127.0.0.1:" + std::to_string(web_port_); }

    // Sends `signal` and reaps the process (SIGKILL after two seconds).
    // Returns the exit status, or -1 when it did not exit normally.
    int stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    SimProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int web_port_ = 0;
};

}  // namespace kestrel::testing
