#include "session/loop.h"

#include "session/commands.h"
#include "debug_log.h"
#include "desk/desk.h"
#include "desk/follow.h"
#include "desk/send.h"
#include "views/dialogs.h"
#include "session/buying_power.h"
#include "session/frame_pacer.h"
#include "input/keys.h"
#include "orders/modify.h"
#include "session/reconnect.h"
#include "input/paste.h"
#include "views/clock.h"
#include "views/screen.h"
#include "terminal/terminal.h"
#include "session/worker.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kestrel {

namespace {

// The same order, not another that came to carry its id (a gateway that
// started its ids again, a journal of another day's session).
bool same_order(const Order& a, const Order& b) {
    const auto agree = [](const auto& x, const auto& y) { return !x || !y || *x == *y; };
    return agree(a.account, b.account) && agree(a.instrument, b.instrument) && agree(a.side, b.side);
}

// What the journal wrote in the last day: an order the broker lists again
// with less than the journal knew (an ended TWS order told by its
// executions alone) keeps its terms, and its end is not journalled twice.
void read_recent_journal(App& app) {
    const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(24));
    const std::time_t t = std::chrono::system_clock::to_time_t(since);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char since_text[32];
    std::strftime(since_text, sizeof since_text, "%Y-%m-%d %H:%M:%S", &tm);  // as the journal writes logged_at
    auto rows = read_journal(default_journal_path(), std::string(since_text));
    if (!rows) {
        DebugLog::write("journal not read back: {}\n", rows.error());
        return;
    }
    for (JournalRow& row : *rows) {
        if (!row.order.account && !row.account_id.empty()) row.order.account = row.account_id;
        if (auto key = order_key(row.order)) {
            app.fill_steps.take(*key, row.order);
            app.journalled.try_emplace(*key).first->second = std::move(row.order);
        }
    }
    DebugLog::write("journal read back: {} rows of the last day\n", rows->size());
}

}  // namespace

bool take_connection_outcome(App& app) {
    if (!app.connect_result) return false;
    std::optional<ConnectOutcome> outcome = app.connect_result->try_recv();
    if (!outcome) {
        if (app.connect_result->disconnected()) {
            app.set_status("Connection thread died");
            app.connecting = false;
            app.connect_result.reset();
        }
        return false;
    }
    app.connecting = false;
    app.connect_result.reset();
    const auto now = std::chrono::steady_clock::now();
    if (!*outcome) {
        if (app.reconnect) {
            reconnect_failed(app, outcome->error(), now);
            return false;
        }
        app.set_status(error_status("Connection failed: ", outcome->error()));
        DebugLog::write("connection failed: {}\n", outcome->error());
        return false;
    }
    Connection& conn = **outcome;
    app.broker_name = std::string(conn.broker->name());
    app.state = std::move(conn.state);
    // The connect's snapshot lists the account's positions and orders.
    app.positions_listed_for = app.orders_listed_for = app.state.current_account_id().value_or("");
    if (!std::exchange(app.journal_read, true)) read_recent_journal(app);
    if (app.reconnect) take_fresh_orders(app, conn.orders_whole);
    // Into the table at once: the first order update in the same pass would
    // replace the state's list before it was folded in.
    update_orders_seen(app);
    BrokerResult<EventReceiver> events = conn.start_events();
    if (!events && app.reconnect) {
        reconnect_failed(app, events.error(), now);
        return true;
    }
    if (!events) {
        app.set_status(error_status("Stream failed: ", events.error()));
        DebugLog::write("stream failed: {}\n", events.error());
    } else {
        app.broker = std::move(conn.broker);
        ++app.session;
        ++app.connection;
        app.connected_since = utc_now_text();
        app.events.emplace(std::move(*events));
        app.event_stream_ended = false;
        app.last_data_at = std::chrono::steady_clock::now();
        app.set_status(conn.notice.empty() ? fmt::format("Connected to {}", app.broker_name)
                                           : fmt::format("Connected to {} — {}", app.broker_name, conn.notice));
        DebugLog::write("connected to {}\n", app.broker_name);
        if (app.reconnect) reconnected(app, now, conn.notice);
    }
    // Across a reconnect the journal goes on: it has not stopped.
    if (!app.broker || !app.order_journal || !app.order_journal->running()) {
        auto journal = OrderLogger::start(default_journal_path());
        if (journal) {
            app.order_journal.emplace(std::move(*journal));
        } else {
            DebugLog::write("order logger failed: {}\n", journal.error());
        }
    }
    // The orders the connect loaded are journalled now: their next Orders
    // event may be long in coming, or never come.
    journal_orders(app, app.state.current_account_id().value_or(""), app.state.orders);
    return true;
}

