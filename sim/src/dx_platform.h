#pragma once

// The DXtrade side of the simulator: a plain-HTTP web platform on a loopback
// port, on top of a SimBook. It serves the start page (CSRF token, session
// cookies), login, account switch and the trading, market-data, lookup,
// short-locate and settings calls of the web client, and the stream at
// /client/connector (a WebSocket upgrade of a logged-in session).
//
// The stream speaks Atmosphere with message-size tracking: every message is
// "<length>|<json>", the length in UTF-16 code units, and one text may hold
// several of them. Its first text is "36|" and a fresh tracking id (a lower-case
// UUID), alone; then the snapshot, two or three messages to a text: INSTRUMENTS
// and ACCOUNTS; ACCOUNT_METRICS, POSITIONS and ORDERS of the session's account;
// USER_SETTINGS and VADO_DEFAULT_BROKERAGE_ROUTING; SHORT_LOCATE_DESTINATIONS
// and SHORT_LOCATE_ORDER. After it come pushes for what changes, the messages
// of one change packed into one text.
//
// Control paths for tests; they are never recorded:
//   GET    /_sim/requests  every other request received so far, as a JSON array of
//                          {"method":..,"target":..,"headers":[[name,value],..],"body":..}
//                          (target with its query; headers in arrival order and spelling;
//                          stream upgrades included)
//   DELETE /_sim/requests  forgets them
//   POST   /_sim/next      {"path":"/api/auth/login","status":401,"headers":[["Set-Cookie","a=b"]],
//                          "body":"..","gzip":false}: the next request whose target without
//                          query is `path` gets exactly this answer (plus Content-Length, and
//                          Content-Encoding when gzip is true) and none of the normal
//                          handling's effects; several per path are used in order. For
//                          /client/connector the answer replaces the upgrade.
//   POST   /_sim/stream    any of {"quiet":false,"ping_ms":0,"close_on_switch":false,"pack":true,
//                          "locates_on_first_stream_only":false,"switch_confirm_ms":0}
//                          for open and later streams: quiet sends nothing but the snapshot;
//                          ping_ms > 0 pings every stream that often with "p1", "p2", ..;
//                          close_on_switch closes the session's streams with an empty Close
//                          frame at an account switch instead of telling them; pack false
//                          sends one message per text; locates_on_first_stream_only leaves
//                          the short-locate lists out of a session's later snapshots;
//                          switch_confirm_ms > 0 tells the streams of an account switch that
//                          long after its answer (0: after switch_delay_ms, the start's).
//                          Answers the settings now.
//   POST   /_sim/ping      {"payload":".."}: one ping with that payload (up to 125 bytes) on
//                          every open stream
//   POST   /_sim/close-streams
//                          {"code":1000,"reason":"bye"}, or {} for a Close frame without
//                          payload, on every open stream
//   GET    /_sim/streams   {"open":N,"settings":{..},"streams":[{"id":1,"open":true,"session":1,
//                          "user":"demo","trackingId":"..","received":[texts from the client],
//                          "pongs":[payloads]},..]} (the last 100 streams, open or not)
//   POST   /_sim/fault     any of {"kind":"drop","after":0,"times":1,"stall_orders_ms":0,"fail_orders":0,
//                          "stall_precheck_ms":0,"lose_order_answers":0,"fail_executions":0}:
//                          kind (drop, truncate, garbage, silent or none) hits the open streams and
//                          then new ones, `times` streams in all, each once, after `after` more texts
//                          (quote ticks included); drop closes the connection without a Close frame,
//                          truncate sends a message cut in the middle, garbage a text that is not
//                          JSON, silent sends nothing more, pings included. Order placements, closes
//                          and cancels wait stall_orders_ms before their answer, and the next
//                          fail_orders of them get HTTP 500 without effect. Buying-power pre-checks
//                          wait stall_precheck_ms before their answer. The next lose_order_answers
//                          placements, closes and cancels take effect, but their connection closes
//                          without an answer, as when an answer is lost on the way. The next
//                          fail_executions TWS executions requests are refused with errMsg 322.
//                          Answers the state now.
//   GET    /_sim/settings  {"demo":{"k":"v"},..}: every user's settings as stored now
//   POST   /_sim/settings  {"user":"demo","settings":{"k":"v"}}: replaces the user's settings
//   POST   /_sim/routes    {"account":"DU111111","routes":{"STOCK":"ARCA"}}: the account's default
//                          routes; an empty object removes them. DU222222 starts with STOCK ARCA.
//   POST   /_sim/price     {"symbol":"AAPL","last":148.5}: sets the last price (rounded to the
//                          tick, at least the spread), the bid and ask around it at the usual spread, and holds it
//                          against the walk; stops and limits of that symbol react at once,
//                          TWS orders included. {"symbol":"AAPL","release":true} gives it back
//                          to the walk. Answers {"symbol":..,"bid":..,"ask":..,"last":..,"held":..}.
//   POST   /_sim/fill      {"order_id":1001}: fills that working order at once at the touch
//                          ({"order_id":1001,"quantity":40}: only that much of it),
//                          whatever its limit and whether or not a client is connected;
//                          connected sessions hear of it as usual. Answers
//                          {"order_id":1001,"filled":true}, or 404 when no such order works.
//   POST   /_sim/close-idle
//                          closes every HTTP connection that waits for its next request
//                          (as a platform closes idle keep-alive connections); answers
//                          {"closed":N}. Recorded requests carry "connection": the number
//                          of the connection they came on, from 1 in the order accepted.
//   POST   /_sim/outage    {"tws":true,"dxtrade":false}, either key optional: true takes that
//                          side off the line, false puts it back. TWS down: every session is
//                          dropped at once (no goodbye) and new connections close right after
//                          accept. DXtrade down: every stream is dropped (no Close frame) and
//                          every request but these /_sim/ paths has its connection closed
//                          unanswered, an order call whose answer is still stalled by
//                          stall_orders_ms included (the order takes effect, its answer is
//                          lost). Answers the state now, {"tws":bool,"dxtrade":bool}.
//   GET    /_sim/book      {"next_order_id":N,"orders":[{"order_id":..,"client_id":..,"account":..,"symbol":..,
//                          "action":..,"order_type":..,"tif":..,"quantity":..,"limit_price":..,"stop_price":..,
//                          "status":..,"filled":..,"avg_fill_price":..,"created_ms":..,"updated_ms":..},..],
//                          "positions":[{"account":..,"symbol":..,"quantity":..,"average_cost":..},..],
//                          "executions":[{"order_id":..,"account":..,"symbol":..,"action":..,"quantity":..,
//                          "price":..,"time_ms":..},..],"quotes":{"AAPL":{"bid":..,"ask":..,"last":..},..}}:
//                          every order the book has seen (both sides, in arrival order, with its state
//                          now), every position, every fill in order and every instrument's quote.
// Settings and default routes belong to the user and outlive sessions; changes
// to them are pushed to the open streams too.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "book.h"
#include "faults.h"

