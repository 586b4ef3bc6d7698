/*
 * Runs one client session with TWS/IB Gateway over a TCP socket. Connecting opens the socket and
 * does the handshake on the caller's thread; then a writer thread sends queued payloads as the
 * pacer allows, and a reader thread decodes frames and routes each message to the channel of
 * whoever asked for it. Callers register their channel and queue their request under one lock, so
 * a reply cannot arrive before its route exists. `mu` guards the routes and `out_mu` the outgoing
 * queue; a thread that needs both takes `mu` first. The first cause that ends the session is kept,
 * closes the open channels and is handed to later calls.
 */
#include "tws/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "tws/decode.h"
#include "tws/encode.h"
#include "tws/pacer.h"
#include "tws/wire.h"

namespace kestrel::tws {

namespace {

// Order messages kept for an update stream nobody has opened yet.
constexpr std::size_t kEarlyUpdateLimit = 4096;
// Market data answers kept while the consumer falls behind.
constexpr std::size_t kMarketDataLimit = 1 << 16;

// Remembered per request id, because each kind needs its own cancel message later.
enum class MarketRequest { Quotes, Depth, TickByTick };



// Joins several lambdas into one object whose call operator is picked by argument type. In a
// std::visit, a message type that no lambda accepts is a compile error, so a new type cannot be
// forgotten silently.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 has no deduction for aggregates

Error make_error(Error::Kind kind, std::string message, int code = 0) { return Error{kind, std::move(message), code}; }

std::string os_error(int err) { return std::strerror(err); }

struct HostPort {
    std::string host;
    std::string port;
};

// Splits host:port at the last colon, or at "]:" when the host is in brackets because it contains
// colons itself. For "[h]:4000" the close is at index 2, so the host is the 1 character from index
// 1 and the port starts at index 4.
std::optional<HostPort> split_address(std::string_view address) {
    std::string_view host, port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    // The number serves the range check alone; the port travels on as text, which is what
    // getaddrinfo takes.
    auto number = parse_integer(port);
    if (host.empty() || port.empty() || !number || *number <= 0 || *number > 65535) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

// Milliseconds until the deadline, in the form poll expects. A negative timeout would make poll
// wait without limit, so a deadline already passed becomes 0. The upper bound, about 12 days,
// keeps the value inside an int.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Tries the resolved addresses in turn and returns the first socket that connects. They share one
// deadline, so a timeout ends the whole attempt, while a refused address just leads on to the
// next.
std::expected<int, Error> open_socket(std::string_view address, Clock::time_point deadline) {
    auto hp = split_address(address);
    if (!hp) return std::unexpected(make_error(Error::Kind::Invalid, fmt::format("invalid gateway address \"{}\": expected host:port", address)));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(make_error(Error::Kind::Connect, fmt::format("cannot resolve {}: {}", hp->host, gai_strerror(rc))));
    }
    // Owns the address list from here on, so each return below frees it; the loop only walks it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking while connecting, so that connect returns at once and the poll below can
        // limit the wait. Close-on-exec keeps the socket out of child processes.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready == 0) {
                ::close(fd);
                return std::unexpected(make_error(Error::Kind::Connect, fmt::format("connect to {} timed out", address)));
            }
            // A finished connect is not yet a successful one: SO_ERROR holds the result. It is
            // copied to errno so that the failure path at the end of the loop can report it like
            // an immediate error.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        // Connected: the socket goes back to blocking mode, which the later send and recv loops
        // rely on. In non-blocking mode write_all would take a full send buffer for a broken
        // connection.
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Turns off Nagle's algorithm, so a small message such as an order is not held back
            // until earlier data is acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = os_error(errno);
        ::close(fd);
    }
    return std::unexpected(make_error(Error::Kind::Connect, fmt::format("connect to {} failed: {}", address, last)));
}

// Sends everything or returns false with errno set by the failing call. One send may take only
// part of the bytes, so the view shrinks by what was accepted and the loop goes on. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE, which would end the
// process.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Catches an order without action or type before a byte is queued; other fields are not looked at
// here.
std::expected<void, Error> check_order(const Order& order) {
    if (order.order_type.empty() || order.action.empty()) {
        return std::unexpected(make_error(Error::Kind::Invalid, "order needs an action and an order type"));
    }
    return {};
}

// Codes after which a cancel's reply stream ends. A notice with another code is still delivered to
// that stream but leaves it open.
bool is_final_cancel_notice(int code) { return code == 202 || code == 10147 || code == 10148 || code == 161; }

// Statuses that end the replies to a cancel or a modify. Replies to a placement do not use this to
// decide their end.
bool is_final_status(std::string_view s) {
    return s == "Cancelled" || s == "ApiCancelled" || s == "Filled" || s == "Inactive";
}

}  // namespace

// Notices keep their number in `id`, the other market data types in `req_id`. The constexpr branch
// is needed since neither member exists in both.
int request_id(const MarketData& message) {
    return std::visit([](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Notice>) {
            return m.id;
        } else {
            return m.req_id;
        }
    }, message);
}

// Tells whether a market data request lives on after a notice. On false, route_notice forgets the
// id, and ticks that still come for it are dropped. Code 2150 keeps the request under any data
// type; 10089 keeps it if the requested type is 3 or higher, and ends it for type 1.
bool keeps_market_request(const Notice& n, int requested_type) {
    if (n.code == 10167 || n.code == 10090 || n.code == 10091 || n.code == 317) return true;
    if (n.code >= 2100 && n.code <= 2199) return true;
    return n.code == 10089 && requested_type >= 3;
}

