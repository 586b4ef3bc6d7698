#pragma once

// Prices on the tick and quantities in the instrument's steps: what the
// desk sends is always something the broker can take as it stands.

#include "state.h"

#include <string>
#include <string_view>

namespace kestrel {

// The price step of `symbol` near `price`: the instrument's price increment
// when the platform gave one, else 0.01 at or above 1.00 and 0.0001 below.
double price_tick(const TradingState& state, std::string_view symbol, double price);

// The quantity step of `symbol`: the instrument's quantity increment, else
// one share.
double quantity_step(const TradingState& state, std::string_view symbol);

// `price` to the nearest multiple of `tick`, written back as the decimal it
// stands for (149.69, not 149.69000000000001).
double round_to_tick(double price, double tick);

// `quantity` down to a multiple of `step`; 0 when below one step.
double floor_to_step(double quantity, double step);

// Whether `value` is a multiple of `step`, give or take the last bits.
bool on_step(double value, double step);

// A price as sent: with the tick's decimals, at least two ("150.10", "0.1234").
std::string price_text(double price, double tick);

// A quantity as sent, in its shortest form ("12", "0.5").
std::string quantity_text(double quantity);

// A step as the trader reads it in a refusal ("0.01", "1").
std::string step_text(double step);

}  // namespace kestrel
