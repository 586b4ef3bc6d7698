/*
 * Draws text and widgets into small in-memory buffers and compares the rows, styles and rectangles
 * that come out with values worked out by hand. Many tests walk a local table of cases in one loop
 * and stream the case's name or size into the failure message. The order is bottom up: layout and
 * text measuring come first, then the buffer and its diff, then the widgets that draw through
 * them. Rows are compared as whole strings, so the blanks that pad a row to the buffer's width
 * belong to the expected text.
 */
#include "widgets/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::ui {
namespace {

using Lines = std::vector<std::string>;

// ---- layout -------------------------------------------------------------

struct LayoutCase {
    const char* name;
    Direction direction;
    std::vector<Constraint> constraints;
    Rect area;
    std::vector<Rect> expected;
    // Spacing and flex stand last with defaults, so a case that needs neither can end after its
    // expected rectangles.
    std::uint16_t spacing = 0;
    Flex flex = Flex::Start;
};

// The fixed rows of the first case take 1+4+1+1 = 7 of 30, which leaves 23 for Min(6). With 10
// rows the minimum keeps its 6, and the remaining 4 go to the lengths in order: 1, 3, 0, 0. A part
// without room still gets a rectangle, of zero size, so the result has as many entries as there
// are constraints.
TEST(Layout, SplitsLikeTheScreenNeedsIt) {
    // Percentages round the edges between parts, not the sizes. 40% of 23 rows from y 6 puts the
    // edge at 15.2, so the parts are 9 and 14 high. Thirds of 10 have edges at 3.3, 6.6 and 10,
    // rounded to 3, 7 and 10, which gives widths 3, 4 and 3 with no gap or overlap.
    const LayoutCase cases[] = {
        {"screen rows: Min takes the rest", Direction::Vertical,
         {Length(1), Length(4), Length(1), Min(6), Length(1)}, {0, 0, 120, 30},
         {{0, 0, 120, 1}, {0, 1, 120, 4}, {0, 5, 120, 1}, {0, 6, 120, 23}, {0, 29, 120, 1}}},
        {"too short: lengths give way, the minimum stays", Direction::Vertical,
         {Length(1), Length(4), Length(1), Min(6), Length(1)}, {0, 0, 80, 10},
         {{0, 0, 80, 1}, {0, 1, 80, 3}, {0, 4, 80, 0}, {0, 4, 80, 6}, {0, 10, 80, 0}}},
        {"40/60 with a fractional edge rounds it", Direction::Vertical,
         {Percentage(40), Percentage(60)}, {0, 6, 120, 23}, {{0, 6, 120, 9}, {0, 15, 120, 14}}},
        {"40/60 rounding up", Direction::Vertical, {Percentage(40), Percentage(60)}, {0, 0, 10, 24},
         {{0, 0, 10, 10}, {0, 10, 10, 14}}},
        {"thirds never leave a gap", Direction::Horizontal,
         {Percentage(33), Percentage(33), Percentage(34)}, {0, 0, 10, 1},
         {{0, 0, 3, 1}, {3, 0, 4, 1}, {7, 0, 3, 1}}},
        {"percent columns plus spacing over 100%: the last column gives way", Direction::Horizontal,
         {Percentage(28), Percentage(15), Percentage(20), Percentage(22), Percentage(15)}, {0, 0, 100, 1},
         {{0, 0, 28, 1}, {29, 0, 15, 1}, {45, 0, 20, 1}, {66, 0, 22, 1}, {89, 0, 11, 1}}, 1},
        {"under 100%: the rest stays empty", Direction::Horizontal, {Percentage(50), Percentage(20)},
         {5, 0, 20, 1}, {{5, 0, 10, 1}, {16, 0, 4, 1}}, 1},
        {"legacy flex: the last part takes the rest", Direction::Horizontal, {Length(3), Length(3)},
         {0, 0, 10, 1}, {{0, 0, 3, 1}, {3, 0, 7, 1}}, 0, Flex::Legacy},
        {"two Mins share the rest", Direction::Horizontal, {Min(2), Min(2)}, {0, 0, 10, 1},
         {{0, 0, 5, 1}, {5, 0, 5, 1}}},
        {"legacy flex: the last Min takes the rest", Direction::Horizontal, {Min(2), Min(2)},
         {0, 0, 10, 1}, {{0, 0, 2, 1}, {2, 0, 8, 1}}, 0, Flex::Legacy},
        {"empty area", Direction::Vertical, {Length(1), Min(1)}, {3, 4, 10, 0},
         {{3, 4, 10, 0}, {3, 4, 10, 0}}},
    };
    // The five percent columns add up to 100 cells and their four gaps to 4 more. The first four
    // keep 28, 15, 20 and 22, so the last starts at 89 and has 11 cells left instead of 15.
    for (const LayoutCase& c : cases) {
        Layout layout = c.direction == Direction::Vertical ? Layout::vertical(c.constraints)
                                                           : Layout::horizontal(c.constraints);
        // Both settings are applied before the split, since they change where the parts end: two
        // Length(3) in 10 cells come out as 3 and 3 by default rules, but as 3 and 7 with
        // Flex::Legacy.
        layout.spacing(c.spacing).flex(c.flex);
        EXPECT_EQ(layout.split(c.area), c.expected) << c.name;
    }
}

// The number of areas is a template argument, so the result can be unpacked by name; it has to
// match the number of constraints given. 40% of 10 rows ends exactly at row 4.
TEST(Layout, AreasGivesStructuredBindings) {
    const auto [top, bottom] = Layout::vertical({Percentage(40), Percentage(60)}).areas<2>({0, 0, 4, 10});
    EXPECT_EQ(top, (Rect{0, 0, 4, 4}));
    EXPECT_EQ(bottom, (Rect{0, 4, 4, 6}));
}

// The size is first limited to the area, then half of what is left over becomes the offset,
// rounded down. For 50x7 in 120x30 that is (120-50)/2 = 35 and (30-7)/2 = 11. In the offset area,
// x is 4 + (20-10)/2 = 9, while the height shrinks from 40 to 10 and y stays at 2.
TEST(Layout, CenteredRect) {
    struct Case {
        std::uint16_t width, height;
        Rect area, expected;
    };
    const Case cases[] = {
        {50, 7, {0, 0, 120, 30}, {35, 11, 50, 7}},
        {50, 7, {0, 0, 40, 30}, {0, 11, 40, 7}},    // narrower screen: as wide as the screen
        {66, 16, {0, 0, 67, 17}, {0, 0, 66, 16}},   // half a cell left over is dropped
        {10, 40, {4, 2, 20, 10}, {9, 2, 10, 10}},   // offset area, too tall
        {0, 0, {0, 0, 5, 5}, {2, 2, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(centered_rect(c.width, c.height, c.area), c.expected) << c.width << "x" << c.height;
}

// ---- text measuring and cutting -----------------------------------------

TEST(Unicode, CharWidths) {
    struct Case {
        char32_t c;
        int width;
    };
    // Three kinds of answer matter to the drawing code: 1 or 2 cells for a visible glyph, 0 for a
    // combining mark that shares the cell before it, and -1 for characters that must not reach the
    // terminal, such as ESC, DEL, the zero width space and the bidi override.
    const Case cases[] = {
        {U'a', 1},      {U'—', 1}, {U'●', 1}, {U'▌', 1}, {U'½', 1},    {U'×', 1},
        {U'→', 1},      {U'│', 1}, {U'中', 2}, {U'한', 2}, {U'ｱ', 1},    {U'Ａ', 2},
        {U'\U0001F600', 2}, {U'\u0301', 0}, {U'\u200B', -1}, {U'\u202E', -1}, {U'\x1b', -1}, {U'\x7f', -1}, {U'\x85', -1},
    };
    // The cast turns the character into a number, so a failing case prints its code point in hex.
    for (const Case& c : cases) EXPECT_EQ(char_width(c.c), c.width) << std::hex << std::uint32_t(c.c);
    // Width counts cells, not bytes: these seven glyphs take two or three bytes each in UTF-8 but
    // one cell each. The next line adds up 2+2 for the wide glyphs and 1+1+1 for the blank and the
    // two letters.
    EXPECT_EQ(display_width("—●▌½×→│"), 7u);
    EXPECT_EQ(display_width("中文 ok"), 7u);
}

// A bad sequence yields the replacement character and a size of 1, whatever length its first byte
// announced. A loop that steps by the size therefore moves on after every error and looks at the
// following byte afresh, so a valid character behind a broken one is not swallowed.
TEST(Unicode, MalformedBytesDecodeOneAtATime) {
    struct Case {
        std::string bytes;
        char32_t first;
        std::size_t size;
    };
    const Case cases[] = {
        {"\xE2\x80\x94", U'—', 3},
        {"\xE2\x80", 0xFFFD, 1},      // cut short
        {"\xC0\xAF", 0xFFFD, 1},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1},  // surrogate
        {"\xFF", 0xFFFD, 1},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
    };
    for (const Case& c : cases) {
        const Utf8Char ch = decode_utf8(c.bytes, 0);
        EXPECT_EQ(ch.code_point, c.first);
        EXPECT_EQ(ch.size, c.size);
    }
}

// Renders one line into a buffer exactly one row high and `width` cells wide. The result has one
// string, padded with blanks to that width, which is why expected texts below end in spaces.
Lines draw_line(const Line& line, std::uint16_t width, Alignment align = Alignment::Left) {
    Buffer buf({0, 0, width, 1});
    render_line(line, buf.area(), buf, align);
    return to_lines(buf);
}

// Cutting works on whole glyphs: "ab中文" in 5 cells uses 2+2 and leaves the fifth blank, as the
// next glyph needs two. Once a span is cut, later spans are not drawn either, even if they would
// fit in the blank cell.
TEST(Text, LinesAreCutAndAlignedInDisplayCells) {
    struct Case {
        const char* name;
        Line line;
        std::uint16_t width;
        Alignment align;
        std::string expected;
    };
    // Alignment decides which end is lost. Six letters in 4 cells lose two on the left when
    // aligned right and one on each side when centered. Of the ESC sequence only the control byte
    // goes; "[2J" stays as plain text, which the terminal no longer reads as a command.
    const Case cases[] = {
        {"fits", Line("abc"), 5, Alignment::Left, "abc  "},
        {"cut at the edge", Line{"abc", "def"}, 4, Alignment::Left, "abcd"},
        {"glyphs count one cell each", Line("—●▌½×→│x"), 7, Alignment::Left, "—●▌½×→│"},
        {"wide glyph fits whole", Line("ab中文"), 4, Alignment::Left, "ab中"},
        {"wide glyph that would be cut is left out", Line("ab中文"), 5, Alignment::Left, "ab中 "},
        {"nothing after a cut span", Line{"a中", "b"}, 2, Alignment::Left, "a "},
        {"right", Line("v0.1.0 "), 10, Alignment::Right, "   v0.1.0 "},
        {"center drops the odd cell on the left side", Line("ab"), 5, Alignment::Center, " ab  "},
        {"right and too wide keeps the end", Line("abcdef"), 4, Alignment::Right, "cdef"},
        {"center and too wide cuts both ends", Line("abcdef"), 4, Alignment::Center, "bcde"},
        {"line alignment wins", Line("ab").aligned(Alignment::Right), 4, Alignment::Left, "  ab"},
        {"control characters are dropped", Line("a\x1b[2Jb\tc\r"), 8, Alignment::Left, "a[2Jbc  "},
        {"bidi overrides are dropped", Line("ab\u202Ecd"), 4, Alignment::Left, "abcd"},
        {"malformed bytes show as replacement", Line("a\xFFz"), 3, Alignment::Left, "a\uFFFDz"},
        {"combining mark joins its character", Line("e\u0301x"), 3, Alignment::Left, "e\u0301x "},
    };
    for (const Case& c : cases) EXPECT_EQ(draw_line(c.line, c.width, c.align), Lines{c.expected}) << c.name;
}

// Three layers meet in a cell: the area's style, the line's over it and the span's on top. A layer
// replaces only what it sets, so "cd" is bold from its span, white from the line and blue behind
// from the area, while the red of "ab" hides the line's white.
TEST(Text, SpanStylesPatchOverLineAndArea) {
    Buffer buf({0, 0, 6, 1});
    buf.set_style(buf.area(), bg(Color::Blue));
    const Line line({Span("ab", fg(Color::Red)), Span("cd", Style{}.bold())}, fg(Color::White));
    render_line(line, buf.area(), buf, Alignment::Left);
    EXPECT_EQ(buf.at(0, 0).style(), fg(Color::Red).with_bg(Color::Blue));
    EXPECT_EQ(buf.at(2, 0).style(), fg(Color::White).with_bg(Color::Blue).bold());
    // Outside the text only the area's style is there (no row fill).
    EXPECT_EQ(buf.at(5, 0).style(), bg(Color::Blue));
}

// Removing a modifier is remembered in the result instead of just giving a plain style, so it can
// still switch off a bold that lies further below. A later layer that adds the modifier again
// cancels the removal, as the fourth case shows.
TEST(Style, PatchAddsAndRemovesModifiers) {
    struct Case {
        Style base, over, expected;
    };
    const Case cases[] = {
        {fg(Color::Red), bg(Color::Blue), fg(Color::Red).with_bg(Color::Blue)},
        {fg(Color::Red).bold(), fg(Color::Cyan), fg(Color::Cyan).bold()},
        {Style{}.bold(), Style{}.remove(Modifier::Bold), Style{}.remove(Modifier::Bold)},
        {Style{}.remove(Modifier::Bold), Style{}.bold().reversed(), Style{}.bold().reversed()},
        {Style{}, Style{}, Style{}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.base.patch(c.over), c.expected);
}

// The two glyphs fill columns 0-1 and 2-3. Writing x in column 1 hits the right half of the first,
// so its left half in column 0 turns blank; y in column 2 hits the left half of the second and
// blanks column 3. Half a glyph left behind would shift the row on a real terminal.
TEST(Buffer, OverwritingHalfAWideGlyphBlanksTheOtherHalf) {
    Buffer buf({0, 0, 4, 1});
    buf.set_string(0, 0, "中文", {});
    EXPECT_EQ(to_lines(buf), Lines{"中文"});
    buf.set_string(1, 0, "x", {});
    EXPECT_EQ(to_lines(buf), Lines{" x文"});
    buf.set_string(2, 0, "y", {});
    EXPECT_EQ(to_lines(buf), Lines{" xy "});
    buf.set_string(3, 0, "中", {});  // one cell left: not drawn
    EXPECT_EQ(to_lines(buf), Lines{" xy "});
}

TEST(Buffer, DiffListsOnlyChangedCells) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        std::vector<std::pair<int, std::string>> expected;  // column, symbol
    };
    // A wide glyph is listed at its left column alone, because printing it covers both cells. When
    // narrow letters replace it, both columns are listed, since the terminal needs a letter for
    // each.
    const Case cases[] = {
        {"same frame writes nothing", "abcd", "abcd", {}},
        {"one letter", "abcd", "abXd", {{2, "X"}}},
        {"wide glyph written once", "abcd", "a中d", {{1, "中"}}},
        {"wide glyph replaced by narrow ones", "a中d", "axyd", {{1, "x"}, {2, "y"}}},
    };
    for (const Case& c : cases) {
        Buffer prev({0, 0, 4, 1}), next({0, 0, 4, 1});
        prev.set_string(0, 0, c.before, {});
        next.set_string(0, 0, c.after, {});
        std::vector<std::pair<int, std::string>> got;
        for (const CellUpdate& u : diff(prev, next)) got.emplace_back(u.x, u.cell->symbol);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    Buffer prev({0, 0, 4, 1}), next({0, 0, 4, 1});
    next.set_style({1, 0, 1, 1}, fg(Color::Red));
    // The cell's text is the same blank in both frames, so only the colour can cause this one
    // entry.
    EXPECT_EQ(diff(prev, next).size(), 1u) << "a style change alone is written";
    // With widths 3 and 4 there is no common grid to compare, so all four cells are listed, the
    // three untouched blanks among them.
    EXPECT_EQ(diff(Buffer({0, 0, 3, 1}), next).size(), 4u) << "a new size writes everything";
}

// Cells keep their text in place; a frame is compared as bytes, so what
// a cell held before must leave nothing behind.
TEST(Buffer, CellTextAndLeftoversOfEarlierWrites) {
    // One letter and four marks of two bytes each, 9 bytes in a single cell. The string below has
    // twelve marks, 25 bytes, to go past what a cell is required to hold.
    const std::string marks4 = "a\u0301\u0302\u0303\u0304";
    std::string many = "a";
    for (int i = 0; i < 12; ++i) many += "\u0301";
    struct Case {
        const char* name;
        std::string text;
        std::string first_cell;
        std::string rest;
    };
    const Case cases[] = {
        {"a combining mark joins its cell", "e\u0301x", "e\u0301", "x   "},
        {"four marks all stay", marks4 + "x", marks4, "x   "},
        {"a wide glyph and its right half", "中x", "中", "x  "},
    };
    for (const Case& c : cases) {
        Buffer buf({0, 0, 5, 1});
        buf.set_string(0, 0, c.text, {});
        EXPECT_EQ(buf.at(0, 0).symbol, c.first_cell) << c.name;
        std::string rest;
        // The right half of a wide glyph adds no text here. For "中x" columns 1 to 4 give nothing,
        // x and two blanks, which is why that case expects three characters and the others four.
        for (std::uint16_t x = 1; x < 5; ++x) rest += buf.at(x, 0).symbol.view();
        EXPECT_EQ(rest, c.rest) << c.name;
    }

    // Marks beyond what a cell holds are left out whole, never cut in half.
    Buffer crowded({0, 0, 3, 1});
    crowded.set_string(0, 0, many + "x", {});
    const std::string_view kept = crowded.at(0, 0).symbol;
    EXPECT_TRUE(kept.starts_with("a\u0301\u0301\u0301\u0301")) << "a terminal cell's four marks at least";
    // Taking off the one byte of the letter leaves the marks, two bytes each; an odd rest would
    // mean a mark was cut in the middle. The x must still land in column 1, as marks that are left
    // out use up no cell.
    EXPECT_EQ((kept.size() - 1) % 2, 0u) << "whole two-byte marks only";
    EXPECT_EQ(crowded.at(1, 0).symbol, "x");

    // Overwritten cells equal cells drawn once, and a reset frame a new one.
    Buffer reused({0, 0, 6, 2}), fresh({0, 0, 6, 2});
    // The first write covers all six cells of row 0 in red: 2+2+1+1. The second has an empty
    // style, which leaves the red in place, so `fresh` has to draw the same letters in red to be
    // equal.
    reused.set_string(0, 0, "中文" + marks4 + "z", fg(Color::Red));
    reused.set_string(0, 1, "e\u0301bcdef", {});
    reused.set_string(0, 0, "ab  xy", {});
    reused.set_string(0, 1, "zbcdef", {});
    const Buffer blank({0, 0, 6, 2});
    fresh.set_string(0, 0, "ab  xy", fg(Color::Red));
    fresh.set_string(0, 1, "zbcdef", {});
    EXPECT_EQ(to_lines(reused), to_lines(fresh));
    // Equal text alone would not be enough here: the diff also sees styles and any bytes a longer
    // cell text left behind.
    EXPECT_EQ(diff(fresh, reused).size(), 0u);
    reused.reset();
    EXPECT_EQ(reused, blank);

    // Only the row that changed is listed.
    fresh.set_string(2, 1, "Q", {});
    std::vector<std::pair<int, int>> changed;
    for (const CellUpdate& u : diff(blank, fresh)) changed.emplace_back(u.x, u.y);
    // Two rows of six cells. Even the two blanks inside "ab  xy" count, because they are red and
    // the blank frame's cells are not.
    EXPECT_EQ(changed.size(), 12u) << "everything differs from a blank frame";
    changed.clear();
    // The copy differs from `fresh` in one letter of the second row, so a diff that listed the
    // whole row or mixed up x and y would show.
    Buffer before = fresh;
    before.set_string(2, 1, "c", {});
    for (const CellUpdate& u : diff(before, fresh)) changed.emplace_back(u.x, u.y);
    EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{2, 1}}));
}

