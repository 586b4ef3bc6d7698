#pragma once

// JSON bodies of the web platform: what it answers and how it reads the web
// client's payloads. Members are written in the order the platform uses.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "book.h"
#include "web_http.h"

namespace kestrel::sim::dx {

using Json = nlohmann::ordered_json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string dump(const Json& json);
// A JSON body, or nothing when the text is not JSON.
std::optional<Json> parse(std::string_view text);

// The member as text when it is a JSON string.
std::optional<std::string> text_member(const Json& object, const char* name);

Json error_body(std::string_view error, std::string_view message);
// Short-locate refusals put the message first.
Json locate_error(std::string_view error, std::string_view message);
Json login_success(const std::string& user, const std::optional<std::string>& account);
Json login_failure();

std::string instrument_type(const Instrument& instrument);  // STOCK or ETF
Json suggestion(const Instrument& instrument);
// The instrument record, trading hours in the caller's time zone (minutes east of UTC).
Json instrument_info(const Instrument& instrument, int timezone_offset, bool with_ex_dividends);
Json prospective_metrics(double resulting_bp, double bp_effect);
// The code that names a position in position keys.
std::string position_code(const SimPosition& position);

// An order payload of the web client, read into the book's terms.
struct WebOrder {
    OrderRequest request;  // order id left for the caller to pick
    std::optional<long long> instrument_id;
    std::string position_effect;  // of the leg, OPENING when it names none
    std::string request_id;
};
// Fails with the message for the client when a member is missing or wrong.
std::expected<WebOrder, std::string> read_order(const Json& payload, const std::optional<std::string>& fallback_account);

// One recorded request, as the control path lists it.
Json recorded(const WebRequest& request);

// The answer queued by POST /_sim/next for the next request to `path`.
struct CannedReply {
    std::string path;
    int status = 200;
    Fields headers;
    std::string body;
    bool gzip = false;
};
std::expected<CannedReply, std::string> read_canned_reply(const Json& json);

}  // namespace kestrel::sim::dx
