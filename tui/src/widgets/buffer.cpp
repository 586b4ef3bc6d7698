#include "widgets/buffer.h"

#include "widgets/unicode.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ostream>

namespace kestrel::ui {

namespace {

// The longest start of `text` that fits in `room` bytes without splitting a character.
std::size_t fitting(std::string_view text, std::size_t room) {
    if (text.size() <= room) return text.size();
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

void Symbol::assign(std::string_view text) {
    const std::size_t n = fitting(text, kCapacity);
    bytes_.fill(0);
    for (std::size_t i = 0; i < n; ++i) bytes_[i] = text[i];  // mostly one to three bytes
    size_ = static_cast<std::uint8_t>(n);
}

void Symbol::append(std::string_view mark) {
    if (mark.size() > kCapacity - size_) return;
    std::memcpy(bytes_.data() + size_, mark.data(), mark.size());
    size_ = static_cast<std::uint8_t>(size_ + mark.size());
}

std::ostream& operator<<(std::ostream& out, const Symbol& s) { return out << s.view(); }

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
    assert(area_.contains(x, y));
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
           static_cast<std::uint16_t>(x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

// A blank in static storage: a temporary one was rebuilt on the stack for
// every cell, each read back with a stall.
constexpr Cell kBlank{};

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), kBlank); }

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::set_style(Rect area, const Style& style) {
    if (style == Style{}) return;  // patches nothing; widgets pass their empty defaults a lot
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
        Cell* row = &at(r.left(), y);
        for (std::uint16_t i = 0; i < r.width; ++i) row[i].set_style(style);
    }
}

void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width) {
    // The common case, a narrow character over narrow ones, has nothing to break.
    if (width == 1 && !at(x, y).is_continuation() &&
        (x + 1 >= area_.right() || !at(static_cast<std::uint16_t>(x + 1), y).is_continuation())) {
        at(x, y).symbol.assign(symbol);
        return;
    }
    // Overwriting any part of a wide character blanks the rest of it, so no
    // half glyph is left behind.
    const auto break_wide = [&](std::uint16_t i) {
        std::uint16_t head = i;
        while (head > area_.left() && at(head, y).is_continuation()) --head;
        if (head != i) at(head, y).symbol = " ";
        for (std::uint16_t c = static_cast<std::uint16_t>(head + 1);
             c < area_.right() && at(c, y).is_continuation(); ++c)
            at(c, y).symbol = " ";
        if (at(head, y).is_continuation()) at(head, y).symbol = " ";
    };
    const std::uint16_t end = static_cast<std::uint16_t>(std::min<int>(x + width, area_.right()));
    for (std::uint16_t i = x; i < end; ++i) break_wide(i);
    at(x, y).symbol.assign(symbol);
    for (std::uint16_t i = static_cast<std::uint16_t>(x + 1); i < end; ++i) at(i, y).symbol.clear();
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
    if (!area_.contains(x, y)) return x;
    const std::size_t limit = std::min<std::size_t>(max_width, area_.right() - x);
    std::size_t used = 0;
    std::uint16_t last = x;  // cell of the last character written, for combining marks
    bool wrote = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        const std::string_view bytes = text.substr(pos, ch.size);
        pos += ch.size;
        const int w = char_width(ch.code_point);
        if (w < 0) continue;
        if (w == 0) {
            if (wrote) at(last, y).symbol.append(bytes);
            continue;
        }
        if (used + static_cast<std::size_t>(w) > limit) break;
        const auto cx = static_cast<std::uint16_t>(x + used);
        set_symbol(cx, y, ch.code_point == 0xFFFD ? std::string_view("\uFFFD") : bytes, w);
        for (int i = 0; i < w; ++i) at(static_cast<std::uint16_t>(cx + i), y).set_style(style);
        last = cx;
        wrote = true;
        used += static_cast<std::size_t>(w);
    }
    return static_cast<std::uint16_t>(x + used);
}

std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next) {
    const Rect a = next.area();
    const bool all = prev.area() != a;
    std::vector<CellUpdate> out;
    if (a.empty()) return out;
    for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
        const Cell* row = &next.at(a.left(), y);
        const Cell* old = all ? nullptr : &prev.at(a.left(), y);
        // Most rows of a frame are the same as before: one compare skips them.
        if (old && std::memcmp(row, old, a.width * sizeof(Cell)) == 0) continue;
        for (std::uint16_t i = 0; i < a.width; ++i) {
            const Cell& c = row[i];
            if (c.is_continuation()) continue;
            if (!old || c != old[i]) out.push_back({static_cast<std::uint16_t>(a.left() + i), y, &c});
        }
    }
    return out;
}

std::vector<std::string> to_lines(const Buffer& buffer) {
    const Rect a = buffer.area();
    std::vector<std::string> lines;
    lines.reserve(a.height);
    for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
        std::string row;
        for (std::uint16_t x = a.left(); x < a.right(); ++x) row += buffer.at(x, y).symbol.view();
        lines.push_back(std::move(row));
    }
    return lines;
}

}  // namespace kestrel::ui
