#include "ibkr/ibkr_broker.h"

#include "debug_log.h"
#include "detached_thread.h"
#include "state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <variant>

namespace kestrel {

namespace {

// The summary is requested for all accounts at once; account_metrics_from_rows then picks out the
// rows of the one that is wanted.
constexpr std::string_view kSummaryGroup = "All";
// Asking for a tag here is not enough to show it: a figure reaches AccountMetrics only when
// kSummaryFields maps its tag to a field.
constexpr std::string_view kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Joins several lambdas into one callable for std::visit. The using-declaration puts their call
// operators into one overload set; without it a call would be ambiguous between the bases.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 has no deduction for aggregates

// Gateway refusals and a missing connection are both reported with this error kind; the
// short-locate calls use the http kind instead.
BrokerError config_error(std::string text) { return BrokerError::config(std::move(text)); }

// A float as the summary writes it ("1234.56", "-3", "1e5"); anything else is skipped.
std::optional<double> parse_float(std::string_view text) {
    // std::from_chars does not accept a leading plus sign, so "+5" would fail without this step.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed: "12abc" stops at the "a" and is refused, and so is a
    // number out of double's range, such as "1e999".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Pairs a summary tag with a pointer to the metrics field it fills, so one loop can assign
// whichever field the tag selects.
struct SummaryField {
    std::string_view tag;
    std::optional<double> AccountMetrics::*field;
};

// Tags must match the gateway's spelling exactly, as they are compared with ==. A requested tag
// that is missing here is parsed and then dropped.
constexpr SummaryField kSummaryFields[] = {
    {"AvailableFunds", &AccountMetrics::available_funds},
    {"UnrealizedPnL", &AccountMetrics::open_pl},
    {"EquityWithLoanValue", &AccountMetrics::equity},
    {"InitMarginReq", &AccountMetrics::initial_margin},
    {"MaintMarginReq", &AccountMetrics::maintenance_margin},
    {"NetLiquidation", &AccountMetrics::net_liquidation},
    {"TotalCashValue", &AccountMetrics::cash_without_loan},
    {"BuyingPower", &AccountMetrics::stock_buying_power},
    {"RealizedPnL", &AccountMetrics::day_closed_pl},
};

struct SecurityType {
    std::string_view code;
    std::string_view name;
};

// Looked up by ibkr_security_type_name; a code that is not listed still gets a name there, so a
// new security type does not make a conversion fail.
constexpr SecurityType kSecurityTypes[] = {
    {"STK", "Stock"},       {"OPT", "Option"},       {"FUT", "Future"},    {"IND", "Index"},
    {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},    {"WAR", "Warrant"},
    {"BOND", "Bond"},       {"CMDTY", "Commodity"},  {"NEWS", "News"},     {"FUND", "MutualFund"},
    {"CRYPTO", "Crypto"},   {"CFD", "CFD"},
};

// Gateway notices that refuse a cancel outright: the order is unknown, not
// this client's, or no longer cancellable.
bool refuses_cancel(const tws::Notice& notice) {
    return notice.code == 10147 || notice.code == 10148 || notice.code == 161;
}

// The gateway's notice that an order was cancelled.
constexpr int kCancelledNotice = 202;

// Statuses of a new order that say it went nowhere; the notice that explains
// them usually follows, so a placement waits on.
bool never_worked(std::string_view status) {
    return status == "Inactive" || status == "Cancelled" || status == "ApiCancelled";
}

// "Unable to connect as the client id is already in use."
constexpr int kClientIdInUse = 326;

// Turns the gateway's empty text into an absent value, so optional fields are either missing or
// hold something to show.
std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

BrokerResult<void> no_op() { return {}; }

// Whether a reply stream ended with its session rather than by waiting in
// vain: then the request's outcome was lost with the line.
template <typename T>
bool session_went(const tws::Subscription<T>& replies, const tws::Client& client) {
    const auto error = replies.error();
    return (error && error->kind == tws::Error::Kind::Closed) || !client.is_connected();
}

// ": why" when the gateway said why it closed the line (error 100, message
// rate exceeded, ...), so a lost answer names the cause.
template <typename T>
std::string closed_because(const tws::Subscription<T>& replies) {
    const auto error = replies.error();
    return error && error->kind == tws::Error::Kind::Closed && error->code != 0 ? ": " + error->message : "";
}

// ---- position rows -------------------------------------------------------------

bool same_contract(const tws::Contract& a, const tws::Contract& b) {
    if (a.con_id != 0 && b.con_id != 0) return a.con_id == b.con_id;
    return a.symbol == b.symbol;
}

// Applies one position message to `rows`, kept in the order the gateway
// first told each contract: a later message for a contract replaces its row.
// A row of size 0 (closed) keeps its place but is never shown, so a contract
// that opens again comes back where the gateway's own list has it. True when
// what is shown changed.
bool apply_position_row(std::vector<tws::Position>& rows, tws::Position row) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const tws::Position& r) {
        return r.account == row.account && same_contract(r.contract, row.contract);
    });
    if (it == rows.end()) {
        const bool shown = row.position != 0.0;
        rows.push_back(std::move(row));
        return shown;
    }
    const bool changed = *it != row && (it->position != 0.0 || row.position != 0.0);
    *it = std::move(row);
    return changed;
}

// The account's list as the trader sees it: open positions only.
std::vector<Position> shown_positions(const std::vector<tws::Position>& rows, std::string_view account) {
    std::vector<Position> out;
    for (const auto& r : rows) {
        if (r.account == account && r.position != 0.0) out.push_back(position_from_tws(r));
    }
    return out;
}

std::uint64_t streamed_lists(IbkrShared& shared) {
    std::lock_guard lock(shared.positions_mutex);
    return shared.streamed_lists;
}

// A snapshot's list, asked for when the stream had sent `seen` lists, goes
// out only if the stream has sent none since: a fill the stream reported
// meanwhile is not undone by the older answer. False once the channel is gone.
template <typename Send>
bool send_snapshot_positions(IbkrShared& shared, std::uint64_t seen, broker_event::Positions list, Send&& send) {
    std::lock_guard lock(shared.positions_mutex);
    if (shared.streamed_lists != seen) return true;
    return send(std::move(list));
}

// ---- background threads ------------------------------------------------------

// Starts a detached thread; false when the system refuses one. An exception
// that reaches the thread's top ends the session as a lost connection does,
// so the trader sees the stream end instead of the program.
template <typename F>
bool spawn(const std::shared_ptr<IbkrShared>& shared, std::string_view name, F&& body) {
    // The lambda holds its own copy of shared, which keeps the shared fields alive for as long as
    // the detached thread runs. The name is only a view, so callers must pass text that outlives
    // the thread, such as a string literal. It is mutable because the body may move its captured
    // subscriptions out.
    auto guarded = [shared, name, body = std::forward<F>(body)]() mutable {
        try {
            // The hook runs inside the try block, so an exception it throws is handled like one
            // from the body.
            if (shared->timing.on_thread_start) shared->timing.on_thread_start(name);
            body();
        } catch (const std::exception& e) {
            report_thread_stopped("ibkr", fmt::format("{} thread", name), e.what());
            // Stops the sibling threads too: it sets the shutdown flag, releases the shared event
            // sender and drops the client handle.
            shared->end_session();
        }
    };
    if (auto refused = spawn_detached(std::move(guarded))) {
        eprintln("[ibkr] could not start a thread: {}", *refused);
        return false;
    }
    return true;
}

