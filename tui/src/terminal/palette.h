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

// NO_COLOR set and not empty (no-color.org): the screen goes without colour.
bool no_color(const char* value);

// The modifiers a cell is drawn with where there is no colour: a background
// (a selection, the LIVE mark, a badge, a chosen toggle) becomes reverse
// video, so every mark made by a colour still reads.
Modifier without_color(Modifier modifier, Color bg);

}  // namespace kestrel::ui
