/*
 * Implements the report command, which turns the order journal into a list of fills and prints it
 * as text, CSV or JSON lines. add_report_command declares the options and binds them to a
 * ReportRequest; run_report later takes that request, works out the zone and the days, reads the
 * journal and has journal_fills reduce its rows to one fill per order. Realised P&L is worked out
 * over the whole journal before fills are filtered by day and account, because a sale may close a
 * position opened earlier. The report goes to one stream and errors to another, and the return
 * value is the exit status.
 */
#include "views/report.h"

#include "views/clock.h"

#include "session/app.h"
#include "model_json.h"
#include "desk/realised_pnl.h"
#include "widgets/unicode.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace kestrel {

namespace {

constexpr const char* kFooter =
    "Days and times are in the time zone of the configuration's tui.time_zone\n"
    "(New York when it has none); --from and --to are both included and\n"
    "both default to today. A fill is an order's final FILLED or COMPLETED state\n"
    "with a filled quantity, counted once however many of its states the journal\n"
    "holds. Its time is the order's transaction time, else the time the journal\n"
    "wrote it. Its realised P&L is the orders table's: a closing fill matched\n"
    "first in, first out against the account's opening fills in the journal.\n"
    "DXtrade orders say which fills close; TWS orders do not, so their fills\n"
    "show none.\n"
    "\n"
    "The text output lists the fills, then totals per symbol and per day: bought\n"
    "and sold quantity, realised P&L and number of orders. --csv and --json write\n"
    "the fills alone. Without fills it says \"No fills between FROM and TO\", on\n"
    "standard error with --csv or --json.\n"
    "\n"
    "The journal is opened read-only and never created. Exit status: 0; 1 when\n"
    "the journal cannot be read; 2 on a bad date, a --from after --to or a bad\n"
    "option.";

// Used by both the option check and run_report, so a bad date is reported in the same words by
// either.
std::string bad_date_text(std::string_view text) {
    return fmt::format("expected a date as YYYY-MM-DD, not \"{}\"", text);
}

// ---- times -------------------------------------------------------------------

// `text` in one of `formats` as a UTC instant, to the second; only the whole text counts.
std::optional<date::sys_seconds> parse_instant(const std::string& text, std::initializer_list<const char*> formats) {
    for (const char* format : formats) {
        // Each format gets a fresh stream, since a failed parse leaves the old one in a failed
        // state with part of the text consumed.
        std::istringstream in(text);
        date::sys_time<std::chrono::milliseconds> at;
        in >> date::parse(format, at);
        // The peek refuses text with anything left over after the format. Reading into
        // milliseconds lets the seconds carry a fraction, which the floor then drops: 14:31:05.250
        // counts as 14:31:05.
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return date::floor<std::chrono::seconds>(at);
    }
    return std::nullopt;
}

// When the order filled: its transaction time ("2027-01-03T14:31:05Z", the
// platform's last fill), else when the journal wrote the row ("2027-01-03 14:31:05" UTC).
std::optional<date::sys_seconds> fill_instant(const JournalRow& row) {
    if (row.order.transaction_time) {
        // The three formats take a literal Z, an offset such as +00:00 and one such as +0000. A
        // time that matches none of them falls through to the journal's own time rather than
        // losing the fill.
        if (auto at = parse_instant(*row.order.transaction_time, {"%FT%TZ", "%FT%T%Ez", "%FT%T%z"})) return at;
    }
    return parse_instant(row.logged_at, {"%F %T"});
}

date::year_month_day today_in(const date::time_zone& zone, std::chrono::system_clock::time_point now) {
    // The day is cut after the change to local time: 02:00 UTC on 4 January is still 3 January in
    // New York.
    return date::year_month_day{date::floor<date::days>(zone.to_local(date::floor<std::chrono::seconds>(now)))};
}

std::string day_text(date::year_month_day day) { return date::format("%F", day); }

// ---- fills -------------------------------------------------------------------

// The account a row belongs to: the id its list came with, else the order's own.
const std::string& row_account(const JournalRow& row) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const std::string none;
    if (!row.account_id.empty()) return row.account_id;
    return row.order.account ? *row.order.account : none;
}

// Whatever it ended as, an order counts what it filled.
bool is_fill(const Order& o) { return o.filled_quantity && *o.filled_quantity != 0; }

