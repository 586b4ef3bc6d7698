#include "state.h"

#include "debug_form.h"
#include "debug_log.h"

#include <algorithm>
#include <utility>

namespace kestrel {

namespace {

// "[state]" lines are neither formatted nor written unless KESTREL_DEBUG is set,
// so each line is built by a callable that runs only when it is wanted.
template <typename MakeLine>
void state_log(MakeLine&& make_line) {
    if (state_debug_enabled()) stderr_line(make_line());
}

const AccountMetrics* cached(const std::map<std::string, AccountMetrics>& cache, const std::string& id) {
    auto it = cache.find(id);
    return it == cache.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> TradingState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

bool TradingState::is_for_current_account(const std::string& account_id) const {
    if (!current_account) return true;
    return !account_id.empty() && account_id == current_account->id;
}

bool TradingState::has_default_stock_route() const {
    if (!current_account) return false;
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

void TradingState::apply(BrokerEvent event) {
    if (event.valueless_by_exception()) return;  // a failed assignment left nothing to apply
    std::visit([this](auto&& e) { apply_event(std::move(e)); }, std::move(event));
}

void TradingState::fill_missing_symbols(std::vector<Position>& list) const {
    for (auto& position : list) {
        if (position.symbol || !position.position_key || !position.position_key->instrument_id) continue;
        const auto& wanted = *position.position_key->instrument_id;
        auto it = std::find_if(instruments.begin(), instruments.end(),
                               [&](const Instrument& i) { return i.id == wanted; });
        if (it != instruments.end()) position.symbol = it->symbol;
    }
}

void TradingState::apply_event(broker_event::Accounts&& e) {
    auto old_id = current_account_id();
    std::optional<std::string> new_id;
    if (e.current) new_id = e.current->id;
    state_log([&] {
        return fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_form(old_id),
                           debug_form(new_id), e.accounts.size());
    });

    if (old_id != new_id) {
        const AccountMetrics* m = new_id ? cached(metrics_cache, *new_id) : nullptr;
        metrics = m ? std::optional(*m) : std::nullopt;
        positions.clear();
        orders.clear();
        state_log(
            [&] { return fmt::format("[state] Account changed — metrics_cached={}", metrics.has_value()); });
    }

    current_account = std::move(e.current);
    accounts = std::move(e.accounts);

    if (!current_account) return;
    const std::string& id = current_account->id;
    if (auto node = pending_positions.extract(id)) {
        fill_missing_symbols(node.mapped());
        state_log([&] {
            return fmt::format("[state] Applying {} buffered positions for account {}", node.mapped().size(),
                               id);
        });
        positions = std::move(node.mapped());
    }
    if (auto node = pending_orders.extract(id)) {
        state_log([&] {
            return fmt::format("[state] Applying {} buffered orders for account {}", node.mapped().size(),
                               id);
        });
        orders = std::move(node.mapped());
    }
}

void TradingState::apply_event(broker_event::AccountSwitched&& e) {
    auto old_id = current_account_id();
    state_log([&] {
        return fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", debug_form(old_id), e.account_id);
    });

    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const Account& a) { return a.id == e.account_id; });
    if (it == accounts.end()) {
        state_log([&] {
            return fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                               e.account_id);
        });
        return;
    }
    bool same = old_id == e.account_id;
    current_account = *it;
    const AccountMetrics* m = cached(metrics_cache, e.account_id);
    metrics = m ? std::optional(*m) : std::nullopt;
    if (!same) {
        positions.clear();
        orders.clear();
    }
    state_log([&] {
        return fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                           metrics.has_value());
    });
}

void TradingState::apply_event(broker_event::AccountMetrics&& e) {
    bool matches = is_for_current_account(e.account_id);
    state_log([&] {
        return fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}", e.account_id,
                           debug_form(current_account_id()), matches);
    });
    if (!e.account_id.empty()) metrics_cache.insert_or_assign(e.account_id, e.metrics);
    if (matches) {
        state_log([&] {
            return fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                               debug_form(e.metrics.equity), debug_form(e.metrics.stock_buying_power),
                               debug_form(e.metrics.open_pl), debug_form(e.metrics.day_closed_pl));
        });
        metrics = std::move(e.metrics);
    }
}

