#pragma once

// What the gateway sends, decoded. Only the fields the connector reads (and a
// few that help tell messages apart) are kept; the rest are stepped over.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrel::tws {

struct Contract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;

    // The stock contract the connector trades: symbol as given, SMART, USD.
    static Contract stock(std::string symbol);
    bool operator==(const Contract&) const = default;
};

struct Order {
    int order_id = 0;
    std::string action;  // BUY, SELL, SSHORT, SLONG
    double total_quantity = 0;
    std::string order_type;  // MKT, LMT, ...
    std::optional<double> limit_price;
    std::optional<double> aux_price;
    std::string tif;  // DAY, GTC, IOC, ...
    std::string account;
    std::string order_ref;
    int client_id = 0;
    long long perm_id = 0;
    // A bracket's legs: children name their entry, and every leg but the
    // last goes untransmitted; the exits share an OCA group.
    int parent_id = 0;
    bool transmit = true;
    std::string oca_group;
    int oca_type = 0;  // 1: a fill cancels the rest of the group
    // TRAIL: the distance is the aux price or the trailing percent; the
    // trail stop price is where the stop stands (openOrder: now).
    std::optional<double> trail_stop_price;
    std::optional<double> trailing_percent;
    bool operator==(const Order&) const = default;
};

struct OrderState {
    std::string status;
    bool operator==(const OrderState&) const = default;
};

struct OpenOrder {
    Contract contract;
    Order order;
    OrderState state;
    bool operator==(const OpenOrder&) const = default;
};

struct OrderStatus {
    int order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    long long perm_id = 0;
    int parent_id = 0;
    double last_fill_price = 0;
    int client_id = 0;
    std::string why_held;
    double market_cap_price = 0;
    bool operator==(const OrderStatus&) const = default;
};

struct OpenOrderEnd {
    bool operator==(const OpenOrderEnd&) const = default;
};

struct Position {
    std::string account;
    Contract contract;
    double position = 0;  // negative when short
    double average_cost = 0;
    bool operator==(const Position&) const = default;
};

struct PositionEnd {
    bool operator==(const PositionEnd&) const = default;
};

struct AccountSummaryRow {
    int req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    bool operator==(const AccountSummaryRow&) const = default;
};

struct AccountSummaryEnd {
    int req_id = 0;
    bool operator==(const AccountSummaryEnd&) const = default;
};

struct Pnl {
    int req_id = 0;
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> realized;
    bool operator==(const Pnl&) const = default;
};

// What reqExecutions asks for; client id 0 and empty texts filter nothing.
struct ExecutionFilter {
    int client_id = 0;
    std::string account;
    std::string time;  // "yyyymmdd hh:mm:ss": executions after it
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string side;  // BUY or SELL

    // The executions of one client on one account.
    static ExecutionFilter of_client(int client_id, std::string account);
    bool operator==(const ExecutionFilter&) const = default;
};

// One execDetails: a fill, with its order's totals right after it.
struct Execution {
    int req_id = -1;  // -1 for a fill told as it happens
    int order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;  // yyyymmdd  hh:mm:ss
    std::string account;
    std::string exchange;
    std::string side;  // BOT or SLD
    double shares = 0;
    double price = 0;
    long long perm_id = 0;
    int client_id = 0;
    int liquidation = 0;
    double cum_quantity = 0;
    double avg_price = 0;
    std::string order_ref;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::string model_code;
    int last_liquidity = 0;
    bool operator==(const Execution&) const = default;
};

// One commissionReport: what an execution cost and, when the gateway works it
// out, the P&L it realised.
struct CommissionReport {
    std::string exec_id;
    double commission = 0;
    std::string currency;
    std::optional<double> realized_pnl;  // unset for a fill that only opened
    bool operator==(const CommissionReport&) const = default;
};

struct ExecutionEnd {
    int req_id = 0;
    bool operator==(const ExecutionEnd&) const = default;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;
    bool operator==(const ManagedAccounts&) const = default;
};

struct NextValidId {
    int order_id = 0;
    bool operator==(const NextValidId&) const = default;
};

// An errMsg: a hard error, a warning or a plain notice, told apart by code.
struct Notice {
    int id = -1;  // -1, an order id or a request id
    int code = 0;
    std::string text;
    std::string advanced_reject_json;

    // Farm and connectivity notices and warnings; everything else is an error
    // for the id it names.
    bool informational() const {
        return (code >= 2100 && code <= 2199) || (code >= 1100 && code <= 1102) || code == 399;
    }
    bool operator==(const Notice&) const = default;
};

struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
    bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
    int req_id = 0;
    std::vector<ContractDescription> rows;
    bool operator==(const SymbolSamples&) const = default;
};

struct ContractDetails {
    int req_id = 0;
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::vector<std::pair<std::string, std::string>> sec_ids;
    std::string stock_type;
    bool operator==(const ContractDetails&) const = default;
};

struct ContractDataEnd {
    int req_id = 0;
    bool operator==(const ContractDataEnd&) const = default;
};

// ---- market data (ticker ids chosen by the client) ----

// tickPrice: bid 1 / 66, ask 2 / 67, last 4 / 68, ... A price <= 0 with size 0 is "no price".
struct TickPrice {
    int req_id = 0;
    int tick_type = 0;
    double price = 0;
    std::optional<double> size;  // unset when sent blank
    int attributes = 0;
    bool operator==(const TickPrice&) const = default;
};

struct TickSize {
    int req_id = 0;
    int tick_type = 0;
    std::optional<double> size;
    bool operator==(const TickSize&) const = default;
};

struct TickString {
    int req_id = 0;
    int tick_type = 0;
    std::string value;
    bool operator==(const TickString&) const = default;
};

// What one reqMktData actually delivers: 1 live, 2 frozen, 3 delayed, 4 delayed-frozen.
struct MarketDataType {
    int req_id = 0;
    int type = 0;
    bool operator==(const MarketDataType&) const = default;
};

// updateMktDepth (no market maker) and updateMktDepthL2.
struct DepthRow {
    enum class Operation { Insert = 0, Update = 1, Delete = 2 };
    enum class Side { Ask = 0, Bid = 1 };
    int req_id = 0;
    int position = 0;
    std::string market_maker;
    Operation operation = Operation::Insert;
    Side side = Side::Ask;
    double price = 0;
    double size = 0;
    bool smart_depth = false;
    bool operator==(const DepthRow&) const = default;
};

// tickByTick of type 1 (Last) or 2 (AllLast): one trade.
struct TickByTickTrade {
    int req_id = 0;
    int tick_type = 0;
    long long time = 0;  // Unix seconds
    double price = 0;
    double size = 0;
    int attributes = 0;
    std::string exchange;
    std::string special_conditions;
    bool operator==(const TickByTickTrade&) const = default;
};

// A well-framed message this client has no use for (account updates, ...): skipped without complaint.
struct Unhandled {
    int message_id = 0;
    bool operator==(const Unhandled&) const = default;
};

// A frame that could not be decoded; `reason` says where it went wrong.
struct Malformed {
    int message_id = 0;  // 0 when even the id was unreadable
    std::string reason;
    bool operator==(const Malformed&) const = default;
};

using Message = std::variant<ManagedAccounts, NextValidId, Notice, OrderStatus, OpenOrder, OpenOrderEnd, Position,
                             PositionEnd, AccountSummaryRow, AccountSummaryEnd, Pnl, SymbolSamples, ContractDetails,
                             ContractDataEnd, Execution, CommissionReport, ExecutionEnd, TickPrice, TickSize, TickString, MarketDataType, DepthRow,
                             TickByTickTrade, Unhandled, Malformed>;

// The first frame of a session: no message id, just version and time.
struct ServerHello {
    int version = 0;
    std::string connection_time;
};

}  // namespace kestrel::tws
