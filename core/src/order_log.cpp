#include "order_log.h"

#include "debug_log.h"
#include "model_json.h"
#include "utf8.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

namespace kestrel {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "stop_price REAL, "
    "reject_reason TEXT, "
    "UNIQUE(order_id, version))";

// Columns that journals written by earlier versions lack; the table is
// otherwise the same, so they are added in place.
struct AddedColumn {
    const char* name;
    const char* add;
};
constexpr AddedColumn kAddedColumns[] = {
    {"stop_price", "ALTER TABLE orders ADD COLUMN stop_price REAL"},
    {"reject_reason", "ALTER TABLE orders ADD COLUMN reject_reason TEXT"},
};

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
    "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json, stop_price, reject_reason) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

constexpr const char* kAmend =
    "UPDATE orders SET raw_json = ?1 WHERE id = (SELECT MAX(id) FROM orders WHERE order_id IS ?2 AND account_id IS ?3)";

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Named apart from std::bind, which argument-dependent lookup would otherwise
// prefer for temporaries.
void bind_param(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_param(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) {
        bind_param(s, i, std::string_view(*v));
    } else {
        sqlite3_bind_null(s, i);
    }
}
void bind_param(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) {
        sqlite3_bind_double(s, i, *v);
    } else {
        sqlite3_bind_null(s, i);
    }
}
void bind_param(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    if (v) {
        sqlite3_bind_int64(s, i, *v);
    } else {
        sqlite3_bind_null(s, i);
    }
}
void bind_param(sqlite3_stmt* s, int i, const std::optional<bool>& v) {
    if (v) {
        sqlite3_bind_int(s, i, *v ? 1 : 0);
    } else {
        sqlite3_bind_null(s, i);
    }
}

// One row; a failing row is skipped so the rest of the batch still lands.
// Gives SQLite's message when the row was not written.
std::optional<std::string> write_row(sqlite3_stmt* s, const std::string& account_id, const Order& o) {
    std::string raw_json = order_to_json_text(o);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    bind_param(s, 1, std::string_view(account_id));
    bind_param(s, 2, o.order_id);
    bind_param(s, 3, o.order_chain_id);
    bind_param(s, 4, o.version);
    bind_param(s, 5, o.instrument);
    bind_param(s, 6, o.side);
    bind_param(s, 7, o.order_type);
    bind_param(s, 8, o.status);
    bind_param(s, 9, o.final_status);
    bind_param(s, 10, o.quantity);
    bind_param(s, 11, o.limit_price);
    bind_param(s, 12, o.average_price);
    bind_param(s, 13, o.filled_quantity);
    bind_param(s, 14, o.tif);
    bind_param(s, 15, o.issue_time);
    bind_param(s, 16, o.transaction_time);
    bind_param(s, 17, std::string_view(raw_json));
    bind_param(s, 18, o.stop_price);
    bind_param(s, 19, o.reject_reason);
    std::optional<std::string> error;
    if (sqlite3_step(s) != SQLITE_DONE) error = sqlite3_errmsg(sqlite3_db_handle(s));
    sqlite3_reset(s);
    return error;
}

// Passes on each change between failing and writing, not every row's
// outcome: a full disk fails every row, and the cell's lock stays off the
// path of a healthy write.
class OutcomeReporter {
public:
    explicit OutcomeReporter(JournalHealth* health) : health_(health) {}

    void operator()(std::optional<std::string> error) {
        JournalOutcome outcome{std::move(error)};
        if (last_ == outcome) return;
        if (outcome.error) {
            DebugLog::write("order journal write failed: {}\n", *outcome.error);
        } else if (last_) {
            DebugLog::write("order journal writing again\n");
        }
        last_ = outcome;
        if (health_) health_->set(std::move(outcome));
    }

private:
    JournalHealth* health_;
    std::optional<JournalOutcome> last_;
};

std::unexpected<std::string> fail(std::string_view what, std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", what, why));
}

}  // namespace

std::filesystem::path default_journal_path() {
    const char* home = std::getenv("HOME");
    std::filesystem::path base = (home && is_valid_utf8(home)) ? std::filesystem::path(home) : ".";
    return base / ".local" / "share" / "kestrel" / "orders.db";
}

namespace {

// Runs set-up SQL, trying again while another connection holds the file.
// Two journals opening one new file at once meet here: SQLite answers a
// write that would start from a stale snapshot with "busy" at once, without
// waiting, so the busy time-out alone does not cover it.
int exec_setup(sqlite3* db, const char* sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return rc;
        if (std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool has_column(sqlite3* db, std::string_view column) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('orders')", -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    Stmt s(raw);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        if (name && column == name) return true;
    }
    return false;
}

// Trading history is personal: folders the journal makes are the user's
// alone (0700). Folders that already exist are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_directories(dir.parent_path())) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};  // made meanwhile
    return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
}

// SQLite creates a new file as 0644 and gives its -wal and -shm files the
// database file's mode; creating it first as 0600 keeps all three private.
// A file already there is SQLite's to open, so a read-only one fails with
// SQLite's own message.
std::error_code create_private_file(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? std::error_code{} : std::error_code{errno, std::generic_category()};
    ::close(fd);
    return {};
}

