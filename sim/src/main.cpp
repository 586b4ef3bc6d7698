// kestrel-sim: a simulated broker on loopback for development, demos and
// tests. Serves the TWS API socket protocol on --tws-port and, when asked,
// the DXtrade web platform on --dx-port, both over one SimBook.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "book.h"
#include "dx_platform.h"
#include "faults.h"
#include "log.h"
#include "tws/decode.h"
#include "tws_gateway.h"

namespace {

// Set by the signal handler and read by the loop in main. It is atomic because the signal can
// arrive on any thread, not just the one that reads the flag.
std::atomic<bool> g_stop{false};

// Sets the flag and leaves the rest to main: logging, locking or joining threads is not allowed
// inside a signal handler.
void on_signal(int) { g_stop = true; }

}  // namespace

// Parses the options, builds one book, starts the chosen front ends on it, prints their ports and
// then drives them from a single timing loop until a signal. Apart from CLI11's own exit codes, 2
// means options that leave nothing to run, 1 a front end that failed to start and 0 a normal stop.
int main(int argc, char** argv) {
    using namespace kestrel::sim;

    CLI::App app{"kestrel-sim: a simulated broker on 127.0.0.1 (TWS API and DXtrade web sides)"};
    // CLI11 keeps references to the variables bound below and fills them while it parses, so a
    // bound variable has to stay alive until CLI11_PARSE is done.
    int tws_port = 4002;
    bool no_tws = false;
    // Empty means no web side at all, which differs from 0, a request for any free port.
    std::optional<int> dx_port;
    DxPlatformOptions dx_options;
    std::string accounts_text = "DU111111,DU222222";
    bool live = false;
    std::uint64_t seed = 1;
    int pnl_ms = 1000;
    int tick_ms = 250;
    int first_order_id = 1001;
    int load_rate = 0;
    std::string handshake = "normal";
    app.add_option("--tws-port", tws_port, "TWS API port on 127.0.0.1 (0 picks a free port, -1 serves no TWS API)")
        ->capture_default_str()->check(CLI::Range(-1, 65535));
    app.add_flag("--no-tws", no_tws, "serve no TWS API (same as --tws-port -1)");
    app.add_option("--dx-port", dx_port, "DXtrade web platform port on 127.0.0.1 (0 picks a free port; default: off)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--dx-user", dx_options.user, "DXtrade login name")->capture_default_str();
    app.add_option("--dx-password", dx_options.password, "DXtrade password")->capture_default_str();
    app.add_option("--dx-ping-ms", dx_options.ping_ms, "ping every DXtrade stream this often (0: never)")
        ->capture_default_str()->check(CLI::Range(0, 3600000));
    app.add_option("--dx-latency-ms", dx_options.latency_ms,
                   "delay every DXtrade answer and stream message by this much, as a distant platform")
        ->capture_default_str()->check(CLI::Range(0, 60000));
    app.add_option("--dx-switch-delay-ms", dx_options.switch_delay_ms,
                   "confirm a DXtrade account switch on the stream this long after answering it")
        ->capture_default_str()->check(CLI::Range(0, 60000));
    app.add_option("--accounts", accounts_text, "managed accounts, comma-separated (DU... are paper)")
        ->capture_default_str();
    app.add_flag("--live", live, "put the live account U1234567 first in the managed accounts");
    app.add_option("--seed", seed, "seed of the synthetic quotes")->capture_default_str();
    app.add_option("--pnl-interval-ms", pnl_ms, "period of P&L updates")->capture_default_str()->check(CLI::Range(10, 60000));
    app.add_option("--tick-ms", tick_ms, "period of quote moves and limit matching")->capture_default_str()->check(CLI::Range(10, 60000));
    app.add_option("--load-rate", load_rate,
                   "a busy feed of this many market data messages a second to each TWS session and DXtrade stream, "
                   "in turn over its subscriptions (TWS: per quoted symbol its bid, ask and last, a depth row, a "
                   "print; DXtrade: per quoted symbol a quote, a ladder, a print), each a change, in place of the "
                   "per-tick market data (0: off). The symbols are those the client subscribes: N quoted symbols "
                   "make N lines of the feed")
        ->capture_default_str()->check(CLI::Range(0, 1000000));
    app.add_option("--next-order-id", first_order_id, "first valid order id")->capture_default_str()->check(CLI::Range(1, 1 << 30));
    app.add_option("--handshake", handshake, "normal, silent (never answer) or close (hang up at once)")
        ->capture_default_str()->check(CLI::IsMember({"normal", "silent", "close"}));
    int market_data_lines = 100;
    app.add_option("--market-data-lines", market_data_lines,
                   "quote requests a TWS session may hold at once, as an account's market data lines: one more "
                   "gets error 101 \"Max number of tickers has been reached.\" (0: unlimited)")
        ->capture_default_str()->check(CLI::Range(0, 1000000));
    int max_rate = 50;
    app.add_option("--max-rate", max_rate,
                   "most messages a TWS session may send in any one second, all types together, as a gateway "
                   "allows: the next gets error 100 \"Max rate of messages per second has been exceeded\" and the "
                   "connection is closed (0: unlimited)")
        ->capture_default_str()->check(CLI::Range(0, 1000000));
    int extra_instruments = 0;
    app.add_option("--extra-instruments", extra_instruments,
                   "add this many plain stocks X001, X002, ... to the instruments")
        ->capture_default_str()->check(CLI::Range(0, 999));
    int book_positions = 0, book_orders = 0;
    app.add_option("--book-positions", book_positions,
                   "add this many positions on the first account, one each on X001, X002, ... "
                   "(made as instruments when --extra-instruments has fewer)")
        ->capture_default_str()->check(CLI::Range(0, 999));
    app.add_option("--book-orders", book_orders,
                   "add this many working limit orders on the first account, spread over the X stocks and priced "
                   "far from their quotes; they take the order ids from --next-order-id on, so the first valid "
                   "id follows them")
        ->capture_default_str()->check(CLI::Range(0, 100000));
    std::string delayed_accounts;
    app.add_option("--delayed-accounts", delayed_accounts,
                   "accounts without live market data, comma-separated: a TWS session logged in as one of them "
                   "(its first managed account) gets delayed quotes when it asks for market data type 3 or 4, "
                   "and error 354 when it asks for live data");
    std::string fault = "none";
    StreamFaultPlan fault_plan;
    OrderFaults order_faults;
    // Plain ints for CLI11 to fill. They are copied into order_faults after parsing, whose
    // stall_ms the session threads read with load().
    int stall_orders_ms = 0, fail_orders = 0, fill_before_cancel = 0;
    app.add_option("--fault", fault,
                   "fault for the first connections (TWS sessions, DXtrade streams) after their snapshot: "
                   "drop (close; no WebSocket Close frame), truncate (TWS: a frame shorter than its length, then "
                   "close; DXtrade: a message cut in the middle), garbage (TWS: frames of nonsense fields; DXtrade: "
                   "a text that is not JSON) or silent (send nothing more, pings included; keep the socket open)")
        ->capture_default_str()->check(CLI::IsMember({"none", "drop", "truncate", "garbage", "silent"}));
    app.add_option("--fault-after", fault_plan.after,
                   "messages sent after the snapshot before the fault (TWS: after the first P&L answer, P&L and account summary messages not counted)")
        ->capture_default_str()->check(CLI::Range(0, 1 << 30));
    app.add_option("--fault-times", fault_plan.times,
                   "connections the fault hits, each once, on each side; later ones behave")
        ->capture_default_str()->check(CLI::Range(0, 1 << 30));
    app.add_option("--fault-stall-orders-ms", stall_orders_ms,
                   "every answer to an order placement or cancel waits this long (both sides)")
        ->capture_default_str()->check(CLI::Range(0, 3600000));
    app.add_option("--fault-fail-orders", fail_orders,
                   "the first this many DXtrade order placements, closes and cancels get HTTP 500 and have no effect")
        ->capture_default_str()->check(CLI::Range(0, 1 << 30));
    app.add_option("--fault-fill-before-cancel", fill_before_cancel,
                   "the first this many TWS cancels of a working order find it filled just before they arrive")
        ->capture_default_str()->check(CLI::Range(0, 1 << 30));
    // The macro returns from main on --help or a refused value, so the code below runs with
    // options that passed their checks.
    CLI11_PARSE(app, argc, argv);
    order_faults.fill_before_cancel = fill_before_cancel;
    // The dereference relies on the IsMember list of --fault: a name added there must also be one
    // that stream_fault_kind knows.
    fault_plan.kind = *stream_fault_kind(fault);
    order_faults.stall_ms = stall_orders_ms;
    order_faults.fail = fail_orders;
    // Each side has its own count of connections to hit; DXtrade's can be re-armed at /_sim/fault.
    StreamFaults tws_faults, dx_faults;
    tws_faults.arm(fault_plan);
    dx_faults.arm(fault_plan);
    // The option structs carry bare pointers to the fault and outage objects. Those are declared
    // ahead of the gateway and the platform, so they are destroyed after them, on the early
    // returns too.
    dx_options.stream_faults = &dx_faults;
    dx_options.order_faults = &order_faults;
    // Set at /_sim/outage on the web side, for both sides.
    Outage outage;
    dx_options.outage = &outage;
    // Folds --no-tws into the one value tested from here on: a negative port means no TWS side,
    // while 0 still means one on a free port.
    if (no_tws) tws_port = -1;
    if (tws_port < 0 && !dx_port) {
        fmt::print(stderr, "kestrel-sim: nothing to serve: without the TWS API side, give --dx-port\n");
        return 2;
    }

    BookOptions book_options;
    book_options.accounts = kestrel::tws::split_accounts(accounts_text);
    // A TWS session judges --delayed-accounts by the first managed account. With --live that is
    // U1234567, so the list must name it to have an effect.
    if (live) book_options.accounts.insert(book_options.accounts.begin(), "U1234567");
    // Checked after --live has added its account, so --live with an empty --accounts still passes.
    if (book_options.accounts.empty()) {
        fmt::print(stderr, "kestrel-sim: --accounts needs at least one account\n");
        return 2;
    }
    book_options.seed = seed;
    book_options.first_order_id = first_order_id;
    book_options.extra_instruments = extra_instruments;
    book_options.book_positions = book_positions;
    book_options.book_orders = book_orders;
    // Declared before the two front ends, which are built on it, so that it is destroyed after
    // they have stopped.
    SimBook book(book_options);

    // Empty when this side is not asked for; the loop below tests it before each call.
    std::optional<TwsGateway> gateway;
    std::optional<int> bound_tws;
    if (tws_port >= 0) {
        TwsGatewayOptions tws_options;
        tws_options.port = tws_port;
        // The option check admits three words, so whatever is neither silent nor close is normal.
        tws_options.handshake = handshake == "silent" ? HandshakeMode::Silent
                                : handshake == "close" ? HandshakeMode::Close
                                                       : HandshakeMode::Normal;
        tws_options.stream_faults = &tws_faults;
        tws_options.order_faults = &order_faults;
        tws_options.outage = &outage;
        tws_options.delayed_accounts = kestrel::tws::split_accounts(delayed_accounts);
        tws_options.max_rate = max_rate;
        tws_options.market_data_lines = market_data_lines;
        gateway.emplace(book, tws_options);
        // Yields the port really bound, which differs from tws_port when that is 0, or a text
        // saying why the start failed.
        auto port = gateway->start();
        if (!port) {
            fmt::print(stderr, "kestrel-sim: {}\n", port.error());
            return 1;
        }
        bound_tws = *port;
    }
    std::optional<DxPlatform> platform;
    std::optional<int> bound_dx;
    if (dx_port) {
        dx_options.port = *dx_port;
        platform.emplace(book, dx_options);
        auto port = platform->start();
        // Returning here destroys a gateway that already runs, and its destructor stops the
        // acceptor and the sessions.
        if (!port) {
            fmt::print(stderr, "kestrel-sim: {}\n", port.error());
            return 1;
        }
        bound_dx = *port;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A write to a pipe or socket whose reader has gone then returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Standard output has one line per front end: tests and the demo read the ports here.
    if (bound_tws) {
        fmt::print("kestrel-sim: tws listening on 127.0.0.1:{}\n", *bound_tws);
        // Standard output into a pipe is buffered in blocks, so without the flush a waiting reader
        // would not see the port while the simulator runs.
        std::fflush(stdout);
    }
    if (bound_dx) {
        fmt::print("kestrel-sim: dxtrade listening on http://127.0.0.1:{}\n", *bound_dx);
        std::fflush(stdout);
    }
    log(fmt::format("accounts {}; seed {}", fmt::join(book_options.accounts, ","), seed));

    using Clock = std::chrono::steady_clock;
    // Both timers use the steady clock, so setting the system time neither stalls them nor makes
    // them fire early.
    auto next_tick = Clock::now() + std::chrono::milliseconds(tick_ms);
    auto next_pnl = Clock::now() + std::chrono::milliseconds(pnl_ms);
    // A busy feed goes out a millisecond's share at a time.
    const auto load_started = Clock::now();
    // Messages handed out since load_started. The loop sends the difference to the running total,
    // so fractions are not lost: at 300 a second a pass after 1 ms owes 0.3 and sends none, but
    // after 10 ms the total has reached 3.
    std::uint64_t load_sent = 0;
    while (!g_stop) {
        // The length of the sleep bounds how late a timer fires and how long a stop signal waits
        // to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(load_rate > 0 ? 1 : 10));
        const auto now = Clock::now();
        if (load_rate > 0) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(now - load_started).count() * load_rate);
            // Both sides get the full share, not half of it, since the rate holds for each session
            // and stream. A pass that owes nothing passes 0.
            if (gateway) gateway->publish_market_events(due - load_sent);
            if (platform) platform->publish_market_events(due - load_sent);
            load_sent = due;
        }
        if (now >= next_tick) {
            // Quotes move first, so what the two sides publish next already shows the new state.
            // This step also runs under a busy feed, while the per-tick market data does not.
            book.tick();
            if (platform) platform->tick(load_rate == 0);
            if (gateway && load_rate == 0) gateway->publish_market_data();
            // Counted from now and not from the missed due time, so a late pass causes no burst of
            // catch-up ticks. With tick_ms 250 and a pass at 258 ms, the next tick is due at 508
            // ms.
            next_tick = now + std::chrono::milliseconds(tick_ms);
        }
        if (now >= next_pnl) {
            if (gateway) gateway->publish_pnl();
            next_pnl = now + std::chrono::milliseconds(pnl_ms);
        }
    }
    log("stopping");
    // Both sides are stopped here while the book and the fault objects they point to still exist.
    if (platform) platform->stop();
    if (gateway) gateway->stop();
    return 0;
}
