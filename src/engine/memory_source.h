// The frame source of a sound held in memory (a PV_audio_stream), for the
// interpolator: silence outside the sound, the loop region wrapped.
#pragma once

#include <cstdint>

namespace pavi {

// Enough zeros for a frame of any channel count a PV_audio_stream holds.
inline constexpr float silent_frame[256] = {};

struct memory_source {
    const float *samples;
    int64_t frame_count;
    int channel_count;
    // Set by the mixer each buffer from the voice's controls.
    bool looping = false;
    int64_t loop_start = 0;
    int64_t loop_end = 0; // > loop_start when looping

    void set_loop(bool on, int64_t start, int64_t end)
    {
        looping = on && start < end;
        loop_start = start;
        loop_end = end;
    }

    const float *frame(int64_t index) const
    {
        if (looping && index >= loop_end)
            index = loop_start + (index - loop_end) % (loop_end - loop_start);
        if (index < 0 || index >= frame_count)
            return silent_frame;
        return samples + index * channel_count;
    }

    const float *frames(int64_t first, int64_t count) const
    {
        int64_t end = looping ? loop_end : frame_count;
        if (first < 0 || first + count > end)
            return nullptr;
        return samples + first * channel_count;
    }
};

} // namespace pavi
