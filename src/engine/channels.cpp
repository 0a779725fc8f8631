#include "channels.h"

#include "pavi_engine.h"

#include <bit>
#include <cassert>
#include <cmath>

namespace {

constexpr uint32_t FL = PV_SPEAKER_FRONT_LEFT, FR = PV_SPEAKER_FRONT_RIGHT,
                   FC = PV_SPEAKER_FRONT_CENTER, LFE = PV_SPEAKER_LOW_FREQUENCY,
                   BL = PV_SPEAKER_BACK_LEFT, BR = PV_SPEAKER_BACK_RIGHT,
                   FLC = PV_SPEAKER_FRONT_LEFT_OF_CENTER, FRC = PV_SPEAKER_FRONT_RIGHT_OF_CENTER,
                   BC = PV_SPEAKER_BACK_CENTER, SL = PV_SPEAKER_SIDE_LEFT,
                   SR = PV_SPEAKER_SIDE_RIGHT;
constexpr uint32_t known_positions = (SR << 1) - 1;
const float minus_3_db = float(1 / std::sqrt(2.0));

// The channel of a frame laid out as `mask` that carries `position` (a bit of
// the mask): the number of the mask's bits below it.
int channel_of(uint32_t mask, uint32_t position) { return std::popcount(mask & (position - 1)); }

struct gain {
    uint32_t position;
    float value;
};

// Where a `position` that a device laid out as `device` lacks goes, at most
// two positions of the device's; value 0 where nothing goes.
void fold(uint32_t position, uint32_t device, gain out[2])
{
    out[0] = out[1] = {0, 0};
    auto surround = [&](uint32_t other, uint32_t front) {
        if (device & other)
            out[0] = {other, 1};
        else
            out[0] = {front, minus_3_db};
    };
    switch (position) {
    case FC:
        out[0] = {FL, minus_3_db};
        out[1] = {FR, minus_3_db};
        break;
    case BL:
        surround(SL, FL);
        break;
    case SL:
        surround(BL, FL);
        break;
    case BR:
        surround(SR, FR);
        break;
    case SR:
        surround(BR, FR);
        break;
    case BC:
        if ((device & (BL | BR)) == (BL | BR)) {
            out[0] = {BL, minus_3_db};
            out[1] = {BR, minus_3_db};
        } else {
            out[0] = {FL, minus_3_db};
            out[1] = {FR, minus_3_db};
        }
        break;
    case FLC:
        out[0] = {FL, 1};
        break;
    case FRC:
        out[0] = {FR, 1};
        break;
    default: // the low-frequency channel; the device has front left and right
        break;
    }
}

} // namespace

namespace pavi {

uint32_t standard_channel_mask(int channel_count)
{
    switch (channel_count) {
    case 1:
        return FC;
    case 2:
        return FL | FR;
    case 3:
        return FL | FR | FC;
    case 4:
        return FL | FR | BL | BR;
    case 5:
        return FL | FR | FC | BL | BR;
    case 6:
        return FL | FR | FC | LFE | BL | BR;
    case 8:
        return FL | FR | FC | LFE | BL | BR | SL | SR;
    }
    return 0;
}

void make_channel_matrix(uint32_t source_mask, int source_count, int device_count, float *matrix)
{
    assert(source_count > 0 && device_count > 0);
    for (int i = 0; i < source_count * device_count; ++i)
        matrix[i] = 0;
    auto at = [&](int d, int s) -> float & { return matrix[d * source_count + s]; };

    uint32_t source = source_mask ? source_mask : standard_channel_mask(source_count);
    uint32_t device = standard_channel_mask(device_count);
    if (source == 0 || (source & ~known_positions) || std::popcount(source) != source_count ||
        device == 0) {
        for (int s = 0; s < source_count && s < device_count; ++s)
            at(s, s) = 1;
        return;
    }
    if (source == FC && device != FC) { // mono; every device of two or more has both sides
        at(channel_of(device, FL), 0) = 1;
        at(channel_of(device, FR), 0) = 1;
        return;
    }
    int s = 0;
    for (uint32_t rest = source; rest; rest &= rest - 1, ++s) {
        uint32_t position = rest & -rest;
        if (device & position) {
            at(channel_of(device, position), s) = 1;
            continue;
        }
        gain to[2];
        if (device == FC) { // the fold to stereo, then both sides at -3 dB into the one channel
            if (position == FL || position == FR) {
                to[0] = {position, 1};
                to[1] = {0, 0};
            } else {
                fold(position, FL | FR, to);
            }
            at(0, s) = (to[0].value + to[1].value) * minus_3_db;
            continue;
        }
        fold(position, device, to);
        for (const gain &g : to)
            if (g.value != 0)
                at(channel_of(device, g.position), s) += g.value;
    }
}

void set_device_sides(int channel_count, int *side)
{
    uint32_t mask = standard_channel_mask(channel_count);
    constexpr uint32_t left = PV_SPEAKER_FRONT_LEFT | PV_SPEAKER_BACK_LEFT | PV_SPEAKER_SIDE_LEFT |
                              PV_SPEAKER_FRONT_LEFT_OF_CENTER;
    constexpr uint32_t right = PV_SPEAKER_FRONT_RIGHT | PV_SPEAKER_BACK_RIGHT |
                               PV_SPEAKER_SIDE_RIGHT | PV_SPEAKER_FRONT_RIGHT_OF_CENTER;
    for (int d = 0; d < channel_count; ++d) {
        if (mask == 0) { // channels without positions: the first two are left and right
            side[d] = channel_count < 2 ? 0 : d == 0 ? -1 : d == 1 ? 1 : 0;
            continue;
        }
        uint32_t position = mask;
        for (int skip = 0; skip < d; ++skip)
            position &= position - 1;
        position &= ~(position - 1);
        side[d] = position & left ? -1 : position & right ? 1 : 0;
    }
}

} // namespace pavi
