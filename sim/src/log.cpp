/*
 * Writes a line to standard error with the UTC time of day, one caller at a time, and flushes it
 * at once.
 */
#include "log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace kestrel::sim {

void log(std::string_view line) {
    static std::mutex mu;
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::lock_guard lock(mu);
    fmt::print(stderr, "{:%H:%M:%S} kestrel-sim: {}\n", now, line);
    std::fflush(stderr);
}

}  // namespace kestrel::sim
