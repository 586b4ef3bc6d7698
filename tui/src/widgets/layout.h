#pragma once

#include "widgets/rect.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kestrel::ui {

// How much of the split direction one part asks for.
struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind;
    std::uint16_t value;
    constexpr bool operator==(const Constraint&) const = default;
};
// Exactly n cells.
constexpr Constraint Length(std::uint16_t n) { return {Constraint::Kind::Length, n}; }
// At least n cells; takes the space the others leave.
constexpr Constraint Min(std::uint16_t n) { return {Constraint::Kind::Min, n}; }
// p percent of the whole area (spacing included), rounded at the edges.
constexpr Constraint Percentage(std::uint16_t p) { return {Constraint::Kind::Percentage, p}; }

// Where space left over after every part has its size goes when no Min part
// takes it: Start leaves it empty after the last part, Legacy gives it to
// the last part.
enum class Flex : std::uint8_t { Start, Legacy };

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Splits a rectangle along one direction:
//   auto rows = Layout::vertical({Length(1), Length(4), Length(1), Min(6), Length(1)}).split(area);
// Priorities when the space does not fit: a Min's minimum is kept first,
// then Lengths, then Percentages; the weakest kind gives up cells first,
// starting from the last part. Extra space grows the Min parts (the last one
// under Flex::Legacy, shared evenly otherwise).
class Layout {
public:
    static Layout vertical(std::initializer_list<Constraint> c) { return Layout(Direction::Vertical, c); }
    static Layout horizontal(std::initializer_list<Constraint> c) { return Layout(Direction::Horizontal, c); }
    static Layout vertical(std::vector<Constraint> c) { return Layout(Direction::Vertical, std::move(c)); }
    static Layout horizontal(std::vector<Constraint> c) { return Layout(Direction::Horizontal, std::move(c)); }

    // Blank cells between neighbouring parts.
    Layout& spacing(std::uint16_t cells) { spacing_ = cells; return *this; }
    Layout& flex(Flex f) { flex_ = f; return *this; }

    // One rectangle per constraint, in order.
    std::vector<Rect> split(Rect area) const;

    // As split, for structured bindings: auto [top, rest] = layout.areas<2>(area);
    template <std::size_t N>
    std::array<Rect, N> areas(Rect area) const {
        assert(constraints_.size() == N);
        std::array<Rect, N> out{};
        const std::vector<Rect> parts = split(area);
        for (std::size_t i = 0; i < N && i < parts.size(); ++i) out[i] = parts[i];
        return out;
    }

private:
    Layout(Direction d, std::vector<Constraint> c) : direction_(d), constraints_(std::move(c)) {}

    Direction direction_;
    std::vector<Constraint> constraints_;
    std::uint16_t spacing_ = 0;
    Flex flex_ = Flex::Start;
};

// A rectangle of at most `width` x `height` cells centred in `area`; the
// leftover on each axis is halved with the fraction dropped.
constexpr Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area) {
    const std::uint16_t w = width < area.width ? width : area.width;
    const std::uint16_t h = height < area.height ? height : area.height;
    return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

}  // namespace kestrel::ui
