#include "desk/valuation.h"

#include <cmath>

namespace kestrel {

namespace {

// Signed as the quantity. The average price is the same on both brokers;
// the total cost is signed on DXtrade and not on TWS, so it is only the
// fallback and takes the quantity's sign.
std::optional<double> signed_cost(const Position& p) {
    if (!p.quantity) return std::nullopt;
    if (p.cost_basis) return *p.quantity * *p.cost_basis;
    if (p.cost) return std::copysign(std::fabs(*p.cost), *p.quantity);
    return std::nullopt;
}

}  // namespace

PositionValue position_value(const Position& position, const std::map<std::string, PriceQuote>& quotes) {
    PositionValue v;
    if (!position.symbol) return v;
    const auto it = quotes.find(*position.symbol);
    if (it == quotes.end() || !it->second.last) return v;
    v.last = it->second.last;
    if (!position.quantity) return v;
    v.value = *position.quantity * *v.last;
    if (const auto cost = signed_cost(position)) v.unrealised = *v.value - *cost;
    return v;
}

}  // namespace kestrel
