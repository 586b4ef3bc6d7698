#pragma once

#include "widgets/buffer.h"
#include "widgets/rect.h"
#include "widgets/style.h"
#include "widgets/text.h"

#include <cstdint>
#include <optional>

namespace kestrel::ui {

enum class Borders : std::uint8_t {
    None = 0,
    Top = 1 << 0,
    Right = 1 << 1,
    Bottom = 1 << 2,
    Left = 1 << 3,
    All = 0x0f,
};
constexpr Borders operator|(Borders a, Borders b) {
    return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Borders set, Borders b) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(b)) != 0;
}

// A frame with single-line borders and an optional title on the top edge:
//   Block{.borders = Borders::All, .border_style = fg(Color::Cyan), .title = " Orders (3) "}
// `style` covers the whole area first; the border cells take `border_style`
// on top, and the title takes `title_style` and its own span styles on top
// of the border it is written over.
struct Block {
    Borders borders = Borders::None;
    Style style{};
    Style border_style{};
    std::optional<Line> title{};
    Style title_style{};
    Alignment title_alignment = Alignment::Left;

    // The area left inside the borders.
    Rect inner(Rect area) const;
    void render(Rect area, Buffer& buf) const;
};

// The common start of a widget that may sit in a block: `style` over the
// area, the block drawn, and the area left for the content returned.
Rect render_frame(Rect area, Buffer& buf, const Style& style, const std::optional<Block>& block);

// A block with borders on all four sides.
inline Block bordered() { return Block{.borders = Borders::All}; }

}  // namespace kestrel::ui
