/*
 * Opens the platform's WebSocket, collects the first snapshot from it, and then feeds its events
 * to a channel from a detached thread. StreamConnection makes Beast's asynchronous calls look
 * blocking: its io_context runs only inside open, read, send_text and close, so a connection
 * belongs to one thread at a time and needs no lock. The usual order is open_stream, then
 * await_switch if the account must change, then start_stream, which takes the connection over.
 * Texts are decoded into messages and these into broker events, which go to a TradingState during
 * the waits and to the channel afterwards.
 */
#include "dxtrade/stream.h"

#include "debug_log.h"
#include "detached_thread.h"
#include "dxtrade/stream_messages.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <thread>
#include <vector>

namespace kestrel::dxtrade {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Goes onto the base URL as it stands, already percent-encoded, and starts with the slash, so the
// base should not end in one.
constexpr std::string_view kConnectorTail =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
// One budget for TCP, TLS and the WebSocket upgrade together, not for each of them.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Kept short because the closing side waits this long for a peer that may already be gone.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as an empty one matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // char may be signed; without the cast, bytes from 0x80 up would compare as negative and
        // be taken for control characters. As it is, UTF-8 text passes.
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

// Header list of a handshake trace line: secrets masked, odd bytes not shown.
template <typename Fields>
std::string handshake_headers(const Fields& fields) {
    std::string out;
    for (const auto& field : fields) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const std::string_view value(field.value().data(), field.value().size());
        if (!out.empty()) out += ", ";
        out += name;
        out += '=';
        // Header names carry no fixed case, so the test ignores it. The whole value is masked,
        // cookie names included.
        if (beast::iequals(name, "Cookie") || beast::iequals(name, "Set-Cookie")) {
            out += kMask;
        } else {
            out += is_visible_text(value) ? value : "<binary>";
        }
    }
    return out;
}

// Gives stable names for the diagnostic lines. An orderly end of the TCP stream and one noticed by
// the HTTP parser get the same name.
std::string_view io_error_kind(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == http::error::end_of_stream) return "UnexpectedEof";
    if (ec == net::error::connection_reset) return "ConnectionReset";
    if (ec == net::error::connection_aborted) return "ConnectionAborted";
    if (ec == net::error::broken_pipe) return "BrokenPipe";
    if (ec == net::error::timed_out) return "TimedOut";
    if (ec == net::error::not_connected) return "NotConnected";
    return "Other";
}

// The specific codes are tested before the categories: an aborted operation is a system error too,
// and would otherwise read Io/Other. A reset connection, for example, falls through to the
// category test and becomes Io/ConnectionReset.
std::string error_category(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "ConnectionClosed";
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return "AlreadyClosed";
    const std::string_view category = ec.category().name();
    if (category == "system" || category == "asio.misc" || category == "beast.http") {
        return fmt::format("Io/{}", io_error_kind(ec));
    }
    if (category == "boost.beast.websocket") return "Protocol";
    // A prefix test, because the TLS layer reports through more than one category, asio.ssl.stream
    // among them.
    if (category.starts_with("asio.ssl")) return "Tls";
    return std::string(category);
}

std::string_view kind_text(WsRead::Kind kind) {
    switch (kind) {
        case WsRead::Kind::Text: return "Text";
        case WsRead::Kind::Binary: return "Binary";
        case WsRead::Kind::Ping: return "Ping";
        case WsRead::Kind::Pong: return "Pong";
        case WsRead::Kind::Close: return "Close";
        default: return "Frame";
    }
}

// Empty when the peer closed without a code. In the trace line of a Close frame, len therefore
// counts this rendered text and not the bytes received.
std::string close_text(const WsRead& read) {
    if (!read.close_code) return {};
    return fmt::format("code={} reason={}", close_status_name(*read.close_code), read.close_reason);
}

void trace_frame(std::string_view direction, std::string_view opcode, std::string_view payload) {
    diag_log(fmt::format("[wire/ws-{}] opcode={} len={} {}", direction, opcode, payload.size(), render_payload(payload)));
}

// Where the base URL points: host for the connection, port, and the Host header text.
struct Endpoint {
    bool tls = false;
    std::string host;
    std::string port;
    std::string authority;
    std::string target;
};

