#pragma once

#include "broker.h"
#include "session/command_queue.h"
#include "config.h"
#include "connection.h"
#include "desk/desk.h"
#include "desk/orders.h"
#include "desk/quoted_symbols.h"
#include "desk/realised_pnl.h"
#include "input/key_event.h"
#include "order_log.h"
#include "views/price_chart.h"
#include "state.h"
#include "widgets/table.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrel {

enum class Mode { Normal, OrderEntry, AccountSwitch, Settings, SymbolSearch, ShortLocate, Help };
// In Tab order.
enum class Focus { Positions, Orders, Watchlist };

enum class OrderSide { Buy, Sell };
// In the Type field's cycling order.
enum class OrderKind { Limit, Market, Stop, StopLimit, Trail };
enum class TimeInForce { Day, Gtc };
// In Tab order.
enum class EntryField { Symbol, Quantity, Price, Stop, Trail, Side, Type, Tif, Target, StopLoss };

// The order entry dialog.
struct OrderEntryForm {
    std::string symbol;
    std::string quantity;  // digits and points only
    std::string price;     // digits and points only
    std::string stop;      // the stop price; digits and points only
    // A bracket's exits: prices, or offsets from the entry with a sign.
    std::string target;
    std::string stop_loss;
    std::string trail;  // a trailing stop's distance: "0.50" or "1%"
    // What the broker offers, as it was when the dialog opened.
    bool offers_brackets = false;
    bool offers_trailing = false;
    std::string message;
    OrderSide side = OrderSide::Buy;
    OrderKind order_type = OrderKind::Limit;
    TimeInForce time_in_force = TimeInForce::Day;
    EntryField field = EntryField::Symbol;
    // The command id of the order this dialog sent and still awaits.
    std::optional<std::uint64_t> sending;
    // What the dialog last sent: Enter again with nothing changed sends nothing.
    std::optional<EntryText> sent;
    // The trader has edited the price since the dialog opened or the symbol
    // changed: an emptied price then stays empty instead of refilling.
    bool price_touched = false;
    // The key of the working order this dialog changes ("e"); its symbol
    // and side are the order's own and stay as they are.
    std::optional<std::string> modifying;
    // App::session when it was opened on that order.
    std::uint64_t modify_session = 0;
    // The broker's buying power were the order as it stands placed ("BP
    // after"), once the fields have stopped changing; none until it answers.
    std::optional<double> bp_after;

    bool has_limit() const { return order_type == OrderKind::Limit || order_type == OrderKind::StopLimit; }
    bool has_stop() const { return order_type == OrderKind::Stop || order_type == OrderKind::StopLimit; }
    bool has_trail() const { return order_type == OrderKind::Trail; }
    // Target and Stop loss: a new order, not a trailing stop, on a broker
    // that holds brackets together.
    bool has_exits() const { return offers_brackets && !modifying && !has_trail(); }
    // Fields this order does not use are passed over by Tab.
    bool uses(EntryField f) const {
        switch (f) {
            case EntryField::Price: return has_limit();
            case EntryField::Stop: return has_stop();
            case EntryField::Trail: return has_trail();
            case EntryField::Target:
            case EntryField::StopLoss: return has_exits();
            default: return true;
        }
    }

    static OrderEntryForm reset(OrderSide side) {
        OrderEntryForm f;
        f.side = side;
        return f;
    }
};

enum class SettingsBroker { DxTrade, Ibkr };

// The settings dialog. Field indexes: 0 broker_kind, 1 url, 2 username,
// 3 password, 4 gateway, 5 client_id, 6 account, 7 allow_live, 8 debug_log.
struct SettingsForm {
    SettingsBroker broker_kind = SettingsBroker::DxTrade;
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;  // digits only
    std::string market_lines;  // digits only; empty: 100
    std::string account;
    bool allow_live = false;
    std::string debug_log;
    std::string max_quantity;  // digits and points only; empty: no limit
    std::string max_value;
    bool confirm_live = false;
    bool allow_reversal = false;
    bool auto_reconnect = true;
    std::string message;
    std::uint8_t field = 0;
    // The store held a login it could not give back when the dialog opened.
    bool login_unreadable = false;
};