// ---- widgets ------------------------------------------------------------

TEST(Block, BordersTitleAndStyles) {
    Buffer buf({0, 0, 12, 3});
    const Block block{.borders = Borders::All, .border_style = fg(Color::Cyan), .title = " Pos (3) "};
    block.render(buf.area(), buf);
    EXPECT_EQ(to_lines(buf), (Lines{"┌ Pos (3) ─┐", "│          │", "└──────────┘"}));
    // All four borders take one cell on each side: 12x3 becomes 10x1, starting at (1, 1).
    EXPECT_EQ(block.inner(buf.area()), (Rect{1, 1, 10, 1}));
    // The title is written over the border and keeps its colour.
    EXPECT_EQ(buf.at(2, 0).fg, Color::Cyan);
    // The border style stays on the border and the title; the inside keeps the default colour.
    EXPECT_EQ(buf.at(5, 1).fg, Color::Reset);
}

// Between the corners of an 8 cell row there are 6 cells, enough for the leading blank and
// "Confi". The title's own white and the bold of title_style both reach the cell.
TEST(Block, LongTitleIsCutInsideTheCorners) {
    Buffer buf({0, 0, 8, 2});
    Block{.borders = Borders::All, .title = Line(" Configuration ", fg(Color::White)),
          .title_style = Style{}.bold()}
        .render(buf.area(), buf);
    EXPECT_EQ(to_lines(buf), (Lines{"┌ Confi┐", "└──────┘"}));
    EXPECT_EQ(buf.at(2, 0).style(), fg(Color::White).bold());
}