// Takes the scheme and the path from the WebSocket form of the URL, but the authority from the
// base URL. Splitting h:81 gives host h and port 81; with h alone the port follows from the
// scheme.
std::expected<Endpoint, std::string> parse_stream_url(std::string_view base_url) {
    const std::string url = stream_url(base_url);
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::unexpected(fmt::format("no scheme in {}", url));
    Endpoint e;
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme == "wss") {
        e.tls = true;
    } else if (scheme != "ws") {
        return std::unexpected(fmt::format("unsupported scheme {}", scheme));
    }
    e.authority = url_authority(base_url);
    // Starting behind the three characters of the scheme separator keeps its own slashes from
    // being taken for the path.
    const auto path = url.find('/', scheme_end + 3);
    e.target = path == std::string::npos ? "/" : url.substr(path);
    std::string_view hostport = e.authority;
    // User information before the last @ is no part of the name to connect to.
    if (const auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
    if (hostport.starts_with('[')) {
        // Inside brackets colons belong to the address, so only one after the closing bracket
        // starts a port: [h]:81 leaves :81 once the prefix is removed, and the port becomes 81.
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected(fmt::format("bad host in {}", url));
        e.host = hostport.substr(1, close - 1);
        hostport.remove_prefix(close + 1);
        if (hostport.starts_with(':')) e.port = hostport.substr(1);
    } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        e.host = hostport.substr(0, colon);
        e.port = hostport.substr(colon + 1);
    } else {
        e.host = hostport;
    }
    if (e.host.empty()) return std::unexpected(fmt::format("no host in {}", url));
    // Also covers an authority that ends in a bare colon, which leaves the port empty.
    if (e.port.empty()) e.port = e.tls ? "443" : "80";
    return e;
}

}  // namespace

// An https base becomes wss and an http base ws. Any other text passes through unchanged, and it
// is parse_stream_url that refuses a scheme it cannot use.
std::string stream_url(std::string_view base_url) {
    std::string url = replace_all(std::string(base_url), "https://", "wss://");
    url = replace_all(std::move(url), "http://", "ws://");
    return url + std::string(kConnectorTail);
}

// Keeps a port and user information: h:81/x gives h:81. Text without a scheme is read from its
// first character.
std::string url_authority(std::string_view base_url) {
    const auto scheme = base_url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

// ---- the connection ---------------------------------------------------------

constexpr std::size_t kKeptReadCapacity = 64 * 1024;

// The part shared by the plain and the TLS stream; the three start functions hide which one it is.
// The io_context sits in this base so that it is built before the derived class's socket and
// destroyed after it.
struct StreamConnection::Impl {
    virtual ~Impl() = default;

    net::io_context ioc;
    beast::flat_buffer buffer;
    // True from the start of an asynchronous read until its handler runs. Beast allows one read at
    // a time, and this flag keeps a second from starting.
    bool reading = false;
    // The outcome of the finished read, held until read() hands it out; no new read starts while
    // it is filled.
    std::optional<WsRead> completed;
    std::deque<WsRead> control;  // pings and pongs met by the pending read

    virtual void start_read() = 0;
    virtual void start_write(std::string text, std::function<void(beast::error_code)> done) = 0;
    virtual void start_close(std::function<void(beast::error_code)> done) = 0;

    // Runs handlers until `ready` holds or the time is up; false on time-out.
    template <typename Ready>
    bool run_until(Ready ready, Clock::time_point deadline) {
        // The condition is tested before the clock, so a result that is already there is returned
        // even when the time is up.
        while (!ready()) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_for(deadline - now) == 0 && !ready()) {
                // A stopped context has no work left that could still fulfil the condition, so
                // this gives up before the deadline rather than spinning.
                if (Clock::now() >= deadline || ioc.stopped()) return ready();
            }
        }
        return true;
    }

    // Runs when the pending read ends and turns its result into a WsRead. It only stores: tracing
    // and delivery are left to read().
    void on_read(beast::error_code ec, bool text, websocket::close_reason reason) {
        reading = false;
        WsRead r;
        if (!ec) {
            r.kind = text ? WsRead::Kind::Text : WsRead::Kind::Binary;
            r.payload = beast::buffers_to_string(buffer.data());
            // Beast appends to the buffer, so what is left in it would show up at the front of the
            // next message.
            buffer.consume(buffer.size());
            // Grown for one large message, it is not kept for the small ones.
            if (buffer.capacity() > kKeptReadCapacity) buffer.shrink_to_fit();
        } else if (ec == websocket::error::closed) {
            r.kind = WsRead::Kind::Close;
            // A close frame may come without a code; close_code then stays empty, and the log
            // lines can tell the two cases apart.
            if (reason.code != websocket::close_code::none) {
                r.close_code = static_cast<std::uint16_t>(reason.code);
                r.close_reason = std::string(reason.reason.data(), reason.reason.size());
            }
        } else {
            r.kind = WsRead::Kind::Error;
            r.error = ec.message();
            r.error_category = error_category(ec);
        }
        completed = std::move(r);
    }

    // Beast calls this in the middle of a read, so it only queues. The payload is a view and is
    // copied because the entry outlives the call.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return;  // the read itself reports it
        WsRead r;
        r.kind = kind == websocket::frame_type::ping ? WsRead::Kind::Ping : WsRead::Kind::Pong;
        r.payload = std::string(payload.data(), payload.size());
        control.push_back(std::move(r));
    }
};

namespace {

// Binds the shared part to one concrete stream type. Handlers keep a pointer to this object, so it
// lives on the heap and is passed on by unique_ptr, never moved itself.
template <typename Ws>
struct WsImpl final : StreamConnection::Impl {
    template <typename... Args>
    explicit WsImpl(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}

    Ws ws;

    void start_read() override {
        // The read goes into the member buffer, not a local one, because it stays pending when
        // read() times out.
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec, ws.got_text(), ws.reason()); });
    }
    void start_write(std::string text, std::function<void(beast::error_code)> done) override {
        // The write reads from this string until its handler runs, which may be after send_text
        // has given up waiting. Sharing ownership with the handler keeps it alive until then.
        auto owned = std::make_shared<std::string>(std::move(text));
        ws.text(true);
        ws.async_write(net::buffer(*owned), [owned, done](beast::error_code ec, std::size_t) { done(ec); });
    }
    void start_close(std::function<void(beast::error_code)> done) override {
        ws.async_close(websocket::close_reason(), [done](beast::error_code ec) { done(ec); });
    }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream, not beast::ssl_stream: Boost 1.81 declares that one's
// teardown twice with different defaults, which clang rejects as ambiguous.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Connects, secures and upgrades `ws`, with the browser's handshake headers.
template <typename Ws>
std::expected<void, BrokerError> handshake(WsImpl<Ws>& impl, const Endpoint& e, std::string_view base_url,
                                           std::string_view cookies, const std::string& url) {
    Ws& ws = impl.ws;
    auto failed = [](const beast::error_code& ec) { return std::unexpected(BrokerError::websocket(ec.message())); };
    // Fixed once, so a slow TCP connect leaves less time for TLS and the upgrade. The handlers
    // below refer to locals of this function; after an error the caller must drop the connection
    // and not run its io_context again.
    const auto deadline = Clock::now() + kConnectTimeout;
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(kConnectTimeout);

    beast::error_code ec;
    tcp::resolver resolver(impl.ioc);
    const auto endpoints = resolver.resolve(e.host, e.port, ec);
    if (ec) return failed(ec);
    bool done = false;
    tcp_layer.async_connect(endpoints, [&](beast::error_code c, const tcp::endpoint&) {
        ec = c;
        done = true;
    });
    impl.run_until([&] { return done; }, deadline);
    if (!done) return std::unexpected(BrokerError::websocket("connection timed out"));
    if (ec) return failed(ec);

    // The plain stream has no TLS layer, so this part must not even be compiled for it.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // Names the host inside the TLS greeting, so that a server with several sites can choose
        // the matching certificate.
        if (SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str()) != 1) {
            return std::unexpected(BrokerError::websocket("could not set the TLS server name"));
        }
        // The context verifies the certificate chain; this adds that the certificate must belong
        // to the host being contacted.
        tls.set_verify_callback(ssl::host_name_verification(e.host));
        done = false;
        tls.async_handshake(ssl::stream_base::client, [&](beast::error_code c) {
            ec = c;
            done = true;
        });
        impl.run_until([&] { return done; }, deadline);
        if (!done) return std::unexpected(BrokerError::websocket("TLS handshake timed out"));
        if (ec) return failed(ec);
    }

    // Our own header set in our own order; the generated key is kept, since
    // the answer is checked against it.
    const std::string origin(base_url);
    const std::string cookie_value(cookies);
    // Beast keeps the decorator in the stream and calls it while building the upgrade request, so
    // it captures copies and not references.
    ws.set_option(websocket::stream_base::decorator([authority = e.authority, cookie_value, origin,
                                                     url](websocket::request_type& req) {
        // Copied out first, since clear() destroys the field it is read from.
        const std::string key(req[http::field::sec_websocket_key]);
        // Removes the headers Beast has already filled in; otherwise the inserts below would add
        // second copies behind them.
        req.clear();
        req.insert("Host", authority);
        req.insert("Cookie", cookie_value);
        req.insert("Origin", origin);
        req.insert("Connection", "Upgrade");
        req.insert("Upgrade", "websocket");
        req.insert("Sec-WebSocket-Version", "13");
        req.insert("Sec-WebSocket-Key", key);
        // Logged here because this is where the final header list can be seen.
        diag_log(fmt::format("[wire/ws-handshake-tx] url={} headers=[{}]", url, handshake_headers(req)));
    }));
    websocket::response_type response;
    done = false;
    ws.async_handshake(response, e.authority, e.target, [&](beast::error_code c) {
        ec = c;
        done = true;
    });
    impl.run_until([&] { return done; }, deadline);
    if (!done) return std::unexpected(BrokerError::websocket("WebSocket handshake timed out"));
    if (ec) return failed(ec);
    diag_log(fmt::format("[wire/ws-handshake] status={} headers=[{}]", response.result_int(),
                         handshake_headers(response)));
    // The limit set above is for connecting only. Left armed, it would end the stream once
    // kConnectTimeout had passed; from here on run_until bounds each wait.
    tcp_layer.expires_never();
    // The callback keeps a reference to impl, which owns the stream and therefore lives as long as
    // the callback does.
    ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) { impl.on_control(kind, payload); });
    return {};
}

}  // namespace

StreamConnection::StreamConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConnection::~StreamConnection() = default;

// Refuses clear text before any socket is opened, then picks the stream type by scheme. Every
// failure comes back as a websocket BrokerError, with exceptions from setting up the sockets or
// TLS included.
std::expected<std::unique_ptr<StreamConnection>, BrokerError> StreamConnection::open(std::string_view base_url,
                                                                                     std::string_view cookies) {
    // The handshake carries the session cookies: never in clear text off this machine.
    if (auto plain = check_plain_http(base_url); !plain) return std::unexpected(BrokerError::websocket(plain.error()));
    const std::string url = stream_url(base_url);
    auto endpoint = parse_stream_url(base_url);
    if (!endpoint) {
        return std::unexpected(BrokerError::websocket(fmt::format("Failed to build WS request: {}", endpoint.error())));
    }
    try {
        if (endpoint->tls) {
            // One context for the whole process, created at the first TLS connection and reused by
            // later ones.
            static ssl::context tls_context = [] {
                ssl::context c(ssl::context::tls_client);
                c.set_default_verify_paths();
                c.set_verify_mode(ssl::verify_peer);
                return c;
            }();
            auto impl = std::make_unique<WsImpl<TlsWs>>(tls_context);
            if (auto done = handshake(*impl, *endpoint, base_url, cookies, url); !done) {
                return std::unexpected(done.error());
            }
            return std::unique_ptr<StreamConnection>(new StreamConnection(std::move(impl)));
        }
        auto impl = std::make_unique<WsImpl<PlainWs>>();
        if (auto done = handshake(*impl, *endpoint, base_url, cookies, url); !done) return std::unexpected(done.error());
        return std::unique_ptr<StreamConnection>(new StreamConnection(std::move(impl)));
    } catch (const std::exception& e) {
        return std::unexpected(BrokerError::websocket(e.what()));
    }
}

// Returns one frame, or Timeout once read_timeout_ has passed. A time-out loses nothing: the
// asynchronous read stays pending, and a later call picks up its result.
WsRead StreamConnection::read() {
    Impl& impl = *impl_;
    auto ready = [&] { return impl.completed.has_value() || !impl.control.empty(); };
    // Starts a read only when there is nothing to hand out and none is pending.
    if (!ready() && !impl.reading) {
        impl.reading = true;
        impl.start_read();
    }
    if (!impl.run_until(ready, Clock::now() + read_timeout_)) {
        WsRead timeout;
        timeout.kind = WsRead::Kind::Timeout;
        return timeout;
    }
    WsRead r;
    // Pings and pongs go first, as they came in before the pending message was complete. That
    // message stays in completed for the next call.
    if (!impl.control.empty()) {
        r = std::move(impl.control.front());
        impl.control.pop_front();
    } else {
        r = std::move(*impl.completed);
        impl.completed.reset();
    }
    if (r.kind == WsRead::Kind::Close) {
        trace_frame("rx", "Close", close_text(r));
    } else if (r.kind != WsRead::Kind::Error) {
        trace_frame("rx", kind_text(r.kind), r.payload);
    }
    // The client library answers every ping with the same payload itself.
    if (r.kind == WsRead::Kind::Ping) trace_frame("tx", "Pong", r.payload);
    return r;
}

