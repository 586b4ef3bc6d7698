/*
 * Drives the order journal, an SQLite database of order states, in two ways: run_journal called
 * directly on the test thread, and OrderLogger, which writes from a thread of its own. Batches of
 * orders go in under an account, and the rows are read back over a separate connection, so the
 * comparison is with what was committed to the file. Because the logger works in its own time,
 * tests that depend on an intermediate state poll rows_written or reports before the next step.
 * Failures are provoked with real means: a trigger, file modes, a second connection's lock, a page
 * limit and a killed process. The crash test starts this same binary again as the writer, and both
 * processes build their orders with burst_order, so each surviving row can be recomputed from its
 * key.
 */
#include "model_json.h"
#include "order_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::optional<std::string>>;

// Gives each test its own temporary directory, so no journal file is carried from one test to
// another.
class JournalTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string that outlives the call.
        std::string tmpl = (fs::temp_directory_path() / "kestrel-journal-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // None of these folders exist yet; the first start has to create the whole chain below
        // dir_.
        db_path_ = dir_ / "home" / ".local" / "share" / "kestrel" / "orders.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the journal on this thread over the given messages, ending with stop.
    JournalResult journal(std::vector<JournalMessage> messages, bool send_stop = true) {
        // The queue is filled completely before run_journal starts, so the journal sees the
        // messages in the given order and the run is deterministic.
        auto [tx, rx] = make_channel<JournalMessage>();
        for (auto& m : messages) tx.send(std::move(m));
        if (send_stop) tx.send(JournalStop{});
        // Gives up the sender held here. With send_stop false this is what ends the journal; a
        // live sender on this very thread would leave it waiting for messages that cannot come.
        tx.reset();
        return run_journal(db_path_, std::move(rx));
    }

    // Runs the SQL on a fresh connection and returns each value as text, with NULL as nullopt. The
    // connection is read-write because one test creates a trigger through it, but it lacks the
    // create flag, so a missing database is reported as a failure and not quietly made.
    std::vector<Row> query(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);  // a journal may be writing meanwhile
        std::vector<Row> rows;
        char* err = nullptr;
        // sqlite3_exec takes a plain C function, so the lambda cannot capture; the result vector
        // reaches it through the void pointer. Returning anything but 0 would abort the query.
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

    // Rows in the journal so far; 0 while a journal is still setting it up.
    int rows_written() {
        // The order of the two checks matters: opening a missing file, or counting a table that is
        // not there yet, would make query record a test failure, though both are normal while a
        // journal is starting.
        if (!fs::exists(db_path_) || query("SELECT 1 FROM sqlite_master WHERE name = 'orders'").empty()) return 0;
        auto rows = query("SELECT COUNT(*) FROM orders");
        // The result is empty if the count itself failed; query has recorded that failure already,
        // and 0 keeps the dereference valid.
        return !rows.empty() && rows[0][0] ? std::stoi(*rows[0][0]) : 0;
    }

    fs::path dir_;
    fs::path db_path_;
};

