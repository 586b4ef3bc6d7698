// Our client against the real kestrel-sim over loopback sockets.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <set>

#include "sim_process.h"
#include "tws/client.h"

namespace kestrel::tws {
namespace {

using namespace std::chrono_literals;
using testing::SimProcess;

// NoSuchTag is a tag the gateway does not know; the test expects no row for it. UnrealizedPnL and
// RealizedPnL are not named here, so the BASE and USD rows checked for them come from $LEDGER:ALL.
constexpr std::string_view kSummaryTags = "AccountType,NetLiquidation,AvailableFunds,NoSuchTag,$LEDGER:ALL";

// Tests take these options as a base and change single fields: connect_timeout to 700ms for the
// failing connects, pace_limit to 0 for the unpaced burst.
ClientOptions quick() {
    ClientOptions o;
    o.connect_timeout = 5s;
    o.request_timeout = 5s;
    return o;
}

// Reads the update stream until `match` holds, for at most `wait`.
template <typename Match>
std::optional<OrderUpdate> wait_for_update(Subscription<OrderUpdate>& stream, Match match, Clock::duration wait = 5s) {
    // The deadline is fixed once, so a busy stream of updates that do not match cannot stretch the
    // wait. Updates passed over are consumed: consecutive waits on one stream must follow the
    // order in which the updates arrive, or the later wait misses its update.
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        // Each read gets just the time that is left: if the first update comes after 2s of a 5s
        // wait, the next read may block for 3s.
        auto u = stream.next_for(deadline - Clock::now());
        if (u && match(*u)) return u;
        // An empty read means either a timeout or the end of the stream. After the end nothing
        // more can match, so waiting out the deadline would be pointless.
        if (stream.ended()) break;
    }
    return std::nullopt;
}

// Leaving out `limit` leaves limit_price empty, as the market orders here do. The account is
// fixed, and the position and execution checks count on fills landing in DU111111.
Order day_order(std::string action, double quantity, std::string type, std::optional<double> limit = {}) {
    Order o;
    o.action = std::move(action);
    o.total_quantity = quantity;
    o.order_type = std::move(type);
    o.limit_price = limit;
    o.tif = "DAY";
    o.account = "DU111111";
    return o;
}

// The lambda captures by value, so it owns its copy of the status text and may outlive the
// arguments. It matches OrderStatus messages; an OpenOrder whose state carries the same text does
// not count.
auto status_is(int order_id, std::string status) {
    return [=](const OrderUpdate& u) {
        auto* s = std::get_if<OrderStatus>(&u);
        return s && s->order_id == order_id && s->status == status;
    };
}

// Each test gets its own simulator and session, so a fill or a used order id in one test cannot
// shift the numbers another expects, such as first order id 1001 or 200 shares of NVDA.
class ClientSimTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal to the setup, and gtest then skips the test body, so the tests
    // may use `client` without checking it.
    void SetUp() override {
        // Short intervals keep the streaming tests quick: PnL at 200ms gives three updates in well
        // under a second.
        sim = SimProcess::start({"--tick-ms", "50", "--pnl-interval-ms", "200"});
        ASSERT_TRUE(sim) << "kestrel-sim did not start: " << SimProcess::binary();
        auto c = Client::connect(sim->address(), 2001, quick());
        ASSERT_TRUE(c) << c.error().message;
        // This copies the shared pointer and `c` goes away when SetUp returns, so a test that
        // resets `client` gives up the last reference the fixture holds.
        client = *c;
    }

    // Members are destroyed in reverse order, so the client goes before the simulator it talks to.
    // Swapping the two would take the gateway away from under a live session at every teardown.
    std::optional<SimProcess> sim;
    std::shared_ptr<Client> client;
};

// Every call to next_order_id uses up an id, which is why the other tests call it once per order
// and keep the result.
TEST_F(ClientSimTest, SessionReportsVersionAccountsAndOrderIds) {
    EXPECT_EQ(client->server_version(), 176);
    EXPECT_FALSE(client->connection_time().empty());
    EXPECT_EQ(client->managed_accounts(), (std::vector<std::string>{"DU111111", "DU222222"}));
    EXPECT_EQ(client->next_order_id(), 1001);
    EXPECT_EQ(client->next_order_id(), 1002);
}

