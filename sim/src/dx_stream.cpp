/*
 * Serves one WebSocket from a blocking handshake to its end. accept() has to succeed before run(),
 * which starts the read loop and then blocks in the io_context. Calls from other threads are
 * posted to that context, so the queue and its flags need no lock. pump() writes one queued item
 * at a time and its completion starts the next, while a failed read leads to finish(), which lets
 * run() return.
 */
#include "dx_stream.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

namespace kestrel::sim {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A client that never answers our Close frame is dropped after this.
constexpr auto kClosingHandshakeLimit = std::chrono::seconds(5);
// 1,048,576 bytes. A longer incoming message fails the read and so ends the stream.
constexpr std::size_t kMessageLimit = 1 << 20;

}  // namespace

// ws_ holds only a reference to the socket, so the socket must outlive this object.
DxStream::DxStream(net::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds latency)
    : ioc_(ioc), latency_(latency), ws_(socket) {}

std::optional<std::string> DxStream::accept(const beast::http::request<beast::http::string_body>& request) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kClosingHandshakeLimit;
    // A quiet client may stay connected for as long as it likes, and the library sends no pings of
    // its own: those on the wire come from ping().
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kMessageLimit);
    ws_.auto_fragment(false);  // one frame per message, however long
    beast::error_code ec;
    ws_.accept(request, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

void DxStream::run(Handlers handlers) {
    handlers_ = std::move(handlers);
    // The guard keeps ioc_.run() from returning until finish() resets it.
    work_.emplace(ioc_.get_executor());
    // The library calls this from within a read, so pongs are noticed only because read() keeps
    // one pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && handlers_.pong) handlers_.pong(std::string(payload));
    });
    read();
    ioc_.run();
}

void DxStream::send(std::vector<std::string> texts) {
    for (auto& t : texts) enqueue(Outgoing{Outgoing::Kind::Text, std::move(t), 0});
}

void DxStream::ping(std::string payload) { enqueue(Outgoing{Outgoing::Kind::Ping, std::move(payload), 0}); }

void DxStream::close(std::optional<std::pair<int, std::string>> code_and_reason) {
    Outgoing out{Outgoing::Kind::Close, "", 0};
    if (code_and_reason) {
        out.code = code_and_reason->first;
        out.data = std::move(code_and_reason->second);
    }
    enqueue(std::move(out));
}

// Closing on the connection's thread makes the pending read fail there, and the stream ends
// through finish() as usual.
void DxStream::abort() {
    net::post(ioc_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    });
}

void DxStream::enqueue(Outgoing out) {
    // Latency counts from the hand-over, not from the turn in the queue: with 50 ms, two texts
    // given together both fall due after 50 ms, not after 50 and 100.
    out.due = std::chrono::steady_clock::now() + latency_;
    net::post(ioc_, [this, out = std::move(out)]() mutable {
        // Nothing follows a Close frame.
        if (ended_ || closing_) return;
        // Set on queueing, so items ahead of the Close still go out and later ones are dropped.
        closing_ = out.kind == Outgoing::Kind::Close;
        queue_.push_back(std::move(out));
        pump();
    });
}

void DxStream::pump() {
    // busy_ covers a timer wait as well as a write, so an item queued meanwhile cannot start a
    // second one.
    if (busy_ || ended_ || queue_.empty()) return;
    busy_ = true;
    // Due times only grow along the queue, so waiting for the first keeps the order.
    if (queue_.front().due > std::chrono::steady_clock::now()) {
        delay_.expires_at(queue_.front().due);
        // A wait cancelled by finish() lands here too; pump() then sees ended_ and does nothing.
        delay_.async_wait([this](beast::error_code) {
            busy_ = false;
            pump();
        });
        return;
    }
    // The write refers to this text without copying it, so it must stay put in current_ until the
    // completion runs.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto done = [this](beast::error_code ec) {
        busy_ = false;
        if (ec) {
            // A failed write only drops what was queued; the end handler is left to the read loop.
            queue_.clear();
            return;
        }
        pump();
    };
    switch (current_.kind) {
        case Outgoing::Kind::Text:
            ws_.text(true);
            if (handlers_.writing) handlers_.writing(current_.data);
            ws_.async_write(net::buffer(current_.data), [done](beast::error_code ec, std::size_t) { done(ec); });
            break;
        case Outgoing::Kind::Ping:
            ws_.async_ping(websocket::ping_data(current_.data.data(), current_.data.size()), done);
            break;
        case Outgoing::Kind::Close: {
            websocket::close_reason reason;  // code none: a frame without payload
            if (current_.code) reason = websocket::close_reason(static_cast<websocket::close_code>(current_.code), current_.data);
            ws_.async_close(reason, done);
            break;
        }
    }
}

void DxStream::read() {
    ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            finish();
            return;
        }
        if (ws_.got_text() && handlers_.text) {
            // One bad message must not take the connection's thread down with the stream.
            try {
                handlers_.text(beast::buffers_to_string(in_.data()));
            } catch (const std::exception&) {
            }
        }
        // Reads append to the buffer, so without this the next message would arrive with this one
        // in front of it.
        in_.consume(in_.size());
        read();
    });
}

void DxStream::finish() {
    if (ended_) return;
    // Set first, so that items already posted by other threads are discarded when their turn
    // comes.
    ended_ = true;
    if (handlers_.end) handlers_.end();
    queue_.clear();
    // Whatever is still under way gives up, so run() can return.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    delay_.cancel();
    work_.reset();
}

}  // namespace kestrel::sim
