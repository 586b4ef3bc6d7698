/*
 * Plays the gateway end of the TWS API socket protocol on loopback, on top of one SimBook. An
 * acceptor thread gives each connection a session with its own thread, which does the handshake
 * and then answers framed requests from the book. Orders go into the book, and their outcome
 * returns through a book listener that offers each event to the sessions. Timed publishing runs on
 * the caller's thread, so several threads write to one socket: write_mu_ covers the bytes and the
 * fault state, state_mu_ the subscriptions. Code holding state_mu_ may take write_mu_, so the
 * reverse order would risk a deadlock.
 */
#include "tws_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "gateway_messages.h"
#include "log.h"
#include "tws/decode.h"
#include "tws/wire.h"

namespace kestrel::sim {

namespace {

using namespace std::string_view_literals;

// The one version spoken here. The handshake replies with the lower of this and the client's
// highest, and goes on only when the two are equal.
constexpr int kVersion = tws::kServerVersion;
// A request beyond this many held ids gets error 322; a cancel frees a place.
constexpr int kMaxSummarySubscriptions = 2;
// Upper bound for the row count a client asks for, applied when the depth subscription is made.
constexpr int kMaxDepthRows = 10;
constexpr const char* kNoSecurity = "No security definition has been found for the request";

// Live and delayed tick types of bid, ask and last, each with its size type.
struct QuoteTicks {
    int price;
    int size;
    // Pointer to the member of Quote that holds the price, so quote_ticks can run one loop over
    // either table.
    double Quote::*field;
};
// The order bid, ask, last matters: quote_ticks picks the size and the attribute by position, and
// gives the first two entries attribute 1.
constexpr QuoteTicks kLiveTicks[] = {{1, 0, &Quote::bid}, {2, 3, &Quote::ask}, {4, 5, &Quote::last}};
constexpr QuoteTicks kDelayedTicks[] = {{66, 69, &Quote::bid}, {67, 70, &Quote::ask}, {68, 71, &Quote::last}};

// Indexed with a running count modulo 4 in several places, so a change in length means changing
// those too.
constexpr const char* kExchanges[] = {"NASDAQ", "ARCA", "IEX", "NYSE"};

long long unix_seconds() { return static_cast<long long>(std::time(nullptr)); }

// One side of a simulated SMART book, kept as sent so every operation is
// consistent with the ones before: rows one tick apart, sizes 100 apart.
struct DepthSide {
    // Also decides the direction of the rows: asks rise from the best price, bids fall.
    int side;  // 0 ask, 1 bid
    // The index is the position sent to the client, 0 being the best row.
    std::vector<std::pair<double, double>> rows;  // price, size
};

// The book one client sees under one request id. It is advanced by depth_step on the timer or by
// publish_market_events under a busy feed, and both change the same rows, so the next operation
// fits what was sent before.
struct DepthSubscription {
    std::string symbol;
    int rows = kMaxDepthRows;
    // Operations done so far. In depth_step 0 means nothing has been sent yet, and later values
    // choose the kind of operation.
    long long step = 0;
    DepthSide asks{0, {}};
    DepthSide bids{1, {}};
};

// One quote line of a session. Whether it is delayed is fixed when it is made, and a step of 0
// makes quote_ticks add the time tick.
struct QuoteSubscription {
    std::string symbol;
    bool delayed = false;
    long long step = 0;
};

// One line of prints; its count picks the exchange of the next print and, on the timer, the size
// too.
struct TradeSubscription {
    std::string symbol;
    long long count = 0;
};

// Cuts the text at sep and drops empty pieces, so "a,,b," gives "a" and "b" and an empty text
// gives an empty list. The pieces are copied and do not depend on the caller's buffer.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto at = text.find(sep);
        if (auto piece = text.substr(0, at); !piece.empty()) out.emplace_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

std::string connection_time() {
    std::time_t now = std::time(nullptr);
    // Filled by gmtime_r, which writes into the caller's struct; sessions run on separate threads,
    // and gmtime would share one static result among them.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:%Y%m%d %H:%M:%S} Greenwich Mean Time", tm);
}

// "v176..176", "v100..193 +opts" or "v176": the client's highest version.
std::optional<int> client_max_version(std::string_view text) {
    // Takes "v100..193 +opts" apart step by step: without the v and the options it is "100..193",
    // and without the text up to the dots "193". A single version has no dots and is kept whole.
    if (text.empty() || text.front() != 'v') return std::nullopt;
    text.remove_prefix(1);
    text = text.substr(0, text.find(' '));
    if (auto dots = text.find(".."); dots != std::string_view::npos) text.remove_prefix(dots + 2);
    auto v = tws::parse_integer(text);
    // The upper bound keeps the cast to int below from losing digits, and zero or negative
    // versions count as unreadable.
    if (!v || *v <= 0 || *v > 100000) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

// One client connection: a thread reading requests; writes come from that
// thread, the book's listeners and the P&L timer, serialised by write_mu_.
class TwsSession : public std::enable_shared_from_this<TwsSession> {
public:
    // Takes over fd, which the destructor closes. The book and the fault objects are borrowed and
    // must outlive the session. No thread runs until start().
    TwsSession(int fd, SimBook& book, const TwsGatewayOptions& options, std::function<bool(int)> claim_client_id)
        : fd_(fd), book_(book), mode_(options.handshake), stream_faults_(options.stream_faults),
          order_faults_(options.order_faults), on_send_(options.on_send), on_place_order_(options.on_place_order),
          on_market_send_(options.on_market_send),
          claim_client_id_(std::move(claim_client_id)), max_rate_(options.max_rate),
          market_data_lines_(options.market_data_lines) {
        const auto accounts = book.accounts();
        // Decided once, from the first managed account, which stands for the account the session
        // is logged in to. Without accounts the session counts as live.
        delayed_only_ = !accounts.empty() && std::find(options.delayed_accounts.begin(), options.delayed_accounts.end(),
                                                      accounts.front()) != options.delayed_accounts.end();
    }

    // The thread's lambda owns a reference, so once started, the session is destroyed after run()
    // has returned. The descriptor is closed last, when no thread of this session can still use
    // its number.
    ~TwsSession() {
        // The session thread may hold the last reference to itself.
        if (thread_.joinable()) {
            // A thread that joins itself gets an exception, so in this case it is detached and
            // ends on its own.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        ::close(fd_);
    }

    // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object. The captured reference keeps the session alive while its thread runs, even
    // after the gateway has dropped it from the list.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Wakes a recv that is waiting in the session thread, which then sees the end of the stream.
    // The descriptor itself stays open until the destructor, so its number cannot be given to
    // another connection meanwhile.
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
    // Closes the socket with no more sent; a stalled answer still on its way is lost.
    void drop() {
        // Waits for a message that is being written to finish. From then on muted_ makes send()
        // discard whatever still comes.
        std::lock_guard lock(write_mu_);
        dropped_ = true;
        muted_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }
    bool finished() const { return finished_; }
    // Its client id is free again, though its thread may still be busy.
    bool gone() const { return finished_ || dropped_; }
    // Stays -1 until the handshake has claimed an id.
    int client_id() const { return client_id_; }
    // Waits for run() to return, so the socket must be shut down first, else this lasts until the
    // client hangs up. Called on the session's own thread it does nothing.
    void join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // The lock spans the whole frame, so frames from different threads do not mix on the wire. The
    // fault check runs under the same lock, so messages are counted in the order they go out.
    // on_send_ gets the payload without its length prefix, and not at all when a fault holds the
    // payload back.
    void send(const std::string& payload) {
        std::lock_guard lock(write_mu_);
        if (fault_takes(payload)) return;
        const std::string bytes = tws::frame(payload);
        if (on_send_) on_send_(payload);
        write_raw(bytes);
    }

    bool ready() const { return ready_; }

    // Copies the subscriptions so that the book is queried and the socket written without
    // state_mu_. A cancel that arrives in between may therefore still be followed by one more
    // update.
    void publish_pnl() {
        std::map<int, std::string> subs;
        {
            std::lock_guard lock(state_mu_);
            subs = pnl_subscriptions_;
        }
        for (const auto& [req_id, account] : subs) send(gateway::pnl(req_id, book_.pnl(account)));
    }

    // Called through the gateway's book listener, on whichever thread raised the event. A session
    // tells its client just about that client's own orders, and nothing before the handshake is
    // complete.
    void on_order_event(const OrderEvent& e) {
        if (!ready_ || e.order.client_id != client_id_) return;
        auto inst = book_.instrument(e.order.symbol);
        switch (e.kind) {
            case OrderEvent::Kind::Accepted:
            case OrderEvent::Kind::Modified:
            case OrderEvent::Kind::Triggered:  // PreSubmitted to Submitted, told as a gateway does
                send(gateway::open_order(e.order, *inst));
                send(gateway::order_status(e.order));
                break;
            // The execution goes first and the commission report that belongs to it last. A Filled
            // event has to carry its fill, which is dereferenced here without a test.
            case OrderEvent::Kind::Filled:
                send(gateway::exec_details(e.order, *e.fill, *inst));
                send(gateway::open_order(e.order, *inst));
                send(gateway::order_status(e.order));
                send(gateway::commission_report(*e.fill));
                break;
            case OrderEvent::Kind::Cancelled:
                send(gateway::order_status(e.order));
                // The client hears of the cancel twice: as a status of the order and as message
                // 202 under its order id.
                send(gateway::error(e.order.order_id, 202, "Order Canceled - reason:"));
                break;
        }
    }

    // Sends the complete list of positions again after a fill, without the end marker that closes
    // the answer to a request.
    void on_position_change() {
        if (!ready_ || !positions_subscribed_) return;
        send_positions(false);
    }

private:
    void run() {
        log("tws: connection opened");
        if (mode_ == HandshakeMode::Close) {
            log("tws: closing the connection at once (--handshake close)");
        } else if (handshake()) {
            serve();
        }
        // Reached on every return path of the handshake and of serve(). It frees the client id and
        // lets the acceptor remove the session at the next connection; the shutdown after it tells
        // the client at once, as the descriptor may stay open longer.
        finished_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        log(fmt::format("tws: connection closed (client id {})", client_id_));
    }

    // Passes one recv's worth of bytes to the frame reader, which may be part of a frame or
    // several. False means that the client closed, the socket was shut down or the read failed; an
    // interrupted call is repeated.
    bool read_some() {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            return true;
        }
    }

    // Hands out frames already buffered before it reads again, since one recv can bring several
    // and waiting for more bytes would hold up a request that is already here. A corrupt stream
    // ends the session, because the start of the next frame is no longer known.
    std::optional<std::string> next_frame() {
        for (;;) {
            if (auto payload = frames_.next()) return payload;
            if (frames_.corrupt()) {
                log(fmt::format("tws: {}; dropping the connection", frames_.error()));
                return std::nullopt;
            }
            if (!read_some()) return std::nullopt;
        }
    }

    bool handshake() {
        // "API\0" then one length-prefixed version text.
        std::string prefix;
        // Read a byte at a time: the prefix has no length of its own, and anything read beyond it
        // would belong to the first frame, which frames_ must see from its start.
        while (prefix.size() < 4) {
            char c;
            ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            prefix += c;
        }
        // The explicit length 4 keeps the closing null in the comparison; built from the literal
        // alone, the view would end before it.
        if (prefix != std::string_view("API\0", 4)) {
            log("tws: not a TWS API client (missing \"API\" prefix); closing");
            return false;
        }
        auto versions = next_frame();
        if (!versions) return false;
        // Keeps the connection open without an answer. What the client sends is read and thrown
        // away with a fresh reader each time, so nothing piles up, until the client hangs up or
        // the gateway stops.
        if (mode_ == HandshakeMode::Silent) {
            log("tws: holding the handshake unanswered (--handshake silent)");
            while (read_some()) frames_ = tws::FrameReader{};
            return false;
        }
        auto max = client_max_version(*versions);
        if (!max) {
            log(fmt::format("tws: unreadable version range \"{}\"; closing", versions->substr(0, 40)));
            return false;
        }
        // A client offering v100..150 is told 150 and then disconnected, so it learns the version
        // before the line closes.
        const int version = std::min(*max, kVersion);
        send(gateway::server_hello(version, connection_time()));
        if (version != kVersion) {
            log(fmt::format("tws: client offers at most version {}, this gateway speaks {}; closing", version, kVersion));
            return false;
        }
        auto start = next_frame();
        if (!start) return false;
        tws::FieldReader r(*start);
        const int id = r.int32("message id");
        r.skip(1, "version");
        const int client_id = r.int32("client id");
        if (!r.ok() || id != 71) {
            log("tws: expected startApi; closing");
            return false;
        }
        // Asks the gateway whether a live session already has this id. Its own client_id_ is still
        // -1 here, and it stays so after a refusal, so the refused connection does not occupy the
        // id.
        if (!claim_client_id_(client_id)) {
            log(fmt::format("tws: client id {} already in use; refusing", client_id));
            send(gateway::error(-1, 326, "Unable to connect as the client id is already in use. Retry with a unique client id."));
            return false;
        }
        client_id_ = client_id;
        send(gateway::managed_accounts(book_.accounts()));
        send(gateway::next_valid_id(book_.next_order_id()));
        send(gateway::error(-1, 2104, "Market data farm connection is OK:usfarm"));
        send(gateway::error(-1, 2106, "HMDS data farm connection is OK:ushmds"));
        send(gateway::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
        // Set after the greeting. Until then order events and the publishing calls skip this
        // session, so their messages cannot land among the opening ones.
        ready_ = true;
        log(fmt::format("tws: client {} connected (server version {})", client_id_, version));
        return true;
    }

    // Reads until the stream ends or the rate limit is broken. The rate is counted before anything
    // else, so messages that are then ignored count too.
    void serve() {
        while (auto payload = next_frame()) {
            if (over_rate()) return;
            // A muted session keeps reading, so the client's writes do not back up, but requests
            // have no effect: an order sent after a silent fault does not reach the book.
            if (muted()) continue;
            tws::FieldReader r(*payload);
            const int id = r.int32("message id");
            if (!r.ok()) {
                // The frame itself was well formed, so the next one can still be read and the
                // connection goes on.
                log("tws: unreadable message id; ignored");
                continue;
            }
            handle(id, r);
        }
    }

    // Every message counts, whatever its type, in a sliding second from its
    // arrival; the one above the limit gets error 100 and the line closes.
    bool over_rate() {
        // Zero turns the limit off. received_ needs no lock, as the session thread alone uses it.
        if (max_rate_ <= 0) return false;
        const auto now = std::chrono::steady_clock::now();
        while (!received_.empty() && now - received_.front() >= std::chrono::seconds(1)) received_.pop_front();
        // The new message is added before the comparison, so it counts itself: with a limit of 50,
        // the 51st within a second makes the size 51 and ends the session. Arrivals a full second
        // old have been removed by then.
        received_.push_back(now);
        if (received_.size() <= static_cast<std::size_t>(max_rate_)) return false;
        log(fmt::format("tws: client {} sent {} messages within a second (max {}); error 100, closing", client_id_.load(),
                        received_.size(), max_rate_));
        send(gateway::error(-1, 100, fmt::format("Max rate of messages per second has been exceeded:max={} rec={} (1)",
                                                 max_rate_, received_.size())));
        return true;
    }

    void send_positions(bool with_end) {
        for (const auto& p : book_.positions()) send(gateway::position(p, *book_.instrument(p.symbol)));
        if (with_end) send(gateway::position_end());
    }

    void handle(int id, tws::FieldReader& r) {
        // Messages 3 and 4 place and cancel an order. The wait happens in the session thread, so
        // this client's later requests wait behind it.
        if ((id == 3 || id == 4) && order_faults_ && order_faults_->stall_ms > 0) {
            // Says when an answer starts to wait, so a test can cut the line under it.
            log(fmt::format("tws: client {} waits {} ms before handling message {} (fault)", client_id_.load(),
                            order_faults_->stall_ms.load(), id));
            order_faults_->stall();
        }
        switch (id) {
            case 17: send(gateway::managed_accounts(book_.accounts())); break;
            case 8: send(gateway::next_valid_id(book_.next_order_id())); break;
            case 61:
                // Set before the list goes out, so a fill during the listing is still reported;
                // the client may then see a position twice but does not miss it.
                positions_subscribed_ = true;
                send_positions(true);
                break;
            case 64: positions_subscribed_ = false; break;
            case 16:
            case 5: {
                // Message 5 lists the orders of this client, message 16 those of all clients.
                const bool mine_only = id == 5;
                for (const auto& o : book_.open_orders()) {
                    if (mine_only && o.client_id != client_id_) continue;
                    auto inst = book_.instrument(o.symbol);
                    // Order 13 shows the status-before-open-order sequence.
                    if (o.order_id == 13) {
                        send(gateway::order_status(o));
                        send(gateway::open_order(o, *inst));
                        continue;
                    }
                    // A copy, because the status words changed below are for display and must not
                    // reach the book.
                    SimOrder shown = o;
                    // Order 12's open order still carries its earlier state word.
                    if (o.order_id == 12) shown.status = "PreSubmitted";
                    send(gateway::open_order(shown, *inst));
                    if (o.order_id == 12) shown.status = "Submitted";
                    send(gateway::order_status(shown));
                }
                send(gateway::open_order_end());
                break;
            }
            case 62: handle_account_summary(r); break;
            case 63: {
                r.skip(1, "version");
                const int req = r.int32("request id");
                std::lock_guard lock(state_mu_);
                summary_subscriptions_.erase(req);
                break;
            }
            case 92: handle_pnl(r); break;
            case 93: {
                const int req = r.int32("request id");
                std::lock_guard lock(state_mu_);
                pnl_subscriptions_.erase(req);
                break;
            }
            case 3: handle_place_order(r); break;
            case 4: handle_cancel(r); break;
            case 81: {
                const int req = r.int32("request id");
                const std::string pattern = r.text("pattern");
                if (r.ok()) send(gateway::symbol_samples(req, book_.search(pattern)));
                break;
            }
            case 9: handle_contract_details(r); break;
            case 7: handle_req_executions(r); break;
            case 59:
                r.skip(1, "version");
                // Affects market data requests made after it; subscriptions already running keep
                // their kind.
                market_data_type_ = r.int32("market data type");
                break;
            case 1: handle_req_mkt_data(r); break;
            case 10: handle_req_mkt_depth(r); break;
            case 97: handle_req_tick_by_tick(r); break;
            case 2:
            case 11:
            case 98: handle_market_cancel(id, r); break;
            case 15: case 6: case 71: break;
            default: log(fmt::format("tws: client {} sent message {}, which this simulator ignores", client_id_, id));
        }
    }

    // Answers once with the rows for the requested tags and an end marker. The request id is kept
    // just to enforce the limit on open requests.
    void handle_account_summary(tws::FieldReader& r) {
        r.skip(1, "version");
        const int req = r.int32("request id");
        r.skip(1, "group");
        const std::string tags = r.text("tags");
        if (!r.ok()) return;
        {
            std::lock_guard lock(state_mu_);
            if (summary_subscriptions_.size() >= kMaxSummarySubscriptions) {
                send(gateway::error(req, 322, "Error processing request:-'bd' : cause - Maximum number of account summary requests exceeded"));
                return;
            }
            summary_subscriptions_.insert(req);
        }
        for (const auto& row : book_.summary(split(tags, ','))) send(gateway::account_summary(req, row));
        send(gateway::account_summary_end(req));
    }

    void handle_pnl(tws::FieldReader& r) {
        const int req = r.int32("request id");
        const std::string account = r.text("account");
        if (!r.ok()) return;
        // An unknown account gets no error message, just a line in the log, so the client sees no
        // answer.
        if (!book_.has_account(account)) {
            log(fmt::format("tws: P&L requested for unknown account {}; no updates", account));
            return;
        }
        {
            std::lock_guard lock(state_mu_);
            pnl_subscriptions_[req] = account;
        }
        send(gateway::pnl(req, book_.pnl(account)));
        // Comes after the first answer has been sent, so that answer lies before the point where a
        // fault starts to count.
        start_fault_count();
    }

    // Reads placeOrder by position, so one wrong skip shifts the fields behind it. A new order and
    // a change to an existing one arrive as the same message. Success is not answered here: the
    // book raises an event, which on_order_event turns into messages.
    void handle_place_order(tws::FieldReader& r) {
        OrderRequest o;
        o.client_id = client_id_;
        o.order_id = r.int32("order id");
        // Called as soon as the id is read, before the rest of the message has been read or
        // checked.
        if (on_place_order_) on_place_order_(o.order_id);
        r.skip(1, "contract id");
        o.symbol = r.text("symbol");
        const std::string sec_type = r.text("security type");
        r.skip(11, "contract fields 6-16");
        o.action = r.text("action");
        o.quantity = r.quantity("total quantity");
        o.order_type = r.text("order type");
        o.limit_price = r.optional_number("limit price");
        o.stop_price = r.optional_number("aux price");
        o.tif = r.text("time in force");
        o.oca_group = r.text("OCA group");
        o.account = r.text("account");
        r.skip(2, "open/close, origin");
        o.order_ref = r.text("order reference");
        o.transmit = r.flag("transmit");
        o.parent_id = r.int32("parent id");
        // Written as last field to skip minus last field read: the parent id is field 29, so 47 -
        // 29 skips the 18 fields 30 to 47 and the OCA type is field 48. The next skip works alike,
        // 69 - 48 being 21 fields.
        r.skip(47 - 29, "fields 30-47");
        o.oca_type = r.int32("OCA type");
        r.skip(69 - 48, "fields 49-69");
        const std::optional<double> trail_stop = r.optional_number("trail stop price");
        o.trail_percent = r.optional_number("trailing percent");
        // A trailing stop's aux price is its trailing amount; where it
        // stands is the trail stop price.
        if (o.order_type == "TRAIL") {
            // Must run before the next line overwrites stop_price, which still holds the aux
            // price. With aux 0.5, trail stop 99.5 and no percent, the amount becomes 0.5 and the
            // stop 99.5. A percent takes precedence and leaves the amount unset.
            o.trail_amount = o.trail_percent ? std::nullopt : o.stop_price;
            o.stop_price = trail_stop;
        }
        // One check after all the reads. The order id was read first, so the error can name the
        // order.
        if (!r.ok()) {
            log(fmt::format("tws: unreadable placeOrder: {}", r.error()));
            send(gateway::error(o.order_id, 321, "Error validating request: unreadable order"));
            return;
        }
        if (sec_type != "STK") {
            send(gateway::error(o.order_id, 200, "No security definition has been found for the request"));
            return;
        }
        // An id the book knows names an order to modify; the book refuses it
        // when the order is done or another client's.
        const bool modifies = book_.order(o.order_id).has_value();
        log(fmt::format("tws: client {} {} order {}: {} {} {} {}{}{} {} on {}", client_id_,
                        modifies ? "modifies" : "places", o.order_id, o.action, tws::format_double(o.quantity),
                        o.symbol, o.order_type, o.limit_price ? " " + tws::format_double(*o.limit_price) : "",
                        o.stop_price ? " aux " + tws::format_double(*o.stop_price) : "", o.tif, o.account));
        if (o.parent_id || !o.transmit || !o.oca_group.empty() || o.order_type == "TRAIL") {
            log(fmt::format("tws: order {}: parent {} transmit {} OCA {} type {}{}{}", o.order_id, o.parent_id,
                            o.transmit ? 1 : 0, o.oca_group, o.oca_type,
                            o.trail_amount ? " trail " + tws::format_double(*o.trail_amount) : "",
                            o.trail_percent ? " trail " + tws::format_double(*o.trail_percent) + "%" : ""));
        }
        // A refusal is the one outcome reported from here; it carries the order id in place of a
        // request id.
        if (auto refused = modifies ? book_.modify(o) : book_.place(o)) {
            log(fmt::format("tws: order {} refused: {} {}", o.order_id, refused->code, refused->text));
            send(gateway::error(o.order_id, refused->code, refused->text));
        }
    }

    // Only the client that placed an order may cancel it (client 0 those
    // entered in the gateway's window): anyone else gets 10147, as for an
    // unknown id, and nothing changes. The book tells the owner the outcome.
    void handle_cancel(tws::FieldReader& r) {
        r.skip(1, "version");
        const int order_id = r.int32("order id");
        if (!r.ok()) return;
        // An id the book does not know passes the owner check and goes on to book_.cancel, whose
        // refusal, if any, is what the client gets.
        auto order = book_.order(order_id);
        if (order && order->client_id != client_id_) {
            log(fmt::format("tws: client {} may not cancel order {} of client {}", client_id_.load(), order_id,
                            order->client_id));
            send(gateway::error(order_id, 10147, fmt::format("OrderId {} that needs to be cancelled is not found.", order_id)));
            return;
        }
        // The fault is asked last, so cancels of unknown or finished orders do not use up its
        // count.
        if (order && order->working() && order_faults_ && order_faults_->take_fill_before_cancel()) {
            log(fmt::format("tws: order {} fills before its cancel", order_id));
            book_.fill_now(order_id);
        }
        // Also runs after a forced fill, so the client is told of the fill first and then of any
        // refusal of its cancel.
        if (auto refused = book_.cancel(order_id)) send(gateway::error(order_id, refused->code, refused->text));
    }

    // This client's fills that pass the filter, one execDetails and its
    // commission report each, then the end. Client id 0 and empty texts filter nothing; every fill is of a
    // SMART stock, and all of them are today's, so the time, security type
    // and exchange filters change nothing.
    void handle_req_executions(tws::FieldReader& r) {
        r.skip(1, "version");
        const int req = r.int32("request id");
        // Just the request id is required. The filter fields come after this check, and whether
        // they could be read is noted in filtered.
        if (!r.ok()) return;
        const int client = r.int32("filter client id");
        const std::string account = r.text("filter account");
        r.skip(1, "filter time");
        const std::string symbol = r.text("filter symbol");
        r.skip(2, "filter security type, exchange");
        const std::string side = r.text("filter side");
        // A request without its filter asks for everything.
        const bool filtered = r.ok();
        // Tested after the request id is known, so that the error reaches the request it belongs
        // to.
        if (order_faults_ && order_faults_->take_executions_failure()) {
            log(fmt::format("tws: client {} asked for executions: refused (fault)", client_id_.load()));
            send(gateway::error(req, 322, "Error processing request: executions are not available (fault)"));
            return;
        }
        const auto passes = [&](const SimOrder& o) {
            // Applies before any filter: even a filter for client id 0 does not show the fills of
            // other clients.
            if (o.client_id != client_id_) return false;
            if (!filtered) return true;
            const bool buy = o.action == "BUY";
            // BUY and BOT both select buys, and any other side that is not empty selects the rest:
            // SLD makes the left part false, which equals buy for a sell.
            return (client == 0 || client == o.client_id) && (account.empty() || account == o.account) &&
                   (symbol.empty() || symbol == o.symbol) && (side.empty() || (side == "BUY" || side == "BOT") == buy);
        };
        int sent = 0;
        for (const auto& e : book_.executions()) {
            if (!passes(e.order)) continue;
            send(gateway::exec_details(e.order, e.fill, *book_.instrument(e.order.symbol), req));
            // As a gateway does, each listed fill's commission report follows it.
            send(gateway::commission_report(e.fill));
            ++sent;
        }
        // Sent even when nothing passed the filter, so the client can tell an empty answer from
        // one still on its way.
        send(gateway::exec_details_end(req));
        log(fmt::format("tws: client {} asked for executions: {} sent", client_id_.load(), sent));
    }

    void handle_contract_details(tws::FieldReader& r) {
        r.skip(1, "version");
        const int req = r.int32("request id");
        r.skip(1, "contract id");
        const std::string symbol = r.text("symbol");
        const std::string sec_type = r.text("security type");
        if (!r.ok()) return;
        auto inst = book_.instrument(symbol);
        // An empty security type is accepted as a stock; any other type than STK gets the same
        // error as an unknown symbol.
        if (!inst || (sec_type != "STK" && !sec_type.empty())) {
            send(gateway::error(req, 200, "No security definition has been found for the request"));
            return;
        }
        send(gateway::contract_data(req, *inst));
        send(gateway::contract_data_end(req));
    }

    // ---- market data ----

public:
    // Advances each subscription by one step. Payloads are built under state_mu_ and sent after it
    // is released, so a slow socket does not keep the session thread from its subscriptions.
    void publish_market_data() {
        if (!ready_) return;
        std::vector<std::string> out;
        {
            std::lock_guard lock(state_mu_);
            for (auto& [req, sub] : quotes_) quote_ticks(req, sub, out);
            for (auto& [req, sub] : depths_) depth_step(req, sub, out);
            for (auto& [req, sub] : trades_) {
                const Quote q = book_.quote(sub.symbol);
                const auto n = sub.count++;
                // The sizes repeat after 5 prints and the exchanges after 4: print 0 is 100 on
                // NASDAQ, print 4 is 500 on NASDAQ and print 5 is 100 on ARCA.
                out.push_back(gateway::trade(req, unix_seconds(), q.last, 100.0 * (1 + n % 5), kExchanges[n % 4]));
            }
        }
        for (const auto& payload : out) send(payload);
    }

    // The next `n` market data messages of a busy feed, one change each, in
    // turn over this session's subscriptions: per quoted symbol its bid
    // (after a step of its walk), ask and last; a row of each depth book, by
    // turns from the top and on both sides; a print of each print line.
    void publish_market_events(std::size_t n) {
        if (!ready_ || n == 0) return;
        enum class Slot { Bid, Ask, Last, Depth, Print };
        // needs state_mu_
        const auto slots_now = [this] {
            // One turn of the feed, in order of request id within each kind. Two quotes, one depth
            // book and one print line make 2 * 3 + 1 + 1 = 8 slots.
            std::vector<std::pair<Slot, int>> slots;
            for (const auto& [req, sub] : quotes_)
                for (Slot s : {Slot::Bid, Slot::Ask, Slot::Last}) slots.emplace_back(s, req);
            for (const auto& [req, sub] : depths_) slots.emplace_back(Slot::Depth, req);
            for (const auto& [req, sub] : trades_) slots.emplace_back(Slot::Print, req);
            return slots;
        };
        // The walks step first, outside the lock: a step that fills an order
        // tells this session of it.
        std::vector<std::string> stepped;
        {
            std::lock_guard lock(state_mu_);
            const auto slots = slots_now();
            // Looks ahead over the slots this call will serve without moving load_turn_, and notes
            // a symbol once for each of its bid slots. With a large n the same symbol can
            // therefore step several times before its prices are read.
            for (std::size_t i = 0; i < n && !slots.empty(); ++i)
                if (const auto [slot, req] = slots[(load_turn_ + i) % slots.size()]; slot == Slot::Bid)
                    stepped.push_back(quotes_[req].symbol);
        }
        for (const auto& symbol : stepped) book_.step_quote(symbol);
        std::vector<std::pair<std::string, std::string>> out;  // symbol, payload
        {
            std::lock_guard lock(state_mu_);
            // Built again because the session thread may have added or cancelled a subscription
            // while the lock was free. The lookups by request id below rely on this fresh list.
            const auto slots = slots_now();
            if (slots.empty()) return;
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                // load_turn_ survives between calls, so even one message per call goes round all
                // subscriptions in time instead of repeating the first.
                const auto [slot, req] = slots[load_turn_++ % slots.size()];
                // Runs through 100 to 900 with the turn, so a message can differ from the last one
                // even when the price stands still. It uses the turn after its increment, so the
                // first message has size 200.
                const double size = 100.0 * (1 + load_turn_ % 9);
                switch (slot) {
                    case Slot::Bid:
                    case Slot::Ask:
                    case Slot::Last: {
                        const std::string& symbol = quotes_[req].symbol;
                        const Quote q = book_.quote(symbol);
                        const double price = slot == Slot::Bid ? q.bid : slot == Slot::Ask ? q.ask : q.last;
                        out.emplace_back(symbol, gateway::tick_price(req, slot == Slot::Bid ? 1 : slot == Slot::Ask ? 2 : 4,
                                                                     price, size, slot == Slot::Last ? 0 : 1));
                        break;
                    }
                    case Slot::Depth: {
                        DepthSubscription& sub = depths_[req];
                        // Sides alternate with step. The first depth_step has left step at 1, so
                        // the feed starts with bid row 0, then ask row 1, bid row 1, ask row 2,
                        // and wraps at the end of the book.
                        DepthSide& side = sub.step % 2 == 0 ? sub.asks : sub.bids;
                        const long long turn = sub.step++ / 2;
                        // An empty side has no row to change. Its turn is used up without a
                        // message, so fewer than n may go out.
                        if (side.rows.empty()) break;
                        const int position = static_cast<int>(turn % static_cast<long long>(side.rows.size()));
                        const Quote q = book_.quote(sub.symbol);
                        const double tick = book_.instrument(sub.symbol)->min_tick;
                        const double best = side.side == 0 ? q.ask : q.bid;
                        const double away = side.side == 0 ? tick : -tick;
                        // The stored row is replaced along with the message, which keeps the rows
                        // equal to what the client holds. Rounding to six decimals removes the
                        // binary remainder of the tick arithmetic.
                        side.rows[position] = {std::round((best + away * position) * 1e6) / 1e6, size};
                        out.emplace_back(sub.symbol, gateway::depth_row(req, position, kExchanges[turn % 4], 1, side.side,
                                                                        side.rows[position].first, size));
                        break;
                    }
                    case Slot::Print: {
                        TradeSubscription& sub = trades_[req];
                        const auto count = sub.count++;
                        out.emplace_back(sub.symbol, gateway::trade(req, unix_seconds(), book_.quote(sub.symbol).last,
                                                                    size, kExchanges[count % 4]));
                        break;
                    }
                }
            }
        }
        // Sent without state_mu_. on_market_send_ runs ahead of send() and so also sees payloads
        // that a fault then holds back.
        for (const auto& [symbol, payload] : out) {
            if (on_market_send_) on_market_send_(symbol, payload);
            send(payload);
        }
    }

private:
    // Contract id .. security type of a market data request; the instrument when it is a known stock.
    std::optional<Instrument> requested_stock(tws::FieldReader& r, std::string& symbol) {
        // Reads the fields with which the three market data requests begin. The caller must test
        // r.ok() before it uses the result; symbol is filled even for an unknown stock, so it can
        // be logged.
        r.skip(1, "contract id");
        symbol = r.text("symbol");
        const std::string sec_type = r.text("security type");
        auto inst = book_.instrument(symbol);
        if (!inst || sec_type != "STK") return std::nullopt;
        return inst;
    }

    // Takes state_mu_ itself and must be called without it. The answer holds until the caller adds
    // its line, because quote lines are added and removed on the session thread alone.
    bool lines_full() {
        std::lock_guard lock(state_mu_);
        return market_data_lines_ > 0 && quotes_.size() >= static_cast<std::size_t>(market_data_lines_);
    }

    void handle_req_mkt_data(tws::FieldReader& r) {
        r.skip(1, "version");
        const int req = r.int32("request id");
        std::string symbol;
        auto inst = requested_stock(r, symbol);
        if (!r.ok()) return;
        log(fmt::format("tws: client {} requests market data {} for {}", client_id_.load(), req, symbol));
        if (!inst) {
            send(gateway::error(req, 200, kNoSecurity));
            return;
        }
        if (lines_full()) {
            log(fmt::format("tws: client {} market data {} for {}: no line left", client_id_.load(), req, symbol));
            send(gateway::error(req, 101, "Max number of tickers has been reached."));
            return;
        }
        // A delayed session has to ask for type 3 or 4 beforehand; its type starts at 1, so
        // without that request it is refused.
        if (delayed_only_ && market_data_type_ < 3) {
            send(gateway::error(req, 354, "Requested market data is not subscribed. Delayed market data is available."));
            return;
        }
        send(gateway::tick_req_params(req, inst->min_tick));
        // Tells what is delivered, not what was asked: a session with live data gets live quotes
        // even after asking for type 3.
        send(gateway::market_data_type(req, delayed_only_ ? 3 : 1));
        if (delayed_only_) {
            send(gateway::error(req, 10167, "Requested market data is not subscribed. Displaying delayed market data."));
        }
        std::vector<std::string> out;
        {
            std::lock_guard lock(state_mu_);
            // A request id used again replaces the old line and starts at step 0. The reference
            // stays valid while the lock is held, as nothing can erase the entry.
            auto& sub = quotes_[req] = QuoteSubscription{symbol, delayed_only_, 0};
            // The base price goes out once, ahead of the first quote; later steps do not repeat
            // it.
            out.push_back(gateway::tick_price(req, delayed_only_ ? 75 : 9, inst->base_price, 0, 0));
            quote_ticks(req, sub, out);
        }
        for (const auto& payload : out) send(payload);
    }

    void handle_req_mkt_depth(tws::FieldReader& r) {
        r.skip(1, "version");
        const int req = r.int32("request id");
        std::string symbol;
        auto inst = requested_stock(r, symbol);
        r.skip(4, "last trade date .. multiplier");
        const std::string exchange = r.text("exchange");
        r.skip(4, "primary exchange .. trading class");
        const int rows = r.int32("number of rows");
        const bool smart = r.flag("is smart depth");
        if (!r.ok()) return;
        log(fmt::format("tws: client {} requests market depth {} for {} ({} rows)", client_id_.load(), req, symbol, rows));
        if (!inst) {
            send(gateway::error(req, 200, kNoSecurity));
            return;
        }
        if (exchange == "SMART" && !smart) {
            send(gateway::error(req, 10092, "Deep market data is not supported for this combination of security type/exchange"));
            return;
        }
        std::vector<std::string> out;
        {
            std::lock_guard lock(state_mu_);
            // A client asking for 50 rows gets 10, and one asking for 0 gets 1, so a book has at
            // least one row to send.
            auto& sub = depths_[req] = DepthSubscription{symbol, std::clamp(rows, 1, kMaxDepthRows)};
            // The first step fills the whole book, so the client gets it now and not at the next
            // publishing call.
            depth_step(req, sub, out);
        }
        for (const auto& payload : out) send(payload);
    }

    // Registers a line of prints without an immediate answer; the first print comes from the next
    // publishing call that reaches it.
    void handle_req_tick_by_tick(tws::FieldReader& r) {
        const int req = r.int32("request id");
        std::string symbol;
        auto inst = requested_stock(r, symbol);
        r.skip(9, "last trade date .. trading class");
        const std::string type = r.text("tick type");
        if (!r.ok()) return;
        log(fmt::format("tws: client {} requests tick-by-tick {} {} for {}", client_id_.load(), req, type, symbol));
        if (!inst) {
            send(gateway::error(req, 200, kNoSecurity));
            return;
        }
        if (type != "AllLast" && type != "Last") {
            send(gateway::error(req, 10189, "Failed to request tick-by-tick data: only trades are simulated"));
            return;
        }
        std::lock_guard lock(state_mu_);
        trades_[req] = TradeSubscription{symbol, 0};
    }

    void handle_market_cancel(int id, tws::FieldReader& r) {
        // Message 98 carries no version field, so skipping one there would take the request id
        // instead.
        if (id != 98) r.skip(1, "version");
        const int req = r.int32("request id");
        if (!r.ok()) return;
        std::lock_guard lock(state_mu_);
        // Generic because the three maps hold different subscription types. An unknown code of 0
        // means that cancelling an unknown id is passed over in silence.
        const auto forget = [&](auto& subs, const char* what, int unknown_code, const char* unknown_text) {
            auto it = subs.find(req);
            if (it == subs.end()) {
                if (unknown_code) send(gateway::error(req, unknown_code, fmt::format("{}{}", unknown_text, req)));
                return;
            }
            // Logged before the erase, which destroys the symbol this line reads.
            log(fmt::format("tws: client {} cancels {} {} for {}", client_id_.load(), what, req, it->second.symbol));
            subs.erase(it);
        };
        if (id == 2) forget(quotes_, "market data", 300, "Can't find EId with tickerId:");
        if (id == 11) forget(depths_, "market depth", 310, "Can't find the subscribed market depth with tickerId:");
        if (id == 98) forget(trades_, "tick-by-tick", 0, "");
    }

    // needs state_mu_
    void quote_ticks(int req, QuoteSubscription& sub, std::vector<std::string>& out) {
        const Quote q = book_.quote(sub.symbol);
        const auto n = sub.step++;
        // Bid and ask sizes stay two steps apart: step 0 gives 100 and 300, step 1 gives 200 and
        // 400, step 2 gives 300 and 100. The size of the last price stays 100.
        const double sizes[] = {100.0 * (1 + n % 4), 100.0 * (1 + (n + 2) % 4), 100.0};
        const auto& ticks = sub.delayed ? kDelayedTicks : kLiveTicks;
        for (std::size_t i = 0; i < std::size(ticks); ++i) {
            out.push_back(gateway::tick_price(req, ticks[i].price, q.*ticks[i].field, sizes[i], i < 2 ? 1 : 0));
            out.push_back(gateway::tick_size(req, ticks[i].size, sizes[i]));
        }
        // The time is sent with the first step of a subscription and not repeated.
        if (n == 0) out.push_back(gateway::tick_string(req, sub.delayed ? 88 : 45, std::to_string(unix_seconds())));
    }

    // needs state_mu_. First the whole book, then in turn: every row moved to
    // the current quote, the best row deleted, a new best row inserted.
    void depth_step(int req, DepthSubscription& sub, std::vector<std::string>& out) {
        // One quote is read for both sides, so asks and bids of a step belong to the same moment.
        const Quote q = book_.quote(sub.symbol);
        const double tick = book_.instrument(sub.symbol)->min_tick;
        const auto n = sub.step++;
        for (DepthSide* side : {&sub.asks, &sub.bids}) {
            const double away = side->side == 0 ? tick : -tick;  // from the best row outwards
            const double best = side->side == 0 ? q.ask : q.bid;
            const char* maker = kExchanges[(n + static_cast<long long>(side->side)) % 4];
            // With a best ask of 100.00 and a tick of 0.01, row 2 is 100.02 with size 300; on the
            // bid side the negative step leads downwards.
            auto row_at = [&](int i) { return std::pair{std::round((best + away * i) * 1e6) / 1e6, 100.0 * (i + 1)}; };
            // The operations used here are 0 for insert, 1 for update and 2 for delete.
            auto emit = [&](int op, int position, std::pair<double, double> row) {
                out.push_back(gateway::depth_row(req, position, maker, op, side->side, row.first, row.second));
            };
            if (n == 0) {
                for (int i = 0; i < sub.rows; ++i) {
                    side->rows.push_back(row_at(i));
                    emit(0, i, side->rows.back());
                }
            } else if (n % 3 == 1) {
                // The step before may have left a side one row short. The row added here has size
                // 0, which marks it as not yet sent, so it goes out as an insert while the others
                // go out as updates.
                side->rows.resize(static_cast<std::size_t>(sub.rows), {0, 0});
                for (int i = 0; i < sub.rows; ++i) {
                    const bool known = i < static_cast<int>(side->rows.size()) && side->rows[i].second > 0;
                    side->rows[i] = row_at(i);
                    emit(known ? 1 : 0, i, side->rows[i]);
                }
            } else if (n % 3 == 2) {
                if (side->rows.empty()) continue;
                // Sent before the erase, because the message takes its price and size from the row
                // that is about to go.
                emit(2, 0, side->rows.front());
                side->rows.erase(side->rows.begin());
            } else {
                // After a delete the front row is the former second one, say 100.01 with size 200,
                // and the new best row becomes 100.00 with size 100. A book of one row is empty at
                // this point, so row_at(1) stands in for that second row.
                const auto first = side->rows.empty() ? row_at(1) : side->rows.front();
                side->rows.insert(side->rows.begin(), {std::round((first.first - away) * 1e6) / 1e6, first.second - 100.0});
                // Keeps the side within the requested depth. The row that falls off the end is not
                // announced as deleted.
                if (static_cast<int>(side->rows.size()) > sub.rows) side->rows.pop_back();
                emit(0, 0, side->rows.front());
            }
        }
    }

    // ---- faults (--fault ...) ----

    // needs write_mu_
    void write_raw(std::string_view rest) {
        // send() may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE.
        while (!rest.empty()) {
            ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the reader notices the closed socket
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    bool muted() {
        // Takes write_mu_ itself, so code that already holds it must read muted_ directly.
        std::lock_guard lock(write_mu_);
        return muted_;
    }

    // The snapshot requests come before the P&L subscription: a fault counts
    // the messages after its first answer.
    void start_fault_count() {
        if (!stream_faults_) return;
        std::lock_guard lock(write_mu_);
        // Later P&L requests of the same session change nothing, so a session claims at most one
        // of the connections the fault is meant to hit.
        if (counting_) return;
        counting_ = true;
        fault_ = stream_faults_->claim();
        if (fault_)
            log(fmt::format("tws: client {} gets the {} fault after {} more messages", client_id_.load(),
                            stream_fault_name(fault_.kind), fault_.after));
    }

    // P&L and account-summary answers come as the client's background threads
    // please; a fault counts the other messages, which follow the trader's keys.
    // P&L, account summary and market data flow on their own clock, so they
    // would make a fault's message count land anywhere.
    static bool background_message(std::string_view payload) {
        static constexpr std::string_view kIds[] = {"94", "63", "64", "1", "2", "12", "13", "45", "46", "57", "58", "81", "99"};
        // The id is the text up to the first null and is compared whole, so "1" in the list does
        // not match message 11.
        const auto id = payload.substr(0, payload.find('\0'));
        return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
    }

    // needs write_mu_. True when the payload must not go out as it is.
    bool fault_takes(const std::string& payload) {
        if (muted_) return true;
        // due() is asked last, so background messages and anything sent before counting began do
        // not reach the fault's count.
        if (!counting_ || background_message(payload) || !fault_.due()) return false;
        // Empties fault_ as it reads the kind, so a fault strikes once in a session.
        const auto kind = std::exchange(fault_, {}).kind;
        log(fmt::format("tws: client {}: {} fault", client_id_.load(), stream_fault_name(kind)));
        switch (kind) {
            case StreamFaultKind::Drop:
                muted_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                return true;
            case StreamFaultKind::Truncate: {
                // The length promises the whole payload and more; half of it comes.
                std::string bytes = tws::frame(payload + std::string(64, 'x'));
                // For a payload of 40 bytes the length announces 104, but 4 + 20 bytes are sent
                // before the socket shuts. The client is left waiting for the rest of a frame when
                // the stream ends.
                write_raw(std::string_view(bytes).substr(0, 4 + payload.size() / 2));
                muted_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                return true;
            }
            case StreamFaultKind::Garbage:
                // An unknown message id, then an order status whose fields are nonsense.
                write_raw(tws::frame("9999\0?\0\xff\xfe\0"sv));
                write_raw(tws::frame("3\0not-an-id\0Filled\0many\0\0"sv));
                // The nonsense goes out in front of the real payload, which still follows, and the
                // session carries on normally.
                return false;
            case StreamFaultKind::Silent:
                // The socket stays open, so the client sees no close, just silence; serve() drops
                // its requests from now on.
                muted_ = true;
                return true;
            case StreamFaultKind::None: break;
        }
        return false;
    }

    // Owned by the session and closed in the destructor, nowhere else.
    int fd_;
    SimBook& book_;
    HandshakeMode mode_;
    // Borrowed, and may be null, like order_faults_; both are tested before use.
    StreamFaults* stream_faults_;
    OrderFaults* order_faults_;
    std::function<void(std::string_view)> on_send_;
    std::function<void(int)> on_place_order_;
    std::function<void(const std::string&, std::string_view)> on_market_send_;
    std::function<bool(int)> claim_client_id_;
    int max_rate_;
    int market_data_lines_;
    std::deque<std::chrono::steady_clock::time_point> received_;  // the session thread's
    std::thread thread_;
    std::mutex write_mu_;
    // Under write_mu_.
    StreamFault fault_;
    bool counting_ = false;
    // Once set it stays set for the rest of the session.
    bool muted_ = false;
    // Used by the session thread alone, so it has no lock.
    tws::FrameReader frames_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> positions_subscribed_{false};
    // Atomic because the acceptor, the publishing calls and the book's listeners read it while the
    // session thread sets it.
    std::atomic<int> client_id_{-1};
    // Guards the subscription maps and load_turn_ below. Not recursive, so lines_full() must not
    // be called with it held.
    std::mutex state_mu_;
    std::set<int> summary_subscriptions_;
    std::map<int, std::string> pnl_subscriptions_;
    std::map<int, QuoteSubscription> quotes_;
    std::map<int, DepthSubscription> depths_;
    std::map<int, TradeSubscription> trades_;
    std::uint64_t load_turn_ = 0;  // where publish_market_events goes on
    std::atomic<int> market_data_type_{1};
    bool delayed_only_ = false;
};

// The listener captures a bare this, so the book must not raise events after the gateway has been
// destroyed.
TwsGateway::TwsGateway(SimBook& book, TwsGatewayOptions options) : book_(book), options_(options) {
    book_.add_listener([this](const std::vector<OrderEvent>& events) { on_order_events(events); });
}

TwsGateway::~TwsGateway() { stop(); }

// Returns the bound port or the reason for failing. Descriptors go straight into members, so after
// a failure halfway stop() still closes those that were opened.
std::expected<int, std::string> TwsGateway::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never the network
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        return std::unexpected(fmt::format("cannot bind 127.0.0.1:{}: {}", options_.port, std::strerror(errno)));
    }
    if (::listen(listen_fd_, 16) < 0) return std::unexpected(fmt::format("listen: {}", std::strerror(errno)));
    // With port 0 the system picks one. getsockname writes it into addr, where the return
    // statement finds it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Must exist before the acceptor thread starts, since that thread polls its reading end.
    if (::pipe2(wake_pipe_, O_CLOEXEC) < 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    acceptor_ = std::thread([this] { accept_loop(); });
    if (options_.outage) {
        outage_listener_ = options_.outage->listen([this](const Outage::State& now) {
            if (now.tws) drop_sessions();
        });
    }
    return ntohs(addr.sin_port);
}

void TwsGateway::drop_sessions() {
    // Works on a copy of the list, so mu_ is not held while drop() waits for a write to finish.
    for (auto& s : sessions()) {
        if (s->gone()) continue;
        log(fmt::format("tws: dropping the session of client {} (outage)", s->client_id()));
        s->drop();
    }
}

void TwsGateway::accept_loop() {
    while (!stopping_) {
        // The poll has no timeout; the pipe is what lets stop() wake it when no client connects.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log(fmt::format("tws: poll failed: {}", std::strerror(errno)));
            return;
        }
        if (fds[1].revents || stopping_) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A client that gave up before it was accepted is no reason to end the loop.
        if (fd < 0) continue;
        if (options_.outage && options_.outage->tws_down()) {
            log("tws: connection closed at once (outage)");
            ::close(fd);
            continue;
        }
        // Sends small frames at once instead of letting the system hold them back to join them.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Runs on the session's thread during its handshake. A session that is gone does not
        // count, so a client can reconnect with its id while the old thread is still finishing.
        auto claim = [this](int client_id) {
            for (auto& s : sessions())
                if (!s->gone() && s->client_id() == client_id) return false;
            return true;
        };
        auto session = std::make_shared<TwsSession>(fd, book_, options_, claim);
        {
            std::lock_guard lock(mu_);
            // Finished sessions are cleared out here, when the next client connects, and not at
            // the moment they end.
            std::erase_if(sessions_, [](const std::shared_ptr<TwsSession>& s) { return s->finished(); });
            sessions_.push_back(session);
        }
        // An outage that began since the check above may have missed it in the list.
        if (options_.outage && options_.outage->tws_down()) session->drop();
        // Started after it is in the list, so that the gateway can reach any session that has a
        // running thread.
        session->start();
    }
}

// Returns a copy taken under mu_. Its references keep the sessions alive for the caller, even if
// the acceptor removes them from the list meanwhile.
std::vector<std::shared_ptr<TwsSession>> TwsGateway::sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
}

void TwsGateway::on_order_events(const std::vector<OrderEvent>& events) {
    // Positions change with fills alone, so they are sent once after the whole batch, however many
    // fills it has, and after the order messages that explain them.
    const bool fills = std::any_of(events.begin(), events.end(), [](const OrderEvent& e) { return e.fill.has_value(); });
    for (auto& s : sessions()) {
        for (const auto& e : events) s->on_order_event(e);
        if (fills) s->on_position_change();
    }
}

void TwsGateway::publish_pnl() {
    for (auto& s : sessions())
        if (s->ready() && !s->finished()) s->publish_pnl();
}

void TwsGateway::publish_market_data() {
    for (auto& s : sessions())
        if (s->ready() && !s->finished()) s->publish_market_data();
}

void TwsGateway::publish_market_events(std::size_t n) {
    // Every ready session gets n messages of its own; the count is not divided among them.
    for (auto& s : sessions())
        if (s->ready() && !s->finished()) s->publish_market_events(n);
}

void TwsGateway::stop() {
    // The first call does the work and later ones return, so an explicit stop() and the one in the
    // destructor can both run.
    if (stopping_.exchange(true)) return;
    if (options_.outage && outage_listener_) options_.outage->forget(outage_listener_);
    if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
    // The acceptor ends before the list is emptied, so no session can be added after that.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<TwsSession>> all;
    {
        std::lock_guard lock(mu_);
        // Moved out so that the joins below run without mu_: a session in its handshake takes mu_
        // to check its client id and would otherwise never finish.
        all.swap(sessions_);
    }
    // All sockets are shut down before the first join, so the sessions wind up side by side.
    for (auto& s : all) s->shutdown();
    for (auto& s : all) s->join();
    // Closed after the acceptor has been joined, because it polls two of these descriptors.
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
    listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
}

}  // namespace kestrel::sim
