// Cost per event under a busy feed. The program (its loop, the real TWS or
// DXtrade connector over a socket, the terminal backend) runs in a child
// process on a 200x60 pseudo-terminal, logged in to the simulator in this
// process with a book of 500 orders and 200 positions; the trader has walked
// down the first N positions (each symbol quoted) and opened the market panel
// (depth and prints of the last), with a watchlist of 100 of the positions'
// symbols beside the other tables. The simulator then sends R market data
// messages a second, each a change, in turn over the subscriptions (TWS: per
// quoted symbol its bid, ask and last, a depth row, a print; DXtrade: per
// quoted symbol a quote, a ladder, a print). For each rate: the program's
// processor time (every thread, % of one core), its frames a second, and
// event-to-screen latency of the quoted symbols' bids (simulator write to the
// end of the frame that shows it). VmRSS is read connected and idle, and
// after the last rate. One side, then the other.
//
//   load_bench [SECONDS] [SYMBOLS]   (default 10 s a rate, 30 s for the
//                                     last; 10 quoted symbols)
#include "credentials.h"
#include "dx_platform.h"
#include "dxtrade/connect.h"
#include "ibkr/ibkr_broker.h"
#include "session/loop.h"
#include "pty_child.h"
#include "send_log.h"
#include "tws_gateway.h"
#include "session/worker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrel;
using bench::now_ns;
using bench::SendLog;
using namespace std::string_view_literals;

namespace {

constexpr int kRates[] = {100, 1000, 10000};
constexpr int kOrders = 500, kPositions = 200;
// The watchlist: the large book's first positions, so each is quoted (TWS's
// 100 lines go to the positions first).
constexpr int kWatched = 100;
// Besides the large book each side lists the first account's two seed
// orders and its seed positions: three on TWS, four on DXtrade (which lists
// a flat one too).
constexpr int kSeedOrders = 2;
int seed_positions(BrokerType type) { return type == BrokerType::Ibkr ? 3 : 4; }

// What the child tells the driver, one record at a time.
struct Record {
    enum Kind : std::int32_t { Frame, Bid, PositionsShown } kind = Frame;
    std::int64_t at = 0;  // CLOCK_MONOTONIC, the same clock in both processes
    double bid = 0;
    char symbol[16] = {};
};

// A DXtrade QUOTE message's bid.
std::optional<double> dx_bid_of(std::string_view message) {
    if (message.find("\"QUOTE\"") == std::string_view::npos) return std::nullopt;
    const auto at = message.find("\"bid\":");
    if (at == std::string_view::npos) return std::nullopt;
    message.remove_prefix(at + 6);
    double price = 0;
    if (std::from_chars(message.data(), message.data() + message.size(), price).ec != std::errc{}) return std::nullopt;
    return price;
}

// The program, in the child: reads the simulator's port, connects when told
// (the `c` key), and reports every frame with the bids it shows.
int child(int out, int port_in, BrokerType type) {
    int port = 0;
    if (::read(port_in, &port, sizeof port) != sizeof port) return 3;
    Config config;
    config.broker.broker_type = type;
    if (type == BrokerType::Ibkr) {
        config.broker.gateway_address = fmt::format("127.0.0.1:{}", port);
        set_connector(BrokerType::Ibkr, ibkr_connect);
    } else {
        config.broker.base_url = fmt::format("http://127.0.0.1:{}", port);
        // The platform's login, handed over in memory instead of through the keyring.
        const sim::DxPlatformOptions platform;
        auto store = std::make_shared<MemoryCredentialStore>();
        store->entries[{CREDENTIAL_SERVICE, "username"}] = platform.user;
        store->entries[{CREDENTIAL_SERVICE, "password"}] = platform.password;
        set_credential_store(store);
        set_connector(BrokerType::Dxtrade, dxtrade::dxtrade_connect);
    }
    for (int i = 1; i <= kWatched; ++i) config.watchlist.symbols.push_back(fmt::format("X{:03}", i));
    App app(config);
    bool positions_told = false;
    std::vector<Record> records;
    app.on_frame = [&](const App& a) {
        const std::int64_t at = now_ns();
        records.clear();
        records.push_back({Record::Frame, at, 0, {}});
        if (!positions_told && static_cast<int>(a.state.positions.size()) >= kPositions) {
            positions_told = true;
            records.push_back({Record::PositionsShown, at, 0, {}});
        }
        for (const auto& [symbol, q] : a.state.quotes) {
            if (!q.bid || symbol.size() >= sizeof Record{}.symbol) continue;
            Record r{Record::Bid, at, *q.bid, {}};
            std::memcpy(r.symbol, symbol.data(), symbol.size());
            records.push_back(r);
        }
        (void)!::write(out, records.data(), records.size() * sizeof(Record));
    };
    return run(app).has_value() ? 0 : 1;
}

struct Phase {
    std::vector<std::int64_t> latencies;
    std::uint64_t frames = 0;
};

// Processor time of every thread of `pid`, in nanoseconds, from the
// scheduler's own count: the clock-tick figures of /proc/PID/stat charge a
// whole tick to whoever runs when it strikes, and a loop woken by timers
// runs just then (they made a 3 % load look like 40 %).
std::int64_t cpu_ns(pid_t pid) {
    std::int64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream stat(task.path() / "schedstat");
        std::int64_t on_cpu = 0;
        if (stat >> on_cpu) total += on_cpu;
    }
    return total;
}

