#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// Editing helpers shared by the dialogs' text fields, which hold UTF-8.

// Appends one character; values that are no character are dropped.
void append_char(std::string& text, char32_t c);

// Removes the last whole character, continuation bytes included.
void pop_char(std::string& text);

// Without surrounding blanks.
std::string_view trim(std::string_view text);

}  // namespace kestrel
