// Feeds arbitrary text to the configuration reader; whatever it accepts must
// come back unchanged through the document the settings dialog saves.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace {

using kestrel::Config;

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& saved) {
    std::fprintf(stderr, "%s\n--- read ---\n%s\n--- saved ---\n%s\n", what, text.c_str(), saved.c_str());
    std::abort();
}

// Equal to the bit, except that any NaN equals a NaN of the same sign.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    if (std::isnan(*a) && std::isnan(*b)) return std::signbit(*a) == std::signbit(*b);
    return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

bool same_hotkeys(const Config& a, const Config& b) {
    if (a.hotkeys.size() != b.hotkeys.size()) return false;
    for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
        const auto& x = a.hotkeys[i];
        const auto& y = b.hotkeys[i];
        if (x.key != y.key || x.action != y.action || !same(x.quantity, y.quantity) ||
            !same(x.price_offset, y.price_offset))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto read = kestrel::parse_config(text);
    if (!read) {
        if (read.error().empty()) fail("a rejection without a message", text, "");
        return 0;
    }

    // What saving may change: the login keys are never written, and an empty
    // hotkey list is written as none, which reads back as the defaults.
    Config expected = *read;
    expected.broker.username.reset();
    expected.broker.password.reset();
    if (expected.hotkeys.empty()) expected.hotkeys = kestrel::default_hotkeys();

    const std::string saved = kestrel::serialize_config(*read);
    const auto reread = kestrel::parse_config(saved);
    if (!reread) fail(("the saved document does not read back: " + reread.error()).c_str(), text, saved);
    if (kestrel::serialize_config(*reread) != kestrel::serialize_config(expected))
        fail("saving again gives another document", text, saved);
    Config back = *reread;
    if (!same_hotkeys(back, expected)) fail("the hotkeys differ after saving", text, saved);
    // The rest compares as a whole; the hotkeys, which may hold NaN, are done.
    back.hotkeys.clear();
    expected.hotkeys.clear();
    if (!(back == expected)) fail("the configuration differs after saving", text, saved);
    return 0;
}