// The P&L subscription follows the active account: after a switch the old
// account's is cancelled and the new one's requested.
void run_pnl_stream(std::shared_ptr<IbkrShared> shared, tws::Subscription<tws::Pnl> first, EventSender tx) {
    std::string account = shared->read_active_account();
    // Kept in an optional so that the old subscription can be destroyed before its replacement
    // exists.
    std::optional<tws::Subscription<tws::Pnl>> updates(std::move(first));
    for (;;) {
        if (std::string active = shared->read_active_account(); active != account) {
            // This handle lives only until the end of the block. Holding one through the wait
            // below would keep the session open after end_session had dropped the shared handle.
            auto client = shared->require_client();
            if (!client) break;
            // The old subscription goes before the new one is requested, so this thread holds at
            // most one P&L subscription at a time.
            updates.reset();
            auto moved = (*client)->pnl(active);
            if (!moved) {
                eprintln("[ibkr] P&L stream could not move to {}: {}", active, moved.error().message);
                break;
            }
            updates.emplace(std::move(*moved));
            // Updated only once the new subscription is in place, so account names the account
            // that updates belongs to.
            account = std::move(active);
        }
        // The wait is bounded so that the loop comes round to the account check even when no P&L
        // arrives. An account switch is therefore noticed after at most about one
        // pnl_account_check of silence.
        auto update = updates->next_for(shared->timing.pnl_account_check);
        if (!update) {
            // An empty result has two meanings: the stream is over, or the wait merely ran out.
            // Only the first ends the thread.
            if (updates->ended()) break;
            continue;
        }
        AccountMetrics metrics;
        {
            // The inner scope gives the client handle back before the event is sent and before the
            // next wait.
            auto client = shared->require_client();
            if (!client) break;
            // When the summary fails, the event still goes out with the P&L figures alone and the
            // other fields left unset.
            if (auto summary = fetch_account_summary(**client, account)) {
                metrics.available_funds = summary->available_funds;
                metrics.equity = summary->equity;
                metrics.initial_margin = summary->initial_margin;
                metrics.maintenance_margin = summary->maintenance_margin;
                metrics.net_liquidation = summary->net_liquidation;
                metrics.cash_without_loan = summary->cash_without_loan;
                metrics.stock_buying_power = summary->stock_buying_power;
            }
        }
        metrics.open_pl = update->unrealized;
        // A missing realized figure is reported as 0, while the unrealized and daily figures are
        // passed on as they came.
        metrics.day_closed_pl = update->realized.value_or(0.0);
        metrics.day_net_pl = update->daily;
        // Labelled with the account the subscription was made for, not the one active now, so a
        // switch during the summary request cannot put one account's figures under another's name.
        if (!tx.send(broker_event::AccountMetrics{std::move(metrics), account})) break;
    }
    eprintln("[ibkr] P&L stream thread exited");
}

// True when the gateway session behind the handle has ended on its own.
bool session_lost(IbkrShared& shared) {
    // A handle that is already gone does not count as lost here, because end_session sets the
    // shutdown flag before dropping it and the polling loop tests that flag as well.
    std::lock_guard lock(shared.client_mutex);
    return shared.client && !shared.client->is_connected();
}

void run_position_polling(std::shared_ptr<IbkrShared> shared, tws::Subscription<tws::Pnl> pnl,
                          tws::Subscription<tws::OrderUpdate> orders, EventSender tx) {
    spawn(shared, "P&L stream", [shared, pnl = std::move(pnl), tx]() mutable { run_pnl_stream(shared, std::move(pnl), tx); });
    spawn(shared, "order stream",
          [shared, orders = std::move(orders), tx]() mutable { run_order_stream(shared, std::move(orders), tx); });
    const IbkrTiming timing = shared->timing;
    int counter = 0;
    for (;;) {
        if (counter < timing.poll_ticks) {
            if (shared->shutdown.load() || session_lost(*shared)) break;
            std::this_thread::sleep_for(timing.poll_tick);
            ++counter;
            continue;
        }
        auto client = shared->require_client();
        if (!client) break;
        const std::string account = shared->read_active_account();
        const std::uint64_t seen = streamed_lists(*shared);
        auto positions = try_fetch_positions(**client, account);
        if (!positions) {
            // An empty list here would show the trader flat while positions are
            // open: report nothing for this poll.
            eprintln("[ibkr] failed to fetch positions: {}", positions.error().message);
            if (!(*client)->is_connected()) break;
        } else if (!send_snapshot_positions(*shared, seen, broker_event::Positions{account, std::move(*positions)},
                                            [&](broker_event::Positions list) { return tx.send(std::move(list)); })) {
            break;
        }
        counter = 0;
    }
    shared->release_events();
    eprintln("[ibkr] position polling thread exited");
}

// Every account's rows as the gateway's position subscription tells them;
// the active account's list goes out when one of its rows changes, so a fill
// shows at once rather than at the next poll. Nothing goes out before the
// first full list has ended.
void run_position_stream(std::shared_ptr<IbkrShared> shared, tws::Subscription<tws::PositionUpdate> updates,
                         EventSender tx) {
    std::vector<tws::Position> rows;  // every account's
    std::set<std::string> changed;    // accounts whose rows changed since the last look
    bool listed = false;
    const auto send_active = [&] {
        std::lock_guard lock(shared->positions_mutex);
        // Read under the lock: a switch's snapshot taken after it sees this list counted.
        const std::string account = shared->read_active_account();
        if (!changed.contains(account)) return true;
        ++shared->streamed_lists;
        return tx.send(broker_event::Positions{account, shown_positions(rows, account)});
    };
    while (!shared->shutdown.load()) {
        auto update = updates.next_for(shared->timing.order_idle_sleep);
        if (!update) {
            if (updates.ended()) break;
            continue;
        }
        // What came with it makes one list: a gateway may tell many rows at once.
        for (; update; update = updates.try_next()) {
            if (auto* row = std::get_if<tws::Position>(&*update)) {
                const std::string account = row->account;
                if (apply_position_row(rows, std::move(*row))) changed.insert(account);
            } else {
                listed = true;
            }
        }
        if (!listed || changed.empty()) continue;
        if (!send_active()) break;
        changed.clear();
    }
    if (auto error = updates.error(); error && !shared->shutdown.load()) {
        eprintln("[ibkr] position stream ended: {}", error->message);
    }
    eprintln("[ibkr] position stream thread exited");
}

// What the connection hands to start_events: used once.
struct PendingStreams {
    std::mutex mutex;
    std::optional<tws::Subscription<tws::OrderUpdate>> orders;
    std::optional<tws::Subscription<tws::PositionUpdate>> positions;
    std::optional<tws::Subscription<tws::Pnl>> pnl;
    std::optional<tws::Subscription<tws::MarketData>> market_data;
    // Orders of accounts not on screen that ended while away: the first events.
    std::map<std::string, std::vector<Order>> ended_elsewhere;
};

BrokerResult<EventReceiver> start_events(const std::shared_ptr<IbkrShared>& shared, PendingStreams& pending) {
    std::optional<tws::Subscription<tws::OrderUpdate>> orders;
    std::optional<tws::Subscription<tws::PositionUpdate>> positions;
    std::optional<tws::Subscription<tws::Pnl>> pnl;
    std::optional<tws::Subscription<tws::MarketData>> market_data;
    std::map<std::string, std::vector<Order>> ended_elsewhere;
    {
        std::lock_guard lock(pending.mutex);
        orders = std::exchange(pending.orders, std::nullopt);
        positions = std::exchange(pending.positions, std::nullopt);
        pnl = std::exchange(pending.pnl, std::nullopt);
        market_data = std::exchange(pending.market_data, std::nullopt);
        ended_elsewhere = std::exchange(pending.ended_elsewhere, {});
    }
    if (!orders || !positions || !pnl || !market_data) {
        return std::unexpected(config_error("IBKR event stream already started"));
    }
    auto [tx, rx] = make_event_channel();
    {
        std::lock_guard lock(shared->events_mutex);
        shared->events.emplace(tx);
    }
    // Before any thread's: the journal hears how they ended first.
    for (auto& [account, orders] : ended_elsewhere) tx.send(broker_event::Orders{account, std::move(orders)});
    spawn(shared, "market data", [shared, stream = std::move(*market_data), tx]() mutable {
        shared->market_data.run(std::move(stream), std::move(tx));
    });
    spawn(shared, "position stream", [shared, stream = std::move(*positions), tx]() mutable {
        run_position_stream(shared, std::move(stream), std::move(tx));
    });
    const bool started =
        spawn(shared, "position polling", [shared, pnl = std::move(*pnl), orders = std::move(*orders), tx]() mutable {
            run_position_polling(shared, std::move(pnl), std::move(orders), std::move(tx));
        });
    if (!started) {
        shared->release_events();
        return std::unexpected(config_error("could not start the IBKR event threads"));
    }
    return std::move(rx);
}

}  // namespace

void run_order_stream(std::shared_ptr<IbkrShared> shared, tws::Subscription<tws::OrderUpdate> updates,
                      EventSender tx) {
    std::map<int, tws::OpenOrder> open_orders;
    std::map<int, tws::OrderStatus> statuses;
    // Orders of this session refused before they worked, with the reason
    // their REJECTED row gave: shown once, and kept on later rows.
    std::map<int, std::string> refusals;
    // An order is reported for its own account, so the state drops the
    // orders of an account that is not on screen; one without an account
    // belongs to the active one.
    const auto send_order = [&](int order_id, const std::string& active) {
        auto open = open_orders.find(order_id);
        if (open == open_orders.end()) {
            auto learned = shared->learned_order(order_id);
            if (!learned) {
                // An order that ended while away, told again with what its
                // commission reports realised.
                auto told = shared->executions.remembered(order_id);
                if (!told) return true;
                const std::string owner = told->account && !told->account->empty() ? *told->account : active;
                return tx.send(broker_event::Orders{owner, {std::move(*told)}});
            }
            open = open_orders.emplace(order_id, std::move(*learned)).first;
        }
        auto status = statuses.find(order_id);
        Order order = order_from_tws(open->second, status == statuses.end() ? nullptr : &status->second);
        shared->executions.apply(order);
        if (auto refused = refusals.find(order_id); refused != refusals.end() && order.status == "REJECTED") {
            order.reject_reason = refused->second;
        }
        const std::string& account = open->second.order.account.empty() ? active : open->second.order.account;
        return tx.send(broker_event::Orders{account, {std::move(order)}});
    };
    // A notice about an order: a warning reaches the trader; a refusal of an
    // order of ours that never worked shows it REJECTED. A refused change of
    // a working order leaves its row as it was.
    const auto take_notice = [&](const tws::Notice& n, const std::string& active) {
        if (n.id < 0) {
            // About the whole session; the gateway usually hangs up after it.
            eprintln("[ibkr] TWS error {}: {}", n.code, n.text);
            return true;
        }
        if (n.id >= tws::kFirstRequestId) return true;
        if (n.informational()) {
            eprintln("[ibkr] order {} warning {}: {}", n.id, n.code, n.text);
            return tx.send(broker_event::OrderWarning{std::to_string(n.id), n.code, n.text});
        }
        // The cancel's own answers: the status tells a cancel, a refused cancel ends nothing.
        if (n.code == kCancelledNotice || refuses_cancel(n)) return true;
        if (refusals.contains(n.id) || open_orders.contains(n.id) || shared->learned_order(n.id)) return true;
        auto placed = shared->placement(n.id);
        if (!placed) return true;
        Order order = refused_order(n.id, *placed, n);
        refusals.emplace(n.id, *order.reject_reason);
        eprintln("[ibkr] order {} refused: {} {}", n.id, n.code, n.text);
        const std::string& account = placed->account.empty() ? active : placed->account;
        return tx.send(broker_event::Orders{account, {std::move(order)}});
    };
    // Frames the client could not read and skipped: what they said is lost.
    std::size_t unreadable = 0;
    if (auto client = shared->require_client()) unreadable = (*client)->skipped_messages();
    while (!shared->shutdown.load()) {
        auto update = updates.try_next();
        if (!update) {
            // A lost session ends the stream; stop so the application sees the end.
            if (updates.ended()) break;
            if (auto client = shared->require_client(); client && (*client)->skipped_messages() > unreadable) {
                unreadable = (*client)->skipped_messages();
                if (!tx.send(broker_event::Idle{.alive = true, .unreadable = true})) break;
            }
            std::this_thread::sleep_for(shared->timing.order_idle_sleep);
            continue;
        }
        const std::string account = shared->read_active_account();
        const bool sent = std::visit(Overloaded{
            [&](tws::OpenOrder& o) {
                const int id = o.order.order_id;
                open_orders.insert_or_assign(id, std::move(o));
                return send_order(id, account);
            },
            [&](tws::OrderStatus& s) {
                const int id = s.order_id;
                statuses.insert_or_assign(id, std::move(s));
                return send_order(id, account);
            },
            [&](tws::Notice& n) { return take_notice(n, account); },
            // A fill's time, and later what it realised, go on its order's row.
            [&](tws::Execution& e) { return !shared->executions.add(e) || send_order(e.order_id, account); },
            [&](tws::CommissionReport& c) {
                if (!shared->executions.add(c)) return true;
                const std::optional<int> id = shared->executions.order_of(c.exec_id);
                return !id || send_order(*id, account);
            },
        }, *update);
        if (!sent) break;
    }
    if (auto error = updates.error(); error && !shared->shutdown.load()) eprintln("[ibkr] session ended: {}", error->message);
    eprintln("[ibkr] order stream thread exited");
}

// ---- shared fields -------------------------------------------------------------

std::string IbkrShared::read_active_account() {
    // Returns a copy made under a shared lock, so readers do not block each other and the result
    // stays valid after switch_account overwrites the original.
    std::shared_lock lock(account_mutex);
    return active_account;
}

// Later knowledge replaces earlier knowledge of the same order id. The order stream reads this map
// when a status arrives for an order it has not seen described.
void IbkrShared::learn_orders(std::vector<tws::OpenOrder> orders) {
    std::lock_guard lock(learned_mutex);
    for (auto& o : orders) learned_orders.insert_or_assign(o.order.order_id, std::move(o));
}

// False when no sender is installed or when the channel refuses the event. The lock is held during
// the send, so release_events cannot destroy the sender in the middle of it.
bool IbkrShared::send_event(BrokerEvent event) {
    std::lock_guard lock(events_mutex);
    return events && events->send(std::move(event));
}

void IbkrShared::release_events() {
    std::lock_guard lock(events_mutex);
    events.reset();
}

// May be called more than once and from several threads: only the call that actually took the
// client handle returns true, later ones find it gone.
bool IbkrShared::end_session() {
    // The flag comes first, so a thread that wakes during the following steps already sees that it
    // has to stop.
    shutdown.store(true);
    release_events();
    // Declared outside the locked block so that the client, if this was its last handle, is
    // destroyed after client_mutex has been released.
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex);
        dropped = std::exchange(client, nullptr);
    }
    // Dropping our handle ends the session once no request still holds one.
    return dropped != nullptr;
}

// Logs a failure and still returns it, so callers can tell an account without positions from a
// request that did not succeed.
std::expected<std::vector<Position>, tws::Error> IbkrShared::account_positions(tws::Client& client,
                                                                               std::string_view account) {
    auto positions = try_fetch_positions(client, account);
    if (!positions) eprintln("[ibkr] failed to fetch positions: {}", positions.error().message);
    return positions;
}

std::expected<std::vector<Order>, tws::Error> IbkrShared::account_open_orders(tws::Client& client,
                                                                              std::string_view account) {
    std::vector<tws::OpenOrder> learned;
    auto orders = try_fetch_open_orders(client, &learned);
    if (!orders) {
        eprintln("[ibkr] failed to fetch open orders: {}", orders.error().message);
        return orders;
    }
    learn_orders(std::move(learned));
    for (auto& o : *orders) executions.apply(o);
    keep_account_orders(*orders, account);
    return orders;
}

