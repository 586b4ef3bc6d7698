/*
 * Drives the settings dialog through its key handler and checks the places a save can reach: the
 * in-memory config, the config file and the credential store. The fixture points APPDATA at a
 * scratch folder and installs an in-memory store, so open_settings fills the form from known
 * values and Enter sends them back out. Tests open the dialog first and edit form fields
 * afterwards, because opening rebuilds the form. Results are read back with load_config, or as raw
 * file text where the absence of a key matters.
 */
#include "views/settings.h"

#include "credentials.h"
#include "debug_log.h"
#include "mock_broker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

using namespace kestrel;
namespace fs = std::filesystem;
namespace sfield = kestrel::settings_field;

namespace {

KeyEvent ch(char32_t c) { return KeyEvent::character(c); }
KeyEvent key(KeyCode code, KeyModifiers m = {}) { return KeyEvent::key(code, m); }

// Reads in binary mode, so comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch APPDATA and an in-memory credential store for every test.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel out of each other's
        // folder.
        dir_ = fs::temp_directory_path() /
               fmt::format("kestrel-settings-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run may still hold a config file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("APPDATA", dir_.c_str(), 1);
        // The fixture keeps its own pointer to the same store, so a test can preload entries, make
        // one fail, or inspect what a save wrote.
        set_credential_store(store);

        Config c;
        // With a URL present the form can be saved as it opens, which lets several tests press
        // Enter without filling anything in.
        c.broker.base_url = "https://dx.example";
        c.account.id = "ACC1";
        app = std::make_unique<App>(c);
    }
    void TearDown() override {
        // The store and APPDATA belong to the whole process, so both are undone here to keep them
        // from reaching the next test.
        set_credential_store(nullptr);
        ::unsetenv("APPDATA");
        fs::remove_all(dir_);
    }

    // The default path below APPDATA. Whether this file exists tells the tests if a save got as
    // far as the disk.
    fs::path config_file() const { return dir_ / "kestrel" / "config.toml"; }
    // Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. On a
    // load error the test is marked failed and goes on with a default Config, so the empty result
    // is never dereferenced.
    Config saved_config() const {
        auto loaded = load_config(config_file());
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
        return loaded ? *loaded : Config{};
    }
    void type(std::string_view text) {
        // The cast stops a byte above 127 from being sign-extended into a huge code point. Each
        // byte is sent as one character, so the text has to be ASCII.
        for (char c : text) handle_settings_key(*app, ch(static_cast<unsigned char>(c)));
    }
    // The field is set after opening, since open_settings puts the cursor back on broker_kind.
    void open_on(std::uint8_t field) {
        open_settings(*app);
        app->settings.field = field;
    }
    // Blank is a toggle, so it is sent only when the form stands on DxTrade. In a loop that saves
    // IBKR on its first pass, the next form already opens on IBKR and a second blank would flip it
    // back.
    void switch_to_ibkr() {
        app->settings.field = sfield::broker_kind;
        if (app->settings.broker_kind == SettingsBroker::DxTrade) handle_settings_key(*app, ch(U' '));
        ASSERT_EQ(app->settings.broker_kind, SettingsBroker::Ibkr);
    }
    void enter() { handle_settings_key(*app, key(KeyCode::Enter)); }

    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<App> app;
    fs::path dir_;
};

// Presses Tab once per expected field and records where the cursor lands. The last of the twelve
// steps must return to broker_kind, which shows the ring closes. For IBKR, gateway, client_id and
// market_lines take the places of url, username and password; the rest of the order is shared.
TEST(SettingsTab, OrdersForEachBroker) {
    struct Case {
        const char* name;
        SettingsBroker broker;
        bool backwards;
        std::vector<std::uint8_t> walk;  // fields visited from broker_kind
    };
    using namespace settings_field;
    const Case cases[] = {
        {"dxTrade forward", SettingsBroker::DxTrade, false,
         {url, username, password, account, allow_live, debug_log, max_quantity, max_value, confirm_live,
          allow_reversal, auto_reconnect, broker_kind}},
        {"IBKR forward", SettingsBroker::Ibkr, false,
         {gateway, client_id, market_lines, account, allow_live, debug_log, max_quantity, max_value, confirm_live,
          allow_reversal, auto_reconnect, broker_kind}},
        {"dxTrade backward", SettingsBroker::DxTrade, true,
         {auto_reconnect, allow_reversal, confirm_live, max_value, max_quantity, debug_log, allow_live, account,
          password, username, url, broker_kind}},
        {"IBKR backward", SettingsBroker::Ibkr, true,
         {auto_reconnect, allow_reversal, confirm_live, max_value, max_quantity, debug_log, allow_live, account,
          market_lines, client_id, gateway, broker_kind}},
    };
    for (const Case& c : cases) {
        App app(Config{});
        app.settings.broker_kind = c.broker;
        // A message left from an earlier attempt, to show that moving between fields clears it.
        app.settings.message = "URL is required";
        std::vector<std::uint8_t> walk;
        for (std::size_t i = 0; i < c.walk.size(); ++i) {
            handle_settings_key(app, KeyEvent::key(KeyCode::Tab, {.shift = c.backwards}));
            walk.push_back(app.settings.field);
        }
        EXPECT_EQ(walk, c.walk) << c.name;
        EXPECT_EQ(app.settings.message, "") << c.name;
    }
}

// The form carries the values of both brokers whichever one is configured: the URL and login are
// filled in although the config says IBKR. The stale message and the cursor on account are planted
// beforehand to show that opening resets them.
TEST_F(Settings, FormIsBuiltFromConfigAndStore) {
    store->entries[{"kestrel", "username"}] = "trader";
    store->entries[{"kestrel", "password"}] = "s3cret";
    app->config.broker.broker_type = BrokerType::Ibkr;
    app->config.broker.gateway_address = "127.0.0.1:4001";
    app->config.broker.client_id = -5;
    app->config.account.allow_live = true;
    app->config.tui.debug_log = "~/k.log";
    app->settings.message = "stale";
    app->settings.field = sfield::account;
    open_settings(*app);
    const SettingsForm& f = app->settings;
    EXPECT_EQ(app->mode, Mode::Settings);
    EXPECT_EQ(f.broker_kind, SettingsBroker::Ibkr);
    EXPECT_EQ(f.url, "https://dx.example");
    EXPECT_EQ(f.username, "trader");
    EXPECT_EQ(f.password, "s3cret");
    EXPECT_EQ(f.gateway, "127.0.0.1:4001");
    EXPECT_EQ(f.client_id, "-5");
    EXPECT_EQ(f.account, "ACC1");
    EXPECT_TRUE(f.allow_live);
    EXPECT_EQ(f.debug_log, "~/k.log");
    EXPECT_EQ(f.message, "");
    EXPECT_EQ(f.field, sfield::broker_kind);
}

// Only the password entry fails, yet the username comes back empty too: the login is read as a
// pair, and half of it is not shown. Opening also stays silent about the failure.
TEST_F(Settings, UnreadableStoreLeavesLoginEmpty) {
    store->entries[{"kestrel", "username"}] = "trader";
    store->fail["password"] = {CredentialStoreError::Kind::Other, "locked"};
    open_settings(*app);
    EXPECT_EQ(app->settings.username, "");
    EXPECT_EQ(app->settings.password, "");
    EXPECT_EQ(app->settings.message, "");
}

