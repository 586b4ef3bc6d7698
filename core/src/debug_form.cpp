/*
 * Renders floats and quoted strings for diagnostic lines, as the base cases of the debug_form
 * templates.
 */
#include "debug_form.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrel {

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    // fmt writes 1e16 as "1e+16"; dropping the plus gives "1e16". A whole number such as 1000 has
    // neither dot nor exponent and becomes "1000.0".
    if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string debug_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
    // control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kestrel
