/*
 * Exercises SimBook through its public calls, with each test building its own book from the seed
 * data so that no state carries over. Orders made by request() or bracket() go in through place,
 * modify and cancel, which give nullopt on success and a Refusal with a code otherwise. Prices
 * move either by tick(), a random walk fixed by the seed, or by set_price(), which pins a symbol
 * so that triggers and fills can be worked out by hand. Results are checked from two sides: the
 * events a Recorder collects as a listener, and the state the book reports for orders, positions,
 * executions and P&L.
 */
#include <gtest/gtest.h>

#include <set>

#include "book.h"

namespace kestrel::sim {
namespace {

// The third value is the first order id a client may use: next_order_id() starts at 1001, or later
// when the book is filled with generated orders. The tests place ids from 1001 up for that reason.
BookOptions two_accounts(std::uint64_t seed = 1) { return BookOptions{{"DU111111", "DU222222"}, seed, 1001}; }

// Builds an order of client 7 on the first account; the fields not set here keep defaults under
// which an order goes to work at once. Limit comes before stop, so a plain stop order passes {}
// for the limit, and a lone price after the type is a limit even for a stop type.
OrderRequest request(int id, std::string action, double qty, std::string symbol, std::string type,
                     std::optional<double> limit = {}, std::optional<double> stop = {}) {
    OrderRequest r;
    r.order_id = id;
    r.client_id = 7;
    r.account = "DU111111";
    r.symbol = std::move(symbol);
    r.action = std::move(action);
    r.order_type = std::move(type);
    r.tif = "DAY";
    r.quantity = qty;
    r.limit_price = limit;
    r.stop_price = stop;
    return r;
}

// Appends each batch of events to one flat list, so tests can index events across several calls.
// It hears only what happens after it is built, which tests use to leave out earlier placements.
// The listener captures this, so the object must stay at the same address while its book can still
// report events.
struct Recorder {
    std::vector<OrderEvent> events;
    explicit Recorder(SimBook& book) {
        book.add_listener([this](const std::vector<OrderEvent>& e) { events.insert(events.end(), e.begin(), e.end()); });
    }
};

// Returns a copy, or nullopt when the book has no row for the pair. A row with quantity 0 still
// counts as found, as MSFT does in the seed data. Callers that dereference the result at once rely
// on the seed data or an earlier fill having made the row.
std::optional<SimPosition> position_of(const SimBook& book, const std::string& account, const std::string& symbol) {
    for (const auto& p : book.positions())
        if (p.account == account && p.symbol == symbol) return p;
    return std::nullopt;
}

TEST(SimBook, SeedDataHasWhatClientsMustFilter) {
    SimBook book(two_accounts());
    // A short position, a closed one still listed at zero, and a holding on the other account are
    // the rows a client has to tell apart.
    EXPECT_EQ(position_of(book, "DU111111", "TSLA")->quantity, -50);
    EXPECT_EQ(position_of(book, "DU111111", "MSFT")->quantity, 0);
    EXPECT_EQ(position_of(book, "DU222222", "SPY")->quantity, 10);
    EXPECT_EQ(book.open_orders().size(), 3u);
    // With a single account the seed data shrinks: the SPY holding of DU222222 is gone and one of
    // the three open orders with it.
    SimBook single(BookOptions{{"DU1"}, 1, 1001});
    EXPECT_FALSE(position_of(single, "DU222222", "SPY"));
    EXPECT_EQ(single.open_orders().size(), 2u);
}

// The footprint measurements need a book of many positions and working orders
// that stays as it is while quotes move, and new orders must not collide with it.
TEST(SimBook, LargeBookStaysWorkingAndLeavesOrderIdsFree) {
    // The last field is the expected instrument count. The first two rows fit 11 plus the larger
    // of extra instruments and positions: 200 + 11 = 211 and 300 + 11 = 311. The third asks for
    // orders without positions and still gets one instrument more than 11.
    struct Case {
        int extra_instruments, positions, orders;
        std::size_t instruments;
    };
    for (const Case c : {Case{0, 200, 500, 211}, Case{300, 200, 500, 311}, Case{0, 0, 7, 12}}) {
        SCOPED_TRACE(testing::Message() << c.positions << " positions, " << c.orders << " orders");
        BookOptions options = two_accounts();
        options.extra_instruments = c.extra_instruments;
        options.book_positions = c.positions;
        options.book_orders = c.orders;
        SimBook book(options);
        EXPECT_EQ(book.instruments().size(), c.instruments);
        // A set, so two generated positions on the same symbol would leave the count short of
        // c.positions.
        std::set<std::string> symbols;
        for (const auto& p : book.positions())
            if (p.account == "DU111111" && p.symbol.starts_with("X")) symbols.insert(p.symbol);
        EXPECT_EQ(symbols.size(), static_cast<std::size_t>(c.positions));
        Recorder recorder(book);
        // If a generated order were priced within reach of the walk, one of these 200 ticks would
        // fill it and the recorder would hold an event.
        for (int i = 0; i < 200; ++i) book.tick();
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_EQ(book.open_orders().size(), 3u + c.orders);
        // Generated orders take the ids from 1001 on, so with 500 of them the next free id is
        // 1501, and with 7 it is 1008. Placing at that id must then not be refused as a duplicate.
        EXPECT_EQ(book.next_order_id(), 1001 + c.orders);
        EXPECT_FALSE(book.place(request(book.next_order_id(), "BUY", 1, "AAPL", "LMT", 1.0)));
    }
}

TEST(SimBook, QuotesDependOnlyOnTheSeed) {
    // Two books share a seed and the third differs, and all three advance in step, so any
    // difference in price comes from the seed alone.
    SimBook a(two_accounts(42)), b(two_accounts(42)), c(two_accounts(43));
    for (int i = 0; i < 200; ++i) {
        a.tick();
        b.tick();
        c.tick();
    }
    EXPECT_EQ(a.quote("AAPL").last, b.quote("AAPL").last);
    EXPECT_NE(a.quote("AAPL").last, c.quote("AAPL").last);
    const Quote q = a.quote("AAPL");
    EXPECT_LT(q.bid, q.ask);
    // The walk stays within about 2% of the starting price: 150 * 0.021 is 3.15, so the last price
    // must lie between 146.85 and 153.15 even after 200 ticks.
    EXPECT_NEAR(q.last, 150.0, 150.0 * 0.021);
}

TEST(SimBook, MarketOrdersFillAtOnceAtTheTouch) {
    SimBook book(two_accounts());
    Recorder rec(book);
    // Taken before the orders; nothing ticks in this test, so both fills must match this quote
    // exactly.
    const Quote q = book.quote("AAPL");
    ASSERT_EQ(book.place(request(1001, "BUY", 10, "AAPL", "MKT")), std::nullopt);
    ASSERT_EQ(book.place(request(1002, "SELL", 4, "AAPL", "MKT")), std::nullopt);
    // Each order reports Accepted and then Filled within its own place call, so events 0 and 1
    // belong to the buy and events 2 and 3 to the sell.
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[0].kind, OrderEvent::Kind::Accepted);
    EXPECT_EQ(rec.events[1].kind, OrderEvent::Kind::Filled);
    EXPECT_EQ(rec.events[1].order.avg_fill_price, q.ask);
    EXPECT_EQ(rec.events[3].order.avg_fill_price, q.bid);
    EXPECT_EQ(rec.events[3].order.remaining(), 0);
    // The account starts with 100 shares: 100 + 10 - 4 = 106.
    EXPECT_EQ(position_of(book, "DU111111", "AAPL")->quantity, 106);
    EXPECT_TRUE(book.open_orders().size() == 3u);  // filled orders are not open
}

// The book keeps each fill with its order as it stood then, so a client
// that was away can still learn how its order ended.
TEST(SimBook, EveryFillIsKeptWithItsOrdersTotals) {
    SimBook book(two_accounts());
    Recorder rec(book);
    ASSERT_EQ(book.place(request(1001, "BUY", 10, "AAPL", "MKT")), std::nullopt);
    ASSERT_EQ(book.place(request(1002, "SELL", 3, "MSFT", "LMT", 1000.0)), std::nullopt);  // out of reach
    ASSERT_EQ(book.place(request(1003, "SELL", 4, "AAPL", "MKT")), std::nullopt);
    EXPECT_EQ(book.executions().size(), 2u);
    // Forces a fill although the limit of 1000 is far above the market. A second call returns
    // false because the order has left the working state, and an unknown id gives false as well.
    ASSERT_TRUE(book.fill_now(1002));
    EXPECT_FALSE(book.fill_now(1002));  // no longer working
    EXPECT_FALSE(book.fill_now(4242));

    // The fills as the listener was told of them, to be matched one by one with those the book
    // kept. Events without a fill, such as Accepted, are passed over.
    std::vector<Fill> told;
    for (const auto& e : rec.events)
        if (e.fill) told.push_back(*e.fill);
    const auto kept = book.executions();
    ASSERT_EQ(kept.size(), 3u);
    ASSERT_EQ(told.size(), 3u);
    // Executions come in the order of the fills, not of the placements: 1002 was placed second but
    // filled last.
    const int ids[] = {1001, 1003, 1002};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(kept[i].order.order_id, ids[i]);
        EXPECT_EQ(kept[i].fill.exec_id, told[i].exec_id);
        EXPECT_EQ(kept[i].fill.price, told[i].price);
        // Each order here fills in one piece, so its filled total equals its quantity and its
        // average price equals the price of that single fill.
        EXPECT_EQ(kept[i].order.filled, kept[i].order.quantity);
        EXPECT_EQ(kept[i].order.avg_fill_price, kept[i].fill.price);
        EXPECT_EQ(kept[i].order.status, "Filled");
    }
    EXPECT_EQ(kept[2].order.action, "SELL");
    EXPECT_EQ(kept[2].fill.price, book.quote("MSFT").bid);  // at the touch, not its limit
}

