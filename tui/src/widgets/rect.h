#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrel::ui {

// A rectangle of terminal cells; x grows to the right, y downwards.
struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::uint16_t left() const { return x; }
    constexpr std::uint16_t top() const { return y; }
    // One past the last column / row, saturated so huge sizes never wrap.
    constexpr std::uint16_t right() const {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{x} + width, UINT16_MAX));
    }
    constexpr std::uint16_t bottom() const {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{y} + height, UINT16_MAX));
    }

    // The rectangle shrunk by `margin` cells on every side (empty when too small).
    constexpr Rect inner(std::uint16_t margin) const {
        if (width < 2 * margin || height < 2 * margin) return Rect{x, y, 0, 0};
        return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                    static_cast<std::uint16_t>(width - 2 * margin),
                    static_cast<std::uint16_t>(height - 2 * margin)};
    }

    constexpr Rect intersection(const Rect& o) const {
        const std::uint16_t l = std::max(left(), o.left());
        const std::uint16_t t = std::max(top(), o.top());
        const std::uint16_t r = std::min(right(), o.right());
        const std::uint16_t b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t) return Rect{l, t, 0, 0};
        return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
    }

    constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
        return px >= left() && px < right() && py >= top() && py < bottom();
    }

    constexpr bool operator==(const Rect&) const = default;
};

}  // namespace kestrel::ui
