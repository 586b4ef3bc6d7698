#pragma once

// The simulated broker's books: accounts, instruments with synthetic quotes,
// positions, orders and a small matching engine. Front ends (the TWS gateway
// now, others later) read it and listen to its order events.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrel::sim {

struct Instrument {
    int con_id = 0;
    std::string symbol;
    std::string long_name;
    std::string primary_exchange;
    std::string stock_type;  // COMMON, ETF, ADR
    std::string industry;
    double base_price = 0;
    double min_tick = 0.01;
};

struct Quote {
    double bid = 0;
    double ask = 0;
    double last = 0;
};

struct SimPosition {
    std::string account;
    int con_id = 0;
    std::string symbol;
    double quantity = 0;  // negative when short
    double average_cost = 0;
};

struct SimOrder {
    int order_id = 0;
    int client_id = 0;  // 0: entered in the gateway's own window
    long long perm_id = 0;
    std::string account;
    std::string symbol;
    int con_id = 0;
    std::string action;      // BUY, SELL, SSHORT
    std::string order_type;  // MKT, LMT, STP, STP LMT; a stop keeps its word once triggered
    std::string tif;
    std::string order_ref;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;  // the TWS aux price of STP and STP LMT
    bool triggered = false;            // a stop that now works as MKT or LMT
    // A bracket's legs: a child waits for its parent's fill and works for
    // what of the parent filled. An untransmitted leg sits in the gateway's
    // window until the last leg of its group arrives.
    int parent_id = 0;
    bool transmitted = true;
    std::string oca_group;
    int oca_type = 0;  // 1: a fill cancels the rest of the group
    // TRAIL: the distance, an amount or a percent of the last price; the
    // stop price follows the last price in the order's favour only.
    std::optional<double> trail_amount;
    std::optional<double> trail_percent;
    std::string status;  // Submitted, PreSubmitted (a stop not yet triggered), Filled, Cancelled
    double filled = 0;
    double avg_fill_price = 0;
    double last_fill_price = 0;
    // Unix epoch milliseconds; 0 for a fill that has not happened.
    long long created_ms = 0;
    long long updated_ms = 0;
    long long last_fill_ms = 0;

    double remaining() const { return quantity - filled; }
    bool working() const { return status == "Submitted" || status == "PreSubmitted"; }
    bool is_stop() const { return order_type == "STP" || order_type == "STP LMT" || order_type == "TRAIL"; }
    // Fills only at its limit or better (a stop limit once triggered).
    bool is_limit() const { return order_type == "LMT" || order_type == "STP LMT"; }
};

struct Fill {
    std::string exec_id;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    std::string time;  // yyyymmdd  hh:mm:ss
    std::optional<double> realized;  // when it reduced a position, as the commission report tells
};

// One fill as the book keeps it, with the order as it stood right after it
// (its filled quantity and average price then).
struct Execution {
    SimOrder order;
    Fill fill;
};

// One change to one order, in the order it happened.
struct OrderEvent {
    // Triggered: a stop's last price was reached; a fill may follow at once.
    // Modified: a working order took new terms; it is matched again at once.
    enum class Kind { Accepted, Triggered, Modified, Filled, Cancelled };
    Kind kind = Kind::Accepted;
    SimOrder order;  // the order after the change
    std::optional<Fill> fill;
};

struct PnlFigures {
    double daily = 0;
    std::optional<double> unrealized;
    std::optional<double> realized;
};

struct SummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

// What a request to place an order carries.
struct OrderRequest {
    int order_id = 0;
    int client_id = 0;
    std::string account;  // empty: the first account
    std::string symbol;
    std::string action;
    std::string order_type;
    std::string tif;
    std::string order_ref;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;  // TRAIL: the trail stop price
    int parent_id = 0;
    bool transmit = true;
    std::string oca_group;
    int oca_type = 0;
    std::optional<double> trail_amount;
    std::optional<double> trail_percent;
};

// A refusal with the gateway's error code and text.
struct Refusal {
    int code = 0;
    std::string text;
};

struct BookOptions {
    std::vector<std::string> accounts;
    std::uint64_t seed = 1;
    int first_order_id = 1001;
    // Plain stocks X001, X002, ... beside the fixed ones, for clients that
    // need many symbols (quote line limits).
    int extra_instruments = 0;
    // A large book for footprint measurements: this many positions and
    // working orders on the first account, over the stocks X001, X002, ...
    // (at least one per position). The orders take the ids from
    // first_order_id on, so the next valid id follows them.
    int book_positions = 0;
    int book_orders = 0;
};

class SimBook {
public:
    explicit SimBook(BookOptions options);

    using Listener = std::function<void(const std::vector<OrderEvent>&)>;
    // Listeners hear every order change; they are called outside the book's lock.
    void add_listener(Listener listener);

