#pragma once

// The one path a ticket leaves by. It runs on the command worker, just
// before the broker call, and sends nothing when the broker's account is no
// longer the one the ticket was made on.

#include "broker.h"
#include "desk/ticket.h"

#include <string>

namespace kestrel {

// "Not sent: the account changed to {id} since the key was pressed" when
// the broker would take the order to another account; otherwise the
// broker's answer to the ticket's call.
BrokerResult<std::string> send_ticket(const Broker& broker, const OrderTicket& ticket);

// The broker's account differs from the ticket's: the refusal to send.
std::optional<BrokerError> account_changed(const Broker& broker, const OrderTicket& ticket);

}  // namespace kestrel
