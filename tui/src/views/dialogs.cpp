/*
 * Runs the symbol search, short locate and help dialogs: opening them, handling their keys and
 * drawing them. Each open function checks its preconditions, resets the form kept in App and
 * switches the mode; the key handlers then edit that form and the draw functions only read it.
 * Broker calls go through run_command with copies of what they need, and their results come back
 * as an apply step that first checks whether the form still matches the request. A symbol search
 * waits for a pause in typing, so start_due_search has to be called regularly with the current
 * time.
 */
#include "views/dialogs.h"

#include "session/commands.h"
#include "debug_log.h"
#include "input/hotkey_spec.h"
#include "input/hotkeys.h"
#include "session/loop.h"
#include "views/screen.h"
#include "input/text_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kestrel {

using ui::Color;
using ui::Line;
using ui::Rect;
using ui::Span;
using ui::Style;
using ui::fg;

namespace {

constexpr Style kSelected = fg(Color::Black).with_bg(Color::Cyan).bold();
constexpr Style kHint = fg(Color::Gray);

// Up/Down over `count` rows, wrapping.
void step(std::size_t& selected, std::size_t count, const KeyEvent& key) {
    // With no rows there is nothing to select, and count - 1 below would wrap around.
    if (count == 0) return;
    // The list may have shrunk since the last key, so a selection past the end is pulled back
    // first. With 3 rows and selected at 7, Up gives 2 and Down gives 0.
    if (key.code == KeyCode::Up) selected = selected == 0 ? count - 1 : std::min(selected, count) - 1;
    if (key.code == KeyCode::Down) selected = selected + 1 >= count ? 0 : selected + 1;
}

// The name wins over the id; with neither the result is empty, which the Enter key in the search
// dialog ignores.
std::string suggestion_symbol(const DxTradeSuggest& s) { return s.name.value_or(s.id.value_or("")); }

// A dialog's last line: its message when there is one, else its key hints.
Line message_or(std::string_view message, std::string_view hints) {
    // A message hides the key hints for as long as it is set.
    if (message.empty()) return Line{Span(std::string(hints), kHint)};
    return Line{Span(fmt::format(" {}", message), fg(Color::White).bold())};
}

ui::Paragraph one_line_paragraph(Line line) { return ui::Paragraph{.lines = {std::move(line)}}; }

// Needs an inner height of at least 1; the draw functions return earlier when there are fewer than
// 4 lines.
Rect bottom_line(Rect inner) { return Rect{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1}; }

std::uint16_t dialog_width(Rect area, std::uint16_t wanted) {
    // Leaves four columns of the area free: an 80-column area cuts a wanted 90 down to 76. Below 4
    // columns the unsigned subtraction would wrap, hence the zero.
    return area.width < 4 ? 0 : std::min<std::uint16_t>(area.width - 4, wanted);
}

// A list dialog's body: a table under its input line and, on the last
// line, its message or key hints.
struct ListBody {
    // Headers, widths and the cells of each row are matched by position, so a new column has to be
    // added to all three.
    std::vector<const char*> headers;
    std::vector<ui::Constraint> widths;
    std::vector<ui::Row> rows;
    std::size_t selected = 0;
};

void draw_list_body(ui::Buffer& buf, Rect inner, ListBody body, std::string_view message, std::string_view hints) {
    ui::Row header{.style = fg(Color::Yellow).bold()};
    for (const char* h : body.headers) header.cells.emplace_back(h);
    // An empty table gets no selection, since index 0 would name a row that does not exist.
    ui::TableState selection{.selected = body.rows.empty() ? std::nullopt : std::optional(body.selected)};
    ui::Table{.rows = std::move(body.rows),
              .header = std::move(header),
              .widths = std::move(body.widths),
              .highlight_style = kSelected}
        .render(Rect{inner.x, static_cast<std::uint16_t>(inner.y + 2), inner.width,
                     static_cast<std::uint16_t>(inner.height - 3)},
                buf, selection);
    one_line_paragraph(message_or(message, hints)).render(bottom_line(inner), buf);
}

}  // namespace

