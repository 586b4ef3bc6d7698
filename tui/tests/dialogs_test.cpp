/*
 * Drives the dialogs with key events on an App whose broker is a mock, then checks the app's
 * fields or the text drawn into an off-screen buffer. Broker calls that a key or a pause sets off
 * run as commands on another thread, so the tests call settle() or poll before they look at an
 * answer. The delays for searching and for buying power run on time points the tests pass in,
 * which lets them stand one millisecond before a deadline without sleeping. A last test without
 * the fixture holds the manual page against the keys, order types, hotkey actions and settings
 * rows of the program.
 */
#include "views/dialogs.h"

#include "session/buying_power.h"
#include "session/commands.h"
#include "input/keys.h"
#include "session/loop.h"
#include "mock_broker.h"
#include "views/screen.h"
#include "input/hotkeys.h"
#include "input/hotkey_spec.h"
#include "views/settings.h"
#include "widgets/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

namespace kestrel {
namespace {

using testing::Gate;
using testing::MockBroker;
using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ui::Color;
using ui::fg;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

KeyEvent ch(char32_t c) { return KeyEvent::character(c); }
KeyEvent key(KeyCode k) { return KeyEvent::key(k); }

DxTradeSuggest suggest(std::string name, std::string type, std::string exchange, std::string description) {
    return DxTradeSuggest{.id = "id-" + name, .name = name, .description = description, .type = type,
                          .exchange = exchange};
}

// The order matters: one Down from the first row reaches MSFT, and kMs[1] serves as the narrower
// answer for "MSF".
const std::vector<DxTradeSuggest> kMs = {suggest("MS", "STOCK", "NYSE", "Morgan Stanley"),
                                         suggest("MSFT", "STOCK", "NASDAQ", "Microsoft Corp")};

Position position(std::string symbol) {
    Position p;
    p.uid = "P-" + symbol;
    p.symbol = symbol;
    p.quantity = 10;
    return p;
}

// The quantity is fixed at 100, which the drawing test expects in its Qty column. Without a quote
// the dialog has no figures to show and draws "--".
ShortLocateRequest locate(std::string id, std::string symbol, ShortLocateStatus status,
                          std::optional<ShortLocateQuote> quote = std::nullopt) {
    return ShortLocateRequest{.id = id, .symbol = symbol, .requested_quantity = 100, .destination = "KSIM_LOCATE",
                              .status = status, .quote = quote, .created_at = "2026-12-14T14:00:00Z"};
}

// The total is the quantity times the rate: 80 × 0.015 = 1.2.
const ShortLocateQuote kQuote{.available_quantity = 80, .rate_per_share = 0.015, .total_cost = 1.2,
                              .expires_at = "2026-12-14T14:05:00Z"};

// Each test gets a fresh app and mock. NiceMock keeps calls a test has no expectation for from
// printing warnings.
class Dialogs : public ::testing::Test {
protected:
    Dialogs() {
        app.broker = broker;
        ON_CALL(*broker, name()).WillByDefault(Return("dxtrade"));
    }

    // Types `text` into the search, each character `gap` after the last.
    void type(std::string_view text, Clock::time_point& at, milliseconds gap = milliseconds(0)) {
        // The gap is added before each character, the first included, and `at` is the caller's
        // variable: typing "MS" with a gap of 100 ms moves it on by 200 ms, to the moment of the
        // "S". The dialog's own handler is called instead of handle_key because it takes the time
        // as an argument. Each byte becomes one character, so the text must be ASCII.
        for (char c : text) {
            at += gap;
            handle_symbol_search_key(app, ch(static_cast<char32_t>(c)), at);
        }
    }
    // On a timeout ASSERT_TRUE leaves only this helper: the failure is recorded, but the calling
    // test runs on.
    void settle() { ASSERT_TRUE(wait_for_commands(app, std::chrono::seconds(30))) << "a command never answered"; }

    // Opens the search and has it answered with kMs for "MS".
    void search_ms() {
        EXPECT_CALL(*broker, search_symbol(Eq("MS"))).WillOnce(Return(kMs));
        handle_key(app, ch('/'));
        Clock::time_point at{};
        type("MS", at);
        // Typing has set search_at to the time the search is due, so passing that very time sends
        // it at once. Without a typed character there may be no value to dereference.
        start_due_search(app, *app.search.search_at);
        settle();
    }

    // Two locates for AAPL around one for MSFT.
    void add_locates() {
        // MSFT's locate sits between the two for AAPL, so a selection that counted hidden rows
        // would land on M1 instead of L2.
        app.state.apply(broker_event::ShortLocateUpdate{locate("L1", "AAPL", ShortLocateStatus::Quoted, kQuote)});
        app.state.apply(broker_event::ShortLocateUpdate{locate("M1", "MSFT", ShortLocateStatus::Quoted, kQuote)});
        app.state.apply(broker_event::ShortLocateUpdate{locate("L2", "AAPL", ShortLocateStatus::Pending)});
    }

    // Declared before app, so app is destroyed first and this reference still keeps the mock alive
    // meanwhile.
    std::shared_ptr<NiceMock<MockBroker>> broker = std::make_shared<NiceMock<MockBroker>>();
    App app{Config{}};
};

// ---- the order entry's BP after ------------------------------------------------------

// Asked once the fields stand still, off the main thread, for the fields
// on screen; an answer about fields changed since is dropped.
TEST_F(Dialogs, BuyingPowerAfterIsAskedOnceTheFieldsSettle) {
    // Guards `asked`, which the mock fills on the command's thread while the test reads it.
    std::mutex mutex;
    std::vector<std::string> asked;  // "SYMBOL QTY PRICE", in order
    auto gate = std::make_shared<Gate>();
    ON_CALL(*broker, buying_power_after).WillByDefault(Invoke([&](std::string_view symbol, std::string_view,
                                                                 std::string_view, double quantity,
                                                                 std::optional<double> limit, std::optional<double>,
                                                                 std::string_view) -> std::optional<double> {
        {
            std::lock_guard lock(mutex);
            asked.push_back(fmt::format("{} {} {}", symbol, quantity, limit.value_or(0)));
        }
        if (quantity == 5) gate->wait();  // answered only once the fields have changed
        // The answer tells which question it belongs to: 995 for a quantity of 5, 993 for 7.
        return 1000 - quantity;
    }));
    const auto asked_now = [&] {
        std::lock_guard lock(mutex);
        return asked;
    };
    const auto answered = [&](Clock::time_point at) {
        // Polls for about a second at most, 500 rounds of 2 ms, and stops as soon as a figure
        // shows. The answer is taken in by follow_buying_power, so it must be called each round;
        // `at` stays put, so the settling time does not move on while waiting.
        for (int i = 0; i < 500 && !app.order_entry.bp_after; ++i) {
            std::this_thread::sleep_for(milliseconds(2));
            follow_buying_power(app, at);
        }
        return app.order_entry.bp_after;
    };
    open_order_entry(app, OrderSide::Buy);
    app.order_entry.symbol = "AAPL";
    app.order_entry.quantity = "5";
    app.order_entry.price = "150";
    Clock::time_point at{};
    // The first call sees the new fields and starts the pause; the next two sit on either side of
    // its end.
    follow_buying_power(app, at);
    follow_buying_power(app, at + kFieldsSettled - milliseconds(1));
    EXPECT_TRUE(asked_now().empty()) << "asked while typing";
    follow_buying_power(app, at + kFieldsSettled);
    follow_buying_power(app, at + kFieldsSettled * 2);
    // The mock notes the question before it waits at the gate, so once a caller is there the list
    // is sure to hold it.
    gate->await_caller();
    EXPECT_EQ(asked_now(), std::vector<std::string>{"AAPL 5 150"}) << "one question per pause";

    app.order_entry.quantity = "7";
    at += kFieldsSettled * 3;
    // The app has to notice the 7 before the gate opens, or the answer for 5 would still match the
    // fields it knows.
    follow_buying_power(app, at);
    gate->open();
    // Leaves the late answer time to arrive. `at` has not moved, so the question for 7 is not due
    // yet and a figure here could only be the 995 for 5.
    std::this_thread::sleep_for(milliseconds(50));
    follow_buying_power(app, at);
    EXPECT_EQ(app.order_entry.bp_after, std::nullopt) << "the answer for 5 was shown for 7";
    follow_buying_power(app, at + kFieldsSettled);
    EXPECT_EQ(answered(at + kFieldsSettled), 993);
    EXPECT_EQ(asked_now(), (std::vector<std::string>{"AAPL 5 150", "AAPL 7 150"}));

    // Fields that make no order ask nothing, and a change hides the figure.
    app.order_entry.quantity = "";
    follow_buying_power(app, at + kFieldsSettled * 2);
    EXPECT_EQ(app.order_entry.bp_after, std::nullopt);
    // Two full pauses after the quantity was emptied, the count is still 2: waiting longer does
    // not make incomplete fields worth a question.
    follow_buying_power(app, at + kFieldsSettled * 4);
    EXPECT_EQ(asked_now().size(), 2u);
}

// ---- symbol search ---------------------------------------------------------------

TEST_F(Dialogs, SearchGoesOutOnTheWorkerOnceTypingStops) {
    std::thread::id searched_on;
    // Searching on each keystroke instead of after the pause would send "M" and fail here.
    EXPECT_CALL(*broker, search_symbol(Eq("M"))).Times(0);
    EXPECT_CALL(*broker, search_symbol(Eq("MS"))).WillOnce(Invoke([&](std::string_view) {
        searched_on = std::this_thread::get_id();
        return BrokerResult<std::vector<DxTradeSuggest>>(kMs);
    }));
    handle_key(app, ch('/'));
    ASSERT_EQ(app.mode, Mode::SymbolSearch);
    Clock::time_point at{};
    type("MS", at, milliseconds(100));  // "S" comes before "M"'s search was due

    // `at` is now the time of the "S". The first moment lies before that keystroke, the second one
    // millisecond before the search is due.
    for (const auto when : {at - milliseconds(200), at + kSearchDelay - milliseconds(1)}) {
        start_due_search(app, when);
        EXPECT_EQ(app.commands_in_flight, 0u) << "searched while typing";
    }
    start_due_search(app, at + kSearchDelay);
    // Read before settle(), so the message has to be set when the search is sent, not when it is
    // answered.
    EXPECT_EQ(app.search.message, "Searching…");
    start_due_search(app, at + kSearchDelay * 2);
    EXPECT_EQ(app.commands_in_flight, 1u) << "one search per pause";
    settle();
    // A default id belongs to no thread, so this shows the mock ran at all; the next check shows
    // it did not run on the test's thread.
    EXPECT_NE(searched_on, std::thread::id{});
    EXPECT_NE(searched_on, std::this_thread::get_id());
    EXPECT_EQ(app.search.suggestions, kMs);
    EXPECT_EQ(app.search.message, "");
}

TEST_F(Dialogs, AnAnswerToAnOlderQueryIsDropped) {
    auto gate = std::make_shared<Gate>();
    EXPECT_CALL(*broker, search_symbol(Eq("MS"))).WillOnce(Invoke([gate](std::string_view) {
        gate->wait();
        return BrokerResult<std::vector<DxTradeSuggest>>(kMs);
    }));
    EXPECT_CALL(*broker, search_symbol(Eq("MSF"))).WillOnce(Return(std::vector{kMs[1]}));
    handle_key(app, ch('/'));
    Clock::time_point at{};
    type("MS", at);
    start_due_search(app, *app.search.search_at);
    // The search for "MS" must have reached the broker before the "F" is typed, and the gate must
    // open only after that; otherwise the answer would not be out of date when it arrives.
    gate->await_caller();
    type("F", at);
    gate->open();
    settle();
    EXPECT_TRUE(app.search.suggestions.empty()) << "the answer for MS was applied to MSF";

    // The "F" set a new due time, so dropping the old answer does not cancel the search for "MSF".
    start_due_search(app, *app.search.search_at);
    settle();
    EXPECT_EQ(app.search.suggestions, std::vector{kMs[1]});
}

TEST_F(Dialogs, SearchOutcomesShowInTheDialog) {
    struct Case {
        const char* name;
        BrokerResult<std::vector<DxTradeSuggest>> answer;
        std::string message;
    };
    // The error gains two prefixes on its way to the dialog, "HTTP error: " for its kind and
    // "Search error: " in front of that. An empty result is a success with its own message.
    const Case cases[] = {
        {"error", std::unexpected(BrokerError::http("Symbol search failed: timeout")),
         "Search error: HTTP error: Symbol search failed: timeout"},
        {"nothing", std::vector<DxTradeSuggest>{}, "Nothing found for ZZ"},
    };
    for (const Case& c : cases) {
        // gMock tries the newest matching expectation first, so each round gets its own answer
        // although the earlier one for "ZZ" still exists.
        EXPECT_CALL(*broker, search_symbol(Eq("ZZ"))).WillOnce(Return(c.answer));
        handle_key(app, ch('/'));
        Clock::time_point at{};
        type("ZZ", at);
        start_due_search(app, *app.search.search_at);
        settle();
        EXPECT_EQ(app.search.message, c.message) << c.name;
        EXPECT_EQ(app.mode, Mode::SymbolSearch) << c.name;
        // Back in normal mode, the "/" of the next round opens the search again instead of being
        // typed into it.
        handle_key(app, key(KeyCode::Esc));
        EXPECT_EQ(app.mode, Mode::Normal) << c.name;
    }
}

TEST_F(Dialogs, EnterMakesTheChosenSymbolActiveUntilTheSelectionMoves) {
    app.state.positions = {position("AAPL"), position("IBM")};
    app.positions_table.selected = 0;
    // Both held symbols are subscribed in one call, in the order of the positions.
    EXPECT_CALL(*broker, subscribe_quotes(std::vector<std::string>{"AAPL", "IBM"}));
    tick(app);
    ASSERT_EQ(app.active_symbol, "AAPL");
    search_ms();
    // Once made active, and again for the order dialog; IBM, held, is quoted already.
    EXPECT_CALL(*broker, subscribe_quotes(std::vector<std::string>{"MSFT"})).Times(2);
    // Moves the choice from MS to MSFT.
    handle_key(app, key(KeyCode::Down));
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.active_symbol, "MSFT");
    settle();
    // The table's selection still stands on AAPL but has not moved, so this tick must leave the
    // searched symbol active.
    tick(app);
    EXPECT_EQ(app.active_symbol, "MSFT") << "the table selection took it back";

    app.state.quotes["MSFT"] = PriceQuote{.symbol = "MSFT", .bid = 410, .ask = 410.5};
    handle_key(app, ch('b'));
    EXPECT_EQ(app.order_entry.symbol, "MSFT");
    // A buy is priced at the ask, 410.5, not the bid, and written with two decimals.
    EXPECT_EQ(app.order_entry.price, "410.50");
    handle_key(app, key(KeyCode::Esc));

    // In normal mode Down moves the table's selection from AAPL to IBM, and the following tick
    // makes that symbol active.
    handle_key(app, key(KeyCode::Down));
    tick(app);
    EXPECT_EQ(app.active_symbol, "IBM");
    // Lets commands still in flight finish before the mock is verified at teardown.
    settle();
}

// ---- short locates -----------------------------------------------------------------

TEST_F(Dialogs, LocateIssueAcceptAndDeclineGoToTheBroker) {
    app.active_symbol = "AAPL";
    {
        // The three calls must come in this order: issue, decline, accept. A wrong order fails
        // even if each call is right by itself.
        InSequence in_order;
        EXPECT_CALL(*broker, issue_short_locate(Eq("AAPL"), 100)).WillOnce(Return(BrokerResult<void>{}));
        EXPECT_CALL(*broker, decline_short_locate(Eq("L2"))).WillOnce(Return(BrokerResult<void>{}));
        EXPECT_CALL(*broker, accept_short_locate(Eq("L1")))
            .WillOnce(Return(std::unexpected(BrokerError::http("Short locate accept rejected: expired"))));
    }
    handle_key(app, ch('L'));
    ASSERT_EQ(app.mode, Mode::ShortLocate);
    // The "z" is ignored, so the field reads 100.
    for (char32_t c : U"1z00") handle_key(app, ch(c));
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.locate.message, "Requesting a locate for 100 AAPL…");
    settle();
    EXPECT_EQ(app.locate.message, "Locate requested for 100 AAPL");
    EXPECT_EQ(app.status, "Locate requested for 100 AAPL");

    // The locates arrive while the dialog is open, so the keys below have to work on a list that
    // has changed under it.
    add_locates();
    // Of AAPL's rows L1 and L2 this picks the second, so "x" declines L2.
    handle_key(app, key(KeyCode::Down));
    handle_key(app, ch('x'));
    settle();
    // A decline that succeeds leaves the message of its start standing, unlike a request, which
    // replaces it.
    EXPECT_EQ(app.locate.message, "Declining locate L2");
    handle_key(app, key(KeyCode::Up));
    handle_key(app, ch('a'));
    settle();
    // Locate errors show the broker's text without the "HTTP error: " that the search puts in
    // front.
    EXPECT_EQ(app.locate.message, "Accept error: Short locate accept rejected: expired");
}

TEST_F(Dialogs, LocateRefusalsAndMissingInput) {
    // WillOnce allows a single call, so the Enter without a quantity must not reach the broker;
    // only the one after the "5" does.
    EXPECT_CALL(*broker, issue_short_locate(_, _))
        .WillOnce(Return(std::unexpected(BrokerError::http("Short locate not supported"))));
    handle_key(app, ch('L'));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");

    app.active_symbol = "AAPL";
    handle_key(app, ch('L'));
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.locate.message, "Enter a quantity");
    handle_key(app, ch('a'));
    EXPECT_EQ(app.locate.message, "No locate selected");
    // Both refusals are decided in the dialog, with no command started.
    EXPECT_EQ(app.commands_in_flight, 0u);

    handle_key(app, ch('5'));
    handle_key(app, key(KeyCode::Enter));
    settle();
    EXPECT_EQ(app.locate.message, "Locate error: Short locate not supported");
    handle_key(app, key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
}

// ---- help ----------------------------------------------------------------------

TEST_F(Dialogs, HelpOpensOnQuestionMarkAndAnyKeyClosesIt) {
    // On the main screen "q" quits and "/" opens the search; in the help both only close it.
    // handle_key returns true to quit.
    for (const KeyEvent k : {ch('q'), key(KeyCode::Esc), ch('/')}) {
        handle_key(app, ch('?'));
        ASSERT_EQ(app.mode, Mode::Help);
        EXPECT_FALSE(handle_key(app, k)) << "a key in the help quit";
        EXPECT_EQ(app.mode, Mode::Normal);
    }
}

// ---- drawing -------------------------------------------------------------------

// The rows inside the frame of the dialog titled `title`, from its left
// edge, blanks at the end trimmed.
std::vector<std::string> dialog_rows(App& app, std::string_view title) {
    // Returns no rows if the title is not found, and uses the topmost match if it occurs more than
    // once. Titles are passed with their surrounding spaces so that the same word in running text
    // is less likely to match.
    ui::Buffer buf(ui::Rect{0, 0, 120, 30});
    draw(buf, app);
    const auto lines = ui::to_lines(buf);
    std::vector<std::string> out;
    for (std::uint16_t top = 0; top < lines.size(); ++top) {
        // This is an offset in bytes, while the buffer is addressed in columns. A frame character
        // takes three bytes but one column, so a title after "┌─" is found at 6 yet starts two
        // columns past the corner.
        const std::size_t at = lines[top].find(title);
        if (at == std::string::npos) continue;
        // Left from the title to the frame's corner.
        auto left = static_cast<std::uint16_t>(ui::display_width(lines[top].substr(0, at)));
        while (left > 0 && buf.at(left, top).symbol != "┌") --left;
        for (auto y = static_cast<std::uint16_t>(top + 1); y < buf.area().height && buf.at(left, y).symbol != "└"; ++y) {
            std::string row;
            for (auto x = static_cast<std::uint16_t>(left + 1); x < buf.area().width && buf.at(x, y).symbol != "│"; ++x)
                row += buf.at(x, y).symbol;
            // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the
            // whole row is erased and comes out as "".
            row.erase(row.find_last_not_of(' ') + 1);
            out.push_back(row);
        }
        break;
    }
    return out;
}