// ---- output ------------------------------------------------------------------

// Up to six decimals, at least two: an average of several fills keeps its digits.
std::string average_price_text(std::optional<double> price) {
    if (!price) return "--";
    // Zeros are then taken off the end until two decimals are left: "187.255000" becomes "187.255"
    // and "10.000000" becomes "10.00".
    std::string text = fmt::format("{:.6f}", *price);
    while (text.size() > 1 && text.back() == '0' && text[text.size() - 3] != '.') text.pop_back();
    return text;
}

// Shortest text that reads back as the same number: "10", "0.25".
std::string number_text(double value) { return fmt::format("{}", value); }

// A sum of products of prices carries binary noise ((0.3 - 0.1) * 3 is
// 0.5999999999999999); eight decimals are more than any price has.
double without_noise(double pnl) { return std::round(pnl * 1e8) / 1e8; }

struct Column {
    const char* title;
    bool right;  // numbers are right-aligned
};
using TextRow = std::vector<std::string>;

// Columns two blanks apart, each as wide as its widest cell.
void write_table(std::ostream& out, const std::vector<Column>& columns, const std::vector<TextRow>& rows) {
    // Widths are counted in terminal cells rather than bytes, so text beyond ASCII lines up too.
    // Every row must have as many cells as there are columns: widths is indexed by cell here, and
    // each row by column further down.
    std::vector<std::size_t> widths;
    for (const Column& c : columns) widths.push_back(ui::display_width(c.title));
    for (const TextRow& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], ui::display_width(row[i]));
    }
    const auto line = [&](const auto& cell) {
        std::string text;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string_view value = cell(i);
            // The subtraction cannot wrap, because each width is the maximum over the title and
            // all cells of its column.
            const std::string pad(widths[i] - ui::display_width(value), ' ');
            if (i > 0) text += "  ";
            text += columns[i].right ? pad + std::string(value) : std::string(value) + pad;
        }
        // Padding of a left-aligned or empty last cell would leave blanks at the line's end. On a
        // line of only blanks the search returns npos, and npos + 1 is 0, so the whole line is
        // cleared.
        text.erase(text.find_last_not_of(' ') + 1);
        out << text << '\n';
    };
    line([&](std::size_t i) { return std::string_view(columns[i].title); });
    for (const TextRow& row : rows) line([&](std::size_t i) { return std::string_view(row[i]); });
}

// Running sums for one group of fills, either a symbol's or a day's.
struct Totals {
    double bought = 0;
    double sold = 0;
    std::optional<double> pnl;  // absent while no fill of the group has one
    int orders = 0;

    void add(const Fill& f) {
        // A side other than these two adds to neither quantity, yet the order is still counted.
        if (f.side == "BUY") bought += f.quantity;
        if (f.side == "SELL") sold += f.quantity;
        // The first known P&L turns the absent sum into a number. A group without one prints "--",
        // which keeps it apart from a group that came out at zero.
        if (f.realised_pnl) pnl = pnl.value_or(0) + *f.realised_pnl;
        ++orders;
    }
};

template <typename Key>
void write_totals(std::ostream& out, const char* title, const char* key_title, const std::map<Key, Totals>& totals,
                  std::string (*key_text)(const Key&)) {
    std::vector<TextRow> rows;
    // The map's order is the order of the output: symbols sorted by their text, days from the
    // earliest on.
    for (const auto& [key, t] : totals) {
        rows.push_back({key_text(key), number_text(t.bought), number_text(t.sold), t.pnl ? pnl_text(*t.pnl) : "--",
                        std::to_string(t.orders)});
    }
    out << '\n' << title << '\n';
    write_table(out, {{key_title, false}, {"Bought", true}, {"Sold", true}, {"Realised P&L", true}, {"Orders", true}},
                rows);
}

void write_text(std::ostream& out, const std::vector<Fill>& fills, const ReportRequest& request,
                const std::string& from, const std::string& to, std::string_view zone) {
    out << (request.account ? fmt::format("Fills of account {} between {} and {}", *request.account, from, to)
                            : fmt::format("Fills between {} and {}", from, to))
        << (zone == kDefaultTimeZone ? " (New York time)\n\n" : fmt::format(" ({} time)\n\n", zone));
    std::vector<TextRow> rows;
    std::map<std::string, Totals> by_symbol;
    std::map<date::year_month_day, Totals> by_day;
    for (const Fill& f : fills) {
        // An unknown cost shows as "?" and a fill without realised P&L as a blank, so the reader
        // can tell them apart.
        rows.push_back({f.time, f.account, f.symbol, f.side, number_text(f.quantity),
                        average_price_text(f.average_price),
                        f.unknown_cost ? "?" : f.realised_pnl ? pnl_text(*f.realised_pnl) : ""});
        by_symbol[f.symbol].add(f);
        by_day[f.day].add(f);
    }
    write_table(out,
                {{"Time", false},
                 {"Account", false},
                 {"Symbol", false},
                 {"Side", false},
                 {"Quantity", true},
                 {"Avg price", true},
                 {"Realised P&L", true}},
                rows);
    // The key type is spelled out because a lambda does not convert to a function pointer while
    // the template argument is still being deduced.
    write_totals<std::string>(out, "Totals per symbol", "Symbol", by_symbol, [](const std::string& s) { return s; });
    write_totals<date::year_month_day>(out, "Totals per day", "Day", by_day,
                                       [](const date::year_month_day& d) { return day_text(d); });
}

// A field as RFC 4180 has it: quoted when it holds a comma, a quote or a line
// break, its quotes doubled.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is written twice: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The names must stay in the order in which write_csv passes its values. run_report also writes
// this line by itself when there are no fills.
constexpr const char* kCsvHeader = "time,account,order_id,symbol,side,quantity,average_price,realised_pnl\r\n";

void write_csv(std::ostream& out, const std::vector<Fill>& fills) {
    out << kCsvHeader;
    // An absent number becomes an empty field, so an unknown cost and a fill without P&L look the
    // same here, unlike in the text table.
    const auto optional_number = [](std::optional<double> v) { return v ? number_text(*v) : std::string(); };
    for (const Fill& f : fills) {
        // The text fields go through csv_field because they come from the journal and may hold a
        // comma or a quote; the formatted numbers hold neither.
        out << fmt::format("{},{},{},{},{},{},{},{}\r\n", csv_field(f.time), csv_field(f.account),
                           csv_field(f.order_id), csv_field(f.symbol), csv_field(f.side), number_text(f.quantity),
                           optional_number(f.average_price), optional_number(f.realised_pnl.transform(without_noise)));
    }
}

// The ordered object writes its keys in the order they are added. An absent number is written as
// null instead of being left out, so every line has the same keys.
void write_json_lines(std::ostream& out, const std::vector<Fill>& fills) {
    const auto optional_number = [](std::optional<double> v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    for (const Fill& f : fills) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j.emplace("time", f.time);
        j.emplace("account", f.account);
        j.emplace("order_id", f.order_id);
        j.emplace("symbol", f.symbol);
        j.emplace("side", f.side);
        j.emplace("quantity", f.quantity);
        j.emplace("average_price", optional_number(f.average_price));
        j.emplace("realised_pnl", optional_number(f.realised_pnl.transform(without_noise)));
        out << compact_json(j) << '\n';
    }
}

}  // namespace

// The options and flag callbacks hold references into request, so it must outlive the parsing. The
// parent app owns the returned subcommand.
CLI::App* add_report_command(CLI::App& app, ReportRequest& request) {
    CLI::App* report = app.add_subcommand(
        "report", "Print the journal's fills and realised P&L (no broker, no terminal)");
    report->footer(kFooter);
    // For CLI11 an empty string from a validator means the value is accepted; other text is the
    // error shown.
    const CLI::Validator date_check(
        [](const std::string& text) { return parse_day(text) ? std::string() : bad_date_text(text); }, "");
    report
        ->add_option("--journal", request.journal,
                     "Order journal to read (default: $HOME/.local/share/kestrel/orders.db)")
        ->option_text("PATH");
    report->add_option("--from", request.from, "First day, in the configured time zone (default: today)")
        ->option_text("YYYY-MM-DD")
        ->check(date_check);
    report->add_option("--to", request.to, "Last day, included (default: today)")
        ->option_text("YYYY-MM-DD")
        ->check(date_check);
    report->add_option("--account", request.account, "Only this account's fills")->option_text("ID");
    const CLI::Option* csv = report->add_flag_callback(
        "--csv", [&request] { request.format = ReportFormat::Csv; },
        "Write the fills as CSV (RFC 4180) with a header row");
    const CLI::Option* json = report->add_flag_callback(
        "--json", [&request] { request.format = ReportFormat::JsonLines; },
        "Write the fills as JSON lines, one object per fill");
    // Checked here rather than with excludes(), which would crowd the option column of the help.
    report->final_callback([csv, json] {
        // Both flags set the same request.format, so without this check one of them would silently
        // win.
        if (csv->count() > 0 && json->count() > 0) throw CLI::ValidationError("--csv and --json", "give one of them");
    });
    return report;
}

