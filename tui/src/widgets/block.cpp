/*
 * Draws a styled frame with an optional title into a cell buffer and works out the content area
 * inside it. A widget enters through render_frame, which clips the area, paints the base style,
 * draws the block and returns what its borders leave free. Drawing and measuring are separate, so
 * both must be given the same clipped area to agree. Later layers overwrite earlier ones:
 * background, sides, corners, then title.
 */
#include "widgets/block.h"

namespace kestrel::ui {

Rect Block::inner(Rect area) const {
    Rect r = area;
    const auto shrink = [](std::uint16_t& v) { if (v > 0) --v; };
    if (has(borders, Borders::Left)) {
        // The origin moves before the width shrinks, because right() depends on the width; the cap
        // keeps x inside an area of zero width.
        r.x = std::min<std::uint16_t>(r.x + 1, r.right());
        shrink(r.width);
    }
    if (has(borders, Borders::Right)) shrink(r.width);
    if (has(borders, Borders::Top)) {
        r.y = std::min<std::uint16_t>(r.y + 1, r.bottom());
        // With all borders, a one-row area reaches height 0 here, and the bottom border then
        // leaves it at 0 instead of wrapping to 65535.
        shrink(r.height);
    }
    if (has(borders, Borders::Bottom)) shrink(r.height);
    return r;
}

Rect render_frame(Rect area, Buffer& buf, const Style& style, const std::optional<Block>& block) {
    area = area.intersection(buf.area());
    buf.set_style(area, style);
    if (!block) return area;
    block->render(area, buf);
    return block->inner(area);
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    // The inclusive last column and row below need at least one cell to exist.
    if (area.empty()) return;
    buf.set_style(area, style);

    const std::uint16_t l = area.left(), t = area.top();
    const auto r = static_cast<std::uint16_t>(area.right() - 1);
    const auto b = static_cast<std::uint16_t>(area.bottom() - 1);
    const auto put = [&](std::uint16_t x, std::uint16_t y, const char* symbol) {
        buf.set_symbol(x, y, symbol, 1);
        buf.at(x, y).set_style(border_style);
    };
    if (has(borders, Borders::Left))
        for (std::uint16_t y = t; y <= b; ++y) put(l, y, "│");
    if (has(borders, Borders::Right))
        for (std::uint16_t y = t; y <= b; ++y) put(r, y, "│");
    if (has(borders, Borders::Top))
        for (std::uint16_t x = l; x <= r; ++x) put(x, t, "─");
    if (has(borders, Borders::Bottom))
        for (std::uint16_t x = l; x <= r; ++x) put(x, b, "─");
    const auto corner = [&](Borders a, Borders c, std::uint16_t x, std::uint16_t y, const char* s) {
        if (has(borders, a) && has(borders, c)) put(x, y, s);
    };
    // Corners come after the sides, which have already written straight lines into these cells.
    corner(Borders::Top, Borders::Left, l, t, "┌");
    corner(Borders::Top, Borders::Right, r, t, "┐");
    corner(Borders::Bottom, Borders::Left, l, b, "└");
    corner(Borders::Bottom, Borders::Right, r, b, "┘");

    if (!title) return;
    // The title sits on the top row between the corners.
    const std::uint16_t left_pad = has(borders, Borders::Left) ? 1 : 0;
    const std::uint16_t right_pad = has(borders, Borders::Right) ? 1 : 0;
    // Two side borders on a width of 2 leave no title cells; passing this test also keeps the
    // width subtraction below positive.
    if (area.width <= left_pad + right_pad) return;
    const Rect title_area{static_cast<std::uint16_t>(l + left_pad), t,
                          static_cast<std::uint16_t>(area.width - left_pad - right_pad), 1};
    Line shown = *title;
    shown.style = title_style.patch(shown.style);
    render_line(shown, title_area, buf, title_alignment);
}

}  // namespace kestrel::ui