    std::vector<std::string> accounts() const;
    bool has_account(const std::string& account) const;
    int next_order_id() const;
    std::vector<SimPosition> positions() const;
    // Working orders in arrival order (seed orders first).
    std::vector<SimOrder> open_orders() const;
    // Every order in arrival order, working or done.
    std::vector<SimOrder> orders() const;
    // Any order the book has seen, working or done.
    std::optional<SimOrder> order(int order_id) const;
    // Every fill so far, in the order they happened.
    std::vector<Execution> executions() const;
    std::optional<Instrument> instrument(const std::string& symbol) const;
    std::vector<Instrument> instruments() const;
    std::vector<Instrument> search(const std::string& pattern) const;
    Quote quote(const std::string& symbol) const;
    PnlFigures pnl(const std::string& account) const;
    std::vector<SummaryRow> summary(const std::vector<std::string>& tags) const;

    std::optional<Refusal> place(const OrderRequest& request);
    // Gives working order `request.order_id` of `request.client_id` the
    // request's quantity, type, prices and time in force; its ids and fills
    // stay. A done order or another client's is a duplicate id (103), a
    // changed symbol, side or account does not match (105).
    std::optional<Refusal> modify(const OrderRequest& request);
    std::optional<Refusal> cancel(int order_id);
    // Fills a working order at once at the touch, whatever its limit (an
    // order that fills just before its cancel arrives); false when none works.
    bool fill_now(int order_id, double most = std::numeric_limits<double>::infinity());
    // Moves the quotes one step, triggers the stops they reach and fills the
    // orders they cross.
    void tick();
    // One step of one symbol's walk (unless held), with the triggers and
    // fills it brings: a busy feed moves one symbol at a time.
    void step_quote(const std::string& symbol);
    // Sets the symbol's last price, the bid and ask around it at the usual
    // spread, and holds it there against the walk until released; triggers
    // and fills at once as a tick would. Nothing for an unknown symbol or a
    // price below the spread.
    std::optional<Quote> set_price(const std::string& symbol, double last);
    // Gives the symbol back to the walk; false when it was not held.
    bool release_price(const std::string& symbol);

private:
    void seed_data();
    // The type, price and tick checks a placement and a modification share.
    static std::optional<Refusal> check_terms(const OrderRequest& request, const Instrument& instrument);
    void seed_large_book();  // needs the instruments
    void notify(std::vector<OrderEvent> events);
    // Fills at most `most` of what the order has left.
    std::optional<OrderEvent> try_fill(SimOrder& order, bool at_any_price = false,
                                       double most = std::numeric_limits<double>::infinity());  // needs mu_
    SimOrder* find(int order_id);  // needs mu_
    // What a bracket's child may fill now: what of its parent filled and it
    // has not; nothing while the parent has not filled.
    double child_room(const SimOrder& child);  // needs mu_
    // Moves a trailing stop after the last price, in its favour only.
    void trail(SimOrder& order, std::vector<OrderEvent>& events);  // needs mu_
    // A fill of a one-cancels-all leg cancels the rest of its group.
    void cancel_group_rest(const SimOrder& filled, std::vector<OrderEvent>& events);  // needs mu_
    // Cancels the working and held children of `parent_id`.
    void cancel_children(int parent_id, std::vector<OrderEvent>& events);  // needs mu_
    // Triggers a stop the last price has reached, then fills what the quotes allow.
    void step(SimOrder& order, std::vector<OrderEvent>& events);  // needs mu_
    // step() for each working order, of one symbol or all.
    void match(std::vector<OrderEvent>& events, const std::string* symbol = nullptr);  // needs mu_
    void set_quote(const Instrument& instrument, double mid);  // needs mu_
    void walk(const Instrument& instrument);  // needs mu_
    // What the fill realised, against the position's average cost, when it reduced one.
    std::optional<double> apply_fill(const SimOrder& order, double quantity, double price);  // needs mu_
    double mark(const std::string& symbol) const;  // needs mu_
    double unrealized(const std::string& account) const;  // needs mu_
    bool holds_positions(const std::string& account) const;  // needs mu_

    BookOptions options_;
    mutable std::mutex mu_;
    std::mt19937_64 rng_;
    std::vector<Instrument> instruments_;
    std::map<std::string, Quote> quotes_;
    std::map<std::string, double> drift_;
    std::set<std::string> held_;  // prices set by hand, out of the walk
    std::vector<SimPosition> positions_;
    std::vector<SimOrder> orders_;
    std::vector<Execution> executions_;
    std::map<std::string, double> cash_;
    std::map<std::string, double> realized_;
    int next_order_id_ = 1001;
    long long next_perm_id_ = 880000001;
    int next_exec_ = 1;
    std::vector<Listener> listeners_;
};

}  // namespace kestrel::sim
