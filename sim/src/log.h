#pragma once

#include <string_view>

namespace kestrel::sim {

// One timestamped line on standard error; safe from any thread.
void log(std::string_view line);

}  // namespace kestrel::sim
