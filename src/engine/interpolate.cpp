#include "interpolate.h"

#include <cstring>
#include <iterator>
#include <numbers>

namespace pavi {

namespace {

// The Kaiser windows' shapes: the kernel of ratio <= 1 keeps what lies 10% of the Nyquist
// frequency or more below it; the wide one stops what lies past its cut-off's end.
constexpr double narrow_beta = 11.5;
constexpr double wide_beta = 10.5;

// The modified Bessel function of the first kind, order 0, by its series, at x[0..4) into
// sum[0..4), the four sums made together (they overlap), each to a term past which none changes
// it for x up to 12.
void bessel_i0(const double *x, double *sum)
{
    using two = double __attribute__((vector_size(16)));
    const two low = {x[0], x[1]}, high = {x[2], x[3]};
    two low_sum = {1, 1}, high_sum = low_sum, low_term = low_sum, high_term = low_sum;
    for (int k = 1; k <= 32; k++) {
        const two low_half = low / double(2 * k), high_half = high / double(2 * k);
        low_term *= low_half * low_half;
        high_term *= high_half * high_half;
        low_sum += low_term;
        high_sum += high_term;
    }
    std::memcpy(sum, &low_sum, sizeof low_sum);
    std::memcpy(sum + 2, &high_sum, sizeof high_sum);
}

double bessel_i0(double x)
{
    const double four[4] = {x, x, x, x};
    double sums[4];
    bessel_i0(four, sums);
    return sums[0];
}

// c sinc(c t) under a Kaiser window of `beta` reaching zero at |t| = reach.
struct windowed_sinc {
    double c;
    int reach;
    double beta;
    double scale = 1 / bessel_i0(beta);

    // The kernel at t = (first + i) / sinc_table_steps into out[i], for i < count.
    void tabulate(int first, int count, float *out) const
    {
        for (int i = 0; i < count; i += 4) {
            double t[4], x[4], window[4];
            for (int j = 0; j < 4; j++) {
                t[j] = static_cast<double>(first + i + j) / sinc_table_steps;
                double r = t[j] / reach;
                x[j] = std::abs(r) < 1 ? beta * std::sqrt(1 - r * r) : 0;
            }
            bessel_i0(x, window);
            for (int j = 0; j < 4 && i + j < count; j++)
                out[i + j] = at(t[j], window[j]);
        }
    }