// Builds a minimal order. An id or version passed as nullopt stays absent and is stored as NULL,
// which decides whether the row can collide with another.
Order order(std::optional<std::string> id, std::optional<std::int64_t> version,
            std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

// Fills the account and the orders and leaves the third member at its default; the amend test sets
// that one to true.
JournalBatch batch(std::string account, std::vector<Order> orders) {
    return {std::move(account), std::move(orders)};
}

TEST_F(JournalTest, FirstStartCreatesEverythingAndSecondStartAddsRows) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1)})}));
    EXPECT_TRUE(fs::exists(db_path_));
    ASSERT_TRUE(journal({batch("A", {order("2", 1)})}));
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"2"}}));
    // WAL mode is recorded in the database file, so this new connection sees it although it did
    // not ask for it.
    EXPECT_EQ(query("PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
}

TEST_F(JournalTest, EveryColumnFromTheOrderAndTheBatchAccount) {
    Order o = order("O1", 4, "FILLED");
    // Differs from the batch account on purpose: account_id must come from the batch, so the row
    // below expects \"A\".
    o.account = "SOMEONE_ELSE";
    o.order_chain_id = "CH";
    o.instrument = "AAPL";
    o.side = "BUY";
    o.order_type = "STOP_LIMIT";
    o.final_status = true;
    o.quantity = 10;
    o.limit_price = 1.25;
    o.stop_price = 1.3;
    o.average_price = 1.2;
    o.filled_quantity = 10;
    o.tif = "GTC";
    o.issue_time = "t1";
    o.transaction_time = "t2";
    o.remaining_quantity = 0;  // only in raw_json
    o.reject_reason = "110 The price does not conform";
    ASSERT_TRUE(journal({batch("A", {o})}));

    // Values come back as text, which would hide their storage class, hence the typeof columns:
    // version must be an integer and quantity a real, which also explains 10 reading as \"10.0\".
    auto rows = query(
        "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
        "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
        "transaction_time, typeof(version), typeof(final_status), typeof(quantity), stop_price, reject_reason "
        "FROM orders");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{"A", "O1", "CH", "4", "AAPL", "BUY", "STOP_LIMIT", "FILLED", "1", "10.0", "1.25",
                            "1.2", "10.0", "GTC", "t1", "t2", "integer", "integer", "real", "1.3",
                            "110 The price does not conform"}));
    // The stored text must equal the serialised order as it was handed in, with its own account
    // and the fields that have no column.
    EXPECT_EQ(query("SELECT raw_json FROM orders"), (std::vector<Row>{{order_to_json_text(o)}}));

    auto logged = query("SELECT logged_at FROM orders")[0][0];
    // Guards the dereferences that follow; a NULL timestamp ends the test here.
    ASSERT_TRUE(logged);
    EXPECT_TRUE(std::regex_match(*logged, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << *logged;
}

// A journal written before stop orders and refusal reasons gains those
// columns and keeps its rows.
TEST_F(JournalTest, AnOlderFileGainsTheStopPriceAndRejectReasonColumns) {
    fs::create_directories(db_path_.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    // The table lacks stop_price and reject_reason but has the same unique key, and it holds one
    // row whose survival is checked after the upgrade.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "logged_at TEXT NOT NULL DEFAULT (datetime('now')), account_id TEXT, order_id TEXT, "
                           "order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, order_type TEXT, "
                           "status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL, "
                           "filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, "
                           "UNIQUE(order_id, version));"
                           "INSERT INTO orders (order_id, version) VALUES ('OLD', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Order stop = order("S1", 1, "REJECTED");
    stop.stop_price = 148.5;
    stop.reject_reason = "201 no";
    ASSERT_TRUE(journal({batch("A", {stop})}));
    // The row from before the upgrade reads NULL in both new columns, and its lower id keeps it
    // first.
    EXPECT_EQ(query("SELECT order_id, stop_price, reject_reason FROM orders ORDER BY id"),
              (std::vector<Row>{{"OLD", std::nullopt, std::nullopt}, {"S1", "148.5", "201 no"}}));
    // SQLite refuses to add a column that already exists, so a start over the upgraded file has to
    // cope with finding both in place.
    ASSERT_TRUE(journal({batch("A", {order("S2", 1)})}));  // the column is there now
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"OLD"}, {"S1"}, {"S2"}}));
}

// The flag has three states, and false must stay distinct from unknown: 0 against NULL. An empty
// account is likewise stored as an empty string, not as NULL.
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
    // Shows that the row was replaced, not updated in place: the first insert took id 1, the
    // second collided on (order_id, version), removed it and took id 2. Readers that order by id
    // therefore see a replaced state at its new position.
    EXPECT_EQ(rows[0][0], "2");
}