// ---- symbol search -------------------------------------------------------------

void open_symbol_search(App& app) {
    if (!app.broker) return app.set_status("Not connected — press c to connect");
    // A fresh form drops the previous query and results, and with them any search still waiting
    // for its delay.
    app.search = SymbolSearchForm{};
    app.mode = Mode::SymbolSearch;
}

// Only a change to the query gets past the switch; the other keys return from their case. What
// follows therefore serves typing and deleting alike.
void handle_symbol_search_key(App& app, const KeyEvent& key, std::chrono::steady_clock::time_point now) {
    SymbolSearchForm& f = app.search;
    switch (key.code) {
        case KeyCode::Esc: app.mode = Mode::Normal; return;
        case KeyCode::Up:
        case KeyCode::Down: step(f.selected, f.suggestions.size(), key); return;
        case KeyCode::Enter: {
            // Covers an empty list as well as a selection past its end; the dialog then stays
            // open.
            if (f.selected >= f.suggestions.size()) return;
            std::string symbol = suggestion_symbol(f.suggestions[f.selected]);
            if (symbol.empty()) return;
            app.mode = Mode::Normal;
            // The status text has to be built before the symbol is moved into set_active_symbol.
            app.set_status(fmt::format("{} is active", symbol));
            set_active_symbol(app, std::move(symbol));
            return;
        }
        case KeyCode::Char: append_char(f.query, key.ch); break;
        case KeyCode::Backspace: pop_char(f.query); break;
        default: return;
    }
    f.message.clear();
    // A query of nothing but blanks cancels the waiting search and empties the list, so no request
    // is sent for it.
    if (trim(f.query).empty()) {
        f.search_at.reset();
        f.suggestions.clear();
        f.selected = 0;
        return;
    }
    // Each edit moves the deadline, so a fast typist causes one search after the last key, not one
    // per key. The old suggestions stay listed until the new answer arrives.
    f.search_at = now + kSearchDelay;
}

// Starts the search once its delay has passed. The deadline is only compared here, so the search
// begins at the first call at or after it.
void start_due_search(App& app, std::chrono::steady_clock::time_point now) {
    SymbolSearchForm& f = app.search;
    // The mode test holds back a search whose dialog was closed during the delay.
    if (app.mode != Mode::SymbolSearch || !f.search_at || now < *f.search_at) return;
    // Cleared before the command starts, so the next call does not send the same query again.
    f.search_at.reset();
    if (!app.broker) {
        f.message = "Not connected";
        return;
    }
    f.message = "Searching…";
    // The task works on its own copies of the broker handle and the query, because the form may
    // change or be reset while the request runs. It leaves the form alone until apply is called
    // with the App.
    run_command(app, "", [broker = app.broker, query = f.query] {
        CommandOutcome out;
        auto found = broker->search_symbol(trim(query));
        out.log.push_back(fmt::format("search '{}': {}\n", query,
                                      found ? fmt::format("{} found", found->size()) : fmt::format("{}", found.error())));
        out.apply = [query, found = std::move(found)](App& app) mutable {
            SymbolSearchForm& f = app.search;
            // An answer to a query since changed.
            if (f.query != query) return;
            // The list is about to be replaced, and the old index would point at an unrelated
            // symbol.
            f.selected = 0;
            if (!found) {
                f.suggestions.clear();
                f.message = fmt::format("Search error: {}", found.error());
                return;
            }
            f.suggestions = std::move(*found);
            // An empty message here also removes the "Searching…" text and lets the key hints show
            // again.
            f.message = f.suggestions.empty() ? fmt::format("Nothing found for {}", trim(query)) : "";
        };
        return out;
    });
}