TEST(Block, PartialBordersAndTinyAreas) {
    struct Case {
        Borders borders;
        Rect area;
        Lines expected;
        Rect inner;
    };
    // The inner area moves only on sides that have a border. In a 1x1 area all four corners fall
    // on the same cell and the bottom right one is what remains; the inner area is then empty but
    // still has a valid position.
    const Case cases[] = {
        {Borders::Top | Borders::Bottom, {0, 0, 3, 3}, {"───", "   ", "───"}, {0, 1, 3, 1}},
        {Borders::Left, {0, 0, 3, 2}, {"│  ", "│  "}, {1, 0, 2, 2}},
        {Borders::All, {0, 0, 1, 1}, {"┘"}, {1, 1, 0, 0}},
        {Borders::None, {0, 0, 2, 1}, {"  "}, {0, 0, 2, 1}},
    };
    for (const Case& c : cases) {
        Buffer buf(c.area);
        const Block b{.borders = c.borders};
        b.render(c.area, buf);
        EXPECT_EQ(to_lines(buf), c.expected);
        EXPECT_EQ(b.inner(c.area), c.inner);
    }
}

TEST(Paragraph, LinesFromTheTopInsideItsBlock) {
    // A 14x4 box leaves 12x2 inside. "  Equity " takes 9 cells, so three of "12.50" fit, and with
    // two rows the third line has no place.
    Buffer buf({0, 0, 14, 4});
    Paragraph{.lines = {Line{Span("  Equity ", fg(Color::Gray)), Span("12.50", fg(Color::White).bold())},
                        Line("right").aligned(Alignment::Right), Line("never shown")},
              .block = Block{.borders = Borders::All}}
        .render(buf.area(), buf);
    EXPECT_EQ(to_lines(buf), (Lines{"┌────────────┐", "│  Equity 12.│", "│       right│", "└────────────┘"}));
    EXPECT_EQ(buf.at(3, 1).fg, Color::Gray);
    EXPECT_EQ(buf.at(11, 1).style(), fg(Color::White).bold());
}

