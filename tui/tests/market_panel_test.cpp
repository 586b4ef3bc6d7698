/*
 * Renders the app into an in-memory buffer and compares cells with expected text and colours, then
 * drives it with keys and ticks against a mock broker to see which market data subscriptions move.
 * The drawing tests pass a prepared app through draw_at and cut out the part of interest with
 * region. The subscription tests set their expectations first, act, and then wait for the queued
 * commands before verifying the mock. The remaining tests cover the chart on its own: candles made
 * from prints, the widget that draws them, the period keys, and the way events reach the chart.
 */
#include "views/market_panel.h"

#include "session/commands.h"
#include "input/keys.h"
#include "session/loop.h"
#include "mock_broker.h"
#include "views/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using kestrel::testing::MockBroker;
using ::testing::NiceMock;
using ui::Color;
using ui::fg;

// 2024-05-01 13:45:12 UTC, 09:45:12 in New York.
constexpr std::int64_t kAt = 1714571112000;

// The cells of `r`, one text per row, trailing blanks removed.
std::vector<std::string> region(const ui::Buffer& buf, ui::Rect r) {
    // Columns count cells, not bytes: one cell may add several UTF-8 bytes, as the box-drawing
    // glyphs do. Since trailing blanks are cut, an expected row says nothing about blank cells at
    // its end.
    std::vector<std::string> out;
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        std::string line;
        for (std::uint16_t x = r.x; x < r.right(); ++x) line += buf.at(x, y).symbol;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
    }
    return out;
}

// Connected, AAPL active and selected, with a book (DXtrade's market
// makers) and three prints for it.
App market_app() {
    App app{Config{}};
    // NiceMock keeps quiet about calls that no expectation mentions, so drawing may ask the broker
    // things these tests do not care about.
    app.broker = std::make_shared<NiceMock<MockBroker>>();
    app.broker_name = "dxtrade";
    Position p;
    p.symbol = "AAPL";
    p.quantity = 10;
    app.state.positions = {p};
    app.positions_table.selected = 0;
    app.active_symbol = "AAPL";
    app.market_panel = true;
    // The best bid's two makers add up to its size, 200 + 100 = 300, and are drawn as "NSDQ+1".
    // The third bid has no makers, and there are only two asks, so the ladder's third row must
    // cope with a blank MM cell and a blank ask side.
    app.state.apply(broker_event::DepthUpdate{
        "AAPL",
        {{189.50, 300, {{"NSDQ", 200}, {"ARCA", 100}}}, {189.49, 1200, {{"EDGX", 1200}}}, {189.45, 5, {}}},
        {{189.55, 400, {{"ARCA", 400}}}, {189.60, 100, {{"NSDQ", 100}}}}});
    // Oldest first: 189.51, then up to 189.53, then down to 189.52.
    app.state.apply(broker_event::TimeAndSaleUpdate{"AAPL", "Q", kAt, 189.51, 100});
    app.state.apply(broker_event::TimeAndSaleUpdate{"AAPL", "N", kAt + 1000, 189.53, 250});
    // The missing exchange and the fractional size are deliberate: the Exch cell stays blank and
    // the size is drawn as 0.5.
    app.state.apply(broker_event::TimeAndSaleUpdate{"AAPL", "", kAt + 61000, 189.52, 0.5});
    // The same prints make the chart's candles: the first two share a
    // 15-second period, the third comes four periods later.
    app.chart.follow(app.active_symbol);
    // state.apply fills app.state, while candles live in app.chart, so the prints are entered a
    // second time here. The chart must follow the symbol first, because following a new symbol
    // empties it.
    for (const auto& [at, price] : {std::pair{kAt, 189.51}, {kAt + 1000, 189.53}, {kAt + 61000, 189.52}})
        app.chart.add(at, price);
    return app;
}

// The buffer starts at 0,0, so coordinates given to region or buf.at are screen coordinates. The
// layout depends on the size: a width of 120 puts the panel beside the tables, 80 lets it take
// their place.
ui::Buffer draw_at(App& app, std::uint16_t width, std::uint16_t height = 30) {
    ui::Buffer buf(ui::Rect{0, 0, width, height});
    draw(buf, app);
    return buf;
}

