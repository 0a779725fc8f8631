// The interpolator: the frame of a sound at a position between its frames.
// One replaceable piece; this one has the two cheapest kinds, drop and linear,
// and plays cubic and sinc as linear until their kernels are written.
#pragma once

#include <cassert>
#include <cstdint>

namespace pavi {

enum class quality { drop, linear, cubic, sinc }; // the order of PV_quality

// A frame source is any type S with
//   const float *S::frame(int64_t index) const;
//       the channel_count samples of frame `index`, for any index: outside the
//       sound a pointer to silence; in a looping voice the index is wrapped
//       into the loop region, so that a kernel reads across the seam.
//   const float *S::frames(int64_t first, int64_t count) const;
//       `count` consecutive frames from `first` when they lie contiguously in
//       memory (inside the sound, not across a seam), else nullptr.

// The frames a kernel reads around floor(position): from index - before + 1
// up to index + after.
struct reach {
    int before;
    int after;
};

inline reach interpolation_reach(quality q, double)
{
    return q == quality::drop ? reach{1, 0} : reach{1, 1};
}

// Writes the frame at index + fraction (0 <= fraction < 1) into
// out[0..channel_count). drop: frame(index); linear: (1-f) frame(index) +
// f frame(index+1).
template <class Source> void interpolate(quality q, const Source &source, int64_t index,
                                         double fraction, double, int channel_count, float *out)
{
    assert(fraction >= 0 && fraction < 1);
    const float *a = source.frame(index);
    if (q == quality::drop || fraction == 0) {
        for (int c = 0; c < channel_count; ++c)
            out[c] = a[c];
        return;
    }
    const float *b = source.frame(index + 1);
    float f = float(fraction);
    for (int c = 0; c < channel_count; ++c)
        out[c] = a[c] + f * (b[c] - a[c]);
}

} // namespace pavi
