#pragma once

// Unbounded multi-producer, single-consumer channel. Each end tells the other
// when it is gone: a send fails once the receiver is dropped, and a receive
// reports the end once every sender is dropped and the queue is drained.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrel {

namespace channel_detail {

template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called after every send and when the last sender goes, so a consumer
    // that waits on something else (the terminal) can be woken.
    std::function<void()> notify;
    // Only a send into an empty queue calls it: the consumer takes all that
    // is queued once woken, so further wake-ups would only cost it passes.
    bool notify_when_empty_only = false;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (or this sender is empty); the value is dropped.
    bool send(T value) const {
        if (!shared_) return false;
        std::function<void()> notify;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            const bool was_empty = shared_->queue.empty();
            shared_->queue.push_back(std::move(value));
            if (was_empty || !shared_->notify_when_empty_only) notify = shared_->notify;
        }
        shared_->ready.notify_one();
        if (notify) notify();
        return true;
    }

    // Drops this end; the receiver sees the end once no sender is left.
    void reset() {
        if (!shared_) return;
        bool last;
        std::function<void()> notify;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
            if (last) notify = shared_->notify;
        }
        if (last) shared_->ready.notify_all();
        if (notify) notify();
        shared_.reset();
    }

    explicit operator bool() const { return shared_ != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        attach();
    }
    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return pop(lock);
    }

    // Waits at most `timeout`; nullopt on time-out or end (see disconnected()).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait_for(lock, timeout,
                                [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return pop(lock);
    }

    // Never blocks.
    std::optional<T> try_recv() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        return pop(lock);
    }

    // Takes everything queued at once; never blocks.
    std::deque<T> take_all() {
        std::deque<T> out;
        if (!shared_) return out;
        std::lock_guard lock(shared_->mutex);
        out.swap(shared_->queue);
        return out;
    }

    // True when nothing is queued and no sender is left.
    bool disconnected() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        return shared_->queue.empty() && shared_->senders == 0;
    }

    // Drops this end: later sends fail, whatever is queued is discarded and
    // the notify hook is let go, since nobody is left to wake.
    void close() {
        if (!shared_) return;
        std::deque<T> discarded;
        std::function<void()> released;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            discarded.swap(shared_->queue);
            released.swap(shared_->notify);
        }
        shared_.reset();
    }

    // Runs `notify` on the sending thread after each send and when the last
    // sender goes; it must be cheap and thread-safe. With `when_empty_only`,
    // only after a send into an empty queue (and when the last sender goes):
    // for a consumer that empties the queue each time it is woken.
    void set_notify(std::function<void()> notify, bool when_empty_only = false) {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->notify = std::move(notify);
        shared_->notify_when_empty_only = when_empty_only;
    }

    explicit operator bool() const { return shared_ != nullptr; }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (shared_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kestrel
