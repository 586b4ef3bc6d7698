#pragma once

// What the desk and the screen both need to know of an order or a position:
// its key, its place in time, whether it is done, what is left of it.

#include "model.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// `order_chain_id`, else `order_id`; absent when neither or empty.
std::optional<std::string> order_key(const Order& order);

// Sort key: transaction time, else issue time, else "".
const std::string& order_sort_key(const Order& order);

// Newest first, and among orders of the same time the larger order key first
// (numbers by value): a tiebreak that never changes, so a list sorted by it
// keeps its rows where they were.
bool newer_first(const Order& a, const Order& b);
// Order keys as the broker gave them out: ids of digits by their number.
bool key_after(std::string_view a, std::string_view b);

// Statuses for which a cancel is refused and the row is drawn as done.
bool is_final_status(std::string_view status);
bool is_final(const Order& order);

// `now` with what it leaves out taken from `known`, an earlier state of the
// same order: a broker that lists an ended order again from its executions
// alone (TWS after a reconnect) does not know its type or limit.
void fill_from_known(Order& now, const Order& known);

// What is left of an order to fill.
double unfilled(const Order& order);

// uid, else the position key's code, else "": what close_position expects.
std::string position_identifier(const Position& position);

// The position's symbol, else its key's code, else "".
std::string position_symbol(const Position& position);

// What a table selection follows: the position identifier, else its symbol.
std::string position_selection_key(const Position& position);

}  // namespace kestrel
