/*
 * Divides a rectangle into consecutive parts along one axis. Sizes stay fractional while they are
 * requested, then cut or grown to fit the room left after spacing; only the final pass turns
 * running positions into whole cells.
 */
#include "widgets/layout.h"

#include <cmath>

namespace kestrel::ui {

std::vector<Rect> Layout::split(Rect area) const {
    using Kind = Constraint::Kind;
    const std::size_t n = constraints_.size();
    std::vector<Rect> out(n);
    if (n == 0) return out;

    const bool vertical = direction_ == Direction::Vertical;
    const double total = vertical ? area.height : area.width;
    const double gaps = double(spacing_) * double(n - 1);
    const double room = std::max(0.0, total - gaps);

    std::vector<double> size(n);
    double wanted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Constraint c = constraints_[i];
        // Percentages use the full extent, so two 50% parts with spacing 1 on 100 cells want 100
        // of 99 and the last gives up one.
        size[i] = c.kind == Kind::Percentage ? total * c.value / 100.0 : double(c.value);
        wanted += size[i];
    }

    if (wanted > room) {
        // Weakest first; within a kind the last part gives up cells first.
        double deficit = wanted - room;
        // For Length(6) and Min(6) in 10 cells, the deficit of 2 comes from the Length, leaving 4
        // and 6.
        for (Kind kind : {Kind::Percentage, Kind::Length, Kind::Min}) {
            for (std::size_t i = n; i-- > 0 && deficit > 0;) {
                if (constraints_[i].kind != kind) continue;
                const double cut = std::min(size[i], deficit);
                size[i] -= cut;
                deficit -= cut;
            }
        }
    } else if (wanted < room) {
        const double extra = room - wanted;
        std::vector<std::size_t> mins;
        for (std::size_t i = 0; i < n; ++i)
            if (constraints_[i].kind == Kind::Min) mins.push_back(i);
        if (!mins.empty() && flex_ == Flex::Legacy) {
            size[mins.back()] += extra;
        } else if (!mins.empty()) {
            for (std::size_t i : mins) size[i] += extra / double(mins.size());
        } else if (flex_ == Flex::Legacy) {
            size[n - 1] += extra;
        }
    }

    // Edges are rounded, so fractional sizes never open gaps or overlaps.
    const std::uint16_t origin = vertical ? area.y : area.x;
    // Three Min(0) parts sharing 10 cells under Flex::Start end near 3.33, 6.67 and 10, so their
    // lengths become 3, 4 and 3.
    double pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Spacing alone can exceed the extent; clamping then leaves later parts empty at the far
        // edge.
        const double start = std::min(std::round(pos), total);
        const double end = std::min(std::round(pos + size[i]), total);
        const auto at = static_cast<std::uint16_t>(origin + start);
        const auto len = static_cast<std::uint16_t>(std::max(0.0, end - start));
        out[i] = vertical ? Rect{area.x, at, area.width, len} : Rect{at, area.y, len, area.height};
        pos += size[i] + spacing_;
    }
    return out;
}

}  // namespace kestrel::ui
