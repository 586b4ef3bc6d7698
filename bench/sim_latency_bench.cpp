// Event-to-screen latency over the real wire: the simulator (in this process,
// on 127.0.0.1) writes a message to its socket, the real connector reads and
// decodes it, the loop applies it and draws. Timed from just before the
// simulator's write to the end of the frame that shows it, for a TWS bid tick
// and a DXtrade quote of the active symbol, one series each, every event in a
// frame of its own. The program runs on a pseudo-terminal as in
// event_latency_bench. Each series is run several times over, each run a
// fresh program: the p99 figure is the worst run's, the p99.9 and the maximum
// are of all runs together.
//
//   sim_latency_bench [SPACING_MS] [RUNS]   (default 10 ms between two
//                                            events, 5 runs)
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
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kestrel;
using bench::now_ns;
using bench::SendLog;
using namespace std::string_view_literals;

namespace {

constexpr int kEvents = 1000;  // a run
// A message that never reaches the screen must not hang the run.
constexpr int kReadTimeoutMs = 30000;
// Marks "connected, positions listed" on the latency pipe.
constexpr std::int64_t kPositionsShown = -1;

int g_spacing_ms = 10;

// A TWS bid: its request id is the stream.
void record_tws(SendLog& log, std::string_view payload) {
    if (!log.armed()) return;
    if (auto bid = bench::tws_bid(payload)) log.record(std::string(bid->request), bid->price);
}

// A DXtrade text of "<length>|<json>" messages: each quote's symbol and date.
void record_dx(SendLog& log, std::string_view text) {
    if (!log.armed() || text.find("\"QUOTE\"") == std::string_view::npos) return;
    std::vector<std::pair<std::string, double>> quotes;
    while (!text.empty()) {
        const auto bar = text.find('|');
        std::size_t length = 0;
        if (bar == std::string_view::npos || std::from_chars(text.data(), text.data() + bar, length).ec != std::errc{})
            return;
        const auto message = nlohmann::json::parse(text.substr(bar + 1, length), nullptr, false);
        text.remove_prefix(std::min(text.size(), bar + 1 + length));
        if (!message.is_object() || message.value("type", "") != "QUOTE" || !message["body"].is_array()) continue;
        for (const auto& q : message["body"])
            if (q.contains("symbol") && q.contains("date")) quotes.emplace_back(q["symbol"], q["date"].get<double>());
    }
    for (const auto& [symbol, date] : quotes) log.record(symbol, date);
}

// The simulator's front end for one broker, on a book of its own.
struct Sim {
    sim::SimBook book{sim::BookOptions{{"DU111111", "DU222222"}}};
    std::optional<sim::TwsGateway> gateway;
    std::optional<sim::DxPlatform> platform;