// Empty login fields can mean that the trader cleared them or that the store could not be read.
// The first and third cases press Enter on identical empty fields, but only the readable one
// overwrites "trader" with an empty name. So the outcome depends on what happened at opening, not
// just on the field contents.
TEST_F(Settings, ALoginTheStoreCouldNotReadSurvivesASaveWithEmptyFields) {
    struct Case {
        const char* name;
        std::optional<CredentialStoreError::Kind> read_failure;  // of the password, at opening
        std::string typed_user;
        std::string stored_user;  // afterwards
    } cases[] = {
        {"unreadable, left empty: kept", CredentialStoreError::Kind::Other, "", "trader"},
        {"unreadable, retyped: replaced", CredentialStoreError::Kind::Other, "newbie", "newbie"},
        {"readable, emptied: saved as typed", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        // The cases share one fixture, so entries and failures are both set afresh before the
        // dialog opens.
        store->entries = {{{"kestrel", "username"}, "trader"}, {{"kestrel", "password"}, "pw"}};
        store->fail.clear();
        if (c.read_failure) store->fail["password"] = {*c.read_failure, "locked"};
        open_settings(*app);
        store->fail.clear();  // the store works again by the time Enter is pressed
        app->settings.username = c.typed_user;
        app->settings.password = c.typed_user.empty() ? "" : "pw2";
        enter();
        EXPECT_EQ(app->mode, Mode::Normal) << c.name << ": " << app->settings.message;
        // The inner parentheses are needed because the preprocessor would split the macro's
        // arguments at the comma between the braces.
        EXPECT_EQ((store->entries[{"kestrel", "username"}]), c.stored_user) << c.name;
    }
}

// Text fields take characters as typed, blanks and multi-byte ones included, while client_id drops
// whatever is not a digit: "4 2x-7" becomes "427". The minus is refused as well, although a
// negative id from the config is displayed.
TEST_F(Settings, TypingPerField) {
    struct Case {
        std::uint8_t field;
        // A pointer to member lets one loop type into different string fields of the form.
        std::string SettingsForm::*text;
        std::u32string keys;
        std::string expected;
    };
    const Case cases[] = {
        {sfield::password, &SettingsForm::password, U"a b!", "a b!"},
        {sfield::client_id, &SettingsForm::client_id, U"4 2x-7", "427"},
        {sfield::url, &SettingsForm::url, U"https://é", "https://é"},
        {sfield::account, &SettingsForm::account, U"Ü€𝄞", "Ü€𝄞"},
    };
    for (const Case& c : cases) {
        open_on(c.field);
        // Opening has prefilled url and account from the config, so the text is emptied to compare
        // only what was typed.
        app->settings.*c.text = "";
        for (char32_t k : c.keys) handle_settings_key(*app, ch(k));
        EXPECT_EQ(app->settings.*c.text, c.expected);
    }
}

// "A€" is four bytes in UTF-8, three of them the euro sign. The first Backspace must take all
// three, or a broken sequence would remain. The third press meets an empty field and must leave it
// empty.
TEST_F(Settings, BackspaceRemovesWholeCharacters) {
    open_on(sfield::account);
    app->settings.account = "A€";
    handle_settings_key(*app, key(KeyCode::Backspace));
    EXPECT_EQ(app->settings.account, "A");
    handle_settings_key(*app, key(KeyCode::Backspace));
    handle_settings_key(*app, key(KeyCode::Backspace));
    EXPECT_EQ(app->settings.account, "");
}

// Starting from off, 'y' does nothing, blank turns the value on, Left turns it off again, and
// Backspace leaves it alone. An arrow flips the value just as blank does, whichever way it points.
TEST_F(Settings, TogglesTakeBlankAndArrowsOnly) {
    open_on(sfield::allow_live);
    handle_settings_key(*app, ch(U'y'));
    EXPECT_FALSE(app->settings.allow_live);
    handle_settings_key(*app, ch(U' '));
    EXPECT_TRUE(app->settings.allow_live);
    handle_settings_key(*app, key(KeyCode::Left));
    EXPECT_FALSE(app->settings.allow_live);
    handle_settings_key(*app, key(KeyCode::Backspace));
    EXPECT_FALSE(app->settings.allow_live);

    app->settings.field = sfield::broker_kind;
    handle_settings_key(*app, key(KeyCode::Right));
    EXPECT_EQ(app->settings.broker_kind, SettingsBroker::Ibkr);
    // Arrows on a text field change nothing.
    app->settings.field = sfield::account;
    handle_settings_key(*app, key(KeyCode::Left));
    EXPECT_EQ(app->settings.broker_kind, SettingsBroker::Ibkr);
    EXPECT_EQ(app->settings.account, "ACC1");
}

// The typed character reaches only the form, so leaving with Esc keeps ACC1 in the config and
// creates no file.
TEST_F(Settings, EscClosesWithoutSaving) {
    open_on(sfield::account);
    type("X");
    handle_settings_key(*app, key(KeyCode::Esc));
    EXPECT_EQ(app->mode, Mode::Normal);
    EXPECT_EQ(app->config.account.id, "ACC1");
    EXPECT_FALSE(fs::exists(config_file()));
}

// 2147483647 is the largest signed 32-bit value and is kept. 99999999999 does not fit and is saved
// as no id at all, the same as an empty field, without a message and without stopping the save.
TEST_F(Settings, ClientIdIsSignedThirtyTwoBit) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> saved;
    };
    const Case cases[] = {{"42", 42}, {"99999999999", std::nullopt}, {"", std::nullopt}, {"2147483647", 2147483647}};
    for (const Case& c : cases) {
        open_settings(*app);
        // The id is saved only for IBKR, because a dxTrade save drops it. That broker also
        // requires the gateway address set below.
        switch_to_ibkr();
        app->settings.gateway = "127.0.0.1:4002";
        app->settings.client_id = c.text;
        enter();
        EXPECT_EQ(app->settings.message, "") << c.text;
        EXPECT_EQ(saved_config().broker.client_id, c.saved) << c.text;
    }
}

