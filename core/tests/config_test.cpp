/*
 * Checks how TOML text becomes a Config and how a Config goes back to disk. The parse tests feed
 * literal text to parse_config and compare either the resulting fields or a piece of the error
 * text. The ConfigFiles tests go through save_config and load_config with real files in a scratch
 * directory, so they also cover path handling and file errors. The last test alters the
 * process-wide APPDATA variable, which config_path reads, and puts the old value back at its end.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory of its own. GoogleTest builds a new fixture object per test,
// so dir_ is not shared between them.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests of one run apart,
        // so neither deletes the other's files.
        dir_ = fs::temp_directory_path() / fmt::format("kestrel-config-{}-{}", ::getpid(),
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left under the same name; a stale
        // config.toml could otherwise satisfy a later read.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the path is returned. Binary mode keeps the bytes exactly as
        // given, which the invalid UTF-8 case depends on.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened gives an empty string here, not an error, so a caller that
        // looks for absent text should first assert that the save succeeded.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
};

TEST(ConfigParse, MinimalFileTakesEveryDefault) {
    auto c = parse_config("[broker]\nbase_url = \"https://dx.example\"\n");
    // ASSERT rather than EXPECT, because the lines below dereference the result and that is
    // undefined when it holds an error.
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(c->broker.base_url, "https://dx.example");
    EXPECT_FALSE(c->broker.gateway_address);
    EXPECT_FALSE(c->broker.client_id);
    EXPECT_FALSE(c->account.id);
    EXPECT_FALSE(c->account.allow_live);
    EXPECT_EQ(c->tui.refresh_ms, 100u);
    EXPECT_FALSE(c->tui.debug_log);
    EXPECT_FALSE(c->precautions.any());
    // A file without a hotkeys key gets the full default list, which the next test pins down entry
    // by entry.
    EXPECT_EQ(c->hotkeys, default_hotkeys());
    EXPECT_FALSE(c->theme);
}

TEST(ConfigParse, DefaultHotkeysInOrder) {
    const auto h = default_hotkeys();
    ASSERT_EQ(h.size(), 6u);
    // The four values are key, action, quantity and price offset. An empty quantity or offset
    // means that the binding leaves it open, which differs from zero.
    EXPECT_EQ(h[0], (HotkeyBinding{"Shift+!", "limit_buy", 1.0, std::nullopt}));
    EXPECT_EQ(h[1], (HotkeyBinding{"Shift+@", "limit_buy", 2.0, std::nullopt}));
    EXPECT_EQ(h[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
    EXPECT_EQ(h[3], (HotkeyBinding{"Alt+2", "limit_sell", 2.0, 0.05}));
    EXPECT_EQ(h[4], (HotkeyBinding{"Shift+C", "close_half", std::nullopt, std::nullopt}));
    EXPECT_EQ(h[5], (HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}));
}

TEST(ConfigParse, PartialTablesKeepTheirOtherDefaults) {
    // The theme key has to come before the first table header, since TOML assigns every key after
    // a header to that table. The key "unknown" and the table "extra" are there to show that names
    // the parser does not know are ignored rather than refused.
    auto c = parse_config(
        "theme = \"dark\"\n[broker]\nbase_url = \"u\"\nbroker_type = \"ibkr\"\nclient_id = 7\n"
        "gateway_address = \"127.0.0.1:4001\"\nunknown = 1\n"
        "[account]\nid = \"DU1\"\n[tui]\ndebug_log = \"~/k.log\"\n[extra]\nx = 1\n"
        "[[hotkeys]]\nkey = \"F1\"\naction = \"limit_buy\"\n[[hotkeys]]\nkey = \"F2\"\naction = \"x\"\nquantity = 3\n");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c->broker.client_id, 7);
    EXPECT_EQ(c->broker.gateway_address, "127.0.0.1:4001");
    EXPECT_EQ(c->account.id, "DU1");
    EXPECT_FALSE(c->account.allow_live);
    EXPECT_EQ(c->tui.refresh_ms, 100u);
    EXPECT_EQ(c->tui.debug_log, "~/k.log");
    EXPECT_EQ(c->theme, "dark");
    // Bindings in the file replace the six defaults instead of being added to them.
    ASSERT_EQ(c->hotkeys.size(), 2u);
    EXPECT_FALSE(c->hotkeys[0].quantity);
    // The file says 3, a TOML integer, and the parser accepts it for a floating-point quantity.
    EXPECT_EQ(c->hotkeys[1].quantity, 3.0);
}

TEST(ConfigParse, TimeZoneIsNewYorkUnlessGiven) {
    struct Case {
        const char* tui;
        std::optional<std::string> time_zone;
        std::string zone;
    } cases[] = {
        {"", std::nullopt, "America/New_York"},
        {"[tui]\nrefresh_ms = 50\n", std::nullopt, "America/New_York"},
        {"[tui]\ntime_zone = \"Europe/Berlin\"\n", "Europe/Berlin", "Europe/Berlin"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_config(std::string("[broker]\nbase_url = \"u\"\n") + c.tui);
        ASSERT_TRUE(parsed) << parsed.error();
        // The stored setting stays empty when the file gives none; zone() supplies New York on top
        // of it. Keeping the two apart is what lets the serializer tell a chosen zone from the
        // fallback.
        EXPECT_EQ(parsed->tui.time_zone, c.time_zone) << c.tui;
        EXPECT_EQ(parsed->tui.zone(), c.zone) << c.tui;
        // Written only when set, so files without it stay as they were.
        EXPECT_EQ(serialize_config(*parsed).find("time_zone") != std::string::npos, c.time_zone.has_value());
    }
    // A value of the wrong type is an error even for an optional key; it does not fall back to the
    // default.
    auto wrong = parse_config("[broker]\nbase_url = \"u\"\n[tui]\ntime_zone = 5\n");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("key `tui.time_zone`"), std::string::npos) << wrong.error();
}

// A key that is present but empty means zero bindings, while an absent key means the six defaults,
// so the parser has to tell the two apart.
TEST(ConfigParse, EmptyHotkeyArrayMeansNoBindings) {
    auto c = parse_config("hotkeys = []\n[broker]\nbase_url = \"u\"\n");
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->hotkeys.empty());
}

// Each row is matched as a substring, so a message may carry more context around the expected
// words. The numeric rows sit at or past a limit: -2147483649 is one below the smallest i32, -1 is
// below the range of u64, and market_data_lines must be above 0.
TEST(ConfigParse, ErrorsNameTheOffendingKey) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[account]\nid = \"x\"\n", "missing field `broker`"},
        {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n", "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n", "expected i32 for key `broker.client_id`"},
        {"[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n", "expected i32"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"F1\"\n", "missing field `action`"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = \"fast\"\n", "key `tui.refresh_ms`"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n", "expected u64"},
        {"[broker]\nbase_url = 5\n", "key `broker.base_url`"},
        {"[broker]\nbase_url = \"u\"\n[precautions]\nmax_order_value = \"lots\"\n", "key `precautions.max_order_value`"},
        {"[broker]\nbase_url = \"u\"\n[precautions]\nconfirm_live = 1\n", "key `precautions.confirm_live`"},
        {"[broker]\nbase_url = \"u\"\nmarket_data_lines = 0\n", "key `broker.market_data_lines`"},
        {"[broker]\nbase_url = \"u\"\n[watchlist]\nsymbols = \"AAPL\"\n", "key `watchlist.symbols`"},
        {"[broker]\nbase_url = \"u\"\n[watchlist]\nsymbols = [\"AAPL\", 5]\n", "key `watchlist.symbols[1]`"},
        {"[broker\nbase_url = \"u\"\n", "line 1"},
        // Non-ASCII where a key may start: toml++ 3.3.0's whitespace test is
        // undefined for most such characters, and its shared library says no.
        {"\u00e9 = 1\n[broker]\nbase_url = \"u\"\n", "saw '\u00e9' at line 1, column 1"},
        {"[broker]\nbase_url = \"u\" \u0471\n", "saw '\u0471' at line 2"},
    };
    for (const Case& c : cases) {
        auto r = parse_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.text << " gave: " << r.error();
    }
    // The smallest i32 itself is accepted, which together with the row one below it fixes the
    // exact bound.
    EXPECT_TRUE(parse_config("[broker]\nbase_url = \"u\"\nclient_id = -2147483648\n"));
    // The same test runs after a line-ending backslash in a multi-line string.
    auto continued = parse_config("[broker]\nbase_url = \"\"\"u\\\n  \u00e9\"\"\"\n");
    ASSERT_TRUE(continued) << continued.error();
    // TOML drops the backslash, the line break and the two leading spaces, so the parts join as
    // "u" and the accented letter with nothing between them.
    EXPECT_EQ(continued->broker.base_url, "u\u00e9");
}

TEST_F(ConfigFiles, LoadErrorsCarryThePath) {
    const fs::path missing = dir_ / "nope.toml";
    auto r = load_config(missing);
    ASSERT_FALSE(r);
    // The error of load_config is an object with a message, unlike the plain string from
    // parse_config. The path appears twice, as the file looked for and as the place to copy the
    // example to.
    EXPECT_EQ(r.error().message,
              fmt::format("Config file not found: {}. Copy config.example.toml to {}", missing.string(), missing.string()));

    // The byte 0xff cannot occur in UTF-8. The text is checked before it is parsed, so the failure
    // counts as one of reading.
    auto bad_utf8 = load_config(write("bad.toml", "[broker]\nbase_url = \"\xff\"\n"));
    ASSERT_FALSE(bad_utf8);
    EXPECT_TRUE(bad_utf8.error().message.starts_with("Failed to read ")) << bad_utf8.error().message;

    // The directory exists, so this gets past the "not found" answer and fails at the read.
    auto dir_as_file = load_config(dir_);
    ASSERT_FALSE(dir_as_file);
    EXPECT_TRUE(dir_as_file.error().message.starts_with("Failed to read ")) << dir_as_file.error().message;

    const fs::path broken = write("broken.toml", "[tui]\n");
    auto parse = load_config(broken);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().to_string(),
              fmt::format("config error: Failed to parse {}: missing field `broker`", broken.string()));
}

TEST_F(ConfigFiles, SaveWritesKeysInFixedOrderAndRoundTrips) {
    Config c;
    c.theme = "dark";
    c.broker.broker_type = BrokerType::Ibkr;
    // The quotes inside the URL check that the writer escapes them; unescaped, the saved file
    // would not parse.
    c.broker.base_url = "https://x.example/\"quoted\"";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = -5;
    c.broker.market_data_lines = 90;
    c.broker.username = "alice";
    c.broker.password = "secret";
    c.account.id = "DU123";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "~/kestrel.log";
    c.tui.auto_reconnect = false;
    c.tui.time_zone = "Europe/London";
    c.precautions.max_order_quantity = 500;
    c.precautions.confirm_live = true;
    c.precautions.allow_reversal = true;
    c.watchlist.symbols = {"AAPL", "BRK.B"};
    c.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", std::nullopt, std::nullopt}};

    // Neither "new" nor "deeper" exists yet, so the save has to create both parents.
    const fs::path path = dir_ / "new" / "deeper" / "config.toml";
    ASSERT_TRUE(save_config(c, path));
    const std::string text = read(path);
    // The comparison covers the whole text, so a changed key order or blank line fails here. 500
    // is written as 500.0, empty optionals such as the last hotkey's quantity get no line, and
    // username and password do not appear.
    EXPECT_EQ(text,
              "theme = \"dark\"\n\n"
              "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x.example/\\\"quoted\\\"\"\n"
              "gateway_address = \"127.0.0.1:4002\"\nclient_id = -5\nmarket_data_lines = 90\n\n"
              "[account]\nid = \"DU123\"\nallow_live = true\n\n"
              "[tui]\nrefresh_ms = 250\ndebug_log = \"~/kestrel.log\"\nauto_reconnect = false\n"
              "time_zone = \"Europe/London\"\n\n"
              "[precautions]\nmax_order_quantity = 500.0\nconfirm_live = true\nallow_reversal = true\n\n"
              "[watchlist]\nsymbols = [ \"AAPL\", \"BRK.B\" ]\n\n"
              "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n\n"
              "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n");

    auto back = load_config(path);
    ASSERT_TRUE(back) << back.error().to_string();
    Config expected = c;
    // The save leaves the credentials out, so they cannot come back; every other field must.
    expected.broker.username.reset();
    expected.broker.password.reset();
    EXPECT_EQ(*back, expected);
}

TEST(ConfigParse, WatchlistHoldsAtMostAHundredSymbols) {
    const auto with = [](std::size_t n) {
        std::string text = "[broker]\nbase_url = \"u\"\n[watchlist]\nsymbols = [";
        // Produces X000, X001 and so on, each followed by a comma. TOML allows the trailing comma
        // in an array, so the last item needs no special case.
        for (std::size_t i = 0; i < n; ++i) text += fmt::format("\"X{:03}\",", i);
        return parse_config(text + "]\n");
    };
    auto hundred = with(100);
    ASSERT_TRUE(hundred) << hundred.error();
    EXPECT_EQ(hundred->watchlist.symbols.size(), 100u);
    EXPECT_EQ(hundred->watchlist.symbols.back(), "X099");
    auto more = with(101);
    ASSERT_FALSE(more);
    EXPECT_NE(more.error().find("at most 100 symbols"), std::string::npos) << more.error();
    // Without the key or the table: no watchlist, and none written back.
    auto none = parse_config("[broker]\nbase_url = \"u\"\n[watchlist]\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->watchlist.symbols.empty());
    // With no market_data_lines in the file, quote_lines() answers 100.
    EXPECT_EQ(none->broker.quote_lines(), 100u);
    EXPECT_EQ(serialize_config(*none).find("watchlist"), std::string::npos);
}

// An empty list is saved as no key at all, and a missing key loads as the defaults. Clearing the
// hotkeys therefore does not survive a save and reload, unlike "hotkeys = []" written by hand.
TEST_F(ConfigFiles, EmptyHotkeysSaveAsNoneAndReloadAsDefaults) {
    Config c;
    c.broker.base_url = "u";
    c.hotkeys.clear();
    const fs::path path = dir_ / "config.toml";
    ASSERT_TRUE(save_config(c, path));
    EXPECT_EQ(read(path).find("hotkeys"), std::string::npos);
    auto back = load_config(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hotkeys, default_hotkeys());
}

TEST_F(ConfigFiles, SaveFailuresAreReported) {
    Config c;
    // A regular file stands where a directory is needed, so creating the parents fails before any
    // writing starts.
    const fs::path blocker = write("file", "x");
    auto r = save_config(c, blocker / "sub" / "config.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to create config directory ")) << r.error().message;

    auto w = save_config(c, dir_);  // a directory cannot be written as a file
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message.starts_with("Failed to write ")) << w.error().message;
}

TEST(ConfigPath, NeedsAppdata) {
    const char* old = std::getenv("APPDATA");
    // The value is copied because the pointer from getenv may become invalid once the environment
    // is changed below.
    std::string saved = old ? old : "";
    unsetenv("APPDATA");
    auto p = config_path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "config error: Cannot determine APPDATA directory");
    // Without a path argument, save_config depends on the same variable and passes the same error
    // on.
    auto s = save_config(Config{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Cannot determine APPDATA directory");
    setenv("APPDATA", "/tmp/appdata", 1);
    EXPECT_EQ(config_path()->string(), "/tmp/appdata/kestrel/config.toml");
    // A variable that was unset is unset again rather than set to an empty string, since the two
    // are different states for code that reads it later.
    if (old) setenv("APPDATA", saved.c_str(), 1); else unsetenv("APPDATA");
}

}  // namespace
