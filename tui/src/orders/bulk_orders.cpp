/*
 * Collects the account's working orders, and for a flatten the planned closes too, when the key is
 * pressed, and hands those lists to an order command. Cancelling starts at once; flattening is
 * stored in app.order_question as a closure and starts only when that closure is called. Both
 * report through outcome_of and pass the command's id to on_sent if one was given.
 */
#include "orders/bulk_orders.h"

#include "session/commands.h"
#include "debug_log.h"
#include "desk/bulk.h"
#include "counted.h"

#include <fmt/format.h>

namespace kestrel {

namespace {

// The orders table's working orders, newest first.
std::vector<BulkOrder> working_orders(const App& app) {
    std::vector<BulkOrder> out;
    for (const Order* order : visible_orders(app)) {
        if (is_final(*order)) continue;
        // An order without a key is skipped, so it is missing from the counts shown as well as
        // from the cancels.
        if (auto key = order_key(*order))
            out.push_back({std::move(*key), order->instrument.value_or(""), order->side.value_or(""), unfilled(*order)});
    }
    return out;
}

std::string account_of(const App& app) { return app.state.current_account_id().value_or(""); }

CommandOutcome outcome_of(BulkOutcome bulk) {
    CommandOutcome out;
    out.status = std::move(bulk.status);
    out.failed = bulk.failed;
    return out;
}

}  // namespace

void cancel_all_orders(App& app, OnSent on_sent) {
    std::vector<BulkOrder> keys = working_orders(app);
    if (keys.empty()) return app.set_status("No working orders");
    DebugLog::write("hotkey cancel_all: {} orders\n", keys.size());
    // Worded before the command is built, since keys is moved into it.
    std::string in_flight = fmt::format("Cancelling {}…", counted(keys.size(), "order"));
    const std::uint64_t id = run_order_command(
        app, std::move(in_flight), [broker = app.broker, account = account_of(app), keys = std::move(keys)] {
            return outcome_of(cancel_all(*broker, account, keys));
        });
    if (on_sent) on_sent(app, id);
}

void flatten_all(App& app, OnSent on_sent) {
    std::vector<BulkOrder> keys = working_orders(app);
    std::vector<BulkClose> closes = planned_closes(app.config.precautions, app.state);
    // One of the two lists is enough: with no position to close, the question still offers to
    // cancel the orders.
    if (keys.empty() && closes.empty()) return app.set_status("Nothing to flatten");
    std::string asked = fmt::format("Flatten {} and cancel {}? y/n", counted(closes.size(), "position"),
                                    counted(keys.size(), "order"));
    app.set_status(asked);
    // The answer is the trader's confirmation of every order it sends; the
    // account is the one on screen when the key was pressed.
    auto go = [keys = std::move(keys), closes = std::move(closes), account = account_of(app),
               on_sent = std::move(on_sent)](App& a) {
        // Only the broker comes from the App at answer time; orders, closes and account stay as
        // they were when the question was put, so what is sent matches the counts in it.
        DebugLog::write("hotkey flatten_all: {} positions, {} orders\n", closes.size(), keys.size());
        std::string in_flight =
            fmt::format("Flattening: cancelling {}, then closing {}…", counted(keys.size(), "order"),
                        counted(closes.size(), "position"));
        // The lists are copied into the command, not moved, as the captures of this closure are
        // const.
        const std::uint64_t id = run_order_command(a, std::move(in_flight), [broker = a.broker, account, keys, closes] {
            return outcome_of(flatten(*broker, account, keys, closes));
        });
        if (on_sent) on_sent(a, id);
    };
    app.order_question = App::OrderQuestion{std::move(asked), std::move(go), "Nothing flattened", app.session};
}

}  // namespace kestrel
