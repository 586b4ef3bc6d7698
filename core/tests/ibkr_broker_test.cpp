// The IBKR connector against the real kestrel-sim over loopback sockets, plus
// its conversions on their own.

#include "ibkr/ibkr_broker.h"

#include "../../tws/tests/loopback_listener.h"
#include "../../tws/tests/sim_process.h"
#include "../../tws/tests/wire_samples.h"
#include "dx_sim_control.h"
#include "tws/encode.h"
#include "tws/wire.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::SimProcess;
using testing::sim_control;

// Sends standard error (where the "[ibkr]" lines go) to a file the test can
// read while the connector's threads keep writing.
class StderrCapture {
public:
    // Descriptor 2 itself is replaced, not the stderr stream, so output written straight to the
    // descriptor and output of a child process that inherits it land in the file too. Tests rely
    // on this when they look for the simulator's own log lines next to the connector's.
    StderrCapture() {
        char name[] = "/tmp/ibkr_broker_test_XXXXXX";
        // mkstemp overwrites the six X characters in place, so the name has to be a writable array
        // and path_ can be taken from it only after this call.
        int fd = ::mkstemp(name);
        path_ = name;
        // Anything still buffered belongs to the old standard error; flushing before the swap
        // keeps it out of the file, where it could upset a count.
        std::fflush(stderr);
        // The duplicate keeps the original standard error open while descriptor 2 points at the
        // file; the destructor copies it back.
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Undoes the constructor in reverse. The flush comes first so that buffered text still goes to
    // the file and not to the restored standard error, and the file is removed last, once nothing
    // writes to it through descriptor 2.
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::remove(path_.c_str());
    }

    // Opens and reads the file afresh on each call, through a stream of its own, so the result is
    // a snapshot of what has been written so far and the writers' position in the file is left
    // alone.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Counts substrings, not lines, and steps on by one character after a hit, so overlapping hits
    // count separately: "aa" occurs twice in "aaa". Callers end a needle with a newline where a
    // prefix would match too much, as "client_id=7" would match "client_id=70".
    int count(std::string_view needle) const {
        const std::string all = text();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

    // Polls for `needle`; returns how long after `start` it appeared, or nothing.
    std::optional<std::chrono::milliseconds> wait_for(
        std::string_view needle, std::chrono::milliseconds limit = 5s,
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) const {
        // The limit runs from `start`, not from the call. A caller that passes an earlier moment
        // has less time left, and when `start` is already `limit` ago the loop does not run at
        // all: the result is empty even if the text is there.
        while (std::chrono::steady_clock::now() - start < limit) {
            if (count(needle) > 0) {
                // This is the time of the poll that found the text, so it can be later than the
                // write by the 5 ms sleep plus the time taken to read the file. Bounds checked
                // against it need that much room.
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

private:
    // The path as mkstemp completed it; text() opens it again on each call and the destructor
    // deletes it.
    std::string path_;
    int saved_ = -1;
};

// Builds the smallest configuration a connect needs. Leaving out the client id or the account
// keeps the field empty, which is how the tests reach the connector's own choices: client id 2001
// and the first account the gateway lists. Live accounts stay refused unless a test asks for them.
Config ibkr_config(const std::string& address, std::optional<std::int32_t> client_id = std::nullopt,
                   std::optional<std::string> account = std::nullopt, bool allow_live = false) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = address;
    c.broker.client_id = client_id;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// Quick polls so the stream tests finish in well under a second of polling.
IbkrTiming fast_timing() {
    // Four ticks of 50 ms make a poll about every 200 ms, and the short tick also bounds how long
    // the polling thread sleeps before it looks around again.
    IbkrTiming t;
    t.poll_tick = 50ms;
    t.poll_ticks = 4;
    return t;
}

// The lines the four background threads log as they end. They are matched as substrings without
// the newline, both to time a disconnect and to check that each thread ended exactly once after
// the gateway was lost.
const char* kOrderExit = "[ibkr] order stream thread exited";
const char* kPollExit = "[ibkr] position polling thread exited";
const char* kPnlExit = "[ibkr] P&L stream thread exited";
const char* kPositionStreamExit = "[ibkr] position stream thread exited";

// Receives until `done` holds for an event or `limit` passes; returns all received.
std::vector<BrokerEvent> receive_until(EventReceiver& rx, const std::function<bool(const BrokerEvent&)>& done,
                                       std::chrono::milliseconds limit = 5s) {
    // Events are kept in order of arrival, and when `done` accepted one it is the last. A timeout
    // or an ended channel returns the same kind of list, so a caller that needs the match must
    // test the last element again, and must allow for an empty list.
    std::vector<BrokerEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 50 ms lets the loop notice its deadline and the end of the channel
        // even when no event comes. The total wait can therefore run over `limit` by up to one
        // slice.
        auto event = rx.recv_for(50ms);
        if (!event) {
            // Asked only after a receive that gave nothing, so events that were still waiting when
            // the last sender went are collected before the loop ends.
            if (rx.disconnected()) break;
            continue;
        }
        // The event is stored first and `done` then sees the stored one, exactly once. Some tests
        // depend on that: their predicates apply the event to a TradingState or count it as a side
        // effect.
        seen.push_back(std::move(*event));
        if (done(seen.back())) break;
    }
    return seen;
}

// Searches from the back for the newest event of type E. The pointer leads into the given vector,
// so it is good only until that vector is reassigned or destroyed; null means no such event was
// received.
template <typename E>
const E* last_of(const std::vector<BrokerEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (auto* e = std::get_if<E>(&*it)) return e;
    }
    return nullptr;
}

// The symbol of a position is optional, and an empty one equals no text, so rows without a symbol
// are passed over. The result points into the list and is null when the symbol is not there, which
// for an account's list also means it is flat.
const Position* find_symbol(const std::vector<Position>& positions, std::string_view symbol) {
    for (const auto& p : positions) {
        if (p.symbol == symbol) return &p;
    }
    return nullptr;
}

// Compares ids as text, so "7" and "+7" differ here although the connector takes both for the same
// order. The pointer is valid as long as the list is left unchanged.
const Order* find_order(const std::vector<Order>& orders, std::string_view id) {
    for (const auto& o : orders) {
        if (o.order_id == id) return &o;
    }
    return nullptr;
}

// Symbol AAPL and account "DU1" are fixed. The prices are left at their defaults, so a test about
// prices sets them itself, and a test about accounts overwrites or clears the account.
tws::OpenOrder open_order(int id, std::string action, double quantity, std::string type, std::string state) {
    tws::OpenOrder o;
    o.contract.symbol = "AAPL";
    o.order.order_id = id;
    o.order.action = std::move(action);
    o.order.total_quantity = quantity;
    o.order.order_type = std::move(type);
    o.order.account = "DU1";
    o.state.status = std::move(state);
    return o;
}

// Declared ahead of its definition because a reconnect test further up already needs it, while the
// definition sits beside the more general overload it is built on.
std::optional<broker_event::Orders> wait_for_order(EventReceiver& rx, const std::string& id, std::string_view status);

// An order as the connector lists one that filled while no session was there.
Order filled_away(std::string account, std::string id, std::string symbol, std::string side, double quantity,
                  double average_price) {
    // Tests compare the whole Order with ==, so a field not set here is expected to be unset in
    // the connector's result too. Remaining quantity is therefore written out as 0, which is not
    // the same as an absent value.
    Order o;
    o.account = std::move(account);
    // The id is copied here and moved away on the next line; swapping the two statements would
    // leave order_id with a moved-from string.
    o.order_id = id;
    o.order_chain_id = std::move(id);
    o.instrument = std::move(symbol);
    o.side = std::move(side);
    o.status = "FILLED";
    o.quantity = quantity;
    o.filled_quantity = quantity;
    o.remaining_quantity = 0.0;
    o.average_price = average_price;
    return o;
}

// As filled_away, with the times its execution gave, which must be there.
Order filled_away_at(const Order& listed, std::string account, std::string id, std::string symbol, std::string side,
                     double quantity, double average_price) {
    // The execution's times cannot be known beforehand, so they are copied from the listed order
    // and the comparison that follows proves the other fields. The check for their presence has to
    // be an EXPECT, since a fatal assertion cannot be used in a function that returns a value.
    Order o = filled_away(std::move(account), std::move(id), std::move(symbol), std::move(side), quantity, average_price);
    EXPECT_TRUE(listed.transaction_time && listed.issue_time && listed.last_fill_time) << "the fill's time, from its execution";
    o.issue_time = listed.issue_time;
    o.transaction_time = listed.transaction_time;
    o.last_fill_time = listed.last_fill_time;
    return o;
}

// ---- executions ----------------------------------------------------------------

TEST(ExecutionBook, ExecutionTimesAsTheGatewayWritesThem) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    };
    // The zone decides the result: without one the time is UTC, and 09:31:05 in New York in
    // January, five hours behind, is the same moment as 14:31:05 UTC. That is 20822 days after the
    // epoch (1799020800 s) plus 52265 s, in milliseconds. An unknown zone, another date format or
    // an empty text gives no time, not a guessed one.
    const Case cases[] = {
        {"20270104  14:31:05", 1799073065000},  // two spaces, UTC
        {"20270104 14:31:05", 1799073065000},
        {"20270104  09:31:05 America/New_York", 1799073065000},
        {"20270104 09:31:05 US/Eastern", 1799073065000},
        {"20270104  14:31:05 Mars/Olympus", std::nullopt},
        {"2027-01-04 14:31:05", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(execution_millis(c.text), c.millis) << c.text;
    // The milliseconds are printed with three digits, so 250 past the second reads ".250Z"; whole
    // seconds elsewhere read ".000Z".
    EXPECT_EQ(iso_millis_text(1799073065250), "2027-01-04T14:31:05.250Z");
}

// Every execution counts once, however often the gateway tells it; the
// order's row takes the first and last fill times and, once the commission
// reports give them, the P&L its fills realised.
TEST(ExecutionBook, EachExecutionOnceWithItsCommissionReport) {
    // Sets only what the book is tested on: the execution id that identifies a fill, the order it
    // belongs to and its time.
    const auto execution = [](std::string id, int order, std::string time) {
        tws::Execution e;
        e.exec_id = std::move(id);
        e.order_id = order;
        e.time = std::move(time);
        return e;
    };
    ExecutionBook book;
    // The returned bool says whether the book learned something new. A repeat with the same
    // execution id returns false.
    EXPECT_TRUE(book.add(execution("e1", 7, "20270104  14:31:05")));
    EXPECT_FALSE(book.add(execution("e1", 7, "20270104  14:31:05"))) << "told again";
    EXPECT_TRUE(book.add(execution("e2", 7, "20270104  14:31:09")));
    EXPECT_FALSE(book.add(tws::CommissionReport{"e9", 1.0, "USD", 5.0})) << "an execution not heard of";
    // A report without a realised figure changes nothing and does not use up the execution's
    // place: the later report for the same "e1", with 12.5, is still accepted.
    EXPECT_FALSE(book.add(tws::CommissionReport{"e1", 1.0, "USD", std::nullopt})) << "an opening fill's report";
    Order o;
    o.order_id = "7";
    // With two fills four seconds apart, the issue time is the first fill's and the transaction
    // time and last fill time are the second's. The P&L stays absent, not zero, because no report
    // has given a figure yet.
    book.apply(o);
    EXPECT_EQ(o.issue_time, "2027-01-04T14:31:05.000Z");
    EXPECT_EQ(o.transaction_time, "2027-01-04T14:31:09.000Z");
    EXPECT_EQ(o.last_fill_time, 1799073069000);
    EXPECT_EQ(o.realised_pnl, std::nullopt);
    EXPECT_TRUE(book.add(tws::CommissionReport{"e1", 1.0, "USD", 12.5}));
    EXPECT_FALSE(book.add(tws::CommissionReport{"e1", 1.0, "USD", 12.5})) << "told again";
    EXPECT_TRUE(book.add(tws::CommissionReport{"e2", 1.0, "USD", -2.5}));
    book.apply(o);
    // The sum of both fills' figures, 12.5 - 2.5 = 10.0. The commission of 1.0 in each report is
    // not taken off again.
    EXPECT_EQ(o.realised_pnl, 10.0);
    EXPECT_EQ(book.order_of("e2"), 7);
    Order other;
    other.order_id = "8";
    // The book holds nothing for order 8, so apply must leave the row as it was; the comparison
    // with an Order holding just the id covers all its fields.
    book.apply(other);
    EXPECT_EQ(other, (Order{.order_id = "8"}));
}

// ---- conversions ---------------------------------------------------------------

TEST(IbkrOrderId, AcceptsOnlySignedThirtyTwoBitDecimals) {
    struct Case {
        std::string_view text;
        std::optional<std::int32_t> expected;
    };
    // The whole text has to be one decimal number with at most one sign, within the signed 32-bit
    // range: 2147483647 passes and 2147483648 does not. Blanks before or after, a lone sign and
    // trailing letters are refused, and a number too long even for 64 bits must not wrap round
    // into a valid id.
    const Case cases[] = {
        {"123", 123},          {"+123", 123},         {"-7", -7},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"12a", std::nullopt}, {" 123", std::nullopt}, {"123 ", std::nullopt},
        {"3000000000", std::nullopt}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt},    {"+", std::nullopt},   {"+-1", std::nullopt},
    };
    // The quotes round the text in the failure message make a leading or trailing blank visible.
    for (const auto& c : cases) EXPECT_EQ(parse_ibkr_order_id(c.text), c.expected) << '"' << c.text << '"';
}

TEST(IbkrConnectHint, FirstMatchingSearchTextWins) {
    // Both hints begin with a blank and a dash because they are appended directly to the error
    // text of a failed connect.
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
        "Check that TWS is running and API connections are enabled.";
    const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct Case {
        std::string_view error;
        std::string expected;
    };
    // The row with both "connection reset" and "Connection refused" settles the order of the
    // search: the reset hint wins. A text that matches nothing gets an empty hint, so the error
    // then stands alone.
    const Case cases[] = {
        {"connect to 127.0.0.1:1 failed: Connection refused", not_running},
        {"No connection could be made", not_running},
        {"failed to fill whole buffer", rejected},
        {"connection reset by peer", rejected},
        {"connection reset; Connection refused", rejected},
        {"Connection Reset by peer", ""},  // the search is case-sensitive
        {"handshake timed out", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ibkr_connect_hint(c.error), c.expected) << c.error;
}

// The quantity keeps its sign but the cost does not: 50 shares short at an average of 20 give a
// cost of 1000, not -1000. The uid joins account and contract id, so the same contract held in two
// accounts has two uids.
TEST(IbkrConversions, ShortPositionCostIsAverageTimesSize) {
    tws::Position row;
    row.account = "DU1";
    row.contract.con_id = 76792991;
    row.contract.symbol = "TSLA";
    row.position = -50;
    row.average_cost = 20;
    const Position p = position_from_tws(row);
    EXPECT_EQ(p.uid, "DU1-76792991");
    EXPECT_EQ(p.account_id, "DU1");
    EXPECT_EQ(p.position_key, (PositionKey{"76792991", "TSLA"}));
    EXPECT_EQ(p.quantity, -50);
    EXPECT_EQ(p.cost, 1000);
    EXPECT_EQ(p.cost_basis, 20);
    EXPECT_EQ(p.symbol, "TSLA");
    EXPECT_FALSE(p.open_cost);
}

// The prices an order shows: a stop's trigger comes from the aux price, and
// the 0 the gateway writes in the limit field of an order without one is no
// limit.
TEST(IbkrConversions, OrderPricesByType) {
    struct Case {
        const char* tws_type;
        std::optional<double> limit, aux;
        std::string type;
        std::optional<double> shown_limit, shown_stop;
    };
    // The type decides which price fields count. A limit order's aux price of 0 gives no stop, a
    // stop order's limit of 0 gives no limit, and only the stop limit order shows both, 148.0 and
    // 148.5.
    const Case cases[] = {
        {"LMT", 10.5, 0.0, "LIMIT", 10.5, std::nullopt},
        {"MKT", 0.0, 0.0, "MARKET", std::nullopt, std::nullopt},
        {"STP", 0.0, 148.5, "STOP", std::nullopt, 148.5},
        {"STP LMT", 148.0, 148.5, "STOP_LIMIT", 148.0, 148.5},
    };
    for (const Case& c : cases) {
        tws::OpenOrder open = open_order(7, "SELL", 5, c.tws_type, "PreSubmitted");
        open.order.limit_price = c.limit;
        open.order.aux_price = c.aux;
        // A null status stands for an order whose status message has not arrived; the row is then
        // built from the open order alone.
        const Order o = order_from_tws(open, nullptr);
        EXPECT_EQ(o.order_type, c.type);
        EXPECT_EQ(o.limit_price, c.shown_limit) << c.tws_type;
        EXPECT_EQ(o.stop_price, c.shown_stop) << c.tws_type;
    }
}

TEST(IbkrConversions, OrderTakesTheStatusWhenKnown) {
    // A short sale is shown as a plain SELL, and the state in the open order itself, PreSubmitted,
    // reads as PENDING until a separate status message says more.
    tws::OpenOrder open = open_order(42, "SSHORT", 5, "LMT", "PreSubmitted");
    open.order.limit_price = 10.5;
    open.order.tif = "GTC";

    const Order before = order_from_tws(open, nullptr);
    EXPECT_EQ(before.order_id, "42");
    EXPECT_EQ(before.order_chain_id, "42");
    EXPECT_EQ(before.side, "SELL");
    EXPECT_EQ(before.order_type, "LIMIT");
    EXPECT_EQ(before.status, "PENDING");
    EXPECT_EQ(before.tif, "GTC");
    EXPECT_EQ(before.time_in_force, "GTC");
    EXPECT_EQ(before.limit_price, 10.5);
    // Without a status nothing is known about fills, so both quantities are absent. Showing 0
    // filled here would state something the gateway has not said.
    EXPECT_FALSE(before.filled_quantity);
    EXPECT_FALSE(before.remaining_quantity);

    tws::OrderStatus status;
    status.order_id = 42;
    status.status = "Submitted";
    status.remaining = 5;
    // The status overrides the open order's own state, so PreSubmitted becomes WORKING. Its
    // quantities are now known, and a filled quantity of 0 is a real value.
    const Order after = order_from_tws(open, &status);
    EXPECT_EQ(after.status, "WORKING");
    EXPECT_EQ(after.filled_quantity, 0);
    EXPECT_EQ(after.remaining_quantity, 5);
    EXPECT_FALSE(after.average_price) << "a zero fill price is no price";
    status.avg_fill_price = 10.4;
    EXPECT_EQ(order_from_tws(open, &status).average_price, 10.4);
}

// Orders with executions that are no longer open ended while no session
// was there: FILLED with the totals of their last execution. Open ones are
// left to the open-order snapshot.
TEST(IbkrConversions, OrdersEndedAwayComeFromTheExecutionsOfOrdersNoLongerOpen) {
    // The last price and the average are given the same number, since the conversion is tested on
    // the cumulative quantity and the average price, the running totals that each execution
    // carries.
    const auto execution = [](int order_id, std::string side, double shares, double cum, double avg) {
        tws::Execution e;
        e.order_id = order_id;
        e.contract.symbol = "AAPL";
        e.account = "DU1";
        e.side = std::move(side);
        e.shares = shares;
        e.price = avg;
        e.cum_quantity = cum;
        e.avg_price = avg;
        return e;
    };
    // Order 5 fills 4 and then 6, so its last totals are 10 at 10.6. The first execution comes
    // again at the end, and its older total of 4 must not replace the 10. Order 6 has an execution
    // too but is still open.
    const std::vector<tws::Execution> executions = {
        execution(5, "BOT", 4, 4, 10.0),  execution(6, "SLD", 1, 1, 20.0),
        execution(5, "BOT", 6, 10, 10.6), execution(7, "SLD", 2, 2, 30.5),
        execution(5, "BOT", 4, 4, 10.0),  // repeated, as the gateway may
    };
    // An open list with order 6 alone; having an id in this list is what keeps its execution out
    // of the result.
    std::vector<Order> open(1);
    open[0].order_id = "6";

    // The result holds one row for each ended order, in the order the executions first name them:
    // 5, then 7. BOT and SLD become BUY and SELL.
    const auto ended = orders_ended_away(executions, open);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0], filled_away("DU1", "5", "AAPL", "BUY", 10, 10.6));
    EXPECT_EQ(ended[1], filled_away("DU1", "7", "AAPL", "SELL", 2, 30.5));
    EXPECT_TRUE(orders_ended_away({}, open).empty());

    // By account, one without its own going to the fallback.
    std::vector<tws::Execution> two = {execution(5, "BOT", 4, 4, 10.0), execution(8, "SLD", 1, 1, 20.0),
                                       execution(9, "BOT", 1, 1, 5.0)};
    // The second execution moves to another account and the third loses its account, so the groups
    // must come out as DU1 with orders 5 and 9, the latter through the fallback, and DU2 with
    // order 8.
    two[1].account = "DU2";
    two[2].account.clear();
    const auto by_account = ended_away_by_account(two, open, "DU1");
    ASSERT_EQ(by_account.size(), 2u);
    ASSERT_EQ(by_account.at("DU1").size(), 2u);
    EXPECT_EQ(by_account.at("DU1")[0].order_id, "5");
    EXPECT_EQ(by_account.at("DU1")[1].order_id, "9");
    ASSERT_EQ(by_account.at("DU2").size(), 1u);
    EXPECT_EQ(by_account.at("DU2")[0], filled_away("DU2", "8", "AAPL", "SELL", 1, 20.0));
}

