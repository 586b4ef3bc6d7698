#pragma once

// The trading screen, drawn from App into a cell buffer once per loop
// iteration: header, account figures, quote and hotkey line, the positions
// and orders tables, the footer and, on top, the dialog of the current mode.

#include "session/app.h"
#include "config.h"
#include "views/clock.h"
#include "model.h"
#include "desk/realised_pnl.h"
#include "widgets/widgets.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel {

// realised_pnl of the orders table's list, kept until orders_seen changes;
// after one order changed in place, only its symbol's is worked out again.
const std::unordered_map<std::string, Realised>& visible_realised_pnl(const App& app);

// An amount and the colour it is shown in.
struct MetricText {
    std::string text;
    ui::Color color;
    bool operator==(const MetricText&) const = default;
};

// Two decimals, Green when >= 0 and Red when negative; "--" in DarkGray when absent.
MetricText metric_text(std::optional<double> value);

// Two decimals, or "--" when absent.
std::string price_text(std::optional<double> value);


// "S-!:buy×1", "M-1:sell×2", "S-C:½close", "S-X:close".
std::string hotkey_label(const HotkeyBinding& binding);

// The Time column: transaction time, else issue time, else "--"; an ISO 8601
// date-time is shown as its clock time in `zone` ("09:45:12").
std::string order_time_text(const Order& order, std::string_view zone = kDefaultTimeZone);

// The Id column: the broker's order id, else the order key.
std::string order_id_text(const Order& order);

// A status as the screen spells it: one word for both brokers' spellings
// of a cancel (CANCELED shows as CANCELLED); the journal keeps the broker's.
std::string_view status_word(std::string_view status);

// The Realised column: each symbol's realised P&L summed over its orders.
const std::map<std::string, Realised>& realised_by_symbol(const App& app);

// Paints the whole buffer area from `app`. Writes only the two tables'
// scroll offsets.
void draw(ui::Buffer& buf, App& app);

// Clears `rect`, frames it with `title` and returns the inside.
ui::Rect dialog_frame(ui::Buffer& buf, ui::Rect rect, const char* title);

// The settings dialog's content inside its frame.
void draw_settings(ui::Buffer& buf, const App& app, ui::Rect inner);

}  // namespace kestrel
