#pragma once

#include <cstdint>
#include <optional>

namespace kestrel::ui {

// The terminal's named colours. Reset means the terminal's own default.
enum class Color : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
};

// Text attributes as a bit set: `Modifier::Bold | Modifier::Reversed`.
enum class Modifier : std::uint8_t {
    None = 0,
    Bold = 1 << 0,
    Dim = 1 << 1,
    Italic = 1 << 2,
    Underlined = 1 << 3,
    Reversed = 1 << 4,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifier operator~(Modifier a) {
    return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x1f);
}
constexpr bool has(Modifier set, Modifier m) { return (set & m) == m && m != Modifier::None; }

// A style is a patch: absent colours and empty modifier sets leave what is
// underneath, so a span's style lands on top of its line's and block's.
//   Style{.fg = Color::Black, .bg = Color::Cyan}.bold(), or with the
//   shorthands below: fg(Color::Black).with_bg(Color::Cyan).bold()
struct Style {
    std::optional<Color> fg{};
    std::optional<Color> bg{};
    Modifier add_modifier = Modifier::None;
    Modifier sub_modifier = Modifier::None;

    constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
    constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
    constexpr Style add(Modifier m) const {
        Style s = *this;
        s.add_modifier = s.add_modifier | m;
        s.sub_modifier = s.sub_modifier & ~m;
        return s;
    }
    constexpr Style remove(Modifier m) const {
        Style s = *this;
        s.sub_modifier = s.sub_modifier | m;
        s.add_modifier = s.add_modifier & ~m;
        return s;
    }
    constexpr Style bold() const { return add(Modifier::Bold); }
    constexpr Style reversed() const { return add(Modifier::Reversed); }

    // `other` applied on top of this style.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.fg) s.fg = other.fg;
        if (other.bg) s.bg = other.bg;
        s.add_modifier = (s.add_modifier & ~other.sub_modifier) | other.add_modifier;
        s.sub_modifier = (s.sub_modifier & ~other.add_modifier) | other.sub_modifier;
        return s;
    }

    constexpr bool operator==(const Style&) const = default;
};

// Shorthands: fg(Color::Black).with_bg(Color::Cyan).bold()
constexpr Style fg(Color c) { return Style{.fg = c}; }
constexpr Style bg(Color c) { return Style{.bg = c}; }

}  // namespace kestrel::ui