TEST_F(ClientSimTest, PositionsDeliverEveryRowThenEnd) {
    // The defaulted comparison is exact, also for the doubles, and comparing whole vectors checks
    // the order of the rows as well as their content.
    struct Row {
        std::string account, symbol;
        double position, average_cost;
        bool operator==(const Row&) const = default;
    };
    // The MSFT row with position 0 must be delivered too, and AAPL appears under both accounts, so
    // a symbol alone does not identify a row.
    const std::vector<Row> expected = {
        {"DU111111", "AAPL", 100, 150.25}, {"DU111111", "TSLA", -50, 260.0}, {"DU111111", "MSFT", 0, 0},
        {"DU111111", "NVDA", 200, 115.5},  {"DU222222", "SPY", 10, 495.0},   {"DU222222", "AAPL", 20, 148.0},
    };
    // Twice: the snapshot is cancelled after its end, so a second one starts cleanly.
    for (int round = 0; round < 2; ++round) {
        auto sub = client->positions();
        ASSERT_TRUE(sub) << sub.error().message;
        std::vector<Row> rows;
        while (auto p = sub->next()) rows.push_back({p->account, p->contract.symbol, p->position, p->average_cost});
        // next() comes back empty both at the regular end and on a failure; error() tells the two
        // apart. gtest evaluates the streamed message only when the check fails, which is when
        // there is an error to dereference.
        EXPECT_EQ(sub->error(), std::nullopt) << sub->error()->message;
        EXPECT_EQ(rows, expected);
    }
}

TEST_F(ClientSimTest, ConcurrentPositionRequestsDoNotMixTheirRows) {
    // Position rows carry no request id: two requests in flight at once
    // would read each other's rows unless the client runs them one by one.
    auto count_rows = [&] {
        // This runs on worker threads. A refused request or a broken read gives -1, which cannot
        // be mistaken for a row count.
        auto sub = client->positions();
        if (!sub) return -1;
        int rows = 0;
        while (sub->next()) ++rows;
        return sub->error() ? -1 : rows;
    };
    std::vector<std::future<int>> runs;
    // The async policy is needed for real overlap: a deferred task would not start until get(),
    // and wait_for would report deferred instead of ready.
    for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, count_rows));
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        // Six is the full snapshot, four rows of DU111111 and two of DU222222. A request that lost
        // rows to another would count fewer, and one that took them would count more.
        EXPECT_EQ(run.get(), 6);
    }
}

TEST_F(ClientSimTest, AllOpenOrdersKeepTheGatewaysOrder) {
    auto sub = client->all_open_orders();
    ASSERT_TRUE(sub) << sub.error().message;
    std::vector<std::string> seen;
    while (auto u = sub->next()) {
        std::visit([&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // Other kinds of message add nothing to `seen`, so the comparison below covers open
            // orders and statuses alone.
            if constexpr (std::is_same_v<T, OpenOrder>) {
                // Dereferencing the limit relies on every listed order having one, as the three
                // expected here do. A whole number prints without decimals, so a limit of 120.0
                // appears as 120.
                seen.push_back(fmt::format("open {} {} {} {} {} {}", m.order.order_id, m.order.account, m.order.action,
                                           m.contract.symbol, *m.order.limit_price, m.state.status));
            } else if constexpr (std::is_same_v<T, OrderStatus>) {
                seen.push_back(fmt::format("status {} {} {} {}", m.order_id, m.status, m.filled, m.remaining));
            }
        }, *u);
    }
    EXPECT_EQ(sub->error(), std::nullopt);
    // Order 13 has its status before its open order, unlike 11 and 12. A client that sorted or
    // paired the messages would fail here. Order 12 also shows that the state in the open order
    // (PreSubmitted) and the status message (Submitted) may differ and are passed on as they come.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "open 11 DU111111 BUY AAPL 120 Submitted", "status 11 Submitted 0 10",
                        "open 12 DU111111 SELL NVDA 150 PreSubmitted", "status 12 Submitted 0 25",
                        "status 13 Submitted 0 5", "open 13 DU222222 BUY SPY 450 Submitted"}));
}

// Where the id sits depends on the message type. The -1 for a commission report, or a notice that
// itself carries -1, would show up as an extra element in the sets compared below.
int order_id_of(const OrderUpdate& u) {
    return std::visit([](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, OpenOrder>) return m.order.order_id;
        else if constexpr (std::is_same_v<T, OrderStatus> || std::is_same_v<T, Execution>) return m.order_id;
        else if constexpr (std::is_same_v<T, Notice>) return m.id;
        else return -1;  // a commission report names its execution only
    }, u);
}

TEST_F(ClientSimTest, SnapshotRepliesReachTheUpdateStreamOnlyForOwnOrders) {
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    const int id = client->next_order_id();
    ASSERT_TRUE(client->place_order(id, Contract::stock("MSFT"), day_order("BUY", 1, "LMT", 1.0)));
    // Waiting for the order to be working and then emptying the stream removes the messages caused
    // by placing it. What is read from the stream later therefore comes from the snapshot.
    ASSERT_TRUE(wait_for_update(*stream, status_is(id, "Submitted")));
    while (stream->try_next()) {}

    auto snapshot = client->all_open_orders();
    ASSERT_TRUE(snapshot);
    std::set<int> in_snapshot;
    while (auto u = snapshot->next()) in_snapshot.insert(order_id_of(*u));
    // The simulator's own three orders and the new one are all in the snapshot. A set is enough,
    // because an order brings both an open order and a status, which collapse to one id.
    EXPECT_EQ(in_snapshot, (std::set<int>{11, 12, 13, id}));
    std::set<int> on_stream;
    while (auto u = stream->try_next()) on_stream.insert(order_id_of(*u));
    // try_next does not wait, so this also requires that the replies for the client's own order
    // are on the stream by the time the snapshot has ended. Ids 11, 12 and 13 belong to others and
    // must not appear.
    EXPECT_EQ(on_stream, std::set<int>{id});
}

