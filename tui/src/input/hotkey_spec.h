#pragma once

// What the texts of a hotkey binding mean: the key it is bound to and the
// action it runs. Kept apart from the actions so it can be checked alone.

#include "input/key_event.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

enum class HotkeyAction {
    LimitBuy,
    LimitSell,
    CloseHalf,
    ClosePosition,
    StopPosition,
    TrailPosition,
    CancelAll,
    FlattenAll
};

// "limit_buy", "limit_sell", "close_half", "close_position", "stop_position",
// "trail_position", "cancel_all", "flatten_all"; absent for any other text.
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

// Why the program cannot use a binding of `key` and `action`, as the
// configuration error names it ("unknown action \"explode\"", "unknown key
// \"Shift+\""); absent when it can. A modifier must be Shift, Ctrl or Alt.
std::optional<std::string> hotkey_problem(std::string_view key, std::string_view action);

// Same key, and the binding's modifiers equal the event's with or without
// Shift added: terminals report "!" without the Shift that typed it.
bool key_spec_matches(const KeySpec& spec, const KeyEvent& event);

}  // namespace kestrel
