#include "session/reconnect.h"

#include "session/commands.h"
#include "views/screen.h"
#include "debug_log.h"
#include "session/worker.h"
#include "counted.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// A text of another's stays this long before the countdown takes the line
// back; an unknown outcome stays until the line is back.
constexpr auto kOtherTextFor = std::chrono::seconds(3);

// The countdown, unless the trader has something else to read there.
void tell(App& app, std::string text, Clock::time_point now) {
    Reconnect& r = *app.reconnect;
    if (app.status != r.said) {
        if (app.status != r.other) {
            r.other = app.status;
            r.other_since = now;
        }
        if (app.status == kOutcomeUnknown || now - r.other_since < kOtherTextFor) return;
    }
    r.said = text;
    app.set_status(std::move(text));
}

std::string waiting_text(const Reconnect& r, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(r.next_at - now).count();
    return fmt::format("Connection lost: {} — reconnecting (try {}, next in {} s; c: now, d: stop)", r.cause,
                       r.tries + 1, left < 0 ? 0 : left);
}

void start_try(App& app, Clock::time_point now) {
    Reconnect& r = *app.reconnect;
    ++r.tries;
    Config config = app.config;
    // Back to the account the trader had, if the platform still offers it.
    if (r.account) config.account.id = r.account;
    DebugLog::write("reconnect try {} ({} s after the loss)\n", r.tries, seconds_between(r.lost_at, now));
    app.connecting = true;
    app.connect_result.emplace(start_connection_worker(std::move(config)));
    tell(app, fmt::format("Connection lost: {} — reconnecting (try {} under way; d: stop)", r.cause, r.tries), now);
}

}  // namespace

std::chrono::seconds reconnect_delay(int n) {
    if (n <= 1) return std::chrono::seconds(1);
    if (n > 5) return std::chrono::seconds(30);
    return std::chrono::seconds(1 << (n - 1));
}

void connection_lost(App& app, std::string cause, Clock::time_point now) {
    if (!app.config.tui.reconnects()) {
        app.event_stream_ended = true;
        app.set_status("Event stream ended — press d, then c to reconnect");
        DebugLog::write("event stream ended\n");
        return;
    }
    DebugLog::write("connection lost: {}; reconnecting\n", cause);
    Reconnect r;
    r.cause = std::move(cause);
    r.lost_at = now;
    r.next_at = now + reconnect_delay(1);
    r.account = app.state.current_account_id();
    // An answer lost just before the loss was noticed went with this line.
    if (app.answer_lost_at && now - *app.answer_lost_at < std::chrono::seconds(3)) {
        r.unknown_outcomes = 1;
        if (app.answer_lost_order) r.unknown_orders.push_back(*app.answer_lost_order);
    }
    // The old session is over: whatever its threads still hold goes with it.
    if (BrokerHandle broker = std::exchange(app.broker, nullptr)) broker->disconnect();
    app.events.reset();
    ++app.session;
    ++app.connection;
    app.event_stream_ended = false;
    app.quiet_seconds.reset();
    // A question of the old session goes with it.
    app.order_question.reset();
    app.reconnect = std::move(r);
    app.reconnect->said = app.status;
    tell(app, waiting_text(*app.reconnect, now), now);
}

void follow_reconnect(App& app, Clock::time_point now) {
    if (!app.reconnect || app.connecting) return;
    if (now >= app.reconnect->next_at) return start_try(app, now);
    tell(app, waiting_text(*app.reconnect, now), now);
}

void reconnect_now(App& app) {
    if (!app.reconnect || app.connecting) return;
    start_try(app, Clock::now());
}

namespace {

// The gateway keeps no word of an order that ended without a fill while the
// line was down (cancelled, expired): it is no longer open and has no
// executions. Its end is what the program last knew with the status CANCELLED.
Order ended_unlisted(Order order) {
    order.status = "CANCELLED";
    order.final_status = true;
    const double filled = order.filled_quantity.value_or(0.0);
    order.filled_quantity = filled;
    if (order.quantity) order.remaining_quantity = std::max(0.0, std::abs(*order.quantity) - filled);
    return order;
}

}  // namespace

