/*
 * Keeps one unused TCP or TLS connection open on a detached thread and spends it on a single
 * HTTP/1.1 request. The constructor fixes the target and starts the keeper, which fills one slot;
 * perform empties the slot, or opens a line itself, then writes, reads and drops the line. Both
 * sides hold the same shared state, with a mutex over the slot and the stop flag. Each line runs
 * its own io_context on whichever thread holds it, so a line must have one owner at a time.
 */
#include "dxtrade/ready_connection.h"

#include "debug_log.h"
#include "detached_thread.h"
#include "utf8.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestrel::dxtrade {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often the idle connection is looked at, and the pause after a failed open.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
constexpr auto kRetryPause = std::chrono::seconds(1);
// Limits the keeper's own attempts only; a line opened inside perform is bound by that request's
// deadline.
constexpr auto kOpenLimit = std::chrono::seconds(30);

// Borrows libcurl's codes and texts although no libcurl transfer runs here, so callers read the
// same wording as from the agent. The time-out flag follows from the code alone.
TransportFailure failure(CURLcode code, bool maybe_sent = false) {
    return TransportFailure{curl_easy_strerror(code), maybe_sent, code == CURLE_OPERATION_TIMEDOUT};
}

// Built once, on first use, and shared by the keeper and the requesting threads. verify_peer makes
// the handshake fail when the certificate chain does not lead to one of the system's roots.
ssl::context& tls_context() {
    static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return context;
}

// One connection, plain or TLS, driven by its own io_context with deadlines.
struct Line {
    // Order matters: the TCP stream is built on the io_context and the TLS stream refers to the
    // TCP stream, so they must be destroyed in reverse.
    net::io_context ioc;
    beast::tcp_stream tcp{ioc};
    std::optional<ssl::stream<beast::tcp_stream&>> tls;

    // Runs until `done` or the deadline; on time-out the socket is closed so
    // the pending operation ends, and false comes back.
    bool run_until(const bool& done, Clock::time_point deadline) {
        // An io_context that has run out of work stays stopped, and would run no handler for the
        // next operation without this.
        ioc.restart();
        while (!done && Clock::now() < deadline) {
            // Zero handlers and a stopped context mean nothing is pending, so done can no longer
            // become true and waiting on is pointless.
            if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
        }
        if (done) return true;
        beast::error_code ignored;
        tcp.socket().close(ignored);
        // The aborted operation's handler writes to variables on the stack of io(), so it has to
        // run before that frame goes away.
        ioc.restart();
        ioc.run();
        return false;
    }

    // The platform has closed it, or it broke, while it was idle.
    bool closed_by_peer() {
        // A zero time-out makes this a glance, not a wait. Only hang-up and error conditions are
        // asked for, so unread bytes, such as TLS session tickets, do not count as closed. A poll
        // that itself fails does.
        pollfd p{tcp.socket().native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) != 0 || !tcp.socket().is_open();
    }

    // Turns one asynchronous operation into a blocking call. Look at timed_out first: after a
    // time-out the returned code only describes the abort.
    template <typename Op>
    beast::error_code io(Op op, Clock::time_point deadline, bool& timed_out) {
        beast::error_code ec;
        bool done = false;
        op([&](beast::error_code c, auto&&...) {
            ec = c;
            done = true;
        });
        timed_out = !run_until(done, deadline);
        return ec;
    }
};

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string origin;
};

// TCP, then TLS with the platform's name checked; the failure as libcurl would name it.
std::expected<std::unique_ptr<Line>, TransportFailure> open_line(const Target& target, Clock::time_point deadline) {
    auto line = std::make_unique<Line>();
    bool timed_out = false;
    tcp::resolver resolver(line->ioc);
    beast::error_code ec;
    const auto endpoints = resolver.resolve(target.host, target.port, ec);
    if (ec) return std::unexpected(failure(CURLE_COULDNT_RESOLVE_HOST));
    ec = line->io([&](auto handler) { line->tcp.async_connect(endpoints, handler); }, deadline, timed_out);
    if (timed_out) return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT));
    if (ec) return std::unexpected(failure(CURLE_COULDNT_CONNECT));
    // Lets a small request leave at once instead of waiting for earlier data to be acknowledged. A
    // failure to set it does not fail the connection.
    line->tcp.socket().set_option(tcp::no_delay(true), ec);
    if (target.tls) {
        auto& tls = line->tls.emplace(line->tcp, tls_context());
        if (SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1) {
            return std::unexpected(failure(CURLE_SSL_CONNECT_ERROR));
        }
        // The chain check alone would accept a valid certificate issued for some other host; this
        // ties it to the target's name.
        tls.set_verify_callback(ssl::host_name_verification(target.host));
        ec = line->io([&](auto handler) { tls.async_handshake(ssl::stream_base::client, handler); }, deadline,
                      timed_out);
        if (timed_out) return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT));
        if (ec) return std::unexpected(failure(CURLE_PEER_FAILED_VERIFICATION));
    }
    return line;
}

