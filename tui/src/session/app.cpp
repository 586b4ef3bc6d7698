/*
 * Keeps the orders list and the table selections steady while orders and positions come and go.
 * OrdersSeen raises a revision with each change, and visible_orders compares it with the one its
 * cached list was built from, rebuilding when an order may have moved. follow_selections ties each
 * highlight to its row's key, and the selected_ functions read the choice through that key. The
 * cached list holds pointers into orders_seen, so after a change there visible_orders must be
 * called again before rows are used.
 */
#include "session/app.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <utility>

namespace kestrel {

App::App(Config cfg, std::filesystem::path path) : config(std::move(cfg)), config_path(std::move(path)) { poll_ms = config.tui.refresh_ms; }

ConnectionStatus App::connection_status() const {
    // An outage outranks a running try: while reconnect is set, connecting does not show.
    if (reconnect) return ConnectionStatus::Reconnecting;
    if (connecting) return ConnectionStatus::Connecting;
    return broker ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
}

// The source's count goes up by one as it is emptied: at 7 it becomes 8, while the new object
// takes 7 and has no in-place record.
OrdersSeen::OrdersSeen(OrdersSeen&& other) noexcept
    : orders_(std::exchange(other.orders_, {})), revision_(other.revision_++) {}

OrdersSeen& OrdersSeen::operator=(const OrdersSeen& other) {
    orders_ = other.orders_;
    // One past both counts, so it matches neither side's earlier revision: a target at 5 taking a
    // source at 9 goes to 10.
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
        if (it->second == order) return;
        // Recorded before the order is overwritten, as the sort key and instrument must be the old
        // ones. try_emplace copied the key, so it can be moved here.
        last_in_place_ = InPlace{revision_, std::move(key), order_sort_key(it->second), it->second.instrument};
        it->second = order;
    } else {
        last_in_place_.reset();
    }
    ++revision_;
}

Order& OrdersSeen::operator[](const std::string& key) {
    last_in_place_.reset();
    ++revision_;
    return orders_[key];
}

void OrdersSeen::clear() {
    last_in_place_.reset();
    ++revision_;
    orders_.clear();
}

std::vector<const Order*> newest_first(const OrdersSeen& orders) {
    // Sorting (key, order) pairs keeps the comparisons off the orders
    // themselves, which lie scattered through the map's nodes; equal times
    // fall back to the order key, a tiebreak that never changes.
    std::vector<std::pair<std::string_view, const Order*>> keyed;
    keyed.reserve(orders.size());
    for (const auto& [key, order] : orders) keyed.emplace_back(order_sort_key(order), &order);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return newer_first(*a.second, *b.second);
    });
    // A bracket's exits go right under their entry, the first placed first.
    std::unordered_map<std::string_view, std::vector<const Order*>> exits;
    for (const auto& [sort_key, o] : keyed) {
        // An exit whose entry is not among the orders keeps a row of its own by time.
        if (o->parent_id && orders.find(*o->parent_id)) exits[*o->parent_id].push_back(o);
    }
    for (auto& [parent, legs] : exits) {
        // In the order they were placed: ids grow.
        std::sort(legs.begin(), legs.end(), [](const Order* a, const Order* b) {
            const std::string& x = a->order_id.value_or("");
            const std::string& y = b->order_id.value_or("");
            // A shorter id counts as the smaller number, so "9" comes before "10", which plain
            // text order would reverse.
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
    }
    std::vector<const Order*> out;
    out.reserve(keyed.size());
    for (const auto& [sort_key, order] : keyed) {
        if (order->parent_id && exits.contains(*order->parent_id)) continue;
        out.push_back(order);
        if (exits.empty()) continue;
        if (const std::optional<std::string> key = order_key(*order)) {
            if (auto it = exits.find(*key); it != exits.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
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
        // The list may stay only if it is exactly one change behind: built at 7, with before 7 and
        // the revision now 8. A second change or a new sort key rebuilds it. Kept pointers still
        // hold, since the order was overwritten inside its map node.
        const bool unmoved = change && view.list_revision == change->before && revision == change->before + 1 &&
                             now && order_sort_key(*now) == change->sort_key;
        if (!unmoved) view.newest_first = newest_first(app.orders_seen);
        view.list_kept = unmoved;
        view.list_revision = revision;
    }
    return view.newest_first;
}

namespace {

template <typename Row, typename KeyOf>
void follow(ui::TableState& table, KeyedSelection& selection, const std::vector<Row>& rows, KeyOf key_of) {
    // The index this function last set is in at, so a difference means something else moved the
    // selection.
    if (table.selected != selection.at) {
        // A new choice (or none): follow that row from now on.
        selection.key.reset();
        if (table.selected && *table.selected < rows.size()) selection.key = key_of(rows[*table.selected]);
    }
    if (!selection.key) {
        if (table.selected && *table.selected >= rows.size()) table.selected.reset();
    } else {
        // Looked up afresh each pass: a new order on top moves the chosen row from 2 to 3. If the
        // key is not found the highlight goes but the key stays, so a row that returns is selected
        // again.
        table.selected.reset();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (key_of(rows[i]) == *selection.key) {
                table.selected = i;
                break;
            }
        }
    }
    if (!table.selected && rows.empty()) table.offset = 0;
    selection.at = table.selected;
}

std::string key_of_order(const Order* order) { return order_key(*order).value_or(""); }

template <typename Row, typename KeyOf>
Selected<Row> pick(const ui::TableState& table, const KeyedSelection& selection, const std::vector<const Row*>& rows,
                   KeyOf key_of) {
    // A followed key speaks for itself, wherever its row went.
    if (selection.key && table.selected == selection.at) {
        for (const Row* row : rows)
            if (key_of(row) == *selection.key) return {row, std::nullopt};
        return {nullptr, selection.key};
    }
    if (table.selected && *table.selected < rows.size()) return {rows[*table.selected], std::nullopt};
    return {};
}

std::vector<const Position*> position_rows(const App& app) {
    std::vector<const Position*> rows;
    rows.reserve(app.state.positions.size());
    for (const Position& p : app.state.positions) rows.push_back(&p);
    return rows;
}

}  // namespace

void follow_selections(App& app) {
    follow(app.positions_table, app.position_selection, app.state.positions, position_selection_key);
    follow(app.orders_table, app.order_selection, visible_orders(app), key_of_order);
}

Selected<Order> selected_order(const App& app) {
    return pick(app.orders_table, app.order_selection, visible_orders(app), key_of_order);
}

Selected<Position> selected_position(const App& app) {
    return pick(app.positions_table, app.position_selection, position_rows(app),
                [](const Position* p) { return position_selection_key(*p); });
}

std::optional<std::string> selected_symbol(const App& app) {
    // A watchlist row becomes active only by Enter.
    if (app.focus == Focus::Watchlist) return std::nullopt;
    // With the orders focused and no row chosen the result is nothing; the position's symbol is
    // not a fallback.
    if (app.focus == Focus::Orders) {
        if (const Order* order = selected_order(app).row) return order->instrument;
    } else if (const Position* position = selected_position(app).row) {
        return position->symbol;
    }
    return std::nullopt;
}

}  // namespace kestrel
