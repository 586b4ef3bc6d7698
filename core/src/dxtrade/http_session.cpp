/*
 * Sends the requests of a platform session through libcurl and takes in the answers. A call enters
 * at api_request, which copies the jar's cookies into a browser-like header set, logs the request
 * and hands it to HttpAgent::send; take_response then logs the answer and merges its cookies into
 * the jar. send borrows a handle from the pool and follows redirects itself, asking next_hop about
 * each one, so that session headers stay on the first origin and a single deadline covers the
 * whole chain. The pool and the jar are shared between threads, each under its own mutex, and
 * neither lock is held while a transfer runs.
 */
#include "dxtrade/http_session.h"

#include "debug_log.h"
#include "dxtrade/ready_connection.h"
#include "utf8.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kestrel::dxtrade {

namespace {

// Sizes are compared first, so the three-iterator std::equal cannot read past the end of `b`. The
// cast to unsigned char is needed because std::tolower is undefined for negative values, which a
// plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the argument, so the result lives no longer than the text passed in.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    // Text of whitespace alone ends here; going on would call substr with npos, which throws.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The headers whose values the log masks. Case is ignored because request names are in mixed case
// while on_header stores received ones in lower case. A new header that carries a credential has
// to be added here.
bool is_secret_header(std::string_view name) {
    return iequals(name, "Cookie") || iequals(name, "Set-Cookie") || iequals(name, "X-CSRF-Token");
}

std::string trace_headers(const Headers& headers) {
    std::string out;
    for (const Header& h : headers) {
        if (!out.empty()) out += ", ";
        out += h.name;
        out += '=';
        out += is_secret_header(h.name) ? kMask : std::string_view(h.value);
    }
    return out;
}

// ---- header profiles --------------------------------------------------------

constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8";
constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// The order of each list is the order in which header_set emits the headers. This one also serves
// browser_headers as the list of what may follow a redirect to another origin, so a name that
// carries session data must not be added to it.
constexpr std::string_view kPageNames[] = {
    "Accept",         "Accept-Language", "Accept-Encoding", "Sec-CH-UA",      "Sec-CH-UA-Mobile",
    "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
    "Upgrade-Insecure-Requests",
};
// The session lists build on each other: this one carries cookies but no token, kSwitchNames adds
// X-CSRF-Token, and kApiNames adds X-Atmosphere-tracking-id to that.
constexpr std::string_view kLoginNames[] = {
    "Content-Type",   "Accept",         "Accept-Language", "Accept-Encoding", "X-Requested-With",
    "Sec-CH-UA",      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
    "Sec-Fetch-Site", "Origin",         "Referer",         "Cookie",
};
constexpr std::string_view kSwitchNames[] = {
    "Content-Type",   "Accept",           "Accept-Language",    "Accept-Encoding", "X-Requested-With",
    "X-CSRF-Token",   "Sec-CH-UA",        "Sec-CH-UA-Mobile",   "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
    "Sec-Fetch-Mode", "Sec-Fetch-Site",   "Origin",             "Referer",         "Cookie",
};
constexpr std::string_view kApiNames[] = {
    "Content-Type",       "Accept",           "Accept-Language", "Accept-Encoding",
    "X-Requested-With",   "X-CSRF-Token",     "X-Atmosphere-tracking-id", "Sec-CH-UA",
    "Sec-CH-UA-Mobile",   "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
    "Sec-Fetch-Site",     "Origin",           "Referer",         "Cookie",
};

// Each name in the lists above needs a branch here: an unknown name yields an empty value, and
// perform sends such a header with nothing after the colon. `set` matters only for Accept and
// three of the Sec-Fetch headers, where a page load differs from a script's request.
std::string header_value(std::string_view name, HeaderSet set, const SessionHeaders& s) {
    const bool page = set == HeaderSet::Page;
    if (name == "Accept") return std::string(page ? kPageAccept : "*/*");
    if (name == "Accept-Language") return "en-US,en;q=0.9";
    if (name == "Accept-Encoding") return "gzip, deflate, br, zstd";
    if (name == "Content-Type") return "application/json; charset=UTF-8";
    if (name == "X-Requested-With") return "XMLHttpRequest";
    if (name == "X-CSRF-Token") return std::string(s.csrf_token);
    if (name == "X-Atmosphere-tracking-id") return std::string(s.tracking_id);
    if (name == "Sec-CH-UA") return std::string(kSecChUa);
    if (name == "Sec-CH-UA-Mobile") return "?0";
    if (name == "Sec-CH-UA-Platform") return "\"Linux\"";
    if (name == "Sec-Fetch-Dest") return page ? "document" : "empty";
    if (name == "Sec-Fetch-Mode") return page ? "navigate" : "cors";
    if (name == "Sec-Fetch-Site") return page ? "none" : "same-origin";
    if (name == "Sec-Fetch-User") return "?1";
    if (name == "Upgrade-Insecure-Requests") return "1";
    if (name == "Origin") return std::string(s.base_url);
    if (name == "Referer") return fmt::format("{}/", s.base_url);
    if (name == "Cookie") return std::string(s.cookies);
    return {};
}

// ---- libcurl ----------------------------------------------------------------

struct Transfer {
    // Filled by the callbacks below while curl_easy_perform runs. Names are in lower case, and
    // repeated headers stay separate entries, so several Set-Cookie lines all survive.
    Headers headers;
    std::string body;
    bool body_too_large = false;
    // Still false when a transfer fails before its request went out, for instance while
    // connecting; perform passes it on in TransportFailure.
    bool request_started = false;
};

// Called once a connection stands, right before the request goes out.
int on_request_start(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->request_started = true;
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this once per header line, with data that is not NUL-terminated. Returning
// anything other than the full byte count would abort the transfer, so skipped lines return `n` as
// well.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // An interim answer (100 Continue) comes with a status line of its own; only the last one counts.
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that closes the header block has no colon and is passed over here.
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // "Set-Cookie: a=b" with its line end is stored as "set-cookie" and "a=b".
    t->headers.push_back({lower(line.substr(0, colon)), std::string(value)});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // An oversized body is read to the end and dropped: the status still counts.
    if (t->body_too_large) return n;
    // Checked before appending, so the buffer never grows past the limit; a body of exactly
    // kMaxBodyBytes is still kept.
    if (t->body.size() + n > kMaxBodyBytes) {
        t->body_too_large = true;
        // Swapping with a temporary gives the memory back, where clear() would normally keep the
        // capacity.
        std::string().swap(t->body);
        return n;
    }
    t->body.append(data, n);
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The failure as its text alone, for callers that need no more.
template <typename T>
HttpResult<T> text_only(SendResult<T> result) {
    if (!result) return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

// Judges the text of the host alone, without a name lookup: "localhost", any 127.x.x.x address and
// ::1 count as loopback, and a different name that happens to resolve to one of them does not.
bool is_loopback_host(std::string host) {
    // inet_pton does not accept the brackets that a URL puts around an IPv6 address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = lower(host);
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A URL as libcurl's parser takes it apart.
struct ParsedUrl {
    std::string url;     // as it goes out
    std::string scheme;  // lower case
    std::string host;    // lower case, an IPv6 address in brackets
    std::string port;    // the scheme's default when none is given
    std::string shown_port;  // empty when it is the scheme's default
    std::string target;      // path and query, as a request line carries them

    bool same_origin(const ParsedUrl& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    // scheme://host[:port]
    std::string origin() const {
        return shown_port.empty() ? fmt::format("{}://{}", scheme, host)
                                  : fmt::format("{}://{}:{}", scheme, host, shown_port);
    }
};

// `url` resolved against `base` when it is relative (a Location header).
std::optional<ParsedUrl> parse_url(const std::string& url, const std::string& base = {}) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // Unknown schemes parse, so that they are refused by name rather than as unreadable.
    constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (!base.empty() && curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
    // A part the URL lacks comes back as an empty string. The text belongs to the caller of
    // curl_url_get, so it is copied before it is freed.
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(handle.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
        curl_free(text);
        return out;
    };
    // The initializers follow the declaration order of ParsedUrl. All its members are strings, so
    // a reordering there would still compile and put values in the wrong fields.
    ParsedUrl parsed{part(CURLUPART_URL, 0), lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
                     part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT),
                     part(CURLUPART_PATH, 0)};
    // libcurl returns the query without its question mark: path "/a" and query "x=1" are joined to
    // "/a?x=1".
    if (const std::string query = part(CURLUPART_QUERY, 0); !query.empty()) parsed.target += "?" + query;
    if (parsed.target.empty()) parsed.target = "/";
    // Text that parses but names no host is refused too, since the origin checks depend on one.
    if (parsed.url.empty() || parsed.host.empty()) return std::nullopt;
    return parsed;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as final answers.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Of a request's headers, those a browser sends to any site: none of the
// session's (cookies, token, tracking id, origin).
Headers browser_headers(const Headers& headers) {
    Headers out;
    for (const Header& h : headers) {
        if (std::ranges::any_of(kPageNames, [&](std::string_view name) { return iequals(name, h.name); })) {
            out.push_back(h);
        }
    }
    return out;
}

}  // namespace

std::optional<UrlParts> url_parts(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    std::string host = parsed->host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return UrlParts{parsed->scheme, std::move(host), parsed->port,
                    parsed->shown_port.empty() ? parsed->host : fmt::format("{}:{}", parsed->host, parsed->shown_port),
                    parsed->target, parsed->origin()};
}

// ---- cookies ----------------------------------------------------------------

std::string cookie_header(const CookieMap& cookies) {
    // Joins with "; ", the separator that cookie_names splits on. An empty map gives an empty
    // string.
    std::string out;
    for (const auto& [name, value] : cookies) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// Keeps the name and value only; whatever follows the first ';' plays no part. The split is at the
// first '=', so "sid=a=b; Path=/" stores "a=b" under "sid". A name already present gets the new
// value, and text without '=' changes nothing.
void store_set_cookie(CookieMap& cookies, std::string_view set_cookie) {
    const std::string_view pair = set_cookie.substr(0, set_cookie.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    cookies.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
}

// Lists the names in a Cookie header value without their values: "a=1; b=2" becomes ["a", "b"].
// Items without '=' are left out.
std::string cookie_names(std::string_view rendered) {
    std::string out = "[";
    bool first = true;
    while (!rendered.empty()) {
        const auto sep = rendered.find("; ");
        const std::string_view item = rendered.substr(0, sep);
        if (const auto eq = item.find('='); eq != std::string_view::npos) {
            out += first ? "\"" : ", \"";
            out += item.substr(0, eq);
            out += '"';
            first = false;
        }
        // Has to come before remove_prefix: npos + 2 wraps round to 1, and the loop would go on
        // through the last item a character at a time.
        if (sep == std::string_view::npos) break;
        rendered.remove_prefix(sep + 2);
    }
    out += ']';
    return out;
}

// ---- URLs -------------------------------------------------------------------

std::string query_value(std::string_view value) {
    // Escapes byte by byte whatever is not an ASCII letter, digit or one of "-._~", so a space
    // becomes %20 and the two UTF-8 bytes of "é" become %C3%A9.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // The 0x80 bound keeps the result independent of the locale, since isalnum may accept
        // higher bytes in some of them.
        if (std::isalnum(b) != 0 && b < 0x80) {
            out.push_back(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

// Removes every trailing slash, so a path that starts with "/" can be appended without doubling
// it.
std::string trim_base_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

// An error means an http URL to a host that is_loopback_host does not accept. Other schemes pass
// here and meet the protocol list set in perform. send calls this for the first URL only; next_hop
// judges the later ones.
std::expected<void, std::string> check_plain_http(std::string_view url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return {};
    // The parser needs NUL-terminated text, which a string_view does not promise.
    const std::string text(url);
    std::expected<void, std::string> result;
    // A URL without a scheme would go out as http, so it is judged as http.
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(parsed, CURLUPART_HOST, &host, 0);
        if (scheme != nullptr && iequals(scheme, "http") && !is_loopback_host(host != nullptr ? host : "")) {
            result = std::unexpected(fmt::format(
                "refusing plain http to {}: the login and the session cookies must travel over https; "
                "use an https:// base URL (plain http is allowed for loopback hosts only)",
                host != nullptr ? host : ""));
        }
        // Freed only after the message has been formatted, as that still reads `host`.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return result;
}

// Judges one redirect and says how to go on: the absolute URL, the method, and whether the origin
// changes. `from` has to be the URL that gave the answer, since a relative `location` is resolved
// against it.
std::expected<RedirectHop, std::string> next_hop(std::string_view from, std::string_view method, int status,
                                                 std::string_view location, bool any_origin) {
    const auto here = parse_url(std::string(from));
    const auto there = parse_url(std::string(location), std::string(from));
    if (!here || !there) {
        return std::unexpected(std::string("refusing to follow a redirect to a location that is no URL"));
    }
    RedirectHop hop{there->url, std::string(method), !there->same_origin(*here)};
    // `any_origin` is the caller's permission to leave the origin. Without it, a change of port or
    // scheme alone is enough to refuse.
    if (hop.other_origin && !any_origin) {
        return std::unexpected(fmt::format("refusing to follow a redirect to {}", there->origin()));
    }
    // The session never goes on in clear text, not even on a loopback server;
    // the start page holds none of it and may go where a base URL may.
    const bool clear_allowed = any_origin && there->scheme == "http" && is_loopback_host(there->host);
    if (there->scheme != "https" && !clear_allowed) {
        return std::unexpected(
            fmt::format("refusing to follow a redirect to {}: a redirect must lead to https", there->origin()));
    }
    // 303 turns any method into GET, while 301 and 302 do so for POST only, so a PUT or DELETE
    // keeps its method there. 307 and 308 change nothing. Once the method is GET, perform no
    // longer sends the body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) hop.method = "GET";
    return hop;
}

// ---- header sets ------------------------------------------------------------

Headers header_set(HeaderSet set, const SessionHeaders& session) {
    // Generic because each name list is an array of a different length, and so of a different
    // type.
    auto build = [&](auto& names) {
        Headers out;
        out.reserve(std::size(names));
        for (std::string_view name : names) out.push_back({std::string(name), header_value(name, set, session)});
        return out;
    };
    switch (set) {
        case HeaderSet::Page: return build(kPageNames);
        case HeaderSet::Login: return build(kLoginNames);
        case HeaderSet::Switch: return build(kSwitchNames);
        case HeaderSet::Api: return build(kApiNames);
    }
    return {};
}

// ---- the agent ----------------------------------------------------------------

struct HttpAgent::Pool {
    // Guards `idle` alone. A handle that is out is absent from the list and belongs to a single
    // request, so parallel sends never share one. The list grows to the largest number of requests
    // that ran at the same time.
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        // Created outside the lock, so other threads need not wait for it. It can be null, which
        // send checks for.
        return curl_easy_init();
    }
    // Reset keeps the handle's connection and TLS session caches for the next request.
    void give_back(CURL* handle) {
        // Runs before the lock, as the handle is still the caller's alone. It also clears the
        // options that point at the finished request's Transfer, header list and body.
        curl_easy_reset(handle);
        std::lock_guard lock(mutex);
        idle.push_back(handle);
    }
    // Frees the idle handles only, so no send may be under way when the agent goes.
    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
};

// libcurl's global setup has to run once before handles are used; the static flag makes that once
// per process, however many agents there are.
HttpAgent::HttpAgent(HttpTiming timing) : timing_(timing), pool_(std::make_unique<Pool>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here because the unique_ptr can only destroy Pool where that type is complete.
HttpAgent::~HttpAgent() = default;

// send reads `ready_` without a lock, so this must not run while requests are under way.
void HttpAgent::keep_ready(std::string_view base_url) { ready_ = std::make_unique<ReadyConnection>(base_url); }

HttpResult<RawResponse> HttpAgent::send(std::string_view method, const std::string& url, const Headers& headers,
                                        std::string_view body) const {
    return text_only(send(method, url, headers, body, {}));
}

namespace {

using Clock = std::chrono::steady_clock;

// One request on `handle`, which comes freshly reset; redirects are left to the caller.
SendResult<RawResponse> perform(CURL* handle, std::string_view method, const std::string& url, const Headers& headers,
                                std::string_view body, long timeout_ms, bool at_most_once) {
    // Only POST and PUT carry a body; one passed with another method is ignored.
    const bool has_body = method == "POST" || method == "PUT";
    bool has_accept = false;
    bool has_accept_encoding = false;
    bool has_content_type = false;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        // curl_slist_append normally returns the same head for a list that is not empty. Ownership
        // is released first, since reset would otherwise free the very list it is given.
        if (grown != nullptr) {
            (void)list.release();
            list.reset(grown);
        }
    };
    for (const Header& h : headers) {
        has_accept = has_accept || iequals(h.name, "Accept");
        has_accept_encoding = has_accept_encoding || iequals(h.name, "Accept-Encoding");
        has_content_type = has_content_type || iequals(h.name, "Content-Type");
        // "Name;" is libcurl's way to send a header with an empty value.
        add(h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value));
    }
    // Suppress what libcurl would add by itself.
    if (!has_accept) add("Accept:");
    // For a POST without this header libcurl would declare form data.
    if (has_body && !has_content_type) add("Content-Type:");
    // Keeps libcurl from announcing larger bodies with "Expect: 100-continue" and waiting for the
    // server's go-ahead.
    add("Expect:");

    // The callbacks write to this local through pointers stored in the handle, so the handle must
    // be reset before it is used for anything else.
    Transfer transfer;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent.data());
    // Connecting may use up all the time that is left; there is no shorter limit for it.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_request_start);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    // libcurl resends a request by itself when a kept connection proves dead before any answer
    // arrives. A new connection for each request rules that out, and closing it afterwards leaves
    // none for a later one to pick up.
    if (at_most_once) {
        // Every hop of a redirect too.
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Decoding is on only where the request offers encodings; libcurl would
    // otherwise add an Accept-Encoding header of its own.
    if (has_accept_encoding) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl keeps the pointer and does not copy the list, so `list` has to live until the
    // transfer is over.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (has_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // The body is a view without a closing NUL, so its length is given explicitly. The bytes
        // are not copied and must stay valid during the transfer.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        // Changes the verb only; the POST setup above still supplies the body.
        if (method == "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        if (method == "DELETE") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    }

    const CURLcode code = curl_easy_perform(handle);
    // Only transport trouble ends here. An HTTP error status such as 500 is a normal response, and
    // the caller has to look at it.
    if (code != CURLE_OK) {
        return std::unexpected(TransportFailure{curl_easy_strerror(code), transfer.request_started,
                                                code == CURLE_OPERATION_TIMEDOUT});
    }
    RawResponse response;
    long status = 0;
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    response.status = static_cast<std::uint16_t>(status);
    // send passes this URL to next_hop as the base for a relative Location.
    response.url = effective != nullptr ? effective : url;
    response.headers = std::move(transfer.headers);
    // An oversized body or one that is not valid UTF-8 leaves `body` empty, while status and
    // headers are still delivered.
    if (!transfer.body_too_large && is_valid_utf8(transfer.body)) response.body = std::move(transfer.body);
    return response;
}

// Compares exactly, so `name` must be in lower case. The first match wins, and the pointer is good
// only as long as `response` is.
const std::string* header_of(const RawResponse& response, std::string_view name) {
    for (const Header& h : response.headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

}  // namespace

SendResult<RawResponse> HttpAgent::send(std::string_view method, const std::string& url, const Headers& headers,
                                        std::string_view body, const RequestOptions& options) const {
    if (auto plain = check_plain_http(url); !plain) return std::unexpected(TransportFailure{plain.error()});
    for (const Header& h : headers) {
        // A line break inside a value would start a new header line. The explicit length of 3 is
        // needed because the set itself contains a NUL, at which a plain literal would end.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return std::unexpected(TransportFailure{fmt::format(
                "refusing to send the {} header: its value from the server holds a line break or NUL character", h.name)});
        }
    }
    CURL* handle = pool_->take();
    if (handle == nullptr) return std::unexpected(TransportFailure{"could not create an HTTP handle"});

    // A caller can shorten the agent's limit but not extend it: with an agent limit of 30000, an
    // option of 5000 gives 5000, 60000 gives 30000, and 0 keeps 30000.
    const long limit = options.timeout_ms > 0 ? std::min(options.timeout_ms, timing_.request_timeout_ms)
                                              : timing_.request_timeout_ms;
    // Fixed once for all hops, so a chain of slow redirects cannot add up to more than the limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    std::string hop_method(method);
    std::string hop_url = url;
    std::optional<Headers> elsewhere;  // the headers once the request has left its origin
    SendResult<RawResponse> result;
    for (long followed = 0;; ++followed) {
        // Rounded up so that a remaining 0.4 ms counts as 1. Rounded down it would be 0, which
        // libcurl reads as no timeout at all.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result = std::unexpected(TransportFailure{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), false, true});
            break;
        }
        // A redirect's next hops go on fresh connections of libcurl's.
        if (followed == 0 && options.at_most_once && ready_ && ready_->serves(hop_url)) {
            // The original headers are right here, as the first request cannot have left its
            // origin yet.
            result = ready_->perform(hop_method, hop_url, headers, body, left);
        } else {
            result = perform(handle, hop_method, hop_url, elsewhere ? *elsewhere : headers, body, left,
                             options.at_most_once);
        }
        if (!result || !is_redirect(result->status)) break;
        const std::string* location = header_of(*result, "location");
        // A redirect status without a target goes back to the caller as the answer.
        if (location == nullptr || location->empty()) break;
        // `followed` counts the redirects taken so far. With a limit of 3, four requests may go
        // out, and a redirect in answer to the fourth is the failure.
        if (followed == kMaxRedirects) {
            result = std::unexpected(TransportFailure{curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)});
            break;
        }
        auto hop = next_hop(result->url, hop_method, result->status, *location, options.follow_to_other_origins);
        if (!hop) {
            result = std::unexpected(TransportFailure{std::move(hop.error())});
            break;
        }
        // Set once and never cleared: a chain that leaves the origin and later returns to it still
        // goes on without the session's headers.
        if (hop->other_origin && !elsewhere) elsewhere = browser_headers(headers);
        hop_method = std::move(hop->method);
        hop_url = std::move(hop->url);
        // Also drops the last hop's method and body options, so a POST turned into a GET starts
        // clean.
        curl_easy_reset(handle);  // keeps the connection cache
    }
    // Every exit from the loop is a break, so the borrowed handle gets back to the pool on failure
    // too.
    pool_->give_back(handle);
    return result;
}

// ---- trace and intake ---------------------------------------------------------

void trace_request(std::string_view method, std::string_view url, const Headers& headers, std::string_view body) {
    diag_log(fmt::format("[wire/http-tx] method={} url={} headers=[{}] {}", method, url, trace_headers(headers),
                         body.empty() ? std::string("<no-body>") : render_payload(body)));
}

// Replaces `secret` in a copy of the body for the log; the response itself stays as it was.
void trace_response(const RawResponse& response, std::string_view secret) {
    std::string body = response.body;
    // An empty search text matches at every position, so it has to be excluded before the loop.
    if (!secret.empty()) {
        // The search resumes behind the inserted mask, so the loop ends even if the mask itself
        // contained the secret.
        for (auto at = body.find(secret); at != std::string::npos; at = body.find(secret, at + kMask.size())) {
            body.replace(at, secret.size(), kMask);
        }
    }
    diag_log(fmt::format("[wire/http-rx] status={} headers=[{}] {}", response.status, trace_headers(response.headers),
                         render_payload(body)));
}

// Logging comes first because the last line moves the body out. With `cookies` null, nothing is
// stored. The function takes no lock, so a caller that passes the jar's map has to hold the jar's
// mutex.
HttpReply take_response(RawResponse response, CookieMap* cookies, std::string_view secret) {
    trace_response(response, secret);
    if (cookies != nullptr) {
        for (const Header& h : response.headers) {
            if (iequals(h.name, "set-cookie")) store_set_cookie(*cookies, h.value);
        }
    }
    return {response.status, std::move(response.body)};
}

HttpResult<HttpReply> api_request(const ApiSession& session, std::string_view method, const std::string& url,
                                  std::string_view body) {
    return text_only(api_request(session, method, url, body, {}));
}

SendResult<HttpReply> api_request(const ApiSession& session, std::string_view method, const std::string& url,
                                  std::string_view body, const RequestOptions& options) {
    std::string cookies;
    {
        // Held just long enough to copy the cookies, so other requests can use the jar while this
        // one is on the network.
        std::lock_guard lock(session.jar->mutex);
        cookies = cookie_header(session.jar->cookies);
    }
    const Headers headers = header_set(
        HeaderSet::Api, {session.base_url, session.csrf_token, session.tracking_id, cookies});
    // Matches the rule in perform, so the log shows a body only for methods that send one.
    const bool sends_body = method == "POST" || method == "PUT";
    trace_request(method, url, headers, sends_body ? body : std::string_view());
    auto response = session.agent->send(method, url, headers, body, options);
    // A transport failure returns before the jar is touched.
    if (!response) return std::unexpected(std::move(response.error()));
    // Taken again because take_response writes to the map. Cookies are merged by name, so those
    // stored by a parallel request in the meantime remain unless this answer sets the same name.
    std::lock_guard lock(session.jar->mutex);
    return take_response(std::move(*response), &session.jar->cookies);
}

}  // namespace kestrel::dxtrade
