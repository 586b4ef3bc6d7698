/*
 * Turns a ticket into one main broker call, once two checks pass: the account still matches, and
 * the stops in cancel_first are gone. The action then picks the broker method, and for a new order
 * the ticket's fields choose among four. A failed check comes back as the error and the main call
 * is not made. The ticket's stop_changes are not acted on here.
 */
#include "desk/send.h"

#include <fmt/format.h>

namespace kestrel {

// A ticket without an account passes, and so does one when the broker gives no account to compare.
std::optional<BrokerError> account_changed(const Broker& broker, const OrderTicket& ticket) {
    if (ticket.account.empty()) return std::nullopt;
    const std::optional<std::string> now = broker.order_account();
    if (!now || *now == ticket.account) return std::nullopt;
    return BrokerError::refused(fmt::format("Not sent: the account changed to {} since the key was pressed", *now));
}

namespace {

// A whole close goes only once its stops are gone: a cancel refused, or not
// confirmed by a broker that confirms cancels, stops it.
std::optional<BrokerError> cancel_stops_first(const Broker& broker, const OrderTicket& t) {
    for (const std::string& key : t.cancel_first) {
        // Goes back through send_ticket, so the account is checked again before each cancel; a
        // cancel ticket's own cancel_first is empty, which ends the recursion.
        auto r = send_ticket(broker, cancel_of(t.account, key, t.origin));
        if (!r) return BrokerError::refused(fmt::format("Close of {} not sent: its stop {} was not cancelled: {}", t.symbol, key, r.error()));
        // The whole text is compared: for key 17 only "Order 17 cancelled" counts, so other
        // wording from the broker stops the close.
        if (broker.confirms_cancels() && *r != fmt::format("Order {} cancelled", key)) {
            return BrokerError::refused(fmt::format("Close of {} not sent: its stop {}: {}", t.symbol, key, *r));
        }
    }
    return std::nullopt;
}

OrderChange terms_of(const OrderTicket& t) {
    return OrderChange{t.symbol, t.side, t.order_type, t.quantity, t.limit_price, t.stop_price, t.tif};
}

}  // namespace

BrokerResult<std::string> send_ticket(const Broker& broker, const OrderTicket& t) {
    if (auto changed = account_changed(broker, t)) return std::unexpected(std::move(*changed));
    if (auto kept = cancel_stops_first(broker, t)) return std::unexpected(std::move(*kept));
    const auto effect = t.position_effect ? std::optional<std::string_view>(*t.position_effect) : std::nullopt;
    switch (t.action) {
        case TicketAction::Place:
            // The order of these tests matters: bracket exits win over a TRAIL type, and TRAIL
            // over a closing effect.
            if (t.is_bracket()) return broker.place_bracket(terms_of(t), {t.target_price, t.stop_loss_price});
            if (t.order_type == "TRAIL") return broker.place_trailing_stop(terms_of(t), {t.trail_amount, t.trail_percent});
            if (effect == "CLOSING") {
                return broker.place_closing_order(t.symbol, t.side, t.order_type, t.quantity, t.limit_price,
                                                  t.stop_price, t.tif, t.target);
            }
            return broker.place_order(t.symbol, t.side, t.order_type, t.quantity, t.limit_price, t.stop_price, t.tif,
                                      effect, std::nullopt);
        case TicketAction::ClosePosition: return broker.close_position(t.target, t.symbol);
        case TicketAction::Cancel: return broker.cancel_order(t.account, t.target);
        case TicketAction::Modify: return broker.modify_order(t.target, terms_of(t));
    }
    return std::unexpected(BrokerError::config("unknown ticket action"));
}

}  // namespace kestrel
