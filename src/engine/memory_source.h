// The frame source of a sound held in memory (a PV_audio_stream), for the
// interpolator: silence outside the sound; in a looping voice that plays
// inside its loop region, every index wrapped into the region, so that a
// kernel reads across the seam as if the region repeated without end.
#pragma once

#include <cstdint>

namespace pavi {

// `count` frames held contiguously from frame `first` of a sound at `frames`;
// none when count is 0.
struct frame_span {
    const float *frames = nullptr;
    int64_t first = 0;
    int64_t count = 0;
};

// Enough zeros for a frame of any channel count a PV_audio_stream holds.
inline constexpr float silent_frame[256] = {};

struct memory_source {
    const float *samples;
    int64_t frame_count;
    int channel_count;
    // Set by the mixer each buffer from the voice's controls and position.
    bool looping = false;
    int64_t loop_start = 0;
    int64_t loop_end = 0;
    // Indices below loop_start, or from loop_end on, are wrapped: those on the
    // far side of a seam from a position at or after loop_start (before
    // loop_end). A voice that has not reached its loop region yet (or has
    // passed it) reads the frames there are on its side.
    bool wrap_below = false, wrap_above = false;

    void set_loop(bool on, int64_t start, int64_t end)
    {
        looping = on && start < end;
        loop_start = start;
        loop_end = end;
    }
    // After set_loop: `position` is the whole frame the voice plays at.
    void wrap_from(int64_t position)
    {
        wrap_below = looping && position >= loop_start;
        wrap_above = looping && position < loop_end;
    }

    const float *frame(int64_t index) const
    {
        if ((wrap_below && index < loop_start) || (wrap_above && index >= loop_end)) {
            int64_t length = loop_end - loop_start, offset = (index - loop_start) % length;
            index = loop_start + (offset < 0 ? offset + length : offset);
        }
        if (index < 0 || index >= frame_count)
            return silent_frame;
        return samples + index * channel_count;
    }

    // All the frames a kernel reads in place about `index`: the sound's, or
    // its loop region's when the index wraps there.
    frame_span span(int64_t index) const
    {
        int64_t low = wrap_below ? loop_start : 0, high = wrap_above ? loop_end : frame_count;
        if (index < low || index >= high)
            return {};
        return {samples + low * channel_count, low, high - low};
    }

    const float *frames(int64_t first, int64_t count) const
    {
        int64_t low = wrap_below ? loop_start : 0, high = wrap_above ? loop_end : frame_count;
        if (first < low || first + count > high)
            return nullptr;
        return samples + first * channel_count;
    }
};

} // namespace pavi
