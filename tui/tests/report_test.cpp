/*
 * Checks the fills report from the order journal to its printed text, CSV and JSON lines. The
 * fixture writes a small journal with the program's own writer into a temporary home folder, then
 * runs the report in-process with a fixed clock and captures its exit status and both output
 * streams. The tests pin which fills belong to which day and account, how profit is matched and
 * totalled, and that reading neither creates nor leaves files. Others cover the command line, and
 * the last one runs the built program and compares it with the in-process result.
 */
#include "views/report.h"

#include "session/app.h"
#include "order_log.h"
#include "desk/realised_pnl.h"
#include "session/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A closing or opening DXtrade fill (the legs carry the position effect).
Order dx_order(std::string id, std::string symbol, std::string side, std::string effect, std::string status,
               double filled, double price, std::string time) {
    Order o;
    // Copied here and moved only in the next line; the other way round the order id would come
    // from a moved-from string.
    o.order_id = id;
    o.order_chain_id = std::move(id);
    o.instrument = std::move(symbol);
    o.side = std::move(side);
    o.status = std::move(status);
    // The ordered quantity is 10 for each order, whatever was filled. c1 fills 8 and the report is
    // expected to show 8, so a report that printed the ordered quantity would fail.
    o.quantity = 10;
    o.filled_quantity = filled;
    // An order without a fill has no average price at all, not a price of 0; `price` is then
    // ignored.
    if (filled != 0) o.average_price = price;
    o.transaction_time = std::move(time);
    OrderLeg leg;
    // Taken from the order, since `symbol` has been moved from by now.
    leg.instrument = o.instrument;
    leg.position_effect = std::move(effect);
    o.legs = std::vector<OrderLeg>{leg};
    return o;
}

// Tells the journalled states of one order apart: o1 has versions 1 to 3 under the same order id.
Order versioned(Order o, std::int64_t version) {
    o.version = version;
    return o;
}

// Rows the report sees for DU1 and DU2 over 3 to 6 January 2027, New York
// being five hours behind UTC.
struct Journal {
    // DU1: opened on the 3rd, a second buy on the 4th journalled in three
    // states, a sale closing 8 late on the 4th in New York (already the 5th in
    // UTC), a cancelled buy, a TWS buy on the 5th without transaction time or
    // raw JSON, and a symbol that needs quoting in CSV. DU2: on the 5th a buy,
    // and a round trip whose P&L is not exact in binary.
    Order o0 = dx_order("o0", "AAPL", "BUY", "OPENING", "COMPLETED", 5, 90, "2027-01-03T15:00:00Z");
    // The three states of o1 have 0, 3 and 10 filled. These are running totals, so the order
    // counts 10, not 13.
    Order o1_working = versioned(dx_order("o1", "AAPL", "BUY", "OPENING", "WORKING", 0, 0, "2027-01-04T14:29:00Z"), 1);
    Order o1_part = versioned(dx_order("o1", "AAPL", "BUY", "OPENING", "WORKING", 3, 100, "2027-01-04T14:29:30Z"), 2);
    Order o1 = versioned(dx_order("o1", "AAPL", "BUY", "OPENING", "COMPLETED", 10, 100, "2027-01-04T14:30:00Z"), 3);
    // Sells 8 of the 15 shares bought before it: the 5 of o0 at 90 and then 3 of o1 at 100.
    Order c1 = dx_order("c1", "AAPL", "SELL", "CLOSING", "COMPLETED", 8, 103, "2027-01-04T23:30:00-05:00");
    Order x1_working = versioned(dx_order("x1", "AAPL", "BUY", "OPENING", "WORKING", 0, 0, "2027-01-04T15:00:00Z"), 1);
    // Ends without a fill, so it must appear in no report although its last state is a final one.
    Order x1 = versioned(dx_order("x1", "AAPL", "BUY", "OPENING", "CANCELED", 0, 0, "2027-01-04T15:01:00Z"), 2);
    Order q1 = dx_order("q1", "ODD,\"SYM\"", "SELL", "OPENING", "FILLED", 1, 1.25, "2027-01-05T16:00:00Z");
    Order m1 = dx_order("m1", "MSFT", "BUY", "OPENING", "FILLED", 2, 400, "2027-01-05T15:00:00Z");
    // (0.3 - 0.1) * 3 in binary is 0.5999999999999999.
    Order n0 = dx_order("n0", "XYZ", "BUY", "OPENING", "FILLED", 3, 0.1, "2027-01-05T17:00:00Z");
    Order n1 = dx_order("n1", "XYZ", "SELL", "CLOSING", "FILLED", 3, 0.3, "2027-01-05T18:00:00Z");
    // Built by hand because dx_order would give it a leg and a transaction time, and this order
    // has to lack both.
    Order t1 = [] {
        Order o;
        o.order_id = "t1";
        o.order_chain_id = "t1";
        o.instrument = "NVDA";
        o.side = "BUY";
        o.status = "FILLED";
        o.quantity = 100;
        o.filled_quantity = 100;
        o.average_price = 50.5;
        return o;
    }();
};

class ReportTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrel-report-XXXXXX").string();
        // mkdtemp writes the folder's real name over the X's, so it needs the string's own buffer;
        // `tmpl` holds the finished name afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        home_ = dir_ / "home";
        // The place below HOME where the program looks by itself, which lets the last test run it
        // with only HOME set.
        path_ = home_ / ".local" / "share" / "kestrel" / "orders.db";
        const Journal& j = journal_;
        // Batches are written in this order, which is not the order of the fills: c1 comes last
        // here but filled before m1. A report that listed rows as journalled would fail.
        write({{"DU1", {j.o0}},
               {"DU1", {j.o1_working, j.x1_working}},
               {"DU1", {j.o1_part}},
               {"DU1", {j.o1, j.x1}},
               {"DU2", {j.m1, j.n0}},
               {"DU2", {j.n1}},
               {"DU1", {j.c1, j.q1, j.t1}}});
        // The TWS order: journalled at 02:00 UTC on the 6th, 21:00 on the 5th
        // in New York, and read from its columns.
        sql("UPDATE orders SET logged_at = '2027-01-06 02:00:00', raw_json = '' WHERE order_id = 't1'");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(std::vector<JournalBatch> batches) {
        // Everything is queued before run_journal starts, so it can run on this thread: it works
        // through the batches, meets the stop message and returns. Only then can sql() and the
        // reports rely on the rows being there.
        auto [tx, rx] = make_channel<JournalMessage>();
        for (auto& b : batches) tx.send(std::move(b));
        tx.send(JournalStop{});
        tx.reset();
        ASSERT_TRUE(run_journal(path_, std::move(rx)));
    }

    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        // Opened without the create flag, so a wrong path fails here and does not leave an empty
        // database behind.
        ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* err = nullptr;
        // EXPECT and not ASSERT, so that the message is freed and the connection closed after a
        // failure too. A connection left open would keep the -wal and -shm files that other tests
        // look for.
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // What a caller of the program would see: exit status, standard output and standard error.
    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // The default clock is midnight UTC on the 6th, which is 19:00 on the 5th in New York.
    Run report(ReportRequest request, system_clock::time_point now = date::sys_days{date::January / 6 / 2027}) {
        // A request that names its own journal keeps it, as the missing-journal test needs.
        if (!request.journal) request.journal = path_.string();
        std::ostringstream out, err;
        const int status = run_report(request, out, err, now);
        return {status, out.str(), err.str()};
    }
    Run report(std::string from, std::string to, ReportFormat format = ReportFormat::Text,
               std::optional<std::string> account = {}) {
        ReportRequest request;
        request.from = std::move(from);
        request.to = std::move(to);
        request.account = std::move(account);
        request.format = format;
        return report(std::move(request));
    }

    // Each output line has to parse as a JSON document of its own. ordered_json keeps the keys as
    // written, where plain json would sort them, so dump() can be compared with the exact text.
    std::vector<nlohmann::ordered_json> json_lines(const std::string& from, const std::string& to,
                                           std::optional<std::string> account = {}) {
        const Run run = report(from, to, ReportFormat::JsonLines, std::move(account));
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<nlohmann::ordered_json> lines;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
        return lines;
    }

    static std::vector<std::string> ids(const std::vector<nlohmann::ordered_json>& lines) {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.at("order_id").get<std::string>());
        return out;
    }

    // A set, because a directory is listed in no particular order.
    std::set<std::string> files_in_journal_folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_.parent_path())) names.insert(entry.path().filename());
        return names;
    }

    Journal journal_;
    fs::path dir_;
    fs::path home_;
    fs::path path_;
};