TEST(MarketPanel, WideScreenShowsLadderAndPrintsBesideTheTables) {
    App app = market_app();
    const ui::Buffer buf = draw_at(app, 120);
    // Rows 6 to 28 are the tables' part; the panel is its right 40 %.
    const std::vector<std::string> panel = region(buf, ui::Rect{72, 6, 48, 23});
    // The chart: one up candle of 189.51 to 189.53, four periods before one
    // at 189.52, the last price marked on the scale.
    const std::vector<std::string> expected = {
        "┌ Market AAPL — m:close ───────────────────────┐",
        "│     Bid   Size MM          Ask   Size MM     │",
        "│  189.50    300 NSDQ+1   189.55    400 ARCA   │",
        "│  189.49   1200 EDGX     189.60    100 NSDQ   │",
        "│  189.45      5                               │",
        "│                                              │",
        "│ Chart 15s  [ ]:period                        │",
        "│                           ║          189.53  │",
        "│                           ║                  │",
        "│                           ║       ║ ◀189.52  │",
        "│                           ║                  │",
        "│                           ║                  │",
        "│                           ║          189.51  │",
        "│                                              │",
        "│  Time ET     Price    Size  Exch             │",
        "│ 09:46:13    189.52     0.5                   │",
        "│ 09:45:13    189.53     250  N                │",
        "│ 09:45:12    189.51     100  Q                │",
        "│                                              │",
        "│                                              │",
        "│                                              │",
        "│                                              │",
        "└──────────────────────────────────────────────┘",
    };
    EXPECT_EQ(panel, expected);
    // The tables keep the left 60 %.
    const std::vector<std::string> left = region(buf, ui::Rect{0, 6, 72, 1});
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the title row is left open.
    EXPECT_EQ(left[0].rfind("┌ Positions (1) — Tab:switch", 0), 0u) << left[0];
    // Column 71 is the tables' last and 72 the panel's first, so the two frames touch without
    // overlapping.
    EXPECT_EQ(buf.at(71, 6).symbol, "┐");
    EXPECT_EQ(buf.at(119, 28).symbol, "┘");

    // Positions are screen cells: panel column c and row r are at x = 72 + c and y = 6 + r. The
    // last-price arrow in panel column 38, row 9 is therefore at 110,15.
    struct Cell {
        std::uint16_t x, y;
        ui::Style style;
    };
    // The two candles stand at x 100 and 108: four periods apart at two cells per period.
    const Cell cells[] = {
        {79, 7, fg(Color::Yellow).bold()},  // ladder header
        {79, 8, fg(Color::Green)},          // best bid
        {100, 8, fg(Color::Red)},           // best ask
        {80, 21, fg(Color::Red)},           // a print below the one before it
        {80, 22, fg(Color::Green)},         // above it
        {80, 23, fg(Color::White)},         // the oldest has nothing to compare with
        {100, 13, fg(Color::Green)},        // the up candles
        {108, 15, fg(Color::Green)},
        {110, 15, fg(Color::Yellow).bold()},  // the last price
    };
    for (const Cell& c : cells) EXPECT_EQ(buf.at(c.x, c.y).style(), c.style) << c.x << "," << c.y;
}

