/*
 * Paints one frame of the terminal from App's state: header, account figures, quote line, tables,
 * an optional market panel, the footer, and last the dialog of the current mode over them. The
 * footer is worked out first, since its one or two rows decide what height the tables get. Tables
 * build just the rows in their window, then size the columns from those. The P&L shown beside
 * orders and positions comes from a cache in app.orders_view, refreshed when orders, holdings or
 * fill steps change. Drawing therefore also writes to App: the screen width, the table offsets and
 * that cache.
 */
#include "views/screen.h"

#include "views/dialogs.h"
#include "desk/valuation.h"
#include "desk/watchlist.h"
#include "desk/instrument_rules.h"
#include "input/keys.h"
#include "input/hotkeys.h"
#include "views/clock.h"
#include "views/market_panel.h"
#include "views/settings.h"

#include "session/startup.h"
#include "widgets/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

namespace kestrel {

using ui::Color;
using ui::Line;
using ui::Rect;
using ui::Span;
using ui::Style;
using ui::fg;

namespace {

constexpr Style kSelectedRow = fg(Color::White).with_bg(Color::Blue).bold();
constexpr Style kTableHeader = fg(Color::Yellow).bold();
// The watchlist's width beside the other tables, and the screen width that has room for it.
constexpr std::uint16_t kWatchlistWidth = 88;
// Compared with the width left to the tables after the market panel has taken its share, not with
// the whole screen. At exactly 200 columns the positions and orders keep 200 - 88 = 112.
constexpr std::uint16_t kWatchlistBesideFrom = 200;

// Fixed decimals with NaN spelt as the rest of the program spells it.
std::string fixed(double value, int decimals) {
    // Tested first because fmt would print "nan", or "-nan" when the sign bit is set.
    if (std::isnan(value)) return "NaN";
    return fmt::format("{:.{}f}", value, decimals);
}

// Left-aligned in `width` characters (code points, not bytes).
std::string pad_right(std::string_view text, std::size_t width) {
    // Text that already has `width` characters or more comes back whole, so callers get at least
    // `width` characters, not exactly that many. Counting bytes instead would pad a text with
    // accents or arrows too little.
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += ui::decode_utf8(text, pos).size) ++chars;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// This and trim_end_blanks return views into the caller's text, which must outlive them. A text of
// nothing but blanks gives an empty view; find's npos must not reach substr, which would throw.
std::string_view trim_start(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_end_blanks(std::string_view text) {
    const std::size_t last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// The end of the longest run of `text` from `pos` that fits `cells` cells.
std::size_t fit(std::string_view text, std::size_t pos, std::size_t cells) {
    // The result is a byte offset on a character boundary. A negative character width counts as 0,
    // and zero-width characters after the last one that fits are still taken, so a combining mark
    // stays with its letter. When even the first character is too wide the result is `pos` itself,
    // which wrap has to handle.
    std::size_t used = 0;
    while (pos < text.size()) {
        const ui::Utf8Char c = ui::decode_utf8(text, pos);
        const auto w = static_cast<std::size_t>(std::max(0, ui::char_width(c.code_point)));
        if (used + w > cells) break;
        used += w;
        pos += c.size;
    }
    return pos;
}

// `text` in lines of at most `width` cells, broken after a blank where one
// is in reach and inside a word only when the word alone is wider. At most
// `max_lines`: the last one shows as much as fits and ends in "…" when the
// text goes on, so a cut reason says that it is cut.
std::vector<std::string> wrap(std::string_view text, std::size_t width, std::size_t max_lines) {
    // "order was rejected" at width 10 gives "order was" and "rejected": ten cells reach just
    // before the r, and the break moves back to the blank at byte 9. With max_lines 1 the same
    // text becomes "order was…", nine cells being kept so that the ellipsis fits.
    std::vector<std::string> out;
    if (width == 0) return out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < max_lines) {
        // Later lines drop the blanks they were broken at, while the first line keeps its own
        // leading ones. If only blanks remain the search gives npos, which min turns into the
        // text's end, and the loop stops without an empty line.
        if (!out.empty()) pos = std::min(text.size(), text.find_first_not_of(' ', pos));
        if (pos == text.size()) break;
        std::size_t end = fit(text, pos, width);
        if (end == text.size()) {
            out.emplace_back(text.substr(pos));
            break;
        }
        // On the last allowed line the fit is done again with one cell less, leaving room for the
        // ellipsis. It comes after the test for text that fits whole, so a message that ends
        // exactly here gets no ellipsis.
        if (out.size() + 1 == max_lines) {
            out.push_back(fmt::format("{}…", trim_end_blanks(text.substr(pos, fit(text, pos, width - 1) - pos))));
            break;
        }
        // The blank just past the line is a break too.
        const std::size_t blank = text.rfind(' ', end);
        // A blank at `pos` itself does not count, since breaking there would give an empty line
        // and no progress. With no blank in reach, `end` stays where the cells ran out and the
        // word is split.
        if (blank != std::string_view::npos && blank > pos) end = blank;
        // A character wider than the line still moves the walk on.
        if (end == pos) end += ui::decode_utf8(text, pos).size;
        out.emplace_back(trim_end_blanks(text.substr(pos, end - pos)));
        pos = end;
    }
    return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character. The end of
// the text, and positions past it, count as boundaries, which also keeps the index in range.
bool is_char_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

ui::Paragraph one_line(Line line) { return ui::Paragraph{.lines = {std::move(line)}}; }

// Bid/Ask/Last spans of a quote, the labels in `label`.
void append_quote(std::vector<Span>& spans, const PriceQuote& quote, Style label) {
    // The parts hold references to the quote's optionals, so the array must not outlive the call.
    // A missing price is left out together with its label, where the tables would show "--"
    // instead.
    struct Part {
        const char* name;
        const std::optional<double>& value;
        Style style;
    };
    const Part parts[] = {
        {"Bid ", quote.bid, fg(Color::Green).bold()},
        {"Ask ", quote.ask, fg(Color::Red).bold()},
        {"Last ", quote.last, fg(Color::White)},
    };
    for (const Part& p : parts) {
        if (!p.value) continue;
        spans.emplace_back(p.name, label);
        spans.emplace_back(fixed(*p.value, 2), p.style);
        spans.emplace_back("  ");
    }
}

// Null when the symbol has no quote. The pointer leads into app.state.quotes, so it is for use
// within the frame and must not be kept across a change to that map.
const PriceQuote* find_quote(const App& app, const std::string& symbol) {
    const auto it = app.state.quotes.find(symbol);
    return it == app.state.quotes.end() ? nullptr : &it->second;
}

// ---- header, metrics, quote line, footer ---------------------------------

// PAPER plainly; LIVE so that nobody takes it for paper (an absent flag is live).
Span account_kind(const Account& account, Style paper = fg(Color::White)) {
    if (account.paper_money.value_or(false)) return Span("PAPER", paper);
    return Span("LIVE", fg(Color::White).with_bg(Color::Red).bold());
}

Line header_line(const App& app) {
    const bool connected = app.broker != nullptr;
    // While connected the name comes from the connection; otherwise it is the broker the
    // configuration would connect to, so changing the settings does not relabel a line that is up.
    const std::string label = connected ? app.broker_name
                              : app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR"
                                                                                   : "dxTrade";
    std::vector<Span> account;
    // A current account is shown even while the line is down, so the hint to press c appears only
    // when there is neither an account nor a connection.
    if (const auto& acc = app.state.current_account) {
        account.emplace_back(fmt::format("  {}  ", acc->account_code.value_or(acc->id)), fg(Color::White));
        account.push_back(account_kind(*acc));
        if (app.state.accounts.size() >= 2)
            account.emplace_back(fmt::format("  ({} accounts — a:switch)", app.state.accounts.size()), fg(Color::White));
    } else if (!connected) {
        account.emplace_back("  press c to connect", fg(Color::White));
    }
    // The first test that holds wins. A pending reconnect therefore reads RECONNECTING even while
    // an attempt is running or no broker is held, and DISCONNECTED is left for when nothing is
    // under way.
    Span badge = app.reconnect  ? Span(" RECONNECTING ", fg(Color::Black).with_bg(Color::Yellow).bold())
                 : app.connecting ? Span(" CONNECTING… ", fg(Color::Black).with_bg(Color::Yellow).bold())
                 : !connected   ? Span(" DISCONNECTED ", fg(Color::White).with_bg(Color::Red).bold())
                                : Span(" CONNECTED ", fg(Color::Black).with_bg(Color::Green).bold());
    Line line{Span(fmt::format(" {} ", label), fg(Color::Black).with_bg(Color::Cyan).bold())};
    for (Span& s : account) line.spans.push_back(std::move(s));
    line.spans.push_back(Span("  "));
    line.spans.push_back(std::move(badge));
    // Beside the badge: order states going unrecorded matter as much as the line.
    if (app.journal_error) {
        line.spans.push_back(Span(" "));
        line.spans.push_back(Span(" JOURNAL ", fg(Color::White).with_bg(Color::Red).bold()));
    }
    if (app.quiet_seconds)
        line.spans.push_back(Span(fmt::format("  no data for {}s", *app.quiet_seconds), fg(Color::Yellow).bold()));
    return line;
}

ui::Paragraph metrics_box(const App& app) {
    // The member pointer picks one figure. Missing metrics and a missing single figure both end as
    // "--", so the box keeps its layout before the first account data arrives. Only the two P&L
    // figures use the colour metric_text returns; the others are painted plain whatever their
    // sign.
    const auto figure = [&](std::optional<double> AccountMetrics::*field) {
        return metric_text(app.state.metrics ? (*app.state.metrics).*field : std::nullopt);
    };
    const Style label = fg(Color::Gray);
    const Style plain = fg(Color::White).bold();
    const MetricText open_pl = figure(&AccountMetrics::open_pl);
    const MetricText day_pl = figure(&AccountMetrics::day_closed_pl);
    return ui::Paragraph{
        .lines = {Line{Span("  Equity ", label), Span(figure(&AccountMetrics::equity).text, plain),
                       Span("     BP ", label), Span(figure(&AccountMetrics::stock_buying_power).text, plain),
                       Span("     Open P&L ", label), Span(open_pl.text, fg(open_pl.color).bold())},
                  Line{Span("  Day RPL ", label), Span(day_pl.text, fg(day_pl.color).bold()),
                       Span("     Margin ", label), Span(figure(&AccountMetrics::initial_margin).text, plain)}},
        .block = ui::bordered()};
}

Line quote_line(const App& app) {
    if (!app.active_symbol)
        return Line{Span("  navigate to a position or order — that symbol becomes active for hotkeys",
                         fg(Color::DarkGray))};
    std::vector<Span> spans{Span("  "), Span(*app.active_symbol, fg(Color::White).bold()), Span("  ")};
    // A quote that exists but has no prices yet shows the symbol alone; "no quote" means there is
    // no entry at all. The hotkeys follow in both cases.
    if (const PriceQuote* quote = find_quote(app, *app.active_symbol)) {
        append_quote(spans, *quote, fg(Color::DarkGray));
        // Delayed figures are minutes old: the trader must not take them for the market.
        if (quote->delayed.value_or(false)) {
            spans.emplace_back("delayed", fg(Color::DarkGray));
            spans.emplace_back("  ");
        }
    } else {
        spans.emplace_back("no quote", fg(Color::DarkGray));
        spans.emplace_back("  ");
    }
    if (!app.config.hotkeys.empty()) {
        spans.emplace_back("│  ", fg(Color::DarkGray));
        bool first = true;
        for (const HotkeyBinding& binding : app.config.hotkeys) {
            if (!first) spans.emplace_back("  ", fg(Color::DarkGray));
            first = false;
            spans.emplace_back(hotkey_label(binding), fg(Color::Cyan));
        }
    }
    return Line{std::move(spans)};
}

// The spacing in these texts matters: whole_hints cuts them at double blanks. "q:quit ?:help" has
// a single blank between its parts so that the two are kept or dropped together; a new hint needs
// two blanks before it.
std::string_view key_help(const App& app) {
    switch (app.connection_status()) {
        case ConnectionStatus::Connected:
            return " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  m:market  Esc:config  q:quit ?:help";
        case ConnectionStatus::Connecting: return " connecting…  q:quit ?:help";
        case ConnectionStatus::Reconnecting: return " c:try now  d:stop trying  q:quit ?:help";
        case ConnectionStatus::Disconnected: break;
    }
    return " c:connect  Esc:config  q:quit ?:help";
}

// As many whole hints of `help` (parted by two blanks) as fit `room` cells.
std::string_view whole_hints(std::string_view help, std::size_t room) {
    // With " c:try now  d:stop trying  q:quit ?:help" (40 cells) and room for 30, the cuts are at
    // 10 and 25 cells, so the first two hints stay. With room for 9 nothing fits and the result is
    // empty.
    if (ui::display_width(help) <= room) return help;
    std::string_view fits;
    // The search starts after the leading blanks; footer_lines puts two of them before the help
    // when there is a status, and they would otherwise count as the first cut.
    for (std::size_t cut = help.find("  ", help.find_first_not_of(' ')); cut != std::string_view::npos;
         cut = help.find("  ", cut + 2)) {
        if (ui::display_width(help.substr(0, cut)) > room) break;
        fits = help.substr(0, cut);
    }
    return fits;
}

// The status line never hides its message: a status that does not fit
// beside the version drops the version, and one wider than the screen
// wraps onto a second row. The key help takes the room that is left.
struct Footer {
    std::vector<Line> lines;
    std::string version;  // empty when dropped
};

// On a screen of 80 columns a status of 70 cells uses 72 with its blanks, and a version of 7 cells
// still fits, leaving 1 cell and so no help. A status of 79 needs 81 and is wrapped to rows of at
// most 78.
Footer footer_lines(const App& app, std::uint16_t width) {
    Footer footer{.version = fmt::format("v{} ", version_text())};
    std::string help(key_help(app));
    std::size_t used = 0;  // cells of the last row before the help
    if (app.status.empty()) {
        footer.lines.emplace_back();
    } else {
        help = fmt::format("  {}", trim_start(help));
        const Style status = fg(Color::White).with_bg(Color::DarkGray);
        const std::size_t one_row = ui::display_width(app.status) + 2;
        std::vector<std::string> rows{app.status};
        // Each row is painted with a blank on both sides, hence the 2 taken off. Below 2 columns
        // the subtraction would wrap round, so width 0 is passed and wrap returns nothing.
        if (one_row > width) rows = wrap(app.status, width < 2 ? 0 : width - 2u, 2);
        for (const std::string& row : rows) footer.lines.push_back(Line{Span(fmt::format(" {} ", row), status)});
        // The help is appended to lines.back(), so there must be a line even when wrap gave none.
        if (footer.lines.empty()) footer.lines.emplace_back();
        used = rows.empty() ? 0 : ui::display_width(rows.back()) + 2;
    }
    const std::size_t version_width = ui::display_width(footer.version);
    // Two rows also drop the version, because draw_footer takes its width off the whole text area
    // and both rows were wrapped to the full width.
    if (footer.lines.size() > 1 || used + version_width > width) footer.version.clear();
    const std::size_t taken = used + (footer.version.empty() ? 0 : version_width);
    // The help goes on the last row, after the status. The comparison guards the unsigned
    // subtraction when the row is already full.
    footer.lines.back().spans.emplace_back(std::string(whole_hints(help, taken < width ? width - taken : 0)),
                                           fg(Color::Gray));
    return footer;
}

void draw_footer(ui::Buffer& buf, const Footer& footer, Rect area) {
    // footer_lines keeps the version only where it fits.
    const auto version_width = static_cast<std::uint16_t>(ui::display_width(footer.version));
    // The subtraction below is unsigned and would wrap round for a version wider than the area.
    // The footer must therefore have been built with this area's width.
    Rect text = area;
    text.width -= version_width;
    ui::Paragraph{.lines = footer.lines}.render(text, buf);
    if (version_width == 0) return;
    ui::Paragraph right = one_line(Line{Span(footer.version, fg(Color::DarkGray))});
    right.alignment = ui::Alignment::Right;
    right.render(Rect{text.right(), area.y, version_width, 1}, buf);
}

// ---- tables ---------------------------------------------------------------

// A row's cells moved into place; a braced list would copy every one.
template <class... Cells>
std::vector<Line> cells(Cells&&... line) {
    // The fold appends the cells in argument order, which has to be the order of the table's
    // column names and of its ColumnRules.
    std::vector<Line> out;
    out.reserve(sizeof...(line));
    (out.push_back(std::forward<Cells>(line)), ...);
    return out;
}

// How a column gives way on a narrow table: a number is never cut (least
// 0: its need), a text may be cut to `least`; `drop` as in ColumnNeed.
struct ColumnRule {
    std::uint16_t least = 0;
    std::uint8_t drop = 0;
};

// Sizes the columns from what the header and the rows on screen hold, and
// takes the dropped ones out of every row.
void fit_to_width(ui::Table& table, const std::vector<ColumnRule>& rules, std::uint16_t width) {
    // The need of a column is its widest cell among the header and the rows already in the table,
    // so this runs after the rows are added, and widths can change as other rows scroll into view.
    // For the rule {4, 0} under the header "Symbol" with symbols of up to 4 cells, the need is 6
    // and the column may shrink to 4. A rule with least 0 gets its full need as the least.
    std::vector<ui::ColumnNeed> needs;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::size_t need = table.header && i < table.header->cells.size() ? table.header->cells[i].width() : 0;
        for (const ui::Row& row : table.rows)
            if (i < row.cells.size()) need = std::max(need, row.cells[i].width());
        // Capped rather than cast, since a longer cell would wrap round to a small width. Below,
        // `least` is capped by the need in turn, so a narrow column is not asked for more than it
        // holds.
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(need, 0xffff));
        needs.push_back({n, rules[i].least == 0 ? n : std::min(rules[i].least, n), rules[i].drop});
    }
    const std::vector<std::uint16_t> widths = ui::fit_columns(width, table.column_spacing, needs);
    // A width of 0 marks a dropped column. Its cell must leave the header and each row alike, and
    // the zeros must leave table.widths too; otherwise the cells that remain would stand under the
    // wrong names.
    const auto keep = [&](std::vector<Line>& cells) {
        std::vector<Line> kept;
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (i >= widths.size() || widths[i] > 0) kept.push_back(std::move(cells[i]));
        cells = std::move(kept);
    };
    if (table.header) keep(table.header->cells);
    for (ui::Row& row : table.rows) keep(row.cells);
    table.widths.clear();
    for (std::uint16_t w : widths)
        if (w > 0) table.widths.push_back(ui::Length(w));
}

// A table whose rows are built only for the part that is on screen: the
// window is the one the widget would show, so it then draws them whole.
void render_windowed_table(ui::Buffer& buf, Rect area, ui::Table table, const std::vector<ColumnRule>& rules,
                           std::size_t count, ui::TableState& state,
                           const std::function<ui::Row(std::size_t)>& row_at) {
    // The table must come with a block, as those from table_frame do, since its inner area tells
    // how many rows can show. Clipping to the buffer first keeps rows that lie off the screen out
    // of the count.
    const Rect inner = table.block->inner(area.intersection(buf.area()));
    const std::size_t height = inner.height > 1 ? inner.height - 1u : 0u;  // below the header row
    // Without rows to build, the frame and header are still drawn, with the columns sized from the
    // header alone.
    if (count == 0 || height == 0) {
        fit_to_width(table, rules, inner.width);
        table.render(area, buf, state);
        return;
    }
    // With 500 orders and room for 20, row_at runs for the 20 on screen and not for the rest, so
    // the cost of a frame does not grow with the list.
    const auto [first, last] = ui::visible_rows(count, state.selected, state.offset, height);
    table.rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) table.rows.push_back(row_at(i));
    fit_to_width(table, rules, inner.width);
    // The table now holds just the window, so the selection has to be counted from its first row:
    // with first 30 and row 42 selected, the highlight is on row 12. The caller's state keeps the
    // index in the full list.
    ui::TableState window;
    if (state.selected && *state.selected >= first && *state.selected < last)
        window.selected = *state.selected - first;
    table.render(area, buf, window);
    // Kept for the next frame, whose window is worked out from this offset; without it the list
    // would not scroll on from where it stands.
    state.offset = first;
}

ui::Table table_frame(std::string title, bool focused, std::initializer_list<const char*> names) {
    ui::Row header{.style = kTableHeader};
    for (const char* name : names) header.cells.emplace_back(name);
    return ui::Table{.header = std::move(header),
                     .highlight_style = kSelectedRow,
                     .block = ui::Block{.borders = ui::Borders::All,
                                        .border_style = fg(focused ? Color::Cyan : Color::Gray),
                                        .title = Line(std::move(title))}};
}

std::string table_title(const char* name, std::size_t count, bool focused) {
    return focused ? fmt::format(" {} ({}) — Tab:switch ", name, count) : fmt::format(" {} ({}) ", name, count);
}

Line pnl_line(const Realised& v) {
    // Unknown cost is tested before the sign, so a sum that lacks the cost of some shares does not
    // pass for a plain gain or loss. Zero counts as Green.
    return Line(pnl_text(v), fg(v.unknown_cost ? Color::Yellow : v.pnl >= 0 ? Color::Green : Color::Red));
}

// A signed amount in Green or Red; "--" in DarkGray when absent.
Line signed_amount_line(std::optional<double> value) {
    if (!value) return Line("--", fg(Color::DarkGray));
    return Line(pnl_text(*value), fg(*value >= 0 ? Color::Green : Color::Red));
}

void draw_positions(ui::Buffer& buf, App& app, Rect area) {
    const bool focused = app.focus == Focus::Positions;
    const std::vector<Position>& positions = app.state.positions;
    // The call brings the cache up to date before any row is built, and the reference leads into
    // it. The rows are built during the render call below, so the cache must not be refreshed in
    // between.
    const std::map<std::string, Realised>& realised = realised_by_symbol(app);
    ui::Table table = table_frame(table_title("Positions", positions.size(), focused), focused,
                                  {"Symbol", "Qty", "Cost", "Cost Basis", "Last", "Value", "Unrl P&L", "Realised", ""});
    // The hint goes first, then Cost Basis, Realised and Cost; what the
    // position is worth now stays longest.
    static const std::vector<ColumnRule> kRules{{4, 0}, {0, 0}, {0, 5}, {0, 7}, {0, 3},
                                                {0, 4}, {0, 2}, {0, 6}, {0, 8}};
    // The lambda captures by reference and is used only while this call runs. The rules above are
    // matched to the cells by position: a new column needs its name, its rule and its cell at the
    // same place in all three lists.
    render_windowed_table(buf, area, std::move(table), kRules, positions.size(), app.positions_table,
                          [&](std::size_t i) {
        const Position& p = positions[i];
        // Falls back from the symbol to the position code and then to "?". The same text is used
        // to find the active symbol and the realised P&L, which is summed under the orders'
        // instrument, so a position known by its code finds its sum only if both texts agree.
        const std::string symbol = p.symbol                                         ? *p.symbol
                                   : p.position_key && p.position_key->position_code ? *p.position_key->position_code
                                                                                     : "?";
        const bool active = app.active_symbol && *app.active_symbol == symbol;
        // An absent quantity counts as 0, which shows as 0.0 and gets no close hint.
        const double qty = p.quantity.value_or(0);
        const PositionValue worth = position_value(p, app.state.quotes);
        Line realised_cell("");
        if (const auto it = realised.find(symbol); it != realised.end()) realised_cell = pnl_line(it->second);
        return ui::Row{.cells = cells(Line(symbol, fg(active ? Color::Cyan : Color::White).bold()),
                                      Line(fixed(qty, 1), fg(qty >= 0 ? Color::Green : Color::Red).bold()),
                                      Line(price_text(p.cost), fg(Color::White)),
                                      Line(price_text(p.cost_basis), fg(Color::White)),
                                      Line(price_text(worth.last), fg(Color::White)),
                                      Line(price_text(worth.value), fg(Color::White)),
                                      signed_amount_line(worth.unrealised), std::move(realised_cell),
                                      Line(focused && qty != 0 ? "x:close" : "", fg(Color::Gray)))};
    });
}

// Up Green, down Red, each with its sign so it reads without colour too.
Line change_line(std::optional<double> value, std::string_view unit) {
    if (!value) return Line("");
    // Zero is White here, unlike in signed_amount_line, where it is Green, because an unchanged
    // price is neither up nor down. An absent change leaves the cell blank.
    const Color colour = *value > 0 ? Color::Green : *value < 0 ? Color::Red : Color::White;
    return Line(fmt::format("{}{}", pnl_text(*value), unit), fg(colour));
}

void draw_watchlist(ui::Buffer& buf, App& app, Rect area) {
    const bool focused = app.focus == Focus::Watchlist;
    const std::vector<std::string>& symbols = app.config.watchlist.symbols;
    ui::Table table = table_frame(table_title("Watchlist", symbols.size(), focused), focused,
                                  {"Symbol", "Bid", "Ask", "Last", "Change", "Change %", "Volume", ""});
    // Volume goes first, then the change; the prices and the line-limit mark stay.
    static const std::vector<ColumnRule> kRules{{4, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 3}, {0, 4}, {0, 5}, {0, 2}};
    render_windowed_table(buf, area, std::move(table), kRules, symbols.size(), app.watchlist_table, [&](std::size_t i) {
        const std::string& symbol = symbols[i];
        const bool active = app.active_symbol && *app.active_symbol == symbol;
        const Line name(symbol, fg(active ? Color::Cyan : Color::White).bold());
        // This comes before the quote is looked up, so prices left over from an earlier quote are
        // not shown for a symbol that gets no data. It needs a broker, so without a connection the
        // row goes on to what quote there is.
        if (app.broker && app.quoted.line_limited(symbol)) {
            return ui::Row{.cells = cells(name, Line("--"), Line("--"), Line("--"), Line(""), Line(""), Line(""),
                                          Line("no data: line limit", fg(Color::Yellow)))};
        }
        const PriceQuote* q = find_quote(app, symbol);
        // The change and its percentage are absent separately: day_change may give a change
        // without a percentage, and then only the second cell is blank.
        const std::optional<DayChange> move = q ? day_change(*q) : std::nullopt;
        return ui::Row{.cells = cells(name, Line(price_text(q ? q->bid : std::nullopt), fg(Color::Green)),
                                      Line(price_text(q ? q->ask : std::nullopt), fg(Color::Red)),
                                      Line(price_text(q ? q->last : std::nullopt), fg(Color::White)),
                                      change_line(move ? std::optional(move->change) : std::nullopt, ""),
                                      change_line(move ? move->percent : std::nullopt, "%"),
                                      Line(q && q->volume ? fmt::format("{}", *q->volume) : "", fg(Color::White)),
                                      Line(q && q->delayed.value_or(false) ? "delayed" : "", fg(Color::DarkGray)))};
    });
}

// "TRAIL 0.50" / "TRAIL 1%": a trailing stop with its trail.
std::string order_type_text(const Order& o) {
    // An absent type also compares unequal to "TRAIL" and so comes out as "?". A percentage is
    // preferred when an order carries both kinds of trail.
    if (o.order_type != "TRAIL") return o.order_type.value_or("?");
    if (o.trail_percent) return fmt::format("TRAIL {}%", *o.trail_percent);
    if (o.trail_amount) return fmt::format("TRAIL {:.2f}", *o.trail_amount);
    return "TRAIL";
}

// The P&L of a bracket whose exits have all ended, for its entry's row: what
// its exits realised. The exits follow the entry at `i` in the list.
std::optional<Realised> group_pnl(const std::vector<const Order*>& orders, std::size_t i,
                                  const std::unordered_map<std::string, Realised>& pnl) {
    // The scan stops at the first order whose parent is not this entry, so it depends on the exits
    // standing directly below it. If the target realised 120 and the stop was cancelled without a
    // figure, the result is 120; while either is still working there is no result, and the entry
    // keeps its own figure.
    const std::optional<std::string> key = order_key(*orders[i]);
    if (!key) return std::nullopt;
    Realised total;
    bool any = false;
    for (std::size_t j = i + 1; j < orders.size() && orders[j]->parent_id == key; ++j) {
        if (!is_final_status(orders[j]->status.value_or(""))) return std::nullopt;
        const auto it = pnl.find(order_key(*orders[j]).value_or(""));
        // An exit that ended without a P&L, such as one that was cancelled, adds nothing but does
        // not spoil the sum. If no exit has a figure the result is absent rather than 0.
        if (it == pnl.end()) continue;
        total.pnl += it->second.pnl;
        total.unknown_cost = total.unknown_cost || it->second.unknown_cost;
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

void draw_orders(ui::Buffer& buf, App& app, Rect area) {
    const bool focused = app.focus == Focus::Orders;
    const std::vector<const Order*>& orders = visible_orders(app);
    const std::unordered_map<std::string, Realised>& pnl = visible_realised_pnl(app);
    const std::string zone = app.config.tui.zone();
    // A local, because the list of names below holds only a pointer into its text.
    const std::string time_header = "Time " + zone_label(zone);
    // The Id after the time: a row still starts with what was traded.
    const std::initializer_list<const char*> names = {"Symbol", "Side", "Type",   "Qty",
                                                      "Limit",  "Stop", "Fill",   "P&L",
                                                      "Status", time_header.c_str(), "Id", ""};
    ui::Table table = table_frame(table_title("Orders", orders.size(), focused), focused, names);
    // The hint goes first, then Stop, Time and Id; Symbol and Status give
    // way to the numbers, whose cells are never cut.
    static const std::vector<ColumnRule> kRules{{4, 0}, {0, 0}, {3, 6}, {0, 0}, {0, 0}, {0, 9},
                                                {0, 5}, {0, 4}, {6, 0}, {0, 8}, {0, 7}, {0, 10}};
    render_windowed_table(buf, area, std::move(table), kRules, orders.size(), app.orders_table, [&](std::size_t i) {
        const Order& o = *orders[i];
        const std::string status = o.status.value_or("?");
        const bool final = is_final_status(status);
        Line pnl_cell("", fg(Color::Gray));
        // The P&L map is keyed by order_key, so an order without a key has a blank cell.
        if (const std::optional<std::string> key = order_key(o)) {
            if (const auto it = pnl.find(*key); it != pnl.end()) {
                pnl_cell = pnl_line(it->second);
            }
        }
        // A done order is Gray as a whole; only its P&L keeps a colour.
        const auto cell = [final](std::string text, Style working) {
            return final ? Line(std::move(text)) : Line(std::move(text), working);
        };
        // Only "BUY" is painted Green; another side, and the "?" of an absent one, comes out Red.
        const std::string side = o.side.value_or("?");
        const Style white = fg(Color::White);
        const bool cancellable = !final && focused;
        // A bracket's exits sit under their entry (newest_first puts them there).
        const std::string symbol = !o.parent_id ? o.instrument.value_or("?")
                                   : is_stop_order(o) ? "└ stop"
                                                      : "└ target";
        // Once all exits have ended, their sum replaces the entry's own figure. For an order
        // without exits group_pnl returns nothing and the figure found above stays.
        if (!o.parent_id) {
            if (auto group = group_pnl(orders, i, pnl)) pnl_cell = pnl_line(*group);
        }
        // The quantity loses its sign because Side already tells the direction. The P&L cell and
        // the hint do not go through `cell`, so they set their own colours; for done orders the
        // other cells take the row's Gray.
        return ui::Row{.cells = cells(cell(symbol, white),
                                      cell(side, fg(side == "BUY" ? Color::Green : Color::Red).bold()),
                                      cell(order_type_text(o), white),
                                      cell(fixed(std::fabs(o.quantity.value_or(0)), 1), white),
                                      cell(price_text(o.limit_price), white),
                                      cell(o.stop_price ? price_text(o.stop_price) : "", white),
                                      cell(price_text(o.average_price), white),
                                      std::move(pnl_cell),
                                      cell(std::string(status_word(status)), fg(Color::Cyan)),
                                      cell(order_time_text(o, zone), white), cell(order_id_text(o), white),
                                      Line(cancellable ? "x:cancel" : "", fg(Color::Gray))),
                       .style = final ? fg(Color::Gray) : Style{}};
    });
}

// ---- dialogs ----------------------------------------------------------------

std::uint16_t saturate16(std::size_t n) {
    // A plain cast would wrap round: 65540 would become 4.
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

void draw_account_switch(ui::Buffer& buf, const App& app, Rect area) {
    const std::vector<Account>& accounts = app.state.accounts;
    // Of the 4 extra rows two are the frame and one is the key help, which leaves one blank row.
    // Three accounts give a height of 7, 5 rows inside, 4 of them for the list.
    const Rect inner = dialog_frame(buf, ui::centered_rect(50, saturate16(accounts.size() + 4), area),
                                    " Switch Account ");
    // Without this, a screen too small for the dialog would make the row count below wrap round to
    // a huge number.
    if (inner.height == 0) return;
    const auto& current = app.state.current_account;
    const std::size_t rows = inner.height - 1u;
    ui::Paragraph list;
    for (std::size_t i = 0; i < accounts.size() && i < rows; ++i) {
        const Account& a = accounts[i];
        const bool is_current = current && current->id == a.id;
        const Style style = i == app.account_cursor ? fg(Color::Black).with_bg(Color::Cyan).bold()
                            : is_current            ? fg(Color::White).bold()
                                                    : fg(Color::White);
        // The row's style goes to account_kind as the style for PAPER, so that word follows the
        // cursor's colours, while LIVE keeps its red even on the selected row.
        list.lines.emplace_back(std::vector<Span>{Span(fmt::format("{}{} · {} · ", is_current ? "● " : "  ", a.id,
                                                               a.account_code.value_or(a.id))),
                                                  account_kind(a, style)},
                                style);
    }
    list.render(Rect{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(rows)}, buf);
    one_line(Line{Span(" ↑↓:select  Enter:switch  Esc:cancel", fg(Color::Gray))})
        .render(Rect{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1}, buf);
}

void draw_order_entry(ui::Buffer& buf, const App& app, Rect area) {
    const OrderEntryForm& form = app.order_entry;
    // TRAIL's option takes 8 more columns.
    const std::uint16_t widest = form.offers_trailing ? 94 : 86;
    // Two columns stay free on each side where the screen is narrower than the dialog would like.
    // The widest sizes are the toggles' row plus the frame: 84 + 2, or 92 + 2 with TRAIL.
    const std::uint16_t width = area.width < 4 ? 0 : std::min<std::uint16_t>(area.width - 4, widest);
    const Style gray = fg(Color::Gray);
    // A row for the bracket's exits or the trail, when the order has them.
    const bool extra_row = form.has_exits() || form.has_trail();
    // The message (a rejection's reason) wraps: the dialog grows by the
    // lines it needs, as far as the screen lets it.
    // The toggles take one row of 84 columns (92 with TRAIL), or two on a
    // narrower dialog (80 columns): every field and SEND stay on screen.
    const std::uint16_t toggles_width = form.offers_trailing ? 92 : 84;
    // Side and Type take 59 cells, TIF and SEND 25, together 84. A screen of 90 columns gives a
    // dialog of 86 and one row; a screen of 80 gives 76 and two.
    const bool two_rows = width < toggles_width + 2;
    // The frame, and every row but the message.
    const std::uint16_t fixed_rows = static_cast<std::uint16_t>((two_rows ? 8 : 7) + (extra_row ? 1 : 0));
    // The 7 fixed rows are the frame's two, the quote, a blank, the fields, the toggles and the
    // blank at the end; a row added to the dialog must be counted there too. At least one line is
    // left for the message even on a screen that is too low.
    const std::size_t room = area.height > fixed_rows ? area.height - fixed_rows : 1u;
    // The 4 columns are the frame's two and the two blanks each message line is indented by.
    const std::vector<std::string> message_lines = wrap(form.message, width < 4 ? 0 : width - 4u, room);
    // Counted as one line at least, since the key help takes the message's place when there is
    // none.
    const auto height = static_cast<std::uint16_t>(fixed_rows + std::max<std::size_t>(message_lines.size(), 1));
    const std::string title = form.modifying ? fmt::format(" Modify Order {} ", *form.modifying) : " Order Entry ";
    const Rect inner = dialog_frame(buf, ui::centered_rect(width, height, area), title.c_str());

    Line quote;
    if (form.symbol.empty()) {
        quote = Line{Span("  type a symbol, then Tab to Qty", gray)};
    } else {
        std::vector<Span> spans{Span("  "), Span(form.symbol, fg(Color::Cyan).bold()), Span("  ")};
        if (const PriceQuote* q = find_quote(app, form.symbol))
            append_quote(spans, *q, gray);
        else
            spans.emplace_back("  no quote yet", gray);
        if (form.bp_after) spans.emplace_back(fmt::format("   BP after {:.2f}", *form.bp_after), gray);
        quote = Line{std::move(spans)};
    }

    const auto field = [&](EntryField which, std::string_view text, std::size_t width) {
        // A field without the focus is padded so that the labels after it line up. The one being
        // edited loses its padding, and the cursor stands right after the text; the labels to its
        // right move left meanwhile. The parameter `width` hides the dialog's own.
        std::string padded = pad_right(text, width);
        if (form.field != which) return Span(std::move(padded), fg(Color::White));
        return Span(fmt::format("{}▌", trim_end_blanks(padded)), fg(Color::Black).with_bg(Color::White).bold());
    };
    const Line fields{Span("  Symbol ", gray), field(EntryField::Symbol, form.symbol, 12),
                      Span("   Qty ", gray),   field(EntryField::Quantity, form.quantity, 8),
                      Span("   Price ", gray), field(EntryField::Price, form.price, 10),
                      Span("   Stop ", gray),  field(EntryField::Stop, form.stop, 10)};

    const auto option = [&](const char* text, bool chosen, Color on, EntryField toggle) {
        // The chosen option is painted the same with or without the focus. The focus shows on the
        // group's other options, which turn from Gray to White.
        if (chosen) return Span(text, fg(Color::Black).with_bg(on).bold());
        return Span(text, fg(form.field == toggle ? Color::White : Color::Gray));
    };
    const bool buy = form.side == OrderSide::Buy;
    const OrderKind kind = form.order_type;
    const bool day = form.time_in_force == TimeInForce::Day;
    // Exactly the 84 columns inside the widest dialog.
    Line toggles{Span("  Side ", gray),
                       option(" BUY ", buy, Color::Green, EntryField::Side),
                       Span("|", gray),
                       option(" SELL ", !buy, Color::Red, EntryField::Side),
                       Span("  Type ", gray),
                       option(" LIMIT ", kind == OrderKind::Limit, Color::Yellow, EntryField::Type),
                       Span("|", gray),
                       option(" MARKET ", kind == OrderKind::Market, Color::Yellow, EntryField::Type),
                       Span("|", gray),
                       option(" STOP ", kind == OrderKind::Stop, Color::Yellow, EntryField::Type),
                       Span("|", gray),
                       option(" STP LMT ", kind == OrderKind::StopLimit, Color::Yellow, EntryField::Type)};
    if (form.offers_trailing) {
        toggles.spans.push_back(Span("|", gray));
        toggles.spans.push_back(option(" TRAIL ", kind == OrderKind::Trail, Color::Yellow, EntryField::Type));
    }
    for (Span& span : std::vector<Span>{Span("  TIF ", gray),
                       option(" DAY ", day, Color::Blue, EntryField::Tif),
                       Span("|", gray),
                       option(" GTC ", !day, Color::Blue, EntryField::Tif),
                       Span("  ", gray),
                       Span(" SEND ", fg(Color::Black).with_bg(Color::Cyan).bold())})
        toggles.spans.push_back(std::move(span));

    std::vector<Line> lines{std::move(quote), Line{}, fields};
    if (two_rows) {
        // Side and Type, then TIF and SEND.
        const std::size_t side_and_type = form.offers_trailing ? 14 : 12;
        // The count must equal the spans put into `toggles` for Side and Type: 12, plus a
        // separator and TRAIL. One span more or less there would move the break into the middle of
        // a group. The tail is copied out before resize cuts it off, which would also invalidate
        // `split`.
        const auto split = toggles.spans.begin() + static_cast<std::ptrdiff_t>(side_and_type);
        Line rest{std::vector<Span>(split, toggles.spans.end())};
        toggles.spans.resize(side_and_type);
        lines.push_back(std::move(toggles));
        lines.push_back(std::move(rest));
    } else {
        lines.push_back(std::move(toggles));
    }
    if (extra_row) {
        // What the desk makes of what was typed: an offset's price, a trail's start.
        const Decision made = entry_ticket(app.state, entry_text_of(form));
        const auto made_price = [&](std::optional<double> OrderTicket::*price) {
            // `*made.*price` reads as (*made).*price: the member pointer chooses which of the
            // ticket's prices to show, and the ticket's own tick is passed on for the format.
            return made && *made.*price ? fmt::format("= {}", price_text(*(*made.*price), made->tick)) : std::string();
        };
        Line extra;
        if (form.has_exits()) {
            extra = Line{Span("  Target ", gray),    field(EntryField::Target, form.target, 10),
                         Span(" ", gray),            Span(pad_right(made_price(&OrderTicket::target_price), 12), gray),
                         Span("Stop loss ", gray),   field(EntryField::StopLoss, form.stop_loss, 10),
                         Span(" ", gray),            Span(made_price(&OrderTicket::stop_loss_price), gray)};
        } else {
            extra = Line{Span("  Trail ", gray), field(EntryField::Trail, form.trail, 10), Span(" ", gray),
                         Span(made ? fmt::format("stop {}", price_text(*made->stop_price, made->tick)) : "", gray)};
        }
        lines.push_back(std::move(extra));
    }
    if (form.message.empty())
        lines.push_back(Line{Span(form.modifying ? "  Tab:next field   ←→ Space:toggle   Enter:modify   Esc:back"
                                                 : "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back",
                                  gray)});
    for (const std::string& part : message_lines)
        lines.push_back(Line{Span(fmt::format("  {}", part), fg(Color::White).bold())});
    lines.emplace_back();
    ui::Paragraph{.lines = std::move(lines)}.render(inner, buf);
}

void draw_settings_dialog(ui::Buffer& buf, const App& app, Rect area) {
    // The form has 17 lines, which with the frame makes 19 of the 20 rows. Inside the frame are 64
    // columns, just enough for a label of 12, a field of 42 and the note "  optional" of 10.
    draw_settings(buf, app, dialog_frame(buf, ui::centered_rect(66, 20, area), " Configuration "));
}

}  // namespace

// realised_pnl of the orders table's list, kept until orders_seen changes.
namespace {

// What is held, with the cost a flat position had while it was held.
std::vector<Position> held_with_cost(const App& app) {
    // A copy, because costs are filled in that App's own positions must not get. A position still
    // held keeps its cost; one with quantity 0 or none takes the cost remembered in held_cost, if
    // there is one.
    std::vector<Position> held = app.state.positions;
    for (Position& p : held) {
        if (!p.symbol || (p.quantity && *p.quantity != 0)) continue;
        if (auto it = app.held_cost.find(*p.symbol); it != app.held_cost.end()) p.cost_basis = it->second;
    }
    for (const auto& [symbol, cost] : app.held_cost) {
        // A closed position may have left the list altogether. It is put back with quantity 0, so
        // that the P&L of the orders that closed it still has a cost to go by.
        if (std::none_of(held.begin(), held.end(), [&](const Position& p) { return p.symbol == symbol; })) {
            Position flat;
            flat.symbol = symbol;
            flat.quantity = 0.0;
            flat.cost_basis = cost;
            held.push_back(std::move(flat));
        }
    }
    return held;
}

}  // namespace

namespace {

// Changes whenever a position's symbol or quantity does: worked out every
// frame, so without building anything.
std::uint64_t held_fingerprint(const TradingState& state) {
    std::uint64_t h = 1469598103934665603ull ^ state.positions.size();
    // The multiplication after each step makes the result depend on the order of the positions
    // too, so the same holdings listed in another order count as a change. That costs one needless
    // recomputation and nothing else.
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const Position& p : state.positions) {
        mix(p.symbol ? std::hash<std::string>{}(*p.symbol) : 0);
        // The exact bits are mixed in, without rounding. An absent quantity gives 1, which differs
        // from a quantity of 0.0, whose bits are all zero. Costs are not mixed in, so a change of
        // cost alone leaves the value as it was.
        mix(p.quantity ? std::bit_cast<std::uint64_t>(*p.quantity) : 1);
    }
    return h;
}

// Adds the orders' figures to their symbols' sums.
void sum_by_symbol(OrdersView& view, const std::vector<const Order*>& orders) {
    // Adds to what by_symbol already holds, so the caller must first clear the sums of these
    // symbols. A symbol whose orders have no figure gets no entry, which leaves its Realised cell
    // blank rather than 0.
    for (const Order* o : orders) {
        const std::optional<std::string> key = order_key(*o);
        if (!key || !o->instrument) continue;
        const auto it = view.pnl.find(*key);
        if (it == view.pnl.end()) continue;
        Realised& sum = view.by_symbol[*o->instrument];
        sum.pnl += it->second.pnl;
        sum.unknown_cost = sum.unknown_cost || it->second.unknown_cost;
    }
}

}  // namespace

// Returns the cached map as long as three stamps still match: the orders' revision, the holdings'
// fingerprint and the fill steps' revision. Both tables ask for it in a frame, so the second call
// normally just compares. It writes to app.orders_view although `app` is const. The reference
// stays good, but its contents change with the next refresh.
const std::unordered_map<std::string, Realised>& visible_realised_pnl(const App& app) {
    OrdersView& view = app.orders_view;
    const std::uint64_t revision = app.orders_seen.revision();
    const std::uint64_t held = held_fingerprint(app.state);
    const std::uint64_t steps = app.fill_steps.revision();
    if (view.pnl_revision == revision && view.pnl_held == held && view.pnl_steps == steps) return view.pnl;
    // The steps change with the order that filled, which the change below
    // works out again.
    const bool same_held = view.pnl_held == held;
    // Stored only after same_held has been taken, which compares with the old stamp. Storing it
    // first would make the holdings look unchanged and allow the partial update when everything
    // has to be redone.
    view.pnl_steps = steps;
    view.pnl_held = held;
    const std::vector<const Order*>& list = visible_orders(app);
    const auto& change = app.orders_seen.last_in_place();
    // Null when the changed order is no longer there. The partial update also needs the map to be
    // exactly one change behind: at revision 42 a map of revision 41 qualifies if the change
    // started from 41. At 43 two changes lie between and only the last is known, so all is redone.
    const Order* now = change ? app.orders_seen.find(change->key) : nullptr;
    // A list sorted afresh may hold orders of equal times in another order,
    // and which lot a close takes follows that order: all is worked out again.
    if (same_held && change && now && view.list_kept && view.pnl_revision == change->before &&
        revision == change->before + 1) {
        // Lots are taken symbol by symbol: only the changed order's symbols
        // (before and after the change) are worked out again.
        std::vector<const Order*> subset;
        // Takes the orders in the list's order, as the full computation would, so that lots are
        // matched the same way. Both the old and the new instrument count, since the change may
        // have moved the order from one to the other.
        for (const Order* o : list) {
            if (o->instrument == change->instrument || o->instrument == now->instrument) subset.push_back(o);
        }
        // Erased by its own key as well, because the changed order may no longer be in the visible
        // list and the loop below would then miss it.
        view.pnl.erase(change->key);
        for (const Order* o : subset) {
            if (auto key = order_key(*o)) view.pnl.erase(*key);
        }
        std::vector<Position> held = held_with_cost(app);
        // Holdings are cut down to the same symbols as the orders, so that each symbol is worked
        // out from all of its own orders and holdings and from no others. This `held` hides the
        // fingerprint of the same name.
        std::erase_if(held, [&](const Position& p) { return p.symbol != change->instrument && p.symbol != now->instrument; });
        for (auto& [key, value] : realised_pnl(subset, &held, &app.fill_steps)) view.pnl.insert_or_assign(key, value);
        // The old sums must go before sum_by_symbol adds the new ones: a symbol that stood at 100
        // and still does would otherwise read 200.
        if (change->instrument) view.by_symbol.erase(*change->instrument);
        if (now->instrument) view.by_symbol.erase(*now->instrument);
        sum_by_symbol(view, subset);
    } else {
        const std::vector<Position> held = held_with_cost(app);
        view.pnl = realised_pnl(list, &held, &app.fill_steps);
        view.by_symbol.clear();
        sum_by_symbol(view, list);
    }
    // Set last, once map and sums agree with this revision; the partial update of the next change
    // starts from here.
    view.pnl_revision = revision;
    return view.pnl;
}


Rect dialog_frame(ui::Buffer& buf, Rect rect, const char* title) {
    // The cells underneath are wiped first, or the tables would show through wherever the dialog
    // writes nothing. The area returned is clipped to the buffer and may be empty on a small
    // screen, so callers that subtract from its height have to check it.
    ui::Clear{}.render(rect, buf);
    const ui::Block block{.borders = ui::Borders::All, .border_style = fg(Color::Cyan), .title = Line(title)};
    block.render(rect, buf);
    return block.inner(rect.intersection(buf.area()));
}

// ---- formats -----------------------------------------------------------------

MetricText metric_text(std::optional<double> value) {
    // Zero counts as Green. NaN fails the comparison and so comes out as "NaN" in Red.
    if (!value) return {"--", Color::DarkGray};
    return {fixed(*value, 2), *value >= 0 ? Color::Green : Color::Red};
}

std::string price_text(std::optional<double> value) { return value ? fixed(*value, 2) : "--"; }

std::string hotkey_label(const HotkeyBinding& binding) {
    static constexpr std::pair<std::string_view, std::string_view> modifiers[] = {
        {"Shift+", "S-"}, {"Alt+", "M-"}, {"Ctrl+", "C-"}};
    // "Ctrl+Shift+B" first becomes "Ctrl+S-B" and then "C-S-B"; with limit_buy and a whole
    // quantity of 100 the label is "C-S-B:buy×100". The search goes on behind each replacement, so
    // replaced text is not looked at again.
    std::string key = binding.key;
    for (const auto& [from, to] : modifiers) {
        for (std::size_t pos = key.find(from); pos != std::string::npos; pos = key.find(from, pos + to.size()))
            key.replace(pos, from.size(), to);
    }
    // A binding without a quantity is labelled as 1. Only the limit orders show the number, and an
    // action not in the list below is shown as it is spelt in the configuration.
    const std::int64_t quantity = binding.quantity ? whole_quantity(*binding.quantity) : 1;
    std::string action;
    if (binding.action == "limit_buy")
        action = fmt::format("buy×{}", quantity);
    else if (binding.action == "limit_sell")
        action = fmt::format("sell×{}", quantity);
    else if (binding.action == "close_half")
        action = "½close";
    else if (binding.action == "close_position")
        action = "close";
    else if (binding.action == "stop_position")
        action = "stop";
    else if (binding.action == "trail_position")
        action = "trail";
    else if (binding.action == "cancel_all")
        action = "cancel all";
    else if (binding.action == "flatten_all")
        action = "flatten";
    else
        action = binding.action;
    return fmt::format("{}:{}", key, action);
}

// For display only: tests such as is_final_status are given the status as it came, since they may
// not know this spelling.
std::string_view status_word(std::string_view status) { return status == "CANCELED" ? "CANCELLED" : status; }

std::string order_id_text(const Order& order) {
    // An empty id is treated like a missing one, so the row falls back to the order's key.
    if (order.order_id && !order.order_id->empty()) return *order.order_id;
    return order_key(order).value_or("");
}

const std::map<std::string, Realised>& realised_by_symbol(const App& app) {
    // Called for its effect: it refreshes by_symbol along with the map. Returning the sums without
    // it could give those of an earlier state.
    visible_realised_pnl(app);
    return app.orders_view.by_symbol;
}

std::string order_time_text(const Order& order, std::string_view zone) {
    // The transaction time is preferred and the issue time is the fallback. Both branches are
    // lvalues of the same type, so the reference binds to the order's own field without a copy.
    const std::optional<std::string>& time = order.transaction_time ? order.transaction_time : order.issue_time;
    if (!time) return "--";
    // Only a time that can be parsed is converted to `zone`. The fallback cuts the clock out of
    // the text as written, without conversion, and a text too short for the cut is shown whole.
    if (const auto at = parse_utc(*time)) return clock_text(*at, zone);
    // Bytes 12 to 19 of "2024-05-01T13:45:12.123Z"; a text whose cut would
    // split a character is shown whole rather than as broken UTF-8.
    if (time->size() >= 19 && is_char_boundary(*time, 11) && is_char_boundary(*time, 19)) return time->substr(11, 8);
    return *time;
}

// ---- whole screen ------------------------------------------------------------

void draw(ui::Buffer& buf, App& app) {
    const Rect area = buf.area();
    // Kept in App so that code outside the drawing can know the width of the last frame.
    app.screen_width = area.width;
    const Footer footer_text = footer_lines(app, area.width);
    // The footer's height is the number of lines just built for it. On a screen of 24 rows the
    // tables get 24 - 1 - 4 - 1 - 1 = 17, or 16 while a long status takes two rows.
    const auto [header, metrics, quote, tables, footer] =
        ui::Layout::vertical({ui::Length(1), ui::Length(4), ui::Length(1), ui::Min(6),
                              ui::Length(static_cast<std::uint16_t>(footer_text.lines.size()))})
            .areas<5>(area);
    const MarketPanelSplit split = split_for_market_panel(app, tables);
    // Wide enough, the watchlist stands beside the other two; otherwise it
    // takes the positions' place while it has the focus.
    const bool beside = split.tables.width >= kWatchlistBesideFrom;
    // When the watchlist is not beside the others its pane has width 0 and the stacked tables get
    // everything, so the layout below is the same in both cases.
    const auto [stacked, watch_pane] =
        ui::Layout::horizontal({ui::Min(0), ui::Length(beside ? kWatchlistWidth : 0)}).areas<2>(split.tables);
    const auto [positions, orders] =
        ui::Layout::vertical({ui::Percentage(40), ui::Percentage(60)}).areas<2>(stacked);

    one_line(header_line(app)).render(header, buf);
    metrics_box(app).render(metrics, buf);
    one_line(quote_line(app)).render(quote, buf);
    if (!split.tables.empty()) {
        if (beside) {
            draw_positions(buf, app, positions);
            draw_watchlist(buf, app, watch_pane);
        } else if (app.focus == Focus::Watchlist) {
            // Only the positions give up their place; the orders below stay in view whichever
            // table has the focus.
            draw_watchlist(buf, app, positions);
        } else {
            draw_positions(buf, app, positions);
        }
        draw_orders(buf, app, orders);
    }
    if (!split.panel.empty()) draw_market_panel(buf, app, split.panel);
    draw_footer(buf, footer_text, footer);

    // Comes after everything else because a dialog covers cells already painted. It is centred on
    // the whole screen, not on the tables. With no default case the compiler can warn when a mode
    // is added without its drawing.
    switch (app.mode) {
        case Mode::Normal: break;
        case Mode::AccountSwitch: draw_account_switch(buf, app, area); break;
        case Mode::Settings: draw_settings_dialog(buf, app, area); break;
        case Mode::OrderEntry: draw_order_entry(buf, app, area); break;
        case Mode::SymbolSearch: draw_symbol_search(buf, app, area); break;
        case Mode::ShortLocate: draw_short_locate(buf, app, area); break;
        case Mode::Help: draw_help(buf, app, area); break;
    }
}

// ---- settings dialog ------------------------------------------------------------

void draw_settings(ui::Buffer& buf, const App& app, Rect inner) {
    const SettingsForm& form = app.settings;
    const Style gray = fg(Color::Gray);
    const Style dark = fg(Color::DarkGray);

    // The numbers identify fields, not their places on screen: 14 stands next to 5, and 13 comes
    // before 12. They must match what the input side stores in form.field, so a new row takes a
    // new number instead of shifting the others.
    const auto text_field = [&](std::uint8_t index, std::string_view text) {
        // The focused field is not padded, so a note after it, such as "optional", moves up to the
        // cursor while the field is edited.
        if (form.field == index) return Span(fmt::format("{}▌", text), fg(Color::Black).with_bg(Color::White).bold());
        return Span(pad_right(text, 42), fg(Color::White));
    };
    const auto option = [&](const char* text, bool selected, std::uint8_t toggle) {
        if (selected) return Span(text, fg(Color::Black).with_bg(Color::Cyan).bold());
        return Span(text, fg(form.field == toggle ? Color::White : Color::DarkGray));
    };
    const bool dxtrade = form.broker_kind == SettingsBroker::DxTrade;

    std::vector<Line> lines;
    lines.emplace_back();
    lines.push_back(Line{Span("  Broker    ", gray), option(" dxTrade ", dxtrade, 0), Span(" | ", dark),
                         option(" IBKR ", !dxtrade, 0), Span("   ←→/Space:toggle", gray)});
    lines.emplace_back();
    // Only the chosen broker's rows are shown. Each broker has three, so the rows below keep their
    // place when the toggle changes.
    if (dxtrade) {
        lines.push_back(Line{Span("  URL       ", gray), text_field(1, form.url)});
        lines.push_back(Line{Span("  Username  ", gray), text_field(2, form.username)});
        // The mask is a fixed text, so it does not give away the password's length. An empty
        // password shows an empty field, which tells the user that none is set.
        lines.push_back(Line{Span("  Password  ", gray), text_field(3, form.password.empty() ? std::string_view{} : kPasswordMask)});
    } else {
        lines.push_back(Line{Span("  Gateway   ", gray), text_field(4, form.gateway)});
        lines.push_back(Line{Span("  Client ID ", gray), text_field(5, form.client_id)});
        lines.push_back(Line{Span("  Data lines", gray), text_field(14, form.market_lines)});
    }
    lines.emplace_back();
    lines.push_back(Line{Span("  Account   ", gray), text_field(6, form.account), Span("  optional", dark)});
    lines.push_back(Line{Span("  Allow live", gray), option(" No  ", !form.allow_live, 7), Span(" | ", dark),
                         option(" Yes ", form.allow_live, 7)});
    lines.push_back(Line{Span("  Debug log ", gray), text_field(8, form.debug_log), Span("  empty = off", dark)});
    lines.push_back(Line{Span("  Max qty   ", gray), text_field(9, form.max_quantity), Span("  no limit", dark)});
    lines.push_back(Line{Span("  Max value ", gray), text_field(10, form.max_value), Span("  no limit", dark)});
    lines.push_back(Line{Span("  Ask live  ", gray), option(" No  ", !form.confirm_live, 11), Span(" | ", dark),
                         option(" Yes ", form.confirm_live, 11), Span("  y/n before each live order", dark)});
    lines.push_back(Line{Span("  Reversal  ", gray), option(" No  ", !form.allow_reversal, 13), Span(" | ", dark),
                         option(" Yes ", form.allow_reversal, 13), Span("  an order may turn a position", dark)});
    lines.push_back(Line{Span("  Reconnect ", gray), option(" No  ", !form.auto_reconnect, 12), Span(" | ", dark),
                         option(" Yes ", form.auto_reconnect, 12), Span("  by itself after a lost line", dark)});
    lines.emplace_back();
    // The message takes the key help's row, so the form's height does not change. It is not
    // wrapped and has to fit one line.
    lines.push_back(form.message.empty() ? Line{Span("  Tab:next field   Enter:save   Esc:cancel", gray)}
                                         : Line{Span(fmt::format("  {}", form.message), fg(Color::White).bold())});
    ui::Paragraph{.lines = std::move(lines)}.render(inner, buf);
}

}  // namespace kestrel