TEST_F(ReportTest, FillsOfTheNewYorkDaysAndAccountAskedFor) {
    struct Case {
        const char* from;
        const char* to;
        std::optional<std::string> account;
        std::vector<std::string> ids;  // oldest first
    };
    // The ids are compared in order, so the table also pins the sorting by fill time across
    // accounts. On the 5th q1 (16:00 UTC) stands between DU2's m1 (15:00) and n0 (17:00), although
    // it was journalled after both. An account without rows and days without fills give an empty
    // list.
    const Case cases[] = {
        // c1 filled at 04:30 UTC on the 5th (its time has an offset): 23:30 on the 4th in New York.
        {"2027-01-04", "2027-01-04", {}, {"o1", "c1"}},
        {"2027-01-03", "2027-01-04", {}, {"o0", "o1", "c1"}},
        // t1 has only its journal time, 02:00 UTC on the 6th.
        {"2027-01-05", "2027-01-05", {}, {"m1", "q1", "n0", "n1", "t1"}},
        {"2027-01-03", "2027-01-06", "DU2", {"m1", "n0", "n1"}},
        {"2027-01-03", "2027-01-06", "DU1", {"o0", "o1", "c1", "q1", "t1"}},
        {"2027-01-04", "2027-01-05", "DU3", {}},
        {"2027-01-06", "2027-01-09", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(json_lines(c.from, c.to, c.account)), c.ids)
            << c.from << " to " << c.to << " " << c.account.value_or("every account");
    }
}

TEST_F(ReportTest, AnOrderJournalledInSeveralStatesCountsOnceWithItsLatestState) {
    const std::vector<nlohmann::ordered_json> lines = json_lines("2027-01-04", "2027-01-04");
    ASSERT_EQ(ids(lines), (std::vector<std::string>{"o1", "c1"}));
    EXPECT_EQ(lines[0].at("quantity"), 10.0) << "the partial fill's row is not the order's latest";
    // 14:30 UTC less five hours. The earlier states, at 14:29, would show as 09:29, so the time
    // has to come from the latest state as well.
    EXPECT_EQ(lines[0].at("time"), "2027-01-04 09:30:00");
}

TEST_F(ReportTest, ClosingFillCarriesTheOrdersTablesRealisedPnl) {
    // The orders table of a session that saw DU1's orders in their latest states.
    App app{Config{}};
    const Journal& j = journal_;
    // The table is keyed per order and holds one state of each, so only the latest ones go in.
    // DU2's orders stay out because the report below asks for DU1 alone.
    for (const Order* o : {&j.o0, &j.o1, &j.x1, &j.c1, &j.q1, &j.t1}) {
        app.orders_seen.insert_or_assign(*order_key(*o), *o);
    }
    const std::unordered_map<std::string, Realised> table = realised_pnl(visible_orders(app));
    ASSERT_TRUE(table.contains("c1"));
    // 5 of o0 at 90 and 3 of o1 at 100, sold at 103.
    ASSERT_DOUBLE_EQ(table.at("c1").pnl, 5 * 13.0 + 3 * 3.0);

    // The opening fill on the 3rd counts although the report asks for the 4th alone.
    for (const char* from : {"2027-01-04", "2027-01-03"}) {
        const std::vector<nlohmann::ordered_json> lines = json_lines(from, "2027-01-05", "DU1");
        const auto closing =
            std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l["order_id"] == "c1"; });
        ASSERT_NE(closing, lines.end()) << from;
        // Compared exactly: 74 has an exact binary form, so the value must survive the way through
        // JSON text unchanged.
        EXPECT_EQ(closing->at("realised_pnl").get<double>(), table.at("c1").pnl) << from;
        // Opening fills carry null and not 0, which keeps "nothing realised" apart from a sale
        // that broke even.
        for (const auto& line : lines) {
            if (line["order_id"] != "c1") {
                EXPECT_TRUE(line.at("realised_pnl").is_null()) << line.dump();
            }
        }
    }
}

