// What the layers below the interpolator (interpolate.h) know of it: its
// qualities, and how far from a position its widest kernel reads.
#pragma once

#include <cstdint>

namespace pavi {

enum class quality { drop, linear, cubic, sinc }; // the order of PV_quality

// The frames on either side of a position that a kernel may read, at most:
// what a streamed sound keeps decoded behind the position.
inline constexpr int64_t widest_kernel_reach = 480;

} // namespace pavi