TEST(SimBook, LimitOrdersWaitUntilTheQuoteCrosses) {
    SimBook book(two_accounts(7));
    Recorder rec(book);
    const double limit = 149.70;  // a little under the market: not marketable now
    ASSERT_GT(book.quote("AAPL").ask, limit);
    ASSERT_EQ(book.place(request(1001, "BUY", 10, "AAPL", "LMT", limit)), std::nullopt);
    // One event means the order was accepted and now rests; a second can come only from a later
    // tick.
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].order.status, "Submitted");
    int ticks = 0;
    // The cap ends the loop if the walk for this seed stops reaching the limit, so the test fails
    // with a message instead of hanging.
    while (rec.events.size() == 1 && ticks < 100000) {
        book.tick();
        ++ticks;
    }
    ASSERT_EQ(rec.events.size(), 2u) << "never crossed in " << ticks << " ticks";
    const OrderEvent& fill = rec.events[1];
    EXPECT_EQ(fill.kind, OrderEvent::Kind::Filled);
    // The ask may have stepped past the limit within a tick, so the fill can be better than 149.70
    // but not worse.
    EXPECT_LE(fill.order.avg_fill_price, limit);
    EXPECT_EQ(fill.fill->quantity, 10);
    EXPECT_GT(ticks, 0);
}