TEST(IbkrConversions, SummaryRowsOfTheAccountOnlyLastValueWins) {
    // NetLiquidation comes twice for DU1, so the later 1100.5 stands. The equity row belongs to
    // DU2 and must not leak into DU1's figures, and a value that is not a number leaves its field
    // absent instead of zero.
    const std::vector<tws::AccountSummaryRow> rows = {
        {1, "DU1", "NetLiquidation", "1000", "USD"},
        {1, "DU2", "EquityWithLoanValue", "5", "USD"},
        {1, "DU1", "NetLiquidation", "1100.5", "USD"},
        {1, "DU1", "AccountType", "INDIVIDUAL", ""},
        {1, "DU1", "UnrealizedPnL", "-12", "BASE"},
        {1, "DU1", "BuyingPower", "not a number", "USD"},
    };
    const auto m = account_metrics_from_rows(rows, "DU1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->net_liquidation, 1100.5);
    EXPECT_EQ(m->open_pl, -12);
    EXPECT_FALSE(m->equity);
    EXPECT_FALSE(m->stock_buying_power);
    EXPECT_FALSE(account_metrics_from_rows(rows, "DU3")) << "no row kept: no figures, not an empty record";
}

TEST(IbkrConversions, InstrumentFromContractDetails) {
    struct Case {
        double min_tick;
        std::string multiplier;
        std::string hours;
        std::optional<double> price_increment;
        std::optional<double> expected_multiplier;
        std::optional<std::string> trading_hours;
    };
    // A tick size of 0 or below counts as unknown, and so does an empty or unreadable multiplier.
    // The hours are split at semicolons, empty pieces are dropped and the rest joined with "; ",
    // so "A;;B;" becomes "A; B", while an empty text gives no hours at all.
    const Case cases[] = {
        {0.01, "", "A;B", 0.01, std::nullopt, "A; B"},
        {0, "100", "20240102:0930-20240102:1600", std::nullopt, 100.0, "20240102:0930-20240102:1600"},
        {-1, "abc", "", std::nullopt, std::nullopt, std::nullopt},
        {0.5, "0.1", "A;;B;", 0.5, 0.1, "A; B"},
    };
    for (const auto& c : cases) {
        tws::ContractDetails d;
        d.contract.con_id = 7;
        d.contract.symbol = "XYZ";
        d.contract.sec_type = "STK";
        d.contract.currency = "USD";
        d.contract.multiplier = c.multiplier;
        d.min_tick = c.min_tick;
        d.trading_hours = c.hours;
        d.long_name = "XYZ CORP";
        const Instrument i = instrument_from_details(d);
        EXPECT_EQ(i.id, "7");
        EXPECT_EQ(i.description, "XYZ CORP");
        EXPECT_EQ(i.instrument_type, "Stock");
        EXPECT_EQ(i.price_increment, c.price_increment) << c.min_tick;
        EXPECT_EQ(i.multiplier, c.expected_multiplier) << c.multiplier;
        EXPECT_EQ(i.trading_hours, c.trading_hours) << c.hours;
        // The lot size stays absent in each of these cases; it is not filled with a made-up
        // default.
        EXPECT_FALSE(i.lot_size);
    }
}

TEST(IbkrConversions, SecurityTypeNames) {
    EXPECT_EQ(ibkr_security_type_name("STK"), "Stock");
    EXPECT_EQ(ibkr_security_type_name("CASH"), "ForexPair");
    EXPECT_EQ(ibkr_security_type_name("FUND"), "MutualFund");
    // An unknown code must neither fail nor be lost: the name starts with "Other" and still
    // contains the code. The exact form between the two is left open.
    EXPECT_TRUE(ibkr_security_type_name("XYZ").starts_with("Other"));
    EXPECT_NE(ibkr_security_type_name("XYZ").find("XYZ"), std::string::npos);
}

// The order stream thread's body, fed by hand: a status that comes before its
// order is held back, then rides along with the order.
TEST(IbkrOrderStream, StatusWaitsForItsOpenOrderAndEachEventHoldsOneOrder) {
    // Created before the stream runs, so that its log lines end up in the file and can be counted
    // below.
    StderrCapture err;
    auto shared = std::make_shared<IbkrShared>();
    shared->active_account = "DU1";
    // The stream sleeps this long when it finds nothing to do; 1 ms keeps the test quick.
    shared->timing.order_idle_sleep = 1ms;
    auto channel = std::make_shared<tws::Channel<tws::OrderUpdate>>();

    tws::OrderStatus early;
    early.order_id = 5;
    early.status = "Submitted";
    early.remaining = 3;
    const tws::OpenOrder open = open_order(5, "BUY", 3, "MKT", "PreSubmitted");
    // Starts as a copy of the early status, so it keeps order id 5; the fields that change with
    // the fill are then overwritten.
    tws::OrderStatus filled = early;
    filled.status = "Filled";
    filled.filled = 3;
    filled.remaining = 0;
    filled.avg_fill_price = 151.5;
    tws::OrderStatus stray;  // no open order ever comes for it
    stray.order_id = 6;
    stray.status = "Submitted";

    // The order of these pushes is the test. The status for order 5 precedes its open order and
    // has to be kept, the status for order 6 has to be kept without producing an event, and the
    // second status for order 5 has to find the order already known.
    channel->push(early);
    channel->push(stray);
    channel->push(tws::Notice{5, 399, "warning", ""});
    channel->push(open);
    channel->push(filled);
    // Closing with items still queued lets the stream handle them first and then end, so it can
    // run to its end on the test's own thread.
    channel->close(tws::Error{tws::Error::Kind::Closed, "connection closed by TWS/Gateway"});

    // The sender is moved into the stream and destroyed when that returns. This is why the
    // receiver can report the channel as disconnected once the events are read.
    auto [tx, rx] = make_event_channel();
    // Returns by itself: the stream has ended.
    run_order_stream(shared, tws::Subscription<tws::OrderUpdate>(channel, nullptr, std::nullopt), std::move(tx));
    EXPECT_EQ(err.count("[ibkr] order stream thread exited\n"), 1);

    // The warning ends nothing and goes to the trader as it came.
    auto warning = rx.try_recv();
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, BrokerEvent(broker_event::OrderWarning{"5", 399, "warning"}));
    EXPECT_EQ(err.count("[ibkr] order 5 warning 399: warning\n"), 1) << err.text();
    // The warning has already been taken out above, so only Orders events may be left; std::get
    // throws on any other kind and fails the test.
    std::vector<broker_event::Orders> events;
    while (auto e = rx.try_recv()) events.push_back(std::get<broker_event::Orders>(*e));
    EXPECT_TRUE(rx.disconnected());
    // Two events from five pushes: the warning is an event of another kind, the early status
    // travels with its order, and the stray one yields nothing.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.account_id, "DU1");
        ASSERT_EQ(e.orders.size(), 1u);
        EXPECT_EQ(e.orders[0].order_id, "5");
    }
    // The open order alone would have shown PENDING; WORKING and the remaining 3 can only have
    // come from the status that was held back.
    EXPECT_EQ(events[0].orders[0].status, "WORKING") << "carries the status that came first";
    EXPECT_EQ(events[0].orders[0].remaining_quantity, 3);
    EXPECT_EQ(events[1].orders[0].status, "FILLED");
    EXPECT_EQ(events[1].orders[0].average_price, 151.5);
}

// An order is reported for its own account, so the state can drop another
// account's; one without an account belongs to the active one.
TEST(IbkrOrderStream, StopsAtTheShutdownFlagAndAttributesOrdersToTheirAccount) {
    StderrCapture err;
    auto shared = std::make_shared<IbkrShared>();
    // The active account differs from the "DU1" that open_order writes, so an order wrongly
    // credited to the active account would show up in the first event.
    shared->active_account = "DU2";
    auto channel = std::make_shared<tws::Channel<tws::OrderUpdate>>();
    channel->push(open_order(9, "SELL", 1, "LMT", "Submitted"));
    tws::OpenOrder unnamed = open_order(10, "SELL", 1, "LMT", "Submitted");
    unnamed.order.account.clear();
    channel->push(unnamed);

    auto [tx, rx] = make_event_channel();
    // The channel is left open, so the stream does not end by itself and needs its own thread. The
    // sender is moved into the lambda, which must be mutable to hand it on; the receiver then sees
    // the channel end once the thread is done.
    std::thread stream([&, tx = std::move(tx)]() mutable {
        run_order_stream(shared, tws::Subscription<tws::OrderUpdate>(channel, nullptr, std::nullopt), std::move(tx));
    });
    auto first = rx.recv_for(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<broker_event::Orders>(*first).account_id, "DU1");
    auto second = rx.recv_for(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<broker_event::Orders>(*second).account_id, "DU2");
    // Set only after both events have arrived, since a stream that sees the flag early may leave
    // updates unread. The join then proves that the flag alone ends the loop.
    shared->shutdown = true;  // the stream itself stays open
    stream.join();
    EXPECT_EQ(err.count("[ibkr] order stream thread exited\n"), 1);
    EXPECT_TRUE(rx.disconnected());
}

// Only a refusal of an order this session placed, and that never worked,
// makes a REJECTED row, and only once; a refused change of a working order,
// the cancel's own answers and other clients' orders leave the rows alone.
TEST(IbkrOrderStream, ARefusalOfAnOrderThatNeverWorkedShowsItRejectedOnce) {
    StderrCapture err;
    auto shared = std::make_shared<IbkrShared>();
    shared->active_account = "DU1";
    // The two placements differ in their account on purpose: one names DU2 while DU1 is active,
    // the other has none and must fall back to the active account.
    const IbkrPlacement limit{"AAPL", "BUY", "LIMIT", 3, 140.005, std::nullopt, "DAY", "DU2"};
    const IbkrPlacement stop{"ZZZZ", "SELL", "STOP", 2, std::nullopt, 9.5, "GTC", ""};
    // The stream can tell its own session's orders from others only by these remembered
    // placements, and it builds the REJECTED row from them, so they must be in place before the
    // notices are read.
    shared->remember_placement(20, limit);
    shared->remember_placement(21, limit);  // works before its change is refused
    shared->remember_placement(22, stop);
    // Orders 23 to 26 receive the answers that belong to cancels (codes 202, 10147, 10148 and
    // 161). They are remembered like the others, so it is the code and not a missing placement
    // that keeps them from being shown as refused.
    for (int id : {23, 24, 25, 26}) shared->remember_placement(id, limit);
    const std::string off_tick = "The price does not conform to the minimum price variation for this contract.";
    const std::string no_contract = "No security definition has been found for the request";

    auto channel = std::make_shared<tws::Channel<tws::OrderUpdate>>();
    const tws::OpenOrder working = open_order(21, "BUY", 3, "LMT", "Submitted");
    // Order 20 is refused twice in a row; the first notice makes the row and gives the reason, and
    // the second must add neither a row nor a log line.
    channel->push(tws::Notice{20, 110, off_tick, ""});
    channel->push(tws::Notice{20, 201, "Order rejected - reason:again", ""});
    // The open order is told before the notice for 21. The same code 110 that rejected order 20
    // now has to be read as a refused change of a working order.
    channel->push(working);
    channel->push(tws::Notice{21, 110, off_tick, ""});
    channel->push(tws::Notice{22, 200, no_contract, ""});
    channel->push(tws::Notice{23, 202, "Order Canceled - reason:", ""});
    channel->push(tws::Notice{24, 10147, "OrderId 24 that needs to be cancelled is not found.", ""});
    channel->push(tws::Notice{25, 10148, "cannot be cancelled", ""});
    channel->push(tws::Notice{26, 161, "not in a cancellable state", ""});
    channel->push(tws::Notice{30, 201, "another client's order", ""});
    // A notice whose id lies in the range of request ids concerns a request and not an order, so
    // it must not be looked up among the placements.
    channel->push(tws::Notice{tws::kFirstRequestId, 2109, "a request's notice", ""});
    tws::OpenOrder inactive = open_order(20, "BUY", 3, "LMT", "Inactive");
    channel->push(inactive);  // a gateway may tell the refused order once more
    channel->close(tws::Error{tws::Error::Kind::Closed, "connection closed by TWS/Gateway"});
    auto [tx, rx] = make_event_channel();
    run_order_stream(shared, tws::Subscription<tws::OrderUpdate>(channel, nullptr, std::nullopt), std::move(tx));

    // The expected row for a refused order, built wholly from the placement because the gateway
    // told no open order for it. It is final, with nothing filled and nothing remaining, and the
    // reason is the code followed by the gateway's text.
    const auto rejected = [](std::string id, const IbkrPlacement& p, std::string reason) {
        Order o;
        o.account = p.account;
        // The id is copied here and moved on the next line, so these two must stay in this order.
        o.order_id = id;
        o.order_chain_id = std::move(id);
        o.instrument = p.symbol;
        o.side = p.side;
        o.quantity = p.quantity;
        o.order_type = p.order_type;
        o.limit_price = p.limit_price;
        o.stop_price = p.stop_price;
        o.tif = p.tif;
        o.time_in_force = p.tif;
        o.status = "REJECTED";
        o.final_status = true;
        o.reject_reason = std::move(reason);
        o.filled_quantity = 0.0;
        o.remaining_quantity = 0.0;
        return o;
    };
    // When the gateway tells the refused order once more, as Inactive, the row comes from the open
    // order but keeps the reason of the first refusal; the later 201 text does not replace it.
    Order told_again = order_from_tws(inactive, nullptr);
    told_again.reject_reason = "110 " + off_tick;
    // The complete list in order, so an extra event for one of the cancel answers or for another
    // client's order would fail the comparison just as a missing row would.
    const std::vector<BrokerEvent> expected = {
        broker_event::Orders{"DU2", {rejected("20", limit, "110 " + off_tick)}},
        broker_event::Orders{"DU1", {order_from_tws(working, nullptr)}},
        // No account of its own: the active one's.
        broker_event::Orders{"DU1", {rejected("22", stop, "200 " + no_contract)}},
        broker_event::Orders{"DU1", {told_again}},
    };
    std::vector<BrokerEvent> events;
    while (auto e = rx.try_recv()) events.push_back(std::move(*e));
    EXPECT_EQ(events, expected);
    EXPECT_EQ(told_again.status, "REJECTED");
    EXPECT_EQ(err.count("[ibkr] order 20 refused: 110 " + off_tick + "\n"), 1) << err.text();
    EXPECT_EQ(err.count("[ibkr] order 22 refused: 200 " + no_contract + "\n"), 1) << err.text();
    // Two refusals in all, for orders 20 and 22. The repeat for 20, the change of 21 and order 30
    // leave no such line.
    EXPECT_EQ(err.count(" refused: "), 2) << err.text();
}

