// Feeds arbitrary text to the hotkey binding readers. A key the reader takes
// must be matched by the event it describes, and the terminal's name for that
// event (the notation the key echo shows) must read back as the same key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/hotkey_spec.h"
#include "terminal/key_event.h"

namespace {

using kestrel::KeyCode;
using kestrel::KeySpec;

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& shown = {}) {
    std::fprintf(stderr, "%s: \"%.*s\" (shown as \"%s\")\n", what, static_cast<int>(text.size()), text.data(),
                 shown.c_str());
    std::abort();
}

// The terminal's key for each code a binding can name.
constexpr std::array<std::pair<KeyCode, kestrel::ui::Key>, 9> kTerminalKeys{{
    {KeyCode::Char, kestrel::ui::Key::Char},
    {KeyCode::Enter, kestrel::ui::Key::Enter},
    {KeyCode::Esc, kestrel::ui::Key::Esc},
    {KeyCode::Tab, kestrel::ui::Key::Tab},
    {KeyCode::Backspace, kestrel::ui::Key::Backspace},
    {KeyCode::Up, kestrel::ui::Key::Up},
    {KeyCode::Down, kestrel::ui::Key::Down},
    {KeyCode::Left, kestrel::ui::Key::Left},
    {KeyCode::Right, kestrel::ui::Key::Right},
}};

kestrel::ui::KeyEvent terminal_event(const KeySpec& spec, std::string_view text) {
    using kestrel::ui::KeyModifiers;
    KeyModifiers m = KeyModifiers::None;
    if (spec.modifiers.shift) m = m | KeyModifiers::Shift;
    if (spec.modifiers.ctrl) m = m | KeyModifiers::Control;
    if (spec.modifiers.alt) m = m | KeyModifiers::Alt;
    for (const auto& [code, key] : kTerminalKeys)
        if (code == spec.code) return {kestrel::ui::KeyCode(key, spec.ch), m};
    fail("a key no binding can name", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kestrel::parse_hotkey_action(text);

    const auto spec = kestrel::parse_key_spec(text);
    if (!spec) return 0;
    if (spec->code != KeyCode::Char && spec->ch != 0) fail("a character on a key that is not one", text);
    const kestrel::KeyEvent event{spec->code, spec->ch, spec->modifiers, 0};
    if (!kestrel::key_spec_matches(*spec, event)) fail("the key's own event does not match", text);

    const std::string shown = kestrel::ui::to_string(terminal_event(*spec, text));
    const auto again = kestrel::parse_key_spec(shown);
    if (!again) fail("the shown key does not read back", text, shown);
    if (*again != *spec) fail("the shown key reads back as another", text, shown);
    return 0;
}
