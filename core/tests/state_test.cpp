/*
 * Feeds broker events one at a time to `TradingState::apply` and checks the fields it leaves
 * behind, along with the debug lines some events write to stderr. Most outcomes hinge on the
 * current account: order and position lists for a named account wait until an accounts event makes
 * it current, and once there is a current account, lists for others are dropped. Metrics take a
 * separate path through a cache keyed by account, from which a switch picks them up. Market data
 * is kept per symbol instead, with quotes merged, books replaced and prints queued, and the symbol
 * maps are trimmed when they outgrow their bounds. Event order therefore matters in nearly all of
 * the tests.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

namespace kestrel {
namespace {

// The "[state]" switch is read once per process, so it is set before any test runs.
[[maybe_unused]] const bool kStateDebug = (setenv("KESTREL_DEBUG", "1", 1), true);

Account account(std::string id, std::optional<bool> paper = true) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

Order order(std::string id, std::optional<std::string> status = {},
            std::optional<std::string> instrument = {}) {
    Order o;
    o.order_id = std::move(id);
    o.status = std::move(status);
    o.instrument = std::move(instrument);
    return o;
}

// The symbol is left absent on purpose, so that a test can see whether applying the list filled it
// through the instrument id.
Position position(std::string uid, std::optional<std::string> instrument_id = {}) {
    Position p;
    p.uid = std::move(uid);
    if (instrument_id) p.position_key = PositionKey{instrument_id, std::nullopt};
    return p;
}

Instrument instrument(std::string id, std::optional<std::string> symbol = {}) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    return i;
}

ShortLocateRequest locate(std::string id, std::string symbol,
                          ShortLocateStatus status = ShortLocateStatus::Pending) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = std::move(symbol);
    r.status = status;
    return r;
}

AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

// Without `current` the event says that no account is current, which clears a current account
// already set. The current account is not added to `ids`; callers list it themselves.
broker_event::Accounts accounts_event(std::vector<std::string> ids, std::optional<std::string> current) {
    broker_event::Accounts e;
    for (auto& id : ids) e.accounts.push_back(account(id));
    if (current) e.current = account(*current);
    return e;
}

// A state whose current account is A, among A and B.
TradingState state_on_a() {
    // B is listed too because a switch succeeds only for an account in the list. No lists or
    // metrics have arrived yet, so a test sees just what it applies itself.
    TradingState s;
    s.apply(accounts_event({"A", "B"}, "A"));
    return s;
}

TEST(TradingStateTest, NewStateIsEmpty) {
    TradingState s;
    EXPECT_FALSE(s.metrics);
    EXPECT_FALSE(s.current_account);
    EXPECT_FALSE(s.current_account_id());
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.quotes.empty());
    EXPECT_FALSE(s.has_default_stock_route());
}

// A list naming an account waits in `pending_orders` for that account to become current. A list
// with an empty id has no account to wait for, so it goes straight into `orders` and leaves no
// entry under the empty key.
TEST(TradingStateTest, BeforeAnyAccountOrdersAreBufferedPerAccount) {
    TradingState s;
    s.apply(broker_event::Orders{"A", {order("1")}});
    EXPECT_TRUE(s.orders.empty());
    ASSERT_EQ(s.pending_orders.count("A"), 1u);

    s.apply(broker_event::Orders{"", {order("2")}});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].order_id, "2");
    EXPECT_EQ(s.pending_orders.count(""), 0u);
}

// A second buffered list for the same account replaces the first: order 1 is gone and only 2 and 3
// are applied. B's list stays buffered, since only the new current account's entries are consumed.
// The instruments are sent ahead of the positions because a symbol is filled only from instruments
// already known.
TEST(TradingStateTest, AccountsAppliesOnlyTheLatestBufferedLists) {
    TradingState s;
    s.apply(broker_event::Instruments{{instrument("I9", "AAPL")}});
    s.apply(broker_event::Orders{"A", {order("1")}});
    s.apply(broker_event::Orders{"A", {order("2"), order("3")}});
    s.apply(broker_event::Positions{"A", {position("P1", "I9")}});
    s.apply(broker_event::Orders{"B", {order("4")}});

    // Capture begins right before the accounts event, so the exact comparison below covers that
    // event's lines alone. Their order is part of the check: the change of account is logged
    // first, then the positions, then the orders.
    testing::internal::CaptureStderr();
    s.apply(accounts_event({"A", "B"}, "A"));
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_EQ(s.orders[0].order_id, "2");
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");  // filled from the instrument list
    EXPECT_TRUE(s.pending_orders.contains("B"));
    EXPECT_FALSE(s.pending_orders.contains("A"));
    EXPECT_FALSE(s.pending_positions.contains("A"));
    EXPECT_EQ(log,
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed — metrics_cached=false\n"
              "[state] Applying 1 buffered positions for account A\n"
              "[state] Applying 2 buffered orders for account A\n");
}

// A's lists go in first so that a wrongly accepted list would show as a replacement. The empty id,
// applied at once while there is no current account, is dropped here just like B's.
TEST(TradingStateTest, WithCurrentAccountOtherIdsAreDroppedNotBuffered) {
    struct Case {
        const char* name;
        std::string account_id;
    };
    const Case cases[] = {{"other account", "B"}, {"empty id", ""}};
    for (const auto& c : cases) {
        TradingState s = state_on_a();
        s.apply(broker_event::Orders{"A", {order("1")}});
        s.apply(broker_event::Positions{"A", {position("P1")}});
        s.apply(broker_event::Orders{c.account_id, {order("9")}});
        s.apply(broker_event::Positions{c.account_id, {position("P9")}});
        ASSERT_EQ(s.orders.size(), 1u) << c.name;
        EXPECT_EQ(s.orders[0].order_id, "1") << c.name;
        EXPECT_EQ(s.positions[0].uid, "P1") << c.name;
        EXPECT_TRUE(s.pending_orders.empty()) << c.name;
        EXPECT_TRUE(s.pending_positions.empty()) << c.name;
    }
}

// The comparison is by account id, so a repeated accounts event does not wipe what is on display.
// The account list itself is still replaced, growing from two entries to three.
TEST(TradingStateTest, AccountsForTheSameCurrentKeepsListsAndMetrics) {
    TradingState s = state_on_a();
    s.apply(broker_event::AccountMetrics{metrics(5), "A"});
    s.apply(broker_event::Orders{"A", {order("1")}});
    s.apply(accounts_event({"A", "B", "C"}, "A"));
    EXPECT_EQ(s.orders.size(), 1u);
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.accounts.size(), 3u);
}

// Metrics for B arrive while A is current and go only to the cache. When B becomes current, order
// 1 is cleared because it belongs to A, and the cached equity of 7 shows without a further metrics
// event.
TEST(TradingStateTest, AccountsChangingCurrentTakesCachedMetrics) {
    TradingState s = state_on_a();
    s.apply(broker_event::AccountMetrics{metrics(7), "B"});
    s.apply(broker_event::Orders{"A", {order("1")}});
    s.apply(accounts_event({"A", "B"}, "B"));
    EXPECT_TRUE(s.orders.empty());
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.metrics->equity, 7.0);

    // With no current account there is no cache entry to take, so the metrics become absent
    // instead of keeping B's figures.
    s.apply(accounts_event({"A", "B"}, std::nullopt));
    EXPECT_FALSE(s.metrics);
    EXPECT_FALSE(s.current_account);
}

// The switch is logged before the account is looked up, so the first line appears even for an id
// that is not listed. The failed lookup then leaves the current account and its orders as they
// were.
TEST(TradingStateTest, SwitchToUnknownAccountChangesNothing) {
    TradingState s = state_on_a();
    s.apply(broker_event::Orders{"A", {order("1")}});
    testing::internal::CaptureStderr();
    s.apply(broker_event::AccountSwitched{"Z"});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(log,
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n");
}

// Metrics are reassigned from the cache on every successful switch, even to the account already
// current. The figures set directly on the field have no cache entry and so vanish, while the
// orders stay because the id did not change.
TEST(TradingStateTest, SwitchToCurrentKeepsListsButTakesMetricsFromCache) {
    TradingState s = state_on_a();
    s.apply(broker_event::Orders{"A", {order("1")}});
    s.metrics = metrics(1);  // figures that never went through the cache
    testing::internal::CaptureStderr();
    s.apply(broker_event::AccountSwitched{"A"});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_FALSE(s.metrics);
    // Only this line is searched for, so other lines logged by the same switch do not affect the
    // test.
    EXPECT_NE(log.find("[state] Switched to account A, same=true, metrics_cached=false\n"),
              std::string::npos);
}

// Equity stays at A's 1 after B's 2 arrives, and the switch then brings out the 2. Order 1 is
// cleared and not moved to the buffer, so going back to A would not restore it from there.
TEST(TradingStateTest, MetricsForOtherAccountOnlyFillTheCache) {
    TradingState s = state_on_a();
    s.apply(broker_event::AccountMetrics{metrics(1), "A"});
    s.apply(broker_event::Orders{"A", {order("1")}});
    s.apply(broker_event::AccountMetrics{metrics(2), "B"});
    EXPECT_EQ(s.metrics->equity, 1.0);

    s.apply(broker_event::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    ASSERT_TRUE(s.metrics);
    EXPECT_EQ(s.metrics->equity, 2.0);
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.pending_orders.empty());
}

// With an account current, metrics without an id cannot be attributed to it: they are neither
// shown nor cached under an empty key.
TEST(TradingStateTest, MetricsWithEmptyIdWhileCurrentAreIgnored) {
    TradingState s = state_on_a();
    s.apply(broker_event::AccountMetrics{metrics(3), ""});
    EXPECT_FALSE(s.metrics);
    EXPECT_TRUE(s.metrics_cache.empty());
}

// Unlike quotes, metrics are not merged: the `open_pl` of 5 is gone because the second record
// lacks it. The cache holds the new record as well, so a later switch back would not revive old
// figures.
TEST(TradingStateTest, MetricsReplaceTheWholeRecordAndLog) {
    TradingState s = state_on_a();
    AccountMetrics first = metrics(1000);
    first.open_pl = 5;
    s.apply(broker_event::AccountMetrics{first, "A"});
    testing::internal::CaptureStderr();
    s.apply(broker_event::AccountMetrics{metrics(1000.5), "A"});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.metrics->open_pl);
    EXPECT_EQ(s.metrics_cache.at("A").equity, 1000.5);
    EXPECT_EQ(log,
              "[state] ACCOUNT_METRICS accountId=A current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=Some(1000.5) bp=None openPl=None dayRpl=None\n");
}

// With no current account, metrics without an id are shown directly. They are kept out of the
// cache, which would otherwise gain an entry under the empty id.
TEST(TradingStateTest, MetricsBeforeAnyAccountShowAtOnce) {
    TradingState s;
    s.apply(broker_event::AccountMetrics{metrics(4), ""});
    ASSERT_TRUE(s.metrics);
    EXPECT_TRUE(s.metrics_cache.empty());
}

// An absent field means no news, not a cleared value. The second update carries only a bid, so X
// goes from bid 1.0 to 1.1 while ask 2.0, last 1.5 and the two fields after them stay.
TEST(TradingStateTest, PriceUpdateMergesPresentFields) {
    TradingState s;
    s.apply(broker_event::PriceUpdate{PriceQuote{"X", 1.0, 2.0, 1.5, 100, 7}});
    s.apply(broker_event::PriceUpdate{
        PriceQuote{"X", 1.1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(s.quotes.at("X"), (PriceQuote{"X", 1.1, 2.0, 1.5, 100, 7}));
    s.apply(broker_event::PriceUpdate{
        PriceQuote{"Y", std::nullopt, 3.0, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(s.quotes.at("Y").ask, 3.0);
    EXPECT_EQ(s.quotes.size(), 2u);
    // The previous close merges like the rest; a line refused is no quote.
    PriceQuote close;
    close.symbol = "X";
    close.close = 1.4;
    s.apply(broker_event::PriceUpdate{close});
    EXPECT_EQ(s.quotes.at("X").close, 1.4);
    EXPECT_EQ(s.quotes.at("X").bid, 1.1);
    broker_event::PriceUpdate refused;
    refused.quote.symbol = "Z";
    // With this flag the event reports on the subscription and carries no price. Creating an entry
    // for it would make Z look quoted.
    refused.line_refused = true;
    s.apply(refused);
    EXPECT_FALSE(s.quotes.contains("Z"));
}

// With an empty code the symbol is all there is to match, so the status has to be REJECTED as
// well; otherwise working order 2 on X would get the reason. Both rejected X orders get it, not
// just the first.
TEST(TradingStateTest, RejectionBySymbolMarksOnlyRejectedOrdersOfThatSymbol) {
    TradingState s = state_on_a();
    s.apply(broker_event::Orders{"A",
                                 {order("1", "REJECTED", "X"), order("2", "WORKING", "X"),
                                  order("3", "REJECTED", "Y"), order("4", "REJECTED", "X")}});
    s.apply(broker_event::OrderRejection{"", "X", "no funds"});
    EXPECT_EQ(s.orders[0].reject_reason, "no funds");
    EXPECT_FALSE(s.orders[1].reject_reason);
    EXPECT_FALSE(s.orders[2].reject_reason);
    EXPECT_EQ(s.orders[3].reject_reason, "no funds");
}

// A code identifies an order by itself, so status no longer matters: both matches are still
// WORKING. C7 is the first order's `order_code` and the second's `order_id`, and both are marked.
// Order 2 is REJECTED but has neither.
TEST(TradingStateTest, RejectionByCodeMatchesCodeOrId) {
    TradingState s = state_on_a();
    Order by_code = order("1", "WORKING", "X");
    by_code.order_code = "C7";
    s.apply(broker_event::Orders{"A", {by_code, order("C7", "WORKING", "Y"), order("2", "REJECTED", "Z")}});
    s.apply(broker_event::OrderRejection{"C7", "", "halted"});
    EXPECT_EQ(s.orders[0].reject_reason, "halted");
    EXPECT_EQ(s.orders[1].reject_reason, "halted");
    EXPECT_FALSE(s.orders[2].reject_reason);
}

// Symbols are filled while a position list is being applied, so the same list has to be sent again
// after the instruments arrive. A symbol the position brought itself wins over the instrument's:
// P2 keeps KEEP although I1 is MSFT.
TEST(TradingStateTest, PositionSymbolFilledOnceTheInstrumentIsKnown) {
    TradingState s = state_on_a();
    Position named = position("P2", "I1");
    named.symbol = "KEEP";
    s.apply(broker_event::Positions{"A", {position("P1", "I1"), named}});
    EXPECT_FALSE(s.positions[0].symbol);

    s.apply(broker_event::Instruments{{instrument("I1", "MSFT")}});
    EXPECT_FALSE(s.positions[0].symbol);  // only a later list is filled

    s.apply(broker_event::Positions{"A", {position("P1", "I1"), named}});
    EXPECT_EQ(s.positions[0].symbol, "MSFT");
    EXPECT_EQ(s.positions[1].symbol, "KEEP");
}

// The symbol, not the id, is the key. The second list overwrites A at index 0 and the symbol-less
// entry at index 2, leaves B alone and appends C, so 3 + 3 entries end up as 4.
TEST(TradingStateTest, InstrumentsReplaceBySymbolInPlace) {
    TradingState s;
    s.apply(broker_event::Instruments{{instrument("1", "A"), instrument("2", "B"), instrument("3")}});
    s.apply(broker_event::Instruments{{instrument("1b", "A"), instrument("3b"), instrument("4", "C")}});
    ASSERT_EQ(s.instruments.size(), 4u);
    EXPECT_EQ(s.instruments[0].id, "1b");
    EXPECT_EQ(s.instruments[2].id, "3b");  // two absent symbols are the same symbol
    EXPECT_EQ(s.instruments[3].id, "4");
}

// The symbol of a position found by instrument id is that of the first
// instrument in the list with the id, however replacements moved the ids.
TEST(TradingStateTest, PositionSymbolFromTheFirstInstrumentWithTheId) {
    struct Step {
        std::vector<Instrument> instruments;
        std::optional<std::string> symbol;  // of a position of instrument I1
    };
    // The steps build on one another. After the first list the ids for A, B, C are I1, I1, I2, so
    // A is found. The next makes them I2, I1, I2 and B is found; then I2, I1, I1, where B still
    // comes before C. Once all three are I3, nothing has I1 until the symbol-less entry takes it,
    // and that has no symbol to give.
    const Step steps[] = {
        {{}, std::nullopt},
        {{instrument("I1", "A"), instrument("I1", "B"), instrument("I2", "C")}, "A"},
        {{instrument("I2", "A")}, "B"},  // A's entry gives the id up
        {{instrument("I1", "C")}, "B"},  // C's entry takes it, later in the list
        {{instrument("I1", "A")}, "A"},
        {{instrument("I3", "A"), instrument("I3", "B"), instrument("I3", "C")}, std::nullopt},
        {{instrument("I1")}, std::nullopt},  // the instrument without a symbol, appended
        {{Instrument{}}, std::nullopt},      // which gives the id up in place
    };
    TradingState s = state_on_a();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        s.apply(broker_event::Instruments{steps[i].instruments});
        // The position list is sent again at each step because earlier positions are not revisited
        // when instruments change.
        s.apply(broker_event::Positions{"A", {position("P", "I1")}});
        EXPECT_EQ(s.positions.at(0).symbol, steps[i].symbol) << "step " << i;
    }
    // Three named instruments plus the one without a symbol: the last step replaced that entry
    // instead of adding a fifth.
    EXPECT_EQ(s.instruments.size(), 4u);

    // A copy carries its own index.
    TradingState copy = s;
    // B exists in the copy and is replaced at index 1, while D is appended as the fifth. An index
    // shared between the two states would show up as a wrong lookup here or a changed entry in the
    // original.
    copy.apply(broker_event::Instruments{{instrument("I9", "B"), instrument("I8", "D")}});
    copy.apply(broker_event::Positions{"A", {position("P", "I9")}});
    EXPECT_EQ(copy.positions.at(0).symbol, "B");
    EXPECT_EQ(copy.instruments.at(1).id, "I9");
    EXPECT_EQ(copy.instruments.size(), 5u);
    EXPECT_EQ(s.instruments.at(1).id, "I3");
    EXPECT_EQ(s.instruments.size(), 4u);
}

// A repeated id updates its entry where it stands, so request 1 stays ahead of 2 after going from
// Pending to Quoted. The log is captured for that update alone.
TEST(TradingStateTest, ShortLocatesReplaceByIdInArrivalOrder) {
    TradingState s;
    ShortLocateRequest r1 = locate("1", "X");
    ShortLocateRequest r2 = locate("2", "Y");
    ShortLocateRequest r1b = locate("1", "X", ShortLocateStatus::Quoted);
    s.apply(broker_event::ShortLocateUpdate{r1});
    s.apply(broker_event::ShortLocateUpdate{r2});
    testing::internal::CaptureStderr();
    s.apply(broker_event::ShortLocateUpdate{r1b});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[state] SHORT_LOCATE_UPDATE: id=1 symbol=X status=Quoted\n");
    ASSERT_EQ(s.short_locate_requests.size(), 2u);
    EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(s.short_locate_requests[1].id, "2");

    s.apply(broker_event::ShortLocateDestinations{{"D1", "D2"}});
    EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"D1", "D2"}));
}

// The setting's key contains the account id, so a route for B does not count while A is current.
// Each settings event replaces the whole map: after the second one only A's entry is left, hence
// the size of 1.
TEST(TradingStateTest, DefaultStockRouteFromUserSettings) {
    TradingState s = state_on_a();
    EXPECT_FALSE(s.has_default_stock_route());
    s.apply(broker_event::UserSettings{{{"DEFAULT_ORDER_ROUTE_B STOCK", "R"}}});
    EXPECT_FALSE(s.has_default_stock_route());
    s.apply(broker_event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A STOCK", "R"}}});
    EXPECT_TRUE(s.has_default_stock_route());
    EXPECT_EQ(s.user_settings.size(), 1u);

    testing::internal::CaptureStderr();
    // The outer key is the account and the inner one the kind of instrument. These routes are
    // stored apart from the user settings checked above.
    s.apply(broker_event::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"R\"}}\n");
    EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "R");
}

// The state is copied before the event because `apply` works in place; the copy is what the fields
// are compared with.
TEST(TradingStateTest, IdleChangesNothing) {
    TradingState s = state_on_a();
    s.apply(broker_event::Orders{"A", {order("1")}});
    TradingState before = s;
    s.apply(broker_event::Idle{});
    EXPECT_EQ(s.orders, before.orders);
    EXPECT_EQ(s.quotes, before.quotes);
    EXPECT_EQ(s.current_account, before.current_account);
    EXPECT_TRUE(s.books.empty());
    EXPECT_TRUE(s.prints.empty());
}

TEST(TradingStateTest, EachDepthUpdateReplacesThatSymbolsWholeBook) {
    TradingState s;
    // Each level is price, size and market makers, bids before asks. The second X snapshot has no
    // bids at all, so both of these must disappear, while Y's book is untouched by either X
    // update.
    const DepthUpdate x1{"X", {{10.0, 5, {{"NSDQ", 3}, {"ARCA", 2}}}, {9.9, 1, {}}}, {{10.1, 7, {}}}};
    const DepthUpdate y{"Y", {{50.0, 1, {}}}, {}};
    // A level gone from the snapshot must not linger: the book is not merged.
    const DepthUpdate x2{"X", {}, {{10.2, 4, {{"EDGX", 4}}}}};
    s.apply(broker_event::DepthUpdate{x1});
    s.apply(broker_event::DepthUpdate{y});
    EXPECT_EQ(s.books.at("X"), x1);
    s.apply(broker_event::DepthUpdate{x2});
    EXPECT_EQ(s.books.at("X"), x2);
    EXPECT_EQ(s.books.at("Y"), y);
    EXPECT_EQ(s.books.size(), 2u);
}

TEST(TradingStateTest, BooksKeepTheirFirstRowsAndMarketMakers) {
    // Prices rise by one per row from `first`, which makes a row's price tell its position.
    // Starting at 1.0, the last row kept has a price equal to the row limit.
    auto rows = [](std::size_t n, double first) {
        std::vector<DepthLevel> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({first + static_cast<double>(i), 1, {}});
        return out;
    };
    // The bids are seven rows over the limit and the asks exactly at it, so only the bids are cut.
    // The rows kept are the first as sent, not the best by price: these bids rise, and it is the
    // highest that go.
    DepthUpdate deep{"X", rows(TradingState::kMaxDepthRows + 7, 1.0), rows(TradingState::kMaxDepthRows, 500.0)};
    // The first bid gets three makers too many, numbered so that the last one kept can be told by
    // name. The limit applies per row, which the single maker on the second ask does not reach.
    for (std::size_t i = 0; i < TradingState::kMaxRowMakers + 3; ++i) {
        deep.bids[0].market_makers.push_back({fmt::format("MM{}", i), 1});
    }
    deep.asks[1].market_makers = {{"NSDQ", 1}};
    TradingState s;
    s.apply(broker_event::DepthUpdate{deep});
    const DepthUpdate& kept = s.books.at("X");

    DepthUpdate expected = deep;
    expected.bids.resize(TradingState::kMaxDepthRows);
    expected.bids[0].market_makers.resize(TradingState::kMaxRowMakers);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(kept.bids.back().price, static_cast<double>(TradingState::kMaxDepthRows));
    EXPECT_EQ(kept.bids[0].market_makers.back().exchange_code, fmt::format("MM{}", TradingState::kMaxRowMakers - 1));
}

// Quotes, books and prints keep the symbols updated last, and those of a
// position or an order whenever they were updated.
TEST(TradingStateTest, SymbolMapsKeepTheRecentAndTheHeld) {
    struct Case {
        const char* name;
        // Each map has its own bound, and the same scenario runs against all three, so the
        // expectations are worked out from this value and not written as fixed numbers.
        std::size_t bound;
        std::function<void(TradingState&, const std::string&)> update;
        std::function<std::set<std::string>(const TradingState&)> symbols;
    };
    auto keys = [](const auto& map) {
        std::set<std::string> out;
        for (const auto& entry : map) out.insert(entry.first);
        return out;
    };
    const Case cases[] = {
        {"quotes", TradingState::kMaxQuoteSymbols,
         [](TradingState& s, const std::string& sym) {
             s.apply(broker_event::PriceUpdate{PriceQuote{sym, 1.0, {}, {}, {}, {}, {}}});
         },
         [&](const TradingState& s) { return keys(s.quotes); }},
        {"books", TradingState::kMaxBookSymbols,
         [](TradingState& s, const std::string& sym) {
             s.apply(broker_event::DepthUpdate{sym, {{1.0, 1, {}}}, {}});
         },
         [&](const TradingState& s) { return keys(s.books); }},
        {"prints", TradingState::kMaxPrintSymbols,
         [](TradingState& s, const std::string& sym) {
             s.apply(broker_event::TimeAndSaleUpdate{sym, "Q", 1, 1.0, 1.0});
         },
         [&](const TradingState& s) { return keys(s.prints); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A current account is needed for the position and order below to be accepted; otherwise
        // they would only be buffered.
        TradingState s = state_on_a();
        Position held = position("P1");
        held.symbol = "HELD_P";
        s.apply(broker_event::Positions{"A", {held}});
        s.apply(broker_event::Orders{"A", {order("1", "WORKING", "HELD_O")}});

        // Updated first, one more symbol than the bound: the oldest quarter goes.
        std::vector<std::string> updates{"HELD_P", "HELD_O", "AGAIN"};
        // AGAIN appears twice, so `bound + 2` updates name `bound + 1` distinct symbols. With a
        // bound of 100 that is S0 to S97, the two held ones and AGAIN, whose second update follows
        // S50.
        for (std::size_t i = 0; updates.size() < c.bound + 2; ++i) {
            updates.push_back(fmt::format("S{}", i));
            if (i == c.bound / 2) updates.push_back("AGAIN");  // the second update is what counts
        }
        // The last update is held back to show that reaching the bound exactly trims nothing; only
        // the next new symbol does.
        for (std::size_t i = 0; i + 1 < updates.size(); ++i) c.update(s, updates[i]);
        EXPECT_EQ(c.symbols(s).size(), c.bound);
        c.update(s, updates.back());
        std::set<std::string> expected{"HELD_P", "HELD_O"};
        // Works out the survivors independently: the two held symbols, then the latest updates
        // walking backwards until three quarters of the bound are filled. With a bound of 100 that
        // is 75, so 73 besides the held ones: S97 to S51, AGAIN, then S50 to S26. Counted by its
        // first update, AGAIN would have been dropped.
        for (auto it = updates.rbegin(); expected.size() < c.bound - c.bound / 4; ++it) expected.insert(*it);
        EXPECT_EQ(c.symbols(s), expected);
        EXPECT_TRUE(expected.contains("AGAIN"));
        EXPECT_FALSE(expected.contains("S0"));

        // A symbol dropped comes back afresh with its next update.
        c.update(s, "S0");
        EXPECT_TRUE(c.symbols(s).contains("S0"));
    }
}

// Held symbols stay even past the bound, and so does the one just updated.
TEST(TradingStateTest, QuotesOfHeldSymbolsStayPastTheBound) {
    TradingState s = state_on_a();
    std::vector<Order> orders;
    const std::size_t held = TradingState::kMaxQuoteSymbols;
    // There are as many working orders as the bound allows symbols, so once all are quoted the map
    // is full and not one of them may be dropped.
    for (std::size_t i = 0; i < held; ++i) orders.push_back(order(std::to_string(i), "WORKING", fmt::format("H{}", i)));
    s.apply(broker_event::Orders{"A", orders});
    auto quote = [&](const std::string& sym) {
        s.apply(broker_event::PriceUpdate{PriceQuote{sym, 1.0, {}, {}, {}, {}, {}}});
    };
    for (std::size_t i = 0; i < held; ++i) quote(fmt::format("H{}", i));
    EXPECT_EQ(s.quotes.size(), held);
    // One over the bound, yet nothing can go: the others are held and NEW has just been updated.
    // The map grows to `held + 1` instead.
    quote("NEW");
    EXPECT_EQ(s.quotes.size(), held + 1);
    EXPECT_TRUE(s.quotes.contains("NEW"));

    // Once the orders are gone, the next trim takes the quotes down to the bound's three quarters.
    s.apply(broker_event::Orders{"A", {}});
    // The loop does not presume which update sets off the trim; it adds new symbols until the size
    // falls to three quarters. The assertion inside stops it from running forever if no trim
    // comes. NEW was updated after all the H symbols, so it outlives H0, the oldest.
    for (std::size_t i = 0; s.quotes.size() > TradingState::kMaxQuoteSymbols - TradingState::kMaxQuoteSymbols / 4;
         ++i) {
        ASSERT_LT(i, TradingState::kMaxQuoteSymbols) << "never trimmed";
        quote(fmt::format("N{}", i));
    }
    EXPECT_TRUE(s.quotes.contains("NEW"));
    EXPECT_FALSE(s.quotes.contains("H0"));
}

TEST(TradingStateTest, PrintsAreKeptNewestFirstPerSymbolUpToTheLimit) {
    TradingState s;
    // Five prints more than the limit, with times counting up from 0, so times 0 to 4 fall out and
    // the oldest one kept has time 5.
    const std::size_t n = TradingState::kMaxPrints + 5;
    for (std::size_t i = 0; i < n; ++i) {
        s.apply(broker_event::TimeAndSaleUpdate{"X", "Q", static_cast<std::int64_t>(i), 100.0 + i, 10.0});
        // Y gets a print at 0, 50, 100, 150 and 200, mixed in with X's, to show that X's overflow
        // does not push out Y's. The count of five and newest time of 200 below hold only while
        // `kMaxPrints` lies between 196 and 245.
        if (i % 50 == 0) s.apply(broker_event::TimeAndSaleUpdate{"Y", "P", static_cast<std::int64_t>(i), 1.0, 1.0});
    }
    const auto& x = s.prints.at("X");
    ASSERT_EQ(x.size(), TradingState::kMaxPrints);
    EXPECT_EQ(x.front().time, static_cast<std::int64_t>(n - 1));
    EXPECT_EQ(x.back().time, static_cast<std::int64_t>(n - TradingState::kMaxPrints));
    for (std::size_t i = 1; i < x.size(); ++i) ASSERT_EQ(x[i - 1].time, x[i].time + 1) << i;
    const auto& y = s.prints.at("Y");
    ASSERT_EQ(y.size(), 5u);
    EXPECT_EQ(y.front().time, 200);
    EXPECT_EQ(y.front().exchange_code, "P");
}

}  // namespace
}  // namespace kestrel
