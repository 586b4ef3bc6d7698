#include "desk/quoted_symbols.h"

#include <algorithm>

namespace kestrel {

std::vector<std::string> wanted_quotes(const std::optional<std::string>& active,
                                       const std::vector<Position>& positions,
                                       const std::vector<std::string>& watchlist) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto want = [&](const std::string& symbol) {
        if (!symbol.empty() && seen.insert(symbol).second) out.push_back(symbol);
    };
    if (active) want(*active);
    for (const Position& p : positions)
        if (p.symbol) want(*p.symbol);
    for (const std::string& symbol : watchlist) want(symbol);
    return out;
}

QuoteChange QuotedSymbols::follow(const std::vector<std::string>& wanted, std::optional<std::size_t> lines) {
    // A refused symbol no longer wanted may be asked for again when it comes back.
    std::erase_if(refused_, [&](const std::string& s) {
        return std::find(wanted.begin(), wanted.end(), s) == wanted.end();
    });
    std::set<std::string> target;
    limited_.clear();
    for (const std::string& symbol : wanted) {
        if (refused_.count(symbol) || (lines && target.size() >= *lines)) {
            limited_.insert(symbol);
        } else {
            target.insert(symbol);
        }
    }
    QuoteChange change;
    // Drops first, so a broker at its limit has the lines free for the adds.
    for (const std::string& symbol : quoted_)
        if (!target.count(symbol)) change.remove.push_back(symbol);
    for (const std::string& symbol : wanted)
        if (target.count(symbol) && !quoted_.count(symbol)) change.add.push_back(symbol);
    quoted_ = std::move(target);
    return change;
}

void QuotedSymbols::reset() {
    quoted_.clear();
    refused_.clear();
    limited_.clear();
}

void QuotedSymbols::refused(const std::string& symbol) {
    if (quoted_.erase(symbol) == 0) return;  // dropped meanwhile: nothing to mark
    refused_.insert(symbol);
    limited_.insert(symbol);
}

}  // namespace kestrel
