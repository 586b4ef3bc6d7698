/*
 * Draws the trading screen into an in-memory cell buffer and compares the text and styles of its
 * rows with what a given application state should produce. The small builders make orders,
 * positions and a ready connected session; a test changes that state, calls the drawing code and
 * reads the buffer back as trimmed lines, a cut-out region or the style of a piece of text.
 * Drawing also writes to the state, as with a table's scroll offset, so the application object is
 * passed by non-const reference. Other tests call the text, sorting and realised P&L functions
 * directly, and one runs the loop against an SQLite journal that another connection locks.
 */
#include "views/screen.h"

#include "session/loop.h"
#include "mock_broker.h"
#include "session/startup.h"
#include "widgets/unicode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <regex>

#include <random>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

using ui::Color;
using ui::Style;
using ui::fg;

// Row numbers throughout the tests rest on these 30 rows: header on 0, the figures' box on 1 to 4,
// the quote line on 5, positions from 6 to 14, orders from 15 to 28 and the footer on 29. Another
// height moves the footer and changes how many orders fit.
constexpr ui::Rect kScreen{0, 0, 120, 30};

// ---- helpers ------------------------------------------------------------------

std::string trim_end(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Only the space character is removed, so a row inside a frame keeps its padding because it
    // ends in a border, and a row of nothing but blanks becomes empty.
    return s;
}

// Trims the header, quote line and footer so that expectations can be written without padding to
// the screen's width. A test that needs the blank at the right edge has to use ui::to_lines
// instead.
std::vector<std::string> screen_lines(const ui::Buffer& buf) {
    std::vector<std::string> lines = ui::to_lines(buf);
    // The line is moved into the parameter and the trimmed string is assigned back, so the
    // moved-from element is refilled before anything reads it.
    for (std::string& l : lines) l = trim_end(std::move(l));
    return lines;
}

// The style shared by every cell of the `nth` (from 0) `text` on row `y`; a
// failure names the text when it is missing or its cells differ.
::testing::AssertionResult text_has_style(const ui::Buffer& buf, std::uint16_t y, const std::string& text,
                                          const Style& expected, int nth = 0) {
    // The checked at() throws for a row outside the buffer, which the test framework reports as a
    // failed test.
    const std::string line = ui::to_lines(buf).at(y);
    // The first match on the row counts unless nth says otherwise, so a text that also occurs
    // further left, perhaps inside a longer word, would have the wrong cells checked.
    std::size_t pos = line.find(text);
    // The search resumes after the end of the previous match, so overlapping matches are not
    // counted twice: on "Equity --     BP --" the value 1 for nth finds the BP figure. The loop
    // stops at npos because adding to npos would wrap round and start the search near the
    // beginning again.
    for (int i = 0; i < nth && pos != std::string::npos; ++i) pos = line.find(text, pos + text.size());
    if (pos == std::string::npos)
        return ::testing::AssertionFailure() << '"' << text << "\" #" << nth << " not on row " << y << ": " << line;
    // find() counts bytes while the buffer is addressed in columns. In "│  Equity" the word starts
    // at byte 5, since the border takes three bytes, but in column 3; measuring the display width
    // of the prefix gives the column.
    const auto x0 = static_cast<std::uint16_t>(ui::display_width(line.substr(0, pos)));
    const auto width = static_cast<std::uint16_t>(ui::display_width(text));
    // A text of no width leaves this loop without a single pass and so counts as a success.
    for (std::uint16_t x = x0; x < x0 + width; ++x) {
        // The whole style is compared, background and bold included, so a cell of the right colour
        // without the expected bold still fails.
        const Style got = buf.at(x, y).style();
        if (!(got == expected))
            return ::testing::AssertionFailure() << '"' << text << "\" on row " << y << ": cell " << x
                                                 << " has another style";
    }
    return ::testing::AssertionSuccess();
}

// One expected style: the text to look for, its row counted from the top of the buffer, and which
// occurrence is meant when the row holds the same text more than once, as the "--" of missing
// figures does.
struct StyleCase {
    std::uint16_t row;
    std::string text;
    Style style;
    int nth = 0;
};

// Uses EXPECT rather than ASSERT, so one wrong style does not hide the others in the list. The
// context carries the name of the table-driven case into the message.
void expect_styles(const ui::Buffer& buf, const std::vector<StyleCase>& cases, const std::string& context = "") {
    for (const StyleCase& c : cases) EXPECT_TRUE(text_has_style(buf, c.row, c.text, c.style, c.nth)) << context;
}

// The cells of `r`, one text per row, trailing blanks removed.
std::vector<std::string> region(const ui::Buffer& buf, ui::Rect r) {
    // The rectangle is half-open: right() and bottom() are the first column and row outside it.
    // For {17, 11, 86, 8} the columns run from 17 to 102 and the rows from 11 to 18, and the whole
    // of it has to lie within the buffer.
    std::vector<std::string> out;
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        std::string line;
        for (std::uint16_t x = r.x; x < r.right(); ++x) line += buf.at(x, y).symbol;
        out.push_back(trim_end(std::move(line)));
    }
    return out;
}

// A dialog as drawn: a Cyan frame of `width` cells with `title`, around
// `rows` padded to the inner width.
std::vector<std::string> framed(std::size_t width, const std::string& title, const std::vector<std::string>& rows) {
    // Takes a string rather than a character because the box-drawing pieces are several bytes long
    // in UTF-8 and cannot be repeated with the std::string fill constructor.
    const auto repeat = [](const char* s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // The arithmetic is unsigned, so the title must not be wider than the frame less its two
    // corners. For " Order Entry " of 13 columns in a frame of 86, the rule is 86 - 2 - 13 = 71
    // pieces long.
    std::vector<std::string> out{"┌" + title + repeat("─", width - 2 - ui::display_width(title)) + "┐"};
    for (const std::string& r : rows) {
        const std::size_t w = ui::display_width(r);
        // Padding goes by display width, not by bytes, so cursors and arrows do not shift the
        // right border. "  TIF  DAY | GTC    SEND" is 24 columns wide and gets 76 - 2 - 24 = 50
        // blanks. A row that already fills the inner width is taken as it is, which also keeps the
        // subtraction from wrapping.
        out.push_back("│" + (w >= width - 2 ? r : r + std::string(width - 2 - w, ' ')) + "│");
    }
    out.push_back("└" + repeat("─", width - 2) + "┘");
    return out;
}

// Builds a limit order whose chain id equals its order id. No quantity, price or fill is set, so
// the table shows such an order with 0.0 and "--" until the test fills them in.
Order order(std::string id, std::string instrument, std::string side, std::string status, std::string time,
            std::optional<std::string> effect = std::nullopt) {
    Order o;
    o.order_id = id;
    o.order_chain_id = id;
    o.instrument = std::move(instrument);
    o.side = std::move(side);
    o.status = std::move(status);
    o.transaction_time = std::move(time);
    o.order_type = "LIMIT";
    // The position effect lives on a leg, so an order built without one has no legs at all. That
    // difference matters to the realised P&L tests, where a sale without legs is not taken for a
    // closing one.
    if (effect) o.legs = std::vector<OrderLeg>{OrderLeg{.position_effect = std::move(effect)}};
    return o;
}

// An order filled completely at one price: ordered and filled quantity are the same. Tests that
// want a partly described or still working order start from this and change or reset single
// fields.
Order fill(std::string id, std::string instrument, std::string side, std::string effect, double qty, double price,
           std::string time) {
    Order o = order(std::move(id), std::move(instrument), std::move(side), "FILLED", std::move(time),
                    std::move(effect));
    o.quantity = qty;
    o.filled_quantity = qty;
    o.average_price = price;
    return o;
}

// Every argument may be missing, so that the table's placeholders can be tested.
Position position(std::optional<std::string> symbol, std::optional<std::string> code, std::optional<double> qty,
                  std::optional<double> cost, std::optional<double> cost_basis) {
    Position p;
    p.symbol = std::move(symbol);
    // The key is set only when there is a code, so a position without one has no key at all,
    // rather than a key with an empty code.
    if (code) p.position_key = PositionKey{.position_code = std::move(code)};
    p.quantity = qty;
    p.cost = cost;
    p.cost_basis = cost_basis;
    return p;
}

// Puts the orders in the session's list under their own keys. An order whose key is already there
// replaces the older one, and each order must have a key because the result of order_key is
// dereferenced unchecked.
void see(App& app, std::vector<Order> orders) {
    for (Order& o : orders) app.orders_seen[*order_key(o)] = std::move(o);
}

// Starts from a fresh buffer, so nothing of an earlier drawing can remain, while the App keeps
// what draw() wrote to it. Two calls on the same App therefore share its scroll offsets.
ui::Buffer draw_screen(App& app, ui::Rect area = kScreen) {
    ui::Buffer buf(area);
    draw(buf, app);
    return buf;
}

// A connected dxTrade session with three accounts, figures, a quote, two
// positions' worth of table and orders of every kind.
App connected_app() {
    App app{Config{}};
    // A NiceMock keeps quiet about calls the tests set no expectation for. Having a broker at all
    // is what makes the screen show the session as connected.
    app.broker = std::make_shared<::testing::NiceMock<testing::MockBroker>>();
    app.broker_name = "dxtrade";
    // The three accounts cover the variants of the account line: paper with a code, live with a
    // code, and one with neither a code nor the paper flag. The last is listed as "1003 · 1003 ·
    // LIVE": the id stands in for the code, and an unset flag counts as live.
    app.state.accounts = {Account{.id = "1001", .account_code = "ACC1", .paper_money = true},
                          Account{.id = "1002", .account_code = "ACC2", .paper_money = false},
                          Account{.id = "1003"}};
    app.state.current_account = app.state.accounts[0];
    // The open P&L of -12.345 checks rounding as well as colour, since it is shown as -12.35 in
    // red. The other figures come out as 10000.50, 2500.00, 40000.00 and 15.00.
    app.state.metrics = AccountMetrics{.open_pl = -12.345, .equity = 10000.5, .initial_margin = 2500,
                                       .stock_buying_power = 40000, .day_closed_pl = 15};
    // The last price values the AAPL position below: 10 × 189.52 = 1895.20, which is 5.20 above
    // its cost of 1890.
    app.state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .bid = 189.5, .ask = 189.55, .last = 189.52};
    app.active_symbol = "AAPL";
    // From complete to empty: a position with all its figures, a short one known only by its
    // position code and without a cost basis, and one with nothing, which is drawn as "?" with a
    // quantity of 0.0 and no close hint.
    app.state.positions = {position("AAPL", std::nullopt, 10, 1890, 189),
                           position(std::nullopt, "POS-7", -5, 50.25, std::nullopt),
                           position(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    // The selection is on the second row so that the first row can show the active symbol's own
    // style, which the selection's colours would otherwise cover.
    app.positions_table.selected = 1;
    // The latest time of the five puts this order at the top of the table. Its quantity is
    // negative to check that the table shows the size without the sign, as 3.0.
    Order working = order("w1", "MSFT", "SELL", "WORKING", "2024-05-01T15:00:00.000Z");
    working.quantity = -3;
    working.limit_price = 410;
    // The fills give c1 a known result, oldest lot first: 5 × (12 - 10) + 5 × (12 - 11) = 15.00.
    // Five shares of o2 at 11 remain open, and later tests that add sales build on that remainder.
    see(app, {fill("o1", "AAPL", "BUY", "OPENING", 5, 10, "2024-05-01T13:00:00.000Z"),
              fill("o2", "AAPL", "BUY", "OPENING", 10, 11, "2024-05-01T13:30:00.000Z"),
              fill("c1", "AAPL", "SELL", "CLOSING", 10, 12, "2024-05-01T13:45:12.123Z"), working,
              // TWS's spelling, shown as the one word the screen uses.
              order("x1", "TSLA", "BUY", "CANCELED", "13:45")});
    return app;
}

// ---- whole screen ---------------------------------------------------------------

const Style kBadgeCyan = fg(Color::Black).with_bg(Color::Cyan).bold();
const Style kWhiteBold = fg(Color::White).bold();
// The selected row of the positions and orders tables. The dialogs mark their cursor with black on
// cyan or black on white instead.
const Style kSelected = fg(Color::White).with_bg(Color::Blue).bold();

TEST(Screen, HeaderFiguresAndFooterFollowTheConnection) {
    // This text is wider than the footer's free space on 120 columns, so the cases compare only a
    // leading part of it. Cuts by byte count have to fall outside the arrows, which take three
    // bytes each.
    const std::string help_connected =
        "↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  m:market  Esc:config  q:quit ?:help";
    // The header is compared as a whole row, while the figures and the footer are compared as
    // prefixes, because the box border and the version follow them at the right edge.
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
        std::string header;
        std::string figures1, figures2;  // metrics box rows
        std::string footer;
        std::vector<StyleCase> styles;
    };
    const Case cases[] = {
        {"disconnected dxTrade", [](App&) {},
         " dxTrade   press c to connect   DISCONNECTED",
         "│  Equity --     BP --     Open P&L --", "│  Day RPL --     Margin --",
         " c:connect  Esc:config  q:quit ?:help",
         {{0, " dxTrade ", kBadgeCyan},
          {0, "  press c to connect", fg(Color::White)},
          {0, " DISCONNECTED ", fg(Color::White).with_bg(Color::Red).bold()},
          {2, "--", kWhiteBold, 0},
          {2, "--", kWhiteBold, 1},
          {2, "--", fg(Color::DarkGray).bold(), 2},
          {3, "--", fg(Color::DarkGray).bold(), 0},
          {3, "--", kWhiteBold, 1},
          {2, "  Equity ", fg(Color::Gray)},
          {5, "  navigate to a position or order — that symbol becomes active for hotkeys", fg(Color::DarkGray)},
          {29, " c:connect  Esc:config  q:quit ?:help", fg(Color::Gray)}}},
        {"disconnected IBKR", [](App& app) { app.config.broker.broker_type = BrokerType::Ibkr; },
         " IBKR   press c to connect   DISCONNECTED",
         "│  Equity --     BP --     Open P&L --", "│  Day RPL --     Margin --",
         " c:connect  Esc:config  q:quit ?:help",
         {{0, " IBKR ", kBadgeCyan}}},
        {"connecting, with a status", [](App& app) {
             // Connecting is a state of its own, without a broker: the header still has the prompt
             // to press c, but the badge turns yellow and the footer offers quitting and help
             // instead of the connect hint.
             app.connecting = true;
             app.status = "Connecting…";
         },
         " dxTrade   press c to connect   CONNECTING…",
         "│  Equity --     BP --     Open P&L --", "│  Day RPL --     Margin --",
         " Connecting…   connecting…  q:quit ?:help",
         {{0, " CONNECTING… ", fg(Color::Black).with_bg(Color::Yellow).bold()},
          {29, " Connecting… ", fg(Color::White).with_bg(Color::DarkGray)},
          {29, "  connecting…  q:quit ?:help", fg(Color::Gray)}}},
        {"connected, one live account without code, no figures yet", [](App& app) {
             // With a single account the header leaves out the account count and the hint for
             // switching. The account has no code and no paper flag, so its id is shown and it is
             // marked LIVE.
             app.broker = std::make_shared<::testing::NiceMock<testing::MockBroker>>();
             app.broker_name = "ibkr";
             app.state.accounts = {Account{.id = "U123"}};
             app.state.current_account = app.state.accounts[0];
         },
         " ibkr   U123  LIVE   CONNECTED",
         "│  Equity --     BP --     Open P&L --", "│  Day RPL --     Margin --",
         // 120 columns leave the end of the help under the version.
         " " + help_connected.substr(0, help_connected.find("  q:quit")),
         {{0, " CONNECTED ", fg(Color::Black).with_bg(Color::Green).bold()},
          {0, "LIVE", fg(Color::White).with_bg(Color::Red).bold()},
          {29, " " + help_connected.substr(0, help_connected.find("  q:quit")), fg(Color::Gray)}}},
        {"connected, three accounts, figures, a status", [](App& app) {
             // The assignment replaces the whole App, so whatever a case wants to differ has to be
             // set after it.
             app = connected_app();
             app.status = "Connected to dxtrade";
         },
         " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED",
         "│  Equity 10000.50     BP 40000.00     Open P&L -12.35",
         "│  Day RPL 15.00     Margin 2500.00",
         // The version is drawn over the end of a long help text.
         " Connected to dxtrade   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh",
         {{2, "10000.50", kWhiteBold},
          {2, "40000.00", kWhiteBold},
          {2, "-12.35", fg(Color::Red).bold()},
          {3, "15.00", fg(Color::Green).bold()},
          {3, "2500.00", kWhiteBold},
          {3, "     Margin ", fg(Color::Gray)}}},
        {"connected, the feed silent for 45 s", [](App& app) {
             app = connected_app();
             // The silence text follows the CONNECTED badge instead of replacing it: the session
             // is still up, only the feed has gone quiet.
             app.quiet_seconds = 45;
         },
         " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED   no data for 45s",
         "│  Equity 10000.50", "│  Day RPL 15.00",
         " " + help_connected.substr(0, 40),
         {{0, "  no data for 45s", fg(Color::Yellow).bold()}}},
    };
    // A new App for each case keeps the status, the scroll offsets and the broker of one case out
    // of the next.
    for (const Case& c : cases) {
        App app{Config{}};
        c.setup(app);
        const ui::Buffer buf = draw_screen(app);
        const std::vector<std::string> lines = screen_lines(buf);
        EXPECT_EQ(lines[0], c.header) << c.name;
        EXPECT_EQ(lines[2].substr(0, c.figures1.size()), c.figures1) << c.name;
        EXPECT_EQ(lines[3].substr(0, c.figures2.size()), c.figures2) << c.name;
        // The version sits at the right edge of the footer, over the help.
        const std::string version = fmt::format("v{} ", version_text());
        // Taken untrimmed, because the version text ends in a blank that sits in the last column
        // and would be lost from screen_lines.
        const std::string footer = ui::to_lines(buf)[29];
        EXPECT_EQ(footer.substr(0, c.footer.size()), c.footer) << c.name;
        EXPECT_EQ(footer.substr(footer.size() - version.size()), version) << c.name;
        EXPECT_TRUE(text_has_style(buf, 29, version, fg(Color::DarkGray))) << c.name;
        expect_styles(buf, c.styles, c.name);
    }
}

// Compares the rows of a full session literally, so columns, padding and titles are checked
// together. A change to a column's width or order shows up here first.
TEST(Screen, ConnectedScreenShowsQuoteHotkeysPositionsAndOrders) {
    App app = connected_app();
    const ui::Buffer buf = draw_screen(app);
    // Several cells are derived from the session's data. Realised +15.00 in the AAPL row is c1's
    // result, the fill time 13:45:12 UTC reads 09:45:12 in New York, and the status CANCELED is
    // written CANCELLED. The time "13:45" carries no date and is shown unchanged.
    const std::vector<std::string> expected = {
        " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED",
        "┌──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┐",
        "│  Equity 10000.50     BP 40000.00     Open P&L -12.35                                                                 │",
        "│  Day RPL 15.00     Margin 2500.00                                                                                    │",
        "└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘",
        "  AAPL  Bid 189.50  Ask 189.55  Last 189.52  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close",
        "┌ Positions (3) — Tab:switch ──────────────────────────────────────────────────────────────────────────────────────────┐",
        "│Symbol       Qty        Cost         Cost Basis      Last        Value        Unrl P&L      Realised                  │",
        "│AAPL         10.0       1890.00      189.00          189.52      1895.20      +5.20         +15.00        x:close     │",
        "│POS-7        -5.0       50.25        --              --          --           --                          x:close     │",
        "│?            0.0        --           --              --          --           --                                      │",
        "│                                                                                                                      │",
        "│                                                                                                                      │",
        "│                                                                                                                      │",
        "└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘",
        "┌ Orders (5) ──────────────────────────────────────────────────────────────────────────────────────────────────────────┐",
        "│Symbol     Side     Type      Qty      Limit      Stop     Fill      P&L        Status        Time ET      Id         │",
        "│MSFT       SELL     LIMIT     3.0      410.00              --                   WORKING       11:00:00     w1         │",
        "│AAPL       SELL     LIMIT     10.0     --                  12.00     +15.00     FILLED        09:45:12     c1         │",
        "│AAPL       BUY      LIMIT     10.0     --                  11.00                FILLED        09:30:00     o2         │",
        "│AAPL       BUY      LIMIT     5.0      --                  10.00                FILLED        09:00:00     o1         │",
        "│TSLA       BUY      LIMIT     0.0      --                  --                   CANCELLED     13:45        x1         │",
    };
    const std::vector<std::string> lines = screen_lines(buf);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "row " << i;
    // Rows 22 to 27 have to be empty inside the frame: 118 blanks between two borders make up the
    // 120 columns. Row 28 is the bottom border and row 29 the footer, so the loop ends before
    // them.
    for (std::size_t i = expected.size(); i < 28; ++i)
        EXPECT_EQ(lines[i], "│" + std::string(118, ' ') + "│") << "row " << i;

    const Style final_row = fg(Color::Gray);
    // Each text is looked up from the left of its row. The done orders are checked in pieces on
    // either side of the P&L, because that cell alone has a colour of its own.
    expect_styles(buf, {
        {5, "AAPL", kWhiteBold},
        {5, "Bid ", fg(Color::DarkGray)},
        {5, "189.50", fg(Color::Green).bold()},
        {5, "189.55", fg(Color::Red).bold()},
        {5, "189.52", fg(Color::White)},
        {5, "│  ", fg(Color::DarkGray)},
        {5, "S-!:buy×1", fg(Color::Cyan)},
        {5, "S-C:½close", fg(Color::Cyan)},
        {6, "┌ Positions (3) — Tab:switch ─", fg(Color::Cyan)},
        {7, "Cost Basis", fg(Color::Yellow).bold()},
        // The active symbol stands out; the selected row is White on Blue.
        {8, "AAPL", fg(Color::Cyan).bold()},
        {8, "10.0", fg(Color::Green).bold()},
        {8, "1890.00", fg(Color::White)},
        // Valued at the last price; the unrealised P&L in its colour.
        {8, "1895.20", fg(Color::White)},
        {8, "+5.20", fg(Color::Green)},
        {8, "x:close", fg(Color::Gray)},
        {9, "POS-7        -5.0", kSelected},
        {10, "?", kWhiteBold},
        {10, "0.0", fg(Color::Green).bold()},
        {15, "┌ Orders (5) ─", fg(Color::Gray)},
        {16, "Symbol", fg(Color::Yellow).bold()},
        // A working order: White cells, Side by direction, Status in Cyan.
        {17, "MSFT", fg(Color::White)},
        {17, "SELL", fg(Color::Red).bold()},
        {17, "410.00", fg(Color::White)},
        {17, "WORKING", fg(Color::Cyan)},
        {17, "11:00:00", fg(Color::White)},
        // A done order is Gray as a whole except its P&L.
        {18, "AAPL       SELL     LIMIT     10.0", final_row},
        {18, "+15.00", fg(Color::Green)},
        {18, "FILLED        09:45:12", final_row},
        {21, "TSLA       BUY", final_row},
    });

    // With the focus on the orders the working order offers a cancel and the
    // positions lose their close hints.
    app.focus = Focus::Orders;
    // Drawn again from the same App with nothing but the focus changed, so the differences from
    // the first drawing come from the focus.
    const ui::Buffer orders_focused = draw_screen(app);
    const std::vector<std::string> focused_lines = screen_lines(orders_focused);
    EXPECT_TRUE(focused_lines[6].starts_with("┌ Positions (3) ─")) << focused_lines[6];
    EXPECT_EQ(focused_lines[8].find("x:close"), std::string::npos);
    EXPECT_TRUE(focused_lines[15].starts_with("┌ Orders (5) — Tab:switch ─")) << focused_lines[15];
    EXPECT_TRUE(text_has_style(orders_focused, 17, "x:cancel", fg(Color::Gray)));
    // Row 18 is a filled order: there is nothing left to cancel, so it gets no hint although its
    // table has the focus.
    EXPECT_EQ(focused_lines[18].find("x:cancel"), std::string::npos);
}

// Parts of a quote that are missing are left out of the line, not shown as "--", and a delayed
// flag of false reads the same as an unset one. Without a quote the line says so and still lists
// the hotkeys.
TEST(Screen, OnlyLastPriceAndNoQuoteShowWhatIsKnown) {
    struct Case {
        std::optional<PriceQuote> quote;
        std::vector<HotkeyBinding> hotkeys;
        std::string line;
    };
    const Case cases[] = {
        {PriceQuote{.symbol = "AAPL", .last = 9.9}, {}, "  AAPL  Last 9.90"},
        {PriceQuote{.symbol = "AAPL", .bid = 9.8, .ask = 9.9, .delayed = true}, {},
         "  AAPL  Bid 9.80  Ask 9.90  delayed"},
        {PriceQuote{.symbol = "AAPL", .last = 9.9, .delayed = false}, {}, "  AAPL  Last 9.90"},
        {std::nullopt, {{"Ctrl+Alt+x", "limit_buy", std::nullopt, std::nullopt}},
         "  AAPL  no quote  │  C-M-x:buy×1"},
    };
    for (const Case& c : cases) {
        App app{Config{}};
        // The bindings are replaced even by an empty list, because a default configuration brings
        // its own, and the line would then go on with the separator and their labels.
        app.config.hotkeys = c.hotkeys;
        app.active_symbol = "AAPL";
        if (c.quote) app.state.quotes["AAPL"] = *c.quote;
        EXPECT_EQ(screen_lines(draw_screen(app))[5], c.line);
        if (c.quote && c.quote->delayed.value_or(false)) {
            EXPECT_TRUE(text_has_style(draw_screen(app), 5, "delayed", fg(Color::DarkGray)));
        }
    }
}

TEST(Screen, TablesScrollToTheSelectionAndKeepTheOffset) {
    App app = connected_app();
    app.orders_seen.clear();
    // The seconds run from 00 to 29, so S29 is the newest order and S00 the oldest. Padding to two
    // digits keeps the symbols three characters long, which the substr calls below rely on.
    for (int i = 0; i < 30; ++i) {
        Order o = order(fmt::format("id{:02}", i), fmt::format("S{:02}", i), "BUY", "WORKING",
                        fmt::format("2024-05-01T10:00:{:02}.000Z", i));
        app.orders_seen[*o.order_id] = o;
    }
    // Newest first: row n shows S{29 - n}. Eleven rows fit under the header.
    struct Case {
        std::optional<std::size_t> selected;
        std::size_t offset_before;
        std::size_t offset_after;
    };
    // The offset moves no further than needed. Row 25 from offset 0 has to become the last of
    // eleven visible rows: 25 - 10 = 15. Row 20 is already in view at offset 15, so nothing moves.
    // Row 3 lies above it and becomes the first row. With no selection the table returns to the
    // top.
    const Case cases[] = {{25, 0, 15}, {20, 15, 15}, {3, 15, 3}, {std::nullopt, 7, 0}};
    for (const Case& c : cases) {
        app.orders_table = {c.selected, c.offset_before};
        const ui::Buffer buf = draw_screen(app);
        // draw() writes the offset back into the App, which is how the next frame continues from
        // the same place.
        EXPECT_EQ(app.orders_table.offset, c.offset_after);
        const std::vector<std::string> lines = screen_lines(buf);
        // Position 3 skips the left border, one column but three bytes long. At offset 15 the
        // first row shows S14 and the eleventh S04.
        EXPECT_EQ(lines[17].substr(3, 3), fmt::format("S{:02}", 29 - c.offset_after));
        EXPECT_EQ(lines[27].substr(3, 3), fmt::format("S{:02}", 29 - c.offset_after - 10));
        if (c.selected) {
            // The selected row's place on the screen is its index less the offset, below the first
            // table row at 17. For 25 at offset 15 that is row 27, showing S04.
            const auto y = static_cast<std::uint16_t>(17 + *c.selected - c.offset_after);
            EXPECT_TRUE(text_has_style(buf, y, fmt::format("S{:02}", 29 - *c.selected), kSelected));
        }
    }
}

// ---- dialogs ---------------------------------------------------------------------

TEST(Screen, DialogsDrawOverTheScreen) {
    // This help and the toggle row recur in several order entry cases. The help row is also where
    // a message goes, so a form with a message is expected without it.
    const std::string help_entry = "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back";
    const std::string toggles =
        "  Side  BUY | SELL   Type  LIMIT | MARKET | STOP | STP LMT   TIF  DAY | GTC    SEND ";
    // The rectangle is where the dialog should be, centred with halves rounded down: 86 by 8 on
    // 120 by 30 starts at column (120 - 86) / 2 = 17 and row (30 - 8) / 2 = 11. Rows in the style
    // list count from the top of the screen, not of the dialog.
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
        ui::Rect screen;
        ui::Rect rect;
        std::vector<std::string> lines;
        std::vector<StyleCase> styles;
    };
    const Case cases[] = {
        {"order entry with a quote, quantity focused", [](App& app) {
             app.mode = Mode::OrderEntry;
             // Prices and quantities in the form are the text as typed, so the price stays "189.5"
             // while the quote above it is formatted as 189.50. The block cursor follows the text
             // of the focused field.
             app.order_entry = OrderEntryForm{.symbol = "AAPL", .quantity = "10", .price = "189.5",
                                              .side = OrderSide::Sell, .field = EntryField::Quantity};
         },
         kScreen, {17, 11, 86, 8},
         framed(86, " Order Entry ",
                {"  AAPL  Bid 189.50  Ask 189.55  Last 189.52", "",
                 "  Symbol AAPL           Qty 10▌   Price 189.5        Stop", toggles, help_entry, ""}),
         {{12, "AAPL", fg(Color::Cyan).bold()},
          {12, "Bid ", fg(Color::Gray)},
          {12, "189.50", fg(Color::Green).bold()},
          {14, "  Symbol ", fg(Color::Gray)},
          {14, "AAPL        ", fg(Color::White)},
          {14, "10▌", fg(Color::Black).with_bg(Color::White).bold()},
          {14, "189.5     ", fg(Color::White)},
          {15, " BUY ", fg(Color::Gray)},
          {15, " SELL ", fg(Color::Black).with_bg(Color::Red).bold()},
          {15, " LIMIT ", fg(Color::Black).with_bg(Color::Yellow).bold()},
          {15, " MARKET ", fg(Color::Gray)},
          {15, " DAY ", fg(Color::Black).with_bg(Color::Blue).bold()},
          {15, " SEND ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {16, help_entry, fg(Color::Gray)}}},
        {"order entry on 80x24: the toggles take two rows, every field and SEND show", [](App& app) {
             // On 80 columns the dialog is 76 wide and the toggles no longer fit on one row. They
             // break between Type and TIF, which makes the dialog nine rows high instead of eight.
             app.mode = Mode::OrderEntry;
             app.order_entry = OrderEntryForm{.symbol = "AAPL", .quantity = "10", .price = "189.5",
                                              .time_in_force = TimeInForce::Gtc, .field = EntryField::Quantity};
         },
         {0, 0, 80, 24}, {2, 7, 76, 9},
         framed(76, " Order Entry ",
                {"  AAPL  Bid 189.50  Ask 189.55  Last 189.52", "",
                 "  Symbol AAPL           Qty 10▌   Price 189.5        Stop",
                 "  Side  BUY | SELL   Type  LIMIT | MARKET | STOP | STP LMT",
                 "  TIF  DAY | GTC    SEND", help_entry, ""}),
         {{12, " GTC ", fg(Color::Black).with_bg(Color::Blue).bold()},
          {12, " SEND ", fg(Color::Black).with_bg(Color::Cyan).bold()}}},
        {"order entry, unquoted symbol, type toggle focused, a message", [](App& app) {
             app.mode = Mode::OrderEntry;
             // The session has a quote for AAPL only, so this symbol shows the text for a missing
             // one. Focus on a toggle is visible in its unchosen options: LIMIT is white here,
             // while DAY in the unfocused toggle stays gray.
             app.order_entry = OrderEntryForm{.symbol = "ZZZ", .message = "Quantity must be positive",
                                              .order_type = OrderKind::Market,
                                              .time_in_force = TimeInForce::Gtc, .field = EntryField::Type};
         },
         kScreen, {17, 11, 86, 8},
         framed(86, " Order Entry ",
                {"  ZZZ    no quote yet", "", "  Symbol ZZZ            Qty            Price              Stop",
                 toggles, "  Quantity must be positive", ""}),
         {{12, "  no quote yet", fg(Color::Gray)},
          {15, " LIMIT ", fg(Color::White)},
          {15, " MARKET ", fg(Color::Black).with_bg(Color::Yellow).bold()},
          {15, " DAY ", fg(Color::Gray)},
          {15, " GTC ", fg(Color::Black).with_bg(Color::Blue).bold()},
          {16, "  Quantity must be positive", kWhiteBold}}},
        {"modify: the title names the order, Enter modifies", [](App& app) {
             app.mode = Mode::OrderEntry;
             // An order id in the modifying field turns the entry form into a change of that
             // order. The fields and toggles stay the same; the title and the Enter hint change.
             app.order_entry = OrderEntryForm{.symbol = "AAPL", .quantity = "10", .price = "188",
                                              .field = EntryField::Price, .modifying = "1007"};
         },
         kScreen, {17, 11, 86, 8},
         framed(86, " Modify Order 1007 ",
                {"  AAPL  Bid 189.50  Ask 189.55  Last 189.52", "",
                 "  Symbol AAPL           Qty 10         Price 188▌   Stop", toggles,
                 "  Tab:next field   ←→ Space:toggle   Enter:modify   Esc:back", ""}),
         {{14, "188▌", fg(Color::Black).with_bg(Color::White).bold()}}},
        {"order entry with nothing typed", [](App& app) { app.mode = Mode::OrderEntry; }, kScreen,
         {17, 11, 86, 8},
         framed(86, " Order Entry ",
                {"  type a symbol, then Tab to Qty", "", "  Symbol ▌   Qty            Price              Stop",
                 toggles, help_entry, ""}),
         {{12, "  type a symbol, then Tab to Qty", fg(Color::Gray)},
          {15, " BUY ", fg(Color::Black).with_bg(Color::Green).bold()}}},
        {"order entry with a rejection: the reason wraps and the dialog grows by its lines", [](App& app) {
             // The reason needs three rows where the help or a short message takes one, so the
             // height grows from 8 to 10 and the centred dialog starts one row higher, at 10.
             app.mode = Mode::OrderEntry;
             app.order_entry = OrderEntryForm{
                 .symbol = "AAPL", .quantity = "100", .price = "189.55",
                 .message = "Error: HTTP error: Order rejected: HTTP 422 {\"error\":\"ORDER_REJECTED\",\"message\":"
                            "\"The order was rejected: insufficient buying power for 100 AAPL at 189.55\"}",
                 .field = EntryField::Price};
         },
         kScreen, {17, 10, 86, 10},
         framed(86, " Order Entry ",
                {"  AAPL  Bid 189.50  Ask 189.55  Last 189.52", "",
                 "  Symbol AAPL           Qty 100        Price 189.55▌   Stop", toggles,
                 "  Error: HTTP error: Order rejected: HTTP 422",
                 "  {\"error\":\"ORDER_REJECTED\",\"message\":\"The order was rejected: insufficient buying",
                 "  power for 100 AAPL at 189.55\"}", ""}),
         {{15, "  Error: HTTP error: Order rejected: HTTP 422", kWhiteBold},
          {16, "  {\"error\":\"ORDER_REJECTED\"", kWhiteBold},
          {17, "  power for 100 AAPL at 189.55\"}", kWhiteBold}}},
        {"order entry on a short screen: a long reason is cut at the last row that fits", [](App& app) {
             app.mode = Mode::OrderEntry;
             std::string words;
             // Words of equal length make the breaks predictable. Eleven take 76 columns with
             // their blanks, 78 with the indent; a twelfth would need 85 of the 84 inner columns.
             for (int i = 1; i <= 80; ++i) words += fmt::format("{}word{:02}", i == 1 ? "" : " ", i);
             // The dialog takes all twelve rows of the screen. Borders, quote, blank, fields,
             // toggles and the closing blank row use seven, which leaves five for the message. The
             // last of them is filled to the border, with the ellipsis inside word56.
             app.order_entry = OrderEntryForm{.symbol = "AAPL", .message = words};
         },
         {0, 0, 120, 12}, {17, 0, 86, 12},
         framed(86, " Order Entry ",
                {"  AAPL  Bid 189.50  Ask 189.55  Last 189.52", "", "  Symbol AAPL▌   Qty            Price              Stop",
                 toggles,
                 "  word01 word02 word03 word04 word05 word06 word07 word08 word09 word10 word11",
                 "  word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22",
                 "  word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33",
                 "  word34 word35 word36 word37 word38 word39 word40 word41 word42 word43 word44",
                 "  word45 word46 word47 word48 word49 word50 word51 word52 word53 word54 word55 word…", ""}),
         {{9, "  word45", kWhiteBold}}},
        {"account switch, cursor on the second account", [](App& app) {
             app.mode = Mode::AccountSwitch;
             // The cursor and the current account are separate things: the bullet stays on 1001,
             // which is in use, while the highlight is on the second row.
             app.account_cursor = 1;
         },
         kScreen, {35, 11, 50, 7},
         framed(50, " Switch Account ",
                {"● 1001 · ACC1 · PAPER", "  1002 · ACC2 · LIVE", "  1003 · 1003 · LIVE", "",
                 " ↑↓:select  Enter:switch  Esc:cancel"}),
         {{12, "● 1001 · ACC1 · PAPER", kWhiteBold},
          {13, "  1002 · ACC2 · ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {14, "  1003 · 1003 · ", fg(Color::White)},
          // LIVE stands out in the switcher as in the header, under the cursor too.
          {13, "LIVE", fg(Color::White).with_bg(Color::Red).bold()},
          {14, "LIVE", fg(Color::White).with_bg(Color::Red).bold()},
          {16, " ↑↓:select  Enter:switch  Esc:cancel", fg(Color::Gray)},
          {11, "┌ Switch Account ─", fg(Color::Cyan)}}},
        {"account switch on a narrow screen takes its width", [](App& app) {
             // The dialog would be 50 columns wide, so on 40 it takes the whole width and starts
             // at column 0. The cursor is left at its default, the first account, which is
             // therefore drawn in the highlight and not in white bold.
             app.mode = Mode::AccountSwitch;
         },
         {0, 0, 40, 30}, {0, 11, 40, 7},
         framed(40, " Switch Account ",
                {"● 1001 · ACC1 · PAPER", "  1002 · ACC2 · LIVE", "  1003 · 1003 · LIVE", "",
                 " ↑↓:select  Enter:switch  Esc:cancel"}),
         {{12, "● 1001 · ACC1 · PAPER", fg(Color::Black).with_bg(Color::Cyan).bold()}}},
        {"settings for dxTrade, URL focused, password hidden", [](App& app) {
             app.mode = Mode::Settings;
             // The password is drawn as eight asterisks although four characters are set, so the
             // row does not give away the length. The gateway is filled in to show that a dxTrade
             // form leaves it out. Text fields cover 42 cells, hence the blanks added to the
             // expected texts below.
             app.settings = SettingsForm{.url = "https://demo.example", .username = "trader",
                                         .password = "abcd", .gateway = "hidden:1", .field = 1};
         },
         kScreen, {27, 5, 66, 20},
         framed(66, " Configuration ",
                {"", "  Broker     dxTrade  |  IBKR    ←→/Space:toggle", "",
                 "  URL       https://demo.example▌", "  Username  trader", "  Password  ********", "",
                 "  Account                                               optional",
                 "  Allow live No   |  Yes", "  Debug log                                             empty =",
                 "  Max qty                                               no limit",
                 "  Max value                                             no limit",
                 "  Ask live   No   |  Yes   y/n before each live order",
                 "  Reversal   No   |  Yes   an order may turn a position",
                 "  Reconnect  No   |  Yes   by itself after a lost line", "",
                 "  Tab:next field   Enter:save   Esc:cancel", ""}),
         {{7, " dxTrade ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {7, " IBKR ", fg(Color::DarkGray)},
          {7, " | ", fg(Color::DarkGray)},
          {7, "  Broker    ", fg(Color::Gray)},
          {9, "https://demo.example▌", fg(Color::Black).with_bg(Color::White).bold()},
          {10, "trader" + std::string(36, ' '), fg(Color::White)},
          {11, "********" + std::string(34, ' '), fg(Color::White)},
          {13, "  optional", fg(Color::DarkGray)},
          {14, " No  ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {14, " Yes ", fg(Color::DarkGray)},
          {20, " Yes ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {22, "  Tab:next field   Enter:save   Esc:cancel", fg(Color::Gray)},
          {5, "┌ Configuration ─", fg(Color::Cyan)}}},
        {"settings for IBKR, allow-live focused, a message", [](App& app) {
             app.mode = Mode::Settings;
             // Choosing IBKR swaps the three login rows for the gateway, client id and data lines
             // and keeps the dialog's size. The password set here must not appear. Field 7 is the
             // allow-live toggle, whose unchosen option turns white under the focus, and the
             // message takes the place of the help row.
             app.settings = SettingsForm{.broker_kind = SettingsBroker::Ibkr, .password = "secret",
                                         .gateway = "127.0.0.1:4002", .client_id = "42", .allow_live = true,
                                         .debug_log = "/tmp/k.log", .message = "Gateway address is required",
                                         .field = 7};
         },
         kScreen, {27, 5, 66, 20},
         framed(66, " Configuration ",
                {"", "  Broker     dxTrade  |  IBKR    ←→/Space:toggle", "", "  Gateway   127.0.0.1:4002",
                 "  Client ID 42", "  Data lines", "", "  Account                                               optional",
                 "  Allow live No   |  Yes", "  Debug log /tmp/k.log                                  empty =",
                 "  Max qty                                               no limit",
                 "  Max value                                             no limit",
                 "  Ask live   No   |  Yes   y/n before each live order",
                 "  Reversal   No   |  Yes   an order may turn a position",
                 "  Reconnect  No   |  Yes   by itself after a lost line", "",
                 "  Gateway address is required", ""}),
         {{7, " dxTrade ", fg(Color::DarkGray)},
          {7, " IBKR ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {14, " No  ", fg(Color::White)},
          {14, " Yes ", fg(Color::Black).with_bg(Color::Cyan).bold()},
          {22, "  Gateway address is required", kWhiteBold}}},
    };
    // Every case starts from the connected session, so quotes and accounts are there for the
    // dialogs and the setup has only to open the mode and fill in its form.
    for (const Case& c : cases) {
        App app = connected_app();
        c.setup(app);
        const ui::Buffer buf = draw_screen(app, c.screen);
        // Only the cells under the dialog are compared, so a change to the tables behind it does
        // not disturb these cases. A dialog that is misplaced or has the wrong size shows a
        // shifted border here.
        EXPECT_EQ(region(buf, c.rect), c.lines) << c.name;
        expect_styles(buf, c.styles, c.name);
    }
}

// The status line keeps the whole of its message: a status too long to sit
// beside the version drops the version, one too long for the row wraps onto
// a second footer row that the tables give up, and the key help follows
// where room is left.
TEST(Screen, AStatusIsShownWholeDroppingTheVersionThenWrapping) {
    const std::string refused =
        "Connection failed: HTTP error: refusing plain http to 10.0.0.5: the login and the session cookies must "
        "travel over https; use an https:// base URL (plain http is allowed for loopback hosts only)";
    // Ends just before the word that no longer fits on 120 columns. It is 114 characters long, 116
    // with its blank on each side, and so serves both as an expected first row and as a status
    // that fills one row but leaves no room for the version.
    const std::string first_row = refused.substr(0, refused.find(" https;"));
    std::string endless;
    // Sixty words of six characters make 419 columns with their blanks, more than two rows can
    // hold. Seventeen words come to exactly 118 columns, the text that fits in a row of 120
    // between its two blanks.
    for (int i = 1; i <= 60; ++i) endless += fmt::format("{}part{:02}", i == 1 ? "" : " ", i);
    // The footer lists one entry for each row it should occupy, so the number of entries also says
    // how far up the tables must end.
    struct Case {
        const char* name;
        std::uint16_t width;
        bool connected;
        std::string status;
        std::vector<std::string> footer;  // the footer's rows, trailing blanks removed
        bool version;
    };
    const Case cases[] = {
        {"140 columns: the remedy wraps onto a second row", 140, false, refused,
         {" Connection failed: HTTP error: refusing plain http to 10.0.0.5: the login and the session cookies must "
          "travel over https; use an https://",
          " base URL (plain http is allowed for loopback hosts only)   c:connect  Esc:config  q:quit ?:help"},
         false},
        {"140 columns, connected: the key help keeps the whole hints that fit", 140, true, refused,
         {" Connection failed: HTTP error: refusing plain http to 10.0.0.5: the login and the session cookies must "
          "travel over https; use an https://",
          " base URL (plain http is allowed for loopback hosts only)   ↑↓/jk:select  Tab:focus  b:buy  s:sell  "
          "x:close/cancel  a:accounts  r:refresh"},
         false},
        {"120 columns: the same, broken earlier", 120, false, refused,
         {" " + first_row,
          " https; use an https:// base URL (plain http is allowed for loopback hosts only)   c:connect  Esc:config  "
          "q:quit ?:help"},
         false},
        {"fits the row but not beside the version: the version goes, then the help", 120, false, first_row,
         {" " + first_row}, false},
        {"fits beside the version: one row, as ever", 120, false, "Connected to dxtrade",
         {" Connected to dxtrade   c:connect  Esc:config  q:quit ?:help"}, true},
        {"longer than two rows: the second ends in an ellipsis", 120, false, endless,
         {" part01 part02 part03 part04 part05 part06 part07 part08 part09 part10 part11 part12 part13 part14 part15 "
          "part16 part17",
          " part18 part19 part20 part21 part22 part23 part24 part25 part26 part27 part28 part29 part30 part31 part32 "
          "part33 part3…"},
         false},
        {"one word wider than the row is broken inside it", 120, false, std::string(300, 'x'),
         {" " + std::string(118, 'x'), " " + std::string(117, 'x') + "…"}, false},
    };
    // Trimmed to match the trimmed screen lines, whose last blank is gone.
    const std::string version = trim_end(fmt::format("v{} ", version_text()));
    for (const Case& c : cases) {
        App app = c.connected ? connected_app() : App{Config{}};
        app.status = c.status;
        const ui::Buffer buf = draw_screen(app, {0, 0, c.width, 30});
        const std::vector<std::string> lines = screen_lines(buf);
        // With two footer rows on a screen of 30 this is row 28, with one it is row 29. The same
        // index places the status style check and the end of the tables.
        const std::size_t first = lines.size() - c.footer.size();
        std::vector<std::string> footer(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
        if (c.version) {
            // Has to stop the test when the version is missing: the next statement subtracts the
            // version's length from the row's.
            ASSERT_TRUE(footer.back().ends_with(version)) << c.name << ": " << footer.back();
            footer.back() = trim_end(footer.back().substr(0, footer.back().size() - version.size()));
        } else {
            // A status that pushed the version out must not leave it on any of its rows, not even
            // on the second one, where the key help has room.
            for (const std::string& row : footer) EXPECT_EQ(row.find(version), std::string::npos) << c.name;
        }
        EXPECT_EQ(footer, c.footer) << c.name;
        // The tables end just above the footer: a second row is theirs to give.
        EXPECT_TRUE(lines[first - 1].starts_with("└")) << c.name << ": " << lines[first - 1];
        // Ten bytes are enough to identify the status, and in these texts they are plain ASCII, so
        // the cut does not split a character.
        EXPECT_TRUE(text_has_style(buf, static_cast<std::uint16_t>(first), c.footer[0].substr(0, 10),
                                   fg(Color::White).with_bg(Color::DarkGray)))
            << c.name;
    }
}

// At 120 columns any status of up to two rows is there to read in full.
TEST(Screen, EveryStatusOfTwoRowsIsReadWholeAt120Columns) {
    std::string words;
    // The multiplication spreads the numbers, giving words of different lengths such as w0, w7919
    // and w15838, so that rows break at varied places. The text grows to at least 240 characters,
    // which covers the longest cut of 230.
    for (int i = 0; words.size() < 240; ++i) words += fmt::format("{}w{}", i == 0 ? "" : " ", i * 7919 % 100000);
    // 118 characters are what one row of 120 holds beside its two blanks, so 117, 118 and 119 test
    // the step from one row to two.
    for (std::size_t length : {1, 60, 100, 117, 118, 119, 150, 200, 230}) {
        // A cut may fall just after a word and leave a blank at the end, which could not be told
        // from the padding when read back.
        const std::string status = trim_end(words.substr(0, length));
        App app{Config{}};
        app.status = status;
        const ui::Buffer buf = draw_screen(app, {0, 0, 120, 30});
        // The status is the text on the DarkGray cells, one blank on each side of a row.
        std::string shown;
        for (std::uint16_t y = 28; y < 30; ++y) {
            std::string row;
            // Selecting by background picks out the status alone: the key help and the version
            // share these rows but have no dark gray behind them.
            for (std::uint16_t x = 0; x < 120; ++x)
                if (buf.at(x, y).bg == Color::DarkGray) row += buf.at(x, y).symbol;
            // When the status fits on one row, row 28 is the tables' border and contributes
            // nothing. The check also keeps size() - 2 below from wrapping.
            if (row.size() < 2) continue;
            // The outer blanks are taken off each row and the rows joined with one blank, which
            // restores the one that the line break replaced.
            shown += (shown.empty() ? "" : " ") + row.substr(1, row.size() - 2);
        }
        EXPECT_EQ(shown, status) << length;
    }
}

TEST(Screen, AnySizeAndModeDrawsWithinTheBuffer) {
    // The sizes run from an empty buffer over ones too small for the frames to a very large one.
    // The fifth after it does not start at the origin, so drawing code that counts from 0 instead
    // of from the area's corner is exercised as well.
    const ui::Rect sizes[] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 3, 2}, {0, 0, 10, 5}, {0, 0, 49, 12},
                              {5, 3, 60, 20}, {0, 0, 300, 100}};
    const Mode modes[] = {Mode::Normal, Mode::OrderEntry, Mode::AccountSwitch, Mode::Settings};
    for (const ui::Rect& size : sizes) {
        for (Mode mode : modes) {
            App app = connected_app();
            app.mode = mode;
            app.focus = Focus::Orders;
            app.orders_table.selected = 99;  // past the end, as before the loop clamps it
            ui::Buffer buf(size);
            draw(buf, app);
            // The comparison is a small part of the test; the main demand is that draw() returns
            // for each pairing of size and mode.
            EXPECT_EQ(buf.area(), size);
        }
    }
}

// ---- texts and figures ---------------------------------------------------------------

TEST(ScreenText, MetricAndPriceTexts) {
    struct Case {
        std::optional<double> value;
        MetricText metric;
        std::string price;
    };
    // Zero counts as a gain and is green. The value -0.004 rounds to zero but keeps its sign and
    // its red, so colour follows the value and not the printed digits. NaN is red with a text of
    // its own, and a missing value is gray.
    const Case cases[] = {
        {std::nullopt, {"--", Color::DarkGray}, "--"},
        {0.0, {"0.00", Color::Green}, "0.00"},
        {1234.5, {"1234.50", Color::Green}, "1234.50"},
        {-12.345, {"-12.35", Color::Red}, "-12.35"},
        {-0.004, {"-0.00", Color::Red}, "-0.00"},
        {1e16, {"10000000000000000.00", Color::Green}, "10000000000000000.00"},
        {std::nan(""), {"NaN", Color::Red}, "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metric_text(c.value), c.metric) << c.price;
        EXPECT_EQ(price_text(c.value), c.price);
    }
}

TEST(ScreenText, HotkeyLabels) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        HotkeyBinding binding;
        const char* label;
    };
    // Quantities are cut towards zero, so 2.9 becomes 2 and -2.9 becomes -2, and a missing one
    // means 1. NaN becomes 0 and values beyond 64 bits stop at the limits; a plain C++ conversion
    // of those is undefined, so they need handling of their own. The closing actions ignore the
    // quantity, and an action without a short form is shown by name.
    const Case cases[] = {
        {{"Shift+!", "limit_buy", 1.0, std::nullopt}, "S-!:buy×1"},
        {{"Alt+1", "limit_sell", 2.0, 0.05}, "M-1:sell×2"},
        {{"Ctrl+Alt+x", "limit_buy", std::nullopt, std::nullopt}, "C-M-x:buy×1"},
        {{"Shift+C", "close_half", 3.0, std::nullopt}, "S-C:½close"},
        {{"Shift+X", "close_position", std::nullopt, std::nullopt}, "S-X:close"},
        {{"F9", "flatten", std::nullopt, std::nullopt}, "F9:flatten"},
        {{"Shift+Shift+a", "limit_sell", 2.9, std::nullopt}, "S-S-a:sell×2"},
        {{"x", "limit_sell", -2.9, std::nullopt}, "x:sell×-2"},
        {{"x", "limit_buy", std::nan(""), std::nullopt}, "x:buy×0"},
        {{"x", "limit_buy", 1e30, std::nullopt}, "x:buy×9223372036854775807"},
        {{"x", "limit_buy", -inf, std::nullopt}, "x:buy×-9223372036854775808"},
        {{"x", "limit_buy", 0.5, std::nullopt}, "x:buy×0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hotkey_label(c.binding), c.label) << c.binding.key;
}

// The words of a table line: its cells, without the frame or the spacing.
std::vector<std::string> cell_words(std::string_view line) {
    // Splits on blanks and on the vertical border. Column widths thereby drop out, so two drawings
    // of different width can be compared by their words.
    std::vector<std::string> out;
    std::string word;
    // Runs one step past the end, where the position counts as blank, so that a word reaching the
    // end of the line is stored too.
    for (std::size_t pos = 0; pos <= line.size(); ++pos) {
        const bool blank = pos == line.size() || line[pos] == ' ' || line.substr(pos).starts_with("│");
        if (!blank) {
            word.push_back(line[pos]);
            continue;
        }
        if (!word.empty()) out.push_back(std::exchange(word, {}));
        // The border is several bytes long. This skips all but its first byte, and the loop's own
        // increment takes that one, so no stray bytes end up in the next word.
        if (pos < line.size() && line[pos] != ' ') pos += std::string_view("│").size() - 1;
    }
    return out;
}

// The rows of the table titled `title`: its header and what follows, to its frame's end.
std::vector<std::string> rows_of(const std::vector<std::string>& lines, std::string_view title) {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& line : lines) {
        // The order of the three tests matters. Switching off before the push leaves out the
        // bottom border, and switching on after it leaves out the title line. The blank after the
        // corner in the last test passes over the figures' box, which has no title.
        if (line.starts_with("└")) on = false;
        if (on) out.push_back(line);
        if (line.starts_with("┌ ") && line.find(title) != std::string::npos) on = true;
    }
    return out;
}

// A narrower screen keeps every figure whole: at 80 columns every cell of
// the 120-column screen is there, only closer together; at 60 the least
// needed columns are gone whole, and every word left is one of the wide
// screen's, never a cut one.
TEST(Screen, TablesKeepEveryFigureWholeWhenNarrow) {
    App app = connected_app();
    const std::vector<std::string> wide = screen_lines(draw_screen(app, ui::Rect{0, 0, 120, 30}));
    for (const char* title : {"Positions", "Orders"}) {
        const std::vector<std::string> at120 = rows_of(wide, title);
        // Makes sure there are rows to compare. If the title were not found the lists would be
        // empty and the loop below would pass without checking anything.
        ASSERT_GT(at120.size(), 4u) << title;
        const std::vector<std::string> at80 = rows_of(screen_lines(draw_screen(app, ui::Rect{0, 0, 80, 30})), title);
        const std::vector<std::string> at60 = rows_of(screen_lines(draw_screen(app, ui::Rect{0, 0, 60, 30})), title);
        for (std::size_t i = 0; i < at120.size() && i < at80.size() && i < at60.size(); ++i) {
            EXPECT_EQ(cell_words(at80[i]), cell_words(at120[i])) << title << " row " << i << ": " << at80[i];
            const std::vector<std::string> all = cell_words(at120[i]);
            // Checks membership, not equality, because whole columns are missing at 60. A figure
            // cut short, such as 410.0 for 410.00, would not be found among the wide screen's
            // words.
            for (const std::string& word : cell_words(at60[i]))
                EXPECT_NE(std::find(all.begin(), all.end(), word), all.end()) << title << " at 60: " << at60[i];
        }
    }
    const std::vector<std::string> orders60 = rows_of(screen_lines(draw_screen(app, ui::Rect{0, 0, 60, 30})), "Orders");
    // Names the columns so that the choice is pinned down: the stop price goes, while the fill
    // column and the working order's limit of 410.00 stay.
    EXPECT_EQ(orders60[0].find("Stop"), std::string::npos) << "the least needed go first: " << orders60[0];
    EXPECT_NE(orders60[0].find("Fill"), std::string::npos) << orders60[0];
    EXPECT_NE(orders60[1].find("410.00"), std::string::npos) << orders60[1];
}

// Each symbol's realised P&L is the sum over its orders; one close of
// shares of unknown cost makes the sum unknown.
TEST(Screen, PositionsShowWhatEachSymbolRealised) {
    App app = connected_app();
    // The fourth position is drawn on row 11, below the three of the session. It has no cost, so
    // nothing can supply one for the sale added next.
    app.state.positions.push_back(position("NVDA", std::nullopt, 5, std::nullopt, std::nullopt));
    see(app, {fill("a3", "AAPL", "BUY", "OPENING", 5, 12, "2024-05-01T14:00:00.000Z"),
              fill("a4", "AAPL", "SELL", "CLOSING", 5, 13, "2024-05-01T14:10:00.000Z"),
              fill("n1", "NVDA", "SELL", "CLOSING", 5, 50, "2024-05-01T14:20:00.000Z")});
    struct Case {
        const char* symbol;
        std::optional<std::string> shown;  // none: no realised P&L
    };
    // AAPL: c1's +15.00, then a4 sells the last 5 of o2 (at 11) for 13: +10.00.
    const Case cases[] = {{"AAPL", "+25.00"}, {"NVDA", "?"}, {"MSFT", std::nullopt}, {"TSLA", std::nullopt}};
    const std::map<std::string, Realised> realised = realised_by_symbol(app);
    const std::vector<std::string> lines = screen_lines(draw_screen(app));
    for (const Case& c : cases) {
        const auto it = realised.find(c.symbol);
        // Stops the test on a mismatch, since the next line reads through the iterator. A symbol
        // that closed nothing has no entry at all, which is different from a realised zero.
        ASSERT_EQ(it != realised.end(), c.shown.has_value()) << c.symbol;
        if (c.shown) EXPECT_EQ(pnl_text(it->second), *c.shown) << c.symbol;
    }
    // Ties the two figures together in one row: +5.20 is the unrealised P&L, unchanged by the
    // added orders, and +25.00 the realised sum.
    EXPECT_NE(lines[8].find("+5.20         +25.00"), std::string::npos) << lines[8];
    EXPECT_NE(lines[11].find("NVDA"), std::string::npos) << lines[11];
    // The blanks around the question mark make sure it is a cell of its own.
    EXPECT_NE(lines[11].find("  ?  "), std::string::npos) << lines[11];
    EXPECT_TRUE(text_has_style(draw_screen(app), 11, "?", fg(Color::Yellow)));
}

TEST(ScreenText, TimeColumnShowsTheClockTimeInTheZone) {
    struct Case {
        std::optional<std::string> transaction_time;
        std::optional<std::string> issue_time;
        std::string zone;
        std::string shown;
    };
    const std::string ny(kDefaultTimeZone);
    // The transaction time is preferred over the issue time as soon as it is set, even when it is
    // empty; the issue time is used only when the other is missing. An offset is taken into
    // account: 15:45:12+02:00 is 13:45:12 UTC and so 09:45:12 in New York.
    const Case cases[] = {
        {"2024-05-01T13:45:12.123Z", std::nullopt, ny, "09:45:12"},  // daylight saving: UTC-4
        {"2024-01-15T15:04:05Z", std::nullopt, ny, "10:04:05"},      // winter: UTC-5
        {"2024-05-01T13:45:12", std::nullopt, ny, "09:45:12"},       // no offset: UTC
        {"2024-05-01T15:45:12+02:00", std::nullopt, ny, "09:45:12"},
        {"2024-05-01T13:45:12Z", std::nullopt, "Asia/Tokyo", "22:45:12"},
        {"2024-05-01T13:45:12Z", std::nullopt, "Etc/UTC", "13:45:12"},
        {"2024-05-01T13:45:12Z", std::nullopt, "Mars/Base", "09:45:12"},  // unknown: New York
        {"13:45", std::nullopt, ny, "13:45"},
        {std::nullopt, "2024-05-01T09:30:00Z", ny, "05:30:00"},
        {"2024-05-01T13:45:12Z", "2024-05-01T09:30:00Z", ny, "09:45:12"},
        {std::nullopt, std::nullopt, ny, "--"},
        {"", "2024-05-01T09:30:00Z", ny, ""},
        // A cut that would split "é" keeps the text whole rather than break it.
        {"2024-05-01é3:45:12.000Z", std::nullopt, ny, "2024-05-01é3:45:12.000Z"},
        {"2024-05-01T13:45:1é.000Z", std::nullopt, ny, "2024-05-01T13:45:1é.000Z"},
    };
    for (const Case& c : cases) {
        Order o;
        o.transaction_time = c.transaction_time;
        o.issue_time = c.issue_time;
        EXPECT_EQ(order_time_text(o, c.zone), c.shown) << c.shown << " in " << c.zone;
    }
}

// The header names the zone the times are in; the Id is the broker's.
TEST(Screen, OrdersShowTheirIdAndTheConfiguredZone) {
    App app = connected_app();
    // Tokyo is nine hours ahead of UTC, so c1's 13:45:12 is shown as 22:45:12.
    app.config.tui.time_zone = "Asia/Tokyo";
    const std::vector<std::string> lines = screen_lines(draw_screen(app));
    EXPECT_NE(lines[16].find("Time JST"), std::string::npos) << lines[16];
    EXPECT_NE(lines[18].find("22:45:12"), std::string::npos) << lines[18];
    EXPECT_NE(screen_lines(draw_screen(app, ui::Rect{0, 0, 80, 30}))[16].find("Time JST"), std::string::npos);

    struct Case {
        std::optional<std::string> order_id;
        std::optional<std::string> chain;
        std::string shown;
    };
    // An empty order id counts as missing and gives way to the chain id. With neither, the cell
    // stays empty instead of showing a placeholder.
    const Case cases[] = {{"1042", "chain-7", "1042"}, {std::nullopt, "chain-7", "chain-7"}, {"", "chain-7", "chain-7"},
                          {std::nullopt, std::nullopt, ""}};
    for (const Case& c : cases) {
        Order o;
        o.order_id = c.order_id;
        o.order_chain_id = c.chain;
        EXPECT_EQ(order_id_text(o), c.shown) << c.shown;
    }
}

// ---- realised P&L ----------------------------------------------------------------

// The orders table's list and P&L, kept up to date one changed order at a
// time, are what working them out afresh from the same list gives, through
// fills, symbol changes, moves in time and new orders.
TEST(RealisedPnl, KeptUpToDateOrderByOrderAsIfWorkedOutAfresh) {
    App app{Config{}};
    const char* symbols[] = {"AAPL", "MSFT", "TSLA"};
    // The fixed seed lets a failing step be run again with the same numbers.
    std::mt19937 rng(7);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // With 200 possible times for 60 orders or more, equal times do turn up. The three digits keep
    // the text order and the numeric order the same.
    const auto time = [&] { return fmt::format("T{:03}", pick(200)); };
    for (int i = 0; i < 60; ++i) {
        Order o = fill(fmt::format("k{}", i), symbols[pick(3)], pick(2) ? "BUY" : "SELL", pick(2) ? "OPENING" : "CLOSING",
                       1 + pick(9), 10 + pick(5), time());
        app.orders_seen.insert_or_assign(*o.order_id, o);
    }
    for (int step = 0; step < 400; ++step) {
        // Every fiftieth step draws from 80 keys instead of 60, so orders can be added in the
        // middle of the run as well as changed.
        const std::string key = fmt::format("k{}", pick(step % 50 == 49 ? 80 : 60));
        Order o = app.orders_seen.find(key) ? *app.orders_seen.find(key)
                                            : fill(key, "AAPL", "BUY", "OPENING", 3, 11, time());
        // One field changes at a time: price, filled quantity, symbol, time or status. A change of
        // symbol affects the results of two symbols, and a change of time can move the order
        // within the list and alter which lots later sales take.
        switch (pick(5)) {
            case 0: o.average_price = 10 + pick(5); break;
            case 1: o.filled_quantity = 1 + pick(9); break;
            case 2: o.instrument = symbols[pick(3)]; break;
            case 3: o.transaction_time = time(); break;
            default: o.status = pick(2) ? "FILLED" : "WORKING"; break;
        }
        app.orders_seen.insert_or_assign(key, o);
        // Asked for again after each change, because it holds pointers to the orders and the
        // change may have moved or added one.
        const std::vector<const Order*>& list = visible_orders(app);
        ASSERT_EQ(list.size(), app.orders_seen.size()) << step;
        // The comparison with > means newest first, and equal keys may stand in either order. No
        // order here has a parent, so nothing is grouped and the sort key alone decides.
        ASSERT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Order* a, const Order* b) {
            return order_sort_key(*a) > order_sort_key(*b);
        })) << step;
        // The left side is the result kept up from step to step, the right side is worked out from
        // the list alone. An update that misses some affected order makes them differ at the step
        // that caused it.
        ASSERT_EQ(visible_realised_pnl(app), realised_pnl(list, &app.state.positions)) << step;
    }
}

TEST(RealisedPnl, FillsRealiseAgainstTheLotsOldestFirst) {
    const auto open = [](std::string id, std::string sym, double qty, double price, std::string t) {
        return fill(std::move(id), std::move(sym), "BUY", "OPENING", qty, price, std::move(t));
    };
    const auto close = [](std::string id, std::string sym, std::string side, double qty, double price,
                          std::string t) {
        return fill(std::move(id), std::move(sym), std::move(side), "CLOSING", qty, price, std::move(t));
    };
    // Still working, yet with a filled quantity of five, so it is the fill and not the status that
    // should count.
    Order unfinished = close("w", "AAPL", "SELL", 5, 12, "T05");
    unfinished.status = "WORKING";
    Order no_legs = close("n", "AAPL", "SELL", 5, 12, "T06");
    no_legs.legs.reset();
    // The negative quantity checks that direction comes from the side and not from the sign.
    // Bought back at 18, it gains 10 × (20 - 18) = 20.
    Order short_open = fill("so", "TSLA", "SELL", "OPENING", -10, 20, "T01");

    struct Case {
        const char* name;
        std::vector<Order> orders;
        std::map<std::string, Realised> expected;
    };
    const Realised unknown{0, true};
    // In the first case c1 takes all of o1 and half of o2, 5 × 2 + 5 × 1 = 15, and c2 the rest of
    // o2, 5 × 0.5 = 2.5. Nothing is left for c3, so its cost is unknown. In the case with the
    // working order, w uses up the only lot for 10, and the sale without legs gets no entry.
    const Case cases[] = {
        {"5 at 10 and 10 at 11, then a sale of 10 at 12 and of 5; a closing sale of 5 more closed what came before",
         {open("o1", "AAPL", 5, 10, "T01"), open("o2", "AAPL", 10, 11, "T02"),
          close("c1", "AAPL", "SELL", 10, 12, "T03"), close("c2", "AAPL", "SELL", 5, 11.5, "T04"),
          close("c3", "AAPL", "SELL", 5, 13, "T05")},
         {{"c1", {15.0}}, {"c2", {2.5}}, {"c3", unknown}}},
        {"a closing buy of a short position gains when it pays less",
         {short_open, close("cb", "TSLA", "BUY", 10, 18, "T02")}, {{"cb", {20.0}}}},
        {"a loss is negative", {open("o1", "AAPL", 10, 10, "T01"), close("c1", "AAPL", "SELL", 4, 9, "T02")},
         {{"c1", {-4.0}}}},
        {"a close of what was held before any record: its cost is unknown",
         {open("o1", "MSFT", 5, 10, "T01"), close("c1", "AAPL", "SELL", 5, 12, "T02")}, {{"c1", unknown}}},
        {"what a working order filled counts; a sale without legs then opens a short",
         {open("o1", "AAPL", 5, 10, "T01"), unfinished, no_legs}, {{"w", {10.0}}}},
        {"a closing order without a fill quantity is skipped",
         {open("o1", "AAPL", 5, 10, "T01"),
          [] {
              Order o = fill("c0", "AAPL", "SELL", "CLOSING", 5, 12, "T02");
              // Without a filled quantity c0 must take nothing from the lot. If it did, c1 would
              // find no shares left and come out with an unknown cost instead of 5 × (12 - 10) =
              // 10.
              o.filled_quantity.reset();
              return o;
          }(),
          close("c1", "AAPL", "SELL", 5, 12, "T03")},
         {{"c1", {10.0}}}},
    };
    for (const Case& c : cases) {
        App app{Config{}};
        see(app, c.orders);
        // Called without positions, so there is no held position whose cost could stand in for
        // missing lots, unlike in the orders table.
        const std::unordered_map<std::string, Realised> pnl = realised_pnl(visible_orders(app));
        // The sizes are compared first, so an entry too many fails too; the loop below looks only
        // for the expected keys.
        ASSERT_EQ(pnl.size(), c.expected.size()) << c.name;
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(pnl.contains(key)) << c.name << ": " << key;
            EXPECT_DOUBLE_EQ(pnl.at(key).pnl, value.pnl) << c.name << ": " << key;
            EXPECT_EQ(pnl.at(key).unknown_cost, value.unknown_cost) << c.name << ": " << key;
        }
    }
}

// TWS tells fill times to the second: fills of one second go in the order
// their orders were given out, however the list holds them (newest first
// in the table, as met in the report), so a sale of that second takes the
// lot of the earlier buy and the figures of both agree.
TEST(RealisedPnl, EqualTimesGoInTheOrderTheOrdersWereGivenOut) {
    // The ids are chosen so that text order misleads: "10" sorts before "9" as text but was given
    // out later. Taking the lot of order 9 gives 5 × (15 - 10) = 25; taking that of order 10 would
    // give -25.
    const Order first = fill("9", "AAPL", "BUY", "OPENING", 5, 10, "T1");
    const Order second = fill("10", "AAPL", "BUY", "OPENING", 5, 20, "T1");
    const Order sale = fill("11", "AAPL", "SELL", "CLOSING", 5, 15, "T1");
    struct Case {
        const char* name;
        std::vector<const Order*> list;
    };
    const Case cases[] = {{"newest first", {&sale, &second, &first}},
                          {"as met", {&first, &second, &sale}},
                          {"in no order", {&second, &sale, &first}}};
    for (const Case& c : cases) {
        const std::unordered_map<std::string, Realised> pnl = realised_pnl(c.list);
        ASSERT_TRUE(pnl.contains("11")) << c.name;
        EXPECT_DOUBLE_EQ(pnl.at("11").pnl, 25.0) << c.name;
        EXPECT_EQ(pnl.size(), 1u) << c.name << ": the buys only opened";
    }
}

TEST(RealisedPnl, OrdersTableShowsSignedValues) {
    App app = connected_app();
    app.focus = Focus::Orders;
    // Together with c1 the sales come to 10 + 4 + 1 + 1 = 16 shares, against 15 bought. As 10 are
    // still held, 11 must have been there before, and c4 sells one of those. Row 20 is left out of
    // the checks because it is the working MSFT order, which falls between c2 and c1 in time.
    see(app, {fill("c2", "AAPL", "SELL", "CLOSING", 4, 8, "2024-05-01T16:00:00.000Z"),
              fill("c3", "AAPL", "SELL", "CLOSING", 1, 8, "2024-05-01T16:30:00.000Z"),
              fill("c4", "AAPL", "SELL", "CLOSING", 1, 8, "2024-05-01T17:00:00.000Z")});
    const ui::Buffer buf = draw_screen(app);
    // Newest first: c4 (one of the 11 held before the orders, at the
    // position's cost of 189: -181.00), c3 (1 at 11: -3.00), c2 (4 at 11: -12.00).
    expect_styles(buf, {{17, "-181.00", fg(Color::Red)},
                        {18, "-3.00", fg(Color::Red)},
                        {19, "-12.00", fg(Color::Red)},
                        {21, "+15.00", fg(Color::Green)}});
}

// ---- the journal's mark ----------------------------------------------------------

// Runs the loop's passes until `done`: the journal thread reports in its own time.
bool tick_until(App& app, const std::function<bool()>& done) {
    // Gives the journal thread at least a minute, 6000 passes of 10 ms, before giving up. A pass
    // runs before the condition is looked at, because tick() is what carries the thread's report
    // into the App.
    for (int i = 0; i < 6000; ++i) {
        app.last_data_at = std::chrono::steady_clock::now();  // a live feed: no silence text
        tick(app);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Screen, JournalFailureIsMarkedUntilALaterWriteSucceeds) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the six X characters in place, so the string must be writable and is the
    // directory's name afterwards.
    std::string dir = (fs::temp_directory_path() / "kestrel-screen-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const fs::path db = fs::path(dir) / "orders.db";
    App app = connected_app();
    // The short busy time-out makes a locked database fail quickly instead of holding the test up.
    auto logger = OrderLogger::start(db, {.busy_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(logger);
    app.order_journal.emplace(std::move(*logger));
    // The returned function keeps its own copy of the expected error, because the parameter is
    // gone by the time tick_until calls it. An outcome without an error stands for a row that was
    // written.
    const auto outcome_is = [&](std::optional<std::string> error) {
        return [&app, error] { return app.order_journal->outcome() == JournalOutcome{error}; };
    };
    app.order_journal->log("1001", {order("j1", "AAPL", "BUY", "WORKING", "t1")});
    // Waiting for the first success makes sure the database exists and the journal is idle before
    // another connection takes the lock.
    ASSERT_TRUE(tick_until(app, outcome_is(std::nullopt)));
    EXPECT_EQ(screen_lines(draw_screen(app))[0], " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED");

    // Another program holds the file past the busy time-out: the row fails.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // An exclusive transaction keeps other connections from writing for as long as it is open, so
    // the next row cannot get through.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    app.order_journal->log("1001", {order("j2", "AAPL", "BUY", "WORKING", "t2")});
    // Waits for the App's own error field, set in the loop's passes, and not for the journal's
    // outcome, since the header and footer are drawn from the App.
    ASSERT_TRUE(tick_until(app, [&] { return app.journal_error.has_value(); }));
    app.quiet_seconds = 45;  // the fullest header still fits 120 columns
    ui::Buffer buf = draw_screen(app);
    EXPECT_EQ(screen_lines(buf)[0],
              " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED   JOURNAL   no data for 45s");
    expect_styles(buf, {{0, " CONNECTED ", fg(Color::Black).with_bg(Color::Green).bold()},
                        {0, " JOURNAL ", fg(Color::White).with_bg(Color::Red).bold()},
                        {29, " Journal error: database is locked ", fg(Color::White).with_bg(Color::DarkGray)}});
    app.quiet_seconds.reset();

    // The lock goes and the next row is written: so do the mark and the message.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The mark is cleared by a later success, not by the lock going away, so a new row has to be
    // logged for it to disappear.
    app.order_journal->log("1001", {order("j3", "AAPL", "BUY", "WORKING", "t3")});
    ASSERT_TRUE(tick_until(app, [&] { return !app.journal_error; }));
    buf = draw_screen(app);
    EXPECT_EQ(screen_lines(buf)[0], " dxtrade   ACC1  PAPER  (3 accounts — a:switch)   CONNECTED");
    // The message in the footer goes together with the mark, and the key help then starts at the
    // left edge again.
    EXPECT_EQ(app.status, "");
    EXPECT_TRUE(text_has_style(buf, 29, " ↑↓/jk:select", fg(Color::Gray)));

    // The journal has to finish and let go of the database before its directory is removed.
    EXPECT_TRUE(app.order_journal->stop_and_wait(std::chrono::seconds(20)));
    fs::remove_all(dir);
}
}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The watchlist beside the other tables on a wide screen, in the positions'
// place on a narrower one while it has the focus; the change against the
// previous close by sign and colour, blank where the broker gives no close.
// The cells of the watchlist's row for `symbol` (the part after the
// positions beside it), blank-separated.
std::vector<std::string> watch_cells(const std::string& line) {
    std::vector<std::string> out;
    // Where two boxes stand side by side their borders meet as "││", and the last such place
    // starts the watchlist. With no such place the whole line is read, as on a narrow screen where
    // the watchlist stands alone.
    std::istringstream in(line.substr(line.rfind("││") == std::string::npos ? 0 : line.rfind("││")));
    // Splitting is on blanks only, so a border directly before a text stays attached to it. That
    // is why the expected rows begin with "││UP" or "│Symbol"; borders standing alone are dropped.
    for (std::string word; in >> word;)
        if (word != "│" && word != "││") out.push_back(word);
    return out;
}

TEST(Screen, WatchlistShowsChangeFromTheCloseBesideOrInTurns) {
    App app = connected_app();
    app.config.watchlist.symbols = {"AAPL", "UP", "DOWN", "NOCLOSE"};
    // Bid and ask lie 0.01 either side of the last price. The delayed flag stays unset unless
    // asked for, as with a broker that says nothing about it.
    const auto quote = [](std::string symbol, double last, std::optional<double> close, bool delayed = false) {
        PriceQuote q{.symbol = symbol, .bid = last - 0.01, .ask = last + 0.01, .last = last};
        q.close = close;
        q.volume = 1200;
        if (delayed) q.delayed = true;
        return q;
    };
    // A last price of 102 against a close of 100 gives +2.00 and +2.00%; 95 against 100 gives
    // -5.00%.
    app.state.quotes["UP"] = quote("UP", 102, 100, true);
    app.state.quotes["DOWN"] = quote("DOWN", 95, 100);
    app.state.quotes["NOCLOSE"] = quote("NOCLOSE", 10, std::nullopt);

    const ui::Buffer wide = draw_screen(app, ui::Rect{0, 0, 200, 40});
    const std::vector<std::string> lines = screen_lines(wide);
    // The two corners next to each other show that the boxes stand side by side on the same rows.
    EXPECT_NE(lines[6].find("┐┌ Watchlist (4) "), std::string::npos) << lines[6];
    EXPECT_NE(lines[6].find("Positions (3)"), std::string::npos) << "both at once: " << lines[6];
    // Finds the first row from 8 on with the symbol in a first column, in either table. AAPL leads
    // both tables, so its match in the positions is the right row for the watchlist as well. A
    // symbol that is not found gives row 0, the header, whose text then fails the comparison.
    const auto row_of = [&](const std::string& symbol) {
        for (std::size_t i = 8; i < lines.size(); ++i)
            if (lines[i].find("│" + symbol + " ") != std::string::npos) return static_cast<std::uint16_t>(i);
        return std::uint16_t{0};
    };
    using Cells = std::vector<std::string>;
    EXPECT_EQ(watch_cells(lines[row_of("UP")]),
              (Cells{"││UP", "101.99", "102.01", "102.00", "+2.00", "+2.00%", "1200", "delayed"}));
    expect_styles(wide, {{row_of("UP"), "+2.00%", fg(Color::Green)},
                         {row_of("DOWN"), "-5.00%", fg(Color::Red)},
                         {row_of("DOWN"), "94.99", fg(Color::Green)}});
    EXPECT_EQ(watch_cells(lines[row_of("NOCLOSE")]), (Cells{"││NOCLOSE", "9.99", "10.01", "10.00", "1200"}))
        << "Change blank without a close";
    // The session's own AAPL quote has neither a close nor a volume, so the row ends after the
    // last price.
    EXPECT_EQ(watch_cells(lines[row_of("AAPL")]), (Cells{"││AAPL", "189.50", "189.55", "189.52"}));

    // 120 columns: the positions until Tab reaches the watchlist.
    EXPECT_EQ(screen_lines(draw_screen(app))[6].find("Watchlist"), std::string::npos);
    app.focus = Focus::Watchlist;
    const std::vector<std::string> turns = screen_lines(draw_screen(app));
    EXPECT_NE(turns[6].find("┌ Watchlist (4) — Tab:switch "), std::string::npos) << turns[6];
    // The title "Change %" falls into two words here because the line is split at blanks.
    EXPECT_EQ(watch_cells(turns[7]), (Cells{"│Symbol", "Bid", "Ask", "Last", "Change", "Change", "%", "Volume"}));
}

// A bracket's exits sit right under their entry, in the order they were
// placed, whatever their times; once both have ended the entry's row shows
// the group's P&L. A trailing stop shows its trail beside its type.
TEST(Screen, ABracketsExitsSitUnderTheirEntryAndATrailShowsItsTrail) {
    App app = connected_app();
    // Starts from an empty list so that the order of the ids below depends on these five orders
    // alone.
    app.orders_seen = OrdersSeen{};
    Order entry = fill("1001", "NVDA", "BUY", "OPENING", 10, 100, "2024-05-01T14:00:00.000Z");
    // Sells at 101 what the entry bought at 100, so the group earns 10 × 1 = 10.00.
    Order target = fill("1002", "NVDA", "SELL", "CLOSING", 10, 101, "2024-05-01T14:30:00.000Z");
    target.limit_price = 101;
    target.parent_id = "1001";
    // Has the same time as the target, so time cannot say which of the two comes first; the order
    // in which they were placed has to.
    Order stop = order("1003", "NVDA", "SELL", "CANCELLED", "2024-05-01T14:30:00.000Z");
    stop.order_type = "STOP";
    stop.quantity = 10;
    stop.stop_price = 99;
    stop.parent_id = "1001";
    // Its time lies between the entry and the exits. Sorting by time alone would put it between
    // them, and the expected list shows it above the whole group.
    Order between = order("1500", "MSFT", "BUY", "WORKING", "2024-05-01T14:10:00.000Z");
    between.quantity = 1;
    between.limit_price = 400;
    // Has no parent, so it is a row of its own and its type is shown with the trail, as "TRAIL
    // 0.50", while the current stop price goes in the stop column.
    Order trailing = order("1600", "NVDA", "SELL", "WORKING", "2024-05-01T15:00:00.000Z");
    trailing.order_type = "TRAIL";
    trailing.quantity = 5;
    trailing.trail_amount = 0.5;
    trailing.stop_price = 100.5;
    // Handed over in a mixed order, so the sequence checked below cannot simply be the one in
    // which the orders came in.
    see(app, {stop, entry, between, trailing, target});

    std::vector<std::string> ids;
    for (const Order* o : newest_first(app.orders_seen)) ids.push_back(*o->order_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1600", "1500", "1001", "1002", "1003"}));

    const std::vector<std::string> lines = screen_lines(draw_screen(app));
    // The blanks around the id keep it from matching part of a figure, and the leading border
    // leaves out the header and footer. With no match the result is an empty string, which fails
    // the checks below.
    const auto row = [&](std::string_view id) {
        for (const std::string& l : lines)
            if (l.find(fmt::format(" {} ", id)) != std::string::npos && l.find("│") == 0) return l;
        return std::string();
    };
    // The patterns allow any number of blanks between cells, so these checks follow the content
    // and not the widths of the columns.
    const auto shows = [&](std::string_view id, const char* pattern) {
        return std::regex_search(row(id), std::regex(pattern));
    };
    EXPECT_TRUE(shows("1600", "^│NVDA +SELL +TRAIL 0\\.50 +5\\.0 +-- +100\\.50 ")) << row("1600");
    EXPECT_TRUE(shows("1002", "^│└ target +SELL +LIMIT ")) << row("1002");
    EXPECT_TRUE(shows("1003", "^│└ stop +SELL +STOP ")) << row("1003");
    EXPECT_NE(row("1002").find("+10.00"), std::string::npos) << row("1002");
    // The entry itself only opened a position. The amount on its row is the target's gain, shown
    // there because one exit has filled and the other is cancelled.
    EXPECT_NE(row("1001").find("+10.00"), std::string::npos) << "the group's P&L: " << row("1001");
}

}  // namespace
}  // namespace kestrel