TEST_F(ReportTest, TextListsTheFillsThenTotalsPerSymbolAndPerDay) {
    const Run run = report("2027-01-04", "2027-01-05", ReportFormat::Text, "DU1");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The symbol column is as wide as its longest entry, here the nine characters of the quoted
    // symbol. The buy of the 3rd is outside the range: it counts in the +74.00 but not in AAPL's
    // 10 bought. "--" marks a total in which nothing was closed. The symbol totals are sorted by
    // name, so NVDA stands before ODD although it filled later.
    EXPECT_EQ(run.out,
              "Fills of account DU1 between 2027-01-04 and 2027-01-05 (New York time)\n"
              "\n"
              "Time                 Account  Symbol     Side  Quantity  Avg price  Realised P&L\n"
              "2027-01-04 09:30:00  DU1      AAPL       BUY         10     100.00\n"
              "2027-01-04 23:30:00  DU1      AAPL       SELL         8     103.00        +74.00\n"
              "2027-01-05 11:00:00  DU1      ODD,\"SYM\"  SELL         1       1.25\n"
              "2027-01-05 21:00:00  DU1      NVDA       BUY        100      50.50\n"
              "\n"
              "Totals per symbol\n"
              "Symbol     Bought  Sold  Realised P&L  Orders\n"
              "AAPL           10     8        +74.00       2\n"
              "NVDA          100     0            --       1\n"
              "ODD,\"SYM\"       0     1            --       1\n"
              "\n"
              "Totals per day\n"
              "Day         Bought  Sold  Realised P&L  Orders\n"
              "2027-01-04      10     8        +74.00       2\n"
              "2027-01-05     100     1            --       2\n");
}

// RFC 4180 records: fields between commas, a quoted field doubling its
// quotes, records ended by CRLF.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    // Whether the current character lies between quotes; there, commas and line ends are plain
    // text.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The pair has to be tested before the single quote. In a field ending in three
            // quotes, the first two give one literal quote and the third closes the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // exchange hands the field over and leaves an empty one for the next; a plain move
            // would not promise that it is empty.
            record.push_back(std::exchange(field, {}));
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            record.push_back(std::exchange(field, {}));
            records.push_back(std::exchange(record, {}));
            ++i;
        } else {
            field.push_back(c);
        }
    }
    // Text after the last line end is not returned as a record, so it is reported here.
    EXPECT_TRUE(field.empty() && record.empty() && !quoted) << "the last record does not end in CRLF";
    return records;
}

