#include "session/app.h"
#include "orders/precautions.h"
#include "session/commands.h"
#include "debug_log.h"
#include "input/keys.h"
#include "session/loop.h"
#include "mock_broker.h"
#include "orders/modify.h"
#include "session/reconnect.h"
#include "views/clock.h"
#include "views/screen.h"
#include "widgets/buffer.h"
#include "session/worker.h"

#include "../../core/tests/dx_sim_control.h"
#include "../../tws/tests/sim_process.h"
#include "dxtrade/auth.h"
#include "dxtrade/stream.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace kestrel;
using kestrel::testing::Gate;
using kestrel::testing::MockBroker;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
namespace fs = std::filesystem;

namespace {

// An empty chain or order id is not assigned and keeps its default, so a test can build an order
// with either id missing, or both.
Order order(std::string chain, std::string id, std::string instrument, std::string status, std::string time) {
    Order o;
    if (!chain.empty()) o.order_chain_id = chain;
    if (!id.empty()) o.order_id = id;
    o.instrument = instrument;
    o.status = status;
    o.transaction_time = time;
    return o;
}

Position position(std::string symbol, double qty) {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    return p;
}

KeyEvent ch(char32_t c) { return KeyEvent::character(c); }
KeyEvent key(KeyCode k, bool shift = false) { return KeyEvent::key(k, {shift, false, false}); }

// Keeps the journal and any other HOME-relative file in a scratch folder.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so what an earlier one left is removed first.
        home_ = fs::temp_directory_path() / fmt::format("kestrel-app-{}", ::getpid());
        fs::remove_all(home_);
        fs::create_directories(home_);
        const char* h = std::getenv("HOME");
        saved_home_ = h ? h : "";
        setenv("HOME", home_.c_str(), 1);
        // A nice mock lets calls without an expectation pass silently, such as the quote
        // subscriptions that many tests cause without checking them.
        broker_ = std::make_shared<NiceMock<MockBroker>>();
        ON_CALL(*broker_, name()).WillByDefault(Return("ibkr"));
    }
    void TearDown() override {
        setenv("HOME", saved_home_.c_str(), 1);
        // A stopped journal closes its database on its own thread, after the
        // app is gone: SQLite may still be removing its -wal file meanwhile.
        std::error_code ec;
        // The comma makes the error code the condition: the loop tries again while removal fails,
        // up to 100 times with 20 ms between, about two seconds. A file system failure lands in ec
        // instead of being thrown.
        for (int i = 0; i < 100 && (fs::remove_all(home_, ec), ec); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A connected app whose event channel is fed by `events_`.
    App connected() {
        App app(Config{});
        auto [tx, rx] = make_event_channel();
        events_ = std::move(tx);
        app.broker = broker_;
        app.events.emplace(std::move(rx));
        app.last_data_at = std::chrono::steady_clock::now();
        return app;
    }

    // A quote sent through the event channel and applied.
    void send_quote(App& app, std::string symbol, double bid, double ask) {
        PriceQuote q;
        q.symbol = std::move(symbol);
        q.bid = bid;
        q.ask = ask;
        events_.send(broker_event::PriceUpdate{q});
        tick(app);
    }
    // AAPL quoted 150.12 / 150.16 and the active symbol.
    void quote_aapl(App& app) {
        send_quote(app, "AAPL", 150.12, 150.16);
        app.active_symbol = "AAPL";
    }

    fs::path home_;
    std::string saved_home_;
    std::shared_ptr<NiceMock<MockBroker>> broker_;
    EventSender events_;
};

// Runs the loop bookkeeping until the worker has answered.
void tick_until_settled(App& app) {
    // After 5000 rounds of 2 ms, at least ten seconds, this gives up without failing; the caller's
    // next check then reports the trouble.
    for (int i = 0; i < 5000 && app.connecting; ++i) {
        tick(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Applies command outcomes until the worker has answered them all.
void settle(App& app) { ASSERT_TRUE(wait_for_commands(app, std::chrono::seconds(30))) << "a command never answered"; }

TEST_F(AppTest, ConnectionOutcomes) {
    // A worker that dies without sending.
    set_connector(BrokerType::Dxtrade, [](const Config&) -> ConnectOutcome { throw std::runtime_error("aborted"); });
    App app(Config{});
    handle_key(app, ch('c'));
    EXPECT_EQ(app.status, "Connecting to dxTrade…");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Connecting);
    handle_key(app, ch('c'));
    EXPECT_EQ(app.status, "Already connected — press d to disconnect");
    tick_until_settled(app);
    EXPECT_EQ(app.status, "Connection thread died");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Disconnected);

    // A failure travels as its error.
    set_connector(BrokerType::Dxtrade,
                  [](const Config&) -> ConnectOutcome { return std::unexpected(BrokerError::login("bad password")); });
    handle_key(app, ch('c'));
    tick_until_settled(app);
    EXPECT_EQ(app.status, "Connection failed: bad password");

    // The stream fails to start: stays disconnected, but the journal still starts.
    auto broker = broker_;
    set_connector(BrokerType::Dxtrade, [broker](const Config&) -> ConnectOutcome {
        return Connection{TradingState{}, broker,
                          [] { return BrokerResult<EventReceiver>(std::unexpected(BrokerError::websocket("closed"))); }};
    });
    handle_key(app, ch('c'));
    tick_until_settled(app);
    EXPECT_EQ(app.status, "Stream failed: closed");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Disconnected);
    EXPECT_TRUE(app.order_journal);
    const fs::path db = home_ / ".local/share/kestrel/orders.db";
    for (int i = 0; i < 5000 && !fs::exists(db); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(fs::exists(db)) << "the journal thread opens its database";

    // Success; the snapshot's orders show without waiting for an event, and
    // stay when an order update is already waiting (it replaces the state's
    // list in the same pass). A notice of the connector follows the status.
    set_connector(BrokerType::Dxtrade, [broker](const Config&) -> ConnectOutcome {
        TradingState snapshot;
        snapshot.orders = {order("C9", "9", "IBM", "NEW", "2024-05-01T09:00:00Z"),
                           order("C8", "8", "IBM", "NEW", "2024-05-01T09:00:00Z")};
        Connection c{std::move(snapshot), broker, [] {
                         auto [tx, rx] = make_event_channel();
                         tx.send(broker_event::Orders{"", {order("C8", "8", "IBM", "WORKING", "2024-05-01T09:00:00Z")}});
                         std::thread([tx = std::move(tx)] { std::this_thread::sleep_for(std::chrono::seconds(2)); })
                             .detach();
                         return BrokerResult<EventReceiver>(std::move(rx));
                     }};
        c.notice = "client id 7 in use, connected as 8";
        return c;
    });
    handle_key(app, ch('c'));
    tick_until_settled(app);
    EXPECT_EQ(app.status, "Connected to ibkr — client id 7 in use, connected as 8");
    EXPECT_EQ(app.broker_name, "ibkr");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Connected);
    EXPECT_EQ(app.orders_seen.count("C9"), 1u);
    ASSERT_EQ(app.orders_seen.count("C8"), 1u);
    tick(app);
    EXPECT_EQ(app.orders_seen.count("C9"), 1u);
    EXPECT_EQ(app.orders_seen.begin()->second.status, "WORKING");  // C8, updated

    EXPECT_CALL(*broker_, disconnect()).Times(1);
    handle_key(app, ch('d'));
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_FALSE(app.broker);
    EXPECT_FALSE(app.order_journal);
    handle_key(app, ch('d'));
    EXPECT_EQ(app.status, "Not connected");
}

// The gate holds the connector until after d, so the worker finishes an attempt whose receiver the
// app has dropped. Its outcome must be destroyed together with the broker and leave the app alone.
// The flags sit behind shared pointers because the worker is detached and could outlive the test
// body.
TEST_F(AppTest, DisconnectDuringAttemptDropsTheLateBroker) {
    auto seen = std::make_shared<std::weak_ptr<Broker>>();
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto created = std::make_shared<std::atomic<bool>>(false);
    set_connector(BrokerType::Dxtrade, [seen, gate, created](const Config&) -> ConnectOutcome {
        while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto broker = std::make_shared<NiceMock<MockBroker>>();
        // The app never took this broker over, so releasing it is enough.
        EXPECT_CALL(*broker, disconnect()).Times(0);
        *seen = broker;
        *created = true;
        return Connection{TradingState{}, broker, [] { return BrokerResult<EventReceiver>(EventReceiver{}); }};
    });
    App app(Config{});
    handle_key(app, ch('c'));
    handle_key(app, ch('d'));
    EXPECT_EQ(app.status, "Disconnected");
    *gate = true;
    // Both conditions are needed, in this order: seen is empty, and so already expired, until the
    // connector has filled it. Reading created first also keeps this thread off the pointer while
    // the worker writes it.
    for (int i = 0; i < 5000 && !(*created && seen->expired()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(*created);
    EXPECT_TRUE(seen->expired()) << "the outcome nobody waits for releases its broker";
    tick(app);
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Disconnected);
}

// With auto_reconnect off, the end is told and left to the trader.
TEST_F(AppTest, EventStreamEndIsReportedOnce) {
    App app = connected();
    app.config.tui.auto_reconnect = false;
    events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
    tick(app);
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.status, "");
    events_.reset();  // every producer thread has ended
    tick(app);
    EXPECT_EQ(app.status, "Event stream ended — press d, then c to reconnect");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Connected) << "the state itself is kept";
    app.set_status("something else");
    tick(app);
    EXPECT_EQ(app.status, "something else");
}

// A feed that goes silent keeps its socket open: only the clock shows it.
TEST_F(AppTest, SilenceFromTheBrokerIsCountedUntilDataComesAgain) {
    using std::chrono::seconds;
    App app = connected();
    app.config.tui.auto_reconnect = false;  // reconnecting takes silence for a lost line
    const auto t0 = std::chrono::steady_clock::now();
    app.last_data_at = t0;
    update_quiet_feed(app, t0 + seconds(29));
    EXPECT_EQ(app.quiet_seconds, std::nullopt);
    update_quiet_feed(app, t0 + seconds(42));
    EXPECT_EQ(app.quiet_seconds, 42);

    app.last_data_at = std::chrono::steady_clock::now() - seconds(40);
    events_.send(broker_event::Idle{});  // the stream's own read time-out is not data
    tick(app);
    EXPECT_TRUE(app.quiet_seconds.has_value());
    events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
    tick(app);
    EXPECT_EQ(app.quiet_seconds, std::nullopt);

    // Once the stream has ended or the broker is gone, the status line speaks instead.
    update_quiet_feed(app, app.last_data_at + seconds(60));
    EXPECT_EQ(app.quiet_seconds, 60);
    app.event_stream_ended = true;
    update_quiet_feed(app, app.last_data_at + seconds(61));
    EXPECT_EQ(app.quiet_seconds, std::nullopt);
    app.event_stream_ended = false;
    app.broker.reset();
    update_quiet_feed(app, app.last_data_at + seconds(62));
    EXPECT_EQ(app.quiet_seconds, std::nullopt);
}

// After d and c the same first row is selected again, and must make its symbol active again.
TEST_F(AppTest, ReconnectingMakesTheSelectedSymbolActiveAgain) {
    // Round 0 starts with nothing followed; round 1 leaves AAPL behind as the selection already
    // followed. disconnect must clear that, or the tick would see no new selection and
    // active_symbol would stay empty.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        App app = connected();
        if (round == 1) app.followed_selection = "AAPL";  // left over from the session before
        disconnect(app);
        app.broker = broker_;
        auto [tx, rx] = make_event_channel();
        events_ = std::move(tx);
        app.events.emplace(std::move(rx));
        events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
        tick(app);
        // Selected only once the position is in the table, since a tick moves or clears a
        // selection that points past the rows.
        app.positions_table.selected = 0;
        tick(app);
        settle(app);
        EXPECT_EQ(app.active_symbol, "AAPL");
    }
}

TEST_F(AppTest, OrdersSeenSelectionAndActiveSymbol) {
    App app = connected();
    events_.send(broker_event::Orders{"", {order("C1", "1", "AAPL", "NEW", "2024-05-01T10:00:00Z"),
                                           order("", "2", "MSFT", "FILLED", "2024-05-01T11:00:00Z"),
                                           order("", "", "TSLA", "NEW", "2024-05-01T12:00:00Z")}});
    events_.send(broker_event::Positions{"", {position("AAPL", 5), position("MSFT", -2), position("IBM", 1)}});
    // Every position is quoted, in one request.
    EXPECT_CALL(*broker_, subscribe_quotes(std::vector<std::string>{"AAPL", "MSFT", "IBM"})).Times(1);
    tick(app);
    settle(app);
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    ASSERT_EQ(app.orders_seen.size(), 2u) << "an order with neither id is not kept";
    const auto visible = visible_orders(app);
    EXPECT_EQ(visible[0]->order_id, "2") << "newest first";
    EXPECT_TRUE(app.orders_seen.count("C1"));

    // Rule A on three positions.
    handle_key(app, key(KeyCode::Down));
    EXPECT_EQ(app.positions_table.selected, 1u);
    app.positions_table.selected.reset();
    handle_key(app, key(KeyCode::Up));
    EXPECT_EQ(app.positions_table.selected, 2u);

    // The selected symbol becomes active; held, it is quoted already.
    EXPECT_CALL(*broker_, subscribe_quotes(_)).Times(0);
    tick(app);
    tick(app);
    settle(app);
    EXPECT_EQ(app.active_symbol, "IBM");
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());

    // The selected row disappears: no other row takes its highlight, and x
    // says so rather than close another position.
    events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
    tick(app);
    EXPECT_FALSE(app.positions_table.selected);
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Position IBM is gone — nothing sent");
    // It comes back: so does the highlight.
    events_.send(broker_event::Positions{"", {position("AAPL", 5), position("IBM", 1)}});
    tick(app);
    EXPECT_EQ(app.positions_table.selected, 1u);
    app.positions_table.offset = 3;
    events_.send(broker_event::Positions{"", {}});
    tick(app);
    EXPECT_FALSE(app.positions_table.selected);
    EXPECT_EQ(app.positions_table.offset, 0u);

    // Tab to orders selects its first row; Tab back keeps nothing selected on an empty table.
    handle_key(app, key(KeyCode::Tab));
    EXPECT_EQ(app.focus, Focus::Orders);
    EXPECT_EQ(app.orders_table.selected, 0u);
}

