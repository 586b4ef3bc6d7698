#pragma once

// The DXtrade connector's HTTP side: the browser profile every request
// carries, the session cookie jar, one request executed and summarised, and
// the wire-trace lines each request and response leaves on standard error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::dxtrade {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr long kRequestTimeoutMs = 30'000;
inline constexpr long kMaxRedirects = 5;
// Bodies above this size count as empty rather than being kept in memory.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
// Shown in trace lines instead of cookies, the CSRF token and the password.
inline constexpr std::string_view kMask = "***";

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Session cookies by name. Attributes are dropped on intake, so a cookie never
// expires inside one session.
using CookieMap = std::map<std::string, std::string>;

struct CookieJar {
    std::mutex mutex;
    CookieMap cookies;
};

// "name=value" items joined by "; "; the caller holds the jar's lock.
std::string cookie_header(const CookieMap& cookies);
// Stores the name and value before the first ";" of one Set-Cookie value;
// a value without "=" changes nothing.
void store_set_cookie(CookieMap& cookies, std::string_view set_cookie);
// Names of a rendered Cookie header, in list form: ["a", "b"].
std::string cookie_names(std::string_view rendered);

// Query values are percent-encoded byte by byte; only A-Z a-z 0-9 - . _ ~ stay.
std::string query_value(std::string_view value);

// The base URL with every trailing "/" removed.
std::string trim_base_url(std::string_view base_url);

// Where a URL leads, as a request to it needs it.
struct UrlParts {
    std::string scheme;     // lower case
    std::string host;       // for the connection (an IPv6 address without brackets)
    std::string port;       // the scheme's default when none is given
    std::string authority;  // the Host header: host, and the port unless it is the default
    std::string target;     // path and query
    std::string origin;     // scheme://host[:port]
};
std::optional<UrlParts> url_parts(const std::string& url);

// Plain http would carry the password and the session cookies in clear text,
// so it is allowed for loopback hosts only; the error says why.
std::expected<void, std::string> check_plain_http(std::string_view url);

// The four header profiles of the browser client, each in its fixed order.
enum class HeaderSet { Page, Login, Switch, Api };

struct SessionHeaders {
    std::string_view base_url = {};
    std::string_view csrf_token = {};
    std::string_view tracking_id = {};
    std::string_view cookies = {};  // rendered Cookie header
};

Headers header_set(HeaderSet set, const SessionHeaders& session);

// A response as it came off the wire, after redirects.
struct RawResponse {
    std::uint16_t status = 0;
    Headers headers;     // names in lower case, in arrival order
    std::string body;    // empty when not UTF-8 text or over kMaxBodyBytes
    std::string url;     // the URL that answered
};

// The summary callers of api_request see.
struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const HttpReply&) const = default;
};

// A transport failure carries the HTTP client's error text.
template <typename T>
using HttpResult = std::expected<T, std::string>;

// How one request may go out.
struct RequestOptions {
    // One attempt on a connection of its own, closed afterwards. libcurl sends
    // a request again by itself when a reused keep-alive connection dies before
    // any answer, though the server may already have acted on it; it never does
    // so on a fresh connection. For orders, closes and cancels; with a
    // connection kept ready (keep_ready) it is that one.
    bool at_most_once = false;
    // A tighter limit than the agent's request time-out; 0 keeps the agent's.
    long timeout_ms = 0;
    // Whether a redirect may lead to another origin. It goes on there with the
    // browser's own headers only, so this is for the start page alone, which
    // carries nothing of the session. Every other request refuses such a redirect.
    bool follow_to_other_origins = false;
};

// Where a redirect answer leads and how the request goes on there.
struct RedirectHop {
    std::string url;
    std::string method;  // 303, and 301 or 302 after a POST, go on as a GET without the body
    bool other_origin = false;
};

// The next hop for an answer with `status` and a Location header, or why it
// may not be followed: "refusing to follow a redirect to {origin}" for another
// origin (scheme, host or port) unless `any_origin`, and for a target that is
// not https (the start page may also go to plain http on a loopback host).
std::expected<RedirectHop, std::string> next_hop(std::string_view from, std::string_view method, int status,
                                                 std::string_view location, bool any_origin);

// A transport failure, with what is known of the request's fate.
struct TransportFailure {
    std::string text;         // the HTTP client's error text
    bool maybe_sent = false;  // the request had begun to go out: the server may have it
    bool timed_out = false;
};

template <typename T>
using SendResult = std::expected<T, TransportFailure>;

class ReadyConnection;

// An agent's time limits; tests shorten them.
struct HttpTiming {
    long request_timeout_ms = kRequestTimeoutMs;  // the whole request, connecting included
};

// Shared by every REST call of one session: the user agent, the time limits,
// redirects (followed here, hop by hop, never by libcurl, which would carry
// every header along), TLS verification and body decoding. Connections are reused
// through a small pool of handles, so concurrent calls never wait for each other.
class HttpAgent {
public:
    explicit HttpAgent(HttpTiming timing = {});
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // GET and DELETE go without a body; POST and PUT always send `body`, even
    // when empty; any other method is sent as GET. Headers go in the order
    // given, and nothing else is added beyond Host, Content-Length and the
    // user agent. A header value holding CR, LF or NUL is never sent. Redirects
    // are followed as next_hop says, at most kMaxRedirects in a row, over the
    // whole request's time limit.
    HttpResult<RawResponse> send(std::string_view method, const std::string& url, const Headers& headers,
                                 std::string_view body) const;
    SendResult<RawResponse> send(std::string_view method, const std::string& url, const Headers& headers,
                                 std::string_view body, const RequestOptions& options) const;

    const HttpTiming& timing() const { return timing_; }

    // From now on requests that go out at most once, to the origin of
    // `base_url`, take a connection opened ahead of them (ReadyConnection).
    // Called before the agent is shared.
    void keep_ready(std::string_view base_url);
    const ReadyConnection* ready_connection() const { return ready_.get(); }

private:
    struct Pool;
    HttpTiming timing_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<ReadyConnection> ready_;
};

// "[wire/http-tx] ..." with the secrets masked; `body` is what the trace shows.
void trace_request(std::string_view method, std::string_view url, const Headers& headers, std::string_view body);
// "[wire/http-rx] ..." for a response that is taken in; every occurrence of
// a non-empty `secret` in the body is masked.
void trace_response(const RawResponse& response, std::string_view secret = {});

// Response intake: the receive trace line and, with a jar whose lock the
// caller holds, every Set-Cookie header merged into it.
HttpReply take_response(RawResponse response, CookieMap* cookies, std::string_view secret = {});

// What an API call needs of the broker's session.
struct ApiSession {
    const HttpAgent* agent = nullptr;
    std::string_view base_url;
    std::string_view csrf_token;
    std::string_view tracking_id;
    CookieJar* jar = nullptr;
};

// One request with the API header set; any status is a reply, and its
// cookies are merged. The jar is locked only to render and to merge.
HttpResult<HttpReply> api_request(const ApiSession& session, std::string_view method, const std::string& url,
                                  std::string_view body);
SendResult<HttpReply> api_request(const ApiSession& session, std::string_view method, const std::string& url,
                                  std::string_view body, const RequestOptions& options);

}  // namespace kestrel::dxtrade
