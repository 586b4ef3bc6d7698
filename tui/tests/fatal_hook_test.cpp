/*
 * Crashes child processes on purpose and reads their stderr and exit signal, to check that a
 * registered console restore runs before the process dies.
 */
#include "session/fatal_hook.h"
#include "own_signal_handling.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

using namespace kestrel;

namespace {

// Uses write() because it may be called from a signal handler, which buffered output may not.
// sizeof counts the ending zero byte, hence the - 1.
void restore_marker() {
    static const char msg[] = "console restored\n";
    (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
}

// The restore routine runs first, then the previous handler still reports
// and ends the process the usual way.
TEST(FatalHook, RestoresConsoleThenChainsOnSignalsInAnyThread) {
    // Each signal gets its own child process, so hooks installed in one case don't leak into the
    // next.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        EXPECT_EXIT(
            {
                install_fatal_hook();
                set_console_restore(restore_marker);
                std::thread([sig] { ::raise(sig); }).join();
            },
            ::testing::KilledBySignal(sig), "console restored")
            << sig;
    }
}

TEST(FatalHook, RestoresConsoleOnTerminate) {
    // The pattern (.|\n)* spans lines, so the marker must come before the exception's text.
    EXPECT_EXIT(
        {
            install_fatal_hook();
            set_console_restore(restore_marker);
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "console restored(.|\n)*boom");
}

TEST(FatalHook, NothingRunsOnceTheConsoleIsGivenBack) {
    EXPECT_EXIT(
        {
            install_fatal_hook();
            set_console_restore(restore_marker);
            set_console_restore(nullptr);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
}

}  // namespace