void draw_symbol_search(ui::Buffer& buf, const App& app, Rect area) {
    const SymbolSearchForm& f = app.search;
    const Rect inner = dialog_frame(buf, ui::centered_rect(dialog_width(area, 90), 16, area), " Symbol Search ");
    // Too low for the input line, the table and the message; only the frame is drawn. This also
    // keeps the height - 3 in draw_list_body from wrapping around.
    if (inner.height < 4) return;
    one_line_paragraph(Line{Span(" Search  ", kHint), Span(fmt::format("{}▌", f.query), fg(Color::White).bold())})
        .render(Rect{inner.x, inner.y, inner.width, 1}, buf);

    std::vector<ui::Row> rows;
    for (const DxTradeSuggest& s : f.suggestions) {
        // Absent fields become empty cells, so the later columns keep their places.
        rows.push_back(ui::Row{.cells = {Line(suggestion_symbol(s)), Line(s.type.value_or("")),
                                         Line(s.exchange.value_or("")), Line(s.description.value_or(""))}});
    }
    draw_list_body(buf, inner,
                   {{"Symbol", "Type", "Exchange", "Description"},
                    {ui::Length(10), ui::Length(8), ui::Length(10), ui::Min(10)},
                    std::move(rows),
                    f.selected},
                   f.message, " type to search  ↑↓:select  Enter:make active  Esc:close");
}

// ---- short locates -------------------------------------------------------------

std::vector<const ShortLocateRequest*> locates_for(const TradingState& state, std::string_view symbol) {
    // The pointers lead into the state's own list and hold only until that list changes, so call
    // this again for each key or frame instead of keeping the result. The order is that of the
    // state, which lets the form's selected index mean the same row when drawing and when
    // answering.
    std::vector<const ShortLocateRequest*> out;
    for (const ShortLocateRequest& r : state.short_locate_requests)
        if (r.symbol == symbol) out.push_back(&r);
    return out;
}

namespace {

// Runs one locate operation on the worker; its outcome goes to the status
// line and, while the dialog still shows that symbol, to its message.
template <typename Call>
void locate_command(App& app, std::string in_flight, std::string done, std::string error_prefix, Call call) {
    // Copied here, because the next statement moves the text away.
    app.locate.message = in_flight;
    run_command(app, std::move(in_flight),
                [broker = app.broker, symbol = app.locate.symbol, done = std::move(done),
                 error_prefix = std::move(error_prefix), call = std::move(call)] {
                    CommandOutcome out;
                    const BrokerResult<void> r = call(*broker);
                    // Success means that the broker took the call; the text comes from the caller,
                    // and the locate's own status is read from the trading state.
                    out.status = r ? done : error_status(error_prefix, r.error());
                    if (!r) out.log.push_back(fmt::format("{}{}\n", error_prefix, r.error()));
                    out.apply = [symbol, text = out.status](App& app) {
                        // Compares the symbol, not the mode: a dialog closed and opened again for
                        // the same symbol still gets the text, one for another symbol does not.
                        if (app.locate.symbol == symbol) app.locate.message = text;
                    };
                    return out;
                });
}

void issue_locate(App& app) {
    ShortLocateForm& f = app.locate;
    std::int64_t quantity = 0;
    const auto [end, ec] = std::from_chars(f.quantity.data(), f.quantity.data() + f.quantity.size(), quantity);
    // A number too large for 64 bits sets ec, so it is refused with the same message as an empty
    // field or a zero.
    if (f.quantity.empty() || ec != std::errc() || quantity <= 0) {
        f.message = "Enter a quantity";
        return;
    }
    // The task captures the symbol and the parsed number by value, so typing on in the field does
    // not alter a request already under way.
    locate_command(app, fmt::format("Requesting a locate for {} {}…", quantity, f.symbol),
                   fmt::format("Locate requested for {} {}", quantity, f.symbol), "Locate error: ",
                   [symbol = f.symbol, quantity](const Broker& b) { return b.issue_short_locate(symbol, quantity); });
}

void answer_locate(App& app, bool accept) {
    const auto locates = locates_for(app.state, app.locate.symbol);
    // The list may have shrunk since the row was selected, so the index is checked against the
    // present one.
    if (app.locate.selected >= locates.size()) {
        app.locate.message = "No locate selected";
        return;
    }
    // The id is copied, as the pointer into the state may no longer hold when the task runs.
    const std::string id = locates[app.locate.selected]->id;
    if (accept) {
        locate_command(app, fmt::format("Accepting locate {}…", id), fmt::format("Accepting locate {}", id),
                       "Accept error: ", [id](const Broker& b) { return b.accept_short_locate(id); });
    } else {
        locate_command(app, fmt::format("Declining locate {}…", id), fmt::format("Declining locate {}", id),
                       "Decline error: ", [id](const Broker& b) { return b.decline_short_locate(id); });
    }
}

// Calls `field` only when there is a quote; until then the four quote columns show dashes.
std::string quote_cell(const std::optional<ShortLocateQuote>& q, auto field) {
    return q ? field(*q) : std::string("--");
}

}  // namespace

void open_short_locate(App& app) {
    if (!app.broker) return app.set_status("Not connected — press c to connect");
    // The locate is made for the active symbol, so there has to be one before the dialog opens.
    if (!app.active_symbol || app.active_symbol->empty())
        return app.set_status("No active symbol — navigate to a position or order first");
    app.locate = ShortLocateForm{};
    // The form keeps its own copy; a later change of the active symbol does not redirect an open
    // dialog.
    app.locate.symbol = *app.active_symbol;
    app.mode = Mode::ShortLocate;
}

// The quantity field takes digits only, which leaves the letters free as commands: a accepts the
// selected locate and x declines it.
void handle_short_locate_key(App& app, const KeyEvent& key) {
    ShortLocateForm& f = app.locate;
    switch (key.code) {
        case KeyCode::Esc: app.mode = Mode::Normal; return;
        case KeyCode::Up:
        // Counts the matching requests afresh for each key, since the list comes from the trading
        // state and not from the form.
        case KeyCode::Down: step(f.selected, locates_for(app.state, f.symbol).size(), key); return;
        case KeyCode::Enter: issue_locate(app); return;
        case KeyCode::Backspace: pop_char(f.quantity); return;
        case KeyCode::Char:
            if (key.ch >= U'0' && key.ch <= U'9') {
                append_char(f.quantity, key.ch);
            } else if (key.ch == U'a' || key.ch == U'x') {
                // Only a or x gets here, so anything but a means decline.
                answer_locate(app, key.ch == U'a');
            }
            return;
        default: return;
    }
}

void draw_short_locate(ui::Buffer& buf, const App& app, Rect area) {
    const ShortLocateForm& f = app.locate;
    // The title string is a temporary that lives until this whole statement ends, so the pointer
    // from c_str() holds during the call.
    const Rect inner = dialog_frame(buf, ui::centered_rect(dialog_width(area, 96), 14, area),
                                    fmt::format(" Short Locate — {} ", f.symbol).c_str());
    if (inner.height < 4) return;
    one_line_paragraph(Line{Span(" Quantity  ", kHint), Span(fmt::format("{}▌", f.quantity), fg(Color::White).bold()),
                            Span("   Enter:request", kHint)})
        .render(Rect{inner.x, inner.y, inner.width, 1}, buf);

    // Filtered by the form's symbol, as in answer_locate, so the highlighted row is the one that a
    // and x act on.
    const auto locates = locates_for(app.state, f.symbol);
    std::vector<ui::Row> rows;
    for (const ShortLocateRequest* r : locates) {
        const auto& q = r->quote;
        rows.push_back(ui::Row{
            .cells = {Line(r->id), Line(std::to_string(r->requested_quantity)), Line(std::string(to_string(r->status))),
                      Line(quote_cell(q, [](const auto& q) { return std::to_string(q.available_quantity); })),
                      Line(quote_cell(q, [](const auto& q) { return fmt::format("{:.4f}", q.rate_per_share); })),
                      Line(quote_cell(q, [](const auto& q) { return fmt::format("{:.2f}", q.total_cost); })),
                      Line(quote_cell(q, [](const auto& q) { return q.expires_at; }))}});
    }
    draw_list_body(buf, inner,
                   {{"ID", "Qty", "Status", "Available", "Rate/sh", "Cost", "Expires"},
                    {ui::Length(10), ui::Length(8), ui::Length(9), ui::Length(10), ui::Length(9), ui::Length(10),
                     ui::Min(10)},
                    std::move(rows),
                    f.selected},
                   f.message, " digits:quantity  Enter:request  ↑↓:select  a:accept  x:decline  Esc:close");
}

// ---- help ----------------------------------------------------------------------

void handle_help_key(App& app) { app.mode = Mode::Normal; }

namespace {

// One line of the help: the keys as shown and what they do.
struct KeyHelp {
    std::string_view keys;
    std::string_view what;
};

// Plain text that no key handler reads, so a changed key has to be changed here as well.
constexpr KeyHelp kKeyHelp[] = {
    {"↑↓ j k", "select a row; its symbol becomes active"},
    {"Tab", "switch between positions, orders and the watchlist"},
    {"b s", "buy / sell in the order dialog"},
    {"x", "close the selected position / cancel the selected order"},
    {"e", "modify the selected working order"},
    {"a", "switch account"},
    {"r", "refresh positions and orders"},
    {"c d", "connect / disconnect"},
    {"/", "search a symbol and make it active"},
    {"w", "add the active symbol to the watchlist"},
    {"Enter Del", "watchlist: make the symbol active / remove it"},
    {"m", "market panel: depth, time and sales, and a candle chart"},
    {"[ ]", "the chart's period: 5 s, 15 s, 1 min, 5 min"},
    {"L", "short locate for the active symbol"},
    {"?", "this help"},
    {"Esc", "configuration"},
    {"q", "quit"},
    {"Ctrl+C", "quit, from any screen"},
    {"Ctrl+Z", "suspend; fg in the shell brings it back"},
};

// True when a program key takes this binding's key first.
bool shadowed(const HotkeyBinding& binding) {
    // A key text that does not parse counts as not shadowed, so the help lists it without the
    // note.
    const auto spec = parse_key_spec(binding.key);
    return spec && taken_by_normal_mode(KeyEvent{spec->code, spec->ch, spec->modifiers, 0});
}

}  // namespace

void draw_help(ui::Buffer& buf, const App& app, Rect area) {
    std::vector<Line> lines;
    for (const KeyHelp& k : kKeyHelp)
        lines.push_back(Line{Span(fmt::format("  {:<8}", k.keys), fg(Color::Cyan).bold()), Span(std::string(k.what))});
    lines.emplace_back();
    if (app.config.hotkeys.empty()) {
        lines.push_back(Line{Span("  No hotkeys configured", kHint)});
    } else {
        lines.push_back(Line{Span("  Hotkeys, on the active symbol:", kHint)});
        // Hotkeys are listed from the configuration at each draw, so a changed binding shows in
        // the next frame.
        for (const HotkeyBinding& b : app.config.hotkeys) {
            Line line{Span(fmt::format("  {}", hotkey_label(b)), fg(Color::Cyan))};
            if (shadowed(b)) line.spans.emplace_back("  (shadowed by a program key)", fg(Color::Yellow));
            lines.push_back(std::move(line));
        }
    }
    lines.emplace_back();
    lines.push_back(Line{Span("  any key closes this help", kHint)});
    // Two more lines for the frame: the 19 fixed keys with no hotkeys make 23 lines and a height
    // of 25. The cap keeps a very long hotkey list from wrapping around in the 16-bit cast. The
    // count has to be taken before the lines are moved into the paragraph.
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(lines.size() + 2, 0xFFFF));
    const Rect inner = dialog_frame(buf, ui::centered_rect(dialog_width(area, 72), height, area), " Keys ");
    ui::Paragraph{.lines = std::move(lines)}.render(inner, buf);
}

}  // namespace kestrel
