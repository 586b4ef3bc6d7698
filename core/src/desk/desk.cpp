#include "desk/desk.h"

#include "desk/instrument_rules.h"
#include "desk/orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrel {

namespace {

const Position* find_position(const TradingState& state, std::string_view symbol) {
    for (const Position& p : state.positions)
        if (p.symbol && *p.symbol == symbol) return &p;
    return nullptr;
}

std::string no_position(const std::string& symbol) { return fmt::format("No open position in {}", symbol); }
std::string no_quote(const std::string& symbol) { return fmt::format("No quote for {} — press r", symbol); }

bool same_order_line(const Order& o, const std::string& symbol, std::string_view side) {
    return o.instrument == symbol && o.side == side;
}

// Shares of `symbol` already on their way out on `side`: the working orders
// seen, and the closes sent that the table does not show yet. A close sent
// is taken to show once an order key it did not know appears.
double working_to_close(DeskBook& book, const std::string& symbol, std::string_view side, bool exits_count = true) {
    double working = 0;
    std::vector<std::string> keys;
    for (const auto& [key, order] : book.orders) {
        if (!same_order_line(order, symbol, side)) continue;
        keys.push_back(key);
        // A stop waits to protect; it is not a close under way. Nor is a
        // bracket's exit that goes before the close does.
        if (!exits_count && order.parent_id) continue;
        if (!is_final(order) && !is_stop_order(order)) working += unfilled(order);
    }
    std::set<std::string> claimed;
    std::erase_if(book.closes_sent, [&](SentClose& sent) {
        if (sent.symbol != symbol || sent.side != side) return false;
        for (const std::string& key : keys) {
            if (sent.known_keys.contains(key) || claimed.contains(key)) continue;
            claimed.insert(key);
            return true;
        }
        return false;
    });
    for (SentClose& sent : book.closes_sent) {
        if (sent.symbol != symbol || sent.side != side) continue;
        // A key claimed by an earlier close is not this one's order.
        sent.known_keys.insert(claimed.begin(), claimed.end());
        working += sent.quantity;
    }
    return working;
}

std::string side_word(bool buy) { return buy ? "BUY" : "SELL"; }

// The working stops of `symbol` on `side`, largest first.
std::vector<std::pair<std::string, const Order*>> working_stops(const DeskBook& book, const std::string& symbol,
                                                                std::string_view side) {
    std::vector<std::pair<std::string, const Order*>> out;
    for (const auto& [key, order] : book.orders) {
        if (same_order_line(order, symbol, side) && is_stop_order(order) && !is_final(order)) out.emplace_back(key, &order);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return unfilled(*a.second) > unfilled(*b.second); });
    return out;
}

double total_unfilled(const std::vector<std::pair<std::string, const Order*>>& orders) {
    double total = 0;
    for (const auto& [key, order] : orders) total += unfilled(*order);
    return total;
}

// What the platform knows the position by, for an order that closes it.
std::string closing_code(const Position& p) {
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return p.uid.value_or("");
}

void mark_closing(OrderTicket& t, const Position& p) {
    t.position_effect = "CLOSING";
    t.target = closing_code(p);
}

// The position of `symbol` and what of it is not already working to close.
struct Closable {
    const Position* position;
    double held;
    bool buy;     // the closing side
    double size;  // not yet working to close
};

std::expected<Closable, std::string> closable(DeskBook& book, const std::string& symbol,
                                             const Position* position = nullptr, bool exits_count = true) {
    if (!position) position = find_position(book.state, symbol);
    // A flat (or unknown) position has nothing to close: any order here
    // would open a new one.
    if (!position || !position->quantity || *position->quantity == 0 || !std::isfinite(*position->quantity)) {
        return std::unexpected(no_position(symbol));
    }
    const double held = *position->quantity;
    const bool buy = held < 0;
    const double size = std::abs(held) - working_to_close(book, symbol, side_word(buy), exits_count);
    if (!(size > 0)) return std::unexpected(fmt::format("Close already working for {}", symbol));
    return Closable{position, held, buy, size};
}

OrderTicket ticket_for(const TradingState& state, TicketOrigin origin, const std::string& symbol, bool buy) {
    OrderTicket t;
    t.origin = origin;
    t.account = state.current_account_id().value_or("");
    t.symbol = symbol;
    t.side = side_word(buy);
    return t;
}

