#pragma once

// The Broker for a DXtrade web platform: REST calls with the browser profile
// of the platform's own client; account, order and market data come back
// over the stream.

#include "broker.h"
#include "dxtrade/http_session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
    void set(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        id_ = std::move(id);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> id_;
};

// What the connect sequence hands the broker.
struct DxSession {
    std::string base_url;  // without trailing "/"
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> default_stock_route;
    std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
    std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
    std::shared_ptr<CurrentAccount> current_account = std::make_shared<CurrentAccount>();
};

// "gwt-uid-NNNN-<tail>": NNNN from a fresh random UUID, 1000 to 9999.
std::string request_id(std::string_view tail);
// A fresh random UUID, hyphenated, lower case.
std::string random_uuid();

// The order payload, compact, members in name order.
std::string order_payload(std::string_view account_id, const std::optional<std::string>& route,
                          std::string_view symbol, std::string_view side, std::string_view order_type,
                          double quantity, std::optional<double> limit_price, std::optional<double> stop_price,
                          std::string_view tif, std::optional<std::string_view> position_effect,
                          std::optional<std::string_view> instrument_id, std::string_view request_id);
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
    BrokerResult<std::string> cancel_order(std::string_view account_id,
                                           std::string_view order_chain_id) const override;
    BrokerResult<std::string> close_position(std::string_view position_code,
                                             std::string_view symbol) const override;
    BrokerResult<std::vector<DxTradeSuggest>> search_symbol(std::string_view query) const override;
    BrokerResult<Instrument> get_instrument_info(std::string_view symbol) const override;
    BrokerResult<void> switch_account(std::string_view account_id) const override;
    BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    BrokerResult<void> subscribe_depth(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) const override;
    BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove) const override;
    // Positions and orders reach the application over the stream.
    BrokerResult<std::vector<Position>> get_positions() const override { return std::vector<Position>{}; }
    BrokerResult<std::vector<Order>> get_orders() const override { return std::vector<Order>{}; }
    bool serves_lists() const override { return false; }
    std::string_view name() const override { return "dxtrade"; }
    BrokerResult<void> request_order_history(std::int64_t from, std::int64_t to) const override;
    BrokerResult<void> issue_short_locate(std::string_view symbol, std::int64_t quantity) const override;
    BrokerResult<void> accept_short_locate(std::string_view order_id) const override;
    BrokerResult<void> decline_short_locate(std::string_view locate_id) const override;
    // The session ends when the application drops the broker and the stream
    // thread finds its channel gone.
    void disconnect() const override {}

    const DxSession& session() const { return session_; }

private:
    HttpResult<HttpReply> request(std::string_view method, const std::string& url, std::string_view body) const;
    std::string url(std::string_view path) const;
    BrokerResult<void> short_locate(std::string_view operation, const std::string& url,
                                    std::string_view subject) const;

    DxSession session_;
};

}  // namespace kestrel::dxtrade
