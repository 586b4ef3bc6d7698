#pragma once

// Our TWS API socket client: one session with TWS or IB Gateway. A reader
// thread decodes every incoming frame and routes it to the queue of the
// request it answers. Share it as std::shared_ptr<Client>; when the last
// holder drops it the socket closes and every subscription and blocked read
// ends with Error::Kind::Closed.
//
//   auto client = Client::connect("127.0.0.1:4002", 2001);
//   if (!client) return fail(client.error().message);
//   auto rows = (*client)->positions();
//   while (rows && rows->next()) { ... }            // ends at the end marker
//   if (rows && rows->error()) { ... }               // or why it stopped early

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/error.h"
#include "tws/messages.h"
#include "tws/subscription.h"

namespace kestrel::tws {

// Request ids start here, far above any order id: a notice's id below it is
// about an order.
inline constexpr int kFirstRequestId = 1 << 30;

// What the order update stream and the all-open-orders request deliver; the
// stream also carries this client's executions and their commission reports
// (the all-open-orders list never does).
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Notice, Execution, CommissionReport>;
// What the gateway answers to a cancel: statuses and notices for that order.
using CancelReply = std::variant<OrderStatus, Notice>;
// What the position subscription delivers: each position message as it
// comes, and the end marker after each full list.
using PositionUpdate = std::variant<Position, PositionEnd>;

// The answers to the market data requests (top of book, depth, tick-by-tick)
// and the gateway's notices about them, each carrying its request id.
using MarketData = std::variant<TickPrice, TickSize, TickString, MarketDataType, DepthRow, TickByTickTrade, Notice>;

// The request id a market data message answers.
int request_id(const MarketData& message);

// A notice for a market data request that leaves it running (delayed data
// follows, part of the data missing, the depth book reset, farm status);
// any other code ends the request. `requested_type` as last asked for.
bool keeps_market_request(const Notice& notice, int requested_type);

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10000};  // TCP connect plus handshake
    std::chrono::milliseconds request_timeout{10000};  // longest silence within a snapshot answer
    // Every write after the handshake: at most `pace_limit` in any
    // `pace_window` (0: unpaced). The gateway drops a client above 50 a
    // second; the window's extra 100 ms is for a gateway that reads late.
    int pace_limit = 45;
    std::chrono::milliseconds pace_window{1100};
};

class Client {
public:
    // Opens the session: TCP connection to "host:port", version handshake,
    // startApi, then waits for the managed accounts and the next valid id.
    static std::expected<std::shared_ptr<Client>, Error> connect(std::string_view address, int client_id,
                                                                 ClientOptions options = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    const std::string& connection_time() const;
    int client_id() const;
    bool is_connected() const;
    // Why the session ended (the gateway's last error included); none while it lasts.
    std::optional<Error> ended_by() const;

    // The accounts the gateway reported (kept current when it re-sends them).
    std::expected<std::vector<std::string>, Error> managed_accounts() const;

    // Takes the next order id and advances the counter in one atomic step.
    int next_order_id();

    // Snapshot requests: rows until the end marker, then the subscription ends.
    std::expected<Subscription<Position>, Error> positions();
    std::expected<Subscription<OrderUpdate>, Error> all_open_orders();
    std::expected<Subscription<AccountSummaryRow>, Error> account_summary(std::string_view group,
                                                                         std::string_view tags);

    // The open-order, order-status and order notice messages the gateway
    // sends to this client, from the start of the session. Read it with
    // try_next(); it ends with the session.
    std::expected<Subscription<OrderUpdate>, Error> order_update_stream();

    // The position subscription: sends reqPositions once and delivers every
    // position message of every account, the full list (then its end marker)
    // and each change after it, until the session ends or it is dropped. A
    // positions() snapshot may run beside it and does not end it; its list
    // reaches this stream too. Read it with next_for() or try_next().
    std::expected<Subscription<PositionUpdate>, Error> position_updates();

    // P&L updates for one account until the subscription or session ends.
    std::expected<Subscription<Pnl>, Error> pnl(std::string_view account, std::string_view model_code = "");

    std::expected<void, Error> place_order(int order_id, const Contract& contract, const Order& order);

    // Places a new order under `order_id` and returns the replies for it:
    // open orders, this client's statuses and notices. The stream ends after
    // an open order for it, after a notice that is not informational
    // (refused), or after the request time-out; a status does not end it, so
    // an Inactive one still lets the refusal that explains it through. The
    // replies reach the order update stream as well.
    std::expected<Subscription<OrderUpdate>, Error> place_order_replies(int order_id, const Contract& contract,
                                                                        const Order& order);

    // Sends placeOrder again under a working order's own id, which modifies
    // it (no new id is taken), and returns the replies for that order. The
    // stream ends after an open order for it (the gateway took the change),
    // after a notice that is not informational (refused), after a final
    // status, or after the request time-out. The replies reach the order
    // update stream as well.
    std::expected<Subscription<OrderUpdate>, Error> modify_order(int order_id, const Contract& contract,
                                                                 const Order& order);

    // Sends the cancel and returns the replies for that order. The stream
    // ends after a Cancelled/ApiCancelled status, after a notice that ends
    // the order or refuses the cancel, or after the request time-out.
    std::expected<Subscription<CancelReply>, Error> cancel_order(int order_id);

    // The executions of the current day that pass the filter, until the end
    // marker. Fills told as they happen (request id -1) never land here.
    std::expected<std::vector<Execution>, Error> executions(const ExecutionFilter& filter = {});

    std::expected<std::vector<ContractDescription>, Error> matching_symbols(std::string_view pattern);
    // An unknown contract gives an empty list, not an error.
    std::expected<std::vector<ContractDetails>, Error> contract_details(const Contract& contract);

    // Market data. Every answer of every request goes to one stream, read by
    // one consumer and kept from the start of the session (bounded, oldest
    // dropped). Answers for an id no longer open are dropped; a notice that
    // ends a request closes its id, and a later cancel sends nothing.
    std::expected<Subscription<MarketData>, Error> market_data_stream();
    // 1 live, 3 delayed where live is not permitted; applies to later requests.
    std::expected<void, Error> request_market_data_type(int type);
    std::expected<int, Error> request_market_data(const Contract& contract);
    std::expected<int, Error> request_market_depth(const Contract& contract, int rows);  // smart depth
    std::expected<int, Error> request_tick_by_tick(const Contract& contract, std::string_view tick_type);
    std::expected<void, Error> cancel_market_request(int req_id);

    // Frames that could not be decoded and were skipped.
    std::size_t skipped_messages() const;

private:
    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrel::tws
