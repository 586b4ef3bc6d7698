/*
 * Covers the diagnostic output: how payloads and close codes are rendered, the time stamp, the log
 * file, the state debug switch and the lines on standard error. DebugLog keeps one open file for
 * the whole process, so a file opened by one test stays the target until another open succeeds.
 * The fixture therefore moves into a scratch directory, where relative log paths land. Checks that
 * depend on a remembered answer, a changed user or captured standard error run in child processes
 * through EXPECT_EXIT.
 */
#include "debug_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

TEST(RenderPayload, TextAndHexForms) {
    // The limit is 16384 bytes. This string meets it exactly and must come out whole, while the
    // next one, a single byte longer, is cut.
    const std::string exact(16384, 'a');
    const std::string over(16385, 'b');
    std::string feeds;  // 10000 bytes, 7000 of them line feeds: escapes to 17000 bytes
    for (int i = 0; i < 7000; ++i) feeds += '\n';
    feeds += std::string(3000, 'x');
    // "é" (2 bytes) straddling byte 16384: it must be dropped whole.
    const std::string straddle = std::string(16383, 'c') + "\xC3\xA9" + "tail";
    // The byte 0xff is never valid UTF-8, so this payload takes the hex form. There the limit
    // counts input bytes: 16384 of them become 32768 digits.
    const std::string binary(20000, '\xff');

    struct Case {
        const char* name;
        std::string in;
        std::string prefix;
        std::size_t total_size;
    } cases[] = {
        {"empty", "", "text=", 5},
        {"crlf on one line", "a\r\nb\tc", "text=a\\r\\nb\tc", 13},
        {"exactly the limit", exact, "text=" + exact, 5 + 16384},
        {"one over", over, "text(truncated 16384/16385)=" + std::string(16384, 'b'), 28 + 16384},
        {"escaping counts", feeds, "text(truncated 16384/17000)=\\n\\n", 28 + 16384},
        {"cut on a character boundary", straddle, "text(truncated 16384/16389)=ccc", 28 + 16383},
        {"short binary", std::string("\x00\x01\xfe", 3), "hex=0001fe", 10},
        {"long binary", binary, "hex(truncated 16384/20000)=ffff", 27 + 32768},
    };
    // The sizes add label and payload: the truncated text label has 28 characters, the hex one 27.
    // In the straddling case 16383 bytes are kept although the label still says 16384. A tab stays
    // one raw byte, unlike carriage return and line feed, which become two characters each.
    for (const Case& c : cases) {
        const std::string out = render_payload(c.in);
        EXPECT_TRUE(out.starts_with(c.prefix)) << c.name << ": " << out.substr(0, 60);
        EXPECT_EQ(out.size(), c.total_size) << c.name;
    }
}

TEST(CloseStatusName, NamedAndRanges) {
    struct Case {
        std::uint16_t code;
        const char* name;
    } cases[] = {
        {1000, "Normal"},        {1001, "Away"},          {1005, "Status"},          {1006, "Abnormal"},
        {1013, "Again"},         {1015, "Tls"},           {1004, "Reserved(1004)"},  {1014, "Reserved(1014)"},
        {2999, "Reserved(2999)"}, {3000, "Iana(3000)"},   {4999, "Library(4999)"},   {999, "Bad(999)"},
        {5000, "Bad(5000)"},
    };
    // The codes include neighbours on either side of a range limit: 999 and 1000, 2999 and 3000,
    // 4999 and 5000. Codes without a name of their own show their number, so the log does not lose
    // it.
    for (const Case& c : cases) EXPECT_EQ(close_status_name(c.code), c.name) << c.code;
}

