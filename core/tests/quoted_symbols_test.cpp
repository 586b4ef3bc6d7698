// What is kept quoted, and what a position is worth: decided without a screen.

#include "desk/quoted_symbols.h"
#include "desk/valuation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using Symbols = std::vector<std::string>;

// The two cost figures differ in kind: `cost_basis` is a price per unit, `cost` a total for the
// whole position. With 10 units, a basis of 40 and a total of 400 describe the same outlay.
Position held(std::string symbol, std::optional<double> quantity, std::optional<double> cost_basis,
              std::optional<double> cost = std::nullopt) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    p.cost_basis = cost_basis;
    p.cost = cost;
    return p;
}

// The 10 and 1 are filler: the tests using this compare symbols alone, so quantity and price have
// no bearing on the outcome.
std::vector<Position> holding(const Symbols& symbols) {
    std::vector<Position> out;
    for (const auto& s : symbols) out.push_back(held(s, 10, 1));
    return out;
}

TEST(WantedQuotes, ActiveFirstThenPositionsThenWatchlistEachOnce) {
    std::vector<Position> positions = holding({"AAPL", "TSLA"});
    positions.push_back(Position{});  // no symbol: nothing to quote
    // MSFT takes its place as the active symbol and TSLA as a position, so their watchlist entries
    // add nothing. The empty watchlist string is left out just like the position without a symbol.
    EXPECT_EQ(wanted_quotes(std::string("MSFT"), positions, {"TSLA", "NVDA", "MSFT", ""}),
              (Symbols{"MSFT", "AAPL", "TSLA", "NVDA"}));
    EXPECT_EQ(wanted_quotes(std::nullopt, {}, {}), Symbols{});
}

// The life of one connection: each step's wanted list and the change it makes.
TEST(QuotedSymbols, FollowsConnectNewPositionSwitchRemovalAndReconnect) {
    // One object lives through the whole table, so each expected change is relative to what the
    // steps above left quoted. Moving or inserting a step alters the expectations of those after
    // it.
    QuotedSymbols q;
    struct Step {
        const char* what;
        std::optional<std::string> active;
        Symbols positions;
        Symbols watchlist;
        // The first list holds the symbols to ask for, the second those to drop. A step that gives
        // `{}` expects neither.
        QuoteChange change;
        bool reset_before = false;
    };
    const Step steps[] = {
        {"connect", std::nullopt, {"AAPL", "TSLA"}, {"MSFT"}, {{"AAPL", "TSLA", "MSFT"}, {}}},
        {"nothing changed", std::nullopt, {"AAPL", "TSLA"}, {"MSFT"}, {}},
        {"a new position", std::nullopt, {"AAPL", "TSLA", "NVDA"}, {"MSFT"}, {{"NVDA"}, {}}},
        {"active symbol already held", "AAPL", {"AAPL", "TSLA", "NVDA"}, {"MSFT"}, {}},
        {"position gone, still watched", "AAPL", {"AAPL", "NVDA"}, {"MSFT", "TSLA"}, {}},
        {"position gone, active elsewhere", "IBM", {"AAPL"}, {"MSFT", "TSLA"}, {{"IBM"}, {"NVDA"}}},
        {"switch: the other account's positions", "IBM", {"AMD"}, {"MSFT"}, {{"AMD"}, {"AAPL", "TSLA"}}},
        {"reconnect asks for everything again", "IBM", {"AMD"}, {"MSFT"}, {{"IBM", "AMD", "MSFT"}, {}}, true},
        {"watchlist symbol removed", "IBM", {"AMD"}, {}, {{}, {"MSFT"}}},
    };
    for (const Step& s : steps) {
        // A reset forgets the quoted set without reporting drops. That is why the reconnect step
        // expects IBM, AMD and MSFT to be asked for again and an empty drop list, though its
        // wanted list equals the previous one.
        if (s.reset_before) q.reset();
        EXPECT_EQ(q.follow(wanted_quotes(s.active, holding(s.positions), s.watchlist), std::nullopt), s.change)
            << s.what;
    }
    EXPECT_EQ(q.quoted(), (std::set<std::string>{"AMD", "IBM"}));
}

