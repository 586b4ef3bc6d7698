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
#include <set>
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

// A pause of the stream this long after the snapshot's parts have come ends the wait for it.
inline constexpr auto kQuietGap = std::chrono::milliseconds(150);

// How long open_stream waits for the first snapshot; tests shorten it.
struct SnapshotWait {
    std::chrono::milliseconds wait = kSnapshotWait;            // at most, from the handshake on
    std::chrono::milliseconds extension = kSnapshotExtension;  // at most, once accounts arrived
    std::chrono::milliseconds quiet_gap = kQuietGap;
};

// Which parts of a snapshot have come: the accounts with the current one,
// and that account's metrics, positions, orders and the user's settings.
class SnapshotProgress {
public:
    void see(const BrokerEvent& event);
    bool complete(const TradingState& state) const;

private:
    bool accounts_ = false;
    bool settings_ = false;
    std::set<std::string> metrics_, positions_, orders_;  // by account
};

// Handshake, then the snapshot: it ends a quiet gap after its parts have all
// come, and at the latest 12 s after the handshake or 3 s after the accounts.
std::expected<OpenedStream, BrokerError> open_stream(std::string_view base_url, std::string_view cookies,
                                                     const SnapshotWait& wait = {});

// How a wait for the platform's word on an account switch ended.
enum class SwitchWait { Confirmed, Closed, Unconfirmed };

// Reads the stream, applying every decoded message to `state`, until it
// confirms the move to `target` (its ACCOUNT_SWITCHED, or accounts whose
// current one is the target), closes or fails, or `bound` has passed. Once
// confirmed it reads on until a quiet gap (still within `bound`), so the
// account's own messages that follow are in the state too.
SwitchWait await_switch(StreamConnection& connection, TradingState& state, std::string_view target,
                        std::chrono::milliseconds bound, std::chrono::milliseconds quiet_gap);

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
