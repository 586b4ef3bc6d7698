/*
 * Collects prices into candles and draws them as a chart. PriceChart::add puts each price into
 * 5-second candles through add_print, regroup merges those into the period on show, and
 * CandleChart::render plots the result. Candles are kept in ascending order of start_ms with one
 * candle per period; the binary search in add_print, the merging in regroup and the backward walk
 * in render all depend on that order.
 */
#include "views/price_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

std::int64_t period_start(std::int64_t time_ms, std::int64_t period_ms) {
    // Floor, so prints before the epoch still fall into whole periods.
    std::int64_t q = time_ms / period_ms;
    // Integer division rounds toward zero, so negative times need one step down: with a 5000 ms
    // period, -1 gives q = 0 and then -1, a start of -5000.
    if (time_ms % period_ms < 0) --q;
    return q * period_ms;
}

// Leaves open and close alone, which is what lets add_print use it for late prints too.
void extend(Candle& c, double price) {
    c.high = std::max(c.high, price);
    c.low = std::min(c.low, price);
}

}  // namespace

template <typename Candles>
void add_print(Candles& candles, std::int64_t period_ms, std::int64_t time_ms, double price) {
    // Has to come before period_start, which divides by the period. A NaN or infinite price would
    // otherwise stay in the candle's high or low and spoil the chart's scale.
    if (!std::isfinite(price) || period_ms <= 0) return;
    const std::int64_t start = period_start(time_ms, period_ms);
    if (candles.empty() || start > candles.back().start_ms) {
        candles.push_back(Candle{start, price, price, price, price});
        return;
    }
    if (start == candles.back().start_ms) {
        extend(candles.back(), price);
        // Arrival decides the close: a print that comes second sets it even if its own time is
        // earlier within the period.
        candles.back().close = price;
        return;
    }
    // A late print: its own period's candle, if that is still kept. Its
    // close stays the later print's.
    auto it = std::lower_bound(candles.begin(), candles.end(), start,
                               [](const Candle& c, std::int64_t s) { return c.start_ms < s; });
    if (it != candles.end() && it->start_ms == start) extend(*it, price);
}

// The template's body is in this file, so each container type used elsewhere needs its
// instantiation here: the vector serves candles_of, the deque PriceChart.
template void add_print(std::vector<Candle>&, std::int64_t, std::int64_t, double);
template void add_print(std::deque<Candle>&, std::int64_t, std::int64_t, double);

std::vector<Candle> candles_of(const std::vector<Print>& prints, std::int64_t period_ms) {
    std::vector<Candle> out;
    for (const Print& p : prints) add_print(out, period_ms, p.time_ms, p.price);
    return out;
}

std::vector<Candle> regroup(const std::deque<Candle>& candles, std::int64_t period_ms) {
    std::vector<Candle> out;
    for (const Candle& c : candles) {
        const std::int64_t start = period_start(c.start_ms, period_ms);
        // Only the last group is compared, so the input must be in time order. For a 15000 ms
        // period, candles starting at 0, 5000 and 10000 join the group at 0 and the one at 15000
        // opens the next. A group keeps its first candle's open and takes its last candle's close.
        if (out.empty() || out.back().start_ms != start) {
            out.push_back(Candle{start, c.open, c.high, c.low, c.close});
        } else {
            Candle& o = out.back();
            o.high = std::max(o.high, c.high);
            o.low = std::min(o.low, c.low);
            o.close = c.close;
        }
    }
    return out;
}

void PriceChart::follow(const std::optional<std::string>& active) {
    // The same symbol keeps its candles. No active symbol counts as a change too and clears them;
    // the chosen period is kept either way.
    if (active == symbol) return;
    symbol = active;
    base.clear();
}

void PriceChart::add(std::int64_t time_ms, double price) {
    // The base uses the shortest period because regroup can merge candles but not split them.
    add_print(base, kChartPeriodsMs.front(), time_ms, price);
    while (base.size() > kKept) base.pop_front();
}

std::string PriceChart::period_text() const {
    const std::int64_t s = period_ms() / 1000;
    return s < 60 ? fmt::format("{}s", s) : fmt::format("{}m", s / 60);
}

void CandleChart::render(ui::Rect area, ui::Buffer& buf) const {
    area = area.intersection(buf.area());
    // Narrower than 12 columns or lower than 3 rows, nothing is drawn. This guarantees room for at
    // least one candle below and a rows - 1 above zero.
    if (area.width <= kChartScaleColumns + kCandleColumns || area.height < 3 || !candles || candles->empty()) return;
    const auto plot_width = static_cast<std::uint16_t>(area.width - kChartScaleColumns);
    const std::size_t fits = plot_width / kCandleColumns;
    // The newest candle sits at the right edge; earlier periods to its left.
    const std::int64_t newest = candles->back().start_ms;
    const auto periods_back = [&](const Candle& c) { return (newest - c.start_ms) / period_ms; };
    // The newest candle is 0 periods back and so is always taken, which makes first safe to
    // dereference. Periods without a candle still use up their columns.
    auto first = candles->end();
    while (first != candles->begin() && periods_back(*(first - 1)) < static_cast<std::int64_t>(fits)) --first;

    double lo = first->low;
    double hi = first->high;
    for (auto it = first; it != candles->end(); ++it) {
        lo = std::min(lo, it->low);
        hi = std::max(hi, it->high);
    }
    // Widening the range to the last price keeps its marker within rows 0 to rows - 1.
    if (last && std::isfinite(*last)) {
        lo = std::min(lo, *last);
        hi = std::max(hi, *last);
    }
    const int rows = area.height;
    // Row 0 is the top: the highest price.
    const auto row_of = [&](double price) {
        // With a single price in view there is no range to divide by, so everything goes on the
        // middle row.
        if (hi <= lo) return rows / 2;
        // With 11 rows from 110 down to 100, a price of 107 lands on row 3.
        return static_cast<int>(std::lround((hi - price) / (hi - lo) * (rows - 1)));
    };

    for (auto it = first; it != candles->end(); ++it) {
        const Candle& c = *it;
        // On a 40-column area the plot has 31 columns, and the newest candle's glyph is at column
        // 29 with a blank after it.
        const auto x = static_cast<std::uint16_t>(area.x + plot_width - kCandleColumns * (periods_back(c) + 1));
        const ui::Style style = ui::fg(c.up() ? ui::Color::Green : ui::Color::Red);
        const int body_top = row_of(std::max(c.open, c.close));
        const int body_bottom = row_of(std::min(c.open, c.close));
        // Rows grow downward, so the high has the smaller row number. A candle whose open equals
        // its close still gets one body row.
        for (int r = row_of(c.high); r <= row_of(c.low); ++r) {
            const bool body = r >= body_top && r <= body_bottom;
            buf.set_string(x, static_cast<std::uint16_t>(area.y + r), body ? (c.up() ? "║" : "█") : "│", style);
        }
    }

    // The scale: the highest and lowest price, and the last one marked.
    const auto scale_x = static_cast<std::uint16_t>(area.x + plot_width);
    const ui::Style gray = ui::fg(ui::Color::Gray);
    const auto label = [&](int row, std::string text, const ui::Style& style) {
        buf.set_stringn(scale_x, static_cast<std::uint16_t>(area.y + row), text, kChartScaleColumns, style);
    };
    label(0, fmt::format(" {:.2f}", hi), gray);
    label(rows - 1, fmt::format(" {:.2f}", lo), gray);
    // Drawn after the other two labels, so it replaces one of them when the last price falls on
    // the top or bottom row.
    if (last && std::isfinite(*last)) label(row_of(*last), fmt::format("◀{:.2f}", *last), ui::fg(ui::Color::Yellow).bold());
}

}  // namespace kestrel