namespace {

// What makes a new state of an order: its status, its terms and its fills.
// Another message about the same state (TWS tells an order's open order and
// its status apart) or the same state loaded again at a reconnect is none.
bool same_state(const Order& a, const Order& b) {
    return a.status == b.status && a.version == b.version && a.quantity == b.quantity &&
           a.limit_price == b.limit_price && a.stop_price == b.stop_price &&
           a.filled_quantity.value_or(0.0) == b.filled_quantity.value_or(0.0) && a.average_price == b.average_price &&
           a.tif == b.tif && a.order_type == b.order_type && a.realised_pnl == b.realised_pnl;
}

}  // namespace

void journal_orders(App& app, const std::string& account, const std::vector<Order>& orders) {
    if (!app.order_journal) return;
    std::vector<Order> fresh;
    std::vector<Order> amended;
    for (Order order : orders) {
        const auto key = order_key(order);
        if (key) {
            auto [at, added] = app.journalled.try_emplace(*key, order);
            if (!added && !same_order(at->second, order)) {
                at->second = order;
            } else if (!added) {
                // What the broker lists again with less than was known (an
                // ended order from its executions alone) keeps what was known,
                // and an order's end is journalled once.
                fill_from_known(order, at->second);
                if (same_state(at->second, order)) continue;
                if (is_final(at->second) && at->second.status == order.status &&
                    at->second.filled_quantity.value_or(0.0) == order.filled_quantity.value_or(0.0)) {
                    // What it realised, told after its end (a TWS commission
                    // report), goes on the end's row.
                    if (order.realised_pnl && at->second.realised_pnl != order.realised_pnl) {
                        at->second.realised_pnl = order.realised_pnl;
                        amended.push_back(at->second);
                    }
                    continue;
                }
                at->second = order;
            }
        }
        fresh.push_back(std::move(order));
    }
    if (!fresh.empty()) app.order_journal->log(account, fresh);
    if (!amended.empty()) app.order_journal->amend(account, amended);
}

namespace {

// Ticks, books, prints and account figures leave the order list alone.
bool may_change_orders(const BrokerEvent& e) {
    namespace be = broker_event;
    return !std::holds_alternative<be::Idle>(e) && !std::holds_alternative<be::PriceUpdate>(e) &&
           !std::holds_alternative<be::DepthUpdate>(e) && !std::holds_alternative<be::TimeAndSaleUpdate>(e) &&
           !std::holds_alternative<be::AccountMetrics>(e);
}

}  // namespace

namespace {

// The active symbol's prints and last prices make its candles.
void feed_chart(App& app, const BrokerEvent& e) {
    app.chart.follow(app.active_symbol);
    if (!app.active_symbol) return;
    const auto now_ms = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    if (const auto* p = std::get_if<broker_event::PriceUpdate>(&e)) {
        if (p->quote.last && p->quote.symbol == *app.active_symbol) app.chart.add(now_ms(), *p->quote.last);
    } else if (const auto* t = std::get_if<broker_event::TimeAndSaleUpdate>(&e)) {
        // Timed on arrival like the ticks: an exchange clock ahead of ours
        // would otherwise leave the ticks' candles behind as late.
        if (t->symbol == *app.active_symbol) app.chart.add(now_ms(), t->price);
    }
}

}  // namespace

namespace {

// A refusal that comes by the stream is told as the answer to a call is.
void tell_refusals(App& app, const std::vector<Order>& orders) {
    for (const Order& order : orders) {
        if (order.status != "REJECTED") continue;
        const auto key = order_key(order);
        if (auto news = refusal_news(key ? app.orders_seen.find(*key) : nullptr, order, app.connected_since)) {
            DebugLog::write("{}\n", *news);
            app.set_status(status_line_text(std::move(*news)));
        }
    }
}

}  // namespace

