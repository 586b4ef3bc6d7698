#pragma once

// What stands between a ticket and the command worker: the configuration's
// size and value limits (decided by the desk), and the question asked
// before every order on a live account. Every path that sends an order goes
// through send_order.

#include "session/app.h"
#include "desk/ticket.h"
#include "input/key_event.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kestrel {

// Sends the ticket through run_order_command(in_flight, job) unless a limit
// refuses it (the refusal becomes the status) or, on a live account with
// confirm_live, after the trader answers y to the question on the status
// line. `on_sent` hears the command's id once the order is under way.
void send_order(App& app, const OrderTicket& ticket, std::string in_flight, CommandJob job,
                std::function<void(App&, std::uint64_t)> on_sent = {});

// "Send BUY 3 AAPL @ 150.00 (target 151.00, stop loss 149.50) on LIVE
// account U7? y/n": the order as it would go, with what goes with it.
std::string live_question(const App& app, const OrderTicket& ticket);

// While a question is open the next key answers it: y sends, any other key
// drops the order (its `declined` text, "Not sent"). True when the key was taken.
bool answer_order_question(App& app, const KeyEvent& key);

}  // namespace kestrel