// The state behind a Client. It derives from enable_shared_from_this because subscriptions hold a
// weak pointer to it: dropping one after the client is gone then finds nothing and does nothing.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    // A negative pace limit is raised to 0 before the cast, as it would otherwise turn into a huge
    // unsigned number.
    Impl(int socket, int id, ClientOptions opts)
        : fd(socket), client_id(id), options(opts),
          outbox(Pacer(static_cast<std::size_t>(std::max(opts.pace_limit, 0)), opts.pace_window)) {}
    // Covers an Impl whose handshake failed before a Client took it over. After an earlier
    // shutdown this repeat changes nothing: the session has ended, the threads are not joinable
    // and fd is -1.
    ~Impl() { shutdown(); }

    int fd;
    int client_id;
    ClientOptions options;
    int server_version = 0;
    std::string connection_time;
    // Atomic, since callers draw ids without taking `mu` while the reader may raise the value.
    std::atomic<int> next_order_id{0};
    // Starts at kFirstRequestId so that route_notice can tell request ids from order ids by
    // comparing with that one bound.
    std::atomic<int> next_request_id{kFirstRequestId};
    std::atomic<std::size_t> skipped{0};
    FrameReader frames;  // the handshake's, then the reader thread's

    mutable std::mutex mu;  // everything below, up to market_data_type
    std::condition_variable slot_free;
    std::vector<std::string> accounts;
    // Set once by end_session and not cleared again; check_open returns it to later calls.
    std::optional<Error> ended;
    // Position and open order snapshots carry no request id, so each has a single slot. Not null
    // means a snapshot is running and the next one has to wait on slot_free.
    std::shared_ptr<Channel<Position>> positions_slot;
    std::shared_ptr<Channel<PositionUpdate>> position_stream;
    // The stream's first list is still coming: its rows and end would be
    // taken for a snapshot's, so snapshots wait as for a running one.
    bool position_list_due = false;
    std::shared_ptr<Channel<OrderUpdate>> open_orders_slot;
    // Summaries, pnls, details, symbols and executions are keyed by request id, while cancels,
    // modifies and placements are keyed by order id. An entry exists while its reply is open.
    std::map<int, std::shared_ptr<Channel<AccountSummaryRow>>> summaries;
    std::map<int, std::shared_ptr<Channel<Pnl>>> pnls;
    std::map<int, std::shared_ptr<Channel<CancelReply>>> cancels;
    std::map<int, std::shared_ptr<Channel<OrderUpdate>>> modifies;
    std::map<int, std::shared_ptr<Channel<OrderUpdate>>> placements;
    std::map<int, std::shared_ptr<Channel<ContractDetails>>> details;
    std::map<int, std::shared_ptr<Channel<ContractDescription>>> symbols;
    std::map<int, std::shared_ptr<Channel<Execution>>> executions;
    std::shared_ptr<Channel<OrderUpdate>> early_updates = std::make_shared<Channel<OrderUpdate>>();
    bool early_updates_taken = false;
    // Weak, so that this list does not keep a stream alive; expired ones are removed at the next
    // delivery.
    std::vector<std::weak_ptr<Channel<OrderUpdate>>> update_streams;
    // Requests in force. An id missing here makes its ticks unwanted and its cancel a no-op.
    std::map<int, MarketRequest> market_requests;
    std::shared_ptr<Channel<MarketData>> market_stream = std::make_shared<Channel<MarketData>>();
    bool market_stream_taken = false;
    // The type last queued by request_market_data_type; keeps_market_request needs it to judge a
    // notice.
    int market_data_type = 1;
    // The last error the gateway gave the whole session (id -1): said before
    // it hangs up (message rate exceeded, ...). The reader thread's.
    std::optional<Notice> last_word;

    // After the handshake only the writer thread writes, as the pacer lets it.
    struct Written {
        // Shared between the waiting caller and the queue. `done` without an error means the bytes
        // were handed to the socket, not that the gateway answered.
        bool done = false;
        std::optional<Error> error;
    };
    struct Outgoing {
        std::string bytes;  // framed
        std::shared_ptr<Written> written;
    };
    std::mutex out_mu;  // outbox, out_closed and every Written; taken after mu
    std::condition_variable out_ready;    // wakes the writer
    std::condition_variable out_written;  // wakes callers waiting for their write
    PacedQueue<Outgoing> outbox;
    std::optional<Error> out_closed;
    std::thread writer;
    std::thread reader;

    // Queues one payload; callers may hold `mu`. Never waits for the pacer.
    std::expected<std::shared_ptr<Written>, Error> enqueue(std::string_view payload) {
        auto written = std::make_shared<Written>();
        {
            std::lock_guard lock(out_mu);
            // After the queue is closed no new item gets in, so nobody can start waiting for a
            // write that will not happen.
            if (out_closed) return std::unexpected(*out_closed);
            // The lane comes from the payload itself, so what overtakes what is decided in one
            // place and callers need not say.
            outbox.push(lane_of(payload), Outgoing{frame(payload), written});
        }
        out_ready.notify_one();
        return written;
    }

    // Waits until a queued payload is written, without `mu`: the reader and
    // other callers go on meanwhile.
    std::expected<void, Error> await(const std::shared_ptr<Written>& written) {
        std::unique_lock lock(out_mu);
        // `done` is set after a write and also when the queue is closed, so this wait ends in both
        // cases.
        out_written.wait(lock, [&] { return written->done; });
        if (written->error) return std::unexpected(*written->error);
        return {};
    }

    // Queues and waits for the write. Never with `mu` held.
    std::expected<void, Error> send(std::string_view payload) {
        // Queueing can be refused and the write can fail later; both come back as the same kind of
        // error value.
        auto queued = enqueue(payload);
        if (!queued) return std::unexpected(queued.error());
        return await(*queued);
    }

    // Queues without waiting: a cancel on its way out, the reader's own requests.
    void post(std::string_view payload) { (void)enqueue(payload); }

    // With out_mu held: nothing more is written; whoever waits hears why.
    void close_outbox(const Error& why) {
        // The first reason stays; a later close must not overwrite what callers have been told.
        if (out_closed) return;
        out_closed = why;
        // Items still queued are marked done with the error, or their callers would sleep forever.
        // An item the writer has already popped is not among them; the writer settles that one
        // itself.
        for (auto& item : outbox.take_all()) {
            item.written->done = true;
            item.written->error = why;
        }
        out_written.notify_all();
        out_ready.notify_all();
    }

    // Takes one item at a time and holds `out_mu` except during the write and the waits. Each wait
    // is followed by a fresh look at the queue, so a spurious wakeup or a close in the meantime
    // does no harm.
    void run_writer() {
        std::unique_lock lock(out_mu);
        while (!out_closed) {
            if (outbox.empty()) {
                out_ready.wait(lock);
                continue;
            }
            const auto now = Clock::now();
            auto item = outbox.pop(now);
            if (!item) {
                // The pacer holds the next item back, so sleep until it is due. A push also wakes
                // the thread early, since the new item may belong to a lane that goes first.
                out_ready.wait_until(lock, outbox.due(now));
                continue;
            }
            // Unlocked during the send, which can block on a full socket buffer; callers can still
            // queue meanwhile.
            lock.unlock();
            const bool ok = write_all(fd, item->bytes);
            // Saved before the lock is taken again, since that call could change errno.
            const int err = errno;
            lock.lock();
            // Counted with the time after the write, so the rate is measured from when the bytes
            // went out and not from when the item was popped.
            outbox.sent(Clock::now());
            item->written->done = true;
            if (!ok) {
                item->written->error = make_error(Error::Kind::Closed, fmt::format("connection closed: send failed: {}", os_error(err)));
                // Closing the queue fails the items behind this one with the same error and ends
                // the loop.
                close_outbox(*item->written->error);
            }
            // Callers waiting for different items share this condition variable, so all are woken
            // and each checks its own flag.
            out_written.notify_all();
        }
    }

    // Returns the next payload, reading from the socket until one is complete or the deadline
    // passes. Bytes beyond that frame stay in `frames` for the next call, and after the handshake
    // for the reader thread.
    std::expected<std::string, Error> read_handshake_frame(Clock::time_point deadline) {
        char buf[4096];
        for (;;) {
            // Looks at buffered data before polling: one recv can bring several frames, and
            // waiting for more bytes could then time out although the answer is here.
            if (auto payload = frames.next()) return std::move(*payload);
            if (frames.corrupt()) return std::unexpected(make_error(Error::Kind::Handshake, frames.error()));
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                return std::unexpected(make_error(Error::Kind::Timeout,
                    fmt::format("handshake timed out after {} ms: TWS/Gateway accepted the connection but did not "
                                "answer (are API connections enabled?)", options.connect_timeout.count())));
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes is an orderly close by the other side, which sets no errno; hence a text
            // of its own.
            if (n == 0) {
                return std::unexpected(make_error(Error::Kind::Handshake,
                    "connection reset by peer: TWS/Gateway closed the connection during the handshake"));
            }
            if (n < 0) {
                return std::unexpected(make_error(Error::Kind::Handshake,
                    errno == ECONNRESET ? "connection reset by peer during the handshake"
                                        : fmt::format("handshake failed: {}", os_error(errno))));
            }
            frames.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

    // Sends the hello, checks the server's version, sends startApi and reads on until accounts and
    // first order id are known. One deadline covers all the steps, so a gateway that answers
    // slowly each time cannot stretch it.
    std::expected<void, Error> handshake() {
        const auto deadline = Clock::now() + options.connect_timeout;
        if (!write_all(fd, encode_client_hello())) {
            return std::unexpected(make_error(Error::Kind::Handshake, fmt::format("connection reset while sending the hello: {}", os_error(errno))));
        }
        auto first = read_handshake_frame(deadline);
        if (!first) return std::unexpected(first.error());
        auto hello = decode_server_hello(*first);
        if (!hello) return std::unexpected(make_error(Error::Kind::Handshake, "handshake failed: unreadable server hello"));
        // Has to match exactly, neither older nor newer, before anything else is sent.
        if (hello->version != kServerVersion) {
            return std::unexpected(make_error(Error::Kind::Handshake,
                fmt::format("TWS/IB Gateway server version {} is not supported ({} required)", hello->version, kServerVersion)));
        }
        server_version = hello->version;
        connection_time = hello->connection_time;
        // Written at once (no writer thread yet), but it counts toward the rate.
        if (!write_all(fd, frame(encode_start_api(client_id)))) {
            return std::unexpected(make_error(Error::Kind::Handshake, fmt::format("connection reset while sending startApi: {}", os_error(errno))));
        }
        outbox.sent(Clock::now());

        // The two messages may come in either order and with others between them, so the loop runs
        // until both flags are set.
        bool have_accounts = false, have_id = false;
        // Holds the latest real error about the session as a whole. It does not fail the handshake
        // by itself; it replaces the plain read error if the connection then breaks.
        std::optional<Notice> refusal;
        while (!have_accounts || !have_id) {
            auto payload = read_handshake_frame(deadline);
            if (!payload) {
                if (!refusal) return std::unexpected(payload.error());
                // The gateway said why before it hung up (client id in use, ...).
                return std::unexpected(make_error(Error::Kind::Handshake,
                    fmt::format("connection reset by TWS/Gateway: {} (code {})", refusal->text, refusal->code), refusal->code));
            }
            Message m = decode_message(*payload);
            have_accounts |= std::holds_alternative<ManagedAccounts>(m);
            have_id |= std::holds_alternative<NextValidId>(m);
            // Copied out before the message is moved into route below.
            if (auto* n = std::get_if<Notice>(&m); n && n->id == -1 && !n->informational()) refusal = *n;
            // Messages seen while waiting are routed normally, so early order updates are stored
            // and accounts and order id are set by the same code as later on.
            route(std::move(m));
        }
        return {};
    }

    // Called once, after the handshake: from then on `frames` belongs to the reader thread, which
    // uses it without a lock.
    void start_threads() {
        writer = std::thread([this] { run_writer(); });
        reader = std::thread([this] {
            // Nothing may escape the thread: an exception here would end the process.
            try {
                run_reader();
            } catch (const std::exception& e) {
                end_session(make_error(Error::Kind::Closed, fmt::format("connection closed: reader failed: {}", e.what())));
            }
        });
    }

    // The end of the line, with what the gateway said before it hung up.
    Error closed_by_peer(std::string what) const {
        // If the gateway reported a session error earlier, it is the likelier cause of the hangup,
        // so its code and text join the message: code 100 with text "x" gives "... after error
        // 100: x". Otherwise the error has no code.
        if (!last_word) return make_error(Error::Kind::Closed, std::move(what));
        return make_error(Error::Kind::Closed, fmt::format("{} after error {}: {}", what, last_word->code, last_word->text),
                          last_word->code);
    }

    void run_reader() {
        // The handshake may have read frames past the last one it needed. They are handled first,
        // as the recv below would wait for new bytes and leave them lying.
        drain_frames();
        std::string buf(64 * 1024, '\0');
        while (!frames.corrupt()) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                end_session(closed_by_peer("connection closed by TWS/Gateway"));
                return;
            }
            if (n < 0) {
                end_session(closed_by_peer(errno == ECONNRESET ? std::string("connection reset by peer")
                                                               : fmt::format("connection error: {}", os_error(errno))));
                return;
            }
            frames.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            drain_frames();
        }
        // Once the framing is corrupt the start of the next frame is unknown, so reading cannot
        // resume and the session ends. The socket is shut down as well, which also stops a write
        // in progress.
        end_session(make_error(Error::Kind::Closed, fmt::format("connection closed: {}", frames.error())));
        ::shutdown(fd, SHUT_RDWR);
    }

    void drain_frames() {
        while (auto payload = frames.next()) route(decode_message(*payload));
    }

    // Order messages go to a running all-open-orders snapshot and to the
    // update streams; during a snapshot only this client's own orders (and
    // notices, fills and commissions, which never belong to a snapshot)
    // count as live updates.
    void deliver_update(OrderUpdate update, int order_client_id) {
        // Orders and statuses are what a snapshot lists; notices, fills and commissions are not
        // part of it.
        const bool listed = std::holds_alternative<OpenOrder>(update) || std::holds_alternative<OrderStatus>(update);
        const bool in_snapshot = open_orders_slot != nullptr;
        if (in_snapshot && listed) open_orders_slot->push(update);
        // While a snapshot runs, another client's order is taken for part of the list and stops
        // here. Without a snapshot it goes on to the update streams.
        if (in_snapshot && listed && order_client_id != client_id) return;
        // Until the first stream opens, updates are stored up to the limit. From then on this same
        // channel is in update_streams, so storing here too would deliver everything twice.
        if (!early_updates_taken) early_updates->push_bounded(update, kEarlyUpdateLimit);
        // Delivers and tidies up in one pass: a stream that has expired or whose push reports
        // false leaves the list.
        std::erase_if(update_streams, [&](const std::weak_ptr<Channel<OrderUpdate>>& w) {
            auto stream = w.lock();
            return !stream || !stream->push(update);
        });
    }

    // One reply for the request keyed `id`, if one is open; `last` ends it.
    template <typename T, typename U>
    static void reply(std::map<int, std::shared_ptr<Channel<T>>>& routes, int id, const U& item, bool last) {
        // An id without an open request is normal, for example a status for an order nobody is
        // cancelling, and is ignored.
        auto it = routes.find(id);
        if (it == routes.end()) return;
        it->second->push(item);
        if (last) finish_route(routes, id);
    }

    template <typename T>
    static void finish_route(std::map<int, std::shared_ptr<Channel<T>>>& routes, int id, std::optional<Error> error = {}) {
        // Closes and forgets a route; without an error the reader sees a normal end. A missing id
        // does nothing, so callers may try several maps with the same id.
        if (auto it = routes.find(id); it != routes.end()) {
            it->second->close(std::move(error));
            routes.erase(it);
        }
    }

    void route_notice(const Notice& n) {
        const auto failure = [&] {
            return make_error(Error::Kind::Gateway, fmt::format("TWS error {}: {}", n.code, n.text), n.code);
        };
        // Comes first because market data ids also lie in the request range below. The notice
        // reaches the consumer before the request may be forgotten.
        if (auto it = market_requests.find(n.id); it != market_requests.end()) {
            market_stream->push_bounded(n, kMarketDataLimit);
            if (!keeps_market_request(n, market_data_type)) market_requests.erase(it);
            return;
        }
        if (n.id >= kFirstRequestId) {
            // A mere remark leaves the request running. For an error, the calls below try each map
            // in turn; those without the id ignore it.
            if (n.informational()) return;
            finish_route(summaries, n.id, failure());
            finish_route(pnls, n.id, failure());
            finish_route(symbols, n.id, failure());
            finish_route(executions, n.id, failure());
            // An unknown contract is answered by error 200 alone: no results.
            finish_route(details, n.id, n.code == 200 ? std::nullopt : std::optional<Error>(failure()));
            return;
        }
        // Negative ids concern the session, not a single order.
        if (n.id < 0) {
            // An error about the whole session (rate exceeded, ...) often comes
            // right before the gateway hangs up: keep it for the end, and let
            // the order streams hear it.
            if (!n.informational() && n.code != 0) {
                last_word = n;
                deliver_update(n, client_id);
            }
            return;
        }
        // What remains is an order id. A cancel ends on its final codes alone, while a modify or
        // placement ends on any notice that is not informational, as that is taken for the
        // refusal.
        reply(cancels, n.id, n, is_final_cancel_notice(n.code));
        reply(modifies, n.id, n, !n.informational());
        reply(placements, n.id, n, !n.informational());
        deliver_update(n, client_id);
    }

    // Ticks already on their way after a cancel belong to nobody.
    void deliver_market(int req_id, MarketData data) {
        // The consumer's channel is bounded, so a slow reader does not make memory grow without
        // limit.
        if (market_requests.count(req_id)) market_stream->push_bounded(std::move(data), kMarketDataLimit);
    }

    // Queued, not waited for: a hundred subscriptions return at once and go
    // out as the pacer lets them, after any orders waiting with them.
    std::expected<int, Error> open_market(MarketRequest kind, std::string request, int id) {
        // The lock spans queueing and registering. Since route needs it too, the first tick cannot
        // be handled before the id is known, and a request that fails to queue leaves no entry
        // behind.
        std::lock_guard lock(mu);
        if (auto open = check_open(); !open) return std::unexpected(open.error());
        if (auto queued = enqueue(request); !queued) return std::unexpected(queued.error());
        market_requests[id] = kind;
        return id;
    }

    void route(Message&& message) {
        // Held for the whole dispatch. Nothing in here may wait for a write; cancels sent from
        // these handlers are therefore posted to the queue.
        std::lock_guard lock(mu);
        std::visit(Overloaded{
            [&](ManagedAccounts& m) { accounts = std::move(m.accounts); },
            [&](NextValidId& m) {
                // Raises the counter but does not lower it: 40 becomes 50 when the gateway says
                // 50, while 60 stays 60. If another thread draws an id in between, the exchange
                // fails, reloads `current` and the test runs again.
                int current = next_order_id.load();
                while (current < m.order_id && !next_order_id.compare_exchange_weak(current, m.order_id)) {}
            },
            [&](Notice& n) { route_notice(n); },
            [&](OrderStatus& s) {
                const bool done = is_final_status(s.status);
                // A cancel hears the status whichever client owns the order; modifies and
                // placements need a match on the client, as order ids can repeat between clients.
                reply(cancels, s.order_id, s, done);
                if (s.client_id == client_id) {
                    reply(modifies, s.order_id, s, done);
                    // No status ends a placement's replies. They end with the open order message
                    // or with an error notice.
                    reply(placements, s.order_id, s, false);
                }
                deliver_update(s, s.client_id);
            },
            [&](OpenOrder& o) {
                // Another client's order may carry the same id.
                if (o.order.client_id == client_id) {
                    reply(modifies, o.order.order_id, o, true);
                    reply(placements, o.order.order_id, o, true);
                }
                deliver_update(o, o.order.client_id);
            },
            [&](OpenOrderEnd&) {
                if (open_orders_slot) {
                    // The slot is emptied before the channel closes, and then one of the waiting
                    // callers can take it.
                    std::exchange(open_orders_slot, nullptr)->close();
                    slot_free.notify_all();
                }
            },
            [&](Position& p) {
                // The stream gets a copy first; the snapshot may then take the original by move.
                if (position_stream) position_stream->push(p);
                if (positions_slot) positions_slot->push(std::move(p));
            },
            [&](PositionEnd& end) {
                if (position_stream) position_stream->push(end);
                // The gateway keeps one position subscription per client: a
                // cancel goes only once neither the stream nor a snapshot needs it.
                if (std::exchange(position_list_due, false)) {
                    // This end marker belonged to the stream's own first list. Snapshots wait
                    // while that list is due, so positions_slot is empty here and waiting ones may
                    // start now.
                    slot_free.notify_all();
                    if (!position_stream) post(encode_cancel_positions());  // dropped before its list ended
                } else if (positions_slot) {
                    // Here the marker ends a snapshot. If a stream is open too, the subscription
                    // has to stay, so no cancel goes out.
                    std::exchange(positions_slot, nullptr)->close();
                    slot_free.notify_all();
                    if (!position_stream) post(encode_cancel_positions());  // a snapshot, not a subscription
                }
            },
            [&](AccountSummaryRow& row) {
                if (auto it = summaries.find(row.req_id); it != summaries.end()) it->second->push(std::move(row));
            },
            [&](AccountSummaryEnd& end) {
                // Checked first because finish_route says nothing about a missing id, and a
                // summary the caller already dropped has sent its own cancel.
                if (summaries.count(end.req_id)) {
                    finish_route(summaries, end.req_id);
                    // Only two summaries may be open at once: close each after its rows.
                    post(encode_cancel_account_summary(end.req_id));
                }
            },
            [&](Pnl& p) {
                if (auto it = pnls.find(p.req_id); it != pnls.end()) it->second->push(p);
            },
            [&](SymbolSamples& s) {
                if (auto it = symbols.find(s.req_id); it != symbols.end()) {
                    // One message carries the complete answer, so its rows are passed on singly
                    // and the route ends at once.
                    for (auto& row : s.rows) it->second->push(std::move(row));
                    finish_route(symbols, s.req_id);
                }
            },
            [&](ContractDetails& d) {
                if (auto it = details.find(d.req_id); it != details.end()) it->second->push(std::move(d));
            },
            [&](ContractDataEnd& end) { finish_route(details, end.req_id); },
            // Every fill of this client's orders also goes to the order
            // update streams, requested or not: they learn its time there.
            [&](Execution& e) {
                // Before the next line, which moves the fill away. It depends on the client id
                // alone, so fills without a matching request still reach the update streams.
                if (e.client_id == client_id) deliver_update(e, client_id);
                if (auto it = executions.find(e.req_id); it != executions.end()) it->second->push(std::move(e));
            },
            [&](CommissionReport& c) { deliver_update(std::move(c), client_id); },
            [&](ExecutionEnd& end) { finish_route(executions, end.req_id); },
            [&](TickPrice& t) { deliver_market(t.req_id, std::move(t)); },
            [&](TickSize& t) { deliver_market(t.req_id, std::move(t)); },
            [&](TickString& t) { deliver_market(t.req_id, std::move(t)); },
            [&](MarketDataType& t) { deliver_market(t.req_id, std::move(t)); },
            [&](DepthRow& d) { deliver_market(d.req_id, std::move(d)); },
            [&](TickByTickTrade& t) { deliver_market(t.req_id, std::move(t)); },
            [&](Unhandled&) {},
            [&](Malformed&) { ++skipped; },
        }, message);
    }

    // Ends the session for everyone at once. The reader and shutdown can both get here; the one
    // that comes first sets the reason and the other returns without touching anything.
    void end_session(Error error) {
        {
            std::lock_guard lock(mu);
            if (ended) return;
            ended = error;
            // Clearing the map after closing its channels also means that a subscription dropped
            // later finds no route and sends no cancel.
            const auto close_all = [&](auto& routes) {
                for (auto& [id, channel] : routes) channel->close(error);
                routes.clear();
            };
            close_all(summaries);
            close_all(pnls);
            close_all(cancels);
            close_all(modifies);
            close_all(placements);
            close_all(details);
            close_all(symbols);
            close_all(executions);
            if (positions_slot) std::exchange(positions_slot, nullptr)->close(error);
            if (position_stream) std::exchange(position_stream, nullptr)->close(error);
            position_list_due = false;
            if (open_orders_slot) std::exchange(open_orders_slot, nullptr)->close(error);
            early_updates->close(error);
            market_stream->close(error);
            market_requests.clear();
            for (auto& w : update_streams)
                if (auto stream = w.lock()) stream->close(error);
            update_streams.clear();
            // Callers waiting for a slot wake up, see `ended` and return the error instead of
            // using up their timeout.
            slot_free.notify_all();
        }
        // Taken after `mu` is released. A request made between the two locks is already turned
        // away by check_open.
        std::lock_guard lock(out_mu);
        close_outbox(error);
    }

    // A thread cannot join itself, so if the shutdown runs on the thread in question it is
    // detached. A thread that was not started, or is already joined, is skipped.
    static void join_or_detach(std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }

    // The socket closes only once both threads are done with it.
    void shutdown() {
        // The order matters. Ending the session closes the queue, which lets the writer leave its
        // loop; shutting the socket down frees a thread stuck in recv or send; then both can be
        // joined. Closing the descriptor earlier could let its number be reused while a thread
        // still reads from it.
        end_session(make_error(Error::Kind::Closed, "connection closed: client dropped"));
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the reader's recv and a blocked write
        join_or_detach(writer);
        join_or_detach(reader);
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }

    // Call with `mu` held, as `ended` is read directly.
    std::expected<void, Error> check_open() const {
        if (ended) return std::unexpected(*ended);
        return {};
    }

    int new_request_id() { return next_request_id.fetch_add(1); }

    // Registers a request keyed by id, sends it, and wraps the reading end.
    // `cancel` (may be empty) goes out when the caller drops it early.
    template <typename T>
    std::expected<Subscription<T>, Error> open_keyed(std::map<int, std::shared_ptr<Channel<T>>> Impl::*routes, int key,
                                                      std::string request, std::string cancel,
                                                      std::optional<Clock::duration> idle_timeout) {
        auto channel = std::make_shared<Channel<T>>();
        std::shared_ptr<Written> written;
        {
            std::lock_guard lock(mu);
            if (auto open = check_open(); !open) return std::unexpected(open.error());
            // Matters for order ids, which can be used again: a second modify of the same order
            // closes the first one's replies. Request ids are fresh, so nothing is found for them.
            finish_route(this->*routes, key, make_error(Error::Kind::Closed, "replaced by a newer request"));
            // Queued and registered under the same lock that route takes, so the reply finds its
            // channel even if it comes at once.
            auto queued = enqueue(request);
            if (!queued) return std::unexpected(queued.error());
            (this->*routes)[key] = channel;
            written = std::move(*queued);
        }
        // The reply's wait starts once the request is out, however long the pacer held it.
        if (auto sent = await(written); !sent) {
            std::lock_guard lock(mu);
            auto& map = this->*routes;
            // Removes the entry only if it is still this call's channel; end_session may have
            // cleared the map, or a newer request for the same order may have taken its place.
            if (auto it = map.find(key); it != map.end() && it->second == channel) map.erase(it);
            return std::unexpected(sent.error());
        }
        // Weak on both sides: a subscription that is still held keeps neither the session nor,
        // through this closure, its channel alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<Channel<T>> weak_channel = channel;
        auto release = [weak, weak_channel, routes, key, cancel = std::move(cancel)] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            auto& map = (*self).*routes;
            auto it = map.find(key);
            // Nothing to cancel when the request has already ended, or when the key now belongs to
            // a newer request that must not be disturbed.
            if (it == map.end() || it->second != weak_channel.lock()) return;
            map.erase(it);
            // Posted, not sent: `mu` is held here and waiting for the pacer would stall the
            // reader.
            if (!cancel.empty()) self->post(cancel);
        };
        return Subscription<T>(channel, std::move(release), idle_timeout);
    }

    // Requests without an id: one at a time, the next waits for the slot.
    template <typename T>
    std::expected<Subscription<T>, Error> open_slot(std::shared_ptr<Channel<T>> Impl::*slot, std::string request,
                                                     std::string cancel, const char* what) {
        auto channel = std::make_shared<Channel<T>>();
        std::shared_ptr<Written> written;
        {
            std::unique_lock lock(mu);
            // The wait releases `mu`, so the reader can finish the running request meanwhile. It
            // also ends when the session does, which is why check_open is asked before `free`.
            bool free = slot_free.wait_for(lock, options.request_timeout, [&] { return ended || !slot_busy(slot); });
            if (auto open = check_open(); !open) return std::unexpected(open.error());
            if (!free) return std::unexpected(make_error(Error::Kind::Timeout, fmt::format("another {} request is still running", what)));
            auto queued = enqueue(request);
            if (!queued) return std::unexpected(queued.error());
            this->*slot = channel;
            written = std::move(*queued);
        }
        if (auto sent = await(written); !sent) {
            std::lock_guard lock(mu);
            // The request did not go out, so no end marker will empty the slot; it is given back
            // here for the next caller.
            if (this->*slot == channel) {
                this->*slot = nullptr;
                slot_free.notify_all();
            }
            return std::unexpected(sent.error());
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<Channel<T>> weak_channel = channel;
        auto release = [weak, weak_channel, slot, cancel = std::move(cancel)] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            // A snapshot that has ended, or a slot now used by another request, is left alone.
            if (!((*self).*slot) || (*self).*slot != weak_channel.lock()) return;
            (*self).*slot = nullptr;
            self->slot_free.notify_all();
            if (!cancel.empty() && self->may_cancel(slot)) self->post(cancel);
        };
        return Subscription<T>(channel, std::move(release), options.request_timeout);
    }

    template <typename T>
    bool slot_busy(std::shared_ptr<Channel<T>> Impl::*slot) const {
        // For positions the slot also counts as taken while the stream's first list is on its way,
        // because both lists end with the same marker.
        if constexpr (std::is_same_v<T, Position>) {
            if (position_list_due) return true;
        }
        return this->*slot != nullptr;
    }

    // A snapshot's cancelPositions would end the stream's subscription too.
    template <typename T>
    bool may_cancel(std::shared_ptr<Channel<T>> Impl::*) const {
        if constexpr (std::is_same_v<T, Position>) {
            return !position_stream;
        } else {
            return true;
        }
    }

    // One stream at a time; a newer one replaces it. It asks when no
    // snapshot is running, so the first end marker it sees is its own list's.
    std::expected<Subscription<PositionUpdate>, Error> open_position_stream() {
        auto channel = std::make_shared<Channel<PositionUpdate>>();
        std::shared_ptr<Written> written;
        {
            std::unique_lock lock(mu);
            bool free = slot_free.wait_for(lock, options.request_timeout,
                                           [&] { return ended || !slot_busy(&Impl::positions_slot); });
            if (auto open = check_open(); !open) return std::unexpected(open.error());
            if (!free) return std::unexpected(make_error(Error::Kind::Timeout, "another positions request is still running"));
            auto queued = enqueue(encode_req_positions());
            if (!queued) return std::unexpected(queued.error());
            // Done after the new request is queued, so a failure up to that point leaves the old
            // stream running.
            if (position_stream) position_stream->close(make_error(Error::Kind::Closed, "replaced by a newer request"));
            position_stream = channel;
            // From here until the next end marker, snapshots wait and the marker counts as the
            // stream's.
            position_list_due = true;
            written = std::move(*queued);
        }
        if (auto sent = await(written); !sent) {
            std::lock_guard lock(mu);
            if (position_stream == channel) position_stream = nullptr;
            return std::unexpected(sent.error());
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<Channel<PositionUpdate>> weak_channel = channel;
        auto release = [weak, weak_channel] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            // A stream that was replaced must not end the subscription its successor uses.
            if (!self->position_stream || self->position_stream != weak_channel.lock()) return;
            self->position_stream = nullptr;
            // Otherwise the end of the list still coming sends it.
            if (!self->positions_slot && !self->position_list_due) self->post(encode_cancel_positions());
        };
        // There is no idle timeout, as positions may stay unchanged for any length of time.
        return Subscription<PositionUpdate>(channel, std::move(release), std::nullopt);
    }

    template <typename T>
    std::expected<std::vector<T>, Error> collect(std::expected<Subscription<T>, Error> sub) {
        // Blocks until the replies end and returns them as one vector. On an error the rows read
        // so far are discarded, so a caller does not mistake a partial list for a full one.
        if (!sub) return std::unexpected(sub.error());
        std::vector<T> out;
        while (auto item = sub->next()) out.push_back(std::move(*item));
        if (auto error = sub->error()) return std::unexpected(*error);
        return out;
    }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    // Shuts down explicitly instead of leaving it to ~Impl: a subscription being dropped on
    // another thread can hold the Impl for a moment longer.
    if (impl_) impl_->shutdown();
}

std::expected<std::shared_ptr<Client>, Error> Client::connect(std::string_view address, int client_id,
                                                               ClientOptions options) {
    try {
        auto fd = open_socket(address, Clock::now() + options.connect_timeout);
        if (!fd) return std::unexpected(fd.error());
        // From here the Impl owns the socket, so a failed handshake closes it when `impl` goes out
        // of scope.
        auto impl = std::make_shared<Impl>(*fd, client_id, options);
        if (auto shaken = impl->handshake(); !shaken) return std::unexpected(shaken.error());
        impl->start_threads();
        return std::shared_ptr<Client>(new Client(std::move(impl)));
    } catch (const std::exception& e) {
        // Out of memory or threads: still an error value, never an exception.
        return std::unexpected(make_error(Error::Kind::Connect, fmt::format("cannot open the session: {}", e.what())));
    }
}

int Client::server_version() const { return impl_->server_version; }
// Written during the handshake and not changed later, so it needs no lock. The reference is valid
// as long as the client lives.
const std::string& Client::connection_time() const { return impl_->connection_time; }
int Client::client_id() const { return impl_->client_id; }

bool Client::is_connected() const {
    std::lock_guard lock(impl_->mu);
    return !impl_->ended;
}

std::optional<Error> Client::ended_by() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

