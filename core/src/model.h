/*
 * Plain value records for accounts, orders, positions, instruments, market data and short locates,
 * with no behaviour beyond comparison. Most fields are std::optional, so a value the broker did
 * not give stays distinct from zero or an empty string, and readers have to check before using it.
 * Equality is defaulted and compares member by member, so a new field automatically takes part in
 * it. The end of the file declares the functions that turn TWS words into the application's own
 * and lets fmt print a locate status.
 */
#pragma once

// Trading records shared by both connectors and the words the IBKR connector
// normalises TWS order data into. Their JSON forms are in model_json.h.

#include "broker_error.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// A JSON value kept as received, as compact JSON text. Never "null": a null
// value is an absent field.
struct RawJson {
    std::string text;
    // Compares the text, so the same JSON with other spacing or key order counts as different.
    bool operator==(const RawJson&) const = default;
};

struct Account {
    std::string id;  // never absent, may be empty
    std::optional<std::string> account_code;
    std::optional<std::string> cash_type;
    // An absent list means the types are not known; an empty one says there are none.
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    std::optional<bool> paper_money;
    bool operator==(const Account&) const = default;
};

// An absent figure is unknown, not zero, so sums and displays must not quietly read it as 0.
struct AccountMetrics {
    std::optional<double> available_funds;
    std::optional<double> open_pl;
    std::optional<double> equity;
    std::optional<double> initial_margin;
    std::optional<double> maintenance_margin;
    std::optional<double> net_liquidation;
    std::optional<double> cash_without_loan;
    std::optional<double> stock_buying_power;
    std::optional<double> settled_funds;
    std::optional<double> day_closed_pl;
    std::optional<double> day_net_pl;
    std::optional<double> day_open_pl;
    // Doubles are compared exactly, and a NaN in a field makes the record unequal even to itself.
    bool operator==(const AccountMetrics&) const = default;
};

// One leg of an Order. The filled and remaining quantities are stored as separate values; nothing
// here makes them add up to quantity.
struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> position_effect;
    std::optional<double> price;
    std::optional<double> leg_ratio;
    std::optional<double> quantity;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<double> average_price;
    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> order_id;
    std::optional<std::string> order_code;
    std::optional<std::int64_t> version;
    std::optional<std::string> client_order_id;
    std::optional<std::string> action_code;
    // Held apart from `legs`, so it can be present while the list is absent; use the list's own
    // size when walking it.
    std::optional<std::int64_t> leg_count;
    std::optional<std::string> order_type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    // Has three states: absent, false and true. A bare `if (order.final_status)` tests whether it
    // is present, not whether it is true.
    std::optional<bool> final_status;
    std::optional<std::string> side;
    // Independent of time_in_force below: setting one does not fill the other.
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    // This and transaction_time are text, while created_time, modified_time and last_fill_time are
    // integers; the two forms cannot be compared without parsing.
    std::optional<std::string> issue_time;
    std::optional<std::string> transaction_time;
    std::optional<std::string> order_chain_id;
    std::optional<double> quantity;
    std::optional<double> limit_price;
    std::optional<double> stop_price;  // the trigger of a stop or stop-limit order
    std::optional<double> average_price;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<std::string> reject_reason;
    std::optional<std::string> time_in_force;
    std::optional<RawJson> instruments;
    std::optional<std::int64_t> created_time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::int64_t> last_fill_time;
    // What the order's fills realised by the broker's own reckoning, when it
    // tells (TWS commission reports); otherwise worked out from the fills.
    std::optional<double> realised_pnl;
    // A bracket's exit names its entry's order id.
    std::optional<std::string> parent_id;
    // A trailing stop's distance; its stop_price is where the stop stands now.
    std::optional<double> trail_amount;
    std::optional<double> trail_percent;
    // Times and version count as well, so two snapshots that differ only in modified_time are
    // unequal.
    bool operator==(const Order&) const = default;
};

