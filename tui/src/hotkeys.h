#pragma once

// One-keystroke trading on the active symbol, bound in the configuration's
// hotkey list.

#include "app.h"
#include "config.h"
#include "key_event.h"
#include "state.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrel {

enum class HotkeyAction { LimitBuy, LimitSell, CloseHalf, ClosePosition };

// "limit_buy", "limit_sell", "close_half", "close_position"; absent for any other text.
std::optional<HotkeyAction> parse_hotkey_action(std::string_view name);

// A parsed binding key: what the event must carry to match.
struct KeySpec {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;  // for KeyCode::Char
    KeyModifiers modifiers{};
    bool operator==(const KeySpec&) const = default;
};

// "Shift+!", "Alt+1", "Ctrl+Enter", "Space": modifiers joined by "+", the key
// last. Absent when the last piece names no key (empty, unknown name, or more
// than one byte), so such a binding never matches.
std::optional<KeySpec> parse_key_spec(std::string_view text);

// Same key, and the binding's modifiers equal the event's with or without
// Shift added: terminals report "!" without the Shift that typed it.
bool key_spec_matches(const KeySpec& spec, const KeyEvent& event);

// The first binding, in configuration order, whose key matches.
const HotkeyBinding* match_hotkey(const std::vector<HotkeyBinding>& bindings, const KeyEvent& event);

// Keys the normal-mode table takes before hotkeys see them (whatever the modifiers).
bool taken_by_normal_mode(const KeyEvent& event);

// The stored quote's ask (Buy) or bid (Sell), else its last price, plus the
// offset (added for both sides). Absent without a usable quote.
std::optional<double> quote_price(const TradingState& state, std::string_view symbol, OrderSide side,
                                  std::optional<double> offset);

// A quantity as a whole number: truncated towards zero, saturating at the
// 64-bit limits, 0 for NaN.
std::int64_t whole_quantity(double quantity);

// Runs one binding's action on the active symbol, reporting on the status line.
void run_hotkey(App& app, const HotkeyBinding& binding);

// Normal mode's fallback for keys it does not take: fires the first matching
// binding while a broker is connected. Returns whether a binding fired.
bool handle_hotkey(App& app, const KeyEvent& key);

}  // namespace kestrel
