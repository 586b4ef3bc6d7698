#pragma once

// The Broker for a DXtrade web platform: REST calls with the browser profile
// of the platform's own client; account, order and market data come back
// over the stream.

#include "broker.h"
#include "dxtrade/http_session.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::dxtrade {

// The account that requests are made for; replaced by an account switch.
class CurrentAccount {
public:
    explicit CurrentAccount(std::optional<std::string> id = std::nullopt) : id_(std::move(id)) {}
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return id_;
    }
    // The id, or "" when none is known.
    std::string get_or_empty() const { return get().value_or(""); }
    // What the stream confirmed; ends the wait for a switch to that account.
    void set(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        if (id && id == switching_to_) switching_to_.reset();
        id_ = std::move(id);
    }
    // The platform took a switch to `id`; the stream has yet to confirm it.
    void switching(std::string id) {
        std::lock_guard lock(mutex_);
        if (id == id_) {
            switching_to_.reset();
        } else {
            switching_to_ = std::move(id);
        }
    }
    // The target of a switch under way, else the confirmed account.
    std::optional<std::string> order_account() const {
        std::lock_guard lock(mutex_);
        return switching_to_ ? switching_to_ : id_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> id_;
    std::optional<std::string> switching_to_;
};

// Each account's stock route as the platform's default-routes message last
// gave it, and the accounts whose route setting this session saved. Written
// by the stream thread, read by whoever places an order.
class StockRoutes {
public:
    using ByAccount = std::map<std::string, std::map<std::string, std::string>>;

    // A default-routes message lists every account: an account it leaves out has no route.
    void replace(const ByAccount& routes);
    std::optional<std::string> get(const std::string& account_id) const;
    // True when this call marked it (the caller saves the setting), false
    // when it was marked already.
    bool mark_saved(const std::string& account_id);
    // The save did not go through: a later order tries again.
    void unmark_saved(const std::string& account_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> stock_;
    std::set<std::string> saved_;
};

// What the connect sequence hands the broker.
struct DxSession {
    std::string base_url;  // without trailing "/"
    std::string csrf_token;
    std::string tracking_id;
    // The route the connect settled on for the confirmed account; orders take
    // theirs from `stock_routes`, which the stream keeps current.
    std::optional<std::string> default_stock_route;
    std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
    std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
    std::shared_ptr<CurrentAccount> current_account = std::make_shared<CurrentAccount>();
    std::shared_ptr<StockRoutes> stock_routes = std::make_shared<StockRoutes>();
};

// The route an order to an account without one carries, and the one its setting gets.
inline constexpr std::string_view kFallbackStockRoute = "SMART";

// "DEFAULT_ORDER_ROUTE_<account> STOCK".
std::string default_route_key(std::string_view account_id);

// Saves one user setting with a PUT, the way that works without the stream.
// `context` prefixes the warning logged when it fails; false then. A
// `timeout_ms` of 0 keeps the agent's limit.
bool put_settings(const DxSession& session, const CookieMap& cookies, std::string_view context, std::string_view key,
                  std::string_view route, long timeout_ms = 0);

// "gwt-uid-NNNN-<tail>": NNNN from a fresh random UUID, 1000 to 9999.
std::string request_id(std::string_view tail);
// A fresh random UUID, hyphenated, lower case.
std::string random_uuid();

// The order payload, compact, members in name order.
std::string order_payload(std::string_view account_id, const std::optional<std::string>& route,
                          std::string_view symbol, std::string_view side, std::string_view order_type,
                          double quantity, std::optional<double> limit_price, std::optional<double> stop_price,
                          std::string_view tif, std::optional<std::string_view> position_effect,
                          std::optional<std::string_view> instrument_id, std::string_view request_id,
                          std::optional<std::string_view> position_code = std::nullopt);
std::string close_position_payload(const std::optional<std::string>& account_id, std::string_view position_code,
                                   std::string_view symbol, std::string_view request_id);

class DxTradeBroker final : public Broker {
public:
    explicit DxTradeBroker(DxSession session) : session_(std::move(session)) {}

