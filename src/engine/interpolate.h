// The frame of a sound between its frames: drop-sample, linear, cubic and a
// band-limited windowed sinc, one rule each for every speed and direction.
// What a quality computes depends only on the exact position (index +
// fraction) and, for the sinc, the ratio of the rates; so a speed that changes,
// turns or passes through zero gives output as continuous as the sound, and a
// voice at speed 0 repeats one frame.
#pragma once

#include "quality.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>

// The vector loops of the mixer and the sinc are compiled for AVX2 and for the plain instruction
// set; the processor's is chosen at run time (not under ThreadSanitizer, whose instrumented
// resolver of a function's clones would run before its runtime has started).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAVI_NO_CLONES 1
#endif
#endif
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(PAVI_NO_CLONES)
#define PAVI_CHOOSES_AT_RUN_TIME 1
#define PAVI_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define PAVI_VECTOR_CLONES
#endif

namespace pavi {

// A frame source is any type S with
//   const float *S::frame(int64_t index) const;
//       the channel_count samples of the sound's frame `index`, for ANY index: outside the sound it
//       returns a pointer to silence (zeros); in a looping voice the source wraps the index into
//       the loop region, so a kernel reads across the seam and the join is interpolated.
//   const float *S::frames(int64_t first, int64_t count) const;
//       a pointer to `count` consecutive frames from `first` when they lie contiguously in memory
//       (inside the sound, not across a seam), else nullptr: the fast path.

// The frames a kernel reads around floor(position) at `ratio` = |speed| x sound rate / device rate:
// from index - before + 1 up to index + after. The sinc reads more when ratio > 1 (it widens to
// low-pass).
struct reach {
    int before;
    int after;
};
reach interpolation_reach(quality q, double ratio);

// The sinc, of two kernels under Kaiser windows, tabulated at sinc_table_steps points per unit of
// t and read between them linearly:
// - at ratio <= 1, where nothing folds back, sinc(t) reaching zero at |t| = sinc_zero_crossings:
//   its cut-off is the sound's Nyquist frequency, and a whole position gives the frame itself;
// - at ratio r > 1, a low-pass whose stopband begins at the device's Nyquist frequency:
//   k(t) = c sinc(c t), c = sinc_wide_cutoff, reaching zero at |t| = sinc_wide_reach, read as
//   k(x / r) / r, r times as wide. The widening stops at sinc_max_ratio, above which the cut-off
//   stays there. Its weights at a fraction are those at the four nearest of sinc_wide_phases
//   fractions evenly spaced, joined by the cubic through them (Lagrange's): a steady stretch
//   works its phases out once and reads each frame's four rows of weights contiguously.
constexpr int sinc_zero_crossings = 28;
constexpr int sinc_wide_reach = 60;
constexpr double sinc_wide_cutoff = 0.942;
constexpr int sinc_table_steps = 512;
constexpr double sinc_max_ratio = 8;
// A multiple of 8: the weights are computed eight at a time.
constexpr int sinc_max_taps = 2 * sinc_wide_reach * static_cast<int>(sinc_max_ratio);
constexpr int sinc_wide_phases = 32;
// The wide kernel's weights at every phase: row r at the fraction (r - 1) / sinc_wide_phases,
// for r = 0 .. sinc_wide_phases + 2 (one phase past each end, for the cubic), each row of
// sinc_phase_stride(shape) floats.
constexpr int sinc_phase_rows = sinc_wide_phases + 3;
constexpr int sinc_phase_floats = sinc_phase_rows * sinc_max_taps;

// Where the wide kernel's point j is stored: a line of 64 bytes left out after every 4096, as
// taps read a power of two of points apart (at ratios of 2, 4 and 8) would otherwise all fall in
// the same few sets of the cache.
constexpr int sinc_wide_slot(int j) { return j + (j >> 9) * 8; }

static_assert(sinc_max_taps / 2 <= widest_kernel_reach);

struct sinc_table {
    // The wide kernel at t = j / steps - wide_reach for j = -pad .. 2 wide_reach steps + pad,
    // each point beside the step to the next (the point at j + 1 minus the one at j), stored at
    // pairs[sinc_wide_slot(j + pad)]: zero beyond the window, so that the taps a wide kernel reads
    // past its reach need no test.
    static constexpr int pad = 3 * sinc_table_steps + 2;
    static constexpr int wide_points = 2 * sinc_wide_reach * sinc_table_steps + 1 + 2 * pad;
    float pairs[sinc_wide_slot(wide_points)][2];
    // rows[s][i] = the kernel of ratio <= 1 at t = i + 1 - zero_crossings - s / steps: its taps
    // for a fraction of s / steps, contiguous; row_steps[s][i] = rows[s + 1][i] - rows[s][i].
    float rows[sinc_table_steps][2 * sinc_zero_crossings];
    float row_steps[sinc_table_steps][2 * sinc_zero_crossings];
};

// The table, computed at the first call, which is thread-safe; the engine calls it when it opens,
// so that no audio thread computes it.
const sinc_table &get_sinc_table();

namespace detail {

// out[0..channel_count) = the sum of weights[i] x frame(first + i) over i < count.
template <class Source> void weigh_frames(const Source &source, int64_t first, int count,
                                          const float *weights, int channel_count, float *out)
{
    const float *frames = source.frames(first, count);
    std::fill(out, out + channel_count, 0.0f);
    for (int i = 0; i < count; i++) {
        const float *frame = frames ? frames + i * channel_count : source.frame(first + i);
        for (int c = 0; c < channel_count; c++)
            out[c] += weights[i] * frame[c];
    }
}

// What the sinc's weights take from the ratio alone, worked out once for a run of frames at one
// speed.
struct sinc_shape {
    bool wide;       // ratio > 1: the low-pass kernel
    double widening; // the ratio limited to [1, sinc_max_ratio]
    int half;        // the frames read each side: from index - half + 1 to index + half
    int32_t step;    // the wide kernel's table points from one tap to the next, in units of 2^-16
    double per_tap;  // the same, exactly
    float gain;      // 1 / widening
};
sinc_shape sinc_shape_at(double ratio);

// The 2 x shape.half weights of the frames from index - half + 1 for the position
// index + fraction.
void sinc_weights(const sinc_shape &shape, double fraction, float *weights);
void cubic_weights(double fraction, float *weights);

// The sinc's frame from the 2 x shape.half frames its kernel reads, contiguous at `frames` (the
// first of them), of one or two channels: the sum of sinc_weights times the frames, each weight
// made as it is used, eight at a time in vector registers (AVX2 where the processor has it, the
// same sums in the same order either way).
void sinc_contiguous(const sinc_shape &shape, const float *frames, double fraction,
                     int channel_count, float *out);

// The same for a wide shape, from its phases worked out beforehand by sinc_phases into `rows`
// (sinc_phase_floats of them): the same frame, bit for bit.
inline int sinc_phase_stride(const sinc_shape &shape) { return (2 * shape.half + 7) & ~7; }
void sinc_phases(const sinc_shape &shape, float *rows);
void sinc_from_phases(const sinc_shape &shape, const float *rows, const float *frames,
                      double fraction, int channel_count, float *out);

// Four frames of a narrow shape, or of a wide one from its phases (`rows`), at once: frame j
// from the kernel's frames at frames[j] (as sinc_contiguous's) and fractions[j], into
// out[2 j .. 2 j + 1] (of one channel, twice over); each the same, bit for bit, as
// sinc_contiguous's or sinc_from_phases'.
void sinc_four(const sinc_shape &shape, const float *rows, const float *const *frames,
               const double *fractions, int channel_count, float *out);

} // namespace detail

// The wide sinc's phases (detail::sinc_phases) of the last ratio they were worked out for, kept
// while voices play at it: of one voice from buffer to buffer, of voices at one speed from voice
// to voice.
struct sinc_phases_kept {
    std::unique_ptr<float[]> rows{new float[sinc_phase_floats]};
    double widening = 0; // that of the shape they are of; 0 before the first

