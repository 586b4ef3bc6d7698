#include "dx_platform.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dx_locates.h"
#include "dx_messages.h"
#include "dx_sessions.h"
#include "log.h"
#include "web_http.h"

namespace kestrel::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using dx::Json;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;
// Smaller JSON answers go out uncompressed, as behind a typical gzip_min_length.
constexpr std::size_t kGzipMinimum = 1024;
constexpr std::size_t kRecordLimit = 10000;
// Orders from the web platform belong to no TWS API client, so no API
// session reports them as its own.
constexpr int kWebClientId = -1;
constexpr int kOrderIdAttempts = 5;
constexpr std::string_view kJsonType = "application/json;charset=UTF-8";

constexpr std::string_view kStartPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="csrf" content="{}">
<title>DXtrade</title>
<link rel="icon" href="/static/favicon.ico">
<link rel="stylesheet" href="/static/css/app.css">
</head>
<body>
<noscript>DXtrade needs JavaScript.</noscript>
<div id="root"></div>
<script>window.dxConfig = {{"brand": "Kestrel Sim", "locale": "en-US", "transport": "websocket"}};</script>
<script src="/static/js/app.js"></script>
</body>
</html>
)";

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", tm);
}

WebReply json_reply(int status, const Json& body) {
    return WebReply{status, {{"Content-Type", std::string(kJsonType)}, {"Cache-Control", "no-cache, no-store"}}, dx::dump(body)};
}

WebReply empty_reply() { return WebReply{200, {{"Cache-Control", "no-cache, no-store"}}, ""}; }

template <class Int>
std::optional<Int> read_integer(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    Int value{};
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

// The strings of an array member; a missing member is an empty list.
std::optional<std::vector<std::string>> text_list(const Json& body, const char* name) {
    std::vector<std::string> out;
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return out;
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Depth entries are {"modelFilter":..,"symbol":..}; a bare symbol means the order book.
std::optional<std::vector<std::pair<std::string, std::string>>> depth_list(const Json& body, const char* name) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return out;
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
        if (v.is_string()) {
            out.emplace_back(v.get<std::string>(), "ORDER");
            continue;
        }
        auto symbol = dx::text_member(v, "symbol");
        if (!symbol) return std::nullopt;
        out.emplace_back(*symbol, dx::text_member(v, "modelFilter").value_or("ORDER"));
    }
    return out;
}

WebReply bad_request(std::string_view message) { return json_reply(400, dx::error_body("BAD_REQUEST", message)); }

bool gzip_worthy(const WebReply& reply) {
    for (const auto& [name, value] : reply.headers) {
        if (!iequals(name, "Content-Type")) continue;
        return value.starts_with("text/html") || reply.body.size() >= kGzipMinimum;
    }
    return false;
}

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::thread thread;
    std::mutex mu;  // guards closed against stop()'s shutdown
    bool closed = false;
    std::atomic<bool> finished{false};
};

}  // namespace

struct DxPlatform::Impl {
    Impl(SimBook& b, DxPlatformOptions o) : book(b), options(std::move(o)) {}

