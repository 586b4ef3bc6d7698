#pragma once

#include "widgets/buffer.h"
#include "widgets/rect.h"
#include "widgets/style.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::ui {

enum class Alignment : std::uint8_t { Left, Center, Right };

// A run of text in one style.
struct Span {
    std::string content{};
    Style style{};

    Span() = default;
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    Span(const char* text, Style s = {}) : content(text), style(s) {}

    std::size_t width() const;
    bool operator==(const Span&) const = default;
};

// One row of spans. The line's style lies under its spans' styles; an
// alignment set here wins over the paragraph's.
struct Line {
    std::vector<Span> spans{};
    Style style{};
    std::optional<Alignment> alignment{};

    Line() = default;
    Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
    Line(std::initializer_list<Span> s) : spans(s) {}
    // One span, moved in: a braced list would copy its text once more.
    Line(std::string text, Style st = {}) : style(st) { spans.emplace_back(std::move(text)); }
    Line(const char* text, Style st = {}) : style(st) { spans.emplace_back(text); }

    Line aligned(Alignment a) const {
        Line l = *this;
        l.alignment = a;
        return l;
    }

    std::size_t width() const;
    bool operator==(const Line&) const = default;
};

// Draws `line` on the first row of `area`. A line wider than the area loses its end when left-aligned, its
// start when right-aligned and both ends evenly when centred. With
// `fill_row` the line's style also covers the blank rest of the row (table
// cells); otherwise only the cells that hold text take it.
void render_line(const Line& line, Rect area, Buffer& buf, Alignment alignment,
                 bool fill_row = false);

}  // namespace kestrel::ui