TEST_F(ClientSimTest, AccountSummaryRowsForTheRequestedTags) {
    // Three in a row: each must be cancelled after its end, or the gateway
    // refuses the third (two open summaries at most).
    for (int round = 0; round < 3; ++round) {
        auto sub = client->account_summary("All", kSummaryTags);
        ASSERT_TRUE(sub) << sub.error().message;
        // The account type has no currency, so its key ends in a space: "DU111111 AccountType ".
        std::map<std::string, std::string> values;  // "account tag currency" -> value
        while (auto row = sub->next()) values[row->account + " " + row->tag + " " + row->currency] = row->value;
        ASSERT_EQ(sub->error(), std::nullopt) << "round " << round << ": " << sub->error()->message;
        // operator[] adds an empty value for a missing key, so an absent row fails the comparison
        // here rather than throwing. The checks with count() leave the map as it is and ask for
        // presence alone, since those values are not fixed by the test.
        EXPECT_EQ(values["DU111111 AccountType "], "INDIVIDUAL");
        EXPECT_TRUE(values.count("DU111111 NetLiquidation USD"));
        EXPECT_TRUE(values.count("DU222222 AvailableFunds USD"));
        EXPECT_TRUE(values.count("DU111111 UnrealizedPnL BASE"));
        EXPECT_TRUE(values.count("DU111111 UnrealizedPnL USD"));
        EXPECT_EQ(values["DU111111 RealizedPnL USD"], "-20.00");
        EXPECT_EQ(values.count("DU111111 NoSuchTag "), 0u);
    }
}

TEST_F(ClientSimTest, PnlUpdatesArriveUntilCancelled) {
    auto sub = client->pnl("DU111111");
    ASSERT_TRUE(sub) << sub.error().message;
    for (int i = 0; i < 3; ++i) {
        // The 3s limit applies to each update anew and is far above the 200ms interval, so a slow
        // machine does not fail the test.
        auto update = sub->next_for(3s);
        ASSERT_TRUE(update) << "update " << i;
        EXPECT_TRUE(update->unrealized.has_value());
        EXPECT_EQ(update->realized, -20.0);
        EXPECT_TRUE(update->daily.has_value());
    }
    sub->cancel();
    // Nothing is read between the cancel and this check: cancelling ends the subscription at once
    // on the client's side.
    EXPECT_TRUE(sub->ended());
}

TEST_F(ClientSimTest, LimitOrderThenCancel) {
    // The stream is opened before the order is placed, so the order's first messages cannot come
    // ahead of it.
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    const int id = client->next_order_id();
    const Order order = day_order("BUY", 10, "LMT", 1.0);  // far below the market: stays working
    ASSERT_TRUE(client->place_order(id, Contract::stock("AAPL"), order));

    auto open = wait_for_update(*stream, [&](const OrderUpdate& u) {
        auto* o = std::get_if<OpenOrder>(&u);
        return o && o->order.order_id == id;
    });
    ASSERT_TRUE(open) << "no open order for " << id;
    // The reference points into `open`, which must stay alive and unchanged while `oo` is used.
    const auto& oo = std::get<OpenOrder>(*open);
    EXPECT_EQ(oo.contract.symbol, "AAPL");
    EXPECT_EQ(oo.order.limit_price, 1.0);
    EXPECT_EQ(oo.order.account, "DU111111");
    EXPECT_EQ(oo.order.client_id, 2001);
    EXPECT_EQ(oo.state.status, "Submitted");
    // The open order is awaited before the status because the first wait discards whatever
    // precedes its match; with the two waits swapped, the open order would be gone.
    ASSERT_TRUE(wait_for_update(*stream, status_is(id, "Submitted")));

    // The cancel has a reply subscription of its own that ends by itself. The same outcome is also
    // delivered on the update stream, which the last two waits check.
    auto replies = client->cancel_order(id);
    ASSERT_TRUE(replies) << replies.error().message;
    std::vector<std::string> statuses;
    while (auto r = replies->next()) {
        if (auto* s = std::get_if<OrderStatus>(&*r)) statuses.push_back(s->status);
    }
    EXPECT_EQ(replies->error(), std::nullopt);
    EXPECT_EQ(statuses, std::vector<std::string>{"Cancelled"});
    EXPECT_TRUE(wait_for_update(*stream, status_is(id, "Cancelled")));
    // The notice with code 202 is awaited after the Cancelled status, matching the order of
    // arrival; the status wait would swallow a notice that came before it.
    EXPECT_TRUE(wait_for_update(*stream, [&](const OrderUpdate& u) {
        auto* n = std::get_if<Notice>(&u);
        return n && n->id == id && n->code == 202;
    }));
}

