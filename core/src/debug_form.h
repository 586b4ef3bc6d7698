#pragma once

// Debug forms for diagnostic lines: None / Some(...), texts in double quotes,
// floats always with a fraction (1000.0), lists as [a, b], maps as {k: v}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// A float's shortest form, always with a fraction or exponent: 1.0, 1.5, 1e16, NaN.
std::string float_text(double v);

inline std::string debug_form(double v) { return float_text(v); }
inline std::string debug_form(bool v) { return v ? "true" : "false"; }
inline std::string debug_form(std::int64_t v) { return std::to_string(v); }
inline std::string debug_form(std::int32_t v) { return std::to_string(v); }
std::string debug_form(std::string_view text);
inline std::string debug_form(const std::string& text) { return debug_form(std::string_view(text)); }
inline std::string debug_form(const char* text) { return debug_form(std::string_view(text)); }

template <typename T>
std::string debug_form(const std::optional<T>& v);
template <typename T>
std::string debug_form(const std::vector<T>& list);
template <typename K, typename V>
std::string debug_form(const std::map<K, V>& map);

template <typename T>
std::string debug_form(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + debug_form(*v) + ")";
}

template <typename T>
std::string debug_form(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += debug_form(list[i]);
    }
    return out + "]";
}

template <typename K, typename V>
std::string debug_form(const std::map<K, V>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += debug_form(k);
        out += ": ";
        out += debug_form(v);
    }
    return out + "}";
}

}  // namespace kestrel
