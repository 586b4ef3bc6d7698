/*
 * Adds to the caller's watchlist, matches a symbol against a search answer and works out a row's
 * day change, keeping no state between calls.
 */
#include "desk/watchlist.h"

#include <algorithm>
#include <cctype>

namespace kestrel {

namespace {

bool same_symbol(std::string_view a, std::string_view b) {
    // Taken as unsigned char because toupper is undefined for negative values other than EOF.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

WatchlistAdd add_to_watchlist(std::vector<std::string>& symbols, const std::string& symbol, std::size_t max) {
    // Checked before the size, so a full list still answers AlreadyThere for a symbol it holds.
    if (std::ranges::find(symbols, symbol) != symbols.end()) return WatchlistAdd::AlreadyThere;
    if (symbols.size() >= max) return WatchlistAdd::Full;
    symbols.push_back(symbol);
    return WatchlistAdd::Added;
}

bool names_symbol(const std::vector<DxTradeSuggest>& found, const std::string& symbol) {
    return std::ranges::any_of(found, [&](const DxTradeSuggest& s) {
        return s.name && same_symbol(*s.name, symbol);
    });
}

std::optional<DayChange> day_change(const PriceQuote& quote) {
    if (!quote.close || !quote.last) return std::nullopt;
    DayChange c;
    c.change = *quote.last - *quote.close;
    // A close of 50 and a last of 51 give a change of 1 and 2 percent.
    if (*quote.close != 0) c.percent = c.change / *quote.close * 100;
    return c;
}

}  // namespace kestrel
