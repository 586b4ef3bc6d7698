/*
 * Answers what callers ask of an order or a position: its key, its place in a list, whether it has
 * ended and how much is left. Sorting builds on the key and the time text, so a change to either
 * also moves rows. The functions work from their arguments alone, and only fill_from_known changes
 * one.
 */
#include "desk/orders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace kestrel {

std::optional<std::string> order_key(const Order& order) {
    const std::optional<std::string>& key = order.order_chain_id ? order.order_chain_id : order.order_id;
    if (!key || key->empty()) return std::nullopt;
    return key;
}

const std::string& order_sort_key(const Order& order) {
    // Static because the function returns a reference. The other returns point into `order`, so
    // the result must not outlive it.
    static const std::string empty;
    if (order.transaction_time) return *order.transaction_time;
    if (order.issue_time) return *order.issue_time;
    return empty;
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Order ids are mostly numbers: 1010 comes after 999.
}  // namespace

bool key_after(std::string_view a, std::string_view b) {
    // As plain text "999" would sort after "1010", so the longer number wins first. Digits of
    // equal length already compare by value as text.
    if (all_digits(a) && all_digits(b) && a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

bool newer_first(const Order& a, const Order& b) {
    const int by_time = order_sort_key(a).compare(order_sort_key(b));
    // An order with no time has "" here, so it goes after those that have one.
    if (by_time != 0) return by_time > 0;
    const std::optional<std::string> ka = order_key(a);
    const std::optional<std::string> kb = order_key(b);
    return key_after(ka.value_or(""), kb.value_or(""));
}

bool is_final_status(std::string_view status) {
    static constexpr std::array<std::string_view, 6> finals{"FILLED",   "COMPLETED", "CANCELLED",
                                                            "CANCELED", "REJECTED",  "EXPIRED"};
    return std::find(finals.begin(), finals.end(), status) != finals.end();
}

bool is_final(const Order& order) { return order.status && is_final_status(*order.status); }

void fill_from_known(Order& now, const Order& known) {
    // Empty text counts as missing, but other fields are filled only when absent, so a zero that
    // was reported stays zero.
    const auto keep = [](auto& field, const auto& from) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if ((!field || field->empty()) && from && !from->empty()) field = from;
        } else {
            if (!field && from) field = from;
        }
    };
    // The terms go together: a state that names its type is taken as it
    // stands (a change to a market order has no limit).
    if (!now.order_type || now.order_type->empty()) {
        keep(now.order_type, known.order_type);
        keep(now.limit_price, known.limit_price);
        keep(now.stop_price, known.stop_price);
        keep(now.tif, known.tif);
        keep(now.time_in_force, known.time_in_force);
    }
    // These do not hang on the type, so each gap is filled by itself. Status, times and filled
    // amounts are left as `now` tells them.
    keep(now.instrument, known.instrument);
    keep(now.side, known.side);
    keep(now.quantity, known.quantity);
    keep(now.account, known.account);
    keep(now.legs, known.legs);
}

double unfilled(const Order& o) {
    // A reported remainder wins over the subtraction. Otherwise 100 ordered and 30 filled leaves
    // 70, signs are ignored, and a fill above the quantity gives 0 rather than a negative.
    if (o.remaining_quantity) return std::abs(*o.remaining_quantity);
    return std::max(0.0, std::abs(o.quantity.value_or(0.0)) - std::abs(o.filled_quantity.value_or(0.0)));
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

std::string position_selection_key(const Position& p) {
    std::string id = position_identifier(p);
    return id.empty() ? position_symbol(p) : id;
}

}  // namespace kestrel
