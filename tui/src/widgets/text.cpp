#include "widgets/text.h"

#include "widgets/unicode.h"

namespace kestrel::ui {

std::size_t Span::width() const { return display_width(content); }

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const Span& s : spans) w += s.width();
    return w;
}

void render_line(const Line& line, Rect area, Buffer& buf, Alignment alignment, bool fill_row) {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    const Rect row{area.x, area.y, area.width, 1};
    if (fill_row) buf.set_style(row, line.style);

    const std::size_t width = line.width();
    const Alignment align = line.alignment.value_or(alignment);
    std::size_t skip = 0;    // columns of text cut off at the start
    std::size_t indent = 0;  // blank columns before the text
    if (width > area.width) {
        const std::size_t over = width - area.width;
        skip = align == Alignment::Right ? over : align == Alignment::Center ? over / 2 : 0;
    } else {
        const std::size_t room = area.width - width;
        indent = align == Alignment::Right ? room : align == Alignment::Center ? room / 2 : 0;
    }

    std::size_t col = 0;  // text column reached, counted before cutting
    std::uint16_t x = static_cast<std::uint16_t>(area.x + indent);
    for (const Span& span : line.spans) {
        const Style style = line.style.patch(span.style);
        std::string_view text = span.content;
        // Drop the characters that fall in the cut-off start; a wide one
        // straddling the cut leaves its visible half blank.
        while (col < skip && !text.empty()) {
            const Utf8Char ch = decode_utf8(text, 0);
            const int w = std::max(char_width(ch.code_point), 0);
            text.remove_prefix(ch.size);
            col += static_cast<std::size_t>(w);
            if (col > skip) x = static_cast<std::uint16_t>(x + (col - skip));
        }
        if (text.empty()) continue;
        const std::size_t used = static_cast<std::size_t>(x - area.x);
        if (used >= area.width) break;
        const std::uint16_t end = buf.set_stringn(x, area.y, text, area.width - used, style);
        const std::size_t text_width = display_width(text);
        if (static_cast<std::size_t>(end - x) < text_width) break;  // cut at the edge
        col += text_width;
        x = end;
    }
}

}  // namespace kestrel::ui
