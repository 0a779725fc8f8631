// A voice's position, carried exactly: whole frames and a fraction in units of
// 2^-64, moved by a step of the same form, so that it never drifts however far
// it goes.
#pragma once

#include <cmath>
#include <cstdint>

namespace pavi {

struct fixed_position {
    int64_t whole = 0;
    uint64_t fraction = 0; // units of 2^-64

    // `value` must be finite and within +-2^62.
    static fixed_position from(double value)
    {
        double floor = std::floor(value);
        double rest = std::ldexp(value - floor, 64);
        // value - floor < 1, but its scaled double may round up to 2^64.
        uint64_t fraction = rest >= 0x1p64 ? UINT64_MAX : uint64_t(rest);
        return {int64_t(floor), fraction};
    }

    double to_double() const { return double(whole) + double(fraction) * 0x1p-64; }
    double fraction_as_double() const
    {
        // double(fraction), rounded once, without the branch of an unsigned conversion; then
        // scaled exactly, as ldexp without its call.
        double f =
            (double(uint32_t(fraction >> 32)) * 0x1p32 + double(uint32_t(fraction))) * 0x1p-64;
        return f < 1 ? f : 0x1.fffffffffffffp-1;
    }

    void advance(fixed_position step)
    {
        uint64_t sum = fraction + step.fraction;
        whole += step.whole + (sum < fraction ? 1 : 0);
        fraction = sum;
    }
};

} // namespace pavi