// The broker reads the account from the shared state at each call, so a change made after it was
// built shows at once. An empty name is reported as absent and not as an account called "".
TEST(IbkrOrderAccount, IsTheActiveAccountAbsentWhenEmpty) {
    auto shared = std::make_shared<IbkrShared>();
    const IbkrBroker broker(shared);
    EXPECT_EQ(broker.order_account(), std::nullopt);
    shared->active_account = "DU222222";
    EXPECT_EQ(broker.order_account(), "DU222222");
}

// A gateway that answers the handshake, then the first placeOrder with the
// frames a test gives, then stays silent or hangs up: for the answers
// kestrel-sim never gives (warnings, an Inactive status first).
class ScriptedGateway {
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns, even before the thread reaches accept.
    ScriptedGateway(std::vector<std::string> answer, bool hang_up) : answer_(std::move(answer)), hang_up_(hang_up) {
        const auto listener = kestrel::tws::testing::listen_on_loopback();
        listen_ = listener.fd;
        port_ = listener.port;
        // Started last, because serve() uses the other members at once.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the sockets wakes a thread that is blocked in accept or recv, which join needs
    // to return. The descriptors are closed only after the join, so that the thread cannot use a
    // number that has meanwhile been given to another socket.
    ~ScriptedGateway() {
        ::shutdown(listen_, SHUT_RDWR);
        if (int conn = conn_.load(); conn >= 0) ::shutdown(conn, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        if (int conn = conn_.load(); conn >= 0) ::close(conn);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Handles one connection: it reads the unframed prefix, answers the handshake, and from then
    // on reacts to the two message ids it knows. Whatever else the client sends is read and
    // ignored.
    void serve() {
        const int conn = ::accept(listen_, nullptr, nullptr);
        // This is the normal way out when the destructor shuts the listener down before a client
        // has come.
        if (conn < 0) return;
        // Published before any reading starts, so the destructor can shut this connection down and
        // wake the thread.
        conn_ = conn;
        char prefix[4];
        // These first four bytes carry no length in front, so they have to be taken off the stream
        // before the frame reader sees it. MSG_WAITALL covers the case where they arrive in
        // pieces.
        if (::recv(conn, prefix, 4, MSG_WAITALL) != 4) return;
        tws::FrameReader reader;
        bool greeted = false;
        char buf[4096];
        for (;;) {
            // One recv may bring several frames or only part of one, so the frames that are
            // complete are handled first and more bytes are read only when the reader has none
            // left.
            while (auto payload = reader.next()) {
                // The first frame is the client's side of the handshake and is answered by
                // position, without reading a message id from it; the reply carries server version
                // 176 and a time.
                if (!greeted) {
                    greeted = true;
                    send(conn, {"176|20250323 22:21:01 GMT|"});
                    continue;
                }
                tws::FieldReader r(*payload);
                const int id = r.int32("id");
                // The two replies name the account and the first usable order id, 1001. This is
                // why the scripted answers and the expected texts speak of order 1001.
                if (id == 71) send(conn, {"15|1|DU111111|", "9|1|1001|"});
                if (id != 3) continue;
                send(conn, answer_);
                // The shutdown follows the answer on the same socket, so the client receives the
                // scripted frames before it sees the end of the connection. The descriptor is left
                // for the destructor to close.
                if (hang_up_) {
                    ::shutdown(conn, SHUT_RDWR);
                    return;
                }
            }
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            // Zero means the client closed the connection or the destructor shut it down, and a
            // negative value is an error; either way there is nothing more to serve.
            if (n <= 0) return;
            reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    // Each payload is framed on its own, but all of them leave in one send, so the answer reaches
    // the client as a unit. MSG_NOSIGNAL turns a write to a closed connection into an error
    // instead of a SIGPIPE that would end the test program, and the result is deliberately
    // ignored.
    static void send(int conn, const std::vector<std::string>& payloads) {
        std::string bytes;
        for (const auto& p : payloads) bytes += tws::frame(tws::samples::nul(p));
        (void)!::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    std::vector<std::string> answer_;
    bool hang_up_;
    int listen_ = -1;
    // Written by the serving thread and read by the destructor, hence atomic. It stays -1 until a
    // client has been accepted, which tells the destructor whether there is a connection to shut
    // down and close.
    std::atomic<int> conn_{-1};
    int port_ = 0;
    std::thread thread_;
};

// A placement is told as the gateway's first word on it: taken, refused, or
// nothing until the wait ends or the line goes. A warning is not that word.
TEST(IbkrPlaceOrder, WaitsForTheGatewaysFirstWordOnTheOrder) {
    // Messages with id 4 carry notices for an order or request, here for order 1001. Codes 399 and
    // 2109 are warnings and 201 is a refusal; the wait has to tell them apart by code, since the
    // form is the same.
    const std::string warning = "4|2|1001|399|Order Message:\nWarning: your order will not be placed at the exchange until 2025-03-24 09:30:00 US/Eastern||";
    const std::string hours = "4|2|1001|2109|Outside Regular Trading Hours attribute ignored||";
    const std::string refusal = "4|2|1001|201|Order rejected - reason:Price too far||";
    // An Inactive status is not accepted as the answer on its own. The refusal behind it carries
    // the reason, so the placement has to go on waiting for that.
    const std::string inactive = "3|1001|Inactive|0|10|0|880000003|0|0|2001||0|";
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        bool hang_up;
        BrokerResult<std::string> expected;
    };
    const BrokerError refused = BrokerError::refused("Order 1001 refused: 201 Order rejected - reason:Price too far");
    // The last two rows show the difference that matters to a trader: silence gives a success that
    // says the order is unconfirmed, while a lost connection gives an error marked as a lost
    // answer, since the order may or may not have arrived.
    const Case cases[] = {
        {"warnings, then the open order", {warning, hours, std::string(tws::samples::kOpenOrder)}, false,
         "Order 1001 submitted"},
        {"a working status", {"3|1001|PreSubmitted|0|10|0|880000003|0|0|2001||0|"}, false, "Order 1001 submitted"},
        {"a warning, then the refusal", {hours, refusal}, false, std::unexpected(refused)},
        {"Inactive, then the refusal that explains it", {inactive, refusal}, false, std::unexpected(refused)},
        {"a warning, then silence", {warning}, false, "Order 1001 sent, not confirmed yet"},
        {"a warning, then the line goes", {warning}, true,
         std::unexpected(BrokerError::config("Connection lost before the gateway answered order 1001").lost_answer())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        ScriptedGateway gateway(c.answer, c.hang_up);
        tws::ClientOptions options;
        options.connect_timeout = 2s;
        // Long enough for scripted answers over loopback and short enough that the row with
        // silence, which has to use up the whole wait, costs a third of a second.
        options.request_timeout = 300ms;  // the placement's wait for a word
        auto client = tws::Client::connect(gateway.address(), 2001, options);
        ASSERT_TRUE(client) << client.error().message;
        // The session is put together by hand from a connected client and an active account,
        // without ibkr_connect, so no stream threads run and the placement alone is under test.
        auto shared = std::make_shared<IbkrShared>();
        shared->client = *client;
        shared->active_account = "DU111111";
        const IbkrBroker broker(shared);
        EXPECT_EQ(broker.place_order("AAPL", "BUY", "LIMIT", 10, 150.25, std::nullopt, "DAY", std::nullopt,
                                     std::nullopt),
                  c.expected);
        // Remembered whatever the answer, for the order stream to show a refusal.
        EXPECT_EQ(shared->placement(1001),
                  (IbkrPlacement{"AAPL", "BUY", "LIMIT", 10, 150.25, std::nullopt, "DAY", "DU111111"}));
        // No connection object exists here to end the session, so it is ended explicitly before
        // the scripted gateway goes out of scope.
        shared->end_session();
    }
}

// ---- market data on its own -------------------------------------------------------

// Sizes name the rows: 100 = A, 200 = B, ... so a wrong shift shows in the result.
tws::DepthRow depth_op(tws::DepthRow::Operation op, tws::DepthRow::Side side, int position, double size) {
    // The price follows from the size, so a row with size 200 has price 102.0 and a test can
    // recognise it by either. Request id 1 and the exchange "ARCA" are fixed for all rows.
    return tws::DepthRow{1, position, "ARCA", op, side, 100.0 + size / 100, size, true};
}

// Reduces one side of the book to its sizes in row order, which is enough to see a wrong position
// because each row in a test has its own size.
std::vector<std::int64_t> sizes(const std::vector<DepthLevel>& side) {
    std::vector<std::int64_t> out;
    for (const auto& level : side) out.push_back(level.size);
    return out;
}

TEST(IbkrDepthBook, InsertUpdateDeleteShiftRowsWithinTheLimit) {
    using Op = tws::DepthRow::Operation;
    using Side = tws::DepthRow::Side;
    struct Case {
        const char* name;
        std::vector<tws::DepthRow> ops;
        std::vector<std::int64_t> bids;
        std::vector<std::int64_t> asks;
    };
    const auto ins = [](int pos, double size) { return depth_op(Op::Insert, Side::Bid, pos, size); };
    // With a limit of 3 rows, 100, 200, 300 followed by 400 at the top gives 400, 100, 200: the
    // 300 falls off the end. A row may be inserted directly after the last one but not further
    // down, so position 2 in a book of one row is ignored, and so is position 3, which is the
    // limit. A negative position is ignored as well.
    const Case cases[] = {
        {"inserts at the top push rows down", {ins(0, 100), ins(0, 200), ins(1, 300)}, {200, 300, 100}, {}},
        {"a row pushed past the limit is dropped", {ins(0, 100), ins(1, 200), ins(2, 300), ins(0, 400)}, {400, 100, 200}, {}},
        {"insert past the end or the limit is ignored", {ins(0, 100), ins(2, 200), ins(3, 300)}, {100}, {}},
        {"update replaces in place", {ins(0, 100), ins(1, 200), depth_op(Op::Update, Side::Bid, 1, 500)}, {100, 500}, {}},
        {"delete moves the rows below up", {ins(0, 100), ins(1, 200), ins(2, 300), depth_op(Op::Delete, Side::Bid, 0, 0)}, {200, 300}, {}},
        {"unknown positions change nothing",
         {ins(0, 100), depth_op(Op::Update, Side::Bid, 4, 900), depth_op(Op::Delete, Side::Bid, 1, 0),
          depth_op(Op::Delete, Side::Bid, -1, 0)},
         {100}, {}},
        {"sides are separate", {ins(0, 100), depth_op(Op::Insert, Side::Ask, 0, 700), depth_op(Op::Delete, Side::Ask, 0, 0),
                                depth_op(Op::Insert, Side::Ask, 0, 800)}, {100}, {800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepthUpdate book;
        // The operations are applied one after another to the same book, with 3 as the greatest
        // number of rows on a side.
        for (const auto& op : c.ops) apply_depth_row(book, op, 3);
        EXPECT_EQ(sizes(book.bids), c.bids);
        EXPECT_EQ(sizes(book.asks), c.asks);
    }
    DepthUpdate book;
    apply_depth_row(book, depth_op(Op::Insert, Side::Ask, 0, 200), 3);
    // A new level also lists its size under the exchange that gave it, here "ARCA" with the full
    // 200.
    EXPECT_EQ(book.asks[0], (DepthLevel{102.0, 200, {{"ARCA", 200}}}));
}

TEST(IbkrQuoteTicks, LiveAndDelayedPricesFillTheLineAndNoPriceKeepsIt) {
    struct Case {
        int tick_type;
        double price;
        std::optional<PriceQuote> expected;
    };
    PriceQuote before;
    before.symbol = "AAPL";
    before.bid = 1.0;
    // Builds the expected quote from the one before by changing a single field, chosen through a
    // pointer to member. This checks that a tick leaves the other fields, such as the old bid of
    // 1.0, as they were.
    const auto with = [&](std::optional<double> PriceQuote::*field, double value, std::optional<bool> delayed) {
        PriceQuote q = before;
        q.*field = value;
        q.delayed = delayed;
        return q;
    };
    // Types 1, 2, 4 and 9 are live bid, ask, last and close; 66, 67, 68 and 75 are the same four
    // as delayed data and set the flag. A live tick leaves the flag absent instead of setting it
    // to false. A price of -1 or 0 means there is none, and no result means the quote did not
    // change.
    const Case cases[] = {
        {1, 187.5, with(&PriceQuote::bid, 187.5, std::nullopt)},
        {2, 187.52, with(&PriceQuote::ask, 187.52, std::nullopt)},
        {4, 187.51, with(&PriceQuote::last, 187.51, std::nullopt)},
        {66, 187.48, with(&PriceQuote::bid, 187.48, true)},
        {67, 187.49, with(&PriceQuote::ask, 187.49, true)},
        {68, 187.485, with(&PriceQuote::last, 187.485, true)},
        {1, -1.0, std::nullopt},  // "no price": the bid shown stays
        {2, 0.0, std::nullopt},
        {6, 188.2, std::nullopt},  // high: not on the quote line
        {9, 186.9, with(&PriceQuote::close, 186.9, std::nullopt)},
        {75, 186.8, with(&PriceQuote::close, 186.8, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick_type);
        EXPECT_EQ(quote_after_tick(before, tws::TickPrice{1, c.tick_type, c.price, 100.0, 0}), c.expected);
    }
}

// ---- against kestrel-sim -----------------------------------------------------------

class IbkrSim : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this function, not the test that called it, so callers that go
    // on to use sim_ wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start_sim(std::vector<std::string> args = {}) {
        auto started = SimProcess::start(std::move(args));
        ASSERT_TRUE(started) << "kestrel-sim did not start";
        // emplace destroys a simulator left from an earlier case before it takes over the new one.
        sim_.emplace(std::move(*started));
    }

    // With the web side too, whose /_sim/ control paths act on both.
    void start_sim_with_web(std::vector<std::string> args = {}) {
        auto started = SimProcess::start_with_web(std::move(args));
        ASSERT_TRUE(started) << "kestrel-sim did not start";
        sim_.emplace(std::move(*started));
    }

    // Starts the simulator and connects to it; the connection lands in conn_.
    // `quote_lines`: the configuration's market_data_lines.
    void connect(std::int32_t client_id, IbkrTiming timing = {}, std::vector<std::string> sim_args = {},
                 std::optional<std::uint32_t> quote_lines = std::nullopt) {
        // Without this wrapper a simulator that failed to start would still let the next line
        // dereference an empty sim_.
        ASSERT_NO_FATAL_FAILURE(start_sim(std::move(sim_args)));
        Config config = ibkr_config(sim_->address(), client_id);
        config.broker.market_data_lines = quote_lines;
        auto outcome = ibkr_connect_with_timing(config, timing);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        // The connection is kept in the fixture, so TearDown can disconnect it even when the test
        // stops early at an ASSERT.
        conn_.emplace(std::move(*outcome));
    }

    // connect() and then start_events(); the receiver lands in rx_.
    void connect_streaming(std::int32_t client_id, IbkrTiming timing = {}, std::vector<std::string> sim_args = {},
                           std::optional<std::uint32_t> quote_lines = std::nullopt) {
        // The order is fixed: the connection must exist before start_events(), which can be called
        // once per connection and hands out its only receiver.
        ASSERT_NO_FATAL_FAILURE(connect(client_id, timing, std::move(sim_args), quote_lines));
        auto rx = conn_->start_events();
        ASSERT_TRUE(rx) << rx.error().to_string();
        rx_.emplace(std::move(*rx));
    }

    // Lets the stream threads finish before the process exits under them.
    void TearDown() override {
        // Disconnecting makes the stream threads end, and the receive then runs until the last of
        // them has dropped its sender, or for 5 s at most. The predicate accepts nothing, so the
        // loop cannot stop early. Tests with several cases call this by hand between them; a
        // second call does no harm.
        if (conn_) conn_->broker->disconnect();
        if (rx_) receive_until(*rx_, [](const BrokerEvent&) { return false; }, 5s);
    }

    // Members are destroyed in reverse order, so the capture, declared first, outlives the
    // connection and the simulator and still takes what they print while they end. It also has to
    // exist before the simulator starts, or that process would inherit the real standard error.
    StderrCapture err_;
    // Empty until one of the start functions has run; cases that need a fresh gateway reset it
    // after the connection is gone.
    std::optional<SimProcess> sim_;
    std::optional<Connection> conn_;
    std::optional<EventReceiver> rx_;
};

// The gateway lets a client cancel and follow only its own orders, so every
// connect comes back as the configured id; only an id in use moves on.
TEST_F(IbkrSim, ConnectsKeepTheClientIdAndOnlyAnIdInUseMovesOn) {
    start_sim();
    IbkrTiming timing;
    // The pause before an id reported as in use is tried once more; shortened so that the refused
    // second attempt costs a tenth of a second.
    timing.in_use_retry = 100ms;
    auto first = ibkr_connect_with_timing(ibkr_config(sim_->address(), 7), timing);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->notice.empty());
    first->broker->disconnect();
    auto again = ibkr_connect_with_timing(ibkr_config(sim_->address(), 7), timing);
    ASSERT_TRUE(again) << again.error().to_string();
    // One line from each of the two connects. The newline in the needle ends the id, so a line for
    // client id 70 would not be counted.
    EXPECT_EQ(err_.count("with client_id=7\n"), 2) << err_.text();

    // While that session holds 7, a second program is refused 326, tries once
    // more, and takes 8; the trader is told which id is in use.
    auto second = ibkr_connect_with_timing(ibkr_config(sim_->address(), 7), timing);
    // The expected counts follow from the path: two earlier connects plus two attempts make four
    // lines for id 7, both attempts log that it is in use, and the third attempt, as 8, succeeds.
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(err_.count("with client_id=7\n"), 4) << err_.text();
    EXPECT_EQ(err_.count("with client_id=8\n"), 1) << err_.text();
    EXPECT_EQ(err_.count("[ibkr] client_id=7 is in use: "), 2) << err_.text();
    EXPECT_EQ(second->notice, "client id 7 in use, connected as 8");

    // With no configured id the connector starts from 2001, which is free here although 7 and 8
    // are taken.
    auto unset = ibkr_connect_with_timing(ibkr_config(sim_->address()), timing);
    ASSERT_TRUE(unset);
    EXPECT_EQ(err_.count(fmt::format("[ibkr] connecting to {} with client_id=2001\n", sim_->address())), 1)
        << err_.text();
    for (auto* c : {&*again, &*second, &*unset}) c->broker->disconnect();
}

TEST_F(IbkrSim, AnOrderPlacedBeforeAReconnectIsStillCancellable) {
    start_sim();
    auto first = ibkr_connect_with_timing(ibkr_config(sim_->address(), 21), fast_timing());
    ASSERT_TRUE(first) << first.error().to_string();
    auto placed = first->broker->place_order("AAPL", "BUY", "LIMIT", 2, 1.0, std::nullopt, "DAY", std::nullopt,
                                             std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    // Cuts the id out of "Order 1001 submitted": it begins at index 6, the next blank is at 10, so
    // four characters are taken. The same expression serves wherever a placement's text is read.
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    ASSERT_TRUE(first->broker->get_orders());  // answered in order: the placement has been taken
    first->broker->disconnect();

    IbkrTiming timing = fast_timing();
    timing.in_use_retry = 300ms;  // the old session may still be closing
    auto second = ibkr_connect_with_timing(ibkr_config(sim_->address(), 21), timing);
    ASSERT_TRUE(second) << second.error().to_string();
    // Moved into the fixture so that TearDown ends this session; the first connection has already
    // been disconnected above.
    conn_.emplace(std::move(*second));
    auto rx = conn_->start_events();
    ASSERT_TRUE(rx);
    rx_.emplace(std::move(*rx));
    // The new session must have learned of the order from the gateway, as nothing is carried over
    // from the first connection object.
    ASSERT_TRUE(find_order(conn_->state.orders, id)) << "the open order is listed at connect";
    auto cancelled = conn_->broker->cancel_order("DU111111", id);
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    // The cancel succeeds only because both sessions used client id 21; under another id the
    // gateway would answer that the order is not found.
    EXPECT_EQ(*cancelled, fmt::format("Order {} cancelled", id));
    EXPECT_TRUE(wait_for_order(*rx_, id, "CANCELLED")) << err_.text();
}

TEST_F(IbkrSim, ConnectFailuresCarryTheirHints) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the system choose a free one; getsockname
    // then reads it back and the socket is closed to free it again.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel reports the port in network byte order, so it is converted before it becomes part
    // of the address.
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    auto refused = ibkr_connect(ibkr_config(closed, 9));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BrokerError::Kind::Config);
    // Only the beginning and the end of the message are compared, because the part between them
    // holds the system's own wording of the error.
    EXPECT_TRUE(refused.error().message.starts_with(fmt::format("Failed to connect to TWS/Gateway at {} (client_id=", closed)))
        << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?"))
        << refused.error().message;

    // Here something does listen, but it closes the connection during the handshake, which must
    // lead to the other hint.
    start_sim({"--handshake", "close"});
    auto hung_up = ibkr_connect(ibkr_config(sim_->address(), 9));
    ASSERT_FALSE(hung_up);
    EXPECT_TRUE(hung_up.error().message.ends_with("Check that TWS is running and API connections are enabled."))
        << hung_up.error().message;
}

TEST_F(IbkrSim, ConfiguredAccountIsSelectedOnlyWhenListed) {
    start_sim({"--accounts", "DU111,DU222"});
    struct Case {
        std::optional<std::string> configured;
        std::string expected;
    };
    // A configured account that the gateway does not list is not an error: U999 falls back to the
    // first one listed, just as if none had been configured.
    const Case cases[] = {{"DU222", "DU222"}, {"U999", "DU111"}, {std::nullopt, "DU111"}};
    for (const auto& c : cases) {
        auto conn = ibkr_connect(ibkr_config(sim_->address(), 30, c.configured));
        ASSERT_TRUE(conn) << conn.error().to_string();
        ASSERT_TRUE(conn->state.current_account);
        EXPECT_EQ(conn->state.current_account->id, c.expected);
        // The full list of accounts is offered whichever one was selected, in the gateway's order.
        ASSERT_EQ(conn->state.accounts.size(), 2u);
        EXPECT_EQ(conn->state.accounts[0], ibkr_account("DU111"));
        EXPECT_EQ(conn->broker->name(), "ibkr");
        // Each case connects as client id 30 to the same simulator, so the session has to be given
        // up before the next one starts.
        conn->broker->disconnect();
    }
}

TEST_F(IbkrSim, LiveAccountIsRefusedUnlessAllowed) {
    start_sim({"--live"});
    auto refused = ibkr_connect(ibkr_config(sim_->address(), 40));
    ASSERT_FALSE(refused);
    // The guard's error is checked both as a value and as the text the user reads, since that text
    // names the setting that lifts it.
    EXPECT_EQ(refused.error(), BrokerError::live_account_guard("U1234567", false));
    EXPECT_EQ(refused.error().to_string(),
              "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");

    // Client id 40 again, with live trading allowed as the only difference, so it is the setting
    // that decides and nothing about the gateway.
    auto allowed = ibkr_connect(ibkr_config(sim_->address(), 40, std::nullopt, true));
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_EQ(allowed->state.current_account->id, "U1234567");
    allowed->broker->disconnect();
}

TEST_F(IbkrSim, InitialStateHoldsTheAccountsOpenPositionsOrdersAndFigures) {
    ASSERT_NO_FATAL_FAILURE(connect(50));
    auto& conn = conn_;
    // A reference to the state as it was filled during the connect. Event streams are not started
    // in this test, so it can serve as the picture the later fetches are compared with.
    const TradingState& s = conn->state;
    ASSERT_EQ(s.current_account->id, "DU111111");

    // MSFT is flat and SPY belongs to the other account: neither is listed.
    std::vector<std::string> symbols;
    for (const auto& p : s.positions) symbols.push_back(*p.symbol);
    // Compared as a list and not as a set: positions keep the order in which the gateway tells
    // them.
    EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", "TSLA", "NVDA"}));
    for (const auto& p : s.positions) EXPECT_EQ(p.account_id, "DU111111");
    const Position* tsla = find_symbol(s.positions, "TSLA");
    ASSERT_TRUE(tsla);
    EXPECT_EQ(tsla->quantity, -50);
    // The short position of 50 at an average of 260 has a positive cost of 13000.
    EXPECT_EQ(tsla->cost, 50 * 260.0);

    // The open orders of the account on screen only: SPY's order 13 is DU222222's.
    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_FALSE(find_order(s.orders, "13"));
    const Order* late_status = find_order(s.orders, "12");  // its status comes after it
    ASSERT_TRUE(late_status);
    // The snapshot is complete before this order's status has arrived, so the row shows what the
    // open order alone says: pending, with both quantities unknown.
    EXPECT_EQ(late_status->status, "PENDING");
    EXPECT_FALSE(late_status->filled_quantity);
    EXPECT_FALSE(late_status->remaining_quantity);

    ASSERT_TRUE(s.metrics);
    EXPECT_TRUE(s.metrics->net_liquidation);
    EXPECT_TRUE(s.metrics->equity);
    // A figure the gateway did not give stays absent, while the others are filled.
    EXPECT_FALSE(s.metrics->settled_funds);

    auto broker = conn->broker;
    auto fetched = broker->get_positions();
    ASSERT_TRUE(fetched);
    // A fetch right after the connect must give the same list as the connect itself, in content
    // and order, so the two can replace each other.
    EXPECT_EQ(*fetched, s.positions);
    auto orders = broker->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_EQ(*orders, s.orders);
    // From here on the same calls answer for the other account: two positions and one open order,
    // 13, which was left out of the first account's list.
    ASSERT_TRUE(broker->switch_account("DU222222"));
    fetched = broker->get_positions();
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->size(), 2u);
    EXPECT_EQ((*fetched)[0].account_id, "DU222222");
    orders = broker->get_orders();
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 1u);
    const Order& early_status = (*orders)[0];  // its status comes before its open order
    EXPECT_EQ(early_status.order_id, "13");
    EXPECT_EQ(early_status.status, "WORKING");
    EXPECT_EQ(early_status.remaining_quantity, 5);
    EXPECT_EQ(early_status.account, "DU222222");
}

// Receives until the order stream reports an order that `wanted` accepts;
// every Orders event on the way must hold exactly one order.
std::optional<broker_event::Orders> wait_for_order(EventReceiver& rx, const std::function<bool(const Order&)>& wanted) {
    // Looks only at the first order of an event, which is enough because the loop below checks
    // that there is just one.
    const auto matches = [&](const BrokerEvent& e) {
        auto* o = std::get_if<broker_event::Orders>(&e);
        return o && !o->orders.empty() && wanted(o->orders[0]);
    };
    // Events that do not match are consumed on the way. A test that waits for a later state
    // therefore cannot wait for an earlier one of the same order afterwards.
    auto events = receive_until(rx, matches);
    for (const auto& e : events) {
        if (auto* o = std::get_if<broker_event::Orders>(&e)) {
            EXPECT_EQ(o->orders.size(), 1u);
        }
    }
    // The receive may have ended by timeout or because the stream ended, so the last event is
    // tested again; otherwise an unrelated event would be returned as the match.
    if (events.empty() || !matches(events.back())) return std::nullopt;
    return std::get<broker_event::Orders>(events.back());
}

// Until the order stream reports order `id` in `status`.
std::optional<broker_event::Orders> wait_for_order(EventReceiver& rx, const std::string& id, std::string_view status) {
    return wait_for_order(rx, [&](const Order& o) { return o.order_id == id && o.status == status; });
}

TEST_F(IbkrSim, PlacedOrdersComeBackOneOrderPerEventAndCancel) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(60, fast_timing()));
    auto broker = conn_->broker;
    struct Case {
        std::string_view side;
        double limit;  // far from the market, so the order keeps working
        std::string_view tif;
        std::string expected_side;
        std::string expected_tif;
    };
    // The limits keep the orders from filling: a buy at 1.0 and a sale at 100000.0 are both far
    // from the market. The lower-case "buy" is sent as a sale, so it needs the high limit to stay
    // open.
    const Case cases[] = {
        {"BUY", 1.0, "GTC", "BUY", "GTC"},
        {"buy", 100000.0, "GTD", "SELL", "DAY"},  // only "BUY" buys; GTD is sent as a day order
        {"SELL", 100000.0, "DAY", "SELL", "DAY"},
    };
    for (const auto& c : cases) {
        auto placed = broker->place_order("AAPL", c.side, "LIMIT", 3, c.limit, std::nullopt, c.tif, std::nullopt,
                                          std::nullopt);
        ASSERT_TRUE(placed) << placed.error().to_string();
        const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
        EXPECT_EQ(*placed, fmt::format("Order {} submitted", id));

        // Waiting for WORKING first matters, as the cancel further down is meant to meet an order
        // the stream has already shown.
        auto working = wait_for_order(*rx_, id, "WORKING");
        ASSERT_TRUE(working) << c.side << " " << c.tif;
        EXPECT_EQ(working->account_id, "DU111111");
        const Order& o = working->orders[0];
        EXPECT_EQ(o.account, "DU111111");
        EXPECT_EQ(o.side, c.expected_side);
        EXPECT_EQ(o.tif, c.expected_tif);
        EXPECT_EQ(o.order_type, "LIMIT");
        EXPECT_EQ(o.limit_price, c.limit);

        // "+id" names the same order.
        auto cancelled = broker->cancel_order("", "+" + id);
        ASSERT_TRUE(cancelled) << cancelled.error().to_string();
        EXPECT_EQ(*cancelled, fmt::format("Order {} cancelled", id));
        EXPECT_TRUE(wait_for_order(*rx_, id, "CANCELLED"));
    }

    // Consecutive placements take consecutive ids.
    auto a = broker->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    auto b = broker->place_order("AAPL", "SELL", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(a && b);
    // stoi stops at the first character that is not a digit, so it reads 1001 out of "1001
    // submitted".
    const int first = std::stoi(a->substr(6));
    EXPECT_EQ(*b, fmt::format("Order {} submitted", first + 1));
    EXPECT_TRUE(wait_for_order(*rx_, std::to_string(first), "FILLED"));
}

// A cancel is reported as it ended: only the gateway's word makes it a
// cancel; a fill that came first, a refusal and silence each say so.
TEST_F(IbkrSim, CancelOutcomesAreReportedAsTheyEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        std::string target;  // "placed": an order this client places first
        std::string expected;  // {} is the order id
        bool error;
    };
    // The third and fourth rows use ids this client did not place; the gateway gives the same "not
    // found" for another client's order as for one that does not exist. In the last row the stall
    // of 2000 ms outlasts the 500 ms wait, and the outcome is a success whose text leaves the
    // cancel open.
    const Case cases[] = {
        {"confirmed", {}, "placed", "Order {} cancelled", false},
        {"filled first", {"--fault-fill-before-cancel", "1"}, "placed", "Order {} filled before it could be cancelled", true},
        {"another client's order", {}, "11", "Cancel refused: 10147 OrderId 11 that needs to be cancelled is not found.", true},
        {"unknown order", {}, "123", "Cancel refused: 10147 OrderId 123 that needs to be cancelled is not found.", true},
        {"no answer", {"--fault-stall-orders-ms", "2000"}, "placed", "Cancel of {} sent, not confirmed yet", false},
    };
    std::int32_t client_id = 140;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IbkrTiming timing = fast_timing();
        timing.client.request_timeout = 500ms;  // the cancel's wait for an answer
        // Each case has its own simulator, since the fault switches are start arguments, and its
        // own client id.
        ASSERT_NO_FATAL_FAILURE(connect_streaming(client_id++, timing, c.sim_args));
        auto broker = conn_->broker;
        std::string id = c.target;
        if (c.target == "placed") {
            auto placed = broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY", std::nullopt,
                                              std::nullopt);
            ASSERT_TRUE(placed) << placed.error().to_string();
            id = placed->substr(6, placed->find(' ', 6) - 6);
            ASSERT_TRUE(wait_for_order(*rx_, id, "WORKING"));
        }
        auto outcome = broker->cancel_order("DU111111", id);
        // The pattern comes from the table and is not a compile-time constant, so fmt needs it
        // marked as a runtime format string.
        const std::string expected = fmt::format(fmt::runtime(c.expected), id);
        if (c.error) {
            ASSERT_FALSE(outcome) << *outcome;
            EXPECT_EQ(outcome.error(), BrokerError::config(expected));
        } else {
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            EXPECT_EQ(*outcome, expected);
        }
        if (c.target == "11") {
            // Nothing changed: the seed order (client 0's) still works.
            auto orders = broker->get_orders();
            ASSERT_TRUE(orders);
            const Order* seed = find_order(*orders, "11");
            ASSERT_TRUE(seed);
            EXPECT_EQ(seed->status, "WORKING");
        }
        // The session is ended and drained while the simulator still runs, then the connection and
        // receiver are dropped, and the simulator goes last. The other way round, the threads
        // would meet a lost gateway in place of an orderly end.
        TearDown();
        conn_.reset();
        rx_.reset();
        sim_.reset();
    }
}