    BrokerResult<std::string> place_order(std::string_view symbol, std::string_view side,
                                          std::string_view order_type, double quantity,
                                          std::optional<double> limit_price, std::optional<double> stop_price,
                                          std::string_view tif, std::optional<std::string_view> position_effect,
                                          std::optional<std::string_view> instrument_id) const override;
    // A CLOSING leg naming the position, so a hedging account closes it.
    BrokerResult<std::string> place_closing_order(std::string_view symbol, std::string_view side,
                                                  std::string_view order_type, double quantity,
                                                  std::optional<double> limit_price, std::optional<double> stop_price,
                                                  std::string_view tif, std::string_view position_code) const override;
    BrokerResult<std::string> cancel_order(std::string_view account_id,
                                           std::string_view order_chain_id) const override;
    BrokerResult<std::string> close_position(std::string_view position_code,
                                             std::string_view symbol) const override;
    BrokerResult<std::vector<DxTradeSuggest>> search_symbol(std::string_view query) const override;
    BrokerResult<Instrument> get_instrument_info(std::string_view symbol) const override;
    BrokerResult<void> switch_account(std::string_view account_id) const override;
    BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    BrokerResult<void> unsubscribe_quotes(const std::vector<std::string>& symbols) const override;
    BrokerResult<void> subscribe_depth(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) const override;
    BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove) const override;
    // Positions and orders reach the application over the stream.
    BrokerResult<std::vector<Position>> get_positions() const override { return std::vector<Position>{}; }
    BrokerResult<std::vector<Order>> get_orders() const override { return std::vector<Order>{}; }
    bool serves_lists() const override { return false; }
    std::optional<std::string> order_account() const override { return session_.current_account->order_account(); }
    // The pre-check's resultingBP for the order as it would go now.
    std::optional<double> buying_power_after(std::string_view symbol, std::string_view side,
                                             std::string_view order_type, double quantity,
                                             std::optional<double> limit_price, std::optional<double> stop_price,
                                             std::string_view tif) const override;
    std::string_view name() const override { return "dxtrade"; }
    BrokerResult<void> request_order_history(std::int64_t from, std::int64_t to) const override;
    BrokerResult<void> issue_short_locate(std::string_view symbol, std::int64_t quantity) const override;
    BrokerResult<void> accept_short_locate(std::string_view order_id) const override;
    BrokerResult<void> decline_short_locate(std::string_view locate_id) const override;
    // The session ends when the application drops the broker and the stream
    // thread finds its channel gone.
    void disconnect() const override {}

    const DxSession& session() const { return session_; }

    // The buying-power pre-check of an order payload: the platform's
    // resultingBP, logged as "[order] pre-check ...", or none.
    std::optional<double> precheck(std::string_view payload) const;

private:
    BrokerResult<std::string> send_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                         double quantity, std::optional<double> limit_price,
                                         std::optional<double> stop_price, std::string_view tif,
                                         std::optional<std::string_view> position_effect,
                                         std::optional<std::string_view> instrument_id,
                                         std::optional<std::string_view> position_code) const;
    // The pre-check on a thread of its own, so the order does not wait for it.
    void precheck_aside(std::string payload) const;
    // The account an order goes to, and its route: the platform's, else the fallback.
    struct OrderRoute {
        std::string account;
        std::optional<std::string> route;
        bool fallback = false;
    };
    OrderRoute order_route() const;
    HttpResult<HttpReply> request(std::string_view method, const std::string& url, std::string_view body) const;
    std::string url(std::string_view path) const;
    // Writes the fallback as the account's route setting; a failure leaves it to the next order.
    void save_fallback_route(const std::string& account_id) const;
    BrokerResult<void> short_locate(std::string_view operation, const std::string& url,
                                    std::string_view subject) const;

    DxSession session_;
};

}  // namespace kestrel::dxtrade