TEST_F(AppTest, CancelAndClose) {
    App app = connected();
    events_.send(broker_event::Orders{"", {order("", "9", "MSFT", "FILLED", "2024-05-01T11:00:00Z"),
                                           order("C1", "1", "AAPL", "NEW", "2024-05-01T10:00:00Z")}});
    tick(app);
    app.focus = Focus::Orders;
    // Nothing selected: the first visible order, which is filled.
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Order already FILLED");
    app.orders_table.selected = 1;
    EXPECT_CALL(*broker_, cancel_order(std::string_view(""), std::string_view("C1")))
        .WillOnce(Return(BrokerResult<std::string>("ok")));
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Cancelling C1…");
    settle(app);
    EXPECT_EQ(app.status, "Cancelling C1");
    app.orders_table.selected = 5;
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "No order selected — use ↑↓ to select");

    app.focus = Focus::Positions;
    Position coded;
    coded.position_key = PositionKey{std::nullopt, std::string("P-7")};
    app.state.positions = {coded, Position{}};
    EXPECT_CALL(*broker_, close_position(std::string_view("P-7"), std::string_view("P-7")))
        .WillOnce(Return(BrokerResult<std::string>(std::unexpected(BrokerError::http("503")))));
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Closing P-7…");
    settle(app);
    EXPECT_EQ(app.status, "Close error: 503");
    app.positions_table.selected = 1;
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "No symbol for position");
}

// A platform's error body can be pages long: the status line shows its first
// 200 characters, the debug log all of it.
TEST_F(AppTest, ALongErrorIsCutOnTheStatusLineAndKeptWholeInTheDebugLog) {
    const fs::path log = home_ / "debug.log";
    DebugLog::open(log.string());
    App app = connected();
    app.state.positions = {position("AAPL", 10)};
    app.positions_table.selected = 0;
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The kind ("HTTP error: ") is left to the debug log's whole form.
    const std::string prefix = "Close error: ";  // 13 characters
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"200 characters stay whole", repeat("é", 187), prefix + repeat("é", 187)},
        {"the 201st is cut, never a character in two", repeat("é", 188), prefix + repeat("é", 187) + "…"},
        {"pages of body", "Close rejected: HTTP 500 " + repeat("<p>boom</p>", 1000),
         // The message names the action: no "Close error: " before it.
         "Close rejected: HTTP 500 " + repeat("<p>boom</p>", 15) + "<p>boom</p…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CALL(*broker_, close_position(_, std::string_view("AAPL")))
            .WillOnce(Return(BrokerResult<std::string>(std::unexpected(BrokerError::http(c.message)))));
        const auto logged_before = fs::file_size(log);
        handle_key(app, ch('x'));
        settle(app);
        EXPECT_EQ(app.status, c.shown);
        std::ifstream in(log);
        in.seekg(static_cast<std::streamoff>(logged_before));
        const std::string logged{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(logged.find(prefix + "HTTP error: " + c.message + "\n"), std::string::npos);
    }
}

TEST_F(AppTest, RefreshStopsAtTheFirstFailure) {
    App app = connected();
    EXPECT_CALL(*broker_, get_positions())
        .WillOnce(Return(BrokerResult<std::vector<Position>>(std::unexpected(BrokerError::http("down")))));
    EXPECT_CALL(*broker_, get_orders()).Times(0);
    handle_key(app, ch('r'));
    EXPECT_EQ(app.status, "Refreshing…");
    settle(app);
    EXPECT_EQ(app.status, "Refresh error: down");

    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    EXPECT_CALL(*broker_, get_positions()).WillOnce(Return(std::vector<Position>{position("AAPL", 1)}));
    EXPECT_CALL(*broker_, get_orders())
        .WillOnce(Return(std::vector<Order>{order("", "3", "AAPL", "NEW", "2024-01-01T00:00:00Z")}));
    EXPECT_CALL(*broker_, request_order_history(_, _))
        .WillOnce(Return(BrokerResult<void>(std::unexpected(BrokerError::http("x")))));
    handle_key(app, ch('r'));
    settle(app);
    EXPECT_EQ(app.status, "Refreshed");
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_TRUE(app.orders_seen.count("3"));
}

// Takes one order form from opening to sending: what it is prefilled with, which characters it
// takes, which input it refuses, and what the broker is given for each order type. The form stays
// open until Esc, so each part inherits the fields it does not set.
TEST_F(AppTest, OrderEntry) {
    App app = connected();
    Order msft = order("", "5", "msft", "NEW", "2024-05-01T11:00:00Z");
    events_.send(broker_event::Orders{"", {msft}});
    send_quote(app, "msft", 99.5, 100.25);
    app.focus = Focus::Orders;
    app.orders_table.selected = 0;
    handle_key(app, ch('b'));
    ASSERT_EQ(app.mode, Mode::OrderEntry);
    EXPECT_EQ(app.order_entry.symbol, "msft");
    EXPECT_EQ(app.order_entry.field, EntryField::Quantity);
    // A buy is prefilled with the ask, 100.25; a sell would take the bid.
    EXPECT_EQ(app.order_entry.price, "100.25");
    // The quantity keeps digits and the point and drops letters, so these four keys leave "1.".
    for (char32_t c : {U'a', U'1', U'.', U'b'}) handle_key(app, ch(c));
    EXPECT_EQ(app.order_entry.quantity, "1.");
    EXPECT_EQ(app.order_entry.symbol, "msft");

    // Shift+Tab goes back; a plain Tab forward.
    handle_key(app, key(KeyCode::Tab, true));
    EXPECT_EQ(app.order_entry.field, EntryField::Symbol);
    handle_key(app, key(KeyCode::Tab));
    EXPECT_EQ(app.order_entry.field, EntryField::Quantity);

    // stop comes last with a default, so cases without one can leave it out. A stop limit with
    // both prices bad reports the stop price first, and "1.." is refused as a whole instead of
    // being read as 1.
    struct Case {
        std::string symbol, quantity, price;
        OrderKind kind;
        std::string message;
        std::string stop = "";
    } cases[] = {
        {"   ", "1", "1", OrderKind::Limit, "Enter symbol"},
        {"aapl", "0", "1", OrderKind::Limit, "Enter valid quantity"},
        {"aapl", "1..", "1", OrderKind::Limit, "Enter valid quantity"},
        {"aapl", "2", "", OrderKind::Limit, "Enter valid price"},
        {"aapl", "2", "1", OrderKind::Stop, "Enter valid stop price"},
        {"aapl", "2", "1", OrderKind::Stop, "Enter valid stop price", "0"},
        {"aapl", "2", "", OrderKind::StopLimit, "Enter valid stop price", "."},
        {"aapl", "2", "", OrderKind::StopLimit, "Enter valid price", "1"},
    };
    for (const Case& c : cases) {
        app.order_entry.symbol = c.symbol;
        app.order_entry.quantity = c.quantity;
        app.order_entry.price = c.price;
        app.order_entry.stop = c.stop;
        app.order_entry.order_type = c.kind;
        handle_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.order_entry.message, c.message) << c.symbol << "/" << c.quantity << "/" << c.price << "/" << c.stop;
    }

    // A stop sends its trigger and no limit; a stop limit both.
    app.order_entry.symbol = "aapl";
    app.order_entry.quantity = "4";
    app.order_entry.price = "99";
    app.order_entry.stop = "98.5";
    app.order_entry.side = OrderSide::Sell;
    // The price field holds 99 for both types: the plain stop must leave it out and send no limit,
    // the stop limit sends it.
    for (auto [kind, word, limit] : {std::tuple{OrderKind::Stop, "STOP", std::optional<double>()},
                                     std::tuple{OrderKind::StopLimit, "STOP_LIMIT", std::optional<double>(99.0)}}) {
        app.order_entry.order_type = kind;
        EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("SELL"), std::string_view(word),
                                          4.0, limit, std::optional<double>(98.5), std::string_view("DAY"),
                                          std::optional<std::string_view>(), std::optional<std::string_view>()))
            .WillOnce(Return(BrokerResult<std::string>("Order 6 submitted")));
        handle_key(app, key(KeyCode::Enter));
        settle(app);
        EXPECT_EQ(app.order_entry.message, "Sent: Order 6 submitted") << word;
    }
    app.order_entry.side = OrderSide::Buy;

    // The blanks around the symbol are dropped and it is sent in capitals. A market order needs no
    // price and sends neither limit nor trigger.
    app.order_entry.symbol = "  aapl ";
    app.order_entry.quantity = "3";
    app.order_entry.price = "";
    app.order_entry.order_type = OrderKind::Market;
    app.order_entry.time_in_force = TimeInForce::Gtc;
    EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("BUY"), std::string_view("MARKET"),
                                      3.0, std::optional<double>(), std::optional<double>(), std::string_view("GTC"),
                                      std::optional<std::string_view>(), std::optional<std::string_view>()))
        .WillOnce(Return(BrokerResult<std::string>("Order 7 submitted")));
    handle_key(app, key(KeyCode::Enter));
    // Checked before settle: the answer reaches the form only when the outcome is applied on this
    // thread, even if the worker has already finished.
    EXPECT_EQ(app.order_entry.message, "Sending BUY 3 AAPL…");
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Sent: Order 7 submitted");
    EXPECT_EQ(app.status, "Sent: Order 7 submitted");
    EXPECT_EQ(app.mode, Mode::OrderEntry) << "the dialog stays open";
    handle_key(app, key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
}

// The Type field cycles through four types (Left backwards), and Tab passes
// over the prices the type does not use; only limit prices take the quote.
TEST_F(AppTest, OrderTypesAndTheFieldsTheyUse) {
    App app = connected();
    quote_aapl(app);
    handle_key(app, ch('s'));
    OrderEntryForm& f = app.order_entry;
    ASSERT_EQ(f.field, EntryField::Quantity);
    // s filled in the bid. Clearing the field directly, not with Backspace, does not count as the
    // trader's edit, so a quote may fill it again.
    f.price.clear();
    // Presses Tab from Symbol until Symbol comes round again. Seven presses are just enough for
    // the longest round, that of the stop limit, and they bound the loop if Tab should not get
    // back.
    const auto tab_order = [&] {
        std::vector<EntryField> order;
        f.field = EntryField::Symbol;
        for (int i = 0; i < 7; ++i) {
            handle_key(app, key(KeyCode::Tab));
            order.push_back(f.field);
            if (f.field == EntryField::Symbol) break;
        }
        return order;
    };
    using E = EntryField;
    struct Case {
        OrderKind kind;
        std::vector<EntryField> tabs;
        std::string price;  // after the keys, from an empty price
    } cases[] = {
        {OrderKind::Market, {E::Quantity, E::Side, E::Type, E::Tif, E::Symbol}, ""},
        {OrderKind::Stop, {E::Quantity, E::Stop, E::Side, E::Type, E::Tif, E::Symbol}, ""},
        {OrderKind::StopLimit, {E::Quantity, E::Price, E::Stop, E::Side, E::Type, E::Tif, E::Symbol}, "150.12"},
        {OrderKind::Limit, {E::Quantity, E::Price, E::Side, E::Type, E::Tif, E::Symbol}, "150.12"},
    };
    // The cases stand in the order in which Space steps through the types, starting from Limit, so
    // moving one in the table breaks the test.
    for (const Case& c : cases) {
        f.field = EntryField::Type;
        f.price.clear();
        handle_key(app, ch(' '));
        ASSERT_EQ(f.order_type, c.kind);
        // A sell takes the bid, 150.12, and just for the two types with a limit price; Market and
        // Stop leave the field empty.
        EXPECT_EQ(f.price, c.price) << static_cast<int>(c.kind);
        EXPECT_EQ(tab_order(), c.tabs) << static_cast<int>(c.kind);
    }
    // Shift+Tab passes over them too, and Left goes back through the types.
    f.order_type = OrderKind::Stop;
    f.field = EntryField::Side;
    handle_key(app, key(KeyCode::Tab, true));
    EXPECT_EQ(f.field, EntryField::Stop);
    handle_key(app, key(KeyCode::Tab, true));
    EXPECT_EQ(f.field, EntryField::Quantity);
    f.field = EntryField::Type;
    handle_key(app, key(KeyCode::Left));
    EXPECT_EQ(f.order_type, OrderKind::Market);
    // Two more steps back: Market to Limit, then round the end to StopLimit.
    handle_key(app, key(KeyCode::Left));
    handle_key(app, key(KeyCode::Left));
    EXPECT_EQ(f.order_type, OrderKind::StopLimit);
    f.field = EntryField::Stop;
    for (char32_t c : {U'1', U'4', U'9', U'x', U'.', U'5'}) handle_key(app, ch(c));
    EXPECT_EQ(f.stop, "149.5");
    settle(app);  // the quote subscriptions of the Tabs
}

// Where the broker holds brackets and trails stops, the order entry offers
// Target and Stop loss after TIF, and TRAIL with its Trail; each goes whole
// by its own call, priced as the desk made it.
TEST_F(AppTest, BracketsAndTrailingStopsWhereTheBrokerHoldsThem) {
    ON_CALL(*broker_, places_brackets()).WillByDefault(Return(true));
    ON_CALL(*broker_, trails_stops()).WillByDefault(Return(true));
    App app = connected();
    quote_aapl(app);
    handle_key(app, ch('b'));
    OrderEntryForm& f = app.order_entry;
    f.quantity = "10";
    f.price = "150.00";
    using E = EntryField;
    f.field = E::Tif;
    std::vector<EntryField> tabs;
    for (int i = 0; i < 3; ++i) {
        handle_key(app, key(KeyCode::Tab));
        tabs.push_back(f.field);
    }
    EXPECT_EQ(tabs, (std::vector<EntryField>{E::Target, E::StopLoss, E::Symbol}));
    f.field = E::Target;
    for (char32_t c : {U'+', U'0', U'.', U'5', U'+', U'0'}) handle_key(app, ch(c));
    EXPECT_EQ(f.target, "+0.50") << "a sign only first";
    f.field = E::StopLoss;
    for (char32_t c : {U'-', U'0', U'.', U'3', U'%'}) handle_key(app, ch(c));
    EXPECT_EQ(f.stop_loss, "-0.3");
    EXPECT_CALL(*broker_, place_bracket(OrderChange{"AAPL", "BUY", "LIMIT", 10, 150.0, std::nullopt, "DAY"},
                                        BracketExits{150.5, 149.7}))
        .WillOnce(Return(BrokerResult<std::string>("Bracket 9 submitted (target 10, stop 11)")));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(f.message, "Sent: Bracket 9 submitted (target 10, stop 11)");
    handle_key(app, key(KeyCode::Esc));

    // TRAIL comes after STP LMT; it has a Trail and no prices or exits.
    handle_key(app, ch('s'));
    f.quantity = "5";
    f.target = "+1";  // left from before: not sent with a trail
    f.field = E::Type;
    handle_key(app, key(KeyCode::Left));
    ASSERT_EQ(f.order_type, OrderKind::Trail);
    tabs.clear();
    f.field = E::Symbol;
    for (int i = 0; i < 6; ++i) {
        handle_key(app, key(KeyCode::Tab));
        tabs.push_back(f.field);
    }
    EXPECT_EQ(tabs, (std::vector<EntryField>{E::Quantity, E::Trail, E::Side, E::Type, E::Tif, E::Symbol}));
    f.field = E::Trail;
    for (char32_t c : {U'%', U'1', U'%', U'%'}) handle_key(app, ch(c));
    EXPECT_EQ(f.trail, "1%");
    // The stop starts 1% below the bid the sale would meet.
    EXPECT_CALL(*broker_, place_trailing_stop(OrderChange{"AAPL", "SELL", "TRAIL", 5, std::nullopt, 148.62, "DAY"},
                                              TrailDistance{std::nullopt, 1.0}))
        .WillOnce(Return(BrokerResult<std::string>("Order 12 submitted")));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(f.message, "Sent: Order 12 submitted");
}

