#pragma once

// One-keystroke trading on the active symbol, bound in the configuration's
// hotkey list.

#include "session/app.h"
#include "config.h"
#include "input/hotkey_spec.h"
#include "state.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrel {

// What the desk decides from: the account on screen and its orders.
DeskBook desk_book(App& app);

// The first binding, in configuration order, whose key matches.
const HotkeyBinding* match_hotkey(const std::vector<HotkeyBinding>& bindings, const KeyEvent& event);

// Keys the normal-mode table takes before hotkeys see them: its keys
// without Ctrl or Alt, and Ctrl+C and Ctrl+Z, which every screen takes.
bool taken_by_normal_mode(const KeyEvent& event);

// The stored quote's ask (Buy) or bid (Sell), else its last price, plus the
// offset (added for both sides). Absent without a usable quote.
std::optional<double> quote_price(const TradingState& state, std::string_view symbol, OrderSide side,
                                  std::optional<double> offset);

// A quantity as a whole number: truncated towards zero, saturating at the
// 64-bit limits, 0 for NaN.
std::int64_t whole_quantity(double quantity);

// Closes the whole position in `symbol` ("x" on a position, the close
// hotkey): its stops first, then the platform's close or a market order.
void close_whole_position(App& app, const Position& position, const std::string& symbol);

// Runs one binding's action on the active symbol, reporting on the status line.
void run_hotkey(App& app, const HotkeyBinding& binding);

// Normal mode's fallback for keys it does not take: fires the first matching
// binding while a broker is connected. Returns whether a binding fired.
bool handle_hotkey(App& app, const KeyEvent& key);

}  // namespace kestrel