std::expected<std::vector<std::string>, Error> Client::managed_accounts() const {
    std::lock_guard lock(impl_->mu);
    if (auto open = impl_->check_open(); !open) return std::unexpected(open.error());
    return impl_->accounts;
}

// Counts locally without asking the gateway; callers on different threads get different ids.
int Client::next_order_id() { return impl_->next_order_id.fetch_add(1); }

std::size_t Client::skipped_messages() const { return impl_->skipped.load(); }

std::expected<Subscription<Position>, Error> Client::positions() {
    return impl_->open_slot(&Impl::positions_slot, encode_req_positions(), encode_cancel_positions(), "positions");
}

std::expected<Subscription<PositionUpdate>, Error> Client::position_updates() { return impl_->open_position_stream(); }

std::expected<Subscription<OrderUpdate>, Error> Client::all_open_orders() {
    // The empty cancel text means that dropping this snapshot early frees the slot but sends
    // nothing.
    return impl_->open_slot(&Impl::open_orders_slot, encode_req_all_open_orders(), "", "open orders");
}

std::expected<Subscription<AccountSummaryRow>, Error> Client::account_summary(std::string_view group,
                                                                             std::string_view tags) {
    // Drawn first because the request and its cancel must carry the same id.
    const int id = impl_->new_request_id();
    return impl_->open_keyed(&Impl::summaries, id, encode_req_account_summary(id, group, tags),
                             encode_cancel_account_summary(id), impl_->options.request_timeout);
}

std::expected<Subscription<OrderUpdate>, Error> Client::order_update_stream() {
    // Held while the channel is chosen and added, so no update falls between the stored ones and
    // the live ones.
    std::lock_guard lock(impl_->mu);
    if (auto open = impl_->check_open(); !open) return std::unexpected(open.error());
    std::shared_ptr<Channel<OrderUpdate>> channel;
    if (!impl_->early_updates_taken) {
        // The first stream also gets what arrived since the session started.
        impl_->early_updates_taken = true;
        channel = impl_->early_updates;
    } else {
        channel = std::make_shared<Channel<OrderUpdate>>();
    }
    impl_->update_streams.push_back(channel);
    return Subscription<OrderUpdate>(channel, nullptr, std::nullopt);
}

std::expected<Subscription<Pnl>, Error> Client::pnl(std::string_view account, std::string_view model_code) {
    const int id = impl_->new_request_id();
    // Values keep coming until the caller drops the subscription or an error ends it; route has no
    // end marker for them, hence no timeout.
    return impl_->open_keyed(&Impl::pnls, id, encode_req_pnl(id, account, model_code), encode_cancel_pnl(id),
                             std::nullopt);
}

std::expected<void, Error> Client::place_order(int order_id, const Contract& contract, const Order& order) {
    if (auto valid = check_order(order); !valid) return valid;
    // Returns once the order is written. Whether the gateway accepts it shows up in the order
    // update streams.
    return impl_->send(encode_place_order(order_id, contract, order));
}

std::expected<Subscription<OrderUpdate>, Error> Client::modify_order(int order_id, const Contract& contract,
                                                                     const Order& order) {
    if (auto valid = check_order(order); !valid) return std::unexpected(valid.error());
    // A modify is the same message as a placement, sent again under the order's existing id. A
    // separate map keeps its replies apart, since those also end on a final status.
    return impl_->open_keyed(&Impl::modifies, order_id, encode_place_order(order_id, contract, order), "",
                             impl_->options.request_timeout);
}

std::expected<Subscription<OrderUpdate>, Error> Client::place_order_replies(int order_id, const Contract& contract,
                                                                           const Order& order) {
    if (auto valid = check_order(order); !valid) return std::unexpected(valid.error());
    return impl_->open_keyed(&Impl::placements, order_id, encode_place_order(order_id, contract, order), "",
                             impl_->options.request_timeout);
}

std::expected<Subscription<CancelReply>, Error> Client::cancel_order(int order_id) {
    // The caller should read this stream to its end: the first reply may be a status that is not
    // final yet.
    return impl_->open_keyed(&Impl::cancels, order_id, encode_cancel_order(order_id), "",
                             impl_->options.request_timeout);
}

std::expected<std::vector<Execution>, Error> Client::executions(const ExecutionFilter& filter) {
    const int id = impl_->new_request_id();
    // Waits for the full answer on the calling thread; the timeout is passed to the subscription
    // that collect reads from.
    return impl_->collect(impl_->open_keyed(&Impl::executions, id, encode_req_executions(id, filter), "",
                                            impl_->options.request_timeout));
}

