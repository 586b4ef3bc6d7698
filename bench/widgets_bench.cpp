// Cost of one frame in the widget layer: drawing a full screen of tables and
// text, and comparing it with the previous frame (what decides the writes).

#include "widgets/widgets.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace kestrel::ui;

// 200 columns by 60 lines, so 12000 cells for a frame to fill or compare.
constexpr Rect kScreen{0, 0, 200, 60};

// Rows differ only in the symbol number, so the cost per row stays nearly even and the row count
// is what varies between runs.
Table orders_table(std::size_t rows) {
    Table t{.header = Row{.cells = {"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""},
                          .style = fg(Color::Yellow).bold()},
            .highlight_style = fg(Color::White).with_bg(Color::Blue).bold(),
            .block = Block{.borders = Borders::All, .border_style = fg(Color::Cyan), .title = " Orders — Tab:switch "}};
    // One width for each of the ten header cells, in the same order; a column added to the header
    // and rows needs one here too. They add up to 90 percent.
    for (std::uint16_t p : {10, 7, 7, 7, 8, 8, 9, 12, 12, 10}) t.widths.push_back(Percentage(p));
    for (std::size_t i = 0; i < rows; ++i)
        t.rows.push_back(Row{.cells = {Line(fmt::format("SYM{}", i), fg(Color::White)), Line("BUY", fg(Color::Green).bold()),
                                       Line("LIMIT"), Line("10.0"), Line("12.34"), Line("--"), Line("+15.00", fg(Color::Green)),
                                       Line("WORKING", fg(Color::Cyan)), Line("13:45:12"), Line("x:cancel", fg(Color::Gray))}});
    return t;
}

// Draws top to bottom into areas that do not overlap. `state` is passed by mutable reference to
// the table and belongs to the caller, who keeps it from frame to frame.
void draw_frame(Buffer& buf, const Table& table, TableState& state) {
    // The fixed heights take 1 + 4 + 1 + 1 = 7 lines, which leaves 53 of the 60 for the table;
    // Min(6) is its lower bound on a short screen.
    const auto rows = Layout::vertical({Length(1), Length(4), Length(1), Min(6), Length(1)}).split(buf.area());
    Paragraph{.lines = {Line{Span(" dxtrade ", fg(Color::Black).with_bg(Color::Cyan).bold()),
                             Span("  ACC1  PAPER", fg(Color::White)), Span("  "),
                             Span(" CONNECTED ", fg(Color::Black).with_bg(Color::Green).bold())}}}
        .render(rows[0], buf);
    Paragraph{.lines = {Line{Span("  Equity ", fg(Color::Gray)), Span("100000.00", fg(Color::White).bold())},
                        Line{Span("  Day RPL ", fg(Color::Gray)), Span("150.00", fg(Color::Green).bold())}},
              .block = bordered()}
        .render(rows[1], buf);
    Paragraph{.lines = {Line("  SYM7  Bid 10.50  Ask 10.55  │  S-!:buy×100  M-1:½close")}}.render(rows[2], buf);
    table.render(rows[3], buf, state);
    Paragraph{.lines = {Line(" ↑↓/jk:select  Tab:focus  b:buy  s:sell  q:quit", fg(Color::Gray))}}.render(rows[4], buf);
}

// The table is built once outside the loop, so only clearing and drawing are timed. 50 rows
// roughly fill the table's 53 lines, while 1000 go far beyond them and show what rows off the
// screen cost.
void BM_DrawFrame(benchmark::State& s) {
    const Table table = orders_table(static_cast<std::size_t>(s.range(0)));
    Buffer buf(kScreen);
    TableState state{.selected = 3};
    for (auto _ : s) {
        // Starts each frame from a cleared buffer, so nothing is left over from the previous
        // iteration.
        buf.reset();
        draw_frame(buf, table, state);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_DrawFrame)->Arg(50)->Arg(1000);

// Both buffers get the same drawing, so the comparison finds no changes and the time is that of
// scanning the cells alone.
void BM_DiffUnchangedFrame(benchmark::State& s) {
    const Table table = orders_table(50);
    TableState state{.selected = 3};
    Buffer a(kScreen), b(kScreen);
    draw_frame(a, table, state);
    draw_frame(b, table, state);
    for (auto _ : s) benchmark::DoNotOptimize(diff(a, b));
}
BENCHMARK(BM_DiffUnchangedFrame);

// The text mixes ASCII, multi-byte symbols and double-width Chinese characters, so decoding and
// width handling are both exercised. Every iteration overwrites the same single line.
void BM_SetStringGlyphs(benchmark::State& s) {
    Buffer buf({0, 0, 200, 1});
    const std::string text = "  navigate to a position or order — that symbol becomes active ● ▌ ½ × → │ 中文";
    for (auto _ : s) benchmark::DoNotOptimize(buf.set_string(0, 0, text, fg(Color::DarkGray)));
}
BENCHMARK(BM_SetStringGlyphs);

}  // namespace