// Steps 1 to 4 of a start: the folders, the file, WAL mode and the table.
std::expected<Db, std::string> open_journal(const std::filesystem::path& path, const JournalOptions& options) {
    if (path.has_parent_path()) {
        if (auto ec = create_private_directories(path.parent_path()))
            return fail("Failed to create DB directory", ec.message());
    }

    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos)
        return fail("Failed to open orders DB", "path contains a NUL byte");
    if (!is_valid_utf8(name)) return fail("Failed to open orders DB", "path is not valid UTF-8");
    if (auto ec = create_private_file(name)) return fail("Failed to open orders DB", ec.message());
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        return fail("Failed to open orders DB", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db.get(), static_cast<int>(options.busy_timeout.count()));

    if (exec_setup(db.get(), "PRAGMA journal_mode=WAL;") != SQLITE_OK) {
        return fail("Failed to set WAL mode", sqlite3_errmsg(db.get()));
    }
    // Each row stays its own transaction; in WAL mode NORMAL syncs at
    // checkpoints rather than at every commit (a tenth of the cost per row
    // here, far more on slow disks), so a burst still reaches the disk within
    // the wait at quit. A power cut may lose the last rows, never corrupt the file.
    if (exec_setup(db.get(), "PRAGMA synchronous=NORMAL;") != SQLITE_OK) {
        return fail("Failed to set synchronous mode", sqlite3_errmsg(db.get()));
    }
    if (exec_setup(db.get(), kCreateTable) != SQLITE_OK) {
        return fail("Failed to create orders table", sqlite3_errmsg(db.get()));
    }
    for (const AddedColumn& c : kAddedColumns) {
        if (!has_column(db.get(), c.name) && exec_setup(db.get(), c.add) != SQLITE_OK &&
            !has_column(db.get(), c.name)) {  // another journal may have added it meanwhile
            return fail(fmt::format("Failed to add the {} column", c.name), sqlite3_errmsg(db.get()));
        }
    }
    if (options.max_page_count) {
        const std::string limit = fmt::format("PRAGMA max_page_count={};", *options.max_page_count);
        if (exec_setup(db.get(), limit.c_str()) != SQLITE_OK)
            return fail("Failed to limit the database size", sqlite3_errmsg(db.get()));
    }
    return db;
}

}  // namespace

JournalResult run_journal(const std::filesystem::path& path, Receiver<JournalMessage> messages,
                          const JournalOptions& options, JournalHealth* health) {
    auto opened = open_journal(path, options);
    if (!opened) {
        // The thread ends here; the caller writes the debug-log line.
        if (health) health->set({opened.error()});
        return std::unexpected(std::move(opened.error()));
    }
    Db db = std::move(*opened);
    OutcomeReporter report(health);

    // Prepared on first use and kept for the connection's life; declared after
    // the connection so they are finalised first.
    Stmt insert;
    Stmt amend;
    const auto prepared = [&](Stmt& stmt, const char* sql) {
        if (stmt) return true;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            report(sqlite3_errmsg(db.get()));
            sqlite3_finalize(s);
            return false;
        }
        stmt.reset(s);
        return true;
    };
    while (auto message = messages.recv()) {
        auto* batch = std::get_if<JournalBatch>(&*message);
        if (!batch) break;  // the stop message: everything sent before it is written
        // A batch that cannot be prepared for is dropped; the next one tries again.
        if (!prepared(insert, kInsert) || (batch->amend && !prepared(amend, kAmend))) continue;
        for (const Order& order : batch->orders) {
            if (batch->amend) {
                const std::string raw_json = order_to_json_text(order);
                sqlite3_stmt* s = amend.get();
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                bind_param(s, 1, std::string_view(raw_json));
                bind_param(s, 2, order.order_id);
                bind_param(s, 3, std::string_view(batch->account_id));
                const bool done = sqlite3_step(s) == SQLITE_DONE;
                sqlite3_reset(s);
                if (!done) {
                    report(std::string(sqlite3_errmsg(db.get())));
                    continue;
                }
                if (sqlite3_changes(db.get()) > 0) {
                    report(std::nullopt);
                    continue;
                }
            }
            report(write_row(insert.get(), batch->account_id, order));
        }
    }
    return {};
}

void JournalHealth::set(JournalOutcome outcome) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(outcome);
}

std::optional<JournalOutcome> JournalHealth::get() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path path, JournalOptions options) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    auto done = std::make_shared<std::promise<JournalResult>>();
    OrderLogger logger;
    logger.finished_ = done->get_future().share();
    logger.health_ = std::make_shared<JournalHealth>();
    try {
        std::thread([path = std::move(path), receiver = std::move(receiver), done, options,
                     health = logger.health_]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            JournalResult result;
            try {
                result = run_journal(path, std::move(receiver), options, health.get());
            } catch (const std::exception& e) {
                // The journal must never take the trading program down with it.
                result = std::unexpected(std::string(e.what()));
                health->set({result.error()});
            }
            if (!result) DebugLog::write("order logger failed: {}\n", result.error());
            done->set_value(std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    logger.sender_ = std::move(sender);
    return logger;
}

void OrderLogger::log(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty() || !sender_) return;
    sender_.send(JournalBatch{account_id, orders});
}

void OrderLogger::amend(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty() || !sender_) return;
    sender_.send(JournalBatch{account_id, orders, true});
}

void OrderLogger::stop() {
    if (!sender_) return;
    sender_.send(JournalStop{});
    sender_.reset();
}

bool OrderLogger::stop_and_wait(std::chrono::milliseconds timeout) {
    stop();
    if (!finished_.valid()) return true;
    return finished_.wait_for(timeout) == std::future_status::ready;
}

namespace {

// A "file:" URI of the absolute path: every byte but the unreserved ones and
// '/' is percent-encoded, so a '?', '#' or '%' in a name stays part of it.
std::string file_uri(const std::filesystem::path& path, bool immutable) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string uri = "file:";
    for (const unsigned char c : (ec ? path : absolute).native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return uri;
}

// Column `i` of the current row; absent when it is NULL.
template <typename T>
std::optional<T> column(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
        return sqlite3_column_double(s, i);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return sqlite3_column_int64(s, i);
    } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
}
constexpr auto column_text = column<std::string>;
constexpr auto column_real = column<double>;
constexpr auto column_int = column<std::int64_t>;

// The row's columns by position, as order_from_columns reads them; the
// stop price comes last.
constexpr const char* kSelectRows =
    "SELECT id, logged_at, account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
    "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, transaction_time, "
    "raw_json, ";

// What the columns hold of an order, for rows whose raw_json is empty:
// the journal writes it empty when the order cannot be written as JSON.
Order order_from_columns(sqlite3_stmt* s) {
    Order o;
    o.order_id = column_text(s, 3);
    o.order_chain_id = column_text(s, 4);
    o.version = column_int(s, 5);
    o.instrument = column_text(s, 6);
    o.side = column_text(s, 7);
    o.order_type = column_text(s, 8);
    o.status = column_text(s, 9);
    if (auto final = column_int(s, 10)) o.final_status = *final != 0;
    o.quantity = column_real(s, 11);
    o.limit_price = column_real(s, 12);
    o.average_price = column_real(s, 13);
    o.filled_quantity = column_real(s, 14);
    o.tif = column_text(s, 15);
    o.issue_time = column_text(s, 16);
    o.transaction_time = column_text(s, 17);
    o.stop_price = column_real(s, 19);
    return o;
}

}  // namespace

std::expected<std::vector<JournalRow>, std::string> read_journal(const std::filesystem::path& path,
                                                                 const std::optional<std::string>& logged_since) {
    const auto cannot = [&path](std::string_view why) {
        return std::unexpected(fmt::format("Cannot read the journal {}: {}", path.string(), why));
    };
    // SQLite's own message for a missing file is "unable to open database file".
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) return cannot(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return cannot("not a file");

    // A read-only connection to a WAL database goes through its -wal and -shm
    // files and creates them when they are missing, leaving them behind.
    // They are missing when no program has the journal open: its last
    // connection folded the log into the file, and the file is read as it
    // stands (immutable), which needs neither. A program starting meanwhile
    // writes into a -wal file of its own, not into the database file. With
    // the program running they are there, and the read sees its latest rows.
    std::error_code ec;
    const bool has_wal = std::filesystem::exists(path.native() + "-wal", ec);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file_uri(path, !has_wal).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                   nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return cannot(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db.get(), 5000);

    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'orders'", -1,
                           &check, nullptr) != SQLITE_OK) {
        return cannot(sqlite3_errmsg(db.get()));
    }
    Stmt table(check);
    if (sqlite3_step(table.get()) != SQLITE_ROW) return cannot("it holds no orders table");

    // Journals from before stop orders have no stop_price column.
    const std::string sql = std::string(kSelectRows) + (has_column(db.get(), "stop_price") ? "stop_price" : "NULL") +
                            " FROM orders" + (logged_since ? " WHERE logged_at >= ?1" : "") + " ORDER BY id";
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
        return cannot(sqlite3_errmsg(db.get()));
    }
    Stmt rows_stmt(select);
    if (logged_since) sqlite3_bind_text(select, 1, logged_since->c_str(), -1, SQLITE_TRANSIENT);
    simdjson::dom::parser parser;
    std::vector<JournalRow> rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows_stmt.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = rows_stmt.get();
        JournalRow row;
        row.id = sqlite3_column_int64(s, 0);
        row.logged_at = column_text(s, 1).value_or("");
        row.account_id = column_text(s, 2).value_or("");
        const std::string raw_json = column_text(s, 18).value_or("");
        simdjson::dom::element json;
        std::optional<Order> decoded;
        if (!raw_json.empty() && !parser.parse(raw_json).get(json)) {
            if (auto order = decode_order(json)) decoded = std::move(*order);
        }
        row.order = decoded ? std::move(*decoded) : order_from_columns(s);
        rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return cannot(sqlite3_errmsg(db.get()));
    return rows;
}

}  // namespace kestrel
