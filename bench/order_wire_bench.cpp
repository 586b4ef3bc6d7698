// From the hotkey to the order on the wire: the time from writing Shift+! (a
// limit buy at the ask) to the program's terminal until the simulator has
// read the order request, against DXtrade 40 ms away (every answer of the
// platform that much later) and against TWS. Beside it, in the same run and
// against the same platform, the DXtrade path before the connection kept
// ready: the buying-power pre-check waited for, then the order on a new
// connection; timed from the start of the pre-check.
//
//   order_wire_bench [ORDERS] [LATENCY_MS]   (default 100 orders a series, 40 ms)
#include "dxtrade/auth.h"
#include "dxtrade/dxtrade_broker.h"
#include "program_run.h"
#include "send_log.h"
#include "session/loop.h"
#include "sim_side.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

using namespace kestrel;
using bench::now_ns;
using bench::tell;

namespace {

// kAnchor comes with the latency itself as `ns`.
enum Kind : std::int64_t { kPositions = 1, kQuoted = 2, kArrived = 3, kAnchor = 4 };

int g_orders = 100;
int g_latency_ms = 40;

// Today's path before the kept connection, on a session of its own: the
// pre-check answered, then the order on a connection libcurl opens for it.
void run_anchor(int out, const std::string& base, std::atomic<std::int64_t>& arrived) {
    dxtrade::DxSession s;
    s.base_url = base;
    {
        std::lock_guard lock(s.jar->mutex);
        auto token = dxtrade::fetch_csrf_token(*s.agent, base, s.jar->cookies);
        if (!token || !dxtrade::login(*s.agent, base, "demo", "demo", s.jar->cookies)) return;
        s.csrf_token = *token;
    }
    const dxtrade::ApiSession api{s.agent.get(), s.base_url, s.csrf_token, s.tracking_id, s.jar.get()};
    for (int i = 0; i < g_orders; ++i) {
        const std::string payload =
            dxtrade::order_payload("DU111111", std::string("SMART"), "AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt,
                                   "DAY", std::nullopt, std::nullopt, dxtrade::request_id(s.tracking_id));
        arrived = 0;
        const std::int64_t started = now_ns();
        (void)dxtrade::api_request(api, "POST", base + "/api/prospectiveMetrics/orders/single", payload);
        (void)dxtrade::api_request(api, "POST", base + "/api/orders/single", payload, {.at_most_once = true});
        tell(out, kAnchor, arrived.load() - started);
    }
}

int child(int out, BrokerType type) {
    bench::SimSide sim;
    Config config;
    std::atomic<bool> anchoring{false};
    std::atomic<std::int64_t> arrived{0};
    std::atomic<int> orders{0};  // the program's
    const auto arrival = [&] {
        const std::int64_t at = now_ns();
        if (anchoring) {
            arrived = at;
        } else {
            tell(out, kArrived, at);
            ++orders;
        }
    };
    sim::TwsGatewayOptions tws;
    tws.on_place_order = [&](int) { arrival(); };
    sim::DxPlatformOptions dx;
    dx.latency_ms = g_latency_ms;
    dx.on_request = [&](std::string_view method, std::string_view path) {
        if (method == "POST" && path == "/api/orders/single") arrival();
    };
    if (!sim.start(type, config, tws, dx)) return 3;

    std::atomic<bool> stop{false};
    std::thread driver([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sim.tick();
        }
    });

    App app(config);
    bool positions = false, quoted = false;
    app.on_frame = [&](const App& a) {
        if (!positions && a.broker && !a.state.positions.empty()) {
            positions = true;
            tell(out, kPositions, now_ns());
        }
        if (quoted || !a.active_symbol) return;
        auto q = a.state.quotes.find(*a.active_symbol);
        if (q == a.state.quotes.end() || !q->second.ask) return;
        quoted = true;
        tell(out, kQuoted, now_ns());
    };
    // The old path goes once the program's orders are in, while it still runs.
    std::thread anchor;
    if (type == BrokerType::Dxtrade) {
        anchor = std::thread([&] {
            while (!stop && orders < g_orders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * g_latency_ms + 50));  // its last answer
            anchoring = true;
            if (!stop) run_anchor(out, sim.base_url, arrived);
        });
    }
    const bool ran = run(app).has_value();
    stop = true;
    driver.join();
    if (anchor.joinable()) anchor.join();
    return ran ? 0 : 1;
}

struct Series {
    std::vector<double> ms, anchor_ms;
};

std::optional<Series> measure(BrokerType type) {
    auto run = bench::ProgramRun::start("order-wire-bench", [type](int out) { return child(out, type); });
    if (!run) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Series s;
    run->key("c");
    bool ok = run->next(kPositions).has_value();
    if (ok) run->key("j");  // the first position's symbol becomes active
    ok = ok && run->next(kQuoted).has_value();
    // A moment for the kept connection, as a trader takes before the first key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; ok && i < g_orders; ++i) {
        const std::int64_t pressed = now_ns();
        run->key("!");
        auto arrived = run->next(kArrived);
        ok = arrived.has_value();
        if (ok) s.ms.push_back(static_cast<double>(arrived->ns - pressed) / 1e6);
        // Past the answer, so the next key is no bounce of this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * g_latency_ms + 50));
    }
    while (ok && type == BrokerType::Dxtrade && s.anchor_ms.size() < static_cast<std::size_t>(g_orders)) {
        auto a = run->next(kAnchor);
        ok = a.has_value();
        if (ok) s.anchor_ms.push_back(static_cast<double>(a->ns) / 1e6);
    }
    if (!run->finish(ok, type == BrokerType::Dxtrade ? "dxtrade" : "tws")) return std::nullopt;
    return s;
}

void report(std::string_view key, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    // Nearest rank: of 100 orders the 99th.
    const double p99 = ms[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1];
    fmt::print("{}: {} orders, median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", key, ms.size(), ms[ms.size() / 2],
               p99, ms.back());
    fmt::print("FIGURE {}_median_ms {:.4f}\n", key, ms[ms.size() / 2]);
    fmt::print("FIGURE {}_p99_ms {:.4f}\n", key, p99);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_orders = std::atoi(argv[1]);
    if (argc > 2) g_latency_ms = std::atoi(argv[2]);
    if (g_orders < 1 || g_latency_ms < 0) {
        fmt::print(stderr, "usage: {} [ORDERS] [LATENCY_MS]  (default 100 orders, 40 ms)\n", argv[0]);
        return 2;
    }
    ::setenv("TERM", "xterm", 1);
    ::signal(SIGPIPE, SIG_IGN);
    auto dx = measure(BrokerType::Dxtrade);
    if (!dx) return 1;
    report("order_wire_dxtrade", dx->ms);
    report("order_wire_dxtrade_anchor", dx->anchor_ms);
    const int latency = std::exchange(g_latency_ms, 0);
    auto tws = measure(BrokerType::Ibkr);
    g_latency_ms = latency;
    if (!tws) return 1;
    report("order_wire_tws", tws->ms);
    return 0;
}