// SQL treats NULLs in a unique key as distinct from each other, so a row lacking either half of
// the key cannot collide. All four rows stay, including the two identical pairs.
TEST_F(JournalTest, RowsWithoutVersionOrIdNeverReplace) {
    ASSERT_TRUE(journal({batch("A", {order("1", std::nullopt)}), batch("A", {order("1", std::nullopt)}),
                         batch("A", {order(std::nullopt, 1)}), batch("A", {order(std::nullopt, 1)})}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM orders"), (std::vector<Row>{{"4"}}));
}

// An amend writes over the order's latest row of that account (the one
// state it still is), and is a new row for an order the journal lacks.
TEST_F(JournalTest, AnAmendRewritesTheLatestRowOfItsOrderAndAccount) {
    // No version is set, so the unique key cannot merge these rows and the choice of row rests on
    // the amend logic alone.
    Order filled = order("7", std::nullopt, "FILLED");
    Order known = filled;
    known.realised_pnl = 12.5;
    // Three plain batches make rows 1 (A, WORKING), 2 (A, FILLED) and 3 (B, FILLED). The amend for
    // A must land on row 2, leaving the older state and the other account alone; the amend for
    // order 8 finds nothing to rewrite and becomes row 4.
    ASSERT_TRUE(journal({batch("A", {order("7", std::nullopt)}), batch("A", {filled}), batch("B", {filled}),
                         JournalBatch{"A", {known}, true}, JournalBatch{"A", {order("8", std::nullopt)}, true}}));
    // The comparison turns instr's position into 1 or 0, marking the rows whose raw JSON carries
    // the amended profit.
    const auto rows = query("SELECT order_id, account_id, status, instr(raw_json, '\"realisedPnl\":12.5') > 0 FROM orders ORDER BY id");
    EXPECT_EQ(rows, (std::vector<Row>{{"7", "A", "WORKING", "0"},
                                      {"7", "A", "FILLED", "1"},
                                      {"7", "B", "FILLED", "0"},
                                      {"8", "A", "WORKING", "0"}}));
}

TEST_F(JournalTest, FailedRowIsSkippedAndTheRestOfTheBatchWritten) {
    // An empty run creates the table that the trigger needs. The trigger is stored in the file, so
    // it is still there for the next journal.
    ASSERT_TRUE(journal({}));
    query(
        "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // RAISE(ABORT) undoes the one failing insert and leaves an open transaction usable, so rows 1
    // and 3 can be kept. The journal as a whole still ends with success.
    ASSERT_TRUE(journal({batch("A", {order("1", 1), order("bad", 1), order("3", 1)})}));
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"3"}}));
}

TEST_F(JournalTest, EndsWithSuccessWhenEverySenderIsGone) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1)})}, /*send_stop=*/false));
    EXPECT_EQ(query("SELECT COUNT(*) FROM orders"), (std::vector<Row>{{"1"}}));
}

TEST_F(JournalTest, SetUpFailuresEndTheJournalWithTheirText) {
    // Makes the parents and then puts a plain file where the last folder belongs, so creating that
    // folder must fail.
    fs::create_directories(dir_ / "home" / ".local" / "share");
    std::ofstream(dir_ / "home" / ".local" / "share" / "kestrel") << "a file, not a directory";
    auto result = journal({});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create DB directory: ")) << result.error();

    // Clears the first obstacle so that the second run gets past the folder step and fails at
    // opening the database.
    fs::remove(dir_ / "home" / ".local" / "share" / "kestrel");
    fs::create_directories(db_path_);  // the database path itself is a directory
    result = journal({});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to open orders DB: ")) << result.error();
}

// The stop takes effect behind the batches already queued, so all 50 rows are expected even if the
// thread has barely begun when it is asked to stop.
TEST_F(JournalTest, LoggerThreadWritesEveryBatchSentBeforeStop) {
    auto logger = OrderLogger::start(db_path_);
    ASSERT_TRUE(logger);
    EXPECT_TRUE(logger->running());
    for (int i = 0; i < 50; ++i) logger->log("A", {order(std::to_string(i), 1)});
    logger->log("A", {});  // nothing to journal
    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_FALSE(logger->running());
    logger->log("A", {order("late", 1)});  // after stop: dropped quietly
    // A count of 50 also proves that neither the empty batch nor the late order left a row.
    EXPECT_EQ(query("SELECT COUNT(*), MIN(account_id) FROM orders"), (std::vector<Row>{{"50", "A"}}));
}

