/*
 * Stands in for a broker in tests: gMock records and answers the calls that the code under test
 * makes, while two plain fields answer what the broker can do and which account orders go to. A
 * test that wants a call still in flight lets its scripted action block in a Gate. The test thread
 * waits for that call to arrive, looks at the program in between and then opens the gate.
 */
#pragma once

// A scripted Broker for the application's key handlers.

#include "broker.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

namespace kestrel::testing {

class MockBroker : public Broker {
public:
    // What the broker can do and where it sends are data a test sets, not
    // calls it checks.
    bool closes = true;
    // Empty until a test sets it, so order_account() then answers std::nullopt. Plain overrides
    // may be read any number of times, even in a StrictMock, which fails on a mocked call without
    // an expectation.
    std::optional<std::string> account_for_orders;
    bool closes_positions() const override { return closes; }
    std::optional<std::string> order_account() const override { return account_for_orders; }

    // The text arguments are views: an action that keeps them after the call has to copy them into
    // strings first.
    MOCK_METHOD(BrokerResult<std::string>, place_order,
                (std::string_view symbol, std::string_view side, std::string_view order_type, double quantity,
                 std::optional<double> limit_price, std::optional<double> stop_price, std::string_view tif,
                 std::optional<std::string_view> position_effect, std::optional<std::string_view> instrument_id),
                (const, override));
    MOCK_METHOD(std::optional<double>, buying_power_after,
                (std::string_view symbol, std::string_view side, std::string_view order_type, double quantity,
                 std::optional<double> limit_price, std::optional<double> stop_price, std::string_view tif),
                (const, override));
    MOCK_METHOD(BrokerResult<std::string>, cancel_order, (std::string_view, std::string_view), (const, override));
    MOCK_METHOD(BrokerResult<std::string>, close_position, (std::string_view position_code, std::string_view symbol),
                (const, override));
    MOCK_METHOD((BrokerResult<std::vector<DxTradeSuggest>>), search_symbol, (std::string_view), (const, override));
    MOCK_METHOD(BrokerResult<Instrument>, get_instrument_info, (std::string_view), (const, override));
    MOCK_METHOD(BrokerResult<void>, switch_account, (std::string_view), (const, override));
    MOCK_METHOD(BrokerResult<void>, subscribe_quotes, (const std::vector<std::string>&), (const, override));
    MOCK_METHOD(BrokerResult<void>, unsubscribe_quotes, (const std::vector<std::string>&), (const, override));
    MOCK_METHOD(BrokerResult<void>, subscribe_depth, (const std::vector<std::string>&, const std::vector<std::string>&),
                (const, override));
    MOCK_METHOD(BrokerResult<void>, subscribe_time_and_sales,
                (const std::vector<std::string>&, const std::vector<std::string>&), (const, override));
    MOCK_METHOD(BrokerResult<std::vector<Position>>, get_positions, (), (const, override));
    MOCK_METHOD(BrokerResult<std::vector<Order>>, get_orders, (), (const, override));
    MOCK_METHOD(std::string_view, name, (), (const, override));
    // Without a scripted action gMock answers false here, as for places_brackets and trails_stops,
    // so a test that wants the ability has to script it.
    MOCK_METHOD(bool, modifies_in_place, (), (const, override));
    MOCK_METHOD(BrokerResult<std::string>, modify_order, (std::string_view order_id, const OrderChange& change),
                (const, override));
    MOCK_METHOD(bool, places_brackets, (), (const, override));
    MOCK_METHOD(BrokerResult<std::string>, place_bracket, (const OrderChange& entry, const BracketExits& exits),
                (const, override));
    MOCK_METHOD(bool, trails_stops, (), (const, override));
    MOCK_METHOD(BrokerResult<std::string>, place_trailing_stop, (const OrderChange& stop, const TrailDistance& trail),
                (const, override));
    MOCK_METHOD(BrokerResult<void>, request_order_history, (std::int64_t, std::int64_t), (const, override));
    MOCK_METHOD(BrokerResult<void>, issue_short_locate, (std::string_view, std::int64_t), (const, override));
    MOCK_METHOD(BrokerResult<void>, accept_short_locate, (std::string_view), (const, override));
    MOCK_METHOD(BrokerResult<void>, decline_short_locate, (std::string_view), (const, override));
    MOCK_METHOD(void, disconnect, (), (const, override));
};

// Holds a scripted broker call (on the command worker) until the test opens it.
class Gate {
public:
    // Blocks the calling thread until open() is called.
    void wait() {
        // The arrival is counted and announced under the lock that also guards open_, so open()
        // cannot slip in between the check and the sleep.
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        // The predicate covers spurious wakeups and a gate opened beforehand: with open_ already
        // true this returns without blocking.
        changed_.wait(lock, [&] { return open_; });
    }
    // Nothing closes the gate again, so later callers pass straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Until a call waits here.
    void await_caller() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counts arrivals and never falls, so await_caller() also returns for a call that has already
    // gone through.
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace kestrel::testing