bool drain_events(App& app) {
    if (!app.events) return false;
    std::deque<BrokerEvent> batch = app.events->take_all();
    bool orders_touched = false;
    bool unreadable = false;
    for (BrokerEvent& e : batch) {
        orders_touched = orders_touched || may_change_orders(e);
        const auto* idle = std::get_if<broker_event::Idle>(&e);
        if (!idle || idle->alive) app.last_data_at = std::chrono::steady_clock::now();
        unreadable = unreadable || (idle && idle->unreadable);
        if (auto* orders = std::get_if<broker_event::Orders>(&e)) {
            journal_orders(app, orders->account_id, orders->orders);
            tell_refusals(app, orders->orders);
        }
        if (auto* warning = std::get_if<broker_event::OrderWarning>(&e)) {
            std::string text = warning_text(warning->order_id, warning->code, warning->text);
            DebugLog::write("{}\n", text);
            app.set_status(status_line_text(std::move(text)));
        }
        if (const auto* p = std::get_if<broker_event::PriceUpdate>(&e); p && p->line_refused) {
            app.quoted.refused(p->quote.symbol);
            continue;
        }
        feed_chart(app, e);
        const std::optional<std::string> account = app.state.current_account_id();
        const bool orders_list = std::holds_alternative<broker_event::Orders>(e);
        const auto* positions = std::get_if<broker_event::Positions>(&e);
        const auto* orders = std::get_if<broker_event::Orders>(&e);
        // Whose list it is, read before the event is taken in.
        const bool own_positions = positions && app.state.is_for_current_account(positions->account_id);
        const bool own_orders = orders && app.state.is_for_current_account(orders->account_id);
        app.state.apply(std::move(e));
        if (own_positions) app.positions_listed_for = app.state.current_account_id().value_or("");
        if (own_orders) app.orders_listed_for = app.state.current_account_id().value_or("");
        // Each list replaces the last, and a connector may send one order a
        // list: fold every list in, or a burst would show only its last.
        if (orders_list) update_orders_seen(app);
        // The orders table lists the account on screen only: another account's
        // rows go as soon as the switch is confirmed, before its orders come.
        if (account && app.state.current_account_id() != account) {
            app.positions_listed_for.reset();
            app.orders_listed_for.reset();
            app.orders_seen.clear();
            app.orders_table.selected.reset();
            app.orders_table.offset = 0;
        }
    }
    // What an unreadable message said is lost: a fresh start gets it back.
    if (unreadable && app.broker && app.config.tui.reconnects()) {
        connection_lost(app, fmt::format("a message from {} could not be read", app.broker_name),
                        std::chrono::steady_clock::now());
        return orders_touched;
    }
    // A dead feed must not look live: say so once when every producer is gone.
    if (app.broker && !app.event_stream_ended && app.events->disconnected()) {
        // The gateway may have said why (error 100: too many messages).
        const std::optional<std::string> why = app.broker->lost_because();
        connection_lost(app, why ? fmt::format("the event stream ended: {}", *why) : std::string("the event stream ended"),
                        std::chrono::steady_clock::now());
    }
    return orders_touched;
}

void update_quiet_feed(App& app, std::chrono::steady_clock::time_point now) {
    const auto silence = now - app.last_data_at;
    if (!app.broker || app.event_stream_ended || silence < kQuietAfter) {
        app.quiet_seconds.reset();
        return;
    }
    if (!app.quiet_seconds) DebugLog::write("no data from {} for {} s\n", app.broker_name, kQuietAfter.count());
    // A feed that stays silent is taken for a lost line.
    if (app.config.tui.reconnects() && app.events) return connection_lost(app, fmt::format("no data for {} s", kQuietAfter.count()), now);
    app.quiet_seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
}

namespace {

std::string journal_error_text(const std::string& error) { return fmt::format("Journal error: {}", error); }

// A failure shows until a later row is written, whichever journal wrote it.
void follow_journal(App& app) {
    if (!app.order_journal) return;
    std::optional<JournalOutcome> outcome = app.order_journal->outcome();
    if (!outcome || outcome->error == app.journal_error) return;
    if (outcome->error) {
        app.set_status(journal_error_text(*outcome->error));
    } else if (app.status == journal_error_text(*app.journal_error)) {
        app.status.clear();  // written again: the message is no longer true
    }
    app.journal_error = std::move(outcome->error);
}

}  // namespace