// The cleared columns 3 and 4 each cut through a wide glyph: the one in 2-3 loses its right half,
// the one in 4-5 its left half. Their other halves in columns 2 and 5 turn blank as well, though
// they lie outside the cleared area.
TEST(Clear, BlanksStylesAndBrokenWideGlyphs) {
    Buffer buf({0, 0, 6, 2});
    buf.set_string(0, 0, "中文中", fg(Color::Red).with_bg(Color::Blue));
    buf.set_string(0, 1, "abcdef", fg(Color::Red));
    Clear{}.render({3, 0, 2, 2}, buf);
    EXPECT_EQ(to_lines(buf), (Lines{"中    ", "abc  f"}));
    EXPECT_EQ(buf.at(3, 1), Cell{});
    EXPECT_EQ(buf.at(5, 1).fg, Color::Red);
}

// A 3-column table of `n` rows "r0".."r<n-1>" in a bordered block.
Table numbered_table(std::size_t n) {
    // The rows set cyan on their first cell, so tests can tell whether a row highlight really
    // covers a cell's own colour.
    Table t{.header = Row{.cells = {"Sym", "Qty", ""}, .style = fg(Color::Yellow).bold()},
            .widths = {Percentage(40), Percentage(30), Percentage(30)},
            .highlight_style = fg(Color::White).with_bg(Color::Blue).bold(),
            .block = Block{.borders = Borders::All, .title = " T "}};
    for (std::size_t i = 0; i < n; ++i)
        t.rows.push_back(Row{.cells = {Line("r" + std::to_string(i), fg(Color::Cyan)), Line("1.0"), Line("x")}});
    return t;
}

TEST(Table, HeaderColumnsAndSelection) {
    // Ten inner cells minus columns of 4 and 3 and two gaps leave 1 for the last column, just
    // enough for the x.
    Buffer buf({0, 0, 12, 5});
    TableState state{.selected = 1};
    numbered_table(2).render(buf.area(), buf, state);
    // 40/30/30 % of 10 cells with two spacing cells: the last column gives way.
    EXPECT_EQ(to_lines(buf), (Lines{"┌ T ───────┐", "│Sym  Qty  │", "│r0   1.0 x│", "│r1   1.0 x│",
                                    "└──────────┘"}));
    EXPECT_EQ(buf.at(1, 1).style(), fg(Color::Yellow).bold());
    EXPECT_EQ(buf.at(10, 1).style(), fg(Color::Yellow).bold());  // header style spans the row
    EXPECT_EQ(buf.at(1, 2).style(), fg(Color::Cyan));
    // The selected row is White on Blue bold over its whole width, cell colours included.
    for (std::uint16_t x = 1; x <= 10; ++x) EXPECT_EQ(buf.at(x, 3).style(), fg(Color::White).with_bg(Color::Blue).bold());
}

TEST(Table, RowStyleUnderCellStyles) {
    Buffer buf({0, 0, 10, 1});
    const Table t{.rows = {Row{.cells = {Line("a"), Line("b", fg(Color::Green))}, .style = fg(Color::Gray)}},
                  .widths = {Percentage(50), Percentage(50)}};
    t.render(buf.area(), buf);
    EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
    EXPECT_EQ(buf.at(6, 0).fg, Color::Green);
    EXPECT_EQ(buf.at(9, 0).fg, Color::Green);  // a cell's style fills its column
}

