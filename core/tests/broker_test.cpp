/*
 * Checks the live account guard, the status text made from errors, the order and names of the
 * BrokerEvent alternatives, and the channel that carries values between threads. The table tests
 * run plain functions over listed cases. The channel tests each make a fresh sender and receiver
 * pair, then send, copy, reset and close in a set order, because the expected end of the channel
 * and the notify counts depend on which senders are alive and what is still queued.
 */
#include "broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrel {
namespace {

TEST(LiveAccountGuard, PermittedOnlyForPaperOrWhenLiveAllowed) {
    struct Case {
        bool allow_live;
        std::optional<bool> paper;
        bool permitted;
    };
    // An unknown paper flag is treated like a live account: refused unless live trading is
    // allowed.
    const Case cases[] = {
        {false, true, true}, {false, false, false},      {false, std::nullopt, false},
        {true, false, true}, {true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(live_trading_permitted(c.allow_live, c.paper), c.permitted)
            << c.allow_live << " " << (c.paper ? (*c.paper ? "paper" : "live") : "unknown");
    }
}

// The status line tells an error once: behind the action, without the
// kind's prefix, or alone when it already names what happened.
TEST(ErrorStatus, TheMessageOnceWithoutItsKind) {
    // The prefix is dropped when the message begins with the same action, as "Cancel refused" does
    // under "Cancel error: ". "Cancel rejected" under "Modify error: " names another action and
    // keeps it. The error built by refused() stands alone although its text does not begin with
    // "Buy".
    struct Case {
        std::string_view prefix;
        BrokerError error;
        std::string shown;
    } cases[] = {
        {"Cancel error: ", BrokerError::config("Cancel refused: 10147 Order 1001 not found"),
         "Cancel refused: 10147 Order 1001 not found"},
        {"Connection failed: ", BrokerError::login("bad password"), "Connection failed: bad password"},
        {"Close error: ", BrokerError::http("503"), "Close error: 503"},
        {"Close error: ", BrokerError::http("Close rejected: HTTP 500"), "Close rejected: HTTP 500"},
        {"Modify error: ", BrokerError::config("Cancel rejected: HTTP 422 no"), "Modify error: Cancel rejected: HTTP 422 no"},
        {"Buy error: ", BrokerError::refused("Order 7 refused: 110 tick"), "Order 7 refused: 110 tick"},
        // A word that only starts like the action is not it.
        {"Close error: ", BrokerError::io("Closed by peer"), "Close error: Closed by peer"},
        {"", BrokerError::websocket("closed"), "closed"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_status(c.prefix, c.error), c.shown) << c.shown;
    // paper_money is left unset, so the guard refuses and error() has a value to read.
    Account live;
    live.id = "U1";
    EXPECT_EQ(error_status("Connection failed: ", check_live_account_guard(false, live).error()),
              "Connection failed: live account guard: account U1 is not a paper account (paperMoney=None). "
              "Set allow_live = true to trade on live accounts.")
        << "the guard has no message but its whole text";
}

TEST(LiveAccountGuard, RefusalCarriesTheAccountAndFlag) {
    Account unknown;
    unknown.id = "unknown";
    auto refused = check_live_account_guard(false, unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "live account guard: account unknown is not a paper account (paperMoney=None). "
              "Set allow_live = true to trade on live accounts.");

    // The same account with an explicit false: the text must tell a known live account,
    // Some(false), from an unknown one, None.
    Account live = unknown;
    live.paper_money = false;
    EXPECT_EQ(fmt::format("{}", check_live_account_guard(false, live).error()),
              "live account guard: account unknown is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");
    // Allowing live trading lifts the refusal for the very account refused above.
    EXPECT_TRUE(check_live_account_guard(true, live));
}

TEST(BrokerEventTest, VariantOrderAndNames) {
    // The count and the indexes pin the layout of the variant: an alternative added in the middle
    // would shift the later ones and fail here.
    EXPECT_EQ(std::variant_size_v<BrokerEvent>, 16u);
    struct Case {
        BrokerEvent event;
        std::size_t index;
        std::string_view name;
    };
    const Case cases[] = {
        {broker_event::Accounts{}, 0, "Accounts"},
        {broker_event::Orders{}, 3, "Orders"},
        {broker_event::OrderRejection{}, 9, "OrderRejection"},
        {broker_event::UserSettings{}, 13, "UserSettings"},
        {broker_event::Idle{}, 14, "Idle"},
        {broker_event::OrderWarning{"1001", 399, "warning"}, 15, "OrderWarning"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.index(), c.index) << c.name;
        EXPECT_EQ(event_name(c.event), c.name);
    }
}

TEST(ChannelTest, ValuesArriveInOrderThenTheEnd) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    // A copy is a further sender on the same queue, and the channel stays open until both are
    // reset.
    Sender<int> second = tx;
    EXPECT_TRUE(second.send(2));
    tx.reset();
    EXPECT_FALSE(rx.disconnected());  // one sender is still there
    // No sender is left, but 1 and 2 are still queued and must be delivered before the receiver
    // reports the end.
    second.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_TRUE(rx.disconnected());
    EXPECT_EQ(rx.recv(), std::nullopt);  // returns at once: no sender left
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("kept"));
    rx.close();
    EXPECT_FALSE(tx.send("lost"));
    // A default-constructed sender belongs to no channel, and its send() reports failure.
    EXPECT_FALSE(Sender<std::string>().send("nowhere"));
}

TEST(ChannelTest, RecvForTimesOutWhileSendersLive) {
    auto [tx, rx] = make_channel<int>();
    // tx lives to the end of the test, so the empty result can only mean that the time ran out.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
    EXPECT_FALSE(rx.disconnected());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelTest, ManyProducersNothingLost) {
    auto [tx, rx] = make_channel<int>();
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's copy of tx is made before the thread starts, so the reset below cannot end
        // the channel early.
        std::thread([tx = tx] {
            for (int i = 0; i < kEach; ++i) tx.send(i);
        }).detach();
    }
    tx.reset();
    long sum = 0;
    int count = 0;
    // The loop tests the optional, not the number, so a received 0 does not stop it. It ends once
    // the queue is empty and the last thread has dropped its sender, which is why the threads need
    // no join.
    while (auto v = rx.recv()) {
        sum += *v;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kEach);
    // Each thread sends 0 to 999, which adds up to 499500; four of them give 1998000.
    EXPECT_EQ(sum, static_cast<long>(kThreads) * (kEach - 1) * kEach / 2);
}

