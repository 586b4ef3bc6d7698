#pragma once

// Which symbols are kept quoted: the active one, every position's and the
// watchlist's. A broker with a limit on quote lines (TWS) gets at most that
// many at once, the most needed first; the rest are marked as having none.

#include "model.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrel {

// The symbols to quote, most needed first, each once: the active symbol,
// then the positions' in table order, then the watchlist's.
std::vector<std::string> wanted_quotes(const std::optional<std::string>& active,
                                       const std::vector<Position>& positions,
                                       const std::vector<std::string>& watchlist);

struct QuoteChange {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool empty() const { return add.empty() && remove.empty(); }
    bool operator==(const QuoteChange&) const = default;
};

class QuotedSymbols {
public:
    // The change that takes the broker from what it quotes now to the first
    // `lines` of `wanted` (all of it with no limit), leaving out the symbols
    // it refused; taken as done.
    QuoteChange follow(const std::vector<std::string>& wanted, std::optional<std::size_t> lines);
    // A new connection: the broker quotes nothing yet.
    void reset();
    // The broker refused `symbol` a line: it is not asked again while it
    // stays wanted (only once it was dropped, or after a reset).
    void refused(const std::string& symbol);
    // Wanted at the last follow but without a line: beyond the limit, or refused.
    bool line_limited(const std::string& symbol) const { return limited_.count(symbol) > 0; }
    const std::set<std::string>& quoted() const { return quoted_; }

private:
    std::set<std::string> quoted_;
    std::set<std::string> refused_;
    std::set<std::string> limited_;
};

}  // namespace kestrel