    // The kernel at t, whose window's Bessel function is `window`.
    float at(double t, double window) const
    {
        if (std::abs(t / reach) >= 1)
            return 0;
        if (c == 1 && t == std::round(t)) // exactly, so that whole positions at ratio <= 1 give
            return t == 0 ? 1 : 0;        // the frames
        double sinc = t == 0 ? 1 : std::sin(std::numbers::pi * c * t) / (std::numbers::pi * c * t);
        return static_cast<float>(c * sinc * window * scale);
    }
};

// Both kernels are even, and every point of the table lies on the grid of t = k / steps: each
// kernel is worked out for k >= 0 alone and mirrored.
struct built_table {
    sinc_table table{};
    built_table()
    {
        const windowed_sinc wide{sinc_wide_cutoff, sinc_wide_reach, wide_beta};
        constexpr int middle = sinc_table::pad + sinc_wide_reach * sinc_table_steps; // t = 0
        constexpr int last = sinc_table::wide_points - 1;
        auto point = [&](int j) -> float & { return table.pairs[sinc_wide_slot(j)][0]; };
        // The kernel at k >= 0, a row of points at a time by way of row_steps (made last).
        float *held = &table.row_steps[0][0];
        for (int j = middle; j <= last; j += sinc_table_steps) {
            int count = std::min(sinc_table_steps, last + 1 - j);
            wide.tabulate(j - middle, count, held);
            for (int i = 0; i < count; i++)
                point(j + i) = held[i];
        }
        for (int j = 0; j < middle; j++)
            point(j) = point(2 * middle - j);
        for (int j = 0; j < last; j++)
            table.pairs[sinc_wide_slot(j)][1] = point(j + 1) - point(j);
        table.pairs[sinc_wide_slot(last)][1] = 0 - point(last); // the next lies past the window

        // The narrow kernel at k >= 0, held in row_steps until the rows are made of it.
        const windowed_sinc narrow{1, sinc_zero_crossings, narrow_beta};
        constexpr int reach = sinc_zero_crossings * sinc_table_steps;
        float *half = &table.row_steps[0][0];
        narrow.tabulate(0, reach + 1, half);
        for (int s = 0; s < sinc_table_steps; s++)
            for (int i = 0; i < 2 * sinc_zero_crossings; i++) {
                int k = std::abs((i + 1 - sinc_zero_crossings) * sinc_table_steps - s);
                table.rows[s][i] = k <= reach ? half[k] : 0;
            }
        for (int s = 0; s < sinc_table_steps; s++)
            for (int i = 0; i < 2 * sinc_zero_crossings; i++) {
                float next = s + 1 < sinc_table_steps ? table.rows[s + 1][i]
                             : i > 0                  ? table.rows[0][i - 1]
                                                      : 0;
                table.row_steps[s][i] = next - table.rows[s][i];
            }
    }
};

int sinc_half_taps(double ratio)
{
    if (ratio <= 1)
        return sinc_zero_crossings;
    return static_cast<int>(std::ceil(sinc_wide_reach * std::min(ratio, sinc_max_ratio)));
}

} // namespace

const sinc_table &get_sinc_table()
{
    static const built_table built;
    return built.table;
}

reach interpolation_reach(quality q, double ratio)
{
    switch (q) {
    case quality::drop:
        return {1, 0};
    case quality::linear:
        return {1, 1};
    case quality::cubic:
        return {2, 2};
    case quality::sinc:
        return {sinc_half_taps(ratio), sinc_half_taps(ratio)};
    }
    return {1, 0};
}

namespace {

using floats = float __attribute__((vector_size(32)));
using ints = uint32_t __attribute__((vector_size(32)));
using doubles = double __attribute__((vector_size(32)));
// Eight floats read from anywhere (no function returns a vector: its calling convention would
// differ between the clones); a typedef, as clang drops the alignment of a `using` alias.
typedef float unaligned __attribute__((vector_size(32), aligned(4), may_alias));
#define LOAD(p) (*reinterpret_cast<const unaligned *>(p))

// At ratio <= 1 the weight of the frame at distance x (frames, from the position) is the narrow
// kernel at x; above, the wide kernel at x / w, over w, w the ratio limited to
// [1, sinc_max_ratio]. Each is read from the table, linearly between its points. A walk of
// either gives eight weights at a time, from the first tap on.

// Narrow: every tap lies the same fraction of a table step past a point, of one row.
struct narrow_walk {
    const float *row, *row_step;
    float between;

    narrow_walk(const sinc_table &table, double fraction)
    {
        double point = fraction * sinc_table_steps;
        int s = static_cast<int>(point);
        between = static_cast<float>(point - s);
        row = table.rows[s];
        row_step = table.row_steps[s];
    }
    // w = the weights of taps i to i + 7.
    [[gnu::always_inline]] void eight(int i, floats &w) const
    {
        w = LOAD(row + i) + between * LOAD(row_step + i);
    }
};

// Wide: the table point of the first tap, at distance -(half - 1) - fraction, and the step from
// one to the next, in units of 2^-16 of a point (positive, rounded to the nearest; unsigned, as
// the last points pass 2^15). Past the last of the `count` taps, up to seven more weigh 0: they
// read the table's first point, in its padding.
struct wide_walk {
    const sinc_table &table;
    uint32_t at, step, count;
    float gain;

