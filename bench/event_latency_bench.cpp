// Event-to-screen latency: the time from a connector thread sending a quote
// to the end of the frame that shows it, through the real loop and terminal
// (on a pseudo-terminal), plainly and with a command (closing the position)
// held in the command worker the whole time. A small driver rather than a
// Google Benchmark case, since the loop owns its own timing.
#include "session/loop.h"
#include "pty_child.h"
#include "session/worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace kestrel;

namespace {

constexpr int kEvents = 200;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Just enough of a broker for the loop; every operation succeeds and does
// nothing, except that closing a position may never answer.
class QuietBroker final : public Broker {
public:
    explicit QuietBroker(bool stall_closes) : stall_closes_(stall_closes) {}

    BrokerResult<std::string> place_order(std::string_view, std::string_view, std::string_view, double,
                                          std::optional<double>, std::optional<double>, std::string_view,
                                          std::optional<std::string_view>,
                                          std::optional<std::string_view>) const override {
        return "ok";
    }
    BrokerResult<std::string> cancel_order(std::string_view, std::string_view) const override { return "ok"; }
    BrokerResult<std::string> close_position(std::string_view, std::string_view) const override {
        if (stall_closes_) std::this_thread::sleep_for(std::chrono::hours(1));
        return "ok";
    }
    BrokerResult<std::vector<DxTradeSuggest>> search_symbol(std::string_view) const override { return {}; }
    BrokerResult<Instrument> get_instrument_info(std::string_view) const override { return Instrument{}; }
    BrokerResult<void> switch_account(std::string_view) const override { return {}; }
    BrokerResult<void> subscribe_quotes(const std::vector<std::string>&) const override { return {}; }
    BrokerResult<void> subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) const override {
        return {};
    }
    BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>&,
                                                const std::vector<std::string>&) const override {
        return {};
    }
    BrokerResult<std::vector<Position>> get_positions() const override { return std::vector<Position>{}; }
    BrokerResult<std::vector<Order>> get_orders() const override { return std::vector<Order>{}; }
    std::string_view name() const override { return "dxtrade"; }
    BrokerResult<void> request_order_history(std::int64_t, std::int64_t) const override { return {}; }
    BrokerResult<void> issue_short_locate(std::string_view, std::int64_t) const override { return {}; }
    BrokerResult<void> accept_short_locate(std::string_view) const override { return {}; }
    BrokerResult<void> decline_short_locate(std::string_view) const override { return {}; }
    void disconnect() const override {}

private:
    bool stall_closes_;
};

std::atomic<std::int64_t> g_sent_at[kEvents + 1];

// Runs inside the pseudo-terminal: the real loop, a scripted connection whose
// thread sends one quote every 20 ms, and a frame hook that reports latencies on `out`.
int child(int out, bool stall_closes) {
    set_connector(BrokerType::Dxtrade, [stall_closes](const Config&) -> ConnectOutcome {
        TradingState state;
        Position p;
        p.symbol = "LAT";
        p.quantity = 1;
        state.positions = {p};
        return Connection{std::move(state), std::make_shared<QuietBroker>(stall_closes), [] {
                              auto [tx, rx] = make_event_channel();
                              std::thread([tx = std::move(tx)] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  for (int i = 1; i <= kEvents; ++i) {
                                      PriceQuote q;
                                      q.symbol = "LAT";
                                      q.bid = i;
                                      g_sent_at[i] = now_ns();
                                      if (!tx.send(broker_event::PriceUpdate{q})) return;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  }
                              }).detach();
                              return BrokerResult<EventReceiver>(std::move(rx));
                          }};
    });
    Config config;
    config.tui.refresh_ms = 1000;  // a slow poll: only the wake-up can make the latency small
    App app(config);
    int reported = 0;
    app.on_frame = [&](const App& a) {
        auto it = a.state.quotes.find("LAT");
        if (it == a.state.quotes.end() || !it->second.bid) return;
        const int shown = static_cast<int>(*it->second.bid);
        const std::int64_t t = now_ns();
        for (int i = reported + 1; i <= shown; ++i) {
            const std::int64_t lat = t - g_sent_at[i].load();
            (void)!::write(out, &lat, sizeof lat);
        }
        reported = std::max(reported, shown);
    };
    if (!run(app)) return 1;
    // Quitting gave up on the held close: it really was in flight throughout.
    return stall_closes && app.commands_in_flight == 0 ? 2 : 0;
}

// Latencies in milliseconds, sorted; empty when no frame was reported.
std::vector<double> measure(bool command_held) {
    auto child_run = bench::fork_on_pty([command_held](int out) { return child(out, command_held); });
    if (!child_run) return {};
    const int master = child_run->master;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(master, "c", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)!::write(master, "j", 1);  // select the position: its quote line is drawn
    if (command_held) (void)!::write(master, "x", 1);  // close it: the worker never gets an answer

    std::vector<double> ms;
    std::int64_t lat;
    while (ms.size() < static_cast<std::size_t>(kEvents) &&
           ::read(child_run->from_child, &lat, sizeof lat) == sizeof lat) {
        ms.push_back(static_cast<double>(lat) / 1e6);
    }
    (void)!::write(master, "q", 1);
    if (!child_run->wait()) return {};
    std::sort(ms.begin(), ms.end());
    return ms;
}

}  // namespace

int main() {
    ::setenv("TERM", "xterm", 1);
    for (const bool held : {false, true}) {
        const std::vector<double> ms = measure(held);
        if (ms.empty()) {
            fmt::print(stderr, "no frames reported\n");
            return 1;
        }
        auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
        fmt::print("event-to-screen latency over {} quotes (poll 1000 ms{}): median {:.2f} ms, p90 {:.2f} ms, "
                   "max {:.2f} ms\n",
                   ms.size(), held ? ", a close held in the command worker" : "", pct(0.5), pct(0.9), ms.back());
    }
    return 0;
}
