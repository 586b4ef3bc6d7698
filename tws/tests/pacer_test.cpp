// The pacer and its two-lane queue on a clock of the test's own: time only
// moves when the test says so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tws/encode.h"
#include "tws/pacer.h"

namespace kestrel::tws {
namespace {

using namespace std::chrono_literals;
using Time = Pacer::Clock::time_point;

const Time t0{std::chrono::hours(1)};

TEST(Pacer, NoMoreThanTheLimitInAnyWindow) {
    Pacer pacer(45, 1s);
    for (int i = 0; i < 45; ++i) {
        ASSERT_EQ(pacer.next_slot(t0 + i * 1ms), t0 + i * 1ms) << i;
        pacer.record(t0 + i * 1ms);
    }
    // The 46th waits for the first to leave the window, then each next one
    // for the one 45 before it.
    EXPECT_EQ(pacer.next_slot(t0 + 45ms), t0 + 1s);
    EXPECT_EQ(pacer.next_slot(t0 + 2s), t0 + 2s);
    pacer.record(t0 + 1s);
    EXPECT_EQ(pacer.next_slot(t0 + 1s), t0 + 1s + 1ms);
    pacer.record(t0 + 1s + 1ms);

    // Whatever the pattern, every window of a second holds at most 45.
    Pacer spread(45, 1s);
    std::vector<Time> sent;
    Time now = t0;
    for (int i = 0; i < 300; ++i) {
        now = spread.next_slot(now + (i % 7 == 0 ? 30ms : 0ms));
        spread.record(now);
        sent.push_back(now);
    }
    for (std::size_t i = 45; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 45], 1s) << i;
}

TEST(Pacer, ALimitOfZeroNeverWaits) {
    Pacer pacer(0, 1s);
    for (int i = 0; i < 1000; ++i) pacer.record(t0);
    EXPECT_EQ(pacer.next_slot(t0), t0);
}

TEST(PacedQueue, OrdersAndCancelsGoBeforeMarketDataEachLaneInItsOrder) {
    PacedQueue<std::string> queue(Pacer(3, 1s));
    for (auto m : {"quote 1", "quote 2", "quote 3", "quote 4", "quote 5"}) queue.push(Lane::MarketData, m);
    std::vector<std::string> out;
    const auto drain = [&](Time now) {
        while (auto item = queue.pop(now)) {
            out.push_back(*item);
            queue.sent(now);
        }
    };
    drain(t0);
    EXPECT_EQ(out, (std::vector<std::string>{"quote 1", "quote 2", "quote 3"}));
    // While the window is full an order and a cancel join the wait: they go first.
    queue.push(Lane::Orders, "order");
    queue.push(Lane::Orders, "cancel");
    EXPECT_FALSE(queue.pop(t0 + 999ms));
    EXPECT_EQ(queue.due(t0 + 500ms), t0 + 1s);
    out.clear();
    drain(t0 + 1s);
    EXPECT_EQ(out, (std::vector<std::string>{"order", "cancel", "quote 4"}));
    out.clear();
    drain(t0 + 2s);
    EXPECT_EQ(out, (std::vector<std::string>{"quote 5"}));
    EXPECT_TRUE(queue.empty());

    queue.push(Lane::MarketData, "quote 6");
    queue.push(Lane::Orders, "order 2");
    EXPECT_EQ(queue.take_all(), (std::deque<std::string>{"order 2", "quote 6"}));
    EXPECT_TRUE(queue.empty());
}

TEST(PacedQueue, TheLaneComesFromTheMessageId) {
    const Contract aapl = Contract::stock("AAPL");
    for (const std::string& m : {encode_req_mkt_data(1, aapl), encode_cancel_mkt_data(1),
                                 encode_req_mkt_depth(1, aapl, 5, true), encode_cancel_mkt_depth(1, true),
                                 encode_req_tick_by_tick(1, aapl, "AllLast"), encode_cancel_tick_by_tick(1),
                                 encode_req_market_data_type(3)}) {
        EXPECT_EQ(lane_of(m), Lane::MarketData) << m.substr(0, 3);
    }
    for (const std::string& m : {encode_cancel_order(7), encode_req_positions(), encode_cancel_positions(),
                                 encode_req_all_open_orders(), encode_req_pnl(1, "DU111111", "")}) {
        EXPECT_EQ(lane_of(m), Lane::Orders) << m.substr(0, 3);
    }
    Order order;
    order.action = "BUY";
    order.order_type = "LMT";
    EXPECT_EQ(lane_of(encode_place_order(7, aapl, order)), Lane::Orders);
}

}  // namespace
}  // namespace kestrel::tws