TEST_F(ReportTest, CsvHoldsTheSameFillsAsTheJsonLines) {
    const Run csv = report("2027-01-03", "2027-01-06", ReportFormat::Csv);
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find(",\"ODD,\"\"SYM\"\"\","), std::string::npos) << csv.out;
    const std::vector<std::vector<std::string>> records = read_csv(csv.out);
    const std::vector<nlohmann::ordered_json> lines = json_lines("2027-01-03", "2027-01-06");
    // One more for the header, which JSON lines do not have.
    ASSERT_EQ(records.size(), lines.size() + 1);
    const std::vector<std::string> header{"time", "account", "order_id", "symbol", "side", "quantity",
                                          "average_price", "realised_pnl"};
    EXPECT_EQ(records[0], header);
    // Five fills of DU1 and three of DU2; the cancelled x1 and the earlier states of o1 are not
    // among them.
    EXPECT_EQ(lines.size(), 8u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string>& record = records[i + 1];
        ASSERT_EQ(record.size(), header.size());
        for (std::size_t f = 0; f < header.size(); ++f) {
            // The CSV column names are also the JSON keys, so one list drives both sides.
            const nlohmann::ordered_json& value = lines[i].at(header[f]);
            // What is null in JSON is an empty field in CSV.
            if (value.is_null()) {
                EXPECT_EQ(record[f], "") << header[f];
            } else if (value.is_number()) {
                // Compared as numbers, because the two formats may write the same value
                // differently, such as 8 and 8.0.
                EXPECT_EQ(std::stod(record[f]), value.get<double>()) << header[f];
            } else {
                EXPECT_EQ(record[f], value.get<std::string>()) << header[f];
            }
        }
    }
    // The P&L without binary noise, in both.
    EXPECT_EQ(records[7][3], "XYZ");
    EXPECT_EQ(records[7][7], "0.6");
    EXPECT_EQ(lines[6].at("realised_pnl").dump(), "0.6");
    // Pins the order of the keys and the form of the numbers, which the comparison by value above
    // does not see.
    EXPECT_EQ(lines[2].dump(),
              R"({"time":"2027-01-04 23:30:00","account":"DU1","order_id":"c1","symbol":"AAPL","side":"SELL",)"
              R"("quantity":8.0,"average_price":103.0,"realised_pnl":74.0})");
}

TEST_F(ReportTest, NoFillsIsSaidAndNotAnError) {
    struct Case {
        ReportFormat format;
        const char* out;
        const char* err;
    };
    // In each format the message appears exactly once: on standard output for text, where people
    // read it, and on standard error for the two data formats.
    const Case cases[] = {
        {ReportFormat::Text, "No fills between 2027-01-06 and 2027-01-08\n", ""},
        // Standard output stays data: the header alone, or nothing.
        {ReportFormat::Csv, "time,account,order_id,symbol,side,quantity,average_price,realised_pnl\r\n",
         "No fills between 2027-01-06 and 2027-01-08\n"},
        {ReportFormat::JsonLines, "", "No fills between 2027-01-06 and 2027-01-08\n"},
    };
    for (const Case& c : cases) {
        const Run run = report("2027-01-06", "2027-01-08", c.format);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(ReportTest, DaysDefaultToTodayInNewYork) {
    // 03:00 UTC on the 5th is still the 4th in New York.
    ReportRequest today;
    // `from` and `to` stay unset, so the day comes from the clock alone.
    today.format = ReportFormat::JsonLines;
    // 22:00 on the 4th in New York, so the report covers o1 and c1 but not m1, which filled on the
    // 5th.
    const Run run = report(today, date::sys_days{date::January / 5 / 2027} + hours{3});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"order_id\":\"o1\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"order_id\":\"c1\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"order_id\":\"m1\""), std::string::npos) << run.out;
}

// The configured zone times the fills and draws the days: 09:30 on the 4th
// in New York is 23:30 in Tokyo, and 03:00 UTC on the 5th is the 5th there.
TEST_F(ReportTest, TheConfiguredZoneTimesTheFillsAndTheDays) {
    ReportRequest request;
    request.from = "2027-01-04";
    request.to = "2027-01-04";
    request.account = "DU1";
    request.time_zone = "Asia/Tokyo";
    const Run run = report(request);
    ASSERT_EQ(run.status, 0) << run.err;
    // rfind with position 0 can only match at the very start, so this tests the first line.
    EXPECT_EQ(run.out.rfind("Fills of account DU1 between 2027-01-04 and 2027-01-04 (Asia/Tokyo time)\n", 0), 0u)
        << run.out;
    // 14:30 UTC plus nine hours. c1, at 04:30 UTC on the 5th, is 13:30 on the 5th in Tokyo and
    // leaves this day. With no long symbol in the list the symbol column shrinks to the width of
    // its heading, hence four spaces after AAPL.
    EXPECT_NE(run.out.find("2027-01-04 23:30:00  DU1      AAPL    BUY         10     100.00"), std::string::npos)
        << run.out;

    ReportRequest today;
    today.format = ReportFormat::JsonLines;
    today.time_zone = "Asia/Tokyo";
    // The instant of the New York test above, but noon on the 5th in Tokyo: o1, a fill of the 4th
    // there, must now be missing.
    const Run on_the_5th = report(today, date::sys_days{date::January / 5 / 2027} + hours{3});
    ASSERT_EQ(on_the_5th.status, 0) << on_the_5th.err;
    EXPECT_EQ(on_the_5th.out.find("\"order_id\":\"o1\""), std::string::npos) << on_the_5th.out;
}

