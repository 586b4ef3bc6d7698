/*
 * Runs the settings dialog on a working copy: a form is filled from the config and the credential
 * store, edited key by key, and copied back to app.config, the store and disk when Enter is
 * pressed. The form's field index ties the steps together, as it picks the string that typing
 * changes, the switch that gets flipped and where Tab goes next. Saving checks the input before it
 * writes, and a refused step leaves its reason in form.message with the dialog still open. Opening
 * the dialog has to come before key handling, since it fills the form that the keys then edit.
 */
#include "views/settings.h"

#include "input/text_edit.h"
#include "session/commands.h"

#include "credentials.h"
#include "debug_log.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace kestrel {

namespace {

namespace sf = settings_field;

// Has to stay outside the range of real field indices, because next_settings_field tells "ask the
// broker" from a real target by this value.
constexpr std::uint8_t kNoField = 0xFF;

// Tab order by field index; kNoField where the broker decides.
constexpr std::array<std::uint8_t, sf::count> kForward{
    kNoField,       sf::username,  sf::password,     sf::account,   sf::client_id,      sf::market_lines,  sf::allow_live,
    sf::debug_log,  sf::max_quantity, sf::max_value, sf::confirm_live, sf::allow_reversal, sf::broker_kind, sf::auto_reconnect,
    sf::account};
// The reverse of kForward. Both tables are positional, so an entry's place must match the value of
// its settings_field constant; a new or moved field needs both edited together, or Tab and
// Shift+Tab take different routes.
constexpr std::array<std::uint8_t, sf::count> kBackward{
    sf::auto_reconnect, sf::broker_kind, sf::url,       sf::username,     sf::broker_kind, sf::gateway,   kNoField,
    sf::account,        sf::allow_live,  sf::debug_log, sf::max_quantity, sf::max_value,   sf::allow_reversal, sf::confirm_live,
    sf::client_id};

// The two limits may hold fractions, so they accept a dot as well as digits; client_id and
// market_lines take digits alone.
bool is_number_field(std::uint8_t field) {
    return field == sf::max_quantity || field == sf::max_value;
}

// The text behind a field index; null for the two toggles.
std::string* text_field(SettingsForm& form) {
    switch (form.field) {
        case sf::url: return &form.url;
        case sf::username: return &form.username;
        case sf::password: return &form.password;
        case sf::gateway: return &form.gateway;
        case sf::client_id: return &form.client_id;
        case sf::account: return &form.account;
        case sf::debug_log: return &form.debug_log;
        case sf::max_quantity: return &form.max_quantity;
        case sf::max_value: return &form.max_value;
        case sf::market_lines: return &form.market_lines;
        default: return nullptr;
    }
}

// Does nothing when a text field has the focus, which is why Left and Right can call it unchecked.
// The broker flips only while broker_kind has the focus, so the focus is never left on a field of
// the broker just switched away from.
void toggle(SettingsForm& form) {
    if (form.field == sf::broker_kind)
        form.broker_kind =
            form.broker_kind == SettingsBroker::DxTrade ? SettingsBroker::Ibkr : SettingsBroker::DxTrade;
    else if (form.field == sf::allow_live)
        form.allow_live = !form.allow_live;
    else if (form.field == sf::confirm_live)
        form.confirm_live = !form.confirm_live;
    else if (form.field == sf::auto_reconnect)
        form.auto_reconnect = !form.auto_reconnect;
    else if (form.field == sf::allow_reversal)
        form.allow_reversal = !form.allow_reversal;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// A signed 32-bit decimal, as the whole text; absent otherwise.
std::optional<std::int32_t> parse_client_id(std::string_view text) {
    // from_chars rejects a leading plus, so one is dropped first: "+7" gives 7. In "+-7" it is
    // kept so that the parse fails instead of yielding -7, and a lone "+" fails too.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: ec catches text with no number and overflow such as "2147483648",
    // while the end pointer catches trailing characters, as in "12a", where from_chars succeeds
    // after "12".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A limit as the file keeps it: shortest form, as the dialog shows it.
std::string limit_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : ""; }

// Turns a blank field into an absent setting, the reverse of the value_or("") calls in
// build_settings_form.
std::optional<std::string> unless_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

SettingsForm build_settings_form(const Config& config) {
    SettingsForm form;
    form.broker_kind = config.broker.broker_type == BrokerType::Ibkr ? SettingsBroker::Ibkr : SettingsBroker::DxTrade;
    form.url = config.broker.base_url;
    const std::shared_ptr<CredentialStore> store = credential_store();
    if (auto login = load_credentials(*store)) {
        form.username = login->username;
        form.password = login->password;
    } else {
        // Only "nothing stored" is a clean read; anything else may hide a login.
        auto user = store->read(CREDENTIAL_SERVICE, "username");
        // The order matters, as error() may be read only when the read failed. A username that is
        // found although load_credentials gave nothing also counts as unreadable, and
        // save_settings then keeps the stored login if both fields are left empty.
        form.login_unreadable = user || user.error().kind != CredentialStoreError::Kind::NoEntry;
    }
    form.gateway = config.broker.gateway_address.value_or("");
    if (config.broker.client_id) form.client_id = std::to_string(*config.broker.client_id);
    if (config.broker.market_data_lines) form.market_lines = std::to_string(*config.broker.market_data_lines);
    form.account = config.account.id.value_or("");
    form.allow_live = config.account.allow_live;
    form.debug_log = config.tui.debug_log.value_or("");
    form.max_quantity = limit_text(config.precautions.max_order_quantity);
    form.max_value = limit_text(config.precautions.max_order_value);
    form.confirm_live = config.precautions.confirm_live.value_or(false);
    form.allow_reversal = config.precautions.reversals();
    form.auto_reconnect = config.tui.reconnects();
    return form;
}

// The form is rebuilt on every opening, so edits dropped with Esc do not come back.
void open_settings(App& app) {
    app.settings = build_settings_form(app.config);
    app.mode = Mode::Settings;
}

std::uint8_t next_settings_field(std::uint8_t field, SettingsBroker broker, bool backwards) {
    // Guards the table lookup below against an index past the end by restarting at the broker
    // field.
    if (field >= sf::count) return sf::broker_kind;
    const bool dxtrade = broker == SettingsBroker::DxTrade;
    const std::uint8_t next = (backwards ? kBackward : kForward)[field];
    if (next != kNoField) return next;
    // Account is shared by both brokers, so the step back from it depends on which fields come
    // before it: password for DxTrade, market_lines for Ibkr. The forward case below splits the
    // same way after broker_kind.
    if (backwards) return dxtrade ? sf::password : sf::market_lines;
    return dxtrade ? sf::url : sf::gateway;
}

void handle_settings_key(App& app, const KeyEvent& key) {
    SettingsForm& form = app.settings;
    std::string* text = text_field(form);
    switch (key.code) {
        case KeyCode::Char:
            if (!text) {
                // A space flips a switch only when no text field has the focus; in free text
                // fields it is typed like other characters.
                if (key.ch == U' ') toggle(form);
            } else if (is_number_field(form.field)) {
                if ((key.ch >= U'0' && key.ch <= U'9') || key.ch == U'.') append_char(*text, key.ch);
            } else if ((form.field != sf::client_id && form.field != sf::market_lines) ||
                       (key.ch >= U'0' && key.ch <= U'9')) {
                // Reached by free text fields with any character, and by client_id and
                // market_lines with digits only.
                append_char(*text, key.ch);
            }
            break;
        case KeyCode::Backspace:
            if (text) pop_char(*text);
            break;
        case KeyCode::Left:
        case KeyCode::Right:
            toggle(form);
            break;
        case KeyCode::Tab:
            form.field = next_settings_field(form.field, form.broker_kind, key.modifiers.shift);
            form.message.clear();
            break;
        case KeyCode::Esc:
            app.mode = Mode::Normal;
            break;
        case KeyCode::Enter:
            save_settings(app);
            break;
        default:
            break;
    }
}

void save_settings(App& app) {
    SettingsForm& form = app.settings;
    const std::string url = trimmed(form.url);
    const std::string gateway = trimmed(form.gateway);
    const std::string client_id = trimmed(form.client_id);
    // A reference into the live config, so writes through it take effect at once. That is why the
    // early returns for bad input come before the first assignment in either branch.
    BrokerConfig& broker = app.config.broker;

    // Limits first: nothing is written while one of them is unreadable.
    PrecautionsConfig precautions;
    for (auto [text, limit, name] : {std::tuple{&form.max_quantity, &precautions.max_order_quantity, "max_order_quantity"},
                                     std::tuple{&form.max_value, &precautions.max_order_value, "max_order_value"}}) {
        const std::string value = trimmed(*text);
        if (value.empty()) continue;
        double v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // Written as !(v > 0) so that NaN is refused along with zero and negatives. "1.2.3" fails
        // on the end pointer, since parsing stops at the second dot.
        if (ec != std::errc{} || end != value.data() + value.size() || !(v > 0)) {
            form.message = fmt::format("Enter a valid {} (empty for no limit)", name);
            return;
        }
        *limit = v;
    }
    // Off is stored as absent, which build_settings_form reads back as false for confirm_live.
    if (form.confirm_live) precautions.confirm_live = true;
    if (form.allow_reversal) precautions.allow_reversal = true;

    // Empty: the gateway's usual 100.
    std::optional<std::uint32_t> lines;
    if (const std::string text = trimmed(form.market_lines); !text.empty()) {
        std::uint32_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Zero is refused as well as malformed or overflowing text; only an empty field leaves the
        // count absent.
        if (ec != std::errc{} || end != text.data() + text.size() || v == 0) {
            form.message = "Enter a valid number of market data lines (empty for 100)";
            return;
        }
        lines = v;
    }

    if (form.broker_kind == SettingsBroker::Ibkr) {
        if (gateway.empty()) {
            form.message = "Gateway address is required";
            return;
        }
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = gateway;
        broker.client_id = parse_client_id(client_id);
        broker.market_data_lines = lines;
        // Drops the other broker's address, so the URL has to be entered again after switching
        // back. The stored login is not touched in this branch.
        broker.base_url.clear();
    } else {
        if (url.empty()) {
            form.message = "URL is required";
            return;
        }
        // Empty fields over a login the store could not read mean "not
        // touched": writing them would wipe that login.
        const bool keep_login = form.login_unreadable && form.username.empty() && form.password.empty();
        // The login goes first: when the store refuses it, nothing changes.
        if (auto stored = keep_login ? std::expected<void, BrokerError>{} : save_credentials(form.username, form.password);
            !stored) {
            // Returning here leaves app.config as it was, because the broker fields are assigned
            // only after the store has accepted the login.
            form.message = error_status("Keyring error: ", stored.error());
            DebugLog::write("Keyring error: {}\n", stored.error());
            return;
        }
        broker.broker_type = BrokerType::Dxtrade;
        broker.base_url = url;
        broker.gateway_address.reset();
        broker.client_id.reset();
    }

    app.config.account.id = unless_empty(trimmed(form.account));
    app.config.account.allow_live = form.allow_live;
    app.config.tui.debug_log = unless_empty(trimmed(form.debug_log));
    // Replaces the whole group with the one built above, so a precaution that is not carried
    // through the form would be reset by each save.
    app.config.precautions = precautions;
    // Written once it differs from the default or the file already says it.
    if (!form.auto_reconnect || app.config.tui.auto_reconnect) app.config.tui.auto_reconnect = form.auto_reconnect;
    // An emptied path keeps the current file for this run.
    if (app.config.tui.debug_log) DebugLog::open(*app.config.tui.debug_log);

    // An empty config_path is handed on as absent, not as an empty path.
    const std::optional<std::filesystem::path> path =
        app.config_path.empty() ? std::nullopt : std::optional<std::filesystem::path>(app.config_path);
    if (auto saved = save_config(app.config, path); !saved) {
        form.message = error_status("Save error: ", saved.error());
        DebugLog::write("Save error: {}\n", saved.error());
        // By now app.config holds the new values and only the file write has failed. The dialog
        // stays open, so Enter can try again with the same form.
        return;
    }
    app.mode = Mode::Normal;
    // Nothing here touches a broker that already exists, hence the hint to reconnect when there is
    // one.
    app.set_status(app.broker ? "Config saved — reconnect to apply" : "Config saved");
}

}  // namespace kestrel