    wide_walk(const sinc_table &sinc, const detail::sinc_shape &shape, double fraction)
        : table(sinc), step(static_cast<uint32_t>(shape.step)),
          count(static_cast<uint32_t>(2 * shape.half)), gain(shape.gain)
    {
        double first = (-(shape.half - 1) - fraction) * shape.per_tap +
                       (sinc_wide_reach * sinc_table_steps + sinc_table::pad);
        at = static_cast<uint32_t>(first * 65536 + 0.5);
    }
    [[gnu::always_inline]] void eight(int i, floats &w) const
    {
        const ints taps = static_cast<uint32_t>(i) + ints{0, 1, 2, 3, 4, 5, 6, 7};
        ints point = (at + taps * step) & (taps < count);
        floats fractions = __builtin_convertvector(point & 0xffff, floats) * (1.0f / 65536);
        ints j = point >> 16;
        j += (j >> 9) * 8; // sinc_wide_slot
        // Each point and its step as one double, so that the eight are gathered in registers.
        double pairs[8];
#pragma GCC unroll 8
        for (int lane = 0; lane < 8; lane++)
            std::memcpy(&pairs[lane], table.pairs[j[lane]], sizeof pairs[lane]);
        floats low = (floats)doubles{pairs[0], pairs[1], pairs[2], pairs[3]};
        floats high = (floats)doubles{pairs[4], pairs[5], pairs[6], pairs[7]};
        floats a = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
        floats d = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
        w = gain * (a + fractions * d);
    }
};

// Row r of a wide shape's phases (see sinc_phase_rows): its weights at the fraction
// (r - 1) / sinc_wide_phases, eight at a time, up to sinc_phase_stride(shape).
void phase_row(const detail::sinc_shape &shape, int r, float *row)
{
    const wide_walk walk(get_sinc_table(), shape, static_cast<double>(r - 1) / sinc_wide_phases);
    for (int i = 0; i < detail::sinc_phase_stride(shape); i += 8) {
        floats w;
        walk.eight(i, w);
        std::memcpy(row + i, &w, sizeof w);
    }
}

// A wide shape's weights at a fraction from its phases: the cubic through the four rows around
// it. Given all the rows (sinc_phases), or none: then the four are worked out into `rows`.
struct phase_weights {
    const float *first; // the row of the phase before the fraction's
    int stride;
    float c0, c1, c2, c3; // the cubic's weights of the four rows

    phase_weights(double fraction, const float *rows, int row_stride) : stride(row_stride)
    {
        double at = fraction * sinc_wide_phases;
        int phase = static_cast<int>(at);
        first = rows + phase * stride;
        cubic_through_four(static_cast<float>(at - phase));
    }
    phase_weights(const detail::sinc_shape &shape, double fraction, float *four_rows)
        : first(four_rows), stride(detail::sinc_phase_stride(shape))
    {
        double at = fraction * sinc_wide_phases;
        int phase = static_cast<int>(at);
        for (int r = 0; r < 4; r++)
            phase_row(shape, phase + r, four_rows + r * stride);
        cubic_through_four(static_cast<float>(at - phase));
    }
    // Lagrange's weights of the points at -1, 0, 1 and 2 for the value at u.
    void cubic_through_four(float u)
    {
        float before = u + 1, after = u - 1, second = u - 2;
        c0 = -(u * after * second) / 6;
        c1 = (before * after * second) / 2;
        c2 = -(before * u * second) / 2;
        c3 = (before * u * after) / 6;
    }

