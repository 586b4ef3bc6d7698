#pragma once

// The program's picture of the broker account, changed only by apply().
// One owner at a time and no locking: the connecting thread while connecting,
// then the main thread.

#include "broker.h"
#include "model.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct TradingState {
    std::optional<AccountMetrics> metrics;  // figures of the current account
    std::vector<Account> accounts;
    std::vector<Position> positions;      // current account only
    std::vector<Order> orders;            // current account only
    std::vector<Instrument> instruments;  // one per symbol
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locate_requests;  // one per id, first-arrival order
    std::optional<Account> current_account;
    std::map<std::string, PriceQuote> quotes;             // latest merged quote per symbol
    std::map<std::string, AccountMetrics> metrics_cache;  // latest figures per account id
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    // Lists that arrived before any account was current, per account id.
    std::map<std::string, std::vector<Position>> pending_positions;
    std::map<std::string, std::vector<Order>> pending_orders;
    // Latest whole book per symbol, as the last DepthUpdate gave it.
    std::map<std::string, DepthUpdate> books;
    // The last kMaxPrints trades per symbol, newest first.
    std::map<std::string, std::deque<TimeAndSaleUpdate>> prints;

    static constexpr std::size_t kMaxPrints = 200;

    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;

    // Whether the platform has a default stock order route for the current account.
    bool has_default_stock_route() const;

    // Whether an event's account id belongs on screen: with no current account
    // every id does; otherwise only a non-empty id equal to the current one.
    bool is_for_current_account(const std::string& account_id) const;

private:
    void apply_event(broker_event::Accounts&& e);
    void apply_event(broker_event::AccountSwitched&& e);
    void apply_event(broker_event::AccountMetrics&& e);
    void apply_event(broker_event::Orders&& e);
    void apply_event(broker_event::Positions&& e);
    void apply_event(broker_event::Instruments&& e);
    void apply_event(broker_event::PriceUpdate&& e);
    void apply_event(broker_event::ShortLocateDestinations&& e);
    void apply_event(broker_event::ShortLocateUpdate&& e);
    void apply_event(broker_event::OrderRejection&& e);
    void apply_event(broker_event::DefaultRoutes&& e);
    void apply_event(broker_event::UserSettings&& e);
    void apply_event(broker_event::DepthUpdate&& e);
    void apply_event(broker_event::TimeAndSaleUpdate&& e);
    void apply_event(broker_event::Idle&&) {}

    void fill_missing_symbols(std::vector<Position>& list) const;
};

}  // namespace kestrel
