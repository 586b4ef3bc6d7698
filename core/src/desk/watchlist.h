#pragma once

// The watchlist's edits and the figures of its rows, decided without a screen.

#include "model.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel {

enum class WatchlistAdd { Added, AlreadyThere, Full };

// Appends `symbol` unless it is there already or the list holds `max` symbols.
WatchlistAdd add_to_watchlist(std::vector<std::string>& symbols, const std::string& symbol, std::size_t max);

// Whether the broker's search answer names `symbol` itself (not a symbol
// that merely starts with it), ignoring case. Ids are the broker's own
// numbers, never a symbol.
bool names_symbol(const std::vector<DxTradeSuggest>& found, const std::string& symbol);

// The move since the previous close: none without a close or a last price.
struct DayChange {
    double change = 0;
    std::optional<double> percent;  // none when the close is 0
    bool operator==(const DayChange&) const = default;
};
std::optional<DayChange> day_change(const PriceQuote& quote);

}  // namespace kestrel
