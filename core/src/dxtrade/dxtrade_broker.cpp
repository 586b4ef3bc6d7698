/*
 * Sends orders, cancels, position closes, short locates, searches and data subscriptions to the
 * DXtrade REST API on behalf of one logged-in session. Each call builds its JSON or query string
 * with the helpers at the top, goes out through api_request with the session's shared cookie jar,
 * and turns the reply into a BrokerResult. Orders take their account and route from state that
 * other code updates behind shared pointers, so both are read afresh for each order. Order, cancel
 * and close requests are sent at most once, and an answer that never came is reported as an
 * unknown outcome, not as a rejection. Subscriptions and the order history ignore their replies.
 */
#include "dxtrade/dxtrade_broker.h"

#include "debug_log.h"
#include "detached_thread.h"
#include "dxtrade/auth.h"
#include "model_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <uuid/uuid.h>

#include <charconv>
#include <cmath>

namespace kestrel::dxtrade {

namespace {

using ojson = nlohmann::ordered_json;

// A signed 64-bit decimal: an optional sign, then digits only, in range.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed first. Without the
    // second check "+-5" would then parse as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // one sign at most
    }
    if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "12a" stops at the "a" and gives nullopt, not 12.
    // A number outside the 64-bit range comes back through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Non-finite numbers are written as null.
ojson number(double value) { return std::isfinite(value) ? ojson(value) : ojson(nullptr); }

// The quantity as the platform expects it: negative for a sale, an integer
// when whole, and never -0.0.
ojson signed_quantity(std::string_view side, double quantity) {
    // Null instead of a number, as in number() above, since JSON has no way to write NaN or
    // infinity.
    if (!std::isfinite(quantity)) return nullptr;
    double q = std::fabs(quantity);
    // The sign comes from the side alone, whatever sign the caller passed: SELL 100 gives -100,
    // and BUY -100 gives 100. Zero is left as it is, since negating it would give -0.0.
    if (side == "SELL" && q != 0) q = -q;
    // Converting a double beyond the int64 range is undefined behaviour, so the bound stays just
    // under 2^63, about 9.223e18. Larger values, fractions such as 2.5, and zero stay doubles.
    if (quantity != 0 && q == std::trunc(q) && std::fabs(q) < 9.2e18) return static_cast<std::int64_t>(q);
    return q;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
ojson symbol_list(const std::vector<std::string>& symbols) {
    ojson list = ojson::array();
    for (const std::string& s : symbols) list.push_back(s);
    return list;
}

// Depth is asked for under two model filters, so each symbol gives two entries: two symbols make a
// list of four.
ojson depth_entries(const std::vector<std::string>& symbols) {
    ojson list = ojson::array();
    for (const std::string& s : symbols) {
        list.push_back({{"modelFilter", "ORDER"}, {"symbol", s}});
        list.push_back({{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
    }
    return list;
}

// A string member of a JSON object, if the body is one and has it.
std::optional<std::string> string_member(simdjson::dom::element json, std::string_view key) {
    // The view points into memory owned by the parser, so the text is copied before it is
    // returned. A missing key, a value that is not a string and a body that is not an object all
    // end as nullopt.
    std::string_view value;
    if (json.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    return std::string(value);
}

// An answer later than this is of no use beside an order or in the order entry.
constexpr long kPrecheckTimeoutMs = 3'000;
// Saving the fallback route comes after an order, whose outcome waits for it.
constexpr long kRouteSettingTimeoutMs = 3'000;

// For orders, closes and cancels, which the platform must see at most once.
constexpr RequestOptions kAtMostOnce{.at_most_once = true};

// The agent and jar are passed as raw pointers borrowed from the session, which must therefore
// outlive the request made with them.
ApiSession api_session(const DxSession& s) {
    return {s.agent.get(), s.base_url, s.csrf_token, s.tracking_id, s.jar.get()};
}

// The reply's body when the server took the request; "<what>: HTTP <status> <body>" when not.
BrokerResult<std::string> accepted_body(SendResult<HttpReply> reply, std::string_view what) {
    // No reply at all: the transport's own text becomes the error, without the `what` prefix that
    // marks an answer from the server.
    if (!reply) return std::unexpected(BrokerError::http(std::move(reply.error().text)));
    if (reply->status >= 400) {
        return std::unexpected(BrokerError::http(fmt::format("{}: HTTP {} {}", what, reply->status, reply->body)));
    }
    return std::move(reply->body);
}

// As accepted_body, but an order that may have reached the platform without an
// answer coming back is no plain failure: sending it again could trade twice.
BrokerResult<std::string> order_outcome(SendResult<HttpReply> reply, std::string_view what, long timeout_ms) {
    // Only a request that may have left is treated as unknown. One that surely did not leave falls
    // through to accepted_body as a plain failure, and so does an answer with status 400 or above,
    // which is a definite refusal.
    if (!reply && reply.error().maybe_sent) {
        const bool timed_out = reply.error().timed_out;
        // Whole seconds, rounded down: a limit of 2500 ms reads as "2 s".
        const std::string why = timed_out ? fmt::format("no answer in {} s", timeout_ms / 1000)
                                          : std::string("connection lost before the answer");
        BrokerError error = BrokerError::http(
            fmt::format("Order outcome unknown ({}) \u2014 check the orders table before sending again", why));
        // Both cases carry the same warning text, but only the lost connection is also marked with
        // lost_answer(); a timeout is returned without that mark.
        return std::unexpected(timed_out ? std::move(error) : std::move(error).lost_answer());
    }
    return accepted_body(std::move(reply), what);
}

}  // namespace

// Replaces the whole table, so an account missing from the new routes, or listed without a "STOCK"
// entry, has no known route afterwards. The new map is built before the lock is taken, which keeps
// readers waiting only for the move. The saved marks are not touched.
void StockRoutes::replace(const ByAccount& routes) {
    std::map<std::string, std::string> stock;
    for (const auto& [account, by_type] : routes) {
        if (auto route = by_type.find("STOCK"); route != by_type.end()) stock[account] = route->second;
    }
    std::lock_guard lock(mutex_);
    stock_ = std::move(stock);
}

// Returns a copy, because a reference into the map could dangle as soon as the lock is released
// and replace() runs.
std::optional<std::string> StockRoutes::get(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    const auto route = stock_.find(account_id);
    if (route == stock_.end()) return std::nullopt;
    return route->second;
}

// True only for the call that newly sets the mark. Test and insert happen under one lock, so of
// two orders sent at the same moment just one goes on to save the fallback route.
bool StockRoutes::mark_saved(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    return saved_.insert(account_id).second;
}

// Takes the mark back after a failed save, so that a later order on the account tries again.
void StockRoutes::unmark_saved(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    saved_.erase(account_id);
}

// The space before STOCK belongs to the key: account "A1" gives "DEFAULT_ORDER_ROUTE_A1 STOCK".
std::string default_route_key(std::string_view account_id) {
    return fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account_id);
}

// Writes one user setting as {"settings":{key:route}}. The cookies come from the caller and not
// from the session's jar, so no lock is needed here. Failures are printed with `context` as the
// prefix and reported as false; the caller decides whether to try again.
bool put_settings(const DxSession& session, const CookieMap& cookies, std::string_view context, std::string_view key,
                  std::string_view route, long timeout_ms) {
    const std::string url = session.base_url + "/api/users/settings";
    const Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                             {"X-CSRF-Token", session.csrf_token},
                             {"Cookie", cookie_header(cookies)}};
    ojson body;
    body["settings"][std::string(key)] = route;
    const std::string text = compact_json(body);
    trace_request("PUT", url, headers, text);
    auto response = session.agent->send("PUT", url, headers, text, {.timeout_ms = timeout_ms});
    if (!response) {
        eprintln("[{}] WARNING: Could not set default stock route via REST: {}", context, response.error().text);
        return false;
    }
    const HttpReply reply = take_response(std::move(*response), nullptr);
    // Any status below 400 counts as saved; the body is not looked at.
    if (reply.status >= 400) {
        eprintln("[{}] WARNING: userSettings REST {} {}", context, reply.status, reply.body);
        return false;
    }
    return true;
}

// The buffer holds the 36 characters of a UUID and the terminating zero that uuid_unparse_lower
// writes.
std::string random_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

// Gives "gwt-uid-<number>-<tail>" with a four-digit number from 1000 to 9999. The tail is the
// session's tracking id for orders and pre-checks, and a fresh UUID for closes.
std::string request_id(std::string_view tail) {
    uuid_t raw;
    uuid_generate_random(raw);
    // The UUID as a 128-bit big-endian number, modulo 9000, byte by byte.
    unsigned remainder = 0;
    // Reducing at each byte gives the same result as reducing the whole 128-bit number, without
    // needing a wide type. The remainder is at most 8999, so the largest step is 8999 * 256 + 255
    // = 2303999. For example, a remainder of 35 followed by byte 40 gives 8960 + 40 = 9000, which
    // becomes 0.
    for (const unsigned char byte : raw) remainder = (remainder * 256 + byte) % 9000;
    return fmt::format("gwt-uid-{}-{}", remainder + 1000, tail);
}

// Builds the JSON shared by the order and its pre-check, which accept the same body. The keys keep
// the order in which they are inserted here. Optional values that are absent, or do not fit the
// order type, are left out and not written as null.
std::string order_payload(std::string_view account_id, const std::optional<std::string>& route,
                          std::string_view symbol, std::string_view side, std::string_view order_type,
                          double quantity, std::optional<double> limit_price, std::optional<double> stop_price,
                          std::string_view tif, std::optional<std::string_view> position_effect,
                          std::optional<std::string_view> instrument_id, std::string_view request_id,
                          std::optional<std::string_view> position_code) {
    ojson leg = ojson::object();
    if (instrument_id) {
        // An id that is not a valid integer is dropped silently, and the leg is then identified by
        // its symbol alone.
        if (auto id = parse_instrument_id(*instrument_id)) leg["instrumentId"] = *id;
    }
    if (position_code && !position_code->empty()) leg["positionCode"] = *position_code;
    // An order opens a position unless the caller says otherwise; place_closing_order passes
    // "CLOSING".
    leg["positionEffect"] = position_effect.value_or("OPENING");
    // There is a single leg, so its ratio is 1 and the size of the order stands only in the
    // payload's quantity.
    leg["ratioQuantity"] = 1;
    leg["symbol"] = symbol;

    ojson payload = ojson::object();
    payload["accountId"] = account_id;
    if (route) payload["additionalParameters"] = {{"DXBRO_ROUTING", *route}};
    payload["legs"] = ojson::array({leg});
    // The order type decides which prices are sent, not the arguments: a limit price given with a
    // MARKET order is ignored, and STOP_LIMIT can carry both prices.
    const bool has_limit = order_type == "LIMIT" || order_type == "STOP_LIMIT";
    // "STOP" is the platform's own word for a stop order in its order records;
    // without its trigger it would be a plainly wrong order.
    const bool has_stop = order_type == "STOP" || order_type == "STOP_MARKET" || order_type == "STOP_LIMIT";
    if (has_limit && limit_price) payload["limitPrice"] = number(*limit_price);
    payload["orderSide"] = side;
    payload["orderType"] = order_type;
    // The side is expressed twice, in orderSide and in the sign: selling 100 sends "SELL" with
    // quantity -100.
    payload["quantity"] = signed_quantity(side, quantity);
    payload["requestId"] = request_id;
    if (has_stop && stop_price) payload["stopPrice"] = number(*stop_price);
    payload["timeInForce"] = tif;
    return compact_json(payload);
}

// Names the position to close by code and symbol and carries no quantity. With no known account
// the accountId key is left out altogether, not sent empty.
std::string close_position_payload(const std::optional<std::string>& account_id, std::string_view position_code,
                                   std::string_view symbol, std::string_view request_id) {
    ojson key = ojson::object();
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    ojson payload = ojson::object();
    payload["positionKey"] = std::move(key);
    payload["requestId"] = request_id;
    return compact_json(payload);
}

// ---- the broker ---------------------------------------------------------------

std::string DxTradeBroker::url(std::string_view path) const { return fmt::format("{}{}", session_.base_url, path); }

// The plain form of a call, with default options. Calls that must not be repeated, or that need a
// shorter timeout, go to api_request directly with their own RequestOptions.
HttpResult<HttpReply> DxTradeBroker::request(std::string_view method, const std::string& url,
                                             std::string_view body) const {
    return api_request({session_.agent.get(), session_.base_url, session_.csrf_token, session_.tracking_id,
                        session_.jar.get()},
                       method, url, body);
}

// The account orders go to changes only when the stream confirms the switch
// (the screen changes with the same message).
BrokerResult<void> DxTradeBroker::switch_account(std::string_view account_id) const {
    // Held for the whole request, so no other call sends the cookies it replaces.
    std::lock_guard lock(session_.jar->mutex);
    // The namespace is spelled out because the member function of the same name would otherwise
    // hide the free one. The jar's cookies are handed over to be changed in place, which is why
    // the lock is needed.
    auto switched = dxtrade::switch_account(*session_.agent, session_.base_url, session_.csrf_token, account_id,
                                            session_.jar->cookies);
    // A switch that failed leaves the current account as it was, with no switch pending.
    if (switched) session_.current_account->switching(std::string(account_id));
    return switched;
}

// Returns the buying power that would remain after the order, or nullopt when the request fails or
// the answer has no numeric resultingBP. The HTTP status is only logged. Since nullopt means "not
// known", a caller must not read it as zero.
std::optional<double> DxTradeBroker::precheck(std::string_view payload) const {
    const std::string check_url = url("/api/prospectiveMetrics/orders/single");
    eprintln("[order] POST {} (pre-check)", check_url);
    auto check = api_request(api_session(session_), "POST", check_url, payload, {.timeout_ms = kPrecheckTimeoutMs});
    if (!check) {
        eprintln("[order] pre-check failed (continuing): {}", check.error().text);
        return std::nullopt;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element json;
    double resulting_bp = 0;
    if (parser.parse(check->body).get(json) == simdjson::SUCCESS && json.is_object() &&
        json.at_key("resultingBP").get(resulting_bp) == simdjson::SUCCESS) {
        double effect = 0;
        bool pdt = false;
        // These two figures serve only the log line, so a missing one falls back to a default and
        // does not spoil the result.
        if (json.at_key("estimatedBPEffect").get(effect) != simdjson::SUCCESS) effect = 0;
        if (json.at_pointer("/metrics/potentialDayTrader").get(pdt) != simdjson::SUCCESS) pdt = false;
        eprintln("[order] pre-check ({}): resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}", check->status,
                 resulting_bp, effect, pdt);
        return resulting_bp;
    }
    // The precision in the format cuts the logged body to 500 characters.
    eprintln("[order] pre-check response ({}): {:.500}", check->status, check->body);
    return std::nullopt;
}

// Reads the account once and looks up the route for that same value, so a switch confirmed in
// between cannot pair one account with another's route.
DxTradeBroker::OrderRoute DxTradeBroker::order_route() const {
    OrderRoute r{session_.current_account->get_or_empty()};
    // The route is the account's own, as the stream last gave it. One the
    // platform has none for goes by the fallback, as the connect would have set it.
    r.route = session_.stock_routes->get(r.account);
    // With no account known there is nothing to fall back for: the route stays empty, and
    // order_payload then leaves the routing parameter out.
    r.fallback = !r.route && !r.account.empty();
    if (r.fallback) r.route = std::string(kFallbackStockRoute);
    return r;
}

// Asks with the account and route a real order would use now, so the answer fits that order, and
// treats it as an opening one. It waits for the reply, up to the pre-check timeout, and neither
// places an order nor saves a route.
std::optional<double> DxTradeBroker::buying_power_after(std::string_view symbol, std::string_view side,
                                                        std::string_view order_type, double quantity,
                                                        std::optional<double> limit_price,
                                                        std::optional<double> stop_price, std::string_view tif) const {
    const auto [account, route, fallback] = order_route();
    return precheck(order_payload(account, route, symbol, side, order_type, quantity, limit_price, stop_price, tif,
                                  std::nullopt, std::nullopt, request_id(session_.tracking_id)));
}

// The temporary broker gets only the five session parts that precheck uses. current_account and
// stock_routes are left unset, so nothing that reads them may be called on it.
void DxTradeBroker::precheck_aside(std::string payload) const {
    // The thread holds the session's parts, not the broker, which may go first.
    auto aside = std::make_shared<DxTradeBroker>(DxSession{.base_url = session_.base_url,
                                                           .csrf_token = session_.csrf_token,
                                                           .tracking_id = session_.tracking_id,
                                                           .agent = session_.agent,
                                                           .jar = session_.jar});
    // The lambda owns both the broker and the payload, so the caller can return at once. A thread
    // that could not be started costs only the log figures; the order goes on.
    if (auto refused = spawn_detached([aside, payload = std::move(payload)] { (void)aside->precheck(payload); })) {
        eprintln("[order] pre-check failed (continuing): {}", *refused);
    }
}

// Stores the fallback as the account's default route on the platform. The cookies are copied under
// the lock and the lock released before sending, so a slow answer does not block other users of
// the jar.
void DxTradeBroker::save_fallback_route(const std::string& account_id) const {
    CookieMap cookies;
    {
        std::lock_guard lock(session_.jar->mutex);
        cookies = session_.jar->cookies;
    }
    eprintln("[order] no stock route known for {}: saving {}", account_id, kFallbackStockRoute);
    // On success the mark set by send_order stays, and later orders skip the save. On failure it
    // is taken back.
    if (!put_settings(session_, cookies, "order", default_route_key(account_id), kFallbackStockRoute,
                      kRouteSettingTimeoutMs)) {
        session_.stock_routes->unmark_saved(account_id);
    }
}

BrokerResult<std::string> DxTradeBroker::place_order(std::string_view symbol, std::string_view side,
                                                     std::string_view order_type, double quantity,
                                                     std::optional<double> limit_price,
                                                     std::optional<double> stop_price, std::string_view tif,
                                                     std::optional<std::string_view> position_effect,
                                                     std::optional<std::string_view> instrument_id) const {
    return send_order(symbol, side, order_type, quantity, limit_price, stop_price, tif, position_effect, instrument_id,
                      std::nullopt);
}

// The position is named by its code, so no instrument id is passed, and the effect is fixed to
// "CLOSING".
BrokerResult<std::string> DxTradeBroker::place_closing_order(std::string_view symbol, std::string_view side,
                                                             std::string_view order_type, double quantity,
                                                             std::optional<double> limit_price,
                                                             std::optional<double> stop_price, std::string_view tif,
                                                             std::string_view position_code) const {
    return send_order(symbol, side, order_type, quantity, limit_price, stop_price, tif, "CLOSING", std::nullopt,
                      position_code);
}

// The common path of opening and closing orders: fix account and route, build one payload, start
// the pre-check on its own thread, send the order, then save a fallback route if one was used.
BrokerResult<std::string> DxTradeBroker::send_order(std::string_view symbol, std::string_view side,
                                                    std::string_view order_type, double quantity,
                                                    std::optional<double> limit_price,
                                                    std::optional<double> stop_price, std::string_view tif,
                                                    std::optional<std::string_view> position_effect,
                                                    std::optional<std::string_view> instrument_id,
                                                    std::optional<std::string_view> position_code) const {
    // The setting of a fallback route is saved once, after the order, so as not to hold it up.
    const auto [account, route, fallback] = order_route();
    // The order of the operands matters: mark_saved changes state, so it may run only when the
    // fallback is in use. Marking before the order is sent keeps a second order placed meanwhile
    // from saving the route too.
    const bool save_route = fallback && session_.stock_routes->mark_saved(account);
    const std::string payload = order_payload(account, route, symbol, side, order_type, quantity, limit_price,
                                              stop_price, tif, position_effect, instrument_id,
                                              request_id(session_.tracking_id), position_code);
    eprintln("[order] payload: {}", payload);

    // The pre-check is informative only: it goes beside the order, never before it.
    precheck_aside(payload);

    const std::string order_url = url("/api/orders/single");
    eprintln("[order] POST {} (order)", order_url);
    auto reply = api_request(api_session(session_), "POST", order_url, payload, kAtMostOnce);
    // Runs whatever became of the order, since the missing route does not depend on it. The reply
    // is already held in `reply` and is judged afterwards.
    if (save_route) save_fallback_route(account);
    // The timeout is passed only for the wording of the "no answer" message; it sets no limit
    // here.
    return order_outcome(std::move(reply), "Order rejected", session_.agent->timing().request_timeout_ms);
}

// The account comes from the caller and not from the current one, so an order can still be
// cancelled on the account it was placed on after a switch.
BrokerResult<std::string> DxTradeBroker::cancel_order(std::string_view account_id,
                                                      std::string_view order_chain_id) const {
    // Sent again after it went through, a cancel comes back refused (the order
    // is gone) and tells the trader the opposite of what happened.
    auto reply = api_request(api_session(session_), "DELETE",
                             url(fmt::format("/api/orders/cancel?accountId={}&orderChainId={}",
                                             query_value(account_id), query_value(order_chain_id))),
                             {}, kAtMostOnce);
    return order_outcome(std::move(reply), "Cancel rejected", session_.agent->timing().request_timeout_ms);
}

BrokerResult<std::string> DxTradeBroker::close_position(std::string_view position_code,
                                                        std::string_view symbol) const {
    // get() yields no value when the account is unknown, and the payload then omits it, unlike the
    // short locate calls, which send an empty accountId.
    const std::string payload = close_position_payload(session_.current_account->get(), position_code, symbol,
                                                       request_id(random_uuid()));
    // A close is a market order: the same rules as for place_order.
    auto reply = api_request(api_session(session_), "POST", url("/api/positions/close"), payload, kAtMostOnce);
    return order_outcome(std::move(reply), "Close rejected", session_.agent->timing().request_timeout_ms);
}

// Returns success even when the request failed, so a caller learns of the history only from the
// orders that arrive.
BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t from, std::int64_t to) const {
    // The orders come over the stream; the reply itself says nothing more.
    (void)request("POST", url(fmt::format("/api/orders/historyToOrders?from={}&to={}", from, to)), {});
    return {};
}

// Two requests in turn: the first registers the symbols as instruments, the second adds them to
// the market data. The second is sent even if the first fails.
BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    // Subscriptions only register interest; a failure shows as missing stream data.
    (void)request("PUT", url("/api/instruments/subscribeInstrumentSymbols"),
                  compact_json({{"instruments", symbol_list(symbols)}}));
    (void)request("PUT", url("/api/marketdata"),
                  compact_json({{"symbolsToAdd", symbol_list(symbols)}, {"symbolsToRemove", ojson::array()}}));
    return {};
}

// Undoes only the market data part of subscribe_quotes; the instrument registration is left in
// place.
BrokerResult<void> DxTradeBroker::unsubscribe_quotes(const std::vector<std::string>& symbols) const {
    (void)request("PUT", url("/api/marketdata"),
                  compact_json({{"symbolsToAdd", ojson::array()}, {"symbolsToRemove", symbol_list(symbols)}}));
    return {};
}

// Adds and removes in one request. Both lists are expanded by depth_entries, so a symbol is
// removed under the same two filters it was added with.
BrokerResult<void> DxTradeBroker::subscribe_depth(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) const {
    (void)request("PUT", url("/api/marketdepth"),
                  compact_json({{"symbolsToAdd", depth_entries(add)}, {"symbolsToRemove", depth_entries(remove)}}));
    return {};
}

BrokerResult<void> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>& add,
                                                           const std::vector<std::string>& remove) const {
    (void)request("PUT", url("/api/timeandsale"),
                  compact_json({{"symbolsToAdd", symbol_list(add)}, {"symbolsToRemove", symbol_list(remove)}}));
    return {};
}

// Looks up stocks and ETFs only, as fixed in the query. A transport failure, an HTTP error and an
// unexpected shape of the answer each give an error with its own text; an empty list of matches is
// a normal result.
BrokerResult<std::vector<DxTradeSuggest>> DxTradeBroker::search_symbol(std::string_view query) const {
    auto reply = request("GET",
                         url(fmt::format("/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF"
                                         "&groupBy=NONE",
                                         query_value(query))),
                         {});
    if (!reply) return std::unexpected(BrokerError::http(std::move(reply.error())));
    if (reply->status >= 400) {
        return std::unexpected(BrokerError::http(fmt::format("search_symbol HTTP {} {}", reply->status, reply->body)));
    }
    auto parse_error = [](std::string_view why) {
        return std::unexpected(BrokerError::http(fmt::format("search_symbol parse error: {}", why)));
    };
    simdjson::dom::parser parser;
    simdjson::dom::element json;
    if (auto error = parser.parse(reply->body).get(json)) return parse_error(simdjson::error_message(error));
    simdjson::dom::element suggests;
    if (!json.is_object()) return parse_error("invalid type: expected struct SuggestReply");
    if (json.at_key("root").get(suggests) != simdjson::SUCCESS) return parse_error("missing field `root`");
    if (!suggests.is_object()) return parse_error("invalid type: expected struct SuggestRoot");
    // The same variable moves one level down, from the "root" object to its "suggests" member. The
    // elements refer to the parser's memory, so the list is decoded before the parser goes out of
    // scope.
    if (suggests.at_key("suggests").get(suggests) != simdjson::SUCCESS) return parse_error("missing field `suggests`");
    auto list = decode_list(suggests, decode_suggest);
    if (!list) return parse_error(list.error().message);
    return std::move(*list);
}

BrokerResult<Instrument> DxTradeBroker::get_instrument_info(std::string_view symbol) const {
    auto reply = request(
        "GET",
        url(fmt::format("/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", query_value(symbol))),
        {});
    if (!reply) return std::unexpected(BrokerError::http(std::move(reply.error())));
    if (reply->status >= 400) {
        return std::unexpected(
            BrokerError::http(fmt::format("get_instrument_info HTTP {} {}", reply->status, reply->body)));
    }
    simdjson::dom::parser parser;
    simdjson::dom::element json;
    std::string why;
    // Either the body is not JSON or it does not decode as an instrument; both paths leave their
    // reason in `why` for the single error return below.
    if (auto error = parser.parse(reply->body).get(json)) {
        why = simdjson::error_message(error);
    } else if (auto instrument = decode_instrument(json)) {
        return std::move(*instrument);
    } else {
        why = instrument.error().message;
    }
    return std::unexpected(BrokerError::http(fmt::format("get_instrument_info parse error: {}", why)));
}

// ---- short locates --------------------------------------------------------------

BrokerResult<void> DxTradeBroker::short_locate(std::string_view operation, const std::string& url,
                                               std::string_view subject) const {
    // Shared by issue, accept and decline. `operation` selects the wording of errors and logs,
    // while `subject` names the locate in the text shown for a rejection.
    diag_log(fmt::format("[sls] POST {} ({})", url, operation));
    {
        // Only the names of the cookies and the total length are logged, because the values
        // identify the session. The lock ends with this block, before the request that uses the
        // same jar.
        std::lock_guard lock(session_.jar->mutex);
        const std::string rendered = cookie_header(session_.jar->cookies);
        diag_log(fmt::format("[sls] Cookie keys: {} (len={})", cookie_names(rendered), rendered.size()));
    }
    auto reply = request("POST", url, {});
    if (!reply) {
        diag_log(fmt::format("[sls] {} FAILED (network): {}", operation, reply.error()));
        return std::unexpected(BrokerError::http(fmt::format("Short locate {} failed: {}", operation, reply.error())));
    }
    diag_log(fmt::format("[sls] {} response ({}): {:.500}", operation, reply->status, reply->body));

    simdjson::dom::parser parser;
    simdjson::dom::element json;
    const bool is_json = parser.parse(reply->body).get(json) == simdjson::SUCCESS;
    // A status below 400 is not yet success, as the body may still say {"status":"FAILED"} or
    // "ERROR". A body that is not JSON, or has no string status, counts as accepted.
    if (reply->status < 400) {
        const auto status = is_json ? string_member(json, "status") : std::nullopt;
        if (!status || (*status != "FAILED" && *status != "ERROR")) return {};
        const std::string reason = string_member(json, "message").value_or("unknown error");
        // A refused issue gets the same "REJECTED:" form as an HTTP refusal with a reason, while
        // accept and decline are worded by operation.
        if (operation == "issue") {
            diag_log(fmt::format("[sls] issue REJECTED by server: {}", reason));
            return std::unexpected(
                BrokerError::http(fmt::format("REJECTED: {} rejected by broker ({})", subject, reason)));
        }
        return std::unexpected(BrokerError::http(fmt::format("Short locate {} rejected: {}", operation, reason)));
    }
    std::optional<std::string> reason;
    if (is_json) {
        // "message" is preferred over "error". The reset turns an empty string back into no
        // reason, so the error below falls back to the HTTP status and does not show empty
        // brackets.
        for (std::string_view key : {"message", "error"}) {
            reason = string_member(json, key);
            if (reason && !reason->empty()) break;
            reason.reset();
        }
    }
    if (reason) {
        return std::unexpected(BrokerError::http(fmt::format("REJECTED: {} rejected by broker ({})", subject, *reason)));
    }
    return std::unexpected(BrokerError::http(fmt::format("Short locate {} failed: HTTP {}", operation, reply->status)));
}

// Success means only that the request was not refused; nothing from the reply is returned. The
// quantity goes into the URL as a plain integer.
BrokerResult<void> DxTradeBroker::issue_short_locate(std::string_view symbol, std::int64_t quantity) const {
    const std::string account = session_.current_account->get_or_empty();
    return short_locate("issue",
                        url(fmt::format("/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                        query_value(account), query_value(symbol), quantity)),
                        fmt::format("Short locate for {}", symbol));
}

// The id is sent as shortLocateOrderId, whereas decline_short_locate sends its id as locateId; the
// two parameter names are not interchangeable.
BrokerResult<void> DxTradeBroker::accept_short_locate(std::string_view order_id) const {
    const std::string account = session_.current_account->get_or_empty();
    return short_locate("accept",
                        url(fmt::format("/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                                        query_value(account), query_value(order_id))),
                        fmt::format("Short locate accept ({})", order_id));
}

BrokerResult<void> DxTradeBroker::decline_short_locate(std::string_view locate_id) const {
    const std::string account = session_.current_account->get_or_empty();
    return short_locate("decline",
                        url(fmt::format("/api/shortlocate/decline?accountId={}&locateId={}", query_value(account),
                                        query_value(locate_id))),
                        fmt::format("Short locate decline ({})", locate_id));
}

}  // namespace kestrel::dxtrade
