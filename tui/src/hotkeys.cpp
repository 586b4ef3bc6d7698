#include "hotkeys.h"

#include "bulk_orders.h"
#include "commands.h"
#include "precautions.h"
#include "debug_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace kestrel {

namespace {

// "/", "L" and "?" open the search, locate and help dialogs.
constexpr std::u32string_view kNormalModeChars = U"abcdejkmqrsx/L?[]";

const Position* find_position(const TradingState& state, std::string_view symbol) {
    for (const Position& p : state.positions)
        if (p.symbol && *p.symbol == symbol) return &p;
    return nullptr;
}

// A limit DAY order, as every hotkey sends; the status tells how it went.
struct LimitOrder {
    std::string_view action;         // for the debug line: "limit_buy"
    std::string_view side;           // "BUY" / "SELL"
    std::string_view done_label;     // "Buy" / "Sell" / "Close ½"
    double quantity;
    double price;
};

// Hears the command id of an order once it is under way (at once, or after
// the live-account question).
using Sent = std::function<void(App&, std::uint64_t)>;

void send_limit_order(App& app, const std::string& symbol, const LimitOrder& o, Sent on_sent) {
    DebugLog::write("hotkey {} {} x{} @ {:.2f}\n", o.action, symbol, o.quantity, o.price);
    send_order(app, {o.side, o.quantity, symbol, o.price}, sending_text(o.side, o.quantity, symbol), [broker = app.broker, symbol, o] {
        return reported(
            broker->place_order(symbol, o.side, "LIMIT", o.quantity, o.price, std::nullopt, "DAY", std::nullopt,
                                std::nullopt),
            [&](const std::string& sent) {
                return fmt::format("{} {} ×{} @ {:.2f} → {}", o.done_label, symbol, whole_quantity(o.quantity),
                                   o.price, sent);
            },
            fmt::format("{} error: ", o.done_label));
    }, std::move(on_sent));
}

void no_quote(App& app, const std::string& symbol) {
    app.set_status(fmt::format("No quote for {} — press r", symbol));
}

void no_position(App& app, const std::string& symbol) {
    app.set_status(fmt::format("No open position in {}", symbol));
}

bool same_order_line(const Order& o, const std::string& symbol, std::string_view side) {
    return o.instrument == symbol && o.side == side;
}

// Shares of `symbol` already on their way out on `side`: the working orders
// in the table, and the hotkey closes sent that the table does not show yet.
// A close sent is taken to show once an order key it did not know appears.
double working_to_close(App& app, const std::string& symbol, std::string_view side) {
    double working = 0;
    std::vector<std::string> keys;
    for (const auto& [key, order] : app.orders_seen) {
        if (!same_order_line(order, symbol, side)) continue;
        keys.push_back(key);
        if (!order.status || !is_final_status(*order.status)) working += unfilled(order);
    }
    std::set<std::string> claimed;
    std::erase_if(app.closes_sent, [&](SentClose& sent) {
        if (sent.symbol != symbol || sent.side != side) return false;
        for (const std::string& key : keys) {
            if (sent.known_keys.contains(key) || claimed.contains(key)) continue;
            claimed.insert(key);
            return true;
        }
        return false;
    });
    for (SentClose& sent : app.closes_sent) {
        if (sent.symbol != symbol || sent.side != side) continue;
        // A key claimed by an earlier close is not this one's order.
        sent.known_keys.insert(claimed.begin(), claimed.end());
        working += sent.quantity;
    }
    return working;
}

void remember_close(App& app, std::uint64_t command, const std::string& symbol, std::string_view side,
                    double quantity) {
    SentClose sent{command, symbol, std::string(side), quantity, {}};
    for (const auto& [key, order] : app.orders_seen) {
        if (same_order_line(order, symbol, side)) sent.known_keys.insert(key);
    }
    app.closes_sent.push_back(std::move(sent));
}

// The position of `symbol` and what of it is not already working to close;
// nothing (with the status said) when there is nothing to close.
struct Closable {
    OrderSide side;
    double size;  // shares not yet working to close
};

std::optional<Closable> closable(App& app, const std::string& symbol) {
    const Position* position = find_position(app.state, symbol);
    // A flat (or unknown) position has nothing to close: any order here
    // would open a new one.
    if (!position || !position->quantity || *position->quantity == 0 || std::isnan(*position->quantity)) {
        no_position(app, symbol);
        return std::nullopt;
    }
    const double held = *position->quantity;
    const OrderSide side = held > 0 ? OrderSide::Sell : OrderSide::Buy;
    const double size = std::abs(held) - working_to_close(app, symbol, held > 0 ? "SELL" : "BUY");
    if (!(size > 0)) {
        app.set_status(fmt::format("Close already working for {}", symbol));
        return std::nullopt;
    }
    return Closable{side, size};
}

std::string_view side_word(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }

void limit_at_quote(App& app, const std::string& symbol, const HotkeyBinding& b, OrderSide side, Sent on_sent) {
    const bool buy = side == OrderSide::Buy;
    const double quantity = b.quantity.value_or(1.0);
    // The file may hold any number here; a zero, negative or NaN quantity
    // would still go out as an order.
    if (!std::isfinite(quantity) || quantity <= 0) {
        app.set_status(fmt::format("Hotkey {}: quantity must be a positive number", b.key));
        return;
    }
    if (b.price_offset && !std::isfinite(*b.price_offset)) {
        app.set_status(fmt::format("Hotkey {}: offset must be a number", b.key));
        return;
    }
    auto price = quote_price(app.state, symbol, side, b.price_offset);
    if (!price) {
        no_quote(app, symbol);
        return;
    }
    send_limit_order(app, symbol,
                     {buy ? "limit_buy" : "limit_sell", side_word(side), buy ? "Buy" : "Sell", quantity, *price},
                     std::move(on_sent));
}

// Half of what is not yet working to close, at least one share, but never
// more than that (a fractional holding below one share closes whole
// instead of flipping).
void close_half(App& app, const std::string& symbol, Sent on_sent) {
    auto close = closable(app, symbol);
    if (!close) return;
    const double quantity = std::min(close->size / 2 > 1 ? close->size / 2 : 1.0, close->size);
    auto price = quote_price(app.state, symbol, close->side, std::nullopt);
    if (!price) {
        no_quote(app, symbol);
        return;
    }
    const std::string_view side = side_word(close->side);
    send_limit_order(app, symbol, {"close_half", side, "Close ½", quantity, *price},
                     [on_sent = std::move(on_sent), symbol, side, quantity](App& a, std::uint64_t id) {
                         remember_close(a, id, symbol, side, quantity);
                         on_sent(a, id);
                     });
}

// The platform closes the whole position; with part of it already working
// to close, only the rest goes, as a market order, so the two never add up
// to more than is held. A flat or unknown holding is still the broker's to
// judge.
void close_whole(App& app, const std::string& symbol, Sent on_sent) {
    const Position* position = find_position(app.state, symbol);
    if (!position) {
        no_position(app, symbol);
        return;
    }
    const double held = position->quantity.value_or(0.0);
    if (held == 0 || !std::isfinite(held)) {
        DebugLog::write("hotkey close_position {}\n", symbol);
        close_position_later(app, *position, symbol, std::move(on_sent));
        return;
    }
    auto close = closable(app, symbol);
    if (!close) return;
    const std::string_view side = side_word(close->side);
    Sent remembered = [on_sent = std::move(on_sent), symbol, side, size = close->size](App& a, std::uint64_t id) {
        remember_close(a, id, symbol, side, size);
        on_sent(a, id);
    };
    if (close->size >= std::abs(held)) {
        DebugLog::write("hotkey close_position {}\n", symbol);
        close_position_later(app, *position, symbol, std::move(remembered));
    } else {
        DebugLog::write("hotkey close_position {}: market {} x{} (the rest is working)\n", symbol, side, close->size);
        send_order(app, {side, close->size, symbol, std::nullopt}, sending_text(side, close->size, symbol),
                   [broker = app.broker, symbol, side, quantity = close->size] {
                       return reported(broker->place_order(symbol, side, "MARKET", quantity, std::nullopt,
                                                           std::nullopt, "DAY", std::nullopt, std::nullopt),
                                       [&](const std::string&) { return fmt::format("Closing {}", symbol); },
                                       "Close error: ");
                   },
                   std::move(remembered));
    }
}

// A protective stop for the whole position, good till cancelled: below the
// last price for a long, above it for a short.
void stop_position(App& app, const std::string& symbol, const HotkeyBinding& b, Sent on_sent) {
    const Position* position = find_position(app.state, symbol);
    if (!position || !position->quantity || *position->quantity == 0 || !std::isfinite(*position->quantity)) {
        no_position(app, symbol);
        return;
    }
    if (b.price_offset && !std::isfinite(*b.price_offset)) {
        app.set_status(fmt::format("Hotkey {}: offset must be a number", b.key));
        return;
    }
    const double held = *position->quantity;
    const OrderSide side = held > 0 ? OrderSide::Sell : OrderSide::Buy;
    // Two stops for the whole position would reverse it when both trigger.
    for (const auto& [key, order] : app.orders_seen) {
        const bool stop = order.order_type == "STOP" || order.order_type == "STOP_LIMIT";
        if (stop && same_order_line(order, symbol, side_word(side)) && !(order.status && is_final_status(*order.status))) {
            app.set_status(fmt::format("A stop already protects {}: order {}", symbol, key));
            return;
        }
    }
    // The last trade, else the side of the book the stop would meet.
    std::optional<double> last;
    if (auto it = app.state.quotes.find(symbol); it != app.state.quotes.end()) last = it->second.last;
    if (!last) last = quote_price(app.state, symbol, side, std::nullopt);
    if (!last) {
        no_quote(app, symbol);
        return;
    }
    const double offset = b.price_offset.value_or(0.0);
    const double stop = held > 0 ? *last - offset : *last + offset;
    if (!(stop > 0)) {
        app.set_status(fmt::format("Hotkey {}: stop {:.2f} is not above 0", b.key, stop));
        return;
    }
    const double quantity = std::abs(held);
    const std::string_view word = side_word(side);
    DebugLog::write("hotkey stop_position {} x{} @ {:.2f}\n", symbol, quantity, stop);
    send_order(app, {word, quantity, symbol, stop}, sending_text(word, quantity, symbol),
               [broker = app.broker, symbol, word, quantity, stop] {
                   return reported(broker->place_order(symbol, word, "STOP", quantity, std::nullopt, stop, "GTC",
                                                       std::nullopt, std::nullopt),
                                   [&](const std::string& sent) {
                                       return fmt::format("Stop {} ×{} @ {:.2f} → {}", symbol, whole_quantity(quantity),
                                                          stop, sent);
                                   },
                                   "Stop error: ");
               },
               std::move(on_sent));
}

}  // namespace

