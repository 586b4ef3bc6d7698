/*
 * Turns the raw pieces of an HTTP exchange into values that handlers can look up, and prepares the
 * compressed bodies and random tokens that go with the answers. make_request splits the target and
 * passes its query text to parse_query, which calls percent_decode on each name and value; headers
 * stay as received until header() or cookies() searches them. The parsers walk a view over the
 * text, cutting off one delimited item per pass, and copy out what they keep. Nothing here holds
 * state between calls.
 */
#include "web_http.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrel::sim {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 for a non-digit, so callers must check the sign before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form of std::equal also compares lengths, so a prefix never matches. The
    // unsigned char casts are needed because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> WebRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Names are matched exactly, case included, after decoding. A parameter given without a value
// yields an empty string, while nullopt means it was not sent.
std::optional<std::string> WebRequest::query_value(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

Fields WebRequest::cookies() const {
    Fields out;
    for (const auto& [n, v] : headers) {
        if (!iequals(n, "Cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view item = trim(rest.substr(0, end));
            // Splits at the first "=", so later ones stay in the value, and drops items with none:
            // "a=1; b=x=y; flag" gives (a, 1) and (b, x=y). Values are not percent-decoded.
            if (const auto eq = item.find('='); eq != std::string_view::npos)
                out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return out;
}

WebRequest make_request(std::string method, std::string target, Fields headers, std::string body) {
    WebRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    const auto q = r.target.find('?');
    // Without a "?", q is npos and substr takes the whole target. The path keeps its escapes:
    // "/a%20b?x=1+2" gives path "/a%20b" and query (x, "1 2").
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = parse_query(std::string_view(r.target).substr(q + 1));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            // "%41" becomes 4 * 16 + 1 = 65, "A". The result is not scanned again, so "%2541"
            // yields "%41".
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Fields parse_query(std::string_view query) {
    Fields out;
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view item = query.substr(0, end);
        if (!item.empty()) {
            const auto eq = item.find('=');
            // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or
            // value. "a=1&&b" gives (a, 1) and (b, ""), the empty item being skipped.
            out.emplace_back(percent_decode(item.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return out;
}

bool accepts_gzip(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const auto end = accept_encoding.find(',');
        std::string_view item = trim(accept_encoding.substr(0, end));
        std::string_view params;
        if (const auto semi = item.find(';'); semi != std::string_view::npos) {
            params = trim(item.substr(semi + 1));
            item = trim(item.substr(0, semi));
        }
        if (iequals(item, "gzip") || item == "*") {
            // "gzip;q=0" refuses it explicitly.
            if (params.size() < 2 || !iequals(params.substr(0, 2), "q=")) return true;
            // The copy supplies the terminating NUL that strtod needs. Text that is not a number
            // reads as 0 and so counts as a refusal.
            return std::strtod(std::string(params.substr(2)).c_str(), nullptr) > 0;
        }
        if (end == std::string_view::npos) break;
        accept_encoding.remove_prefix(end + 1);
    }
    return false;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK || rc == Z_BUF_ERROR) {
        // Output positions are derived from total_out on each pass because resize may move the
        // buffer. Z_OK here means that deflate ran out of room before the end of the stream.
        if (zs.total_out == out.size()) out.resize(out.size() * 2);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = deflate(&zs, Z_FINISH);
    }
    out.resize(zs.total_out);
    // Freed before the result is checked, so the zlib state is also released when deflate fails.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked for, so the next call continues after those
        // already received.
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Reading the bytes as unsigned keeps both table indexes within 0 to 15: byte 0xA7 gives "a"
    // then "7".
    for (unsigned char c : raw) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace kestrel::sim
