/*
 * Finds the binding for a key press and turns its action into an order ticket, which is then sent
 * to the broker. handle_hotkey filters the key, match_hotkey picks the binding and run_hotkey has
 * the desk functions decide on a ticket or an error text. Single-symbol actions then go through
 * send_hotkey_ticket, which the "x" command shares by way of close_whole_position. The App carries
 * the state between presses: the keys whose orders are still on their way, the closes already sent
 * and the stops being cancelled.
 */
#include "input/hotkeys.h"

#include "orders/bulk_orders.h"
#include "session/commands.h"
#include "debug_log.h"
#include "desk/desk.h"
#include "desk/instrument_rules.h"
#include "desk/send.h"
#include "orders/modify.h"
#include "orders/precautions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace kestrel {

namespace {

// "/", "L" and "?" open the search, locate and help dialogs.
constexpr std::u32string_view kNormalModeChars = U"abcdejkmqrswx/L?[]";

// Hears the command id of an order once it is under way (at once, or after
// the live-account question).
using Sent = std::function<void(App&, std::uint64_t)>;


std::string_view action_label(const OrderTicket& t) {
    if (t.origin == TicketOrigin::Close) return "Close ½";
    if (t.origin == TicketOrigin::Stop) return t.order_type == "TRAIL" ? "Trail" : "Stop";
    return t.side == "BUY" ? "Buy" : "Sell";
}

// What the status says once the broker has answered: exactly what was sent.
std::string done_text(const OrderTicket& t, const std::string& sent) {
    const double price = t.own_price().value_or(0);
    // The same test, a platform close or a market order, picks the wording here, in error_prefix
    // and in the debug log. Such a ticket is described without a price, so change the three
    // together.
    if (t.action == TicketAction::ClosePosition || t.order_type == "MARKET") return fmt::format("Closing {}", t.symbol);
    return fmt::format("{} {} ×{} @ {} → {}", action_label(t), t.symbol, quantity_text(t.quantity),
                       price_text(price, t.tick), sent);
}

std::string error_prefix(const OrderTicket& t) {
    if (t.action == TicketAction::ClosePosition || t.order_type == "MARKET") return "Close error: ";
    return fmt::format("{} error: ", action_label(t));
}

// Sends a hotkey's ticket; a close is remembered until the table shows it.
void send_hotkey_ticket(App& app, Decision decision, std::string_view action, Sent on_sent) {
    // A refused decision ends here with its reason on the status line; nothing is logged or sent,
    // and on_sent is not called, so the key is not marked as sending.
    if (!decision) return app.set_status(std::move(decision.error()));
    OrderTicket t = std::move(*decision);
    if (action.empty()) {
        // Not a hotkey: nothing for the hotkey lines.
    } else if (t.action == TicketAction::ClosePosition || t.order_type == "MARKET") {
        DebugLog::write("hotkey close_position {}{}\n", t.symbol,
                        t.order_type == "MARKET" ? fmt::format(": market {} x{} (the rest is working)", t.side, t.quantity)
                                                 : std::string());
    } else {
        const double price = t.own_price().value_or(0);
        DebugLog::write("hotkey {} {} x{} @ {}\n", action, t.symbol, t.quantity, price_text(price, t.tick));
    }
    const bool close = t.origin == TicketOrigin::Close;
    std::string in_flight = t.action == TicketAction::ClosePosition ? fmt::format("Closing {}…", t.symbol)
                                                                    : sending_text(t.side, t.quantity, t.symbol);
    // The command captures its own broker handle and ticket, because it may run after this
    // function has returned and its locals are gone.
    send_order(app, t, std::move(in_flight), [broker = app.broker, t] {
        CommandOutcome out = reported(send_ticket(*broker, t), [&](const std::string& sent) { return done_text(t, sent); },
                                      error_prefix(t));
        // The stops are shrunk only after the ticket itself went through; after a failure they
        // keep covering the full position.
        if (!out.failed) shrink_stops(*broker, t, out);
        return out;
    }, [on_sent = std::move(on_sent), close, t](App& a, std::uint64_t id) {
        // This runs once the order is under way, so an order that is never sent leaves no stops
        // marked as cancelling and no close remembered.
        a.stops_cancelling.insert(t.cancel_first.begin(), t.cancel_first.end());
        if (close && t.quantity > 0) remember_close(desk_book(a), id, t);
        if (on_sent) on_sent(a, id);
    });
}

}  // namespace

DeskBook desk_book(App& app) {
    // Without a broker the last value is true, which also keeps the null handle from being
    // dereferenced.
    return {app.state, app.orders_seen.map(), app.closes_sent, !app.broker || app.broker->closes_positions()};
}

std::optional<double> quote_price(const TradingState& state, std::string_view symbol, OrderSide side,
                                  std::optional<double> offset) {
    return quote_price(state, symbol, side == OrderSide::Buy, offset);
}

const HotkeyBinding* match_hotkey(const std::vector<HotkeyBinding>& bindings, const KeyEvent& event) {
    for (const HotkeyBinding& b : bindings) {
        // The key text is parsed again on each press, and a binding that does not parse is
        // skipped. Of two bindings for the same key the earlier one wins. The returned pointer
        // refers into the caller's vector and lasts only as long as that vector is unchanged.
        auto spec = parse_key_spec(b.key);
        if (spec && key_spec_matches(*spec, event)) return &b;
    }
    return nullptr;
}

bool taken_by_normal_mode(const KeyEvent& event) {
    switch (event.code) {
        case KeyCode::Up:
        case KeyCode::Down:
        case KeyCode::Tab:
        case KeyCode::Esc:
            return true;
        case KeyCode::Char:
            // This has to come before the Ctrl and Alt test below, which would otherwise hand
            // Ctrl+C and Ctrl+Z to the hotkeys.
            if (is_quit_key(event) || is_suspend_key(event)) return true;
            // Ctrl+X or Alt+X is not the command X.
            if (event.modifiers.ctrl || event.modifiers.alt) return false;
            // The search is case-sensitive and ignores Shift: "L" is taken here while "l" stays
            // free for a binding.
            return kNormalModeChars.find(event.ch) != std::u32string_view::npos;
        default:
            return false;
    }
}

std::int64_t whole_quantity(double quantity) {
    using limits = std::numeric_limits<std::int64_t>;
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // are settled before the cast. Within range, 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(quantity)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (quantity >= 9223372036854775808.0) return limits::max();
    if (quantity <= static_cast<double>(limits::min())) return limits::min();
    return static_cast<std::int64_t>(quantity);
}

void close_whole_position(App& app, const Position& position, const std::string& symbol) {
    // The empty action text keeps this close out of the hotkey log lines, and the empty callback
    // means no key is marked as sending.
    send_hotkey_ticket(app, close_whole(desk_book(app), position, symbol), "", {});
}

void run_hotkey(App& app, const HotkeyBinding& binding) {
    auto action = parse_hotkey_action(binding.action);
    // An unknown action leaves the optional empty, which equals neither value, so without an
    // active symbol the missing symbol is reported first.
    const bool whole_account = action == HotkeyAction::CancelAll || action == HotkeyAction::FlattenAll;
    if (!whole_account && (!app.active_symbol || app.active_symbol->empty())) {
        app.set_status("No active symbol — navigate to a position or order first");
        return;
    }
    const std::string symbol = app.active_symbol.value_or("");
    if (!action) {
        app.set_status(fmt::format("Unknown hotkey action: {}", binding.action));
        return;
    }
    // A key that bounces, or is held, must not send the order again while
    // the first one is still on its way; after its answer it works again.
    if (app.hotkeys_sending.contains(binding.key)) {
        app.set_status(fmt::format("Previous order of {} still sending — key ignored", binding.key));
        return;
    }
    // The mark is stored under the binding's key text when the order gets under way, not when the
    // key is pressed, so a refused decision does not block the key.
    Sent sending = [key = binding.key](App& a, std::uint64_t id) { a.hotkeys_sending.insert_or_assign(key, id); };
    DeskBook book = desk_book(app);
    switch (*action) {
        case HotkeyAction::LimitBuy:
            send_hotkey_ticket(app, limit_at_quote(book, symbol, binding, true), "limit_buy", std::move(sending));
            break;
        case HotkeyAction::LimitSell:
            send_hotkey_ticket(app, limit_at_quote(book, symbol, binding, false), "limit_sell", std::move(sending));
            break;
        case HotkeyAction::CloseHalf:
            send_hotkey_ticket(app, close_half(book, symbol), "close_half", std::move(sending));
            break;
        case HotkeyAction::ClosePosition:
            send_hotkey_ticket(app, close_whole(book, symbol), "close_position", std::move(sending));
            break;
        case HotkeyAction::StopPosition:
            send_hotkey_ticket(app, protective_stop(book, symbol, binding), "stop_position", std::move(sending));
            break;
        case HotkeyAction::TrailPosition:
            // Only a broker that moves the stop itself keeps it trailing.
            if (!app.broker->trails_stops()) {
                // Reaching this branch needs a connected broker, since app.broker is dereferenced
                // without a test; handle_hotkey makes that test before calling run_hotkey.
                app.set_status(fmt::format("Trailing stops are not offered on {}", app.broker->name()));
                break;
            }
            send_hotkey_ticket(app, protective_stop(book, symbol, binding, true), "trail_position", std::move(sending));
            break;
        case HotkeyAction::CancelAll: cancel_all_orders(app, std::move(sending)); break;
        case HotkeyAction::FlattenAll: flatten_all(app, std::move(sending)); break;
    }
}

bool handle_hotkey(App& app, const KeyEvent& key) {
    if (!app.broker || taken_by_normal_mode(key)) return false;
    const HotkeyBinding* binding = match_hotkey(app.config.hotkeys, key);
    if (!binding) return false;
    // The result says that a binding matched, not that an order went out: run_hotkey may have done
    // no more than set a status text.
    run_hotkey(app, *binding);
    return true;
}

}  // namespace kestrel
