#pragma once

// Field and frame encoding of the TWS API socket protocol. Shared by the
// client and the simulated gateway; free of std::expected so the decoder can
// also be built by the fuzzing toolchain.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::tws {

inline constexpr int kServerVersion = 176;
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;
inline constexpr int kUnsetInt = std::numeric_limits<int>::max();
inline constexpr double kUnsetDouble = std::numeric_limits<double>::max();

// Single-field parsers for what the gateway sends. Each returns nullopt when
// the text is not of its kind; the optional kinds wrap "unset" in an inner
// nullopt so that unset and malformed stay apart.
std::optional<long long> parse_integer(std::string_view text);           // "" is 0
std::optional<std::optional<int>> parse_optional_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);               // "" is 0
std::optional<std::optional<double>> parse_optional_double(std::string_view text);
std::optional<std::optional<double>> parse_decimal(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);

// Turns the gateway's \uXXXX escapes back into UTF-8.
std::string unescape_text(std::string_view text);

// Shortest round-trip decimal text, "." as decimal point, never locale-bound.
std::string format_double(double value);

// Reads the fields of one payload in order. Errors are sticky: after the
// first failure every getter returns a default and `ok()` stays false, so a
// decoder reads straight through and checks once at the end.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) : rest_(payload) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool at_end() const { return rest_.empty(); }
    int position() const { return index_; }  // fields consumed so far

    // Inline: the decoders call it for every field of every message.
    std::optional<std::string_view> raw(const char* what) {
        const char* const begin = rest_.data();
        const char* const end = begin + rest_.size();
        // Fields are mostly a few bytes long: a plain loop beats a memchr call.
        const char* nul = begin;
        while (nul != end && *nul != '\0') ++nul;
        if (nul == end) {
            missing(what, 0);
            return std::nullopt;
        }
        rest_ = std::string_view(nul + 1, static_cast<std::size_t>(end - nul - 1));
        ++index_;
        return std::string_view(begin, static_cast<std::size_t>(nul - begin));
    }
    std::string text(const char* what);
    void text_into(std::string& out, const char* what);  // reuses out's storage
    int int32(const char* what);
    long long int64(const char* what);
    std::optional<int> optional_int(const char* what);
    double number(const char* what);
    std::optional<double> optional_number(const char* what);
    double quantity(const char* what);  // unset quantities read as 0
    std::optional<double> optional_quantity(const char* what);
    bool flag(const char* what);
    void skip(long long count, const char* what);
    void fail(std::string message);

private:
    // The message ended `found` fields further on, before the one wanted.
    void missing(const char* what, long long found);
    template <typename T, typename Parse>
    T parse(const char* what, const char* kind, Parse&& parse_fn, T fallback);

    std::string_view rest_;
    int index_ = 0;
    std::string error_;
};

// Builds one outgoing payload: every field followed by a NUL.
class FieldWriter {
public:
    FieldWriter& text(std::string_view value);  // NUL bytes are dropped
    FieldWriter& integer(long long value);
    FieldWriter& number(double value);
    FieldWriter& optional_number(std::optional<double> value);
    FieldWriter& optional_int(std::optional<int> value);
    FieldWriter& flag(bool value);
    FieldWriter& blank(int count = 1);

    const std::string& payload() const { return payload_; }
    std::string take() { return std::move(payload_); }

private:
    std::string payload_;
};

// Prefixes a payload with its 4-byte big-endian length.
std::string frame(std::string_view payload);

// Splits a byte stream into payloads. A length above kMaxFrameLength marks
// the stream corrupt; the buffer only ever holds bytes actually received.
class FrameReader {
public:
    void feed(std::string_view bytes);
    std::optional<std::string> next();
    bool corrupt() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0;
    std::string error_;
};

}  // namespace kestrel::tws