void TradingState::apply_event(broker_event::Orders&& e) {
    if (!current_account && !e.account_id.empty()) {
        pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
    } else if (is_for_current_account(e.account_id)) {
        orders = std::move(e.orders);
    }
}

void TradingState::apply_event(broker_event::Positions&& e) {
    if (!current_account && !e.account_id.empty()) {
        pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
    } else if (is_for_current_account(e.account_id)) {
        fill_missing_symbols(e.positions);
        positions = std::move(e.positions);
    }
}

void TradingState::apply_event(broker_event::Instruments&& e) {
    for (auto& instrument : e.instruments) {
        state_log([&] {
            return fmt::format("[state] INSTRUMENT sym={} additionalFields={}", debug_form(instrument.symbol),
                               debug_form(instrument.additional_fields));
        });
        auto it = std::find_if(instruments.begin(), instruments.end(),
                               [&](const Instrument& i) { return i.symbol == instrument.symbol; });
        if (it != instruments.end()) {
            *it = std::move(instrument);
        } else {
            instruments.push_back(std::move(instrument));
        }
    }
}

void TradingState::apply_event(broker_event::PriceUpdate&& e) {
    const PriceQuote& q = e.quote;
    state_log([&] {
        return fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                           debug_form(q.bid), debug_form(q.ask), debug_form(q.last));
    });
    auto it = quotes.find(q.symbol);
    if (it == quotes.end()) {
        quotes.emplace(std::string(q.symbol), std::move(e.quote));
        return;
    }
    PriceQuote& stored = it->second;
    if (q.bid) stored.bid = q.bid;
    if (q.ask) stored.ask = q.ask;
    if (q.last) stored.last = q.last;
    if (q.timestamp) stored.timestamp = q.timestamp;
    if (q.volume) stored.volume = q.volume;
    if (q.delayed) stored.delayed = q.delayed;
}

void TradingState::apply_event(broker_event::ShortLocateDestinations&& e) {
    state_log(
        [&] { return fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_form(e.destinations)); });
    short_locate_destinations = std::move(e.destinations);
}

void TradingState::apply_event(broker_event::ShortLocateUpdate&& e) {
    const ShortLocateRequest& r = e.request;
    state_log([&] {
        return fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                           r.status);
    });
    auto it = std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                           [&](const ShortLocateRequest& s) { return s.id == r.id; });
    if (it != short_locate_requests.end()) {
        *it = std::move(e.request);
    } else {
        short_locate_requests.push_back(std::move(e.request));
    }
}

void TradingState::apply_event(broker_event::OrderRejection&& e) {
    state_log([&] {
        return fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol,
                           e.reason);
    });
    for (auto& order : orders) {
        bool by_code =
            !e.order_code.empty() && (order.order_code == e.order_code || order.order_id == e.order_code);
        bool by_symbol = !e.symbol.empty() && order.instrument == e.symbol && order.status == "REJECTED";
        if (by_code || by_symbol) order.reject_reason = e.reason;
    }
}

void TradingState::apply_event(broker_event::DefaultRoutes&& e) {
    state_log([&] { return fmt::format("[state] DEFAULT_ROUTES: {}", debug_form(e.routes)); });
    default_routes = std::move(e.routes);
}

void TradingState::apply_event(broker_event::UserSettings&& e) {
    state_log([&] { return fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()); });
    user_settings = std::move(e.settings);
}

void TradingState::apply_event(broker_event::DepthUpdate&& e) {
    std::string symbol = e.symbol;
    books.insert_or_assign(std::move(symbol), std::move(e));
}

void TradingState::apply_event(broker_event::TimeAndSaleUpdate&& e) {
    std::deque<TimeAndSaleUpdate>& list = prints[e.symbol];
    list.push_front(std::move(e));
    if (list.size() > kMaxPrints) list.pop_back();
}

}  // namespace kestrel
