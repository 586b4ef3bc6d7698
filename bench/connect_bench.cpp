// How long the trader waits for a connection: from the `c` key to the end of
// the first frame that shows the account's figures, positions and orders,
// against the simulator over real sockets, for TWS, DXtrade, and DXtrade 40 ms
// away (every answer and stream message of the platform that much later).
// Then the same after a dropped line: from the first frame that shows the
// loss to that frame of the reconnected session, less the first second of
// the reconnect's backoff; and, apart, from the drop to the frame that shows it.
// The program runs on a pseudo-terminal as in sim_latency_bench, the
// simulator in the same process as it.
//
//   connect_bench [CONNECTS] [RECONNECTS]   (default 20 each)
#include "program_run.h"
#include "send_log.h"
#include "session/loop.h"
#include "sim_side.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

using namespace kestrel;
using bench::now_ns;
using bench::tell;

namespace {

// What the program tells the driver, with the time it happened.
// kReconnected comes with the reconnect's time as `ns` and, as `extra`, the
// time from the drop to the loss on screen.
enum Kind : std::int64_t { kShown = 1, kGone = 2, kReconnected = 3 };

int g_connects = 20;
int g_reconnects = 20;

struct Series {
    const char* key;
    BrokerType type;
    int latency_ms;
};

// Runs inside the pseudo-terminal: the simulator, the real connector and loop.
int child(int out, const Series& series) {
    bench::SimSide sim;
    Config config;
    sim::DxPlatformOptions dx;
    dx.latency_ms = series.latency_ms;
    if (!sim.start(series.type, config, {}, dx)) return 3;

    std::atomic<int> shown{0};
    std::atomic<std::int64_t> shown_at{0}, lost_at{0};
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        // Once the driver's connects are done and it has connected once more,
        // the line is dropped under the connected program, again and again.
        int reconnects = 0;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            sim.tick();
            if (reconnects == g_reconnects || shown.load() != g_connects + 1 + reconnects) continue;
            const int before = shown.load();
            const std::int64_t dropped_at = now_ns();
            sim.drop();
            while (!stop && shown.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            tell(out, kReconnected, shown_at.load() - lost_at.load() - 1'000'000'000, lost_at.load() - dropped_at);
            ++reconnects;
        }
    });

    App app(config);
    std::optional<std::uint64_t> shown_for, gone_for, lost_for;
    app.on_frame = [&](const App& a) {
        const std::int64_t at = now_ns();
        if (a.reconnect && lost_for != a.connection) {
            lost_for = a.connection;
            lost_at = at;
        }
        const bool full = a.broker && a.state.metrics && !a.state.positions.empty() && !a.state.orders.empty();
        if (full && shown_for != a.connection) {
            shown_for = a.connection;
            shown_at = at;
            ++shown;
            tell(out, kShown, at);
        } else if (shown_for && shown_for != a.connection && gone_for != a.connection && !a.broker && !a.connecting &&
                   !a.reconnect) {
            gone_for = a.connection;
            tell(out, kGone, at);
        }
    };
    const bool ran = run(app).has_value();
    stop = true;
    driver.join();
    return ran ? 0 : 1;
}

struct Times {
    std::vector<double> connect_ms, reconnect_ms, noticed_ms;
};

std::optional<Times> measure(const Series& series) {
    auto run = bench::ProgramRun::start("connect-bench", [&series](int out) { return child(out, series); });
    if (!run) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Times t;
    bool ok = true;
    for (int i = 0; ok && i <= g_connects; ++i) {
        const std::int64_t pressed = now_ns();
        run->key("c");
        auto shown = run->next(kShown);
        ok = shown.has_value();
        if (!ok || i == g_connects) break;  // the last connect stays, for the drops
        t.connect_ms.push_back(static_cast<double>(shown->ns - pressed) / 1e6);
        run->key("d");
        ok = run->next(kGone).has_value();
    }
    while (ok && t.reconnect_ms.size() < static_cast<std::size_t>(g_reconnects)) {
        auto back = run->next(kReconnected);
        ok = back.has_value();
        if (!ok) break;
        t.reconnect_ms.push_back(static_cast<double>(back->ns) / 1e6);
        t.noticed_ms.push_back(static_cast<double>(back->extra) / 1e6);
    }
    if (!run->finish(ok, series.key)) return std::nullopt;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_connects = std::atoi(argv[1]);
    if (argc > 2) g_reconnects = std::atoi(argv[2]);
    if (g_connects < 1 || g_reconnects < 1) {
        fmt::print(stderr, "usage: {} [CONNECTS] [RECONNECTS]  (default 20 each)\n", argv[0]);
        return 2;
    }
    ::setenv("TERM", "xterm", 1);
    ::signal(SIGPIPE, SIG_IGN);
    const Series all[] = {{"tws", BrokerType::Ibkr, 0},
                          {"dxtrade", BrokerType::Dxtrade, 0},
                          {"dxtrade_40ms", BrokerType::Dxtrade, 40}};
    for (const Series& s : all) {
        auto t = measure(s);
        if (!t) return 1;
        for (const auto& [what, ms] : {std::pair{"connect", t->connect_ms}, std::pair{"reconnect", t->reconnect_ms},
                                       std::pair{"drop_noticed", t->noticed_ms}}) {
            fmt::print("{} {}: {} times, median {:.1f} ms, min {:.1f} ms, max {:.1f} ms\n", s.key, what, ms.size(),
                       median(ms), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
            fmt::print("FIGURE {}_{}_median_ms {:.3f}\n", what, s.key, median(ms));
        }
        std::fflush(stdout);
    }
    return 0;
}
