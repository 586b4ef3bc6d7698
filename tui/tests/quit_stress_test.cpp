// Quitting at any moment ends the program cleanly: the real kestrel-tui on a
// pseudo-terminal against kestrel-sim, with q pressed at random moments of a
// connect, of an order in flight or stalled by the simulator, of an open
// market panel. Every round must end with status 0, the terminal given back
// and nothing on standard error from a sanitizer. Built with sanitizers it
// runs 50 rounds a side (KESTREL_QUIT_ROUNDS sets another number).

#include "../../tws/tests/sim_process.h"
#include "sanitizers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestrel::testing::SimProcess;
namespace fs = std::filesystem;

#if defined(KESTREL_UNDER_ASAN) || defined(KESTREL_UNDER_TSAN)
constexpr int kDefaultRounds = 50;
#else
constexpr int kDefaultRounds = 8;
#endif
// Rounds run side by side: most of a round is waiting.
constexpr int kParallel = 3;

int rounds() {
    if (const char* n = std::getenv("KESTREL_QUIT_ROUNDS")) return std::max(1, std::atoi(n));
    return kDefaultRounds;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One key plan: what is pressed after c, and the waits between.
struct Plan {
    std::chrono::milliseconds after_connect;
    bool select_and_buy;  // j then the buy hotkey: an order in flight
    bool market_panel;
    std::chrono::milliseconds before_quit;
};

struct Outcome {
    std::string failure;  // empty when the round was clean
};

class QuitStress : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = fs::temp_directory_path() / fmt::format("kestrel-quit-{}-{}", ::getpid(),
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        fs::create_directories(work_ / "home");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    void write_config(const std::string& broker_lines) {
        std::ofstream out(work_ / "config.toml");
        out << broker_lines << "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n";
    }

    // Runs the program once on a pseudo-terminal, following `plan`.
    Outcome round(int n, const Plan& plan) {
        const fs::path err = work_ / fmt::format("stderr-{}", n);
        const std::string program = std::string(KESTREL_BINARY_DIR) + "/tui/kestrel-tui";
        const std::string config = (work_ / "config.toml").string();
        const std::string home = (work_ / "home").string();
        int master = -1;
        winsize ws{40, 120, 0, 0};
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) return {"forkpty failed"};
        if (pid == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("TERM", "xterm-256color", 1);
            ::setenv("LANG", "C.UTF-8", 1);
            ::execl(program.c_str(), program.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        std::string screen;
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                const ssize_t got = ::read(master, buf, sizeof buf);
                if (got <= 0) break;
                screen.append(buf, static_cast<std::size_t>(got));
            }
        });
        const auto press = [&](std::string_view keys) { (void)::write(master, keys.data(), keys.size()); };
        std::this_thread::sleep_for(150ms);  // the terminal is set up
        press("c");
        std::this_thread::sleep_for(plan.after_connect);
        if (plan.select_and_buy) {
            press("j");
            std::this_thread::sleep_for(100ms);
            press("!");
        }
        if (plan.market_panel) press("m");
        std::this_thread::sleep_for(plan.before_quit);
        press("q");

        int status = 0;
        bool exited = false;
        for (int i = 0; i < 600 && !exited; ++i) {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(50ms);
        }
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        reader.join();  // the program's end closed the terminal's other side
        termios after{};
        const bool have_modes = ::tcgetattr(master, &after) == 0;
        ::close(master);

        const std::string errors = read_file(err);
        if (!exited) return {"did not exit within 30 s after q"};
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const std::string tail = errors.size() > 3000 ? errors.substr(errors.size() - 3000) : errors;
            return {fmt::format("ended with status {}; the end of standard error:\n{}", status, tail)};
        }
        for (const char* report : {"Sanitizer", "runtime error:", "terminate called", "Segmentation"}) {
            if (errors.find(report) != std::string::npos) return {fmt::format("{} on standard error:\n{}", report, errors)};
        }
        // The terminal is given back: the alternate screen left after it was
        // last entered, and line editing and echo on again.
        const auto entered = screen.rfind("\x1b[?1049h");
        if (entered == std::string::npos) return {"the program never took the screen"};
        if (screen.find("\x1b[?1049l", entered) == std::string::npos) return {"the alternate screen was not left"};
        if (have_modes && (!(after.c_lflag & ICANON) || !(after.c_lflag & ECHO))) return {"line editing and echo not restored"};
        return {};
    }

    // Runs `rounds()` rounds, kParallel at a time, each with a plan drawn from
    // `draw`; reports every unclean one.
    template <typename Draw>
    void run_rounds(Draw draw) {
        std::mt19937 rng(std::random_device{}());
        std::vector<Plan> plans;
        for (int i = 0; i < rounds(); ++i) plans.push_back(draw(rng));
        std::atomic<int> next{0};
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> workers;
        for (int w = 0; w < kParallel; ++w) {
            workers.emplace_back([&] {
                for (int i = next++; i < static_cast<int>(plans.size()); i = next++) {
                    Outcome o = round(i, plans[i]);
                    if (o.failure.empty()) continue;
                    const Plan& p = plans[i];
                    std::lock_guard lock(mu);
                    failures.push_back(fmt::format("round {} (c, {} ms{}{}, {} ms, q): {}", i, p.after_connect.count(),
                                                   p.select_and_buy ? ", j !" : "", p.market_panel ? ", m" : "",
                                                   p.before_quit.count(), o.failure));
                }
            });
        }
        for (auto& w : workers) w.join();
        for (const auto& f : failures) ADD_FAILURE() << f;
        std::printf("%d rounds, %zu unclean\n", rounds(), failures.size());
    }

    fs::path work_;
};

// Moments that matter: before the connect is through, and after it with an
// order on its way (the simulator stalls each order answer) or the market
// panel open.
Plan draw_plan(std::mt19937& rng, int connect_ms) {
    std::uniform_int_distribution<int> early(0, connect_ms), late(connect_ms, connect_ms + 1500), quick(0, 400);
    std::bernoulli_distribution coin(0.5);
    const bool connected = coin(rng);
    return Plan{std::chrono::milliseconds(connected ? late(rng) : early(rng)), connected && coin(rng), coin(rng),
                std::chrono::milliseconds(quick(rng))};
}

TEST_F(QuitStress, Ibkr) {
    auto sim = SimProcess::start({"--tick-ms", "100", "--fault-stall-orders-ms", "600"});
    ASSERT_TRUE(sim) << "kestrel-sim did not start";
    write_config(fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"{}\"\n", sim->address()));
    run_rounds([](std::mt19937& rng) { return draw_plan(rng, 500); });
}

TEST_F(QuitStress, DxTrade) {
    if (!std::getenv("KESTREL_KEYRING_TEST")) GTEST_SKIP() << "needs scripts/with-keyring";
    auto sim = SimProcess::start_dxtrade({"--tick-ms", "100", "--fault-stall-orders-ms", "600"});
    ASSERT_TRUE(sim) << "kestrel-sim did not start";
    ASSERT_EQ(std::system("printf demo | secret-tool store --label=u service kestrel account username && "
                          "printf demo | secret-tool store --label=p service kestrel account password"),
              0);
    write_config(fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:{}/\"\n", sim->port()));
    // A DXtrade connect takes about five seconds (login, snapshot, the move to the account).
    run_rounds([](std::mt19937& rng) { return draw_plan(rng, 5500); });
}

}  // namespace