// The precautions stop an order before anything is sent, on every path:
// the order entry, a hotkey and a close; a limit the program cannot check
// (a market order with no quote) refuses too.
TEST_F(AppTest, PrecautionsRefuseBeforeAnythingIsSent) {
    App app = connected();
    app.config.precautions.max_order_quantity = 100;
    app.config.precautions.max_order_value = 10000;
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 120.0, std::nullopt}};
    quote_aapl(app);
    app.state.positions = {position("AAPL", 500)};
    EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
    EXPECT_CALL(*broker_, close_position(_, _)).Times(0);
    // Each value is the quantity times the price that counts for the type. The market order uses
    // the ask, 67 × 150.16 = 10060.72, and the stop its trigger, 80 × 125.5 = 10040. The stop
    // limit uses its limit, 60 × 170 = 10200; with the trigger it would be 9600 and pass.
    struct Case {
        std::string quantity, price, stop;
        OrderKind kind;
        std::string refusal;
    } cases[] = {
        {"101", "1", "", OrderKind::Limit, "Order refused: 101 shares is above max_order_quantity 100"},
        {"70", "150", "", OrderKind::Limit, "Order refused: value 10500.00 is above max_order_value 10000"},
        {"67", "", "", OrderKind::Market, "Order refused: value 10060.72 is above max_order_value 10000"},
        {"80", "", "125.5", OrderKind::Stop, "Order refused: value 10040.00 is above max_order_value 10000"},
        {"60", "170", "160", OrderKind::StopLimit, "Order refused: value 10200.00 is above max_order_value 10000"},
        {"1", "", "", OrderKind::Market, "Order refused: no quote for MSFT to value it against max_order_value 10000"},
    };
    handle_key(app, ch('b'));
    for (const Case& c : cases) {
        // The last case needs a symbol without a quote: a single MSFT share cannot be valued and
        // is refused for that alone.
        app.order_entry.symbol = c.kind == OrderKind::Market && c.quantity == "1" ? "MSFT" : "AAPL";
        app.order_entry.quantity = c.quantity;
        app.order_entry.price = c.price;
        app.order_entry.stop = c.stop;
        app.order_entry.order_type = c.kind;
        handle_key(app, key(KeyCode::Enter));
        EXPECT_EQ(app.order_entry.message, c.refusal) << c.quantity;
        EXPECT_EQ(app.status, c.refusal) << c.quantity;
    }
    handle_key(app, key(KeyCode::Esc));
    handle_key(app, ch(U'!'));
    EXPECT_EQ(app.status, "Order refused: 120 shares is above max_order_quantity 100");
    // A refused hotkey must not stay marked as sending, or the next press would be taken for a
    // bounce.
    EXPECT_TRUE(app.hotkeys_sending.empty());
    app.focus = Focus::Positions;
    app.positions_table.selected = 0;
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Order refused: 500 shares is above max_order_quantity 100");
    // Lets a command that did slip through reach the mock before the test ends, so that the
    // Times(0) expectations can catch it.
    settle(app);
}

// confirm_live: on a live account every order waits for y; any other key
// drops it. A paper account is not asked.
TEST_F(AppTest, LiveOrdersWaitForTheTradersYes) {
    App app = connected();
    app.config.precautions.confirm_live = true;
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 2.0, std::nullopt}};
    quote_aapl(app);
    app.state.current_account = Account{"U7", std::nullopt, {}, {}, {}, false};
    const std::string question = "Send BUY 2 AAPL @ 150.16 on LIVE account U7? y/n";

    handle_key(app, ch(U'!'));
    EXPECT_EQ(app.status, question);
    handle_key(app, ch('q'));  // answers no; does not quit
    EXPECT_EQ(app.status, "Not sent");
    EXPECT_TRUE(app.hotkeys_sending.empty());

    EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("BUY"), std::string_view("LIMIT"),
                                      2.0, std::optional<double>(150.16), std::optional<double>(), std::string_view("DAY"),
                                      std::optional<std::string_view>(), std::optional<std::string_view>()))
        .WillOnce(Return(BrokerResult<std::string>("Order 9 submitted")));
    handle_key(app, ch(U'!'));
    EXPECT_EQ(app.status, question);
    handle_key(app, ch('y'));
    EXPECT_EQ(app.hotkeys_sending.size(), 1u) << "a second press is still a bounce";
    settle(app);
    EXPECT_EQ(app.status, "Buy AAPL ×2 @ 150.16 → Order 9 submitted");

    // The order entry asks in its own message line too.
    handle_key(app, ch('s'));
    app.order_entry.quantity = "3";
    app.order_entry.order_type = OrderKind::Market;
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.order_entry.message, "Send SELL 3 AAPL @ market on LIVE account U7? y/n");
    handle_key(app, key(KeyCode::Esc));
    EXPECT_EQ(app.order_entry.message, "Not sent");
    EXPECT_EQ(app.mode, Mode::OrderEntry) << "the answer does not close the dialog";
    // A bracket's question names its exits.
    OrderTicket bracket = *entry_ticket(app.state, {"AAPL", "3", "150.00", "", "BUY", "LIMIT", "DAY", "+1", "-0.5", ""});
    EXPECT_EQ(live_question(app, bracket), "Send BUY 3 AAPL @ 150.00 (target 151.00, stop loss 149.50) on LIVE account U7? y/n");

    // An answer after the account or the connection changed sends nothing.
    handle_key(app, key(KeyCode::Enter));
    ++app.session;
    handle_key(app, ch('y'));
    EXPECT_EQ(app.order_entry.message, "Not sent: the connection or account changed since the question");

    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    app.state.current_account->paper_money = true;
    EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _))
        .WillOnce(Return(BrokerResult<std::string>("Order 10 submitted")));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Sent: Order 10 submitted");
}

TEST_F(AppTest, AccountSwitcherGuardsLiveAccounts) {
    App app = connected();
    Account paper{"DU1", std::string("Paper"), {}, {}, {}, true};
    Account live{"U2", std::nullopt, {}, {}, {}, std::nullopt};
    app.state.accounts = {paper, live};
    app.state.current_account = paper;
    handle_key(app, ch('a'));
    ASSERT_EQ(app.mode, Mode::AccountSwitch);
    EXPECT_EQ(app.account_cursor, 0u);
    handle_key(app, key(KeyCode::Up));
    EXPECT_EQ(app.account_cursor, 1u);
    EXPECT_CALL(*broker_, switch_account(_)).Times(0);
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Blocked: U2 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(app.mode, Mode::AccountSwitch);

    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    Account other{"DU3", std::nullopt, {}, {}, {}, true};
    app.state.accounts.push_back(other);
    app.orders_seen["x"] = order("", "x", "AAPL", "NEW", "");
    handle_key(app, ch('j'));
    EXPECT_CALL(*broker_, switch_account(std::string_view("DU3"))).WillOnce(Return(BrokerResult<void>()));
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Switching to DU3…");
    EXPECT_EQ(app.mode, Mode::Normal);
    settle(app);
    EXPECT_EQ(app.status, "Switching to DU3");
    // The old account's orders stay until the broker confirms the switch;
    // then they go, and the new account's orders are the table.
    EXPECT_TRUE(app.orders_seen.count("x"));
    events_.send(broker_event::AccountSwitched{"DU3"});
    events_.send(broker_event::Orders{"DU3", {order("", "y", "MSFT", "NEW", "")}});
    tick(app);
    EXPECT_EQ(app.state.current_account_id(), "DU3");
    EXPECT_EQ(app.status, "Switched to DU3") << "the switch under way gives way to its result";
    EXPECT_FALSE(app.orders_seen.count("x"));
    EXPECT_TRUE(app.orders_seen.count("y"));

    // A refused switch leaves the account as it was.
    EXPECT_CALL(*broker_, switch_account(std::string_view("DU1")))
        .WillOnce(Return(BrokerResult<void>(std::unexpected(BrokerError::http("Account switch refused: HTTP 403 no")))));
    handle_key(app, ch('a'));
    app.account_cursor = 0;
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    tick(app);
    EXPECT_EQ(app.status, "Switch error: Account switch refused: HTTP 403 no");
    EXPECT_EQ(app.state.current_account_id(), "DU3");
    EXPECT_TRUE(app.orders_seen.count("y"));
}

// A broker whose positions and orders come only over its stream.
class StreamListsBroker : public MockBroker {
public:
    bool serves_lists() const override { return false; }
};

// A broker whose cancel waits for the gateway's word on it.
class ConfirmingBroker : public MockBroker {
public:
    // With true, the text the broker returns becomes the status as it stands, in place of the
    // fixed Cancelling text.
    bool confirms_cancels() const override { return true; }
};

TEST_F(AppTest, RefreshKeepsWhatTheStreamGave) {
    auto broker = std::make_shared<NiceMock<StreamListsBroker>>();
    App app = connected();
    app.broker = broker;
    events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
    events_.send(broker_event::Orders{"", {order("", "3", "AAPL", "NEW", "2024-01-01T00:00:00Z")}});
    tick(app);
    EXPECT_CALL(*broker, get_positions()).Times(0);
    EXPECT_CALL(*broker, get_orders()).Times(0);
    // The history is still requested, so a refresh has something to do even for a broker that
    // serves no lists.
    EXPECT_CALL(*broker, request_order_history(_, _)).WillOnce(Return(BrokerResult<void>()));
    handle_key(app, ch('r'));
    settle(app);
    tick(app);
    EXPECT_EQ(app.status, "Refreshed");
    ASSERT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.state.positions[0].symbol, "AAPL");
    EXPECT_TRUE(app.orders_seen.count("3"));
}

TEST_F(AppTest, ACancelThatWaitsForTheBrokerSaysHowItEnded) {
    auto broker = std::make_shared<NiceMock<ConfirmingBroker>>();
    App app = connected();
    app.broker = broker;
    events_.send(broker_event::Orders{"", {order("", "5", "AAPL", "NEW", "2024-05-01T10:00:00Z")}});
    tick(app);
    app.focus = Focus::Orders;
    app.orders_table.selected = 0;
    struct Case {
        BrokerResult<std::string> answer;
        std::string status;
    };
    const Case cases[] = {
        {"Order 5 cancelled", "Order 5 cancelled"},
        {"Cancel of 5 sent, not confirmed yet", "Cancel of 5 sent, not confirmed yet"},
        {std::unexpected(BrokerError::config("Cancel refused: 10147 OrderId 5 that needs to be cancelled is not found.")),
         "Cancel refused: 10147 OrderId 5 that needs to be cancelled is not found."},
    };
    for (const Case& c : cases) {
        EXPECT_CALL(*broker, cancel_order(_, std::string_view("5"))).WillOnce(Return(c.answer));
        handle_key(app, ch('x'));
        settle(app);
        EXPECT_EQ(app.status, c.status);
    }
}

// What the trader types is what is sent: an emptied prefilled price stays
// empty, and the digits typed after it are the price.
TEST_F(AppTest, AnEditedPriceIsNeverRefilledFromTheQuote) {
    App app = connected();
    quote_aapl(app);
    handle_key(app, ch('b'));
    ASSERT_EQ(app.order_entry.price, "150.16");
    handle_key(app, ch('2'));
    handle_key(app, key(KeyCode::Tab));
    ASSERT_EQ(app.order_entry.field, EntryField::Price);
    for (int i = 0; i < 6; ++i) handle_key(app, key(KeyCode::Backspace));
    EXPECT_EQ(app.order_entry.price, "");
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.order_entry.message, "Enter valid price");
    for (char32_t c : {U'1', U'0', U'0'}) handle_key(app, ch(c));
    EXPECT_EQ(app.order_entry.price, "100");
    EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("BUY"), std::string_view("LIMIT"),
                                      2.0, std::optional<double>(100.0), std::optional<double>(),
                                      std::string_view("DAY"), std::optional<std::string_view>(),
                                      std::optional<std::string_view>()))
        .WillOnce(Return(BrokerResult<std::string>("Order 8 submitted")));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Sent: Order 8 submitted");

    // A typed price stays through a change of symbol, emptied or not.
    handle_key(app, key(KeyCode::Tab, true));
    handle_key(app, key(KeyCode::Tab, true));
    ASSERT_EQ(app.order_entry.field, EntryField::Symbol);
    handle_key(app, key(KeyCode::Backspace));
    handle_key(app, ch('L'));
    EXPECT_EQ(app.order_entry.price, "100");
    app.order_entry.price.clear();
    handle_key(app, key(KeyCode::Tab));
    EXPECT_EQ(app.order_entry.price, "");
    settle(app);  // the quote subscription of the Tab
}

// A price field still empty because the quote was late is not the trader's
// edit: a Backspace there deletes nothing, and the quote fills it once in.
TEST_F(AppTest, BackspaceOnAnEmptyPriceLeavesItToTheQuote) {
    App app = connected();
    app.active_symbol = "AAPL";
    handle_key(app, ch('b'));
    handle_key(app, key(KeyCode::Tab));
    ASSERT_EQ(app.order_entry.field, EntryField::Price);
    handle_key(app, key(KeyCode::Backspace));
    EXPECT_EQ(app.order_entry.price, "");
    // The quote fills it as soon as it comes, with no key pressed.
    quote_aapl(app);
    EXPECT_EQ(app.order_entry.price, "150.16");
    settle(app);
}

// ---- commands on the worker ---------------------------------------------------

