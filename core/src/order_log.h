#pragma once

// The order journal: every order state the application sees, one row per order
// and version, written by the "order-logger" thread into an SQLite database.
// Only `kestrel-tui report` reads it back, through read_journal.

#include "channel.h"
#include "model.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrel {

struct JournalBatch {
    std::string account_id;  // the id that came with the list, not the orders' own
    std::vector<Order> orders;
    // What the orders' latest rows become instead of new rows: an ended
    // order that learned what it realised is still the one state.
    bool amend = false;
};
struct JournalStop {};
using JournalMessage = std::variant<JournalBatch, JournalStop>;

// Success, or the text of the set-up failure that ended the journal.
using JournalResult = std::expected<void, std::string>;

// What the journal last found: a failure stays until a later row is written.
struct JournalOutcome {
    std::optional<std::string> error;  // SQLite's message, or the set-up failure's text
    bool operator==(const JournalOutcome&) const = default;
};

// The locked cell through which the journal thread tells the main loop how
// it is doing; it holds the latest outcome only.
class JournalHealth {
public:
    void set(JournalOutcome outcome);
    // Absent until the journal has written a row or failed.
    std::optional<JournalOutcome> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<JournalOutcome> latest_;
};

// The program runs with the defaults; tests narrow them to reach failures
// in good time.
struct JournalOptions {
    std::chrono::milliseconds busy_timeout{5000};
    // A database that may not grow past this many pages: a full disk on demand.
    std::optional<int> max_page_count{};
};

// $HOME/.local/share/kestrel/orders.db, with "." for HOME when it is unset or not UTF-8.
std::filesystem::path default_journal_path();

// The journal loop: sets the database up, then writes every batch until the
// stop message or until no sender is left. Runs on the calling thread; each
// change between failing and writing goes to `health` and the debug log.
JournalResult run_journal(const std::filesystem::path& path, Receiver<JournalMessage> messages,
                          const JournalOptions& options = {}, JournalHealth* health = nullptr);

// One journal row read back.
struct JournalRow {
    std::int64_t id = 0;     // rows of later states have larger ids
    std::string logged_at;   // UTC, as SQLite's datetime() writes it: "2027-01-03 14:31:05"
    std::string account_id;  // the id that came with the list
    Order order;             // from raw_json, else from the columns
};

// Every row of the journal at `path`, oldest first. The file is opened
// read-only and nothing is created beside it; the error says why the
// journal could not be read.
// `logged_since` ("2027-01-03 14:31:05", UTC) keeps only the rows logged then or later.
std::expected<std::vector<JournalRow>, std::string> read_journal(const std::filesystem::path& path,
                                                                 const std::optional<std::string>& logged_since = {});

// The application's handle on one running journal thread.
class OrderLogger {
public:
    // Starts the "order-logger" thread; the error is
    // "Failed to spawn order-logger thread: {}".
    static std::expected<OrderLogger, std::string> start(std::filesystem::path path,
                                                         JournalOptions options = {});

    OrderLogger() = default;  // a logger that journals nothing

    // Queues a copy of one order list; empty lists are not sent and a journal
    // that has ended swallows the batch.
    void log(const std::string& account_id, const std::vector<Order>& orders) const;
    // Writes the orders over their latest rows (a new row for one without any).
    void amend(const std::string& account_id, const std::vector<Order>& orders) const;

    // Sends the stop message and drops the sending end.
    void stop();

    // As stop(), then waits up to `timeout` for the queued batches to be
    // written; true when the thread has ended in time.
    bool stop_and_wait(std::chrono::milliseconds timeout);

    bool running() const { return static_cast<bool>(sender_); }

    // The journal's latest outcome; absent before its first write or failure.
    std::optional<JournalOutcome> outcome() const { return health_ ? health_->get() : std::nullopt; }

private:
    Sender<JournalMessage> sender_;
    std::shared_future<JournalResult> finished_;
    std::shared_ptr<JournalHealth> health_;
};

}  // namespace kestrel