void update_orders_seen(App& app) {
    std::optional<std::string> now;  // one reading for the whole pass
    const auto first_seen = [&now](const Order* known) {
        if (known && !order_sort_key(*known).empty()) return order_sort_key(*known);
        if (!now) now = iso_utc_text(std::chrono::system_clock::now());
        return *now;
    };
    for (const Order& order : app.state.orders) {
        auto key = order_key(order);
        if (!key) continue;
        const Order* known = app.orders_seen.find(*key);
        if (!known) {
            // An order of an earlier run, told again by its fills alone.
            const auto journalled = app.journalled.find(*key);
            if (journalled != app.journalled.end() && same_order(journalled->second, order)) known = &journalled->second;
        }
        const bool untyped = !order.order_type || order.order_type->empty();
        // TWS gives no time: the first sighting's stays with the order, so
        // it keeps its place in the table.
        const bool untimed = !order.transaction_time && !order.issue_time;
        app.fill_steps.take(*key, order);
        if ((known && untyped) || untimed) {
            Order kept = order;
            if (known && untyped) fill_from_known(kept, *known);
            if (untimed) kept.issue_time = first_seen(known);
            app.orders_seen.insert_or_assign(std::move(*key), kept);
        } else {
            app.orders_seen.insert_or_assign(std::move(*key), order);
        }
    }
}

void clamp_selections(App& app) {
    follow_selections(app);
    const std::size_t accounts = app.state.accounts.size();
    if (accounts > 0 && app.account_cursor > accounts - 1) app.account_cursor = accounts - 1;
}

void set_active_symbol(App& app, std::string symbol) {
    if (symbol == app.active_symbol) return;
    DebugLog::write("active symbol → {}\n", symbol);
    app.active_symbol = std::move(symbol);
    // Quoted at once: the trader looks at it next.
    follow_quotes(app);
}

void update_active_symbol(App& app) {
    std::optional<std::string> candidate = selected_symbol(app);
    if (!candidate || candidate == app.followed_selection) return;
    app.followed_selection = candidate;
    set_active_symbol(app, std::move(*candidate));
}

namespace {

// A position that ended by a fill, a stop or the broker's own screen leaves
// its other stops working on the closing side: they would open the other
// side. They are cancelled, and the trader is told.
void cancel_orphaned_stops(App& app) {
    if (!app.broker) return;
    std::map<std::string, double> now = held_now(app.state);
    const auto at = std::chrono::steady_clock::now();
    if (app.held_session != app.session) {
        app.orphans.clear();
        app.held_before.clear();
    }
    // Judged once the account's lists are in: before them it would look flat.
    const std::string account = app.state.current_account_id().value_or("");
    if (app.positions_listed_for == account && app.orders_listed_for == account) {
        const auto before = app.held_before.find(account);
        if (before != app.held_before.end()) {
            app.orphans.note(orphaned_stops(before->second, app.state, app.orders_seen.map()), at);
        }
        app.held_before.insert_or_assign(account, now);
    }
    for (const OrphanedStop& o : app.orphans.due(at, app.orphan_grace, app.state, app.orders_seen.map())) {
        if (!app.stops_cancelling.insert(o.key).second) continue;
        DebugLog::write("position {} closed: cancelling stop {}\n", o.symbol, o.key);
        run_order_command(app, "", [broker = app.broker, ticket = cancel_ticket(app.state, o.key, TicketOrigin::Close),
                                    o] {
            auto r = send_ticket(*broker, ticket);
            CommandOutcome out;
            out.status = r ? fmt::format("Position {} closed — cancelled stop {}", o.symbol, o.key)
                           : fmt::format("Position {} closed — stop {} not cancelled: {}", o.symbol, o.key,
                                         error_status("", r.error()));
            out.failed = !r;
            out.answer_lost = !r && r.error().answer_lost;
            return out;
        });
    }
    if (app.held_session != app.session) app.held_cost.clear();
    for (const Position& p : app.state.positions) {
        if (p.symbol && p.quantity && *p.quantity != 0 && p.cost_basis && *p.cost_basis > 0) {
            app.held_cost[*p.symbol] = *p.cost_basis;
        }
    }
    app.held_session = app.session;
}

}  // namespace