// Two journals write to one file at the same time. SQLite admits one writer at once, so each must
// wait for the other's lock instead of dropping its row.
TEST_F(JournalTest, OldAndNewJournalShareTheFileWithoutLosingRows) {
    auto older = OrderLogger::start(db_path_);
    auto newer = OrderLogger::start(db_path_);
    ASSERT_TRUE(older && newer);
    for (int i = 0; i < 30; ++i) {
        // The o and n prefixes keep the keys apart. With equal ids and versions the two journals
        // would replace each other's rows, and the total of 60 would not be reached.
        older->log("OLD", {order("o" + std::to_string(i), 1)});
        newer->log("NEW", {order("n" + std::to_string(i), 1)});
    }
    ASSERT_TRUE(older->stop_and_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(newer->stop_and_wait(std::chrono::seconds(30)));
    EXPECT_EQ(query("SELECT account_id, COUNT(*) FROM orders GROUP BY account_id ORDER BY account_id"),
              (std::vector<Row>{{"NEW", "30"}, {"OLD", "30"}}));
}

// A default-constructed logger has no journal behind it: logging and stopping are harmless,
// waiting succeeds at once, and no file appears.
TEST_F(JournalTest, IdleLoggerDoesNothing) {
    OrderLogger idle;
    idle.log("A", {order("1", 1)});
    idle.stop();
    EXPECT_TRUE(idle.stop_and_wait(std::chrono::milliseconds(1)));
    EXPECT_FALSE(fs::exists(db_path_));
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file type bits, leaving the permission bits with setuid, setgid and sticky. If
    // stat failed, the zeroed struct yields 0, which matches none of the expected modes.
    return st.st_mode & 07777;
}

TEST_F(JournalTest, FoldersAndFilesItMakesArePrivateToTheUser) {
    fs::create_directories(dir_ / "home");
    ::chmod((dir_ / "home").c_str(), 0755);
    // The mask is set to a known value because it would otherwise come from the environment. With
    // 022 a plain 0777 or 0666 creation gives 0755 or 0644, so the private modes expected below
    // must be the journal's own doing.
    const mode_t old_mask = ::umask(022);
    auto logger = OrderLogger::start(db_path_);
    ASSERT_TRUE(logger);
    logger->log("A", {order("1", 1)});
    // Waits up to about five seconds for the row. The umask belongs to the whole process, so it
    // may be restored only when the journal thread has made its files.
    for (int i = 0; i < 500 && rows_written() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::umask(old_mask);
    EXPECT_EQ(rows_written(), 1);
    // While the journal is open: its write-ahead log and shared memory too.
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(db_path_.string() + suffix), 0600u) << suffix;
    // SQLite normally deletes the -wal and -shm files when the last connection closes, so their
    // modes had to be read before this stop.
    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_EQ(mode_of(dir_ / "home"), 0755u) << "a folder that already existed keeps its mode";
    for (const auto& made : {dir_ / "home" / ".local", dir_ / "home" / ".local" / "share", db_path_.parent_path()})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    EXPECT_EQ(mode_of(db_path_), 0600u);
}

// ---- failures the trader must hear of --------------------------------------------

// Waits for the logger to report `error` (a clean write when absent); the
// journal thread gets there in its own time.
::testing::AssertionResult reports(const OrderLogger& logger, std::optional<std::string> error) {
    // The logger's outcome has three states: nothing yet (nullopt), a clean write (an outcome
    // without error) and a failure with its text. An empty optional equals no outcome, so waiting
    // for a clean write is not satisfied by a logger that has done nothing.
    const JournalOutcome wanted{std::move(error)};
    std::optional<JournalOutcome> got;
    // Allows 6000 polls of 10 ms, about a minute. Polling sees the current outcome and can miss
    // one that is quickly overwritten, so callers wait for one result before they cause the next.
    for (int i = 0; i < 6000; ++i) {
        got = logger.outcome();
        if (got == wanted) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "the logger reports "
                                         << (!got ? "nothing" : got->error ? *got->error : "a clean write");
}

// Another connection holding the write lock, as a second program would.
class WriteLock {
public:
    // Has no busy timeout of its own, so BEGIN EXCLUSIVE fails at once if a write is under way.
    // The tests therefore wait for a clean write first, which also ensures that the database
    // exists.
    explicit WriteLock(const fs::path& db) {
        EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }
    // Frees the lock even when a failed ASSERT leaves the test early.
    ~WriteLock() { release(); }
    // May be called more than once: db_ is cleared after closing, so the destructor does nothing
    // after an explicit release.
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// Root writes through a file's mode bits. Without CAP_DAC_OVERRIDE on this
// thread, and on the threads it starts meanwhile, 0444 means read-only.
class WithoutDacOverride {
public:
    WithoutDacOverride() {
        ::syscall(SYS_capget, &header_, saved_);
        // A copy is changed and saved_ stays intact for the destructor. Version 3 of the
        // capability interface uses two 32-bit sets, hence the two elements.
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Clears the effective bit but not the permitted one; a thread may raise a capability
        // again only while it is still permitted.
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        ::syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }

private:
    // The pid of 0 addresses the calling thread, so construct and destroy the object on the same
    // thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

TEST_F(JournalTest, ReadOnlyFileFailsEachRowWithSqlitesMessageAndKeepsItsRows) {
    ASSERT_TRUE(journal({batch("A", {order("1", 1), order("2", 1)})}));
    const std::string db = db_path_.string();
    // The results are ignored because the side files may be gone after the journal closed the
    // database.
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) ::chmod(f.c_str(), 0444);
    std::expected<OrderLogger, std::string> logger;
    {
        // A new thread inherits the capabilities of its creator. The journal thread started in
        // this block keeps the reduced set, while the test thread gets its own back when the block
        // ends.
        WithoutDacOverride reader;
        logger = OrderLogger::start(db_path_);
    }
    ASSERT_TRUE(logger);
    logger->log("A", {order("3", 1), order("4", 1)});
    // Starting succeeded; the refusal shows up when rows are written, through the outcome.
    EXPECT_TRUE(reports(*logger, "attempt to write a readonly database"));
    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) ::chmod(f.c_str(), 0600);
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"2"}}));
}