std::expected<std::vector<ContractDescription>, Error> Client::matching_symbols(std::string_view pattern) {
    const int id = impl_->new_request_id();
    return impl_->collect(impl_->open_keyed(&Impl::symbols, id, encode_req_matching_symbols(id, pattern), "",
                                            impl_->options.request_timeout));
}

std::expected<std::vector<ContractDetails>, Error> Client::contract_details(const Contract& contract) {
    const int id = impl_->new_request_id();
    // An unknown contract gives an empty vector and not an error, because route_notice closes
    // these replies normally on code 200.
    return impl_->collect(impl_->open_keyed(&Impl::details, id, encode_req_contract_details(id, contract), "",
                                            impl_->options.request_timeout));
}

std::expected<Subscription<MarketData>, Error> Client::market_data_stream() {
    std::lock_guard lock(impl_->mu);
    if (auto open = impl_->check_open(); !open) return std::unexpected(open.error());
    // Sets the flag and tests its old value in one step. It is not reset, so a second call fails
    // even after the first subscription was dropped.
    if (std::exchange(impl_->market_stream_taken, true)) {
        return std::unexpected(make_error(Error::Kind::Invalid, "the market data stream has one reader"));
    }
    return Subscription<MarketData>(impl_->market_stream, nullptr, std::nullopt);
}

