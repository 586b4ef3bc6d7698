#pragma once

// The widget layer in one include: styled cells in a Buffer, layouts, and
// the Block, Paragraph, Table and Clear widgets that draw into it. Nothing
// here knows about the terminal; terminal/terminal.h puts a Buffer on screen.
//
// A frame is drawn from scratch each time:
//
//   using namespace kestrel::ui;
//   void draw(Buffer& buf, TableState& orders) {
//       const auto rows = Layout::vertical({Length(1), Min(3)}).split(buf.area());
//       Paragraph{.lines = {Line{Span(" dxTrade ", fg(Color::Black).with_bg(Color::Cyan).bold()),
//                                Span("  press c to connect", fg(Color::White))}}}
//           .render(rows[0], buf);
//       Table{.rows = {Row{.cells = {"AAPL", Line("BUY", fg(Color::Green))}}},
//             .header = Row{.cells = {"Symbol", "Side"}, .style = fg(Color::Yellow).bold()},
//             .widths = {Percentage(50), Percentage(50)},
//             .highlight_style = fg(Color::White).with_bg(Color::Blue).bold(),
//             .block = Block{.borders = Borders::All, .title = " Orders (1) "}}
//           .render(rows[1], buf, orders);
//   }
//
// Tests draw into a Buffer of a fixed size and compare to_lines(buf) and
// buf.at(x, y).style().

#include "widgets/block.h"
#include "widgets/buffer.h"
#include "widgets/layout.h"
#include "widgets/paragraph.h"
#include "widgets/rect.h"
#include "widgets/style.h"
#include "widgets/table.h"
#include "widgets/text.h"
#include "widgets/unicode.h"