// The symbol search dialog ("/").
struct SymbolSearchForm {
    std::string query;
    std::vector<DxTradeSuggest> suggestions;
    std::size_t selected = 0;
    // An error or "Searching…"; empty otherwise.
    std::string message;
    // The search goes out once typing has stopped until then.
    std::optional<std::chrono::steady_clock::time_point> search_at;
};

// The short-locate dialog ("L") for one symbol.
struct ShortLocateForm {
    std::string symbol;
    std::string quantity;  // digits only
    std::size_t selected = 0;  // among the symbol's locate requests
    std::string message;
};

// Every order seen this session, by order key. It counts its changes, so
// what the screen derives from it is worked out again only after one.
class OrdersSeen {
public:
    using Map = std::map<std::string, Order>;

    OrdersSeen() = default;
    // A move leaves the source empty and changed; an assignment is a change
    // of the target, so a list drawn from either side is not taken as good.
    OrdersSeen(const OrdersSeen&) = default;
    OrdersSeen(OrdersSeen&& other) noexcept;
    OrdersSeen& operator=(const OrdersSeen& other);
    OrdersSeen& operator=(OrdersSeen&& other) noexcept;

    // Storing an order equal to the one already there is no change: the
    // loop stores the whole order list again on every pass.
    void insert_or_assign(std::string key, const Order& order);
    // A change, as the caller may write through the reference.
    Order& operator[](const std::string& key);
    void clear();

    const Map& map() const { return orders_; }
    Map::const_iterator begin() const { return orders_.begin(); }
    Map::const_iterator end() const { return orders_.end(); }
    std::size_t size() const { return orders_.size(); }
    bool empty() const { return orders_.empty(); }
    std::size_t count(const std::string& key) const { return orders_.count(key); }
    const Order* find(const std::string& key) const {
        auto it = orders_.find(key);
        return it == orders_.end() ? nullptr : &it->second;
    }
    std::uint64_t revision() const { return revision_; }

    // The last change, when it replaced one order that was already there:
    // what is worked out from the list may then redo only that order's part.
    struct InPlace {
        std::uint64_t before = 0;  // the revision just before it
        std::string key;
        std::string sort_key;  // the order's before the change
        std::optional<std::string> instrument;
    };
    const std::optional<InPlace>& last_in_place() const { return last_in_place_; }

private:
    Map orders_;
    std::uint64_t revision_ = 0;
    std::optional<InPlace> last_in_place_;
};

// The orders table's list and realised P&L, with the orders_seen revision
// each was worked out from. A copy starts empty: its pointers would be into
// another App's orders.
struct OrdersView {
    std::optional<std::uint64_t> list_revision;
    std::vector<const Order*> newest_first;
    // The list's last update kept every order where it was (one order
    // changed in place without moving).
    bool list_kept = false;
    std::optional<std::uint64_t> pnl_revision;
    std::unordered_map<std::string, Realised> pnl;
    // What was held when it was worked out (the ledger starts from it), as
    // a fingerprint of the positions' symbols and quantities.
    std::optional<std::uint64_t> pnl_held;
    std::uint64_t pnl_steps = 0;  // the fill steps' revision then
    // pnl summed by symbol, kept with it.
    std::map<std::string, Realised> by_symbol;

    OrdersView() = default;
    OrdersView(const OrdersView&) {}
    OrdersView& operator=(const OrdersView&) {
        *this = OrdersView{};
        return *this;
    }
    OrdersView(OrdersView&&) = default;
    OrdersView& operator=(OrdersView&&) = default;
};

// A working order being replaced, for a broker that cannot change one in
// place: it is cancelled first, and the new order goes only once the stream
// shows the old one cancelled, so the two are never live together.
struct Replacement {
    std::string old_key;
    // The new terms, as the dialog's ticket.
    OrderTicket ticket;
    std::uint64_t session = 0;
    // When the platform accepted the cancel: its confirmation is awaited from then.
    std::optional<std::chrono::steady_clock::time_point> cancel_accepted_at;
    // The new order has been handed to the worker.
    bool placing = false;
};

// How long a replacement waits for the stream to confirm the cancel.
inline constexpr std::chrono::seconds kReplaceConfirmWait{10};

