/*
 * Keeps short-locate requests in one list and moves each through its statuses under one mutex. A
 * request enters through issue as PENDING with no quote, and tick later prices it from the
 * caller's price function. From then on accept, decline or expiry settles it. Callers get copies,
 * so a later change shows only in a fresh result from the desk.
 */
#include "dx_locates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrel::sim {

namespace {

// Rounds to the nearest multiple of step, halves away from zero; step must not be zero.
double round_to(double value, double step) { return std::round(value / step) * step; }

}  // namespace

ShortLocate ShortLocateDesk::issue(const std::string& account, const std::string& symbol, long long quantity,
                                   long long now_ms) {
    std::lock_guard lock(mu_);
    ShortLocate l;
    l.id = next_id_++;
    l.account = account;
    l.symbol = symbol;
    l.requested_quantity = quantity;
    l.destination = std::string(kDestination);
    l.status = "PENDING";
    l.created_ms = now_ms;
    locates_.push_back(l);
    return l;
}

// The whole id must parse as a number, so "5001x" or an empty id finds nothing, and another
// account's locate looks the same as an unknown one. The pointer goes into locates_, where a
// push_back may move the elements, so use it only while mu_ is held.
ShortLocate* ShortLocateDesk::find(const std::string& account, const std::string& id) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc{} || end != id.data() + id.size()) return nullptr;
    auto it = std::find_if(locates_.begin(), locates_.end(),
                           [&](const ShortLocate& l) { return l.id == value && l.account == account; });
    return it == locates_.end() ? nullptr : &*it;
}

std::expected<ShortLocate, LocateRefusal> ShortLocateDesk::accept(const std::string& account, const std::string& id,
                                                                  long long now_ms) {
    std::lock_guard lock(mu_);
    ShortLocate* l = find(account, id);
    if (!l) return std::unexpected(LocateRefusal{"bad id", ""});
    // Ticks come at intervals, so a quote may have run out since the last one; checking here keeps
    // it from being accepted late.
    if (l->status == "QUOTED" && l->quote && now_ms > l->quote->expires_ms) l->status = "EXPIRED";
    if (l->status != "QUOTED")
        return std::unexpected(LocateRefusal{"bad state", fmt::format("Locate {} is {}", l->id, l->status)});
    l->status = "ACCEPTED";
    return *l;
}

std::expected<ShortLocate, LocateRefusal> ShortLocateDesk::decline(const std::string& account, const std::string& id) {
    std::lock_guard lock(mu_);
    ShortLocate* l = find(account, id);
    if (!l) return std::unexpected(LocateRefusal{"bad id", ""});
    if (l->status != "PENDING" && l->status != "QUOTED")
        return std::unexpected(LocateRefusal{"bad state", fmt::format("Locate {} is {}", l->id, l->status)});
    l->status = "DECLINED";
    return *l;
}

std::vector<ShortLocate> ShortLocateDesk::tick(long long now_ms,
                                               const std::function<double(const std::string&)>& price_of) {
    // price_of runs with mu_ held, so it must not call back into this desk.
    std::lock_guard lock(mu_);
    std::vector<ShortLocate> changed;
    for (auto& l : locates_) {
        if (l.status == "PENDING") {
            // A day's borrow fee of about 0.3% of the price, never under half a cent.
            const double rate = std::max(0.005, round_to(price_of(l.symbol) * 0.003, 0.0001));
            // At a price of 20 the rate is 0.06, so 100 shares cost 6.00; at a price of 1 the
            // floor of 0.005 applies and they cost 0.50.
            l.quote = LocateQuote{l.requested_quantity, rate, round_to(rate * static_cast<double>(l.requested_quantity), 0.01),
                                  now_ms + kQuoteLifetimeMs};
            l.status = "QUOTED";
            changed.push_back(l);
        } else if (l.status == "QUOTED" && l.quote && now_ms > l.quote->expires_ms) {
            l.status = "EXPIRED";
            changed.push_back(l);
        }
    }
    return changed;
}

std::vector<ShortLocate> ShortLocateDesk::all() const {
    std::lock_guard lock(mu_);
    return locates_;
}

}  // namespace kestrel::sim
