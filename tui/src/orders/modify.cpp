/*
 * Changes a working order, either in place or by cancelling it and placing a new one, as the
 * broker allows. open_modify fills the dialog from the selected order; send_modify checks that the
 * order can still be changed and picks the route. On the second route app.replacing holds the one
 * replacement under way: cancel_to_replace sets it, and follow_replacement watches the old order's
 * status and calls place_replacement once it is cancelled with quantity left. shrink_stops takes
 * the same two routes for the stops of a partly closed position.
 */
#include "orders/modify.h"

#include "session/commands.h"
#include "views/screen.h"
#include "debug_log.h"
#include "model_json.h"
#include "desk/desk.h"
#include "desk/instrument_rules.h"
#include "desk/send.h"
#include "orders/precautions.h"

#include <cmath>

#include <fmt/format.h>

namespace kestrel {

namespace {

// Read in both directions, by order_kind_word and order_kind_of. A kind without a row here cannot
// be opened for modifying.
constexpr std::pair<OrderKind, const char*> kKindWords[] = {
    {OrderKind::Limit, "LIMIT"},
    {OrderKind::Market, "MARKET"},
    {OrderKind::Stop, "STOP"},
    {OrderKind::StopLimit, "STOP_LIMIT"},
};

// A price or quantity as the order holds it, for the trader to edit.
// A sell's quantity is shown as the shares it sells: some platforms sign it.
std::string editable(std::optional<double> value) { return value ? fmt::format("{}", std::abs(*value)) : std::string(); }

// Answers can come after the dialog was closed or opened on another order, so its fields are
// written only when this holds.
bool dialog_modifies(const App& app, const std::string& key) {
    return app.mode == Mode::OrderEntry && app.order_entry.modifying == key;
}

// On the status line, and in the dialog while it is open on this order.
void say(App& app, const std::string& key, std::string text) {
    if (dialog_modifies(app, key)) app.order_entry.message = text;
    app.set_status(std::move(text));
}

void end_replacement(App& app, std::string text) {
    // Copied first, because old_key goes away with the reset and the log and the message still
    // need it.
    const std::string key = app.replacing->old_key;
    app.replacing.reset();
    DebugLog::write("replacement of {}: {}\n", key, text);
    say(app, key, std::move(text));
}

// The dialog waits for this command's answer, as for a new order.
void await_in_dialog(App& app, const std::string& key, std::uint64_t id) {
    if (!dialog_modifies(app, key)) return;
    app.order_entry.sending = id;
    app.order_entry.message = app.status;
}

void modify_in_place(App& app, const std::string& key, const OrderTicket& ticket) {
    send_order(
        app, ticket, fmt::format("Modifying {}…", key),
        [broker = app.broker, ticket] {
            CommandOutcome out = reported(send_ticket(*broker, ticket), [](const std::string& said) { return said; },
                                          "Modify error: ");
            // The same text goes to the dialog as to the status line.
            out.entry_message = out.status;
            return out;
        },
        [key](App& a, std::uint64_t id) { await_in_dialog(a, key, id); });
}

// Step one of a replacement: the cancel. The new order waits for the stream.
void cancel_to_replace(App& app, const std::string& key, const OrderTicket& ticket) {
    send_order(
        app, ticket, fmt::format("Cancelling {} to replace it…", key),
        [broker = app.broker, cancel = cancel_ticket(app.state, key, TicketOrigin::Modify), key] {
            CommandOutcome out = reported(
                send_ticket(*broker, cancel),
                [&](const std::string&) { return fmt::format("Cancelling {} to replace it", key); }, "Modify error: ");
            out.entry_message = out.status;
            out.apply = [failed = out.failed, key](App& a) {
                // The replacement may have ended, or another may have begun, before this answer
                // arrived; then the answer must not touch it.
                if (!a.replacing || a.replacing->old_key != key) return;
                if (failed) {
                    // Without an accepted cancel the old order may still be working. Dropping the
                    // replacement keeps follow_replacement from placing a second order beside it.
                    a.replacing.reset();
                } else {
                    // Starts the wait that follow_replacement measures against
                    // kReplaceConfirmWait; until this is set, nothing times out.
                    a.replacing->cancel_accepted_at = std::chrono::steady_clock::now();
                }
            };
            return out;
        },
        [key, ticket, session = app.session](App& a, std::uint64_t id) {
            // Set only once the command has an id, so a cancel that never gets that far leaves no
            // replacement behind to block the next one.
            a.replacing = Replacement{key, ticket, session, std::nullopt, false};
            await_in_dialog(a, key, id);
        });
}

// Step two: the old order is gone, so the new one may go. What the old one
// filled before its cancel is not bought or sold again.
void place_replacement(App& app, double filled) {
    Replacement& r = *app.replacing;
    // Keeps later calls of follow_replacement from placing the same order again while this command
    // is out.
    r.placing = true;
    OrderTicket change = r.ticket;
    change.action = TicketAction::Place;
    change.target.clear();
    // Asked for 100 with 30 already filled, the new order is for 70. The caller has made sure that
    // the result is above zero.
    change.quantity -= filled;
    const std::uint64_t id = run_order_command(
        app, fmt::format("Placing the replacement of {}…", r.old_key), [broker = app.broker, old = r.old_key, change, filled] {
            auto placed = send_ticket(*broker, change);
            CommandOutcome out;
            if (placed) {
                out.status = fmt::format("Replaced {} → {}", old, placed_order_id(*placed).value_or(*placed));
                // What the old order filled is not bought or sold again: say so.
                if (filled > 0) out.status += fmt::format(" for {} ({} filled before the cancel)", change.quantity, filled);
            } else if (placed.error().answer_lost) {
                // A lost answer is kept apart from a refusal: the new order may have reached the
                // platform, so the trader is sent to the orders table and nothing is sent again.
                out.status = fmt::format("Order {} cancelled; its replacement's outcome is unknown — connection lost; "
                                         "check the orders table", old);
                out.failed = true;
            } else {
                out.status = fmt::format("Order {} cancelled; its replacement was refused: {}", old,
                                         error_status("", placed.error()));
                out.log.push_back(fmt::format("replacement of {} refused: {}\n", old, placed.error()));
                out.failed = true;
            }
            out.entry_message = out.status;
            out.apply = [old](App& a) {
                // Cleared whether the order was placed, refused or left unknown. The key is
                // compared because the session may have ended and another replacement begun in the
                // meantime.
                if (a.replacing && a.replacing->old_key == old) a.replacing.reset();
            };
            return out;
        });
    await_in_dialog(app, r.old_key, id);
}

}  // namespace

const char* order_kind_word(OrderKind kind) {
    // Not among the words above: a trailing stop is not modified from here.
    if (kind == OrderKind::Trail) return "TRAIL";
    for (const auto& [k, word] : kKindWords)
        if (k == kind) return word;
    return "LIMIT";
}

// Matches whole words in capitals only. TRAIL has no row, so open_modify turns a trailing stop
// away.
std::optional<OrderKind> order_kind_of(std::string_view word) {
    for (const auto& [k, w] : kKindWords)
        if (word == w) return k;
    return std::nullopt;
}

void open_modify(App& app) {
    if (!app.broker) return app.set_status("Not connected — press c to connect");
    if (app.focus != Focus::Orders) return app.set_status("Tab to the orders table and select a working order to modify");
    const auto selected = selected_working_order(app);
    if (!selected) return;
    const Order& order = *selected->order;
    const std::string* key = &selected->key;
    const auto kind = order_kind_of(order.order_type.value_or(""));
    if (!kind) return app.set_status(fmt::format("Order {} is of a type this program cannot modify", *key));
    // A missing side differs from both words, so it is refused here too, and the choice of side
    // below can take anything but BUY as SELL.
    if (!order.instrument || order.instrument->empty() || (order.side != "BUY" && order.side != "SELL")) {
        return app.set_status(fmt::format("Order {} has no symbol or side to keep", *key));
    }
    OrderEntryForm f = OrderEntryForm::reset(order.side == "BUY" ? OrderSide::Buy : OrderSide::Sell);
    f.symbol = *order.instrument;
    f.quantity = editable(order.quantity);
    f.order_type = *kind;
    f.price = editable(order.limit_price);
    f.stop = editable(order.stop_price);
    // time_in_force wins over tif when both are present. Anything but GTC, a missing value
    // included, opens as Day.
    const std::optional<std::string>& tif = order.time_in_force ? order.time_in_force : order.tif;
    f.time_in_force = tif == "GTC" ? TimeInForce::Gtc : TimeInForce::Day;
    // The order's own prices stay as they are unless the trader edits them.
    f.price_touched = true;
    // The cursor starts on the price that triggers or limits the order: a STOP_LIMIT opens on its
    // stop, a LIMIT on its price, a MARKET on its quantity.
    f.field = f.has_stop() ? EntryField::Stop : f.has_limit() ? EntryField::Price : EntryField::Quantity;
    f.modifying = *key;
    // send_modify compares this with the current session before it sends anything.
    f.modify_session = app.session;
    app.order_entry = std::move(f);
    subscribe_quotes_later(app, app.order_entry.symbol);
    app.mode = Mode::OrderEntry;
}

// After a partial close, its stops protect at most what remains: changed in
// place where the broker can (or cancelled when nothing is left for them);
// elsewhere replaced, once the platform shows the old one cancelled.
void shrink_stops(const Broker& broker, const OrderTicket& close, CommandOutcome& out) {
    // A replacement needs the App, which is not at hand here, so these wait for the outcome's
    // apply step; the other changes are sent straight away.
    std::vector<OrderTicket> replacements;
    for (const OrderTicket::StopChange& c : close.stop_changes) {
        OrderTicket change;
        change.origin = TicketOrigin::Stop;
        change.account = close.account;
        change.symbol = close.symbol;
        change.side = c.side;
        change.quantity = c.quantity;
        change.order_type = c.order_type;
        change.limit_price = c.limit_price;
        change.stop_price = c.stop_price;
        change.tif = c.tif;
        change.target = c.key;
        // A quantity of 0 means that nothing is left to protect. The cancel is sent directly even
        // where the broker cannot modify in place, as no new order has to follow it.
        change.action = c.quantity > 0 ? TicketAction::Modify : TicketAction::Cancel;
        if (c.quantity > 0 && !broker.modifies_in_place()) {
            replacements.push_back(std::move(change));
            continue;
        }
        auto r = send_ticket(broker, change);
        // Each result is added to the close's own status. A stop that could not be changed is
        // named there, but neither ends the loop nor marks the close as failed.
        out.status += r ? (c.quantity > 0 ? fmt::format("; stop {} now ×{}", c.key, quantity_text(c.quantity))
                                          : fmt::format("; stop {} cancelled", c.key))
                        : fmt::format("; stop {} left as it was: {}", c.key, r.error());
    }
    if (replacements.empty()) return;
    out.apply = [replacements = std::move(replacements)](App& a) {
        for (const OrderTicket& t : replacements) replace_order(a, t.target, t);
    };
}

void replace_order(App& app, const std::string& key, const OrderTicket& change) {
    // app.replacing has room for one; starting another would overwrite it, and the first order
    // would be cancelled without its successor being placed.
    if (app.replacing) {
        return app.set_status(fmt::format("Order {} left as it was: the replacement of {} is still under way", key,
                                          app.replacing->old_key));
    }
    cancel_to_replace(app, key, change);
}

void send_modify(App& app, const OrderTicket& change) {
    OrderEntryForm& f = app.order_entry;
    // Expects a dialog that open_modify has filled, since modifying is read unchecked. The
    // refusals below go into the dialog's message and leave what was typed as it is.
    const std::string key = *f.modifying;
    if (app.replacing) {
        f.message = fmt::format("Replacement of {} still under way", app.replacing->old_key);
        return;
    }
    // The account or the connection changed since the dialog opened: the
    // order may be another account's, or gone.
    if (f.modify_session != app.session) {
        f.message = fmt::format("Order {} is from before a reconnect or account switch — open it again with e", key);
        return;
    }
    // It may have ended since the dialog opened.
    if (const Order* order = app.orders_seen.find(key); order && order->status && is_final_status(*order->status)) {
        f.message = fmt::format("Order already {}", status_word(*order->status));
        return;
    }
    if (app.broker->modifies_in_place()) {
        modify_in_place(app, key, change);
    } else {
        cancel_to_replace(app, key, change);
    }
}

// Takes at most one step per call, from the order's latest status, and leaves the replacement
// waiting when no case applies.
void follow_replacement(App& app, std::chrono::steady_clock::time_point now) {
    if (!app.replacing) return;
    Replacement& r = *app.replacing;
    // Comes before everything else, so that a replacement begun in one session is not placed in
    // another.
    if (r.session != app.session || !app.broker) {
        return end_replacement(app, fmt::format("Modify of {} stopped: the session ended — check the orders table", r.old_key));
    }
    if (r.placing) return;
    const Order* old = app.orders_seen.find(r.old_key);
    const std::string status = old && old->status ? *old->status : "";
    // Made positive, as a sell's quantity may be signed. An order not seen counts as unfilled and
    // without a status.
    const double filled = old ? std::abs(old->filled_quantity.value_or(0.0)) : 0.0;
    // A cancelled order also counts as filled when nothing is left to place: changed from 100 to
    // 30 with 40 already filled, 30 - 40 is below zero and no new order goes out.
    if (status == "FILLED" || status == "COMPLETED" ||
        ((status == "CANCELLED" || status == "CANCELED") && !(r.ticket.quantity - filled > 0))) {
        return end_replacement(app, fmt::format("Order {} filled before it could be modified", r.old_key));
    }
    if (status == "CANCELLED" || status == "CANCELED") return place_replacement(app, filled);
    // Fills and cancels are dealt with above, so this is some other ending; the new order is
    // placed only after a cancel.
    if (is_final_status(status)) {
        return end_replacement(app, fmt::format("Order {} {} before it could be modified", r.old_key, status_word(status)));
    }
    // Gives up for good: with the replacement cleared, a cancel that shows up later no longer
    // places the new order.
    if (r.cancel_accepted_at && now - *r.cancel_accepted_at > kReplaceConfirmWait) {
        end_replacement(app, fmt::format("Cancel of {} not confirmed — no replacement sent; check the orders table",
                                         r.old_key));
    }
}

}  // namespace kestrel