namespace {

// Where a write's handler reports; shared, since a wait that times out
// leaves the handler to run during a later read.
struct Completion {
    bool done = false;
    beast::error_code ec;
};

}  // namespace

// True only when the write finished without an error in time. False after a time-out does not
// prove that the text stayed here. If a read is pending, its handler may run during this wait, and
// its result is kept for the next read().
bool StreamConnection::send_text(std::string_view text) {
    trace_frame("tx", "Text", text);
    auto completion = std::make_shared<Completion>();
    impl_->start_write(std::string(text), [completion](beast::error_code ec) {
        completion->ec = ec;
        completion->done = true;
    });
    impl_->run_until([&] { return completion->done; }, Clock::now() + kWriteTimeout);
    return completion->done && !completion->ec;
}

// The reason goes into the log line only; the close frame itself carries none. The outcome is
// ignored, since the caller is done with the connection either way.
void StreamConnection::close(std::string_view reason) {
    diag_log(fmt::format("[wire/ws-tx] opcode=Close len=0 local_initiated reason={}", reason));
    auto completion = std::make_shared<Completion>();
    impl_->start_close([completion](beast::error_code) { completion->done = true; });
    impl_->run_until([&] { return completion->done; }, Clock::now() + kCloseTimeout);
}

// ---- snapshot wait and switch confirmation -----------------------------------------

namespace {

// Decodes a text and applies its events, each shown to `see` first; true when accounts came with it.
template <typename See>
bool apply_text(std::string_view text, TradingState& state, std::optional<std::string>* tracking_id,
                bool replace_tracking_id, See see) {
    DecodedText decoded = decode_stream_text(text);
    // With replace_tracking_id the latest id wins; without it an id is taken only if there is none
    // yet. A null pointer means the caller has no use for it.
    if (tracking_id != nullptr && decoded.tracking_id && (replace_tracking_id || !*tracking_id)) {
        *tracking_id = std::move(decoded.tracking_id);
    }
    bool accounts = false;
    for (StreamMessage& message : decoded.messages) {
        for (BrokerEvent& event : to_broker_events(std::move(message))) {
            accounts = accounts || std::holds_alternative<broker_event::Accounts>(event);
            // Has to come before apply, which is given the event by move.
            see(event);
            state.apply(std::move(event));
        }
    }
    return accounts;
}

// Rounds up and never goes below zero. With 0.4 ms left, rounding down would give a limit of 0 and
// have the caller's loop spin until the deadline.
std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// Notes which parts of the snapshot have come, in whatever order. Metrics, positions and orders
// are kept per account id, because they may arrive before it is known which account is current.
void SnapshotProgress::see(const BrokerEvent& event) {
    if (auto* a = std::get_if<broker_event::Accounts>(&event)) {
        accounts_ = accounts_ || a->current.has_value();
    } else if (auto* m = std::get_if<broker_event::AccountMetrics>(&event)) {
        metrics_.insert(m->account_id);
    } else if (auto* p = std::get_if<broker_event::Positions>(&event)) {
        positions_.insert(p->account_id);
    } else if (auto* o = std::get_if<broker_event::Orders>(&event)) {
        orders_.insert(o->account_id);
    } else if (std::holds_alternative<broker_event::UserSettings>(event)) {
        settings_ = true;
    }
}

// Asks the state for the current account each time, so if that changes during the wait, the parts
// of the new account are the ones required.
bool SnapshotProgress::complete(const TradingState& state) const {
    // The settings count too: the connect repairs them from what it saw.
    const std::optional<std::string> current = state.current_account_id();
    return accounts_ && settings_ && current && metrics_.contains(*current) && positions_.contains(*current) &&
           orders_.contains(*current);
}

// Fails only when the connection cannot be opened. When the time runs out or the stream ends
// early, the state gathered so far is still returned, so callers must not take the snapshot as
// complete.
std::expected<OpenedStream, BrokerError> open_stream(std::string_view base_url, std::string_view cookies,
                                                     const SnapshotWait& wait) {
    auto connection = StreamConnection::open(base_url, cookies);
    if (!connection) return std::unexpected(connection.error());
    StreamConnection& conn = **connection;
    TradingState state;
    SnapshotProgress progress;
    std::optional<std::string> tracking_id;
    auto deadline = Clock::now() + wait.wait;
    auto last_text = Clock::now();
    bool extended = false;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        // No single read may outlast the wait, nor the quiet gap once the parts are in.
        const bool complete = progress.complete(state);
        // Once everything is in, reading goes on until no text has come for the quiet gap, so that
        // late updates still reach the state. The overall deadline holds all the same.
        const auto until_done = complete ? std::min(deadline, last_text + wait.quiet_gap) : deadline;
        if (complete && now >= until_done) break;
        conn.set_read_timeout(std::min<std::chrono::milliseconds>(kHandshakeReadTimeout, until(until_done)));
        WsRead r = conn.read();
        if (r.kind == WsRead::Kind::Timeout) continue;
        if (r.kind == WsRead::Kind::Close || r.kind == WsRead::Kind::Error) break;
        // Pings, pongs and binary frames do not move last_text, so they cannot prolong the quiet
        // gap.
        if (r.kind != WsRead::Kind::Text) continue;
        last_text = Clock::now();
        // The flag is read before this text is applied, so an id arriving together with the first
        // accounts may still replace an earlier one. After that the id is fixed, unless none has
        // come yet.
        const bool accounts = apply_text(r.payload, state, &tracking_id, !extended,
                                         [&](const BrokerEvent& e) { progress.see(e); });
        if (accounts && !extended) {
            extended = true;
            // Happens once and sets a new end instead of adding to the old one: accounts after 8 s
            // with an extension of 10 s end the wait at 18 s.
            deadline = Clock::now() + wait.extension;
        }
    }
    // The last limit in the loop may have been only a few milliseconds; the next reader should not
    // inherit it.
    conn.set_read_timeout(kHandshakeReadTimeout);
    return OpenedStream{std::move(*connection), tracking_id.value_or(""), std::move(state)};
}

