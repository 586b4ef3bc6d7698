#pragma once

// The order desk: every path that trades turns a key into a ticket here,
// from what the screen showed at the key, sized from the position held and
// priced on the instrument's tick. A refusal is the status text that says why.

#include "config.h"
#include "desk/ticket.h"
#include "state.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// A closing order sent that the orders table may not show yet.
struct SentClose {
    std::uint64_t command = 0;
    std::string symbol;
    std::string side;  // "BUY" / "SELL"
    double quantity = 0;
    // Order keys of the symbol and side in the table when it was sent: the
    // first other key to appear is this order.
    std::set<std::string> known_keys;
};

// What the desk decides from: the account on screen, the orders seen this
// session by order key, and the closes on their way.
struct DeskBook {
    const TradingState& state;
    const std::map<std::string, Order>& orders;
    std::vector<SentClose>& closes_sent;
    // The broker closes a whole position in one request (DXtrade); otherwise
    // a close is a market order for what is held (TWS).
    bool one_request_close = true;
};

// A working stop or stop-limit order: protection, not a close under way.
bool is_stop_order(const Order& order);

// A ticket, or the status text of why none is made.
using Decision = std::expected<OrderTicket, std::string>;

// The quote's ask to buy, its bid to sell, else its last price; plus the
// offset in both directions. None without a quote or a price in it.
std::optional<double> quote_price(const TradingState& state, std::string_view symbol, bool buy,
                                  std::optional<double> offset);

// A limit DAY order at the quote plus the binding's offset, on the tick, for
// the binding's quantity in whole steps.
Decision limit_at_quote(DeskBook book, const std::string& symbol, const HotkeyBinding& binding, bool buy);

// Half of what is held and not yet working to close, rounded down to a
// step (of one share, that share), at the quote, as a limit DAY order.
Decision close_half(DeskBook book, const std::string& symbol);

// The whole position: the platform's close when nothing of it is working
// to close yet, else (or where the broker has no such close) a market order
// for the rest; its protective stops are cancelled first.
Decision close_whole(DeskBook book, const std::string& symbol);
// The same for a position chosen in the table (which may lack a symbol).
Decision close_whole(DeskBook book, const Position& position, const std::string& symbol);

// A protective stop for what no working stop protects yet, GTC, the offset
// away from the last price and on the tick; `trailing`: a trailing stop
// with the offset as its trail.
Decision protective_stop(DeskBook book, const std::string& symbol, const HotkeyBinding& binding,
                         bool trailing = false);

// For a closing order that leaves part of the position: the stops it
// leaves protect at most what remains, the largest reduced first.
void plan_stop_changes(DeskBook book, OrderTicket& ticket);

// Remembers a close the worker is sending, so the next close counts it.
void remember_close(DeskBook book, std::uint64_t command, const OrderTicket& ticket);

// What the order dialog holds, as typed.
struct EntryText {
    std::string symbol;
    std::string quantity;
    std::string price;
    std::string stop;
    std::string side;        // "BUY" / "SELL"
    std::string order_type;  // "LIMIT", "MARKET", "STOP", "STOP_LIMIT", "TRAIL"
    std::string tif;         // "DAY" / "GTC"
    // A bracket's exits: prices, or offsets from the entry's price when
    // typed with a sign ("+0.50", "-0.30"). Both empty: no bracket.
    std::string target;
    std::string stop_loss;
    // A trailing stop's distance: an amount ("0.50") or a percent ("1%").
    std::string trail;
    bool operator==(const EntryText&) const = default;
};

// Typing errors beyond any real order: refused whatever the precautions say.
inline constexpr double kMaxTypedQuantity = 10'000'000;
inline constexpr double kMaxTypedPrice = 1'000'000;

// The dialog's order as a ticket: what the trader typed is what is sent,
// so a price off the tick or a quantity off the step is refused, not
// changed. `modifying`: the key of the working order it changes.
Decision entry_ticket(const TradingState& state, const EntryText& entry,
                      const std::optional<std::string>& modifying = std::nullopt);

// The price a bracket's offsets count from: the entry's limit, else its
// stop, else (a market order) the quote it would meet.
std::optional<double> entry_reference_price(const TradingState& state, const OrderTicket& ticket);

// The refusal of a size or value limit; nothing when the order may go.
std::optional<std::string> precaution_refusal(const PrecautionsConfig& precautions, const TradingState& state,
                                              const OrderTicket& ticket);

// A cancel of order `key` on the account on screen.
OrderTicket cancel_ticket(const TradingState& state, const std::string& key, TicketOrigin origin);

// "Sell 213 AAPL would turn a long of 103 into a short of 110 — not sent"
// for an order larger than the position on its other side.
std::optional<std::string> reversal_refusal(const TradingState& state, const OrderTicket& ticket);

// Stops left working on the closing side of positions that ended: for each
// symbol held in `before` (symbol → quantity) that is flat, gone or on the
// other side in `state`, the keys of its stops on the side that closed it.
struct OrphanedStop {
    std::string symbol;
    std::string key;
    double was = 0;  // the position that ended
};
std::vector<OrphanedStop> orphaned_stops(const std::map<std::string, double>& before, const TradingState& state,
                                         const std::map<std::string, Order>& orders);

// Orphaned stops wait a moment before they are cancelled: the stop that
// closed the position may tell its fill after the position's end (a gateway
// tells them on separate streams), and a cancel of it would only be refused.
class OrphanWatch {
public:
    using Clock = std::chrono::steady_clock;
    void note(const std::vector<OrphanedStop>& found, Clock::time_point now);
    // Those noted at least `grace` ago that still work, their symbol still
    // flat; each is given once.
    std::vector<OrphanedStop> due(Clock::time_point now, std::chrono::milliseconds grace, const TradingState& state,
                                  const std::map<std::string, Order>& orders);
    void clear() { noted_.clear(); }

private:
    struct Noted {
        OrphanedStop stop;
        Clock::time_point at;
    };
    std::vector<Noted> noted_;
};

// What each symbol's position is now (symbol → quantity), for orphaned_stops.
std::map<std::string, double> held_now(const TradingState& state);

}  // namespace kestrel
