#pragma once

// The command worker: broker calls made by key commands run on one thread,
// one at a time in the order given, so a slow answer never freezes the
// screen. Each job yields an outcome that the main loop applies.

#include "channel.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct App;

// What a command's broker calls came to; built on the worker, applied on the main thread.
struct CommandOutcome {
    std::uint64_t id = 0;
    // App::session and App::connection when the command was given.
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
    // The status line's text; empty leaves it alone.
    std::string status;
    // The order dialog's message, for the order that is still awaited there.
    std::optional<std::string> entry_message;
    // The broker refused the call (or could not be reached).
    bool failed = false;
    // An order, cancel or close went out, and its answer went with the connection.
    bool answer_lost = false;
    // The order a cancel was about: its end, once known, is the lost answer.
    std::optional<std::string> about_order;
    // It sent an order, cancel or close: its outcome is the trader's to read,
    // even when the connection it went out on has gone since.
    bool order = false;
    // Debug-log lines, each with its line feed.
    std::vector<std::string> log;
    // State changes; skipped once the session has changed.
    std::function<void(App&)> apply;
};

// Runs on the worker thread with its own copies (broker handle, texts); never touches App.
using CommandJob = std::function<CommandOutcome()>;

// App's end of the worker. The thread starts with the first job and ends
// once this end is dropped and its current call returns; a call that never
// returns keeps only its own copies alive.
class CommandQueue {
public:
    void submit(CommandJob job, std::uint64_t id, std::uint64_t session, std::uint64_t connection = 0);
    std::optional<CommandOutcome> try_take();
    // Waits at most `timeout` for an outcome.
    std::optional<CommandOutcome> take_for(std::chrono::milliseconds timeout);
    // Called on the worker after each outcome (the loop's waker).
    void set_notify(std::function<void()> notify);

private:
    struct Pending {
        CommandJob job;
        std::uint64_t id;
        std::uint64_t session;
        std::uint64_t connection;
    };
    static CommandOutcome run(Pending& pending);

    Sender<Pending> jobs_;
    std::optional<Receiver<CommandOutcome>> outcomes_;
    // Outcomes of jobs run here because no worker thread could be started.
    std::deque<CommandOutcome> ran_here_;
};

}  // namespace kestrel
