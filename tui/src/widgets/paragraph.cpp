/*
 * Draws a paragraph line by line inside its optional frame, and blanks areas of a buffer cell by
 * cell.
 */
#include "widgets/paragraph.h"

namespace kestrel::ui {

void Paragraph::render(Rect area, Buffer& buf) const {
    const Rect text_area = render_frame(area, buf, style, block);
    for (std::size_t i = 0; i < lines.size() && i < text_area.height; ++i) {
        const auto y = static_cast<std::uint16_t>(text_area.y + i);
        render_line(lines[i], Rect{text_area.x, y, text_area.width, 1}, buf, alignment);
    }
}

void Clear::render(Rect area, Buffer& buf) const {
    // Clipped first, because the loop writes single cells and the area may reach past the buffer.
    area = area.intersection(buf.area());
    for (std::uint16_t y = area.top(); y < area.bottom(); ++y)
        for (std::uint16_t x = area.left(); x < area.right(); ++x) {
            buf.set_symbol(x, y, " ", 1);  // also blanks wide glyphs cut by the edge
            buf.at(x, y) = Cell{};
        }
}

}  // namespace kestrel::ui
