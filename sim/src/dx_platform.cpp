/*
 * Plays the web side of a simulated broker over HTTP and WebSocket on the loopback address, with a
 * SimBook as the market and order record behind it. An acceptor thread gives each connection its
 * own thread, where serve reads a request, answer passes it through outage, queued answers and
 * faults, and route checks login and token before the handler runs. A request to the stream path
 * turns its connection into a WebSocket that opens with a snapshot. Changes then reach the open
 * streams through push and deliver, under streams_mu, whether they come from requests, book events
 * or ticks. Paths under /_sim/ steer all this and skip the normal route. Call start once, then
 * tick as time passes; stop joins the threads.
 */
#include "dx_platform.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dx_locates.h"
#include "dx_messages.h"
#include "dx_sessions.h"
#include "dx_stream.h"
#include "dx_stream_messages.h"
#include "log.h"
#include "web_http.h"

namespace kestrel::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using dx::Json;

namespace {

// Longest request body, 1048576 bytes. The parser in serve fails beyond it and the client gets
// 413.
constexpr std::size_t kBodyLimit = 1 << 20;
// Smaller JSON answers go out uncompressed, as behind a typical gzip_min_length.
constexpr std::size_t kGzipMinimum = 1024;
// Once the record is this long, the oldest request is dropped for each new one, so a long run does
// not grow without end.
constexpr std::size_t kRecordLimit = 10000;
// Orders from the web platform belong to no TWS API client, so no API
// session reports them as its own.
constexpr int kWebClientId = -1;
// How many fresh order ids place_in_book tries before it gives up with a duplicate id refusal.
constexpr int kOrderIdAttempts = 5;
constexpr std::string_view kJsonType = "application/json;charset=UTF-8";
// What /_sim/streams keeps: the last streams, and per stream the last texts and pongs.
constexpr std::size_t kStreamLogLimit = 100;
// Applies to the texts and to the pongs separately, so one stream's log may hold 1000 of each.
constexpr std::size_t kStreamEntryLimit = 1000;
constexpr std::size_t kPingPayloadLimit = 125;  // a control frame's payload
constexpr std::size_t kCloseReasonLimit = 123;  // what is left of it after the code
// A reply of this status is never written: the connection closes unanswered.
constexpr int kHangUp = 0;
// The book summary rows asked for when an ACCOUNT_METRICS message is built.
const std::vector<std::string> kMetricTags = {"AvailableFunds", "EquityWithLoanValue", "InitMarginReq", "MaintMarginReq",
                                              "NetLiquidation", "TotalCashValue", "BuyingPower", "SettledCash"};

// A fmt format string: the single pair of empty braces takes the CSRF token, and literal braces in
// the script must stay doubled. A lone brace added here breaks the formatting of the page.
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

// Wall-clock time in epoch milliseconds, not a steady clock, so a change of the system time shows
// in it. Use it for stamps sent to clients rather than for measuring waits.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The Date header's format in GMT. gmtime_r fills a local tm because connection threads format
// dates at the same time, which the shared buffer of gmtime would not allow.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", tm);
}

WebReply json_reply(int status, const Json& body) {
    return WebReply{status, {{"Content-Type", std::string(kJsonType)}, {"Cache-Control", "no-cache, no-store"}}, dx::dump(body)};
}

// A success without a body. It carries no Content-Type, so gzip_worthy turns it down and it goes
// out uncompressed.
WebReply empty_reply() { return WebReply{200, {{"Cache-Control", "no-cache, no-store"}}, ""}; }

// Reads a whole text as an integer, or gives nothing. Missing and empty texts, trailing
// characters, a leading space or plus sign and values beyond the type all fail: "12" gives 12,
// "12x" and "+12" give nothing.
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
    // The two kinds of empty differ for callers: an empty list means there is nothing to add or
    // remove, while no value means the member has the wrong shape and the request is refused. One
    // entry that is not a string spoils the whole list.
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
    // The result pairs are symbol first, filter second, the same order as the entries of a
    // session's depth set. {"symbol":"AAPL"} and the bare text "AAPL" both give the pair AAPL,
    // ORDER. An entry without a symbol text fails the whole list.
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

// Decides by the first Content-Type header. HTML is compressed at any size, other types from 1024
// bytes up, and a reply that names no type is left alone.
bool gzip_worthy(const WebReply& reply) {
    for (const auto& [name, value] : reply.headers) {
        if (!iequals(name, "Content-Type")) continue;
        return value.starts_with("text/html") || reply.body.size() >= kGzipMinimum;
    }
    return false;
}

// Each connection has its own io_context, which only a stream runs: the
// stream's reads and writes then all happen on the connection's thread.
struct Connection {
    // Must stay declared before socket, which is built from it and has to be destroyed first.
    net::io_context ioc;
    tcp::socket socket{ioc};
    // Joined by the accept loop once finished is set, or else by stop().
    std::thread thread;
    std::mutex mu;  // guards closed and streaming against stop()'s shutdown
    bool closed = false;
    bool streaming = false;  // then stop() asks the stream to end instead
    bool idle = false;       // waiting for a request
    // Counts up from 1 in order of acceptance and is copied into each recorded request, so a test
    // can see which requests shared a connection.
    int id = 0;
    // Set as the last step of serve. The accept loop reads it without taking mu, then joins the
    // thread before it destroys the connection.
    std::atomic<bool> finished{false};
};

// The error word and message of a refused request.
struct Refused {
    std::string error;
    std::string message;
};

// What /_sim/stream sets for every stream.
struct StreamSettings {
    // Checked in push and in publish_market_events. Pings and closes do not pass through these and
    // still go out.
    bool quiet = false;  // nothing but the snapshot
    // Milliseconds between regular pings to the open streams; 0 turns them off, while /_sim/ping
    // still works.
    int ping_ms = 0;
    // An account switch then closes the session's streams instead of sending them the new
    // account's state.
    bool close_on_switch = false;
    // The stream confirms an account switch this long after the switch's
    // answer, as a busy platform's stream lags its web calls.
    int switch_confirm_ms = 0;
    // When set, the messages of a group share one text; otherwise each message travels in a framed
    // text of its own.
    bool pack = true;
    // A session's later streams start without the short-locate lists, as
    // the platform's do now and then.
    bool locates_on_first_stream_only = false;
};

// One stream as /_sim/streams reports it.
struct StreamLog {
    // The key of the stream in open_streams while it is open, and the name it has in the log.
    int id = 0;
    int session = 0;
    std::string user;
    std::string tracking_id;
    // Turned off by close_stream. The entry itself stays in stream_logs, so a test can still read
    // what a closed stream received.
    bool open = true;
    std::vector<std::string> received;
    std::vector<std::string> pongs;
};

// Appends an item and, at the limit, first drops the oldest one, so the list keeps the latest
// items in order. The limit must be above zero, because the erase needs an element to remove.
template <class T>
void keep_last(std::vector<T>& list, T item, std::size_t limit) {
    if (list.size() >= limit) list.erase(list.begin());
    list.push_back(std::move(item));
}

}  // namespace

// State and work behind DxPlatform, shared by the acceptor, the pinger, the connection threads and
// the callers of tick. Lock order matters: the gate's mutex comes before streams_mu, and users_mu
// and effects_mu are taken inside streams_mu while messages are built. Code that holds users_mu or
// effects_mu must therefore release it before it pushes, and connections_mu comes before a
// connection's own mu.
struct DxPlatform::Impl {
    Impl(SimBook& b, DxPlatformOptions o) : book(b), options(std::move(o)) {
        stream_settings.ping_ms = options.ping_ms;
        gate->impl = this;
        // The book outlives us: its listener must find out when we are gone.
        book.add_listener([gate = gate](const std::vector<OrderEvent>& events) {
            std::lock_guard lock(gate->mu);
            if (gate->impl) gate->impl->on_order_events(events);
        });
    }

