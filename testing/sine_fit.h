// How close rendered output is to a sine: the sine of a given frequency that
// fits it best (least squares over its amplitude and phase), what is left
// (noise and distortion), and the frequency whose sine fits best near a given
// one. For the interpolation tests and the quality bench: it knows nothing of
// how the output was made.
#pragma once

#include <cstddef>
#include <vector>

namespace test {

struct sine_fit {
    double amplitude;
    double frequency; // cycles per frame
    double sinad_db;  // 10 log10(power of the fitted sine / power of what is left)
};

// The best fit of samples[i * stride] (i < count) at `frequency` cycles per frame.
sine_fit fit_sine(const float *samples, size_t count, size_t stride, double frequency);

// The best fit over frequencies within `relative` of `near`: the one leaving least (a
// golden-section search, to about 1e-12 relative).
sine_fit find_sine(const float *samples, size_t count, size_t stride, double near,
                   double relative = 1e-4);

// The root-mean-square level of samples[i * stride] relative to a full sine of
// `amplitude`, in dB.
double level_db(const float *samples, size_t count, size_t stride, double amplitude);

} // namespace test