// A lost connection coming back by itself: the tries and what they are for.
struct Reconnect {
    std::string cause;
    int tries = 0;  // started so far
    std::chrono::steady_clock::time_point lost_at;
    // When the next try starts (while none runs).
    std::chrono::steady_clock::time_point next_at;
    // The account the trader had: the one to come back to.
    std::optional<std::string> account;
    // Orders, cancels or closes whose answer went with the line.
    int unknown_outcomes = 0;
    // The orders those were about, where known (cancels).
    std::vector<std::string> unknown_orders;
    // The status line text last written for it; another text there is the
    // trader's to read for a while before the countdown comes back.
    std::string said;
    std::string other;
    std::chrono::steady_clock::time_point other_since;
};

// Derived connection indicator.
enum class ConnectionStatus { Disconnected, Connecting, Connected, Reconnecting };

// The terminal application's whole state, owned by the main thread.
// Silence from a connected broker this long is shown in the header.
inline constexpr std::chrono::seconds kQuietAfter{30};

// A table's selection follows its row's key, not its place: rows come and
// go and the highlight stays on the order or position the trader chose.
struct KeyedSelection {
    std::optional<std::string> key;
    // The row index last set from the key; an index set otherwise (a move,
    // a reset) is taken as the trader's new choice.
    std::optional<std::size_t> at;
};

