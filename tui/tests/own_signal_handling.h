#pragma once

#include "sanitizers.h"

// Included by the test programs that raise fatal signals on purpose to check
// the handlers the program installs. Under AddressSanitizer its own handlers
// would be installed first and report those signals as crashes instead.
#if defined(KESTREL_UNDER_ASAN)
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif
