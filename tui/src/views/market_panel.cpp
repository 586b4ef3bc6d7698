/*
 * Draws the active symbol's panel as up to three stacked parts: the depth ladder, a candle chart
 * when there is height for it, and the latest prints. split_for_market_panel decides which
 * rectangle the panel gets, and draw_market_panel shares out the rows inside its border and passes
 * each part its own rectangle. The drawing code reads books, quotes, prints and candles out of App
 * anew on each call and changes nothing there. toggle_market_panel and step_chart_period are the
 * two functions that write to App.
 */
#include "views/market_panel.h"

#include "session/commands.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace kestrel {

using ui::Color;
using ui::Line;
using ui::Rect;
using ui::Style;
using ui::fg;

namespace {

constexpr std::size_t kLadderLevels = 10;
constexpr Style kHeader = fg(Color::Yellow).bold();
constexpr Style kQuiet = fg(Color::DarkGray);

// One side of the ladder: "  187.25    300 NSDQ+1".
std::string level_text(std::string_view price, std::string_view size, std::string_view makers) {
    // The header row goes through the same format as the levels, which keeps the columns in line.
    // The widths are minimums: a longer price pushes the rest of its row to the right.
    return fmt::format("{:>8} {:>6} {}", price, size, makers);
}

// The first market maker and how many more there are: a side is only a
// fifth of a wide screen.
std::string makers_text(const DepthLevel& level) {
    const std::vector<MarketMakerSize>& makers = level.market_makers;
    if (makers.empty()) return "";
    if (makers.size() == 1) return makers.front().exchange_code;
    // The count leaves out the maker already named: three makers led by NSDQ read "NSDQ+2".
    return fmt::format("{}+{}", makers.front().exchange_code, makers.size() - 1);
}

// One level with a maker on either side is enough to put the "MM" title on both columns, so the
// two headers match.
bool has_makers(const DepthUpdate& book) {
    const auto any = [](const std::vector<DepthLevel>& side) {
        return std::any_of(side.begin(), side.end(), [](const DepthLevel& l) { return !l.market_makers.empty(); });
    };
    return any(book.bids) || any(book.asks);
}

// Bid and ask columns side by side, each clipped to its half.
void draw_ladder(ui::Buffer& buf, const DepthUpdate& book, Rect area) {
    // On an odd width the ask side gets the extra column: 41 columns split into 20 and 21.
    const auto half = static_cast<std::uint16_t>(area.width / 2);
    const Rect bid_area{area.x, area.y, half, area.height};
    const Rect ask_area{static_cast<std::uint16_t>(area.x + half), area.y,
                        static_cast<std::uint16_t>(area.width - half), area.height};
    const bool makers = has_makers(book);
    const auto side = [&](const std::vector<DepthLevel>& levels, const char* name, Color colour) {
        ui::Paragraph p;
        p.lines.emplace_back(level_text(name, "Size", makers ? "MM" : ""), kHeader);
        // The header takes one row, hence i + 1. Written this way the test also holds for a height
        // of 0, where height - 1 in an unsigned type would wrap.
        for (std::size_t i = 0; i + 1 < area.height && i < levels.size() && i < kLadderLevels; ++i) {
            const DepthLevel& l = levels[i];
            p.lines.emplace_back(level_text(fmt::format("{:.2f}", l.price), fmt::format("{}", l.size), makers_text(l)),
                                 fg(colour));
        }
        return p;
    };
    side(book.bids, "Bid", Color::Green).render(bid_area, buf);
    side(book.asks, "Ask", Color::Red).render(ask_area, buf);
}

// Newest first, timed in the trader's zone; a price above the print before
// it is Green, below it Red.
void draw_prints(ui::Buffer& buf, const std::deque<TimeAndSaleUpdate>* prints, Rect area, const std::string& zone) {
    ui::Paragraph p;
    p.lines.emplace_back(fmt::format(" {:>8} {:>9} {:>7}  {}", "Time " + zone_label(zone), "Price", "Size", "Exch"),
                         kHeader);
    // A null pointer means the symbol has no entry in the prints map; it reads the same as an
    // empty list.
    if (!prints || prints->empty()) {
        p.lines.emplace_back("  no prints yet", kQuiet);
    } else {
        for (std::size_t i = 0; i + 1 < area.height && i < prints->size(); ++i) {
            const TimeAndSaleUpdate& t = (*prints)[i];
            Color colour = Color::White;
            // With the newest print first, the one before it in time is at i + 1. That print may
            // lie below the last drawn row and still decides the colour; the oldest print held has
            // nothing to compare with and stays White.
            if (i + 1 < prints->size()) {
                const double before = (*prints)[i + 1].price;
                colour = t.price > before ? Color::Green : t.price < before ? Color::Red : Color::White;
            }
            p.lines.emplace_back(fmt::format(" {:>8} {:>9.2f} {:>7}  {}", print_time_text(t.time, zone), t.price,
                                             fmt::format("{}", t.size), t.exchange_code),
                                 fg(colour));
        }
    }
    p.render(area, buf);
}

// The chart's rows: its title, then the candles; none on a short panel.
constexpr std::uint16_t kChartMinRows = 8;

// Needs an active symbol, which is dereferenced below, and an area of at least one row, since the
// plot's height is the area's less one. draw_market_panel sees to both before it calls.
void draw_chart(ui::Buffer& buf, const App& app, Rect area) {
    ui::Paragraph{.lines = {Line{ui::Span(fmt::format(" Chart {}", app.chart.period_text()), kHeader),
                                 ui::Span("  [ ]:period", kQuiet)}}}
        .render(Rect{area.x, area.y, area.width, 1}, buf);
    const Rect plot{area.x, static_cast<std::uint16_t>(area.y + 1), area.width, static_cast<std::uint16_t>(area.height - 1)};
    // The candles are regrouped on each draw from the 5-second base, so a change of period takes
    // effect at the next draw without touching the stored data.
    const std::vector<Candle> candles = regroup(app.chart.base, app.chart.period_ms());
    if (candles.empty()) {
        ui::Paragraph{.lines = {Line("  no prices yet", kQuiet)}}.render(plot, buf);
        return;
    }
    // The quote's last price is preferred for the marker; without a quote, or with one that has no
    // last price, the newest candle's close stands in.
    std::optional<double> last;
    if (auto q = app.state.quotes.find(*app.active_symbol); q != app.state.quotes.end()) last = q->second.last;
    if (!last) last = candles.back().close;
    // CandleChart keeps only a pointer to the local vector, so it has to be rendered before this
    // function returns.
    CandleChart{.candles = &candles, .period_ms = app.chart.period_ms(), .last = last}.render(plot, buf);
}

}  // namespace

void step_chart_period(App& app, int step) {
    const int n = static_cast<int>(kChartPeriodsMs.size());
    // The sum is done in int so that -1 from the first period gives -1 and is clamped to 0; in
    // size_t it would wrap to a huge index. At either end the period stays put and the status line
    // still names it.
    app.chart.period = static_cast<std::size_t>(std::clamp(static_cast<int>(app.chart.period) + step, 0, n - 1));
    app.set_status(fmt::format("Chart period {}", app.chart.period_text()));
}

void toggle_market_panel(App& app) {
    app.market_panel = !app.market_panel;
    // Called after the flag has flipped, so that it finds the panel's new state in app.
    follow_market_symbol(app);
}

// Whichever side gets no room is returned as a zero-width rectangle at the tables' origin, so
// callers can test it for emptiness. From 100 columns up both are shown: 100 columns give the
// tables 60 and the panel 40.
MarketPanelSplit split_for_market_panel(const App& app, Rect tables) {
    if (!app.market_panel) return {tables, Rect{tables.x, tables.y, 0, 0}};
    if (tables.width < kMarketPanelBesideWidth) return {Rect{tables.x, tables.y, 0, 0}, tables};
    const auto [left, right] = ui::Layout::horizontal({ui::Percentage(60), ui::Percentage(40)}).areas<2>(tables);
    return {left, right};
}

// This compares the screen's width while split_for_market_panel compares the tables' width, so the
// two agree as long as the tables span the whole screen. A screen width of 0 does not count as
// hiding them.
bool panel_hides_tables(const App& app) { return app.market_panel && app.screen_width > 0 && app.screen_width < kMarketPanelBesideWidth; }

void draw_market_panel(ui::Buffer& buf, const App& app, Rect area) {
    const std::string title = app.active_symbol ? fmt::format(" Market {} — m:close ", *app.active_symbol)
                                                : std::string(" Market — m:close ");
    const ui::Block block{.borders = ui::Borders::All, .border_style = fg(Color::Cyan), .title = Line(title)};
    block.render(area, buf);
    // Clipping to the buffer first means the row arithmetic below counts only rows that exist on
    // screen.
    const Rect inner = block.inner(area.intersection(buf.area()));
    if (inner.empty()) return;
    if (!app.active_symbol) {
        ui::Paragraph{.lines = {Line("  navigate to a position or order", kQuiet)}}.render(inner, buf);
        return;
    }
    const auto book_it = app.state.books.find(*app.active_symbol);
    const DepthUpdate* book = book_it == app.state.books.end() ? nullptr : &book_it->second;
    // A tall panel gives two fifths of its rows to the chart; the ladder
    // gets at most half of the rest, so the latest prints always show.
    const std::uint16_t chart_rows = inner.height >= 2 * kChartMinRows ? inner.height * 2 / 5 : 0;
    // With 30 inner rows the chart takes 12 and leaves 18. The ladder may then show min(10, 18 / 2
    // - 1) = 8 levels, 9 rows with its header. After a blank row the chart has 11 rows and another
    // blank, and the prints get the last 8.
    const auto lists = static_cast<std::uint16_t>(inner.height - chart_rows);
    // Without a book one level is still reserved, for the "no depth yet" line.
    std::size_t levels = book ? std::max(book->bids.size(), book->asks.size()) : 1;
    levels = std::clamp<std::size_t>(levels, 1, kLadderLevels);
    // The inner max keeps at least one level on a very short panel, where lists / 2 - 1 would be 0
    // or less.
    levels = std::min<std::size_t>(levels, std::max(lists / 2, 2) - 1);
    const auto ladder_rows = static_cast<std::uint16_t>(std::min<std::size_t>(levels + 1, inner.height));
    const Rect ladder{inner.x, inner.y, inner.width, ladder_rows};
    if (book) {
        draw_ladder(buf, *book, ladder);
    } else {
        ui::Paragraph{.lines = {Line(level_text("Bid", "Size", ""), kHeader), Line("  no depth yet", kQuiet)}}
            .render(ladder, buf);
    }
    // One blank row between the ladder, the chart and the prints.
    std::uint16_t used = ladder_rows + 1;
    // The chart is drawn one row shorter than its share; the row left over is the blank above the
    // prints, so used still moves on by the full share.
    if (chart_rows > 0) {
        draw_chart(buf, app, Rect{inner.x, static_cast<std::uint16_t>(inner.y + used), inner.width,
                                  static_cast<std::uint16_t>(chart_rows - 1)});
        used = static_cast<std::uint16_t>(used + chart_rows);
    }
    // Stops before the height below is subtracted into an unsigned type. Three inner rows end
    // here: header, one level and the blank use them up.
    if (used >= inner.height) return;
    const auto prints_it = app.state.prints.find(*app.active_symbol);
    draw_prints(buf, prints_it == app.state.prints.end() ? nullptr : &prints_it->second,
                Rect{inner.x, static_cast<std::uint16_t>(inner.y + used), inner.width,
                     static_cast<std::uint16_t>(inner.height - used)},
                app.config.tui.zone());
}

std::string print_time_text(std::int64_t epoch_ms, std::string_view zone) {
    using namespace std::chrono;
    // Floor drops the milliseconds: 1999 ms is shown as second 1, not rounded up to 2.
    return clock_text(floor<seconds>(sys_time<milliseconds>{milliseconds{epoch_ms}}), zone);
}

}  // namespace kestrel