namespace kestrel::sim {

struct DxPlatformOptions {
    int port = 0;  // 0 picks a free port
    std::string user = "demo";
    std::string password = "demo";
    int ping_ms = 0;  // pings on every stream that often; 0 never
    // A platform far away: every answer and every stream message goes out this much later.
    int latency_ms = 0;
    // The stream confirms an account switch this long after the switch was answered.
    int switch_delay_ms = 0;
    // Owned by the caller and shared with /_sim/fault; the platform's own when absent.
    StreamFaults* stream_faults = nullptr;
    OrderFaults* order_faults = nullptr;
    // Shared with the TWS side, which /_sim/outage also takes down; the platform's own when absent.
    Outage* outage = nullptr;
    // Called on a stream's thread with each text just before it is written
    // to the socket (latency benches).
    std::function<void(std::string_view text)> on_stream_write = {};
    // Called on a connection's thread with each request's method and path as
    // soon as it has been read (order latency benches).
    std::function<void(std::string_view method, std::string_view path)> on_request = {};
    // Called with the symbol and text of each message of
    // publish_market_events before it goes out (load benches).
    std::function<void(const std::string& symbol, std::string_view message)> on_market_send = {};
};

class DxPlatform {
public:
    DxPlatform(SimBook& book, DxPlatformOptions options);
    ~DxPlatform();
    DxPlatform(const DxPlatform&) = delete;
    DxPlatform& operator=(const DxPlatform&) = delete;

    // Binds 127.0.0.1 and starts accepting; returns the bound port.
    std::expected<int, std::string> start();
    // Moves the platform's own business on (short-locate quotes and expiry)
    // and pushes the book's quotes to the streams that asked for them (not
    // under a busy feed, which sends its own).
    void tick(bool with_market_data = true);
    // Sends the next `n` messages of a busy feed to every open stream, one
    // change each, in turn over its quote, depth and print subscriptions.
    void publish_market_events(std::size_t n);
    // Closes the listening socket and every connection.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::sim
