/*
 * Keeps the shared order table and answers the questions that drawing, hotkeys and bulk commands
 * ask about it. Changes to the table raise a revision number, and visible_orders compares that
 * number with the one its cached list was built at to decide whether to sort again. The list holds
 * pointers into the table, so it must be fetched through visible_orders after a change, not kept.
 * The small helpers below settle which optional field of an order or position counts.
 */
#include "app.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <utility>

namespace kestrel {

App::App(Config cfg) : config(std::move(cfg)) { poll_ms = config.tui.refresh_ms; }

ConnectionStatus App::connection_status() const {
    // A reconnect under way outranks the other two, so a broker still held meanwhile does not show
    // as connected.
    if (reconnect) return ConnectionStatus::Reconnecting;
    if (connecting) return ConnectionStatus::Connecting;
    return broker ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
}

// The source is left empty, so its own revision moves on too and a list built from it no longer
// counts as current.
OrdersSeen::OrdersSeen(OrdersSeen&& other) noexcept
    : orders_(std::exchange(other.orders_, {})), revision_(other.revision_++) {}

OrdersSeen& OrdersSeen::operator=(const OrdersSeen& other) {
    orders_ = other.orders_;
    // Going past both numbers keeps a list cached at either from matching: 7 assigned from 3
    // becomes 8, not 3.
    revision_ = std::max(revision_, other.revision_) + 1;
    last_in_place_.reset();
    return *this;
}

OrdersSeen& OrdersSeen::operator=(OrdersSeen&& other) noexcept {
    orders_ = std::exchange(other.orders_, {});
    revision_ = std::max(revision_, other.revision_++) + 1;
    last_in_place_.reset();
    return *this;
}

void OrdersSeen::insert_or_assign(std::string key, const Order& order) {
    const auto [it, inserted] = orders_.try_emplace(key, order);
    if (!inserted) {
        // An identical order leaves the revision alone, so repeated polls cost no new sort.
        if (it->second == order) return;
        // Taken before the overwrite below, since it records the old sort key and the revision
        // before the bump.
        last_in_place_ = InPlace{revision_, std::move(key), order_sort_key(it->second), it->second.instrument};
        it->second = order;
    } else {
        last_in_place_.reset();
    }
    ++revision_;
}

Order& OrdersSeen::operator[](const std::string& key) {
    last_in_place_.reset();
    // The caller may write through the reference, so even a plain lookup counts as a change.
    ++revision_;
    return orders_[key];
}

void OrdersSeen::clear() {
    last_in_place_.reset();
    ++revision_;
    orders_.clear();
}

std::optional<std::string> order_key(const Order& order) {
    const std::optional<std::string>& key = order.order_chain_id ? order.order_chain_id : order.order_id;
    // An empty chain id gives no key; order_id is consulted only when the chain id is absent.
    if (!key || key->empty()) return std::nullopt;
    return key;
}

const std::string& order_sort_key(const Order& order) {
    static const std::string empty;
    if (order.transaction_time) return *order.transaction_time;
    if (order.issue_time) return *order.issue_time;
    return empty;
}

std::vector<const Order*> newest_first(const OrdersSeen& orders) {
    // Sorting (key, order) pairs keeps the comparisons off the orders
    // themselves, which lie scattered through the map's nodes.
    std::vector<std::pair<std::string_view, const Order*>> keyed;
    keyed.reserve(orders.size());
    for (const auto& [key, order] : orders) keyed.emplace_back(order_sort_key(order), &order);
    // Times compare as text, and orders without one have an empty key and go last. Equal times
    // come in no fixed order.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Order*> out;
    out.reserve(keyed.size());
    for (const auto& [key, order] : keyed) out.push_back(order);
    return out;
}

const std::vector<const Order*>& visible_orders(const App& app) {
    OrdersView& view = app.orders_view;
    const std::uint64_t revision = app.orders_seen.revision();
    if (view.list_revision != revision) {
        // One order changed in place without moving (a fill, a new status):
        // the list still holds it where it was.
        const auto& change = app.orders_seen.last_in_place();
        const Order* now = change ? app.orders_seen.find(change->key) : nullptr;
        // The list must be exactly one change behind. Built at 5, with one in-place change to 6,
        // it stays; after a second change to 7, before is 6 and it is sorted again.
        const bool unmoved = change && view.list_revision == change->before && revision == change->before + 1 &&
                             now && order_sort_key(*now) == change->sort_key;
        if (!unmoved) view.newest_first = newest_first(app.orders_seen);
        view.list_kept = unmoved;
        view.list_revision = revision;
    }
    return view.newest_first;
}

std::string position_identifier(const Position& p) {
    if (p.uid) return *p.uid;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return {};
}

std::string position_symbol(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return {};
}

double unfilled(const Order& o) {
    if (o.remaining_quantity) return std::abs(*o.remaining_quantity);
    // Signs are dropped and overfills stop at zero: -10 with 4 filled leaves 6.
    return std::max(0.0, std::abs(o.quantity.value_or(0.0)) - std::abs(o.filled_quantity.value_or(0.0)));
}

std::optional<std::string> selected_symbol(const App& app) {
    if (app.focus == Focus::Orders && app.orders_table.selected) {
        const auto& orders = visible_orders(app);
        // The selection may outlast the rows it pointed at, hence the bounds check.
        if (*app.orders_table.selected < orders.size()) return orders[*app.orders_table.selected]->instrument;
    } else if (app.focus == Focus::Positions && app.positions_table.selected) {
        if (*app.positions_table.selected < app.state.positions.size()) {
            return app.state.positions[*app.positions_table.selected].symbol;
        }
    }
    return std::nullopt;
}

bool is_final_status(std::string_view status) {
    static constexpr std::array<std::string_view, 6> finals{"FILLED",   "COMPLETED", "CANCELLED",
                                                            "CANCELED", "REJECTED",  "EXPIRED"};
    // The match is exact and case-sensitive; any other status counts as still working.
    return std::find(finals.begin(), finals.end(), status) != finals.end();
}

}  // namespace kestrel
