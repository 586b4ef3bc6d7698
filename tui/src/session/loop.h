#pragma once

#include "session/app.h"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kestrel {

// One pass of the loop's bookkeeping before drawing: the connection outcome,
// every waiting broker event, the orders seen, selection clamping and the
// active symbol.
void tick(App& app);

// Each is true when it may have changed the order list.
bool take_connection_outcome(App& app);
bool drain_events(App& app);
void update_orders_seen(App& app);
// Passes the orders to the journal, leaving out states it was already given.
void journal_orders(App& app, const std::string& account, const std::vector<Order>& orders);
// Sets or clears quiet_seconds from the time since the broker last sent data.
void update_quiet_feed(App& app, std::chrono::steady_clock::time_point now);
void clamp_selections(App& app);
void update_active_symbol(App& app);
// Makes `symbol` active and subscribes its quotes.
void set_active_symbol(App& app, std::string symbol);

// Takes over the console, runs the loop until "q" and gives the console back.
// The error is the console failure that ended it.
std::expected<void, std::string> run(App& app);

}  // namespace kestrel
