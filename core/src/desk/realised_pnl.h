#pragma once

// Realised P&L of closing fills, shared by the orders table and
// `kestrel-tui report` so both show the same figure for the same orders.

#include "model.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

// Realised P&L of each final closing order, by order key: closing fills are
// matched first-in-first-out against the final opening fills of the same
// instrument, oldest first. `visible` is the orders table's list.
std::unordered_map<std::string, double> realised_pnl(const std::vector<const Order*>& visible);

// A realised P&L as both write it: "+12.00", "-3.50", "NaN".
std::string pnl_text(double pnl);

}  // namespace kestrel
