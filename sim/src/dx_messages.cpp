/*
 * Translates between JSON text and the simulated book's types. On the way in, parse turns text
 * into a Json value, and read_order or read_canned_reply checks it member by member, returning
 * either a filled struct or a text naming the first thing refused. On the way out, small builders
 * turn instruments, login results, errors and recorded requests into Json, and dump serialises
 * such values. The functions keep no state between calls, and the readers lean on member and
 * text_member, which treat a JSON null as an absent member.
 */
#include "dx_messages.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrel::sim::dx {

namespace {

// Regular session 09:30-16:00 New York, as minutes after midnight UTC in winter.
constexpr int kSessionOpenUtc = 14 * 60 + 30;
constexpr int kSessionCloseUtc = 21 * 60;

// Counts how often the tick must be multiplied by ten to become whole: 0.01 goes to 0.1, then 1,
// giving 2, and 0.25 goes to 2.5, then 25, also 2. The 1e-9 tolerance absorbs binary rounding, and
// the cap of 8 ends the loop for a tick with no short decimal form.
int decimals_of(double tick) {
    int d = 0;
    double scaled = tick;
    while (d < 8 && std::abs(scaled - std::round(scaled)) > 1e-9) {
        scaled *= 10;
        ++d;
    }
    return d;
}

std::string clock_text(int minutes) {
    // The remainder of a negative number is negative in C++, so a day is added before the second
    // modulo: -30 becomes 1410, shown as 23:30, and 1500 wraps to 01:00.
    minutes = ((minutes % 1440) + 1440) % 1440;
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// The pointer refers into the given object, so it is good only while that object lives unchanged.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The explicit length 3 keeps the NUL in the search set; without it the literal would end there. A
// CR or LF inside a header would break the header line in two.
bool bad_header_text(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// A member of another type counts as absent here, so a caller that must refuse a wrong type has to
// use member and check it.
std::optional<std::string> text_member(const Json& object, const char* name) {
    const Json* m = member(object, name);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
// it.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// With exceptions switched off, malformed text yields a discarded value, reported here as nullopt.
// The text "null" is valid JSON and returns a null Json instead.
std::optional<Json> parse(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

Json error_body(std::string_view error, std::string_view message) {
    return Json{{"error", error}, {"message", message}};
}

Json locate_error(std::string_view error, std::string_view message) {
    return Json{{"message", message}, {"error", error}};
}

Json login_success(const std::string& user, const std::optional<std::string>& account) {
    Json info;
    info["successful"] = true;
    info["userLogin"] = user;
    info["userFullName"] = "Demo Trader";
    // Both branches are wrapped in Json because the conditional needs one common type; without an
    // account the member is present as null.
    info["accountId"] = account ? Json(*account) : Json(nullptr);
    info["passwordExpired"] = false;
    info["twoFactorAuthRequired"] = false;
    info["sessionTimeoutMinutes"] = 30;
    info["errorMessage"] = nullptr;
    return Json{{"loginInfoTO", info}};
}

Json login_failure() {
    return Json{{"loginInfoTO", {{"successful", false}, {"errorMessage", "Invalid username or password"}}}};
}

// COMMON and ADR both become STOCK; instrument_info still passes the finer word on as the subtype.
std::string instrument_type(const Instrument& instrument) { return instrument.stock_type == "ETF" ? "ETF" : "STOCK"; }

Json suggestion(const Instrument& instrument) {
    return Json{{"id", instrument.con_id},
                {"name", instrument.symbol},
                {"description", instrument.long_name},
                {"type", instrument_type(instrument)},
                {"exchange", instrument.primary_exchange},
                {"currency", "USD"},
                {"tickSize", instrument.min_tick}};
}

Json instrument_info(const Instrument& instrument, int timezone_offset, bool with_ex_dividends) {
    Json j;
    j["id"] = instrument.con_id;
    j["symbol"] = instrument.symbol;
    j["description"] = instrument.long_name;
    j["type"] = instrument_type(instrument);
    j["subtype"] = instrument.stock_type;
    j["currency"] = "USD";
    j["currencyPrecision"] = 2;
    j["precision"] = decimals_of(instrument.min_tick);
    j["pipsSize"] = instrument.min_tick;
    j["quantityIncrement"] = 1.0;
    j["quantityPrecision"] = 0;
    j["priceIncrement"] = instrument.min_tick;
    j["lotSize"] = 1.0;
    j["multiplier"] = 1.0;
    j["open"] = true;  // the simulated market never closes
    // The offset is in minutes east of UTC: -300 gives 09:30-16:00.
    j["tradingHours"] = fmt::format("{}-{}", clock_text(kSessionOpenUtc + timezone_offset),
                                    clock_text(kSessionCloseUtc + timezone_offset));
    j["additionalFields"] = Json{{"primaryExchange", instrument.primary_exchange},
                                 {"industry", instrument.industry},
                                 {"conid", std::to_string(instrument.con_id)}};
    // The member is left out entirely unless asked for, and is then an empty list.
    if (with_ex_dividends) j["exDividends"] = Json::array();
    return j;
}

Json prospective_metrics(double resulting_bp, double bp_effect) {
    // Buying power is rounded to cents and the effect to four decimals, so 1234.567 becomes
    // 1234.57 and 0.12346 becomes 0.1235.
    return Json{{"resultingBP", std::round(resulting_bp * 100) / 100},
                {"estimatedBPEffect", std::round(bp_effect * 10000) / 10000},
                {"metrics", {{"potentialDayTrader", false}}}};
}

std::string position_code(const SimPosition& position) {
    return fmt::format("{}-{}", position.account, position.con_id);
}

// Checks run in order and the first failure is returned. Order id, client id and bracket fields
// keep their OrderRequest defaults, so the caller has to set any it needs.
std::expected<WebOrder, std::string> read_order(const Json& payload, const std::optional<std::string>& fallback_account) {
    if (!payload.is_object()) return std::unexpected("The order must be a JSON object");
    WebOrder out;
    OrderRequest& r = out.request;

    const auto side = text_member(payload, "orderSide");
    if (!side || (*side != "BUY" && *side != "SELL")) return std::unexpected("orderSide must be BUY or SELL");
    r.action = *side;

    const auto type = text_member(payload, "orderType");
    if (!type) return std::unexpected("orderType is missing");
    // The book speaks the TWS words; anything else reaches it unchanged and is refused there.
    r.order_type = *type == "LIMIT"        ? "LMT"
                   : *type == "MARKET"     ? "MKT"
                   : *type == "STOP"       ? "STP"
                   : *type == "STOP_LIMIT" ? "STP LMT"
                                           : *type;

    const Json* qty = member(payload, "quantity");
    if (!qty || !qty->is_number()) return std::unexpected("quantity is missing");
    const double q = qty->get<double>();
    if (!std::isfinite(q) || q == 0) return std::unexpected("quantity must not be 0");
    if (q != std::round(q)) return std::unexpected(fmt::format("quantity {} is not a multiple of the lot size 1", q));
    // A sale carries a negative quantity: the sign and the side must agree.
    if ((q < 0) != (r.action == "SELL")) return std::unexpected(fmt::format("quantity {} does not match orderSide {}", q, r.action));
    // The book keeps quantities positive and the direction in the action: SELL with -100 is stored
    // as 100, while SELL with 100 was refused above.
    r.quantity = std::abs(q);

    const auto tif = text_member(payload, "timeInForce");
    if (!tif) return std::unexpected("timeInForce is missing");
    if (*tif != "DAY" && *tif != "GTC") return std::unexpected(fmt::format("timeInForce {} is not supported", *tif));
    r.tif = *tif;

    const Json* legs = member(payload, "legs");
    if (!legs || !legs->is_array() || legs->empty()) return std::unexpected("legs is missing");
    // Only the first leg is read; further legs are ignored.
    const Json& leg = legs->front();
    const auto symbol = text_member(leg, "symbol");
    if (!symbol || symbol->empty()) return std::unexpected("legs[0].symbol is missing");
    r.symbol = *symbol;
    out.position_effect = text_member(leg, "positionEffect").value_or("OPENING");
    if (const Json* id = member(leg, "instrumentId")) {
        if (!id->is_number_integer()) return std::unexpected("legs[0].instrumentId must be an integer");
        out.instrument_id = id->get<long long>();
    }

    // A price the type does not use is ignored, as the book would ignore it.
    if (const Json* limit = member(payload, "limitPrice")) {
        // The type is checked even when the price goes unused, so a MARKET order with a text
        // limitPrice is refused. A LIMIT order without the member passes with limit_price unset.
        if (!limit->is_number()) return std::unexpected("limitPrice must be a number");
        if (r.order_type == "LMT" || r.order_type == "STP LMT") r.limit_price = limit->get<double>();
    }
    if (const Json* stop = member(payload, "stopPrice")) {
        if (!stop->is_number()) return std::unexpected("stopPrice must be a number");
        if (r.order_type == "STP" || r.order_type == "STP LMT") r.stop_price = stop->get<double>();
    }

    const auto account = text_member(payload, "accountId");
    // An empty accountId counts as missing. With no fallback either, the account stays empty,
    // which OrderRequest takes as the first account.
    r.account = account && !account->empty() ? *account : fallback_account.value_or("");
    out.request_id = text_member(payload, "requestId").value_or("");
    // The request id doubles as the order reference, so the placed order can be traced back to its
    // web request.
    r.order_ref = out.request_id;
    return out;
}

Json recorded(const WebRequest& request) {
    Json headers = Json::array();
    // Pairs in an array keep repeated header names and their order, which an object keyed by name
    // would lose.
    for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
    return Json{{"method", request.method},
                {"target", request.target},
                {"headers", headers},
                {"body", request.body},
                {"connection", request.connection}};
}

// Only path is required; absent or null members keep CannedReply's defaults.
std::expected<CannedReply, std::string> read_canned_reply(const Json& json) {
    if (!json.is_object()) return std::unexpected("expected a JSON object");
    CannedReply c;
    const auto path = text_member(json, "path");
    if (!path || path->empty() || path->front() != '/') return std::unexpected("path must be a text starting with /");
    c.path = *path;
    if (const Json* status = member(json, "status")) {
        // The range is tested on the Json number before narrowing to int; otherwise 4294967496
        // could wrap to 200 and pass.
        if (!status->is_number_integer() || *status < 100 || *status > 999) return std::unexpected("status must be 100 to 999");
        c.status = status->get<int>();
    }
    if (const Json* headers = member(json, "headers")) {
        if (!headers->is_array()) return std::unexpected("headers must be an array of [name, value]");
        for (const auto& h : *headers) {
            if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
                return std::unexpected("headers must be an array of [name, value]");
            auto name = h[0].get<std::string>(), value = h[1].get<std::string>();
            // A colon ends the name in a header line, so it is refused there but allowed in the
            // value, which may also be empty.
            if (name.empty() || bad_header_text(name) || bad_header_text(value) || name.find(':') != std::string::npos)
                return std::unexpected("a header name or value holds a character HTTP does not allow");
            c.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    if (const Json* body = member(json, "body")) {
        if (!body->is_string()) return std::unexpected("body must be a text");
        c.body = body->get<std::string>();
    }
    if (const Json* gz = member(json, "gzip")) {
        if (!gz->is_boolean()) return std::unexpected("gzip must be true or false");
        c.gzip = gz->get<bool>();
    }
    return c;
}

}  // namespace kestrel::sim::dx
