#include "bulk_orders.h"

#include "commands.h"
#include "debug_log.h"
#include "precautions.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrel {

namespace {

// Keys of the orders table's working orders, newest first.
std::vector<std::string> working_order_keys(const App& app) {
    std::vector<std::string> keys;
    for (const Order* order : visible_orders(app)) {
        if (order->status && is_final_status(*order->status)) continue;
        if (auto key = order_key(*order)) keys.push_back(std::move(*key));
    }
    return keys;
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

// Runs on the worker. A broker that confirms cancels says "Order N
// cancelled" only once the cancel is final; anything else it says is not one.
Tally cancel_each(const Broker& broker, const std::string& account, const std::vector<std::string>& keys) {
    Tally tally;
    tally.asked = keys.size();
    for (const std::string& key : keys) {
        auto r = broker.cancel_order(account, key);
        if (!r) {
            tally.failed(fmt::format("{}", r.error()));
        } else if (broker.confirms_cancels() && *r != fmt::format("Order {} cancelled", key)) {
            tally.failed(*r);
        } else {
            ++tally.done;
        }
    }
    return tally;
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
        c.symbol = p.symbol ? *p.symbol : p.position_key && p.position_key->position_code ? *p.position_key->position_code : "";
        c.position_code = position_identifier(p);
        c.held = p.quantity;
        const double size = p.quantity ? std::abs(*p.quantity) : 0.0;
        c.refused = precaution_refusal(app, {c.held.value_or(0) > 0 ? "SELL" : "BUY", size, c.symbol, std::nullopt});
        closes.push_back(std::move(c));
    }
    return closes;
}

// A broker that closes in one request closes the whole position; another
// gets a market order for what is held.
BrokerResult<std::string> close_at_market(const Broker& broker, const Close& c) {
    if (broker.closes_positions()) return broker.close_position(c.position_code, c.symbol);
    if (!c.held || !std::isfinite(*c.held)) {
        return std::unexpected(BrokerError::config(fmt::format("No quantity known for {}", c.symbol)));
    }
    return broker.place_order(c.symbol, *c.held > 0 ? "SELL" : "BUY", "MARKET", std::abs(*c.held), std::nullopt,
                              std::nullopt, "DAY", std::nullopt, std::nullopt);
}

std::string account_of(const App& app) { return app.state.current_account_id().value_or(""); }

}  // namespace

void cancel_all_orders(App& app, OnSent on_sent) {
    std::vector<std::string> keys = working_order_keys(app);
    if (keys.empty()) return app.set_status("No working orders");
    DebugLog::write("hotkey cancel_all: {} orders\n", keys.size());
    std::string in_flight = fmt::format("Cancelling {} orders…", keys.size());
    const std::uint64_t id =
        run_command(app, std::move(in_flight),
                    [broker = app.broker, account = account_of(app), keys = std::move(keys)] {
                        CommandOutcome out;
                        const Tally tally = cancel_each(*broker, account, keys);
                        out.status = tally.text("cancelled");
                        out.failed = tally.done == 0;
                        return out;
                    });
    if (on_sent) on_sent(app, id);
}

void flatten_all(App& app, OnSent on_sent) {
    std::vector<std::string> keys = working_order_keys(app);
    std::vector<Close> closes = planned_closes(app);
    if (keys.empty() && closes.empty()) return app.set_status("Nothing to flatten");
    std::string asked = fmt::format("Flatten {} positions and cancel {} orders? y/n", closes.size(), keys.size());
    app.set_status(asked);
    // The answer is the trader's confirmation of every order it sends.
    auto go = [keys = std::move(keys), closes = std::move(closes), on_sent = std::move(on_sent)](App& a) {
        DebugLog::write("hotkey flatten_all: {} positions, {} orders\n", closes.size(), keys.size());
        std::string in_flight =
            fmt::format("Flattening: cancelling {} orders, then closing {} positions…", keys.size(), closes.size());
        const std::uint64_t id = run_command(
            a, std::move(in_flight), [broker = a.broker, account = account_of(a), keys, closes] {
                const Tally cancels = cancel_each(*broker, account, keys);
                Tally closed;
                closed.asked = closes.size();
                for (const Close& c : closes) {
                    if (c.refused) {
                        closed.failed(*c.refused);
                        continue;
                    }
                    if (auto r = close_at_market(*broker, c); r) {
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
    app.order_question = App::OrderQuestion{std::move(asked), std::move(go), "Nothing flattened"};
}

}  // namespace kestrel
