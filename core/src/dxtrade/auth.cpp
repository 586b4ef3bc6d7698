/*
 * Three calls build a session in order around one shared cookie map: fetching the start page
 * yields the token and fills the map, login sends those cookies and takes in new ones, and the
 * account switch sends both cookies and token. Each traces its request before sending it, and
 * turns a transport failure or a status of 400 or above into an error. The page and login calls
 * check the status before they take over cookies, the switch afterwards.
 */
#include "dxtrade/auth.h"

#include "debug_log.h"
#include "model_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace kestrel::dxtrade {

namespace {

using ojson = nlohmann::ordered_json;

// "HTTP {} from {}: {}" for a page or login answer of 400 or above.
BrokerError status_error(const RawResponse& response) {
    return BrokerError::http(fmt::format("HTTP {} from {}: {}", response.status, response.url, response.body));
}

}  // namespace

// A plain text search, not HTML parsing, so the attribute order matters: in `name="csrf"
// content="abc"` the value after the marker is found and "abc" comes back. A missing marker,
// content attribute or closing quote gives an empty string.
std::string csrf_token_from_page(std::string_view page) {
    constexpr std::string_view kMarker = R"(name="csrf")";
    constexpr std::string_view kContent = R"(content=")";
    const auto marker = page.find(kMarker);
    if (marker == std::string_view::npos) return {};
    // Starting at the marker skips the content attributes of tags earlier in the page.
    const auto content = page.find(kContent, marker);
    if (content == std::string_view::npos) return {};
    const auto start = content + kContent.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

std::string login_body(std::string_view username, std::string_view password) {
    ojson body;
    body["password"] = password;
    body["username"] = username;
    return compact_json(body);
}

std::expected<std::string, BrokerError> fetch_csrf_token(const HttpAgent& agent, std::string_view base_url,
                                                         CookieMap& cookies) {
    const std::string url(base_url);
    const Headers headers = header_set(HeaderSet::Page, {.base_url = base_url});
    trace_request("GET", url, headers, {});
    // A platform may send its start page on to another host (a sign-in page):
    // the page set holds nothing of the session, so it may follow it there.
    auto response = agent.send("GET", url, headers, {}, RequestOptions{.follow_to_other_origins = true});
    if (!response) return std::unexpected(BrokerError::http(std::move(response.error().text)));
    // Returning here leaves `cookies` as it was, since the reply's cookies are only taken over
    // further down.
    if (response->status >= 400) return std::unexpected(status_error(*response));
    // The page carries the token itself; the trace shows it masked, as in the headers.
    std::string token = csrf_token_from_page(response->body);
    (void)take_response(std::move(*response), &cookies, token);
    // A page without the tag gives an empty token, not an error. Login passes no token to its
    // headers, so the token first matters at the account switch.
    return token;
}

std::expected<void, BrokerError> login(const HttpAgent& agent, std::string_view base_url, std::string_view username,
                                       std::string_view password, CookieMap& cookies) {
    const std::string url = fmt::format("{}/api/auth/login", base_url);
    const std::string rendered = cookie_header(cookies);
    const Headers headers = header_set(HeaderSet::Login, {.base_url = base_url, .cookies = rendered});
    // The trace shows the body with the password masked.
    trace_request("POST", url, headers, login_body(username, kMask));
    auto response = agent.send("POST", url, headers, login_body(username, password));
    if (!response) return std::unexpected(BrokerError::http(std::move(response.error())));
    if (response->status >= 400) return std::unexpected(status_error(*response));
    const HttpReply reply = take_response(std::move(*response), &cookies);

    // The parser owns the memory `json` points into, so it has to live until the last use of
    // `json` in the error text.
    simdjson::dom::parser parser;
    simdjson::dom::element json;
    if (auto error = parser.parse(reply.body).get(json)) {
        return std::unexpected(
            BrokerError::login(fmt::format("Failed to parse login response: {}", simdjson::error_message(error))));
    }
    bool successful = false;
    // A status below 400 is not enough: only {"loginInfoTO":{"successful":true}} counts as logged
    // in. A missing member, a value that is no boolean, and false all fall through to the error.
    if (json.at_pointer("/loginInfoTO/successful").get(successful) == simdjson::SUCCESS && successful) return {};
    return std::unexpected(BrokerError::login(fmt::format("Login failed: {}", simdjson::minify(json))));
}

std::expected<void, BrokerError> switch_account(const HttpAgent& agent, std::string_view base_url,
                                                std::string_view csrf_token, std::string_view account_id,
                                                CookieMap& cookies) {
    const std::string url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, query_value(account_id));
    const std::string rendered = cookie_header(cookies);
    const Headers headers =
        header_set(HeaderSet::Switch, {.base_url = base_url, .csrf_token = csrf_token, .cookies = rendered});
    trace_request("POST", url, headers, {});
    auto response = agent.send("POST", url, headers, {});
    if (!response) return std::unexpected(BrokerError::http(std::move(response.error())));
    const HttpReply reply = take_response(std::move(*response), &cookies);
    // The cookies have been taken over by now, even from a refusal. The log line gets the whole
    // body, the returned error at most its first 200 characters.
    if (reply.status >= 400) {
        eprintln("[auth] switch_account got {} for account {}: {}", reply.status, account_id, reply.body);
        return std::unexpected(
            BrokerError::http(fmt::format("Account switch refused: HTTP {} {:.200}", reply.status, reply.body)));
    }
    return {};
}

}  // namespace kestrel::dxtrade
