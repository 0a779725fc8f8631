#include "interpolate.h"

#include <cstring>
#include <numbers>

namespace pavi {

namespace {

// The Kaiser window's shape: its attenuation far from the cut-off, about 120 dB.
constexpr double kaiser_beta = 12.3;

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

double windowed_sinc(double t)
{
    double reach = t / sinc_zero_crossings;
    if (std::abs(reach) >= 1)
        return 0;
    if (t == std::round(t)) // exactly, so that whole positions at ratio <= 1 give the frames
        return t == 0 ? 1 : 0;
    double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    return sinc * bessel_i0(kaiser_beta * std::sqrt(1 - reach * reach)) / bessel_i0(kaiser_beta);
}

struct built_table {
    sinc_table table{};
    built_table()
    {
        constexpr int points = 2 * sinc_zero_crossings * sinc_table_steps + 1;
        for (int j = 0; j < points; j++)
            table.points[sinc_table::pad + j] = static_cast<float>(
                windowed_sinc(static_cast<double>(j) / sinc_table_steps - sinc_zero_crossings));
        for (int s = 0; s <= sinc_table_steps; s++)
            for (int i = 0; i < 2 * sinc_zero_crossings; i++)
                table.rows[s][i] = table.points[sinc_table::pad + (i + 1) * sinc_table_steps - s];
    }
};

int sinc_half_taps(double ratio)
{
    return static_cast<int>(
        std::ceil(sinc_zero_crossings * std::clamp(ratio, 1.0, sinc_max_ratio)));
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

// The weight of the frame at distance x (frames, from the position) is kernel(x / w) / w, w the
// ratio limited to [1, sinc_max_ratio]; the kernel is read from the table, linearly between its
// points.
int sinc_weights(double fraction, double ratio, float *weights)
{
    const sinc_table &table = get_sinc_table();
    double widening = std::clamp(ratio, 1.0, sinc_max_ratio);
    if (widening == 1) {
        // Every tap lies the same fraction of a table step past a point: one row and the next.
        double step = fraction * sinc_table_steps;
        int row = static_cast<int>(step);
        float between = static_cast<float>(step - row);
        const float *a = table.rows[row], *b = table.rows[row + 1];
        for (int i = 0; i < 2 * sinc_zero_crossings; i++)
            weights[i] = a[i] + between * (b[i] - a[i]);
        return 2 * sinc_zero_crossings;
    }
    int half = sinc_half_taps(widening);
    // The table point of the first tap, at distance -(half - 1) - fraction, and of each next, in
    // units of 2^-16 of a point; four taps at a time (past the last, up to three more that the
    // table's padding holds).
    using ints = int32_t __attribute__((vector_size(16)));
    using floats = float __attribute__((vector_size(16)));
    double per_tap = sinc_table_steps / widening;
    double first = (-(half - 1) - fraction) * per_tap +
                   (sinc_zero_crossings * sinc_table_steps + sinc_table::pad);
    auto step = static_cast<int32_t>(std::lround(per_tap * 65536));
    ints point = static_cast<int32_t>(std::lround(first * 65536)) + ints{0, 1, 2, 3} * step;
    const float *p = table.points;
    float gain = static_cast<float>(1 / widening);
    for (int i = 0; i < 2 * half; i += 4, point += 4 * step) {
        ints j = point >> 16;
        floats between = __builtin_convertvector(point & 0xffff, floats) * (1.0f / 65536);
        floats a = {p[j[0]], p[j[1]], p[j[2]], p[j[3]]};
        floats b = {p[j[0] + 1], p[j[1] + 1], p[j[2] + 1], p[j[3] + 1]};
        floats w = gain * (a + between * (b - a));
        std::memcpy(weights + i, &w, sizeof w);
    }
    return 2 * half;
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

} // namespace detail

} // namespace pavi