// The offset moves as little as needed. With 4 visible rows, selecting row 7 needs 7-4+1 = 4 as
// the first row. A selection of 9 among 6 rows counts as row 5 for scrolling, which gives 2, but
// the state keeps the 9 it was given.
TEST(Table, OffsetScrollsToKeepTheSelectionVisible) {
    struct Case {
        const char* name;
        std::size_t rows;
        TableState before;
        std::size_t offset_after;
        std::string first_row;
    };
    // 4 visible rows: 7 high minus borders and header.
    const Case cases[] = {
        {"selection below the window scrolls down", 10, {.selected = 7, .offset = 0}, 4, "r4"},
        {"selection above the window scrolls up", 10, {.selected = 2, .offset = 5}, 2, "r2"},
        {"selection inside keeps the offset", 10, {.selected = 4, .offset = 3}, 3, "r3"},
        {"nothing selected shows the top", 10, {.selected = {}, .offset = 5}, 0, "r0"},
        {"offset past the end is pulled back", 4, {.selected = 3, .offset = 9}, 3, "r3"},
        {"selection past the end keeps the last row in view", 6, {.selected = 9, .offset = 0}, 2, "r2"},
        {"no rows", 0, {.selected = {}, .offset = 2}, 2, ""},
    };
    for (const Case& c : cases) {
        Buffer buf({0, 0, 12, 7});
        TableState state = c.before;
        numbered_table(c.rows).render(buf.area(), buf, state);
        EXPECT_EQ(state.offset, c.offset_after) << c.name;
        EXPECT_EQ(state.selected, c.before.selected) << c.name;
        EXPECT_EQ(to_lines(buf)[2].substr(3, c.first_row.size()), c.first_row) << c.name;
    }
}

