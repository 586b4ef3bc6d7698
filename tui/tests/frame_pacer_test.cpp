#include "session/frame_pacer.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using clock = FramePacer::clock;

// Wakes the pacer every `every` for `runs` frames, each frame drawn at the
// wake-up plus the gap it was given; the gap of the last one.
clock::duration gap_after(FramePacer& pacer, clock::time_point& now, clock::duration every, int runs) {
    clock::duration gap{};
    for (int i = 0; i < runs; ++i) {
        const auto drawn_at = now;
        now += every;
        pacer.woken(now, drawn_at);
        gap = pacer.gap(now, 0ns);
        now = std::max(now, drawn_at + gap);
    }
    return gap;
}

TEST(FramePacerTest, ALoneEventDrawsAtOnceAndAStreamIsHeldToScreenRate) {
    FramePacer pacer;
    clock::time_point now{};
    EXPECT_EQ(gap_after(pacer, now, 2s, 1), FramePacer::kMinGap);  // a lone event
    // Events every millisecond: drawn at once for the first 50 ms of the run, then at 60 a second.
    EXPECT_EQ(gap_after(pacer, now, 1ms, 10), FramePacer::kMinGap);
    EXPECT_EQ(gap_after(pacer, now, 1ms, 60), FramePacer::kSustainedGap);
    EXPECT_TRUE(pacer.sustained(now));
    // A pause ends the run: the event after it draws at once.
    EXPECT_EQ(gap_after(pacer, now, FramePacer::kPause, 1), FramePacer::kMinGap);
    EXPECT_FALSE(pacer.sustained(now));
}

TEST(FramePacerTest, EventsWithPausesBetweenThemAreNeverHeld) {
    // Ten milliseconds apart, a hundred a second: each is a lone event.
    FramePacer pacer;
    clock::time_point now{};
    for (int i = 0; i < 500; ++i) ASSERT_EQ(gap_after(pacer, now, 10ms, 1), FramePacer::kMinGap) << i;
}

TEST(FramePacerTest, ACostlyPassSpacesFramesByAFewTimesItsCost) {
    FramePacer pacer;
    const clock::time_point now{};
    pacer.woken(now + 1s, now);
    EXPECT_EQ(pacer.gap(now + 1s, 3ms), FramePacer::kIdlePerBusy * 3ms);
    EXPECT_EQ(pacer.gap(now + 1s, 10us), FramePacer::kMinGap);
}

}  // namespace
}  // namespace kestrel
