#pragma once

// The market panel ("m"): the active symbol's depth ladder above its latest
// prints. Beside the tables on a wide screen, in their place on a narrow one.

#include "session/app.h"
#include "views/clock.h"
#include "widgets/widgets.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

// Screens at least this wide keep the tables beside the panel.
inline constexpr std::uint16_t kMarketPanelBesideWidth = 100;

// Opens or closes the panel and moves the subscriptions with it.
void toggle_market_panel(App& app);

// `[` (-1) and `]` (+1): the chart's next shorter or longer period.
void step_chart_period(App& app, int step);

// Where the tables go once the panel (when open) has taken its part of
// `tables`; empty when it takes them all.
struct MarketPanelSplit {
    ui::Rect tables;
    ui::Rect panel;
};
MarketPanelSplit split_for_market_panel(const App& app, ui::Rect tables);

// The panel is open on a screen too narrow to keep the tables beside it:
// a key that acts on a table row would act on a row the trader cannot see.
bool panel_hides_tables(const App& app);
inline constexpr std::string_view kPanelHidesRows = "Close the market panel (m) to act on a row";

void draw_market_panel(ui::Buffer& buf, const App& app, ui::Rect area);

// HH:MM:SS in `zone`; UTC without time-zone data.
std::string print_time_text(std::int64_t epoch_ms, std::string_view zone = kDefaultTimeZone);

}  // namespace kestrel
