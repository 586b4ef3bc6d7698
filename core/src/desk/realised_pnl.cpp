#include "desk/realised_pnl.h"

#include "desk/orders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kestrel {

namespace {

constexpr double kDust = 1e-9;

bool closes_by_effect(const Order& order) {
    return order.legs && !order.legs->empty() && order.legs->front().position_effect == "CLOSING";
}

// When the order's fill happened, for ordering fills: its last fill time,
// else its time text. Orders of the same time keep the table's order.
struct FillAt {
    std::optional<std::int64_t> ms;
    std::string text;
};

FillAt fill_at(const Order& o) { return {o.last_fill_time, order_sort_key(o)}; }

}  // namespace

void Ledger::hold(const std::string& symbol, double quantity, std::optional<double> cost) {
    if (std::abs(quantity) < kDust) return;
    held_before_[symbol].push_back(Lot{cost, quantity});
}

double Ledger::reduce(std::vector<Lot>& lots, const LedgerFill& f, double sign, double left) {
    while (left > kDust && !lots.empty() && lots.front().quantity * sign < 0) {
        Lot& lot = lots.front();
        const double m = std::min(left, std::abs(lot.quantity));
        Realised& realised = by_order_[f.order_key];
        if (lot.price) {
            // A long gains when sold above its price; a short when bought below it.
            realised.pnl += f.buy ? (*lot.price - f.price) * m : (f.price - *lot.price) * m;
        } else {
            realised.unknown_cost = true;
        }
        lot.quantity += sign * m;
        left -= m;
        if (std::abs(lot.quantity) < kDust) lots.erase(lots.begin());
    }
    return left;
}

void Ledger::add(const LedgerFill& f) {
    if (!(f.quantity > kDust) || !std::isfinite(f.quantity)) return;
    std::vector<Lot>& lots = lots_[f.symbol];
    const double sign = f.buy ? 1.0 : -1.0;
    // What the fills opened first, then what was held before them.
    double left = reduce(lots, f, sign, f.quantity);
    if (left > kDust && lots.empty()) left = reduce(held_before_[f.symbol], f, sign, left);
    if (!(left > kDust)) return;
    // A closing order with nothing left to close closed what was held before.
    if (f.closing && lots.empty()) {
        by_order_[f.order_key].unknown_cost = true;
        return;
    }
    lots.push_back(Lot{f.price, sign * left});
}

void FillSteps::take(const std::string& key, const Order& state) {
    if (!state.filled_quantity || !state.average_price || !std::isfinite(*state.filled_quantity) ||
        !std::isfinite(*state.average_price)) {
        return;
    }
    Seen& seen = seen_[key];
    const double filled = std::abs(*state.filled_quantity);
    // A list that tells less (a fill undone, a replacement) leaves the steps as they were.
    if (!(filled > seen.filled + kDust)) return;
    const double cost = filled * *state.average_price;
    const double quantity = filled - seen.filled;
    double price = (cost - seen.cost) / quantity;
    if (!std::isfinite(price) || price <= 0) price = *state.average_price;
    seen.steps.push_back({quantity, price, state.last_fill_time, order_sort_key(state)});
    seen.filled = filled;
    seen.cost = cost;
    ++revision_;
}

const std::vector<FillStep>* FillSteps::of(const std::string& key, double filled) const {
    const auto it = seen_.find(key);
    if (it == seen_.end() || std::abs(it->second.filled - std::abs(filled)) > 1e-6) return nullptr;
    return &it->second.steps;
}

std::unordered_map<std::string, Realised> realised_pnl(const std::vector<const Order*>& visible,
                                                       const std::vector<Position>* positions,
                                                       const FillSteps* steps) {
    struct Entry {
        FillAt at;
        const Order* order;
        double quantity;
        double price;
    };
    std::vector<Entry> filled;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const Order& o = *visible[i];
        if (!o.filled_quantity || std::abs(*o.filled_quantity) < kDust || !o.average_price || !o.instrument) continue;
        const std::optional<std::string> key = order_key(o);
        if (!key) continue;
        const std::vector<FillStep>* parts = steps ? steps->of(*key, *o.filled_quantity) : nullptr;
        if (parts && parts->size() > 1) {
            for (const FillStep& p : *parts) filled.push_back({{p.ms, p.time}, &o, p.quantity, p.price});
        } else {
            filled.push_back({fill_at(o), &o, std::abs(*o.filled_quantity), *o.average_price});
        }
    }
    // Fills of the same time (TWS tells seconds only) go in the order their
    // orders were given out: the table and the report list ties apart.
    std::stable_sort(filled.begin(), filled.end(), [](const Entry& a, const Entry& b) {
        if (a.at.ms && b.at.ms && *a.at.ms != *b.at.ms) return *a.at.ms < *b.at.ms;
        if (a.at.text != b.at.text) return a.at.text < b.at.text;
        if (a.order == b.order) return false;
        return key_after(*order_key(*b.order), *order_key(*a.order));
    });

    Ledger ledger;
    if (positions) {
        // What is held now less what the fills bought and sold was there before them.
        std::map<std::string, double> net;
        for (const Entry& e : filled) net[*e.order->instrument] += e.order->side == "BUY" ? e.quantity : -e.quantity;
        for (const Position& p : *positions) {
            if (!p.symbol || !p.quantity || !std::isfinite(*p.quantity)) continue;
            // A cost basis of 0 is a flat position's: no cost for the past.
            const bool known = p.cost_basis && *p.cost_basis > 0;
            ledger.hold(*p.symbol, *p.quantity - net[*p.symbol], known ? p.cost_basis : std::nullopt);
            net.erase(*p.symbol);
        }
        // Fills of a symbol no longer held: it was flat after them.
        for (const auto& [symbol, bought] : net) ledger.hold(symbol, -bought, std::nullopt);
    }
    for (const Entry& e : filled) {
        const Order& o = *e.order;
        ledger.add({*order_key(o), *o.instrument, o.side == "BUY", e.quantity, e.price, closes_by_effect(o)});
    }
    std::unordered_map<std::string, Realised> out = ledger.by_order();
    // The broker's own figure, where it gives one, is the one it books: the
    // ledger still ran over the order, so later closes take the right lots.
    for (const Entry& e : filled) {
        if (e.order->realised_pnl) out.insert_or_assign(*order_key(*e.order), Realised{*e.order->realised_pnl, false});
    }
    return out;
}

std::string pnl_text(double pnl) {
    if (std::isnan(pnl)) return "NaN";  // as the rest of the program spells it
    return pnl >= 0 ? fmt::format("+{:.2f}", pnl) : fmt::format("{:.2f}", pnl);
}

std::string pnl_text(const Realised& r) { return r.unknown_cost ? "?" : pnl_text(r.pnl); }

}  // namespace kestrel
