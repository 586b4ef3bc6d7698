/*
 * Broker calls are queued as jobs, and their outcomes are applied to App by whoever drains the
 * queue. run_command counts a job and stamps it with an id, the session and the connection.
 * take_command_outcomes and wait_for_commands pass each finished outcome to apply_command_outcome,
 * which uses the id to release what waited on that job and the stamps to decide what may still be
 * shown or applied. The follow functions compare what is wanted with what was last asked for and
 * queue a job for the difference.
 */
#include "session/commands.h"
#include "views/screen.h"

#include "debug_log.h"
#include "desk/send.h"
#include "orders/precautions.h"
#include "input/text_edit.h"
#include "model_json.h"
#include "widgets/unicode.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrel {

std::uint64_t run_command(App& app, std::string in_flight, CommandJob job) {
    const std::uint64_t id = ++app.commands_given;
    // Counted down again in apply_command_outcome, which is how wait_for_commands knows that
    // nothing is outstanding.
    ++app.commands_in_flight;
    if (!in_flight.empty()) app.set_status(std::move(in_flight));
    app.commands.submit(std::move(job), id, app.session, app.connection);
    return id;
}

std::uint64_t run_order_command(App& app, std::string in_flight, CommandJob job) {
    return run_command(app, std::move(in_flight), [job = std::move(job)] {
        CommandOutcome out = job();
        out.order = true;
        return out;
    });
}

std::string answer_text(const std::string& said, std::vector<std::string>& log) {
    const std::string_view body = trim(said);
    // Only text that opens like JSON is rewritten: "Order 12 cancelled" comes back untouched,
    // while a JSON body without an order id becomes plain "accepted".
    if (!body.starts_with('{') && !body.starts_with('[')) return said;
    log.push_back(fmt::format("order answer: {}\n", said));
    const std::optional<std::string> id = placed_order_id(body);
    return id ? fmt::format("order {} accepted", *id) : std::string("accepted");
}

std::string status_line_text(std::string text) {
    std::size_t at = 0;
    // Steps over whole UTF-8 characters so the cut never splits one: 250 two-byte letters are cut
    // at byte 400, while exactly 200 characters end at text.size() and stay whole.
    for (std::size_t chars = 0; chars < kStatusChars && at < text.size(); ++chars) {
        at += ui::decode_utf8(text, at).size;
    }
    if (at < text.size()) {
        text.resize(at);
        text += "…";
    }
    return text;
}

void apply_command_outcome(App& app, CommandOutcome outcome) {
    if (app.commands_in_flight > 0) --app.commands_in_flight;
    for (const std::string& line : outcome.log) DebugLog::write("{}", line);
    // Whatever connection it went out on, the trader must hear of it; it is
    // never sent again.
    const bool lost = outcome.answer_lost;
    if (lost) {
        // Logged first, because the next line overwrites the broker's own text.
        DebugLog::write("answer lost with the connection: {}\n", outcome.status);
        outcome.status = kOutcomeUnknown;
        if (outcome.entry_message) outcome.entry_message = outcome.status;
        if (app.reconnect) {
            // Each lost answer is counted, but only one that names an order joins unknown_orders,
            // so the count can exceed the list.
            ++app.reconnect->unknown_outcomes;
            if (outcome.about_order) app.reconnect->unknown_orders.push_back(*outcome.about_order);
        } else {
            app.answer_lost_at = std::chrono::steady_clock::now();
            app.answer_lost_order = outcome.about_order;
        }
    }
    // Matched by command id, so marks left by other commands still in flight stay.
    std::erase_if(app.hotkeys_sending, [&](const auto& sending) { return sending.second == outcome.id; });
    // An order that did not go is not working to close anything.
    if (outcome.failed) {
        std::erase_if(app.closes_sent, [&](const SentClose& c) { return c.command == outcome.id; });
    }
    // If the form now waits for a different command, or for none, this outcome leaves its message
    // and its sent mark alone.
    if (app.order_entry.sending == outcome.id) {
        app.order_entry.sending.reset();
        // Refused: the same order may be tried again. One whose answer was
        // lost may have gone, and is not.
        if (outcome.failed && !lost) app.order_entry.sent.reset();
        if (outcome.entry_message) app.order_entry.message = std::move(*outcome.entry_message);
    }
    // A quote failure asked for on connection 3 and answered on connection 4 goes to the log only;
    // order outcomes and lost answers still reach the status line.
    if (outcome.connection != app.connection && !lost && !outcome.order) {
        if (!outcome.status.empty()) DebugLog::write("answer of an earlier connection: {}\n", outcome.status);
    } else if (!outcome.status.empty()) {
        std::string shown = status_line_text(outcome.status);
        if (shown.size() != outcome.status.size()) DebugLog::write("{}\n", outcome.status);
        app.set_status(std::move(shown));
    }
    // Tested apart from the connection: in an unchanged session the state changes apply even if
    // the status was held back above.
    if (outcome.session == app.session && outcome.apply) outcome.apply(app);
}

