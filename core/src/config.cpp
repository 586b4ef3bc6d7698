/*
 * Turns TOML text into a Config and a Config back into TOML text. On loading, the file's bytes
 * pass a UTF-8 check, then the TOML parser, then one reader function per table, which copies typed
 * values out of the parsed document. The readers throw at the first bad key, and parse_config
 * turns that into its error string. Saving goes the other way: the document is built as text in a
 * fixed order, then written to disk. Absent keys keep the defaults of the config structs, and
 * unset optionals are skipped on writing, so they stay unset on the next load.
 */
#include "config.h"

#include "utf8.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace kestrel {

namespace {

// Thrown only inside parse_config and turned into its error value there.
struct SchemaError {
    // The full text for the user, key path included; parse_config hands it on unchanged and
    // load_config puts the file name before it.
    std::string message;
};

// Strings and numbers show their value, tables and arrays only their kind. What is left after
// these checks is a TOML date, time or date-time, and all three are called "datetime".
std::string describe(const toml::node& n) {
    if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_table()) return "table";
    if (n.is_array()) return "array";
    return "datetime";
}

// "broker" and "base_url" give "broker.base_url"; an empty table name, as used for the top level,
// gives the bare key.
std::string join_key(std::string_view table, std::string_view key) {
    return table.empty() ? std::string(key) : fmt::format("{}.{}", table, key);
}

// Being noreturn lets the typed getters end with this call and no return value after it.
[[noreturn]] void invalid_type(const toml::node& n, std::string_view expected, std::string_view key) {
    throw SchemaError{fmt::format("invalid type: {}, expected {} for key `{}`", describe(n), expected, key)};
}

// Reads the keys of one TOML table; `where` names it in messages.
class TableReader {
public:
    // Only a reference to the table is kept, so the parsed document must outlive the reader; the
    // name is an owned copy.
    TableReader(const toml::table& t, std::string where) : t_(t), where_(std::move(where)) {}

    // Null when the key is absent; otherwise the node still belongs to the document.
    const toml::node* find(std::string_view key) const { return t_.get(key); }

    [[noreturn]] void missing(std::string_view key) const {
        if (where_.empty()) throw SchemaError{fmt::format("missing field `{}`", key)};
        throw SchemaError{fmt::format("missing field `{}` in `{}`", key, where_)};
    }

    // The optional getters share one rule: an absent key gives nullopt, while a key of the wrong
    // type throws, so a mistyped setting is never taken for a missing one.
    std::optional<std::string> opt_string(std::string_view key) const {
        const toml::node* n = find(key);
        if (!n) return std::nullopt;
        if (auto s = n->as_string()) return s->get();
        invalid_type(*n, "a string", join_key(where_, key));
    }

    // Only absence counts as missing; an empty string is accepted.
    std::string string(std::string_view key) const {
        auto v = opt_string(key);
        if (!v) missing(key);
        return *v;
    }

    std::optional<bool> opt_bool(std::string_view key) const {
        const toml::node* n = find(key);
        if (!n) return std::nullopt;
        if (auto b = n->as_boolean()) return b->get();
        invalid_type(*n, "a boolean", join_key(where_, key));
    }

    // `expected` serves the error message alone. Any 64-bit integer comes back, so the caller must
    // check the range before narrowing it.
    std::optional<std::int64_t> opt_integer(std::string_view key, std::string_view expected) const {
        const toml::node* n = find(key);
        if (!n) return std::nullopt;
        if (auto i = n->as_integer()) return i->get();
        invalid_type(*n, expected, join_key(where_, key));
    }

    // Integers are accepted where a float is expected, as the file's authors write "quantity = 1".
    std::optional<double> opt_float(std::string_view key) const {
        const toml::node* n = find(key);
        if (!n) return std::nullopt;
        if (auto f = n->as_floating_point()) return f->get();
        if (auto i = n->as_integer()) return static_cast<double>(i->get());
        invalid_type(*n, "f64", join_key(where_, key));
    }

    // Null when the table is absent; otherwise a pointer into the document, valid as long as that
    // is.
    const toml::table* opt_table(std::string_view key) const {
        const toml::node* n = find(key);
        if (!n) return nullptr;
        if (auto t = n->as_table()) return t;
        invalid_type(*n, fmt::format("struct {}", key), join_key(where_, key));
    }

    const std::string& where() const { return where_; }

private:
    const toml::table& t_;
    std::string where_;
};

// For a value of the right type but outside its range, where invalid_type covers the wrong type.
[[noreturn]] void invalid_value(std::int64_t v, std::string_view expected, std::string_view key) {
    throw SchemaError{fmt::format("invalid value: integer `{}`, expected {} for key `{}`", v, expected, key)};
}