// Hands out a copy, since a reference into the map would lose its protection as soon as the lock
// is released.
std::optional<tws::OpenOrder> IbkrShared::learned_order(int order_id) {
    std::lock_guard lock(learned_mutex);
    auto it = learned_orders.find(order_id);
    if (it == learned_orders.end()) return std::nullopt;
    return it->second;
}

void IbkrShared::remember_placement(int order_id, IbkrPlacement placement) {
    std::lock_guard lock(placed_mutex);
    placed_orders.insert_or_assign(order_id, std::move(placement));
}

void IbkrShared::forget_placement(int order_id) {
    std::lock_guard lock(placed_mutex);
    placed_orders.erase(order_id);
}

std::optional<IbkrPlacement> IbkrShared::placement(int order_id) {
    std::lock_guard lock(placed_mutex);
    auto it = placed_orders.find(order_id);
    if (it == placed_orders.end()) return std::nullopt;
    return it->second;
}

// The returned handle shares ownership of the client, so a request in progress keeps it alive when
// disconnect runs on another thread. Keep such a handle no longer than the request needs it.
BrokerResult<std::shared_ptr<tws::Client>> IbkrShared::require_client() {
    std::lock_guard lock(client_mutex);
    if (!client) return std::unexpected(config_error("IBKR client disconnected"));
    return client;
}

// ---- conversions ------------------------------------------------------------------

std::string_view ibkr_connect_hint(std::string_view error_text) {
    // Matching is by plain, case-sensitive substring, so the hints depend on the exact wording of
    // the connection errors. Text that matches neither group gets an empty hint.
    const auto has = [&](std::string_view s) { return error_text.find(s) != std::string_view::npos; };
    if (has("fill whole buffer") || has("connection reset")) {
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    }
    if (has("Connection refused") || has("No connection")) {
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    }
    return "";
}

// Orders without an account, or with an empty one, are kept. For account "A", a list of orders
// from "A", "B" and "" loses only the one from "B".
void keep_account_orders(std::vector<Order>& orders, std::string_view account) {
    std::erase_if(orders, [&](const Order& o) { return o.account && !o.account->empty() && *o.account != account; });
}

// Accepts one optional sign followed by digits and nothing else, so blanks, "+-5" and a lone "-"
// give no value.
std::optional<std::int32_t> parse_ibkr_order_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Stops long input before the 64-bit value can overflow. The limit is 2147483648 rather
        // than INT32_MAX because that magnitude is still valid with a minus sign.
        if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    // Applies the exact range once the sign is known: "-2147483648" passes, "2147483648" does not.
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

Position position_from_tws(const tws::Position& row) {
    Position p;
    // The account is part of the id, so the same contract held in two accounts gives two distinct
    // positions.
    p.uid = fmt::format("{}-{}", row.account, row.contract.con_id);
    p.account_id = row.account;
    p.position_key = PositionKey{std::to_string(row.contract.con_id), row.contract.symbol};
    p.quantity = row.position;
    // The absolute quantity keeps the cost of a short position positive: -100 at an average of
    // 12.5 gives 1250, while quantity keeps its sign.
    p.cost = row.average_cost * std::abs(row.position);
    p.cost_basis = row.average_cost;
    p.symbol = row.contract.symbol;
    return p;
}

Order order_from_tws(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    Order o;
    o.account = open.order.account;
    o.order_id = std::to_string(open.order.order_id);
    o.order_chain_id = o.order_id;
    o.instrument = open.contract.symbol;
    o.order_type = normalize_ibkr_order_type(open.order.order_type);
    o.status = normalize_ibkr_status(status ? status->status : open.state.status);
    o.side = open.order.action == "BUY" ? "BUY" : "SELL";
    o.tif = normalize_ibkr_tif(open.order.tif);
    o.time_in_force = o.tif;
    o.quantity = open.order.total_quantity;
    o.limit_price = open.order.limit_price;
    // The gateway writes 0 in the limit field of orders that have none.
    if ((o.order_type == "MARKET" || o.order_type == "STOP" || o.order_type == "TRAIL") && o.limit_price == 0.0) {
        o.limit_price.reset();
    }
    if (o.order_type == "STOP" || o.order_type == "STOP_LIMIT") o.stop_price = open.order.aux_price;
    // A trailing stop's aux price is its trailing amount; the trail stop
    // price is where the gateway has moved the stop to.
    if (o.order_type == "TRAIL") {
        o.stop_price = open.order.trail_stop_price;
        o.trail_percent = open.order.trailing_percent;
        if (!o.trail_percent) o.trail_amount = open.order.aux_price;
    }
    if (open.order.parent_id > 0) o.parent_id = std::to_string(open.order.parent_id);
    if (status) {
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
        if (status->avg_fill_price > 0) o.average_price = status->avg_fill_price;
    }
    return o;
}

Order refused_order(int order_id, const IbkrPlacement& placement, const tws::Notice& notice) {
    Order o;
    o.account = placement.account;
    o.order_id = std::to_string(order_id);
    o.order_chain_id = o.order_id;
    o.instrument = placement.symbol;
    o.side = placement.side;
    o.quantity = placement.quantity;
    o.order_type = placement.order_type;
    o.limit_price = placement.limit_price;
    o.stop_price = placement.stop_price;
    o.tif = placement.tif;
    o.time_in_force = placement.tif;
    o.status = "REJECTED";
    o.final_status = true;
    o.reject_reason = fmt::format("{} {}", notice.code, notice.text);
    o.filled_quantity = 0.0;
    o.remaining_quantity = 0.0;
    return o;
}

// Gives nothing unless at least one row of this account holds a number, so an unknown account
// yields no metrics rather than a set of blanks.
std::optional<AccountMetrics> account_metrics_from_rows(const std::vector<tws::AccountSummaryRow>& rows,
                                                        std::string_view account) {
    AccountMetrics m;
    bool kept = false;
    for (const auto& row : rows) {
        if (row.account != account) continue;
        // Some requested tags carry text rather than a number; those rows are passed over without
        // spoiling the rest.
        auto value = parse_float(row.value);
        if (!value) continue;
        // Any numeric row counts, even when its tag has no field in kSummaryFields.
        kept = true;
        for (const auto& f : kSummaryFields) {
            if (f.tag == row.tag) m.*(f.field) = *value;
        }
    }
    if (!kept) return std::nullopt;
    return m;
}

std::vector<Order> orders_ended_away(const std::vector<tws::Execution>& executions,
                                     const std::vector<Order>& open_orders) {
    std::set<std::string> open;
    for (const auto& o : open_orders) {
        if (o.order_id) open.insert(*o.order_id);
    }
    std::vector<Order> out;
    std::map<std::string, std::size_t> at;  // order id -> index in out
    for (const auto& e : executions) {
        const std::string id = std::to_string(e.order_id);
        if (open.contains(id)) continue;
        auto [it, added] = at.try_emplace(id, out.size());
        if (added) out.emplace_back();
        Order& o = out[it->second];
        // Executions come in the order they happened; the one with the most
        // filled holds the order's totals.
        if (!added && *o.filled_quantity > e.cum_quantity) continue;
        o.account = e.account;
        o.order_id = id;
        o.order_chain_id = id;
        o.instrument = e.contract.symbol;
        o.side = e.side == "BOT" ? "BUY" : "SELL";
        o.status = "FILLED";
        o.quantity = e.cum_quantity;
        o.filled_quantity = e.cum_quantity;
        o.remaining_quantity = 0.0;
        o.average_price = e.avg_price;
    }
    return out;
}

std::map<std::string, std::vector<Order>> ended_away_by_account(const std::vector<tws::Execution>& executions,
                                                                const std::vector<Order>& open_orders,
                                                                std::string_view fallback) {
    std::map<std::string, std::vector<Order>> out;
    for (auto& o : orders_ended_away(executions, open_orders)) {
        const std::string account = o.account && !o.account->empty() ? *o.account : std::string(fallback);
        out[account].push_back(std::move(o));
    }
    return out;
}

