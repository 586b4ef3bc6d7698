#include "app.h"

#include <algorithm>
#include <array>

namespace kestrel {

App::App(Config cfg) : config(std::move(cfg)) { poll_ms = config.tui.refresh_ms; }

ConnectionStatus App::connection_status() const {
    if (connecting) return ConnectionStatus::Connecting;
    return broker ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
}

std::optional<std::string> order_key(const Order& order) {
    const std::optional<std::string>& key = order.order_chain_id ? order.order_chain_id : order.order_id;
    if (!key || key->empty()) return std::nullopt;
    return key;
}

const std::string& order_sort_key(const Order& order) {
    static const std::string empty;
    if (order.transaction_time) return *order.transaction_time;
    if (order.issue_time) return *order.issue_time;
    return empty;
}

std::vector<const Order*> visible_orders(const App& app) {
    // Sorting (key, order) pairs keeps the comparisons off the orders
    // themselves, which lie scattered through the map's nodes.
    std::vector<std::pair<std::string_view, const Order*>> keyed;
    keyed.reserve(app.orders_seen.size());
    for (const auto& [key, order] : app.orders_seen) keyed.emplace_back(order_sort_key(order), &order);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Order*> out;
    out.reserve(keyed.size());
    for (const auto& [key, order] : keyed) out.push_back(order);
    return out;
}

bool is_final_status(std::string_view status) {
    static constexpr std::array<std::string_view, 6> finals{"FILLED",   "COMPLETED", "CANCELLED",
                                                            "CANCELED", "REJECTED",  "EXPIRED"};
    return std::find(finals.begin(), finals.end(), status) != finals.end();
}

}  // namespace kestrel
