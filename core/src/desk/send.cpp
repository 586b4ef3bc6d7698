#include "desk/send.h"

#include <fmt/format.h>

namespace kestrel {

std::optional<BrokerError> account_changed(const Broker& broker, const OrderTicket& ticket) {
    if (ticket.account.empty()) return std::nullopt;
    const std::optional<std::string> now = broker.order_account();
    if (!now || *now == ticket.account) return std::nullopt;
    return BrokerError::refused(fmt::format("Not sent: the account changed to {} since the key was pressed", *now));
}

BrokerResult<std::string> send_ticket(const Broker& broker, const OrderTicket& t) {
    if (auto changed = account_changed(broker, t)) return std::unexpected(std::move(*changed));
    const auto effect = t.position_effect ? std::optional<std::string_view>(*t.position_effect) : std::nullopt;
    switch (t.action) {
        case TicketAction::Place:
            return broker.place_order(t.symbol, t.side, t.order_type, t.quantity, t.limit_price, t.stop_price, t.tif,
                                      effect, std::nullopt);
        case TicketAction::ClosePosition: return broker.close_position(t.target, t.symbol);
        case TicketAction::Cancel: return broker.cancel_order(t.account, t.target);
        case TicketAction::Modify:
            return broker.modify_order(
                t.target, OrderChange{t.symbol, t.side, t.order_type, t.quantity, t.limit_price, t.stop_price, t.tif});
    }
    return std::unexpected(BrokerError::config("unknown ticket action"));
}

}  // namespace kestrel