double rss_mb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return -1;
}

double percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]) / 1e6;
}

// The simulator's front end for one side, on the book.
struct Sim {
    sim::SimBook& book;
    std::optional<sim::TwsGateway> gateway;
    std::optional<sim::DxPlatform> platform;

    void publish(std::size_t n) {
        if (gateway) gateway->publish_market_events(n);
        if (platform) platform->publish_market_events(n);
    }
    void publish_pnl() {
        if (gateway) gateway->publish_pnl();
    }
    void stop() {
        if (gateway) gateway->stop();
        if (platform) platform->stop();
    }
};

int measure_side(BrokerType type, const char* key, int seconds, int symbols) {
    char home[] = "/tmp/load-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    struct Cleanup {
        const char* dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return 1;
    // Forked before the simulator starts a thread.
    auto program = bench::fork_on_pty(
        [&](int out) {
            ::close(port_pipe[1]);
            ::setenv("HOME", home, 1);
            const int diag = ::open(fmt::format("{}/diag.log", home).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (diag >= 0) ::dup2(diag, STDERR_FILENO);
            return child(out, port_pipe[0], type);
        },
        200, 60);
    if (!program) return 1;
    ::close(port_pipe[0]);

    SendLog log;  // armed while a rate is measured
    sim::SimBook book{sim::BookOptions{.accounts = {"DU111111"},
                                       .book_positions = kPositions - seed_positions(type),
                                       .book_orders = kOrders - kSeedOrders}};
    Sim sim{book, {}, {}};
    std::expected<int, std::string> port;
    if (type == BrokerType::Ibkr) {
        sim::TwsGatewayOptions options;
        options.port = 0;
        options.on_market_send = [&](const std::string& symbol, std::string_view payload) {
            if (auto bid = bench::tws_bid(payload)) log.record(symbol, bid->price);
        };
        port = sim.gateway.emplace(book, options).start();
    } else {
        sim::DxPlatformOptions options;
        options.on_market_send = [&](const std::string& symbol, std::string_view message) {
            if (auto bid = dx_bid_of(message)) log.record(symbol, *bid);
        };
        port = sim.platform.emplace(book, options).start();
    }
    if (!port) {
        fmt::print(stderr, "{}\n", port.error());
        return 1;
    }
    (void)!::write(port_pipe[1], &*port, sizeof *port);

    // The child's reports, read as they come so it never waits on the pipe.
    std::mutex phase_mu;
    Phase phase;
    std::atomic<bool> positions_shown{false};
    std::thread reader([&] {
        Record r;
        std::vector<std::int64_t> lat;
        while (::read(program->from_child, &r, sizeof r) == sizeof r) {
            if (r.kind == Record::PositionsShown) positions_shown = true;
            if (!log.armed()) continue;
            if (r.kind == Record::Frame) {
                std::lock_guard lock(phase_mu);
                ++phase.frames;
            } else if (r.kind == Record::Bid) {
                lat.clear();
                log.shown(r.bid, r.at, std::string(r.symbol), lat);
                std::lock_guard lock(phase_mu);
                phase.latencies.insert(phase.latencies.end(), lat.begin(), lat.end());
            }
        }
    });
    auto stop_program = [&] {
        (void)!::write(program->master, "q", 1);
        const bool ok = program->wait();
        reader.join();
        sim.stop();
        return ok;
    };
    auto fail = [&](const std::string& why) {
        fmt::print(stderr, "{}; the program's diagnostics:\n", why);
        stop_program();
        std::ifstream diag(fmt::format("{}/diag.log", home));
        std::cerr << diag.rdbuf();
        return 1;
    };

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(program->master, "c", 1);
    for (int i = 0; i < 400 && !positions_shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!positions_shown) return fail("the positions never showed");
    // Down the positions: each selected symbol is quoted; the last one's depth and prints follow the panel.
    for (int i = 0; i < symbols; ++i) {
        (void)!::write(program->master, "j", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    (void)!::write(program->master, "m", 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle_rss = rss_mb(program->pid);

    fmt::print("{}: load over {} quoted symbols, the market panel open, {} orders and {} positions, 200x60\n", key,
               symbols, kOrders, kPositions);
    std::map<int, double> cpu;
    for (const int rate : kRates) {
        const int run_s = rate == kRates[std::size(kRates) - 1] ? std::max(seconds, 30) : seconds;
        {
            std::lock_guard lock(phase_mu);
            phase = {};
        }
        log.arm();
        const std::int64_t t0 = now_ns();
        const std::int64_t c0 = cpu_ns(program->pid);
        std::uint64_t sent = 0;
        std::int64_t next_pnl = t0;
        timespec wake{};
        ::clock_gettime(CLOCK_MONOTONIC, &wake);
        for (;;) {
            // A millisecond's share at a time, on an absolute clock so the rate holds.
            wake.tv_nsec += 1'000'000;
            if (wake.tv_nsec >= 1'000'000'000) {
                wake.tv_nsec -= 1'000'000'000;
                ++wake.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            const std::int64_t now = now_ns();
            if (now - t0 >= static_cast<std::int64_t>(run_s) * 1'000'000'000) break;
            const auto due = static_cast<std::uint64_t>(static_cast<double>(now - t0) * rate / 1e9);
            sim.publish(due - sent);
            sent = due;
            if (now >= next_pnl) {
                sim.publish_pnl();
                next_pnl = now + 1'000'000'000;
            }
        }
        const std::int64_t c1 = cpu_ns(program->pid);
        const std::int64_t t1 = now_ns();
        // What is still on its way reaches the screen before the figures are taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        log.arm(false);
        Phase done;
        {
            std::lock_guard lock(phase_mu);
            done = std::move(phase);
            phase = {};
        }
        const double secs = static_cast<double>(t1 - t0) / 1e9;
        const double cpu_percent = 100.0 * static_cast<double>(c1 - c0) / 1e9 / secs;
        cpu[rate] = cpu_percent;
        const double fps = static_cast<double>(done.frames) / secs;
        if (done.latencies.empty()) return fail(fmt::format("no bid reached the screen at {} events a second", rate));
        const double p50 = percentile(done.latencies, 0.5), p99 = percentile(done.latencies, 0.99);
        // The last third against the whole: a backlog that grows shows as a later tail.
        const std::vector<std::int64_t> last_third(done.latencies.end() - static_cast<std::ptrdiff_t>(done.latencies.size() / 3),
                                                   done.latencies.end());
        fmt::print("{}: {:>6} events/s for {} s ({} sent): CPU {:.2f} % of a core, {:.1f} frames/s, event-to-screen "
                   "p50 {:.3f} ms, p99 {:.3f} ms (last third {:.3f} ms), max {:.3f} ms over {} bids\n",
                   key, rate, run_s, sent, cpu_percent, fps, p50, p99, percentile(last_third, 0.99),
                   percentile(done.latencies, 1.0), done.latencies.size());
        fmt::print("FIGURE load_{}_{}_cpu_percent {:.3f}\n", key, rate, cpu_percent);
        fmt::print("FIGURE load_{}_{}_fps {:.2f}\n", key, rate, fps);
        fmt::print("FIGURE load_{}_{}_p50_ms {:.4f}\n", key, rate, p50);
        fmt::print("FIGURE load_{}_{}_p99_ms {:.4f}\n", key, rate, p99);
        fmt::print("FIGURE load_{}_{}_p99_last_third_ms {:.4f}\n", key, rate, percentile(last_third, 0.99));
        std::fflush(stdout);
    }
    const double after_rss = rss_mb(program->pid);
    fmt::print("{}: VmRSS connected and idle {:.2f} MB, after the last rate {:.2f} MB\n", key, idle_rss, after_rss);
    fmt::print("FIGURE load_{}_idle_rss_mb {:.2f}\n", key, idle_rss);
    fmt::print("FIGURE load_{}_loaded_rss_mb {:.2f}\n", key, after_rss);
    fmt::print("FIGURE load_{}_rss_growth_mb {:.2f}\n", key, after_rss - idle_rss);
    fmt::print("FIGURE load_{}_cpu_growth {:.2f}\n", key, cpu[kRates[2]] / std::max(cpu[kRates[0]], 1e-9));
    std::fflush(stdout);
    return stop_program() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int symbols = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string only = argc > 3 ? argv[3] : "";
    if (seconds < 1 || symbols < 1 || symbols > kPositions || (only != "" && only != "tws" && only != "dxtrade")) {
        fmt::print(stderr,
                   "usage: {} [SECONDS] [SYMBOLS] [tws|dxtrade]  (seconds a rate, default 10; quoted symbols, "
                   "default 10; both sides unless one is named)\n",
                   argv[0]);
        return 2;
    }
    ::setenv("TERM", "xterm", 1);
    ::signal(SIGPIPE, SIG_IGN);
    const std::pair<BrokerType, const char*> sides[] = {{BrokerType::Ibkr, "tws"}, {BrokerType::Dxtrade, "dxtrade"}};
    for (const auto& [type, key] : sides)
        if ((only.empty() || only == key) && measure_side(type, key, seconds, symbols) != 0) return 1;
    return 0;
}
