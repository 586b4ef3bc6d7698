#pragma once

#include "broker_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" or "ibkr", as written in the file.
const char* broker_type_name(BrokerType t);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Legacy login keys: read from the file, never written back.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // TWS: the market data lines the program takes at once, each quoted symbol one.
    std::optional<std::uint32_t> market_data_lines;
    std::size_t quote_lines() const { return market_data_lines.value_or(100); }
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    // Reconnect by itself after a lost line; absent means yes.
    std::optional<bool> auto_reconnect;
    bool reconnects() const { return auto_reconnect.value_or(true); }
    // The zone every time on screen and in the report is shown in.
    std::optional<std::string> time_zone;
    std::string zone() const { return time_zone.value_or("America/New_York"); }
    bool operator==(const TuiConfig&) const = default;
};

// Checks every order passes in the program before it is sent; absent keys
// mean no limit.
struct PrecautionsConfig {
    std::optional<double> max_order_quantity;
    std::optional<double> max_order_value;
    std::optional<bool> confirm_live;
    // An order larger than the position on the other side turns it; refused
    // unless this is set.
    std::optional<bool> allow_reversal;
    bool reversals() const { return allow_reversal.value_or(false); }
    bool any() const { return max_order_quantity || max_order_value || confirm_live || allow_reversal; }
    bool operator==(const PrecautionsConfig&) const = default;
};

// The symbols quoted in the watchlist table, in the trader's order.
struct WatchlistConfig {
    static constexpr std::size_t kMaxSymbols = 100;
    std::vector<std::string> symbols;
    bool operator==(const WatchlistConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    PrecautionsConfig precautions;
    WatchlistConfig watchlist;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;
    bool operator==(const Config&) const = default;
};

// %APPDATA%/kestrel/config.toml, or "Cannot determine APPDATA directory".
std::expected<std::filesystem::path, BrokerError> config_path();

std::expected<Config, BrokerError> load_config(const std::filesystem::path& path);

// Parses TOML text into a Config; the error is the reader's own message.
std::expected<Config, std::string> parse_config(std::string_view text);

// The document save_config writes: keys in a fixed order, login keys never.
std::string serialize_config(const Config& config);

// Writes the file (creating its folder); without a path, config_path() is used.
std::expected<void, BrokerError> save_config(const Config& config,
                                             const std::optional<std::filesystem::path>& path = std::nullopt);

// "No such file or directory (os error 2)": the operating system's text for errno.
std::string os_error_text(int err);

}  // namespace kestrel