void take_command_outcomes(App& app) {
    while (std::optional<CommandOutcome> outcome = app.commands.try_take()) {
        apply_command_outcome(app, std::move(*outcome));
    }
}

bool wait_for_commands(App& app, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole wait, so a run of arriving outcomes does not extend it.
    const auto deadline = clock::now() + timeout;
    while (app.commands_in_flight > 0) {
        // Rounded up, so a remaining 0.4 ms waits as 1 ms instead of being cut to zero and ending
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        if (std::optional<CommandOutcome> outcome = app.commands.take_for(left)) {
            apply_command_outcome(app, std::move(*outcome));
        }
    }
    return true;
}

void subscribe_quotes_later(App& app, std::string symbol) {
    // The job uses its copy of the broker handle unchecked, so the caller must have a broker.
    run_command(app, "", [broker = app.broker, symbol = std::move(symbol)] {
        CommandOutcome out;
        // Only what the trader must know comes back ("No market data for {}").
        if (auto r = broker->subscribe_quotes({symbol}); !r) out.status = r.error().message;
        return out;
    });
}

void follow_quotes(App& app) {
    if (!app.broker) return;
    // This has to come before follow below, so that the change is not measured against what the
    // old connection was asked for.
    if (app.quoted_connection != app.connection) {
        app.quoted.reset();
        app.quoted_connection = app.connection;
    }
    // Only TWS counts lines (one per symbol).
    const std::optional<std::size_t> lines =
        app.broker->name() == "ibkr" ? std::optional(app.config.broker.quote_lines()) : std::nullopt;
    QuoteChange change =
        app.quoted.follow(wanted_quotes(app.active_symbol, app.state.positions, app.config.watchlist.symbols), lines);
    if (change.empty()) return;
    run_command(app, "", [broker = app.broker, change = std::move(change)] {
        CommandOutcome out;
        // Dropped symbols go first, so that where lines are limited they are given up before new
        // ones are requested.
        if (!change.remove.empty()) (void)broker->unsubscribe_quotes(change.remove);
        // Only what the trader must know comes back ("No market data for {}").
        if (!change.add.empty())
            if (auto r = broker->subscribe_quotes(change.add); !r) out.status = r.error().message;
        return out;
    });
}

void subscribe_market_later(App& app, std::vector<std::string> add, std::vector<std::string> remove) {
    run_command(app, "", [broker = app.broker, add = std::move(add), remove = std::move(remove)] {
        CommandOutcome out;
        // The two calls stand alone: a failure of depth does not keep the prints from being
        // requested.
        if (auto r = broker->subscribe_depth(add, remove); !r)
            out.log.push_back(fmt::format("subscribe_depth failed: {}\n", r.error()));
        if (auto r = broker->subscribe_time_and_sales(add, remove); !r)
            out.log.push_back(fmt::format("subscribe_time_and_sales failed: {}\n", r.error()));
        return out;
    });
}

void follow_market_symbol(App& app) {
    const std::optional<std::string> wanted = app.market_panel ? app.active_symbol : std::nullopt;
    if (wanted == app.market_symbol) return;
    if (app.broker) {
        // Going from AAPL to MSFT adds MSFT and removes AAPL; opening the panel only adds, and
        // closing it only removes.
        std::vector<std::string> add, remove;
        if (wanted) add.push_back(*wanted);
        if (app.market_symbol) remove.push_back(*app.market_symbol);
        subscribe_market_later(app, std::move(add), std::move(remove));
    }
    // A book left from an earlier subscription would show as live until
    // the next snapshot; prints stay, as they remain true.
    if (app.market_symbol) app.state.books.erase(*app.market_symbol);
    app.market_symbol = wanted;
}

// The order pointer refers to a row the result does not own, so use it before the orders change;
// the key is a separate string.
std::optional<WorkingOrder> selected_working_order(App& app) {
    Selected<Order> selected = selected_order(app);
    // Stops here instead of falling through to the first row, which would act on an order the
    // trader did not choose.
    if (selected.gone) {
        app.set_status(fmt::format("Order {} is gone — nothing sent", *selected.gone));
        return std::nullopt;
    }
    // With nothing selected, the first row.
    const auto& orders = visible_orders(app);
    if (!selected.row && !app.orders_table.selected && !orders.empty()) selected.row = orders.front();
    if (!selected.row) {
        app.set_status("No order selected — use ↑↓ to select");
        return std::nullopt;
    }
    const Order& order = *selected.row;
    // An order without a status passes as still working.
    if (order.status && is_final_status(*order.status)) {
        app.set_status(fmt::format("Order already {}", status_word(*order.status)));
        return std::nullopt;
    }
    auto key = order_key(order);
    if (!key) {
        app.set_status("No order ID");
        return std::nullopt;
    }
    return WorkingOrder{&order, std::move(*key)};
}

std::string sending_text(std::string_view side, double quantity, std::string_view symbol) {
    return fmt::format("Sending {} {} {}…", side, quantity, symbol);
}

}  // namespace kestrel