void take_fresh_orders(App& app, bool orders_whole) {
    OrdersSeen before = std::move(app.orders_seen);
    app.orders_seen.clear();
    std::set<std::string> fresh;
    for (Order& order : app.state.orders) {
        const auto key = order_key(order);
        if (!key) continue;
        fresh.insert(*key);
        const Order* earlier = before.find(*key);
        if (!earlier) continue;
        const Order& was = *earlier;
        const double filled = order.filled_quantity.value_or(0.0);
        const bool from_fills = order.status == "FILLED" && order.quantity && *order.quantity == filled;
        if (from_fills && was.quantity && std::abs(*was.quantity) > filled) {
            order.status = "CANCELLED";
            order.quantity = was.quantity;
            order.remaining_quantity = std::abs(*was.quantity) - filled;
        }
        // The fills alone do not tell the order's terms: they are the ones it had.
        if (!order.order_type) order.order_type = was.order_type;
        if (!order.limit_price) order.limit_price = was.limit_price;
        if (!order.stop_price) order.stop_price = was.stop_price;
        if (!order.time_in_force) order.time_in_force = was.time_in_force;
        if (!order.tif) order.tif = was.tif;
    }
    const std::optional<std::string> account = app.state.current_account_id();
    const bool same_account = app.reconnect && account && app.reconnect->account == account;
    const auto mend = [&](const std::string& key, const Order& order) {
        if (!orders_whole || !same_account) {
            DebugLog::write("order {} was working before the line was lost and is no longer\n", key);
            return;
        }
        DebugLog::write("order {} was working before the line was lost, is not listed by the gateway after the "
                        "reconnect and has no fill since: cancelled\n", key);
        fresh.insert(key);
        app.state.orders.push_back(ended_unlisted(order));
    };
    for (const auto& [key, order] : before) {
        if (order.status && is_final_status(*order.status)) {
            app.orders_seen.insert_or_assign(key, order);
        } else if (!fresh.contains(key)) {
            mend(key, order);
        }
    }
    // The journal knows the account's orders that left the table, as after a
    // switch away and back.
    if (!orders_whole || !same_account) return;
    for (const auto& [key, order] : app.journalled) {
        if (is_final(order) || fresh.contains(key) || before.find(key)) continue;
        if (!order.account || order.account != account) continue;
        mend(key, order);
    }
}

bool needs_the_trader(const BrokerError& error) {
    switch (error.kind) {
        case BrokerError::Kind::Login:
        case BrokerError::Kind::LiveAccountGuard: return true;
        // The keyring's failures; the connectors' own are the gateway's or the network's.
        case BrokerError::Kind::Config:
            return error.message.starts_with("Failed to load") || error.message.find("keyring") != std::string::npos;
        // A login the platform refused outright.
        case BrokerError::Kind::Http:
            return error.message.find("/api/auth/login") != std::string::npos &&
                   (error.message.starts_with("HTTP 401 ") || error.message.starts_with("HTTP 403 "));
        default: return false;
    }
}

void reconnect_failed(App& app, const BrokerError& error, Clock::time_point now) {
    Reconnect& r = *app.reconnect;
    DebugLog::write("reconnect try {} failed: {}\n", r.tries, error);
    if (needs_the_trader(error)) {
        app.reconnect.reset();
        app.set_status(error_status("Reconnect stopped: ", error));
        return;
    }
    r.next_at = now + reconnect_delay(r.tries + 1);
    tell(app, waiting_text(r, now), now);
}

void reconnected(App& app, Clock::time_point now, const std::string& notice) {
    const Reconnect r = std::move(*app.reconnect);
    app.reconnect.reset();
    const std::optional<std::string> account = app.state.current_account_id();
    if (r.account && account != r.account) {
        // Orders go only to the account on screen: the old one's leave the table.
        app.orders_seen.clear();
        app.orders_table = {};
        app.set_status(fmt::format("Reconnected, but account {} is not offered — press a to choose", *r.account));
    } else {
        std::string text = fmt::format("Reconnected after {} s", seconds_between(r.lost_at, now));
        // A lost answer the fresh snapshot settles is told as it came out.
        int unknown = r.unknown_outcomes;
        for (const std::string& key : r.unknown_orders) {
            const Order* order = app.orders_seen.find(key);
            if (!order || !is_final(*order) || unknown == 0) continue;
            --unknown;
            std::string status(status_word(order->status.value_or("")));
            std::ranges::transform(status, status.begin(), [](unsigned char c) { return std::tolower(c); });
            text += fmt::format(" — Order {} {}", key, status);
        }
        if (unknown > 0) {
            text += fmt::format(" — {} unknown: check the orders table", counted(unknown, "order outcome"));
        }
        if (!notice.empty()) text += fmt::format(" — {}", notice);
        app.set_status(std::move(text));
    }
    DebugLog::write("{}\n", app.status);
    // The new session has none of the old subscriptions (the quotes follow
    // the new connection by themselves).
    app.market_symbol.reset();
}

}  // namespace kestrel
