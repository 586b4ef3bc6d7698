/*
 * Looks up an instrument's price and quantity steps and fits numbers to them. The lookups scan the
 * instrument list and fall back to defaults when it has no usable increment. Rounding counts whole
 * steps, multiplies back and goes through decimal text.
 */
#include "desk/instrument_rules.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kestrel {

namespace {

const Instrument* instrument_of(const TradingState& state, std::string_view symbol) {
    for (const Instrument& i : state.instruments)
        if (i.symbol && *i.symbol == symbol) return &i;
    return nullptr;
}

bool usable_step(const std::optional<double>& step) { return step && std::isfinite(*step) && *step > 0; }

// Decimals needed to write `step` exactly (0.01 → 2, 0.0001 → 4, 1 → 0), at most 10.
int decimals_of(double step) {
    // For 0.25, d = 0 and d = 1 leave 0.25 and 0.5 over and d = 2 leaves nothing, so the answer is
    // 2. The tolerance absorbs noise from the multiplication.
    int d = 0;
    while (d < 10 && std::abs(std::round(step * std::pow(10.0, d)) - step * std::pow(10.0, d)) > 1e-9) ++d;
    return d;
}

// Writing the value out and reading it back drops binary noise: 3 * 0.1 is 0.30000000000000004,
// becomes "0.3" and is read as plain 0.3.
double snapped(double value, int decimals) {
    const std::string text = fmt::format("{:.{}f}", value, decimals);
    double out = value;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

}  // namespace

double price_tick(const TradingState& state, std::string_view symbol, double price) {
    if (const Instrument* i = instrument_of(state, symbol); i && usable_step(i->price_increment)) {
        return *i->price_increment;
    }
    return price >= 1.0 ? 0.01 : 0.0001;
}

double quantity_step(const TradingState& state, std::string_view symbol) {
    if (const Instrument* i = instrument_of(state, symbol); i && usable_step(i->quantity_increment)) {
        return *i->quantity_increment;
    }
    return 1.0;
}

double round_to_tick(double price, double tick) {
    // The negated test also catches a NaN tick. The price then comes back unrounded, while
    // floor_to_step answers such input with 0.
    if (!std::isfinite(price) || !(tick > 0)) return price;
    return snapped(std::round(price / tick) * tick, decimals_of(tick));
}

double floor_to_step(double quantity, double step) {
    if (!std::isfinite(quantity) || !(step > 0)) return 0;
    // A hair below a whole step is that step: 0.3 / 0.1 is 2.9999999999999996.
    return snapped(std::floor(quantity / step + 1e-9) * step, decimals_of(step));
}

bool on_step(double value, double step) {
    if (!std::isfinite(value) || !(step > 0)) return false;
    const double steps = value / step;
    // The tolerance is a fraction of a step, not of the value: with a step of 0.01, 150.105 is
    // 10.5 steps past 150 and fails.
    return std::abs(steps - std::round(steps)) < 1e-6;
}

std::string price_text(double price, double tick) {
    return fmt::format("{:.{}f}", price, std::max(2, decimals_of(tick)));
}

std::string quantity_text(double quantity) { return fmt::format("{}", quantity); }

std::string step_text(double step) { return fmt::format("{:.{}f}", step, decimals_of(step)); }

}  // namespace kestrel