TEST(MarketPanel, NarrowScreenReplacesTheTablesWhileOpen) {
    App app = market_app();
    ui::Buffer buf = draw_at(app, 80);
    std::vector<std::string> tables = region(buf, ui::Rect{0, 6, 80, 23});
    // The title takes 24 cells and the corner 1, so 55 dashes fill the width of 80. They are
    // appended in a loop because "─" is several bytes long and does not fit the std::string
    // constructor that repeats one char.
    EXPECT_EQ(tables[0], "┌ Market AAPL — m:close " + [] {
        std::string s;
        for (int i = 0; i < 55; ++i) s += "─";
        return s;
    }() + "┐");
    // Each side of the ladder gets half of the inside. Here that is 78 / 2 = 39, so the ask price
    // starts at column 1 + 39 + 2 = 42; in the 48-cell panel it is 1 + 23 + 2 = 26.
    EXPECT_EQ(tables[2], "│  189.50    300 NSDQ+1                   189.55    400 ARCA                   │");
    EXPECT_EQ(tables[6], "│ Chart 15s  [ ]:period                                                        │");
    EXPECT_EQ(tables[15], "│ 09:46:13    189.52     0.5                                                   │");
    for (const std::string& row : tables) EXPECT_EQ(row.find("Positions"), std::string::npos) << row;

    // Only the flag changes between the two drawings, so the tables must come back from the same
    // app state.
    app.market_panel = false;
    buf = draw_at(app, 80);
    // The 16 cells hold the 15 of this text and one blank, which region trims.
    EXPECT_EQ(region(buf, ui::Rect{0, 6, 16, 1})[0], "┌ Positions (1)");
}

TEST(MarketPanel, SaysWhatIsMissing) {
    // A case takes something away from the full market_app and lists the rows it expects; the
    // number of rows also sets how many are compared.
    struct Case {
        const char* name;
        std::function<void(App&)> change;
        std::vector<std::string> rows;  // the panel's inside, from its first row
    };
    const Case cases[] = {
        {"no active symbol", [](App& app) { app.active_symbol.reset(); },
         {"│  navigate to a position or order"}},
        {"nothing received yet", [](App& app) {
             // Both must be reset: the chart is kept apart from the state and would still draw its
             // candles. The active symbol stays, so the panel shows its headers with a note under
             // each.
             app.state = TradingState{};
             app.chart = PriceChart{};
         },
         {"│     Bid   Size", "│  no depth yet", "│", "│ Chart 15s  [ ]:period", "│  no prices yet", "│", "│", "│", "│",
          "│", "│", "│  Time ET     Price    Size  Exch", "│  no prints yet"}},
        // IBKR's book has no market makers: no MM column.
        {"a book without market makers", [](App& app) {
             // Clearing first removes the book with market makers that market_app put in, leaving
             // one level without any.
             app.state.books.clear();
             app.state.apply(broker_event::DepthUpdate{"AAPL", {{10.0, 1, {}}}, {}});
         },
         {"│     Bid   Size             Ask   Size", "│   10.00      1"}},
    };
    for (const Case& c : cases) {
        // A fresh app per case keeps one case's change out of the next.
        App app = market_app();
        c.change(app);
        const ui::Buffer buf = draw_at(app, 120);
        // The region starts below the title row and is 47 wide, one less than the panel. Leaving
        // out the right border lets the trailing blanks be trimmed, which keeps the expected rows
        // short.
        const std::vector<std::string> rows = region(buf, ui::Rect{72, 7, 47, static_cast<std::uint16_t>(c.rows.size())});
        EXPECT_EQ(rows, c.rows) << c.name;
    }
}

TEST(MarketPanel, ShortScreenKeepsRoomForPrints) {
    App app = market_app();
    // 16 rows: the panel's inside is 7 rows: a header and 2 levels, a blank, a header and 2 prints.
    const ui::Buffer buf = draw_at(app, 120, 16);
    const std::vector<std::string> rows = region(buf, ui::Rect{72, 7, 47, 7});
    const std::vector<std::string> expected = {
        "│     Bid   Size MM          Ask   Size MM",
        "│  189.50    300 NSDQ+1   189.55    400 ARCA",
        "│  189.49   1200 EDGX     189.60    100 NSDQ",
        "│",
        "│  Time ET     Price    Size  Exch",
        "│ 09:46:13    189.52     0.5",
        "│ 09:45:13    189.53     250  N",
    };
    EXPECT_EQ(rows, expected);
}

TEST(MarketPanel, PrintTimesAreNewYorkClockTimes) {
    // The second case ends in 999 ms and must still read :05, so milliseconds are cut off and not
    // rounded. Summer and winter dates are both needed, since a fixed offset from UTC would pass
    // one of them and fail the other.
    struct Case {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {kAt, "09:45:12"},                  // daylight saving: UTC-4
        {1705331045999, "10:04:05"},        // 2024-01-15 15:04:05.999 UTC, winter: UTC-5
        {0, "19:00:00"},                    // the epoch, the evening before in New York
    };
    for (const Case& c : cases) EXPECT_EQ(print_time_text(c.ms), c.text) << c.ms;
    // Tokyo is nine hours ahead of UTC: 13:45:12 + 9 h = 22:45:12.
    EXPECT_EQ(print_time_text(kAt, "Asia/Tokyo"), "22:45:12");
    EXPECT_EQ(print_time_text(kAt, "Etc/UTC"), "13:45:12");
}

TEST(MarketPanel, PrintsAreTimedInTheConfiguredZone) {
    App app = market_app();
    app.config.tui.time_zone = "Asia/Tokyo";
    // region copies the text out of the cells, so the temporary buffer may go at the end of this
    // statement.
    const std::vector<std::string> panel = region(draw_at(app, 120), ui::Rect{72, 6, 48, 23});
    const auto row_with = [&](std::string_view text) {
        return std::any_of(panel.begin(), panel.end(), [&](const std::string& r) { return r.find(text) != r.npos; });
    };
    // The zone has to reach two places, the header's abbreviation and the times in the rows.
    EXPECT_TRUE(row_with("Time JST"));
    EXPECT_TRUE(row_with(" 22:45:12    189.51"));
    EXPECT_FALSE(row_with("Time ET"));
}

// ---- the "m" key and the subscriptions ---------------------------------------

class MarketKeys : public ::testing::Test {
protected:
    // The fixture and the app share one mock, so expectations set through broker_ apply to the
    // calls the app makes. ON_CALL gives name() an answer without demanding that it be called.
    MarketKeys() : app_(Config{}) {
        ON_CALL(*broker_, name()).WillByDefault(::testing::Return("dxtrade"));
        app_.broker = broker_;
        for (const char* s : {"AAPL", "MSFT"}) {
            Position p;
            p.symbol = s;
            app_.state.positions.push_back(p);
        }
        // A hotkey on "m" is shadowed by the panel's key.
        app_.config.hotkeys = {HotkeyBinding{.key = "m", .action = "limit_buy", .quantity = 1, .price_offset = 0}};
        app_.state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .bid = 1, .ask = 2};
        app_.state.quotes["MSFT"] = PriceQuote{.symbol = "MSFT", .bid = 1, .ask = 2};
    }

    // Rows follow the order of the constructor: 0 is AAPL, 1 is MSFT. Setting the selection is not
    // enough by itself; the tick carries it on to the active symbol and the subscriptions.
    void select(std::size_t row) {
        app_.positions_table.selected = row;
        tick(app_);
    }

    // The panel's subscriptions must come as pairs: depth and prints for the same symbols.
    void expect_moves(std::vector<std::string> add, std::vector<std::string> remove) {
        EXPECT_CALL(*broker_, subscribe_depth(add, remove)).Times(1);
        EXPECT_CALL(*broker_, subscribe_time_and_sales(add, remove)).Times(1);
    }

    // Broker calls come from queued commands, so counting them before the wait could miss some.
    // Verifying also clears the expectations, so a test can run in phases and each phase has to
    // state its own; the ON_CALL default for name() stays.
    void settle_and_verify() {
        ASSERT_TRUE(wait_for_commands(app_, std::chrono::seconds(30)));
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    }

    // Declared before app_ and so destroyed after it: the fixture's reference to the mock outlasts
    // the app.
    std::shared_ptr<NiceMock<MockBroker>> broker_ = std::make_shared<NiceMock<MockBroker>>();
    App app_;
};

TEST_F(MarketKeys, PanelSubscriptionsFollowTheActiveSymbolUntilClosed) {
    EXPECT_CALL(*broker_, place_order).Times(0);
    EXPECT_CALL(*broker_, subscribe_depth).Times(0);
    EXPECT_CALL(*broker_, subscribe_time_and_sales).Times(0);
    // Closed: moving between symbols asks for no depth.
    select(0);
    select(1);
    settle_and_verify();

    // MSFT is active from the last select, and nothing was subscribed before, so there is nothing
    // to remove.
    expect_moves({"MSFT"}, {});
    handle_key(app_, KeyEvent::character(U'm'));
    EXPECT_TRUE(app_.market_panel);
    EXPECT_EQ(app_.mode, Mode::Normal);
    settle_and_verify();

    // Data for MSFT, as if the broker had answered, so that the move to AAPL has a book and a
    // print to deal with.
    app_.state.apply(broker_event::DepthUpdate{"MSFT", {{1.0, 1, {}}}, {}});
    app_.state.apply(broker_event::TimeAndSaleUpdate{"MSFT", "Q", kAt, 1.0, 1.0});
    // A move is one call that adds the new symbol and removes the old one, not two calls.
    expect_moves({"AAPL"}, {"MSFT"});
    select(0);
    EXPECT_FALSE(app_.state.books.contains("MSFT")) << "a book no longer kept up to date";
    // Prints outlive the subscription, unlike the book: a past trade stays true, while a book
    // without updates goes stale.
    EXPECT_EQ(app_.state.prints.at("MSFT").size(), 1u);
    // The expectation of exactly one call is still in force here, so a repeated subscription would
    // exceed it and fail.
    tick(app_);  // no second move for the same symbol
    settle_and_verify();

    expect_moves({}, {"AAPL"});
    handle_key(app_, KeyEvent::character(U'm'));
    EXPECT_FALSE(app_.market_panel);
    // market_symbol holds the symbol the panel is subscribed to, and is empty when there is no
    // subscription.
    EXPECT_EQ(app_.market_symbol, std::nullopt);
    settle_and_verify();

    EXPECT_CALL(*broker_, place_order).Times(0);
    EXPECT_CALL(*broker_, subscribe_depth).Times(0);
    select(1);
    settle_and_verify();
}

TEST_F(MarketKeys, OpenWithoutSymbolSubscribesOnceOneIsChosen) {
    // Set before the key press, so it covers all three steps: a call with empty lists while no
    // symbol is chosen would fail just as a second one for AAPL would.
    expect_moves({"AAPL"}, {});
    handle_key(app_, KeyEvent::character(U'm'));
    tick(app_);
    select(0);
    settle_and_verify();
}

TEST_F(MarketKeys, DisconnectForgetsTheSubscriptionButNotThePanel) {
    handle_key(app_, KeyEvent::character(U'm'));
    select(0);
    settle_and_verify();
    // Without a subscription in place the disconnect below would have nothing to forget, so the
    // test stops here if there is none.
    ASSERT_EQ(app_.market_symbol, "AAPL");
    // The subscription is dropped from the app's own records without asking the broker to remove
    // it.
    EXPECT_CALL(*broker_, subscribe_depth).Times(0);
    handle_key(app_, KeyEvent::character(U'd'));
    settle_and_verify();
    EXPECT_TRUE(app_.market_panel);
    EXPECT_EQ(app_.market_symbol, std::nullopt);
}

// ---- the chart ------------------------------------------------------------------

TEST(Candles, FromPrintsAsATable) {
    using P = std::vector<Print>;
    // A print is time and price; a candle is start, open, high, low and close. The start is the
    // time rounded down to a whole period: with 15000 ms, a print at 46000 belongs to the candle
    // at 45000.
    struct Case {
        const char* name;
        P prints;
        std::vector<Candle> candles;
    } cases[] = {
        {"no prints", {}, {}},
        {"one print", {{1000, 10}}, {{0, 10, 10, 10, 10}}},
        {"one period: open, high, low, close", {{1000, 10}, {2000, 12}, {3000, 9}, {14999, 11}},
         {{0, 10, 12, 9, 11}}},
        {"a print on a period's first millisecond starts it", {{14999, 10}, {15000, 11}},
         {{0, 10, 10, 10, 10}, {15000, 11, 11, 11, 11}}},
        {"periods without prints have no candle", {{1000, 10}, {46000, 12}},
         {{0, 10, 10, 10, 10}, {45000, 12, 12, 12, 12}}},
        {"a late print widens its own candle and leaves its close", {{1000, 10}, {16000, 11}, {2000, 14}, {3000, 8}},
         {{0, 10, 14, 8, 10}, {15000, 11, 11, 11, 11}}},
        {"a late print older than every candle is dropped", {{16000, 11}, {1000, 99}}, {{15000, 11, 11, 11, 11}}},
        {"a price that is no number is dropped", {{1000, 10}, {2000, std::nan("")}}, {{0, 10, 10, 10, 10}}},
    };
    // In the late-print case 14 and 8 arrive after the candle at 15000 was begun, yet fall in the
    // one at 0. They stretch its high and low, and the close remains 10, the last price that came
    // in order.
    for (const Case& c : cases) EXPECT_EQ(candles_of(c.prints, 15000), c.candles) << c.name;
}

