#pragma once

namespace kestrel {

// Gives the console back when any thread dies: runs on std::terminate and on
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL, then chains to what was
// installed before so the usual report still appears on a sane console.
void install_fatal_hook();

// The terminal backend registers its restore routine here while the screen is
// taken over, and clears it (nullptr) when it gives the console back. The
// routine runs inside a signal handler: it must be async-signal-safe
// (write(2), tcsetattr; no ncurses, no allocation).
using ConsoleRestore = void (*)();
void set_console_restore(ConsoleRestore restore);

}  // namespace kestrel