std::optional<date::year_month_day> parse_day(std::string_view text) {
    // The length is checked first, which keeps every index below within the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t sizes[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = starts[p]; i < starts[p] + sizes[p]; ++i) {
            // Accepting digits only rules out signs and blanks that a number parser might let
            // through, such as "+1" for a month.
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            parts[p] = parts[p] * 10 + (text[i] - '0');
        }
    }
    const date::year_month_day day{date::year{parts[0]}, date::month{static_cast<unsigned>(parts[1])},
                                   date::day{static_cast<unsigned>(parts[2])}};
    // Digits in the right places may still name no real day: 2027-02-30 is refused here, while
    // 2028-02-29 passes as a leap day.
    if (!day.ok()) return std::nullopt;
    return day;
}

// Works in three passes: find the last state of every order, compute each account's realised P&L,
// then build the fills. The pointers kept along the way refer into rows, which therefore must not
// change until this returns.
std::vector<Fill> journal_fills(const std::vector<JournalRow>& rows, const date::time_zone& zone) {
    // The latest row of each order, by account and order key, and each
    // account's orders' fill steps from every row.
    std::map<std::pair<std::string, std::string>, const JournalRow*> latest;
    std::map<std::string, FillSteps> steps;
    for (const JournalRow& row : rows) {
        // A row without an order key cannot be tied to an order and is skipped.
        if (auto key = order_key(row.order)) {
            // Must come before the next statement, which moves the key away. Every state of the
            // order is passed on here, not just the last, so that its fills can be followed step
            // by step.
            steps[row_account(row)].take(*key, row.order);
            // A later row replaces an earlier one with the same account and key, so the rows have
            // to arrive oldest first for the last state to win.
            latest[{row_account(row), std::move(*key)}] = &row;
        }
    }
    std::vector<const JournalRow*> orders;
    orders.reserve(latest.size());
    for (const auto& entry : latest) orders.push_back(entry.second);
    // The map hands the orders out by account and key; sorting by row id puts them back in journal
    // order, which both stable sorts below rely on for ties.
    std::sort(orders.begin(), orders.end(), [](const JournalRow* a, const JournalRow* b) { return a->id < b->id; });

    // Each account's orders as the orders table lists them: newest first,
    // orders of the same time in the order the journal met them.
    std::map<std::string, std::vector<const Order*>> by_account;
    for (const JournalRow* row : orders) by_account[row_account(*row)].push_back(&row->order);
    std::map<std::string, std::unordered_map<std::string, Realised>> pnl;
    for (auto& [account, list] : by_account) {
        // A stable sort is needed here: orders with equal sort keys must keep their journal order,
        // as it can decide which opening fill a sale is matched with.
        std::stable_sort(list.begin(), list.end(),
                         [](const Order* a, const Order* b) { return order_sort_key(*a) > order_sort_key(*b); });
        // Gets all of the account's keyed orders, including those dropped below for want of a
        // quantity or a time. The result is keyed by order key, which the loop below looks up.
        pnl.emplace(account, realised_pnl(list, nullptr, &steps[account]));
    }

    std::vector<Fill> fills;
    for (const JournalRow* row : orders) {
        const Order& o = row->order;
        const std::optional<date::sys_seconds> at = fill_instant(*row);
        // An order that filled nothing, or whose time cannot be read in either field, gives no
        // fill.
        if (!is_fill(o) || !at) continue;
        const date::local_seconds local = zone.to_local(*at);
        Fill f;
        f.at = *at;
        f.time = date::format("%F %T", local);
        // The day belongs to the report's zone, not to UTC. Both the --from and --to filter and
        // the totals per day go by it.
        f.day = date::year_month_day{date::floor<date::days>(local)};
        f.account = row_account(*row);
        // Dereferencing the key is sound, since only rows that have one were taken into latest.
        f.order_id = o.order_id.value_or(*order_key(o));
        f.symbol = o.instrument.value_or("");
        f.side = o.side.value_or("");
        // The quantity is reported as a size without sign; the direction is carried by side.
        f.quantity = std::fabs(*o.filled_quantity);
        f.average_price = o.average_price;
        // Cannot throw: each row in orders put its account into by_account, and each account there
        // got an entry in pnl.
        const auto& account_pnl = pnl.at(f.account);
        if (const auto it = account_pnl.find(*order_key(o)); it != account_pnl.end()) {
            if (it->second.unknown_cost) {
                // realised_pnl stays absent in this case, so totals leave the fill out of their
                // sum instead of counting it as zero.
                f.unknown_cost = true;
            } else {
                f.realised_pnl = it->second.pnl;
            }
        }
        fills.push_back(std::move(f));
    }
    // Fills of the same second stay in the order the journal met them.
    std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) { return a.at < b.at; });
    return fills;
}