// `count` blank rows but those given.
std::vector<std::string> with_rows(std::size_t count, std::vector<std::pair<std::size_t, std::string>> given) {
    // with_rows(3, {{1, "x"}}) gives "", "x", "". A row number not below `count` throws from at()
    // instead of growing the list, so `count` also fixes the height expected of the dialog.
    std::vector<std::string> out(count);
    for (auto& [row, text] : given) out.at(row) = std::move(text);
    return out;
}

TEST_F(Dialogs, SearchDialogDrawsTheSuggestions) {
    search_ms();
    handle_key(app, key(KeyCode::Down));
    const auto rows = dialog_rows(app, " Symbol Search ");
    EXPECT_EQ(rows, with_rows(14, {{0, " Search  MS▌"},
                                   {2, "Symbol     Type     Exchange   Description"},
                                   {3, "MS         STOCK    NYSE       Morgan Stanley"},
                                   {4, "MSFT       STOCK    NASDAQ     Microsoft Corp"},
                                   {13, " type to search  ↑↓:select  Enter:make active  Esc:close"}}));
    // dialog_rows returns text only, so the style needs a buffer of its own. to_lines gives one
    // line per buffer row from the top, which makes the index of the matching line its y.
    ui::Buffer buf(ui::Rect{0, 0, 120, 30});
    draw(buf, app);
    const auto lines = ui::to_lines(buf);
    const auto y = static_cast<std::uint16_t>(
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("Microsoft") != l.npos; }) -
        lines.begin());
    EXPECT_EQ(buf.at(20, y).style(), fg(Color::Black).with_bg(Color::Cyan).bold()) << "the chosen row stands out";
}

TEST_F(Dialogs, LocateDialogListsTheSymbolsRequestsWithTheirQuotes) {
    app.active_symbol = "AAPL";
    add_locates();
    handle_key(app, ch('L'));
    handle_key(app, ch('3'));
    const auto rows = dialog_rows(app, " Short Locate — AAPL ");
    // L1 shows how quotes are formatted: the rate with four decimals, 0.015 as 0.0150, and the
    // cost with two, 1.2 as 1.20. L2 is pending and has no quote. The typed "3" lands in the
    // quantity field.
    const auto expected =
        with_rows(12, {{0, " Quantity  3▌   Enter:request"},
                       {2, "ID         Qty      Status    Available  Rate/sh   Cost       Expires"},
                       {3, "L1         100      Quoted    80         0.0150    1.20       2026-12-14T14:05:00Z"},
                       {4, "L2         100      Pending   --         --        --         --"},
                       {11, " digits:quantity  Enter:request  ↑↓:select  a:accept  x:decline  Esc:close"}});
    EXPECT_EQ(rows, expected) << "MSFT's locate is not listed";
}

TEST_F(Dialogs, HelpListsTheKeysAndTheHotkeysAsTheQuoteLineShowsThem) {
    // The first hotkey shows its quantity as "×2", while its 0.05 is not drawn. The second uses
    // "/", which the search already takes, so the help marks it as shadowed.
    app.config.hotkeys = {{"Shift+!", "limit_buy", 2, 0.05}, {"/", "close_position", std::nullopt, std::nullopt}};
    handle_key(app, ch('?'));
    const auto rows = dialog_rows(app, " Keys ");
    const std::vector<std::string> expected_tail = {
        "",
        "  Hotkeys, on the active symbol:",
        "  S-!:buy×2",
        "  /:close  (shadowed by a program key)",
        "",
        "  any key closes this help",
    };
    // The range below counts back from the end, so it needs at least this many rows. Comparing
    // only the tail leaves the list of keys above free to grow.
    ASSERT_GE(rows.size(), expected_tail.size());
    EXPECT_EQ(std::vector(rows.end() - static_cast<long>(expected_tail.size()), rows.end()), expected_tail);
    for (std::string_view keys : {"  /       search a symbol and make it active",
                                  "  L       short locate for the active symbol", "  ?       this help",
                                  "  q       quit"}) {
        EXPECT_NE(std::find(rows.begin(), rows.end(), keys), rows.end()) << keys;
    }
}