BrokerConfig read_broker(const toml::table& t) {
    TableReader r(t, "broker");
    BrokerConfig b;
    // Without the key the struct's default, Dxtrade, stands. The match is exact, so "IBKR" is
    // refused as an unknown variant.
    if (auto type = r.opt_string("broker_type")) {
        if (*type == "dxtrade") {
            b.broker_type = BrokerType::Dxtrade;
        } else if (*type == "ibkr") {
            b.broker_type = BrokerType::Ibkr;
        } else {
            throw SchemaError{fmt::format(
                "unknown variant `{}`, expected `dxtrade` or `ibkr` for key `broker.broker_type`", *type)};
        }
    }
    // The one key this table must have, whichever broker type is chosen.
    b.base_url = r.string("base_url");
    b.gateway_address = r.opt_string("gateway_address");
    if (auto id = r.opt_integer("client_id", "i32")) {
        // Checked before the cast, which would wrap: 2147483648 would turn into -2147483648.
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) {
            invalid_value(*id, "i32", "broker.client_id");
        }
        b.client_id = static_cast<std::int32_t>(*id);
    }
    if (auto lines = r.opt_integer("market_data_lines", "u32")) {
        // Zero is refused as well as negatives. The upper check keeps 4294967296 from being cast
        // to 0.
        if (*lines < 1 || *lines > std::numeric_limits<std::uint32_t>::max()) {
            invalid_value(*lines, "a number of lines from 1", "broker.market_data_lines");
        }
        b.market_data_lines = static_cast<std::uint32_t>(*lines);
    }
    b.username = r.opt_string("username");
    b.password = r.opt_string("password");
    return b;
}

AccountConfig read_account(const toml::table& t) {
    TableReader r(t, "account");
    AccountConfig a;
    a.id = r.opt_string("id");
    // Live trading has to be switched on in so many words: an absent key reads as false.
    a.allow_live = r.opt_bool("allow_live").value_or(false);
    return a;
}

TuiConfig read_tui(const toml::table& t) {
    TableReader r(t, "tui");
    TuiConfig c;
    if (auto ms = r.opt_integer("refresh_ms", "u64")) {
        // A cast of -1 would give 18446744073709551615. No upper check is needed, as every
        // non-negative 64-bit signed value fits.
        if (*ms < 0) invalid_value(*ms, "u64", "tui.refresh_ms");
        c.refresh_ms = static_cast<std::uint64_t>(*ms);
    }
    c.debug_log = r.opt_string("debug_log");
    // Kept optional instead of resolved here, so that saving can tell "not set" from an explicit
    // true; reconnects() supplies the default.
    c.auto_reconnect = r.opt_bool("auto_reconnect");
    c.time_zone = r.opt_string("time_zone");
    return c;
}

PrecautionsConfig read_precautions(const toml::table& t) {
    TableReader r(t, "precautions");
    PrecautionsConfig p;
    p.max_order_quantity = r.opt_float("max_order_quantity");
    p.max_order_value = r.opt_float("max_order_value");
    p.confirm_live = r.opt_bool("confirm_live");
    p.allow_reversal = r.opt_bool("allow_reversal");
    return p;
}

WatchlistConfig read_watchlist(const toml::table& t) {
    TableReader r(t, "watchlist");
    WatchlistConfig w;
    const toml::node* n = r.find("symbols");
    if (!n) return w;
    const toml::array* arr = n->as_array();
    if (!arr) invalid_type(*n, "a sequence", "watchlist.symbols");
    // Exactly kMaxSymbols entries still pass; one more fails the whole load instead of being cut
    // off.
    if (arr->size() > WatchlistConfig::kMaxSymbols) {
        throw SchemaError{fmt::format("invalid length {}, expected at most {} symbols for key `watchlist.symbols`",
                                      arr->size(), WatchlistConfig::kMaxSymbols)};
    }
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const toml::node& entry = *arr->get(i);
        auto s = entry.as_string();
        // The index in the message counts from 0, so a bad second entry is reported as
        // `watchlist.symbols[1]`.
        if (!s) invalid_type(entry, "a string", fmt::format("watchlist.symbols[{}]", i));
        w.symbols.push_back(s->get());
    }
    return w;
}

// Takes the node itself, not a table, because hotkeys is an array of tables, written as repeated
// [[hotkeys]] sections.
std::vector<HotkeyBinding> read_hotkeys(const toml::node& n) {
    const toml::array* arr = n.as_array();
    if (!arr) invalid_type(n, "a sequence", "hotkeys");
    std::vector<HotkeyBinding> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const toml::node& entry = *arr->get(i);
        // Names the entry in every message about it, for example "missing field `key` in
        // `hotkeys[0]`".
        const std::string where = fmt::format("hotkeys[{}]", i);
        const toml::table* t = entry.as_table();
        if (!t) invalid_type(entry, "struct HotkeyBinding", where);
        TableReader r(*t, where);
        HotkeyBinding h;
        // Both must be present strings; their content is not examined here, so an unknown action
        // name gets through to the user of the Config.
        h.key = r.string("key");
        h.action = r.string("action");
        h.quantity = r.opt_float("quantity");
        h.price_offset = r.opt_float("price_offset");
        out.push_back(std::move(h));
    }
    return out;
}