TEST_F(IbkrSim, CancelRefusalsAndBadIds) {
    ASSERT_NO_FATAL_FAILURE(connect(70));
    auto& conn = conn_;
    auto broker = conn->broker;
    // The offending text is repeated in the message unchanged, so the blank in " 123" stays and
    // the empty id leaves nothing after the colon.
    for (std::string_view bad : {"12a", " 123", "3000000000", ""}) {
        auto r = broker->cancel_order("DU111111", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), BrokerError::config(fmt::format("Invalid order ID: {}", bad)));
    }

    // A market order fills at once: nothing is left to cancel.
    auto filled = broker->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                      std::nullopt);
    ASSERT_TRUE(filled) << filled.error().to_string();
    // The gateway answers in order: after this answer the fill has been told.
    ASSERT_TRUE(broker->get_orders());
    // Code 10148 means the order is known but can no longer be cancelled, unlike the 10147 for an
    // order that is not found.
    auto late = broker->cancel_order("DU111111", filled->substr(6, filled->find(' ', 6) - 6));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().message.starts_with("Cancel refused: 10148 ")) << late.error().message;
}

// The id of the order in "Order {id} submitted".
std::string placed_id(const BrokerResult<std::string>& placed) {
    // GoogleTest evaluates the streamed message only when the check fails, so error() is read only
    // when there is an error to read.
    EXPECT_TRUE(placed) << placed.error().to_string();
    // An empty id marks the failure for the caller. The id is taken from between the first two
    // blanks, so "Order 1001 sent, not confirmed yet" yields it just as well.
    return placed ? placed->substr(6, placed->find(' ', 6) - 6) : std::string();
}

