/*
 * Draws a table into a cell buffer and works out which rows and column widths fit. Rendering draws
 * the frame, splits the remaining width into columns, draws the header, then asks visible_rows for
 * the window of rows and stores its start in the caller's state, so the next frame scrolls on from
 * there. fit_columns is a separate calculation: render takes its widths from the layout
 * constraints instead.
 */
#include "widgets/table.h"

#include "widgets/unicode.h"

#include <algorithm>

namespace kestrel::ui {

namespace {

void render_cells(const Row& row, const std::vector<Rect>& columns, std::uint16_t y, Buffer& buf) {
    // Stops at the shorter list, so surplus cells are not drawn and surplus columns stay blank.
    for (std::size_t i = 0; i < row.cells.size() && i < columns.size(); ++i) {
        const Rect& col = columns[i];
        render_line(row.cells[i], Rect{col.x, y, col.width, 1}, buf, Alignment::Left, true);
    }
}

}  // namespace

std::pair<std::size_t, std::size_t> visible_rows(std::size_t count, std::optional<std::size_t> selected,
                                                 std::size_t offset, std::size_t height) {
    // Needs count > 0, since count - 1 would wrap. With 10 rows, offset 0, height 3 and row 5
    // selected, [0, 3) becomes [3, 6); from offset 3 with row 1 selected it becomes [1, 4).
    std::size_t first = std::min(offset, count - 1);
    std::size_t last = std::min(count, first + height);
    const std::size_t target = std::min(selected.value_or(0), count - 1);
    if (target >= last) {
        last = target + 1;
        first = last > height ? last - height : 0;
    } else if (target < first) {
        first = target;
        last = std::min(count, first + height);
    }
    return {first, last};
}

std::vector<std::uint16_t> fit_columns(std::uint16_t width, std::uint16_t spacing, const std::vector<ColumnNeed>& columns) {
    std::vector<std::uint16_t> out(columns.size(), 0);
    std::vector<bool> kept(columns.size(), true);
    const auto total = [&](auto size_of) {
        std::size_t sum = 0, n = 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (!kept[i]) continue;
            sum += size_of(columns[i]);
            ++n;
        }
        // Gaps count only between kept columns, so dropping one frees its spacing too.
        return sum + (n > 1 ? (n - 1) * spacing : 0);
    };
    const auto least = [](const ColumnNeed& c) { return std::min(c.least, c.need); };
    // Whole columns go before any text is cut: a cut name or status reads
    // worse than a column the trader needs less.
    while (total([](const ColumnNeed& c) { return c.need; }) > width) {
        std::optional<std::size_t> first_out;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Among equal `drop` values the leftmost column goes first.
            if (kept[i] && columns[i].drop > 0 && (!first_out || columns[i].drop > columns[*first_out].drop)) first_out = i;
        }
        if (!first_out) break;
        kept[*first_out] = false;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) out[i] = kept[i] ? columns[i].need : 0;
    std::size_t used = total([](const ColumnNeed& c) { return c.need; });
    // Too wide: the widest text column gives one cell at a time.
    while (used > width) {
        std::optional<std::size_t> widest;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Ties go to the leftmost, so wide columns level out: needs 10 and 6 with least 3,
            // spacing 1 and width 13 end as 6 and 6.
            if (kept[i] && out[i] > least(columns[i]) && (!widest || out[i] > out[*widest])) widest = i;
        }
        // Every kept column is at its least; the widths may still add up to more than `width`.
        if (!widest) break;
        --out[*widest];
        --used;
    }
    if (used < width) {
        const auto n = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true));
        const std::size_t spare = width - used;
        std::size_t k = 0;
        for (std::size_t i = 0; i < columns.size() && n > 0; ++i) {
            if (!kept[i]) continue;
            // The remainder goes one cell each to the first kept columns: 5 spare cells over 3
            // columns add 2, 2 and 1.
            out[i] = static_cast<std::uint16_t>(out[i] + spare / n + (k++ < spare % n ? 1 : 0));
        }
    }
    return out;
}

void Table::render(Rect area, Buffer& buf, TableState& state) const {
    const Rect inner = render_frame(area, buf, style, block);
    if (inner.empty()) return;

    // Capped at the inner width so the subtraction for columns_area cannot wrap.
    const std::uint16_t symbol_width =
        state.selected ? static_cast<std::uint16_t>(std::min<std::size_t>(display_width(highlight_symbol), inner.width))
                       : 0;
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
    // Must come before visible_rows, which needs at least one row; the stored offset stays as it
    // was.
    if (rows.empty() || height == 0) return;

    const auto [first, last] = visible_rows(rows.size(), state.selected, state.offset, height);
    state.offset = first;
    for (std::size_t i = first; i < last; ++i, ++y) {
        const Row& row = rows[i];
        const Rect row_area{inner.x, y, inner.width, 1};
        buf.set_style(row_area, row.style);
        // A selection past the last row scrolls to the end but highlights nothing.
        const bool selected = state.selected == i;
        if (selected && symbol_width > 0)
            buf.set_stringn(inner.x, y, highlight_symbol, symbol_width, row.style);
        render_cells(row, columns, y, buf);
        // Comes last so the highlight lies over the styles the cells have just set.
        if (selected) buf.set_style(row_area, highlight_style);
    }
}

}  // namespace kestrel::ui
