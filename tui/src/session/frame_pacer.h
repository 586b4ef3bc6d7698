#pragma once

// When the loop may draw again after broker events woke it. A lone event, or
// the first of a burst, is drawn at once; once events keep coming without a
// pause for a while, frames are spaced as a screen shows them (about 60 a
// second), so a busy feed cannot make the program draw a thousand times a
// second for a trader who sees sixty.

#include <algorithm>
#include <chrono>
#include <optional>

namespace kestrel {

class FramePacer {
public:
    using clock = std::chrono::steady_clock;

    // Events that came this long after the last frame end a run of them.
    static constexpr auto kPause = std::chrono::milliseconds(5);
    // A run that lasts this long is taken for sustained load.
    static constexpr auto kSustainedAfter = std::chrono::milliseconds(50);
    // The frame spacing under sustained load.
    static constexpr auto kSustainedGap = std::chrono::microseconds(16'667);
    // Otherwise frames are spaced by a few times the processor time the
    // last pass took, never closer than kMinGap: a pass that costs much
    // cannot take the whole core. Kept short, as an event that comes just
    // after an unrelated frame (a P&L update) waits out this gap.
    static constexpr int kIdlePerBusy = 2;
    static constexpr auto kMinGap = std::chrono::microseconds(250);

    // The loop was woken by new events at `at`; its last frame ended at `drawn_at`.
    void woken(clock::time_point at, clock::time_point drawn_at) {
        if (!run_since_ || at - drawn_at >= kPause) run_since_ = at;
    }

    bool sustained(clock::time_point now) const { return run_since_ && now - *run_since_ >= kSustainedAfter; }

    // How long after a frame ended the next may start, the pass before it
    // having cost `pass_cost` of processor time.
    clock::duration gap(clock::time_point now, std::chrono::nanoseconds pass_cost) const {
        clock::duration gap = std::max<clock::duration>(kMinGap, kIdlePerBusy * pass_cost);
        if (sustained(now)) gap = std::max<clock::duration>(gap, kSustainedGap);
        return gap;
    }

private:
    // When the current run of events began, each within kPause of the frame before it.
    std::optional<clock::time_point> run_since_;
};

}  // namespace kestrel
