#pragma once

// The order precautions of the configuration: size and value limits that
// refuse an order before it leaves the program, and the question asked
// before every order on a live account. Every path that sends an order goes
// through send_order.

#include "app.h"
#include "key_event.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// What the checks look at.
struct OrderFacts {
    std::string_view side;  // "BUY" / "SELL"
    double quantity = 0;
    std::string symbol;
    // The order's own price: the limit, or the stop of a stop order; absent
    // for a market order, which is valued at the quote.
    std::optional<double> price;
};

// The refusal of a size or value limit; nothing when the order may go.
std::optional<std::string> precaution_refusal(const App& app, const OrderFacts& order);

// Sends the order through run_command(in_flight, job) unless a limit refuses
// it (the refusal becomes the status) or, on a live account with
// confirm_live, after the trader answers y to the question on the status
// line. `on_sent` hears the command's id once the order is under way.
void send_order(App& app, const OrderFacts& order, std::string in_flight, CommandJob job,
                std::function<void(App&, std::uint64_t)> on_sent = {});

// While a question is open the next key answers it: y sends, any other key
// drops the order (its `declined` text, "Not sent"). True when the key was taken.
bool answer_order_question(App& app, const KeyEvent& key);

}  // namespace kestrel
