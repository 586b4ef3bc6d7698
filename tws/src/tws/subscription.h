#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tws/error.h"

namespace kestrel::tws {

using Clock = std::chrono::steady_clock;

// The queue between the reader thread and one request. Closed once, with an
// optional error; items pushed before the close are still delivered.
template <typename T>
class Channel {
public:
    // Returns false when the channel is already closed.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
        return true;
    }

    // Keeps at most `limit` items, dropping the oldest: for a stream nobody reads yet.
    void push_bounded(T item, std::size_t limit) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (items_.size() >= limit) items_.pop_front();
        items_.push_back(std::move(item));
        cv_.notify_all();
    }

    void close(std::optional<Error> error = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            error_ = std::move(error);
        }
        cv_.notify_all();
    }

    // Waits until an item arrives, the channel ends, or the deadline passes.
    std::optional<T> pop_until(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || closed_; };
        if (deadline) {
            cv_.wait_until(lock, *deadline, ready);
        } else {
            cv_.wait(lock, ready);
        }
        return take(lock);
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    bool drained() const {
        std::lock_guard lock(mutex_);
        return closed_ && items_.empty();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::optional<Error> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
    std::optional<Error> error_;
};

// The reading end of one request or stream. It ends at the request's end
// marker, on an error for the request, when the session ends, or when the
// idle time-out passes without a message. Dropping it before its end cancels
// the request at the gateway (when the request has a cancel message).
// One thread uses a subscription at a time; it may move between threads.
template <typename T>
class Subscription {
public:
    Subscription(std::shared_ptr<Channel<T>> channel, std::function<void()> release,
                 std::optional<Clock::duration> idle_timeout)
        : channel_(std::move(channel)), release_(std::move(release)), idle_timeout_(idle_timeout) {}

    Subscription(Subscription&& other) noexcept
        : channel_(std::move(other.channel_)),
          release_(std::exchange(other.release_, nullptr)),
          idle_timeout_(other.idle_timeout_) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            channel_ = std::move(other.channel_);
            release_ = std::exchange(other.release_, nullptr);
            idle_timeout_ = other.idle_timeout_;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    // Blocks for the next item; nullopt once the subscription has ended
    // (see `error()` for why). An idle time-out ends it with Kind::Timeout.
    std::optional<T> next() {
        if (!channel_) return std::nullopt;
        std::optional<Clock::time_point> deadline;
        if (idle_timeout_) deadline = Clock::now() + *idle_timeout_;
        auto item = channel_->pop_until(deadline);
        if (!item && !channel_->closed()) {
            channel_->close(Error{Error::Kind::Timeout, "timed out waiting for the gateway's answer"});
            release();
        }
        return item;
    }

    // Waits at most `wait`; nullopt on time-out too (then `ended()` is false).
    std::optional<T> next_for(Clock::duration wait) {
        if (!channel_) return std::nullopt;
        return channel_->pop_until(Clock::now() + wait);
    }

    // Never blocks.
    std::optional<T> try_next() { return channel_ ? channel_->try_pop() : std::nullopt; }

    // True once the end was reached and every item has been read.
    bool ended() const { return !channel_ || channel_->drained(); }

    // Why it ended: nullopt for the request's own end marker.
    std::optional<Error> error() const { return channel_ ? channel_->error() : std::nullopt; }

    // Ends the subscription now and cancels it at the gateway if still running.
    void cancel() {
        if (!channel_) return;
        if (!channel_->closed()) {
            channel_->close(Error{Error::Kind::Closed, "subscription cancelled"});
        }
        release();
    }

private:
    void release() {
        if (release_) std::exchange(release_, nullptr)();
    }

    std::shared_ptr<Channel<T>> channel_;
    std::function<void()> release_;
    std::optional<Clock::duration> idle_timeout_;
};

}  // namespace kestrel::tws