// A gzip or deflate body as text; nullopt for an encoding it cannot read.
std::optional<std::string> decoded(std::string_view encoding, std::string body) {
    if (encoding.empty() || encoding == "identity") return body;
    if (encoding != "gzip" && encoding != "deflate" && encoding != "x-gzip") return std::nullopt;
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;  // 32: either wrapping
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    char chunk[16384];
    int rc = Z_OK;
    // The limit is tested before each chunk, so a small body that inflates enormously costs at
    // most one chunk over it: 10 MiB is 640 chunks of 16384 bytes, and the loop ends after the
    // 641st.
    while (rc == Z_OK && out.size() <= kMaxBodyBytes) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    // A truncated, corrupt or oversized stream never reaches its end marker and counts as
    // unreadable, so no partial text is returned.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

// Owned jointly by the ReadyConnection and the keeper thread, so it lasts until the later of the
// two is gone. The mutex covers ready and stopping; target is settled before the keeper starts.
struct ReadyConnection::Shared {
    Target target;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<Line> ready;  // open, and no request has used it
    bool stopping = false;

    // The kept line when it is still open; the caller then owns it.
    std::unique_ptr<Line> take() {
        std::unique_ptr<Line> line;
        {
            std::lock_guard lock(mutex);
            line = std::move(ready);
        }
        // Wakes the keeper now, so that the replacement opens while this request is still under
        // way.
        changed.notify_all();
        if (line && line->closed_by_peer()) {
            diag_log("[order] the connection kept ready was closed by the platform: opening another");
            line.reset();
        }
        return line;
    }

    // The keeper's thread: a line open at all times, replaced when used or
    // when the platform closes it.
    static void keep(std::shared_ptr<Shared> self) {
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            if (self->ready && self->ready->closed_by_peer()) self->ready.reset();
            if (!self->ready) {
                // Opening can take up to kOpenLimit; with the lock held, take(), ready() and the
                // destructor would wait that long.
                lock.unlock();
                auto line = open_line(self->target, Clock::now() + kOpenLimit);
                lock.lock();
                if (line) {
                    self->ready = std::move(*line);
                } else {
                    // Waits on stopping alone, so a take() in the meantime does not cut the pause
                    // short.
                    self->changed.wait_for(lock, kRetryPause, [&] { return self->stopping; });
                    continue;
                }
            }
            self->changed.wait_for(lock, kWatchInterval, [&] { return self->stopping || !self->ready; });
        }
    }
};

ReadyConnection::ReadyConnection(std::string_view base_url) : shared_(std::make_shared<Shared>()) {
    auto parts = url_parts(std::string(base_url));
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return;
    shared_->target = Target{parts->scheme == "https", parts->host, parts->port, parts->origin};
    // A returned value means the thread was refused. Clearing the target makes serves() answer
    // false for every URL.
    if (spawn_detached([shared = shared_] { Shared::keep(shared); })) shared_->target = {};
}

// Does not join the thread. A keeper in the middle of an open sees the flag once that attempt
// ends.
ReadyConnection::~ReadyConnection() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->ready.reset();
    }
    shared_->changed.notify_all();
}

bool ReadyConnection::serves(std::string_view url) const {
    if (shared_->target.origin.empty()) return false;
    auto parts = url_parts(std::string(url));
    return parts && parts->origin == shared_->target.origin;
}

bool ReadyConnection::ready() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ready != nullptr;
}

// Callers check serves() first: the URL supplies only the Host header and the path, while the
// connection goes to the stored target.
SendResult<RawResponse> ReadyConnection::perform(std::string_view method, const std::string& url,
                                                 const Headers& headers, std::string_view body,
                                                 long timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto parts = url_parts(url);
    if (!parts) return std::unexpected(failure(CURLE_URL_MALFORMAT));
    std::unique_ptr<Line> line = shared_->take();
    if (!line) {
        auto opened = open_line(shared_->target, deadline);
        // Nothing has been written yet, so maybe_sent stays false here, unlike in the failures
        // below.
        if (!opened) return std::unexpected(std::move(opened.error()));
        line = std::move(*opened);
    }

    const bool has_body = method == "POST" || method == "PUT";
    const http::verb verb = method == "POST"     ? http::verb::post
                            : method == "PUT"    ? http::verb::put
                            : method == "DELETE" ? http::verb::delete_
                                                 : http::verb::get;
    http::request<http::string_body> request{verb, parts->target, 11};
    request.set(http::field::host, parts->authority);
    request.set(http::field::user_agent, kUserAgent);
    // insert, unlike set, keeps repeated names and the given order.
    for (const Header& h : headers) request.insert(h.name, h.value);
    if (has_body) {
        request.body() = std::string(body);
        request.content_length(body.size());
    }

    bool timed_out = false;
    // From here on the platform may have the request: it is never sent again.
    auto write = [&](auto& stream) {
        return line->io([&](auto handler) { http::async_write(stream, request, handler); }, deadline, timed_out);
    };
    beast::error_code ec = line->tls ? write(*line->tls) : write(line->tcp);
    if (timed_out) return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, true));
    if (ec) return std::unexpected(failure(CURLE_SEND_ERROR, true));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Counts bytes on the wire, before decompression: 4 times 10 MiB is 40 MiB.
    parser.body_limit(4 * kMaxBodyBytes);
    auto read = [&](auto& stream) {
        return line->io([&](auto handler) { http::async_read(stream, buffer, parser, handler); }, deadline, timed_out);
    };
    ec = line->tls ? read(*line->tls) : read(line->tcp);
    if (timed_out) return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, true));
    if (ec == http::error::body_limit) {
        // An oversized body does not void the answer: the server has replied, so its status and
        // headers are still returned.
        ec = {};
    } else if (ec) {
        return std::unexpected(failure(parser.got_some() ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING, true));
    }

    http::response<http::string_body> response = parser.release();
    RawResponse raw;
    raw.status = static_cast<std::uint16_t>(response.result_int());
    raw.url = url;
    std::string encoding;
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "content-encoding") encoding = std::string(field.value());
        raw.headers.push_back({std::move(name), std::string(field.value())});
    }
    auto text = decoded(encoding, std::move(response.body()));
    // A body that fails one of these tests is left empty, and the reply still succeeds with its
    // status.
    if (text && text->size() <= kMaxBodyBytes && is_valid_utf8(*text)) raw.body = std::move(*text);
    // Used once: the line closes as it goes out of scope, and the keeper opens the next.
    return raw;
}

}  // namespace kestrel::dxtrade