TEST_F(JournalTest, LockedPastTheBusyTimeoutFailsTheRowUntilALaterWriteSucceeds) {
    // A short timeout makes the lock failure arrive after about 100 ms.
    auto logger = OrderLogger::start(db_path_, {.busy_timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->outcome(), std::nullopt) << "nothing written or failed yet";
    logger->log("A", {order("before", 1)});
    // Waits until the journal is set up and idle, so that taking the lock next does not collide
    // with its write.
    ASSERT_TRUE(reports(*logger, std::nullopt));

    WriteLock other(db_path_);
    logger->log("A", {order("while locked", 1)});
    EXPECT_TRUE(reports(*logger, "database is locked"));
    other.release();
    // A later clean write replaces the reported error, but the row that failed is not retried: the
    // final query finds \"before\" and \"after\" alone.
    logger->log("A", {order("after", 1)});
    EXPECT_TRUE(reports(*logger, std::nullopt));

    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"before"}, {"after"}}));
}

TEST_F(JournalTest, FullDiskKeepsTheRowsThatFit) {
    // The empty journal takes four pages; four more hold a few of these rows.
    auto logger = OrderLogger::start(db_path_, {.max_page_count = 8});
    ASSERT_TRUE(logger);
    std::vector<Order> orders;
    for (int i = 0; i < 40; ++i) {
        orders.push_back(order(fmt::format("r{:02}", i), 1));
        // Large rows reach the limit early: 40 times 1500 characters is 60,000 bytes, while eight
        // pages of SQLite's default 4096 bytes hold 32,768.
        orders.back().instrument = std::string(1500, 'x');
    }
    logger->log("A", orders);
    EXPECT_TRUE(reports(*logger, "database or disk is full"));
    ASSERT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));

    const auto rows = query("SELECT order_id FROM orders ORDER BY id");
    ASSERT_GT(rows.size(), 0u);
    ASSERT_LT(rows.size(), orders.size());
    // The surviving rows must be the first ones sent, in order and without gaps, so row i is
    // compared with order i.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], orders[i].order_id) << "row " << i;
    EXPECT_EQ(query("PRAGMA integrity_check"), (std::vector<Row>{{"ok"}}));
}

