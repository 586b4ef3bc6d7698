#include "tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kestrel::tws {

namespace {

constexpr std::string_view kUnsetDecimalText = "170141183460469231731687303715884105727";
// 2^127 - 1 read as a double; anything this large is the unset quantity.
constexpr double kUnsetDecimal = 1.7014118346046923e38;

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::uint32_t> hex4(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
    if (ec != std::errc{} || p != s.data() + 4) return std::nullopt;
    return v;
}

}  // namespace

std::optional<long long> parse_integer(std::string_view text) {
    if (text.empty()) return 0;
    if (text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::optional<int>> parse_optional_int(std::string_view text) {
    constexpr std::optional<std::optional<int>> unset{std::in_place};
    if (text.empty()) return unset;
    auto v = parse_integer(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    if (*v == kUnsetInt) return unset;
    return std::optional<int>{static_cast<int>(*v)};
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return 0.0;
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '-' || body.front() == '+') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    for (std::string_view word : {"Infinity", "Infinite", "inf"}) {
        if (equals_ignore_case(body, word))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
        return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (p != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        v = std::numeric_limits<double>::infinity();  // overflow reads as "unset" upstream
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    if (std::isnan(v)) return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::optional<double>> parse_optional_double(std::string_view text) {
    if (text.empty()) return std::optional<double>{};
    auto v = parse_double(text);
    if (!v) return std::nullopt;
    if (*v >= kUnsetDouble) return std::optional<double>{};
    return std::optional<double>{*v};
}

std::optional<std::optional<double>> parse_decimal(std::string_view text) {
    if (text.empty() || text == kUnsetDecimalText) return std::optional<double>{};
    auto v = parse_double(text);
    if (!v || std::isinf(*v)) return std::nullopt;
    if (*v >= kUnsetDecimal) return std::optional<double>{};
    return std::optional<double>{*v};
}

std::optional<bool> parse_bool(std::string_view text) {
    if (text.empty()) return false;
    if (equals_ignore_case(text, "true")) return true;
    if (equals_ignore_case(text, "false")) return false;
    auto v = parse_integer(text);
    if (!v) return std::nullopt;
    return *v != 0;
}

std::string unescape_text(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            if (auto cp = hex4(text.substr(i + 2, 4))) {
                // A surrogate pair encodes one character outside the basic plane.
                if (*cp >= 0xD800 && *cp < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
                    text[i + 7] == 'u') {
                    if (auto low = hex4(text.substr(i + 8, 4)); low && *low >= 0xDC00 && *low < 0xE000) {
                        std::uint32_t full = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                        out += static_cast<char>(0xF0 | (full >> 18));
                        out += static_cast<char>(0x80 | ((full >> 12) & 0x3F));
                        out += static_cast<char>(0x80 | ((full >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (full & 0x3F));
                        i += 12;
                        continue;
                    }
                }
                if (*cp >= 0xD800 && *cp < 0xE000) {
                    append_utf8(out, 0xFFFD);  // a lone surrogate is not a character
                } else {
                    append_utf8(out, *cp);
                }
                i += 6;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string format_double(double value) {
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    std::array<char, 64> buf{};
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), ec == std::errc{} ? p : buf.data());
}

std::optional<std::string_view> FieldReader::raw(const char* what) {
    if (!ok()) return std::nullopt;
    auto nul = rest_.find('\0');
    if (nul == std::string_view::npos) {
        fail(fmt::format("message ends before field {} ({})", index_ + 1, what));
        return std::nullopt;
    }
    std::string_view field = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    ++index_;
    return field;
}

template <typename T, typename Parse>
T FieldReader::parse(const char* what, const char* kind, Parse&& parse_fn, T fallback) {
    auto field = raw(what);
    if (!field) return fallback;
    auto value = parse_fn(*field);
    if (!value) {
        // Quote at most a short prefix: the field is untrusted and may be huge.
        fail(fmt::format("field {} ({}): expected {}, got \"{}\"", index_, what, kind, field->substr(0, 40)));
        return fallback;
    }
    return *value;
}

std::string FieldReader::text(const char* what) {
    auto field = raw(what);
    return field ? unescape_text(*field) : std::string{};
}

int FieldReader::int32(const char* what) {
    return parse<int>(what, "an integer", [](std::string_view s) -> std::optional<int> {
        auto v = parse_integer(s);
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(*v);
    }, 0);
}

long long FieldReader::int64(const char* what) {
    return parse<long long>(what, "an integer", parse_integer, 0);
}

std::optional<int> FieldReader::optional_int(const char* what) {
    return parse<std::optional<int>>(what, "an integer", parse_optional_int, std::nullopt);
}

double FieldReader::number(const char* what) {
    return parse<double>(what, "a number", parse_double, 0.0);
}

std::optional<double> FieldReader::optional_number(const char* what) {
    return parse<std::optional<double>>(what, "a number", parse_optional_double, std::nullopt);
}

double FieldReader::quantity(const char* what) { return optional_quantity(what).value_or(0.0); }

std::optional<double> FieldReader::optional_quantity(const char* what) {
    return parse<std::optional<double>>(what, "a quantity", parse_decimal, std::nullopt);
}

bool FieldReader::flag(const char* what) {
    return parse<bool>(what, "a flag", parse_bool, false);
}

void FieldReader::skip(long long count, const char* what) {
    if (count < 0) {
        fail(fmt::format("negative count of {} fields ({})", count, what));
        return;
    }
    // Counts come from the peer: walk the fields instead of trusting them.
    for (long long i = 0; i < count && ok(); ++i) raw(what);
}

void FieldReader::fail(std::string message) {
    if (ok()) error_ = std::move(message);
    rest_ = {};
}

FieldWriter& FieldWriter::text(std::string_view value) {
    for (char c : value)
        if (c != '\0') payload_ += c;
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::integer(long long value) {
    payload_ += std::to_string(value);
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::number(double value) {
    payload_ += format_double(value);
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::optional_number(std::optional<double> value) {
    return value ? number(*value) : blank();
}

FieldWriter& FieldWriter::optional_int(std::optional<int> value) {
    return value ? integer(*value) : blank();
}

FieldWriter& FieldWriter::flag(bool value) {
    payload_ += value ? '1' : '0';
    payload_ += '\0';
    return *this;
}

FieldWriter& FieldWriter::blank(int count) {
    payload_.append(static_cast<std::size_t>(std::max(count, 0)), '\0');
    return *this;
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(payload.size() + 4);
    out += static_cast<char>((n >> 24) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    out.append(payload);
    return out;
}

void FrameReader::feed(std::string_view bytes) {
    if (corrupt()) return;
    if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> FrameReader::next() {
    if (corrupt() || buffered() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (n > kMaxFrameLength) {
        error_ = fmt::format("corrupt stream: frame length {} exceeds the protocol limit", n);
        buffer_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    if (buffered() < 4 + std::size_t{n}) return std::nullopt;
    std::string payload = buffer_.substr(offset_ + 4, n);
    offset_ += 4 + std::size_t{n};
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return payload;
}

}  // namespace kestrel::tws