// Has equality but no ordering or hash, so it cannot serve as a std::map or std::unordered_map key
// without adding one.
struct PositionKey {
    std::optional<std::string> instrument_id;
    std::optional<std::string> position_code;
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> account_id;
    // An absent key differs from a present key whose two parts are both absent.
    std::optional<PositionKey> position_key;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> cost_basis;
    std::optional<double> open_cost;
    std::optional<double> margin_rate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::string> user_login;
    // Kept as raw JSON text, so reading a value out of it takes a parse.
    std::optional<RawJson> take_profit;
    std::optional<RawJson> stop_loss;
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    std::optional<double> pips_size;
    std::optional<double> quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    std::optional<double> price_increment;
    std::optional<double> lot_size;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> trading_hours;
    // Sorted by key, so equality does not depend on the order in which the fields were added.
    std::optional<std::map<std::string, std::string>> additional_fields;
    bool operator==(const Instrument&) const = default;
};

// May be partly filled: TWS sends one field per tick, and the IBKR connector publishes the quote
// after each, so a bid can arrive before there is an ask.
struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    // Milliseconds since the epoch as the IBKR connector fills it.
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> volume;
    // The IBKR connector also writes false for live data, so value_or(false) reads both forms
    // correctly.
    std::optional<bool> delayed;  // absent: live
    // The previous session's close, where the broker gives one (TWS).
    std::optional<double> close;
    bool operator==(const PriceQuote&) const = default;
};

// Plain strings, so a part that is not known can only be shown as empty.
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

// Pending is also the default of a new ShortLocateRequest. A value added here needs its word in
// to_string, which the fmt formatter below relies on.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// Returns a view, so the text behind it must outlive the call, as a string literal does.
std::string_view to_string(ShortLocateStatus status);

struct ShortLocateQuote {
    std::int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    // The type does not tie this to `status`; check that it holds a value before reading a price,
    // whatever the status says.
    std::optional<ShortLocateQuote> quote;
    std::string created_at;
    bool operator==(const ShortLocateRequest&) const = default;
};

// Market data records of the DXtrade stream (depth and trade prints).
struct MarketMakerSize {
    std::string exchange_code;
    std::int64_t size = 0;
    bool operator==(const MarketMakerSize&) const = default;
};

// One price row of a book side. Size is a whole number; the IBKR connector rounds to the nearest,
// so 150.6 becomes 151.
struct DepthLevel {
    double price = 0;
    std::int64_t size = 0;
    // Empty when the row names no market maker. From IBKR it holds at most one entry, with the
    // same size as the level.
    std::vector<MarketMakerSize> market_makers;
    bool operator==(const DepthLevel&) const = default;
};

// A full picture of both sides, not a change to an earlier one, so a receiver can replace what it
// holds. In IBKR books the index of a level is its TWS row position, 0 being the top.
struct DepthUpdate {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
    bool operator==(const DepthUpdate&) const = default;
};

struct TimeAndSaleUpdate {
    std::string symbol;
    std::string exchange_code;  // empty when the print has none
    // Milliseconds: the IBKR connector multiplies the print's seconds by 1000.
    std::int64_t time = 0;
    double price = 0;
    // A double, unlike the whole-number size of a depth level, so it can hold a fraction of a
    // share.
    double size = 0;
    bool operator==(const TimeAndSaleUpdate&) const = default;
};

// One symbol-search suggestion.
struct DxTradeSuggest {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> exchange;
    std::optional<double> tick_size;
    bool operator==(const DxTradeSuggest&) const = default;
};

// ---- IBKR ------------------------------------------------------------------

// One account per managed account code; codes beginning "DU" are paper.
Account ibkr_account(std::string_view code);

// This and the three below return a string of their own, so the result stays valid after the text
// passed in is gone.
std::string normalize_ibkr_status(std::string_view tws_status);
std::string normalize_ibkr_order_type(std::string_view tws_order_type);
std::string normalize_ibkr_side(std::string_view tws_action);
std::string normalize_ibkr_tif(std::string_view tws_tif);

}  // namespace kestrel

// Inherits the string_view formatter's parsing, so width and alignment work on a status too:
// "{:>10}" pads its word on the left to 10 characters.
template <>
struct fmt::formatter<kestrel::ShortLocateStatus> : fmt::formatter<std::string_view> {
    auto format(kestrel::ShortLocateStatus s, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrel::to_string(s), ctx);
    }
};