namespace {

// "Switching to ID" stands only until the broker has made the switch.
void follow_switch(App& app) {
    if (!app.switching_to) return;
    if (!app.broker) return app.switching_to.reset();
    if (app.state.current_account_id() != app.switching_to) return;
    if (app.status == fmt::format("Switching to {}", *app.switching_to)) {
        app.set_status(fmt::format("Switched to {}", *app.switching_to));
    }
    app.switching_to.reset();
}

}  // namespace

void tick(App& app) {
    const std::size_t awaited = app.commands_in_flight;
    bool orders_may_differ = take_connection_outcome(app);
    orders_may_differ = drain_events(app) || orders_may_differ;
    take_command_outcomes(app);
    follow_switch(app);
    follow_journal(app);
    orders_may_differ = orders_may_differ || app.commands_in_flight != awaited;
    const auto now = std::chrono::steady_clock::now();
    update_quiet_feed(app, now);
    // Comparing every order on every pass was a large share of an idle
    // frame: the list is folded in again only after something that can
    // change it, or once orders_seen was changed elsewhere (cleared on a switch).
    if (orders_may_differ || app.orders_folded_at != app.orders_seen.revision()) {
        update_orders_seen(app);
        app.orders_folded_at = app.orders_seen.revision();
    }
    follow_replacement(app, now);
    cancel_orphaned_stops(app);
    if (app.mode == Mode::OrderEntry) fill_untouched_price(app);
    follow_buying_power(app, now);
    follow_reconnect(app, now);
    clamp_selections(app);
    update_active_symbol(app);
    follow_quotes(app);
    app.chart.follow(app.active_symbol);
    follow_market_symbol(app);
    start_due_search(app, now);
}

