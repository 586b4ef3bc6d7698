#pragma once

#include "widgets/block.h"
#include "widgets/buffer.h"
#include "widgets/layout.h"
#include "widgets/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::ui {

// Selection and scroll position of a table, kept by the caller between
// frames. `offset` is the first row shown; rendering moves it so that the
// selected row (or the first row when nothing is selected) is visible.
struct TableState {
    std::optional<std::size_t> selected{};
    std::size_t offset = 0;
    bool operator==(const TableState&) const = default;
};

// One table row of one-line cells. The row style lies under the cells'
// line styles; each cell's line style covers its whole column width.
struct Row {
    std::vector<Line> cells{};
    Style style{};
};

// Rows [first, last) that a table of `count` (> 0) rows shows in `height`
// rows: starts at `offset` and moves just far enough to bring the selected
// row (row 0 when none) into view.
std::pair<std::size_t, std::size_t> visible_rows(std::size_t count, std::optional<std::size_t> selected,
                                                 std::size_t offset, std::size_t height);

// What a column asks of the width: `need` cells show its widest cell whole;
// a text column may be cut down to `least` (a number's least is its need).
// Columns of a higher `drop` go first, whole, when the needs do not fit;
// 0 is never dropped.
struct ColumnNeed {
    std::uint16_t need = 0;
    std::uint16_t least = 0;
    std::uint8_t drop = 0;
};

// The width of each column in `width` cells with `spacing` between them, 0
// for a dropped one. Every kept column gets its need when they all fit,
// and what is left over is shared evenly; otherwise columns are dropped by
// `drop` until they fit, and only with none left to drop do the widest text
// columns give way, never below `least`.
std::vector<std::uint16_t> fit_columns(std::uint16_t width, std::uint16_t spacing, const std::vector<ColumnNeed>& columns);

// A table with an optional header row, columns sized by `widths` (as a
// horizontal layout with `column_spacing` blank cells between columns) and
// a highlighted selected row. When a row is selected, `highlight_symbol`
// takes a column of its own width to the left of every row.
struct Table {
    std::vector<Row> rows{};
    std::optional<Row> header{};
    std::vector<Constraint> widths{};
    std::uint16_t column_spacing = 1;
    Style style{};
    Style highlight_style{};  // patched over the whole selected row, after its cells
    std::string highlight_symbol{};
    std::optional<Block> block{};

    void render(Rect area, Buffer& buf, TableState& state) const;
    void render(Rect area, Buffer& buf) const {
        TableState state;
        render(area, buf, state);
    }
};

}  // namespace kestrel::ui