// Reads until the target account is confirmed and the stream has then been quiet for the gap, or
// until the bound is reached. All events met on the way are applied to the state, so it already
// follows the new account on return.
SwitchWait await_switch(StreamConnection& connection, TradingState& state, std::string_view target,
                        std::chrono::milliseconds bound, std::chrono::milliseconds quiet_gap) {
    const auto deadline = Clock::now() + bound;
    // Two events prove the switch: an explicit notice naming the target, or an account list whose
    // current entry is the target.
    auto confirms = [&](const BrokerEvent& event) {
        if (auto* switched = std::get_if<broker_event::AccountSwitched>(&event)) return switched->account_id == target;
        auto* accounts = std::get_if<broker_event::Accounts>(&event);
        return accounts != nullptr && accounts->current && accounts->current->id == target;
    };
    bool confirmed = false;
    auto last_text = Clock::now();
    SwitchWait outcome = SwitchWait::Unconfirmed;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto until_done = confirmed ? std::min(deadline, last_text + quiet_gap) : deadline;
        if (confirmed && now >= until_done) break;
        connection.set_read_timeout(std::min<std::chrono::milliseconds>(kHandshakeReadTimeout, until(until_done)));
        WsRead r = connection.read();
        if (r.kind == WsRead::Kind::Close || r.kind == WsRead::Kind::Error) {
            // An end of the stream after the confirmation does not undo it; only an unconfirmed
            // switch is reported as Closed.
            if (!confirmed) outcome = SwitchWait::Closed;
            break;
        }
        if (r.kind != WsRead::Kind::Text) continue;
        last_text = Clock::now();
        // Confirmed never falls back to false, so a later event about another account does not
        // revoke it.
        apply_text(r.payload, state, nullptr, false, [&](const BrokerEvent& e) { confirmed = confirmed || confirms(e); });
    }
    connection.set_read_timeout(kHandshakeReadTimeout);
    return confirmed ? SwitchWait::Confirmed : outcome;
}

// ---- the stream thread ----------------------------------------------------------

namespace {

// Traffic figures of one stream, for the periodic and exit lines.
class StreamStats {
public:
    explicit StreamStats(std::chrono::milliseconds periodic)
        : periodic_(periodic), start_(Clock::now()), period_start_(start_) {}