TEST_F(ClientSimTest, CancelOfAnUnknownOrderEndsWithTheRefusal) {
    auto replies = client->cancel_order(777777);
    ASSERT_TRUE(replies);
    // The refusal is delivered as an ordinary reply, a Notice, and not as the subscription's
    // error: one message, then a regular end with error() empty.
    auto r = replies->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Notice>(*r).code, 10147);
    EXPECT_FALSE(replies->next());
    EXPECT_EQ(replies->error(), std::nullopt);
}

TEST_F(ClientSimTest, MarketOrderFillsAtOnce) {
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    const int id = client->next_order_id();
    const Order order = day_order("SELL", 5, "MKT");
    ASSERT_TRUE(client->place_order(id, Contract::stock("NVDA"), order));
    auto filled = wait_for_update(*stream, status_is(id, "Filled"));
    ASSERT_TRUE(filled);
    // std::get is sure to find an OrderStatus, since the predicate of the wait accepts no other
    // type.
    const auto& s = std::get<OrderStatus>(*filled);
    EXPECT_EQ(s.filled, 5);
    EXPECT_EQ(s.remaining, 0);
    EXPECT_GT(s.avg_fill_price, 0);
    // Executions and commission reports came too and were stepped over.
    EXPECT_EQ(client->skipped_messages(), 0u);

    auto positions = client->positions();
    ASSERT_TRUE(positions);
    // The optional keeps "no such row" apart from a position of zero.
    std::optional<double> nvda;
    while (auto p = positions->next())
        if (p->account == "DU111111" && p->contract.symbol == "NVDA") nvda = p->position;
    // The account starts with 200 NVDA, as the positions test shows, and 5 were sold: 200 - 5 =
    // 195.
    EXPECT_EQ(nvda, 195);
}

// Each client sees the executions of its own fills, as far as the filter
// lets them through; an order still working has none.
TEST_F(ClientSimTest, ExecutionsListTheClientsOwnFills) {
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    const int sold = client->next_order_id();
    ASSERT_TRUE(client->place_order(sold, Contract::stock("NVDA"), day_order("SELL", 5, "MKT")));
    const int resting = client->next_order_id();
    ASSERT_TRUE(client->place_order(resting, Contract::stock("AAPL"), day_order("BUY", 2, "LMT", 1.0)));
    // The sale is placed first and fills at once, so its status is awaited first. The resting
    // order is then seen working, so its absence from the executions is not a matter of timing.
    auto filled = wait_for_update(*stream, status_is(sold, "Filled"));
    ASSERT_TRUE(filled);
    ASSERT_TRUE(wait_for_update(*stream, status_is(resting, "Submitted")));
    // The status is kept to check that the execution report agrees with it on the permanent id and
    // the price.
    const auto& status = std::get<OrderStatus>(*filled);

    // A second client on the same gateway makes a fill of its own. Without it, the one-row results
    // below would not show that clients are kept apart.
    auto other = Client::connect(sim->address(), 2002, quick());
    ASSERT_TRUE(other) << other.error().message;
    auto other_stream = (*other)->order_update_stream();
    ASSERT_TRUE(other_stream);
    const int bought = (*other)->next_order_id();
    ASSERT_TRUE((*other)->place_order(bought, Contract::stock("AAPL"), day_order("BUY", 1, "MKT")));
    // Both fills are complete before any executions are asked for, so the row counts depend on the
    // filter and not on how far the gateway has got.
    ASSERT_TRUE(wait_for_update(*other_stream, status_is(bought, "Filled")));

    auto rows = client->executions(ExecutionFilter::of_client(2001, "DU111111"));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    const Execution& e = (*rows)[0];
    EXPECT_EQ(e.order_id, sold);
    EXPECT_EQ(e.client_id, 2001);
    EXPECT_EQ(e.perm_id, status.perm_id);
    EXPECT_EQ(e.account, "DU111111");
    EXPECT_EQ(e.contract.symbol, "NVDA");
    // Reports name the side SLD or BOT, while orders and the filter use SELL and BUY.
    EXPECT_EQ(e.side, "SLD");
    EXPECT_EQ(e.shares, 5);
    EXPECT_EQ(e.cum_quantity, 5);
    // The order was filled in one piece, so the price, the average price and the average in the
    // status are the same number and may be compared exactly.
    EXPECT_EQ(e.price, status.avg_fill_price);
    EXPECT_EQ(e.avg_price, status.avg_fill_price);
    EXPECT_FALSE(e.exec_id.empty());
    // The time has two spaces between date and clock: 8 + 2 + 8 = 18 characters.
    EXPECT_EQ(e.time.size(), std::string_view("yyyymmdd  hh:mm:ss").size()) << e.time;

    auto theirs = (*other)->executions();
    ASSERT_TRUE(theirs) << theirs.error().message;
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_EQ((*theirs)[0].order_id, bought);
    EXPECT_EQ((*theirs)[0].side, "BOT");

    struct Case {
        const char* name;
        int client_id;
        std::string account, symbol, side;
        std::size_t rows;
    };
    // Client id 0 and empty strings leave that field unfiltered. Asking for id 2002 gives no rows
    // although that client has a fill, because the session sees its own executions only. AAPL
    // gives none because this client's AAPL order is still resting.
    const Case cases[] = {
        {"no filter", 0, "", "", "", 1},
        {"another account", 2001, "DU222222", "", "", 0},
        {"another client's id", 2002, "", "", "", 0},
        {"symbol and side", 0, "", "NVDA", "SELL", 1},
        {"another symbol", 0, "", "AAPL", "", 0},
        {"the other side", 0, "", "", "BUY", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutionFilter filter = ExecutionFilter::of_client(c.client_id, c.account);
        filter.symbol = c.symbol;
        filter.side = c.side;
        auto found = client->executions(filter);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->size(), c.rows);
    }
    EXPECT_EQ(client->skipped_messages(), 0u);
}

