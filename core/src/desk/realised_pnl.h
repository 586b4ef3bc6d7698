#pragma once

// Realised P&L from the fills, shared by the orders table and `kestrel-tui
// report` so both show the same figure for the same orders: one ledger per
// symbol, every fill in the order it happened; a buy adds to a long or
// reduces a short, a sell the reverse; a fill that reduces a position
// realises against its lots first in, first out, and one that crosses zero
// closes the old side and opens the new one with the rest.

#include "model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

// What an order's fills realised. `unknown_cost`: some of it closed shares
// bought or sold before anything the program knows (no cost to set against).
struct Realised {
    double pnl = 0;
    bool unknown_cost = false;
    bool operator==(const Realised&) const = default;
};

// One fill: an order's filled quantity at its price, at its time.
struct LedgerFill {
    std::string order_key;
    std::string symbol;
    bool buy = true;
    double quantity = 0;
    double price = 0;
    // The order says it closes a position ("CLOSING"): with nothing to close
    // in the ledger it closed shares held before the program's record.
    bool closing = false;
};

// The ledger of one account. Fills go in in the order they happened.
class Ledger {
public:
    // What was held of `symbol` before the fills given, at the broker's
    // average cost when known: a fill that reduces more than the fills
    // themselves opened takes from it.
    void hold(const std::string& symbol, double quantity, std::optional<double> cost);
    void add(const LedgerFill& fill);
    // By order key; only orders whose fills reduced a position.
    const std::unordered_map<std::string, Realised>& by_order() const { return by_order_; }

private:
    struct Lot {
        std::optional<double> price;
        double quantity;  // > 0 long, < 0 short
    };
    // Takes from `lots` on the side other than `sign`, first in first out.
    double reduce(std::vector<Lot>& lots, const LedgerFill& fill, double sign, double left);

    std::map<std::string, std::vector<Lot>> lots_;
    std::map<std::string, std::vector<Lot>> held_before_;
    std::unordered_map<std::string, Realised> by_order_;
};

// One step of an order's fills: what its filled quantity grew by from one
// of its states to the next, at the price that growth implies, at the time
// of the later state.
struct FillStep {
    double quantity = 0;
    double price = 0;
    std::optional<std::int64_t> ms;  // the state's last fill time
    std::string time;                // the state's time text (order_sort_key)
};

// Each order's fill steps, from its states as they come, by order key. An
// order filled in parts around other fills then realises each part in its
// place, not all of it at its last fill.
class FillSteps {
public:
    // Takes one state of the order; a state that filled more adds a step.
    void take(const std::string& key, const Order& state);
    // Every step of the order, when they add up to what it filled.
    const std::vector<FillStep>* of(const std::string& key, double filled) const;
    std::uint64_t revision() const { return revision_; }

private:
    struct Seen {
        double filled = 0;
        double cost = 0;  // filled × average price
        std::vector<FillStep> steps;
    };
    std::unordered_map<std::string, Seen> seen_;
    std::uint64_t revision_ = 0;
};

// Realised P&L of each order with fills, by order key. The orders as the
// table lists them; each order's fill is its filled quantity at its average
// price, at its last fill time (else its time). `positions`, when given, are
// what is held now: what the fills do not explain was held before them, at
// the position's cost basis (a flat one's: the last the broker gave while it
// was open, or none). An order that carries the broker's own realised P&L
// shows that.
// With `steps`, an order whose steps are known fills step by step.
std::unordered_map<std::string, Realised> realised_pnl(const std::vector<const Order*>& visible,
                                                       const std::vector<Position>* positions = nullptr,
                                                       const FillSteps* steps = nullptr);

// A realised P&L as both write it: "+12.00", "-3.50", "NaN", and "?" for an
// unknown cost.
std::string pnl_text(double pnl);
std::string pnl_text(const Realised& realised);

}  // namespace kestrel
