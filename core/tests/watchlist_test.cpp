// The watchlist's edits and its rows' figures.

#include "desk/watchlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

using Symbols = std::vector<std::string>;

// With a limit of 3 the list is full after NVDA. The duplicate check comes before the limit check,
// so NVDA again gives `AlreadyThere`, not `Full`. A refused add leaves the list as it was.
TEST(Watchlist, AddKeepsOrderRefusesDuplicatesAndStopsAtTheLimit) {
    Symbols list{"AAPL"};
    EXPECT_EQ(add_to_watchlist(list, "MSFT", 3), WatchlistAdd::Added);
    EXPECT_EQ(add_to_watchlist(list, "AAPL", 3), WatchlistAdd::AlreadyThere);
    EXPECT_EQ(add_to_watchlist(list, "NVDA", 3), WatchlistAdd::Added);
    EXPECT_EQ(add_to_watchlist(list, "TSLA", 3), WatchlistAdd::Full);
    EXPECT_EQ(add_to_watchlist(list, "NVDA", 3), WatchlistAdd::AlreadyThere) << "a duplicate is named as such when full";
    EXPECT_EQ(list, (Symbols{"AAPL", "MSFT", "NVDA"}));
}

// The name has to match in full, though case is ignored. AAPLX merely starts with the symbol, and
// an id equal to AAPL does not make up for a missing name.
TEST(Watchlist, OnlyAnExactNameInTheSearchAnswerMakesASymbolKnown) {
    const auto named = [](std::optional<std::string> name, std::optional<std::string> id = std::nullopt) {
        DxTradeSuggest s;
        s.name = std::move(name);
        s.id = std::move(id);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<DxTradeSuggest> found;
        bool known;
    } cases[] = {
        {"nothing found", {}, false},
        {"the symbol itself", {named("AAPLX"), named("AAPL")}, true},
        {"in another case", {named("aapl")}, true},
        {"only longer symbols", {named("AAPLX"), named(std::nullopt, "AAPL")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(names_symbol(c.found, "AAPL"), c.known) << c.what;
}

// The change is last minus close, and the percentage relates it to the close: 95 - 100 = -5, and
// -5 / 100 gives -5%. If either price is missing there is no result at all. A zero close still
// gives the change of 1 but no percentage, as that would divide by zero.
TEST(Watchlist, DayChangeAgainstThePreviousClose) {
    const auto quote = [](std::optional<double> last, std::optional<double> close) {
        PriceQuote q;
        q.last = last;
        q.close = close;
        return q;
    };
    struct Case {
        const char* what;
        PriceQuote quote;
        std::optional<DayChange> expected;
    } cases[] = {
        {"up", quote(102, 100), DayChange{2, 2.0}},
        {"down", quote(95, 100), DayChange{-5, -5.0}},
        {"no close (DXtrade)", quote(95, std::nullopt), std::nullopt},
        {"no trade yet", quote(std::nullopt, 100), std::nullopt},
        {"a close of zero has no percentage", quote(1, 0), DayChange{1, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(day_change(c.quote), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrel
