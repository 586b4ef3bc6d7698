/*
 * Takes each key press to the screen that is open and carries out its commands: moving the
 * selection, connecting, refreshing, cancelling, entering orders and switching accounts.
 * handle_key deals with quit and suspend first, then a pending order question, and only then
 * dispatches on app.mode; its result is true when the program should quit. Broker calls are
 * wrapped in commands that capture what they need and return a CommandOutcome, whose apply step
 * makes the changes to the App. The order form is shared by the key handler, submit_order and the
 * quote prefill, with price_touched deciding whether a quote may still fill the price.
 */
#include "input/keys.h"

#include "session/commands.h"
#include "debug_log.h"
#include "desk/desk.h"
#include "desk/instrument_rules.h"
#include "desk/send.h"
#include "views/dialogs.h"
#include "input/hotkeys.h"
#include "session/loop.h"
#include "views/market_panel.h"
#include "orders/modify.h"
#include "session/reconnect.h"
#include "orders/precautions.h"
#include "views/settings.h"
#include "input/text_edit.h"
#include "input/watchlist_keys.h"
#include "widgets/unicode.h"
#include "session/worker.h"

#include <date/tz.h>

#include <charconv>
#include <chrono>
#include <cwctype>

namespace kestrel {

namespace {

std::size_t focused_rows(const App& app) {
    switch (app.focus) {
        case Focus::Positions: return app.state.positions.size();
        // The row count comes from orders_seen rather than from the orders in app.state, so
        // update_orders_seen has to follow a change of the orders for the selection to range over
        // the right rows.
        case Focus::Orders: return app.orders_seen.size();
        case Focus::Watchlist: return app.config.watchlist.symbols.size();
    }
    return 0;
}

ui::TableState& focused_table(App& app) {
    switch (app.focus) {
        case Focus::Positions: return app.positions_table;
        case Focus::Orders: return app.orders_table;
        case Focus::Watchlist: return app.watchlist_table;
    }
    return app.positions_table;
}

void move_selection(App& app, bool up) {
    const std::size_t rows = focused_rows(app);
    // This also guards the arithmetic below: with no rows, rows - 1 would wrap around and the
    // remainder would divide by zero.
    if (rows == 0) return;
    ui::TableState& t = focused_table(app);
    if (up) {
        // The selection wraps at both ends: with 3 rows, up from row 0 gives 2 and down from row 2
        // gives 0. No selection counts as row 0 in both directions.
        t.selected = (!t.selected || *t.selected == 0) ? rows - 1 : *t.selected - 1;
    } else {
        t.selected = (t.selected.value_or(0) + 1) % rows;
    }
}

void switch_focus(App& app) {
    // An empty watchlist has nothing to select: Tab passes over it.
    const bool watching = !app.config.watchlist.symbols.empty();
    app.focus = app.focus == Focus::Positions            ? Focus::Orders
                : app.focus == Focus::Orders && watching ? Focus::Watchlist
                                                         : Focus::Positions;
    // A table that already has a selection keeps it; one that gains the focus without any starts
    // at its first row.
    if (focused_rows(app) > 0 && !focused_table(app).selected) focused_table(app).selected = 0;
}

void open_account_switcher(App& app) {
    if (!app.broker) return app.set_status("Not connected");
    if (app.state.accounts.empty()) return app.set_status("No accounts available");
    if (app.state.current_account) {
        // The cursor starts on the current account, or on the first one if the current account is
        // not in the list. With no current account it stays where it was.
        app.account_cursor = 0;
        for (std::size_t i = 0; i < app.state.accounts.size(); ++i) {
            if (app.state.accounts[i].id == app.state.current_account->id) {
                app.account_cursor = i;
                break;
            }
        }
    }
    app.mode = Mode::AccountSwitch;
}

void connect(App& app) {
    // A pending reconnect is checked first, so that c hurries it along instead of starting a
    // second connection beside it.
    if (app.reconnect) return reconnect_now(app);
    if (app.broker || app.connecting) return app.set_status("Already connected — press d to disconnect");
    // Set before the worker starts, so that another c during the attempt is turned away by the
    // test above.
    app.connecting = true;
    app.set_status(fmt::format("Connecting to {}…", app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade"));
    app.connect_result.emplace(start_connection_worker(app.config));
}

std::string current_account_id(const App& app) { return app.state.current_account_id().value_or(""); }

// What a refresh fetched: the positions stay applied when the orders fail.
struct Fetched {
    std::string account;
    std::optional<std::vector<Position>> positions;
    std::optional<std::vector<Order>> orders;

    void apply(App& app) {
        // The lists are applied under the account noted when the refresh was asked for, not the
        // one current when the answer arrives.
        if (positions) app.state.apply(broker_event::Positions{account, std::move(*positions)});
        // Failed orders leave the order table as it was, while the positions above have already
        // been updated.
        if (!orders) return;
        // The journal has to read the orders before the next line moves them out, and
        // update_orders_seen has to run after the state holds the new list.
        journal_orders(app, account, *orders);
        app.state.apply(broker_event::Orders{account, std::move(*orders)});
        update_orders_seen(app);
    }
};

// Talks to the broker only and collects the answers in a Fetched; the App is changed later, when
// out.apply runs. Orders are asked for only after the positions arrived, and the order history
// only after both. A failed history request is logged but does not spoil the "Refreshed" status.
CommandOutcome fetch(const BrokerHandle& broker, std::string account) {
    CommandOutcome out;
    Fetched fetched{std::move(account), {}, {}};
    if (!broker->serves_lists()) {
        // Its lists come over the stream; the empty answers would blank both tables.
        const auto [from, to] = history_window();
        if (auto r = broker->request_order_history(from, to); !r) {
            out.log.push_back(fmt::format("request_order_history failed: {}\n", r.error()));
        }
        out.status = "Refreshed";
        return out;
    }
    auto positions = broker->get_positions();
    if (positions) {
        fetched.positions = std::move(*positions);
        auto orders = broker->get_orders();
        if (orders) {
            fetched.orders = std::move(*orders);
            const auto [from, to] = history_window();
            if (auto r = broker->request_order_history(from, to); !r) {
                out.log.push_back(fmt::format("request_order_history failed: {}\n", r.error()));
            }
            out.status = "Refreshed";
        } else {
            out.status = error_status("Refresh error: ", orders.error());
            out.log.push_back(fmt::format("Refresh error: {}\n", orders.error()));
        }
    } else {
        out.status = error_status("Refresh error: ", positions.error());
        out.log.push_back(fmt::format("Refresh error: {}\n", positions.error()));
    }
    // Set on failure too: without positions it changes nothing, and with positions but no orders
    // it updates the positions alone. The lambda is mutable because apply moves the lists out of
    // it.
    out.apply = [fetched = std::move(fetched)](App& app) mutable { fetched.apply(app); };
    return out;
}

void refresh(App& app) {
    if (!app.broker) return app.set_status("Not connected");
    run_command(app, "Refreshing…",
                [broker = app.broker, account = current_account_id(app)] { return fetch(broker, account); });
}

// Cancels the selected order or closes the selected position, depending on the focus. The tests
// run from the cheapest refusal on, and nothing is sent while the market panel hides the rows the
// key would act on.
void cancel_or_close(App& app) {
    if (app.focus == Focus::Watchlist) return app.set_status("Delete removes the selected symbol from the watchlist");
    if (!app.broker) return app.set_status("Not connected");
    if (panel_hides_tables(app)) return app.set_status(std::string(kPanelHidesRows));
    if (app.focus == Focus::Orders) {
        const auto selected = selected_working_order(app);
        if (!selected) return;
        // The cancel ticket is built now, from the state on screen at the key press, and captured
        // by the command, so a later change of selection cannot redirect it to another order.
        run_order_command(app, fmt::format("Cancelling {}…", selected->key),
                    [broker = app.broker, ticket = cancel_ticket(app.state, selected->key, TicketOrigin::Cancel),
                     key = selected->key] {
                        // A broker that waits for the outcome says it; otherwise the
                        // outcome arrives with the order's next update.
                        CommandOutcome out = reported(send_ticket(*broker, ticket),
                                                      [&](const std::string& said) {
                                                          // Only a broker that confirms cancels has its own
                                                          // answer shown as the result; for the others the
                                                          // status goes no further than saying that the cancel
                                                          // is in progress.
                                                          return broker->confirms_cancels()
                                                                     ? said
                                                                     : fmt::format("Cancelling {}", key);
                                                      },
                                                      "Cancel error: ");
                        // Ties the outcome to the order's key, on success and on failure alike.
                        out.about_order = key;
                        return out;
                    });
        return;
    }
    Selected<Position> selected = selected_position(app);
    // A selected position that has vanished stops the command here, before the first-row fallback
    // could close a different position in its place.
    if (selected.gone) return app.set_status(fmt::format("Position {} is gone — nothing sent", *selected.gone));
    // With nothing selected, the first row.
    if (!selected.row && !app.positions_table.selected && !app.state.positions.empty()) {
        selected.row = &app.state.positions.front();
    }
    if (!selected.row) return app.set_status("No position selected — use ↑↓ to select");
    const Position& p = *selected.row;
    std::string symbol = position_symbol(p);
    if (symbol.empty()) return app.set_status("No symbol for position");
    // p still refers into app.state.positions here, so nothing between the selection above and
    // this call may change that list.
    close_whole_position(app, p, symbol);
}

// Rule G: the quote's ask for a buy, bid for a sell, else its last price.
void prefill_price(App& app) {
    OrderEntryForm& f = app.order_entry;
    // Without a usable quote the field is left alone. A filled price does not set price_touched,
    // so it still counts as the quote's and symbol_changed may clear it.
    if (auto price = quote_price(app.state, f.symbol, f.side, std::nullopt)) {
        const double tick = price_tick(app.state, f.symbol, *price);
        f.price = price_text(round_to_tick(*price, tick), tick);
    }
}

// Full Unicode upper-casing of the symbol text.
std::string to_upper_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        // The text is walked by decoded characters, not bytes, because a character may take
        // several bytes and its upper-case form may have a different length. towupper maps one
        // character to one, according to the current C locale.
        const ui::Utf8Char c = ui::decode_utf8(s, pos);
        append_char(out, static_cast<char32_t>(std::towupper(static_cast<std::wint_t>(c.code_point))));
        pos += c.size;
    }
    return out;
}

}  // namespace

// Gives the form's content in the shape that is checked and sent. submit_order also compares it
// with the last one sent, so texts that differ only in the case of the symbol or the blanks around
// it count as the same order. The values are positional and must stay in the order of EntryText's
// fields.
EntryText entry_text_of(const OrderEntryForm& f) {
    // What the order does not use is not sent, whatever the field holds.
    return EntryText{to_upper_utf8(trim(f.symbol)),
                     f.quantity,
                     f.price,
                     f.stop,
                     f.side == OrderSide::Buy ? "BUY" : "SELL",
                     order_kind_word(f.order_type),
                     f.time_in_force == TimeInForce::Day ? "DAY" : "GTC",
                     f.has_exits() ? f.target : "",
                     f.has_exits() ? f.stop_loss : "",
                     f.has_trail() ? f.trail : ""};
}

namespace {

// Checks the form, turns it into a ticket and sends it, or hands it to send_modify when an
// existing order is being changed. Each refusal is written to the form's own message, so the
// dialog stays open with the text as typed.
void submit_order(App& app) {
    OrderEntryForm& f = app.order_entry;
    // A second Enter while the order is under way must not send it again.
    if (f.sending) return;
    if (!app.broker) {
        f.message = "Not connected";
        return;
    }
    EntryText entry = entry_text_of(f);
    // Nor one after it went, with nothing changed.
    if (f.sent == entry) {
        f.message = "Already sent — change a field to send another";
        return;
    }
    // A modification keeps the order's symbol as it stands in the orders table.
    if (f.modifying) entry.symbol = f.symbol;
    // entry_ticket judges the values; what it refuses comes back as the text to show, and neither
    // the sending mark nor the sent copy is touched.
    Decision decision = entry_ticket(app.state, entry, f.modifying);
    if (!decision) {
        f.message = std::move(decision.error());
        return;
    }
    if (f.modifying) return send_modify(app, *decision);
    OrderTicket ticket = std::move(*decision);
    // A partial close leaves the position's stops protecting what remains.
    plan_stop_changes(desk_book(app), ticket);
    std::string in_flight = sending_text(ticket.side, ticket.quantity, ticket.symbol);
    f.message = in_flight;
    send_order(
        app, ticket, std::move(in_flight),
        [broker = app.broker, ticket] {
            CommandOutcome out = reported(send_ticket(*broker, ticket),
                                          [](const std::string& sent) { return fmt::format("Sent: {}", sent); }, "Error: ");
            if (!out.failed) shrink_stops(*broker, ticket, out);
            // The same text goes to the form as well as to the status line, as the trader is
            // looking at the dialog.
            out.entry_message = out.status;
            return out;
        },
        [entry = std::move(entry)](App& a, std::uint64_t id) {
            // These are set once the order is under way and not on Enter, so an order that was
            // held back can be submitted again. sending blocks a second Enter meanwhile, and sent
            // keeps blocking an unchanged form afterwards.
            a.order_entry.sending = id;
            a.order_entry.sent = entry;
            a.order_entry.message = a.status;
        });
}

// A price the quote filled was the old symbol's: it goes, to be filled from
// the new one's. A price the trader typed stays as typed.
void symbol_changed(OrderEntryForm& f) {
    if (!f.price_touched) f.price.clear();
}

// An exit's offset starts with its sign; a trail may end in a percent.
bool typed_sign(const OrderEntryForm& f, char32_t ch) {
    // A sign is accepted only as the first character, so "+" goes into an empty Target but not
    // after "1". A percent needs something before it and is taken once: "2" becomes "2%", and a
    // second "%" is refused.
    if (ch == U'+' || ch == U'-') {
        if (f.field == EntryField::Target) return f.target.empty();
        if (f.field == EntryField::StopLoss) return f.stop_loss.empty();
        return false;
    }
    return ch == U'%' && f.field == EntryField::Trail && !f.trail.empty() && f.trail.back() != '%';
}

// These fields hold a choice and no text, so entry_text returns null for them. The two functions
// must agree, because the character handler dereferences that pointer for fields not listed here.
bool is_toggle(EntryField f) { return f == EntryField::Side || f == EntryField::Type || f == EntryField::Tif; }

// Side and Tif have two values; Type cycles through four, backwards on Left.
void toggle(OrderEntryForm& f, bool backwards = false) {
    switch (f.field) {
        case EntryField::Side: f.side = f.side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; break;
        case EntryField::Type: {
            // TRAIL only where the broker trails stops itself.
            const int n = static_cast<int>(f.offers_trailing ? OrderKind::Trail : OrderKind::StopLimit) + 1;
            // Going back adds n - 1 instead of subtracting 1, which keeps the sum from turning
            // negative: with n = 4, back from 0 is (0 + 3) % 4 = 3. It relies on Trail being the
            // last kind, directly after StopLimit.
            f.order_type = static_cast<OrderKind>((static_cast<int>(f.order_type) + (backwards ? n - 1 : 1)) % n);
            break;
        }
        case EntryField::Tif:
            f.time_in_force = f.time_in_force == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day;
            break;
        default: break;
    }
}

// A modification keeps the order's symbol and side: the focus passes them by.
bool fixed_in_modify(const OrderEntryForm& f) {
    return f.modifying && (f.field == EntryField::Symbol || f.field == EntryField::Side);
}

std::string* entry_text(OrderEntryForm& f) {
    switch (f.field) {
        case EntryField::Symbol: return &f.symbol;
        case EntryField::Quantity: return &f.quantity;
        case EntryField::Price: return &f.price;
        case EntryField::Stop: return &f.stop;
        case EntryField::Trail: return &f.trail;
        case EntryField::Target: return &f.target;
        case EntryField::StopLoss: return &f.stop_loss;
        default: return nullptr;
    }
}

}  // namespace

// Returns the start and end of the order history to ask for, in milliseconds since the epoch: from
// midnight in New York to now. At 15:30 New York time on a day without a clock change, the window
// reaches back 15.5 hours. Taking the time as a parameter keeps the result independent of the
// clock.
std::pair<std::int64_t, std::int64_t> history_window_at(std::int64_t now_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> now{milliseconds{now_ms}};
    // The fallback start, 64,800,000 ms before now, stands unless the zone lookup below replaces
    // it.
    std::int64_t from = now_ms - 18 * 3600 * 1000;
    try {
        const date::time_zone* zone = date::locate_zone("America/New_York");
        const auto local_day = date::floor<date::days>(zone->to_local(now));
        const date::local_info info = zone->get_info(date::local_seconds{local_day.time_since_epoch()});
        // to_sys throws for a local time that occurs twice or not at all, so midnight is converted
        // only when it names a single instant.
        if (info.result == date::local_info::unique) {
            from = duration_cast<milliseconds>(zone->to_sys(date::local_seconds{local_day.time_since_epoch()})
                                                   .time_since_epoch())
                       .count();
        }
    } catch (const std::exception&) {
        // No time-zone data: keep the 18-hour fallback.
    }
    return {from, now_ms};
}

std::pair<std::int64_t, std::int64_t> history_window() {
    using namespace std::chrono;
    return history_window_at(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Opens the entry dialog for a new order, with the symbol taken from the selection or else from
// the active symbol. Without either, the form opens with an empty symbol.
void open_order_entry(App& app, OrderSide side) {
    if (!app.broker) return app.set_status("Not connected — press c to connect");
    std::optional<std::string> candidate = selected_symbol(app);
    // A symbol chosen in the search stays until the selection moves.
    if (candidate == app.followed_selection && app.active_symbol) candidate = app.active_symbol;
    const std::string symbol = (candidate && !candidate->empty()) ? *candidate : app.active_symbol.value_or("");
    // Replaces the whole form, so what the broker offers has to be set after it; nothing typed for
    // an earlier order carries over.
    app.order_entry = OrderEntryForm::reset(side);
    app.order_entry.offers_brackets = app.broker->places_brackets();
    app.order_entry.offers_trailing = app.broker->trails_stops();
    if (!symbol.empty()) {
        app.order_entry.symbol = symbol;
        app.order_entry.field = EntryField::Quantity;
        // Needs the side and symbol already in the form, since they choose which quote and which
        // side of it to use.
        prefill_price(app);
        // If no quote is stored yet, this asks for one, and fill_untouched_price can fill the
        // price once it is in.
        subscribe_quotes_later(app, symbol);
    }
    app.mode = Mode::OrderEntry;
}

// Runs the command of a key on the main screen; the result is true only for q. A case that returns
// has used the key up, while one that breaks passes it on to the hotkeys at the end.
bool handle_normal_key(App& app, const KeyEvent& key) {
    switch (key.code) {
        case KeyCode::Up: move_selection(app, true); return false;
        case KeyCode::Down: move_selection(app, false); return false;
        case KeyCode::Tab: switch_focus(app); return false;
        case KeyCode::Esc: open_settings(app); return false;
        case KeyCode::Enter:
        case KeyCode::Delete:
            // Enter and Delete belong to the watchlist only while it has the focus; otherwise
            // Enter can fire a hotkey bound to it.
            if (app.focus != Focus::Watchlist) break;
            if (key.code == KeyCode::Enter) {
                activate_watched(app);
            } else {
                remove_watched(app);
            }
            return false;
        case KeyCode::Char:
            // With Ctrl or Alt held, a letter is no command and goes on to the hotkeys, so "Alt+b"
            // can be bound although b opens a buy order.
            if (key.modifiers.ctrl || key.modifiers.alt) break;
            // Keep these characters in step with kNormalModeChars in hotkeys.cpp: one listed there
            // but missing here would be neither a command nor a hotkey.
            switch (key.ch) {
                case U'w': watch_active_symbol(app); return false;
                case U'k': move_selection(app, true); return false;
                case U'j': move_selection(app, false); return false;
                case U'a': open_account_switcher(app); return false;
                case U'b': open_order_entry(app, OrderSide::Buy); return false;
                case U's': open_order_entry(app, OrderSide::Sell); return false;
                case U'c': connect(app); return false;
                case U'd':
                    // Also covers a connection attempt in progress and a pending reconnect, so d
                    // can call those off before any broker exists.
                    if (app.broker || app.connecting || app.reconnect) {
                        disconnect(app);
                    } else {
                        app.set_status("Not connected");
                    }
                    return false;
                case U'r': refresh(app); return false;
                case U'x': cancel_or_close(app); return false;
                case U'e':
                    if (panel_hides_tables(app)) {
                        app.set_status(std::string(kPanelHidesRows));
                    } else {
                        open_modify(app);
                    }
                    return false;
                case U'm': toggle_market_panel(app); return false;
                case U'[': step_chart_period(app, -1); return false;
                case U']': step_chart_period(app, +1); return false;
                case U'/': open_symbol_search(app); return false;
                case U'L': open_short_locate(app); return false;
                case U'?': app.mode = Mode::Help; return false;
                case U'q': return true;
                default: break;
            }
            break;
        default: break;
    }
    (void)handle_hotkey(app, key);
    return false;
}

// Edits the order form one key at a time. Esc and Enter return at once; the other keys end at
// fill_untouched_price, so an edit that leaves the price open, such as a new symbol or order type,
// can have it filled straight away.
void handle_order_entry_key(App& app, const KeyEvent& key) {
    OrderEntryForm& f = app.order_entry;
    switch (key.code) {
        case KeyCode::Esc: app.mode = Mode::Normal; return;
        case KeyCode::Enter: submit_order(app); return;
        case KeyCode::Char:
            if (is_toggle(f.field)) {
                if (key.ch == U' ' && !fixed_in_modify(f)) toggle(f);
            } else if (f.field == EntryField::Symbol) {
                if (f.modifying) break;
                // Upper-cases ASCII letters as they are typed: for b, 98 - 97 + 65 = 66, which is
                // B. Other letters are left to entry_text_of.
                append_char(f.symbol, (key.ch >= U'a' && key.ch <= U'z') ? key.ch - U'a' + U'A' : key.ch);
                symbol_changed(f);
            } else if ((key.ch >= U'0' && key.ch <= U'9') || key.ch == U'.' || typed_sign(f, key.ch)) {
                // entry_text cannot be null here: the fields without text were dealt with by the
                // is_toggle branch above.
                append_char(*entry_text(f), key.ch);
                if (f.field == EntryField::Price) f.price_touched = true;
            }
            break;
        case KeyCode::Backspace: {
            // A modification keeps its symbol, so the pointer is null there, as it is on the
            // toggle fields, and Backspace does nothing.
            std::string* text = f.modifying && f.field == EntryField::Symbol ? nullptr : entry_text(f);
            // Backspace on an empty price deletes nothing, so the price stays
            // the quote's to fill.
            const bool deleted = text && !text->empty();
            if (text) pop_char(*text);
            if (f.field == EntryField::Symbol && deleted) symbol_changed(f);
            if (f.field == EntryField::Price && deleted) f.price_touched = true;
            break;
        }
        case KeyCode::Left:
        case KeyCode::Right:
            if (is_toggle(f.field) && !fixed_in_modify(f)) toggle(f, key.code == KeyCode::Left);
            break;
        case KeyCode::Tab: {
            // Leaving the symbol field is taken as the symbol being complete, so quotes are asked
            // for then and not for each letter typed.
            if (f.field == EntryField::Symbol && !f.symbol.empty() && app.broker) {
                subscribe_quotes_later(app, f.symbol);
            }
            const int n = static_cast<int>(EntryField::StopLoss) + 1;
            // Shift+Tab goes back by adding n - 1, which the remainder turns into one step
            // backwards; the first field wraps to the last. This counts on StopLoss being the last
            // EntryField.
            const int step = key.modifiers.shift ? n - 1 : 1;
            // A field the order does not use is passed over.
            do {
                f.field = static_cast<EntryField>((static_cast<int>(f.field) + step) % n);
            } while (!f.uses(f.field) || fixed_in_modify(f));
            break;
        }
        default: break;
    }
    fill_untouched_price(app);
}

void fill_untouched_price(App& app) {
    // What the trader typed is what is sent: the quote only fills a limit
    // price they have not touched, once the symbol's quote is in.
    const OrderEntryForm& f = app.order_entry;
    // An empty price is not enough: if the trader deleted it, price_touched is set and it stays
    // empty. The order type must also have a limit, so a price is not filled in where none is
    // used.
    if (f.price.empty() && !f.price_touched && !f.symbol.empty() && f.has_limit()) prefill_price(app);
}

// Moves through the account list and switches on Enter. The dialog closes as soon as the switch is
// asked for, without waiting for the broker's answer; a blocked account leaves it open so another
// can be chosen.
void handle_account_switch_key(App& app, const KeyEvent& key) {
    const std::size_t n = app.state.accounts.size();
    const bool up = key.code == KeyCode::Up || key.is_char(U'k');
    const bool down = key.code == KeyCode::Down || key.is_char(U'j');
    if (up) {
        // The test for an empty list keeps n - 1 from wrapping around and, below, the remainder
        // from dividing by zero.
        if (n > 0) app.account_cursor = app.account_cursor == 0 ? n - 1 : app.account_cursor - 1;
    } else if (down) {
        if (n > 0) app.account_cursor = (app.account_cursor + 1) % n;
    } else if (key.code == KeyCode::Esc || key.is_char(U'q')) {
        app.mode = Mode::Normal;
    } else if (key.code == KeyCode::Enter) {
        // The list may have become shorter since the cursor was placed, so the cursor is checked
        // before it is used as an index.
        if (!app.broker || app.account_cursor >= n) return;
        const Account account = app.state.accounts[app.account_cursor];
        // Only an account plainly marked as paper passes without allow_live; any other value of
        // paper_money is treated as live.
        if (!app.config.account.allow_live && account.paper_money != true) {
            return app.set_status(
                fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id));
        }
        // Whatever was asked of the old account no longer changes anything.
        ++app.session;
        run_command(app, fmt::format("Switching to {}…", account.id), [broker = app.broker, id = account.id] {
            CommandOutcome out;
            auto r = broker->switch_account(id);
            if (!r) {
                out.status = error_status("Switch error: ", r.error());
                out.log.push_back(fmt::format("Switch error: {}\n", r.error()));
                // A refused switch returns before apply is set, so switching_to stays as it was,
                // and no history is requested.
                return out;
            }
            out.status = fmt::format("Switching to {}", id);
            out.apply = [id](App& a) { a.switching_to = id; };
            const auto [from, to] = history_window();
            // Asked for after the switch was accepted, so that the request follows it to the
            // broker. A failure here is only logged, as the switch itself went through.
            if (auto h = broker->request_order_history(from, to); !h) {
                out.log.push_back(fmt::format("request_order_history after switch failed: {}\n", h.error()));
            }
            return out;
        });
        app.mode = Mode::Normal;
    }
}

// The entry point for key presses; true means quit. The order of the tests matters: Ctrl+C and
// Ctrl+Z work whatever is open, and a pending order question gets its keys before the screen
// beneath it can act on them.
bool handle_key(App& app, const KeyEvent& key) {
    if (is_quit_key(key)) return true;
    // The loop suspends; no screen takes it for z.
    if (is_suspend_key(key)) return false;
    // A Ctrl+letter is no text: a dialog's field never takes it as typed.
    if (app.mode != Mode::Normal && key.code == KeyCode::Char && key.modifiers.ctrl) return false;
    if (answer_order_question(app, key)) return false;
    switch (app.mode) {
        case Mode::Normal: return handle_normal_key(app, key);
        case Mode::OrderEntry: handle_order_entry_key(app, key); return false;
        case Mode::AccountSwitch: handle_account_switch_key(app, key); return false;
        case Mode::Settings: handle_settings_key(app, key); return false;
        case Mode::SymbolSearch: handle_symbol_search_key(app, key, std::chrono::steady_clock::now()); return false;
        case Mode::ShortLocate: handle_short_locate_key(app, key); return false;
        case Mode::Help: handle_help_key(app); return false;
    }
    return false;
}

}  // namespace kestrel