// Shortest round-trip form that still reads back as a float (1.0, 0.05).
std::string toml_float(double v) {
    std::string s = fmt::format("{}", v);
    // 1.0 formats as "1", which TOML would read as an integer, so it becomes "1.0". "0.05" and
    // "1e+20" already read as floats, and inf and nan are TOML words that a suffix would spoil.
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// One "key = value" line with the TOML library doing the quoting and escaping.
template <typename T>
std::string toml_line(std::string_view key, T&& value) {
    // A table with this single entry makes the formatter print just the one assignment, without a
    // header or a final newline.
    toml::table t;
    t.insert(key, std::forward<T>(value));
    std::ostringstream os;
    // This flag replaces the formatter's default set: non-ASCII text stays readable, while literal
    // and multi-line strings are off, so backslashes and line breaks come out escaped.
    os << toml::toml_formatter{t, toml::format_flags::allow_unicode_strings};
    return os.str() + "\n";
}

std::string float_line(std::string_view key, double v) {
    // The key still goes through the library for quoting.
    std::string line = toml_line(key, true);
    // For "quantity" the library gives "quantity = true" and a newline. Cutting those last five
    // characters leaves "quantity = ", and 1.0 then makes it "quantity = 1.0".
    return line.substr(0, line.size() - std::strlen("true\n")) + toml_float(v) + "\n";
}

}  // namespace

// These spellings must match the ones read_broker accepts, or a saved file would not load again.
const char* broker_type_name(BrokerType t) { return t == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

// Initialises Config::hotkeys, so these apply when a file has no hotkeys key. A list in the file
// replaces them all; the two are not merged.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Only builds the path; whether the file or its folder exists is left to load_config and
// save_config.
std::expected<std::filesystem::path, BrokerError> config_path() {
    const char* appdata = std::getenv("APPDATA");
    if (!appdata) return std::unexpected(BrokerError::config("Cannot determine APPDATA directory"));
    return std::filesystem::path(appdata) / "kestrel" / "config.toml";
}

// Runs in two stages, syntax and then schema. Keys that no reader asks for are ignored, and as
// Config has no place for them, or for the file's comments, a later save does not write them.
std::expected<Config, std::string> parse_config(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Only syntax errors carry a line and column; schema errors name the key instead.
        return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                           e.source().begin.column));
    }
    try {
        // The empty name makes messages show top-level keys without a prefix.
        TableReader top(doc, "");
        Config c;
        // The only table a file must have; the others leave their part of the Config at its
        // defaults.
        const toml::table* broker = top.opt_table("broker");
        if (!broker) top.missing("broker");
        c.broker = read_broker(*broker);
        if (auto* t = top.opt_table("account")) c.account = read_account(*t);
        if (auto* t = top.opt_table("tui")) c.tui = read_tui(*t);
        if (auto* t = top.opt_table("precautions")) c.precautions = read_precautions(*t);
        if (auto* t = top.opt_table("watchlist")) c.watchlist = read_watchlist(*t);
        if (auto* n = top.find("hotkeys")) c.hotkeys = read_hotkeys(*n);
        c.theme = top.opt_string("theme");
        return c;
    } catch (const SchemaError& e) {
        return std::unexpected(e.message);
    }
}

std::expected<Config, BrokerError> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    struct stat st {};
    // Tested ahead of opening so that a missing file gets advice on how to create one instead of a
    // bare system error.
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(BrokerError::config(
            fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
    }
    std::string text;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return std::unexpected(BrokerError::config(fmt::format("Failed to read {}: {}", shown, os_error_text(errno))));
        char buf[8192];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        // fread returns 0 both at the end and on failure, and ferror tells them apart. errno is
        // saved here because fclose may change it.
        const int err = std::ferror(f) ? errno : 0;
        std::fclose(f);
        if (err) return std::unexpected(BrokerError::config(fmt::format("Failed to read {}: {}", shown, os_error_text(err))));
    }
    // Done before parsing so that a wrong encoding is reported as such and not as a syntax error
    // somewhere in the text.
    if (!is_valid_utf8(text)) {
        return std::unexpected(
            BrokerError::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
    }
    auto parsed = parse_config(text);
    if (!parsed) return std::unexpected(BrokerError::config(fmt::format("Failed to parse {}: {}", shown, parsed.error())));
    return std::move(*parsed);
}

// Requires refresh_ms to fit a signed 64-bit integer, which save_config checks first; a larger
// value would be written as a negative number.
std::string serialize_config(const Config& c) {
    std::string out;
    // Has to come before the first table header: in TOML a key after [broker] would belong to that
    // table.
    if (c.theme) out += toml_line("theme", *c.theme) + "\n";

    out += "[broker]\n";
    out += toml_line("broker_type", broker_type_name(c.broker.broker_type));
    out += toml_line("base_url", c.broker.base_url);
    if (c.broker.gateway_address) out += toml_line("gateway_address", *c.broker.gateway_address);
    // Widened because the TOML library stores integers as signed 64-bit values.
    if (c.broker.client_id) out += toml_line("client_id", static_cast<std::int64_t>(*c.broker.client_id));
    if (c.broker.market_data_lines) {
        out += toml_line("market_data_lines", static_cast<std::int64_t>(*c.broker.market_data_lines));
    }

    out += "\n[account]\n";
    if (c.account.id) out += toml_line("id", *c.account.id);
    out += toml_line("allow_live", c.account.allow_live);

    out += "\n[tui]\n";
    out += toml_line("refresh_ms", static_cast<std::int64_t>(c.tui.refresh_ms));
    if (c.tui.debug_log) out += toml_line("debug_log", *c.tui.debug_log);
    // Only when set, so files without it read and write as before.
    if (c.tui.auto_reconnect) out += toml_line("auto_reconnect", *c.tui.auto_reconnect);
    if (c.tui.time_zone) out += toml_line("time_zone", *c.tui.time_zone);

    // Only when set, so files without it read and write as before.
    if (const PrecautionsConfig& p = c.precautions; p.any()) {
        out += "\n[precautions]\n";
        // Goes through float_line so that a limit of 5 is written as 5.0 and keeps its float type.
        if (p.max_order_quantity) out += float_line("max_order_quantity", *p.max_order_quantity);
        if (p.max_order_value) out += float_line("max_order_value", *p.max_order_value);
        if (p.confirm_live) out += toml_line("confirm_live", *p.confirm_live);
        if (p.allow_reversal) out += toml_line("allow_reversal", *p.allow_reversal);
    }

    // Only when set, so files without it read and write as before.
    if (!c.watchlist.symbols.empty()) {
        toml::array symbols;
        for (const std::string& s : c.watchlist.symbols) symbols.push_back(s);
        out += "\n[watchlist]\n" + toml_line("symbols", std::move(symbols));
    }

    for (const HotkeyBinding& h : c.hotkeys) {
        // Each such header appends one element to the array, so the bindings load in the order
        // they are written.
        out += "\n[[hotkeys]]\n";
        out += toml_line("key", h.key);
        out += toml_line("action", h.action);
        if (h.quantity) out += float_line("quantity", *h.quantity);
        if (h.price_offset) out += float_line("price_offset", *h.price_offset);
    }
    return out;
}

std::expected<void, BrokerError> save_config(const Config& config, const std::optional<std::filesystem::path>& path) {
    std::filesystem::path target;
    if (path) {
        target = *path;
    } else {
        auto p = config_path();
        if (!p) return std::unexpected(p.error());
        target = *p;
    }
    // A bare file name such as "config.toml" has no parent, and there is no folder to create. A
    // folder that already exists is not an error.
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) {
            return std::unexpected(BrokerError::config(fmt::format("Failed to create config directory {}: {}",
                                                                   target.parent_path().string(),
                                                                   os_error_text(ec.value()))));
        }
    }
    // refresh_ms beyond the signed range cannot be expressed in TOML.
    if (config.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(BrokerError::config("Failed to serialize config: out-of-range value for u64 type"));
    }
    // Built in full before the file is opened, because opening with "wb" empties it; a refused
    // refresh_ms thus leaves the old file as it was.
    const std::string doc = serialize_config(config);
    std::FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) {
        return std::unexpected(BrokerError::config(fmt::format("Failed to write {}: {}", target.string(), os_error_text(errno))));
    }
    const bool ok = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    // Saved before fclose can overwrite errno.
    const int err = ok ? 0 : errno;
    // Buffered data may reach the disk only in fclose, so its failure counts as a failed write. It
    // stands first in the condition so that the file is closed even after a short write. When only
    // the close fails, err is 0 and EIO is reported in its place.
    if (std::fclose(f) != 0 || !ok) {
        return std::unexpected(
            BrokerError::config(fmt::format("Failed to write {}: {}", target.string(), os_error_text(err ? err : EIO))));
    }
    return {};
}

}  // namespace kestrel
