#pragma once

// Key commands hand their broker calls to the command worker and say at
// once what is under way; the outcome replaces that text when it comes.

#include "session/app.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Queues `job` on the worker, tagged with the current session, and shows
// `in_flight` on the status line unless it is empty. Returns the job's id.
std::uint64_t run_command(App& app, std::string in_flight, CommandJob job);

// As run_command, for a job that sends an order, cancel or close: its
// outcome is shown even after the connection it went out on has gone.
std::uint64_t run_order_command(App& app, std::string in_flight, CommandJob job);

// An order, cancel or close whose answer went with the connection.
inline constexpr std::string_view kOutcomeUnknown = "Outcome unknown — connection lost; check the orders table";

// The status line shows at most this many characters of an outcome (a
// platform's error body can be pages long); the debug log keeps it whole.
inline constexpr std::size_t kStatusChars = 200;

// `text` cut after kStatusChars characters, "…" marking the cut.
std::string status_line_text(std::string text);

// Status text, order-dialog message and debug-log lines in any case; the
// state changes only while the command's session lasts. A status cut for the
// status line goes to the debug log whole.
void apply_command_outcome(App& app, CommandOutcome outcome);

// Applies every outcome that has arrived, without waiting.
void take_command_outcomes(App& app);

// Applies outcomes until no command is in flight or `timeout` has passed;
// true when none is left.
bool wait_for_commands(App& app, std::chrono::milliseconds timeout);

// subscribe_quotes([symbol]) on the worker; a failure becomes the status.
void subscribe_quotes_later(App& app, std::string symbol);

// Keeps the active symbol, every position's and the watchlist's quoted:
// subscribes what is new and drops what is no longer wanted, on the worker;
// a new connection asks for all of them again.
void follow_quotes(App& app);

// subscribe_depth and subscribe_time_and_sales(add, remove) on the worker;
// a failure only reaches the debug log.
void subscribe_market_later(App& app, std::vector<std::string> add, std::vector<std::string> remove);

// The market panel follows the active symbol: moves the depth and prints
// subscriptions from market_symbol to it (or drops them when the panel is closed).
void follow_market_symbol(App& app);

// An order answer as the trader reads it: a JSON body (the platform's reply)
// becomes "order ID accepted", its text going to `log`; any other text stays.
std::string answer_text(const std::string& said, std::vector<std::string>& log);

// The outcome of a call answered with a text: `done(text)` on success, else
// error_status(error_prefix, error), the whole form in the debug log.
template <typename Done>
CommandOutcome reported(const BrokerResult<std::string>& r, Done done, std::string_view error_prefix) {
    CommandOutcome out;
    if (r) {
        out.status = done(answer_text(*r, out.log));
    } else {
        out.status = error_status(error_prefix, r.error());
        out.log.push_back(fmt::format("{}{}\n", error_prefix, r.error()));
    }
    out.failed = !r;
    out.answer_lost = !r && r.error().answer_lost;
    return out;
}

// The orders table's selected order (the first with nothing selected) and
// its key, when it is still working; otherwise the status says why not.
struct WorkingOrder {
    const Order* order;
    std::string key;
};
std::optional<WorkingOrder> selected_working_order(App& app);

// "Sending BUY 3 AAPL…"
std::string sending_text(std::string_view side, double quantity, std::string_view symbol);

}  // namespace kestrel