struct App {
    ui::TableState positions_table;
    ui::TableState orders_table;
    ui::TableState watchlist_table;
    KeyedSelection position_selection;
    KeyedSelection order_selection;
    TradingState state;
    std::optional<EventReceiver> events;
    std::optional<Receiver<ConnectOutcome>> connect_result;
    std::optional<OrderLogger> order_journal;
    Config config;
    std::string broker_name;
    OrderEntryForm order_entry;
    std::string status;
    SettingsForm settings;
    std::optional<std::string> active_symbol;
    OrdersSeen orders_seen;
    std::uint64_t poll_ms = 100;
    BrokerHandle broker;  // null when not connected
    std::size_t account_cursor = 0;
    bool connecting = false;
    Focus focus = Focus::Positions;
    Mode mode = Mode::Normal;
    // Set once the event channel has reported that every sender is gone while
    // connected, so the warning is given once per connection.
    bool event_stream_ended = false;
    // When the broker last sent data or keep-alive traffic (an idle tick that
    // is alive); a feed that goes silent keeps its socket, so nothing else
    // would tell the trader.
    std::chrono::steady_clock::time_point last_data_at{};
    // Whole seconds of silence once it passes kQuietAfter, for the header.
    std::optional<std::int64_t> quiet_seconds;
    // The journal's last failure, until a later row is written: the header's
    // JOURNAL mark. Kept across a journal restart until the new one reports.
    std::optional<std::string> journal_error;
    // Broker calls of key commands, and their outcomes.
    CommandQueue commands;
    std::uint64_t commands_given = 0;
    std::size_t commands_in_flight = 0;
    // Changes on connect, disconnect and account switch: an outcome from an
    // earlier session is reported but changes nothing else.
    std::uint64_t session = 0;
    // Changes on connect and disconnect: an outcome from an earlier connection
    // goes to the debug log only ("Refreshed" must not sit beside DISCONNECTED).
    std::uint64_t connection = 0;
    // When the current connection started, ISO 8601 UTC: a refusal of an
    // older order is not news.
    std::string connected_since;
    SymbolSearchForm search;
    ShortLocateForm locate;
    // The table selection's symbol that the active symbol last followed: a
    // symbol chosen in the search stays active until the selection moves.
    std::optional<std::string> followed_selection;
    // The market panel ("m") is open; its depth and prints are subscribed
    // for market_symbol, the active symbol when they were last asked for.
    bool market_panel = false;
    // What the broker quotes for the screen, and the connection it was asked on.
    QuotedSymbols quoted;
    std::optional<std::uint64_t> quoted_connection;
    std::optional<std::string> market_symbol;
    // The active symbol's candles, for the market panel's chart.
    PriceChart chart;
    // Called after each frame reaches the terminal (the latency benchmark hooks in here).
    std::function<void(const App&)> on_frame;
    // Derived from orders_seen; read through visible_orders().
    mutable OrdersView orders_view;
    // orders_seen's revision just after the loop last folded state.orders into it.
    std::optional<std::uint64_t> orders_folded_at;
    // Hotkeys whose order is still being sent (binding key → command id): a
    // second press meanwhile is taken for a bounce, not a second order.
    std::map<std::string, std::uint64_t> hotkeys_sending;
    // Closing orders from hotkeys, until the orders table shows them.
    std::vector<SentClose> closes_sent;
    // What each account held (symbol → quantity) at the last pass of this
    // session that had its positions and orders listed: a position that
    // ended, also while another account was on screen, leaves no stop
    // working on its closing side.
    std::map<std::string, std::map<std::string, double>> held_before;
    std::optional<std::uint64_t> held_session;
    // The account on screen, once its positions and its orders have come
    // since it came on screen.
    std::optional<std::string> positions_listed_for;
    std::optional<std::string> orders_listed_for;
    // The broker's average cost of each symbol while it was last held: what
    // was bought before the session is set against it once the position is flat.
    std::map<std::string, double> held_cost;
    // Stops whose cancel has been sent, so none is cancelled twice.
    std::set<std::string> stops_cancelling;
    // Stops of positions that ended, until their moment to be cancelled.
    OrphanWatch orphans;
    std::chrono::milliseconds orphan_grace{500};
    // The order entry's "BP after": the fields as last seen, since when, and
    // the fields the last question was about (session/buying_power.h).
    struct BuyingPowerCheck {
        std::optional<EntryText> seen;
        std::chrono::steady_clock::time_point seen_since{};
        std::optional<EntryText> asked;
        std::optional<Receiver<std::pair<EntryText, std::optional<double>>>> answers;
        std::optional<Sender<std::pair<EntryText, std::optional<double>>>> ask;
    };
    BuyingPowerCheck buying_power;
    // An order waiting for the trader's y on a live account (confirm_live).
    struct OrderQuestion {
        std::string text;
        std::function<void(App&)> send;
        // The status when the answer is no.
        std::string declined = "Not sent";
        // App::session when asked: an answer after it changed sends nothing.
        std::uint64_t session = 0;
    };
    std::optional<OrderQuestion> order_question;
    std::optional<Replacement> replacing;
    std::optional<Reconnect> reconnect;
    // Each order's fills step by step, from every state it was seen in.
    FillSteps fill_steps;
    // The last state of each order given to the journal, by order key; at
    // the first connect also the last day's rows the journal already held.
    std::unordered_map<std::string, Order> journalled;
    bool journal_read = false;
    // When an answer was last lost with the line: a loss noticed just after
    // counts it among the outage's unknown outcomes.
    std::optional<std::chrono::steady_clock::time_point> answer_lost_at;
    std::optional<std::string> answer_lost_order;  // the order it was about, when known
    // The file the configuration was read from: the settings dialog saves
    // there (`-c FILE` included). Empty: the default path.
    std::filesystem::path config_path;
    // The width of the last frame drawn (0 before the first): whether the
    // market panel leaves the tables on screen.
    std::uint16_t screen_width = 0;
    // The account a switch was asked for, until the broker confirms it.
    std::optional<std::string> switching_to;

    explicit App(Config cfg, std::filesystem::path path = {});

    void set_status(std::string text) { status = std::move(text); }
    ConnectionStatus connection_status() const;
};

// `orders`, newest first, worked out afresh.
std::vector<const Order*> newest_first(const OrdersSeen& orders);

// The orders table's rows: orders_seen, newest first. Kept until
// orders_seen next changes.
const std::vector<const Order*>& visible_orders(const App& app);

// Puts each table's highlight on the row of its selected key (none while
// that row is gone), and takes an index set by a move for the new choice.
void follow_selections(App& app);

// The selected row of a table: none selected, the row, or gone since it
// was selected (its key kept, so nothing acts on another row instead).
template <typename Row>
struct Selected {
    const Row* row = nullptr;
    std::optional<std::string> gone;  // the key of a row no longer there
};
Selected<Order> selected_order(const App& app);
Selected<Position> selected_position(const App& app);

// The symbol of the focused table's selected row (the order's instrument or
// the position's symbol); absent when nothing existing is selected.
std::optional<std::string> selected_symbol(const App& app);

}  // namespace kestrel
