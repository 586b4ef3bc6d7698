#pragma once

// Following an order to its end: what the trader is told when the broker's
// word on an order comes by the stream rather than as the answer to a call.

#include "model.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// "Order {id} refused: {reason}" when `now` says REJECTED and the trader has
// not been told: the order was seen working (`before`), or it is new and no
// older than `since` (ISO 8601 UTC; orders without a time count as new).
std::optional<std::string> refusal_news(const Order* before, const Order& now, std::string_view since);

// The current time as ISO 8601 UTC to the second ("2027-01-04T14:30:00").
std::string utc_now_text();

// "Order {id}: {code} {text}": a warning about an order that goes on.
std::string warning_text(std::string_view order_id, int code, std::string_view text);

}  // namespace kestrel