namespace {

KeyEvent from_terminal(const ui::KeyEvent& k) {
    KeyEvent e;
    e.modifiers = {ui::has(k.modifiers, ui::KeyModifiers::Shift), ui::has(k.modifiers, ui::KeyModifiers::Control),
                   ui::has(k.modifiers, ui::KeyModifiers::Alt)};
    switch (k.code.key) {
        case ui::Key::Char: e.code = KeyCode::Char; e.ch = k.code.ch; break;
        case ui::Key::Enter: e.code = KeyCode::Enter; break;
        case ui::Key::Esc: e.code = KeyCode::Esc; break;
        case ui::Key::Backspace: e.code = KeyCode::Backspace; break;
        case ui::Key::Tab: e.code = KeyCode::Tab; break;
        case ui::Key::Up: e.code = KeyCode::Up; break;
        case ui::Key::Down: e.code = KeyCode::Down; break;
        case ui::Key::Left: e.code = KeyCode::Left; break;
        case ui::Key::Right: e.code = KeyCode::Right; break;
        case ui::Key::Home: e.code = KeyCode::Home; break;
        case ui::Key::End: e.code = KeyCode::End; break;
        case ui::Key::PageUp: e.code = KeyCode::PageUp; break;
        case ui::Key::PageDown: e.code = KeyCode::PageDown; break;
        case ui::Key::Insert: e.code = KeyCode::Insert; break;
        case ui::Key::Delete: e.code = KeyCode::Delete; break;
        case ui::Key::F:
            e.code = KeyCode::F;
            e.f_number = static_cast<std::uint8_t>(k.code.ch);
            break;
    }
    return e;
}

// The calling thread's processor time: what a pass cost, without the time
// the thread waited to be scheduled.
std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Quitting gives the journal this long to write what it was already sent.
constexpr auto kJournalDrainTimeout = std::chrono::milliseconds(2000);
// ...and a command in flight this long to answer; one still blocked is left
// running on its own copies.
constexpr auto kCommandDrainTimeout = std::chrono::milliseconds(2000);

// Stops the journal; gives what the trader must still read once the screen
// is gone: order states it could not write in time, or its last failure.
std::optional<std::string> close_journal(App& app) {
    if (!app.order_journal) return std::nullopt;
    std::optional<std::string> note;
    if (!app.order_journal->stop_and_wait(kJournalDrainTimeout)) {
        DebugLog::write("order journal still writing {} ms after quit: queued order states are lost\n",
                        kJournalDrainTimeout.count());
        note = fmt::format("Journal error: not every order state was written within {} ms of quitting; "
                           "the last ones are missing from {}",
                           kJournalDrainTimeout.count(), default_journal_path().string());
    } else if (auto outcome = app.order_journal->outcome(); outcome && outcome->error) {
        note = fmt::format("{} (the last order states may be missing from {})", journal_error_text(*outcome->error),
                           default_journal_path().string());
    }
    app.order_journal.reset();
    return note;
}

std::optional<std::string> quit(App& app) {
    if (!wait_for_commands(app, kCommandDrainTimeout)) {
        DebugLog::write("quitting with {} command(s) unanswered\n", app.commands_in_flight);
    }
    std::optional<std::string> journal_note = close_journal(app);
    disconnect(app);
    return journal_note;
}

// Waits up to poll_ms for a key or paste and dispatches it; true when it asks to quit.
// A wake-up (broker event, worker outcome) ends the wait early, but not
// before the pacer's gap has passed since the last draw. Keys never wait.
std::expected<bool, std::string> wait_and_dispatch(App& app, ui::Terminal& term, FramePacer& pacer,
                                                   std::chrono::nanoseconds pass_cost) {
    using clock = std::chrono::steady_clock;
    const auto drawn_at = clock::now();
    auto deadline = drawn_at + std::chrono::milliseconds(app.poll_ms);
    // A long refresh interval must not hold back a search that is due.
    if (app.mode == Mode::SymbolSearch && app.search.search_at) deadline = std::min(deadline, *app.search.search_at);
    auto until = deadline;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(until - clock::now());
        auto input = term.poll_input(std::max(left, std::chrono::microseconds(0)));
        if (!input) return std::unexpected(input.error().message);
        if (*input) {
            if (const auto* paste = std::get_if<ui::Paste>(&**input)) {
                handle_paste(app, *paste);
                return false;
            }
            const KeyEvent key = from_terminal(std::get<ui::KeyEvent>(**input));
            if (is_suspend_key(key)) {
                if (auto s = term.suspend(); !s) return std::unexpected(s.error().message);
                return false;
            }
            return handle_key(app, key);
        }
        const auto now = clock::now();
        if (now < until) {  // woken early: new events (or a resize)
            pacer.woken(now, drawn_at);
            until = std::min(deadline, drawn_at + pacer.gap(now, pass_cost));
        }
        if (now >= until) return false;
    }
}

}  // namespace

std::expected<void, std::string> run(App& app) {
    auto started = ui::Terminal::start();
    if (!started) return std::unexpected(started.error().message);
    std::unique_ptr<ui::Terminal> term = std::move(*started);
    const ui::Waker waker = term->waker();
    auto wake = [waker] { waker.wake(); };
    FramePacer pacer;

    for (;;) {
        const auto pass_started = thread_cpu_time();
        tick(app);
        // New quotes and orders reach the screen at the next frame, not at the next poll.
        // Each pass takes every queued event: one wake-up per emptying is enough.
        if (app.events) app.events->set_notify(wake, true);
        if (app.connect_result) app.connect_result->set_notify(wake);
        app.commands.set_notify(wake);

        if (auto d = term->draw([&](ui::Buffer& buf) { draw(buf, app); }); !d) {
            return std::unexpected(d.error().message);
        }
        if (app.on_frame) app.on_frame(app);
        auto quit_requested = wait_and_dispatch(app, *term, pacer, thread_cpu_time() - pass_started);
        if (!quit_requested) return std::unexpected(quit_requested.error());
        if (*quit_requested) {
            const std::optional<std::string> parting = quit(app);
            auto restored = term->restore();
            // Only now would the trader see it: on the screen it would go with the screen.
            if (parting) eprintln("{}", *parting);
            if (!restored) return std::unexpected(restored.error().message);
            return {};
        }
    }
}

}  // namespace kestrel
