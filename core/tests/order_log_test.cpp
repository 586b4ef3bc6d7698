#include "model_json.h"
#include "order_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::optional<std::string>>;

class JournalTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrel-journal-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_path_ = dir_ / "home" / ".local" / "share" / "kestrel" / "orders.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the journal on this thread over the given messages, ending with stop.
    JournalResult journal(std::vector<JournalMessage> messages, bool send_stop = true) {
        auto [tx, rx] = make_channel<JournalMessage>();
        for (auto& m : messages) tx.send(std::move(m));
        if (send_stop) tx.send(JournalStop{});
        tx.reset();
        return run_journal(db_path_, std::move(rx));
    }

    std::vector<Row> query(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::vector<Row> rows;
        char* err = nullptr;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int n, char** values, char**) {
                Row row;
                for (int i = 0; i < n; ++i) {
                    row.push_back(values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
                }
                static_cast<std::vector<Row>*>(out)->push_back(std::move(row));
                return 0;
            },
            &rows, &err);
        EXPECT_EQ(err, nullptr) << err;
        sqlite3_free(err);
        sqlite3_close(db);
        return rows;
    }

    fs::path dir_;
    fs::path db_path_;
};

Order order(std::optional<std::string> id, std::optional<std::int64_t> version,
            std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

JournalBatch batch(std::string account, std::vector<Order> orders) {
    return {std::move(account), std::move(orders)};
}

TEST_F(JournalTest, FirstStartCreatesEverythingAndSecondStartAddsRows) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1)})}));
    EXPECT_TRUE(fs::exists(db_path_));
    ASSERT_TRUE(journal({batch("A", {order("2", 1)})}));
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"2"}}));
    EXPECT_EQ(query("PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
}

TEST_F(JournalTest, EveryColumnFromTheOrderAndTheBatchAccount) {
    Order o = order("O1", 4, "FILLED");
    o.account = "SOMEONE_ELSE";
    o.order_chain_id = "CH";
    o.instrument = "AAPL";
    o.side = "BUY";
    o.order_type = "LIMIT";
    o.final_status = true;
    o.quantity = 10;
    o.limit_price = 1.25;
    o.average_price = 1.2;
    o.filled_quantity = 10;
    o.tif = "GTC";
    o.issue_time = "t1";
    o.transaction_time = "t2";
    o.remaining_quantity = 0;  // only in raw_json
    ASSERT_TRUE(journal({batch("A", {o})}));

    auto rows = query(
        "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
        "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
        "transaction_time, typeof(version), typeof(final_status), typeof(quantity) FROM orders");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{"A", "O1", "CH", "4", "AAPL", "BUY", "LIMIT", "FILLED", "1", "10.0", "1.25",
                            "1.2", "10.0", "GTC", "t1", "t2", "integer", "integer", "real"}));
    EXPECT_EQ(query("SELECT raw_json FROM orders"), (std::vector<Row>{{order_to_json_text(o)}}));

    auto logged = query("SELECT logged_at FROM orders")[0][0];
    ASSERT_TRUE(logged);
    EXPECT_TRUE(std::regex_match(*logged, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << *logged;
}

TEST_F(JournalTest, FinalStatusFalseIsZeroAndAbsentIsNull) {
    Order no = order("1", 1);
    no.final_status = false;
    Order unknown = order("2", 1);
    ASSERT_TRUE(journal({batch("", {no, unknown})}));
    EXPECT_EQ(query("SELECT account_id, final_status, quantity FROM orders ORDER BY id"),
              (std::vector<Row>{{"", "0", std::nullopt}, {"", std::nullopt, std::nullopt}}));
}

TEST_F(JournalTest, SameOrderAndVersionKeepsOnlyTheLaterRow) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1, "WORKING")}), batch("A", {order("1", 1, "FILLED")})}));
    auto rows = query("SELECT id, status FROM orders");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "FILLED");
    EXPECT_EQ(rows[0][0], "2");
}