std::expected<void, Error> Client::request_market_data_type(int type) {
    std::lock_guard lock(impl_->mu);
    if (auto open = impl_->check_open(); !open) return std::unexpected(open.error());
    if (auto queued = impl_->enqueue(encode_req_market_data_type(type)); !queued) return std::unexpected(queued.error());
    // Remembered after the request is queued, so a failed call leaves the old type in force for
    // judging notices.
    impl_->market_data_type = type;
    return {};
}

std::expected<int, Error> Client::request_market_data(const Contract& contract) {
    const int id = impl_->new_request_id();
    // The returned id is what request_id reads from each message of the shared stream, and what
    // cancel_market_request takes.
    return impl_->open_market(MarketRequest::Quotes, encode_req_mkt_data(id, contract), id);
}

std::expected<int, Error> Client::request_market_depth(const Contract& contract, int rows) {
    const int id = impl_->new_request_id();
    // The last argument has to agree with the one in the cancel message below.
    return impl_->open_market(MarketRequest::Depth, encode_req_mkt_depth(id, contract, rows, true), id);
}

std::expected<int, Error> Client::request_tick_by_tick(const Contract& contract, std::string_view tick_type) {
    const int id = impl_->new_request_id();
    return impl_->open_market(MarketRequest::TickByTick, encode_req_tick_by_tick(id, contract, tick_type), id);
}

std::expected<void, Error> Client::cancel_market_request(int req_id) {
    std::lock_guard lock(impl_->mu);
    if (auto open = impl_->check_open(); !open) return std::unexpected(open.error());
    auto it = impl_->market_requests.find(req_id);
    if (it == impl_->market_requests.end()) return {};  // already ended by an error: nothing to cancel
    // Copied before the erase, which invalidates the iterator. Erasing at once also stops ticks
    // that are still on their way.
    const MarketRequest kind = it->second;
    impl_->market_requests.erase(it);
    const std::string cancel = kind == MarketRequest::Quotes  ? encode_cancel_mkt_data(req_id)
                               : kind == MarketRequest::Depth ? encode_cancel_mkt_depth(req_id, true)
                                                              : encode_cancel_tick_by_tick(req_id);
    // Queued behind the requests still waiting, so it never overtakes its own.
    if (auto queued = impl_->enqueue(cancel); !queued) return std::unexpected(queued.error());
    return {};
}

}  // namespace kestrel::tws
