#pragma once

// The gateway drops a client that writes more than 50 messages in a second,
// all types together, so everything the client writes after the handshake
// goes through one paced queue. Pure bookkeeping: the caller passes the time,
// so a test can drive it with a clock of its own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrel::tws {

// At most `limit` messages in any `window`; a limit of 0 never waits.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    Pacer(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // When one more message may go, given what went so far: `now` if at once.
    Clock::time_point next_slot(Clock::time_point now) const {
        if (limit_ == 0 || sent_.size() < limit_) return now;
        return std::max(now, sent_.front() + window_);
    }

    // Counts one message as written at `at`.
    void record(Clock::time_point at) {
        if (limit_ == 0) return;
        sent_.push_back(at);
        if (sent_.size() > limit_) sent_.pop_front();
    }

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> sent_;  // the last `limit_` writes, oldest first
};

// Orders and cancels, and whatever else is not market data, go first when
// both wait: a cancel must not queue behind a hundred quote requests.
enum class Lane { Orders, MarketData };

// The lane of an encoded payload, by its message id (the first field).
inline Lane lane_of(std::string_view payload) {
    const auto id = payload.substr(0, payload.find('\0'));
    for (std::string_view market : {"1", "2", "10", "11", "97", "98", "59"})
        if (id == market) return Lane::MarketData;  // 59 (market data type) stays ahead of the requests it sets
    return Lane::Orders;
}

// Two FIFO lanes behind one pacer. Each lane keeps its order; the orders'
// lane empties first.
template <typename T>
class PacedQueue {
public:
    using Clock = Pacer::Clock;

    explicit PacedQueue(Pacer pacer) : pacer_(std::move(pacer)) {}

    void push(Lane lane, T item) { (lane == Lane::Orders ? orders_ : market_).push_back(std::move(item)); }

    bool empty() const { return orders_.empty() && market_.empty(); }

    // When pop() gives the next item; only meaningful when not empty.
    Clock::time_point due(Clock::time_point now) const { return pacer_.next_slot(now); }

    // The next item if the window has room at `now`. One at a time: pop,
    // write, then sent().
    std::optional<T> pop(Clock::time_point now) {
        if (empty() || pacer_.next_slot(now) > now) return std::nullopt;
        auto& lane = orders_.empty() ? market_ : orders_;
        T item = std::move(lane.front());
        lane.pop_front();
        return item;
    }

    // Counts the popped item at the end of its write: a write that blocked
    // reaches the gateway late, and the ones after it must not crowd it.
    void sent(Clock::time_point at) { pacer_.record(at); }

    // Everything still waiting, orders' lane first; the queue is left empty.
    std::deque<T> take_all() {
        std::deque<T> all = std::exchange(orders_, {});
        for (auto& item : market_) all.push_back(std::move(item));
        market_.clear();
        return all;
    }

private:
    Pacer pacer_;
    std::deque<T> orders_;
    std::deque<T> market_;
};

}  // namespace kestrel::tws