    // What a handler gets to see of one request. It refers to the request without owning it, so it
    // must not be kept after the handler returns.
    struct Call {
        const WebRequest& request;
        bool upgrade = false;                         // a WebSocket upgrade was asked for
        std::optional<int>* stream_session = nullptr;  // set by the stream path to upgrade
        int session = 0;  // set for every path that needs a logged-in session
    };
    using Handler = WebReply (Impl::*)(const Call&);
    // A row of the routing table, matched on the exact method and path. A known path with another
    // method finds no row and ends in 404.
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };
    using ControlHandler = WebReply (Impl::*)(const WebRequest&);
    struct ControlRoute {
        std::string_view method;
        std::string_view path;
        ControlHandler handler;
    };
    // An open stream's entry, guarded by streams_mu. The pointer leads to a local variable of
    // serve_stream, so the entry has to leave the map before that function returns.
    struct OpenStream {
        DxStream* stream = nullptr;
        int session = 0;
        std::shared_ptr<StreamLog> log;
        // Numbers the regular pings of this stream, whose payloads run p1, p2 and so on. Pings
        // sent through /_sim/ping do not count.
        long long pings = 0;
        StreamFault fault;
        bool muted = false;  // silent or dropped: nothing more goes out
    };
    // Stands between the platform and callbacks that may outlive it: the book's listener and the
    // delayed switch threads. They hold mu while they use impl, so once stop() has taken mu and
    // cleared the pointer, no such callback is running and later ones find nothing to call.
    struct ListenerGate {
        std::mutex mu;
        Impl* impl = nullptr;
    };

    SimBook& book;
    DxPlatformOptions options;
    // These stand in when the options share no fault or outage state. The references below bind to
    // one or the other during construction, so options and the own_ members must stay declared
    // before them.
    StreamFaults own_stream_faults;
    OrderFaults own_order_faults;
    Outage own_outage;
    StreamFaults& stream_faults = options.stream_faults ? *options.stream_faults : own_stream_faults;
    OrderFaults& order_faults = options.order_faults ? *options.order_faults : own_order_faults;
    Outage& outage = options.outage ? *options.outage : own_outage;
    // Faults of this side alone, set through /_sim/fault.
    std::atomic<int> stall_precheck_ms{0};  // each buying-power pre-check answer waits this long
    std::atomic<int> lose_order_answers{0};  // the next this many orders take effect, their answer never comes
    DxSessionStore sessions;
    ShortLocateDesk locates;

    std::mutex record_mu;  // guards record and canned
    std::vector<WebRequest> record;
    // Queued answers by path, first in, first out. The key leaves out the method and the query, so
    // any method on the path takes the next one.
    std::map<std::string, std::deque<dx::CannedReply>> canned;

    // Held while a stream's texts are made and queued, so a snapshot goes out
    // before any push, and pushes in the order their changes happened.
    std::mutex streams_mu;
    StreamSettings stream_settings;
    // Keyed by the id in the stream's log. Being ordered, it serves older streams first in each
    // push.
    std::map<int, OpenStream> open_streams;
    std::map<int, std::uint64_t> load_turns;  // stream id: where publish_market_events goes on
    // Oldest first, at most 100 entries. Logs are shared with open_streams, so a log dropped from
    // here stays valid for a stream that is still open.
    std::deque<std::shared_ptr<StreamLog>> stream_logs;
    // Starts at 1 because open_stream returns 0 for a refused stream.
    int next_stream = 1;
    std::atomic<long long> ticks{0};
    std::condition_variable ping_cv;  // on streams_mu
    long long ping_generation = 0;    // changes wake the pinger
    std::thread pinger;

    // Settings and default routes are the user's, not a session's: they
    // outlive sessions for as long as the process runs.
    std::mutex users_mu;
    // User name, then setting name, then value. GET /_sim/settings lists it as it is.
    std::map<std::string, std::map<std::string, std::string>> settings_by_user;
    // Account, then instrument type, then route. One account starts with a default for stocks;
    // /_sim/routes changes the rest.
    std::map<std::string, std::map<std::string, std::string>> routes_by_account{{"DU222222", {{"STOCK", "ARCA"}}}};

    std::mutex effects_mu;
    std::map<int, std::string> position_effects;  // by order id; OPENING when missing

    std::shared_ptr<ListenerGate> gate = std::make_shared<ListenerGate>();

    // Never run: the acceptor makes blocking calls only, and needs a context just to exist.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread acceptor_thread;
    std::atomic<bool> stopping{false};
    std::mutex connections_mu;
    // Held by pointer because each thread keeps the address of its Connection, which must not move
    // when the vector grows.
    std::vector<std::unique_ptr<Connection>> connections;
    int accepted = 0;  // the accept loop's alone

    // ---- the platform ----

    // The answer to one request; for an upgrade to the stream it sets
    // stream_session instead, and the reply is not sent.
    WebReply answer(const WebRequest& request, bool upgrade, std::optional<int>& stream_session) {
        // Control paths leave before the outage check, the record and the faults. They thus keep
        // working while the platform is down, which is how a test brings it back, and they do not
        // show up among the recorded requests.
        if (request.path.starts_with("/_sim/")) return control(request);
        // Read before the state, so an outage that begins after this shows as a change.
        const long long downs = outage.dxtrade_downs();
        // No answer, not even a stalled one, crosses a line that was down while it was on its way.
        const auto cut_off = [&](std::string_view what) -> std::optional<WebReply> {
            // Comparing the count as well as the state catches an outage that began and ended
            // while the request was handled: with a count of 3 at the start and 4 now, the answer
            // is lost although the line is up again.
            if (!outage.dxtrade_down() && outage.dxtrade_downs() == downs) return std::nullopt;
            log(fmt::format("dx: {} {}: {} (outage)", request.method, request.target, what));
            // Without this, serve would see a session here and go on to the WebSocket handshake
            // instead of hanging up.
            stream_session.reset();
            return WebReply{kHangUp, {}, {}};
        };
        // A request that arrives during an outage stops here, before it is recorded, before it can
        // use up a queued answer and before it can change anything.
        if (auto gone = cut_off("no answer")) return *gone;
        std::optional<dx::CannedReply> reply;
        {
            std::lock_guard lock(record_mu);
            if (record.size() >= kRecordLimit) record.erase(record.begin());
            record.push_back(request);
            // A queued answer replaces the real one entirely: the request is recorded, but no
            // handler runs, so neither the session nor the book changes. It also skips finish, so
            // the client gets just the headers that were queued, with no Date added.
            if (auto it = canned.find(request.path); it != canned.end() && !it->second.empty()) {
                reply = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        if (reply) {
            log(fmt::format("dx: {} {} -> {} (queued answer)", request.method, request.target, reply->status));
            return canned_reply(std::move(*reply));
        }
        // An order fault may sleep before it answers, so the outage is checked again afterwards. A
        // failed order call does not reach route and leaves the book as it was.
        if (auto failed = order_fault(request)) {
            if (auto gone = cut_off("answer lost")) return *gone;
            return finish(request, std::move(*failed));
        }
        // The handler takes effect before the two checks below. An order whose answer is then lost
        // still stands in the book, which is the case a client has to sort out after a dropped
        // connection.
        WebReply out = route(Call{request, upgrade, &stream_session});
        log(fmt::format("dx: {} {} -> {}", request.method, request.target, stream_session ? 101 : out.status));
        if (auto gone = cut_off("answer lost")) return *gone;
        // The path is tested first, so that other requests do not use up one of the lost answers
        // that were asked for.
        if (is_order_call(request) && take_lost_answer()) {
            log(fmt::format("dx: {} {}: answer lost (fault)", request.method, request.target));
            return WebReply{kHangUp, {}, {}};
        }
        return finish(request, std::move(out));
    }

    static WebReply canned_reply(dx::CannedReply c) {
        WebReply out{c.status, std::move(c.headers), std::move(c.body)};
        // Here gzip is asked for by the queued answer itself, whatever the client says it accepts.
        // A Content-Encoding it already names is kept, which lets a test send a header that does
        // not match the body.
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

    // Picks the handler in a fixed order of checks: login first, then the route, then the CSRF
    // token. An unknown path under /api/ therefore answers 401 without a session and 404 with one.
    // Call is taken by value because the session is filled in here.
    WebReply route(Call call) {
        const WebRequest& request = call.request;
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
        // Login sits under /api/ but comes before there is a logged-in session, so it is left out
        // of both the session check and the token check.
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
        // Requests that may change state must carry the session's current token, which start_page
        // writes into the page. Each page load of a session replaces that token, so one from an
        // earlier page stops working with a 403.
        if (api && request.method != "GET") {
            const auto session = sessions.get(call.session);
            if (!session || request.header("X-CSRF-Token") != session->csrf)
                return json_reply(403, dx::error_body("FORBIDDEN", "Invalid CSRF token"));
        }
        return (this->*found->handler)(call);
    }

    // The session behind the request's cookies, when it has logged in.
    std::optional<int> logged_in_session(const WebRequest& request) {
        // Two steps because a session exists from the first page load on, before anyone has logged
        // in. The id alone proves nothing about a login.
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
        // An empty accountId counts as missing and falls back to the session's account. The result
        // may be empty or unknown to the book; locate_issue checks it, and accept and decline pass
        // it on to the desk.
        auto named = call.request.query_value("accountId");
        if (named && !named->empty()) return *named;
        return current_account(call.session).value_or("");
    }

    WebReply start_page(const Call& call) {
        const std::string csrf = random_hex(16);
        WebReply reply{200, {{"Content-Type", "text/html;charset=UTF-8"}, {"Cache-Control", "no-cache, no-store"}},
                       fmt::format(kStartPage, csrf)};
        // A live session keeps its id and just gets the new token. If it is gone by the time
        // update runs, update fails and the code goes on to create a session, so the page's token
        // always belongs to a session that was there.
        auto id = sessions.find(call.request);
        if (id && sessions.update(*id, [&](DxSession& s) { s.csrf = csrf; })) return reply;
        // A page load without a live session starts one.
        DxSession fresh = sessions.create();
        sessions.update(fresh.id, [&](DxSession& s) { s.csrf = csrf; });
        for (auto& c : DxSessionStore::set_cookies(fresh, true)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    // Every failed login gets the same answer with status 200, whether the session, the user or
    // the password was wrong. The client has to read the body to tell failure from success.
    // Logging in also needs the cookies of an earlier page load.
    WebReply login(const Call& call) {
        auto id = sessions.find(call.request);
        auto body = dx::parse(call.request.body);
        const auto user = body ? dx::text_member(*body, "username") : std::nullopt;
        const auto password = body ? dx::text_member(*body, "password") : std::nullopt;
        if (!id || user != options.user || password != options.password) return json_reply(200, dx::login_failure());
        // Filled inside the update, after the rotation, so the cookies and the body below describe
        // exactly the state that was stored.
        DxSession after;
        const auto accounts = book.accounts();
        const bool alive = sessions.update(*id, [&](DxSession& s) {
            s.logged_in = true;
            s.user = *user;
            // A session that already has an account keeps it through another login; a new one
            // starts with the book's first account, or none when the book has none.
            if (!s.account && !accounts.empty()) s.account = accounts.front();
            // A new session id at login, so one seen before it is worth nothing.
            DxSessionStore::rotate(s, true);
            after = s;
        });
        // The session can disappear between the lookup above and the update. Then nothing was
        // stored, so the login must not be reported as done.
        if (!alive) return json_reply(200, dx::login_failure());
        WebReply reply = json_reply(200, dx::login_success(after.user, after.account));
        for (auto& c : DxSessionStore::set_cookies(after, true)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    // Moves the session to another account, rotates its session data and tells its streams, at
    // once or after a delay. An unknown or missing account is refused with 403 before anything
    // changes. The new cookies travel with the answer.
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
        // The stream confirms the switch late when told so at start or since at /_sim/stream.
        int late_ms = options.switch_delay_ms;
        {
            std::lock_guard lock(streams_mu);
            // The control setting wins over the start option only when it is above zero, so
            // setting it back to 0 returns to the option's delay.
            if (stream_settings.switch_confirm_ms > 0) late_ms = stream_settings.switch_confirm_ms;
        }
        if (late_ms > 0) {
            // After the answer has gone, which itself waits for the latency.
            const auto delay = std::chrono::milliseconds(late_ms + options.latency_ms);
            // The thread is detached and may wake after the platform has gone, so it holds the
            // gate rather than this and asks it for impl. With a delay of 300 and a latency of 200
            // it sleeps 500 ms from here.
            std::thread([gate = gate, delay, session = call.session, account] {
                std::this_thread::sleep_for(delay);
                std::lock_guard lock(gate->mu);
                if (gate->impl) gate->impl->announce_switch(session, account);
            }).detach();
        } else {
            // Without a delay the streams are told before this request's answer is even written,
            // so a client must be ready for the stream to be first.
            announce_switch(call.session, account);
        }
        WebReply reply = json_reply(200, Json{{"accountId", account}, {"status", "OK"}});
        for (auto& c : DxSessionStore::set_cookies(after, false)) reply.headers.emplace_back("Set-Cookie", std::move(c));
        return reply;
    }

    // Reads an order payload and checks it against the instruments and accounts.
    std::expected<dx::WebOrder, Refused> checked_order(const Call& call) {
        // The first failing check decides the error word: JSON, then the order's members, then the
        // instrument, its id, and last the account. Nothing is stored here, so the buying-power
        // check and the placement share it.
        auto body = dx::parse(call.request.body);
        if (!body) return std::unexpected(Refused{"INVALID_ORDER", "The order is not JSON"});
        auto order = dx::read_order(*body, current_account(call.session));
        if (!order) return std::unexpected(Refused{"INVALID_ORDER", order.error()});
        const auto inst = book.instrument(order->request.symbol);
        if (!inst) return std::unexpected(Refused{"INVALID_INSTRUMENT", fmt::format("Unknown instrument {}", order->request.symbol)});
        // The id is optional in the payload, but when present it has to be the con_id of the named
        // symbol. This catches a client that mixes up two instruments.
        if (order->instrument_id && *order->instrument_id != inst->con_id) {
            return std::unexpected(
                Refused{"INVALID_INSTRUMENT", fmt::format("Instrument id {} is not {}", *order->instrument_id, inst->symbol)});
        }
        if (!book.has_account(order->request.account)) {
            return std::unexpected(
                Refused{"INVALID_ACCOUNT", fmt::format("Account {} is not available to this user", order->request.account)});
        }
        return std::move(*order);
    }

    // Answers what an order would do to buying power without placing it. Refusals come back as 422
    // but, unlike those of place_order, are not told on the stream.
    WebReply order_metrics(const Call& call) {
        auto order = checked_order(call);
        if (!order) return json_reply(422, dx::error_body(order.error().error, order.error().message));
        const OrderRequest& r = order->request;
        double bp = 0;
        // Rows come for each account the book reports, with values as text. If none matches, the
        // buying power stays 0.
        for (const auto& row : book.summary({"BuyingPower"}))
            if (row.account == r.account) bp = std::strtod(row.value.c_str(), nullptr);
        const Quote q = book.quote(r.symbol);
        // A stop is costed at its limit, else at its stop.
        const double price = r.limit_price.value_or(r.stop_price.value_or(r.action == "BUY" ? q.ask : q.bid));
        // Taken off for buys and sells alike. For 100 shares at a limit of 150 the effect is
        // -15000, so a buying power of 100000 would become 85000.
        const double effect = -r.quantity * price;
        return json_reply(200, dx::prospective_metrics(bp + effect, effect));
    }

    // Places with the book's next free order id; a TWS client may take an id
    // between our read and our place, so a duplicate is retried.
    // The leg's position effect is noted before the book hears of the order,
    // whose listener pushes it at once.
    std::expected<int, Refusal> place_in_book(OrderRequest r, const std::string& position_effect) {
        // Marks the order as the web side's in the book. The request is taken by value because the
        // id changes with each attempt.
        r.client_id = kWebClientId;
        for (int attempt = 0; attempt < kOrderIdAttempts; ++attempt) {
            r.order_id = book.next_order_id();
            {
                std::lock_guard lock(effects_mu);
                position_effects[r.order_id] = position_effect;
            }
            auto refused = book.place(r);
            if (!refused) return r.order_id;
            {
                // A refused id may belong to a TWS order. Were the entry left behind,
                // position_effect would report this order's effect for that one.
                std::lock_guard lock(effects_mu);
                position_effects.erase(r.order_id);
            }
            // 103 is the TWS code for a duplicate order id and the one refusal that a new id can
            // cure. All others go back to the caller at once.
            if (refused->code != 103) return std::unexpected(*refused);
        }
        return std::unexpected(Refusal{103, "Duplicate order id"});
    }

    // Orders placed through the TWS side have no entry here, so the web client sees them as
    // OPENING.
    std::string position_effect(int order_id) {
        std::lock_guard lock(effects_mu);
        auto it = position_effects.find(order_id);
        return it == position_effects.end() ? "OPENING" : it->second;
    }

    // A refused order is answered with 422 and, as the platform does, told on
    // the session's stream as a trade-log message.
    WebReply reject_order(const Call& call, const Refused& refused) {
        log(fmt::format("dx: order refused: {}", refused.message));
        // The order may have failed before it could be read, so symbol and request id are picked
        // from the raw body as far as they are there. What is missing stays empty, and the refusal
        // is reported all the same. Only the first leg is looked at.
        std::string symbol, key;
        if (auto body = dx::parse(call.request.body); body && body->is_object()) {
            key = dx::text_member(*body, "requestId").value_or("");
            if (auto legs = body->find("legs"); legs != body->end() && legs->is_array() && !legs->empty())
                symbol = dx::text_member(legs->front(), "symbol").value_or("");
        }
        const auto message = dx::order_rejected_body(symbol, refused.message, key, now_ms());
        // Goes by session id, not by account: other sessions on the same account do not hear of
        // the refusal.
        push([&](const DxSession& s) -> std::vector<Json> {
            if (s.id != call.session) return {};
            return {dx::envelope("MESSAGE", s.account, message)};
        });
        return json_reply(422, dx::error_body(refused.error, refused.message));
    }

    WebReply place_order(const Call& call) {
        auto order = checked_order(call);
        if (!order) return reject_order(call, order.error());
        const OrderRequest& r = order->request;
        auto placed = place_in_book(r, order->position_effect);
        // The book's reason, whatever its code, becomes one error word with the book's own text as
        // the message.
        if (!placed) return reject_order(call, Refused{"ORDER_REJECTED", placed.error().text});
        log(fmt::format("dx: order {}: {} {} {} {}{}{} {} on {}", *placed, r.action, r.quantity, r.symbol, r.order_type,
                        r.limit_price ? fmt::format(" {}", *r.limit_price) : "",
                        r.stop_price ? fmt::format(" stop {}", *r.stop_price) : "", r.tif, r.account));
        // The chain id is the order id itself, and it is what cancel_order later expects as
        // orderChainId.
        return json_reply(200, Json{{"orderId", *placed}, {"orderChainId", *placed}, {"requestId", order->request_id}});
    }

    // Finds the order by chain id. A chain id that is missing or not a number, an unknown order
    // and an order on another account than the one named all give the same 404. When no account is
    // named, that check is skipped. An order the book will not cancel gives 422.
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

    // Closes a whole position with a market order in the opposite direction. The position key may
    // name the symbol or only the position code; a symbol, when given, decides alone and the code
    // is not compared.
    WebReply close_position(const Call& call) {
        auto body = dx::parse(call.request.body);
        if (!body || !body->is_object() || !body->contains("positionKey") || !(*body)["positionKey"].is_object())
            return json_reply(422, dx::error_body("INVALID_REQUEST", "positionKey is missing"));
        const Json& key = (*body)["positionKey"];
        const std::string account = dx::text_member(key, "accountId").value_or(current_account(call.session).value_or(""));
        const std::string symbol = dx::text_member(key, "symbol").value_or("");
        const std::string code = dx::text_member(key, "positionCode").value_or("");
        std::optional<SimPosition> open;
        // Flat positions are passed over, so a key that names one ends in NO_POSITION rather than
        // in an order for nothing.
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
        // The sign of the quantity tells long from short: a position of -50 is closed by buying
        // 50, one of 50 by selling 50. The order itself carries the amount without its sign.
        r.action = open->quantity > 0 ? "SELL" : "BUY";
        r.order_type = "MKT";
        r.tif = "DAY";
        r.quantity = std::abs(open->quantity);
        r.order_ref = dx::text_member(*body, "requestId").value_or("");
        auto placed = place_in_book(r, "CLOSING");
        if (!placed) return json_reply(422, dx::error_body("ORDER_REJECTED", placed.error().text));
        log(fmt::format("dx: order {} closes {} {} on {}", *placed, open->quantity, open->symbol, account));
        return json_reply(200, Json{{"orderId", *placed}, {"orderChainId", *placed}, {"requestId", r.order_ref}});
    }

    // Sends no orders back. The requested range is just noted in the session, and the answer is an
    // empty success. Both ends must be whole numbers, but their order is not checked.
    WebReply order_history(const Call& call) {
        const auto from = read_integer<long long>(call.request.query_value("from"));
        const auto to = read_integer<long long>(call.request.query_value("to"));
        if (!from || !to) return bad_request("from and to must be epoch milliseconds");
        sessions.update(call.session, [&](DxSession& s) { s.history_requests.emplace_back(*from, *to); });
        return empty_reply();
    }

    // Applies a subscription body to the session; its streams get at once
    // what `first` makes of the session, then the ticks' pushes.
    WebReply subscribe(const Call& call, const std::function<bool(const Json&, DxSession&)>& change,
                       const std::function<std::vector<Json>(const DxSession&)>& first) {
        auto body = dx::parse(call.request.body);
        if (!body || !body->is_object()) return bad_request("expected a JSON object");
        bool ok = true;
        // The change works on a copy that replaces the session's state only if the whole body was
        // good. A valid list of additions beside a broken list of removals thus leaves the
        // subscriptions as they were.
        sessions.update(call.session, [&](DxSession& s) {
            DxSession copy = s;
            ok = change(*body, copy);
            if (ok) s = std::move(copy);
        });
        if (!ok) return bad_request("symbol lists must be arrays of symbols");
        // Runs after the update, so first sees the new subscriptions. The pushed data comes before
        // the HTTP answer is written, and nothing is pushed while the streams are set quiet.
        push([&](const DxSession& s) { return s.id == call.session ? first(s) : std::vector<Json>{}; });
        return empty_reply();
    }

    // Reads both lists before it touches the set, so a bad one changes nothing. Removals go first:
    // a symbol named in both lists ends up subscribed.
    static bool add_remove(const Json& body, std::set<std::string>& kept) {
        auto add = text_list(body, "symbolsToAdd"), remove = text_list(body, "symbolsToRemove");
        if (!add || !remove) return false;
        for (const auto& s : *remove) kept.erase(s);
        kept.insert(add->begin(), add->end());
        return true;
    }

    // This subscription only grows, as the body has no list of removals. The push lists every
    // instrument the session has asked for so far, not just the new ones, and leaves out symbols
    // the book does not know.
    WebReply subscribe_instruments(const Call& call) {
        return subscribe(
            call,
            [](const Json& body, DxSession& s) {
                auto symbols = text_list(body, "instruments");
                if (symbols) s.instruments.insert(symbols->begin(), symbols->end());
                return symbols.has_value();
            },
            [this](const DxSession& s) {
                std::vector<Instrument> known;
                for (const auto& symbol : s.instruments)
                    if (auto i = book.instrument(symbol)) known.push_back(*i);
                // With no known instrument there is no message at all, rather than one with an
                // empty list.
                if (known.empty()) return std::vector<Json>{};
                return std::vector<Json>{dx::envelope("INSTRUMENTS", s.account, dx::instruments_body(known))};
            });
    }

    // The streams get the current quote of every subscribed symbol, old and new, as soon as the
    // change is stored.
    WebReply subscribe_quotes(const Call& call) {
        return subscribe(
            call, [](const Json& body, DxSession& s) { return add_remove(body, s.quotes); },
            [this](const DxSession& s) { return market_data(s, true, false, false); });
    }

    WebReply subscribe_time_and_sales(const Call& call) {
        // Prints come with the ticks.
        return subscribe(
            call, [](const Json& body, DxSession& s) { return add_remove(body, s.time_and_sales); },
            [](const DxSession&) { return std::vector<Json>{}; });
    }

    WebReply subscribe_depth(const Call& call) {
        return subscribe(
            call,
            [](const Json& body, DxSession& s) {
                auto add = depth_list(body, "symbolsToAdd"), remove = depth_list(body, "symbolsToRemove");
                if (!add || !remove) return false;
                // Entries are pairs, so a removal must name the same filter as the addition did.
                // Removing AAPL with another filter leaves the AAPL, ORDER entry in place.
                for (const auto& e : *remove) s.depth.erase(e);
                s.depth.insert(add->begin(), add->end());
                return true;
            },
            [this](const DxSession& s) { return market_data(s, false, true, false); });
    }

    // Searches the book by text. The instrumentTypes parameter may appear several times, and an
    // instrument passes if its type is one of them; without the parameter all types pass.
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
        // A missing offset means 0, while one that is present but unreadable gives nothing and is
        // refused below, as is one of more than 1440 minutes either way.
        const auto offset = offset_text ? read_integer<int>(offset_text) : std::optional<int>(0);
        if (!offset || std::abs(*offset) > 24 * 60) return bad_request("timezoneOffset must be minutes");
        const auto inst = book.instrument(symbol);
        if (!inst) return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("Instrument {} not found", symbol)));
        const bool dividends = call.request.query_value("withExDividends") == "true";
        return json_reply(200, dx::instrument_info(*inst, *offset, dividends));
    }

    // Asks the desk for shares to borrow. An unknown account or a quantity that is not a positive
    // whole number is a bad request with 422, whereas a request that cannot be met gets a 200 with
    // status FAILED.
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
        // Tells every stream whose session is on that account, so it may hear of the locate before
        // the caller has its answer.
        push_locates({l});
        return json_reply(200, Json{{"status", l.status}, {"locateId", l.id}});
    }

    // The common end of accept and decline: a refusal becomes 422, a success is pushed to the
    // account's streams and then answered with the locate's new status.
    WebReply locate_answer(const std::expected<ShortLocate, LocateRefusal>& result) {
        if (!result) return json_reply(422, dx::locate_error(result.error().error, result.error().message));
        log(fmt::format("dx: short locate {} {}", result->id, result->status));
        push_locates({*result});
        return json_reply(200, Json{{"status", result->status}, {"locateId", result->id}});
    }

    // The two calls name the locate differently: accept reads shortLocateOrderId, decline reads
    // locateId. A missing id is passed on as an empty text for the desk to judge.
    WebReply locate_accept(const Call& call) {
        return locate_answer(locates.accept(account_for(call), call.request.query_value("shortLocateOrderId").value_or(""), now_ms()));
    }

    WebReply locate_decline(const Call& call) {
        return locate_answer(locates.decline(account_for(call), call.request.query_value("locateId").value_or("")));
    }

    // The settings object of a body, or nothing when it is not one of texts.
    static std::optional<std::map<std::string, std::string>> settings_of(const Json& body) {
        auto it = body.is_object() ? body.find("settings") : body.end();
        if (it == body.end() || !it->is_object()) return std::nullopt;
        std::map<std::string, std::string> entries;
        for (const auto& [key, value] : it->items()) {
            // One value that is not a text rejects the whole object, so settings are not stored in
            // part.
            if (!value.is_string()) return std::nullopt;
            entries[key] = value.get<std::string>();
        }
        return entries;
    }

    // Merges entries into the user's settings (replaces them all when asked)
    // and tells the user's streams; returns the settings now.
    std::map<std::string, std::string> store_settings(const std::string& user, const std::map<std::string, std::string>& entries,
                                                      bool replace) {
        // A copy taken under the lock, so that the push below runs without users_mu. A snapshot
        // takes users_mu while it holds streams_mu; pushing with users_mu held would take the two
        // in the opposite order and could deadlock.
        std::map<std::string, std::string> now;
        {
            std::lock_guard lock(users_mu);
            auto& kept = settings_by_user[user];
            if (replace) kept.clear();
            for (const auto& [k, v] : entries) kept[k] = v;
            now = kept;
        }
        // Reaches every stream of the user, across sessions and accounts, including the one that
        // sent the change.
        push([&](const DxSession& s) -> std::vector<Json> {
            if (s.user != user) return {};
            return {dx::envelope("USER_SETTINGS", s.account, dx::settings_body(now))};
        });
        return now;
    }

    WebReply save_settings(const Call& call) {
        auto body = dx::parse(call.request.body);
        auto entries = body ? settings_of(*body) : std::nullopt;
        if (!entries) return bad_request("settings must be an object of texts");
        const auto session = sessions.get(call.session);
        // The session may have gone since route looked it up, and its user name is needed to know
        // whose settings to change.
        if (!session) return json_reply(401, dx::error_body("UNAUTHORIZED", "Session expired or not logged in"));
        return json_reply(200, dx::settings_body(store_settings(session->user, *entries, false)));
    }

    // Accepts the upgrade by handing the session id back through the call. The 101 reply is only a
    // marker and is not written: serve sees the session and does the WebSocket handshake itself.
    WebReply stream(const Call& call) {
        // Atmosphere's other transports are not offered.
        if (!call.upgrade) return bad_request("The stream is served over WebSocket only");
        *call.stream_session = call.session;
        return WebReply{101, {}, ""};
    }

    // ---- the stream ----

    std::vector<Json> account_state(const std::string& user, const std::string& account) {
        // Builds three messages in a fixed order: metrics, positions, orders. on_order_events
        // picks them by index, so the order here must not change without it. The lists are
        // filtered by account from everything the book holds.
        std::vector<SimPosition> positions;
        for (auto& p : book.positions())
            if (p.account == account) positions.push_back(std::move(p));
        std::vector<SimOrder> orders;
        for (auto& o : book.orders())
            if (o.account == account) orders.push_back(std::move(o));
        const long long now = now_ms();
        Json position_list = Json::array();
        for (const auto& p : positions) position_list.push_back(dx::position(p, user, now));
        // A whole list each time: the web client replaces what it had.
        Json order_list = Json::array();
        for (const auto& o : orders) order_list.push_back(dx::order(o, book.instrument(o.symbol), position_effect(o.order_id)));
        return {dx::envelope("ACCOUNT_METRICS", account, dx::account_metrics_body(account, book.summary(kMetricTags), book.pnl(account))),
                dx::envelope("POSITIONS", account, position_list), dx::envelope("ORDERS", account, order_list)};
    }

    std::vector<Json> locate_orders(const std::string& account) {
        // The result is exactly one message, with an empty list if the account has no locates.
        // snapshot relies on that when it takes the front.
        Json list = Json::array();
        for (const auto& l : locates.all()) {
            // Declined requests are done with, and their state has no word the web client reads.
            if (l.account == account && l.status != "DECLINED") list.push_back(dx::locate_order(l));
        }
        return {dx::envelope("SHORT_LOCATE_ORDER", account, list)};
    }

    // Packed two or three to a text, as the platform sends its first messages.
    std::vector<std::vector<Json>> snapshot(const DxSession& s, bool with_locates) {
        // Builds the groups of messages a new stream starts with; texts_of later turns each group
        // into one text or several. Without an account, the account's state and its locate list
        // are left out and the other messages still go.
        const auto& account = s.account;
        const auto accounts = book.accounts();
        std::map<std::string, std::string> settings;
        std::map<std::string, std::map<std::string, std::string>> routes;
        {
            // Taken while open_stream holds streams_mu. Both maps are copied so the lock is short,
            // and looking up the user here creates an empty entry if there was none.
            std::lock_guard lock(users_mu);
            settings = settings_by_user[s.user];
            routes = routes_by_account;
        }
        std::vector<std::vector<Json>> groups;
        groups.push_back({dx::envelope("INSTRUMENTS", account, dx::instruments_body(book.instruments())),
                          dx::envelope("ACCOUNTS", account, dx::accounts_body(accounts, account))});
        if (account) groups.push_back(account_state(s.user, *account));
        groups.push_back({dx::envelope("USER_SETTINGS", account, dx::settings_body(settings)),
                          dx::envelope("VADO_DEFAULT_BROKERAGE_ROUTING", account, dx::default_routes_body(accounts, routes))});
        if (!with_locates) return groups;
        groups.push_back({dx::envelope("SHORT_LOCATE_DESTINATIONS", account, dx::locate_destinations_body())});
        if (account) groups.back().push_back(locate_orders(*account).front());
        return groups;
    }

    // needs streams_mu
    std::vector<std::string> texts_of(const std::vector<std::vector<Json>>& groups) const {
        // A full snapshot has groups of 2, 3, 2 and 2 messages. Packed it makes 4 texts, unpacked
        // 9, in the same order either way. An empty group yields no text.
        std::vector<std::string> texts;
        for (const auto& group : groups) {
            if (stream_settings.pack) {
                if (!group.empty()) texts.push_back(dx::packed(group));
                continue;
            }
            for (const auto& m : group) texts.push_back(dx::framed(dx::dump(m)));
        }
        return texts;
    }

    // Sends each open stream what `build` makes of its session, in one text
    // when packing: the messages happened together. Nothing when quiet.
    void push(const std::function<std::vector<Json>(const DxSession&)>& build) {
        // Held through all the builds, so build must not push or take streams_mu itself: the mutex
        // is not recursive. Changes made by two threads reach every stream one after the other,
        // not interleaved.
        std::lock_guard lock(streams_mu);
        if (stream_settings.quiet) return;
        for (auto& [id, open] : open_streams) {
            // Looked up anew for each push, so build sees the session's current account and
            // subscriptions. A stream whose session has gone is skipped.
            const auto session = sessions.get(open.session);
            if (!session) continue;
            auto messages = build(*session);
            if (!messages.empty()) deliver(open, texts_of({messages}));
        }
    }

    // Goes by account: all sessions on the locate's account are told, not just the one that asked.
    // Several changes for one stream go out together as one group.
    void push_locates(const std::vector<ShortLocate>& changed) {
        if (changed.empty()) return;
        push([&](const DxSession& s) {
            std::vector<Json> out;
            for (const auto& l : changed) {
                if (s.account != l.account) continue;
                auto [type, body] = dx::locate_update(l);
                out.push_back(dx::envelope(type, l.account, std::move(body)));
            }
            return out;
        });
    }

    void on_order_events(const std::vector<OrderEvent>& events) {
        std::map<std::string, bool> filled_by_account;
        // Starts at false for an account seen first, and one fill among its events turns it true
        // for good. The batch thus leads to one push per stream, however many events it holds.
        for (const auto& e : events) filled_by_account[e.order.account] |= e.kind == OrderEvent::Kind::Filled;
        push([&](const DxSession& s) -> std::vector<Json> {
            if (!s.account) return {};
            auto it = filled_by_account.find(*s.account);
            if (it == filled_by_account.end()) return {};
            auto state = account_state(s.user, *s.account);  // metrics, positions, orders
            // Without a fill, positions and metrics are not sent, just the order list. After a
            // fill the order list goes first, then positions and metrics.
            if (!it->second) return {state[2]};
            return {state[2], state[1], state[0]};
        });
    }

    void announce_switch(int session, const std::string& account) {
        {
            std::lock_guard lock(streams_mu);
            // The lock is held in this block alone and released before the push below, which takes
            // it again. When streams are to be closed, no switch message is sent.
            if (stream_settings.close_on_switch) {
                for (auto& [id, open] : open_streams)
                    if (open.session == session) open.stream->close(std::nullopt);
                return;
            }
        }
        // Uses the account passed in, not the session's, so a delayed confirmation still reports
        // the switch it belongs to even if the session has moved on since.
        push([&](const DxSession& s) -> std::vector<Json> {
            if (s.id != session) return {};
            std::vector<Json> out{dx::envelope("ACCOUNT_SWITCHED", account, dx::account_switched_body(account)),
                                  dx::envelope("ACCOUNTS", account, dx::accounts_body(book.accounts(), account))};
            for (auto& m : account_state(s.user, account)) out.push_back(std::move(m));
            return out;
        });
    }

    // The session's market data now: quotes, order books, one print each.
    std::vector<Json> market_data(const DxSession& s, bool quotes, bool ladders, bool prints) {
        // Builds up to three messages, one for each kind asked for, and leaves out a kind that has
        // no entries. Symbols the book does not know stay subscribed but are passed over here.
        const long long now = now_ms();
        std::vector<Json> out;
        Json list = Json::array();
        if (quotes) {
            for (const auto& symbol : s.quotes)
                if (book.instrument(symbol)) list.push_back(dx::quote(symbol, book.quote(symbol), now));
            if (!list.empty()) out.push_back(dx::envelope("QUOTE", s.account, list));
        }
        if (ladders) {
            list = Json::array();
            for (const auto& [symbol, filter] : s.depth)
                if (auto i = book.instrument(symbol)) list.push_back(dx::ladder_book(symbol, filter, book.quote(symbol), i->min_tick));
            if (!list.empty()) out.push_back(dx::envelope("LADDER", s.account, list));
        }
        if (prints) {
            list = Json::array();
            // The print size follows the tick counter through 100 to 500: at tick 7 it is 100 * (1
            // + 2), so 300.
            for (const auto& symbol : s.time_and_sales)
                if (book.instrument(symbol)) list.push_back(dx::time_and_sale(symbol, book.quote(symbol), 100 * (1 + ticks % 5), now));
            if (!list.empty()) out.push_back(dx::envelope("TIME_AND_SALE", s.account, list));
        }
        return out;
    }

    // On the stream's thread: registers it and queues the tracking id and the
    // snapshot. 0 when the platform is stopping or the session has gone.
    int open_stream(DxStream& stream, int session_id) {
        std::lock_guard lock(streams_mu);
        // Checked under streams_mu, which stop() and drop_streams take only after the stop or the
        // outage is set. A stream is thus either refused here or already in the map when they go
        // through it, so none slips past.
        if (stopping || outage.dxtrade_down()) return 0;
        std::optional<DxSession> session;
        // The copy is taken after the counters have gone up, so the session's first stream reads
        // streams_opened as 1. If the session is gone, the function does not run and the copy
        // stays empty.
        sessions.update(session_id, [&](DxSession& s) {
            ++s.open_streams;
            ++s.streams_opened;
            session = s;
        });
        if (!session) return 0;
        auto entry = std::make_shared<StreamLog>();
        entry->id = next_stream++;
        entry->session = session_id;
        entry->user = session->user;
        entry->tracking_id = dx::tracking_id();
        if (stream_logs.size() >= kStreamLogLimit) stream_logs.pop_front();
        stream_logs.push_back(entry);
        // From here on pushes can find the stream, but they have to wait for streams_mu, which is
        // held until the snapshot has been queued.
        open_streams[entry->id] = OpenStream{&stream, session_id, entry, 0, stream_faults.claim(), false};
        // The tracking id travels alone, so no decoder mistakes it for part of a message.
        std::vector<std::string> texts{dx::framed(entry->tracking_id)};
        // With the setting on, a session's second stream, say after a reconnect, gets no locate
        // messages in its snapshot. Later changes to locates are still pushed to it.
        const bool with_locates = !stream_settings.locates_on_first_stream_only || session->streams_opened == 1;
        for (auto& t : texts_of(snapshot(*session, with_locates))) texts.push_back(std::move(t));
        // Goes straight to the stream and not through deliver, so a stream fault cannot hit the
        // tracking id or the snapshot, only later pushes.
        stream.send(std::move(texts));
        log(fmt::format("dx: stream {} opened for session {} ({})", entry->id, session_id, entry->tracking_id));
        return entry->id;
    }

    // Called by the stream's close handler. It takes the stream out of the map, so that no push
    // uses its pointer any more, and gives back the session's count. An unknown id does nothing,
    // so a second call does no harm.
    void close_stream(int id) {
        std::lock_guard lock(streams_mu);
        auto it = open_streams.find(id);
        if (it == open_streams.end()) return;
        it->second.log->open = false;
        sessions.update(it->second.session, [](DxSession& s) { --s.open_streams; });
        open_streams.erase(it);
        log(fmt::format("dx: stream {} closed", id));
    }

    void on_stream_text(int id, std::string text) {
        // Copied out under the lock, which is released before the text is handled: storing
        // settings pushes to the streams and takes streams_mu again.
        std::string user;
        {
            std::lock_guard lock(streams_mu);
            auto it = open_streams.find(id);
            if (it == open_streams.end()) return;
            user = it->second.log->user;
            keep_last(it->second.log->received, text, kStreamEntryLimit);
        }
        // Atmosphere may frame what the client sends too.
        std::string_view json = text;
        // Drops a length prefix such as 24| in front of the JSON. The prefix must be all digits,
        // so a bar inside an unframed message, as in {"a":"x|y"}, is left alone. The length itself
        // is not compared with the text.
        if (const auto bar = json.find('|'); bar != std::string_view::npos && bar > 0 &&
                                             json.substr(0, bar).find_first_not_of("0123456789") == std::string_view::npos)
            json.remove_prefix(bar + 1);
        auto message = dx::parse(json);
        // Saving settings is the one message acted on. Anything else, even text that is not JSON,
        // has been logged above and gets no answer.
        if (!message || !message->is_object() || dx::text_member(*message, "type") != "SAVE_USER_SETTINGS") return;
        auto body = message->find("body");
        auto entries = body != message->end() ? settings_of(*body) : std::nullopt;
        if (!entries) {
            log(fmt::format("dx: stream {}: SAVE_USER_SETTINGS without settings ignored", id));
            return;
        }
        store_settings(user, *entries, false);
    }

    void on_stream_pong(int id, std::string payload) {
        std::lock_guard lock(streams_mu);
        auto it = open_streams.find(id);
        if (it != open_streams.end()) keep_last(it->second.log->pongs, std::move(payload), kStreamEntryLimit);
    }

    // Turns an HTTP connection into a stream and stays here until it ends; serve then closes the
    // socket. The handlers capture the stream's id, not a pointer, so a late call finds no entry
    // in the map and does nothing.
    void serve_stream(Connection& c, const http::request<http::string_body>& request, int session) {
        DxStream stream(c.ioc, c.socket, std::chrono::milliseconds(options.latency_ms));
        if (auto error = stream.accept(request)) {
            log(fmt::format("dx: stream handshake failed: {}", *error));
            return;
        }
        {
            std::lock_guard lock(c.mu);
            // Set before the stream is registered. From now on stop() leaves the socket alone and
            // relies on the stream's abort, or on open_stream refusing the stream if the stop came
            // first.
            c.streaming = true;
        }
        const int id = open_stream(stream, session);
        if (!id) return;
        stream.run(DxStream::Handlers{
            [this, id](std::string text) { on_stream_text(id, std::move(text)); },
            [this, id](std::string payload) { on_stream_pong(id, std::move(payload)); },
            [this, id] { close_stream(id); },
            options.on_stream_write,
        });
    }

    // Runs on the pinger thread. It holds streams_mu except while it waits, so the settings and
    // the map are steady during a round of pings.
    void ping_loop() {
        std::unique_lock lock(streams_mu);
        while (!stopping) {
            const long long generation = ping_generation;
            // Comparing generations, rather than waiting for a bare wake-up, ignores spurious ones
            // and notices a change made while the thread was busy with pings.
            const auto changed = [&] { return stopping || ping_generation != generation; };
            // With pings off there is no interval to wait for, so the thread sleeps until the
            // settings change or the platform stops.
            if (stream_settings.ping_ms <= 0) {
                ping_cv.wait(lock, changed);
                continue;
            }
            // True means that the wait was cut short by new settings or the stop, so the loop
            // starts over with the new interval and sends nothing. False means that the full
            // interval has passed and the pings are due.
            if (ping_cv.wait_for(lock, std::chrono::milliseconds(stream_settings.ping_ms), changed)) continue;
            for (auto& [id, open] : open_streams)
                if (!open.muted) open.stream->ping(fmt::format("p{}", ++open.pings));
        }
    }

    // ---- faults ----

    // Order placements, closes and cancels.
    static bool is_order_call(const WebRequest& request) {
        return (request.method == "POST" && (request.path == "/api/orders/single" || request.path == "/api/positions/close")) ||
               (request.method == "DELETE" && request.path == "/api/orders/cancel");
    }

    bool take_lost_answer() {
        // Takes one from the counter without going below zero. A failed exchange reloads left and
        // tries again, so two threads cannot take the same one. On success left keeps the old
        // value: with a counter of 1, one caller gets true and the next false.
        int left = lose_order_answers.load();
        while (left > 0 && !lose_order_answers.compare_exchange_weak(left, left - 1)) {}
        return left > 0;
    }

    // The answer that an order fault puts in place of the normal one, after its stall.
    std::optional<WebReply> order_fault(const WebRequest& request) {
        // The pre-check is only slowed down. Its normal answer follows after the sleep, which
        // holds up this connection's thread and no other.
        if (request.method == "POST" && request.path == "/api/prospectiveMetrics/orders/single") {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_precheck_ms.load()));
            return std::nullopt;
        }
        if (!is_order_call(request)) return std::nullopt;
        // The stall comes first, so a call can be both slow and failed. A failure is answered in
        // place of the handler, so the order is not placed, unlike a lost answer, whose order is.
        order_faults.stall();
        if (!order_faults.take_failure()) return std::nullopt;
        log(fmt::format("dx: {} {} -> 500 (fault)", request.method, request.target));
        return json_reply(500, dx::error_body("INTERNAL_ERROR", "Internal server error"));
    }

    // needs streams_mu. Sends the texts, or what the stream's fault makes of them.
    void deliver(OpenStream& open, std::vector<std::string> texts) {
        std::vector<std::string> out;
        for (auto& text : texts) {
            // Once a fault has muted the stream, the remaining texts are dropped, in this call and
            // in later ones.
            if (open.muted) break;
            if (!open.fault.due()) {
                out.push_back(std::move(text));
                continue;
            }
            // Takes the fault out of the stream before acting on it, so one claimed fault strikes
            // once and the texts after it pass as normal.
            const auto kind = std::exchange(open.fault, {}).kind;
            log(fmt::format("dx: stream {}: {} fault", open.log->id, stream_fault_name(kind)));
            switch (kind) {
                case StreamFaultKind::Drop:
                    open.muted = true;
                    open.stream->abort();
                    break;
                // Sends the first half of the text and then the whole: 200 bytes become 100, then
                // 200. The half has to be copied before the text is moved away.
                case StreamFaultKind::Truncate:
                    // The length prefix still promises the whole message.
                    out.push_back(text.substr(0, text.size() / 2));
                    out.push_back(std::move(text));
                    break;
                case StreamFaultKind::Garbage:
                    out.push_back("<html><body>502 Bad Gateway</body></html>");
                    out.push_back(std::move(text));
                    break;
                // The connection stays open but nothing more is sent on it, pings included. The
                // client has to notice the silence by itself.
                case StreamFaultKind::Silent: open.muted = true; break;
                case StreamFaultKind::None: break;
            }
        }
        if (!out.empty()) open.stream->send(std::move(out));
    }

    // Reports the counters as they stand now, so a test can see how many order failures or lost
    // answers are still to come.
    Json fault_json(const StreamFaultPlan& plan) const {
        return Json{{"kind", stream_fault_name(plan.kind)},
                    {"after", plan.after},
                    {"times", plan.times},
                    {"stall_orders_ms", order_faults.stall_ms.load()},
                    {"fail_orders", order_faults.fail.load()},
                    {"stall_precheck_ms", stall_precheck_ms.load()},
                    {"lose_order_answers", lose_order_answers.load()},
                    {"fail_executions", order_faults.fail_executions.load()}};
    }

    WebReply control_fault(const WebRequest& request) {
        auto body = json_object(request);
        if (!body) return bad_request("expected a JSON object");
        // Defaults when the body names a kind and nothing else: no texts let through first, and
        // one time.
        StreamFaultPlan plan{StreamFaultKind::None, 0, 1};
        // Counters are checked before any is set, so a bad request changes nothing.
        const std::pair<std::string_view, std::atomic<int>*> counters[] = {
            {"stall_orders_ms", &order_faults.stall_ms},
            {"fail_orders", &order_faults.fail},
            {"stall_precheck_ms", &stall_precheck_ms},
            {"lose_order_answers", &lose_order_answers},
            {"fail_executions", &order_faults.fail_executions},
        };
        std::vector<std::pair<std::atomic<int>*, int>> settings;
        for (const auto& [key, value] : body->items()) {
            // The range check on the wide type comes first, so the later reads as int cannot
            // overflow. Negative numbers and fractions fail it and end in the refusal below.
            const bool count = value.is_number_integer() && value.get<long long>() >= 0 && value.get<long long>() <= 3600000;
            const auto counter = std::find_if(std::begin(counters), std::end(counters), [&](const auto& c) { return c.first == key; });
            if (key == "kind" && value.is_string() && stream_fault_kind(value.get<std::string>())) {
                plan.kind = *stream_fault_kind(value.get<std::string>());
            } else if (count && key == "after") {
                plan.after = value.get<int>();
            } else if (count && key == "times") {
                plan.times = value.get<int>();
            } else if (count && counter != std::end(counters)) {
                settings.emplace_back(counter->second, value.get<int>());
            } else {
                return bad_request(fmt::format("{} is not a fault setting of the right type", key));
            }
        }
        for (const auto& [counter, n] : settings) *counter = n;
        std::lock_guard lock(streams_mu);
        // The stream fault is armed only when the body names a kind; after and times alone are
        // accepted but leave the present plan as it is. Setting just the order counters thus does
        // not disturb a stream fault under way.
        if (body->contains("kind")) {
            stream_faults.arm(plan);
            // Streams that are already open get their share too, in the order they were opened,
            // and a fault they still had pending is replaced. New streams claim theirs in
            // open_stream.
            for (auto& [id, open] : open_streams)
                if (!open.muted) open.fault = stream_faults.claim();
        }
        return json_reply(200, fault_json(stream_faults.plan()));
    }

    // ---- control paths ----

    WebReply control(const WebRequest& request) {
        // Looked up by exact method and path, with no login and no token. An unknown one gets a
        // 404 of its own kind, so a mistyped control path is easy to tell.
        static constexpr ControlRoute kControls[] = {
            {"GET", "/_sim/requests", &Impl::control_requests},
            {"DELETE", "/_sim/requests", &Impl::control_forget_requests},
            {"POST", "/_sim/next", &Impl::control_next},
            {"POST", "/_sim/stream", &Impl::control_stream},
            {"POST", "/_sim/ping", &Impl::control_ping},
            {"POST", "/_sim/close-streams", &Impl::control_close_streams},
            {"GET", "/_sim/streams", &Impl::control_streams},
            {"POST", "/_sim/fault", &Impl::control_fault},
            {"GET", "/_sim/settings", &Impl::control_user_settings},
            {"POST", "/_sim/settings", &Impl::control_settings},
            {"POST", "/_sim/routes", &Impl::control_routes},
            {"POST", "/_sim/price", &Impl::control_price},
            {"POST", "/_sim/fill", &Impl::control_fill},
            {"POST", "/_sim/outage", &Impl::control_outage},
            {"POST", "/_sim/close-idle", &Impl::control_close_idle},
            {"GET", "/_sim/book", &Impl::control_book},
        };
        for (const auto& c : kControls)
            if (c.method == request.method && c.path == request.path) return (this->*c.handler)(request);
        return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("No control path {} {}", request.method, request.path)));
    }

    static std::optional<Json> json_object(const WebRequest& request) {
        // An empty body counts as an empty object, so a control call that needs no settings can be
        // sent without one.
        auto body = dx::parse(request.body.empty() ? "{}" : request.body);
        if (!body || !body->is_object()) return std::nullopt;
        return body;
    }

    WebReply control_requests(const WebRequest&) {
        Json all = Json::array();
        std::lock_guard lock(record_mu);
        for (const auto& r : record) all.push_back(dx::recorded(r));
        return json_reply(200, all);
    }

    // Closes every connection that waits for its next request, as a platform
    // does with keep-alive connections it finds idle too long.
    WebReply control_close_idle(const WebRequest&) {
        int closed = 0;
        std::lock_guard lock(connections_mu);
        for (auto& c : connections) {
            // Keeps serve from closing the socket between the check and the shutdown, when the
            // descriptor could already belong to another connection.
            std::lock_guard hold(c->mu);
            // Shutting the socket down, rather than closing it, wakes the thread blocked in its
            // read and leaves it to that thread to close it. Connections that are handling a
            // request or carry a stream are spared, among them the one that made this call.
            if (!c->idle || c->closed || c->streaming) continue;
            ::shutdown(c->socket.native_handle(), SHUT_RDWR);
            ++closed;
        }
        log(fmt::format("dx: closed {} idle connections", closed));
        return json_reply(200, Json{{"closed", closed}});
    }

    WebReply control_forget_requests(const WebRequest&) {
        // Clears the recorded requests; answers queued by /_sim/next remain.
        std::lock_guard lock(record_mu);
        record.clear();
        return json_reply(200, Json::object());
    }

    WebReply control_next(const WebRequest& request) {
        auto body = dx::parse(request.body);
        if (!body) return bad_request("expected a JSON object");
        auto reply = dx::read_canned_reply(*body);
        if (!reply) return bad_request(reply.error());
        std::lock_guard lock(record_mu);
        // The queue is found by the path before the reply is moved into it. A path may hold
        // several answers, and each request to it uses up one.
        auto& queue = canned[reply->path];
        queue.push_back(std::move(*reply));
        return json_reply(200, Json{{"queued", queue.size()}});
    }

    static Json settings_json(const StreamSettings& s) {
        return Json{{"quiet", s.quiet},
                    {"ping_ms", s.ping_ms},
                    {"close_on_switch", s.close_on_switch},
                    {"switch_confirm_ms", s.switch_confirm_ms},
                    {"pack", s.pack},
                    {"locates_on_first_stream_only", s.locates_on_first_stream_only}};
    }

    WebReply control_stream(const WebRequest& request) {
        auto body = json_object(request);
        if (!body) return bad_request("expected a JSON object");
        std::lock_guard lock(streams_mu);
        // Changes go to a copy that is stored only after every key has been accepted, so one bad
        // key leaves all settings as they were. Keys not named keep their value, and an empty body
        // just reads the settings.
        StreamSettings next = stream_settings;
        for (const auto& [key, value] : body->items()) {
            bool* flag = key == "quiet"                          ? &next.quiet
                         : key == "close_on_switch"              ? &next.close_on_switch
                         : key == "pack"                         ? &next.pack
                         : key == "locates_on_first_stream_only" ? &next.locates_on_first_stream_only
                                                                 : nullptr;
            if (flag && value.is_boolean()) {
                *flag = value.get<bool>();
            } else if ((key == "ping_ms" || key == "switch_confirm_ms") && value.is_number_integer() &&
                       value.get<long long>() >= 0 && value.get<long long>() <= 3600000) {
                (key == "ping_ms" ? next.ping_ms : next.switch_confirm_ms) = value.get<int>();
            } else {
                return bad_request(fmt::format("{} is not a stream setting of the right type", key));
            }
        }
        stream_settings = next;
        // Makes the pinger drop its present wait and start a new interval, even when ping_ms
        // itself has not changed.
        ++ping_generation;
        ping_cv.notify_all();
        return json_reply(200, settings_json(stream_settings));
    }

    // Sends one ping to each open stream at once, whatever the regular interval. Muted streams are
    // left out but still counted in the answer.
    WebReply control_ping(const WebRequest& request) {
        auto body = json_object(request);
        if (!body) return bad_request("expected a JSON object");
        const std::string payload = dx::text_member(*body, "payload").value_or("");
        if (payload.size() > kPingPayloadLimit) return bad_request("a ping carries at most 125 bytes");
        std::lock_guard lock(streams_mu);
        for (auto& [id, open] : open_streams)
            if (!open.muted) open.stream->ping(payload);
        return json_reply(200, Json{{"streams", open_streams.size()}});
    }

    WebReply control_close_streams(const WebRequest& request) {
        auto body = json_object(request);
        if (!body) return bad_request("expected a JSON object");
        // Stays empty when the body names no code; the streams are then asked to close without
        // one. A reason alone is refused, since a Close frame carries its reason after the code.
        std::optional<std::pair<int, std::string>> frame;
        if (auto code = body->find("code"); code != body->end()) {
            // 1004 is reserved; 1005, 1006 and 1015 only ever stand for a missing code.
            const bool sendable = code->is_number_integer() && *code >= 1000 && *code <= 4999 && *code != 1004 && *code != 1005 &&
                                  *code != 1006 && *code != 1015;
            if (!sendable) return bad_request("code must be a close code that may be sent");
            frame.emplace(code->get<int>(), dx::text_member(*body, "reason").value_or(""));
            if (frame->second.size() > kCloseReasonLimit) return bad_request("a close reason has at most 123 bytes");
        } else if (body->contains("reason")) {
            return bad_request("a reason needs a code");
        }
        std::lock_guard lock(streams_mu);
        // Only asks the streams to close. They leave the map later through close_stream, which
        // needs the lock held here, so the count in the answer includes them all.
        for (auto& [id, open] : open_streams) open.stream->close(frame);
        return json_reply(200, Json{{"streams", open_streams.size()}});
    }

    // Lists closed streams along with the open ones, oldest first, as long as their logs are kept;
    // open gives the number still in the map.
    WebReply control_streams(const WebRequest&) {
        std::lock_guard lock(streams_mu);
        Json list = Json::array();
        for (const auto& s : stream_logs) {
            list.push_back(Json{{"id", s->id},
                                {"open", s->open},
                                {"session", s->session},
                                {"user", s->user},
                                {"trackingId", s->tracking_id},
                                {"received", s->received},
                                {"pongs", s->pongs}});
        }
        return json_reply(200, Json{{"open", open_streams.size()}, {"settings", settings_json(stream_settings)}, {"streams", list}});
    }

    // Sets a user's settings as a whole: keys not in the body are gone afterwards, whereas
    // save_settings merges. The user need not have logged in, and any open streams of that user
    // are told.
    WebReply control_settings(const WebRequest& request) {
        auto body = json_object(request);
        auto user = body ? dx::text_member(*body, "user") : std::nullopt;
        auto entries = body ? settings_of(*body) : std::nullopt;
        if (!user || !entries) return bad_request(R"(expected {"user":..,"settings":{..texts..}})");
        return json_reply(200, dx::settings_body(store_settings(*user, *entries, true)));
    }

    // What the users' clients stored on the platform, for checks of what a client writes there.
    WebReply control_user_settings(const WebRequest&) {
        Json all = Json::object();
        std::lock_guard lock(users_mu);
        for (const auto& [user, settings] : settings_by_user) all[user] = settings;
        return json_reply(200, all);
    }

    WebReply control_routes(const WebRequest& request) {
        auto body = json_object(request);
        auto account = body ? dx::text_member(*body, "account") : std::nullopt;
        std::map<std::string, std::string> routes;
        bool ok = account && body->contains("routes") && (*body)["routes"].is_object();
        if (ok) {
            for (const auto& [type, route] : (*body)["routes"].items()) {
                // Once one route is not a text, ok stays false and the request is refused below,
                // before the stored routes are touched.
                ok = ok && route.is_string();
                if (ok) routes[type] = route.get<std::string>();
            }
        }
        if (!ok) return bad_request(R"(expected {"account":..,"routes":{"STOCK":..}})");
        std::map<std::string, std::map<std::string, std::string>> all;
        {
            std::lock_guard lock(users_mu);
            // An empty routes object removes the account's defaults instead of storing an empty
            // entry.
            if (routes.empty()) {
                routes_by_account.erase(*account);
            } else {
                routes_by_account[*account] = routes;
            }
            // Copied so that the push can run after users_mu is released. Every open stream gets
            // the routes of all accounts, whichever account its session is on.
            all = routes_by_account;
        }
        const auto accounts = book.accounts();
        push([&](const DxSession& s) {
            return std::vector<Json>{dx::envelope("VADO_DEFAULT_BROKERAGE_ROUTING", s.account, dx::default_routes_body(accounts, all))};
        });
        return json_reply(200, dx::default_routes_body(accounts, all));
    }

    // Moves a price by hand, for tests and demos that walk the market through
    // a stop; the TWS side shares the book, so its orders react too.
    WebReply control_price(const WebRequest& request) {
        constexpr std::string_view kShape = R"(expected {"symbol":"AAPL","last":148.5} or {"symbol":"AAPL","release":true})";
        auto body = json_object(request);
        if (!body) return bad_request(kShape);
        for (const auto& [key, value] : body->items())
            if (key != "symbol" && key != "last" && key != "release") return bad_request(kShape);
        const auto symbol = dx::text_member(*body, "symbol");
        const auto last = body->find("last");
        const auto release = body->find("release");
        // The two tests are equal when both keys are there or both are missing, and either case is
        // refused: a call must hold a price or release it, not both.
        if (!symbol || (last == body->end()) == (release == body->end())) return bad_request(kShape);
        const auto inst = book.instrument(*symbol);
        if (!inst) return json_reply(404, dx::error_body("NOT_FOUND", fmt::format("Unknown instrument {}", *symbol)));
        bool held = true;
        if (release != body->end()) {
            // Only true releases the price; false is refused rather than taken as a wish to hold
            // it.
            if (*release != true) return bad_request(kShape);
            book.release_price(*symbol);
            held = false;
        } else {
            // The price must be above zero before the book is asked, and the book may still turn
            // it down. Either way the client gets the same message and no price is reported.
            if (!last->is_number() || !(last->get<double>() > 0) || !book.set_price(*symbol, last->get<double>()))
                return bad_request("last must be a number no smaller than the spread");
        }
        const Quote q = book.quote(*symbol);
        log(fmt::format("dx: price of {} {} at {}", *symbol, held ? "held" : "released", q.last));
        // Whole ticks, printed short.
        const double per_unit = std::round(1 / inst->min_tick);
        // Rounding to the tick removes floating-point tails: with a tick of 0.01 there are 100 per
        // unit, and 148.37000000000003 comes out as 148.37.
        auto price = [&](double v) { return std::round(v * per_unit) / per_unit; };
        return json_reply(200, Json{{"symbol", *symbol}, {"bid", price(q.bid)}, {"ask", price(q.ask)},
                                    {"last", price(q.last)}, {"held", held}});
    }

    // Fills a working order at once at the touch, as the market may while no
    // client is there to see it; the sessions connected hear of it as usual.
    WebReply control_fill(const WebRequest& request) {
        auto body = json_object(request);
        const Json id = body ? body->value("order_id", Json()) : Json();
        // "quantity" fills only that much of it.
        const Json part = body ? body->value("quantity", Json()) : Json();
        // A quantity that is zero, negative or not a number does not count as a part. The size
        // check below then sees two members where one is expected and refuses the request, instead
        // of filling the whole order.
        const bool parted = part.is_number() && part.get<double>() > 0;
        if (!id.is_number_integer() || body->size() != (parted ? 2u : 1u))
            return bad_request(R"(expected {"order_id":1001} or {"order_id":1001,"quantity":40})");
        const long long order_id = id.get<long long>();
        // Tested on the wide type before the cast, so an id beyond the range of int gives a 404
        // and is not cut down to some other order's id.
        const bool fits = order_id >= std::numeric_limits<int>::min() && order_id <= std::numeric_limits<int>::max();
        // Infinity stands for no upper bound, so without a quantity the whole rest of the order
        // may fill.
        const double most = parted ? part.get<double>() : std::numeric_limits<double>::infinity();
        if (!fits || !book.fill_now(static_cast<int>(order_id), most))
            return json_reply(404, dx::error_body("ORDER_NOT_FOUND", fmt::format("No working order {}", order_id)));
        log(fmt::format("dx: order {} filled by hand", order_id));
        return json_reply(200, Json{{"order_id", order_id}, {"filled", true}});
    }

    static Json order_record(const SimOrder& o) {
        // An order without a limit or stop price shows null there, which keeps a missing price
        // apart from a price of zero.
        auto price = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
        return Json{{"order_id", o.order_id},     {"client_id", o.client_id}, {"account", o.account},
                    {"symbol", o.symbol},         {"action", o.action},       {"order_type", o.order_type},
                    {"tif", o.tif},               {"quantity", o.quantity},   {"limit_price", price(o.limit_price)},
                    {"stop_price", price(o.stop_price)}, {"status", o.status}, {"filled", o.filled},
                    {"avg_fill_price", o.avg_fill_price}, {"created_ms", o.created_ms}, {"updated_ms", o.updated_ms}};
    }

    // Everything the book holds, both sides' orders alike, so a test can
    // hold a client's record against the broker's own.
    WebReply control_book(const WebRequest&) {
        // The lists are read one after the other with no lock across them. If the market moves in
        // between, a fill can show in one list and not yet in another, so compare them while
        // nothing trades.
        Json orders = Json::array(), positions = Json::array(), executions = Json::array();
        for (const auto& o : book.orders()) orders.push_back(order_record(o));
        for (const auto& p : book.positions())
            positions.push_back(Json{{"account", p.account}, {"symbol", p.symbol}, {"quantity", p.quantity},
                                     {"average_cost", p.average_cost}});
        for (const auto& e : book.executions())
            executions.push_back(Json{{"order_id", e.order.order_id}, {"account", e.order.account},
                                      {"symbol", e.order.symbol}, {"action", e.order.action},
                                      {"quantity", e.fill.quantity}, {"price", e.fill.price},
                                      {"time_ms", e.order.last_fill_ms}});
        Json quotes = Json::object();
        for (const auto& i : book.instruments()) {
            const Quote q = book.quote(i.symbol);
            quotes[i.symbol] = Json{{"bid", q.bid}, {"ask", q.ask}, {"last", q.last}};
        }
        return json_reply(200, Json{{"next_order_id", book.next_order_id()}, {"orders", orders},
                                    {"positions", positions}, {"executions", executions}, {"quotes", quotes}});
    }

    // Takes either side off the line or puts it back; the TWS side follows
    // the shared state on its own.
    WebReply control_outage(const WebRequest& request) {
        constexpr std::string_view kShape = R"(expected {"tws":true|false,"dxtrade":true|false}, either key optional)";
        auto body = json_object(request);
        if (!body) return bad_request(kShape);
        // A key that is not named stays empty and leaves its side as it is. True takes a side off
        // the line and false puts it back.
        std::optional<bool> tws, dxtrade;
        for (const auto& [key, value] : body->items()) {
            if (!value.is_boolean() || (key != "tws" && key != "dxtrade")) return bad_request(kShape);
            (key == "tws" ? tws : dxtrade) = value.get<bool>();
        }
        const Outage::State now = outage.set(tws, dxtrade);
        // Comes after the outage is set, so a stream that is just opening is either refused by
        // open_stream or found in the map and dropped.
        if (now.dxtrade) drop_streams();
        return json_reply(200, Json{{"tws", now.tws}, {"dxtrade", now.dxtrade}});
    }

    // Closes every stream without a Close frame, as a line that is gone.
    void drop_streams() {
        std::lock_guard lock(streams_mu);
        for (auto& [id, open] : open_streams) {
            // Muted before the abort, so a push that comes before the stream has left the map
            // sends it nothing more.
            open.muted = true;
            open.stream->abort();
        }
    }

    // ---- the HTTP server ----

    void accept_loop() {
        while (!stopping) {
            // Made before the accept because the socket belongs to the connection and its
            // io_context. If the accept fails, the object is simply thrown away.
            auto connection = std::make_unique<Connection>();
            beast::error_code ec;
            acceptor.accept(connection->socket, ec);
            // Asked before the error is looked at: stop() wakes the accept by shutting the socket
            // down, and that must end the loop rather than be logged as a failure.
            if (stopping) break;
            if (ec) {
                // Out of descriptors, say: give the connections time to end.
                log(fmt::format("dx: accept failed: {}", ec.message()));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // Sends small answers and stream texts at once instead of letting Nagle's algorithm
            // hold them back. A failure here is ignored, as the connection works without it.
            connection->socket.set_option(tcp::no_delay(true), ec);
            Connection* c = connection.get();
            c->id = ++accepted;
            // Held while finished connections are cleared out and the new one is added. Ended
            // threads are collected here and at stop(), so the last ones remain until another
            // client connects.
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

    // Runs on a connection's thread, where an exception that got out would end the whole process.
    // A handler that throws gives a 500, and a stream session it had set is cleared so that the
    // answer is sent and no handshake follows.
    WebReply answer_safely(const WebRequest& request, bool upgrade, std::optional<int>& stream_session) {
        try {
            return answer(request, upgrade, stream_session);
        } catch (const std::exception& e) {
            log(fmt::format("dx: {} {} failed: {}", request.method, request.target, e.what()));
            stream_session.reset();
            return json_reply(500, dx::error_body("INTERNAL_ERROR", "Internal server error"));
        }
    }

    // Writes one reply and says whether the connection may serve another request: true only if the
    // write worked and the client wants to keep it open.
    static bool write_reply(tcp::socket& socket, unsigned version, bool keep_alive, WebReply reply) {
        http::response<http::string_body> res;
        res.version(version);
        res.result(static_cast<unsigned>(reply.status));
        // Gives a status code that Beast does not know a plain reason phrase, since a queued
        // answer may carry such a code.
        if (http::int_to_status(static_cast<unsigned>(reply.status)) == http::status::unknown) res.reason("Status");
        // Adds fields without replacing those of the same name, which several Set-Cookie headers
        // depend on.
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = std::move(reply.body);
        res.keep_alive(keep_alive);
        // Sets the length header from the body, so it must come after the body is in place.
        res.prepare_payload();
        beast::error_code ec;
        http::write(socket, res, ec);
        return !ec && keep_alive;
    }

    static void set_idle(Connection& c, bool idle) {
        std::lock_guard lock(c.mu);
        c.idle = idle;
    }

    void serve(Connection& c) {
        // Lives as long as the connection: a read may take in the start of the next request, and
        // those bytes must still be there on the next round.
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            // Bytes already in the buffer mean that the next request has begun, so the connection
            // does not count as idle and /_sim/close-idle leaves it alone.
            set_idle(c, buffer.size() == 0);
            http::read_header(c.socket, buffer, parser, ec);
            set_idle(c, false);
            // A client that sends this header holds its body back until told to go on. Without the
            // interim answer both sides would wait for each other, or the client for its own
            // timeout.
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
                // The connection closes after this answer, because the point where the next
                // request would begin is unknown. The error word is the same for each of these
                // statuses.
                if (status) write_reply(c.socket, 11, false, json_reply(status, dx::error_body("BAD_REQUEST", ec.message())));
                break;
            }
            const auto& msg = parser.get();
            Fields headers;
            for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            WebRequest request = make_request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers), msg.body());
            request.connection = c.id;
            if (options.on_request) options.on_request(request.method, request.path);
            // Set only when the stream path accepted an upgrade; it decides below between the
            // handshake and a normal reply.
            std::optional<int> stream_session;
            WebReply reply = answer_safely(request, beast::websocket::is_upgrade(msg), stream_session);
            // /_sim/ control answers come at once: tests and benches steer through them.
            if (options.latency_ms > 0 && !request.path.starts_with("/_sim/"))
                std::this_thread::sleep_for(std::chrono::milliseconds(options.latency_ms));
            // The stream takes the socket over for good, so once it has ended there is no further
            // request to read.
            if (stream_session) {
                serve_stream(c, msg, *stream_session);
                break;
            }
            if (reply.status == kHangUp || !write_reply(c.socket, msg.version(), msg.keep_alive(), std::move(reply))) break;
        }
        // The socket is closed under the lock, and closed is set with it, so stop() and
        // /_sim/close-idle do not shut down a descriptor that is gone or in use again.
        std::lock_guard lock(c.mu);
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_both, ignored);
        c.socket.close(ignored);
        c.closed = true;
        c.finished = true;
    }

    // Binds to loopback and returns the port in use, or a text that says which step failed.
    // Threads start only after the listen has worked, so a failed start leaves none behind. With
    // port 0 the system picks a free one, which is why the port is read back.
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
        pinger = std::thread([this] { ping_loop(); });
        return port;
    }

    void stop() {
        // The exchange lets one caller through and turns later ones away, so an explicit stop
        // followed by the destructor runs this once.
        if (stopping.exchange(true)) return;
        {
            std::lock_guard lock(gate->mu);
            gate->impl = nullptr;
        }
        // Shutting a listening socket down wakes the blocked accept.
        if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        // Waiting for the accept loop first means that no connection can be added after the list
        // is taken over below.
        if (acceptor_thread.joinable()) acceptor_thread.join();
        beast::error_code ignored;
        acceptor.close(ignored);
        {
            // The generation changes under the lock on which the pinger waits, so the wake-up
            // cannot be missed. Streams opened later are refused, as stopping is already set.
            std::lock_guard lock(streams_mu);
            ++ping_generation;
            for (auto& [id, open] : open_streams) open.stream->abort();
        }
        ping_cv.notify_all();
        if (pinger.joinable()) pinger.join();
        std::vector<std::unique_ptr<Connection>> all;
        {
            std::lock_guard lock(connections_mu);
            // Taken out of the shared list so that the joins below run without connections_mu. A
            // connection busy with /_sim/close-idle needs that lock to finish, and joining it with
            // the lock held would hang.
            all.swap(connections);
        }
        for (auto& c : all) {
            // Wakes threads that are blocked in a read. Streams are left to the abort above, and
            // closed sockets are not touched, since their descriptor may be in use again.
            std::lock_guard lock(c->mu);
            if (!c->closed && !c->streaming) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
        }
        for (auto& c : all)
            if (c->thread.joinable()) c->thread.join();
    }

    // The next `n` messages of a busy feed to every open stream, one change
    // each, in turn over its session's subscriptions: per quoted symbol a
    // quote (after a step of its walk), a ladder of each depth book, a print
    // of each print line; all `n` in one text, as the platform packs them.
    void publish_market_events(std::size_t n) {
        if (n == 0) return;
        enum class Slot { Quote, Ladder, Print };
        struct Turn {
            Slot slot;
            std::string symbol, filter;
        };
        // Fixes the order of turns: quotes, then depth books, then prints. With two quotes, one
        // book and one print line there are 4 turns; a call for 6 messages sends all four and the
        // two quotes again, and the next call starts at 6 % 4 = 2, the book.
        const auto turns_of = [](const DxSession& s) {
            std::vector<Turn> turns;
            for (const auto& symbol : s.quotes) turns.push_back({Slot::Quote, symbol, ""});
            for (const auto& [symbol, filter] : s.depth) turns.push_back({Slot::Ladder, symbol, filter});
            for (const auto& symbol : s.time_and_sales) turns.push_back({Slot::Print, symbol, ""});
            return turns;
        };
        // The walks step first, outside the streams' lock: a step that fills
        // an order pushes the order's news to the streams.
        std::vector<std::string> stepped;
        {
            std::lock_guard lock(streams_mu);
            for (auto& [id, open] : open_streams) {
                const auto session = sessions.get(open.session);
                if (!session) continue;
                const auto turns = turns_of(*session);
                // Only read here. The second pass goes through the same turns from the same place
                // and moves the stored position on.
                const std::uint64_t turn = load_turns[id];
                for (std::size_t i = 0; i < n && !turns.empty(); ++i)
                    if (const Turn& t = turns[(turn + i) % turns.size()]; t.slot == Slot::Quote) stepped.push_back(t.symbol);
            }
        }
        // A symbol takes one step for each quote turn it has, over all the streams. Two streams
        // that quote it in the same call therefore move it twice before either is sent its price.
        for (const auto& symbol : stepped) book.step_quote(symbol);
        std::lock_guard lock(streams_mu);
        // The prices have stepped by now and stay where they are; the streams just do not hear of
        // it, and their turns do not move on.
        if (stream_settings.quiet) return;
        const long long now = now_ms();
        for (auto& [id, open] : open_streams) {
            const auto session = sessions.get(open.session);
            if (!session) continue;
            // Worked out again, because a session may have changed its subscriptions while the
            // lock was released for the steps.
            const auto turns = turns_of(*session);
            if (turns.empty()) continue;
            std::vector<Json> messages;
            messages.reserve(n);
            std::uint64_t& turn = load_turns[id];
            for (std::size_t i = 0; i < n; ++i) {
                const Turn& t = turns[turn++ % turns.size()];
                const auto inst = book.instrument(t.symbol);
                // An unknown symbol uses up its turn without a message, so a text may hold fewer
                // than n.
                if (!inst) continue;
                const Quote q = book.quote(t.symbol);
                Json list = Json::array();
                list.push_back(t.slot == Slot::Quote    ? dx::quote(t.symbol, q, now)
                               : t.slot == Slot::Ladder ? dx::ladder_book(t.symbol, t.filter, q, inst->min_tick)
                                                        : dx::time_and_sale(t.symbol, q, 100 * (1 + static_cast<long long>(turn % 9)), now));
                messages.push_back(dx::envelope(t.slot == Slot::Quote    ? "QUOTE"
                                                : t.slot == Slot::Ladder ? "LADDER"
                                                                         : "TIME_AND_SALE",
                                                session->account, std::move(list)));
                // The hook gets the bare message before it is packed and before a stream fault can
                // drop or spoil it. It runs under streams_mu, so it must not call back into
                // anything that pushes.
                if (options.on_market_send) options.on_market_send(t.symbol, dx::dump(messages.back()));
            }
            if (!messages.empty()) deliver(open, texts_of({messages}));
        }
    }

    // Moves the platform's own time on: locates change state by the clock and by the last price,
    // and the account's streams are told. The counter goes up even without market data. With it,
    // every stream gets quotes, books and prints for its subscriptions in one group.
    void tick(bool with_market_data) {
        const auto changed = locates.tick(now_ms(), [this](const std::string& symbol) { return book.quote(symbol).last; });
        for (const auto& l : changed) log(fmt::format("dx: short locate {} {}", l.id, l.status));
        push_locates(changed);
        ++ticks;
        if (with_market_data) push([this](const DxSession& s) { return market_data(s, true, true, true); });
    }
};

DxPlatform::DxPlatform(SimBook& book, DxPlatformOptions options)
    : impl_(std::make_unique<Impl>(book, std::move(options))) {}

// The threads use impl_ and have to be joined before it is destroyed, which stop() sees to even
// when nobody called it before.
DxPlatform::~DxPlatform() { stop(); }

std::expected<int, std::string> DxPlatform::start() { return impl_->start(); }

void DxPlatform::tick(bool with_market_data) { impl_->tick(with_market_data); }

void DxPlatform::publish_market_events(std::size_t n) { impl_->publish_market_events(n); }

void DxPlatform::stop() { impl_->stop(); }

}  // namespace kestrel::sim
