/*
 * Decides whether an account may take orders, answers for the broker operations a connector does
 * not offer, and names events. The default operations send nothing and return a config error, in
 * step with `modifies_in_place`, `places_brackets` and `trails_stops`, which are false by default:
 * override each pair together.
 */
#include "broker.h"

#include <fmt/format.h>

#include <array>

namespace kestrel {

bool live_trading_permitted(bool allow_live, std::optional<bool> paper_money) {
    // An absent `paper_money` does not equal true, so an unknown account is refused like a live
    // one.
    return allow_live || paper_money == true;
}

BrokerResult<void> check_live_account_guard(bool allow_live, const Account& account) {
    if (live_trading_permitted(allow_live, account.paper_money)) return {};
    return std::unexpected(BrokerError::live_account_guard(account.id, account.paper_money));
}

BrokerResult<std::string> Broker::modify_order(std::string_view order_id, const OrderChange&) const {
    return std::unexpected(BrokerError::config(fmt::format("Order {} cannot be modified in place", order_id)));
}

BrokerResult<std::string> Broker::place_bracket(const OrderChange&, const BracketExits&) const {
    return std::unexpected(BrokerError::config(fmt::format("Brackets are not offered on {}", name())));
}

BrokerResult<std::string> Broker::place_trailing_stop(const OrderChange&, const TrailDistance&) const {
    return std::unexpected(BrokerError::config(fmt::format("Trailing stops are not offered on {}", name())));
}

std::string_view event_name(const BrokerEvent& event) {
    // Same order as BrokerEvent's alternatives, since the index picks the name: Idle is 14. A name
    // left out still compiles and leaves an empty last entry.
    static constexpr std::array<std::string_view, std::variant_size_v<BrokerEvent>> kNames{
        "Accounts",          "AccountSwitched", "AccountMetrics", "Orders",
        "Positions",         "Instruments",     "PriceUpdate",    "ShortLocateDestinations",
        "ShortLocateUpdate", "OrderRejection",  "DepthUpdate",    "TimeAndSaleUpdate",
        "DefaultRoutes",     "UserSettings",    "Idle",           "OrderWarning",
    };
    // A valueless variant's index is variant_npos, far past the array's end.
    if (event.valueless_by_exception()) return "Valueless";
    return kNames[event.index()];
}

}  // namespace kestrel