// A code outside the table keeps its own text: "XYZ" becomes "Other(XYZ)".
std::string ibkr_security_type_name(std::string_view code) {
    for (const auto& t : kSecurityTypes) {
        if (t.code == code) return std::string(t.name);
    }
    return fmt::format("Other({})", code);
}

DxTradeSuggest suggest_from_description(const tws::ContractDescription& d) {
    DxTradeSuggest s;
    s.id = std::to_string(d.contract.con_id);
    s.name = d.contract.symbol;
    // Only the optional fields go through non_empty; the id, name and type are filled in
    // unconditionally.
    s.description = non_empty(d.description);
    s.type = ibkr_security_type_name(d.contract.sec_type);
    s.exchange = non_empty(d.contract.primary_exchange);
    return s;
}

Instrument instrument_from_details(const tws::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    // Contract details carry no description of their own; the long name stands in.
    i.description = d.long_name;
    i.instrument_type = ibkr_security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    // A tick that is not positive is left out, so users of the instrument see no increment instead
    // of 0.
    if (d.min_tick > 0) i.price_increment = d.min_tick;
    // A multiplier that does not parse as a number is also left unset.
    if (!d.contract.multiplier.empty()) i.multiplier = parse_float(d.contract.multiplier);
    // Splits the hours at semicolons and joins the non-empty entries again with "; ". For "a;;b;"
    // the entries are a and b, and the result is "a; b". The views point into d.trading_hours,
    // which outlives them here.
    std::vector<std::string_view> hours;
    std::string_view rest = d.trading_hours;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto entry = rest.substr(0, semi);
        if (!entry.empty()) hours.push_back(entry);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    if (!hours.empty()) i.trading_hours = fmt::format("{}", fmt::join(hours, "; "));
    return i;
}

// ---- requests ------------------------------------------------------------------------

std::expected<std::vector<Position>, tws::Error> try_fetch_positions(tws::Client& client, std::string_view account) {
    auto rows = client.positions();
    if (!rows) return std::unexpected(rows.error());
    // A change told while the list comes (the position stream is open) may
    // repeat a contract: the later row holds.
    std::vector<tws::Position> kept;
    while (auto row = rows->next()) {
        if (row->account == account) apply_position_row(kept, std::move(*row));
    }
    // A list cut short is not the account's list.
    if (auto error = rows->error()) return std::unexpected(*error);
    return shown_positions(kept, account);
}

// Converts the open orders of all accounts; narrowing them to one is left to keep_account_orders.
// When learned is given it also receives the raw records, which hold the contract details the
// order stream needs.
std::expected<std::vector<Order>, tws::Error> try_fetch_open_orders(tws::Client& client,
                                                                    std::vector<tws::OpenOrder>* learned) {
    auto updates = client.all_open_orders();
    if (!updates) return std::unexpected(updates.error());
    std::map<int, tws::OrderStatus> statuses;
    std::vector<Order> out;
    while (auto update = updates->next()) {
        if (auto* s = std::get_if<tws::OrderStatus>(&*update)) {
            statuses.insert_or_assign(s->order_id, *s);
        } else if (auto* o = std::get_if<tws::OpenOrder>(&*update)) {
            // Uses a status already received for this order; otherwise order_from_tws falls back
            // on the order's own state.
            auto status = statuses.find(o->order.order_id);
            out.push_back(order_from_tws(*o, status == statuses.end() ? nullptr : &status->second));
            // Has to follow the conversion above, because the move empties the record.
            if (learned) learned->push_back(std::move(*o));
        }
    }
    // As with positions, a broken-off list is discarded as a whole. Records already added to
    // learned stay there, so the caller must decide whether to use them.
    if (auto error = updates->error()) return std::unexpected(*error);
    return out;
}

AccountOrders fetch_account_orders(tws::Client& client, std::string_view account,
                                   std::vector<tws::OpenOrder>* learned, ExecutionBook* book) {
    AccountOrders out;
    std::map<std::string, std::vector<Order>> ended_by_account;  // every account's, this one's too
    std::vector<Order> open;
    if (auto listed = try_fetch_open_orders(client, learned)) {
        open = std::move(*listed);
    } else {
        eprintln("[ibkr] failed to fetch open orders: {}", listed.error().message);
        out.open_listed = false;
    }
    // Every account's: an order of one not on screen may have ended too, and
    // the journal is to hear of it.
    if (auto executions = client.executions(tws::ExecutionFilter::of_client(client.client_id(), ""))) {
        if (book) {
            for (const auto& e : *executions) book->add(e);
        }
        out.ended_elsewhere = ended_away_by_account(*executions, open, account);
        ended_by_account = out.ended_elsewhere;
    } else {
        eprintln("[ibkr] failed to fetch executions: {}", executions.error().message);
        out.executions_listed = false;
    }
    keep_account_orders(open, account);
    out.orders = std::move(open);
    if (auto own = out.ended_elsewhere.find(std::string(account)); own != out.ended_elsewhere.end()) {
        for (auto& o : own->second) out.orders.push_back(std::move(o));
        out.ended_elsewhere.erase(own);
    }
    if (book) {
        for (auto& o : out.orders) book->apply(o);
        for (auto& [other, orders] : out.ended_elsewhere) {
            for (auto& o : orders) book->apply(o);
        }
        for (const auto& [account_id, orders] : ended_by_account) {
            for (const auto& o : orders) book->remember(o);
        }
    }
    return out;
}

// A failure looks like an empty list here, with only the log line telling them apart. Use
// try_fetch_positions where that difference matters.
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account) {
    auto positions = try_fetch_positions(client, account);
    if (positions) return std::move(*positions);
    eprintln("[ibkr] failed to fetch positions: {}", positions.error().message);
    return {};
}

// Like fetch_positions, reports a failure as an empty list and a log line.
std::vector<Order> fetch_open_orders(tws::Client& client, std::vector<tws::OpenOrder>* learned) {
    auto orders = try_fetch_open_orders(client, learned);
    if (orders) return std::move(*orders);
    eprintln("[ibkr] failed to fetch open orders: {}", orders.error().message);
    return {};
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account) {
    auto rows = client.account_summary(kSummaryGroup, kSummaryTags);
    if (!rows) return std::nullopt;
    std::vector<tws::AccountSummaryRow> kept;
    while (auto row = rows->next()) kept.push_back(std::move(*row));
    // Rows received before a failure are thrown away, so the metrics are not built from half a
    // summary.
    if (rows->error()) return std::nullopt;
    return account_metrics_from_rows(kept, account);
}

// ---- connect ----------------------------------------------------------------------------

ConnectOutcome ibkr_connect(const Config& config) { return ibkr_connect_with_timing(config, IbkrTiming{}); }