TEST_F(ClientSimTest, RefusedOrderComesBackAsANotice) {
    auto stream = client->order_update_stream();
    ASSERT_TRUE(stream);
    const int id = client->next_order_id();
    const Order order = day_order("BUY", 1, "LMT", 10.0);
    ASSERT_TRUE(client->place_order(id, Contract::stock("NOSUCH"), order));
    // This takes the first notice whatever its id, so an unrelated notice ahead of the refusal
    // would fail the id check below.
    auto notice = wait_for_update(*stream, [&](const OrderUpdate& u) { return std::holds_alternative<Notice>(u); });
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<Notice>(*notice).id, id);
    EXPECT_EQ(std::get<Notice>(*notice).code, 200);
}

TEST_F(ClientSimTest, MatchingSymbolsAndContractDetails) {
    // A part of the symbol is enough to match, and "telef" below shows that lower case works too.
    auto matches = client->matching_symbols("AAP");
    ASSERT_TRUE(matches) << matches.error().message;
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ((*matches)[0].contract.con_id, 265598);
    EXPECT_EQ((*matches)[0].contract.primary_exchange, "NASDAQ");
    EXPECT_EQ((*matches)[0].description, "APPLE INC");
    auto accented = client->matching_symbols("telef");
    ASSERT_TRUE(accented);
    ASSERT_EQ(accented->size(), 1u);
    // The two escaped bytes are the UTF-8 form of an accented capital O; the client must pass them
    // through unchanged. The escape stops at N, which is not a hex digit.
    EXPECT_EQ((*accented)[0].description, "TELEF\xc3\x93NICA SA-SPON ADR");
    // No match is a successful answer with an empty list, not an error.
    auto none = client->matching_symbols("ZZZZQ");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto details = client->contract_details(Contract::stock("AAPL"));
    ASSERT_TRUE(details) << details.error().message;
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].min_tick, 0.01);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    EXPECT_EQ((*details)[0].contract.multiplier, "");
    EXPECT_NE((*details)[0].trading_hours.find(";"), std::string::npos);
    // An unknown contract likewise gives an empty list here, whereas an order for the same symbol
    // is answered with notice 200.
    auto unknown = client->contract_details(Contract::stock("NOSUCH"));
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_TRUE(unknown->empty());
}

TEST_F(ClientSimTest, DroppingTheClientEndsABlockedPnlReadWithinASecond) {
    auto sub = client->pnl("DU111111");
    ASSERT_TRUE(sub);
    // The reader uses next() without a time limit, so nothing but the end of the subscription can
    // release it. It holds `sub` by reference; `sub` is declared first and so outlives the future.
    auto reader = std::async(std::launch::async, [&] {
        while (sub->next()) {}
        return sub->error();
    });
    // The pause lets the reader get into its blocking read before the client is dropped; otherwise
    // the test could pass without a read to interrupt.
    std::this_thread::sleep_for(300ms);
    const auto dropped = Clock::now();
    client.reset();
    // The destructor of a future from std::async waits for its thread, so the reader has to be
    // released before FAIL leaves the function.
    if (reader.wait_for(1s) != std::future_status::ready) {
        sub->cancel();  // unblock the reader so the test fails instead of hanging
        FAIL() << "the blocked read did not end within a second";
    }
    EXPECT_LT(Clock::now() - dropped, 1s);
    auto error = reader.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Error::Kind::Closed);
}

