#pragma once

// The order entry's "BP after": once the fields have stood still a moment,
// the broker is asked what buying power the order would leave, on a thread
// of its own, so neither the screen nor an order waits for the answer.

#include "session/app.h"

#include <chrono>

namespace kestrel {

// Fields unchanged this long are worth asking about.
inline constexpr auto kFieldsSettled = std::chrono::milliseconds(400);

// Once a pass: takes answers for the fields as they stand, and asks about
// fields that have settled. Does nothing outside the order entry.
void follow_buying_power(App& app, std::chrono::steady_clock::time_point now);

}  // namespace kestrel