TEST(Table, HighlightSymbolTakesAColumnWhileSelected) {
    Table t = numbered_table(2);
    t.highlight_symbol = "> ";
    // The two cell symbol leaves 10 of 12 inner cells, so the columns fall as in a 12 wide table.
    // Without a selection they share all 12: 5, 3 and 2 cells with two gaps.
    Buffer buf({0, 0, 14, 5});
    TableState state{.selected = 0};
    t.render(buf.area(), buf, state);
    EXPECT_EQ(to_lines(buf), (Lines{"┌ T ─────────┐", "│  Sym  Qty  │", "│> r0   1.0 x│",
                                    "│  r1   1.0 x│", "└────────────┘"}));
    Buffer plain({0, 0, 14, 5});
    TableState none;
    t.render(plain.area(), plain, none);
    EXPECT_EQ(to_lines(plain)[2], "│r0    1.0 x │");
}

}  // namespace
}  // namespace kestrel::ui

// Numbers keep their width; whole columns go first, the highest drop
// first; then text columns give way, widest first; spare cells are shared.
TEST(Table, ColumnsFitNumbersFirstAndDropTheLeastNeededWhole) {
    using N = kestrel::ui::ColumnNeed;
    struct Case {
        const char* name;
        std::uint16_t width;
        // The three numbers are the wanted width, the least width and the drop order, where 0
        // means the column must stay.
        std::vector<N> columns;
        std::vector<std::uint16_t> widths;
    } cases[] = {
        {"all fit, spare shared from the left", 20, {{4, 4, 0}, {6, 6, 0}, {3, 3, 0}}, {6, 8, 4}},
        {"exactly", 15, {{4, 4, 0}, {6, 6, 0}, {3, 3, 0}}, {4, 6, 3}},
        {"the wider text gives way, the number not", 16, {{8, 3, 0}, {7, 7, 0}, {6, 2, 0}}, {3, 7, 4}},
        {"a column goes before a text is cut", 16, {{8, 4, 0}, {5, 5, 0}, {4, 4, 1}}, {9, 6, 0}},
        {"every column that may go, then text down to its least", 12, {{8, 4, 0}, {7, 7, 0}, {5, 5, 2}, {3, 3, 1}}, {4, 7, 0, 0}},
        {"the highest drop first", 18, {{4, 4, 0}, {6, 6, 0}, {5, 5, 1}, {5, 5, 2}}, {5, 6, 5, 0}},
        {"nothing left to drop: every least width", 5, {{4, 2, 0}, {6, 6, 0}}, {2, 6}},
    };
    // One cell separates the remaining columns. At width 20 three columns have 18 cells for 13
    // wanted, and the spare 5 go out as 2, 2 and 1. At 16 dropping the third leaves one gap and 15
    // cells, so 8 and 5 grow to 9 and 6. In the last case the least widths are returned although
    // 2+6 and the gap exceed 5.
    for (const Case& c : cases) EXPECT_EQ(kestrel::ui::fit_columns(c.width, 1, c.columns), c.widths) << c.name;
}
