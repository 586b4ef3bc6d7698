#pragma once

#include "broker.h"
#include "state.h"

#include <expected>
#include <functional>

namespace kestrel {

// What a successful connect hands to the main thread.
struct Connection {
    TradingState state;  // what the connector loaded while connecting
    BrokerHandle broker;
    // One-shot: starts the connector's event threads (detached) and returns
    // the receiving end of their channel.
    std::function<BrokerResult<EventReceiver>()> start_events;
    // Something the trader should know about how the connection was made
    // (shown after "Connected to …"); empty when nothing.
    std::string notice;
    // The state's orders are all the account's open ones and those that
    // ended while away: a known working order missing from them has ended.
    bool orders_whole = false;
};

using ConnectOutcome = std::expected<Connection, BrokerError>;

}  // namespace kestrel