TEST(Candles, LongerPeriodsAreMadeOfShorterOnesAndTheChartIsBounded) {
    // The 5-second candles start at 0, 5000, 10000 and 15000; the prints 9 and 11 share the third.
    // Regrouping merges the first three: open 10 from the first, high 13, low 9, and close 11 from
    // the last.
    std::deque<Candle> five;
    for (const Print& p : std::vector<Print>{{1000, 10}, {6000, 13}, {11000, 9}, {14000, 11}, {16000, 12}})
        add_print(five, 5000, p.time_ms, p.price);
    EXPECT_EQ(regroup(five, 15000), (std::vector<Candle>{{0, 10, 13, 9, 11}, {15000, 12, 12, 12, 12}}));
    // Regrouping must give what the prints would have given directly, so a change of period needs
    // only the stored 5-second candles.
    EXPECT_EQ(regroup(five, 15000), candles_of({{1000, 10}, {6000, 13}, {11000, 9}, {14000, 11}, {16000, 12}}, 15000));

    PriceChart chart;
    chart.follow(std::string("AAPL"));
    // The prints are 5000 ms apart, so each starts a candle of its own. Adding 50 more than the
    // limit pushes out those numbered 0 to 49, leaving number 50 in front, at 250000.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(PriceChart::kKept) + 50; ++i) chart.add(i * 5000, 10);
    EXPECT_EQ(chart.base.size(), PriceChart::kKept);
    EXPECT_EQ(chart.base.front().start_ms, 50 * 5000) << "the oldest go first";
    chart.follow(std::string("MSFT"));
    EXPECT_TRUE(chart.base.empty()) << "a new symbol starts again";
}

// A small chart cell by cell: the newest candle at the right edge, a gap for
// a period without prints, what does not fit left out, the scale and the
// last price on the right; up and down differ in glyph as well as colour.
TEST(CandleChartWidget, DrawsExactCells) {
    // No candle starts at 10000, which leaves a gap. At two cells per period the newest is at x 4,
    // the missing one at 2 and the down candle at 0; the oldest would need x -2.
    const std::vector<Candle> candles = {
        {0, 10, 13, 9, 12},        // up, but one period too old to fit
        {5000, 12, 12, 10, 10.5},  // down, with a lower wick
        {15000, 11, 11, 11, 11},   // flat: up
    };
    ui::Buffer buf(ui::Rect{0, 0, 15, 5});
    // The widget holds a pointer to the candles, so the vector has to live until render returns.
    // The scale covers only what is drawn, 12 down to 10 in steps of 0.50 per row; the candle left
    // out, with its 13 and 9, does not stretch it. The close of 10.5 ends the body in the fourth
    // row and the low of 10 puts the wick in the fifth.
    CandleChart{.candles = &candles, .period_ms = 5000, .last = 11.0}.render(buf.area(), buf);
    EXPECT_EQ(region(buf, buf.area()), (std::vector<std::string>{
                                           "█      12.00",
                                           "█",
                                           "█   ║ ◀11.00",
                                           "█",
                                           "│      10.00",
                                       }));
    EXPECT_EQ(buf.at(0, 0).style(), fg(Color::Red));
    EXPECT_EQ(buf.at(0, 4).style(), fg(Color::Red));
    EXPECT_EQ(buf.at(4, 2).style(), fg(Color::Green));
    EXPECT_EQ(buf.at(6, 2).style(), fg(Color::Yellow).bold());
    // Scale labels start eight cells before the right edge: 15 - 8 = 7.
    EXPECT_EQ(buf.at(7, 0).style(), fg(Color::Gray));
}

