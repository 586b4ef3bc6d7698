/*
 * Maps style colours to terminal colour numbers plus bold, or to reverse video where colour is
 * off, keeping no state between calls.
 */
#include "terminal/palette.h"

namespace kestrel::ui {

Ink ink(Color c, bool foreground, int colors, bool default_colors) {
    constexpr short kWhite = 7, kBlack = 0;
    if (c == Color::Reset) return {default_colors ? short(-1) : foreground ? kWhite : kBlack, false};
    // Black..Gray are colours 0-7, DarkGray..White 8-15, in the enum's order.
    const auto n = static_cast<short>(static_cast<int>(c) - static_cast<int>(Color::Black));
    if (n < 8 || colors >= 16) return {n, false};
    // DarkGray (8) becomes 0: bold black as text, plain black as a background, where bold would
    // change the cell's text instead.
    return {static_cast<short>(n - 8), foreground};
}

bool no_color(const char* value) { return value != nullptr && *value != '\0'; }

Modifier without_color(Modifier modifier, Color bg) {
    return bg == Color::Reset ? modifier : modifier | Modifier::Reversed;
}

}  // namespace kestrel::ui
