// Fuzzer-chosen floating-point values that reach the edges: raw bit patterns
// (NaN, infinities, subnormals, huge values), a table of edge cases, or values
// within a range that matters to the caller.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

inline double fuzzed_double(FuzzedDataProvider &in, double range)
{
    static constexpr double edge_values[] = {0.0,
                                             -0.0,
                                             1.0,
                                             -1.0,
                                             0.5,
                                             -0.5,
                                             1.5,
                                             -1.5,
                                             2.0,
                                             -2.0,
                                             1e-300,
                                             1e300,
                                             -1e300,
                                             std::numeric_limits<double>::denorm_min(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::quiet_NaN()};
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
    case 1:
        return in.PickValueInArray(edge_values);
    default:
        return in.ConsumeFloatingPointInRange(-range, range);
    }
}

// The double as a float, out-of-range magnitudes becoming infinities.
inline float to_float(double value)
{
    if (value > double(FLT_MAX))
        return std::numeric_limits<float>::infinity();
    if (value < -double(FLT_MAX))
        return -std::numeric_limits<float>::infinity();
    return float(value);
}
