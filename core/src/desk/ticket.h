#pragma once

// An order ticket: what the trader asked for, made at the key from what the
// screen showed then. Nothing on it is read again from the screen later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Where a ticket came from.
enum class TicketOrigin { OrderEntry, Hotkey, Close, Stop, Modify, Flatten, Cancel };

// What a ticket asks the broker to do.
enum class TicketAction {
    Place,          // a new order
    ClosePosition,  // the platform's one-request close of `target`
    Cancel,         // cancel order `target`
    Modify,         // change working order `target` in place
};

struct OrderTicket {
    TicketAction action = TicketAction::Place;
    TicketOrigin origin = TicketOrigin::OrderEntry;
    // The account on screen at the key; the order goes there or nowhere.
    std::string account;
    std::string symbol;
    std::string side;        // "BUY" / "SELL"
    double quantity = 0;
    std::string order_type = "LIMIT";  // "LIMIT", "MARKET", "STOP", "STOP_LIMIT"
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string tif = "DAY";
    std::optional<std::string> position_effect;  // "OPENING" / "CLOSING"
    // The order key a cancel or modify acts on; the position code of a close
    // or of a closing order.
    std::string target;
    // Protective stops to cancel before the close goes (a whole close): the
    // close goes only once each cancel went through.
    std::vector<std::string> cancel_first;
    // Protective stops to shrink once a partial close went: each to at most
    // what remains, the largest first (a quantity of 0 cancels it).
    struct StopChange {
        std::string key;
        double quantity = 0;
        std::string side;
        std::string order_type;
        std::optional<double> limit_price;
        std::optional<double> stop_price;
        std::string tif;
        bool operator==(const StopChange&) const = default;
    };
    std::vector<StopChange> stop_changes;
    // A bracket's exits, for the entry's quantity on the closing side: a
    // limit at the target and a stop at the stop loss, one cancelling the other.
    std::optional<double> target_price;
    std::optional<double> stop_loss_price;
    // A trailing stop's distance (order type "TRAIL"): an amount, or a
    // percent of the price; its stop_price is where it starts.
    std::optional<double> trail_amount;
    std::optional<double> trail_percent;
    // The price tick the ticket's prices were checked against, for the texts.
    double tick = 0.01;

    bool is_bracket() const { return target_price || stop_loss_price; }

    // The price the checks value the order at: its limit, else its stop.
    std::optional<double> own_price() const { return limit_price ? limit_price : stop_price; }
    bool operator==(const OrderTicket&) const = default;
};

// A cancel of order `key` on `account`.
inline OrderTicket cancel_of(std::string account, std::string key, TicketOrigin origin) {
    OrderTicket t;
    t.action = TicketAction::Cancel;
    t.origin = origin;
    t.account = std::move(account);
    t.target = std::move(key);
    return t;
}

}  // namespace kestrel