TEST(ChannelTest, NotifyRunsOnSendAndOnLastSenderButNotAfterClose) {
    auto [tx, rx] = make_channel<int>();
    // The hooks hold the counter by value, so its use count shows whether they still exist.
    auto calls = std::make_shared<std::atomic<int>>(0);
    rx.set_notify([calls] { ++*calls; });
    Sender<int> other = tx;
    tx.send(1);
    EXPECT_EQ(*calls, 1);
    tx.reset();
    EXPECT_EQ(*calls, 1);  // another sender is still there
    other.reset();
    EXPECT_EQ(*calls, 2);
    // Closing releases the first hook's share of the counter, which the use count at the end
    // relies on.
    rx.close();

    auto [tx2, rx2] = make_channel<int>();
    rx2.set_notify([calls] { ++*calls; });
    rx2.close();
    // Neither this send nor the loss of the last sender may reach the hook after the close, so the
    // count stays at 2.
    tx2.send(1);
    tx2.reset();
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(calls.use_count(), 1);  // the hook was let go with the receiver
}

// A consumer that empties the queue when woken needs one wake-up per
// emptying, not one per value; the end of the senders still wakes it.
TEST(ChannelTest, NotifyWhenEmptyOnlyWakesOncePerEmptying) {
    auto [tx, rx] = make_channel<int>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // With true as the second argument, only a send into an empty queue calls the hook: of the
    // three sends below, the first.
    rx.set_notify([calls] { ++*calls; }, true);
    for (int i = 0; i < 3; ++i) tx.send(i);
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(rx.take_all(), (std::deque<int>{0, 1, 2}));
    tx.send(3);
    EXPECT_EQ(*calls, 2);  // into the emptied queue
    // Taking the single queued value empties the queue just as take_all() does, so the next send
    // wakes again.
    ASSERT_EQ(rx.try_recv(), 3);
    tx.send(4);
    EXPECT_EQ(*calls, 3);
    tx.reset();
    EXPECT_EQ(*calls, 4);
    EXPECT_FALSE(rx.disconnected());  // 4 is still queued
    EXPECT_EQ(rx.take_all().size(), 1u);
    EXPECT_TRUE(rx.disconnected());
    EXPECT_TRUE(rx.take_all().empty());
}

TEST(ChannelTest, BlockedReceiverWakesWhenLastSenderDrops) {
    auto [tx, rx] = make_channel<int>();
    // Moving tx into the thread leaves no sender here, so its reset there is the last one. The
    // delay gives recv() time to block first; the result is the same if it has not.
    std::thread([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.reset();
    }).detach();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace kestrel