// A modification changes the working order itself: same id, new terms, and
// a new limit that crosses fills at once; a filled order is not modified.
TEST_F(IbkrSim, AModifiedOrderKeepsItsIdAndShowsItsNewTerms) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(150, fast_timing()));
    auto broker = conn_->broker;
    ASSERT_TRUE(broker->modifies_in_place());
    struct Case {
        const char* name;
        std::string_view side, type;
        std::optional<double> limit, stop;  // as placed, for 3 shares, far from the market
        OrderChange change;
    };
    // Each change alters several terms at once and always the quantity, from 3 to 5 or 4, so the
    // new row can be told from the old one by its remaining quantity.
    const Case cases[] = {
        {"limit moved and resized", "BUY", "LIMIT", 1.0, std::nullopt, {"AAPL", "BUY", "LIMIT", 5, 2.0, std::nullopt, "GTC"}},
        {"stop made a stop limit", "SELL", "STOP", std::nullopt, 1.0, {"AAPL", "SELL", "STOP_LIMIT", 4, 1.4, 1.5, "DAY"}},
    };
    std::string first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = placed_id(broker->place_order("AAPL", c.side, c.type, 3, c.limit, c.stop, "DAY",
                                                             std::nullopt, std::nullopt));
        // Any status will do here; what matters is that the stream has told the order before it is
        // changed.
        ASSERT_TRUE(wait_for_order(*rx_, [&](const Order& o) { return o.order_id == id; }));
        auto modified = broker->modify_order(id, c.change);
        ASSERT_TRUE(modified) << modified.error().to_string();
        EXPECT_EQ(*modified, fmt::format("Modified {}", id));
        // Its remaining quantity comes with the status after the open order.
        auto shown = wait_for_order(*rx_, [&](const Order& o) {
            // The order was placed for 3 shares, so a row left over from before the change cannot
            // match 5 or 4.
            return o.order_id == id && o.remaining_quantity == c.change.quantity;
        });
        ASSERT_TRUE(shown) << err_.text();
        const Order& o = shown->orders[0];
        EXPECT_EQ(o.order_type, c.change.order_type);
        EXPECT_EQ(o.side, c.change.side);
        EXPECT_EQ(o.quantity, c.change.quantity);
        EXPECT_EQ(o.limit_price, c.change.limit_price);
        EXPECT_EQ(o.stop_price, c.change.stop_price);
        EXPECT_EQ(o.tif, c.change.tif);
        // Keeps the id of the first case, the buy, which is still open and is then changed once
        // more to cross the market.
        if (first.empty()) first = id;
    }

    // A buy limit of 1000.0 lies far above the ask, so the changed order fills at once under the
    // id it has always had.
    auto crossing = broker->modify_order(first, {"AAPL", "BUY", "LIMIT", 5, 1000.0, std::nullopt, "DAY"});
    ASSERT_TRUE(crossing) << crossing.error().to_string();
    EXPECT_EQ(*crossing, fmt::format("Modified {}", first));
    auto filled = wait_for_order(*rx_, first, "FILLED");
    ASSERT_TRUE(filled) << err_.text();
    EXPECT_EQ(filled->orders[0].filled_quantity, 5);
    EXPECT_LT(filled->orders[0].average_price, 1000.0);  // at the touch

    ASSERT_TRUE(broker->get_orders());  // answered in order: the whole fill has been told
    auto late = broker->modify_order(first, {"AAPL", "BUY", "LIMIT", 5, 2.0, std::nullopt, "DAY"});
    ASSERT_FALSE(late);
    // The gateway knows no separate message for a change: a modification is a placement under an
    // existing id, so changing a finished order is answered as a duplicate id.
    EXPECT_EQ(late.error(), BrokerError::refused("Modify refused: 103 Duplicate order id"));
}

// Refusals come back as the gateway said them, and a gateway that does not
// answer in time leaves the modification sent but unconfirmed.
TEST_F(IbkrSim, ModifyRefusalsAndSilence) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(160, fast_timing()));
    auto broker = conn_->broker;
    const OrderChange buy{"AAPL", "BUY", "LIMIT", 3, 2.0, std::nullopt, "DAY"};
    // Two copies of the valid change, each altered in one field below. The gateway refuses to
    // change the symbol or the side of an existing order.
    OrderChange other_symbol = buy, other_side = buy;
    other_symbol.symbol = "MSFT";
    other_side.side = "SELL";
    struct Case {
        const char* name;
        std::string target;  // "placed", "cancelled": an order this client places (and cancels) first
        OrderChange change;
        std::string expected;
    };
    // The second and last rows are settled by the connector itself; the others are the gateway's
    // own words behind "Modify refused: ". Order 11 was placed by client id 0, which the connector
    // knows from the open orders, so it sends nothing.
    const Case cases[] = {
        {"a cancelled order", "cancelled", buy, "Modify refused: 103 Duplicate order id"},
        {"another client's order: never sent", "11", buy, "Order 11 belongs to client id 0; only that client can modify it"},
        {"symbol changed", "placed", other_symbol, "Modify refused: 105 Order being modified does not match original order"},
        {"side changed", "placed", other_side, "Modify refused: 105 Order being modified does not match original order"},
        {"not an order id", "12a", buy, "Invalid order ID: 12a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = c.target;
        if (c.target == "placed" || c.target == "cancelled") {
            id = placed_id(broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY", std::nullopt,
                                               std::nullopt));
            ASSERT_TRUE(wait_for_order(*rx_, id, "WORKING"));
        }
        if (c.target == "cancelled") {
            ASSERT_TRUE(broker->cancel_order("DU111111", id));
            // The gateway answers in order, so once this list has come, what it said about the
            // cancel has been read and the change below meets an order known to be finished.
            ASSERT_TRUE(broker->get_orders());  // its cancel notice has been told
        }
        auto refused = broker->modify_order(id, c.change);
        ASSERT_FALSE(refused) << *refused;
        // Compares the message alone, because the cases differ in the kind of error: a bad id is a
        // configuration error, the gateway's answer a refusal.
        EXPECT_EQ(refused.error().message, c.expected);
    }
    auto orders = broker->get_orders();
    ASSERT_TRUE(orders);
    ASSERT_TRUE(find_order(*orders, "11"));
    EXPECT_EQ(find_order(*orders, "11")->limit_price, 120.0);  // client 0's seed order as it was

    // The second half needs a simulator that stalls, so the first session is ended and dropped
    // here; starting the next simulator replaces the old one.
    TearDown();
    conn_.reset();
    rx_.reset();
    IbkrTiming timing = fast_timing();
    timing.client.request_timeout = 500ms;  // the modification's wait for an answer
    ASSERT_NO_FATAL_FAILURE(connect_streaming(161, timing, {"--fault-stall-orders-ms", "2000"}));
    // The earlier pointer still refers to the ended session's broker and has to be replaced before
    // it is used again.
    broker = conn_->broker;
    const std::string id = placed_id(broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY",
                                                         std::nullopt, std::nullopt));
    // The default wait of 5 s is longer than the 2000 ms stall, so a delay of that length still
    // leaves time for the order to be shown.
    ASSERT_TRUE(wait_for_order(*rx_, id, "WORKING"));
    auto unanswered = broker->modify_order(id, buy);
    ASSERT_TRUE(unanswered) << unanswered.error().to_string();
    EXPECT_EQ(*unanswered, fmt::format("Modify of {} sent, not confirmed yet", id));
}

// The id in "Order {id} refused: …".
std::string refused_id(const BrokerResult<std::string>& placed) {
    // The reverse of placed_id: a success is the failure here, and its text is printed only in
    // that case.
    EXPECT_FALSE(placed) << *placed;
    // Leaves before error() is read, which is not allowed on a result that holds a value.
    if (placed) return {};
    const std::string& text = placed.error().message;
    return text.substr(6, text.find(' ', 6) - 6);
}

// The gateway's text for code 110, shared by the test of a refused placement and the test of a
// refused change.
const std::string kOffTick = "The price does not conform to the minimum price variation for this contract.";

// An order the gateway refused is the placement's error and a REJECTED row
// built from what was placed; an order it takes is submitted and works.
TEST_F(IbkrSim, ARefusedOrderIsAnErrorAndARejectedRow) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(170, fast_timing()));
    auto broker = conn_->broker;
    struct Case {
        const char* name;
        std::string symbol;
        double limit;
        int code;  // 0: taken
        std::string text;
    };
    // AAPL trades in steps of 0.01, so 140.005 falls between two ticks while 140.0 is accepted.
    // The last row shows that the same placement with a valid price goes through.
    const Case cases[] = {
        {"off the tick", "AAPL", 140.005, 110, kOffTick},
        {"unknown symbol", "ZZZZ", 140.0, 200, "No security definition has been found for the request"},
        {"taken", "AAPL", 140.0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = broker->place_order(c.symbol, "BUY", "LIMIT", 3, c.limit, std::nullopt, "GTC", std::nullopt,
                                          std::nullopt);
        if (c.code == 0) {
            const std::string id = placed_id(placed);
            EXPECT_EQ(*placed, fmt::format("Order {} submitted", id));
            EXPECT_TRUE(wait_for_order(*rx_, id, "WORKING")) << err_.text();
            continue;
        }
        const std::string id = refused_id(placed);
        // refused_id only records a failure and goes on, so the test has to stop here itself
        // before it reads error() from a result that has none.
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error(), BrokerError::refused(fmt::format("Order {} refused: {} {}", id, c.code, c.text)));
        // A configuration error is shown with "config error: " in front; a refusal has no such
        // prefix, so the trader reads the gateway's reason directly.
        EXPECT_EQ(placed.error().to_string(), placed.error().message);  // no prefix of ours

        // The placement's error and the row reach the application by different ways, the return
        // value and the event stream, and both have to carry the same code and text.
        auto row = wait_for_order(*rx_, id, "REJECTED");
        ASSERT_TRUE(row) << err_.text();
        EXPECT_EQ(row->account_id, "DU111111");
        const Order& o = row->orders[0];
        ASSERT_TRUE(o.reject_reason);
        EXPECT_TRUE(o.reject_reason->starts_with(fmt::format("{} ", c.code))) << *o.reject_reason;
        EXPECT_EQ(*o.reject_reason, fmt::format("{} {}", c.code, c.text));
        EXPECT_EQ(o.account, "DU111111");
        EXPECT_EQ(o.instrument, c.symbol);
        EXPECT_EQ(o.side, "BUY");
        EXPECT_EQ(o.quantity, 3);
        EXPECT_EQ(o.order_type, "LIMIT");
        EXPECT_EQ(o.limit_price, c.limit);
        EXPECT_EQ(o.tif, "GTC");
        EXPECT_EQ(o.final_status, true);
        EXPECT_EQ(o.filled_quantity, 0);
        EXPECT_EQ(o.remaining_quantity, 0);
    }
}

// A refused change leaves the working order with its old terms: no REJECTED
// row for it.
TEST_F(IbkrSim, ARefusedChangeOfAWorkingOrderLeavesItsRow) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(171, fast_timing()));
    auto broker = conn_->broker;
    const std::string id = placed_id(broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY",
                                                         std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for_order(*rx_, id, "WORKING"));
    // 1.005 is off the 0.01 tick, so the gateway refuses the change while the order itself goes on
    // working at 1.0.
    auto refused = broker->modify_order(id, {"AAPL", "BUY", "LIMIT", 3, 1.005, std::nullopt, "DAY"});
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(), BrokerError::refused("Modify refused: 110 " + kOffTick));

    // The stream keeps the gateway's order: a row of the refusal would come
    // before the next order's working row.
    const std::string next = placed_id(broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY",
                                                           std::nullopt, std::nullopt));
    // The working row of a second order serves as a marker. Events come in the gateway's order, so
    // whatever the refusal had produced would already be among those collected.
    const auto events = receive_until(*rx_, [&](const BrokerEvent& e) {
        auto* o = std::get_if<broker_event::Orders>(&e);
        return o && o->orders.size() == 1 && o->orders[0].order_id == next && o->orders[0].status == "WORKING";
    });
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(std::holds_alternative<broker_event::Orders>(events.back())) << err_.text();
    for (const auto& e : events) {
        if (auto* o = std::get_if<broker_event::Orders>(&e)) {
            for (const auto& order : o->orders) {
                if (order.order_id == id) EXPECT_NE(order.status, "REJECTED");
            }
        }
    }
    EXPECT_EQ(err_.count(fmt::format("[ibkr] order {} refused", id)), 0) << err_.text();
    auto orders = broker->get_orders();
    ASSERT_TRUE(orders);
    const Order* kept = find_order(*orders, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, "WORKING");
    // The list is fetched from the gateway again, so this shows the terms in force there and not
    // just what the stream last said.
    EXPECT_EQ(kept->limit_price, 1.0);
}

// An order the market filled while the program was away is no longer open;
// the next connect under the same client id lists it FILLED from its
// executions. When they cannot be had, the connect goes on without it.
TEST_F(IbkrSim, AnOrderFilledWhileAwayIsListedFilledAtTheNextConnect) {
    struct Case {
        const char* name;
        int failed_executions;  // refused by the gateway at the reconnect
    };
    const Case cases[] = {{"executions answered", 0}, {"executions refused", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_sim_with_web());
        const dxtrade::HttpAgent agent;
        // Captures the fixture and looks up the simulator's web address at each call, so the
        // helper reaches the simulator of the current case.
        const auto control = [&](const std::string& path, const nlohmann::json& body) {
            return sim_control(agent, sim_->web_base(), "POST", path, body);
        };
        // Fixes the market at 150, so the buy limit of 1.0 stays open until the control path fills
        // it. The reply holds the resulting ask, which is the fill price expected below.
        const nlohmann::json quote = control("/_sim/price", {{"symbol", "AAPL"}, {"last", 150.0}});

        auto first = ibkr_connect_with_timing(ibkr_config(sim_->address(), 180), fast_timing());
        ASSERT_TRUE(first) << first.error().to_string();
        const std::string id = placed_id(first->broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt,
                                                                    "DAY", std::nullopt, std::nullopt));
        ASSERT_TRUE(first->broker->get_orders());  // answered in order: the placement has been taken
        first->broker->disconnect();
        // The fill happens between the two sessions, so no stream can have reported it. The
        // control path takes the id as a number, while the broker handles ids as text.
        EXPECT_EQ(control("/_sim/fill", {{"order_id", std::stoi(id)}}), (nlohmann::json{{"order_id", std::stoi(id)}, {"filled", true}}));
        // Tells the simulator how many execution requests to refuse; with 0 the reconnect gets its
        // executions and with 1 it does not.
        control("/_sim/fault", {{"fail_executions", c.failed_executions}});

        IbkrTiming timing = fast_timing();
        timing.in_use_retry = 300ms;  // the old session may still be closing
        auto again = ibkr_connect_with_timing(ibkr_config(sim_->address(), 180), timing);
        ASSERT_TRUE(again) << again.error().to_string();
        conn_.emplace(std::move(*again));
        const auto& orders = conn_->state.orders;
        EXPECT_TRUE(find_order(orders, "11")) << "the open orders are listed all the same";
        // The flag tells the application whether the list can be relied on to be complete. A
        // refused execution request clears it, as an order that ended while away could be missing.
        EXPECT_EQ(conn_->orders_whole, c.failed_executions == 0) << "without the executions an end may be missing";
        const Order* filled = find_order(orders, id);
        if (c.failed_executions) {
            EXPECT_FALSE(filled);
            EXPECT_EQ(err_.count("[ibkr] failed to fetch executions: TWS error 322: "), 1) << err_.text();
        } else {
            ASSERT_TRUE(filled);
            ASSERT_TRUE(filled->average_price);
            EXPECT_DOUBLE_EQ(*filled->average_price, quote["ask"].get<double>());  // a buy fills at the ask
            // The times are taken over from the row itself, so this compares the remaining fields,
            // including that the ones not mentioned stay unset.
            EXPECT_EQ(*filled, filled_away_at(*filled, "DU111111", id, "AAPL", "BUY", 3, *filled->average_price));
        }
        // Each case has a new simulator, so the connection is ended and dropped before the
        // simulator is. No receiver exists in this test.
        TearDown();
        conn_.reset();
        sim_.reset();
    }
}

// An order of an account not on screen that filled while away comes at the
// next connect as that account's Orders event, before any other, so the
// journal hears of it; the state lists the account on screen only.
TEST_F(IbkrSim, AnOrderOfAnotherAccountFilledWhileAwayIsReportedForItsOwnAccount) {
    ASSERT_NO_FATAL_FAILURE(start_sim_with_web());
    const dxtrade::HttpAgent agent;
    const auto control = [&](const std::string& path, const nlohmann::json& body) {
        return sim_control(agent, sim_->web_base(), "POST", path, body);
    };
    control("/_sim/price", {{"symbol", "AAPL"}, {"last", 150.0}});
    auto first = ibkr_connect_with_timing(ibkr_config(sim_->address(), 180, "DU111111"), fast_timing());
    ASSERT_TRUE(first) << first.error().to_string();
    const std::string id = placed_id(first->broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY",
                                                                std::nullopt, std::nullopt));
    ASSERT_TRUE(first->broker->get_orders());  // answered in order: the placement has been taken
    first->broker->disconnect();
    control("/_sim/fill", {{"order_id", std::stoi(id)}});

    IbkrTiming timing = fast_timing();
    timing.in_use_retry = 300ms;  // the old session may still be closing
    // The same client id as before but another account: the executions are still told to this
    // client, and the connector has to sort them by account.
    auto again = ibkr_connect_with_timing(ibkr_config(sim_->address(), 180, "DU222222"), timing);
    ASSERT_TRUE(again) << again.error().to_string();
    conn_.emplace(std::move(*again));
    EXPECT_TRUE(conn_->orders_whole);
    EXPECT_TRUE(find_order(conn_->state.orders, "13")) << "DU222222's open order";
    EXPECT_FALSE(find_order(conn_->state.orders, id)) << "DU111111's order is not on screen";
    auto rx = conn_->start_events();
    ASSERT_TRUE(rx) << rx.error().to_string();
    rx_.emplace(std::move(*rx));
    // Takes exactly one event. receive_until would pass over others, and the point is that this
    // one comes first.
    auto event = rx_->recv_for(5s);
    ASSERT_TRUE(event);
    // Points into `event`, which therefore has to stay alive and unchanged through the checks
    // below.
    const auto* ended = std::get_if<broker_event::Orders>(&*event);
    ASSERT_TRUE(ended) << "the first event is the other account's ended orders";
    EXPECT_EQ(ended->account_id, "DU111111");
    ASSERT_EQ(ended->orders.size(), 1u);
    const Order& filled = ended->orders[0];
    ASSERT_TRUE(filled.average_price);
    EXPECT_EQ(filled, filled_away_at(filled, "DU111111", id, "AAPL", "BUY", 3, *filled.average_price));
}