TEST(CandleChartWidget, PricesOfOneRowOrHundredsStayInside) {
    // The first case has a high equal to its low, so the scale has no height to divide by and the
    // price goes in the middle row. In the second, "1000.00" still fits the label column, and the
    // last price falls on the bottom row, where its marker takes the place of the plain label.
    struct Case {
        const char* name;
        std::vector<Candle> candles;
        std::vector<std::string> rows;
    } cases[] = {
        {"one price: the middle row", {{0, 5, 5, 5, 5}, {5000, 5, 5, 5, 5}},
         {"      5.00", "", " ║ ║ ◀5.00", "", "      5.00"}},
        {"one to a thousand", {{0, 1, 1000, 1, 1000}, {5000, 1000, 1000, 1, 1}},
         {" ║ █  1000.00", " ║ █", " ║ █", " ║ █", " ║ █ ◀1.00"}},
    };
    for (const Case& c : cases) {
        ui::Buffer buf(ui::Rect{0, 0, 14, 5});
        CandleChart{.candles = &c.candles, .period_ms = 5000, .last = c.candles.back().close}.render(buf.area(), buf);
        EXPECT_EQ(region(buf, buf.area()), c.rows) << c.name;
    }
}

// [ and ] step through the periods and stop at either end.
TEST(CandleChartWidget, BracketsStepThePeriod) {
    App app{Config{}};
    // The steps run on one app, so each starts from the period the one before it left, and their
    // order matters. The first "]" reaches 1m because a new app starts at 15s. At an end the
    // period stays, but the status is still written.
    const std::pair<char32_t, const char*> steps[] = {{U']', "1m"}, {U']', "5m"}, {U']', "5m"}, {U'[', "1m"},
                                                      {U'[', "15s"}, {U'[', "5s"}, {U'[', "5s"}};
    for (const auto& [key, period] : steps) {
        handle_key(app, KeyEvent::character(key));
        EXPECT_EQ(app.chart.period_text(), period);
        EXPECT_EQ(app.status, fmt::format("Chart period {}", period));
    }
}

// The active symbol's last prices and prints reach its chart; another
// symbol's do not, and a new active symbol starts afresh.
TEST(CandleChartWidget, TheActiveSymbolsPricesFeedTheChart) {
    App app{Config{}};
    // The app takes the receiving end and the test keeps the sending one; the four events wait in
    // the channel until drain_events handles them.
    auto [tx, rx] = make_event_channel();
    app.events.emplace(std::move(rx));
    app.active_symbol = "AAPL";
    tx.send(broker_event::TimeAndSaleUpdate{"AAPL", "Q", kAt, 151.0, 10});
    tx.send(broker_event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1, .last = 150.0}});
    tx.send(broker_event::PriceUpdate{PriceQuote{.symbol = "MSFT", .last = 400.0}});
    // A quote with a bid but no last price must add nothing to the chart.
    tx.send(broker_event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 2}});
    drain_events(app);
    ASSERT_FALSE(app.chart.base.empty());
    EXPECT_EQ(app.chart.base.front().open, 151.0) << "timed on arrival, whatever the print's own time";
    // The close is the last AAPL price sent; MSFT's 400.0 came later and would show here if
    // symbols were mixed. Because prices are timed on arrival, the two may land in one candle or
    // in neighbouring ones, hence the front's open and the back's close.
    EXPECT_EQ(app.chart.base.back().close, 150.0);
    app.active_symbol = "MSFT";
    // Setting active_symbol does not touch the chart by itself; the tick makes it follow the new
    // symbol.
    tick(app);
    EXPECT_TRUE(app.chart.base.empty());
}

}  // namespace
}  // namespace kestrel