// A worked-out price on the tick; the tick is the one near the price itself.
double on_tick(const TradingState& state, const std::string& symbol, double price, double& tick) {
    tick = price_tick(state, symbol, price);
    return round_to_tick(price, tick);
}

std::optional<double> parse_decimal(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A bracket's exit as typed: a price, or with a sign an offset from the
// entry's price. Either way it must fall on the tick.
std::expected<std::optional<double>, std::string> exit_price(const TradingState& state, const OrderTicket& t,
                                                             std::string_view text, double reference,
                                                             std::string_view label, std::string_view missing) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const char sign = text.front();
    const bool offset = sign == '+' || sign == '-';
    auto typed = parse_decimal(offset ? text.substr(1) : text);
    if (!typed || !(*typed > 0) || *typed > kMaxTypedPrice) return std::unexpected(std::string(missing));
    const double price = offset ? reference + (sign == '+' ? *typed : -*typed) : *typed;
    if (!(price > 0)) return std::unexpected(fmt::format("{} {} is not above 0", label, text));
    const double tick = price_tick(state, t.symbol, price);
    if (!on_step(price, tick)) return std::unexpected(fmt::format("{} must be a multiple of {}", label, step_text(tick)));
    return round_to_tick(price, tick);
}

// The last trade, else the side of the book a stop on `buy` would meet.
std::optional<double> last_price(const TradingState& state, const std::string& symbol, bool buy) {
    if (auto it = state.quotes.find(symbol); it != state.quotes.end() && it->second.last) return it->second.last;
    return quote_price(state, symbol, buy, std::nullopt);
}

// A stop `distance` away from `from` on the side that protects: below for
// a sell, above for a buy; a percent is of `from`.
double trailed_stop(double from, double distance, bool percent, bool buy) {
    const double away = percent ? from * distance / 100 : distance;
    return buy ? from + away : from - away;
}

// A trailing stop's distance as typed ("0.50" or "1%"), and the stop it
// starts at: that far from the last price.
std::expected<void, std::string> trail_distance(const TradingState& state, std::string_view text, OrderTicket& t) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const bool percent = !text.empty() && text.back() == '%';
    const auto distance = parse_decimal(percent ? text.substr(0, text.size() - 1) : text);
    if (!distance || !(*distance > 0) || (percent && *distance >= 100) || *distance > kMaxTypedPrice) {
        return std::unexpected(std::string("Enter valid trail"));
    }
    const bool buy = t.side == "BUY";
    const auto last = last_price(state, t.symbol, buy);
    if (!last) return std::unexpected(no_quote(t.symbol));
    const double tick = price_tick(state, t.symbol, *last);
    if (!percent && !on_step(*distance, tick)) {
        return std::unexpected(fmt::format("Trail must be a multiple of {}", step_text(tick)));
    }
    const double stop = round_to_tick(trailed_stop(*last, *distance, percent, buy), tick);
    if (!(stop > 0)) return std::unexpected(fmt::format("Trail {} is more than the price", text));
    (percent ? t.trail_percent : t.trail_amount) = *distance;
    t.stop_price = stop;
    t.tick = std::min(t.tick, tick);
    return {};
}

// The bracket's exits onto the ticket: a buy's target above its entry and
// its stop loss below, a sell's the other way round.
std::expected<void, std::string> bracket_exits(const TradingState& state, const EntryText& e, OrderTicket& t,
                                               bool modifying, bool against_position) {
    const auto blank = [](std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; };
    if (blank(e.target) && blank(e.stop_loss)) return {};
    if (modifying) return std::unexpected(std::string("Target and stop loss go with a new order only"));
    if (t.order_type == "TRAIL") return std::unexpected(std::string("A trailing stop takes no target or stop loss"));
    // Its exits close what the entry opens; against a position they would
    // open the other side once the entry has closed it.
    if (against_position) {
        return std::unexpected(fmt::format("A bracket's entry must not {} against the position in {}",
                                           t.side == "BUY" ? "buy" : "sell", t.symbol));
    }
    const auto reference = entry_reference_price(state, t);
    if (!reference) return std::unexpected(no_quote(t.symbol));
    const double tick = price_tick(state, t.symbol, *reference);
    auto target = exit_price(state, t, e.target, *reference, "Target", "Enter valid target");
    if (!target) return std::unexpected(target.error());
    auto stop_loss = exit_price(state, t, e.stop_loss, *reference, "Stop loss", "Enter valid stop loss");
    if (!stop_loss) return std::unexpected(stop_loss.error());
    const bool buy = t.side == "BUY";
    const std::string entry_text = price_text(*reference, tick);
    if (*target && (buy ? **target <= *reference : **target >= *reference)) {
        return std::unexpected(fmt::format("Target {} must be {} the entry's {}", price_text(**target, tick),
                                           buy ? "above" : "below", entry_text));
    }
    if (*stop_loss && (buy ? **stop_loss >= *reference : **stop_loss <= *reference)) {
        return std::unexpected(fmt::format("Stop loss {} must be {} the entry's {}", price_text(**stop_loss, tick),
                                           buy ? "below" : "above", entry_text));
    }
    t.target_price = *target;
    t.stop_loss_price = *stop_loss;
    return {};
}

}  // namespace

