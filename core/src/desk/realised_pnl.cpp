#include "desk/realised_pnl.h"

#include "desk/orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace kestrel {

namespace {

const std::optional<std::string>* first_leg_effect(const Order& order) {
    if (!order.legs || order.legs->empty()) return nullptr;
    return &order.legs->front().position_effect;
}

// `orders` sorted ascending by sort key, equal keys keeping their relative
// order. The orders table's list is already newest first, so this is
// usually a reversal that puts each run of equal keys back the right way.
std::vector<const Order*> oldest_first_order(const std::vector<const Order*>& orders) {
    std::vector<const Order*> out(orders.rbegin(), orders.rend());
    auto run = out.begin();  // first order of the current run of equal keys
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (it == out.begin()) continue;
        const int order = order_sort_key(**(it - 1)).compare(order_sort_key(**it));
        if (order > 0) {  // not newest first after all
            out.assign(orders.begin(), orders.end());
            std::stable_sort(out.begin(), out.end(), [](const Order* a, const Order* b) {
                return order_sort_key(*a) < order_sort_key(*b);
            });
            return out;
        }
        if (order < 0) {
            std::reverse(run, it);
            run = it;
        }
    }
    std::reverse(run, out.end());
    return out;
}

}  // namespace

std::unordered_map<std::string, double> realised_pnl(const std::vector<const Order*>& visible) {
    struct Lot {
        double price;
        double quantity;
    };
    struct Lots {
        std::vector<Lot> lots;
        std::size_t front = 0;  // lots before it are used up
    };
    const auto status = [](const Order& o) { return o.status ? std::string_view(*o.status) : std::string_view{}; };

    // Every opening fill becomes a lot before any closing order takes from them.
    std::unordered_map<std::string_view, Lots> lots;
    std::vector<const Order*> closings;
    for (const Order* o : oldest_first_order(visible)) {
        const std::optional<std::string>* effect = first_leg_effect(*o);
        if (!effect || !*effect || !is_final_status(status(*o))) continue;
        if (**effect == "CLOSING") {
            closings.push_back(o);
        } else if (**effect == "OPENING" && o->average_price && o->filled_quantity && *o->filled_quantity != 0 &&
                   o->instrument) {
            lots[*o->instrument].lots.push_back({*o->average_price, std::fabs(*o->filled_quantity)});
        }
    }

    std::unordered_map<std::string, double> pnl;
    pnl.reserve(closings.size());
    for (const Order* o : closings) {
        if (!o->average_price) continue;
        double q = std::fabs(o->filled_quantity.value_or(0));
        if (q <= 0) continue;
        const std::optional<std::string>& key = o->order_chain_id ? o->order_chain_id : o->order_id;
        if (!key || key->empty() || lots.empty()) continue;
        const auto it = lots.find(o->instrument ? std::string_view(*o->instrument) : std::string_view{});
        if (it == lots.end()) continue;
        Lots& queue = it->second;
        const double fill = *o->average_price;
        const bool buy = o->side == "BUY";
        double total = 0;
        while (q > 0 && queue.front < queue.lots.size()) {
            Lot& lot = queue.lots[queue.front];
            const double m = std::min(q, lot.quantity);
            lot.quantity -= m;
            q -= m;
            total += buy ? (lot.price - fill) * m : (fill - lot.price) * m;
            if (lot.quantity < 0.0001) ++queue.front;
        }
        pnl.insert_or_assign(*key, total);
    }
    return pnl;
}

std::string pnl_text(double pnl) {
    if (std::isnan(pnl)) return "NaN";  // as the rest of the program spells it
    return pnl >= 0 ? fmt::format("+{:.2f}", pnl) : fmt::format("{:.2f}", pnl);
}

}  // namespace kestrel