    [[gnu::always_inline]] void eight(int i, floats &w) const
    {
        const float *p = first + i;
        w = ((c0 * LOAD(p) + c1 * LOAD(p + stride)) + c2 * LOAD(p + 2 * stride)) +
            c3 * LOAD(p + 3 * stride);
    }
};

// The sums of the `count` weights of `weights` (a walk) times the contiguous frames, of one or
// two channels, over the whole eights of taps: `low` holds them lane by lane (of a stereo sound's
// taps, the left in even lanes, the right in odd), with the weights of the last taps (fewer than
// eight) in `rest`.
template <class Weights>
[[gnu::always_inline]] inline void sum_eights(const Weights &weights, int count,
                                              const float *frames, int channel_count, floats &low,
                                              float *rest)
{
    const int whole = count & ~7;
    low = floats{};
    if (channel_count == 1) {
        for (int i = 0; i < whole; i += 8) {
            floats w;
            weights.eight(i, w);
            low += w * LOAD(frames + i);
        }
    } else {
        floats high = {};
        for (int i = 0; i < whole; i += 8) {
            floats w;
            weights.eight(i, w);
            low += __builtin_shufflevector(w, w, 0, 0, 1, 1, 2, 2, 3, 3) * LOAD(frames + 2 * i);
            high +=
                __builtin_shufflevector(w, w, 4, 4, 5, 5, 6, 6, 7, 7) * LOAD(frames + 2 * i + 8);
        }
        low += high;
    }
    if (whole < count) {
        floats w;
        weights.eight(whole, w);
        std::memcpy(rest, &w, sizeof w);
    }
}

// The frame from sum_eights' sums: the lanes added in one order, then the last taps one at a time.
[[gnu::always_inline]] inline void add_rest(const float *rest, int count, const float *frames,
                                            int channel_count, float *out)
{
    const int whole = count & ~7;
    if (channel_count == 1) {
        float sum = out[0];
        for (int i = whole; i < count; i++)
            sum += rest[i - whole] * frames[i];
        out[0] = sum;
        return;
    }
    float left = out[0], right = out[1];
    for (int i = whole; i < count; i++) {
        left += rest[i - whole] * frames[2 * i];
        right += rest[i - whole] * frames[2 * i + 1];
    }
    out[0] = left;
    out[1] = right;
}

// The sum of the `count` weights of `weights` times the contiguous frames, into out.
template <class Weights> [[gnu::always_inline]] inline void
weigh(const Weights &weights, int count, const float *frames, int channel_count, float *out)
{
    floats low;
    float rest[8];
    sum_eights(weights, count, frames, channel_count, low, rest);
    if (channel_count == 1) {
        out[0] = ((low[0] + low[4]) + (low[1] + low[5])) + ((low[2] + low[6]) + (low[3] + low[7]));
    } else {
        out[0] = (low[0] + low[4]) + (low[2] + low[6]);
        out[1] = (low[1] + low[5]) + (low[3] + low[7]);
    }
    add_rest(rest, count, frames, channel_count, out);
}

// weigh for four frames at once, their lanes added together in the same order as weigh's:
// out[2 j + c] = frame j's channel c (for one channel, twice over).
template <class Weights>
[[gnu::always_inline]] inline void weigh_four(const Weights *weights, int count,
                                              const float *const *frames, int channel_count,
                                              float *out)
{
    floats low[4];
    float rest[4][8];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        sum_eights(weights[j], count, frames[j], channel_count, low[j], rest[j]);
    // Lanes k and k + 4 of each frame: frames 0 and 1 in a, 2 and 3 in b.
    floats a = __builtin_shufflevector(low[0], low[1], 0, 1, 2, 3, 8, 9, 10, 11) +
               __builtin_shufflevector(low[0], low[1], 4, 5, 6, 7, 12, 13, 14, 15);
    floats b = __builtin_shufflevector(low[2], low[3], 0, 1, 2, 3, 8, 9, 10, 11) +
               __builtin_shufflevector(low[2], low[3], 4, 5, 6, 7, 12, 13, 14, 15);
    floats x;
    if (channel_count == 1) {
        floats pairs = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
                       __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
        x = __builtin_shufflevector(pairs, pairs, 0, 0, 4, 4, 2, 2, 6, 6) +
            __builtin_shufflevector(pairs, pairs, 1, 1, 5, 5, 3, 3, 7, 7);
    } else {
        x = __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13) +
            __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15);
    }
    std::memcpy(out, &x, sizeof x);
    if (count & 7)
        for (int j = 0; j < 4; j++) {
            float sum[2] = {out[2 * j], out[2 * j + 1]};
            add_rest(rest[j], count, frames[j], channel_count, sum);
            out[2 * j] = sum[0];
            out[2 * j + 1] = channel_count == 1 ? sum[0] : sum[1];
        }
}

} // namespace

