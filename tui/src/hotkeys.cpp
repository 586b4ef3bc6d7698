#include "hotkeys.h"

#include "commands.h"
#include "debug_log.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrel {

namespace {

// "/", "L" and "?" open the search, locate and help dialogs.
constexpr std::u32string_view kNormalModeChars = U"abcdjkmqrsx/L?";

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

void send_limit_order(App& app, const std::string& symbol, const LimitOrder& o) {
    DebugLog::write("hotkey {} {} x{} @ {:.2f}\n", o.action, symbol, o.quantity, o.price);
    run_command(app, sending_text(o.side, o.quantity, symbol), [broker = app.broker, symbol, o] {
        return reported(
            broker->place_order(symbol, o.side, "LIMIT", o.quantity, o.price, std::nullopt, "DAY", std::nullopt,
                                std::nullopt),
            [&](const std::string& sent) {
                return fmt::format("{} {} ×{} @ {:.2f} → {}", o.done_label, symbol, whole_quantity(o.quantity),
                                   o.price, sent);
            },
            fmt::format("{} error: ", o.done_label));
    });
}

void no_quote(App& app, const std::string& symbol) {
    app.set_status(fmt::format("No quote for {} — press r", symbol));
}

void no_position(App& app, const std::string& symbol) {
    app.set_status(fmt::format("No open position in {}", symbol));
}

void limit_at_quote(App& app, const std::string& symbol, const HotkeyBinding& b, OrderSide side) {
    const bool buy = side == OrderSide::Buy;
    const double quantity = b.quantity.value_or(1.0);
    // The file may hold any number here; a zero, negative or NaN quantity
    // would still go out as an order.
    if (!std::isfinite(quantity) || quantity <= 0)
        return app.set_status(fmt::format("Hotkey {}: quantity must be a positive number", b.key));
    if (b.price_offset && !std::isfinite(*b.price_offset))
        return app.set_status(fmt::format("Hotkey {}: offset must be a number", b.key));
    auto price = quote_price(app.state, symbol, side, b.price_offset);
    if (!price) return no_quote(app, symbol);
    send_limit_order(app, symbol,
                     {buy ? "limit_buy" : "limit_sell", buy ? "BUY" : "SELL", buy ? "Buy" : "Sell", quantity, *price});
}

void close_half(App& app, const std::string& symbol) {
    const Position* position = find_position(app.state, symbol);
    // A flat (or unknown) position has nothing to close: any order here
    // would open a new one.
    if (!position || !position->quantity || *position->quantity == 0 || std::isnan(*position->quantity))
        return no_position(app, symbol);
    const double held = *position->quantity;
    const double size = std::abs(held);
    // Half, at least one share, but never more than is held (a fractional
    // holding below one share closes whole instead of flipping).
    const double quantity = std::min(size / 2 > 1 ? size / 2 : 1.0, size);
    const OrderSide side = held > 0 ? OrderSide::Sell : OrderSide::Buy;
    auto price = quote_price(app.state, symbol, side, std::nullopt);
    if (!price) return no_quote(app, symbol);
    send_limit_order(app, symbol,
                     {"close_half", side == OrderSide::Buy ? "BUY" : "SELL", "Close ½", quantity, *price});
}

void close_whole(App& app, const std::string& symbol) {
    const Position* position = find_position(app.state, symbol);
    if (!position) return no_position(app, symbol);
    DebugLog::write("hotkey close_position {}\n", symbol);
    close_position_later(app, position_identifier(*position), symbol);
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
    if (!app.active_symbol || app.active_symbol->empty()) {
        app.set_status("No active symbol — navigate to a position or order first");
        return;
    }
    const std::string symbol = *app.active_symbol;
    auto action = parse_hotkey_action(binding.action);
    if (!action) {
        app.set_status(fmt::format("Unknown hotkey action: {}", binding.action));
        return;
    }
    switch (*action) {
        case HotkeyAction::LimitBuy: return limit_at_quote(app, symbol, binding, OrderSide::Buy);
        case HotkeyAction::LimitSell: return limit_at_quote(app, symbol, binding, OrderSide::Sell);
        case HotkeyAction::CloseHalf: return close_half(app, symbol);
        case HotkeyAction::ClosePosition: return close_whole(app, symbol);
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