TEST_F(JournalTest, RowsWithoutVersionOrIdNeverReplace) {
    ASSERT_TRUE(journal({batch("A", {order("1", std::nullopt)}), batch("A", {order("1", std::nullopt)}),
                         batch("A", {order(std::nullopt, 1)}), batch("A", {order(std::nullopt, 1)})}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM orders"), (std::vector<Row>{{"4"}}));
}

TEST_F(JournalTest, FailedRowIsSkippedAndTheRestOfTheBatchWritten) {
    ASSERT_TRUE(journal({}));
    query(
        "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(journal({batch("A", {order("1", 1), order("bad", 1), order("3", 1)})}));
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"3"}}));
}

TEST_F(JournalTest, EndsWithSuccessWhenEverySenderIsGone) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1)})}, /*send_stop=*/false));
    EXPECT_EQ(query("SELECT COUNT(*) FROM orders"), (std::vector<Row>{{"1"}}));
}

TEST_F(JournalTest, SetUpFailuresEndTheJournalWithTheirText) {
    fs::create_directories(dir_ / "home" / ".local" / "share");
    std::ofstream(dir_ / "home" / ".local" / "share" / "kestrel") << "a file, not a directory";
    auto result = journal({});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create DB directory: ")) << result.error();

    fs::remove(dir_ / "home" / ".local" / "share" / "kestrel");
    fs::create_directories(db_path_);  // the database path itself is a directory
    result = journal({});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to open orders DB: ")) << result.error();
}

TEST_F(JournalTest, LoggerThreadWritesEveryBatchSentBeforeStop) {
    auto logger = OrderLogger::start(db_path_);
    ASSERT_TRUE(logger);
    EXPECT_TRUE(logger->running());
    for (int i = 0; i < 50; ++i) logger->log("A", {order(std::to_string(i), 1)});
    logger->log("A", {});  // nothing to journal
    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_FALSE(logger->running());
    logger->log("A", {order("late", 1)});  // after stop: dropped quietly
    EXPECT_EQ(query("SELECT COUNT(*), MIN(account_id) FROM orders"), (std::vector<Row>{{"50", "A"}}));
}

TEST_F(JournalTest, OldAndNewJournalShareTheFileWithoutLosingRows) {
    auto older = OrderLogger::start(db_path_);
    auto newer = OrderLogger::start(db_path_);
    ASSERT_TRUE(older && newer);
    for (int i = 0; i < 30; ++i) {
        older->log("OLD", {order("o" + std::to_string(i), 1)});
        newer->log("NEW", {order("n" + std::to_string(i), 1)});
    }
    ASSERT_TRUE(older->stop_and_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(newer->stop_and_wait(std::chrono::seconds(30)));
    EXPECT_EQ(query("SELECT account_id, COUNT(*) FROM orders GROUP BY account_id ORDER BY account_id"),
              (std::vector<Row>{{"NEW", "30"}, {"OLD", "30"}}));
}

TEST_F(JournalTest, IdleLoggerDoesNothing) {
    OrderLogger idle;
    idle.log("A", {order("1", 1)});
    idle.stop();
    EXPECT_TRUE(idle.stop_and_wait(std::chrono::milliseconds(1)));
    EXPECT_FALSE(fs::exists(db_path_));
}

TEST(JournalPath, UnderHomeOrTheWorkingDirectory) {
    const char* saved = std::getenv("HOME");
    std::string saved_home = saved ? saved : "";
    struct Case {
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/home/trader", "/home/trader/.local/share/kestrel/orders.db"},
        {std::nullopt, "./.local/share/kestrel/orders.db"},
        {"/bad\xff", "./.local/share/kestrel/orders.db"},
    };
    for (const auto& c : cases) {
        if (c.home) {
            setenv("HOME", c.home->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(default_journal_path(), c.expected);
    }
    if (saved) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace kestrel