int run_report(const ReportRequest& request, std::ostream& out, std::ostream& err,
               std::chrono::system_clock::time_point now) {
    const std::string zone_name = request.time_zone.value_or(std::string(kDefaultTimeZone));
    const date::time_zone* zone = nullptr;
    try {
        // locate_zone throws when the name is unknown or the time-zone data cannot be loaded.
        // Without a zone no day can be worked out, so the run ends with status 1.
        zone = date::locate_zone(zone_name);
    } catch (const std::exception& e) {
        err << fmt::format("The time zone {} is not available: {}\n", zone_name, e.what());
        return 1;
    }
    // Taken once from now, so both default days are the same even if midnight passes during the
    // run.
    const date::year_month_day today = today_in(*zone, now);
    const auto day_of = [&](const std::optional<std::string>& text) {
        // Nothing is returned only when a date was given and does not parse; a missing option
        // yields today.
        return text ? parse_day(*text) : std::optional(today);
    };
    const std::optional<date::year_month_day> from = day_of(request.from);
    const std::optional<date::year_month_day> to = day_of(request.to);
    if (!from || !to) {
        // Dereferencing the option is sound because a failed day means its text was given. When
        // both are bad, --from is the one reported.
        err << (from ? "--to: " + bad_date_text(*request.to) : "--from: " + bad_date_text(*request.from)) << '\n';
        return 2;
    }
    const std::string from_text = day_text(*from);
    const std::string to_text = day_text(*to);
    // Equal days are allowed and cover that one day.
    if (*from > *to) {
        err << fmt::format("--from {} is after --to {}\n", from_text, to_text);
        return 2;
    }

    const std::filesystem::path path =
        request.journal ? std::filesystem::path(*request.journal) : default_journal_path();
    auto rows = read_journal(path);
    if (!rows) {
        err << rows.error() << '\n';
        return 1;
    }
    // The whole journal goes in, whatever range was asked for: shares bought on 2 January and sold
    // on the 5th need both fills matched, even with --from set to the 5th.
    std::vector<Fill> fills = journal_fills(*rows, *zone);
    // Both end days are kept. The account must match exactly, and without --account every account
    // passes.
    std::erase_if(fills, [&](const Fill& f) {
        return f.day < *from || f.day > *to || (request.account && f.account != *request.account);
    });

    // With CSV or JSON the message goes to the error stream, so a program reading the output never
    // finds prose in it. CSV still gets its header line and JSON lines stay empty. Finding no
    // fills is not an error, and the status remains 0.
    if (fills.empty()) {
        (request.format == ReportFormat::Text ? out : err)
            << fmt::format("No fills between {} and {}\n", from_text, to_text);
        if (request.format == ReportFormat::Csv) out << kCsvHeader;
    } else {
        switch (request.format) {
            case ReportFormat::Text: write_text(out, fills, request, from_text, to_text, zone->name()); break;
            case ReportFormat::Csv: write_csv(out, fills); break;
            case ReportFormat::JsonLines: write_json_lines(out, fills); break;
        }
    }
    // Buffered text may fail only when it is written out, on a full disk for instance, so the
    // flush has to come before the stream is tested.
    out.flush();
    if (!out) {
        err << "Could not write the report to standard output\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrel
