#pragma once

// Orders for the whole account on screen: cancel every working order, and
// flatten (cancel them, then close every position at market). Planned at
// the key, sent on the command worker.

#include "broker.h"
#include "config.h"
#include "state.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// A working order to cancel.
struct BulkOrder {
    std::string key;
    std::string symbol;
    std::string side;
    double unfilled = 0;
};

// A position to close at market.
struct BulkClose {
    std::string symbol;
    std::string position_code;
    std::optional<double> held;
    // Why it is not sent (a precaution); nothing when it goes.
    std::optional<std::string> refused;
};

// What a bulk action came to: the status text, and whether any part failed
// (all of it, for a cancel-all).
struct BulkOutcome {
    std::string status;
    bool failed = false;
};

// Every position of the account on screen that is not flat.
std::vector<BulkClose> planned_closes(const PrecautionsConfig& precautions, const TradingState& state);

// "{n} cancelled" or "{k} of {n} cancelled: {first refusal}".
BulkOutcome cancel_all(const Broker& broker, const std::string& account, const std::vector<BulkOrder>& orders);

// The cancels, then the closes; what could not be cancelled keeps its part
// of a position, and a position that turned is left alone.
BulkOutcome flatten(const Broker& broker, const std::string& account, const std::vector<BulkOrder>& orders,
                    const std::vector<BulkClose>& closes);

}  // namespace kestrel
