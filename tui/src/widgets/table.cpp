/*
 * Draws a table into a buffer: the frame first, then column rectangles from the width constraints,
 * then the header and the rows that fit below it. The window of rows is worked out from the
 * caller's state and its start is written back there, so scrolling carries over from one frame to
 * the next.
 */
#include "widgets/table.h"

#include "widgets/unicode.h"

namespace kestrel::ui {

namespace {

void render_cells(const Row& row, const std::vector<Rect>& columns, std::uint16_t y, Buffer& buf) {
    for (std::size_t i = 0; i < row.cells.size() && i < columns.size(); ++i) {
        const Rect& col = columns[i];
        render_line(row.cells[i], Rect{col.x, y, col.width, 1}, buf, Alignment::Left, true);
    }
}

}  // namespace

std::pair<std::size_t, std::size_t> visible_rows(std::size_t count, std::optional<std::size_t> selected,
                                                 std::size_t offset, std::size_t height) {
    // render has already returned on an empty table, so count - 1 does not wrap; an offset left
    // over from a longer list falls back to the last row.
    std::size_t first = std::min(offset, count - 1);
    std::size_t last = std::min(count, first + height);
    const std::size_t target = std::min(selected.value_or(0), count - 1);
    // With 10 rows, offset 0, height 3 and row 5 selected, the window [0, 3) becomes [3, 6): the
    // selected row is the last one shown.
    if (target >= last) {
        last = target + 1;
        first = last > height ? last - height : 0;
    } else if (target < first) {
        first = target;
        last = std::min(count, first + height);
    }
    return {first, last};
}

void Table::render(Rect area, Buffer& buf, TableState& state) const {
    const Rect inner = render_frame(area, buf, style, block);
    if (inner.empty()) return;

    const std::uint16_t symbol_width =
        state.selected ? static_cast<std::uint16_t>(std::min<std::size_t>(display_width(highlight_symbol), inner.width))
                       : 0;
    // One row high, because render_cells takes just x and width from the columns and gets y
    // separately.
    const Rect columns_area{static_cast<std::uint16_t>(inner.x + symbol_width), inner.y,
                            static_cast<std::uint16_t>(inner.width - symbol_width), 1};
    const std::vector<Rect> columns = Layout::horizontal(widths).spacing(column_spacing).split(columns_area);

    std::uint16_t y = inner.y;
    if (header) {
        buf.set_style(Rect{inner.x, y, inner.width, 1}, header->style);
        render_cells(*header, columns, y, buf);
        ++y;
    }
    const std::size_t height = static_cast<std::size_t>(inner.bottom() - y);
    if (rows.empty() || height == 0) return;

    const auto [first, last] = visible_rows(rows.size(), state.selected, state.offset, height);
    state.offset = first;
    for (std::size_t i = first; i < last; ++i, ++y) {
        const Row& row = rows[i];
        const Rect row_area{inner.x, y, inner.width, 1};
        buf.set_style(row_area, row.style);
        const bool selected = state.selected == i;
        if (selected && symbol_width > 0)
            buf.set_stringn(inner.x, y, highlight_symbol, symbol_width, row.style);
        render_cells(row, columns, y, buf);
        if (selected) buf.set_style(row_area, highlight_style);
    }
}

}  // namespace kestrel::ui
