#pragma once

// The order journal: every order state the application sees, one row per order
// and version, written by the "order-logger" thread into an SQLite database.
// Nothing in the program reads it back.

#include "channel.h"
#include "model.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <variant>
#include <vector>

namespace kestrel {

struct JournalBatch {
    std::string account_id;  // the id that came with the list, not the orders' own
    std::vector<Order> orders;
};
struct JournalStop {};
using JournalMessage = std::variant<JournalBatch, JournalStop>;

// Success, or the text of the set-up failure that ended the journal.
using JournalResult = std::expected<void, std::string>;

// $HOME/.local/share/kestrel/orders.db, with "." for HOME when it is unset or not UTF-8.
std::filesystem::path default_journal_path();

// The journal loop: sets the database up, then writes every batch until the
// stop message or until no sender is left. Runs on the calling thread.
JournalResult run_journal(const std::filesystem::path& path, Receiver<JournalMessage> messages);

// The application's handle on one running journal thread.
class OrderLogger {
public:
    // Starts the "order-logger" thread; the error is
    // "Failed to spawn order-logger thread: {}".
    static std::expected<OrderLogger, std::string> start(std::filesystem::path path);

    OrderLogger() = default;  // a logger that journals nothing

    // Queues a copy of one order list; empty lists are not sent and a journal
    // that has ended swallows the batch.
    void log(const std::string& account_id, const std::vector<Order>& orders) const;

    // Sends the stop message and drops the sending end.
    void stop();

    // As stop(), then waits up to `timeout` for the queued batches to be
    // written; true when the thread has ended in time.
    bool stop_and_wait(std::chrono::milliseconds timeout);

    bool running() const { return static_cast<bool>(sender_); }

private:
    Sender<JournalMessage> sender_;
    std::shared_future<JournalResult> finished_;
};

}  // namespace kestrel