// When the session goes while a cancel or a modification waits for the
// gateway's word, what it did is unknown: an error marked as a lost answer,
// never the "sent, not confirmed yet" of a mere silence. A placement whose
// send meets a closed session is marked the same way. The client id is free
// again at once, though the dropped session still holds the stalled request.
TEST_F(IbkrSim, AnswersLostWithTheLineAreMarkedSo) {
    ASSERT_NO_FATAL_FAILURE(start_sim_with_web());
    const dxtrade::HttpAgent agent;
    const auto control = [&](const std::string& path, const nlohmann::json& body) {
        return sim_control(agent, sim_->web_base(), "POST", path, body);
    };
    struct Case {
        const char* name;
        int message_id;  // what the gateway holds back
        std::function<BrokerResult<std::string>(const Broker&, const std::string&)> act;
        std::string expected;
    };
    // The modification waits on message id 3, the id of a placement, since a change is sent as a
    // placement under the old order id; the cancel has id 4.
    const Case cases[] = {
        {"cancel", 4, [](const Broker& b, const std::string& id) { return b.cancel_order("DU111111", id); },
         "Connection lost before the gateway answered the cancel of {}"},
        {"modification", 3,
         [](const Broker& b, const std::string& id) {
             return b.modify_order(id, {"AAPL", "BUY", "LIMIT", 5, 2.0, std::nullopt, "DAY"});
         },
         "Connection lost before the gateway answered the modification of {}"},
    };
    std::int32_t client_id = 190;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IbkrTiming timing = fast_timing();
        // The gateway stalls for 3000 ms and the line is cut during that time. A wait of 10 s
        // rules out that the request ends with the "not confirmed yet" of a timeout.
        timing.client.request_timeout = 10s;  // only the line's end can end the wait
        auto conn = ibkr_connect_with_timing(ibkr_config(sim_->address(), client_id), timing);
        ASSERT_TRUE(conn) << conn.error().to_string();
        const std::string id = placed_id(conn->broker->place_order("AAPL", "BUY", "LIMIT", 3, 1.0, std::nullopt, "DAY",
                                                                   std::nullopt, std::nullopt));
        // Answered in order, so the placement has been handled before the fault below starts to
        // hold messages back.
        ASSERT_TRUE(conn->broker->get_orders());
        control("/_sim/fault", {{"stall_orders_ms", 3000}});
        // The call blocks until the line drops, and it is this thread that has to drop it, so the
        // call runs on another one. It uses local variables by reference, which is sound because
        // get() waits for it before they go.
        auto outcome = std::async(std::launch::async, [&] { return c.act(*conn->broker, id); });
        // The simulator logs this when it has received the request and begins to hold it. Cutting
        // the line earlier could stop the request from being sent at all, which is a different
        // outcome.
        ASSERT_TRUE(err_.wait_for(fmt::format("tws: client {} waits 3000 ms before handling message {} (fault)",
                                              client_id, c.message_id)))
            << err_.text();
        EXPECT_EQ(control("/_sim/outage", {{"tws", true}})["tws"], true);
        const auto lost = outcome.get();
        ASSERT_FALSE(lost) << *lost;
        // What is compared is a configuration error that has also been marked as a lost answer;
        // the mark tells the application that the order's real state is unknown.
        EXPECT_EQ(lost.error(), BrokerError::config(fmt::format(fmt::runtime(c.expected), id)).lost_answer());
        EXPECT_TRUE(lost.error().answer_lost);
        control("/_sim/outage", {{"tws", false}});
        control("/_sim/fault", {{"stall_orders_ms", 0}});

        auto back = ibkr_connect_with_timing(ibkr_config(sim_->address(), client_id), timing);
        ASSERT_TRUE(back) << back.error().to_string();
        // No notice and no "in use" line: the connector got the same id at the first attempt, so
        // it did not need the retry or a neighbouring id.
        EXPECT_TRUE(back->notice.empty()) << back->notice;
        EXPECT_EQ(err_.count(fmt::format("[ibkr] client_id={} is in use", client_id)), 0) << err_.text();
        conn->broker->disconnect();
        back->broker->disconnect();
        ++client_id;
    }

    auto conn = ibkr_connect_with_timing(ibkr_config(sim_->address(), client_id), fast_timing());
    ASSERT_TRUE(conn) << conn.error().to_string();
    control("/_sim/outage", {{"tws", true}});
    // The Broker interface does not show the client, so the test goes through the concrete type to
    // watch for the moment the session is seen as closed.
    const auto client = std::dynamic_pointer_cast<IbkrBroker>(conn->broker)->shared()->client;
    // Polls for up to 500 times 10 ms, about 5 s, until the reading side has noticed the outage.
    // Only then does the placement below meet a closed session and not an open one.
    for (int i = 0; i < 500 && client->is_connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(client->is_connected());
    auto placed = conn->broker->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY",
                                            std::nullopt, std::nullopt);
    ASSERT_FALSE(placed) << *placed;
    // What the session said as it ended stands after our words.
    EXPECT_EQ(placed.error().kind, BrokerError::Kind::Config);
    // The text after "connection " depends on how the session ended, so only the part before it is
    // fixed.
    EXPECT_TRUE(placed.error().message.starts_with("Failed to place order: connection ")) << placed.error().message;
    EXPECT_TRUE(placed.error().answer_lost);
    conn->broker->disconnect();
}

TEST_F(IbkrSim, RefusalsAndValidationComeBeforeTheClient) {
    ASSERT_NO_FATAL_FAILURE(connect(80));
    auto& conn = conn_;
    auto broker = conn->broker;

    EXPECT_EQ(broker->close_position("DU111111-265598", "AAPL").error().to_string(),
              "config error: Use close_symbol_position for AAPL instead");
    EXPECT_FALSE(broker->closes_positions());  // the application closes with a market order
    EXPECT_EQ(broker->issue_short_locate("AAPL", 100).error().to_string(), "HTTP error: Short locate not supported");
    EXPECT_EQ(broker->accept_short_locate("1").error(), BrokerError::http("Short locate not supported"));
    EXPECT_EQ(broker->decline_short_locate("1").error(), BrokerError::http("Short locate not supported"));
    // Both calls succeed without start_events() having been called, so a caller need not have the
    // stream running to make them.
    EXPECT_TRUE(broker->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(broker->request_order_history(0, 1));

    // From here the client is gone, which turns the rest into a test of order: a call that still
    // complains about its arguments has checked them before it looked for the client.
    broker->disconnect();
    struct Case {
        std::string_view order_type;
        std::optional<double> limit;
        std::optional<double> stop;
        std::string expected;
    };
    // The prices are chosen so that one is missing while the other is there, which shows that the
    // message names the right one. MARKET needs no price, passes validation and so is the row that
    // reaches the missing client.
    const Case cases[] = {
        {"LIMIT", std::nullopt, 9.0, "Limit price required for LIMIT orders"},
        {"STOP", 10.0, std::nullopt, "Stop price required for STOP orders"},
        {"STOP_LIMIT", 10.0, std::nullopt, "Stop price required for STOP_LIMIT orders"},
        {"STOP_LIMIT", std::nullopt, 9.0, "Limit price required for STOP_LIMIT orders"},
        {"TRAIL", 10.0, 9.0, "Unsupported order type: TRAIL"},
        {"MARKET", std::nullopt, std::nullopt, "IBKR client disconnected"},
    };
    for (const auto& c : cases) {
        auto r = broker->place_order("AAPL", "BUY", c.order_type, 1, c.limit, c.stop, "DAY", std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), BrokerError::config(c.expected)) << c.order_type;
    }
    EXPECT_EQ(broker->cancel_order("", "x").error(), BrokerError::config("Invalid order ID: x"));
    // The same call with a valid id gets past the parsing and fails at the client, so the two
    // lines together show which check is first.
    EXPECT_EQ(broker->cancel_order("", "5").error(), BrokerError::config("IBKR client disconnected"));
    const OrderChange change{"AAPL", "BUY", "LIMIT", 1, 10.0, std::nullopt, "DAY"};
    OrderChange unpriced = change;
    // The price check of a modification is the same as for a placement and also comes before the
    // client is looked for.
    unpriced.limit_price.reset();
    EXPECT_EQ(broker->modify_order("x", change).error(), BrokerError::config("Invalid order ID: x"));
    EXPECT_EQ(broker->modify_order("5", unpriced).error(), BrokerError::config("Limit price required for LIMIT orders"));
    EXPECT_EQ(broker->modify_order("5", change).error(), BrokerError::config("IBKR client disconnected"));
    EXPECT_EQ(broker->get_positions().error(), BrokerError::config("IBKR client disconnected"));
    EXPECT_EQ(broker->get_orders().error(), BrokerError::config("IBKR client disconnected"));
    EXPECT_EQ(broker->search_symbol("AA").error(), BrokerError::config("IBKR client disconnected"));
    EXPECT_EQ(broker->get_instrument_info("AAPL").error(), BrokerError::config("IBKR client disconnected"));
}

// The placeOrder message as it leaves for the gateway, field for field: a
// stop's trigger goes in the aux price, after the limit price.
TEST(IbkrOrders, PlaceOrderBytesPerOrderType) {
    using kestrel::tws::samples::kPlaceOrderLmt;
    const std::string_view account = "|DU111111";
    // Whatever follows the account in the sample message is the same for each of these orders, so
    // it is cut from the sample and only the changing middle part is written out in the table.
    const std::string tail(kPlaceOrderLmt.substr(kPlaceOrderLmt.find(account) + account.size()));
    // The fixed beginning of the message: id 3 for a placement, order 1001, and then the contract,
    // a US stock routed through SMART.
    const std::string head = "3|1001|0|AAPL|STK||0|||SMART||USD|||||";
    struct Case {
        std::string_view side, type;
        std::optional<double> limit, stop;
        std::string_view tif;
        std::string fields;  // action to time in force
    };
    // Each row gets both prices, including ones its type has no use for, and those must leave an
    // empty field. A limit order with a stop of 149.0 sends "150.25||", a market order sends
    // neither, and a stop order drops its 150.25.
    const Case cases[] = {
        {"BUY", "LIMIT", 150.25, 149.0, "DAY", "BUY|10|LMT|150.25||DAY|"},
        {"SELL", "MARKET", 150.25, 149.0, "DAY", "SELL|10|MKT|||DAY|"},
        {"SELL", "STOP", 150.25, 148.5, "GTC", "SELL|10|STP||148.5|GTC|"},
        {"BUY", "STOP_LIMIT", 151.1, 150.75, "DAY", "BUY|10|STP LMT|151.1|150.75|DAY|"},
    };
    for (const Case& c : cases) {
        auto order = tws_order_for(c.side, c.type, 10, c.limit, c.stop, c.tif);
        ASSERT_TRUE(order) << c.type;
        // tws_order_for has no parameter for the account, so it is filled in afterwards, before
        // the message is encoded.
        order->account = "DU111111";
        // The fields end with a separator and the account text begins with one, so the message has
        // an empty field between time in force and account.
        EXPECT_EQ(tws::encode_place_order(1001, tws::Contract::stock("AAPL"), *order),
                  tws::samples::nul(head + c.fields + std::string(account) + tail))
            << c.type;
    }
}

TEST_F(IbkrSim, ContractLookups) {
    ASSERT_NO_FATAL_FAILURE(connect(90));
    auto& conn = conn_;
    auto broker = conn->broker;

    auto info = broker->get_instrument_info("AAPL");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->id, "265598");
    EXPECT_EQ(info->symbol, "AAPL");
    EXPECT_EQ(info->description, "APPLE INC");
    EXPECT_EQ(info->instrument_type, "Stock");
    EXPECT_EQ(info->currency, "USD");
    EXPECT_EQ(info->price_increment, 0.01);
    ASSERT_TRUE(info->trading_hours);
    // Only the form of the hours is checked, as the dates move with the day of the run: the text
    // ends with a closed day, and two semicolons mean three entries.
    EXPECT_TRUE(info->trading_hours->ends_with(":CLOSED")) << *info->trading_hours;
    EXPECT_EQ(std::count(info->trading_hours->begin(), info->trading_hours->end(), ';'), 2) << *info->trading_hours;

    auto missing = broker->get_instrument_info("NOPE");
    ASSERT_FALSE(missing);
    // Asking for one unknown symbol is an error, while the search further down answers an unknown
    // text with an empty list. Callers have to handle the two differently.
    EXPECT_EQ(missing.error(), BrokerError::config("No contract found for NOPE"));

    // "AAP" is no symbol by itself; the search also finds symbols that merely begin with the text,
    // and AAPL has to come first.
    auto found = broker->search_symbol("AAP");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].name, "AAPL");
    EXPECT_EQ((*found)[0].type, "Stock");
    EXPECT_FALSE((*found)[0].tick_size);

    auto none = broker->search_symbol("ZZZZZZ");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(IbkrSim, PollsFollowTheActiveAccountAndPnlReportsFigures) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(100, fast_timing(), {"--pnl-interval-ms", "100"}));
    auto& conn = conn_;
    auto& rx = rx_;
    auto broker = conn->broker;

    auto events = receive_until(*rx, [](const BrokerEvent& e) { return std::holds_alternative<broker_event::Positions>(e); });
    // Points into `events`, so the checks on it have to be done before that vector is assigned
    // again below.
    auto* first = last_of<broker_event::Positions>(events);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, "DU111111");
    // The account has not traded since the connect, so the first list sent must equal the one the
    // connect returned.
    EXPECT_EQ(first->positions, conn->state.positions);

    // The figures may have arrived before the positions, and those events are already consumed.
    // The collected ones are therefore searched first, and the test waits for another only if
    // there is none.
    auto* pnl = last_of<broker_event::AccountMetrics>(events);
    if (!pnl) {
        events = receive_until(*rx, [](const BrokerEvent& e) { return std::holds_alternative<broker_event::AccountMetrics>(e); });
        pnl = last_of<broker_event::AccountMetrics>(events);
    }
    ASSERT_TRUE(pnl);
    EXPECT_EQ(pnl->account_id, "DU111111");
    EXPECT_TRUE(pnl->metrics.day_net_pl);
    EXPECT_TRUE(pnl->metrics.day_closed_pl);
    // Net liquidation is not a daily figure, yet the event has it too, so the application is not
    // left with a half-filled record each time the P&L moves.
    EXPECT_TRUE(pnl->metrics.net_liquidation);

    ASSERT_TRUE(broker->switch_account("DU222222"));
    const auto for_b = [](const BrokerEvent& e) {
        auto* p = std::get_if<broker_event::Positions>(&e);
        return p && p->account_id == "DU222222";
    };
    events = receive_until(*rx, for_b);
    ASSERT_TRUE(!events.empty() && for_b(events.back()));
    EXPECT_EQ(std::get<broker_event::Positions>(events.back()).positions.size(), 2u);
    // The P&L subscription moves to the new account.
    const auto pnl_of_b = [](const BrokerEvent& e) {
        auto* m = std::get_if<broker_event::AccountMetrics>(&e);
        // Account figures also come from the summary. Requiring the day's net P&L makes sure that
        // this event is from the P&L stream of the new account.
        return m && m->account_id == "DU222222" && m->metrics.day_net_pl;
    };
    events = receive_until(*rx, pnl_of_b);
    ASSERT_TRUE(!events.empty() && pnl_of_b(events.back())) << err_.text();
}

