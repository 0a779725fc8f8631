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

// The modified Bessel function of the first kind, order 0, by its series.
double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; term > 1e-20 * sum; k++) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// c sinc(c t) under a Kaiser window of `beta` reaching zero at |t| = reach.
struct windowed_sinc {
    double c;
    int reach;
    double beta;
    double scale = 1 / bessel_i0(beta);

    float operator()(double t) const
    {
        double r = t / reach;
        if (std::abs(r) >= 1)
            return 0;
        if (c == 1 && t == std::round(t)) // exactly, so that whole positions at ratio <= 1 give
            return t == 0 ? 1 : 0;        // the frames
        double sinc = t == 0 ? 1 : std::sin(std::numbers::pi * c * t) / (std::numbers::pi * c * t);
        return static_cast<float>(c * sinc * bessel_i0(beta * std::sqrt(1 - r * r)) * scale);
    }
};

struct built_table {
    sinc_table table{};
    built_table()
    {
        const windowed_sinc wide{sinc_wide_cutoff, sinc_wide_reach, wide_beta};
        auto wide_point = [&](int j) {
            return wide(static_cast<double>(j - sinc_table::pad) / sinc_table_steps -
                        sinc_wide_reach);
        };
        float point = wide_point(0);
        for (int j = 0; j < static_cast<int>(std::size(table.pairs)); j++) {
            float next = wide_point(j + 1);
            table.pairs[j][0] = point;
            table.pairs[j][1] = next - point;
            point = next;
        }
        const windowed_sinc narrow{1, sinc_zero_crossings, narrow_beta};
        for (int i = 0; i < 2 * sinc_zero_crossings; i++) {
            float row_point = narrow(i + 1 - sinc_zero_crossings);
            for (int s = 0; s < sinc_table_steps; s++) {
                float next = narrow(i + 1 - sinc_zero_crossings -
                                    static_cast<double>(s + 1) / sinc_table_steps);
                table.rows[s][i] = row_point;
                table.row_steps[s][i] = next - row_point;
                row_point = next;
            }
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

// At ratio <= 1 the weight of the frame at distance x (frames, from the position) is the narrow
// kernel at x; above, the wide kernel at x / w, over w, w the ratio limited to
// [1, sinc_max_ratio]. Each is read from the table, linearly between its points.
void sinc_weights(const sinc_shape &shape, double fraction, float *weights)
{
    using ints = uint32_t __attribute__((vector_size(16)));
    using floats = float __attribute__((vector_size(16)));
    using pair = float __attribute__((vector_size(8)));
    auto load = [](const float *p) {
        floats v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const sinc_table &table = get_sinc_table();
    if (!shape.wide) {
        // Every tap lies the same fraction of a table step past a point: one row and the next.
        double step = fraction * sinc_table_steps;
        int row = static_cast<int>(step);
        float between = static_cast<float>(step - row);
        const float *a = table.rows[row], *d = table.row_steps[row];
        for (int i = 0; i < 2 * sinc_zero_crossings; i += 4) {
            floats w = load(a + i) + between * load(d + i);
            std::memcpy(weights + i, &w, sizeof w);
        }
        return;
    }
    // The table point of the first tap, at distance -(half - 1) - fraction, and of each next, in
    // units of 2^-16 of a point (positive, rounded to the nearest; unsigned, as the last points
    // pass 2^15); four taps at a time (past the last, up to three more that the table's padding
    // holds).
    double first = (-(shape.half - 1) - fraction) * shape.per_tap +
                   (sinc_wide_reach * sinc_table_steps + sinc_table::pad);
    const uint32_t step = static_cast<uint32_t>(shape.step);
    const int count = 2 * shape.half;
    const float gain = shape.gain;
    uint32_t at = static_cast<uint32_t>(first * 65536 + 0.5);
    ints point = at + ints{0, 1, 2, 3} * step;
    const float(*p)[2] = table.pairs;
    for (int i = 0; i < count; i += 4, point += 4 * step, at += 4 * step) {
        floats between = __builtin_convertvector(point & 0xffff, floats) * (1.0f / 65536);
        pair q0, q1, q2, q3; // each a point and its step to the next
        std::memcpy(&q0, p[at >> 16], sizeof q0);
        std::memcpy(&q1, p[(at + step) >> 16], sizeof q1);
        std::memcpy(&q2, p[(at + 2 * step) >> 16], sizeof q2);
        std::memcpy(&q3, p[(at + 3 * step) >> 16], sizeof q3);
        floats low = __builtin_shufflevector(q0, q1, 0, 1, 2, 3);
        floats high = __builtin_shufflevector(q2, q3, 0, 1, 2, 3);
        floats a = __builtin_shufflevector(low, high, 0, 2, 4, 6);
        floats d = __builtin_shufflevector(low, high, 1, 3, 5, 7);
        floats w = gain * (a + between * d);
        std::memcpy(weights + i, &w, sizeof w);
    }
}

void weigh_contiguous(const float *frames, int count, const float *weights, int channel_count,
                      float *out)
{
    using floats = float __attribute__((vector_size(16)));
    auto load = [](const float *p) {
        floats v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    floats low = {}, high = {};
    int i = 0;
    if (channel_count == 1) {
        for (; i + 8 <= count; i += 8) {
            low += load(weights + i) * load(frames + i);
            high += load(weights + i + 4) * load(frames + i + 4);
        }
        low += high;
        float sum = (low[0] + low[1]) + (low[2] + low[3]);
        for (; i < count; i++)
            sum += weights[i] * frames[i];
        out[0] = sum;
        return;
    }
    for (; i + 4 <= count; i += 4) {
        floats w = load(weights + i);
        low += __builtin_shufflevector(w, w, 0, 0, 1, 1) * load(frames + 2 * i);
        high += __builtin_shufflevector(w, w, 2, 2, 3, 3) * load(frames + 2 * i + 4);
    }
    low += high;
    float left = low[0] + low[2], right = low[1] + low[3];
    for (; i < count; i++) {
        left += weights[i] * frames[2 * i];
        right += weights[i] * frames[2 * i + 1];
    }
    out[0] = left;
    out[1] = right;
}

void sinc_contiguous(const sinc_shape &shape, const float *frames, double fraction,
                     int channel_count, float *out)
{
    float weights[sinc_max_taps];
    sinc_weights(shape, fraction, weights);
    weigh_contiguous(frames, 2 * shape.half, weights, channel_count, out);
}

} // namespace detail

} // namespace pavi
