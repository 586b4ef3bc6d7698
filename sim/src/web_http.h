#pragma once

// Plain HTTP exchanges of the web platform, free of the socket library: the
// request as received, the answer to write, and the text helpers both need
// (query strings, cookies, gzip, random tokens).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::sim {

// Name/value pairs in their original order (headers, query values, cookies).
using Fields = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
    std::string method;
    std::string target;  // as received, query included
    std::string path;    // target up to the "?"
    Fields query;        // decoded
    Fields headers;      // names as received, in arrival order
    std::string body;
    int connection = 0;  // the connection it came on, numbered from 1 in the order accepted

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;
    // Every name=value of every Cookie header, in order.
    Fields cookies() const;
};

struct WebReply {
    int status = 200;
    Fields headers;
    std::string body;
};

WebRequest make_request(std::string method, std::string target, Fields headers, std::string body);

bool iequals(std::string_view a, std::string_view b);
// Decodes %XX escapes, and "+" as a space as servlet containers do;
// a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);
Fields parse_query(std::string_view query);
// True when an Accept-Encoding value lists gzip (or *) with a weight above 0.
bool accepts_gzip(std::string_view accept_encoding);
// A complete gzip member (RFC 1952) holding the data.
std::string gzip(std::string_view data);
// Lower-case hex of that many bytes from the system's random source.
std::string random_hex(std::size_t bytes);

}  // namespace kestrel::sim
