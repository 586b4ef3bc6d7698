#pragma once

// The Broker for Interactive Brokers: a logged-in TWS or IB Gateway on the
// trader's machine, reached over the TWS API socket with our own client.

#include "broker.h"
#include "config.h"
#include "connection.h"
#include "ibkr/execution_book.h"
#include "ibkr/ibkr_market_data.h"

#include "tws/client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

inline constexpr std::string_view kIbkrDefaultGateway = "127.0.0.1:4002";
inline constexpr std::int32_t kIbkrDefaultClientId = 2001;

// Pace of the background threads and waits. Tests shorten them; the
// application keeps the defaults (a poll every ten one-second sleeps, 100 ms
// idle sleeps, the client's 10 s request wait).
struct IbkrTiming {
    std::chrono::milliseconds poll_tick{1000};
    int poll_ticks = 10;
    std::chrono::milliseconds order_idle_sleep{100};
    // How often the P&L thread looks whether the account was switched.
    std::chrono::milliseconds pnl_account_check{250};
    // A client id refused as in use is tried once more after this wait (the
    // previous session may still be closing), then the next id.
    std::chrono::milliseconds in_use_retry{1000};
    tws::ClientOptions client;
    // Called by each background thread as it starts, with its name (tests
    // inject faults here).
    std::function<void(std::string_view thread)> on_thread_start;
};

// Ids tried after the configured one when each is in use.
inline constexpr int kIbkrClientIdsTried = 10;

// An order as this session placed it, in the program's words ("LIMIT",
// "BUY"), kept so that a refusal that comes before any open order for it can
// still show the order.
struct IbkrPlacement {
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string tif;
    std::string account;
    // A bracket's exit keeps its group: a change sent without it would take
    // it out of the group, and both exits could fill.
    std::string oca_group;
    int oca_type = 0;
    bool operator==(const IbkrPlacement&) const = default;
};

// What the broker, its background threads and start_events share.
struct IbkrShared {
    std::atomic<bool> shutdown{false};

    std::mutex client_mutex;
    std::shared_ptr<tws::Client> client;  // taken out by disconnect

    std::shared_mutex account_mutex;
    std::string active_account;

    IbkrTiming timing;

    // Open-order data of the orders learned from snapshots (connect, refresh):
    // the gateway may later send only a status for them.
    std::mutex learned_mutex;
    std::map<int, tws::OpenOrder> learned_orders;

    // The orders this session placed, by order id.
    std::mutex placed_mutex;
    std::map<int, IbkrPlacement> placed_orders;

    IbkrMarketData market_data;

    // The fills' times and realised P&L, from the executions and their
    // commission reports.
    ExecutionBook executions;

    // Position lists go out one at a time. The stream counts its lists; a
    // snapshot's goes out only if none went out since it was asked for, as
    // the stream's is newer.
    std::mutex positions_mutex;
    std::uint64_t streamed_lists = 0;

    // A sender of the event channel for account switches; held from
    // start_events until the polling thread ends, so a dead session still
    // ends the channel.
    std::mutex events_mutex;
    std::optional<EventSender> events;

    std::string read_active_account();
    // False when the event threads have not started or have ended.
    bool send_event(BrokerEvent event);
    void release_events();
    // Ends the session as a lost connection does: every thread stops and the
    // event channel ends. False when the client was already gone.
    bool end_session();
    // The account's positions and open orders (the open-order data learned
    // on the way), as a refresh and a switch read them; a failed request is
    // written as a "[ibkr]" line and is an error, never an empty list.
    std::expected<std::vector<Position>, tws::Error> account_positions(tws::Client& client, std::string_view account);
    std::expected<std::vector<Order>, tws::Error> account_open_orders(tws::Client& client, std::string_view account);
    void learn_orders(std::vector<tws::OpenOrder> orders);
    std::optional<tws::OpenOrder> learned_order(int order_id);
    void remember_placement(int order_id, IbkrPlacement placement);
    void forget_placement(int order_id);
    std::optional<IbkrPlacement> placement(int order_id);
    // A copy of the client handle, or "IBKR client disconnected".
    BrokerResult<std::shared_ptr<tws::Client>> require_client();
};

class IbkrBroker final : public Broker {
public:
    explicit IbkrBroker(std::shared_ptr<IbkrShared> shared) : shared_(std::move(shared)) {}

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
    BrokerResult<void> unsubscribe_quotes(const std::vector<std::string>& symbols) const override;
    BrokerResult<void> subscribe_depth(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) const override;
    BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove) const override;
    BrokerResult<std::vector<Position>> get_positions() const override;
    BrokerResult<std::vector<Order>> get_orders() const override;
    std::string_view name() const override { return "ibkr"; }
    std::optional<std::string> lost_because() const override;
    bool confirms_cancels() const override { return true; }
    bool modifies_in_place() const override { return true; }
    BrokerResult<std::string> modify_order(std::string_view order_id, const OrderChange& change) const override;
    bool places_brackets() const override { return true; }
    BrokerResult<std::string> place_bracket(const OrderChange& entry, const BracketExits& exits) const override;
    bool trails_stops() const override { return true; }
    BrokerResult<std::string> place_trailing_stop(const OrderChange& stop, const TrailDistance& trail) const override;
    // The gateway has no one-request close: close_position always refuses.
    bool closes_positions() const override { return false; }
    // The active account; a placement goes to it as soon as a switch sets it.
    std::optional<std::string> order_account() const override;
    BrokerResult<void> request_order_history(std::int64_t from, std::int64_t to) const override;
    BrokerResult<void> issue_short_locate(std::string_view symbol, std::int64_t quantity) const override;
    BrokerResult<void> accept_short_locate(std::string_view order_id) const override;
    BrokerResult<void> decline_short_locate(std::string_view locate_id) const override;
    void disconnect() const override;

    const std::shared_ptr<IbkrShared>& shared() const { return shared_; }

