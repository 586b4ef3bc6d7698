#pragma once

#include "widgets/rect.h"
#include "widgets/style.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrel::ui {

// The UTF-8 text of one cell, held in the cell itself so that a frame is
// reset with a fill and compared with memcmp. Room for a character and at
// least four combining marks: a terminal cell holds no more than that.
class Symbol {
public:
    static constexpr std::size_t kCapacity = 20;

    constexpr Symbol() = default;
    Symbol(std::string_view text) { assign(text); }
    Symbol& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    // Text beyond the capacity is cut on a character boundary.
    void assign(std::string_view text);
    // Adds a combining mark; one that does not fit is left out.
    void append(std::string_view mark);
    void clear() {
        bytes_.fill(0);
        size_ = 0;
    }

    std::string_view view() const { return {bytes_.data(), size_}; }
    operator std::string_view() const { return view(); }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    bool operator==(const Symbol&) const = default;
    friend bool operator==(const Symbol& a, std::string_view b) { return a.view() == b; }

private:
    // Unused bytes stay zero, so equal texts are equal bytes.
    std::array<char, kCapacity> bytes_{' '};
    std::uint8_t size_ = 1;
};

std::ostream& operator<<(std::ostream& out, const Symbol& s);

// One terminal cell: the character(s) drawn there and their resolved style.
// A wide character sits in its first cell; the cell(s) it covers to the right
// hold an empty symbol so that rows read back as the text on screen.
struct Cell {
    Symbol symbol{};
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    Modifier modifier = Modifier::None;

    // The cell's look as a style, a Reset colour given as absent, so tests
    // compare it with the style they drew: fg(Color::White).bold().
    Style style() const {
        Style s{.add_modifier = modifier};
        if (fg != Color::Reset) s.fg = fg;
        if (bg != Color::Reset) s.bg = bg;
        return s;
    }
    void set_style(const Style& s) {
        if (s.fg) fg = *s.fg;
        if (s.bg) bg = *s.bg;
        modifier = (modifier & ~s.sub_modifier) | s.add_modifier;
    }
    bool is_continuation() const { return symbol.empty(); }
    bool operator==(const Cell&) const = default;
};

// Rows are compared as bytes: a cell has no padding.
static_assert(std::has_unique_object_representations_v<Cell>);

// A grid of cells covering `area` (absolute screen coordinates). Widgets draw
// into it; the terminal backend compares it with the previous frame.
class Buffer {
public:
    explicit Buffer(Rect area = {});

    const Rect& area() const { return area_; }
    // Out-of-area coordinates are a programming error; callers clip first.
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;

    // Every cell back to a blank in the default style.
    void reset();
    void resize(Rect area);

    // Patches `style` onto every cell of `area` (clipped to the buffer).
    void set_style(Rect area, const Style& style);

    // Writes `text` from (x, y) in at most `max_width` cells, patching `style`
    // onto the cells written. Text is cut on a character boundary; a wide
    // character that would not fit whole is left out; control characters are
    // dropped. Returns the column after the last cell written.
    std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                              std::size_t max_width, const Style& style);
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style) {
        return set_stringn(x, y, text, SIZE_MAX, style);
    }

    // Puts one symbol of `width` cells (1 or 2) at (x, y), keeping the cells
    // of any wide character it overlaps consistent.
    void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width);

    bool operator==(const Buffer&) const = default;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const;

    Rect area_;
    std::vector<Cell> cells_;
};

// A cell of a new frame that has to reach the screen.
struct CellUpdate {
    std::uint16_t x;
    std::uint16_t y;
    const Cell* cell;
};

// The cells of `next` that differ from `prev` (every cell when the two cover
// different areas). The right halves of wide characters are left out: the
// terminal fills them when it draws the character.
std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next);

// The buffer as text, one UTF-8 string per row: screen tests compare these.
std::vector<std::string> to_lines(const Buffer& buffer);

}  // namespace kestrel::ui
