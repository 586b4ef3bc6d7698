#pragma once

// The symbol search ("/"), short-locate ("L") and help ("?") dialogs: their
// keys, the broker calls they hand to the command worker, and their drawing.

#include "session/app.h"
#include "widgets/widgets.h"

#include <chrono>
#include <string_view>
#include <vector>

namespace kestrel {

// The search goes out once typing has stopped this long.
inline constexpr std::chrono::milliseconds kSearchDelay{300};

void open_symbol_search(App& app);
void handle_symbol_search_key(App& app, const KeyEvent& key, std::chrono::steady_clock::time_point now);
// Hands the typed query to the worker once its time has come; the loop's
// tick calls it. An answer for any other query than the one shown is dropped.
void start_due_search(App& app, std::chrono::steady_clock::time_point now);

void open_short_locate(App& app);
void handle_short_locate_key(App& app, const KeyEvent& key);
// The state's locate requests for `symbol`, in arrival order.
std::vector<const ShortLocateRequest*> locates_for(const TradingState& state, std::string_view symbol);

// Any key closes it.
void handle_help_key(App& app);

void draw_symbol_search(ui::Buffer& buf, const App& app, ui::Rect area);
void draw_short_locate(ui::Buffer& buf, const App& app, ui::Rect area);
void draw_help(ui::Buffer& buf, const App& app, ui::Rect area);

}  // namespace kestrel
