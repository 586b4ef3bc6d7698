#pragma once

// What a position is worth at the last price: its value (quantity × last,
// negative for a short) and the unrealised P&L against what it cost.

#include "model.h"

#include <map>
#include <optional>
#include <string>

namespace kestrel {

struct PositionValue {
    std::optional<double> last;
    std::optional<double> value;
    std::optional<double> unrealised;
    bool operator==(const PositionValue&) const = default;
};

// Each figure is absent when what it needs is: no quote or no last price,
// no quantity, no cost.
PositionValue position_value(const Position& position, const std::map<std::string, PriceQuote>& quotes);

}  // namespace kestrel