const HotkeyBinding* match_hotkey(const std::vector<HotkeyBinding>& bindings, const KeyEvent& event) {
    for (const HotkeyBinding& b : bindings) {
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
            return kNormalModeChars.find(event.ch) != std::u32string_view::npos;
        default:
            return false;
    }
}

std::optional<double> quote_price(const TradingState& state, std::string_view symbol, OrderSide side,
                                  std::optional<double> offset) {
    auto it = state.quotes.find(std::string(symbol));
    if (it == state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    std::optional<double> value = side == OrderSide::Buy ? q.ask : q.bid;
    if (!value) value = q.last;
    if (!value) return std::nullopt;
    return *value + offset.value_or(0.0);
}

std::int64_t whole_quantity(double quantity) {
    using limits = std::numeric_limits<std::int64_t>;
    if (std::isnan(quantity)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (quantity >= 9223372036854775808.0) return limits::max();
    if (quantity <= static_cast<double>(limits::min())) return limits::min();
    return static_cast<std::int64_t>(quantity);
}

void run_hotkey(App& app, const HotkeyBinding& binding) {
    auto action = parse_hotkey_action(binding.action);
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
    Sent sending = [key = binding.key](App& a, std::uint64_t id) { a.hotkeys_sending.insert_or_assign(key, id); };
    switch (*action) {
        case HotkeyAction::LimitBuy: limit_at_quote(app, symbol, binding, OrderSide::Buy, std::move(sending)); break;
        case HotkeyAction::LimitSell: limit_at_quote(app, symbol, binding, OrderSide::Sell, std::move(sending)); break;
        case HotkeyAction::CloseHalf: close_half(app, symbol, std::move(sending)); break;
        case HotkeyAction::ClosePosition: close_whole(app, symbol, std::move(sending)); break;
        case HotkeyAction::StopPosition: stop_position(app, symbol, binding, std::move(sending)); break;
        case HotkeyAction::CancelAll: cancel_all_orders(app, std::move(sending)); break;
        case HotkeyAction::FlattenAll: flatten_all(app, std::move(sending)); break;
    }
}

bool handle_hotkey(App& app, const KeyEvent& key) {
    if (!app.broker || taken_by_normal_mode(key)) return false;
    const HotkeyBinding* binding = match_hotkey(app.config.hotkeys, key);
    if (!binding) return false;
    run_hotkey(app, *binding);
    return true;
}

}  // namespace kestrel