TEST_F(ReportTest, MissingJournalIsAnErrorAndStaysMissing) {
    // The folder is missing too, so the check below also notices a report that creates only the
    // folder.
    const fs::path missing = dir_ / "nowhere" / "orders.db";
    ReportRequest request;
    request.journal = missing.string();
    const Run run = report(request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fmt::format("Cannot read the journal {}: No such file or directory\n", missing.string()));
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // A file that exists but is no database. SQLite can open such a file and fail only on the
    // first read, so this takes another way to the same kind of error.
    fs::create_directories(missing.parent_path());
    std::ofstream(missing.parent_path() / "notes.txt") << "not a journal";
    request.journal = (missing.parent_path() / "notes.txt").string();
    const Run not_sqlite = report(request);
    EXPECT_EQ(not_sqlite.status, 1);
    // Only the beginning is compared, since the reason that follows is worded differently from the
    // missing file's.
    EXPECT_NE(not_sqlite.err.find("Cannot read the journal "), std::string::npos) << not_sqlite.err;
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ReportTest, ReadingLeavesNoFileBehind) {
    // A reader of a database in write-ahead mode may create -wal and -shm files itself; the same
    // listing before and after shows that none stay.
    const std::set<std::string> before = files_in_journal_folder();
    ASSERT_EQ(before, std::set<std::string>{"orders.db"}) << "the journal closed without its -wal and -shm files";
    ASSERT_EQ(report("2027-01-04", "2027-01-04").status, 0);
    EXPECT_EQ(files_in_journal_folder(), before);
}

TEST_F(ReportTest, ReadsTheRowsOfAJournalThatIsStillOpen) {
    // A running program's connection: its latest row is in the -wal file only.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Automatic checkpoints are off, so the new row stays in the -wal file; a report that read
    // orders.db alone would miss it. The insert names no raw JSON, so the fill is read from its
    // columns.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA wal_autocheckpoint=0; INSERT INTO orders (account_id, order_id, version, "
                           "instrument, side, status, filled_quantity, average_price, transaction_time) VALUES "
                           "('DU1', 'late', 1, 'TSLA', 'BUY', 'FILLED', 3, 200, '2027-01-06T15:00:00Z')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The listing and the report are both taken while the connection is open. Closing the last
    // connection moves the row into orders.db and removes the two extra files, and the test would
    // then prove nothing.
    const std::set<std::string> open = files_in_journal_folder();
    const std::vector<nlohmann::ordered_json> lines = json_lines("2027-01-06", "2027-01-06");
    sqlite3_close(db);
    EXPECT_EQ(ids(lines), std::vector<std::string>{"late"});
    EXPECT_EQ(open, (std::set<std::string>{"orders.db", "orders.db-shm", "orders.db-wal"}));
}

TEST_F(ReportTest, BadDatesAreUsageErrors) {
    // Two have the right shape but name no calendar day (30 February, month 13). The others miss
    // the form YYYY-MM-DD, one of them just by a trailing space.
    const char* bad[] = {"2027-02-30", "2027-1-05", "20270105", "yesterday", "2027-01-05 ", "2027-13-01"};
    for (const char* day : bad) {
        for (const char* option : {"--from", "--to"}) {
            // The array has no closing null pointer as main's argv has, so the parser has to go by
            // the count.
            const std::array<const char*, 4> argv{"kestrel-tui", "report", option, day};
            const auto parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
            // parse_cli answers with either the parsed options or an exit status. This stops the
            // test if it is not a status, because std::get would throw.
            ASSERT_TRUE(std::holds_alternative<int>(parsed)) << option << " " << day;
            EXPECT_EQ(std::get<int>(parsed), 2) << option << " " << day;
        }
    }
    // Each day is valid by itself; run_report compares the two, returns the usage status 2 and
    // prints no data.
    const Run backwards = report("2027-01-05", "2027-01-04");
    EXPECT_EQ(backwards.status, 2);
    EXPECT_EQ(backwards.err, "--from 2027-01-05 is after --to 2027-01-04\n");
    EXPECT_EQ(backwards.out, "");
}