// A switch changes what the screen shows at once: the state's account, its
// positions, its open orders only, its figures; orders placed after it
// carry the new account, and updates of the old one's orders are its own.
TEST_F(IbkrSim, SwitchingAccountsSwitchesWhatTheScreenShows) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(105, fast_timing()));
    // A copy that the test updates with the received events, as an application would, to see what
    // a screen ends up showing.
    TradingState state = conn_->state;
    auto broker = conn_->broker;
    auto on_a = broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(on_a) << on_a.error().to_string();
    const std::string a_id = on_a->substr(6, on_a->find(' ', 6) - 6);
    ASSERT_TRUE(wait_for_order(*rx_, a_id, "WORKING"));
    ASSERT_TRUE(broker->switch_account("DU222222"));
    // The P&L stream may report the new account before its lists are in; the
    // summary comes after them.
    auto events = receive_until(*rx_, [](const BrokerEvent& e) {
        auto* o = std::get_if<broker_event::Orders>(&e);
        return o && o->account_id == "DU222222";
    });
    // The events are applied in the order received and are used up by it; an event for the old
    // account may be among them and must not disturb the result.
    for (auto& e : events) state.apply(std::move(e));
    events = receive_until(*rx_, [](const BrokerEvent& e) {
        auto* m = std::get_if<broker_event::AccountMetrics>(&e);
        return m && m->account_id == "DU222222";
    });
    for (auto& e : events) state.apply(std::move(e));
    EXPECT_EQ(state.current_account_id(), "DU222222");
    ASSERT_EQ(state.positions.size(), 2u);
    for (const auto& p : state.positions) EXPECT_EQ(p.account_id, "DU222222");
    // The first account's order placed above is still working, but it must have left the list: the
    // switch replaces the orders and does not add to them.
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].order_id, "13");
    ASSERT_TRUE(state.metrics);
    EXPECT_TRUE(state.metrics->net_liquidation);

    auto placed = broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    auto working = wait_for_order(*rx_, id, "WORKING");
    ASSERT_TRUE(working);
    EXPECT_EQ(working->account_id, "DU222222");
    EXPECT_EQ(working->orders[0].account, "DU222222");
    state.apply(std::move(*working));
    ASSERT_TRUE(find_order(state.orders, id));

    // A later update of the first account's order is that account's: the state drops it.
    ASSERT_TRUE(broker->cancel_order("DU111111", a_id));
    auto cancelled = wait_for_order(*rx_, a_id, "CANCELLED");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->account_id, "DU111111");
    state.apply(std::move(*cancelled));
    EXPECT_FALSE(find_order(state.orders, a_id));
    EXPECT_TRUE(find_order(state.orders, id));
}

// The poll never comes within a test: only the position stream can tell a change.
IbkrTiming stream_only_timing() {
    // A tick of 50 ms times 2 to the power of 30 is more than 600 days, so a list that does arrive
    // in a test cannot come from the regular poll.
    IbkrTiming t;
    t.poll_tick = 50ms;
    t.poll_ticks = 1 << 30;
    return t;
}

// Flat and not listed are the same thing here: a closed position gives no value, not 0, so it can
// be compared directly with a table entry that has none.
std::optional<double> held(const std::vector<Position>& positions, std::string_view symbol) {
    const Position* p = find_symbol(positions, symbol);
    if (!p) return std::nullopt;
    return p->quantity;
}

// Receives until a Positions event of `account` satisfies `wanted`; every
// event on the way is appended to `seen`.
std::optional<broker_event::Positions> wait_for_positions(EventReceiver& rx, std::string_view account,
                                                          const std::function<bool(const std::vector<Position>&)>& wanted,
                                                          std::vector<BrokerEvent>& seen) {
    const auto matches = [&](const BrokerEvent& e) {
        auto* p = std::get_if<broker_event::Positions>(&e);
        return p && p->account_id == account && wanted(p->positions);
    };
    auto events = receive_until(rx, matches);
    // Decided on the events of this call alone; `seen` may already hold older ones that would
    // match.
    const bool found = !events.empty() && matches(events.back());
    // The events are appended even when the wait fails or the match is absent, so a caller can
    // replay or inspect everything received, in order and without gaps.
    seen.insert(seen.end(), events.begin(), events.end());
    if (!found) return std::nullopt;
    return std::get<broker_event::Positions>(seen.back());
}

std::optional<broker_event::Positions> wait_for_positions(EventReceiver& rx, std::string_view account,
                                                          const std::function<bool(const std::vector<Position>&)>& wanted) {
    // For callers that do not need the events on the way; they are dropped with this vector.
    std::vector<BrokerEvent> seen;
    return wait_for_positions(rx, account, wanted, seen);
}

// Each fill shows in the account's whole list as soon as the gateway tells
// the position, whatever it does to the row: grow, shrink, open, close, flip.
TEST_F(IbkrSim, EachFillShowsInThePositionsWithoutWaitingForAPoll) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(140, stream_only_timing()));
    auto broker = conn_->broker;
    struct Case {
        const char* symbol;
        const char* side;
        double quantity;
        std::optional<double> held;  // none: no longer listed
    };
    // The cases build on one another and start from 100 AAPL, 50 TSLA short and 200 NVDA: 100 + 10
    // = 110, then 110 - 30 = 80. The purchase of 50 TSLA closes the short, so its row disappears,
    // and selling 250 of 200 NVDA leaves -50. Reordering the AAPL rows would break their numbers.
    const Case cases[] = {
        {"AAPL", "BUY", 10, 110},           {"AAPL", "SELL", 30, 80},
        {"MSFT", "BUY", 5, 5},              // flat since earlier today
        {"TSLA", "BUY", 50, std::nullopt},  // the short is closed
        {"NVDA", "SELL", 250, -50},         // the long turns short
    };
    // Lives outside the loop because the list after the last fill is compared with a fresh
    // snapshot at the end.
    std::optional<broker_event::Positions> last;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.side, c.quantity, c.symbol));
        auto placed = broker->place_order(c.symbol, c.side, "MARKET", c.quantity, std::nullopt, std::nullopt, "DAY",
                                          std::nullopt, std::nullopt);
        ASSERT_TRUE(placed) << placed.error().to_string();
        // A fill may come in several steps; waiting for the final quantity passes over the lists
        // in between.
        last = wait_for_positions(*rx_, "DU111111", [&](const auto& list) { return held(list, c.symbol) == c.held; });
        ASSERT_TRUE(last) << err_.text();
        for (const auto& p : last->positions) {
            EXPECT_EQ(p.account_id, "DU111111");
            EXPECT_NE(p.quantity, 0);
        }
    }
    // The whole list, as a snapshot of the gateway gives it, in its order.
    auto fetched = broker->get_positions();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(last->positions, *fetched);
    std::vector<std::string> symbols;
    for (const auto& p : last->positions) symbols.push_back(*p.symbol);
    // TSLA is gone and MSFT, flat at the connect, stands between the two others, at its place in
    // the gateway's order and not at the end.
    EXPECT_EQ(symbols, (std::vector<std::string>{"AAPL", "MSFT", "NVDA"}));
    EXPECT_EQ(err_.count("[ibkr] failed to fetch positions"), 0) << err_.text();
}

// Each fill's time comes from its execution and what it realised from the
// gateway's commission report, the same figure as the gateway's own P&L
// moves by: a buy that only opened realises nothing; the sale of 30 of the
// 110 held realises against the gateway's average cost.
TEST_F(IbkrSim, FillsCarryTheirExecutionTimeAndTheGatewaysRealisedPnl) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(142, stream_only_timing()));
    auto broker = conn_->broker;
    const auto market = [&](const char* side, double quantity) {
        auto placed = broker->place_order("AAPL", side, "MARKET", quantity, std::nullopt, std::nullopt, "DAY",
                                          std::nullopt, std::nullopt);
        // The lambda returns a value, so it cannot use a fatal assertion; an empty id makes the
        // waits that follow fail instead.
        EXPECT_TRUE(placed) << placed.error().to_string();
        // placed_id expects a result, so the plain string is wrapped in a successful one on the
        // way in.
        return placed ? placed_id(*placed) : std::string();
    };
    const std::string buy = market("BUY", 10);
    auto bought = wait_for_order(*rx_, [&](const Order& o) { return o.order_id == buy && o.status == "FILLED"; });
    ASSERT_TRUE(bought) << err_.text();
    const Order& b = bought->orders[0];
    ASSERT_TRUE(b.last_fill_time && b.transaction_time && b.issue_time);
    // The current time in the same unit as the fill time, milliseconds since the epoch.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    // Five seconds cover the run of the test, while a time read in the wrong zone would be off by
    // at least many minutes.
    EXPECT_LT(std::abs(*b.last_fill_time - now), 5000) << "the execution's time, read as UTC";
    EXPECT_EQ(*b.transaction_time, iso_millis_text(*b.last_fill_time));
    EXPECT_FALSE(b.realised_pnl) << "an opening fill realises nothing";

    const auto positions = broker->get_positions();
    ASSERT_TRUE(positions);
    std::optional<double> cost;
    for (const auto& p : *positions) {
        // Read after the purchase, which has moved the average cost, and before the sale, which
        // realises against exactly this average.
        if (p.symbol == "AAPL") cost = p.cost_basis;
    }
    ASSERT_TRUE(cost);
    const std::string sale = market("SELL", 30);
    // Waits for the figure and not for FILLED: the commission report follows the execution, so a
    // filled row without a P&L may come first.
    auto sold = wait_for_order(*rx_, [&](const Order& o) { return o.order_id == sale && o.realised_pnl; });
    ASSERT_TRUE(sold) << err_.text();
    const Order& s = sold->orders[0];
    ASSERT_TRUE(s.average_price);
    // A sale of 30 at an average price of, say, 151 against a cost of 150 would realise 30. The
    // small tolerance allows for rounding in the arithmetic.
    EXPECT_NEAR(*s.realised_pnl, 30 * (*s.average_price - *cost), 1e-6);
}

// Closing half three times, each sized from the latest list, as a trader
// pressing the key a second apart does: 100 goes to 50, 25 and 13 (or 12),
// never short.
TEST_F(IbkrSim, HalfClosesSizedFromTheLatestPositionsNeverSellMoreThanHeld) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(141, stream_only_timing()));
    auto broker = conn_->broker;
    std::optional<double> latest = held(conn_->state.positions, "AAPL");
    ASSERT_EQ(latest, 100);
    std::vector<double> after;
    for (int press = 0; press < 3; ++press) {
        SCOPED_TRACE(press);
        // Rounds halves away from zero, so with 25 held the third sale is 13 and 12 are left. Each
        // size comes from the newest list; sized from the first one, the second sale would already
        // sell out the position.
        const double half = std::round(*latest / 2);
        auto placed = broker->place_order("AAPL", "SELL", "MARKET", half, std::nullopt, std::nullopt, "DAY",
                                          std::nullopt, std::nullopt);
        ASSERT_TRUE(placed) << placed.error().to_string();
        // Any change ends the wait, including the row vanishing, so a position sold out by mistake
        // is caught just below and does not look like a timeout.
        auto list = wait_for_positions(*rx_, "DU111111", [&](const auto& l) { return held(l, "AAPL") != latest; });
        ASSERT_TRUE(list) << err_.text();
        latest = held(list->positions, "AAPL");
        ASSERT_TRUE(latest) << "closed out";
        ASSERT_GT(*latest, 0) << "sold more than was held";
        after.push_back(*latest);
    }
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], 50);
    EXPECT_EQ(after[1], 25);
    EXPECT_TRUE(after[2] == 13 || after[2] == 12) << after[2];
}

// After a switch the screen holds the new account's list: a fill of the old
// account's order sends nothing, a fill on the new account sends the new
// account's whole list, and the switch's own snapshot left the stream open.
TEST_F(IbkrSim, AfterASwitchAFillShowsTheNewAccountsListOnly) {
    ASSERT_NO_FATAL_FAILURE(start_sim_with_web());
    const dxtrade::HttpAgent agent;
    // Connected by hand, because the fixture's helper starts a simulator without the web side that
    // this test needs to fill an order from outside.
    auto outcome = ibkr_connect_with_timing(ibkr_config(sim_->address(), 142), stream_only_timing());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    conn_.emplace(std::move(*outcome));
    auto rx = conn_->start_events();
    ASSERT_TRUE(rx) << rx.error().to_string();
    rx_.emplace(std::move(*rx));
    auto broker = conn_->broker;
    TradingState state = conn_->state;

    std::vector<BrokerEvent> seen;
    // Takes the first list of the old account out of the channel before the switch, so it cannot
    // be mistaken later for one sent after it.
    ASSERT_TRUE(wait_for_positions(*rx_, "DU111111", [](const auto&) { return true; }, seen)) << err_.text();
    const std::string old_id = placed_id(broker->place_order("AAPL", "BUY", "LIMIT", 7, 1.0, std::nullopt, "DAY",
                                                             std::nullopt, std::nullopt));
    ASSERT_FALSE(old_id.empty());
    ASSERT_TRUE(broker->switch_account("DU222222"));
    // Marks how many events had been received by the time of the switch; what lies behind this
    // index is checked further down for lists of the old account.
    const std::size_t switched = seen.size();
    ASSERT_TRUE(wait_for_positions(*rx_, "DU222222", [](const auto&) { return true; }, seen)) << err_.text();

    // Fills the old account's order from outside the session. That changes a position which is no
    // longer on screen, and the purchase after it provides a later event to wait for.
    EXPECT_EQ(sim_control(agent, sim_->web_base(), "POST", "/_sim/fill", {{"order_id", std::stoi(old_id)}}),
              (nlohmann::json{{"order_id", std::stoi(old_id)}, {"filled", true}}));
    auto placed = broker->place_order("SPY", "BUY", "MARKET", 5, std::nullopt, std::nullopt, "DAY", std::nullopt,
                                      std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    // The new account held 10 SPY, so the purchase of 5 gives 15. The predicate skips the list
    // sent by the switch itself.
    auto list = wait_for_positions(*rx_, "DU222222", [](const auto& l) { return held(l, "SPY") == 15; }, seen);
    ASSERT_TRUE(list) << err_.text();
    EXPECT_EQ(held(list->positions, "AAPL"), 20);  // the new account's AAPL, not the old one's 107
    EXPECT_EQ(list->positions.size(), 2u);

    for (std::size_t i = switched; i < seen.size(); ++i) {
        if (auto* p = std::get_if<broker_event::Positions>(&seen[i])) {
            EXPECT_EQ(p->account_id, "DU222222") << "the old account's list went out after the switch";
        }
    }
    // This moves the events out of `seen`, so the loop that inspects them has to stand before it.
    for (auto& e : seen) state.apply(std::move(e));
    EXPECT_EQ(state.current_account_id(), "DU222222");
    EXPECT_EQ(state.positions, list->positions);
    for (const auto& p : state.positions) EXPECT_EQ(p.account_id, "DU222222");

    // The old account's own list did take its fill.
    ASSERT_TRUE(broker->switch_account("DU111111"));
    // 100 held plus the 7 filled while the other account was on screen. The fill was not sent to
    // the screen but it was not lost either.
    auto back = wait_for_positions(*rx_, "DU111111", [](const auto& l) { return held(l, "AAPL") == 107; });
    EXPECT_TRUE(back) << err_.text();
}

TEST_F(IbkrSim, DisconnectEndsTheThreadsPromptly) {
    // Uses the connector's standard timings and not the fast ones, since the times measured here
    // are those a user would wait.
    ASSERT_NO_FATAL_FAILURE(connect_streaming(110));
    auto& conn = conn_;
    auto& rx = rx_;
    std::this_thread::sleep_for(300ms);  // let the threads settle into their waits

    // Taken before the call and passed to the waits below, so the measured times include the
    // disconnect itself.
    const auto disconnect_at = std::chrono::steady_clock::now();
    conn->broker->disconnect();
    EXPECT_EQ(err_.count("[ibkr] disconnect: setting shutdown flag\n"), 1);
    EXPECT_EQ(err_.count("[ibkr] disconnect: client dropped, subscriptions will unblock\n"), 1);

    const auto order_exit = err_.wait_for(kOrderExit, 2s, disconnect_at);
    ASSERT_TRUE(order_exit) << err_.text();
    // The wait above allows 2 s so that a slow exit is reported with its time, and the bound
    // proper is checked here.
    EXPECT_LT(order_exit->count(), 1000) << "about 100 ms expected";
    std::printf("order stream thread exited %lld ms after disconnect\n", static_cast<long long>(order_exit->count()));
    const auto poll_exit = err_.wait_for(kPollExit, 5s, disconnect_at);
    ASSERT_TRUE(poll_exit) << err_.text();
    EXPECT_LT(poll_exit->count(), 3000) << "about one second expected";
    std::printf("position polling thread exited %lld ms after disconnect\n", static_cast<long long>(poll_exit->count()));
    // No bound is measured for these two threads; the limit of 2 s runs from this call and not
    // from the disconnect.
    EXPECT_TRUE(err_.wait_for(kPnlExit, 2s)) << err_.text();
    EXPECT_TRUE(err_.wait_for(kPositionStreamExit, 2s)) << err_.text();

    // Every sender is gone: the application learns the stream has ended.
    receive_until(*rx, [](const BrokerEvent&) { return false; }, 2s);
    EXPECT_TRUE(rx->disconnected());

    // Calling it again is allowed. The flag is set and logged once more, but there is no client
    // left to drop, so that line stays at one.
    conn->broker->disconnect();
    EXPECT_EQ(err_.count("[ibkr] disconnect: client already gone\n"), 1);
    EXPECT_EQ(err_.count("[ibkr] disconnect: setting shutdown flag\n"), 2);
    EXPECT_EQ(err_.count("client dropped"), 1);
}

TEST_F(IbkrSim, LosingTheGatewayEndsTheStreamWithoutAFlatPicture) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(120, fast_timing()));
    auto& conn = conn_;
    auto& rx = rx_;

    auto events = receive_until(*rx, [](const BrokerEvent& e) { return std::holds_alternative<broker_event::Positions>(e); });
    ASSERT_TRUE(last_of<broker_event::Positions>(events));

    // SIGKILL gives the simulator no chance to close the session in an orderly way; the connector
    // sees only that the connection has ended.
    sim_->stop(SIGKILL);
    // No disconnect: the threads must notice the lost session on their own.
    events = receive_until(*rx, [](const BrokerEvent&) { return false; }, 10s);
    EXPECT_TRUE(rx->disconnected()) << err_.text();
    for (const auto& e : events) {
        if (auto* p = std::get_if<broker_event::Positions>(&e)) {
            // An empty list would tell the application that everything was sold. A poll that fails
            // therefore has to send nothing, and this looks at each list received after the kill.
            EXPECT_FALSE(p->positions.empty()) << "a failed poll must not look like a flat account";
        }
    }
    for (const char* line : {kOrderExit, kPollExit, kPnlExit, kPositionStreamExit}) {
        // Exactly one line per thread shows that all of them ended and that none was started again
        // or ended twice.
        EXPECT_EQ(err_.count(line), 1) << line << "\n" << err_.text();
    }

    // A refresh reports the lost session instead of an empty account.
    auto positions = conn->broker->get_positions();
    ASSERT_FALSE(positions);
    // The prefix is fixed and the reason behind it is whatever the session recorded. The message
    // differs from "IBKR client disconnected" because nobody has called disconnect here and the
    // client object still exists.
    EXPECT_TRUE(positions.error().message.starts_with("Failed to fetch positions: ")) << positions.error().message;
    auto orders = conn->broker->get_orders();
    ASSERT_FALSE(orders);
    EXPECT_TRUE(orders.error().message.starts_with("Failed to fetch open orders: ")) << orders.error().message;
    EXPECT_GE(err_.count("[ibkr] failed to fetch positions: "), 1);
    EXPECT_GE(err_.count("[ibkr] failed to fetch open orders: "), 1);
}

