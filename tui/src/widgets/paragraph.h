#pragma once

#include "widgets/block.h"
#include "widgets/buffer.h"
#include "widgets/text.h"

#include <optional>
#include <vector>

namespace kestrel::ui {

// Lines of styled text, one per row from the top, never wrapped: what does
// not fit is cut at the area's edge (right or bottom).
//   Paragraph{.lines = {Line{Span("Equity ", fg(Color::Gray)), ...}}}.render(area, buf);
struct Paragraph {
    std::vector<Line> lines{};
    Style style{};  // under everything, over the whole area
    Alignment alignment = Alignment::Left;
    std::optional<Block> block{};

    void render(Rect area, Buffer& buf) const;
};

// Blanks every cell of `area` back to the default style, so a dialog drawn
// next does not show what was under it.
struct Clear {
    void render(Rect area, Buffer& buf) const;
};

}  // namespace kestrel::ui