TEST(ReportCommandLine, OptionsReachTheRequest) {
    const std::array<const char*, 11> argv{"kestrel-tui", "report",  "--journal", "j.db", "--from", "2027-01-02",
                                           "--to",        "2027-01-03", "--account", "DU1", "--csv"};
    const auto parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    // A reference into `parsed`, which has to stay alive for the checks below.
    const std::optional<ReportRequest>& r = std::get<Cli>(parsed).report;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->journal, "j.db");
    EXPECT_EQ(r->from, "2027-01-02");
    EXPECT_EQ(r->to, "2027-01-03");
    EXPECT_EQ(r->account, "DU1");
    EXPECT_EQ(r->format, ReportFormat::Csv);

    const std::array<const char*, 3> json{"kestrel-tui", "report", "--json"};
    const auto as_json = parse_cli(3, json.data());
    ASSERT_TRUE(std::holds_alternative<Cli>(as_json));
    EXPECT_EQ(std::get<Cli>(as_json).report->format, ReportFormat::JsonLines);

    // Two formats at once are refused as a usage error; neither option quietly wins over the
    // other.
    const std::array<const char*, 4> both{"kestrel-tui", "report", "--csv", "--json"};
    const auto refused = parse_cli(4, both.data());
    ASSERT_TRUE(std::holds_alternative<int>(refused));
    EXPECT_EQ(std::get<int>(refused), 2);

    // Without the word "report" the request stays empty, which is how the caller tells the two
    // ways of starting apart.
    const std::array<const char*, 1> plain{"kestrel-tui"};
    EXPECT_FALSE(std::get<Cli>(parse_cli(1, plain.data())).report);
}

// The program itself, its output into files and standard input closed: no
// terminal anywhere, and the journal found below HOME.
TEST_F(ReportTest, TheProgramReportsWithoutATerminal) {
    const auto run = [&](const fs::path& home, const std::string& args) {
        // The paths for HOME and the output files are quoted for the shell; `args` is not, so that
        // the shell splits it into separate options.
        const std::string cmd =
            fmt::format("env HOME='{}' {}/tui/kestrel-tui report {} </dev/null >'{}/out' 2>'{}/err'", home.string(),
                        KESTREL_BINARY_DIR, args, dir_.string(), dir_.string());
        const int raw = std::system(cmd.c_str());
        const auto slurp = [](const fs::path& p) {
            std::ifstream in(p);
            return std::string{std::istreambuf_iterator<char>(in), {}};
        };
        // std::system returns a wait status, from which the exit code has to be taken; -1 stands
        // for a program that did not exit normally. The files are read after the command has ended
        // and are overwritten by the next run.
        return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "out"), slurp(dir_ / "err")};
    };
    const Run program = run(home_, "--from 2027-01-04 --to 2027-01-05 --account DU1");
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.err, "");
    // Compared with the in-process report, whose exact text another test pins, so the layout is
    // spelled out only once.
    EXPECT_EQ(program.out, report("2027-01-04", "2027-01-05", ReportFormat::Text, "DU1").out);

    const fs::path empty_home = dir_ / "empty";
    // A home folder that exists but holds no journal, so the error concerns the default path below
    // it.
    fs::create_directories(empty_home);
    const Run missing = run(empty_home, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, fmt::format("Cannot read the journal {}: No such file or directory\n",
                                       (empty_home / ".local" / "share" / "kestrel" / "orders.db").string()));
    // Not even the folders leading to the journal may appear.
    EXPECT_TRUE(fs::is_empty(empty_home)) << "the report created something below HOME";
}

}  // namespace
}  // namespace kestrel