TEST_F(ClientSimTest, KillingTheGatewayEndsEverySubscription) {
    auto pnl = client->pnl("DU111111");
    auto stream = client->order_update_stream();
    ASSERT_TRUE(pnl && stream);
    // SIGKILL gives the gateway no chance to say goodbye, so the client must notice the loss from
    // the connection alone.
    sim->stop(SIGKILL);
    const auto deadline = Clock::now() + 2s;
    // Updates that were already under way may still be read. The loop stops at the first empty
    // read, and the 2s cover all reads together.
    while (Clock::now() < deadline && pnl->next_for(deadline - Clock::now())) {}
    EXPECT_TRUE(pnl->ended());
    ASSERT_TRUE(pnl->error());
    EXPECT_EQ(pnl->error()->kind, Error::Kind::Closed);
    EXPECT_FALSE(client->is_connected());
    // Leftover updates are read off first, then the stream must report its end.
    while (stream->try_next()) {}
    EXPECT_TRUE(stream->ended());
    // After the loss a new request fails as its own result, and so does an order.
    EXPECT_FALSE(client->positions());
    EXPECT_FALSE(client->place_order(5000, Contract::stock("AAPL"), day_order("BUY", 1, "MKT")));
}

// A busy feed replaces the per-tick market data: it goes in turn over the
// subscriptions (each quoted symbol's bid, ask and last, a depth row, a
// print), each message a change, with no size ticks of the per-tick data.
TEST(SimLoad, TheBusyFeedGoesInTurnOverEverySubscription) {
    auto sim = SimProcess::start({"--load-rate", "4000", "--tick-ms", "10"});
    ASSERT_TRUE(sim) << "kestrel-sim did not start: " << SimProcess::binary();
    auto client = Client::connect(sim->address(), 2001, quick());
    ASSERT_TRUE(client) << client.error().message;
    auto stream = (*client)->market_data_stream();
    ASSERT_TRUE(stream) << stream.error().message;
    auto aapl = (*client)->request_market_data(Contract::stock("AAPL"));
    auto msft = (*client)->request_market_data(Contract::stock("MSFT"));
    auto depth = (*client)->request_market_depth(Contract::stock("AAPL"), 5);
    auto prints = (*client)->request_tick_by_tick(Contract::stock("AAPL"), "AllLast");
    ASSERT_TRUE(aapl && msft && depth && prints);

    // Past the subscriptions' first answers, then a few hundred of the feed.
    std::map<std::pair<int, int>, std::vector<double>> ticks;  // (request, tick type): prices
    int depth_updates = 0, trades = 0, sizes = 0;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && (depth_updates < 50 || trades < 50)) {
        // Waiting in slices of a second lets the loop look at its overall deadline again when
        // nothing arrives.
        auto m = stream->next_for(1s);
        if (!m) continue;
        if (auto* p = std::get_if<TickPrice>(&*m)) ticks[{p->req_id, p->tick_type}].push_back(p->price);
        // Only updates of the requested depth count. The rows that first fill the book are not
        // updates, so they do not pass for the feed.
        if (auto* d = std::get_if<DepthRow>(&*m))
            depth_updates += d->req_id == *depth && d->operation == DepthRow::Operation::Update;
        if (auto* t = std::get_if<TickByTickTrade>(&*m)) trades += t->req_id == *prints;
        // Size ticks may come with the first answers to the quote requests. They count from the
        // first depth update on, which marks the busy feed as running.
        if (std::holds_alternative<TickSize>(*m) && depth_updates > 0) ++sizes;
    }
    EXPECT_GE(depth_updates, 50);
    EXPECT_GE(trades, 50);
    EXPECT_EQ(sizes, 0) << "size ticks of the per-tick data came with the busy feed";
    for (int req : {*aapl, *msft}) {
        // Types 1, 2 and 4 are bid, ask and last. As the feed takes the subscriptions in turn,
        // fifty depth updates mean about as many ticks of each type for both symbols.
        for (int type : {1, 2, 4}) EXPECT_GE((ticks[{req, type}].size()), 50u) << req << " " << type;
        // The walk moves at each bid: most bids differ from the one before.
        const auto& bids = ticks[{req, 1}];
        int moved = 0;
        // Neighbouring bids are compared, so n bids give n - 1 pairs. With 60 bids more than 30 of
        // the 59 pairs must differ.
        for (std::size_t i = 1; i < bids.size(); ++i) moved += bids[i] != bids[i - 1];
        EXPECT_GT(moved, static_cast<int>(bids.size()) / 2) << req;
    }
}

