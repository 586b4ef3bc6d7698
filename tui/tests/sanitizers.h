#pragma once

// Which sanitizer a test program is built with: GCC says so with
// __SANITIZE_*__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_UNDER_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define KESTREL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_UNDER_ASAN 1
#elif __has_feature(thread_sanitizer)
#define KESTREL_UNDER_TSAN 1
#endif
#endif
