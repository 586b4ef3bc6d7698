#pragma once

// What the gateway told of each order's fills: when they happened and the
// P&L their commission reports realised. The order messages carry neither,
// so an order's row takes them from here. Every execution counts once,
// however often the gateway repeats it.

#include "model.h"

#include "tws/messages.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// "20270104  14:31:05" (the gateway's two spaces, or one), optionally
// followed by a time-zone name; without one it is UTC. Unix milliseconds.
std::optional<std::int64_t> execution_millis(std::string_view text);

// Unix milliseconds as "2027-01-04T14:31:05.000Z".
std::string iso_millis_text(std::int64_t millis);

class ExecutionBook {
public:
    // Each returns true when it told something new about an order.
    bool add(const tws::Execution& execution);
    bool add(const tws::CommissionReport& report);

    // The order an execution belongs to, once its execDetails has come.
    std::optional<int> order_of(const std::string& exec_id) const;

    // Puts the fills' times on the order (its time the first fill's, its
    // last change and last fill time the last's) and, when the gateway gave
    // any, the P&L they realised.
    void apply(Order& order) const;

    // An order known from its executions alone (it ended while no session
    // was there): what a later commission report is told on.
    void remember(const Order& order);
    std::optional<Order> remembered(int order_id) const;

private:
    struct Fills {
        std::optional<std::int64_t> first_ms;
        std::optional<std::int64_t> last_ms;
        std::map<std::string, std::optional<double>> realised;  // by execution id
    };
    mutable std::mutex mutex_;
    std::map<std::string, int> order_by_exec_;
    std::map<int, Fills> by_order_;
    std::map<int, Order> told_by_executions_;
};

}  // namespace kestrel