std::optional<double> quote_price(const TradingState& state, std::string_view symbol, bool buy,
                                  std::optional<double> offset) {
    auto it = state.quotes.find(std::string(symbol));
    if (it == state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    std::optional<double> value = buy ? q.ask : q.bid;
    if (!value) value = q.last;
    if (!value) return std::nullopt;
    return *value + offset.value_or(0.0);
}

Decision limit_at_quote(DeskBook book, const std::string& symbol, const HotkeyBinding& b, bool buy) {
    const double asked = b.quantity.value_or(1.0);
    // The file may hold any number here; a zero, negative or NaN quantity
    // would still go out as an order.
    if (!std::isfinite(asked) || asked <= 0) {
        return std::unexpected(fmt::format("Hotkey {}: quantity must be a positive number", b.key));
    }
    if (b.price_offset && !std::isfinite(*b.price_offset)) {
        return std::unexpected(fmt::format("Hotkey {}: offset must be a number", b.key));
    }
    const double step = quantity_step(book.state, symbol);
    const double quantity = floor_to_step(asked, step);
    if (!(quantity > 0)) {
        return std::unexpected(fmt::format("Hotkey {}: quantity {} is below one step of {} ({})", b.key, asked, symbol,
                                           step_text(step)));
    }
    auto quoted = quote_price(book.state, symbol, buy, b.price_offset);
    if (!quoted) return std::unexpected(no_quote(symbol));
    OrderTicket t = ticket_for(book.state, TicketOrigin::Hotkey, symbol, buy);
    t.quantity = quantity;
    t.limit_price = on_tick(book.state, symbol, *quoted, t.tick);
    if (!(*t.limit_price > 0)) {
        return std::unexpected(fmt::format("Hotkey {}: price {} is not above 0", b.key, price_text(*quoted, t.tick)));
    }
    return t;
}

Decision close_half(DeskBook book, const std::string& symbol) {
    auto close = closable(book, symbol);
    if (!close) return std::unexpected(close.error());
    const double step = quantity_step(book.state, symbol);
    double quantity = floor_to_step(close->size / 2, step);
    // Of one step it closes that step; never nothing, never more than is left.
    if (!(quantity > 0)) quantity = floor_to_step(close->size, step);
    if (!(quantity > 0)) quantity = close->size;
    auto quoted = quote_price(book.state, symbol, close->buy, std::nullopt);
    if (!quoted) return std::unexpected(no_quote(symbol));
    OrderTicket t = ticket_for(book.state, TicketOrigin::Close, symbol, close->buy);
    t.quantity = quantity;
    t.limit_price = on_tick(book.state, symbol, *quoted, t.tick);
    mark_closing(t, *close->position);
    plan_stop_changes(book, t);
    return t;
}

void plan_stop_changes(DeskBook book, OrderTicket& t) {
    if (t.position_effect != "CLOSING" || t.action != TicketAction::Place) return;
    const Position* position = find_position(book.state, t.symbol);
    if (!position || !position->quantity) return;
    const double held = std::abs(*position->quantity);
    // The stops may protect at most what remains once this and the other
    // closes under way are done, the largest given up first.
    const double remains = held - working_to_close(book, t.symbol, t.side) - t.quantity;
    const auto stops = working_stops(book, t.symbol, t.side);
    double excess = total_unfilled(stops) - std::max(0.0, remains);
    t.stop_changes.clear();
    for (const auto& [key, order] : stops) {
        if (!(excess > 1e-9)) break;
        const double had = unfilled(*order);
        const double cut = std::min(had, excess);
        excess -= cut;
        t.stop_changes.push_back({key, had - cut, order->side.value_or(t.side), order->order_type.value_or("STOP"),
                                  order->limit_price, order->stop_price,
                                  order->time_in_force ? *order->time_in_force : order->tif.value_or("GTC")});
    }
}

Decision close_whole(DeskBook book, const std::string& symbol) {
    const Position* position = find_position(book.state, symbol);
    if (!position) return std::unexpected(no_position(symbol));
    return close_whole(book, *position, symbol);
}

Decision close_whole(DeskBook book, const Position& held_position, const std::string& symbol) {
    const Position* position = &held_position;
    const double held = position->quantity.value_or(0.0);
    OrderTicket t = ticket_for(book.state, TicketOrigin::Close, symbol, held < 0);
    t.target = position_identifier(*position);
    // A flat or unknown holding is the platform's to judge.
    if (held == 0 || !std::isfinite(held)) {
        if (!book.one_request_close) return std::unexpected(no_position(symbol));
        t.action = TicketAction::ClosePosition;
        return t;
    }
    // A bracket's exits go first like its stops: they are not a close under way.
    auto close = closable(book, symbol, position, false);
    if (!close) return std::unexpected(close.error());
    t.quantity = close->size;
    // Its stops go first: left working, one would open the other side once
    // the position is gone.
    for (const auto& [key, order] : working_stops(book, symbol, t.side)) t.cancel_first.push_back(key);
    for (const auto& [key, order] : book.orders) {
        if (order.parent_id && !is_stop_order(order) && same_order_line(order, symbol, t.side) && !is_final(order)) {
            t.cancel_first.push_back(key);
        }
    }
    if (close->size >= std::abs(held) && book.one_request_close) {
        t.action = TicketAction::ClosePosition;
    } else {
        // Part of it is already working to close, or the broker has no
        // one-request close: a market order for the rest, so the two never
        // add up to more than is held.
        t.order_type = "MARKET";
        mark_closing(t, *position);
    }
    return t;
}

Decision protective_stop(DeskBook book, const std::string& symbol, const HotkeyBinding& b, bool trailing) {
    const Position* position = find_position(book.state, symbol);
    if (!position || !position->quantity || *position->quantity == 0 || !std::isfinite(*position->quantity)) {
        return std::unexpected(no_position(symbol));
    }
    if (b.price_offset && !std::isfinite(*b.price_offset)) {
        return std::unexpected(fmt::format("Hotkey {}: offset must be a number", b.key));
    }
    const double held = *position->quantity;
    const bool buy = held < 0;
    // Only what no stop protects yet: two stops for the same shares would
    // reverse the position when both trigger.
    const auto stops = working_stops(book, symbol, side_word(buy));
    const double unprotected = std::abs(held) - total_unfilled(stops);
    if (!(unprotected > 1e-9)) {
        return std::unexpected(fmt::format("{} is already protected by stop {}", symbol, stops.front().first));
    }
    const auto last = last_price(book.state, symbol, buy);
    if (!last) return std::unexpected(no_quote(symbol));
    const double offset = b.price_offset.value_or(0.0);
    if (trailing && !(offset > 0)) return std::unexpected(fmt::format("Hotkey {}: the trail (price_offset) must be above 0", b.key));
    OrderTicket t = ticket_for(book.state, TicketOrigin::Stop, symbol, buy);
    const double stop = on_tick(book.state, symbol, held > 0 ? *last - offset : *last + offset, t.tick);
    if (!(stop > 0)) {
        return std::unexpected(fmt::format("Hotkey {}: stop {} is not above 0", b.key, price_text(stop, t.tick)));
    }
    t.quantity = unprotected;
    t.order_type = trailing ? "TRAIL" : "STOP";
    t.stop_price = stop;
    // The offset is the trail: the stop starts there and follows the price.
    if (trailing) t.trail_amount = round_to_tick(offset, t.tick);
    t.tif = "GTC";
    mark_closing(t, *position);
    return t;
}

void remember_close(DeskBook book, std::uint64_t command, const OrderTicket& ticket) {
    SentClose sent{command, ticket.symbol, ticket.side, ticket.quantity, {}};
    for (const auto& [key, order] : book.orders) {
        if (same_order_line(order, ticket.symbol, ticket.side)) sent.known_keys.insert(key);
    }
    book.closes_sent.push_back(std::move(sent));
}

Decision entry_ticket(const TradingState& state, const EntryText& e, const std::optional<std::string>& modifying) {
    std::string_view symbol = e.symbol;
    while (!symbol.empty() && symbol.front() == ' ') symbol.remove_prefix(1);
    while (!symbol.empty() && symbol.back() == ' ') symbol.remove_suffix(1);
    if (symbol.empty()) return std::unexpected(std::string("Enter symbol"));
    const auto quantity = parse_decimal(e.quantity);
    if (!quantity || !(*quantity > 0) || *quantity > kMaxTypedQuantity) {
        return std::unexpected(std::string("Enter valid quantity"));
    }
    OrderTicket t;
    t.action = modifying ? TicketAction::Modify : TicketAction::Place;
    t.origin = modifying ? TicketOrigin::Modify : TicketOrigin::OrderEntry;
    t.account = state.current_account_id().value_or("");
    t.symbol = std::string(symbol);
    t.side = e.side;
    t.order_type = e.order_type;
    t.tif = e.tif;
    t.target = modifying.value_or("");
    const double step = quantity_step(state, t.symbol);
    if (!on_step(*quantity, step)) {
        return std::unexpected(fmt::format("Quantity must be a multiple of {}", step_text(step)));
    }
    t.quantity = *quantity;
    // A typed price is never changed: off the tick it is refused.
    const auto typed_price = [&](const std::string& text, std::string_view label,
                                 std::string_view missing) -> std::expected<double, std::string> {
        const auto price = parse_decimal(text);
        if (!price || !(*price > 0) || *price > kMaxTypedPrice) return std::unexpected(std::string(missing));
        const double tick = price_tick(state, t.symbol, *price);
        if (!on_step(*price, tick)) return std::unexpected(fmt::format("{} must be a multiple of {}", label, step_text(tick)));
        t.tick = std::min(t.tick, tick);
        return *price;
    };
    const bool has_limit = t.order_type == "LIMIT" || t.order_type == "STOP_LIMIT";
    const bool has_stop = t.order_type == "STOP" || t.order_type == "STOP_LIMIT";
    if (has_stop) {
        auto stop = typed_price(e.stop, "Stop price", "Enter valid stop price");
        if (!stop) return std::unexpected(stop.error());
        t.stop_price = *stop;
    }
    if (has_limit) {
        auto limit = typed_price(e.price, "Price", "Enter valid price");
        if (!limit) return std::unexpected(limit.error());
        t.limit_price = *limit;
    }
    if (t.order_type == "TRAIL") {
        if (auto trail = trail_distance(state, e.trail, t); !trail) return std::unexpected(trail.error());
    }
    const bool against = [&] {
        const Position* p = find_position(state, t.symbol);
        if (!p || !p->quantity || !std::isfinite(*p->quantity)) return false;
        const double held = *p->quantity;
        return (held > 0 && t.side == "SELL") || (held < 0 && t.side == "BUY");
    }();
    if (auto exits = bracket_exits(state, e, t, modifying.has_value(), against); !exits) {
        return std::unexpected(exits.error());
    }
    // Against the position and no larger than it: the order closes.
    if (const Position* p = find_position(state, t.symbol); !modifying && against && t.quantity <= std::abs(*p->quantity)) {
        mark_closing(t, *p);
    }
    return t;
}

std::optional<double> entry_reference_price(const TradingState& state, const OrderTicket& t) {
    if (t.limit_price) return t.limit_price;
    if (t.stop_price) return t.stop_price;
    return quote_price(state, t.symbol, t.side == "BUY", std::nullopt);
}

std::optional<std::string> precaution_refusal(const PrecautionsConfig& p, const TradingState& state,
                                              const OrderTicket& t) {
    if (!p.reversals()) {
        if (auto turn = reversal_refusal(state, t)) return turn;
    }
    if (p.max_order_quantity && t.quantity > *p.max_order_quantity) {
        return fmt::format("Order refused: {} shares is above max_order_quantity {}", t.quantity, *p.max_order_quantity);
    }
    if (p.max_order_value) {
        // A limit the program cannot check is not passed unchecked. A stop
        // is valued at its stop, a limit at its limit, a market order at the
        // quote it would meet.
        std::optional<double> price = t.own_price();
        if (!price) price = quote_price(state, t.symbol, t.side == "BUY", std::nullopt);
        if (!price) {
            return fmt::format("Order refused: no quote for {} to value it against max_order_value {}", t.symbol,
                               *p.max_order_value);
        }
        const double value = t.quantity * *price;
        if (value > *p.max_order_value) {
            return fmt::format("Order refused: value {:.2f} is above max_order_value {}", value, *p.max_order_value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> reversal_refusal(const TradingState& state, const OrderTicket& t) {
    if (t.action != TicketAction::Place && t.action != TicketAction::Modify) return std::nullopt;
    const Position* p = find_position(state, t.symbol);
    if (!p || !p->quantity || !std::isfinite(*p->quantity) || *p->quantity == 0) return std::nullopt;
    const double held = *p->quantity;
    const bool against = (held > 0 && t.side == "SELL") || (held < 0 && t.side == "BUY");
    if (!against || !(t.quantity > std::abs(held) + 1e-9)) return std::nullopt;
    const double after = t.quantity - std::abs(held);
    return fmt::format("{} {} {} would turn a {} of {} into a {} of {} — not sent", t.side == "BUY" ? "Buy" : "Sell",
                       quantity_text(t.quantity), t.symbol, held > 0 ? "long" : "short", quantity_text(std::abs(held)),
                       held > 0 ? "short" : "long", quantity_text(after));
}

bool is_stop_order(const Order& order) {
    return order.order_type == "STOP" || order.order_type == "STOP_LIMIT" || order.order_type == "STOP_MARKET" ||
           order.order_type == "TRAIL";
}

std::map<std::string, double> held_now(const TradingState& state) {
    std::map<std::string, double> out;
    for (const Position& p : state.positions) {
        if (p.symbol && p.quantity && std::isfinite(*p.quantity)) out[*p.symbol] += *p.quantity;
    }
    return out;
}

std::vector<OrphanedStop> orphaned_stops(const std::map<std::string, double>& before, const TradingState& state,
                                         const std::map<std::string, Order>& orders) {
    const std::map<std::string, double> now = held_now(state);
    std::vector<OrphanedStop> out;
    for (const auto& [symbol, was] : before) {
        if (was == 0) continue;
        // Still on the same side: the stop still protects it.
        auto it = now.find(symbol);
        if (it != now.end() && it->second != 0 && (it->second > 0) == (was > 0)) continue;
        const std::string closing_side = was > 0 ? "SELL" : "BUY";
        for (const auto& [key, order] : orders) {
            if (same_order_line(order, symbol, closing_side) && is_stop_order(order) && !is_final(order)) {
                out.push_back({symbol, key, was});
            }
        }
    }
    return out;
}

void OrphanWatch::note(const std::vector<OrphanedStop>& found, Clock::time_point now) {
    for (const OrphanedStop& o : found) {
        const bool known = std::any_of(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.stop.key == o.key; });
        if (!known) noted_.push_back({o, now});
    }
}

std::vector<OrphanedStop> OrphanWatch::due(Clock::time_point now, std::chrono::milliseconds grace,
                                           const TradingState& state, const std::map<std::string, Order>& orders) {
    const std::map<std::string, double> held = held_now(state);
    std::vector<OrphanedStop> out;
    std::erase_if(noted_, [&](const Noted& n) {
        if (now - n.at < grace) return false;
        const auto order = orders.find(n.stop.key);
        const auto position = held.find(n.stop.symbol);
        const bool ended = position == held.end() || position->second == 0 ||
                           (position->second > 0) != (n.stop.was > 0);
        if (order != orders.end() && !is_final(order->second) && ended) out.push_back(n.stop);
        return true;
    });
    return out;
}

OrderTicket cancel_ticket(const TradingState& state, const std::string& key, TicketOrigin origin) {
    return cancel_of(state.current_account_id().value_or(""), key, origin);
}

}  // namespace kestrel
