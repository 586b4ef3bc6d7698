/*
 * Checks that pasted text can only type into a text field and never acts as key presses. The
 * fixture opens a dialog, takes a snapshot of what a command key would change, pastes, waits for
 * started commands to answer and compares the snapshot again. A strict mock broker fails the test
 * on an order the test did not announce. The tables run these steps for places that drop a paste
 * and for fields that take it, and the last test reads what the debug log says of a dropped one.
 */
#include "input/paste.h"

#include "session/commands.h"
#include "debug_log.h"
#include "input/keys.h"
#include "mock_broker.h"
#include "views/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::MockBroker;
using ::testing::_;
using ::testing::Eq;
using ::testing::Return;
using ::testing::StrictMock;

// What a key acting as a command would change.
auto observable(const App& a) {
    // make_tuple copies the values, so a snapshot does not follow the app as it changes. Typed
    // texts such as the symbol or the search query are left out, because a paste may change those.
    const OrderEntryForm& f = a.order_entry;
    return std::make_tuple(a.mode, a.status, a.commands_given, a.account_cursor, a.market_panel, f.field, f.side,
                           f.order_type, f.time_in_force, f.message, a.settings.broker_kind, a.settings.allow_live,
                           a.settings.message, a.locate.message, a.search.selected);
}

// Connected to a broker that fails the test on any call it was not told to
// expect, AAPL active and quoted, and the example configuration's buy-one
// hotkey on "!".
class Pasting : public ::testing::Test {
protected:
    Pasting() : app(Config{}) {
        app.broker = broker;
        app.active_symbol = "AAPL";
        PriceQuote quote;
        quote.symbol = "AAPL";
        // Bid and ask differ, so an order's price shows which one it was taken from: the hotkey
        // test expects the ask, 10.5.
        quote.bid = 10.0;
        quote.ask = 10.5;
        app.state.quotes["AAPL"] = quote;
        // Two accounts give the account switcher a second row, so that a pasted "j" acting as a
        // key would have somewhere to move the cursor.
        for (const char* id : {"A1", "A2"}) {
            Account account;
            account.id = id;
            app.state.accounts.push_back(account);
        }
        app.config.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt}};
    }

    void paste(std::u32string text) { handle_paste(app, ui::Paste{.text = std::move(text)}); }

    // From the main screen, `open` a dialog (or none) and paste `text` there:
    // it may type, but nothing a command key changes may change.
    void paste_into(const std::function<void(App&)>& open, std::u32string text) {
        // The cases of a table share one app, so each has to leave the dialog of the case before
        // it.
        app.mode = Mode::Normal;
        open(app);
        // Taken after `open`, which changes the mode itself.
        const auto before = observable(app);
        paste(std::move(text));
        // A command started by mistake may answer later; comparing before it has would miss its
        // effect.
        settle();
        EXPECT_EQ(observable(app), before) << "the paste acted as keys";
    }
    // The ASSERT leaves only this helper; the calling test goes on with its own checks.
    void settle() { ASSERT_TRUE(wait_for_commands(app, std::chrono::seconds(30))) << "a command never answered"; }

    // Shared with app.broker. Declared before app, it is destroyed after it, so the mock checks
    // its expectations once the app is gone.
    std::shared_ptr<StrictMock<MockBroker>> broker = std::make_shared<StrictMock<MockBroker>>();
    App app;
};

// The order entry or settings dialog, open on `field`.
std::function<void(App&)> order_entry_at(EntryField field) {
    // `field` is captured by value because the returned function outlives the parameter. Each call
    // starts from a fresh form, so no text of an earlier case is left in it.
    return [field](App& a) {
        a.order_entry = OrderEntryForm::reset(OrderSide::Buy);
        a.order_entry.field = field;
        a.mode = Mode::OrderEntry;
    };
}
std::function<void(App&)> settings_at(std::uint8_t field) {
    return [field](App& a) {
        a.settings = SettingsForm{};
        a.settings.field = field;
        a.mode = Mode::Settings;
    };
}

TEST_F(Pasting, AHotkeyFiresWhenTypedButNeverWhenPasted) {
    // No order is expected yet, so one placed by the paste fails the test and cannot use up the
    // expectation set below.
    paste_into([](App&) {}, U"!!");

    EXPECT_CALL(*broker, place_order(Eq("AAPL"), Eq("BUY"), Eq("LIMIT"), 1.0, std::optional<double>(10.5), _, _, _, _))
        .WillOnce(Return(BrokerResult<std::string>("ORD-1")));
    handle_key(app, KeyEvent::character(U'!'));
    settle();
    EXPECT_EQ(app.status, "Buy AAPL ×1 @ 10.50 → ORD-1");
}

