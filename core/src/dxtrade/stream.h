#pragma once

// The DXtrade Atmosphere WebSocket stream: the handshake the browser client
// makes, the wait for the first snapshot, and the thread that reads the
// stream for the rest of the session and forwards its events.

#include "broker.h"
#include "dxtrade/http_session.h"
#include "state.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::dxtrade {

inline constexpr auto kHandshakeReadTimeout = std::chrono::seconds(15);
inline constexpr auto kSnapshotWait = std::chrono::seconds(12);
inline constexpr auto kSnapshotExtension = std::chrono::seconds(3);
inline constexpr auto kStreamReadTimeout = std::chrono::seconds(5);
inline constexpr auto kPeriodicLogInterval = std::chrono::seconds(30);

// The stream URL: ws(s) form of the base URL, the connector path, tracking id
// "0" and the Atmosphere parameters of the browser client.
std::string stream_url(std::string_view base_url);
// Host and optional port of the base URL, as the Host header carries them.
std::string url_authority(std::string_view base_url);

// What one read of the connection gave.
struct WsRead {
    enum class Kind { Text, Binary, Ping, Pong, Close, Timeout, Error };
    Kind kind = Kind::Error;
    std::string payload;  // text, bytes or control data
    std::optional<std::uint16_t> close_code;  // Close with a status
    std::string close_reason;
    std::string error;           // Error: the client's text
    std::string error_category;  // Error: ConnectionClosed, AlreadyClosed, Io/<kind>, or the client's error name
};

// One WebSocket client connection (plain or TLS) with a read time-out that
// never cancels the pending read. Used by one thread at a time.
class StreamConnection {
public:
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Connects to the stream URL with the browser's seven handshake headers;
    // traces the handshake both ways.
    static std::expected<std::unique_ptr<StreamConnection>, BrokerError> open(std::string_view base_url,
                                                                              std::string_view cookies);

    void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
    // Reads one message (traced), or reports the time-out or the error.
    WsRead read();
    // Sends one text message (traced); false when it could not be sent.
    bool send_text(std::string_view text);
    // Traces the local close with its reason, sends a Close frame without
    // payload and flushes; errors are ignored.
    void close(std::string_view reason);

    struct Impl;

private:
    explicit StreamConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds read_timeout_ = kHandshakeReadTimeout;
};

// What open_stream hands the connect sequence.
struct OpenedStream {
    std::unique_ptr<StreamConnection> connection;
    std::string tracking_id;  // empty when none was seen
    TradingState state;       // the first snapshot
};

// Handshake, then up to 12 s (3 more once accounts arrived) of snapshot.
// `wait` and `extension` are shortened by tests only.
std::expected<OpenedStream, BrokerError> open_stream(std::string_view base_url, std::string_view cookies,
                                                     std::chrono::milliseconds wait = kSnapshotWait,
                                                     std::chrono::milliseconds extension = kSnapshotExtension);

// Reads until `duration` has passed at a short read time-out, applying every
// decoded message to `state`; stops early at a close or a read error.
void drain_stream(StreamConnection& connection, TradingState& state, std::chrono::milliseconds duration);

// The stream thread's pace; tests shorten it.
struct StreamTiming {
    std::chrono::milliseconds read_timeout = kStreamReadTimeout;
    std::chrono::milliseconds periodic = kPeriodicLogInterval;
};

// Sees each event on the stream thread just before it is sent.
using EventObserver = std::function<void(const BrokerEvent&)>;

// Starts the stream thread (detached) that owns the connection and returns
// the receiving end of its event channel; an error when no thread could start.
BrokerResult<EventReceiver> start_stream(std::unique_ptr<StreamConnection> connection, StreamTiming timing = {},
                                         EventObserver observe = {});

}  // namespace kestrel::dxtrade