// Reads the market data stream until each of `ids` has had a price, the
// stream ends, or `wait` passes; returns the ids still without one.
std::set<int> unpriced(Subscription<MarketData>& stream, std::set<int> ids, Clock::duration wait = 20s) {
    // `ids` is a copy that shrinks as prices arrive. An empty result is success, and on failure
    // the comparison prints exactly the ids that got no price.
    const auto deadline = Clock::now() + wait;
    while (!ids.empty() && Clock::now() < deadline) {
        auto m = stream.next_for(deadline - Clock::now());
        if (!m) {
            // An empty read on an open stream is just a timeout, which the loop condition handles;
            // on an ended stream the remaining ids can no longer be priced.
            if (stream.ended()) break;
            continue;
        }
        // Later prices for an id already removed do no harm, as erasing an absent key does
        // nothing.
        if (std::holds_alternative<TickPrice>(*m)) ids.erase(request_id(*m));
    }
    return ids;
}

// Asks for X001, X002 and so on, with at least three digits; the tests start the simulator with
// the same number of extra instruments. A refused request is recorded as a failure and left out,
// so the size of the result tells how many were accepted.
std::set<int> request_quotes(Client& client, int count) {
    std::set<int> ids;
    for (int i = 1; i <= count; ++i) {
        auto id = client.request_market_data(Contract::stock(fmt::format("X{:03}", i)));
        EXPECT_TRUE(id) << id.error().message;
        if (id) ids.insert(*id);
    }
    return ids;
}

// A hundred quote requests at once return at once and go out paced under
// the gateway's limit; an order placed behind them is not held up by them.
TEST(ClientPacing, AHundredQuoteRequestsAtOnceAllComeThrough) {
    auto sim = SimProcess::start({"--extra-instruments", "100", "--tick-ms", "50"});
    ASSERT_TRUE(sim) << "kestrel-sim did not start: " << SimProcess::binary();
    auto client = Client::connect(sim->address(), 2001, quick());
    ASSERT_TRUE(client) << client.error().message;
    auto stream = (*client)->market_data_stream();
    auto updates = (*client)->order_update_stream();
    ASSERT_TRUE(stream && updates);
    const std::set<int> ids = request_quotes(**client, 100);
    ASSERT_EQ(ids.size(), 100u);

    const int order_id = (*client)->next_order_id();
    // The reply is read before the quotes are awaited. If the order had to queue behind the
    // hundred requests, its answer would be late.
    auto placed = (*client)->place_order_replies(order_id, Contract::stock("AAPL"), day_order("BUY", 1, "LMT", 1.0));
    ASSERT_TRUE(placed) << placed.error().message;
    auto reply = placed->next();
    // An empty reply need not come with an error, so the message checks before dereferencing.
    ASSERT_TRUE(reply) << (placed->error() ? placed->error()->message : "no reply");
    EXPECT_TRUE(std::holds_alternative<OpenOrder>(*reply));

    EXPECT_EQ(unpriced(*stream, ids), std::set<int>{});
    EXPECT_TRUE((*client)->is_connected());
    while (auto u = updates->try_next()) {
        auto* n = std::get_if<Notice>(&*u);
        // The message is built only if the check fails, and it fails only with `n` set, so n->text
        // is never read through a null pointer.
        EXPECT_FALSE(n && n->code == 100) << n->text;
    }
}

// Unpaced, sixty requests at once are too many: the gateway answers error
// 100 and hangs up, and the session's end says so. Without the limit the
// same burst is served.
TEST(ClientPacing, AnUnpacedBurstIsThrownOffWithError100AndTheEndSaysWhy) {
    ClientOptions unpaced = quick();
    // A limit of 0 turns the client's pacing off, so the burst goes out as fast as it is
    // requested.
    unpaced.pace_limit = 0;
    // The text is compared in full. rec=51 against max=50 shows that the gateway objects to the
    // first message over its limit and does not wait for all sixty.
    const std::string why =
        "connection closed by TWS/Gateway after error 100: Max rate of messages per second has been exceeded:max=50 "
        "rec=51 (1)";
    {
        auto sim = SimProcess::start({"--extra-instruments", "60"});
        ASSERT_TRUE(sim);
        auto client = Client::connect(sim->address(), 2001, unpaced);
        ASSERT_TRUE(client) << client.error().message;
        auto stream = (*client)->market_data_stream();
        auto updates = (*client)->order_update_stream();
        ASSERT_TRUE(stream && updates);
        request_quotes(**client, 60);
        // Reads until the stream ends or stays silent for 10s; the next check makes sure it was
        // the end.
        while (stream->next_for(10s)) {}
        ASSERT_TRUE(stream->ended());
        ASSERT_TRUE(stream->error());
        EXPECT_EQ(*stream->error(), (Error{Error::Kind::Closed, why, 100}));
        EXPECT_FALSE((*client)->is_connected());
        // The error concerns the session and no single order, so the notice carries id -1.
        auto notice = wait_for_update(*updates, [](const OrderUpdate& u) {
            auto* n = std::get_if<Notice>(&u);
            return n && n->id == -1 && n->code == 100;
        });
        EXPECT_TRUE(notice) << "the error did not reach the order update stream";
        // Calls made after the end report the same reason as the stream, not just that the
        // connection is closed.
        auto later = (*client)->place_order(5000, Contract::stock("AAPL"), day_order("BUY", 1, "MKT"));
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, why);
    }
    // The client is still unpaced; the gateway's own limit is what changes, so the failure above
    // is down to the limit and not to the burst itself.
    auto sim = SimProcess::start({"--extra-instruments", "60", "--max-rate", "0"});
    ASSERT_TRUE(sim);
    auto client = Client::connect(sim->address(), 2001, unpaced);
    ASSERT_TRUE(client) << client.error().message;
    auto stream = (*client)->market_data_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(unpriced(*stream, request_quotes(**client, 60)), std::set<int>{});
    EXPECT_TRUE((*client)->is_connected());
}

