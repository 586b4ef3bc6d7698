#pragma once

// The market panel's candle chart: candles of the active symbol's trade
// prints and last-price ticks since it became active, and the widget that
// draws them into the cell buffer.

#include "widgets/widgets.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct Candle {
    std::int64_t start_ms = 0;  // the period's first millisecond, since the epoch
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    bool up() const { return close >= open; }
    bool operator==(const Candle&) const = default;
};

// The periods `[` and `]` step through.
inline constexpr std::array<std::int64_t, 4> kChartPeriodsMs{5'000, 15'000, 60'000, 300'000};
inline constexpr std::size_t kDefaultChartPeriod = 1;  // 15 s

// One print into candles of `period_ms`, oldest first: a print in the last
// candle's period extends it, a later one starts the next candle (a period
// without prints has none), one in an earlier period is folded into that
// period's candle when it is kept (prints may come late) and otherwise
// dropped. A print exactly on a period's first millisecond starts that period.
template <typename Candles>
void add_print(Candles& candles, std::int64_t period_ms, std::int64_t time_ms, double price);

// Every print, in arrival order, through add_print.
struct Print {
    std::int64_t time_ms = 0;
    double price = 0;
};
std::vector<Candle> candles_of(const std::vector<Print>& prints, std::int64_t period_ms);

// Candles of a period that is a multiple of theirs, from theirs.
std::vector<Candle> regroup(const std::deque<Candle>& candles, std::int64_t period_ms);

// The chart's data: 5-second candles of one symbol, from which every period
// is made; bounded, the oldest go first.
struct PriceChart {
    static constexpr std::size_t kKept = 6 * 3600 / 5;  // six hours at 5 s

    std::optional<std::string> symbol;
    std::deque<Candle> base;
    std::size_t period = kDefaultChartPeriod;

    // Starts again for a new symbol.
    void follow(const std::optional<std::string>& active);
    void add(std::int64_t time_ms, double price);
    std::int64_t period_ms() const { return kChartPeriodsMs[period]; }
    // "5s", "15s", "1m", "5m".
    std::string period_text() const;
};

// Draws `candles` (oldest first, of `period_ms`) with the newest on the right
// edge and one column for each period back from it, two cells a candle; a
// price scale on the right, the last price marked there. Up candles are
// green with a hollow body (║), down candles red and filled (█), so they
// differ without colour too; wicks are │.
struct CandleChart {
    const std::vector<Candle>* candles = nullptr;
    std::int64_t period_ms = 15'000;
    std::optional<double> last;

    void render(ui::Rect area, ui::Buffer& buf) const;
};

// Each candle takes this many columns; the scale this many on the right.
inline constexpr std::uint16_t kCandleColumns = 2;
inline constexpr std::uint16_t kChartScaleColumns = 9;

}  // namespace kestrel
