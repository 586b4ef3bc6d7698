#pragma once

// One open stream of the web platform: a server-side WebSocket on a socket
// the HTTP server accepted. The connection's own thread runs it; any thread
// may hand it texts, pings or a close, which reach the socket one at a time
// in the order given, so frames of two writers never interleave.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim {

class DxStream {
public:
    struct Handlers {
        std::function<void(std::string)> text;  // a text message from the client
        std::function<void(std::string)> pong;  // with its payload
        std::function<void()> end;              // the stream is over; nothing may be posted after this returns
        // Each text just before it is written to the socket (latency benches).
        std::function<void(std::string_view)> writing = {};
    };

    // Every message leaves `latency` after it was handed over, as over a distant line.
    DxStream(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
             std::chrono::milliseconds latency = std::chrono::milliseconds(0));
    DxStream(const DxStream&) = delete;
    DxStream& operator=(const DxStream&) = delete;

    // Answers the upgrade request; the error text when the handshake failed.
    std::optional<std::string> accept(const boost::beast::http::request<boost::beast::http::string_body>& request);
    // Serves the stream on the calling thread until it is over.
    void run(Handlers handlers);

    // Callable from any thread while the stream runs.
    void send(std::vector<std::string> texts);
    void ping(std::string payload);  // at most 125 bytes
    // A Close frame: with a code (and reason) or, without, an empty one.
    void close(std::optional<std::pair<int, std::string>> code_and_reason);
    // Drops the connection without a closing handshake.
    void abort();

private:
    struct Outgoing {
        enum class Kind { Text, Ping, Close } kind = Kind::Text;
        std::string data;  // text, ping payload or close reason
        int code = 0;      // 0: a Close frame without payload
        std::chrono::steady_clock::time_point due{};
    };

    void enqueue(Outgoing out);
    void pump();
    void read();
    void finish();

    boost::asio::io_context& ioc_;
    std::chrono::milliseconds latency_;
    boost::asio::steady_timer delay_{ioc_};
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws_;
    Handlers handlers_;
    boost::beast::flat_buffer in_;
    // Touched on the connection's thread only.
    std::deque<Outgoing> queue_;
    Outgoing current_;
    bool busy_ = false;
    bool closing_ = false;
    bool ended_ = false;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace kestrel::sim
