#pragma once

// Hotkeys for the whole account on screen: cancel every working order, and
// flatten (cancel them, then close every position at market).

#include "session/app.h"

#include <cstdint>
#include <functional>

namespace kestrel {

// `on_sent` hears the command's id once the work is under way.
using OnSent = std::function<void(App&, std::uint64_t)>;

// "Cancelling {n} orders…", then "{n} cancelled" or "{k} of {n} cancelled: {first refusal}".
void cancel_all_orders(App& app, OnSent on_sent);

// Asks "Flatten {n} positions and cancel {m} orders? y/n"; y cancels the
// working orders, then closes every position at market.
void flatten_all(App& app, OnSent on_sent);

}  // namespace kestrel