    const float *of(const detail::sinc_shape &shape)
    {
        assert(shape.wide);
        if (shape.widening != widening) {
            detail::sinc_phases(shape, rows.get());
            widening = shape.widening;
        }
        return rows.get();
    }
};

// Writes the frame at position index + fraction (0 <= fraction < 1) into out[0..channel_count).
// drop: frame(index). linear: (1-f) frame(index) + f frame(index+1). cubic: 4-point (Catmull-Rom).
// sinc: band-limited, cut-off at the lower of the two Nyquist frequencies (low-passes when
// ratio > 1, from 90% of the device's Nyquist frequency to it).
// `phases`: the wide sinc's phases at `ratio` (sinc_phases) where worked out, for one or two
// channels; else each frame works out the four it reads. The frame is the same either way.
template <quality Q, class Source>
void interpolate_as(const Source &source, int64_t index, double fraction, double ratio,
                    int channel_count, float *out, const float *phases = nullptr)
{
    assert(fraction >= 0 && fraction < 1 && ratio >= 0 && channel_count > 0);
    if constexpr (Q == quality::drop) {
        const float *frame = source.frame(index);
        std::copy(frame, frame + channel_count, out);
    } else if constexpr (Q == quality::linear) {
        const float *a = source.frame(index), *b = source.frame(index + 1);
        const auto f = static_cast<float>(fraction);
        for (int c = 0; c < channel_count; c++)
            out[c] = a[c] + f * (b[c] - a[c]);
    } else if constexpr (Q == quality::cubic) {
        float weights[4];
        detail::cubic_weights(fraction, weights);
        detail::weigh_frames(source, index - 1, 4, weights, channel_count, out);
    } else {
        const detail::sinc_shape shape = detail::sinc_shape_at(ratio);
        int64_t first = index - shape.half + 1;
        if (channel_count > 2) {
            float weights[sinc_max_taps];
            detail::sinc_weights(shape, fraction, weights);
            detail::weigh_frames(source, first, 2 * shape.half, weights, channel_count, out);
            return;
        }
        // Frames not in memory in a row (streamed, or across a seam) are gathered, so that every
        // source's frame is summed in the same order, to the same rounding.
        const float *frames = source.frames(first, 2 * shape.half);
        float gathered[2 * sinc_max_taps];
        if (!frames) {
            for (int i = 0; i < 2 * shape.half; i++) {
                const float *frame = source.frame(first + i);
                for (int c = 0; c < channel_count; c++)
                    gathered[i * channel_count + c] = frame[c];
            }
            frames = gathered;
        }
        if (phases && shape.wide)
            detail::sinc_from_phases(shape, phases, frames, fraction, channel_count, out);
        else
            detail::sinc_contiguous(shape, frames, fraction, channel_count, out);
    }
}

// The same with the quality chosen at run time.
template <class Source> void interpolate(quality q, const Source &source, int64_t index,
                                         double fraction, double ratio, int channel_count,
                                         float *out)
{
    switch (q) {
    case quality::drop:
        return interpolate_as<quality::drop>(source, index, fraction, ratio, channel_count, out);
    case quality::linear:
        return interpolate_as<quality::linear>(source, index, fraction, ratio, channel_count, out);
    case quality::cubic:
        return interpolate_as<quality::cubic>(source, index, fraction, ratio, channel_count, out);
    case quality::sinc:
        return interpolate_as<quality::sinc>(source, index, fraction, ratio, channel_count, out);
    }
}

} // namespace pavi
