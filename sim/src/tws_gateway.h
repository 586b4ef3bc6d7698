#pragma once

// The TWS side of the simulator: speaks the TWS API socket protocol (server
// version 176) on a loopback port, on top of a SimBook.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "book.h"
#include "faults.h"

namespace kestrel::sim {

// How the gateway treats a new connection, to rehearse refused sessions.
enum class HandshakeMode {
    Normal,
    Silent,  // accepts the TCP connection and never answers
    Close,   // accepts and closes at once
};

struct TwsGatewayOptions {
    int port = 4002;  // 0 picks a free port
    HandshakeMode handshake = HandshakeMode::Normal;
    // Owned by the caller; none when absent.
    StreamFaults* stream_faults = nullptr;
    OrderFaults* order_faults = nullptr;
    // While its TWS side is down, sessions are dropped and new connections
    // closed right after accept. Owned by the caller; none when absent.
    Outage* outage = nullptr;
    // Accounts without live market data: a session whose login (first managed
    // account) is one of them gets delayed quotes only.
    std::vector<std::string> delayed_accounts;
    // Messages a session may send in any one second, as a gateway allows; the
    // next gets error 100 and the connection is closed. 0: unlimited.
    int max_rate = 50;
    // Market data lines of a session, as the account has: one more quote
    // request gets error 101. 0: unlimited.
    int market_data_lines = 100;
    // Called with each message's payload just before it is written to a
    // session's socket, under that session's write lock (latency benches).
    std::function<void(std::string_view payload)> on_send = {};
    // Called with each order placement's id as soon as it has been read (order latency benches).
    std::function<void(int order_id)> on_place_order = {};
    // Called with the symbol of each message of publish_market_events just
    // before it is sent (load benches).
    std::function<void(const std::string& symbol, std::string_view payload)> on_market_send = {};
};

class TwsSession;

class TwsGateway {
public:
    TwsGateway(SimBook& book, TwsGatewayOptions options);
    ~TwsGateway();

    // Binds 127.0.0.1 and starts accepting; returns the bound port.
    std::expected<int, std::string> start();
    // Sends one P&L update to every P&L subscription.
    void publish_pnl();
    // Sends the current quotes, a depth step and a trade to every market data
    // subscription; called after each move of the book.
    void publish_market_data();
    // Sends the next `n` messages of a busy feed to every session, one
    // change each, in turn over its quote, depth and print subscriptions.
    void publish_market_events(std::size_t n);
    // Closes the listening socket and every session.
    void stop();

private:
    void accept_loop();
    // Every session goes at once, as over a line that was cut.
    void drop_sessions();
    void on_order_events(const std::vector<OrderEvent>& events);
    std::vector<std::shared_ptr<TwsSession>> sessions();

    SimBook& book_;
    TwsGatewayOptions options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::shared_ptr<TwsSession>> sessions_;
    std::atomic<bool> stopping_{false};
    int outage_listener_ = 0;
};

}  // namespace kestrel::sim
