#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel {

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Largest prefix length <= limit that does not split a character of valid UTF-8 text.
std::size_t utf8_floor(std::string_view s, std::size_t limit);

}  // namespace kestrel