namespace {

// The bold words of the manual page's source: what its .B and .BR lines
// name, one token each.
std::set<std::string> manual_words() {
    // If the page cannot be opened, the loop ends at once and the set stays empty, which the test
    // checks before anything else.
    std::ifstream in(std::string(KESTREL_SOURCE_DIR) + "/man/kestrel-tui.1");
    std::set<std::string> words;
    for (std::string line; std::getline(in, line);) {
        // The space after the macro name keeps the two apart and guarantees the find(' ') further
        // down a match.
        if (!line.starts_with(".B ") && !line.starts_with(".BR ")) continue;
        // A .B line is bold as a whole: "Allow live" is one name.
        if (line.starts_with(".B ")) {
            // "Allow live" goes in whole here and is then split below into "Allow" and "live" as
            // well, so a .B line that lists several keys also yields each of them.
            std::string whole = line.substr(3);
            std::erase(whole, '"');
            words.insert(whole);
        }
        // Quoted runs are one word (".B \"Close the market panel (m) …\"").
        std::string word;
        // Spaces and commas separate words only outside quotes: Up, "STP LMT" gives "Up" and "STP
        // LMT".
        bool quoted = false;
        for (char c : line.substr(line.find(' ') + 1)) {
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == ',')) {
                // exchange hands over the finished word and leaves an empty one for the next, and
                // the check skips the gaps between a comma and a space.
                if (!word.empty()) words.insert(std::exchange(word, {}));
                continue;
            }
            word.push_back(c);
        }
        // The last word on a line has no separator after it to store it.
        if (!word.empty()) words.insert(word);
    }
    return words;
}

}  // namespace

// The manual lists every key the main screen takes, every order type of the
// order entry, every row of the settings dialog and every hotkey action.
TEST(Manual, ListsEveryKeyOrderTypeAndSettingsRow) {
    const std::set<std::string> words = manual_words();
    ASSERT_FALSE(words.empty()) << "man/kestrel-tui.1 not read";
    // Runs through the printable ASCII characters except the space and asks the program which it
    // takes, so a newly bound key fails here until the manual names it.
    for (char32_t c = 0x21; c < 0x7f; ++c) {
        if (!taken_by_normal_mode(KeyEvent::character(c))) continue;
        EXPECT_TRUE(words.contains(std::string(1, static_cast<char>(c)))) << "key " << static_cast<char>(c);
    }
    // Keys that are not a single character are beyond the loop above and are listed by hand; a new
    // one has to be added here.
    for (const char* key : {"Up", "Down", "Tab", "Esc", "Ctrl+C", "Ctrl+Z"}) EXPECT_TRUE(words.contains(key)) << key;
    for (const char* type : {"LIMIT", "MARKET", "STOP", "STP LMT"}) EXPECT_TRUE(words.contains(type)) << type;
    for (const char* action : {"limit_buy", "limit_sell", "close_half", "close_position", "stop_position",
                               "cancel_all", "flatten_all"}) {
        // Confirms the names in this list are still actions the parser knows, so a renamed action
        // cannot pass on the strength of the manual alone.
        EXPECT_TRUE(parse_hotkey_action(action)) << action;
        EXPECT_TRUE(words.contains(action)) << action;
    }
    // The settings rows as the dialog draws them, for each broker.
    for (SettingsBroker broker : {SettingsBroker::DxTrade, SettingsBroker::Ibkr}) {
        App app(Config{});
        app.settings.broker_kind = broker;
        app.settings.field = settings_field::broker_kind;
        ui::Buffer buf(ui::Rect{0, 0, 80, 20});
        draw_settings(buf, app, buf.area());
        for (const std::string& row : ui::to_lines(buf)) {
            // The label is taken from the first 12 bytes of the row, cutting off the value beside
            // it; min keeps shorter rows whole.
            std::string label = row.substr(0, std::min<std::size_t>(row.size(), 12));
            // On a blank row find_first_not_of gives npos and everything is erased, so the label
            // is empty and skipped below.
            label.erase(0, label.find_first_not_of(' '));
            label.erase(label.find_last_not_of(' ') + 1);
            // The line of key hints starts with "Tab:" and is no settings row.
            if (label.empty() || label.starts_with("Tab:")) continue;
            EXPECT_TRUE(words.contains(label)) << "settings row " << label;
        }
    }
}

}  // namespace
}  // namespace kestrel
