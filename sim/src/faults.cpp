/*
 * Hands out rehearsed faults a limited number of times and switches whole sides of the simulator
 * off and on. Stream faults keep their plan and remaining count under a mutex, while order faults
 * count down atomics without one. An outage changes its flags and calls its listeners under a
 * single lock, so listeners see the changes in order.
 */
#include "faults.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "log.h"

namespace kestrel::sim {

namespace {

constexpr std::array<std::pair<StreamFaultKind, std::string_view>, 5> kNames{{
    {StreamFaultKind::None, "none"},
    {StreamFaultKind::Drop, "drop"},
    {StreamFaultKind::Truncate, "truncate"},
    {StreamFaultKind::Garbage, "garbage"},
    {StreamFaultKind::Silent, "silent"},
}};

}  // namespace

std::optional<StreamFaultKind> stream_fault_kind(std::string_view name) {
    for (const auto& [kind, text] : kNames)
        if (text == name) return kind;
    return std::nullopt;
}

std::string_view stream_fault_name(StreamFaultKind kind) {
    for (const auto& [k, text] : kNames)
        if (k == kind) return text;
    return "none";
}

void StreamFaults::arm(StreamFaultPlan plan) {
    std::lock_guard lock(mu_);
    plan_ = plan;
    // Times defaults to 1, so a plan of kind None must be zeroed here or it would count as armed.
    // Arming again replaces whatever was left.
    left_ = plan.kind == StreamFaultKind::None ? 0 : plan.times;
}

StreamFault StreamFaults::claim() {
    std::lock_guard lock(mu_);
    if (left_ <= 0) return {};
    --left_;
    return StreamFault{plan_.kind, plan_.after};
}

StreamFaultPlan StreamFaults::plan() const {
    std::lock_guard lock(mu_);
    StreamFaultPlan now = plan_;
    // Reports what remains: armed for 3 connections with one claimed, it says 2.
    now.times = left_;
    return now;
}

void OrderFaults::stall() const {
    if (const int ms = stall_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

bool take_one(std::atomic<int>& count) {
    int left = count.load();
    // A failed exchange reloads left, so the test sees the newest count. When two threads race for
    // a count of 1, one takes it with left still 1 and returns true; the other reloads 0 and
    // returns false.
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {}
    return left > 0;
}

}  // namespace

bool OrderFaults::take_failure() { return take_one(fail); }

bool OrderFaults::take_fill_before_cancel() { return take_one(fill_before_cancel); }

bool OrderFaults::take_executions_failure() { return take_one(fail_executions); }

Outage::State Outage::set(std::optional<bool> tws, std::optional<bool> dxtrade) {
    std::lock_guard lock(mu_);
    bool changed = false;
    const auto change = [&](std::atomic<bool>& side, std::optional<bool> down, std::string_view name) {
        // No value leaves the side alone, and setting the state it already has is no change. The
        // result is true only for a switch from up to down, which is what the counter below needs.
        if (!down || side.exchange(*down) == *down) return false;
        log(fmt::format("outage: {} {}", name, *down ? "down" : "up"));
        changed = true;
        return *down;
    };
    change(tws_, tws, "tws");
    if (change(dxtrade_, dxtrade, "dxtrade")) ++dxtrade_downs_;
    const State now = state();
    if (changed)
        for (const auto& [id, listener] : listeners_) listener(now);
    return now;
}

// The listener is not told the present state, only later changes.
int Outage::listen(Listener listener) {
    std::lock_guard lock(mu_);
    listeners_[next_listener_] = std::move(listener);
    return next_listener_++;
}

void Outage::forget(int id) {
    // Waits for a set() in progress, so the listener is not running once this returns.
    std::lock_guard lock(mu_);
    listeners_.erase(id);
}

}  // namespace kestrel::sim
