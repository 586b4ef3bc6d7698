#pragma once

// The one interface the application talks to, whichever broker is configured,
// and the events its connectors deliver asynchronously.

#include "broker_error.h"
#include "channel.h"
#include "model.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel {

// The event variants, named as BrokerEvent's alternatives. Where the payload is
// exactly one record of the same name, the record itself is the alternative.
namespace broker_event {

struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
    bool operator==(const Accounts&) const = default;
};

struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
};

struct AccountMetrics {
    kestrel::AccountMetrics metrics;
    std::string account_id;
    bool operator==(const AccountMetrics&) const = default;
};

// The account's complete current list.
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    bool operator==(const Orders&) const = default;
};

// The account's complete current list.
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
    bool operator==(const Positions&) const = default;
};

struct Instruments {
    std::vector<Instrument> instruments;
    bool operator==(const Instruments&) const = default;
};

struct PriceUpdate {
    PriceQuote quote;
    // The gateway refused the symbol a market data line (its line limit):
    // no quote comes for it.
    bool line_refused = false;
    bool operator==(const PriceUpdate&) const = default;
};

struct ShortLocateDestinations {
    std::vector<std::string> destinations;
    bool operator==(const ShortLocateDestinations&) const = default;
};

struct ShortLocateUpdate {
    ShortLocateRequest request;
    bool operator==(const ShortLocateUpdate&) const = default;
};

using OrderRejection = kestrel::OrderRejection;
using DepthUpdate = kestrel::DepthUpdate;
using TimeAndSaleUpdate = kestrel::TimeAndSaleUpdate;

struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
    bool operator==(const DefaultRoutes&) const = default;
};

struct UserSettings {
    std::map<std::string, std::string> settings;
    bool operator==(const UserSettings&) const = default;
};

// Carries no data; lets an otherwise silent producer notice a closed channel.
// `alive`: the connection carried traffic that holds no data (a ping, a
// keep-alive text), so the feed is quiet, not dead.
// `unreadable`: a message came that could not be read, so what it said is
// lost (the connection itself goes on).
struct Idle {
    bool alive = false;
    bool unreadable = false;
    bool operator==(const Idle&) const = default;
};

// A warning the gateway gave about an order (accepted with a warning, an
// attribute ignored): the order goes on, but the trader should read it.
struct OrderWarning {
    std::string order_id;
    int code = 0;
    std::string text;
    bool operator==(const OrderWarning&) const = default;
};

}  // namespace broker_event

// Alternatives in their fixed order (the index is the variant number).
using BrokerEvent =
    std::variant<broker_event::Accounts, broker_event::AccountSwitched, broker_event::AccountMetrics,
                 broker_event::Orders, broker_event::Positions, broker_event::Instruments,
                 broker_event::PriceUpdate, broker_event::ShortLocateDestinations,
                 broker_event::ShortLocateUpdate, broker_event::OrderRejection, broker_event::DepthUpdate,
                 broker_event::TimeAndSaleUpdate, broker_event::DefaultRoutes, broker_event::UserSettings,
                 broker_event::Idle, broker_event::OrderWarning>;

// Connector threads hold senders; the application's main thread owns the receiver.
using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

inline std::pair<EventSender, EventReceiver> make_event_channel() { return make_channel<BrokerEvent>(); }

template <typename T>
using BrokerResult = std::expected<T, BrokerError>;

// A working order's new terms. Symbol and side are the order's own and do
// not change; the rest is what the trader typed.
struct OrderChange {
    std::string symbol;
    std::string side;        // "BUY" / "SELL"
    std::string order_type;  // "LIMIT", "MARKET", "STOP", "STOP_LIMIT"
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string tif;  // "DAY" / "GTC"
    bool operator==(const OrderChange&) const = default;
};

// A bracket's exits, both closing the entry's quantity: a limit at the
// target and a stop at the stop loss, in one group where a fill of one
// cancels the other.
struct BracketExits {
    std::optional<double> target;
    std::optional<double> stop_loss;
    bool operator==(const BracketExits&) const = default;
};

// A trailing stop's distance: an amount or a percent of the price.
struct TrailDistance {
    std::optional<double> amount;
    std::optional<double> percent;
    bool operator==(const TrailDistance&) const = default;
};

// Every operation may be called from any thread on a shared broker: they are
// const, and implementations lock their own mutable parts.
class Broker {
public:
    virtual ~Broker() = default;