TEST_F(Pasting, WhereNoTextFieldHasTheFocusThePasteIsDropped) {
    struct Case {
        const char* what;
        std::function<void(App&)> open;
        std::u32string text;
    };
    const Case cases[] = {
        {"main screen: hotkeys and commands", [](App&) {}, U"!!bxq?m/"},
        {"help, which any key closes", [](App& a) { a.mode = Mode::Help; }, U"x"},
        {"account switcher", [](App& a) { a.mode = Mode::AccountSwitch; }, U"jkq"},
        {"order entry side", order_entry_at(EntryField::Side), U" "},
        {"order entry type", order_entry_at(EntryField::Type), U"a b"},
        {"order entry time in force", order_entry_at(EntryField::Tif), U" "},
        {"settings broker choice", settings_at(settings_field::broker_kind), U" "},
        {"settings live trading switch", settings_at(settings_field::allow_live), U" "},
    };
    for (const Case& c : cases) {
        // Names the case in a failure, which would otherwise point at the same line of paste_into
        // for all of them.
        SCOPED_TRACE(c.what);
        paste_into(c.open, c.text);
    }
}

TEST_F(Pasting, ATextFieldTakesThePasteAsTypedWithoutItsControlCharacters) {
    struct Case {
        const char* what;
        std::function<void(App&)> open;
        std::u32string text;
        std::function<std::string(const App&)> field;
        std::string expected;
    };
    // Each field keeps its own character set: "1 2a.5" becomes 12.5 as a quantity, and the price
    // loses the escape character as well as the "[A" after it. The password keeps its space and
    // "ä" but loses U+0085, which is a control character too.
    const Case cases[] = {
        // Line breaks would submit the order, a tab move the focus.
        {"order symbol", order_entry_at(EntryField::Symbol), U"msft\r\n\t",
         [](const App& a) { return a.order_entry.symbol; }, "MSFT"},
        {"order quantity", order_entry_at(EntryField::Quantity), U"1 2a.5\t\r\n",
         [](const App& a) { return a.order_entry.quantity; }, "12.5"},
        {"order price", order_entry_at(EntryField::Price), U"101.25\x1b[A",
         [](const App& a) { return a.order_entry.price; }, "101.25"},
        {"symbol search", [](App& a) { handle_key(a, KeyEvent::character(U'/')); }, U"ms\tft\r",
         [](const App& a) { return a.search.query; }, "msft"},
        // "a" and "x" would answer the selected offer.
        {"locate quantity", [](App& a) { handle_key(a, KeyEvent::character(U'L')); }, U"1a0x0\r",
         [](const App& a) { return a.locate.quantity; }, "100"},
        {"settings address", settings_at(settings_field::url), U"http://h:1/\n",
         [](const App& a) { return a.settings.url; }, "http://h:1/"},
        {"settings password", settings_at(settings_field::password), U"pä ss\u0085",
         [](const App& a) { return a.settings.password; }, "pä ss"},
        {"settings client id", settings_at(settings_field::client_id), U"12ab3",
         [](const App& a) { return a.settings.client_id; }, "123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The snapshot holds the mode and the order form's focused field, so a line break or tab
        // acting as a key fails here even if the text comes out right.
        paste_into(c.open, c.text);
        EXPECT_EQ(c.field(app), c.expected);
    }
}

TEST_F(Pasting, ADroppedPasteIsWrittenToTheDebugLog) {
    // The process id keeps test programs running at the same time out of each other's log.
    const auto path = std::filesystem::temp_directory_path() / fmt::format("kestrel-paste-{}.log", ::getpid());
    std::filesystem::remove(path);
    DebugLog::open(path.string());
    paste(U"!!");
    // Cut and unended at once: this one paste accounts for the last three lines expected below.
    handle_paste(app, ui::Paste{.text = U"xyz", .cut = true, .ended = false});
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text,
              "paste of 2 characters ignored: no text field has the focus\n"
              "paste cut to its first 3 characters\n"
              "paste without an end marker: ended when input stopped\n"
              "paste of 3 characters ignored: no text field has the focus\n");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kestrel