// A broker answer held back until the test opens the gate.
template <typename T>
auto held(std::shared_ptr<Gate> gate, T answer) {
    // Ignores its arguments, so it fits mocked methods of different shapes. The lambda runs on the
    // worker's thread and therefore owns what it needs: a share of the gate and a copy of the
    // answer. In the tests await_caller waits until the worker has arrived, and open lets it go
    // on.
    return [gate, answer](auto&&...) {
        gate->wait();
        return answer;
    };
}

bool screen_shows(App& app, std::string_view text) {
    // Draws one frame of 120 by 30 cells and searches it row by row; text cut at an edge or spread
    // over two rows is not found.
    ui::Buffer buf(ui::Rect{0, 0, 120, 30});
    draw(buf, app);
    const auto lines = ui::to_lines(buf);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

TEST_F(AppTest, EventsAreAppliedAndDrawnWhileACommandWaits) {
    App app = connected();
    events_.send(broker_event::Orders{"", {order("C1", "1", "AAPL", "NEW", "2024-05-01T10:00:00Z")}});
    tick(app);
    app.focus = Focus::Orders;
    auto gate = std::make_shared<Gate>();
    EXPECT_CALL(*broker_, cancel_order(_, std::string_view("C1")))
        .WillOnce(Invoke(held(gate, BrokerResult<std::string>("ok"))));
    handle_key(app, ch('x'));
    // Waits until the worker is inside the broker call, so that what follows happens while the
    // command is really held.
    gate->await_caller();
    EXPECT_EQ(app.status, "Cancelling C1…");

    events_.send(broker_event::Positions{"", {position("MSFT", 4)}});
    tick(app);
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_TRUE(screen_shows(app, "MSFT"));
    EXPECT_TRUE(screen_shows(app, "Cancelling C1…"));
    // A short wait is enough, since the cancel cannot be answered before the gate opens.
    EXPECT_FALSE(wait_for_commands(app, std::chrono::milliseconds(20))) << "the cancel is still held";
    EXPECT_EQ(app.status, "Cancelling C1…");

    gate->open();
    settle(app);
    EXPECT_EQ(app.status, "Cancelling C1");
    // The trailing blank tells the final text from the one before, where an ellipsis follows C1.
    EXPECT_TRUE(screen_shows(app, "Cancelling C1 "));
}

TEST_F(AppTest, ASecondEnterWhileTheOrderIsUnderWaySendsNothing) {
    App app = connected();
    open_order_entry(app, OrderSide::Buy);
    settle(app);
    app.order_entry.symbol = "AAPL";
    app.order_entry.quantity = "3";
    app.order_entry.price = "1.5";
    auto gate = std::make_shared<Gate>();
    EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("BUY"), _, 3.0, _, _, _, _, _))
        .WillOnce(Invoke(held(gate, BrokerResult<std::string>("Order 7 submitted"))))
        .WillOnce(Return(BrokerResult<std::string>(std::unexpected(BrokerError::http("500")))));
    handle_key(app, key(KeyCode::Enter));
    gate->await_caller();
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.order_entry.message, "Sending BUY 3 AAPL…");
    EXPECT_EQ(app.status, "Sending BUY 3 AAPL…");
    EXPECT_EQ(app.commands_in_flight, 1u);

    gate->open();
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Sent: Order 7 submitted");
    // Answered, Enter with nothing changed sends nothing: one more Enter is
    // not a second order.
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.order_entry.message, "Already sent — change a field to send another");
    EXPECT_EQ(app.commands_in_flight, 0u);
    // A field changed, it sends again.
    app.order_entry.price = "1.6";
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Error: 500");
    EXPECT_EQ(app.status, "Error: 500");
}

TEST_F(AppTest, CommandsRunAndAnswerInTheOrderGiven) {
    App app = connected();
    events_.send(broker_event::Orders{"", {order("C1", "1", "AAPL", "NEW", "2024-05-01T10:00:00Z")}});
    events_.send(broker_event::Positions{"", {position("MSFT", 4)}});
    tick(app);
    app.focus = Focus::Orders;
    auto gate = std::make_shared<Gate>();
    {
        InSequence in_order;
        EXPECT_CALL(*broker_, cancel_order(_, _)).WillOnce(Invoke(held(gate, BrokerResult<std::string>("ok"))));
        EXPECT_CALL(*broker_, close_position(_, std::string_view("MSFT")))
            .WillOnce(Return(BrokerResult<std::string>(std::unexpected(BrokerError::http("409")))));
        EXPECT_CALL(*broker_, get_positions()).WillOnce(Return(std::vector<Position>{}));
        EXPECT_CALL(*broker_, get_orders()).WillOnce(Return(std::vector<Order>{}));
    }
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Cancelling C1…");
    handle_key(app, key(KeyCode::Tab));
    handle_key(app, ch('x'));
    EXPECT_EQ(app.status, "Closing MSFT…");
    handle_key(app, ch('r'));
    EXPECT_EQ(app.status, "Refreshing…");
    gate->open();
    std::vector<std::string> answered;
    while (app.commands_in_flight > 0) {
        std::optional<CommandOutcome> outcome = app.commands.take_for(std::chrono::seconds(30));
        ASSERT_TRUE(outcome) << "a command never answered";
        // The positions' quotes were asked for at connect, without a word.
        if (!outcome->status.empty()) answered.push_back(outcome->status);
        apply_command_outcome(app, std::move(*outcome));
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"Cancelling C1", "Close error: 409", "Refreshed"}));
    EXPECT_EQ(app.status, "Refreshed");
    EXPECT_TRUE(app.state.positions.empty()) << "the refresh's answer is applied";
}

