#pragma once

// Changing a working order: the order entry opened on it ("e"), sent as a
// change in place where the broker can make one, else as a cancel followed
// by a new order once the platform shows the old one cancelled.

#include "session/app.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace kestrel {

// The order type as the brokers take it ("LIMIT", "STOP_LIMIT", ...), and back.
const char* order_kind_word(OrderKind kind);
std::optional<OrderKind> order_kind_of(std::string_view word);

// Opens the order entry on the orders table's selected working order.
void open_modify(App& app);

// Sends the order entry's change of the order it was opened on; the
// precautions check it as any order.
void send_modify(App& app, const OrderTicket& change);

// After a partial close went (on the worker): its stops shrink to what
// remains, in place where the broker can, else replaced on the main thread
// (through `out.apply`). What happened is added to `out.status`.
void shrink_stops(const Broker& broker, const OrderTicket& close, CommandOutcome& out);

// Replaces working order `key` by `change` (a cancel, then the new order
// once the platform shows the old one cancelled); one replacement at a time.
void replace_order(App& app, const std::string& key, const OrderTicket& change);

// Moves a replacement on: the new order goes once the old one shows
// cancelled; a fill, a refusal, silence past kReplaceConfirmWait or the end
// of the session ends it, said on the status line.
void follow_replacement(App& app, std::chrono::steady_clock::time_point now);

}  // namespace kestrel