    // Moves the quotes and sends them to whoever subscribed.
    void tick() {
        book.tick();
        if (gateway) gateway->publish_market_data();
        if (platform) platform->tick();
    }
};

// Runs inside the pseudo-terminal: the simulator, the real connector, the
// real loop, and a frame hook that reports latencies on `out`.
int child(int out, BrokerType type) {
    SendLog log;
    Sim sim;
    Config config;
    config.broker.broker_type = type;
    config.tui.refresh_ms = 1000;  // a slow poll: only the wake-up can make the latency small
    if (type == BrokerType::Ibkr) {
        sim::TwsGatewayOptions options;
        options.port = 0;
        options.on_send = [&log](std::string_view payload) { record_tws(log, payload); };
        auto port = sim.gateway.emplace(sim.book, options).start();
        if (!port) return 3;
        config.broker.gateway_address = fmt::format("127.0.0.1:{}", *port);
        set_connector(BrokerType::Ibkr, ibkr_connect);
    } else {
        sim::DxPlatformOptions options;
        options.on_stream_write = [&log](std::string_view text) { record_dx(log, text); };
        auto port = sim.platform.emplace(sim.book, options).start();
        if (!port) return 3;
        config.broker.base_url = fmt::format("http://127.0.0.1:{}", *port);
        // The login the platform expects, handed over in memory instead of through the keyring.
        auto store = std::make_shared<MemoryCredentialStore>();
        store->entries[{CREDENTIAL_SERVICE, "username"}] = options.user;
        store->entries[{CREDENTIAL_SERVICE, "password"}] = options.password;
        set_credential_store(store);
        set_connector(BrokerType::Dxtrade, dxtrade::dxtrade_connect);
    }

    std::atomic<bool> quoting{false}, stop{false};
    std::thread driver([&] {
        while (!quoting && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the subscription's first answers settle
        log.arm();
        while (!stop) {
            sim.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(g_spacing_ms));
        }
    });

    App app(config);
    bool positions_told = false;
    app.on_frame = [&](const App& a) {
        const std::int64_t at = now_ns();
        if (!positions_told && !a.state.positions.empty()) {
            positions_told = true;
            (void)!::write(out, &kPositionsShown, sizeof kPositionsShown);
        }
        if (!a.active_symbol) return;
        auto it = a.state.quotes.find(*a.active_symbol);
        if (it == a.state.quotes.end()) return;
        const PriceQuote& q = it->second;
        const std::optional<double> value =
            type == BrokerType::Ibkr ? q.bid : q.timestamp.transform([](std::int64_t t) { return static_cast<double>(t); });
        if (!value) return;
        quoting = true;
        const auto stream = type == BrokerType::Dxtrade ? a.active_symbol : std::nullopt;
        std::vector<std::int64_t> lat;
        log.shown(*value, at, stream, lat);
        if (!lat.empty()) (void)!::write(out, lat.data(), lat.size() * sizeof lat[0]);
    };
    const bool ran = run(app).has_value();
    stop = true;
    driver.join();
    return ran ? 0 : 1;
}

// Latencies in milliseconds, sorted; empty when the run failed.
std::vector<double> measure(BrokerType type) {
    // A scratch home: the journal and the diagnostics go there.
    char home[] = "/tmp/sim-latency-XXXXXX";
    if (!::mkdtemp(home)) return {};
    struct Cleanup {
        const char* dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    auto child_run = bench::fork_on_pty([&home, type](int out) {
        // Diagnostics (the DXtrade wire trace among them) go to a file, as they would in use.
        ::setenv("HOME", home, 1);
        const int diag = ::open(fmt::format("{}/diag.log", home).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (diag >= 0) ::dup2(diag, STDERR_FILENO);
        return child(out, type);
    });
    if (!child_run) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(child_run->master, "c", 1);

    std::vector<double> ms;
    std::int64_t lat;
    pollfd p{child_run->from_child, POLLIN, 0};
    while (ms.size() < static_cast<std::size_t>(kEvents) && ::poll(&p, 1, kReadTimeoutMs) == 1 &&
           ::read(child_run->from_child, &lat, sizeof lat) == sizeof lat) {
        if (lat == kPositionsShown) {
            (void)!::write(child_run->master, "j", 1);  // select the first position: its symbol becomes active
            continue;
        }
        ms.push_back(static_cast<double>(lat) / 1e6);
    }
    (void)!::write(child_run->master, "q", 1);
    if (!child_run->wait()) return {};
    if (ms.size() < static_cast<std::size_t>(kEvents)) {
        fmt::print(stderr, "only {} of {} events reached the screen; the program's diagnostics:\n", ms.size(), kEvents);
        std::ifstream diag(fmt::format("{}/diag.log", home));
        std::cerr << diag.rdbuf();
        return {};
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    if (argc > 1) g_spacing_ms = std::atoi(argv[1]);
    if (argc > 2) runs = std::atoi(argv[2]);
    if (g_spacing_ms < 1 || runs < 1) {
        fmt::print(stderr, "usage: {} [SPACING_MS] [RUNS]  (milliseconds between events, default 10; runs, default 5)\n",
                   argv[0]);
        return 2;
    }
    ::setenv("TERM", "xterm", 1);
    ::signal(SIGPIPE, SIG_IGN);
    const std::pair<BrokerType, const char*> series[] = {{BrokerType::Ibkr, "tws"}, {BrokerType::Dxtrade, "dxtrade"}};
    for (const auto& [type, key] : series) {
        std::vector<double> all, p99s;
        for (int run = 0; run < runs; ++run) {
            const std::vector<double> ms = measure(type);
            if (ms.empty()) return 1;
            const double p99 = ms[static_cast<std::size_t>(0.99 * ms.size())];
            fmt::print("{} run {}: {} events {} ms apart (simulator write to frame end): median {:.3f} ms, "
                       "p99 {:.3f} ms, max {:.3f} ms\n",
                       key, run + 1, ms.size(), g_spacing_ms, ms[ms.size() / 2], p99, ms.back());
            std::fflush(stdout);
            p99s.push_back(p99);
            all.insert(all.end(), ms.begin(), ms.end());
        }
        std::sort(all.begin(), all.end());
        auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
        const double worst_p99 = *std::max_element(p99s.begin(), p99s.end());
        fmt::print("{} over {} runs: median {:.3f} ms, p99 of each run {:.3f} ms, p99.9 {:.3f} ms, max {:.3f} ms\n", key,
                   runs, pct(0.5), fmt::join(p99s, " / "), pct(0.999), all.back());
        fmt::print("FIGURE event_to_screen_{}_median_ms {:.4f}\n", key, pct(0.5));
        fmt::print("FIGURE event_to_screen_{}_p99_ms {:.4f}\n", key, worst_p99);
        fmt::print("FIGURE event_to_screen_{}_p999_ms {:.4f}\n", key, pct(0.999));
        fmt::print("FIGURE event_to_screen_{}_max_ms {:.4f}\n", key, all.back());
        std::fflush(stdout);
    }
    return 0;
}