// A refresh answered after its session ended shows its text and changes nothing.
TEST_F(AppTest, AnAnswerFromAnEndedSessionOnlyReports) {
    Account paper{"DU1", std::string("Paper"), {}, {}, {}, true};
    // The session ends while the refresh is held in the broker. Asking for another account counts
    // as an end at once, before the broker confirms it. In that case the switch's own answer comes
    // after the refresh, so its text is the one left.
    struct Case {
        const char* name;
        std::function<void(App&)> end_session;
        const char* status;
    } cases[] = {
        // The answer of the ended connection only reaches the debug log.
        {"disconnect", [](App& app) { handle_key(app, ch('d')); }, "Disconnected"},
        {"account switch",
         [](App& app) {
             handle_key(app, ch('a'));
             handle_key(app, key(KeyCode::Enter));
         },
         "Switching to DU1"},
    };
    ON_CALL(*broker_, switch_account(_)).WillByDefault(Return(BrokerResult<void>()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = connected();
        app.state.accounts = {paper};
        app.state.current_account = paper;
        auto gate = std::make_shared<Gate>();
        EXPECT_CALL(*broker_, get_positions())
            .WillOnce(Invoke(held(gate, BrokerResult<std::vector<Position>>(std::vector{position("AAPL", 1)}))));
        // The worker finishes the refresh it has begun, so the orders are still fetched after the
        // session has ended; it is their use that must be refused.
        EXPECT_CALL(*broker_, get_orders())
            .WillOnce(Return(std::vector<Order>{order("", "3", "AAPL", "NEW", "2024-01-01T00:00:00Z")}));
        handle_key(app, ch('r'));
        gate->await_caller();
        c.end_session(app);
        gate->open();
        settle(app);
        EXPECT_EQ(app.status, c.status);
        EXPECT_TRUE(app.state.positions.empty());
        EXPECT_TRUE(app.orders_seen.empty());
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    }
}

// ---- the orders table between frames ---------------------------------------------

Order filled(std::string id, std::string instrument, std::string side, std::string effect, double price,
             std::string time) {
    // The id serves as both chain id and order id. The fill is complete, 5 of 5, and its one leg
    // says whether it opens or closes a position.
    Order o = order(id, id, std::move(instrument), "FILLED", std::move(time));
    o.side = std::move(side);
    o.quantity = 5;
    o.filled_quantity = 5;
    o.average_price = price;
    o.legs = std::vector<OrderLeg>{OrderLeg{.position_effect = std::move(effect)}};
    return o;
}

// The sorted list and realised P&L are kept from frame to frame: every way
// the orders change must show on the very next frame.
TEST_F(AppTest, TheNextFrameShowsEveryChangeOfTheOrders) {
    App app = connected();
    const Account du1{"DU1", std::string("DU1"), {}, {}, {}, true};
    const Account du2{"DU2", std::string("DU2"), {}, {}, {}, true};
    app.state.accounts = {du1, du2};
    app.state.current_account = du1;
    const Order opened = filled("o1", "AAPL", "BUY", "OPENING", 10, "2024-05-01T10:00:00Z");
    Order working = order("w1", "w1", "MSFT", "WORKING", "2024-05-01T10:30:00Z");
    // Five shares bought at 10 and sold at 12 make the +10.00 of the steps below; with the sale at
    // 11 they make +5.00.
    Order closed = filled("c1", "AAPL", "SELL", "CLOSING", 12, "2024-05-01T11:00:00Z");
    const auto orders = [&](std::string account, std::vector<Order> list) {
        events_.send(broker_event::Orders{std::move(account), std::move(list)});
        tick(app);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> shown;
        std::vector<std::string> gone;
    };
    // The steps build on each other: each starts from the orders and the account the ones before
    // left. The next frame must show the texts in shown and none of those in gone.
    const Step steps[] = {
        {"an opening fill and a working order arrive", [&] { orders("DU1", {opened, working}); },
         {"Orders (2)", "AAPL", "MSFT", "WORKING"}, {}},
        {"a closing fill arrives", [&] { orders("DU1", {opened, working, closed}); }, {"Orders (3)", "+10.00"}, {}},
        {"the closing fill's price changes",
         [&] {
             // One price changes while the number of orders stays at three; a kept result that
             // went by the number alone would still say +10.00.
             closed.average_price = 11;
             orders("DU1", {opened, working, closed});
         },
         {"+5.00"}, {"+10.00"}},
        {"the working order is cancelled",
         [&] {
             working.status = "CANCELLED";
             orders("DU1", {opened, working, closed});
         },
         {"CANCELLED"}, {"WORKING"}},
        {"the trader switches account",
         [&] {
             EXPECT_CALL(*broker_, switch_account(std::string_view("DU2"))).WillOnce(Return(BrokerResult<void>()));
             handle_key(app, ch('a'));
             handle_key(app, ch('j'));
             handle_key(app, key(KeyCode::Enter));
             settle(app);
         },
         {"Switching to DU2", "MSFT"}, {}},
        {"the broker confirms the switch",
         [&] {
             // The confirmation alone empties the table: neither the old account's orders nor its
             // P&L may last until the new orders come.
             events_.send(broker_event::AccountSwitched{"DU2"});
             tick(app);
         },
         {"Orders (0)"}, {"MSFT", "+5.00"}},
        {"the new account's orders arrive",
         [&] { orders("DU2", {order("t1", "t1", "TSLA", "NEW", "2024-05-02T09:00:00Z")}); },
         {"Orders (1)", "TSLA"}, {"MSFT"}},
        {"a refresh fetches one more",
         [&] {
             EXPECT_CALL(*broker_, get_positions()).WillOnce(Return(std::vector<Position>{}));
             EXPECT_CALL(*broker_, get_orders())
                 .WillOnce(Return(std::vector<Order>{order("t1", "t1", "TSLA", "NEW", "2024-05-02T09:00:00Z"),
                                                     order("n1", "n1", "NVDA", "NEW", "2024-05-02T09:30:00Z")}));
             handle_key(app, ch('r'));
             settle(app);
         },
         {"Orders (2)", "NVDA", "TSLA"}, {}},
        {"the trader disconnects", [&] { handle_key(app, ch('d')); }, {"Orders (0)"}, {"NVDA", "TSLA"}},
    };
    for (const Step& step : steps) {
        // Draws a frame before the change, so that whatever is kept between frames holds the old
        // state; otherwise the step would prove nothing about stale results.
        ASSERT_TRUE(screen_shows(app, "Orders (")) << "a frame before: " << step.name;
        step.change();
        for (const std::string& text : step.shown) EXPECT_TRUE(screen_shows(app, text)) << step.name << ": " << text;
        for (const std::string& text : step.gone) EXPECT_FALSE(screen_shows(app, text)) << step.name << ": " << text;
    }
}

TEST(OrdersSeen, CountsEveryChangeAndOnlyChanges) {
    OrdersSeen seen;
    const Order a = order("a", "a", "AAPL", "NEW", "T1");
    Order b = order("b", "b", "MSFT", "NEW", "T2");
    struct Step {
        const char* name;
        std::function<void()> change;
        bool changes;
    };
    // Storing an equal order must not count as a change. A write through the reference from []
    // must, although the set is not called again when the field is assigned.
    const Step steps[] = {
        {"a new order", [&] { seen.insert_or_assign("a", a); }, true},
        {"the same order again", [&] { seen.insert_or_assign("a", a); }, false},
        {"another order", [&] { seen.insert_or_assign("b", b); }, true},
        {"an order that changed", [&] { b.status = "FILLED"; seen.insert_or_assign("b", b); }, true},
        {"a reference to write through", [&] { seen["a"].status = "FILLED"; }, true},
        {"clearing", [&] { seen.clear(); }, true},
    };
    for (const Step& step : steps) {
        const std::uint64_t before = seen.revision();
        step.change();
        EXPECT_EQ(seen.revision() != before, step.changes) << step.name;
    }
}

// Another set of orders put in place, whatever its own count of changes,
// is never mistaken for the one the list was drawn from.
TEST(OrdersSeen, ReplacingTheWholeSetRedrawsTheList) {
    App app{Config{}};
    OrdersSeen other;
    app.orders_seen.insert_or_assign("a", order("a", "a", "AAPL", "NEW", "T1"));
    other.insert_or_assign("b", order("b", "b", "MSFT", "NEW", "T1"));
    // Each set has had one insertion, so their counts are equal: going by the number alone would
    // take the new set for the old one.
    ASSERT_EQ(app.orders_seen.revision(), other.revision());
    ASSERT_EQ(visible_orders(app).front()->instrument, "AAPL");

    app.orders_seen = other;
    ASSERT_EQ(visible_orders(app).size(), 1u);
    EXPECT_EQ(visible_orders(app).front()->instrument, "MSFT");

    OrdersSeen taken = std::move(app.orders_seen);
    EXPECT_TRUE(visible_orders(app).empty()) << "what was moved away is gone from the table";
    app.orders_seen = std::move(taken);
    EXPECT_EQ(visible_orders(app).front()->instrument, "MSFT");
}

TEST(HistoryWindow, StartsAtNewYorkMidnight) {
    // The gap between the two times is the time since midnight in New York: 39600000 ms, or eleven
    // hours, in the first case, and 79200000 ms, or 22 hours, in the second.
    struct Case {
        std::int64_t now_ms;
        std::int64_t from_ms;
    } cases[] = {
        // 2024-07-01T15:00:00Z is 11:00 EDT; midnight EDT is 04:00Z.
        {1719846000000, 1719806400000},
        // 2024-01-15T03:00:00Z is 22:00 EST on the 14th; midnight EST of the 14th is 05:00Z on the 14th.
        {1705287600000, 1705208400000},
    };
    for (const Case& c : cases) {
        const auto [from, to] = history_window_at(c.now_ms);
        EXPECT_EQ(from, c.from_ms) << c.now_ms;
        EXPECT_EQ(to, c.now_ms);
    }
}

TEST_F(AppTest, TheOrdersLoadedAtConnectAreJournalledAtOnce) {
    auto broker = broker_;
    set_connector(BrokerType::Dxtrade, [broker](const Config&) -> ConnectOutcome {
        Connection c;
        Account account;
        account.id = "DU1";
        c.state.accounts = {account};
        c.state.current_account = account;
        c.state.orders = {order("C1", "1", "IBM", "NEW", "t1"), order("", "2", "AAPL", "FILLED", "t2")};
        c.broker = broker;
        // The sending half is destroyed at once, so the stream ends without bringing an Orders
        // event.
        c.start_events = [] { return BrokerResult<EventReceiver>(make_event_channel().second); };
        return c;
    });
    App app(Config{});
    handle_key(app, ch('c'));
    tick_until_settled(app);
    ASSERT_TRUE(app.order_journal);
    // No Orders event came: the rows are the snapshot's, under the account on screen.
    ASSERT_TRUE(app.order_journal->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_EQ(app.order_journal->outcome(), JournalOutcome{});

    // Opened after the journal has stopped, so the rows are written before they are read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_ / ".local/share/kestrel/orders.db").c_str(), &db), SQLITE_OK);
    std::vector<std::string> rows;
    // Each row comes back as one string. In SQL, joining with NULL gives NULL, so a missing column
    // shows up as the text NULL in the comparison.
    sqlite3_exec(
        db, "SELECT account_id || ' ' || order_id || ' ' || status FROM orders ORDER BY id",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(rows, (std::vector<std::string>{"DU1 1 NEW", "DU1 2 FILLED"}));
}

// What keeps the quiet-feed warning away: data, and keep-alive traffic the
// connector passes on as an alive idle tick; its own read time-outs do not.
TEST_F(AppTest, DataAndKeepAliveTrafficAreLifeReadTimeOutsAreNot) {
    struct Case {
        const char* name;
        BrokerEvent event;
        bool life;
    };
    const Case cases[] = {
        {"read time-out", broker_event::Idle{}, false},
        {"ping or keep-alive text", broker_event::Idle{.alive = true}, true},
        {"TWS position poll answer", broker_event::Positions{"", {position("AAPL", 5)}}, true},
        {"quote", broker_event::PriceUpdate{PriceQuote{.symbol = "AAPL", .last = 1}}, true},
    };
    App app = connected();
    app.config.tui.auto_reconnect = false;
    for (const Case& c : cases) {
        const auto before = std::chrono::steady_clock::now() - kQuietAfter - std::chrono::seconds(5);
        app.last_data_at = before;
        events_.send(c.event);
        tick(app);
        EXPECT_EQ(app.last_data_at != before, c.life) << c.name;
        EXPECT_EQ(!app.quiet_seconds, c.life) << c.name;
    }
}

// The real DXtrade stream against kestrel-sim, each of its events passed
// through the loop on its own: pings on an otherwise quiet stream move
// last_data_at; once the stream is silent (pings included) only read
// time-outs come, and they leave it alone.
TEST_F(AppTest, PingsOnAQuietDxtradeStreamAreLifeASilentStreamIsNot) {
    using namespace std::chrono_literals;
    auto sim = kestrel::testing::SimProcess::start_dxtrade();
    ASSERT_TRUE(sim) << "kestrel-sim did not start";
    const std::string base = fmt::format("http://127.0.0.1:{}", sim->port());
    const dxtrade::HttpAgent agent;
    dxtrade::CookieMap cookies;
    ASSERT_TRUE(dxtrade::fetch_csrf_token(agent, base, cookies));
    ASSERT_TRUE(dxtrade::login(agent, base, "demo", "demo", cookies));
    const auto control = [&](const std::string& path, const nlohmann::json& body) {
        kestrel::testing::sim_control(agent, base, "POST", path, body);
    };
    control("/_sim/stream", {{"quiet", true}, {"ping_ms", 100}});
    auto opened = dxtrade::open_stream(base, dxtrade::cookie_header(cookies), {12s, 100ms});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto stream = dxtrade::start_stream(std::move(opened->connection), {200ms, 30s});
    ASSERT_TRUE(stream);

    App app = connected();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + 15s;
    enum class Kind { Data, Alive, TimeOut };
    struct Passed {
        Kind kind;
        bool moved;  // last_data_at
    };
    const auto next = [&]() -> std::optional<Passed> {
        while (Clock::now() < deadline) {
            std::optional<BrokerEvent> event = stream->recv_for(100ms);
            if (!event) continue;
            const auto* idle = std::get_if<broker_event::Idle>(&*event);
            const Kind kind = !idle ? Kind::Data : idle->alive ? Kind::Alive : Kind::TimeOut;
            app.last_data_at = Clock::time_point{};
            events_.send(std::move(*event));
            tick(app);
            return Passed{kind, app.last_data_at != Clock::time_point{}};
        }
        return std::nullopt;
    };

    for (int pings = 0; pings < 3;) {
        const std::optional<Passed> passed = next();
        ASSERT_TRUE(passed) << "no ping came through as life";
        EXPECT_EQ(passed->moved, passed->kind != Kind::TimeOut);
        if (passed->kind == Kind::Alive) ++pings;
    }

    // The fault strikes at the next text the platform sends: a settings change makes one.
    control("/_sim/stream", {{"quiet", false}});
    control("/_sim/fault", {{"kind", "silent"}, {"after", 0}});
    control("/_sim/settings", {{"user", "demo"}, {"settings", {{"k", "v"}}}});
    // What was on its way may still come; then three time-outs in a row.
    for (int time_outs = 0; time_outs < 3;) {
        const std::optional<Passed> passed = next();
        ASSERT_TRUE(passed) << "the silent stream never went quiet";
        EXPECT_EQ(passed->moved, passed->kind != Kind::TimeOut);
        time_outs = passed->kind == Kind::TimeOut ? time_outs + 1 : 0;
    }
}

// ---- modify, protective stop, cancel-all and flatten ------------------------------

Order working(std::string id, std::string side, std::string type, double qty, std::optional<double> limit,
              std::optional<double> stop = std::nullopt) {
    Order o = order(id, id, "AAPL", "WORKING", "2024-05-01T13:45:0" + id.substr(id.size() - 1) + ".000Z");
    o.side = std::move(side);
    o.order_type = std::move(type);
    o.quantity = qty;
    o.limit_price = limit;
    o.stop_price = stop;
    o.time_in_force = "DAY";
    return o;
}

BrokerResult<std::string> said(std::string text) { return BrokerResult<std::string>(std::move(text)); }
BrokerResult<std::string> refused(std::string text) { return std::unexpected(BrokerError::config(std::move(text))); }

void type_keys(App& app, std::u32string_view text) {
    for (char32_t c : text) handle_key(app, ch(c));
}

// A connector that sends one order a list (TWS) may send several between
// two passes of the loop: every one of them reaches the table and the journal.
TEST_F(AppTest, EveryOrderListOfABurstReachesTheTable) {
    App app = connected();
    app.state.current_account = Account{"DU1", std::nullopt, {}, {}, {}, true};
    for (const char* id : {"1", "2", "3"}) {
        Order o = working(id, "BUY", "LIMIT", 1, 100);
        o.status = "CANCELLED";
        events_.send(broker_event::Orders{"DU1", {o}});
    }
    tick(app);
    ASSERT_EQ(app.orders_seen.size(), 3u);
    for (const auto& [key, o] : app.orders_seen) EXPECT_EQ(o.status, "CANCELLED") << key;
}

// A platform that signs a sell's quantity (DXtrade: -7) still shows the
// shares it sells, so Enter does not read it as a typing error.
TEST_F(AppTest, ModifyShowsASellsQuantityAsTheSharesItSells) {
    App app = connected();
    ON_CALL(*broker_, modifies_in_place()).WillByDefault(Return(true));
    app.orders_seen.insert_or_assign("9", working("9", "SELL", "LIMIT", -7, 160.5));
    app.focus = Focus::Orders;
    app.orders_table.selected = 0;
    handle_key(app, ch('e'));
    ASSERT_EQ(app.mode, Mode::OrderEntry);
    EXPECT_EQ(app.order_entry.quantity, "7");
    EXPECT_CALL(*broker_, modify_order(std::string_view("9"),
                                       OrderChange{"AAPL", "SELL", "LIMIT", 7, 160.5, std::nullopt, "DAY"}))
        .WillOnce(Return(BrokerResult<std::string>("Modified 9")));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(app.order_entry.message, "Modified 9");
}

// "e" fills the dialog from the order; symbol and side stay the order's; a
// broker that modifies in place gets the change as typed.
TEST_F(AppTest, ModifyEditsTheSelectedWorkingOrderInPlace) {
    App app = connected();
    ON_CALL(*broker_, modifies_in_place()).WillByDefault(Return(true));
    app.orders_seen.insert_or_assign("7", working("7", "BUY", "LIMIT", 10, 140.5));
    Order done = working("6", "BUY", "LIMIT", 5, 139);
    done.status = "FILLED";
    app.orders_seen.insert_or_assign("6", done);
    app.focus = Focus::Orders;

    app.orders_table.selected = 1;
    handle_key(app, ch('e'));
    EXPECT_EQ(app.status, "Order already FILLED");
    EXPECT_EQ(app.mode, Mode::Normal);

    app.orders_table.selected = 0;
    handle_key(app, ch('e'));
    ASSERT_EQ(app.mode, Mode::OrderEntry);
    const OrderEntryForm& f = app.order_entry;
    EXPECT_EQ(f.modifying, "7");
    EXPECT_EQ(f.symbol, "AAPL");
    EXPECT_EQ(f.quantity, "10");
    EXPECT_EQ(f.price, "140.5");
    EXPECT_EQ(f.field, EntryField::Price);

    // Tab and Shift+Tab pass over the symbol and the side.
    handle_key(app, key(KeyCode::Tab));
    EXPECT_EQ(f.field, EntryField::Type);
    handle_key(app, key(KeyCode::Tab));
    handle_key(app, key(KeyCode::Tab));
    EXPECT_EQ(f.field, EntryField::Quantity);
    handle_key(app, key(KeyCode::Tab, true));
    EXPECT_EQ(f.field, EntryField::Tif);
    handle_key(app, ch(' '));
    EXPECT_EQ(f.time_in_force, TimeInForce::Gtc);
    for (int i = 0; i < 2; ++i) handle_key(app, key(KeyCode::Tab));
    ASSERT_EQ(f.field, EntryField::Price);
    for (int i = 0; i < 5; ++i) handle_key(app, key(KeyCode::Backspace));
    type_keys(app, U"141.25");
    EXPECT_EQ(f.price, "141.25") << "the quote never refills an emptied price here";

    EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
    EXPECT_CALL(*broker_, cancel_order(_, _)).Times(0);
    EXPECT_CALL(*broker_, modify_order(std::string_view("7"),
                                       OrderChange{"AAPL", "BUY", "LIMIT", 10, 141.25, std::nullopt, "GTC"}))
        .WillOnce(Return(said("Modified 7")))
        .WillOnce(Return(std::unexpected(BrokerError::refused("Modify refused: 103 Duplicate order id"))));
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(f.message, "Modifying 7…");
    handle_key(app, key(KeyCode::Enter));  // still under way: a bounce
    settle(app);
    EXPECT_EQ(f.message, "Modified 7");
    EXPECT_EQ(app.status, "Modified 7");
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    EXPECT_EQ(app.status, "Modify refused: 103 Duplicate order id") << "the gateway's word, as it stands";

    // The precautions see the new terms before anything is sent.
    app.config.precautions.max_order_quantity = 5;
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(f.message, "Order refused: 10 shares is above max_order_quantity 5");
    settle(app);
}

// Without a change in place the order is cancelled, and the new one goes
// only once the stream shows the old one cancelled; whatever else happens
// to the old order ends the replacement with nothing sent.
TEST_F(AppTest, ModifyElsewhereReplacesOnlyAfterTheCancelIsConfirmed) {
    struct Case {
        const char* name;
        std::optional<std::string> final_status;  // what the stream says of the old order; none: silence
        double filled;
        BrokerResult<std::string> cancel;
        std::optional<double> replacement_quantity;  // the new order's, when one goes
        std::string status;
    } cases[] = {
        {"confirmed", "CANCELLED", 0, said("{}"), 10, "Replaced 7 → 1042"},
        {"part filled first", "CANCELLED", 4, said("{}"), 6, "Replaced 7 → 1042 for 6 (4 filled before the cancel)"},
        {"filled during the cancel", "FILLED", 10, said("{}"), std::nullopt, "Order 7 filled before it could be modified"},
        {"rejected during the cancel", "REJECTED", 0, said("{}"), std::nullopt, "Order 7 REJECTED before it could be modified"},
        {"cancel refused", std::nullopt, 0, refused("Cancel rejected: HTTP 422 no"), std::nullopt,
         "Modify error: Cancel rejected: HTTP 422 no"},
        {"never confirmed", std::nullopt, 0, said("{}"), std::nullopt,
         "Cancel of 7 not confirmed — no replacement sent; check the orders table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = connected();
        ON_CALL(*broker_, modifies_in_place()).WillByDefault(Return(false));
        app.state.current_account = Account{"DU1", std::nullopt, {}, {}, {}, true};
        const Order old = working("7", "BUY", "LIMIT", 10, 140.5);
        app.state.orders = {old};
        update_orders_seen(app);
        app.focus = Focus::Orders;
        handle_key(app, ch('e'));
        handle_key(app, key(KeyCode::Backspace));
        handle_key(app, ch('9'));

        EXPECT_CALL(*broker_, modify_order(_, _)).Times(0);
        EXPECT_CALL(*broker_, cancel_order(std::string_view("DU1"), std::string_view("7"))).WillOnce(Return(c.cancel));
        EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
        handle_key(app, key(KeyCode::Enter));
        settle(app);
        for (int i = 0; i < 3; ++i) tick(app);
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
        if (!c.cancel) {
            EXPECT_EQ(app.status, c.status);
            EXPECT_FALSE(app.replacing);
            continue;
        }
        EXPECT_EQ(app.status, "Cancelling 7 to replace it") << "nothing placed before the stream's word";

        if (c.replacement_quantity) {
            EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("BUY"),
                                              std::string_view("LIMIT"), *c.replacement_quantity,
                                              std::optional<double>(140.9), std::optional<double>(),
                                              std::string_view("DAY"), _, _))
                .WillOnce(Return(said(R"({"orderId":1042,"orderChainId":1042})")));
        } else {
            EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
        }
        if (c.final_status) {
            Order ended = old;
            ended.status = *c.final_status;
            ended.filled_quantity = c.filled;
            events_.send(broker_event::Orders{"DU1", {ended}});
            tick(app);
            tick(app);  // a second pass must not place it again
            settle(app);
        } else {
            follow_replacement(app, std::chrono::steady_clock::now() + kReplaceConfirmWait + std::chrono::seconds(1));
        }
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.order_entry.message, c.status);
        EXPECT_FALSE(app.replacing);
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    }
}

// A working stop order of AAPL.
Order resting_stop(std::string id, std::string side, double quantity, double stop) {
    Order o = working(std::move(id), std::move(side), "STOP", quantity, 0);
    o.limit_price.reset();
    o.stop_price = stop;
    return o;
}

// A position that ends by a fill or a stop leaves no stop working on its
// closing side: it would open the other side. The other side's stops stay.
TEST_F(AppTest, APositionThatEndsTakesItsStopsAlong) {
    App app = connected();
    app.orphan_grace = std::chrono::milliseconds(0);
    const Order sell_stop = resting_stop("S1", "SELL", 100, 140.0);
    const Order buy_stop = resting_stop("B1", "BUY", 5, 160.0);
    events_.send(broker_event::Orders{"", {sell_stop, buy_stop}});
    events_.send(broker_event::Positions{"", {position("AAPL", 100)}});
    tick(app);
    EXPECT_CALL(*broker_, cancel_order(_, std::string_view("S1"))).WillOnce(Return(said("Order S1 cancelled")));
    events_.send(broker_event::Positions{"", {position("AAPL", 0)}});
    tick(app);
    tick(app);  // once
    settle(app);
    EXPECT_EQ(app.status, "Position AAPL closed — cancelled stop S1");
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
}

// The stop that closed the position may tell its fill just after the
// position's end: within the moment given, nothing is cancelled.
TEST_F(AppTest, TheStopThatClosedThePositionIsNotCancelled) {
    App app = connected();
    app.orphan_grace = std::chrono::milliseconds(200);
    const Order sell_stop = resting_stop("S1", "SELL", 100, 140.0);
    events_.send(broker_event::Orders{"", {sell_stop}});
    events_.send(broker_event::Positions{"", {position("AAPL", 100)}});
    tick(app);
    EXPECT_CALL(*broker_, cancel_order(_, _)).Times(0);
    events_.send(broker_event::Positions{"", {position("AAPL", 0)}});
    tick(app);
    Order filled = sell_stop;
    filled.status = "FILLED";
    filled.filled_quantity = 100.0;
    events_.send(broker_event::Orders{"", {filled}});
    tick(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    tick(app);
    settle(app);
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
}

// A position that ended while another account was on screen, or that a
// sale turned short, takes its stops along once its account is back and
// listed; nothing is judged from the moment before its lists come.
TEST_F(AppTest, APositionThatEndedWhileAwayTakesItsStopsAlongOnTheWayBack) {
    App app = connected();
    app.orphan_grace = std::chrono::milliseconds(0);
    app.state.accounts = {Account{"DU1", std::nullopt, {}, {}, {}, true}, Account{"DU2", std::nullopt, {}, {}, {}, true}};
    app.state.current_account = app.state.accounts[0];
    const Order stop = resting_stop("S1", "SELL", 2, 140.0);
    events_.send(broker_event::Orders{"DU1", {stop}});
    events_.send(broker_event::Positions{"DU1", {position("AAPL", 2)}});
    tick(app);
    EXPECT_CALL(*broker_, cancel_order(_, _)).Times(0);
    events_.send(broker_event::AccountSwitched{"DU2"});
    events_.send(broker_event::Positions{"DU2", {position("AAPL", 20)}});
    events_.send(broker_event::Orders{"DU2", {}});
    tick(app);
    // Back on DU1, sold down to a short of 1 meanwhile: before its lists come it is not judged.
    events_.send(broker_event::AccountSwitched{"DU1"});
    tick(app);
    events_.send(broker_event::Positions{"DU1", {position("AAPL", -1)}});
    tick(app);
    settle(app);
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    EXPECT_CALL(*broker_, cancel_order(_, std::string_view("S1"))).WillOnce(Return(said("Order S1 cancelled")));
    events_.send(broker_event::Orders{"DU1", {stop}});
    tick(app);
    tick(app);
    settle(app);
    EXPECT_EQ(app.status, "Position AAPL closed — cancelled stop S1");
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
}

// A replacement under way when the trader switches account sends no new
// order, even when the stream then shows the old one cancelled.
TEST_F(AppTest, AReplacementUnderWayStopsAtAnAccountSwitch) {
    App app = connected();
    ON_CALL(*broker_, modifies_in_place()).WillByDefault(Return(false));
    app.state.accounts = {Account{"DU1", std::nullopt, {}, {}, {}, true}, Account{"DU2", std::nullopt, {}, {}, {}, true}};
    app.state.current_account = app.state.accounts[0];
    const Order old = working("7", "BUY", "LIMIT", 10, 140.5);
    app.state.orders = {old};
    update_orders_seen(app);
    app.focus = Focus::Orders;
    handle_key(app, ch('e'));
    handle_key(app, key(KeyCode::Backspace));
    handle_key(app, ch('9'));
    EXPECT_CALL(*broker_, cancel_order(std::string_view("DU1"), std::string_view("7"))).WillOnce(Return(said("{}")));
    EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
    EXPECT_CALL(*broker_, switch_account(std::string_view("DU2"))).WillOnce(Return(BrokerResult<void>{}));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    ASSERT_TRUE(app.replacing);
    handle_key(app, key(KeyCode::Esc));
    handle_key(app, ch('a'));
    handle_key(app, ch('j'));
    handle_key(app, key(KeyCode::Enter));
    settle(app);
    Order cancelled = old;
    cancelled.status = "CANCELLED";
    events_.send(broker_event::Orders{"DU1", {cancelled}});
    for (int i = 0; i < 3; ++i) tick(app);
    settle(app);
    EXPECT_FALSE(app.replacing);
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
}

// A GTC stop for the whole position, the offset away from the last price on
// the losing side; the bid or ask stands in for a missing last.
TEST_F(AppTest, StopPositionProtectsTheWholePosition) {
    struct Case {
        double held;
        std::optional<double> last;
        std::string side;
        double stop;
        std::string status;
    } cases[] = {
        {300, 150.0, "SELL", 149.5, "Stop AAPL ×300 @ 149.50 → Order 5 submitted"},
        {-100, 150.0, "BUY", 150.5, "Stop AAPL ×100 @ 150.50 → Order 5 submitted"},
        {40, std::nullopt, "SELL", 149.62, "Stop AAPL ×40 @ 149.62 → Order 5 submitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        App app = connected();
        app.config.hotkeys = {HotkeyBinding{"Shift+S", "stop_position", std::nullopt, 0.5}};
        PriceQuote q;
        q.symbol = "AAPL";
        q.bid = 150.12;
        q.ask = 150.16;
        q.last = c.last;
        app.state.quotes["AAPL"] = q;
        app.active_symbol = "AAPL";
        app.state.positions = {position("AAPL", c.held)};
        EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view(c.side), std::string_view("STOP"),
                                          std::abs(c.held), std::optional<double>(), ::testing::Optional(::testing::DoubleNear(c.stop, 1e-9)),
                                          std::string_view("GTC"), _, _))
            .WillOnce(Return(said("Order 5 submitted")));
        handle_key(app, ch('S'));
        settle(app);
        EXPECT_EQ(app.status, c.status);
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    }
    App app = connected();
    app.config.hotkeys = {HotkeyBinding{"Shift+S", "stop_position", std::nullopt, 0.5}};
    quote_aapl(app);
    app.state.positions = {position("AAPL", 0)};
    EXPECT_CALL(*broker_, place_order(_, _, _, _, _, _, _, _, _)).Times(0);
    handle_key(app, ch('S'));
    EXPECT_EQ(app.status, "No open position in AAPL");

    // A second stop for the whole position would reverse it once both trigger.
    app.state.positions = {position("AAPL", 300)};
    app.orders_seen.insert_or_assign("9", working("9", "SELL", "STOP", 300, std::nullopt, 140));
    handle_key(app, ch('S'));
    EXPECT_EQ(app.status, "AAPL is already protected by stop 9");
}

// Every working order of the table is cancelled; only the broker's
// confirmation counts, and the first refusal is told.
// Ctrl+C quits as q does from every screen, an order in flight included;
// Ctrl+Z is the loop's; neither is ever c or z, and no dialog types a
// Ctrl+letter.
TEST_F(AppTest, CtrlCQuitsEverywhereAndCtrlLettersAreNoCommands) {
    const KeyEvent ctrl_c = KeyEvent::character(U'c', {.ctrl = true});
    const KeyEvent ctrl_z = KeyEvent::character(U'z', {.ctrl = true});
    for (Mode mode : {Mode::Normal, Mode::OrderEntry, Mode::AccountSwitch, Mode::Settings, Mode::SymbolSearch,
                      Mode::ShortLocate, Mode::Help}) {
        App app(Config{});
        app.mode = mode;
        app.order_question = App::OrderQuestion{"Send? y/n", [](App&) {}, "Not sent", 0};
        EXPECT_TRUE(handle_key(app, ctrl_c)) << static_cast<int>(mode);
        EXPECT_FALSE(handle_key(app, ctrl_z));
        EXPECT_EQ(app.mode, mode) << "Ctrl+Z changes nothing on the screen";
    }
    App idle(Config{});
    EXPECT_FALSE(handle_key(idle, KeyEvent::character(U'c', {.alt = true})));
    EXPECT_FALSE(idle.connecting) << "Alt+C is not c";

    App app = connected();
    quote_aapl(app);
    handle_key(app, ch('b'));
    ASSERT_EQ(app.mode, Mode::OrderEntry);
    handle_key(app, KeyEvent::character(U'a', {.ctrl = true}));
    EXPECT_EQ(app.order_entry.quantity, "");
    handle_key(app, KeyEvent::character(U'5'));
    EXPECT_EQ(app.order_entry.quantity, "5");
    handle_key(app, key(KeyCode::Enter));
    EXPECT_EQ(app.order_entry.message, "Sending BUY 5 AAPL…") << "an order in flight";
    EXPECT_TRUE(handle_key(app, ctrl_c)) << "quits as q does; the loop then waits for the answer";
    settle(app);
}

// With the market panel in the tables' place, x and e would act on a row
// the trader cannot see.
TEST_F(AppTest, KeysOnARowWaitForTheTablesBehindTheMarketPanel) {
    App app = connected();
    Position aapl;
    aapl.symbol = "AAPL";
    aapl.quantity = 10.0;
    app.state.positions = {aapl};
    app.market_panel = true;
    EXPECT_CALL(*broker_, close_position(_, _)).Times(0);
    EXPECT_CALL(*broker_, place_order).Times(0);
    for (std::uint16_t width : {80, 99}) {
        app.screen_width = width;
        for (char32_t k : {U'x', U'e'}) {
            app.status.clear();
            handle_key(app, ch(k));
            EXPECT_EQ(app.status, "Close the market panel (m) to act on a row") << width;
            EXPECT_EQ(app.mode, Mode::Normal);
        }
    }
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    app.screen_width = 120;  // the tables beside it
    app.status.clear();
    handle_key(app, ch('e'));
    EXPECT_NE(app.status, "Close the market panel (m) to act on a row");
}

TEST_F(AppTest, CancelAllReportsWhatWasConfirmed) {
    auto broker = std::make_shared<NiceMock<ConfirmingBroker>>();
    App app = connected();
    app.broker = broker;
    app.config.hotkeys = {HotkeyBinding{"Shift+K", "cancel_all", std::nullopt, std::nullopt}};
    handle_key(app, ch('K'));
    EXPECT_EQ(app.status, "No working orders");

    app.state.current_account = Account{"DU1", std::nullopt, {}, {}, {}, true};
    for (const char* id : {"1", "2", "3"}) app.orders_seen.insert_or_assign(id, working(id, "BUY", "LIMIT", 1, 100));
    Order filled = working("4", "BUY", "LIMIT", 1, 100);
    filled.status = "FILLED";
    app.orders_seen.insert_or_assign("4", filled);

    EXPECT_CALL(*broker, cancel_order(std::string_view("DU1"), _))
        .WillOnce(Return(said("Order 3 cancelled")))
        .WillOnce(Return(refused("Cancel refused: 10148 cannot be cancelled")))
        .WillOnce(Return(said("Cancel of 1 sent, not confirmed yet")))
        .WillOnce(Return(said("Order 3 cancelled")))
        .WillOnce(Return(said("Order 2 cancelled")))
        .WillOnce(Return(said("Order 1 cancelled")));
    handle_key(app, ch('K'));
    EXPECT_EQ(app.status, "Cancelling 3 orders…");
    handle_key(app, ch('K'));
    EXPECT_EQ(app.status, "Previous order of Shift+K still sending — key ignored");
    settle(app);
    EXPECT_EQ(app.status, "1 of 3 cancelled: Cancel refused: 10148 cannot be cancelled");
    handle_key(app, ch('K'));
    settle(app);
    EXPECT_EQ(app.status, "3 cancelled");

    // One order is one, not "1 orders".
    for (const char* id : {"1", "2"}) {
        Order done = working(id, "BUY", "LIMIT", 1, 100);
        done.status = "CANCELED";
        app.orders_seen.insert_or_assign(id, done);
    }
    EXPECT_CALL(*broker, cancel_order(_, std::string_view("3"))).WillOnce(Return(said("Order 3 cancelled")));
    handle_key(app, ch('K'));
    EXPECT_EQ(app.status, "Cancelling 1 order…");
    settle(app);
}

// Flatten asks first; no sends nothing, yes cancels the working orders and
// then closes each position: in one request where the broker can, else by
// a market order for what is held.
TEST_F(AppTest, FlattenAsksThenCancelsAndClosesAtMarket) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes);
        App app = connected();
        broker_->closes = closes;
        app.config.hotkeys = {HotkeyBinding{"Shift+F", "flatten_all", std::nullopt, std::nullopt}};
        app.config.precautions.max_order_quantity = 200;
        app.state.current_account = Account{"DU1", std::nullopt, {}, {}, {}, true};
        app.state.positions = {position("AAPL", 100), position("MSFT", -50), position("SPY", 0), position("NVDA", 500)};
        for (const char* id : {"1", "2"}) app.orders_seen.insert_or_assign(id, working(id, "SELL", "LIMIT", 1, 200));
        // What the broker holds after the cancels: a close that filled meanwhile
        // took 40 of MSFT.
        ON_CALL(*broker_, get_positions())
            .WillByDefault(Return(BrokerResult<std::vector<Position>>(
                std::vector<Position>{position("AAPL", 100), position("MSFT", -10), position("NVDA", 500)})));

        EXPECT_CALL(*broker_, cancel_order(_, _)).Times(0);
        handle_key(app, ch('F'));
        EXPECT_EQ(app.status, "Flatten 3 positions and cancel 2 orders? y/n");
        handle_key(app, ch('n'));
        EXPECT_EQ(app.status, "Nothing flattened");
        settle(app);
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());

        {
            InSequence in_order;
            EXPECT_CALL(*broker_, cancel_order(std::string_view("DU1"), std::string_view("2"))).WillOnce(Return(said("ok")));
            EXPECT_CALL(*broker_, cancel_order(std::string_view("DU1"), std::string_view("1"))).WillOnce(Return(said("ok")));
            if (closes) {
                EXPECT_CALL(*broker_, close_position(_, std::string_view("AAPL"))).WillOnce(Return(said("ok")));
                EXPECT_CALL(*broker_, close_position(_, std::string_view("MSFT"))).WillOnce(Return(said("ok")));
            } else {
                EXPECT_CALL(*broker_, place_order(std::string_view("AAPL"), std::string_view("SELL"),
                                                  std::string_view("MARKET"), 100.0, std::optional<double>(),
                                                  std::optional<double>(), std::string_view("DAY"), _, _))
                    .WillOnce(Return(said("Order 8 submitted")));
                EXPECT_CALL(*broker_, place_order(std::string_view("MSFT"), std::string_view("BUY"),
                                                  std::string_view("MARKET"), 10.0, _, _, _, _, _))
                    .WillOnce(Return(said("Order 9 submitted")));
            }
        }
        EXPECT_CALL(*broker_, close_position(_, std::string_view("NVDA"))).Times(0);
        EXPECT_CALL(*broker_, place_order(std::string_view("NVDA"), _, _, _, _, _, _, _, _)).Times(0);
        handle_key(app, ch('F'));
        handle_key(app, ch('y'));
        settle(app);
        EXPECT_EQ(app.status, "Flatten: 2 of 3 positions closing: Order refused: 500 shares is above "
                              "max_order_quantity 200; 2 orders cancelled");
        ::testing::Mock::VerifyAndClearExpectations(broker_.get());
    }
}