namespace {

// The result of open_session: a connected client, plus a text for the user when the session runs
// under an id other than the configured one.
struct Opened {
    std::shared_ptr<tws::Client> client;
    std::optional<std::string> notice;  // for the status line when another id was taken
};

// Every connect comes back as the configured client id, because the gateway
// lets a client cancel and follow only the orders placed under its own id.
// Only an id refused as in use is tried once more after a short wait (the
// previous session may still be closing), then the next one.
std::expected<Opened, BrokerError> open_session(const std::string& address, std::int32_t configured,
                                                const IbkrTiming& timing) {
    // Tries the configured id, then the ids after it, at most kIbkrClientIdsTried in all. With 5
    // configured and in use, the sequence is 5, a wait, 5 again, then 6.
    for (int shift = 0;; ++shift) {
        // Wraps like the 32-bit id it is rather than overflowing.
        const auto client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(configured) + shift);
        std::optional<tws::Error> error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(timing.in_use_retry);
            eprintln("[ibkr] connecting to {} with client_id={}", address, client_id);
            auto connected = tws::Client::connect(address, client_id, timing.client);
            if (connected) {
                Opened opened{std::move(*connected), std::nullopt};
                eprintln("[ibkr] connected successfully (server_version={})", opened.client->server_version());
                if (shift > 0) {
                    opened.notice = fmt::format("client id {} in use, connected as {}", configured, client_id);
                    eprintln("[ibkr] client id {} was in use; connected as {} (orders placed under {} cannot be "
                             "cancelled from this session)", configured, client_id, configured);
                }
                return opened;
            }
            error = std::move(connected.error());
            // Any other error would not be cured by waiting or by another id, so it skips the
            // second attempt and ends the search below.
            if (error->code != kClientIdInUse) break;
            eprintln("[ibkr] client_id={} is in use: {}", client_id, error->message);
        }
        // error is set at this point, because a successful attempt has already returned. The
        // message names the last id tried, which may differ from the configured one.
        if (error->code != kClientIdInUse || shift + 1 >= kIbkrClientIdsTried) {
            const std::string& why = error->message;
            return std::unexpected(config_error(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                            address, client_id, why, ibkr_connect_hint(why))));
        }
    }
}

}  // namespace

ConnectOutcome ibkr_connect_with_timing(const Config& config, const IbkrTiming& timing) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kIbkrDefaultGateway));
    auto opened = open_session(address, config.broker.client_id.value_or(kIbkrDefaultClientId), timing);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<tws::Client> client = std::move(opened->client);

    auto codes = client->managed_accounts();
    if (!codes) return std::unexpected(config_error(fmt::format("Failed to get managed accounts: {}", codes.error().message)));
    if (codes->empty()) return std::unexpected(config_error("No managed accounts returned by TWS"));

    std::string selected = codes->front();
    if (config.account.id) {
        for (const auto& code : *codes) {
            if (code == *config.account.id) selected = code;
        }
    }

    TradingState state;
    broker_event::Accounts accounts;
    for (const auto& code : *codes) {
        accounts.accounts.push_back(ibkr_account(code));
        if (code == selected && !accounts.current) accounts.current = accounts.accounts.back();
    }
    const Account current = *accounts.current;
    state.apply(std::move(accounts));

    if (auto guard = check_live_account_guard(config.account.allow_live, current); !guard) {
        return std::unexpected(guard.error());
    }

    if (auto positions = fetch_positions(*client, selected); !positions.empty()) {
        state.apply(broker_event::Positions{selected, std::move(positions)});
    }
    auto shared = std::make_shared<IbkrShared>();
    shared->market_data.set_quote_lines(config.broker.quote_lines());
    std::vector<tws::OpenOrder> learned;
    // An order that filled while the program was away is no longer open; its
    // executions still tell how it ended. Without them the orders are shown as
    // they are: the rest of the session does not depend on them.
    AccountOrders listed = fetch_account_orders(*client, selected, &learned, &shared->executions);
    if (!listed.orders.empty()) state.apply(broker_event::Orders{selected, std::move(listed.orders)});
    if (auto metrics = fetch_account_summary(*client, selected)) {
        state.apply(broker_event::AccountMetrics{std::move(*metrics), selected});
    }

    auto pending = std::make_shared<PendingStreams>();
    auto updates = client->order_update_stream();
    if (!updates) {
        return std::unexpected(config_error(fmt::format("Failed to start order update stream: {}", updates.error().message)));
    }
    pending->orders.emplace(std::move(*updates));
    // Open for the session: the gateway tells each change, a fill at once.
    auto position_updates = client->position_updates();
    if (!position_updates) {
        return std::unexpected(
            config_error(fmt::format("Failed to start position stream: {}", position_updates.error().message)));
    }
    pending->positions.emplace(std::move(*position_updates));
    auto pnl = client->pnl(selected);
    if (!pnl) return std::unexpected(config_error(fmt::format("Failed to start P&L stream: {}", pnl.error().message)));
    pending->pnl.emplace(std::move(*pnl));
    auto market_data = client->market_data_stream();
    if (!market_data) {
        return std::unexpected(config_error(fmt::format("Failed to start market data stream: {}", market_data.error().message)));
    }
    pending->market_data.emplace(std::move(*market_data));
    pending->ended_elsewhere = std::move(listed.ended_elsewhere);

    shared->client = std::move(client);
    shared->active_account = selected;
    shared->timing = timing;
    shared->learn_orders(std::move(learned));

    Connection connection;
    connection.state = std::move(state);
    connection.broker = std::make_shared<IbkrBroker>(shared);
    connection.start_events = [shared, pending] { return start_events(shared, *pending); };
    if (opened->notice) connection.notice = std::move(*opened->notice);
    connection.orders_whole = listed.open_listed && listed.executions_listed;
    return connection;
}

// ---- Broker operations ----------------------------------------------------------------------