    virtual BrokerResult<std::string> place_order(std::string_view symbol, std::string_view side,
                                                  std::string_view order_type, double quantity,
                                                  std::optional<double> limit_price,
                                                  std::optional<double> stop_price, std::string_view tif,
                                                  std::optional<std::string_view> position_effect,
                                                  std::optional<std::string_view> instrument_id) const = 0;
    // A new order that reduces position `position_code` ("" when not known):
    // the platform is told it closes, so a hedging account does not open the
    // other side. Brokers that net positions send it as any order.
    virtual BrokerResult<std::string> place_closing_order(std::string_view symbol, std::string_view side,
                                                          std::string_view order_type, double quantity,
                                                          std::optional<double> limit_price,
                                                          std::optional<double> stop_price, std::string_view tif,
                                                          std::string_view position_code) const {
        (void)position_code;
        return place_order(symbol, side, order_type, quantity, limit_price, stop_price, tif, std::nullopt,
                           std::nullopt);
    }
    // `order_chain_id` is the order's chain id, or its order id when it has none.
    virtual BrokerResult<std::string> cancel_order(std::string_view account_id,
                                                   std::string_view order_chain_id) const = 0;
    // `position_code` is the position's uid, else its key's position code, else "".
    virtual BrokerResult<std::string> close_position(std::string_view position_code,
                                                     std::string_view symbol) const = 0;
    virtual BrokerResult<std::vector<DxTradeSuggest>> search_symbol(std::string_view query) const = 0;
    virtual BrokerResult<Instrument> get_instrument_info(std::string_view symbol) const = 0;
    virtual BrokerResult<void> switch_account(std::string_view account_id) const = 0;
    virtual BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) const = 0;
    // Frees the quotes of symbols no longer followed (a TWS market data line each).
    virtual BrokerResult<void> unsubscribe_quotes(const std::vector<std::string>& symbols) const {
        (void)symbols;
        return {};
    }
    virtual BrokerResult<void> subscribe_depth(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) const = 0;
    virtual BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                        const std::vector<std::string>& remove) const = 0;
    virtual BrokerResult<std::vector<Position>> get_positions() const = 0;
    virtual BrokerResult<std::vector<Order>> get_orders() const = 0;
    // False for a broker whose positions and orders come only as events: its
    // get_positions and get_orders answer with empty lists, which a refresh
    // must not take for the account's.
    virtual bool serves_lists() const { return true; }
    // True when cancel_order's text is the broker's final word on the cancel
    // (cancelled, or sent and not confirmed yet), not just an acknowledgement.
    virtual bool confirms_cancels() const { return false; }
    // True when modify_order changes a working order in place. Otherwise the
    // application replaces it: a cancel, the platform's confirmation, then a
    // new order.
    virtual bool modifies_in_place() const { return false; }
    // Changes working order `order_id` to `change`: the text says how the
    // broker took it ("Modified {id}", or sent and not confirmed yet); a
    // refusal is an error. Refused for a broker that cannot modify in place.
    virtual BrokerResult<std::string> modify_order(std::string_view order_id, const OrderChange& change) const;
    // True when place_bracket sends a bracket the broker itself holds
    // together (its exits wait for the entry's fill, one cancels the other).
    virtual bool places_brackets() const { return false; }
    // `entry`'s order with its exits; the text says how the broker took it.
    virtual BrokerResult<std::string> place_bracket(const OrderChange& entry, const BracketExits& exits) const;
    // True when place_trailing_stop sends a stop the broker moves itself.
    virtual bool trails_stops() const { return false; }
    // A trailing stop starting at `stop.stop_price`.
    virtual BrokerResult<std::string> place_trailing_stop(const OrderChange& stop, const TrailDistance& trail) const;
    // False for a broker that cannot close a position in one request: the
    // application then closes it with a market order for the held quantity.
    virtual bool closes_positions() const { return true; }
    // The account an order sent now would go to: the current one, or the
    // target of a switch that is under way. Absent when not known.
    virtual std::optional<std::string> order_account() const { return std::nullopt; }
    // The account's buying power were this order placed, as the broker
    // estimates it; none when it cannot say. Takes a round trip, so it is
    // asked off the main thread, and never on an order's way.
    virtual std::optional<double> buying_power_after(std::string_view /*symbol*/, std::string_view /*side*/,
                                                     std::string_view /*order_type*/, double /*quantity*/,
                                                     std::optional<double> /*limit_price*/,
                                                     std::optional<double> /*stop_price*/,
                                                     std::string_view /*tif*/) const {
        return std::nullopt;
    }
    // Why the connection ended by itself, when the broker knows (a gateway
    // that threw the client off says why); none while it lasts.
    virtual std::optional<std::string> lost_because() const { return std::nullopt; }
    // "dxtrade" or "ibkr".
    virtual std::string_view name() const = 0;
    // Milliseconds since the Unix epoch; the history arrives as events.
    virtual BrokerResult<void> request_order_history(std::int64_t from, std::int64_t to) const = 0;
    virtual BrokerResult<void> issue_short_locate(std::string_view symbol, std::int64_t quantity) const = 0;
    virtual BrokerResult<void> accept_short_locate(std::string_view order_id) const = 0;
    virtual BrokerResult<void> decline_short_locate(std::string_view locate_id) const = 0;
    virtual void disconnect() const = 0;
};

// Held by the application and the connector's threads; the broker goes with the last holder.
using BrokerHandle = std::shared_ptr<Broker>;

// Live-account guard: orders may go to an account only when the configuration
// allows live trading or the account is known to be a paper account.
bool live_trading_permitted(bool allow_live, std::optional<bool> paper_money);

// The guard as a check: the LiveAccountGuard error for `account` when refused.
BrokerResult<void> check_live_account_guard(bool allow_live, const Account& account);

// Variant name of an event ("Orders", "Idle", ...), for diagnostics.
std::string_view event_name(const BrokerEvent& event);

}  // namespace kestrel