private:
    std::shared_ptr<IbkrShared> shared_;
};

// Connects to the configured gateway (runs on the connection worker).
ConnectOutcome ibkr_connect(const Config& config);
// The same with the background threads at another pace (tests).
ConnectOutcome ibkr_connect_with_timing(const Config& config, const IbkrTiming& timing);

// ---- conversions and requests, shared by connect and the threads -----------

// Appended to a failed connect's error text, chosen by what the client said.
std::string_view ibkr_connect_hint(std::string_view error_text);

// Drops the orders that name another account than `account`.
void keep_account_orders(std::vector<Order>& orders, std::string_view account);

// A 32-bit signed decimal: optional sign, digits only, in range.
std::optional<std::int32_t> parse_ibkr_order_id(std::string_view text);

Position position_from_tws(const tws::Position& row);
Order order_from_tws(const tws::OpenOrder& open, const tws::OrderStatus* status);
// The row of an order the gateway refused before it ever worked: REJECTED,
// final, nothing filled or left, the notice's code and text as the reason.
Order refused_order(int order_id, const IbkrPlacement& placement, const tws::Notice& notice);

// The TWS order for a placement (order id and account left to the caller):
// LIMIT, MARKET, STOP (STP, the trigger in the aux price) and STOP_LIMIT (STP LMT).
BrokerResult<tws::Order> tws_order_for(std::string_view side, std::string_view order_type, double quantity,
                                       std::optional<double> limit_price, std::optional<double> stop_price,
                                       std::string_view tif);
// Figures of `account` from summary rows; none when no row was kept.
std::optional<AccountMetrics> account_metrics_from_rows(const std::vector<tws::AccountSummaryRow>& rows,
                                                        std::string_view account);
// Orders that ended while no session was there to see it: every order id
// with executions that is not among `open_orders`, FILLED with the totals of
// its last execution (order type unknown).
std::vector<Order> orders_ended_away(const std::vector<tws::Execution>& executions,
                                     const std::vector<Order>& open_orders);
// The same by account; an execution without one is `fallback`'s.
std::map<std::string, std::vector<Order>> ended_away_by_account(const std::vector<tws::Execution>& executions,
                                                                const std::vector<Order>& open_orders,
                                                                std::string_view fallback);
std::string ibkr_security_type_name(std::string_view code);
DxTradeSuggest suggest_from_description(const tws::ContractDescription& description);
Instrument instrument_from_details(const tws::ContractDetails& details);

// Non-empty positions of `account`; a failed request is an error, never a list.
std::expected<std::vector<Position>, tws::Error> try_fetch_positions(tws::Client& client, std::string_view account);
// `learned`, when given, also receives the open-order data as it came.
std::expected<std::vector<Order>, tws::Error> try_fetch_open_orders(tws::Client& client,
                                                                    std::vector<tws::OpenOrder>* learned = nullptr);

// Body of the order stream thread: one Orders event per open-order or status
// message (a status waits for its order's open-order data, from the stream or
// learned by a snapshot) until the shutdown flag, the stream's end or a failed
// send. A refusal of an order this session placed and that never worked
// becomes its REJECTED row, once; a warning about an order becomes an
// OrderWarning.
void run_order_stream(std::shared_ptr<IbkrShared> shared, tws::Subscription<tws::OrderUpdate> updates,
                      EventSender tx);

// As above, but a failure is written as a "[ibkr]" line and gives an empty list.
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account);
std::vector<Order> fetch_open_orders(tws::Client& client, std::vector<tws::OpenOrder>* learned = nullptr);
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account);

// What the gateway lists of an account's orders at a connect or a switch.
struct AccountOrders {
    std::vector<Order> orders;  // the account's open ones, then those that ended while away
    // Other accounts' orders that ended while away, by account.
    std::map<std::string, std::vector<Order>> ended_elsewhere;
    bool open_listed = true;        // the open orders came
    bool executions_listed = true;  // and the executions
};
// The executions listed go into `book`, and the orders take their fills' times from it.
AccountOrders fetch_account_orders(tws::Client& client, std::string_view account,
                                   std::vector<tws::OpenOrder>* learned = nullptr, ExecutionBook* book = nullptr);

}  // namespace kestrel