    // Called once for each decoded message and for a text that holds none, not for pings. The gaps
    // and the age of the last receipt therefore describe texts alone.
    void update(std::optional<std::string_view> kind, std::size_t bytes) {
        const auto now = Clock::now();
        if (last_receive_) {
            const double gap = std::chrono::duration<double>(now - *last_receive_).count();
            constexpr std::array<double, 5> kBounds = {1, 5, 15, 30, 60};
            // upper_bound puts a gap equal to a bound into the higher class: 0.4 s counts in slot
            // 0, exactly 1 s in slot 1, and anything from 60 s up in slot 5. The first text has no
            // gap.
            gaps_[std::upper_bound(kBounds.begin(), kBounds.end(), gap) - kBounds.begin()]++;
        }
        last_receive_ = now;
        ++msgs_;
        bytes_ += bytes;
        if (kind) {
            auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const auto& k) { return k.first == *kind; });
            if (it == kinds_.end()) {
                kinds_.emplace_back(std::string(*kind), 1);
            } else {
                ++it->second;
            }
        }
    }
    std::uint64_t ping() {
        // The pong that answers a ping counts as the latest send.
        last_send_ = Clock::now();
        return ++pings_;
    }
    std::int64_t session_age() const { return age(start_); }

    void line(std::string_view tag) const {
        // Sorts a copy, because kinds_ itself has to stay in first-seen order for the next line.
        auto top = kinds_;
        std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (top.size() > 8) top.resize(8);
        std::string kinds;
        for (const auto& [name, count] : top) kinds += fmt::format("{}{}={}", kinds.empty() ? "" : ",", name, count);
        // An age of -1 means that it has not happened yet. The three X fields are fixed values;
        // nothing is counted for them.
        diag_log(fmt::format(
            "[ws/diag] {} session_age={}s last_recv_age={}s last_send_age={}s last_X_age={}s msgs={} bytes={} pings={} "
            "X_sent={} X_fail={} gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[{}] top_types=[{}]",
            tag, session_age(), last_receive_ ? age(*last_receive_) : -1, last_send_ ? age(*last_send_) : -1, -1, msgs_,
            bytes_, pings_, 0, 0, fmt::join(gaps_, ", "), kinds));
    }
    // The periodic line, when its time has come.
    void maybe_periodic() {
        // Looked at once per pass of the loop, so the line can come late by as much as one read
        // time-out. The next period starts from the moment of writing.
        if (Clock::now() - period_start_ < periodic_) return;
        line("PERIODIC");
        period_start_ = Clock::now();
    }

private:
    static std::int64_t age(Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
    }

    std::chrono::milliseconds periodic_;
    // Must stay above period_start_, which is initialised from it.
    Clock::time_point start_;
    Clock::time_point period_start_;
    std::optional<Clock::time_point> last_receive_;
    std::optional<Clock::time_point> last_send_;
    std::uint64_t msgs_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t pings_ = 0;
    // Six slots for five bounds: the last one takes whatever lies beyond them.
    std::array<std::uint64_t, 6> gaps_{};
    // Kinds in first-seen order, so equal counts keep a stable order.
    std::vector<std::pair<std::string, std::uint64_t>> kinds_;
};

void stream_exit(StreamConnection& conn, const StreamStats& stats, std::string_view reason) {
    diag_log(fmt::format("[ws/diag] stream EXIT reason={} session_age={}s", reason, stats.session_age()));
    conn.close(fmt::format("stream_exit/{}", reason));
}

void read_error_exit(StreamConnection& conn, const StreamStats& stats, std::string_view category,
                     std::string_view error) {
    diag_log(fmt::format("[ws/diag] DISCONNECT_CAUSE=read_error category={} err={}", category, error));
    stats.line("DISCONNECT_READ_ERR");
    stream_exit(conn, stats, "read_error");
}

void stream_loop(StreamConnection& connection, EventSender& tx, StreamStats& stats, const EventObserver& observe);

// The thread's body: a failure inside the loop ends the stream like a read
// error instead of ending the program.
void run_stream(std::unique_ptr<StreamConnection> conn, EventSender tx, std::chrono::milliseconds periodic,
                const EventObserver& observe) {
    // Declared outside the try block, so that the handler can still print the figures gathered
    // before the failure.
    StreamStats stats(periodic);
    try {
        stream_loop(*conn, tx, stats, observe);
    } catch (const std::exception& e) {
        // Reporting can throw as well, and an exception that leaves the thread's function would
        // terminate the program.
        try {
            report_thread_stopped("dxtrade", "stream thread", e.what());
            read_error_exit(*conn, stats, "Internal", e.what());
        } catch (const std::exception&) {
        }
    }
}

