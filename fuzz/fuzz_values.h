// Fuzzer-chosen floating-point values that reach the edges: raw bit patterns
// (NaN, infinities, subnormals, huge values), a table of edge cases, or values
// within a range that matters to the caller.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

template <typename T> T fuzzed_value(FuzzedDataProvider &in, T range)
{
    using limits = std::numeric_limits<T>;
    using bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    static constexpr T edge_values[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        0.5,
                                        -0.5,
                                        1.5,
                                        -1.5,
                                        2.0,
                                        -2.0,
                                        limits::min(),
                                        limits::max(),
                                        -limits::max(),
                                        limits::denorm_min(),
                                        limits::infinity(),
                                        -limits::infinity(),
                                        limits::quiet_NaN()};
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        return std::bit_cast<T>(in.ConsumeIntegral<bits>());
    case 1:
        return in.PickValueInArray(edge_values);
    default:
        return in.ConsumeFloatingPointInRange(-range, range);
    }
}
