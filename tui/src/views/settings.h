#pragma once

// The settings dialog's keys and saving: edits App::config in memory, writes
// the configuration file and the DXtrade login to the credential store.

#include "session/app.h"
#include "config.h"
#include "input/key_event.h"

#include <cstdint>
#include <string_view>

namespace kestrel {

// Field indexes of SettingsForm::field.
namespace settings_field {
inline constexpr std::uint8_t broker_kind = 0;
inline constexpr std::uint8_t url = 1;
inline constexpr std::uint8_t username = 2;
inline constexpr std::uint8_t password = 3;
inline constexpr std::uint8_t gateway = 4;
inline constexpr std::uint8_t client_id = 5;
inline constexpr std::uint8_t account = 6;
inline constexpr std::uint8_t allow_live = 7;
inline constexpr std::uint8_t debug_log = 8;
inline constexpr std::uint8_t max_quantity = 9;
inline constexpr std::uint8_t max_value = 10;
inline constexpr std::uint8_t confirm_live = 11;
inline constexpr std::uint8_t auto_reconnect = 12;
inline constexpr std::uint8_t allow_reversal = 13;
inline constexpr std::uint8_t market_lines = 14;
inline constexpr std::uint8_t count = 15;
}  // namespace settings_field

// What the Password row shows of a password, whatever its length: its
// length is a hint to anyone looking over the trader's shoulder.
inline constexpr std::string_view kPasswordMask = "********";

// The form as the dialog opens: from the configuration, plus the login from
// the credential store (left empty when the store cannot be read).
SettingsForm build_settings_form(const Config& config);

// Esc in normal mode: a fresh form, and the dialog takes the keys.
void open_settings(App& app);

// The field Tab (or Shift+Tab, with `backwards`) moves to from `field`;
// fields of the broker not selected are skipped.
std::uint8_t next_settings_field(std::uint8_t field, SettingsBroker broker, bool backwards);

void handle_settings_key(App& app, const KeyEvent& key);

// Enter: validates, stores the login (DXtrade), updates App::config, reopens
// the debug log and writes the file it was read from (App::config_path).
void save_settings(App& app);

}  // namespace kestrel