BrokerResult<tws::Order> tws_order_for(std::string_view side, std::string_view order_type, double quantity,
                                       std::optional<double> limit_price, std::optional<double> stop_price,
                                       std::string_view tif) {
    // Builds the order without touching the connection. A price its type requires must be present;
    // one it does not use is ignored, so a MARKET order drops both.
    tws::Order order;
    // Any side other than exactly "BUY" becomes a sell, so callers must pass the side in upper
    // case.
    order.action = side == "BUY" ? "BUY" : "SELL";
    order.total_quantity = quantity;
    if (order_type == "MARKET") {
        order.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return std::unexpected(config_error("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.limit_price = limit_price;
    } else if (order_type == "STOP" || order_type == "STOP_LIMIT") {
        const bool with_limit = order_type == "STOP_LIMIT";
        if (!stop_price) return std::unexpected(config_error(fmt::format("Stop price required for {} orders", order_type)));
        if (with_limit && !limit_price) {
            return std::unexpected(config_error("Limit price required for STOP_LIMIT orders"));
        }
        // The gateway takes a stop's trigger in the aux price.
        order.order_type = with_limit ? "STP LMT" : "STP";
        order.aux_price = stop_price;
        if (with_limit) order.limit_price = limit_price;
    } else {
        return std::unexpected(config_error(fmt::format("Unsupported order type: {}", order_type)));
    }
    // Time-in-force values other than GTC and IOC are sent as DAY.
    order.tif = tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY";
    return order;
}

namespace {

// Sends `order` (its id and account set) and waits for the gateway's first
// word on it: its open order or a live status makes it sent, a refusal
// refuses it; a warning is not that word.
BrokerResult<std::string> place_and_wait(IbkrShared& shared, const std::shared_ptr<tws::Client>& client,
                                         std::string_view symbol, std::string_view order_type, const tws::Order& order) {
    const int order_id = order.order_id;
    const tws::Contract contract = tws::Contract::stock(std::string(symbol));
    const std::optional<double> stop = order.order_type == "TRAIL" ? order.trail_stop_price : order.aux_price;
    // Known before it goes: the order stream may read a refusal of it before
    // this call has its answer.
    shared.remember_placement(order_id, {std::string(symbol), order.action, std::string(order_type),
                                         order.total_quantity, order.limit_price, stop, order.tif, order.account,
                                         order.oca_group, order.oca_type});
    auto replies = client->place_order_replies(order_id, contract, order);
    if (!replies) {
        BrokerError failed = config_error(fmt::format("Failed to place order: {}", replies.error().message));
        // The session went under it: the order may have reached the gateway or not.
        if (replies.error().kind == tws::Error::Kind::Closed) return std::unexpected(std::move(failed).lost_answer());
        shared.forget_placement(order_id);
        return std::unexpected(std::move(failed));
    }
    while (auto reply = replies->next()) {
        if (std::holds_alternative<tws::OpenOrder>(*reply)) return fmt::format("Order {} submitted", order_id);
        if (auto* s = std::get_if<tws::OrderStatus>(&*reply)) {
            if (!never_worked(s->status)) return fmt::format("Order {} submitted", order_id);
        } else if (auto* n = std::get_if<tws::Notice>(&*reply); n && !n->informational()) {
            return std::unexpected(BrokerError::refused(fmt::format("Order {} refused: {} {}", order_id, n->code, n->text)));
        }
    }
    if (session_went(*replies, *client)) {
        return std::unexpected(
            config_error(fmt::format("Connection lost before the gateway answered order {}{}", order_id,
                                     closed_because(*replies)))
                .lost_answer());
    }
    return fmt::format("Order {} sent, not confirmed yet", order_id);
}

}  // namespace

BrokerResult<std::string> IbkrBroker::place_order(std::string_view symbol, std::string_view side,
                                                  std::string_view order_type, double quantity,
                                                  std::optional<double> limit_price, std::optional<double> stop_price,
                                                  std::string_view tif, std::optional<std::string_view>,
                                                  std::optional<std::string_view>) const {
    auto built = tws_order_for(side, order_type, quantity, limit_price, stop_price, tif);
    if (!built) return std::unexpected(built.error());
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    built->account = shared_->read_active_account();
    built->order_id = (*client)->next_order_id();
    return place_and_wait(*shared_, *client, symbol, order_type, *built);
}

// The gateway's way: the entry, then each exit with the
// entry as parent, all but the last untransmitted, so the last one's
// arrival transmits the group; the exits cancel each other (OCA type 1).
BrokerResult<std::string> IbkrBroker::place_bracket(const OrderChange& e, const BracketExits& exits) const {
    struct Leg {
        std::string_view word;  // "target" / "stop", none for the entry
        std::string order_type;
        BrokerResult<tws::Order> order;
    };
    const std::string exit_side = e.side == "BUY" ? "SELL" : "BUY";
    std::vector<Leg> legs;
    legs.push_back({"", e.order_type, tws_order_for(e.side, e.order_type, e.quantity, e.limit_price, e.stop_price, e.tif)});
    if (exits.target) {
        legs.push_back({"target", "LIMIT", tws_order_for(exit_side, "LIMIT", e.quantity, exits.target, std::nullopt, e.tif)});
    }
    if (exits.stop_loss) {
        legs.push_back({"stop", "STOP", tws_order_for(exit_side, "STOP", e.quantity, std::nullopt, exits.stop_loss, e.tif)});
    }
    for (const Leg& leg : legs) {
        if (!leg.order) return std::unexpected(leg.order.error());
    }
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    const std::string account = shared_->read_active_account();
    const int entry_id = (*client)->next_order_id();
    std::string told;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        tws::Order& order = *legs[i].order;
        order.order_id = i == 0 ? entry_id : (*client)->next_order_id();
        order.account = account;
        order.transmit = i + 1 == legs.size();
        if (i > 0) {
            order.parent_id = entry_id;
            order.oca_group = fmt::format("kestrel-{}", entry_id);
            order.oca_type = 1;
            told += fmt::format("{}{} {}", told.empty() ? "" : ", ", legs[i].word, order.order_id);
        }
    }
    // The untransmitted legs get no answer of their own yet; the last leg's
    // answer is the group's.
    for (std::size_t i = 0; i + 1 < legs.size(); ++i) {
        const tws::Order& order = *legs[i].order;
        shared_->remember_placement(order.order_id, {e.symbol, order.action, legs[i].order_type, order.total_quantity,
                                                     order.limit_price, order.aux_price, order.tif, order.account,
                                                     order.oca_group, order.oca_type});
        if (auto sent = (*client)->place_order(order.order_id, tws::Contract::stock(e.symbol), order); !sent) {
            return std::unexpected(config_error(fmt::format("Failed to place order: {}", sent.error().message)));
        }
    }
    auto last = place_and_wait(*shared_, *client, e.symbol, legs.back().order_type, *legs.back().order);
    if (!last) return last;
    if (last->ends_with("submitted")) return fmt::format("Bracket {} submitted ({})", entry_id, told);
    return fmt::format("Bracket {} sent ({}), not confirmed yet", entry_id, told);
}

BrokerResult<std::string> IbkrBroker::place_trailing_stop(const OrderChange& s, const TrailDistance& trail) const {
    tws::Order order;
    order.action = s.side == "BUY" ? "BUY" : "SELL";
    order.total_quantity = s.quantity;
    order.order_type = "TRAIL";
    // The distance as an amount or a percent, never both.
    order.aux_price = trail.percent ? std::nullopt : trail.amount;
    order.trailing_percent = trail.percent;
    order.trail_stop_price = s.stop_price;
    order.tif = s.tif == "GTC" ? "GTC" : "DAY";
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    order.account = shared_->read_active_account();
    order.order_id = (*client)->next_order_id();
    return place_and_wait(*shared_, *client, s.symbol, "TRAIL", order);
}

BrokerResult<std::string> IbkrBroker::cancel_order(std::string_view, std::string_view order_chain_id) const {
    auto order_id = parse_ibkr_order_id(order_chain_id);
    if (!order_id) return std::unexpected(config_error(fmt::format("Invalid order ID: {}", order_chain_id)));
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    auto replies = (*client)->cancel_order(*order_id);
    if (!replies) return std::unexpected(config_error(fmt::format("Failed to cancel order: {}", replies.error().message)));
    // Only the gateway's word makes a cancel: a fill that came first, a
    // refusal, or silence until the wait ends are each said as they are.
    bool filled = false;
    while (auto reply = replies->next()) {
        if (auto* s = std::get_if<tws::OrderStatus>(&*reply)) {
            if (s->status == "Cancelled" || s->status == "ApiCancelled") return fmt::format("Order {} cancelled", *order_id);
            filled = filled || s->status == "Filled";
        } else if (auto* n = std::get_if<tws::Notice>(&*reply)) {
            if (n->code == kCancelledNotice) return fmt::format("Order {} cancelled", *order_id);
            if (refuses_cancel(*n) && !filled) {
                return std::unexpected(config_error(fmt::format("Cancel refused: {} {}", n->code, n->text)));
            }
        }
    }
    if (filled) return std::unexpected(config_error(fmt::format("Order {} filled before it could be cancelled", *order_id)));
    if (session_went(*replies, **client)) {
        return std::unexpected(
            config_error(fmt::format("Connection lost before the gateway answered the cancel of {}{}", *order_id,
                                     closed_because(*replies)))
                .lost_answer());
    }
    return fmt::format("Cancel of {} sent, not confirmed yet", *order_id);
}

// Only the gateway's open order makes a modification; a fill or cancel that
// came first, a refusal, or silence until the wait ends are each said as they are.
BrokerResult<std::string> IbkrBroker::modify_order(std::string_view order_id, const OrderChange& change) const {
    auto id = parse_ibkr_order_id(order_id);
    if (!id) return std::unexpected(config_error(fmt::format("Invalid order ID: {}", order_id)));
    auto built = tws_order_for(change.side, change.order_type, change.quantity, change.limit_price,
                               change.stop_price, change.tif);
    if (!built) return std::unexpected(built.error());
    tws::Order order = std::move(*built);
    order.order_id = *id;
    order.account = shared_->read_active_account();
    // An exit stays in its group; its parent id is not sent again (some
    // gateways refuse it with 135).
    if (auto placed = shared_->placement(*id)) {
        order.oca_group = placed->oca_group;
        order.oca_type = placed->oca_type;
    } else if (auto known = shared_->learned_order(*id)) {
        order.oca_group = known->order.oca_group;
        order.oca_type = known->order.oca_type;
    }
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    // Another client's order id (one entered in the gateway's window, or one
    // placed under the id this session could not have) would be taken for a
    // new order of ours: a second order instead of a change.
    if (auto known = shared_->learned_order(*id); known && known->order.client_id != (*client)->client_id()) {
        return std::unexpected(config_error(fmt::format(
            "Order {} belongs to client id {}; only that client can modify it", *id, known->order.client_id)));
    }
    auto replies = (*client)->modify_order(*id, tws::Contract::stock(change.symbol), order);
    if (!replies) return std::unexpected(config_error(fmt::format("Failed to modify order: {}", replies.error().message)));
    const auto ended_as = [&](std::string_view status) -> std::optional<BrokerError> {
        if (status == "Filled") return config_error(fmt::format("Order {} filled before it could be modified", *id));
        if (status == "Cancelled" || status == "ApiCancelled") {
            return config_error(fmt::format("Order {} was cancelled before it could be modified", *id));
        }
        return std::nullopt;
    };
    while (auto reply = replies->next()) {
        if (auto* o = std::get_if<tws::OpenOrder>(&*reply)) {
            // An open order already done was on its way before the change.
            if (auto done = ended_as(o->state.status)) return std::unexpected(*done);
            return fmt::format("Modified {}", *id);
        }
        if (auto* s = std::get_if<tws::OrderStatus>(&*reply)) {
            if (auto done = ended_as(s->status)) return std::unexpected(*done);
        } else if (auto* n = std::get_if<tws::Notice>(&*reply)) {
            if (n->code == kCancelledNotice) return std::unexpected(*ended_as("Cancelled"));
            if (!n->informational()) {
                return std::unexpected(BrokerError::refused(fmt::format("Modify refused: {} {}", n->code, n->text)));
            }
        }
    }
    if (session_went(*replies, **client)) {
        return std::unexpected(
            config_error(fmt::format("Connection lost before the gateway answered the modification of {}{}", *id,
                                     closed_because(*replies)))
                .lost_answer());
    }
    return fmt::format("Modify of {} sent, not confirmed yet", *id);
}

std::optional<std::string> IbkrBroker::order_account() const {
    std::string account = shared_->read_active_account();
    if (account.empty()) return std::nullopt;
    return account;
}

std::optional<std::string> IbkrBroker::lost_because() const {
    std::lock_guard lock(shared_->client_mutex);
    if (!shared_->client) return std::nullopt;
    if (auto ended = shared_->client->ended_by()) return ended->message;
    return std::nullopt;
}

// Makes no request: it always returns an error that points to close_symbol_position.
BrokerResult<std::string> IbkrBroker::close_position(std::string_view, std::string_view symbol) const {
    return std::unexpected(config_error(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

BrokerResult<std::vector<DxTradeSuggest>> IbkrBroker::search_symbol(std::string_view query) const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    auto found = (*client)->matching_symbols(query);
    if (!found) return std::unexpected(config_error(fmt::format("Symbol search failed: {}", found.error().message)));
    std::vector<DxTradeSuggest> out;
    out.reserve(found->size());
    for (const auto& d : *found) out.push_back(suggest_from_description(d));
    return out;
}

BrokerResult<Instrument> IbkrBroker::get_instrument_info(std::string_view symbol) const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    auto details = (*client)->contract_details(tws::Contract::stock(std::string(symbol)));
    if (!details) return std::unexpected(config_error(fmt::format("Contract details failed: {}", details.error().message)));
    // An empty answer is a successful request without a match, so it needs its own error before
    // front() is used.
    if (details->empty()) return std::unexpected(config_error(fmt::format("No contract found for {}", symbol)));
    // When several contracts match, the first one returned is taken.
    return instrument_from_details(details->front());
}

// The screen follows the switch at once: the account's positions, open
// orders and figures replace the old account's, and the P&L stream moves.
BrokerResult<void> IbkrBroker::switch_account(std::string_view account_id) const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    const std::string account(account_id);
    {
        std::unique_lock lock(shared_->account_mutex);
        shared_->active_account = account;
    }
    eprintln("[ibkr] switched to account {}", account);
    if (!shared_->send_event(broker_event::AccountSwitched{account})) return {};
    const std::uint64_t seen = streamed_lists(*shared_);
    if (auto positions = shared_->account_positions(**client, account)) {
        send_snapshot_positions(*shared_, seen, broker_event::Positions{account, std::move(*positions)},
                                [&](broker_event::Positions list) { return shared_->send_event(std::move(list)); });
    }
    std::vector<tws::OpenOrder> learned;
    AccountOrders listed = fetch_account_orders(**client, account, &learned, &shared_->executions);
    shared_->learn_orders(std::move(learned));
    if (listed.open_listed) shared_->send_event(broker_event::Orders{account, std::move(listed.orders)});
    for (auto& [other, orders] : listed.ended_elsewhere) {
        shared_->send_event(broker_event::Orders{other, std::move(orders)});
    }
    if (auto metrics = fetch_account_summary(**client, account)) {
        shared_->send_event(broker_event::AccountMetrics{std::move(*metrics), account});
    }
    return {};
}

// Only an unknown symbol is the trader's to see; the rest goes to the debug log.
BrokerResult<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    auto client = shared_->require_client();
    // Unlike the depth and time-and-sales calls, a missing client here is logged and reported as
    // success.
    if (!client) {
        eprintln("[ibkr] quotes not subscribed: {}", client.error().message);
        return {};
    }
    return shared_->market_data.subscribe_quotes(**client, symbols);
}

