/*
 * Keeps a mutex-guarded tally of each order's fills and writes it onto order rows. An execution
 * must be added first: it ties its execution id to an order id, and a commission report carries
 * only the execution id, so it finds its order through that link. apply() then turns the stored
 * times and P&L into order fields, and remembered() does the same on a stored copy of an order.
 */
#include "ibkr/execution_book.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <sstream>

namespace kestrel {

std::optional<std::int64_t> execution_millis(std::string_view text) {
    using namespace std::chrono;
    // "yyyymmdd", then one or two spaces, "hh:mm:ss", then maybe a zone.
    std::size_t at = text.find(' ');
    // The date must fill exactly eight characters; text with no space gives npos and is refused
    // here too.
    if (at != 8) return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view clock = text.substr(at, 8);
    std::string_view zone = at + 8 < text.size() ? text.substr(at + 8) : std::string_view{};
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    std::istringstream in(std::string(text.substr(0, 8)) + ' ' + std::string(clock));
    date::local_seconds local;
    in >> date::parse("%Y%m%d %H:%M:%S", local);
    if (in.fail()) return std::nullopt;
    // Without a zone the local reading is relabelled as UTC, with no shift.
    sys_seconds utc{local.time_since_epoch()};
    if (!zone.empty()) {
        try {
            // When clocks go back an hour occurs twice; the earlier instant is taken. An unknown
            // zone name throws, which gives nothing.
            utc = date::locate_zone(std::string(zone))->to_sys(local, date::choose::earliest);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
}

std::string iso_millis_text(std::int64_t millis) {
    using namespace std::chrono;
    return date::format("%FT%TZ", sys_time<milliseconds>{milliseconds{millis}});
}

bool ExecutionBook::add(const tws::Execution& e) {
    if (e.exec_id.empty()) return false;
    std::lock_guard lock(mutex_);
    // A repeated execution id stops here, so it cannot report news twice.
    if (!order_by_exec_.try_emplace(e.exec_id, e.order_id).second) return false;
    Fills& f = by_order_[e.order_id];
    // Holds an empty P&L slot until the commission report comes.
    f.realised.try_emplace(e.exec_id);
    // An unreadable time leaves the range alone, but the fill still counts as new. Comparing both
    // ends makes arrival order irrelevant.
    if (const auto ms = execution_millis(e.time)) {
        if (!f.first_ms || *ms < *f.first_ms) f.first_ms = ms;
        if (!f.last_ms || *ms > *f.last_ms) f.last_ms = ms;
    }
    return true;
}

bool ExecutionBook::add(const tws::CommissionReport& c) {
    if (!c.realized_pnl) return false;
    std::lock_guard lock(mutex_);
    const auto order = order_by_exec_.find(c.exec_id);
    // A report that precedes its execution is dropped, not kept for later.
    if (order == order_by_exec_.end()) return false;
    std::optional<double>& realised = by_order_[order->second].realised[c.exec_id];
    // The same figure again is no news; a different one replaces the old, so it is never added
    // twice.
    if (realised == c.realized_pnl) return false;
    realised = c.realized_pnl;
    return true;
}

std::optional<int> ExecutionBook::order_of(const std::string& exec_id) const {
    std::lock_guard lock(mutex_);
    const auto it = order_by_exec_.find(exec_id);
    if (it == order_by_exec_.end()) return std::nullopt;
    return it->second;
}

namespace {

std::optional<int> id_of(const Order& order) {
    if (!order.order_id) return std::nullopt;
    try {
        return std::stoi(*order.order_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void ExecutionBook::remember(const Order& order) {
    const std::optional<int> id = id_of(order);
    if (!id) return;
    std::lock_guard lock(mutex_);
    told_by_executions_.insert_or_assign(*id, order);
}

std::optional<Order> ExecutionBook::remembered(int order_id) const {
    std::optional<Order> out;
    {
        std::lock_guard lock(mutex_);
        const auto it = told_by_executions_.find(order_id);
        if (it == told_by_executions_.end()) return std::nullopt;
        out = it->second;
    }
    // apply() takes the same non-recursive mutex, so the lock above must be released first.
    apply(*out);
    return out;
}

void ExecutionBook::apply(Order& order) const {
    const std::optional<int> id = id_of(order);
    if (!id) return;
    std::lock_guard lock(mutex_);
    const auto it = by_order_.find(*id);
    if (it == by_order_.end()) return;
    const Fills& f = it->second;
    if (f.first_ms) order.issue_time = iso_millis_text(*f.first_ms);
    if (f.last_ms) {
        order.transaction_time = iso_millis_text(*f.last_ms);
        order.last_fill_time = f.last_ms;
    }
    // The gateway's figure only once it gave one for every fill that realised
    // something; fills that only opened report none.
    std::optional<double> sum;
    // Slots of empty, 12.5 and -2.5 give 10.0; with all slots empty the order's own figure stays
    // untouched.
    for (const auto& [exec, pnl] : f.realised) {
        if (pnl) sum = sum.value_or(0.0) + *pnl;
    }
    if (sum) order.realised_pnl = sum;
}

}  // namespace kestrel