// An exception inside any background thread ends the session as a lost
// connection does: the line says which thread and why, every thread stops and
// the event channel ends, so the trader sees the stream end.
TEST_F(IbkrSim, AThreadThatThrowsEndsTheSessionNotTheProgram) {
    std::int32_t client_id = 300;
    for (const char* thread : {"position polling", "P&L stream", "order stream", "market data", "position stream"}) {
        SCOPED_TRACE(thread);
        IbkrTiming timing = fast_timing();
        // The hook is called with the thread's name as it starts. The pointer is captured by
        // value, and the string literals it points to outlive the threads.
        timing.on_thread_start = [thread](std::string_view name) {
            // Throws in the one named thread only, so the other four are running normally and have
            // to be ended by the shared shutdown.
            if (name == thread) throw std::runtime_error("injected fault");
        };
        ASSERT_NO_FATAL_FAILURE(connect_streaming(client_id++, timing));
        receive_until(*rx_, [](const BrokerEvent&) { return false; }, 10s);
        EXPECT_TRUE(rx_->disconnected()) << err_.text();
        EXPECT_EQ(err_.count(fmt::format("[ibkr] {} thread stopped: injected fault\n", thread)), 1) << err_.text();
        // After an injected fault the client has been dropped, as after a disconnect, so calls are
        // answered with the disconnected error and not with a failed fetch.
        EXPECT_EQ(conn_->broker->get_positions().error(), BrokerError::config("IBKR client disconnected"));
        TearDown();
        conn_.reset();
        rx_.reset();
        sim_.reset();
    }
}

TEST_F(IbkrSim, StartEventsIsOneShot) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(130, fast_timing()));
    auto& conn = conn_;
    // There is one event channel per connection and its receiver has already been given out, so a
    // second call is an error and leaves the first receiver as it is.
    auto again = conn->start_events();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, BrokerError::Kind::Config);
}

// ---- market data against kestrel-sim --------------------------------------------------

// Quick ticks so a few quote moves, depth steps and prints come within a second.
const std::vector<std::string> kFastTicks = {"--tick-ms", "50"};

std::vector<std::string> sim_args(std::vector<std::string> extra) {
    // The tick speed goes in front and the test's own arguments follow it, so a test names just
    // what is special to it.
    extra.insert(extra.begin(), kFastTicks.begin(), kFastTicks.end());
    return extra;
}

TEST_F(IbkrSim, QuotesArriveAsPriceUpdatesLiveOrDelayed) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool delayed;
    };
    const Case cases[] = {
        {"live", {}, false},
        {"delayed-only account", {"--delayed-accounts", "DU111111"}, true},
    };
    std::int32_t client_id = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's session before the next connect replaces it; on the first pass
        // there is nothing to end and the call does nothing.
        TearDown();
        ASSERT_NO_FATAL_FAILURE(connect_streaming(++client_id, fast_timing(), sim_args(c.args)));
        ASSERT_TRUE(conn_->broker->subscribe_quotes({"AAPL", "MSFT"}));
        TradingState state;
        receive_until(*rx_, [&](const BrokerEvent& e) {
            // apply() takes the event over, while the predicate is given a const reference to one
            // that receive_until keeps, so a copy is applied.
            state.apply(BrokerEvent(e));
            auto q = state.quotes.find("MSFT");
            // Each tick fills one field, so the quote is complete only after several events.
            // Waiting for all three of MSFT, the second symbol requested, gives AAPL time to fill
            // as well.
            return q != state.quotes.end() && q->second.bid && q->second.ask && q->second.last;
        });
        for (const char* symbol : {"AAPL", "MSFT"}) {
            SCOPED_TRACE(symbol);
            ASSERT_TRUE(state.quotes.count(symbol));
            const PriceQuote& q = state.quotes.at(symbol);
            ASSERT_TRUE(q.bid && q.ask && q.last);
            EXPECT_LT(*q.bid, *q.ask);
            // Live quotes leave the flag unset, which counts as not delayed.
            EXPECT_EQ(q.delayed.value_or(false), c.delayed);
        }
        // The delayed-data notice is the gateway's business, not a failure.
        EXPECT_EQ(err_.count("TWS notice 10167") > 0, c.delayed);
        EXPECT_EQ(err_.count("No market data"), 0);
    }
}

TEST_F(IbkrSim, UnknownSymbolHasNoMarketDataAndKnownOnesStillSubscribe) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(210, fast_timing(), sim_args({})));
    // One unknown symbol makes the whole call an error that names it, although the subscription of
    // the other symbol goes ahead and its quotes arrive.
    auto result = conn_->broker->subscribe_quotes({"AAPL", "ZZZZ"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No market data for ZZZZ");
    auto seen = receive_until(*rx_, [](const BrokerEvent& e) {
        auto* p = std::get_if<broker_event::PriceUpdate>(&e);
        return p && p->quote.symbol == "AAPL";
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::holds_alternative<broker_event::PriceUpdate>(seen.back()));
    // Asking again asks the gateway again, and still says so.
    EXPECT_EQ(conn_->broker->subscribe_quotes({"ZZZZ"}).error().message, "No market data for ZZZZ");
}

// Beyond the configured market data lines, the one used longest ago goes.
TEST_F(IbkrSim, TheFiftyFirstSymbolCancelsTheOneUsedLongestAgo) {
    // 51 instruments against 50 lines is just enough to force one symbol out.
    ASSERT_NO_FATAL_FAILURE(connect_streaming(220, fast_timing(), sim_args({"--extra-instruments", "51"}), 50));
    auto broker = conn_->broker;
    std::vector<std::string> fifty;
    // Three digits with leading zeros, X001 to X050, match the names of the simulator's extra
    // instruments.
    for (int i = 1; i <= 50; ++i) fifty.push_back(fmt::format("X{:03}", i));
    ASSERT_TRUE(broker->subscribe_quotes(fifty));
    // Subscribing X001 again makes X002 the one used longest ago.
    ASSERT_TRUE(broker->subscribe_quotes({"X001"}));
    ASSERT_TRUE(broker->subscribe_quotes({"X051"}));
    // What the simulator received: 51 requests and one cancel, of X002.
    ASSERT_TRUE(err_.wait_for("cancels market data"));
    const std::string log = err_.text();
    EXPECT_EQ(err_.count("cancels market data"), 1) << log;
    const auto cancel = log.find("cancels market data");
    // Cuts the log from the match to the end of its line, so the symbol is checked on the cancel
    // line itself and not anywhere in the log.
    EXPECT_TRUE(log.substr(cancel, log.find('\n', cancel) - cancel).ends_with(" for X002")) << log;
    // Fifty for the first call and one for X051. The repeated X001 asked for nothing new at the
    // gateway; it only renewed that symbol's turn.
    EXPECT_EQ(err_.count("requests market data"), 51);
    // Quotes of the newest symbol flow, those of the dropped one no longer do.
    auto seen = receive_until(*rx_, [](const BrokerEvent& e) {
        auto* p = std::get_if<broker_event::PriceUpdate>(&e);
        return p && p->quote.symbol == "X051";
    });
    EXPECT_TRUE(std::holds_alternative<broker_event::PriceUpdate>(seen.back()));
}

// A gateway with fewer lines than asked for refuses the rest with 101: the
// symbol is reported refused, nothing fails, and a cancelled line is free
// again. Quotes carry the previous close.
TEST_F(IbkrSim, TheGatewaysLineLimitRefusesTheSymbolAndACancelFreesALine) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(225, fast_timing(), sim_args({"--market-data-lines", "2"})));
    auto broker = conn_->broker;
    // The call succeeds although the gateway has just two lines: the refusal comes later, as an
    // event for the one symbol, and not as the result of the call.
    EXPECT_TRUE(broker->subscribe_quotes({"AAPL", "MSFT", "TSLA"}));
    TradingState state;
    std::set<std::string> refused;
    receive_until(*rx_, [&](const BrokerEvent& e) {
        // A refusal comes as a PriceUpdate with line_refused set. The symbol is noted before the
        // event goes to the state, which must not make a quote of it.
        if (auto* p = std::get_if<broker_event::PriceUpdate>(&e); p && p->line_refused) refused.insert(p->quote.symbol);
        state.apply(BrokerEvent(e));
        // Both things have to have happened, in whichever order: the refusal of one symbol and the
        // close of another, which shows that the granted lines work.
        return !refused.empty() && state.quotes.count("MSFT") && state.quotes.at("MSFT").close;
    });
    EXPECT_EQ(refused, std::set<std::string>{"TSLA"});
    ASSERT_TRUE(state.quotes.count("AAPL"));
    EXPECT_TRUE(state.quotes.at("AAPL").close) << "the close tick";
    EXPECT_FALSE(state.quotes.count("TSLA"));
    EXPECT_EQ(err_.count("no market data line for TSLA"), 1);

    EXPECT_TRUE(broker->unsubscribe_quotes({"AAPL"}));
    // Works only because the line of AAPL was given up just before; the earlier refusal must not
    // keep the symbol from being asked for again.
    EXPECT_TRUE(broker->subscribe_quotes({"TSLA"}));
    receive_until(*rx_, [&](const BrokerEvent& e) {
        auto* p = std::get_if<broker_event::PriceUpdate>(&e);
        return p && p->quote.symbol == "TSLA" && !p->line_refused;
    });
    // Still the one line from before, so the second request was granted and not refused anew.
    EXPECT_EQ(err_.count("no market data line for TSLA"), 1);
}

// The simulator keeps its book as rows one tick apart with sizes 100 apart,
// and in turn moves every row, deletes the best one and inserts a new best
// one: a book built right keeps that shape after every single operation.
TEST_F(IbkrSim, DepthOperationsBuildTheBook) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(230, fast_timing(), sim_args({})));
    ASSERT_TRUE(conn_->broker->subscribe_depth({"AAPL"}, {}));
    // Collects the different numbers of bid rows seen, to prove that the test really met books
    // before and after a delete.
    std::set<std::size_t> bid_counts;
    int updates = 0;
    receive_until(*rx_, [&](const BrokerEvent& e) {
        auto* d = std::get_if<broker_event::DepthUpdate>(&e);
        if (!d) return false;
        ++updates;
        EXPECT_EQ(d->symbol, "AAPL");
        for (const auto* side : {&d->bids, &d->asks}) {
            // The book is capped at 10 rows a side, also right after an insert into a full one.
            EXPECT_LE(side->size(), 10u);
            for (std::size_t i = 1; i < side->size(); ++i) {
                // Neighbouring rows must differ by exactly 100 after each operation. A delete that
                // failed to move the rows up, or an insert that overwrote one, would leave a gap
                // or a repeat at that row.
                EXPECT_EQ((*side)[i].size, (*side)[i - 1].size + 100) << "row " << i;
            }
            for (const auto& level : *side) EXPECT_EQ(level.market_makers.size(), 1u);
        }
        if (!d->bids.empty()) bid_counts.insert(d->bids.size());
        // With a tick every 50 ms and several rows touched each time, more than 200 updates fit
        // into the default wait of 5 s and cover all three kinds of operation many times.
        return updates > 200;
    });
    EXPECT_GT(updates, 200);
    // Full books, books one row short after a delete, and rebuilt ones.
    EXPECT_TRUE(bid_counts.count(10) && bid_counts.count(9)) << bid_counts.size();
    ASSERT_TRUE(conn_->broker->subscribe_depth({}, {"AAPL"}));
    EXPECT_TRUE(err_.wait_for("cancels market depth"));
}

TEST_F(IbkrSim, PrintsArriveInOrder) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(240, fast_timing(), sim_args({})));
    ASSERT_TRUE(conn_->broker->subscribe_time_and_sales({"AAPL"}, {}));
    std::vector<TimeAndSaleUpdate> prints;
    receive_until(*rx_, [&](const BrokerEvent& e) {
        if (auto* p = std::get_if<broker_event::TimeAndSaleUpdate>(&e)) prints.push_back(*p);
        // The predicate also collects, so the receive ends with the eighth print; other events
        // pass through uncounted.
        return prints.size() >= 8;
    });
    ASSERT_GE(prints.size(), 8u);
    // The simulator's sizes run 100, 200, ... 500 and its exchanges rotate.
    EXPECT_EQ(prints[0].size, 100);
    for (std::size_t i = 1; i < prints.size(); ++i) {
        SCOPED_TRACE(i);
        // The sizes run in a cycle, so a lost, repeated or swapped print shows as a wrong step:
        // after 300 comes 400, and after 500 comes 100 again.
        EXPECT_EQ(prints[i].size, prints[i - 1].size == 500 ? 100 : prints[i - 1].size + 100);
        // Times are whole seconds and several prints can fall into one, so equal times are in
        // order and only a step back is wrong.
        EXPECT_GE(prints[i].time, prints[i - 1].time);
        EXPECT_NE(prints[i].exchange_code, prints[i - 1].exchange_code);
        EXPECT_EQ(prints[i].symbol, "AAPL");
        EXPECT_EQ(prints[i].time % 1000, 0);  // whole seconds, in milliseconds
    }
    ASSERT_TRUE(conn_->broker->subscribe_time_and_sales({}, {"AAPL"}));
    EXPECT_TRUE(err_.wait_for("cancels tick-by-tick"));
}

constexpr std::string_view kRateExceeded = "Max rate of messages per second has been exceeded";

// A bulk cancel writes one cancel per order as fast as the gateway answers:
// paced, all 120 are confirmed and the gateway never throws the session off.
TEST_F(IbkrSim, CancellingAHundredAndTwentyOrdersStaysUnderTheGatewaysRate) {
    ASSERT_NO_FATAL_FAILURE(connect_streaming(250, fast_timing()));
    auto broker = conn_->broker;
    std::vector<std::string> ids;
    // 120 orders are well over twice the 50 messages a second the gateway allows, so sending them
    // and their cancels unpaced would exceed the limit.
    for (int i = 0; i < 120; ++i) {
        auto placed = broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
        ASSERT_TRUE(placed) << i << ": " << placed.error().to_string();
        ids.push_back(placed_id(placed));
    }
    for (const auto& id : ids) {
        auto cancelled = broker->cancel_order("DU111111", id);
        ASSERT_TRUE(cancelled) << id << ": " << cancelled.error().to_string();
        EXPECT_EQ(*cancelled, fmt::format("Order {} cancelled", id));
    }
    // Looks for the gateway's complaint in its own wording and by its code, so neither the
    // simulator's log nor the connector's may mention it.
    EXPECT_EQ(err_.count(kRateExceeded), 0) << err_.text();
    EXPECT_EQ(err_.count("error 100"), 0) << err_.text();
    // The session has to have survived as well; a dropped connection would show here even if the
    // last cancel had still been answered.
    EXPECT_TRUE(std::dynamic_pointer_cast<IbkrBroker>(broker)->shared()->client->is_connected());
}

// Without pacing, orders placed back to back pass 50 a second: the gateway
// answers error 100 and hangs up. The trader's order says why it was lost,
// and the log says what the gateway said and why the session ended.
TEST_F(IbkrSim, ASessionThrownOffForItsRateSaysWhy) {
    IbkrTiming timing = fast_timing();
    // A limit of 0 turns the pacing off, which is what lets the test reach the gateway's own
    // limit.
    timing.client.pace_limit = 0;
    ASSERT_NO_FATAL_FAILURE(connect_streaming(260, timing));
    auto broker = conn_->broker;
    std::optional<BrokerError> failure;
    // Stops at the first failure, so the error kept is the one given to the order that met the end
    // of the session. 200 is an upper bound for a machine too slow to break the limit.
    for (int i = 0; i < 200 && !failure; ++i) {
        auto placed = broker->place_order("AAPL", "BUY", "LIMIT", 1, 1.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
        if (!placed) failure = placed.error();
    }
    ASSERT_TRUE(failure) << "200 orders went through unpaced";
    // The gateway's text is carried into the order's error down to its figures: at most 50
    // messages allowed, 51 received.
    EXPECT_NE(failure->message.find(fmt::format("after error 100: {}:max=50 rec=51 (1)", kRateExceeded)),
              std::string::npos)
        << failure->message;
    // The order may have reached the gateway before it hung up, so the error must not be taken for
    // a plain refusal.
    EXPECT_TRUE(failure->answer_lost);
    EXPECT_TRUE(err_.wait_for(fmt::format("[ibkr] TWS error 100: {}", kRateExceeded))) << err_.text();
    EXPECT_TRUE(err_.wait_for(fmt::format("[ibkr] session ended: connection closed by TWS/Gateway after error 100: {}",
                                          kRateExceeded)))
        << err_.text();
    // The event stream ends, which the application takes for a lost connection.
    receive_until(*rx_, [](const BrokerEvent&) { return false; }, 5s);
    EXPECT_TRUE(rx_->disconnected());
}

}  // namespace
}  // namespace kestrel
