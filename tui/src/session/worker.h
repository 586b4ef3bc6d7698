#pragma once

#include "session/app.h"

#include <functional>

namespace kestrel {

// One connector entry per broker type: runs the whole connect on the worker thread.
using Connector = std::function<ConnectOutcome(const Config&)>;

// Replaces the connector for a broker type (the program registers the real
// ones at start-up; tests register scripted ones).
void set_connector(BrokerType type, Connector connector);

// Starts a worker thread that runs the configured connector and sends its one
// outcome; the returned receiver is App::connect_result.
Receiver<ConnectOutcome> start_connection_worker(Config config);

// Releases the broker, the journal and every channel, and empties the screen.
void disconnect(App& app);

}  // namespace kestrel