// Both brokers' values sit in the form, but only the chosen one's are saved: the typed login never
// reaches the store and the old URL is blanked. The blanks around the gateway address are trimmed.
TEST_F(Settings, SwitchingToIbkrClearsUrlAndWritesNoLogin) {
    open_settings(*app);
    app->settings.username = "typed";
    app->settings.password = "typed";
    switch_to_ibkr();
    app->settings.gateway = "  127.0.0.1:4002 ";
    enter();
    EXPECT_EQ(app->mode, Mode::Normal);
    EXPECT_EQ(app->status, "Config saved");
    EXPECT_TRUE(store->entries.empty());
    const Config saved = saved_config();
    EXPECT_EQ(saved.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(saved.broker.base_url, "");
    EXPECT_EQ(saved.broker.gateway_address, "127.0.0.1:4002");
    // After a successful save, the file loaded again must equal the config in memory.
    EXPECT_EQ(saved, app->config);
}

// The reverse of the IBKR save: gateway address and client id are removed. The URL is trimmed, but
// the login is stored exactly as typed, because blanks can be part of it.
TEST_F(Settings, DxtradeSaveStoresLoginAndDropsIbkrKeys) {
    app->config.broker.gateway_address = "127.0.0.1:4002";
    app->config.broker.client_id = 7;
    open_settings(*app);
    app->settings.url = " https://other.example ";
    app->settings.username = " user ";
    app->settings.password = "";
    enter();
    EXPECT_EQ(app->mode, Mode::Normal);
    EXPECT_EQ(store->entries.at({"kestrel", "username"}), " user ");
    // at() throws for a missing entry, so this shows that an empty password is stored as an entry
    // and not skipped.
    EXPECT_EQ(store->entries.at({"kestrel", "password"}), "");
    const Config saved = saved_config();
    EXPECT_EQ(saved.broker.base_url, "https://other.example");
    EXPECT_FALSE(saved.broker.gateway_address);
    EXPECT_FALSE(saved.broker.client_id);
    // Searches the raw text, since a parsed Config would only show the keys it knows. "user"
    // matches both the typed name and a username key.
    const std::string text = read_file(config_file());
    EXPECT_EQ(text.find("user"), std::string::npos);
}

// Three blanks trim to nothing, which counts as no account. Only the id goes; allow_live from the
// same section is still saved.
TEST_F(Settings, EmptyAccountRemovesItFromTheFile) {
    open_settings(*app);
    app->settings.account = "   ";
    app->settings.allow_live = true;
    enter();
    const Config saved = saved_config();
    EXPECT_FALSE(saved.account.id);
    EXPECT_TRUE(saved.account.allow_live);
    EXPECT_EQ(read_file(config_file()).find("id ="), std::string::npos);
}

// A session started with -c FILE saves to that file, keys in their fixed
// order, and leaves the default path alone.
TEST_F(Settings, SavesToTheFileTheProgramRead) {
    // The "elsewhere" folder does not exist yet, so the save has to create it.
    const fs::path own = dir_ / "elsewhere" / "mine.toml";
    app->config_path = own;
    open_settings(*app);
    app->settings.account = "ACC9";
    enter();
    ASSERT_EQ(app->mode, Mode::Normal) << app->settings.message;
    EXPECT_FALSE(fs::exists(config_file())) << "the default path is not the file read";
    auto loaded = load_config(own);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->account.id, "ACC9");
    // Comparing the whole text with serialize_config pins the order of the keys, which loading the
    // file would not reveal.
    EXPECT_EQ(read_file(own), serialize_config(app->config));
}

// The precautions are edited like the other fields: digits and points for
// the limits, a toggle for the live question; an unreadable limit keeps the
// dialog open, and emptied limits leave the file.
TEST_F(Settings, PrecautionsAreEditedAndSaved) {
    app->config.precautions.max_order_value = 2500;
    open_settings(*app);
    EXPECT_EQ(app->settings.max_value, "2500");
    app->settings.field = settings_field::max_quantity;
    // Of these six keys, 'x' and the blank are dropped, leaving "15.0".
    for (char32_t c : {U'1', U'x', U'5', U'.', U'0', U' '}) handle_settings_key(*app, KeyEvent::character(c));
    EXPECT_EQ(app->settings.max_quantity, "15.0");
    app->settings.field = settings_field::confirm_live;
    handle_settings_key(*app, KeyEvent::character(U' '));
    EXPECT_TRUE(app->settings.confirm_live);
    app->settings.field = settings_field::allow_reversal;
    handle_settings_key(*app, KeyEvent::character(U' '));
    EXPECT_TRUE(app->settings.allow_reversal);
    // Consists only of digits and points, so filtering keys cannot rule it out; the number is
    // checked when Enter is pressed.
    app->settings.max_value = "1..2";
    enter();
    EXPECT_EQ(app->settings.message, "Enter a valid max_order_value (empty for no limit)");
    EXPECT_EQ(app->mode, Mode::Settings);
    // The refused save left the dialog and its other edits in place, so correcting this one field
    // is enough for the next Enter.
    app->settings.max_value = "";
    enter();
    ASSERT_EQ(app->mode, Mode::Normal) << app->settings.message;
    const Config saved = saved_config();
    EXPECT_EQ(saved.precautions.max_order_quantity, 15.0);
    EXPECT_FALSE(saved.precautions.max_order_value);
    EXPECT_EQ(saved.precautions.confirm_live, true);
    EXPECT_EQ(saved.precautions.allow_reversal, true);
    EXPECT_EQ(app->config.precautions, saved.precautions);

    // With both limits empty and both toggles off, no precaution is left to store, and the whole
    // section disappears from the file.
    open_settings(*app);
    EXPECT_TRUE(app->settings.allow_reversal);
    app->settings.max_quantity.clear();
    app->settings.confirm_live = false;
    app->settings.allow_reversal = false;
    enter();
    EXPECT_EQ(read_file(config_file()).find("precautions"), std::string::npos);
}

// The file gains auto_reconnect only once the trader turns it off; from
// then on it keeps whatever the dialog says.
TEST_F(Settings, AutoReconnectIsWrittenOnceItIsTurnedOff) {
    // An unset value opens as on, and saving it unchanged leaves it unset.
    open_settings(*app);
    EXPECT_TRUE(app->settings.auto_reconnect);
    enter();
    EXPECT_EQ(read_file(config_file()).find("auto_reconnect"), std::string::npos);
    open_settings(*app);
    app->settings.field = settings_field::auto_reconnect;
    handle_settings_key(*app, KeyEvent::character(U' '));
    enter();
    EXPECT_EQ(saved_config().tui.auto_reconnect, false);
    EXPECT_FALSE(app->config.tui.reconnects());
    open_settings(*app);
    EXPECT_FALSE(app->settings.auto_reconnect);
    app->settings.field = settings_field::auto_reconnect;
    handle_settings_key(*app, KeyEvent::key(KeyCode::Right));
    enter();
    // Turning it back on writes an explicit true and does not remove the key again.
    EXPECT_EQ(saved_config().tui.auto_reconnect, true);
}

// A broker object in the App is what selects the longer status text. The save itself succeeds as
// usual.
TEST_F(Settings, SavedWhileConnectedAsksForReconnect) {
    app->broker = std::make_shared<kestrel::testing::MockBroker>();  // no call is expected on it
    open_settings(*app);
    enter();
    EXPECT_EQ(app->mode, Mode::Normal);
    EXPECT_EQ(app->status, "Config saved — reconnect to apply");
}

// The check has to come before anything is written. The changed account acts as a marker: a
// partial save would show up in the config or the file. Both addresses are empty, but only the
// selected broker's is reported, and a URL of blanks counts as empty.
TEST_F(Settings, RequiredAddressesStopTheSave) {
    struct Case {
        bool ibkr;
        const char* message;
    };
    for (const Case& c : {Case{false, "URL is required"}, Case{true, "Gateway address is required"}}) {
        const Config before = app->config;
        open_settings(*app);
        if (c.ibkr) switch_to_ibkr();
        app->settings.url = "  ";
        app->settings.gateway = "";
        app->settings.account = "CHANGED";
        enter();
        EXPECT_EQ(app->settings.message, c.message);
        EXPECT_EQ(app->mode, Mode::Settings);
        EXPECT_EQ(app->config, before);
        EXPECT_TRUE(store->entries.empty());
        EXPECT_FALSE(fs::exists(config_file()));
    }
}

// The login goes to the store before the config and the file are touched, so a refusal leaves both
// as they were. The new URL would show if that order were reversed.
TEST_F(Settings, KeyringRefusalChangesNothing) {
    store->fail["username"] = {CredentialStoreError::Kind::Other, "locked"};
    const Config before = app->config;
    open_settings(*app);
    app->settings.url = "https://other.example";
    app->settings.username = "trader";
    enter();
    EXPECT_EQ(app->settings.message, "Keyring error: Failed to save username to keyring: locked");
    EXPECT_EQ(app->mode, Mode::Settings);
    EXPECT_EQ(app->config, before);
    EXPECT_FALSE(fs::exists(config_file()));

    // The next Tab clears the message.
    handle_settings_key(*app, key(KeyCode::Tab));
    EXPECT_EQ(app->settings.message, "");
}

// Here the failure comes late: the config in memory is already updated when the folder cannot be
// created, unlike a keyring refusal.
TEST_F(Settings, UnwritableFileKeepsTheDialogOpen) {
    // A plain file where the config folder should be.
    std::ofstream(dir_ / "kestrel") << "not a folder";
    open_settings(*app);
    app->settings.account = "ACC2";
    enter();
    EXPECT_TRUE(app->settings.message.starts_with("Save error: Failed to create config directory"))
        << app->settings.message;
    EXPECT_EQ(app->mode, Mode::Settings);
    EXPECT_EQ(app->config.account.id, "ACC2");  // the in-memory change stays
}

TEST_F(Settings, DebugLogPathIsTrimmedAndReopened) {
    // The logs folder is missing at first and is created when the log is opened.
    const fs::path log = dir_ / "logs" / "debug.log";
    open_settings(*app);
    app->settings.debug_log = "  " + log.string() + "\t";
    enter();
    EXPECT_EQ(app->config.tui.debug_log, log.string());
    EXPECT_EQ(saved_config().tui.debug_log, log.string());
    // Saving has already switched the log to the new path, so this line lands there without a
    // restart.
    DebugLog::write("after save\n");
    EXPECT_EQ(read_file(log), "after save\n");

    // Emptied: nothing stored, the open file stays in use for this run.
    open_settings(*app);
    app->settings.debug_log = "";
    enter();
    EXPECT_FALSE(saved_config().tui.debug_log);
    DebugLog::write("still here\n");
    EXPECT_EQ(read_file(log), "after save\nstill here\n");
}

}  // namespace