TEST(DiagLog, TimestampFormat) {
    // regex_match has to cover the whole string, so anything before or after the stamp would fail
    // the test.
    EXPECT_TRUE(std::regex_match(local_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << local_timestamp();
}

class DebugLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The name holds only the process id, so tests in one process reuse the same directory and
        // depend on it being emptied here.
        dir_ = fs::temp_directory_path() / fmt::format("kestrel-dlog-{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The process must leave the directory before it is removed; otherwise later relative
        // paths would have no valid base.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_, old_cwd_;
};

TEST_F(DebugLogFile, HomeExpansionAppendAndFailedOpensKeepTheOldFile) {
    const char* home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    // Without HOME the tilde becomes a dot, which puts the log below the scratch directory. Only a
    // leading "~/" is expanded; a lone tilde or one followed by a backslash is kept.
    unsetenv("HOME");
    EXPECT_EQ(expand_home("~/logs/run.log"), "./logs/run.log");
    EXPECT_EQ(expand_home("~"), "~");
    EXPECT_EQ(expand_home("~\\x"), "~\\x");
    DebugLog::open("~/logs/run.log");  // creates ./logs
    // HOME is restored ahead of the first ASSERT, since a failing ASSERT leaves the test at once.
    if (home) setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(DebugLog::is_open());
    DebugLog::write("connected to {}\n", "ibkr");

    DebugLog::open("");               // empty path: ignored
    DebugLog::open(dir_.string());    // a directory: ignored
    DebugLog::write("active symbol → {}\n", "AAPL");
    // The file is read while the log still has it open, so a line must have reached it by the time
    // write returns.
    EXPECT_EQ(read(dir_ / "logs" / "run.log"), "connected to ibkr\nactive symbol → AAPL\n");

    DebugLog::open("second.log");  // a good path switches later lines over
    DebugLog::write("disconnecting\n");
    DebugLog::open("logs/run.log");  // a second run appends, never truncates
    DebugLog::write("connected to {}\n", "dxtrade");
    EXPECT_EQ(read(dir_ / "second.log"), "disconnecting\n");
    EXPECT_EQ(read(dir_ / "logs" / "run.log"), "connected to ibkr\nactive symbol → AAPL\nconnected to dxtrade\n");
}

// The mask keeps the permission bits with the setuid, setgid and sticky bits, and drops the file
// type. Because the function returns a value it cannot use ASSERT; after a failed stat the zeroed
// structure gives mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The log holds order and account traffic: no one but the trader may read it.
TEST_F(DebugLogFile, TheFileIsTheTradersAloneWhetherNewOrFromAnEarlierRun) {
    // With a mask of 0 the system removes no bits, so a creation mode wider than 0600 would show
    // in the check below.
    const mode_t saved_mask = ::umask(0);  // creation may not rely on the trader's umask
    DebugLog::open("new.log");
    ::umask(saved_mask);
    EXPECT_EQ(mode_of("new.log"), 0600u);

    { std::ofstream("old.log") << "earlier run\n"; }
    ::chmod("old.log", 0644);
    // An existing file is narrowed from 0644 to 0600 when opened, and its earlier content stays.
    DebugLog::open("old.log");
    DebugLog::write("connected to {}\n", "dxtrade");
    EXPECT_EQ(mode_of("old.log"), 0600u);
    EXPECT_EQ(read("old.log"), "earlier run\nconnected to dxtrade\n");

    // What is no regular file keeps its mode, and still takes the lines.
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    // A non-blocking reader can open a pipe that has no writer yet. It has to be there first,
    // because opening a pipe for writing waits or fails while nobody reads.
    const int reader = ::open("pipe", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    DebugLog::open("pipe");
    DebugLog::write("through the pipe\n");
    EXPECT_EQ(mode_of("pipe"), 0644u);
    char got[64] = {};
    // The text is 17 bytes with its line feed. Reading at most 63 into the zeroed buffer leaves a
    // terminator for the string comparison.
    EXPECT_EQ(::read(reader, got, sizeof got - 1), 17);
    EXPECT_STREQ(got, "through the pipe\n");
    // This has to precede the close of the reader, because writing to a pipe with no reader raises
    // SIGPIPE, which by default ends the process.
    DebugLog::open("after.log");  // no later line may meet a pipe without a reader
    ::close(reader);
}

// A file the trader cannot change the mode of (another user's) still opens.
TEST_F(DebugLogFile, AFileWhoseModeCannotBeChangedStillTakesTheLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path shared = dir_ / "shared.log";
    { std::ofstream(shared) << "root's line\n"; }
    ::chmod(shared.c_str(), 0666);
    // The change of user happens in the child alone, so the parent stays root and can still clean
    // up. Exit code 2 means the user could not be changed, 1 that the log did not open.
    EXPECT_EXIT(
        {
            if (::setuid(65534) != 0) std::exit(2);  // nobody: not the owner
            DebugLog::open(shared.string());
            DebugLog::write("nobody's line\n");
            std::exit(DebugLog::is_open() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The mode is unchanged, yet both lines are there: failing to narrow the mode must not cost
    // the log.
    EXPECT_EQ(mode_of(shared), 0666u);
    EXPECT_EQ(read(shared), "root's line\nnobody's line\n");
}

}  // namespace

namespace {

TEST(StateDebug, EmptyValueEnablesAndTheFirstAnswerSticks) {
    // The answer is remembered for the life of the process, so each order of events needs a child
    // of its own. Here the variable is set but empty, which enables debugging, and removing it
    // later changes nothing.
    EXPECT_EXIT(
        {
            setenv("KESTREL_DEBUG", "", 1);
            const bool first = state_debug_enabled();
            unsetenv("KESTREL_DEBUG");
            std::exit(first && state_debug_enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The reverse holds too: a first answer of "off" is kept even when the variable is set
    // afterwards.
    EXPECT_EXIT(
        {
            unsetenv("KESTREL_DEBUG");
            const bool first = state_debug_enabled();
            setenv("KESTREL_DEBUG", "1", 1);
            std::exit(!first && !state_debug_enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StderrLines, StillWrittenWhenStandardErrorIsNotTheScreen) {
    // Inside a death test standard error is a pipe, as when the trader redirects it.
    EXPECT_EXIT(
        {
            set_terminal_active(true);
            eprintln("[ibkr] {} lines", 2);
            diag_log("[ws/diag] ping");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), R"(\[ibkr\] 2 lines.\[[0-9]{4}-[0-9-]+ [0-9:.]+\] \[ws/diag\] ping)");
}

}  // namespace