TEST(QuotedSymbols, LineLimitKeepsTheMostNeededAndMarksTheRest) {
    QuotedSymbols q;
    // With two lines, the order of the wanted list decides: A and B get them, while C and D are
    // only marked as limited.
    EXPECT_EQ(q.follow({"A", "B", "C", "D"}, 2), (QuoteChange{{"A", "B"}, {}}));
    EXPECT_FALSE(q.line_limited("B"));
    EXPECT_TRUE(q.line_limited("C"));
    EXPECT_TRUE(q.line_limited("D"));
    // A more needed symbol takes the line of the least needed one, which is
    // dropped before the new one is asked for.
    EXPECT_EQ(q.follow({"X", "A", "B", "C"}, 2), (QuoteChange{{"X"}, {"B"}}));
    EXPECT_TRUE(q.line_limited("B"));
    // A line freed goes to the next in need.
    EXPECT_EQ(q.follow({"A", "C"}, 2), (QuoteChange{{"C"}, {"X"}}));
    EXPECT_FALSE(q.line_limited("C"));
}

TEST(QuotedSymbols, RefusedSymbolIsMarkedAndAskedAgainOnlyOnceWantedAnew) {
    QuotedSymbols q;
    q.follow({"A", "B"}, std::nullopt);
    // A refusal takes B out of the quoted set but remembers it while it stays wanted. Leaving it
    // out of one wanted list clears that memory with no drop to report, and the next list naming
    // it asks again.
    q.refused("B");
    EXPECT_TRUE(q.line_limited("B"));
    EXPECT_EQ(q.follow({"A", "B"}, std::nullopt), QuoteChange{}) << "no retry while the gateway is full";
    EXPECT_TRUE(q.line_limited("B"));
    q.refused("Z");  // not quoted: nothing to mark
    EXPECT_FALSE(q.line_limited("Z"));
    EXPECT_EQ(q.follow({"A"}, std::nullopt), QuoteChange{});
    EXPECT_EQ(q.follow({"A", "B"}, std::nullopt), (QuoteChange{{"B"}, {}}));
    q.refused("B");
    // The reset clears the refusal as well as the quoted set, so B is asked for along with A
    // without first having to leave the wanted list.
    q.reset();
    EXPECT_FALSE(q.line_limited("B"));
    EXPECT_EQ(q.follow({"A", "B"}, std::nullopt), (QuoteChange{{"A", "B"}, {}}));
}

// Value is last times quantity, and unrealised is the gain over cost. For the short at 40: 50 *
// -10 = -500 and (50 - 40) * -10 = -100. A total cost takes the sign of the quantity, so -400 and
// 400 both give -500 + 400 = -100. A bid does not stand in for a missing last price, and a flat
// position is worth 0, not unknown.
TEST(PositionValue, ValueAndUnrealisedFromTheLastPrice) {
    PriceQuote last_50;
    last_50.last = 50;
    PriceQuote no_last;
    no_last.bid = 49;
    const std::map<std::string, PriceQuote> quotes = {{"L", last_50}, {"N", no_last}};
    struct Case {
        const char* what;
        Position position;
        PositionValue expected;
    };
    const Case cases[] = {
        {"long above cost", held("L", 10, 40), {50, 500, 100}},
        {"short above cost loses", held("L", -10, 40), {50, -500, -100}},
        {"no average price: DXtrade's signed total", held("L", -10, std::nullopt, -400), {50, -500, -100}},
        {"no average price: TWS's unsigned total", held("L", -10, std::nullopt, 400), {50, -500, -100}},
        {"no cost at all", held("L", 10, std::nullopt), {50, 500, std::nullopt}},
        {"no quantity", held("L", std::nullopt, 40), {50, std::nullopt, std::nullopt}},
        {"quote without a last price", held("N", 10, 40), {}},
        {"no quote", held("Q", 10, 40), {}},
        {"flat", held("L", 0, 40), {50, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(position_value(c.position, quotes), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrel
