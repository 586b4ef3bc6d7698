/*
 * Checks program start in two ways: running the built binary as a child process to see its exit
 * status and output, and calling parse_cli and start_up directly to inspect the variant they
 * return. From start_up that is either a Startup or the error text. The fixture supplies a scratch
 * config.toml and an in-memory credential store. That store exists only in the test process, so
 * the login tests call start_up directly.
 */
#include "session/startup.h"

#include "credentials.h"
#include "debug_log.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <fstream>

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

struct ProcessResult {
    int status;
    std::string out;
    std::string err;
};

// Runs the real program with standard input closed, so nothing can wait for a key.
ProcessResult run_tui(const std::string& args, const std::string& env = "") {
    // The folder is named by process id alone and removed after each run, so runs within one test
    // process must follow one another.
    const fs::path dir = fs::temp_directory_path() / fmt::format("kestrel-run-{}", ::getpid());
    fs::create_directories(dir);
    // The arguments are pasted in unquoted and split by the shell, so "-c a -c b" arrives as four
    // arguments. env comes first so that it can be a prefix command such as "env -u APPDATA".
    const std::string cmd = fmt::format("{} {}/tui/kestrel-tui {} </dev/null >{}/out 2>{}/err", env, KESTREL_BINARY_DIR,
                                        args, dir.string(), dir.string());
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    // std::system returns a wait status that must be decoded first; -1 stands for anything but a
    // normal exit. It also waits for the command to end, so both output files are complete when
    // they are read here.
    ProcessResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
    fs::remove_all(dir);
    return r;
}

TEST(CommandLine, HelpVersionAndErrors) {
    const ProcessResult help = run_tui("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Kestrel Trader TUI"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-c, --config CONFIG"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Path to config file"), std::string::npos);
    EXPECT_NE(help.out.find("--debug-log DEBUG_LOG"), std::string::npos);
    EXPECT_NE(help.out.find("Write debug logs to this file (overrides config tui.debug_log)"), std::string::npos);

    const ProcessResult version = run_tui("--version");
    EXPECT_EQ(version.status, 0);
    // Expects a three-part number, then eight lowercase hex digits in parentheses and a newline.
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^kestrel-tui [0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{8}\)\n$)")))
        << version.out;

    // An unknown option, a missing value, a stray argument and a repeated option are usage errors
    // with status 2, apart from config errors, which give 1.
    for (const char* bad : {"--bogus", "--config", "positional", "-c a -c b"}) {
        EXPECT_EQ(run_tui(bad).status, 2) << bad;
    }
}

TEST(CommandLine, ConfigErrorsAreOneLineAndStatusOne) {
    const ProcessResult missing = run_tui("-c /nonexistent/kestrel.toml");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Config error: Config file not found: /nonexistent/kestrel.toml. Copy config.example.toml "
              "to /nonexistent/kestrel.toml\n");
    EXPECT_EQ(missing.out, "") << "the console must not be touched";

    // Without -c the path is derived from APPDATA, so removing the variable leaves nothing to
    // load.
    const ProcessResult no_appdata = run_tui("", "env -u APPDATA");
    EXPECT_EQ(no_appdata.status, 1);
    EXPECT_EQ(no_appdata.err, "Config error: Cannot determine APPDATA directory\n");
}

TEST(CommandLine, ShortAndLongConfigOptionsAgree) {
    for (const char* form : {"-c", "--config"}) {
        // The temporary array lives until the end of this full expression, long enough for the
        // call, and the strings are literals that outlive it.
        auto parsed = parse_cli(3, std::array<const char*, 3>{"kestrel-tui", form, "other.toml"}.data());
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << form;
        EXPECT_EQ(std::get<Cli>(parsed).config, "other.toml");
    }
}

class StartUp : public ::testing::Test {
protected:
    // APPDATA is left alone because the tests pass the config path explicitly.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("kestrel-startup-{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        store_ = std::make_shared<MemoryCredentialStore>();
        set_credential_store(store_);
    }
    void TearDown() override {
        set_credential_store(nullptr);
        fs::remove_all(dir_);
    }
    // Each call replaces the previous content of the same file. The temporary stream is destroyed
    // at the end of its statement, which flushes and closes the file before the path is returned.
    fs::path write(const std::string& text) {
        const fs::path p = dir_ / "config.toml";
        std::ofstream(p) << text;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
    std::shared_ptr<MemoryCredentialStore> store_;
};

// A binding the program cannot use stops the start, naming its entry; the
// program's own process says so before the console is touched.
TEST_F(StartUp, AnUnusableHotkeyIsAConfigError) {
    struct Case {
        const char* key;
        const char* action;
        std::string error;  // empty: starts
    } cases[] = {
        {"Shift+!", "explode", R"(hotkey 3: unknown action "explode")"},
        {"Shift+", "limit_buy", R"(hotkey 3: unknown key "Shift+")"},
        {"Hyper+x", "limit_buy", R"(hotkey 3: unknown key "Hyper+x")"},
        {"Alt+é", "limit_buy", R"(hotkey 3: unknown key "Alt+é")"},
        {"", "cancel_all", R"(hotkey 3: unknown key "")"},
        {"Ctrl+Alt+x", "flatten_all", ""},
        {"Space", "close_half", ""},
    };
    for (const Case& c : cases) {
        // Two valid bindings come before the one under test, which is why the errors name hotkey
        // 3: entries are counted from one.
        const std::string hotkeys = fmt::format(
            "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\n[[hotkeys]]\nkey = \"Shift+C\"\naction = "
            "\"close_half\"\n[[hotkeys]]\nkey = \"{}\"\naction = \"{}\"\n",
            c.key, c.action);
        const fs::path p = write("[broker]\nbase_url = \"u\"\n" + hotkeys);
        auto s = start_up(Cli{p.string(), std::nullopt});
        if (c.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<Startup>(s)) << c.key;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(s)) << c.key;
        EXPECT_EQ(std::get<std::string>(s), c.error);
    }
    // A single bad entry is now number 1. The child process also shows the "Config error: "
    // prefix, which the text returned by start_up does not have.
    const fs::path p = write("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"x\"\naction = \"explode\"\n");
    const ProcessResult run = run_tui("-c " + p.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Config error: hotkey 1: unknown action \"explode\"\n");
    EXPECT_EQ(run.out, "");
}

// A username and password in the file are moved, not copied: they end up in the store and
// disappear from both the returned config and the file.
TEST_F(StartUp, LegacyLoginMovesIntoTheStore) {
    const fs::path p = write("[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"pw\"\n");
    auto s = start_up(Cli{p.string(), std::nullopt});
    ASSERT_TRUE(std::holds_alternative<Startup>(s));
    const Config& c = std::get<Startup>(s).config;
    EXPECT_FALSE(c.broker.username);
    EXPECT_FALSE(c.broker.password);
    EXPECT_EQ((store_->entries[{"kestrel", "username"}]), "alice");
    EXPECT_EQ((store_->entries[{"kestrel", "password"}]), "pw");
    // The raw text is searched so that neither the name nor the password key can linger unnoticed.
    const std::string text = read(p);
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

// The move happens only for a complete login that the store accepts. A missing or empty username,
// or a refusal, leaves the file byte for byte as it was, since the login would otherwise be lost.
// The start still succeeds in each case, without the password in the config.
TEST_F(StartUp, PartialOrRefusedLoginLeavesTheFileAlone) {
    struct Case {
        const char* text;
        bool store_refuses;
    } cases[] = {
        {"[broker]\nbase_url = \"u\"\npassword = \"pw\"\n", false},
        {"[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n", false},
        {"[broker]\nbase_url = \"u\"\nusername = \"a\"\npassword = \"pw\"\n", true},
    };
    for (const Case& c : cases) {
        store_->entries.clear();
        store_->fail.clear();
        if (c.store_refuses) store_->fail["username"] = {CredentialStoreError::Kind::Other, "refused"};
        const fs::path p = write(c.text);
        auto s = start_up(Cli{p.string(), std::nullopt});
        ASSERT_TRUE(std::holds_alternative<Startup>(s)) << c.text;
        EXPECT_FALSE(std::get<Startup>(s).config.broker.password) << "never kept in memory";
        EXPECT_EQ(read(p), c.text);
        EXPECT_TRUE(store_->entries.empty());
    }
}

// The config names b.log and the command line a.log. The second file must not even be created, so
// the choice is made before any log is opened.
TEST_F(StartUp, CommandLineDebugLogWins) {
    const fs::path a = dir_ / "a.log", b = dir_ / "b.log";
    const fs::path p = write(fmt::format("[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"{}\"\n", b.string()));
    ASSERT_TRUE(std::holds_alternative<Startup>(start_up(Cli{p.string(), a.string()})));
    DebugLog::write("hello\n");
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

}  // namespace