TEST(SimBook, FillsKeepPositionsAndRealisedPnl) {
    struct Case {
        const char* name;
        std::string action;
        double qty;
        double expected_quantity;
        // Set only for the order that turns the position round: the shares left over are new, so
        // their cost is the price just paid.
        bool cost_is_fill_price;
    };
    // The account holds TSLA -50 at 260 and NVDA 200 at 115.5.
    const Case cases[] = {
        {"add to a short", "SELL", 10, -60, false},
        {"cover part of a short", "BUY", 20, -30, false},
        {"cover and flip long", "BUY", 80, 30, true},
        {"close exactly", "BUY", 50, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBook book(two_accounts());
        // Read before placing, since this side of the quote is what the market order will fill at:
        // the ask for a buy, the bid for a sell.
        const double price = c.action == "BUY" ? book.quote("TSLA").ask : book.quote("TSLA").bid;
        const double realized_before = *book.pnl("DU111111").realized;
        ASSERT_EQ(book.place(request(1001, c.action, c.qty, "TSLA", "MKT")), std::nullopt);
        auto p = position_of(book, "DU111111", "TSLA");
        EXPECT_EQ(p->quantity, c.expected_quantity);
        if (c.cost_is_fill_price) {
            EXPECT_EQ(p->average_cost, price);
        }
        // Only the shares that close the short realise a result. Buying 80 against -50 covers 50,
        // so realised P&L moves by 50 * (260 - price) and the other 30 open a long; selling 10
        // more covers nothing and leaves it unchanged.
        const double covered = c.action == "BUY" ? std::min(c.qty, 50.0) : 0.0;
        EXPECT_NEAR(*book.pnl("DU111111").realized - realized_before, covered * (260.0 - price), 1e-6);
    }
}

TEST(SimBook, CancelsAndRefusals) {
    SimBook book(two_accounts());
    Recorder rec(book);
    // A limit of 1.0 is far below the market, so this order stays open to be cancelled, while 1002
    // fills at once and is past cancelling.
    ASSERT_EQ(book.place(request(1001, "BUY", 1, "AAPL", "LMT", 1.0)), std::nullopt);
    ASSERT_EQ(book.place(request(1002, "BUY", 1, "AAPL", "MKT")), std::nullopt);
    EXPECT_EQ(book.cancel(1001), std::nullopt);
    EXPECT_EQ(rec.events.back().kind, OrderEvent::Kind::Cancelled);
    EXPECT_EQ(rec.events.back().order.status, "Cancelled");

    struct Case {
        const char* name;
        std::optional<Refusal> refusal;
        int code;
    };
    auto bad_account = request(1003, "BUY", 1, "AAPL", "MKT");
    bad_account.account = "U999";
    // The elements are evaluated in order as the array is built, so all these calls have run
    // before the loop checks them. Id 1003 appears twice and the second use gives 321, not 103: a
    // refused placement does not use up its id.
    const Case cases[] = {
        {"cancel unknown", book.cancel(5555), 10147},
        {"cancel filled", book.cancel(1002), 10148},
        {"cancel cancelled", book.cancel(1001), 10148},
        {"unknown symbol", book.place(request(1003, "BUY", 1, "NOSUCH", "MKT")), 200},
        {"duplicate id", book.place(request(1001, "BUY", 1, "AAPL", "MKT")), 103},
        {"unknown account", book.place(bad_account), 321},
        {"limit without price", book.place(request(1004, "BUY", 1, "AAPL", "LMT")), 201},
        {"trailing stop", book.place(request(1005, "BUY", 1, "AAPL", "TRAIL", 1.0, 1.0)), 201},
        {"zero quantity", book.place(request(1006, "BUY", 0, "AAPL", "MKT")), 201},
        {"off-tick price", book.place(request(1007, "BUY", 1, "AAPL", "LMT", 1.005)), 110},
        {"stop without stop price", book.place(request(1008, "SELL", 1, "AAPL", "STP")), 201},
        {"stop limit priced only by its limit", book.place(request(1009, "SELL", 1, "AAPL", "STP LMT", 140.0)), 201},
        {"stop at zero", book.place(request(1010, "SELL", 1, "AAPL", "STP", {}, 0.0)), 201},
        {"stop limit without limit", book.place(request(1011, "SELL", 1, "AAPL", "STP LMT", {}, 140.0)), 201},
        {"off-tick stop", book.place(request(1012, "SELL", 1, "AAPL", "STP", {}, 140.005)), 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.refusal);
        EXPECT_EQ(c.refusal->code, c.code);
    }
    EXPECT_FALSE(book.order(1008));  // a refused order leaves no trace
}

// Each case places one order with AAPL's last at 150, then walks the last
// price as listed and checks the status after each step.
TEST(SimBook, StopsWaitForTheLastPriceThenWorkAsTheirType) {
    // One move of the last price and the status the order must have right after it.
    struct Step {
        double last;
        const char* status;
    };
    struct Case {
        const char* name;
        std::string action, type;
        std::optional<double> limit;
        double stop;
        const char* placed;  // status once placed
        // Empty when the order is filled on placement. Otherwise only the last step may reach
        // Filled, since the loop requires nothing filled before each step.
        std::vector<Step> walk;
    };
    const Case cases[] = {
        {"sell stop below the market", "SELL", "STP", {}, 148.50, "PreSubmitted",
         {{149.00, "PreSubmitted"}, {148.51, "PreSubmitted"}, {148.50, "Filled"}}},
        {"sell stop gapped through fills at the touch", "SELL", "STP", {}, 148.50, "PreSubmitted", {{146.00, "Filled"}}},
        {"sell stop at the market", "SELL", "STP", {}, 150.00, "Filled", {}},
        {"sell stop above the market", "SELL", "STP", {}, 151.00, "Filled", {}},
        {"short sale stop", "SSHORT", "STP", {}, 149.00, "PreSubmitted", {{151.00, "PreSubmitted"}, {149.00, "Filled"}}},
        {"buy stop above the market", "BUY", "STP", {}, 151.50, "PreSubmitted",
         {{148.00, "PreSubmitted"}, {151.49, "PreSubmitted"}, {151.50, "Filled"}}},
        {"buy stop below the market", "BUY", "STP", {}, 149.00, "Filled", {}},
        {"stop limit triggers and fills", "BUY", "STP LMT", 152.00, 151.00, "PreSubmitted", {{151.00, "Filled"}}},
        // Triggered at 148.50, the limit 148.90 is out of reach until the market comes back.
        {"stop limit triggers and rests", "SELL", "STP LMT", 148.90, 149.00, "PreSubmitted",
         {{148.50, "Submitted"}, {148.80, "Submitted"}, {149.20, "Filled"}}},
        // Once triggered it stays a limit order, whatever the last price does.
        {"stop limit stays triggered", "BUY", "STP LMT", 150.50, 151.00, "PreSubmitted",
         {{151.20, "Submitted"}, {150.00, "Filled"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBook book(two_accounts());
        Recorder rec(book);
        // Pins the last price at exactly 150, so whether a stop is already reached on placement
        // does not depend on the seed.
        ASSERT_TRUE(book.set_price("AAPL", 150.00));
        ASSERT_EQ(book.place(request(1001, c.action, 10, "AAPL", c.type, c.limit, c.stop)), std::nullopt);
        EXPECT_EQ(book.order(1001)->status, c.placed);
        // Covers the cases with an empty walk, which fill against this quote; each later step
        // replaces it with the quote it set.
        Quote at_fill = book.quote("AAPL");
        for (const auto& step : c.walk) {
            SCOPED_TRACE(testing::Message() << "last " << step.last);
            ASSERT_EQ(book.order(1001)->filled, 0);
            const auto q = book.set_price("AAPL", step.last);
            ASSERT_TRUE(q);
            EXPECT_EQ(q->last, book.quote("AAPL").last);
            EXPECT_NEAR(q->last, step.last, 1e-9);
            EXPECT_EQ(book.order(1001)->status, step.status);
            at_fill = *q;
        }
        const SimOrder done = *book.order(1001);
        ASSERT_EQ(done.status, "Filled");
        // The fill price comes from the quote at the time of the fill, not from the stop: a sell
        // stop at 148.50 with the last price gapping to 146.00 gets the bid around 146.00. Any
        // action other than BUY, SSHORT included, counts as a sale.
        EXPECT_EQ(done.avg_fill_price, c.action == "BUY" ? at_fill.ask : at_fill.bid);
        if (c.limit) {
            EXPECT_TRUE(c.action == "BUY" ? done.avg_fill_price <= *c.limit : done.avg_fill_price >= *c.limit);
        }
        // Accepted as a stop, triggered, filled: the type word and stop price travel throughout.
        std::vector<OrderEvent::Kind> kinds;
        for (const auto& e : rec.events) {
            kinds.push_back(e.kind);
            EXPECT_EQ(e.order.order_type, c.type);
            EXPECT_EQ(e.order.stop_price, c.stop);
            EXPECT_EQ(e.order.limit_price, c.limit);
        }
        // All three events are expected even when the stop is already reached on placement:
        // acceptance is reported first, as PreSubmitted, and triggering follows as a step of its
        // own.
        EXPECT_EQ(kinds, (std::vector{OrderEvent::Kind::Accepted, OrderEvent::Kind::Triggered, OrderEvent::Kind::Filled}));
        EXPECT_EQ(rec.events[0].order.status, "PreSubmitted");
        EXPECT_EQ(rec.events[1].order.status, "Submitted");
        EXPECT_TRUE(rec.events[1].order.triggered);
    }
}

// Each case places one order with AAPL's last at 150, then modifies it: the
// order keeps its ids and is matched again at once under its new terms.
TEST(SimBook, AModifiedOrderKeepsItsIdsAndMatchesAtOnce) {
    using Kind = OrderEvent::Kind;
    struct Case {
        const char* name;
        OrderRequest placed, change;
        // Modified comes first in each row; Triggered and Filled follow only when the new terms
        // are already met at a last price of 150.
        std::vector<Kind> kinds;  // after the change
        const char* status;
    };
    const Case cases[] = {
        {"limit moved and resized, still resting", request(1001, "BUY", 10, "AAPL", "LMT", 140.0),
         request(1001, "BUY", 15, "AAPL", "LMT", 141.0), {Kind::Modified}, "Submitted"},
        {"limit moved through the market fills", request(1001, "BUY", 10, "AAPL", "LMT", 140.0),
         request(1001, "BUY", 10, "AAPL", "LMT", 151.0), {Kind::Modified, Kind::Filled}, "Filled"},
        {"limit made a stop waits for its trigger", request(1001, "SELL", 10, "AAPL", "LMT", 160.0),
         request(1001, "SELL", 10, "AAPL", "STP", {}, 140.0), {Kind::Modified}, "PreSubmitted"},
        {"stop moved onto the market triggers and fills", request(1001, "SELL", 10, "AAPL", "STP", {}, 140.0),
         request(1001, "SELL", 10, "AAPL", "STP", {}, 150.0), {Kind::Modified, Kind::Triggered, Kind::Filled},
         "Filled"},
        {"stop limit made a market order fills", request(1001, "SELL", 10, "AAPL", "STP LMT", 139.0, 140.0),
         request(1001, "SELL", 10, "AAPL", "MKT"), {Kind::Modified, Kind::Filled}, "Filled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBook book(two_accounts());
        ASSERT_TRUE(book.set_price("AAPL", 150.00));
        ASSERT_EQ(book.place(c.placed), std::nullopt);
        // A copy, so it keeps the ids and creation time from before the change.
        const SimOrder before = *book.order(1001);
        // Built after the placement, so the first event it holds is the modification.
        Recorder rec(book);
        OrderRequest change = c.change;
        // Changed in each case on top of the row's own change, to show that the time in force is
        // taken over too.
        change.tif = "GTC";
        ASSERT_EQ(book.modify(change), std::nullopt);
        std::vector<Kind> kinds;
        for (const auto& e : rec.events) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds);
        // The event carries the order as it stood when modified, before any trigger or fill that
        // the same call goes on to make, so it can be compared with the requested terms.
        const SimOrder& modified = rec.events.at(0).order;
        EXPECT_EQ(modified.perm_id, before.perm_id);
        EXPECT_EQ(modified.created_ms, before.created_ms);
        EXPECT_EQ(modified.order_type, c.change.order_type);
        EXPECT_EQ(modified.quantity, c.change.quantity);
        EXPECT_EQ(modified.limit_price, c.change.limit_price);
        EXPECT_EQ(modified.stop_price, c.change.stop_price);
        EXPECT_EQ(modified.tif, "GTC");
        EXPECT_EQ(book.order(1001)->status, c.status);
        EXPECT_EQ(book.orders().size(), 4u);  // the seed orders and this one: nothing new
    }
}

TEST(SimBook, ModificationsThatAreRefusedChangeNothing) {
    SimBook book(two_accounts());
    // One order left working, one filled and one cancelled, so that refusals can be checked for
    // each state.
    ASSERT_EQ(book.place(request(1001, "BUY", 10, "AAPL", "LMT", 140.0)), std::nullopt);
    ASSERT_EQ(book.place(request(1002, "BUY", 1, "AAPL", "MKT")), std::nullopt);
    ASSERT_EQ(book.place(request(1003, "BUY", 1, "AAPL", "LMT", 1.0)), std::nullopt);
    ASSERT_EQ(book.cancel(1003), std::nullopt);
    // A copy to compare with at the end, update time included.
    const auto working = book.order(1001);
    Recorder rec(book);

    auto other_client = request(1001, "BUY", 10, "AAPL", "LMT", 141.0);
    other_client.client_id = 8;
    auto other_account = request(1001, "BUY", 10, "AAPL", "LMT", 141.0);
    other_account.account = "DU222222";
    struct Case {
        const char* name;
        OrderRequest change;
        int code;
    };
    // Two kinds of refusal meet here: 105 when the client's own working order would change its
    // symbol, side or account, and 103 when the id is not a working order of that client. The last
    // three rows break the checks on the terms themselves, with the same codes as a new order
    // gets.
    const Case cases[] = {
        {"symbol changed", request(1001, "BUY", 10, "MSFT", "LMT", 141.0), 105},
        {"side changed", request(1001, "SELL", 10, "AAPL", "LMT", 141.0), 105},
        {"account changed", other_account, 105},
        {"another client's order", other_client, 103},
        {"a seed order of the gateway's window", request(11, "BUY", 10, "AAPL", "LMT", 121.0), 103},
        {"filled order", request(1002, "BUY", 1, "AAPL", "LMT", 141.0), 103},
        {"cancelled order", request(1003, "BUY", 1, "AAPL", "LMT", 2.0), 103},
        {"unknown order", request(5555, "BUY", 1, "AAPL", "LMT", 2.0), 103},
        {"limit without price", request(1001, "BUY", 10, "AAPL", "LMT"), 201},
        {"zero quantity", request(1001, "BUY", 0, "AAPL", "LMT", 141.0), 201},
        {"off-tick price", request(1001, "BUY", 10, "AAPL", "LMT", 141.005), 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = book.modify(c.change);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, c.code) << refused->text;
    }
    EXPECT_EQ(book.modify(cases[0].change)->text, "Order being modified does not match original order");
    EXPECT_EQ(book.modify(other_client)->text, "Duplicate order id");
    EXPECT_TRUE(rec.events.empty());
    // All the refused changes ran against this one book, so a single leaked field, such as a limit
    // of 141 in place of 140, would show here.
    const SimOrder after = *book.order(1001);
    EXPECT_EQ(after.limit_price, working->limit_price);
    EXPECT_EQ(after.quantity, working->quantity);
    EXPECT_EQ(after.updated_ms, working->updated_ms);
}

TEST(SimBook, ASetPriceHoldsAgainstTheWalkUntilReleased) {
    // The second book has the same seed and no pinned price; it shows what the walk would have
    // done undisturbed.
    SimBook book(two_accounts(42)), walk(two_accounts(42));
    EXPECT_FALSE(book.set_price("NOSUCH", 10.0));
    EXPECT_FALSE(book.set_price("AAPL", 0.0));
    EXPECT_FALSE(book.set_price("AAPL", -1.0));
    EXPECT_FALSE(book.set_price("AAPL", 0.02));  // below the spread: the bid would not be positive
    const auto q = book.set_price("AAPL", 140.004);  // rounded to the tick, far outside the walk's band
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->last, 140.00, 1e-9);
    EXPECT_NEAR(q->ask - q->bid, 0.03, 1e-9);  // AAPL's usual spread
    EXPECT_LT(q->bid, q->last);
    EXPECT_GT(q->ask, q->last);
    for (int i = 0; i < 50; ++i) {
        book.tick();
        walk.tick();
    }
    EXPECT_EQ(book.quote("AAPL").last, q->last);
    // Equal only if pinning AAPL leaves the random sequence for the other symbols as it was.
    // Skipping the pinned symbol's share of the draws, for instance, could shift MSFT onto other
    // values.
    EXPECT_EQ(book.quote("MSFT").last, walk.quote("MSFT").last);  // the others walk as before

    EXPECT_TRUE(book.release_price("AAPL"));
    // The second call finds no pinned price to release.
    EXPECT_FALSE(book.release_price("AAPL"));
    book.tick();
    // One tick is enough to bring the price from 140 back into the walk's band of 146.85 to
    // 153.15.
    EXPECT_NEAR(book.quote("AAPL").last, 150.0, 150.0 * 0.021);
}

TEST(SimBook, SummaryRowsFollowTheRequestedTags) {
    SimBook book(two_accounts());
    // Mixes plain tags, an unknown one and a ledger request; the unknown tag adds no rows and does
    // not spoil the others.
    auto rows = book.summary({"AccountType", "NetLiquidation", "Bogus", "$LEDGER:ALL"});
    auto count = [&](const std::string& account, const std::string& tag) {
        return std::count_if(rows.begin(), rows.end(), [&](const SummaryRow& r) { return r.account == account && r.tag == tag; });
    };
    EXPECT_EQ(count("DU111111", "AccountType"), 1);
    EXPECT_EQ(count("DU222222", "NetLiquidation"), 1);
    EXPECT_EQ(count("DU111111", "Bogus"), 0);
    EXPECT_EQ(count("DU111111", "UnrealizedPnL"), 2);  // BASE and USD
    // The plain ledger tag gives 18 rows in all for the two accounts of this book.
    EXPECT_EQ(book.summary({"$LEDGER"}).size(), 2u * 9u);
}

TEST(SimBook, PnlIsAbsentForAnAccountWithNothing) {
    SimBook book(BookOptions{{"DU1", "DU2", "DU3"}, 1, 1001});
    const PnlFigures empty = book.pnl("DU3");
    // The figures are empty optionals, not zeros, so a client can tell an account without P&L from
    // one whose P&L is zero.
    EXPECT_FALSE(empty.unrealized);
    EXPECT_FALSE(empty.realized);
    EXPECT_EQ(book.pnl("DU1").realized, -20.0);
}

}  // namespace
}  // namespace kestrel::sim

namespace kestrel::sim {
namespace {

// A buy bracket on AAPL as a client sends it: the entry and target
// untransmitted, the stop loss transmitting the group.
std::vector<OrderRequest> bracket(double entry, double target, double stop) {
    // The parent of the group: both exits name its id, 2001, as their parent_id. At 100 shares it
    // matches the size of each exit.
    OrderRequest e = request(2001, "BUY", 100, "AAPL", "LMT", entry);
    e.transmit = false;
    OrderRequest t = request(2002, "SELL", 100, "AAPL", "LMT", target);
    t.parent_id = 2001;
    t.transmit = false;
    t.oca_group = "kestrel-2001";
    t.oca_type = 1;
    // Copied from the target so that the stop loss shares its parent, quantity and
    // one-cancels-other group. The limit must then be cleared and transmit set again, or the group
    // would stay untransmitted.
    OrderRequest s = t;
    s.order_id = 2003;
    s.order_type = "STP";
    s.limit_price.reset();
    s.stop_price = stop;
    s.transmit = true;
    return {e, t, s};
}

// The id must be known to the book, as the order is dereferenced without a check; legs not yet
// transmitted are not looked up through it here.
std::string status_of(const SimBook& book, int id) { return book.order(id)->status; }

TEST(SimBook, ABracketWaitsForItsLastLegThenItsEntryThenOneExitCancelsTheOther) {
    struct Case {
        const char* what;
        double walk_to;  // after the entry filled
        std::string target, stop;
    } cases[] = {
        {"the target fills", 151.0, "Filled", "Cancelled"},
        {"the stop loss fills", 149.0, "Cancelled", "Filled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBook book(two_accounts());
        Recorder rec(book);
        // Above the entry limit of 150, so the entry rests when the group is transmitted.
        book.set_price("AAPL", 152.0);
        // Read from the book so that the later checks measure only what the bracket adds and takes
        // away.
        const double held = position_of(book, "DU111111", "AAPL")->quantity;
        const auto legs = bracket(150.0, 150.5, 149.5);
        ASSERT_FALSE(book.place(legs[0]));
        ASSERT_FALSE(book.place(legs[1]));
        EXPECT_TRUE(rec.events.empty()) << "untransmitted legs stay in the gateway's window";
        EXPECT_EQ(book.open_orders().size(), 3u) << "the seed orders only";
        ASSERT_FALSE(book.place(legs[2]));
        // The last leg releases the whole group: three events arrive at once where the first two
        // placements gave none.
        EXPECT_EQ(rec.events.size(), 3u);
        EXPECT_EQ(status_of(book, 2001), "Submitted");
        EXPECT_EQ(status_of(book, 2002), "PreSubmitted");
        EXPECT_EQ(status_of(book, 2003), "PreSubmitted");
        // The target does not work before the entry fills, though the price is past it.
        book.set_price("AAPL", 150.6);
        EXPECT_EQ(status_of(book, 2002), "PreSubmitted");
        // Low enough for the buy limit of 150 to fill, yet above the stop at 149.5 and below the
        // target at 150.5, so neither exit completes here.
        book.set_price("AAPL", 149.9);
        ASSERT_EQ(status_of(book, 2001), "Filled");
        EXPECT_EQ(position_of(book, "DU111111", "AAPL")->quantity, held + 100);
        // At 151 the target of 150.5 is reached; at 149 the stop of 149.5 is. The exit that fills
        // takes the 100 shares back out, and if the other worked on as well the position could end
        // 100 below where it began.
        book.set_price("AAPL", c.walk_to);
        EXPECT_EQ(status_of(book, 2002), c.target);
        EXPECT_EQ(status_of(book, 2003), c.stop);
        EXPECT_EQ(position_of(book, "DU111111", "AAPL")->quantity, held) << "one exit only";
    }
}

TEST(SimBook, CancellingABracketsEntryCancelsItsExits) {
    SimBook book(two_accounts());
    book.set_price("AAPL", 152.0);
    for (const auto& leg : bracket(150.0, 150.5, 149.5)) ASSERT_FALSE(book.place(leg));
    // The cancel names only the entry; the two exits must follow it without calls of their own.
    ASSERT_FALSE(book.cancel(2001));
    for (int id : {2001, 2002, 2003}) EXPECT_EQ(status_of(book, id), "Cancelled") << id;
    // A child of an order that is not working is refused.
    auto orphan = bracket(150.0, 150.5, 149.5)[2];
    // A new id, so the refusal comes from the cancelled parent 2001 and not from 2003 being in use
    // already.
    orphan.order_id = 2004;
    EXPECT_EQ(book.place(orphan)->code, 135);
}

// The exits work for what of the entry filled: a part, then the rest.
TEST(SimBook, ABracketsExitsWorkForWhatOfTheEntryFilled) {
    SimBook book(two_accounts());
    book.set_price("AAPL", 152.0);
    for (const auto& leg : bracket(150.0, 150.5, 149.5)) ASSERT_FALSE(book.place(leg));
    // Forces 40 of the 100 shares although the price of 152 is above the entry's limit; the
    // remaining 60 keep working.
    ASSERT_TRUE(book.fill_now(2001, 40));
    EXPECT_EQ(book.order(2001)->filled, 40);
    EXPECT_EQ(status_of(book, 2001), "Submitted");
    // The price is above the target already: it fills what the entry gave it.
    book.set_price("AAPL", 151.0);
    EXPECT_EQ(book.order(2002)->filled, 40);
    EXPECT_EQ(status_of(book, 2003), "Cancelled") << "one cancels the other";
    // Without a quantity the rest of the entry is filled, here 60 shares. The target picks them up
    // at the next price move, going from 40 to 100.
    ASSERT_TRUE(book.fill_now(2001));
    book.set_price("AAPL", 151.1);
    EXPECT_EQ(book.order(2002)->filled, 100);
    EXPECT_EQ(status_of(book, 2002), "Filled");
}

TEST(SimBook, ATrailingStopFollowsThePriceInItsFavourOnly) {
    struct Case {
        const char* what;
        std::string action;
        // A row sets one of the two, and the other stays empty; giving both is refused, as the end
        // of the test shows.
        std::optional<double> amount, percent;
        std::vector<double> walk;
        double stop;  // where it stands after the walk
        bool filled;
    } cases[] = {
        {"a sell by 0.50 up then down", "SELL", 0.5, std::nullopt, {150.0, 151.0, 152.0, 151.8}, 151.5, false},
        {"a sell by 0.50 that fills", "SELL", 0.5, std::nullopt, {150.0, 152.0, 151.5}, 151.5, true},
        {"a sell by 1%", "SELL", std::nullopt, 1.0, {150.0, 200.0, 199.0}, 198.0, false},
        {"a buy by 0.50 down then up", "BUY", 0.5, std::nullopt, {150.0, 149.0, 149.2}, 149.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBook book(two_accounts());
        // Set before placing, so the trail starts from the first price of the walk; the loop sets
        // that price once more, which moves nothing.
        book.set_price("AAPL", c.walk.front());
        OrderRequest r = request(2001, c.action, 10, "AAPL", "TRAIL");
        r.trail_amount = c.amount;
        r.trail_percent = c.percent;
        ASSERT_FALSE(book.place(r));
        for (double price : c.walk) book.set_price("AAPL", price);
        // The stop trails the best price seen and does not move back. A sell by 0.50 that saw
        // 152.0 stands at 151.5, one by 1% that saw 200 stands at 198, and a buy by 0.50 that saw
        // 149.0 stands at 149.5.
        EXPECT_NEAR(*book.order(2001)->stop_price, c.stop, 1e-9);
        // It fills once the last price touches the stop: 151.5 does so in the second row, while
        // 151.8 in the first stays above it.
        EXPECT_EQ(status_of(book, 2001), c.filled ? "Filled" : "PreSubmitted");
    }
    OrderRequest both = request(2002, "SELL", 10, "AAPL", "TRAIL");
    both.trail_amount = 0.5;
    both.trail_percent = 1;
    EXPECT_EQ(SimBook(two_accounts()).place(both)->code, 201);
}

}  // namespace
}  // namespace kestrel::sim
