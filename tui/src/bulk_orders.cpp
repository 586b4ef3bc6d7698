#include "bulk_orders.h"

#include "commands.h"
#include "debug_log.h"
#include "precautions.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

namespace kestrel {

namespace {

// A working order of the orders table: its key and symbol.
struct Working {
    std::string key;
    std::string symbol;
    std::string side;
    double unfilled = 0;
};

// The orders table's working orders, newest first.
std::vector<Working> working_orders(const App& app) {
    std::vector<Working> out;
    for (const Order* order : visible_orders(app)) {
        if (order->status && is_final_status(*order->status)) continue;
        if (auto key = order_key(*order))
            out.push_back({std::move(*key), order->instrument.value_or(""), order->side.value_or(""), unfilled(*order)});
    }
    return out;
}

struct Tally {
    std::size_t done = 0;
    std::size_t asked = 0;
    std::optional<std::string> first_failure;

    void failed(std::string why) {
        if (!first_failure) first_failure = std::move(why);
    }
    // "3 cancelled" or "2 of 3 cancelled: why"
    std::string text(std::string_view what) const {
        if (done == asked) return fmt::format("{} {}", asked, what);
        return fmt::format("{} of {} {}: {}", done, asked, what, first_failure.value_or(""));
    }
};

struct Cancelled {
    Tally tally;
    // What orders whose cancel is not known to have gone through may still
    // buy or sell, by symbol and side ("AAPL SELL").
    std::map<std::string, double> still_working;
    double working(const std::string& symbol, std::string_view side) const {
        auto it = still_working.find(fmt::format("{} {}", symbol, side));
        return it == still_working.end() ? 0.0 : it->second;
    }
};

// Runs on the worker. A broker that confirms cancels says "Order N
// cancelled" only once the cancel is final; anything else it says is not one.
Cancelled cancel_each(const Broker& broker, const std::string& account, const std::vector<Working>& orders) {
    Cancelled out;
    out.tally.asked = orders.size();
    for (const Working& w : orders) {
        auto r = broker.cancel_order(account, w.key);
        std::optional<std::string> why;
        if (!r) {
            why = fmt::format("{}", r.error());
        } else if (broker.confirms_cancels() && *r != fmt::format("Order {} cancelled", w.key)) {
            why = *r;
        }
        if (why) {
            out.tally.failed(std::move(*why));
            out.still_working[fmt::format("{} {}", w.symbol, w.side)] += w.unfilled;
        } else {
            ++out.tally.done;
        }
    }
    return out;
}

// One position to close at market.
struct Close {
    std::string symbol;
    std::string position_code;
    std::optional<double> held;
    // Why it is not sent (a precaution); nothing when it goes.
    std::optional<std::string> refused;
};

std::vector<Close> planned_closes(const App& app) {
    std::vector<Close> closes;
    for (const Position& p : app.state.positions) {
        if (p.quantity && (*p.quantity == 0 || std::isnan(*p.quantity))) continue;
        Close c;
        c.symbol = position_symbol(p);
        c.position_code = position_identifier(p);
        c.held = p.quantity;
        const double size = p.quantity ? std::abs(*p.quantity) : 0.0;
        c.refused = precaution_refusal(app, {c.held.value_or(0) > 0 ? "SELL" : "BUY", size, c.symbol, std::nullopt});
        closes.push_back(std::move(c));
    }
    return closes;
}

// A broker that closes in one request closes the whole position. Another
// gets a market order for what it holds now, after the cancels (a working
// close may have filled meanwhile), never more than was asked about, and
// nothing when the side has turned: a close must not open a position.
BrokerResult<std::string> close_at_market(const Broker& broker, const Close& c,
                                          const std::vector<Position>& held_now, double left_to_orders) {
    if (broker.closes_positions()) {
        // The platform closes all of it, and those orders could then turn it.
        if (left_to_orders > 0) {
            return std::unexpected(BrokerError::config(fmt::format(
                "{} not closed: orders that may still close {} of it could not be cancelled", c.symbol, left_to_orders)));
        }
        return broker.close_position(c.position_code, c.symbol);
    }
    if (!c.held || !std::isfinite(*c.held)) {
        return std::unexpected(BrokerError::config(fmt::format("No quantity known for {}", c.symbol)));
    }
    double now = 0;
    for (const Position& p : held_now)
        if (p.symbol == c.symbol && p.quantity) now += *p.quantity;
    if (now == 0) return std::string("nothing held");
    if ((now > 0) != (*c.held > 0)) {
        return std::unexpected(BrokerError::config(fmt::format("{} turned from {} to {}: not closed", c.symbol, *c.held, now)));
    }
    // Orders that could not be cancelled close their part themselves.
    const double size = std::min(std::abs(now), std::abs(*c.held)) - left_to_orders;
    if (!(size > 0)) return std::string("left to working orders");
    return broker.place_order(c.symbol, now > 0 ? "SELL" : "BUY", "MARKET", size, std::nullopt, std::nullopt, "DAY",
                              std::nullopt, std::nullopt);
}

std::string account_of(const App& app) { return app.state.current_account_id().value_or(""); }

}  // namespace

void cancel_all_orders(App& app, OnSent on_sent) {
    std::vector<Working> keys = working_orders(app);
    if (keys.empty()) return app.set_status("No working orders");
    DebugLog::write("hotkey cancel_all: {} orders\n", keys.size());
    std::string in_flight = fmt::format("Cancelling {} orders…", keys.size());
    const std::uint64_t id =
        run_order_command(app, std::move(in_flight),
                    [broker = app.broker, account = account_of(app), keys = std::move(keys)] {
                        CommandOutcome out;
                        const Tally tally = cancel_each(*broker, account, keys).tally;
                        out.status = tally.text("cancelled");
                        out.failed = tally.done == 0;
                        return out;
                    });
    if (on_sent) on_sent(app, id);
}

void flatten_all(App& app, OnSent on_sent) {
    std::vector<Working> keys = working_orders(app);
    std::vector<Close> closes = planned_closes(app);
    if (keys.empty() && closes.empty()) return app.set_status("Nothing to flatten");
    std::string asked = fmt::format("Flatten {} positions and cancel {} orders? y/n", closes.size(), keys.size());
    app.set_status(asked);
    // The answer is the trader's confirmation of every order it sends.
    auto go = [keys = std::move(keys), closes = std::move(closes), on_sent = std::move(on_sent)](App& a) {
        DebugLog::write("hotkey flatten_all: {} positions, {} orders\n", closes.size(), keys.size());
        std::string in_flight =
            fmt::format("Flattening: cancelling {} orders, then closing {} positions…", keys.size(), closes.size());
        const std::uint64_t id = run_order_command(
            a, std::move(in_flight), [broker = a.broker, account = account_of(a), keys, closes]() mutable {
                const Cancelled cancelled = cancel_each(*broker, account, keys);
                const Tally& cancels = cancelled.tally;
                Tally closed;
                closed.asked = closes.size();
                std::vector<Position> held_now;
                if (!broker->closes_positions()) {
                    auto positions = broker->get_positions();
                    if (!positions) {
                        closed.failed(fmt::format("Close error: {}", positions.error()));
                        closes.clear();
                    } else {
                        held_now = std::move(*positions);
                    }
                }
                for (const Close& c : closes) {
                    if (c.refused) {
                        closed.failed(*c.refused);
                        continue;
                    }
                    // Closing-side orders still working close their part; the
                    // market order takes only the rest, so the two never add
                    // up to more than is held.
                    const double left = cancelled.working(c.symbol, c.held.value_or(0) > 0 ? "SELL" : "BUY");
                    if (auto r = close_at_market(*broker, c, held_now, left); r) {
                        ++closed.done;
                    } else {
                        closed.failed(fmt::format("Close error: {}", r.error()));
                    }
                }
                CommandOutcome out;
                out.failed = closed.done < closed.asked || cancels.done < cancels.asked;
                out.status = out.failed ? fmt::format("Flatten: {}; {}", closed.text("positions closing"),
                                                      cancels.text("orders cancelled"))
                                        : fmt::format("Flatten sent: {} positions closing, {} orders cancelled",
                                                      closed.asked, cancels.asked);
                return out;
            });
        if (on_sent) on_sent(a, id);
    };
    app.order_question = App::OrderQuestion{std::move(asked), std::move(go), "Nothing flattened", app.session};
}

}  // namespace kestrel
