#include "sine_fit.h"

#include <cmath>
#include <numbers>

namespace test {

sine_fit fit_sine(const float *samples, size_t count, size_t stride, double frequency)
{
    // The normal equations of y ~ a cos(w i) + b sin(w i), in double precision; the angle is
    // reduced per sample so that it stays exact for long runs.
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0, yy = 0;
    for (size_t i = 0; i < count; i++) {
        double turns = frequency * static_cast<double>(i);
        double angle = 2 * std::numbers::pi * (turns - std::floor(turns));
        double c = std::cos(angle), s = std::sin(angle), y = samples[i * stride];
        cc += c * c, ss += s * s, cs += c * s, yc += y * c, ys += y * s, yy += y * y;
    }
    double det = cc * ss - cs * cs;
    double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double fitted = a * yc + b * ys; // the power of the projection
    double left = std::max(yy - fitted, 0.0);
    // The subtraction loses what lies below double precision of the total; compute the residual
    // directly when it is that small.
    if (left < 1e-9 * yy) {
        left = 0;
        for (size_t i = 0; i < count; i++) {
            double turns = frequency * static_cast<double>(i);
            double angle = 2 * std::numbers::pi * (turns - std::floor(turns));
            double e = samples[i * stride] - (a * std::cos(angle) + b * std::sin(angle));
            left += e * e;
        }
    }
    return {std::hypot(a, b), frequency, 10 * std::log10(fitted / left)};
}

sine_fit find_sine(const float *samples, size_t count, size_t stride, double near, double relative)
{
    // Golden-section search for the least left over (not the largest amplitude: over a part of a
    // period the fit at a wrong frequency may be larger).
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double low = near * (1 - relative), high = near * (1 + relative);
    double x1 = high - golden * (high - low), x2 = low + golden * (high - low);
    double f1 = fit_sine(samples, count, stride, x1).sinad_db;
    double f2 = fit_sine(samples, count, stride, x2).sinad_db;
    while (high - low > 1e-12 * near) {
        if (f1 < f2) {
            low = x1, x1 = x2, f1 = f2;
            x2 = low + golden * (high - low);
            f2 = fit_sine(samples, count, stride, x2).sinad_db;
        } else {
            high = x2, x2 = x1, f2 = f1;
            x1 = high - golden * (high - low);
            f1 = fit_sine(samples, count, stride, x1).sinad_db;
        }
    }
    return fit_sine(samples, count, stride, (low + high) / 2);
}

double level_db(const float *samples, size_t count, size_t stride, double amplitude)
{
    double sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += static_cast<double>(samples[i * stride]) * samples[i * stride];
    return 10 * std::log10(sum / count / (amplitude * amplitude / 2));
}

} // namespace test