TEST(ClientConnect, ErrorsAreReadable) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;  // empty: nothing listens
        int client_id;
        std::string expected_text;
        Error::Kind kind;
    };
    // The arguments must not be empty for a case that needs a running gateway, as an empty list
    // means the simulator is stopped before connecting. That is why "client id in use" passes an
    // account list.
    const Case cases[] = {
        {"nothing listening", {}, 1, "Connection refused", Error::Kind::Connect},
        {"gateway hangs up", {"--handshake", "close"}, 1, "connection reset", Error::Kind::Handshake},
        {"gateway never answers", {"--handshake", "silent"}, 1, "timed out", Error::Kind::Timeout},
        {"client id in use", {"--accounts", "DU1"}, 5, "connection reset", Error::Kind::Handshake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator is started even for "nothing listening": it yields an address with a real
        // port, and stopping it leaves that port closed, so the connect is refused.
        std::optional<SimProcess> sim = SimProcess::start(c.sim_args.empty() ? std::vector<std::string>{} : c.sim_args);
        ASSERT_TRUE(sim);
        std::string address = sim->address();
        std::shared_ptr<Client> holder;
        if (c.sim_args.empty()) {
            sim->stop();
        } else if (std::string(c.name) == "client id in use") {
            // The first session takes the id, and `holder` keeps it connected beyond this block so
            // that the second connect meets a taken id.
            auto first = Client::connect(address, c.client_id, quick());
            ASSERT_TRUE(first);
            holder = *first;
        }
        ClientOptions options = quick();
        // The silent gateway has to be waited out in full, so a short limit keeps that case quick.
        options.connect_timeout = 700ms;
        auto result = Client::connect(address, c.client_id, options);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(c.expected_text), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().kind, c.kind);
    }
    // An address without a port is rejected as Invalid, a different kind from a connect that was
    // tried and failed.
    auto bad = Client::connect("localhost", 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::Invalid);
}

TEST(SimLifecycle, StopsCleanlyOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto sim = SimProcess::start();
        ASSERT_TRUE(sim);
        auto client = Client::connect(sim->address(), 3, quick());
        ASSERT_TRUE(client) << client.error().message;
        // An open subscription makes the gateway shut down with a client attached, not while idle.
        auto pnl = (*client)->pnl("DU111111");
        ASSERT_TRUE(pnl);
        // stop() returns 0 here for either signal, so the simulator has to exit in an orderly way
        // and not die of the signal.
        EXPECT_EQ(sim->stop(signal), 0);
        while (pnl->next_for(2s)) {}
        EXPECT_TRUE(pnl->ended());
    }
}

TEST(ClientConnect, LiveAccountAndRestartedGateway) {
    auto sim = SimProcess::start({"--live"});
    ASSERT_TRUE(sim);
    // The port is noted while the first gateway runs, since the second must be started on the same
    // one.
    const std::string port = std::to_string(sim->port());
    {
        auto client = Client::connect(sim->address(), 9, quick());
        ASSERT_TRUE(client) << client.error().message;
        EXPECT_EQ((*client)->managed_accounts()->front(), "U1234567");
    }
    // The first client has already gone with its scope, so no old session of ours is left when the
    // gateway is killed.
    sim->stop(SIGKILL);
    // A new gateway on the same port takes a new session, same client id.
    auto again = SimProcess::start({"--tws-port", port});
    ASSERT_TRUE(again);
    auto client = Client::connect(again->address(), 9, quick());
    ASSERT_TRUE(client) << client.error().message;
    // The account tells which gateway answered: the live one led with U1234567, so DU111111 proves
    // that this is the new process.
    EXPECT_EQ((*client)->managed_accounts()->front(), "DU111111");
}

}  // namespace
}  // namespace kestrel::tws