BrokerResult<void> IbkrBroker::unsubscribe_quotes(const std::vector<std::string>& symbols) const {
    if (auto client = shared_->require_client()) shared_->market_data.unsubscribe_quotes(**client, symbols);
    return {};
}

BrokerResult<void> IbkrBroker::subscribe_depth(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    return shared_->market_data.subscribe_depth(**client, add, remove);
}

BrokerResult<void> IbkrBroker::subscribe_time_and_sales(const std::vector<std::string>& add,
                                                        const std::vector<std::string>& remove) const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    return shared_->market_data.subscribe_time_and_sales(**client, add, remove);
}

// A refresh whose request failed reports the failure: an empty list would
// show the trader flat, or without orders, while the gateway is merely gone.
BrokerResult<std::vector<Position>> IbkrBroker::get_positions() const {
    // The handle is held until the function returns, so the request can finish even if the session
    // is ended meanwhile.
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    auto positions = shared_->account_positions(**client, shared_->read_active_account());
    if (positions) return std::move(*positions);
    return std::unexpected(config_error(fmt::format("Failed to fetch positions: {}", positions.error().message)));
}

// Besides returning the active account's orders, a successful refresh updates the learned orders
// that the order stream relies on.
BrokerResult<std::vector<Order>> IbkrBroker::get_orders() const {
    auto client = shared_->require_client();
    if (!client) return std::unexpected(client.error());
    auto orders = shared_->account_open_orders(**client, shared_->read_active_account());
    if (orders) return std::move(*orders);
    return std::unexpected(config_error(fmt::format("Failed to fetch open orders: {}", orders.error().message)));
}

// Succeeds without asking the gateway for anything, so callers should not wait for a history event
// because of it.
BrokerResult<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) const { return no_op(); }

// All three short-locate calls fail at once without needing a connection.
BrokerResult<void> IbkrBroker::issue_short_locate(std::string_view, std::int64_t) const {
    return std::unexpected(BrokerError::http("Short locate not supported"));
}

BrokerResult<void> IbkrBroker::accept_short_locate(std::string_view) const {
    return std::unexpected(BrokerError::http("Short locate not supported"));
}

BrokerResult<void> IbkrBroker::decline_short_locate(std::string_view) const {
    return std::unexpected(BrokerError::http("Short locate not supported"));
}

// Safe to repeat: a second call finds no handle and only logs that. The threads are not joined;
// they stop when they next see the shutdown flag, the missing client or a closed stream.
void IbkrBroker::disconnect() const {
    eprintln("[ibkr] disconnect: setting shutdown flag");
    if (shared_->end_session()) {
        eprintln("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        eprintln("[ibkr] disconnect: client already gone");
    }
}

}  // namespace kestrel
