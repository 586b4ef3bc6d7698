#include "session/worker.h"

#include "debug_log.h"

#include <mutex>
#include <thread>

namespace kestrel {

namespace {

Connector missing_connector(const char* name) {
    return [name](const Config&) -> ConnectOutcome {
        return std::unexpected(BrokerError::config(fmt::format("the {} connector is not available in this build", name)));
    };
}

struct Registry {
    std::mutex mutex;
    Connector dxtrade = missing_connector("dxTrade");
    Connector ibkr = missing_connector("IBKR");
};

Registry& registry() {
    static Registry r;
    return r;
}

Connector connector_for(BrokerType type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return type == BrokerType::Ibkr ? r.ibkr : r.dxtrade;
}

}  // namespace

void set_connector(BrokerType type, Connector connector) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    (type == BrokerType::Ibkr ? r.ibkr : r.dxtrade) = std::move(connector);
}

Receiver<ConnectOutcome> start_connection_worker(Config config) {
    auto [tx, rx] = make_channel<ConnectOutcome>();
    Connector connect = connector_for(config.broker.broker_type);
    std::thread([config = std::move(config), tx = std::move(tx), connect = std::move(connect)]() mutable {
        std::optional<ConnectOutcome> outcome;
        try {
            outcome.emplace(connect(config));
        } catch (...) {
            // A connector that dies sends nothing: the application sees the
            // closed channel and reports the dead thread.
            return;
        }
        // When the receiver is gone the outcome (and its broker) is dropped here.
        (void)tx.send(std::move(*outcome));
    }).detach();
    return std::move(rx);
}

void disconnect(App& app) {
    DebugLog::write("disconnecting\n");
    if (BrokerHandle broker = std::exchange(app.broker, nullptr)) broker->disconnect();
    if (app.order_journal) {
        app.order_journal->stop();
        app.order_journal.reset();
    }
    app.events.reset();
    app.connect_result.reset();
    app.connecting = false;
    app.reconnect.reset();
    app.order_question.reset();
    ++app.session;
    ++app.connection;
    app.event_stream_ended = false;
    app.broker_name.clear();
    app.state = TradingState{};
    app.orders_seen.clear();
    app.hotkeys_sending.clear();
    app.closes_sent.clear();
    app.positions_table = {};
    app.orders_table = {};
    app.order_entry = OrderEntryForm::reset(OrderSide::Buy);
    app.active_symbol.reset();
    app.followed_selection.reset();  // so the next connection's selection makes its symbol active again
    app.market_symbol.reset();  // those subscriptions ended with the connection
    app.mode = Mode::Normal;
    app.set_status("Disconnected");
}

}  // namespace kestrel
