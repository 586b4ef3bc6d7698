#include "session/fatal_hook.h"

#include <atomic>
#include <csignal>
#include <exception>

namespace kestrel {

namespace {

std::atomic<ConsoleRestore> g_restore{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void run_restore() {
    // Take the routine out first so a second fault (or abort from the
    // terminate handler) does not run it twice.
    if (ConsoleRestore r = g_restore.exchange(nullptr)) r();
}

void on_terminate() {
    run_restore();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    run_restore();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] != sig) continue;
        const struct sigaction& prev = g_previous_actions[i];
        if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
        if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
            prev.sa_handler(sig);
            return;
        }
        // Default action: reinstall it and let the signal take the process down as usual.
        ::sigaction(sig, &prev, nullptr);
        ::raise(sig);
        return;
    }
}

}  // namespace

void set_console_restore(ConsoleRestore restore) { g_restore.store(restore); }

void install_fatal_hook() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kFatalSignals[i], &sa, &g_previous_actions[i]);
    }
}

}  // namespace kestrel
