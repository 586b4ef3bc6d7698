#pragma once

#include "widgets/style.h"

namespace kestrel::ui {

// How a named colour is shown on a terminal: its colour number (-1 is the
// terminal's default) and whether text needs bold to look bright.
struct Ink {
    short number;
    bool bold;
    bool operator==(const Ink&) const = default;
};

// The ncurses colour for `c` on a terminal with `colors` colours. The bright
// half of the palette (DarkGray, the Light colours, White) needs 16; with
// fewer it falls back to the base colour, made bright with bold for text.
// Reset is the terminal's default when `default_colors` is available, else
// white text on black.
Ink ink(Color c, bool foreground, int colors, bool default_colors);

}  // namespace kestrel::ui
