/*
 * Drives hotkeys from key text to the order the broker receives and the status the trader reads.
 * Parsing and rounding are tested on their own first; the other tests share a fixture with an App
 * and a strict mock broker, where handle_hotkey() picks a binding for a key event and run_hotkey()
 * carries out its action. The broker call is made on a worker, so a test reads the "Sending"
 * status first, then waits for the command and reads the outcome. Closes also depend on
 * app.orders_seen and app.closes_sent, which together say how much of a position is already being
 * closed.
 */
#include "input/hotkeys.h"

#include "session/commands.h"
#include "debug_log.h"
#include "mock_broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <unistd.h>

using namespace kestrel;
using kestrel::testing::Gate;
using kestrel::testing::MockBroker;
using ::testing::_;
using ::testing::DoubleEq;
using ::testing::Eq;
using ::testing::Optional;
using ::testing::Return;
using ::testing::StrictMock;

namespace {

constexpr KeyModifiers kNone{};
constexpr KeyModifiers kShift{.shift = true};
constexpr KeyModifiers kCtrl{.ctrl = true};
constexpr KeyModifiers kAlt{.alt = true};
constexpr KeyModifiers kShiftAlt{.shift = true, .alt = true};

KeyEvent ch(char32_t c, KeyModifiers m = {}) { return KeyEvent::character(c, m); }
KeyEvent key(KeyCode code, KeyModifiers m = {}) { return KeyEvent::key(code, m); }

// An empty result means the text names no usable key, while an unknown modifier is merely dropped:
// "Hyper+x" becomes plain x and so would fire on x alone. Key names are case-sensitive, and the
// case of a character is kept as written.
TEST(KeySpec, Parses) {
    struct Case {
        const char* text;
        std::optional<KeySpec> expected;
    };
    const Case cases[] = {
        {"Shift+!", KeySpec{KeyCode::Char, U'!', kShift}},
        {"Alt+1", KeySpec{KeyCode::Char, U'1', kAlt}},
        {"Shift+C", KeySpec{KeyCode::Char, U'C', kShift}},
        {"Ctrl+Alt+Enter", KeySpec{KeyCode::Enter, 0, {.ctrl = true, .alt = true}}},
        {"Backspace", KeySpec{KeyCode::Backspace, 0, kNone}},
        {"Space", KeySpec{KeyCode::Char, U' ', kNone}},
        {"Shift+Space", KeySpec{KeyCode::Char, U' ', kShift}},
        // Unknown or wrongly cased modifier names add no flag.
        {"Hyper+x", KeySpec{KeyCode::Char, U'x', kNone}},
        {"shift+x", KeySpec{KeyCode::Char, U'x', kNone}},
        {"x", KeySpec{KeyCode::Char, U'x', kNone}},
        // No key: the binding can never match.
        {"", std::nullopt},
        {"x+", std::nullopt},
        {"+", std::nullopt},
        {"Shift++", std::nullopt},
        {"Shift+é", std::nullopt},
        {"é", std::nullopt},
        {"enter", std::nullopt},
        {"F5", std::nullopt},
        {"Shift+ab", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_key_spec(c.text), c.expected) << c.text;
}

// Fractions are cut toward zero, so -2.9 gives -2 and not -3. Converting a double that is out of
// range to an integer is undefined in C++, so such values must be clamped and NaN must become 0
// before the cast.
TEST(WholeQuantity, TruncatesAndSaturates) {
    using limits = std::numeric_limits<std::int64_t>;
    struct Case {
        double in;
        std::int64_t out;
    };
    // 9223372036854775808.0 is 2^63, one more than the largest int64. It is the edge that a check
    // of "greater than max" can miss, because max itself rounds up to this same double.
    const Case cases[] = {
        {2.5, 2},
        {2.9999, 2},
        {-2.9, -2},
        {0.5, 0},
        {std::nan(""), 0},
        {1e300, limits::max()},
        {9223372036854775808.0, limits::max()},
        {-1e300, limits::min()},
        {std::numeric_limits<double>::infinity(), limits::max()},
        {-std::numeric_limits<double>::infinity(), limits::min()},
    };
    for (const Case& c : cases) EXPECT_EQ(whole_quantity(c.in), c.out) << c.in;
}

// An App connected to a scripted broker, with AAPL active.
class Hotkeys : public ::testing::Test {
protected:
    // The bindings that come with a Config are cleared so that a test sees just those it adds. The
    // status starts as a marker text, which lets a test prove that a key changed nothing.
    Hotkeys() : app(Config{}) {
        app.broker = broker;
        app.active_symbol = "AAPL";
        app.status = "untouched";
        app.config.hotkeys.clear();
        // What the broker can do and where it sends: asked, never a trade.
        EXPECT_CALL(*broker, modifies_in_place()).Times(::testing::AnyNumber());
    }

    // Appends, so the order of the calls is the order in which bindings are tried.
    void bind(std::string key_text, std::string action, std::optional<double> quantity = std::nullopt,
              std::optional<double> offset = std::nullopt) {
        app.config.hotkeys.push_back({std::move(key_text), std::move(action), quantity, offset});
    }
    void quote(std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
        app.state.quotes["AAPL"] = PriceQuote{"AAPL", bid, ask, last, std::nullopt, std::nullopt};
    }
    // Appends as well: a test that calls this twice holds two AAPL positions, and the first one is
    // what a close acts on. An empty quantity stands for a holding whose size is not known.
    void position(std::optional<double> quantity, std::optional<std::string> uid = "P1") {
        Position p;
        p.uid = std::move(uid);
        p.symbol = "AAPL";
        p.quantity = quantity;
        app.state.positions.push_back(p);
    }
    // Expects exactly one DAY limit order, with the remaining optional arguments left empty.
    // DoubleEq allows a few units of rounding in the last place, needed because prices such as
    // 10.05 are worked out from a bid and an offset.
    void expect_order(const char* side, double quantity, double price) {
        EXPECT_CALL(*broker, place_order(Eq("AAPL"), Eq(side), Eq("LIMIT"), DoubleEq(quantity),
                                         Optional(DoubleEq(price)), Eq(std::nullopt), Eq("DAY"), Eq(std::nullopt),
                                         Eq(std::nullopt)))
            .WillOnce(Return(BrokerResult<std::string>("ORD-7")));
    }

    // Runs the binding and waits for the worker's answer.
    void fire(const HotkeyBinding& binding) {
        run_hotkey(app, binding);
        settle();
    }
    // The time limit turns a worker that hangs into a failure instead of a stuck run. ASSERT_TRUE
    // returns from this function alone, so the calling test goes on to its next check even after a
    // timeout.
    void settle() { ASSERT_TRUE(wait_for_commands(app, std::chrono::seconds(30))) << "a command never answered"; }

    // Strict, so a broker call that no test expected is a failure. The tests in which nothing may
    // be sent rely on this and set no expectation of their own. The App shares ownership of the
    // mock through app.broker.
    std::shared_ptr<StrictMock<MockBroker>> broker = std::make_shared<StrictMock<MockBroker>>();
    App app;
};

// The platform's JSON answer is not for the trader: the status names the
// order it made, the debug log keeps the body.
TEST_F(Hotkeys, AJsonAnswerReadsAsTheOrderItMade) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run side by side apart. A leftover file is removed
    // before the log is opened, so that what is read back comes from this run.
    const fs::path log = fs::temp_directory_path() / fmt::format("kestrel-hotkeys-{}.log", ::getpid());
    fs::remove(log);
    DebugLog::open(log.string());
    quote(150.10, 150.19, 150.15);
    struct Case {
        std::string answer;
        std::string shown;
    } cases[] = {
        {R"({"orderId":1234,"updateOrderId":"u-1"})", "Buy AAPL ×1 @ 150.19 → order 1234 accepted"},
        {R"({"status":"OK"})", "Buy AAPL ×1 @ 150.19 → accepted"},
        {"Order 6 submitted", "Buy AAPL ×1 @ 150.19 → Order 6 submitted"},
    };
    // A JSON answer with an orderId is shown by that id, one without it just as accepted, and
    // plain text is passed through as it came. The price is the ask, 150.19.
    for (const Case& c : cases) {
        EXPECT_CALL(*broker, place_order).WillOnce(Return(BrokerResult<std::string>(c.answer)));
        fire({"!", "limit_buy", std::nullopt, std::nullopt});
        EXPECT_EQ(app.status, c.shown);
    }
    // The status no longer holds the raw body, so the log must: it is the one place left to find
    // fields such as updateOrderId.
    std::ifstream in(log);
    const std::string logged{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(logged.find(R"({"orderId":1234,"updateOrderId":"u-1"})"), std::string::npos) << logged;
    fs::remove(log);
}

// Which key events fire a binding; an unmatched or blocked key leaves the status alone.
TEST_F(Hotkeys, MatchesKeysWithTheShiftRule) {
    // Shift is compared one way only. A binding that asks for it also accepts the bare character,
    // so "Shift+!" fires on ! with or without the flag, but "!" refuses an event that carries
    // Shift. Ctrl and Alt must match exactly. The character is compared as it arrives: "Shift+C"
    // takes a C without the flag and refuses a small c with it.
    struct Case {
        const char* binding;
        KeyEvent event;
        bool fires;
    };
    const Case cases[] = {
        {"Shift+!", ch(U'!', kShift), true},
        {"Shift+!", ch(U'!'), true},
        {"!", ch(U'!'), true},
        {"!", ch(U'!', kShift), false},
        {"Alt+1", ch(U'1'), false},
        {"Alt+1", ch(U'1', kAlt), true},
        {"Alt+1", ch(U'1', kShiftAlt), false},
        {"Shift+Alt+1", ch(U'1', kAlt), true},
        {"Alt+1", ch(U'1', kCtrl), false},
        {"Shift+C", ch(U'C'), true},
        {"Shift+C", ch(U'c', kShift), false},
        {"Enter", key(KeyCode::Enter), true},
        {"Backspace", key(KeyCode::Backspace), true},
        {"Left", key(KeyCode::Left), true},
        {"Right", key(KeyCode::Right), true},
        {"Space", ch(U' '), true},
        {"Enter", ch(U'\n'), false},
        // Normal mode takes these first, whatever the modifiers.
        // With Ctrl or Alt a letter is not its command: the binding fires,
        // except on Ctrl+C and Ctrl+Z, which quit and suspend everywhere.
        {"Ctrl+a", ch(U'a', kCtrl), true},
        {"Ctrl+c", ch(U'c', kCtrl), false},
        {"Ctrl+z", ch(U'z', kCtrl), false},
        {"Shift+x", ch(U'x', kShift), false},
        {"q", ch(U'q'), false},
        {"Alt+k", ch(U'k', kAlt), true},
        {"Up", key(KeyCode::Up), false},
        {"Down", key(KeyCode::Down), false},
        {"Tab", key(KeyCode::Tab), false},
        {"Shift+Tab", key(KeyCode::Tab, kShift), false},
        {"Esc", key(KeyCode::Esc), false},
        // The search, locate and help dialogs' keys.
        {"/", ch(U'/'), false},
        {"Shift+L", ch(U'L'), false},
        {"Shift+?", ch(U'?', kShift), false},
        // The market panel's key.
        {"m", ch(U'm'), false},
        {"Alt+m", ch(U'm', kAlt), true},
        {"Shift+M", ch(U'M'), true},
        // ...but not their capitals (nor "L"'s small letter).
        {"Shift+X", ch(U'X'), true},
        {"l", ch(U'l'), true},
        // Keys that cannot be written never match.
        {"x+", ch(U'+'), false},
        {"Shift++", ch(U'+', kShift), false},
        {"Alt+é", ch(U'é', kAlt), false},
    };
    app.active_symbol.reset();  // a fired binding then only sets a status
    for (const Case& c : cases) {
        // Replaces the whole list, so that the one binding under test is the only one that can
        // fire.
        app.config.hotkeys = {{c.binding, "limit_buy", std::nullopt, std::nullopt}};
        app.status = "untouched";
        // The return value tells whether the key was used up by a binding. It is checked together
        // with the status, so a key that is refused must also leave no trace.
        EXPECT_EQ(handle_hotkey(app, c.event), c.fires) << c.binding;
        EXPECT_EQ(app.status, c.fires ? "No active symbol — navigate to a position or order first" : "untouched")
            << c.binding;
    }
}

// Both the second and the third binding match a bare !, the second through the Shift rule. The buy
// at the ask of 10.5 shows that the earlier one ran; the third would have sold at the bid.
TEST_F(Hotkeys, FirstMatchingBindingWins) {
    bind("Alt+1", "limit_sell");
    bind("Shift+!", "limit_buy");
    bind("!", "limit_sell");
    quote(10.0, 10.5, std::nullopt);
    expect_order("BUY", 1, 10.5);
    EXPECT_TRUE(handle_hotkey(app, ch(U'!')));
    settle();
}

// The binding matches and there is a quote, yet without a broker the key is not taken and no
// message is shown.
TEST_F(Hotkeys, DisconnectedChangesNothing) {
    app.broker.reset();
    bind("Shift+!", "limit_buy");
    quote(10.0, 10.5, 10.2);
    EXPECT_FALSE(handle_hotkey(app, ch(U'!')));
    EXPECT_EQ(app.status, "untouched");
}

// One action with the market it sees and the order that must come out. An empty position means
// that none is added. The status is the final one, after the broker has answered; the one shown
// while sending is built from side and quantity.
struct OrderCase {
    const char* name;
    HotkeyBinding binding;
    std::optional<double> bid, ask, last;
    std::optional<double> position;
    const char* side;
    double quantity;
    double price;
    const char* status;
};

TEST_F(Hotkeys, ActionsSendLimitDayOrders) {
    // Prices are worked out, then put on the tick: 10.5 + 0.004 = 10.504 goes out as 10.50, and
    // 0.5 + 0.00004 as 0.5000. Half a position is rounded down but is at least one share: 5 gives
    // 2, 3 gives 1, and 1 gives 1. A holding of 0.4 is sold as 0.4, since a whole share would open
    // a short. A close takes its size from the position and ignores the binding's quantity and
    // offset, here 9 and 1.
    const OrderCase cases[] = {
        {"buy at the ask, quantity 1 by default", {"!", "limit_buy", std::nullopt, std::nullopt},
         10.0, 10.5, 10.2, std::nullopt, "BUY", 1, 10.5, "Buy AAPL ×1 @ 10.50 → ORD-7"},
        {"a fractional quantity goes in whole shares, and the status says what went", {"!", "limit_buy", 2.7, 0.01},
         10.0, 10.5, 10.2, std::nullopt, "BUY", 2, 10.51, "Buy AAPL ×2 @ 10.51 → ORD-7"},
        {"a worked-out price goes on the tick", {"!", "limit_buy", 1.0, 0.004},
         10.0, 10.5, 10.2, std::nullopt, "BUY", 1, 10.5, "Buy AAPL ×1 @ 10.50 → ORD-7"},
        {"below 1.00 the tick is 0.0001", {"!", "limit_sell", 1.0, 0.00004},
         0.5, 0.51, 0.5, std::nullopt, "SELL", 1, 0.5, "Sell AAPL ×1 @ 0.5000 → ORD-7"},
        {"buy falls back to last", {"!", "limit_buy", 1.0, std::nullopt},
         10.0, std::nullopt, 10.2, std::nullopt, "BUY", 1, 10.2, "Buy AAPL ×1 @ 10.20 → ORD-7"},
        {"sell adds the offset on the bid", {"!", "limit_sell", 1.0, 0.05},
         10.0, 10.5, 10.2, std::nullopt, "SELL", 1, 10.05, "Sell AAPL ×1 @ 10.05 → ORD-7"},
        {"sell falls back to last", {"!", "limit_sell", 2.0, 0.05},
         std::nullopt, 10.5, 9.90, std::nullopt, "SELL", 2, 9.95, "Sell AAPL ×2 @ 9.95 → ORD-7"},
        {"close half of a short buys at the ask", {"!", "close_half", 9.0, 1.0},
         10.0, 10.5, 10.2, -5.0, "BUY", 2, 10.5, "Close ½ AAPL ×2 @ 10.50 → ORD-7"},
        {"close half of one share sells it", {"!", "close_half", std::nullopt, std::nullopt},
         10.0, 10.5, 10.2, 1.0, "SELL", 1, 10.0, "Close ½ AAPL ×1 @ 10.00 → ORD-7"},
        {"close half of an odd position rounds down", {"!", "close_half", std::nullopt, std::nullopt},
         10.0, 10.5, 10.2, 3.0, "SELL", 1, 10.0, "Close ½ AAPL ×1 @ 10.00 → ORD-7"},
        {"close half of two shares sells one", {"!", "close_half", std::nullopt, std::nullopt},
         std::nullopt, std::nullopt, 10.2, 2.0, "SELL", 1, 10.2, "Close ½ AAPL ×1 @ 10.20 → ORD-7"},
        {"close half below one share closes it, never flips", {"!", "close_half", std::nullopt, std::nullopt},
         10.0, 10.5, 10.2, 0.4, "SELL", 0.4, 10.0, "Close ½ AAPL ×0.4 @ 10.00 → ORD-7"},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty account. The closes already sent are kept outside
        // app.state and need their own clear; otherwise the share sold in one case would count
        // against the position of the next.
        app.state = {};
        app.closes_sent.clear();
        quote(c.bid, c.ask, c.last);
        if (c.position) position(c.position);
        expect_order(c.side, c.quantity, c.price);
        run_hotkey(app, c.binding);
        // Must be read before settle(), because the broker's answer then replaces this text.
        EXPECT_EQ(app.status, fmt::format("Sending {} {} AAPL…", c.side, c.quantity));
        settle();
        EXPECT_EQ(app.status, c.status);
        ::testing::Mock::VerifyAndClearExpectations(broker.get());
    }
}

TEST_F(Hotkeys, OutcomesThatSendNothing) {
    struct Case {
        const char* action;
        bool has_quote;
        std::optional<std::optional<double>> position;  // outer: whether a position exists
        const char* status;
    };
    // The two kinds of empty differ: std::nullopt adds no position at all, while
    // std::optional<double>() fills the outer optional with an empty inner one, which is a
    // position of unknown size. Both must end in the same message.
    const Case cases[] = {
        {"limit_buy", false, std::nullopt, "No quote for AAPL — press r"},
        {"limit_sell", false, std::nullopt, "No quote for AAPL — press r"},
        {"close_half", false, std::optional<double>(4.0), "No quote for AAPL — press r"},
        {"close_half", true, std::nullopt, "No open position in AAPL"},
        {"close_position", true, std::nullopt, "No open position in AAPL"},
        // A flat or unknown holding: closing half of it must not open anything.
        {"close_half", true, std::optional<double>(0.0), "No open position in AAPL"},
        {"close_half", true, std::optional<double>(), "No open position in AAPL"},
        {"explode", true, std::optional<double>(4.0), "Unknown hotkey action: explode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        app.state = {};
        if (c.has_quote) quote(10.0, 10.5, 10.2);
        if (c.position) position(*c.position);
        fire({"!", c.action, std::nullopt, std::nullopt});
        EXPECT_EQ(app.status, c.status);
    }
}

// Only a missing quantity falls back to 1. One that is present but zero, negative or not finite is
// refused, so a mistake in the configuration does not turn into an order for one share.
TEST_F(Hotkeys, QuantitiesAndOffsetsThatAreNotNumbersSendNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> quantity;
        std::optional<double> offset;
        const char* status;
    };
    // F5 cannot be parsed as a key, but run_hotkey() is called directly and skips the matching.
    // The messages quote the binding's text as it was written.
    const Case cases[] = {
        {0.0, std::nullopt, "Hotkey F5: quantity must be a positive number"},
        {-3.0, std::nullopt, "Hotkey F5: quantity must be a positive number"},
        {nan, std::nullopt, "Hotkey F5: quantity must be a positive number"},
        {inf, std::nullopt, "Hotkey F5: quantity must be a positive number"},
        {2.0, nan, "Hotkey F5: offset must be a number"},
        {2.0, -inf, "Hotkey F5: offset must be a number"},
    };
    for (const char* action : {"limit_buy", "limit_sell"}) {
        for (const Case& c : cases) {
            // The pointer difference is the index of the case, which tells apart rows that have
            // the same message.
            SCOPED_TRACE(::testing::Message() << action << " " << &c - cases);
            app.state = {};
            quote(10.0, 10.5, 10.2);
            fire({"F5", action, c.quantity, c.offset});  // the strict mock refuses any order
            EXPECT_EQ(app.status, c.status);
        }
    }
}

// A complete quote for MSFT is there, so a lookup that took whichever quote it found would send an
// order here.
TEST_F(Hotkeys, QuoteForAnotherSymbolDoesNotCount) {
    app.state.quotes["MSFT"] = PriceQuote{"MSFT", 1.0, 2.0, 1.5, std::nullopt, std::nullopt};
    fire({"!", "limit_buy", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "No quote for AAPL — press r");
}

// An empty symbol is treated like a missing one. No quote is set either, so the message also shows
// that the symbol is checked before the quote.
TEST_F(Hotkeys, NoActiveSymbol) {
    for (std::optional<std::string> symbol : {std::optional<std::string>(), std::optional<std::string>("")}) {
        app.active_symbol = symbol;
        fire({"!", "limit_buy", std::nullopt, std::nullopt});
        EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");
    }
}

// The symbol is not turned into capitals: the quote is looked up and the order sent under the
// small letters as they stand. The order is a buy at the ask, 2.00.
TEST_F(Hotkeys, SymbolIsSentAsActive) {
    app.active_symbol = "msft";
    app.state.quotes["msft"] = PriceQuote{"msft", 1.0, 2.0, 1.5, std::nullopt, std::nullopt};
    EXPECT_CALL(*broker, place_order(Eq("msft"), Eq("BUY"), _, _, _, _, _, _, _))
        .WillOnce(Return(BrokerResult<std::string>("ORD-1")));
    fire({"!", "limit_buy", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "Buy msft ×1 @ 2.00 → ORD-1");
}

// The label in front of the error comes from the action, so that a failed close does not read as a
// failed sell, although both send a SELL here.
TEST_F(Hotkeys, OrderErrorsAreShownWithTheirLabel) {
    struct Case {
        const char* action;
        const char* status;
    };
    const Case cases[] = {
        {"limit_buy", "Buy error: 500 boom"},
        {"limit_sell", "Sell error: 500 boom"},
        {"close_half", "Close ½ error: 500 boom"},
    };
    quote(10.0, 10.5, 10.2);
    position(4.0);
    for (const Case& c : cases) {
        EXPECT_CALL(*broker, place_order).WillOnce(Return(std::unexpected(BrokerError::http("500 boom"))));
        fire({"!", c.action, std::nullopt, std::nullopt});
        EXPECT_EQ(app.status, c.status);
    }
}

// The first AAPL position is used even though it is flat and a later one holds 7 shares. Its uid
// is preferred, then the code in its position key; with neither, the broker gets an empty id
// together with the symbol.
TEST_F(Hotkeys, ClosePositionUsesTheFirstMatchingPosition) {
    struct Case {
        std::optional<std::string> uid;
        std::optional<std::string> code;
        const char* expected_id;
    };
    const Case cases[] = {
        {"U1", "C1", "U1"},
        {std::nullopt, "C1", "C1"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        app.state = {};
        Position other;
        other.uid = "OTHER";
        other.symbol = "MSFT";
        app.state.positions.push_back(other);
        position(0.0, c.uid);  // a flat position is still closed: the broker decides
        if (c.code) app.state.positions.back().position_key = PositionKey{std::nullopt, c.code};
        position(7.0, "SECOND");
        EXPECT_CALL(*broker, close_position(Eq(c.expected_id), Eq("AAPL")))
            .WillOnce(Return(BrokerResult<std::string>("ok")));
        run_hotkey(app, {"!", "close_position", std::nullopt, std::nullopt});
        // The ellipsis marks a close that is still on its way. The same text without it, checked
        // below, means that the broker has answered.
        EXPECT_EQ(app.status, "Closing AAPL…");
        settle();
        EXPECT_EQ(app.status, "Closing AAPL");
        ::testing::Mock::VerifyAndClearExpectations(broker.get());
    }

    // The positions of the last case are still there, so this close reaches the broker too and
    // fails there, not in a check before it.
    EXPECT_CALL(*broker, close_position).WillOnce(Return(std::unexpected(BrokerError::config("nope"))));
    fire({"!", "close_position", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "Close error: nope");
}

TEST_F(Hotkeys, WritesDebugLogLines) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("kestrel-hotkeys-{}.log", ::getpid());
    std::filesystem::remove(path);
    DebugLog::open(path.string());
    quote(10.0, 10.5, 10.2);
    // Short 3 shares. close_half buys 1, as 1.5 is rounded down, at the ask. The whole close then
    // finds that 1 still counted and buys the other 2 at market through place_order, which makes
    // three orders with the limit_sell before them. That limit_sell is not counted, since selling
    // does not close a short.
    position(-3.0);
    EXPECT_CALL(*broker, place_order).Times(3).WillRepeatedly(Return(BrokerResult<std::string>("ok")));
    EXPECT_CALL(*broker, close_position).WillOnce(Return(BrokerResult<std::string>("ok")));
    fire({"!", "limit_sell", 2.0, 0.05});
    fire({"!", "close_half", std::nullopt, std::nullopt});
    fire({"!", "close_position", std::nullopt, std::nullopt});
    // With no close counted any more, the same action hands the whole position to the broker's
    // close_position. This is why the last log line has no quantity.
    app.closes_sent.clear();
    fire({"!", "close_position", std::nullopt, std::nullopt});
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text,
              "hotkey limit_sell AAPL x2 @ 10.05\n"
              "hotkey close_half AAPL x1 @ 10.50\n"
              "hotkey close_position AAPL: market BUY x2 (the rest is working)\n"
              "hotkey close_position AAPL\n");
    std::filesystem::remove(path);
}

// One intended press, one order: a bounce while the order is still on its
// way sends nothing; once its answer is in, the key works again.
TEST_F(Hotkeys, APressWhileTheOrderIsStillSendingIsIgnored) {
    quote(10.0, 10.5, 10.2);
    // The gate holds the mocked call open on the worker, so the order is certain to be unanswered
    // while the key is pressed again. The mock's action holds its own shared pointer to it.
    auto gate = std::make_shared<Gate>();
    EXPECT_CALL(*broker, place_order)
        .WillOnce([gate](auto&&...) {
            gate->wait();
            return BrokerResult<std::string>("ORD-1");
        })
        .WillOnce(Return(BrokerResult<std::string>("ORD-2")));
    const HotkeyBinding buy{"!", "limit_buy", std::nullopt, std::nullopt};
    run_hotkey(app, buy);
    // Waits until the worker is inside the broker call, so the presses below are known to come in
    // the middle of it.
    gate->await_caller();
    run_hotkey(app, buy);
    EXPECT_EQ(app.status, "Previous order of ! still sending — key ignored");
    // A third press, to show that an ignored one does not lift the block. Had it gone through, it
    // would have used up the ORD-2 answer meant for the press after settle().
    run_hotkey(app, buy);
    gate->open();
    settle();
    EXPECT_EQ(app.status, "Buy AAPL ×1 @ 10.50 → ORD-1");
    fire(buy);
    EXPECT_EQ(app.status, "Buy AAPL ×1 @ 10.50 → ORD-2");
}

Order working_order(std::string key, std::string side, double quantity, std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(key);
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.quantity = quantity;
    o.status = std::move(status);
    return o;
}

// The closes count what is already working to close, in the table or sent
// and not shown yet: quick presses never close more than is held.
TEST_F(Hotkeys, ClosesNeverAddUpToMoreThanIsHeld) {
    quote(10.0, 10.5, 10.2);
    position(100.0);
    // Filled on the worker and read by the test, which is sound only because fire() waits for the
    // answer before it returns.
    std::vector<double> sold;
    EXPECT_CALL(*broker, place_order(Eq("AAPL"), Eq("SELL"), _, _, _, _, _, _, _))
        .WillRepeatedly([&](auto, auto, auto, double quantity, auto&&...) {
            sold.push_back(quantity);
            return BrokerResult<std::string>("ok");
        });
    const HotkeyBinding half{"!", "close_half", std::nullopt, std::nullopt};
    for (int press = 0; press < 3; ++press) fire(half);
    // Each press halves what is not yet being closed: 100 gives 50, the other 50 give 25, and the
    // last 25 give 12, with 12.5 rounded down.
    EXPECT_EQ(sold, (std::vector<double>{50, 25, 12}));

    // The orders show in the table: each is counted once, from there.
    app.orders_seen.insert_or_assign("1", working_order("1", "SELL", 50));
    app.orders_seen.insert_or_assign("2", working_order("2", "SELL", 25));
    app.orders_seen.insert_or_assign("3", working_order("3", "SELL", 12));
    fire(half);
    // 50 + 25 + 12 = 87 are working, which leaves 13, and half of that rounds down to 6. Counting
    // the orders both from the table and from closes_sent would come to 174 and send nothing.
    EXPECT_EQ(sold.back(), 6);
    // The three earlier closes were dropped once the table showed them. Just the new one for 6 is
    // still remembered here.
    EXPECT_EQ(app.closes_sent.size(), 1u);

    // Everything is working to close: nothing more goes.
    sold.clear();
    // Forgets the close for 6, which is not in the table, so that the working orders alone make up
    // the position: 50 + 25 + 12 + 13 = 100.
    app.closes_sent.clear();
    app.orders_seen.insert_or_assign("4", working_order("4", "SELL", 13));
    fire(half);
    EXPECT_EQ(app.status, "Close already working for AAPL");
    fire({"@", "close_position", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "Close already working for AAPL");
    EXPECT_TRUE(sold.empty());

    // A filled or cancelled one no longer counts; a partly filled one counts its rest.
    app.orders_seen.insert_or_assign("1", working_order("1", "SELL", 50, "CANCELLED"));
    Order partly = working_order("2", "SELL", 25);
    partly.filled_quantity = 20;
    app.orders_seen.insert_or_assign("2", partly);
    // Working now: 5 + 12 + 13 = 30, so a whole close sells the other 70 at market.
    EXPECT_CALL(*broker, close_position).Times(0);
    fire({"@", "close_position", std::nullopt, std::nullopt});
    EXPECT_EQ(sold, std::vector<double>{70});
    EXPECT_EQ(app.status, "Closing AAPL");
}

// A close the broker refused is not working to close anything.
TEST_F(Hotkeys, ARefusedCloseIsNotCounted) {
    quote(10.0, 10.5, 10.2);
    position(10.0);
    EXPECT_CALL(*broker, place_order)
        .WillOnce(Return(BrokerResult<std::string>(std::unexpected(BrokerError::http("no")))));
    fire({"!", "close_half", std::nullopt, std::nullopt});
    EXPECT_TRUE(app.closes_sent.empty());
    ::testing::Mock::VerifyAndClearExpectations(broker.get());
    // The half is again 5 of 10. Had the refused order stayed counted, only 5 would be left to
    // close and this press would send 2.
    expect_order("SELL", 5, 10.0);
    fire({"!", "close_half", std::nullopt, std::nullopt});
}

}  // namespace

namespace {

// A second close-half while the first is still on its way is a bounce.
TEST_F(Hotkeys, ASecondCloseHalfWhileTheFirstIsSendingIsIgnored) {
    quote(10.0, 10.5, 10.2);
    position(100.0);
    auto gate = std::make_shared<Gate>();
    // Expected once and for 50 shares. A second press that got through would halve the rest and
    // ask for 25, which the mock refuses.
    EXPECT_CALL(*broker, place_order(Eq("AAPL"), Eq("SELL"), _, DoubleEq(50), _, _, _, _, _))
        .WillOnce([gate](auto&&...) {
            gate->wait();
            return BrokerResult<std::string>("ORD-1");
        });
    const HotkeyBinding half{"C", "close_half", std::nullopt, std::nullopt};
    run_hotkey(app, half);
    gate->await_caller();
    run_hotkey(app, half);
    EXPECT_EQ(app.status, "Previous order of C still sending — key ignored");
    gate->open();
    settle();
    EXPECT_EQ(app.status, "Close ½ AAPL ×50 @ 10.00 → ORD-1");
}

// A working stop that would sell the shares once the price falls to 9.0, below the quotes used
// here.
Order stop(std::string key, double quantity) {
    Order o;
    o.order_id = key;
    o.instrument = "AAPL";
    o.side = "SELL";
    o.order_type = "STOP";
    o.quantity = quantity;
    o.stop_price = 9.0;
    o.tif = "GTC";
    o.status = "WORKING";
    return o;
}

// On a broker that changes orders in place, close-half leaves its stop
// protecting what remains; a whole close cancels it before it closes.
TEST_F(Hotkeys, ClosesTakeTheirStopsAlong) {
    quote(10.0, 10.5, 10.2);
    position(100.0);
    // The stop is a working SELL for all 100 shares, yet it must not count as a close. If it did,
    // both keys would only answer that a close is already working.
    app.orders_seen.insert_or_assign("S1", stop("S1", 100));
    // Gives the call allowed in the fixture its answer; without it the mock would return false.
    ON_CALL(*broker, modifies_in_place()).WillByDefault(Return(true));
    {
        ::testing::InSequence order;
        EXPECT_CALL(*broker, place_order(Eq("AAPL"), Eq("SELL"), Eq("LIMIT"), DoubleEq(50), _, _, _, _, _))
            .WillOnce(Return(BrokerResult<std::string>("ORD-1")));
        // Only the quantity changes, to the 50 shares that stay held. Side, type, stop price and
        // time in force must be passed on as the stop has them. The sequence puts this after the
        // closing order.
        EXPECT_CALL(*broker, modify_order(Eq("S1"), OrderChange{"AAPL", "SELL", "STOP", 50, std::nullopt, 9.0, "GTC"}))
            .WillOnce(Return(BrokerResult<std::string>("Modified S1")));
    }
    fire({"C", "close_half", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "Close ½ AAPL ×50 @ 10.00 → ORD-1; stop S1 now ×50");
    ::testing::Mock::VerifyAndClearExpectations(broker.get());

    // The 50 sold above would otherwise still count, and the close would send the rest as a market
    // order instead of calling close_position.
    app.closes_sent.clear();
    // Clearing the expectations also removed the fixture's permission for this call, and the
    // strict mock would then refuse it. The ON_CALL answer set above is not cleared and still
    // returns true.
    EXPECT_CALL(*broker, modifies_in_place()).Times(::testing::AnyNumber());
    {
        ::testing::InSequence order;
        // The order matters: a stop that outlived the position could still trigger and sell shares
        // that are no longer held.
        EXPECT_CALL(*broker, cancel_order(_, Eq("S1"))).WillOnce(Return(BrokerResult<std::string>("Cancelling S1")));
        EXPECT_CALL(*broker, close_position(Eq("P1"), Eq("AAPL"))).WillOnce(Return(BrokerResult<std::string>("ok")));
    }
    fire({"X", "close_position", std::nullopt, std::nullopt});
    EXPECT_EQ(app.status, "Closing AAPL");
}

}  // namespace