// Runs until the channel's receiver is gone, the server closes, or a read fails; each of these
// ways out logs its cause and closes the connection. A send that returns false is how the loop
// learns that nobody is listening any more.
void stream_loop(StreamConnection& connection, EventSender& tx, StreamStats& stats, const EventObserver& observe) {
    StreamConnection* conn = &connection;
    auto channel_exit = [&](std::string_view tag, std::string_view reason) {
        stats.line(tag);
        conn->close(reason);
    };
    for (;;) {
        WsRead r = conn->read();
        bool heard = r.kind != WsRead::Kind::Timeout;  // a frame that gave no event yet
        switch (r.kind) {
            case WsRead::Kind::Timeout:
                // Doubles as a probe: on a silent stream this is the send that reveals a closed
                // channel.
                if (!tx.send(broker_event::Idle{})) {
                    return channel_exit("CHANNEL_DISCONNECTED_ON_TIMEOUT", "channel_disconnected_on_timeout");
                }
                break;
            case WsRead::Kind::Text: {
                DecodedText decoded = decode_stream_text(r.payload);
                // Without messages the loop below does not run, so the bytes are counted here,
                // under no kind.
                if (decoded.messages.empty()) stats.update(std::nullopt, r.payload.size());
                if (decoded.unreadable) {
                    diag_log(fmt::format("[ws/diag] UNREADABLE text of {} bytes", r.payload.size()));
                    // Tells the receiver that something was lost. Messages that could be decoded
                    // from the same text are still delivered below.
                    if (!tx.send(broker_event::Idle{.alive = true, .unreadable = true})) {
                        return channel_exit("CHANNEL_DISCONNECTED", "channel_disconnected");
                    }
                }
                bool first = true;
                for (StreamMessage& message : decoded.messages) {
                    // The size of the text is charged to its first message only: 900 bytes holding
                    // three messages count as 900, 0 and 0, and the byte total stays right.
                    stats.update(kind_name(message), first ? r.payload.size() : 0);
                    first = false;
                    for (BrokerEvent& event : to_broker_events(std::move(message))) {
                        // The event itself shows that the server is there, so no extra Idle is
                        // needed after this text.
                        heard = false;
                        // Runs on the stream thread before the event is moved into the channel. An
                        // exception from it ends the stream through run_stream.
                        if (observe) observe(event);
                        if (!tx.send(std::move(event))) return channel_exit("CHANNEL_DISCONNECTED", "channel_disconnected");
                    }
                }
                break;
            }
            case WsRead::Kind::Binary:
                break;
            case WsRead::Kind::Ping: {
                const auto count = stats.ping();
                diag_log(fmt::format("[ws/diag] WS_PING received ping#{} session_age={}s pong_sent=true", count,
                                     stats.session_age()));
                break;
            }
            case WsRead::Kind::Pong:
                diag_log(fmt::format("[ws/diag] WS_PONG received session_age={}s", stats.session_age()));
                break;
            case WsRead::Kind::Close:
                diag_log(fmt::format("[ws/diag] DISCONNECT_CAUSE=server_close_frame {}",
                                     r.close_code ? close_text(r) : std::string("(no frame)")));
                stats.line("DISCONNECT_SERVER_CLOSE");
                return stream_exit(*conn, stats, "server_close_frame");
            case WsRead::Kind::Error:
                return read_error_exit(*conn, stats, r.error_category, r.error);
        }
        // A frame without an event still shows the server is there: outside
        // market hours pings may be all that comes, and must not read as silence.
        if (heard && !tx.send(broker_event::Idle{.alive = true}))
            return channel_exit("CHANNEL_DISCONNECTED", "channel_disconnected");
        stats.maybe_periodic();
    }
}

}  // namespace

BrokerResult<EventReceiver> start_stream(std::unique_ptr<StreamConnection> connection, StreamTiming timing,
                                         EventObserver observe) {
    // Set before the thread takes the connection over; afterwards that thread alone may touch it.
    connection->set_read_timeout(timing.read_timeout);
    auto [tx, rx] = make_event_channel();
    diag_log(fmt::format("[ws/diag] stream START keepalive_secs={} http_refresh_secs={} periodic_log_secs={}", "DISABLED",
                         "DISABLED", std::chrono::duration_cast<std::chrono::seconds>(timing.periodic).count()));
    // The lambda owns the connection and the sender, so both go when the thread's work ends. It is
    // mutable because they are moved on into run_stream, which also means that it can run only
    // once.
    auto body = [conn = std::move(connection), tx = std::move(tx), periodic = timing.periodic,
                 observe = std::move(observe)]() mutable { run_stream(std::move(conn), std::move(tx), periodic, observe); };
    if (auto refused = spawn_detached(std::move(body))) {
        return std::unexpected(BrokerError::websocket(fmt::format("could not start the stream thread: {}", *refused)));
    }
    return std::move(rx);
}

}  // namespace kestrel::dxtrade
