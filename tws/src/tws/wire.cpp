/*
 * Converts between the gateway's byte stream and typed values, in both directions. Incoming bytes
 * pass through FrameReader::feed and next, which cut them into payloads; FieldReader then walks a
 * payload field by field and hands the text to the read_* helpers, which the parse_* functions
 * share. Outgoing values are collected by FieldWriter, and frame puts the length in front.
 * FieldReader holds a view, not a copy, so the payload must outlive it. Both readers record their
 * first error and yield nothing further after it, so a caller can read on and check once.
 */
#include "tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrel::tws {

namespace {

constexpr std::string_view kUnsetDecimalText = "170141183460469231731687303715884105727";
// 2^127 - 1 read as a double; anything this large is the unset quantity.
constexpr double kUnsetDecimal = 1.7014118346046923e38;

// Setting bit 0x20 folds ASCII letters to lower case but also merges some punctuation, such as [
// and {. The result is exact as long as one side consists of letters, as the words passed in here
// do.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Writes one to three bytes, so cp must be below 0x10000; unescape_text writes the four-byte form
// itself. Example: 0xE9 becomes C3 A9.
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

// The caller must supply at least four characters, since the end pointer is fixed at four.
// from_chars stops quietly at the first non-hex character, so "12G4" is caught by the comparison
// of p, not by ec.
std::optional<std::uint32_t> hex4(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
    if (ec != std::errc{} || p != s.data() + 4) return std::nullopt;
    return v;
}

// Moves `p` past up to `count` NUL-terminated fields and returns how many it
// passed: fewer than `count` when the text ends first. Skipped runs are long,
// so it looks at eight bytes at a time where it can.
long long step_fields(const char*& p, const char* end, long long count) {
    long long found = 0;
    while (found < count) {
        // Little-endian order puts the earliest byte in the lowest bits, which the trailing-zero
        // count below relies on. Other hosts, and the last seven bytes or fewer, take the byte
        // loop.
        if (std::endian::native == std::endian::little && end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // 0x80 in each NUL byte and 0 elsewhere; no carry crosses a byte.
            constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
            // A zero byte gives 0 + 7F = 7F, whose complement is 80. For 41 the sum is C0 and the
            // OR fills all bits, leaving 0. The word itself is ORed in for bytes such as 80, whose
            // low seven bits are zero too.
            std::uint64_t nuls = ~(((word & low7) + low7) | word | low7);
            // Counts the marks: each lands in the top byte once.
            const auto n = static_cast<long long>(((nuls >> 7) * 0x0101010101010101ULL) >> 56);
            // Strictly less: when this word holds the last NUL wanted, p must stop right behind
            // that NUL and not at the end of the word.
            if (found + n < count) {
                found += n;
                p += 8;
                continue;
            }
            // Each pass clears the lowest mark. With two fields to go and NULs in bytes 1, 4 and
            // 6, one pass leaves byte 4 lowest; its mark is bit 39, and 39 / 8 + 1 moves p by 5.
            for (long long k = count - found; k > 1; --k) nuls &= nuls - 1;  // keep the last NUL wanted
            p += std::countr_zero(nuls) / 8 + 1;
            return count;
        }
        if (p == end) break;
        if (*p++ == '\0') ++found;
    }
    // The text ran out. Bytes after the last NUL were passed but not counted, because a field
    // without its terminator is not a field.
    return found;
}

// The readers behind the parse_* functions and FieldReader. They answer
// through an out-parameter: a std::optional returned from a call that is not
// inlined is stored byte by byte and reloaded whole, a stall on every field.

bool read_integer(std::string_view text, long long& out) {
    // An empty field counts as zero, not as an error. When the result is false, out may still have
    // been written: "12a" stores 12 before the end check rejects it, so callers must discard it.
    if (text.empty()) {
        out = 0;
        return true;
    }
    // Most fields are a few plain digits: no sign, no chance of overflow.
    if (text.size() <= 18) {
        long long v = 0;
        std::size_t i = 0;
        // The cast wraps characters below '0' to large values, so one comparison rejects both
        // sides of the digit range: '-' gives -3, which becomes 253.
        for (; i < text.size() && static_cast<unsigned char>(text[i] - '0') <= 9; ++i) v = v * 10 + (text[i] - '0');
        if (i == text.size()) {
            out = v;
            return true;
        }
    }
    // from_chars accepts a leading minus but no plus. A lone "+" leaves empty text, which it
    // reports as an error.
    if (text.front() == '+') text.remove_prefix(1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && p == text.data() + text.size();
}

bool read_int32(std::string_view text, int& out) {
    long long v = 0;
    // Parsing at 64 bits first makes 3000000000 fail here instead of wrapping to a negative int.
    if (!read_integer(text, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(v);
    return true;
}

bool read_optional_int(std::string_view text, std::optional<int>& out) {
    out.reset();
    if (text.empty()) return true;
    int v = 0;
    if (!read_int32(text, v)) return false;
    // The largest int stands for "unset": the call succeeds with out empty, whereas malformed text
    // returns false.
    if (v != kUnsetInt) out = v;
    return true;
}

bool read_double(std::string_view text, double& out) {
    if (text.empty()) {
        out = 0.0;
        return true;
    }
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off by hand because from_chars rejects a plus. The first-character test
    // below then refuses a second sign, as in "--5", and words such as "nan".
    if (body.front() == '-' || body.front() == '+') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return false;
    double v = 0;
    if (!(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
        static constexpr std::string_view kInfinity[] = {"Infinity", "Infinite", "inf"};
        if (std::none_of(std::begin(kInfinity), std::end(kInfinity),
                         [&](std::string_view word) { return equals_ignore_case(body, word); }))
            return false;
        v = std::numeric_limits<double>::infinity();
    } else {
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        // Trailing text is checked before the range result, so "1e999" becomes infinity while
        // "1e999x" is malformed.
        if (p != body.data() + body.size()) return false;
        if (ec == std::errc::result_out_of_range) {
            v = std::numeric_limits<double>::infinity();  // overflow reads as "unset" upstream
        } else if (ec != std::errc{}) {
            return false;
        }
        if (std::isnan(v)) return false;
    }
    out = negative ? -v : v;
    return true;
}

bool read_optional_double(std::string_view text, std::optional<double>& out) {
    out.reset();
    if (text.empty()) return true;
    double v = 0;
    if (!read_double(text, v)) return false;
    // One comparison covers both the largest double and positive infinity, so "1e999" also ends up
    // unset.
    if (v < kUnsetDouble) out = v;
    return true;
}

bool read_decimal(std::string_view text, std::optional<double>& out) {
    out.reset();
    // The exact text is a shortcut past the number parser; the comparison with kUnsetDecimal below
    // catches the same value in other spellings, such as 1.7014118346046923E38.
    if (text.empty() || text == kUnsetDecimalText) return true;
    double v = 0;
    // Unlike read_optional_double, infinity is malformed here and does not mean unset.
    if (!read_double(text, v) || std::isinf(v)) return false;
    if (v < kUnsetDecimal) out = v;
    return true;
}

bool read_bool(std::string_view text, bool& out) {
    // Words are tried before numbers. Otherwise any nonzero integer is true, and an empty field is
    // false because read_integer reads it as 0.
    if (equals_ignore_case(text, "true") || equals_ignore_case(text, "false")) {
        out = (text.front() | 0x20) == 't';
        return true;
    }
    long long v = 0;
    if (!read_integer(text, v)) return false;
    out = v != 0;
    return true;
}

// The outer nullopt means malformed. For the optional kinds T is itself an optional, so
// parse_decimal("") returns a set outer value holding an unset inner one, while parse_decimal("x")
// returns an unset outer one.
template <typename T, bool (*Read)(std::string_view, T&)>
std::optional<T> optional_of(std::string_view text) {
    T value{};
    if (!Read(text, value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<long long> parse_integer(std::string_view text) { return optional_of<long long, read_integer>(text); }

std::optional<std::optional<int>> parse_optional_int(std::string_view text) {
    return optional_of<std::optional<int>, read_optional_int>(text);
}

std::optional<double> parse_double(std::string_view text) { return optional_of<double, read_double>(text); }

std::optional<std::optional<double>> parse_optional_double(std::string_view text) {
    return optional_of<std::optional<double>, read_optional_double>(text);
}

std::optional<std::optional<double>> parse_decimal(std::string_view text) {
    return optional_of<std::optional<double>, read_decimal>(text);
}

std::optional<bool> parse_bool(std::string_view text) { return optional_of<bool, read_bool>(text); }

std::string unescape_text(std::string_view text) {
    // Fields are short: a plain loop beats a memchr call.
    if (std::find(text.begin(), text.end(), '\\') == text.end()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // An escape needs six characters. One that is cut short or has bad hex digits falls
        // through to the plain copy below and stays in the text as it came.
        if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            if (auto cp = hex4(text.substr(i + 2, 4))) {
                // A surrogate pair encodes one character outside the basic plane.
                if (*cp >= 0xD800 && *cp < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
                    text[i + 7] == 'u') {
                    if (auto low = hex4(text.substr(i + 8, 4)); low && *low >= 0xDC00 && *low < 0xE000) {
                        // Example: D83D and DE00 give 10000 + (3D << 10) + 200 = 1F600 in hex,
                        // written as F0 9F 98 80.
                        std::uint32_t full = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                        out += static_cast<char>(0xF0 | (full >> 18));
                        out += static_cast<char>(0x80 | ((full >> 12) & 0x3F));
                        out += static_cast<char>(0x80 | ((full >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (full & 0x3F));
                        i += 12;
                        continue;
                    }
                }
                // Catches a low half on its own as well as a high half without a valid partner.
                // Just six characters are consumed, so whatever follows is still decoded by
                // itself.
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
    // to_chars would write "inf"; this spelling is one that read_double accepts back. The buffer
    // below has ample room, as the shortest form of a double takes at most 24 characters.
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    std::array<char, 64> buf{};
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), ec == std::errc{} ? p : buf.data());
}

// Field numbers in messages start at 1. If three fields were read and a skip of five finds two
// more, index_ becomes 5 and the message names field 6.
void FieldReader::missing(const char* what, long long found) {
    if (!ok()) return;  // already failed: rest_ was emptied on purpose
    index_ += static_cast<int>(found);
    fail(fmt::format("message ends before field {} ({})", index_ + 1, what));
}

// The fallback is returned both for a missing field and for unreadable text, and a half-written
// value is dropped. raw has already advanced index_, so the message shows the number of the field
// just read.
template <typename T, typename Parse>
T FieldReader::parse(const char* what, const char* kind, Parse&& parse_fn, T fallback) {
    auto field = raw(what);
    if (!field) return fallback;
    T value{};
    if (!parse_fn(*field, value)) {
        // Quote at most a short prefix: the field is untrusted and may be huge.
        fail(fmt::format("field {} ({}): expected {}, got \"{}\"", index_, what, kind, field->substr(0, 40)));
        return fallback;
    }
    return value;
}

std::string FieldReader::text(const char* what) {
    std::string out;
    text_into(out, what);
    return out;
}

void FieldReader::text_into(std::string& out, const char* what) {
    auto field = raw(what);
    if (!field) {
        // Cleared so that a reused string does not keep the text of an earlier message after a
        // failure.
        out.clear();
    } else if (std::find(field->begin(), field->end(), '\\') == field->end()) {
        out.assign(*field);
    } else {
        out = unescape_text(*field);
    }
}

int FieldReader::int32(const char* what) { return parse<int>(what, "an integer", read_int32, 0); }

long long FieldReader::int64(const char* what) { return parse<long long>(what, "an integer", read_integer, 0); }

std::optional<int> FieldReader::optional_int(const char* what) {
    return parse<std::optional<int>>(what, "an integer", read_optional_int, std::nullopt);
}

double FieldReader::number(const char* what) { return parse<double>(what, "a number", read_double, 0.0); }

std::optional<double> FieldReader::optional_number(const char* what) {
    return parse<std::optional<double>>(what, "a number", read_optional_double, std::nullopt);
}

double FieldReader::quantity(const char* what) { return optional_quantity(what).value_or(0.0); }

std::optional<double> FieldReader::optional_quantity(const char* what) {
    return parse<std::optional<double>>(what, "a quantity", read_decimal, std::nullopt);
}

bool FieldReader::flag(const char* what) { return parse<bool>(what, "a flag", read_bool, false); }

void FieldReader::skip(long long count, const char* what) {
    // step_fields would return 0 for a negative count, which passes the shortfall test below, and
    // index_ would then run backwards.
    if (count < 0) {
        fail(fmt::format("negative count of {} fields ({})", count, what));
        return;
    }
    // Counts come from the peer: walk the fields instead of trusting them.
    const char* p = rest_.data();
    const char* const end = p + rest_.size();
    const long long found = step_fields(p, end, count);
    if (found < count) {
        missing(what, found);
        return;
    }
    rest_ = std::string_view(p, static_cast<std::size_t>(end - p));
    index_ += static_cast<int>(count);
}

// Emptying rest_ is what makes errors sticky: the next raw finds no NUL and ends in missing, which
// returns early. The message must not be empty, because ok() tests error_ for emptiness. at_end()
// is also true after a failure.
void FieldReader::fail(std::string message) {
    if (ok()) error_ = std::move(message);
    rest_ = {};
}

// An embedded NUL would end the field early and shift all the fields after it.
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

// An unset value still takes up its place as an empty field, so later fields keep their positions,
// and parse_optional_double reads it back as unset.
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
    // A negative count adds nothing; cast directly to size_t it would turn into a huge length.
    payload_.append(static_cast<std::size_t>(std::max(count, 0)), '\0');
    return *this;
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(payload.size() + 4);
    // Shifting makes the byte order independent of the host. A payload of 300 bytes gets the
    // prefix 00 00 01 2C.
    out += static_cast<char>((n >> 24) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    out.append(payload);
    return out;
}

void FrameReader::feed(std::string_view bytes) {
    if (corrupt()) return;
    // Consumed bytes are dropped once they make up at least half the buffer, so the erase moves no
    // more bytes than it frees: with 600 of 1000 consumed, 400 move.
    if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

// Call repeatedly after a feed, since one read may hold several frames. nullopt means either that
// more bytes are needed or that the stream is corrupt; corrupt() tells which. A zero length yields
// an empty string, not nullopt.
std::optional<std::string> FrameReader::next() {
    if (corrupt() || buffered() < 4) return std::nullopt;
    // Read as unsigned: a plain char of 0x80 or more could be negative and spoil the length when
    // widened.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    // With a wrong length there is no way to find the next frame boundary, so the error is
    // permanent and later feeds are ignored.
    if (n > kMaxFrameLength) {
        error_ = fmt::format("corrupt stream: frame length {} exceeds the protocol limit", n);
        buffer_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    // offset_ still points at the length prefix, so the same frame is tried again after the next
    // feed.
    if (buffered() < 4 + std::size_t{n}) return std::nullopt;
    // A copy, so the payload stays valid when a later feed erases or reallocates the buffer.
    std::string payload = buffer_.substr(offset_ + 4, n);
    offset_ += 4 + std::size_t{n};
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return payload;
}

}  // namespace kestrel::tws