    struct Call {
        const WebRequest& request;
        int session = 0;  // set for every path that needs a logged-in session
    };
    using Handler = WebReply (Impl::*)(const Call&);
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };

    SimBook& book;
    DxPlatformOptions options;
    DxSessionStore sessions;
    ShortLocateDesk locates;

    std::mutex record_mu;  // guards record and canned
    std::vector<WebRequest> record;
    std::map<std::string, std::deque<dx::CannedReply>> canned;

    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread acceptor_thread;
    std::atomic<bool> stopping{false};
    std::mutex connections_mu;
    std::vector<std::unique_ptr<Connection>> connections;

    // ---- the platform ----

    WebReply answer(const WebRequest& request) {
        if (request.path.starts_with("/_sim/")) return control(request);
        std::optional<dx::CannedReply> reply;
        {
            std::lock_guard lock(record_mu);
            if (record.size() >= kRecordLimit) record.erase(record.begin());
            record.push_back(request);
            if (auto it = canned.find(request.path); it != canned.end() && !it->second.empty()) {
                reply = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        if (reply) {
            log(fmt::format("dx: {} {} -> {} (queued answer)", request.method, request.target, reply->status));
            return canned_reply(std::move(*reply));
        }
        WebReply out = route(request);
        log(fmt::format("dx: {} {} -> {}", request.method, request.target, out.status));
        return finish(request, std::move(out));
    }

    static WebReply canned_reply(dx::CannedReply c) {
        WebReply out{c.status, std::move(c.headers), std::move(c.body)};
        if (c.gzip) {
            out.body = gzip(out.body);
            const bool named = std::any_of(out.headers.begin(), out.headers.end(),
                                           [](const auto& h) { return iequals(h.first, "Content-Encoding"); });
            if (!named) out.headers.emplace_back("Content-Encoding", "gzip");
        }
        return out;
    }

    // Date first, compression last, as a front proxy would add them.
    static WebReply finish(const WebRequest& request, WebReply reply) {
        reply.headers.insert(reply.headers.begin(), {"Date", http_date()});
        if (gzip_worthy(reply) && accepts_gzip(request.header("Accept-Encoding").value_or(""))) {
            reply.body = gzip(reply.body);
            reply.headers.emplace_back("Content-Encoding", "gzip");
            reply.headers.emplace_back("Vary", "Accept-Encoding");
        }
        return reply;
    }

    WebReply route(const WebRequest& request) {
        static constexpr Route kRoutes[] = {
            {"GET", "/", &Impl::start_page},
            {"POST", "/api/auth/login", &Impl::login},
            {"POST", "/api/accounts/switch", &Impl::switch_account},
            {"POST", "/api/prospectiveMetrics/orders/single", &Impl::order_metrics},
            {"POST", "/api/orders/single", &Impl::place_order},
            {"DELETE", "/api/orders/cancel", &Impl::cancel_order},
            {"POST", "/api/positions/close", &Impl::close_position},
            {"POST", "/api/orders/historyToOrders", &Impl::order_history},
            {"PUT", "/api/instruments/subscribeInstrumentSymbols", &Impl::subscribe_instruments},
            {"PUT", "/api/marketdata", &Impl::subscribe_quotes},
            {"PUT", "/api/marketdepth", &Impl::subscribe_depth},
            {"PUT", "/api/timeandsale", &Impl::subscribe_time_and_sales},
            {"GET", "/api/suggest/multiasset", &Impl::suggest},
            {"GET", "/api/instruments/info", &Impl::instrument_info},
            {"POST", "/api/shortlocate/issue", &Impl::locate_issue},
            {"POST", "/api/shortlocate/accept", &Impl::locate_accept},
            {"POST", "/api/shortlocate/decline", &Impl::locate_decline},
            {"PUT", "/api/users/settings", &Impl::save_settings},
            {"GET", "/client/connector", &Impl::stream},
        };
        Call call{request};
        const bool api = request.path.starts_with("/api/") && request.path != "/api/auth/login";
        if (api || request.path == "/client/connector") {
            auto id = logged_in_session(request);
            if (!id) return json_reply(401, dx::error_body("UNAUTHORIZED", "Session expired or not logged in"));
            call.session = *id;
        }
        const auto found = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) {
            return r.method == request.method && r.path == request.path;
        });
        if (found == std::end(kRoutes)) return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("No handler for {} {}", request.method, request.path)));
        if (api && request.method != "GET") {
            const auto session = sessions.get(call.session);
            if (!session || request.header("X-CSRF-Token") != session->csrf)
                return json_reply(403, dx::error_body("FORBIDDEN", "Invalid CSRF token"));
        }
        return (this->*found->handler)(call);
    }

    // The session behind the request's cookies, when it has logged in.
    std::optional<int> logged_in_session(const WebRequest& request) {
        auto id = sessions.find(request);
        if (!id) return std::nullopt;
        auto s = sessions.get(*id);
        if (!s || !s->logged_in) return std::nullopt;
        return id;
    }

    std::optional<std::string> current_account(int session) {
        auto s = sessions.get(session);
        return s ? s->account : std::nullopt;
    }

    // The account named in the query, else the session's.
    std::string account_for(const Call& call) {
        auto named = call.request.query_value("accountId");
        if (named && !named->empty()) return *named;
        return current_account(call.session).value_or("");
    }

    WebReply start_page(const Call& call) {
        const std::string csrf = random_hex(16);
        WebReply reply{200, {{"Content-Type", "text/html;charset=UTF-8"}, {"Cache-Control", "no-cache, no-store"}},
                       fmt::format(kStartPage, csrf)};
        auto id = sessions.find(call.request);
        if (id && sessions.update(*id, [&](DxSession& s) { s.csrf = csrf; })) return reply;
        // A page load without a live session starts one.
        DxSession fresh = sessions.create();
        sessions.update(fresh.id, [&](DxSession& s) { s.csrf = csrf; });
        for (auto& c : DxSessionStore::set_cookies(fresh, true)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    WebReply login(const Call& call) {
        auto id = sessions.find(call.request);
        auto body = dx::parse(call.request.body);
        const auto user = body ? dx::text_member(*body, "username") : std::nullopt;
        const auto password = body ? dx::text_member(*body, "password") : std::nullopt;
        if (!id || user != options.user || password != options.password) return json_reply(200, dx::login_failure());
        DxSession after;
        const auto accounts = book.accounts();
        const bool alive = sessions.update(*id, [&](DxSession& s) {
            s.logged_in = true;
            s.user = *user;
            if (!s.account && !accounts.empty()) s.account = accounts.front();
            // A new session id at login, so one seen before it is worth nothing.
            DxSessionStore::rotate(s, true);
            after = s;
        });
        if (!alive) return json_reply(200, dx::login_failure());
        WebReply reply = json_reply(200, dx::login_success(after.user, after.account));
        for (auto& c : DxSessionStore::set_cookies(after, true)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    WebReply switch_account(const Call& call) {
        const std::string account = call.request.query_value("accountId").value_or("");
        if (!book.has_account(account))
            return json_reply(403, dx::error_body("FORBIDDEN", fmt::format("Account {} is not available to this user", account)));
        DxSession after;
        sessions.update(call.session, [&](DxSession& s) {
            s.account = account;
            DxSessionStore::rotate(s, false);
            after = s;
        });
        log(fmt::format("dx: session {} switched to account {}", call.session, account));
        WebReply reply = json_reply(200, Json{{"accountId", account}, {"status", "OK"}});
        for (auto& c : DxSessionStore::set_cookies(after, false)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    // Reads an order payload and checks it against the instruments and accounts.
    std::expected<dx::WebOrder, WebReply> checked_order(const Call& call) {
        auto body = dx::parse(call.request.body);
        if (!body) return std::unexpected(json_reply(422, dx::error_body("INVALID_ORDER", "The order is not JSON")));
        auto order = dx::read_order(*body, current_account(call.session));
        if (!order) return std::unexpected(json_reply(422, dx::error_body("INVALID_ORDER", order.error())));
        const auto inst = book.instrument(order->request.symbol);
        if (!inst) {
            return std::unexpected(json_reply(
                422, dx::error_body("INVALID_INSTRUMENT", fmt::format("Unknown instrument {}", order->request.symbol))));
        }
        if (order->instrument_id && *order->instrument_id != inst->con_id) {
            return std::unexpected(json_reply(422, dx::error_body("INVALID_INSTRUMENT",
                                                                  fmt::format("Instrument id {} is not {}", *order->instrument_id,
                                                                              inst->symbol))));
        }
        if (!book.has_account(order->request.account)) {
            return std::unexpected(json_reply(
                422, dx::error_body("INVALID_ACCOUNT", fmt::format("Account {} is not available to this user", order->request.account))));
        }
        return std::move(*order);
    }

    WebReply order_metrics(const Call& call) {
        auto order = checked_order(call);
        if (!order) return order.error();
        const OrderRequest& r = order->request;
        double bp = 0;
        for (const auto& row : book.summary({"BuyingPower"}))
            if (row.account == r.account) bp = std::strtod(row.value.c_str(), nullptr);
        const Quote q = book.quote(r.symbol);
        const double price = r.limit_price.value_or(r.action == "BUY" ? q.ask : q.bid);
        const double effect = -r.quantity * price;
        return json_reply(200, dx::prospective_metrics(bp + effect, effect));
    }

    // Places with the book's next free order id; a TWS client may take an id
    // between our read and our place, so a duplicate is retried.
    std::expected<int, Refusal> place_in_book(OrderRequest r) {
        r.client_id = kWebClientId;
        for (int attempt = 0; attempt < kOrderIdAttempts; ++attempt) {
            r.order_id = book.next_order_id();
            auto refused = book.place(r);
            if (!refused) return r.order_id;
            if (refused->code != 103) return std::unexpected(*refused);
        }
        return std::unexpected(Refusal{103, "Duplicate order id"});
    }

    WebReply place_order(const Call& call) {
        auto order = checked_order(call);
        if (!order) return order.error();
        const OrderRequest& r = order->request;
        auto placed = place_in_book(r);
        if (!placed) {
            log(fmt::format("dx: order refused: {}", placed.error().text));
            return json_reply(422, dx::error_body("ORDER_REJECTED", placed.error().text));
        }
        log(fmt::format("dx: order {}: {} {} {} {}{} {} on {}", *placed, r.action, r.quantity, r.symbol, r.order_type,
                        r.limit_price ? fmt::format(" {}", *r.limit_price) : "", r.tif, r.account));
        return json_reply(200, Json{{"orderId", *placed}, {"orderChainId", *placed}, {"requestId", order->request_id}});
    }

    WebReply cancel_order(const Call& call) {
        const std::string chain = call.request.query_value("orderChainId").value_or("");
        const std::string account = call.request.query_value("accountId").value_or("");
        const auto id = read_integer<int>(chain);
        const auto order = id ? book.order(*id) : std::nullopt;
        if (!order || (!account.empty() && order->account != account))
            return json_reply(404, dx::error_body("ORDER_NOT_FOUND", fmt::format("Order {} not found", chain)));
        if (auto refused = book.cancel(*id)) return json_reply(422, dx::error_body("ORDER_NOT_CANCELLABLE", refused->text));
        return json_reply(200, Json{{"orderChainId", *id}, {"status", "CANCELED"}});
    }

    WebReply close_position(const Call& call) {
        auto body = dx::parse(call.request.body);
        if (!body || !body->is_object() || !body->contains("positionKey") || !(*body)["positionKey"].is_object())
            return json_reply(422, dx::error_body("INVALID_REQUEST", "positionKey is missing"));
        const Json& key = (*body)["positionKey"];
        const std::string account = dx::text_member(key, "accountId").value_or(current_account(call.session).value_or(""));
        const std::string symbol = dx::text_member(key, "symbol").value_or("");
        const std::string code = dx::text_member(key, "positionCode").value_or("");
        std::optional<SimPosition> open;
        for (const auto& p : book.positions()) {
            if (p.account != account || p.quantity == 0) continue;
            if (symbol.empty() ? code == dx::position_code(p) : p.symbol == symbol) open = p;
        }
        if (!open) {
            return json_reply(422, dx::error_body("NO_POSITION", fmt::format("No open position in {} for account {}",
                                                                             symbol.empty() ? code : symbol, account)));
        }
        OrderRequest r;
        r.account = account;
        r.symbol = open->symbol;
        r.action = open->quantity > 0 ? "SELL" : "BUY";
        r.order_type = "MKT";
        r.tif = "DAY";
        r.quantity = std::abs(open->quantity);
        r.order_ref = dx::text_member(*body, "requestId").value_or("");
        auto placed = place_in_book(r);
        if (!placed) return json_reply(422, dx::error_body("ORDER_REJECTED", placed.error().text));
        log(fmt::format("dx: order {} closes {} {} on {}", *placed, open->quantity, open->symbol, account));
        return json_reply(200, Json{{"orderId", *placed}, {"orderChainId", *placed}, {"requestId", r.order_ref}});
    }

    WebReply order_history(const Call& call) {
        const auto from = read_integer<long long>(call.request.query_value("from"));
        const auto to = read_integer<long long>(call.request.query_value("to"));
        if (!from || !to) return bad_request("from and to must be epoch milliseconds");
        sessions.update(call.session, [&](DxSession& s) { s.history_requests.emplace_back(*from, *to); });
        return empty_reply();
    }

    // Applies a subscription body to the session; the stream pushes for what is kept.
    WebReply subscribe(const Call& call, const std::function<bool(const Json&, DxSession&)>& change) {
        auto body = dx::parse(call.request.body);
        if (!body || !body->is_object()) return bad_request("expected a JSON object");
        bool ok = true;
        sessions.update(call.session, [&](DxSession& s) {
            DxSession copy = s;
            ok = change(*body, copy);
            if (ok) s = std::move(copy);
        });
        return ok ? empty_reply() : bad_request("symbol lists must be arrays of symbols");
    }

    static bool add_remove(const Json& body, std::set<std::string>& kept) {
        auto add = text_list(body, "symbolsToAdd"), remove = text_list(body, "symbolsToRemove");
        if (!add || !remove) return false;
        for (const auto& s : *remove) kept.erase(s);
        kept.insert(add->begin(), add->end());
        return true;
    }

    WebReply subscribe_instruments(const Call& call) {
        return subscribe(call, [](const Json& body, DxSession& s) {
            auto symbols = text_list(body, "instruments");
            if (symbols) s.instruments.insert(symbols->begin(), symbols->end());
            return symbols.has_value();
        });
    }

    WebReply subscribe_quotes(const Call& call) {
        return subscribe(call, [](const Json& body, DxSession& s) { return add_remove(body, s.quotes); });
    }

    WebReply subscribe_time_and_sales(const Call& call) {
        return subscribe(call, [](const Json& body, DxSession& s) { return add_remove(body, s.time_and_sales); });
    }

    WebReply subscribe_depth(const Call& call) {
        return subscribe(call, [](const Json& body, DxSession& s) {
            auto add = depth_list(body, "symbolsToAdd"), remove = depth_list(body, "symbolsToRemove");
            if (!add || !remove) return false;
            for (const auto& e : *remove) s.depth.erase(e);
            s.depth.insert(add->begin(), add->end());
            return true;
        });
    }

    WebReply suggest(const Call& call) {
        std::vector<std::string> types;
        for (const auto& [name, value] : call.request.query)
            if (name == "instrumentTypes") types.push_back(value);
        Json suggests = Json::array();
        for (const auto& inst : book.search(call.request.query_value("text").value_or(""))) {
            if (!types.empty() && std::find(types.begin(), types.end(), dx::instrument_type(inst)) == types.end()) continue;
            suggests.push_back(dx::suggestion(inst));
        }
        return json_reply(200, Json{{"root", {{"suggests", suggests}}}});
    }

    WebReply instrument_info(const Call& call) {
        const std::string symbol = call.request.query_value("symbol").value_or("");
        const auto offset_text = call.request.query_value("timezoneOffset");
        const auto offset = offset_text ? read_integer<int>(offset_text) : std::optional<int>(0);
        if (!offset || std::abs(*offset) > 24 * 60) return bad_request("timezoneOffset must be minutes");
        const auto inst = book.instrument(symbol);
        if (!inst) return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("Instrument {} not found", symbol)));
        const bool dividends = call.request.query_value("withExDividends") == "true";
        return json_reply(200, dx::instrument_info(*inst, *offset, dividends));
    }

    WebReply locate_issue(const Call& call) {
        const std::string account = account_for(call);
        const std::string symbol = call.request.query_value("symbol").value_or("");
        const auto quantity = read_integer<long long>(call.request.query_value("quantity"));
        if (!book.has_account(account)) return json_reply(422, dx::locate_error("bad account", ""));
        if (!quantity || *quantity <= 0)
            return json_reply(422, dx::locate_error("bad quantity", "quantity must be a positive whole number"));
        if (!book.instrument(symbol) || *quantity > ShortLocateDesk::kMaxQuantity)
            return json_reply(200, Json{{"status", "FAILED"}, {"message", "no shares available"}});
        const ShortLocate l = locates.issue(account, symbol, *quantity, now_ms());
        log(fmt::format("dx: short locate {}: {} {} on {}", l.id, l.requested_quantity, l.symbol, l.account));
        return json_reply(200, Json{{"status", l.status}, {"locateId", l.id}});
    }

    WebReply locate_answer(const std::expected<ShortLocate, LocateRefusal>& result) {
        if (!result) return json_reply(422, dx::locate_error(result.error().error, result.error().message));
        log(fmt::format("dx: short locate {} {}", result->id, result->status));
        return json_reply(200, Json{{"status", result->status}, {"locateId", result->id}});
    }

    WebReply locate_accept(const Call& call) {
        return locate_answer(locates.accept(account_for(call), call.request.query_value("shortLocateOrderId").value_or(""), now_ms()));
    }

    WebReply locate_decline(const Call& call) {
        return locate_answer(locates.decline(account_for(call), call.request.query_value("locateId").value_or("")));
    }

    WebReply save_settings(const Call& call) {
        auto body = dx::parse(call.request.body);
        const Json* settings = body && body->is_object() && body->contains("settings") ? &(*body)["settings"] : nullptr;
        if (!settings || !settings->is_object()) return bad_request("settings must be an object");
        std::map<std::string, std::string> entries;
        for (const auto& [key, value] : settings->items()) {
            if (!value.is_string()) return bad_request(fmt::format("setting {} must be a text", key));
            entries[key] = value.get<std::string>();
        }
        Json all = Json::object();
        sessions.update(call.session, [&](DxSession& s) {
            for (auto& [k, v] : entries) s.settings[k] = v;
            for (const auto& [k, v] : s.settings) all[k] = v;
        });
        return json_reply(200, Json{{"settings", all}});
    }

    WebReply stream(const Call&) {
        return json_reply(501, dx::error_body("NOT_IMPLEMENTED", "The stream is not served by this platform yet"));
    }

    WebReply control(const WebRequest& request) {
        if (request.path == "/_sim/requests" && request.method == "GET") {
            Json all = Json::array();
            std::lock_guard lock(record_mu);
            for (const auto& r : record) all.push_back(dx::recorded(r));
            return json_reply(200, all);
        }
        if (request.path == "/_sim/requests" && request.method == "DELETE") {
            std::lock_guard lock(record_mu);
            record.clear();
            return json_reply(200, Json::object());
        }
        if (request.path == "/_sim/next" && request.method == "POST") {
            auto body = dx::parse(request.body);
            if (!body) return bad_request("expected a JSON object");
            auto reply = dx::read_canned_reply(*body);
            if (!reply) return bad_request(reply.error());
            std::lock_guard lock(record_mu);
            auto& queue = canned[reply->path];
            queue.push_back(std::move(*reply));
            return json_reply(200, Json{{"queued", queue.size()}});
        }
        return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("No control path {} {}", request.method, request.path)));
    }

    // ---- the HTTP server ----

    void accept_loop() {
        while (!stopping) {
            tcp::socket socket(ioc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (stopping) break;
            if (ec) {
                // Out of descriptors, say: give the connections time to end.
                log(fmt::format("dx: accept failed: {}", ec.message()));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto connection = std::make_unique<Connection>(std::move(socket));
            Connection* c = connection.get();
            std::lock_guard lock(connections_mu);
            std::erase_if(connections, [](std::unique_ptr<Connection>& done) {
                if (!done->finished) return false;
                done->thread.join();
                return true;
            });
            c->thread = std::thread([this, c] { serve(*c); });
            connections.push_back(std::move(connection));
        }
    }

    WebReply answer_safely(const WebRequest& request) {
        try {
            return answer(request);
        } catch (const std::exception& e) {
            log(fmt::format("dx: {} {} failed: {}", request.method, request.target, e.what()));
            return json_reply(500, dx::error_body("INTERNAL_ERROR", "Internal server error"));
        }
    }

    static bool write_reply(tcp::socket& socket, unsigned version, bool keep_alive, WebReply reply) {
        http::response<http::string_body> res;
        res.version(version);
        res.result(static_cast<unsigned>(reply.status));
        if (http::int_to_status(static_cast<unsigned>(reply.status)) == http::status::unknown) res.reason("Status");
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = std::move(reply.body);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        beast::error_code ec;
        http::write(socket, res, ec);
        return !ec && keep_alive;
    }

    void serve(Connection& c) {
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            http::read_header(c.socket, buffer, parser, ec);
            if (!ec && iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
                http::write(c.socket, go, ec);
            }
            if (!ec && !parser.is_done()) http::read(c.socket, buffer, parser, ec);
            if (ec) {
                // Malformed input gets an answer before the connection closes; a hang-up does not.
                const int status = ec == http::error::body_limit     ? 413
                                   : ec == http::error::header_limit ? 431
                                   : ec.category() == http::make_error_code(http::error::bad_target).category() &&
                                           ec != http::error::end_of_stream && ec != http::error::partial_message
                                       ? 400
                                       : 0;
                if (status) write_reply(c.socket, 11, false, json_reply(status, dx::error_body("BAD_REQUEST", ec.message())));
                break;
            }
            const auto& msg = parser.get();
            Fields headers;
            for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            WebRequest request = make_request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers), msg.body());
            if (!write_reply(c.socket, msg.version(), msg.keep_alive(), answer_safely(request))) break;
        }
        std::lock_guard lock(c.mu);
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_both, ignored);
        c.socket.close(ignored);
        c.closed = true;
        c.finished = true;
    }

    std::expected<int, std::string> start() {
        beast::error_code ec;
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(options.port));
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return std::unexpected(fmt::format("socket: {}", ec.message()));
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
        acceptor.bind(endpoint, ec);
        if (ec) return std::unexpected(fmt::format("cannot bind 127.0.0.1:{}: {}", options.port, ec.message()));
        acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(fmt::format("listen: {}", ec.message()));
        const int port = acceptor.local_endpoint().port();
        acceptor_thread = std::thread([this] { accept_loop(); });
        return port;
    }

    void stop() {
        if (stopping.exchange(true)) return;
        // Shutting a listening socket down wakes the blocked accept.
        if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        if (acceptor_thread.joinable()) acceptor_thread.join();
        beast::error_code ignored;
        acceptor.close(ignored);
        std::vector<std::unique_ptr<Connection>> all;
        {
            std::lock_guard lock(connections_mu);
            all.swap(connections);
        }
        for (auto& c : all) {
            std::lock_guard lock(c->mu);
            if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
        }
        for (auto& c : all)
            if (c->thread.joinable()) c->thread.join();
    }

    void tick() {
        for (const auto& l : locates.tick(now_ms(), [this](const std::string& symbol) { return book.quote(symbol).last; }))
            log(fmt::format("dx: short locate {} {}", l.id, l.status));
    }
};

DxPlatform::DxPlatform(SimBook& book, DxPlatformOptions options)
    : impl_(std::make_unique<Impl>(book, std::move(options))) {}

DxPlatform::~DxPlatform() { stop(); }

std::expected<int, std::string> DxPlatform::start() { return impl_->start(); }

void DxPlatform::tick() { impl_->tick(); }

void DxPlatform::stop() { impl_->stop(); }

}  // namespace kestrel::sim