// Orders on the closing side that could not be cancelled may still fill:
// the market order takes only the rest, so the two never add up to more than
// is held. A position that turned meanwhile is not closed.
TEST_F(AppTest, FlattenLeavesToUncancelledOrdersWhatTheyMayClose) {
    auto broker = std::make_shared<NiceMock<ConfirmingBroker>>();
    App app = connected();
    app.broker = broker;
    broker->closes = false;
    app.config.hotkeys = {HotkeyBinding{"Shift+F", "flatten_all", std::nullopt, std::nullopt}};
    app.state.current_account = Account{"DU1", std::nullopt, {}, {}, {}, true};
    app.state.positions = {position("AAPL", 100), position("MSFT", -50)};
    app.orders_seen.insert_or_assign("2", working("2", "SELL", "LIMIT", 30, 200));  // AAPL's
    ON_CALL(*broker, get_positions())
        .WillByDefault(Return(BrokerResult<std::vector<Position>>(
            std::vector<Position>{position("AAPL", 100), position("MSFT", 20)})));
    EXPECT_CALL(*broker, cancel_order(_, std::string_view("2")))
        .WillOnce(Return(refused("Cancel refused: 10147 not found")));
    EXPECT_CALL(*broker, place_order(std::string_view("AAPL"), std::string_view("SELL"), std::string_view("MARKET"),
                                     70.0, _, _, _, _, _))
        .WillOnce(Return(said("Order 8 submitted")));
    EXPECT_CALL(*broker, place_order(std::string_view("MSFT"), _, _, _, _, _, _, _, _)).Times(0);
    handle_key(app, ch('F'));
    handle_key(app, ch('y'));
    settle(app);
    EXPECT_EQ(app.status, "Flatten: 1 of 2 positions closing: Close error: MSFT turned from -50 to 20: "
                          "not closed; 0 of 1 order cancelled: Cancel refused: 10147 not found");
}