TEST_F(JournalTest, SetUpFailureIsTheLoggersOutcome) {
    fs::create_directories(db_path_);  // the database path itself is a directory
    auto logger = OrderLogger::start(db_path_);
    // Start succeeds even with an unusable path, because the database is opened later on the
    // journal thread; callers learn of the failure from the outcome.
    ASSERT_TRUE(logger);
    EXPECT_TRUE(reports(*logger, "Failed to open orders DB: unable to open database file"));
}

TEST_F(JournalTest, StopThatTimesOutSaysSoAndTheQueueIsStillWritten) {
    auto logger = OrderLogger::start(db_path_);
    ASSERT_TRUE(logger);
    logger->log("A", {order("1", 1)});
    ASSERT_TRUE(reports(*logger, std::nullopt));
    WriteLock other(db_path_);
    logger->log("A", {order("2", 1)});
    // The row waits for the lock for up to the five-second busy time-out.
    EXPECT_FALSE(logger->stop_and_wait(std::chrono::milliseconds(10)));
    // Released within the busy timeout, so the waiting insert goes through. The second
    // stop_and_wait then waits for the same stop to finish, which shows that a timed-out wait can
    // be repeated.
    other.release();
    EXPECT_TRUE(logger->stop_and_wait(std::chrono::seconds(20)));
    EXPECT_EQ(logger->outcome(), JournalOutcome{});
    EXPECT_EQ(query("SELECT order_id FROM orders ORDER BY id"), (std::vector<Row>{{"1"}, {"2"}}));
}

// The writer that JournalCrash kills: a test of its own, run only in the
// child process the crash test starts, so the journal runs in a fresh process.
Order burst_order(int n, int version) {
    // Uses nothing but n and version, with no clock or random value, so the parent can rebuild
    // what the child sent. For n = 61 and version = 2 it gives B61, FILLED, SYM61, BUY, quantity
    // 62, limit price 15.25 + 2 = 17.25 and a time of 10:01:01.
    Order o = order(fmt::format("B{}", n), version, version % 2 ? "WORKING" : "FILLED");
    o.account = "DU1";
    o.instrument = fmt::format("SYM{}", n % 97);
    o.side = n % 2 ? "BUY" : "SELL";
    o.order_type = "LIMIT";
    o.quantity = n + 1;
    o.limit_price = n * 0.25 + version;
    o.issue_time = fmt::format("2026-12-14T10:{:02}:{:02}.000Z", n / 60 % 60, n % 60);
    return o;
}
// Size of one batch in the child and the unit of the parent's kill threshold, so both change
// together.
constexpr int kBurstOrders = 200;

TEST(JournalCrash, WriterChild) {
    const char* path = std::getenv("KESTREL_JOURNAL_CRASH_DB");
    // In an ordinary run the variable is unset and the test is skipped; otherwise its endless loop
    // would hang the suite.
    if (!path) {
        GTEST_SKIP() << "run by JournalTest.SigkillMidBurstLeavesAWholeJournal";
    }
    auto logger = OrderLogger::start(path);
    ASSERT_TRUE(logger);
    // Each round sends the same ids with the next version, so the keys are new and the table grows
    // by rows instead of replacing them. The loop has no exit and relies on the parent's SIGKILL.
    for (int version = 1;; ++version) {
        std::vector<Order> orders;
        for (int n = 0; n < kBurstOrders; ++n) orders.push_back(burst_order(n, version));
        logger->log("DU1", orders);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(JournalTest, SigkillMidBurstLeavesAWholeJournal) {
    fs::create_directories(db_path_.parent_path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child replaces itself with this same binary straight away, leaving behind the state
    // copied by fork. If exec fails, _exit ends it without running the parent's exit handlers or
    // further tests.
    if (child == 0) {
        ::setenv("KESTREL_JOURNAL_CRASH_DB", db_path_.c_str(), 1);
        ::execl("/proc/self/exe", "order_log_test", "--gtest_filter=JournalCrash.WriterChild", nullptr);
        ::_exit(127);
    }
    // Kill it once a few bursts are in, in the middle of writing the next.
    int written = 0;
    // The threshold is 3 * 200 + 17 = 617 rows, just past three whole bursts, with about six
    // seconds of sleep at most so a stuck child cannot block the test.
    for (int i = 0; i < 600 && written < 3 * kBurstOrders + 17; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        written = rows_written();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaps the child before the file is examined, so no writer is left when the checks begin.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own";
    ASSERT_GE(written, 3 * kBurstOrders) << "the writer never got going";

    // This is the first open after the kill, when SQLite recovers from the write-ahead log and
    // leaves out a transaction that never committed.
    EXPECT_EQ(query("PRAGMA integrity_check"), (std::vector<Row>{{"ok"}}));
    // Every row is exactly the state that was sent, down to its raw JSON.
    auto rows = query("SELECT order_id, version, account_id, instrument, side, order_type, status, quantity, "
                      "limit_price, issue_time, raw_json FROM orders");
    // Rows counted before the kill were committed and must still be there; more may have followed
    // between the last count and the signal.
    ASSERT_GE(rows.size(), static_cast<std::size_t>(written));
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 11u);
        ASSERT_TRUE(row[0] && row[1] && row[0]->starts_with("B")) << "row without its key";
        // Rebuilds the order from the key alone: \"B61\" with version \"2\" leads back to
        // burst_order(61, 2).
        const Order o = burst_order(std::stoi(row[0]->substr(1)), std::stoi(*row[1]));
        // Lists the values in the order of the SELECT. Quantities are whole numbers stored as
        // reals, so one decimal matches SQLite's text, such as \"62.0\"; the nullopt at index 8
        // only holds the limit price's place.
        const Row expected{o.order_id, std::to_string(*o.version), "DU1", o.instrument, o.side,
                           o.order_type, o.status, fmt::format("{:.1f}", *o.quantity),
                           std::nullopt, o.issue_time, order_to_json_text(o)};
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i == 8) continue;  // checked as a number below
            EXPECT_EQ(row[i], expected[i]) << "column " << i << " of " << *row[0] << " v" << *row[1];
        }
        ASSERT_TRUE(row[8]);
        // Compared as a number because the count of decimals varies with n: 17.25, 17.5 and 17.0
        // are all possible texts.
        EXPECT_DOUBLE_EQ(std::stod(*row[8]), *o.limit_price);
    }
}

TEST(JournalPath, UnderHomeOrTheWorkingDirectory) {
    const char* saved = std::getenv("HOME");
    // Copied before HOME is changed, since setenv and unsetenv may invalidate the pointer from
    // getenv. Afterwards saved serves only to tell whether HOME was set.
    std::string saved_home = saved ? saved : "";
    struct Case {
        std::optional<std::string> home;
        fs::path expected;
    };
    // Covers a usable home, an unset one and one holding the byte 0xff, which cannot occur in
    // valid UTF-8; the last two fall back to a path relative to the working directory.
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
