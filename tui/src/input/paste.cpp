#include "input/paste.h"

#include "debug_log.h"
#include "input/keys.h"
#include "views/settings.h"
#include "terminal/key_decoder.h"

namespace kestrel {

namespace {

enum class PasteTarget { None, Text, Digits };

// What takes a paste in the current mode. Only a text field does: elsewhere
// a character acts (a blank toggles Side, Type and Tif, "q" leaves the
// account switcher, any key closes the help).
PasteTarget paste_target(const App& app) {
    switch (app.mode) {
        case Mode::OrderEntry:
            switch (app.order_entry.field) {
                case EntryField::Symbol:
                case EntryField::Quantity:
                case EntryField::Price:
                case EntryField::Stop: return PasteTarget::Text;
                default: return PasteTarget::None;
            }
        case Mode::SymbolSearch: return PasteTarget::Text;
        // Its quantity takes digits; "a" and "x" answer the selected offer.
        case Mode::ShortLocate: return PasteTarget::Digits;
        case Mode::Settings:
            return app.settings.field == settings_field::broker_kind || app.settings.field == settings_field::allow_live ||
                           app.settings.field == settings_field::confirm_live ||
                           app.settings.field == settings_field::auto_reconnect
                       ? PasteTarget::None
                       : PasteTarget::Text;
        case Mode::Normal:
        case Mode::AccountSwitch:
        case Mode::Help: return PasteTarget::None;
    }
    return PasteTarget::None;
}

// A character that the keyboard types as itself, not a control key.
bool types_itself(char32_t c) {
    const std::optional<ui::KeyEvent> key = ui::decode_char(c);
    return key && key->code.key == ui::Key::Char && key->modifiers == ui::KeyModifiers::None;
}

}  // namespace

void handle_paste(App& app, const ui::Paste& paste) {
    if (paste.cut) DebugLog::write("paste cut to its first {} characters\n", paste.text.size());
    if (!paste.ended) DebugLog::write("paste without an end marker: ended when input stopped\n");
    const PasteTarget target = paste_target(app);
    if (target == PasteTarget::None) {
        DebugLog::write("paste of {} characters ignored: no text field has the focus\n", paste.text.size());
        return;
    }
    for (const char32_t c : paste.text) {
        if (!types_itself(c) || (target == PasteTarget::Digits && (c < U'0' || c > U'9'))) continue;
        handle_key(app, KeyEvent::character(c));
    }
}

}  // namespace kestrel
