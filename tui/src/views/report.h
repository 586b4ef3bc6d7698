#pragma once

// `kestrel-tui report`: the fills of the order journal over a span of New
// York calendar days, with their realised P&L. It reads the journal and
// nothing else: no configuration, no broker, no terminal.

#include "order_log.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kestrel {

enum class ReportFormat { Text, Csv, JsonLines };

// The subcommand's options as given.
struct ReportRequest {
    std::optional<std::string> journal;  // default_journal_path() when absent
    std::optional<std::string> from;     // YYYY-MM-DD; today in the time zone when absent
    std::optional<std::string> to;       // YYYY-MM-DD, included; today when absent
    std::optional<std::string> account;  // every account when absent
    ReportFormat format = ReportFormat::Text;
    // The configuration's tui.time_zone; New York when absent.
    std::optional<std::string> time_zone;
};

// Adds `report` to the program's command line, its options landing in `request`.
CLI::App* add_report_command(CLI::App& app, ReportRequest& request);

// "2027-01-03" as a calendar day; absent unless it is exactly YYYY-MM-DD and a real date.
std::optional<date::year_month_day> parse_day(std::string_view text);

// An order's final filled state: FILLED or COMPLETED with a filled quantity.
struct Fill {
    date::sys_seconds at;           // when it filled
    std::string time;               // `at` in the time zone: "2027-01-03 09:31:05"
    date::year_month_day day;       // `at`'s calendar day there
    std::string account;
    std::string order_id;
    std::string symbol;
    std::string side;
    double quantity = 0;            // filled, without sign
    std::optional<double> average_price;
    std::optional<double> realised_pnl;  // fills that reduced a position
    // It closed shares held before the journal's first record: no cost to set against.
    bool unknown_cost = false;
};

// Every fill among the journal's rows, oldest first. Each order counts once,
// with its latest row, as the orders table keeps one state per order. The
// realised P&L is realised_pnl over all of the account's orders in the
// journal, so a fill's figure does not depend on the days asked for.
std::vector<Fill> journal_fills(const std::vector<JournalRow>& rows, const date::time_zone& zone);

// Runs the subcommand and returns its exit status: 0, also without fills; 1
// when the journal (or the time-zone data) cannot be read; 2 on a bad date
// or a day range that ends before it starts.
int run_report(const ReportRequest& request, std::ostream& out, std::ostream& err,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestrel
