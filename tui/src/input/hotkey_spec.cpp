/*
 * Turns the key and action texts of a hotkey binding into values that can be compared, and puts
 * into words why a text cannot be used. Both parsers look names up in constant tables by exact,
 * case-sensitive match. key_spec_matches then compares a parsed key with a key event, while
 * hotkey_problem runs both parsers and adds a stricter check of the modifiers. Nothing here keeps
 * state, so the functions can be called in any order.
 */
#include "input/hotkey_spec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>

namespace kestrel {

namespace {

struct ActionName {
    std::string_view name;
    HotkeyAction action;
};

constexpr std::array<ActionName, 8> kActionNames{{
    {"limit_buy", HotkeyAction::LimitBuy},
    {"limit_sell", HotkeyAction::LimitSell},
    {"close_half", HotkeyAction::CloseHalf},
    {"close_position", HotkeyAction::ClosePosition},
    {"stop_position", HotkeyAction::StopPosition},
    {"trail_position", HotkeyAction::TrailPosition},
    {"cancel_all", HotkeyAction::CancelAll},
    {"flatten_all", HotkeyAction::FlattenAll},
}};

struct KeyName {
    std::string_view name;
    KeyCode code;
    char32_t ch;
};

// Space is a character key, so it carries KeyCode::Char and its character; the other entries are
// told apart by code alone and leave ch at 0.
constexpr std::array<KeyName, 9> kKeyNames{{
    {"Enter", KeyCode::Enter, 0},
    {"Esc", KeyCode::Esc, 0},
    {"Tab", KeyCode::Tab, 0},
    {"Backspace", KeyCode::Backspace, 0},
    {"Up", KeyCode::Up, 0},
    {"Down", KeyCode::Down, 0},
    {"Left", KeyCode::Left, 0},
    {"Right", KeyCode::Right, 0},
    {"Space", KeyCode::Char, U' '},
}};

}  // namespace

std::optional<HotkeyAction> parse_hotkey_action(std::string_view name) {
    for (const ActionName& a : kActionNames)
        if (a.name == name) return a.action;
    return std::nullopt;
}

std::optional<KeySpec> parse_key_spec(std::string_view text) {
    KeySpec spec;
    const std::size_t last_plus = text.rfind('+');
    const std::string_view key = last_plus == std::string_view::npos ? text : text.substr(last_plus + 1);
    const std::string_view mods = last_plus == std::string_view::npos ? std::string_view{} : text.substr(0, last_plus);

    // One ASCII byte stands for itself: "Shift+!" splits at index 5 into "Shift" and "!". A longer
    // UTF-8 character goes to the name table and is not found there.
    if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) {
        spec.code = KeyCode::Char;
        spec.ch = static_cast<char32_t>(key[0]);
    } else {
        auto named = std::ranges::find(kKeyNames, key, &KeyName::name);
        if (named == kKeyNames.end()) return std::nullopt;
        spec.code = named->code;
        spec.ch = named->ch;
    }

    if (last_plus != std::string_view::npos) {
        for (auto piece : std::views::split(mods, '+')) {
            const std::string_view m(piece.begin(), piece.end());
            // Unknown modifier names add nothing.
            if (m == "Shift") spec.modifiers.shift = true;
            else if (m == "Ctrl") spec.modifiers.ctrl = true;
            else if (m == "Alt") spec.modifiers.alt = true;
        }
    }
    return spec;
}

std::optional<std::string> hotkey_problem(std::string_view key, std::string_view action) {
    if (!parse_hotkey_action(action)) return fmt::format("unknown action \"{}\"", action);
    bool modifiers_known = true;
    // parse_key_spec skips a modifier it does not know, so "Foo+1" would parse as plain 1. The
    // pieces are checked here so that it is reported instead.
    if (const std::size_t last_plus = key.rfind('+'); last_plus != std::string_view::npos && last_plus > 0) {
        for (auto piece : std::views::split(key.substr(0, last_plus), '+')) {
            const std::string_view m(piece.begin(), piece.end());
            modifiers_known = modifiers_known && (m == "Shift" || m == "Ctrl" || m == "Alt");
        }
    }
    if (!modifiers_known || !parse_key_spec(key)) return fmt::format("unknown key \"{}\"", key);
    return std::nullopt;
}

bool key_spec_matches(const KeySpec& spec, const KeyEvent& event) {
    if (spec.code != event.code) return false;
    if (spec.code == KeyCode::Char && spec.ch != event.ch) return false;
    // Shift is added to the event only: "Shift+!" matches a bare "!", but a binding of "!" does
    // not match an event that reports Shift. Ctrl and Alt must agree exactly.
    KeyModifiers shifted = event.modifiers;
    shifted.shift = true;
    return spec.modifiers == event.modifiers || spec.modifiers == shifted;
}

}  // namespace kestrel