namespace detail {

void cubic_weights(double fraction, float *weights)
{
    double f = fraction, f2 = f * f, f3 = f2 * f;
    weights[0] = static_cast<float>((-f3 + 2 * f2 - f) / 2);
    weights[1] = static_cast<float>((3 * f3 - 5 * f2 + 2) / 2);
    weights[2] = static_cast<float>((-3 * f3 + 4 * f2 + f) / 2);
    weights[3] = static_cast<float>((f3 - f2) / 2);
}

sinc_shape sinc_shape_at(double ratio)
{
    double widening = std::clamp(ratio, 1.0, sinc_max_ratio);
    double per_tap = sinc_table_steps / widening;
    return {ratio > 1,
            widening,
            sinc_half_taps(ratio),
            static_cast<int32_t>(per_tap * 65536 + 0.5),
            per_tap,
            static_cast<float>(1 / widening)};
}

void sinc_weights(const sinc_shape &shape, double fraction, float *weights)
{
    if (!shape.wide) {
        const narrow_walk walk(get_sinc_table(), fraction);
        for (int i = 0; i < 2 * shape.half; i += 8) {
            floats w;
            walk.eight(i, w);
            std::memcpy(weights + i, &w, sizeof w);
        }
        return;
    }
    float rows[4 * sinc_max_taps];
    const phase_weights phases(shape, fraction, rows);
    for (int i = 0; i < 2 * shape.half; i += 8) {
        floats w;
        phases.eight(i, w);
        std::memcpy(weights + i, &w, sizeof w);
    }
}

void sinc_phases(const sinc_shape &shape, float *rows)
{
    const int stride = sinc_phase_stride(shape);
    for (int r = 0; r < sinc_phase_rows; r++)
        phase_row(shape, r, rows + r * stride);
}

PAVI_VECTOR_CLONES void sinc_contiguous(const sinc_shape &shape, const float *frames,
                                        double fraction, int channel_count, float *out)
{
    if (!shape.wide) {
        weigh(narrow_walk(get_sinc_table(), fraction), 2 * sinc_zero_crossings, frames,
              channel_count, out);
        return;
    }
    float rows[4 * sinc_max_taps];
    weigh(phase_weights(shape, fraction, rows), 2 * shape.half, frames, channel_count, out);
}

PAVI_VECTOR_CLONES void sinc_four(const sinc_shape &shape, const float *rows,
                                  const float *const *frames, const double *fractions,
                                  int channel_count, float *out)
{
    if (!shape.wide) {
        const sinc_table &table = get_sinc_table();
        const narrow_walk walks[4] = {{table, fractions[0]},
                                      {table, fractions[1]},
                                      {table, fractions[2]},
                                      {table, fractions[3]}};
        weigh_four(walks, 2 * sinc_zero_crossings, frames, channel_count, out);
        return;
    }
    const int stride = sinc_phase_stride(shape);
    const phase_weights weights[4] = {{fractions[0], rows, stride},
                                      {fractions[1], rows, stride},
                                      {fractions[2], rows, stride},
                                      {fractions[3], rows, stride}};
    weigh_four(weights, 2 * shape.half, frames, channel_count, out);
}

PAVI_VECTOR_CLONES void sinc_from_phases(const sinc_shape &shape, const float *rows,
                                         const float *frames, double fraction, int channel_count,
                                         float *out)
{
    weigh(phase_weights(fraction, rows, sinc_phase_stride(shape)), 2 * shape.half, frames,
          channel_count, out);
}

} // namespace detail

} // namespace pavi