// ---- reconnecting ---------------------------------------------------------------

// A connector whose every connect gives the next outcome of a script.
struct ScriptedConnects {
    std::mutex mutex;
    std::vector<std::function<ConnectOutcome(const Config&)>> outcomes;
    std::vector<Config> configs;  // what each try was given
};

Connector scripted(std::shared_ptr<ScriptedConnects> script) {
    return [script](const Config& config) -> ConnectOutcome {
        std::lock_guard lock(script->mutex);
        script->configs.push_back(config);
        auto next = script->outcomes.front();
        script->outcomes.erase(script->outcomes.begin());
        return next(config);
    };
}

// A connection to `broker` whose stream stays open while `keep` lives.
ConnectOutcome connection_with(BrokerHandle broker, TradingState state, std::shared_ptr<EventSender> keep) {
    return Connection{std::move(state), std::move(broker), [keep] {
                          auto [tx, rx] = make_event_channel();
                          *keep = std::move(tx);
                          return BrokerResult<EventReceiver>(std::move(rx));
                      }};
}

Account paper(std::string id) { return Account{std::move(id), std::nullopt, {}, {}, {}, true}; }

void run_until(App& app, const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
        tick(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The journal's statuses of one order, oldest first.
std::vector<std::string> journalled_statuses(const fs::path& home, const std::string& order_id) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open((home / ".local/share/kestrel/orders.db").c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT status FROM orders WHERE order_id = ?1 ORDER BY id", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, order_id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

TEST(ReconnectDelay, OneTwoFourEightSixteenThenThirty) {
    const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(reconnect_delay(n).count(), expected[n - 1]) << n;
}

TEST(ReconnectErrors, OnlyWhatTheTraderMustMendStopsTheTries) {
    struct Case {
        BrokerError error;
        bool stops;
    } cases[] = {
        {BrokerError::login("Login failed: {}"), true},
        {BrokerError::live_account_guard("U1", false), true},
        {BrokerError::config("Failed to load credentials: no entry — run the settings"), true},
        {BrokerError::http("HTTP 401 from https://x/api/auth/login: no"), true},
        {BrokerError::config("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): refused"), false},
        {BrokerError::http("Couldn't connect to server"), false},
        {BrokerError::http("HTTP 503 from https://x/api/auth/login: busy"), false},
        {BrokerError::websocket("closed"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(needs_the_trader(c.error), c.stops) << c.error.to_string();
}

// A stream that ends by itself: RECONNECTING with the countdown, the screen
// kept; the try goes back to the account on screen, the fresh snapshot
// replaces the old (a fill during the outage shows), each state reaches the
// journal once, and the active symbol's quotes come back.
// A whole snapshot (open orders and executions both came) of the account the
// line was lost on that neither lists a working order it knew nor reports it
// ended: the order ended unfilled, CANCELLED with what it had filled. The
// journal's orders of that account count as known too; another account's,
// or a snapshot short of a list, decide nothing.
TEST(FreshOrders, AWorkingOrderAWholeSnapshotDoesNotListEndedCancelled) {
    struct Case {
        const char* name;
        bool whole;
        const char* account_after;
        bool mended;
    };
    const Case cases[] = {
        {"whole, same account", true, "DU1", true},
        {"a list missing", false, "DU1", false},
        {"another account on screen", true, "DU2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app(Config{});
        app.state.accounts = {paper("DU1"), paper("DU2")};
        app.state.current_account = paper(c.account_after);
        Order shown = working("8", "BUY", "LIMIT", 3, 1.0);
        shown.account = "DU1";
        shown.filled_quantity = 1;
        Order journalled_only = working("9", "SELL", "LIMIT", 2, 3.0);
        journalled_only.account = "DU1";
        Order elsewhere = working("10", "BUY", "LIMIT", 1, 1.0);
        elsewhere.account = "DU2";
        Order listed = working("11", "BUY", "LIMIT", 5, 1.0);
        listed.account = "DU1";
        for (const Order& o : {shown, journalled_only, elsewhere, listed}) app.journalled.emplace(*order_key(o), o);
        app.orders_seen.insert_or_assign(*order_key(shown), shown);
        app.orders_seen.insert_or_assign(*order_key(listed), listed);
        app.state.orders = {listed};
        Reconnect r;
        r.account = "DU1";
        app.reconnect = std::move(r);

        take_fresh_orders(app, c.whole);
        std::map<std::string, Order> after;
        for (const Order& o : app.state.orders) after.emplace(*o.order_id, o);
        EXPECT_EQ(after.at("11").status, "WORKING") << "listed: still working";
        EXPECT_FALSE(after.contains("10"));
        if (!c.mended) {
            EXPECT_EQ(after.size(), 1u);
            continue;
        }
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after.at("8").status, "CANCELLED");
        EXPECT_TRUE(is_final(after.at("8")));
        EXPECT_EQ(after.at("8").filled_quantity, 1.0) << "what it had filled stays";
        EXPECT_EQ(after.at("8").remaining_quantity, 2.0);
        EXPECT_EQ(after.at("8").limit_price, 1.0);
        EXPECT_EQ(after.at("9").status, "CANCELLED");
        EXPECT_EQ(after.at("9").filled_quantity, 0.0);
    }
}

// The reconnect tells a lost cancel's outcome once the fresh snapshot shows
// the order's end; one still working stays unknown.
TEST(FreshOrders, TheReconnectSaysHowAnOrderWhoseCancelWasLostEnded) {
    struct Case {
        const char* status;
        const char* said;
    };
    const Case cases[] = {
        {"CANCELLED", " — Order 8 cancelled"},
        {"FILLED", " — Order 8 filled"},
        {"WORKING", " — 1 order outcome unknown: check the orders table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        App app(Config{});
        app.state.accounts = {paper("DU1")};
        app.state.current_account = paper("DU1");
        Order o = working("8", "BUY", "LIMIT", 3, 1.0);
        o.status = c.status;
        app.orders_seen.insert_or_assign(*order_key(o), o);
        Reconnect r;
        r.account = "DU1";
        r.unknown_outcomes = 1;
        r.unknown_orders = {*order_key(o)};
        const auto now = std::chrono::steady_clock::now();
        r.lost_at = now;
        app.reconnect = std::move(r);
        reconnected(app, now);
        EXPECT_EQ(app.status, std::string("Reconnected after 0 s") + c.said);
    }
}

TEST_F(AppTest, ALostStreamComesBackByItselfWithAFreshSnapshot) {
    auto script = std::make_shared<ScriptedConnects>();
    auto keep = std::make_shared<EventSender>();
    Order resting = working("7", "BUY", "LIMIT", 10, 140.5);
    resting.version = 1;
    Order filled = resting;
    filled.status = "FILLED";
    filled.version = 2;
    // Ended while away: 8 is no longer open; 5 comes back from its fills
    // alone (TWS), 4 of its 10.
    Order gone = working("8", "BUY", "LIMIT", 3, 1.0);
    Order part = working("5", "BUY", "LIMIT", 10, 2.0);
    Order part_fills = order("5", "5", "AAPL", "FILLED", "2024-05-01T13:45:05.000Z");
    part_fills.side = "BUY";
    part_fills.quantity = 4;
    part_fills.filled_quantity = 4;
    Order done = working("6", "BUY", "LIMIT", 1, 2.0);
    done.status = "CANCELLED";
    TradingState fresh;
    fresh.accounts = {paper("DU1"), paper("DU2")};
    fresh.current_account = paper("DU2");
    fresh.orders = {filled, part_fills};
    script->outcomes = {
        [](const Config&) -> ConnectOutcome { return std::unexpected(BrokerError::http("Couldn't connect to server")); },
        [&](const Config&) { return connection_with(broker_, fresh, keep); },
    };
    set_connector(BrokerType::Dxtrade, scripted(script));

    App app = connected();
    app.order_journal.emplace(*OrderLogger::start(default_journal_path()));
    app.state.accounts = fresh.accounts;
    app.state.current_account = paper("DU2");
    events_.send(broker_event::Orders{"DU2", {resting, gone, part, done}});
    tick(app);
    app.active_symbol = "AAPL";
    app.focus = Focus::Orders;
    app.orders_table.selected = 0;

    EXPECT_CALL(*broker_, disconnect()).Times(1);
    events_.reset();
    tick(app);
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Reconnecting);
    EXPECT_FALSE(app.broker);
    EXPECT_EQ(app.status, "Connection lost: the event stream ended — reconnecting (try 1, next in 1 s; c: now, d: stop)");
    EXPECT_EQ(app.orders_seen.size(), 4u) << "the screen keeps what it showed";
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());

    EXPECT_CALL(*broker_, subscribe_quotes(std::vector<std::string>{"AAPL"})).Times(1);
    const auto start = std::chrono::steady_clock::now();
    run_until(app, [&] { return app.reconnect && app.reconnect->tries == 1 && !app.connecting; });
    ASSERT_TRUE(app.reconnect);
    EXPECT_EQ(app.status, "Connection lost: the event stream ended — reconnecting (try 2, next in 2 s; c: now, d: stop)");
    handle_key(app, ch('c'));  // now, not in 2 s
    run_until(app, [&] { return !app.reconnect; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Connected);
    EXPECT_TRUE(app.status.starts_with("Reconnected after ")) << app.status;
    {
        std::lock_guard lock(script->mutex);
        ASSERT_EQ(script->configs.size(), 2u);
        EXPECT_EQ(script->configs[1].account.id, "DU2") << "back to the account on screen";
    }
    std::map<std::string, Order> seen(app.orders_seen.begin(), app.orders_seen.end());
    ASSERT_EQ(seen.size(), 3u) << "8 is no longer working, and not shown as if it were";
    EXPECT_EQ(seen["7"].status, "FILLED");
    EXPECT_EQ(seen["6"].status, "CANCELLED") << "a final row stays";
    EXPECT_EQ(seen["5"].status, "CANCELLED") << "4 of 10 filled, then the rest cancelled";
    EXPECT_EQ(seen["5"].quantity, 10.0);
    EXPECT_EQ(seen["5"].remaining_quantity, 6.0);
    EXPECT_EQ(seen["5"].limit_price, 2.0);
    EXPECT_FALSE(app.orders_table.selected) << "the selected order is gone; no other takes its highlight";
    settle(app);

    // Each state once, although the snapshot and a repeat carry them again.
    events_ = std::move(*keep);
    events_.send(broker_event::Orders{"DU2", {filled}});
    tick(app);
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Connected);
    ASSERT_TRUE(app.order_journal->stop_and_wait(std::chrono::seconds(10)));
    EXPECT_EQ(journalled_statuses(home_, "7"), (std::vector<std::string>{"WORKING", "FILLED"}));
}

// TWS tells an order's open order and its status in two messages about one
// state: one row. A change of terms in the same status is a new state.
TEST_F(AppTest, AnotherMessageAboutTheSameStateIsJournalledOnce) {
    App app = connected();
    app.order_journal.emplace(*OrderLogger::start(default_journal_path()));
    Order open = working("7", "BUY", "LIMIT", 10, 140.5);
    Order status = open;
    status.filled_quantity = 0;
    status.remaining_quantity = 10;
    Order moved = status;
    moved.limit_price = 141;
    for (const Order& o : {open, status, moved}) events_.send(broker_event::Orders{"", {o}});
    tick(app);
    ASSERT_TRUE(app.order_journal->stop_and_wait(std::chrono::seconds(10)));
    EXPECT_EQ(journalled_statuses(home_, "7"), (std::vector<std::string>{"WORKING", "WORKING"}));
}

// A filled order listed again from its executions alone (TWS after d, c)
// keeps its type and limit on screen, and its end is journalled once.
TEST_F(AppTest, AnEndedOrderListedAgainWithLessKeepsWhatWasKnown) {
    App app = connected();
    app.order_journal.emplace(*OrderLogger::start(default_journal_path()));
    Order placed = working("7", "BUY", "LIMIT", 10, 140.5);
    Order filled = placed;
    filled.status = "FILLED";
    filled.filled_quantity = 10;
    filled.average_price = 140.4;
    Order from_executions;
    from_executions.order_id = "7";
    from_executions.instrument = "AAPL";
    from_executions.side = "BUY";
    from_executions.status = "FILLED";
    from_executions.quantity = 10;
    from_executions.filled_quantity = 10;
    from_executions.average_price = 140.4;
    for (const Order& o : {placed, filled, from_executions}) events_.send(broker_event::Orders{"", {o}});
    tick(app);
    ASSERT_TRUE(app.orders_seen.find("7"));
    EXPECT_EQ(app.orders_seen.find("7")->order_type, "LIMIT");
    EXPECT_EQ(app.orders_seen.find("7")->limit_price, 140.5);
    ASSERT_TRUE(app.order_journal->stop_and_wait(std::chrono::seconds(10)));
    EXPECT_EQ(journalled_statuses(home_, "7"), (std::vector<std::string>{"WORKING", "FILLED"}));
}

// TWS gives its orders no time: each takes the time the program first saw
// it, kept through its later states, so it keeps its place in the table.
TEST(OrdersSeenTime, AnUntimedOrderKeepsTheTimeItWasFirstSeen) {
    App app{Config{}};
    Order tws;
    tws.order_id = "12";
    tws.instrument = "AAPL";
    tws.order_type = "LIMIT";
    tws.status = "WORKING";
    Order dx = working("5", "BUY", "LIMIT", 1, 10.0);
    app.state.orders = {tws, dx};
    update_orders_seen(app);
    ASSERT_TRUE(app.orders_seen.find("12"));
    const std::optional<std::string> first = app.orders_seen.find("12")->issue_time;
    ASSERT_TRUE(first);
    EXPECT_TRUE(parse_utc(*first)) << *first;
    EXPECT_EQ(first->size(), std::string("2027-01-04T14:30:00.000Z").size()) << *first;
    EXPECT_EQ(first->back(), 'Z');
    EXPECT_EQ(*app.orders_seen.find("5"), dx);  // a broker's own time stays alone
    const std::string first_sort_key = order_sort_key(*app.orders_seen.find("12"));

    struct Step {
        const char* status;
        std::optional<std::string> type;  // none: a state that says less
    };
    const Step steps[] = {{"WORKING", "LIMIT"}, {"FILLED", "LIMIT"}, {"FILLED", std::nullopt}};
    for (const Step& step : steps) {
        Order later = tws;
        later.status = step.status;
        later.order_type = step.type;
        app.state.orders = {later};
        update_orders_seen(app);
        const Order* seen = app.orders_seen.find("12");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->issue_time, first) << step.status;
        EXPECT_EQ(order_sort_key(*seen), first_sort_key) << step.status;
        EXPECT_EQ(seen->status, step.status);
        EXPECT_EQ(seen->order_type, "LIMIT");
        EXPECT_NE(order_time_text(*seen), "--");
    }

    // One seen later is no older.
    Order next = tws;
    next.order_id = "13";
    app.state.orders = {next};
    update_orders_seen(app);
    ASSERT_TRUE(app.orders_seen.find("13"));
    EXPECT_GE(*app.orders_seen.find("13")->issue_time, *first);
}

// What no try can mend stops them; d stops them too; an account the
// platform no longer offers is said, and its orders leave the table.
TEST_F(AppTest, TriesStopAtWhatOnlyTheTraderCanMend) {
    auto script = std::make_shared<ScriptedConnects>();
    auto keep = std::make_shared<EventSender>();
    TradingState elsewhere;
    elsewhere.accounts = {paper("DU9")};
    elsewhere.current_account = paper("DU9");
    script->outcomes = {
        [](const Config&) -> ConnectOutcome { return std::unexpected(BrokerError::login("Login failed: {}")); },
        [&](const Config&) { return connection_with(broker_, elsewhere, keep); },
    };
    set_connector(BrokerType::Dxtrade, scripted(script));

    App app = connected();
    app.state.current_account = paper("DU2");
    events_.reset();
    tick(app);
    ASSERT_TRUE(app.reconnect);
    reconnect_now(app);
    run_until(app, [&] { return !app.connecting; });
    EXPECT_FALSE(app.reconnect);
    EXPECT_EQ(app.status, "Reconnect stopped: Login failed: {}");
    EXPECT_EQ(app.connection_status(), ConnectionStatus::Disconnected);

    // d while waiting: DISCONNECTED, and no try starts.
    app = connected();
    app.state.current_account = paper("DU2");
    events_.reset();
    tick(app);
    ASSERT_TRUE(app.reconnect);
    handle_key(app, ch('d'));
    EXPECT_FALSE(app.reconnect);
    EXPECT_EQ(app.status, "Disconnected");
    follow_reconnect(app, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    EXPECT_FALSE(app.connecting);

    app = connected();
    app.state.current_account = paper("DU2");
    app.orders_seen.insert_or_assign("7", working("7", "BUY", "LIMIT", 1, 1));
    events_.reset();
    tick(app);
    reconnect_now(app);
    run_until(app, [&] { return !app.reconnect; });
    EXPECT_EQ(app.status, "Reconnected, but account DU2 is not offered — press a to choose");
    EXPECT_TRUE(app.orders_seen.empty());
    EXPECT_EQ(app.state.current_account_id(), "DU9");
}

// A message that could not be read leaves the state short of what it said:
// a fresh start gets it back. Without reconnecting, nothing changes.
TEST_F(AppTest, AnUnreadableMessageIsALostLine) {
    for (const bool reconnects : {true, false}) {
        App app = connected();
        app.broker_name = "dxtrade";
        app.config.tui.auto_reconnect = reconnects;
        events_.send(broker_event::Idle{.alive = true, .unreadable = true});
        tick(app);
        EXPECT_EQ(app.reconnect.has_value(), reconnects);
        if (reconnects) EXPECT_EQ(app.reconnect->cause, "a message from dxtrade could not be read");
        else EXPECT_EQ(app.connection_status(), ConnectionStatus::Connected);
    }
}

// Silence past the limit is a lost line too; an order whose answer went
// with it says so, stays said through the countdown, and is counted when the
// line is back.
TEST_F(AppTest, SilenceAndLostAnswersDuringAnOutage) {
    App app = connected();
    app.last_data_at = std::chrono::steady_clock::now() - kQuietAfter - std::chrono::seconds(1);
    tick(app);
    ASSERT_TRUE(app.reconnect);
    EXPECT_EQ(app.reconnect->cause, "no data for 30 s");

    CommandOutcome lost;
    lost.status = "Error: config error: Connection lost before the gateway answered";
    lost.failed = true;
    lost.answer_lost = true;
    lost.connection = app.connection - 1;  // it went out on the old connection
    ++app.commands_in_flight;
    apply_command_outcome(app, std::move(lost));
    EXPECT_EQ(app.status, kOutcomeUnknown);
    follow_reconnect(app, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(app.status, kOutcomeUnknown) << "the countdown does not write over it";
    EXPECT_EQ(app.reconnect->unknown_outcomes, 1);
}

// Quotes follow what is held, watched and active: a position that ends is
// dropped unless watched; the line limit marks what gets no line, and so
// does the gateway's own refusal; a new connection asks for all again.
TEST_F(AppTest, QuotesFollowPositionsWatchlistAndLineLimit) {
    Config config;
    config.broker.market_data_lines = 3;
    config.watchlist.symbols = {"MSFT", "NVDA"};
    App app = connected();
    app.config = config;
    events_.send(broker_event::Positions{"", {position("AAPL", 5), position("TSLA", 1)}});
    EXPECT_CALL(*broker_, subscribe_quotes(std::vector<std::string>{"AAPL", "TSLA", "MSFT"}));
    tick(app);
    settle(app);
    EXPECT_TRUE(app.quoted.line_limited("NVDA"));
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());

    // TSLA closed: its line goes to NVDA.
    events_.send(broker_event::Positions{"", {position("AAPL", 5)}});
    EXPECT_CALL(*broker_, unsubscribe_quotes(std::vector<std::string>{"TSLA"}));
    EXPECT_CALL(*broker_, subscribe_quotes(std::vector<std::string>{"NVDA"}));
    tick(app);
    settle(app);
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());

    // The gateway has fewer lines than configured: MSFT is refused one.
    broker_event::PriceUpdate refused;
    refused.quote.symbol = "MSFT";
    refused.line_refused = true;
    events_.send(refused);
    EXPECT_CALL(*broker_, subscribe_quotes(_)).Times(0);
    tick(app);
    EXPECT_TRUE(app.quoted.line_limited("MSFT"));
    EXPECT_FALSE(app.state.quotes.contains("MSFT")) << "a refusal is no quote";
    app.focus = Focus::Watchlist;
    ui::Buffer buf(ui::Rect{0, 0, 120, 40});
    draw(buf, app);
    const std::vector<std::string> screen = ui::to_lines(buf);
    EXPECT_TRUE(std::ranges::any_of(screen, [](const std::string& l) {
        return l.find("MSFT") != std::string::npos && l.find("no data: line limit") != std::string::npos;
    }));
    ::testing::Mock::VerifyAndClearExpectations(broker_.get());

    // A reconnect: a new connection quotes nothing yet.
    ++app.connection;
    EXPECT_CALL(*broker_, subscribe_quotes(std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
    tick(app);
    settle(app);
}

TEST_F(AppTest, WatchlistKeysEditTheConfigurationFile) {
    const fs::path file = home_ / "config.toml";
    Config config;
    config.watchlist.symbols = {"MSFT"};
    App app = connected();
    app.config = config;
    app.config_path = file;
    const auto found = [](std::string name) {
        DxTradeSuggest s;
        s.name = std::move(name);
        return BrokerResult<std::vector<DxTradeSuggest>>(std::vector<DxTradeSuggest>{s});
    };
    ON_CALL(*broker_, search_symbol(std::string_view("ZZZZ"))).WillByDefault(Return(found("ZZZZX")));
    ON_CALL(*broker_, search_symbol(std::string_view("AAPL"))).WillByDefault(Return(found("AAPL")));

    struct Step {
        const char* what;
        std::function<void(App&)> keys;
        std::string status;
        std::vector<std::string> watched;
    };
    const Step steps[] = {
        {"no active symbol", [](App& a) { handle_key(a, ch('w')); },
         "No active symbol — navigate to a position or order first", {"MSFT"}},
        {"unknown to the broker",
         [](App& a) {
             a.active_symbol = "ZZZZ";
             handle_key(a, ch('w'));
         },
         "Unknown symbol ZZZZ", {"MSFT"}},
        {"known",
         [](App& a) {
             a.active_symbol = "AAPL";
             handle_key(a, ch('w'));
         },
         "AAPL added to the watchlist", {"MSFT", "AAPL"}},
        {"twice", [](App& a) { handle_key(a, ch('w')); }, "AAPL is already in the watchlist", {"MSFT", "AAPL"}},
        {"Enter on the first row makes it active",
         [](App& a) {
             handle_key(a, key(KeyCode::Tab));
             handle_key(a, key(KeyCode::Tab));  // the first row is selected as the table takes the focus
             handle_key(a, key(KeyCode::Enter));
         },
         "MSFT is active", {"MSFT", "AAPL"}},
        {"Delete removes it", [](App& a) { handle_key(a, key(KeyCode::Delete)); }, "MSFT removed from the watchlist",
         {"AAPL"}},
    };
    for (const Step& step : steps) {
        step.keys(app);
        settle(app);
        tick(app);
        EXPECT_EQ(app.status, step.status) << step.what;
        EXPECT_EQ(app.config.watchlist.symbols, step.watched) << step.what;
        if (fs::exists(file)) {
            auto saved = load_config(file);
            ASSERT_TRUE(saved) << step.what;
            EXPECT_EQ(saved->watchlist.symbols, step.watched) << step.what << ": the file";
        } else {
            EXPECT_EQ(step.watched, std::vector<std::string>{"MSFT"}) << step.what << ": nothing written yet";
        }
    }
    EXPECT_EQ(app.active_symbol, "MSFT");
    EXPECT_EQ(app.focus, Focus::Watchlist);
}

}  // namespace
