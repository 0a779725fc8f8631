// Channel layouts: the speaker positions of a sound's channels and the gains
// that take its frames to a device's channels.
//
// A mask is a set of PV_SPEAKER_* bits; a frame's channels come in the order
// of their bits. A device of `n` channels has the standard layout for `n`.
#pragma once

#include <cstdint>

namespace pavi {

// The speaker mask a sound of `channel_count` channels has when its file says
// nothing: 1 front centre (mono), 2 FL|FR, 3 FL|FR|FC, 4 FL|FR|BL|BR,
// 5 FL|FR|FC|BL|BR, 6 (5.1) FL|FR|FC|LFE|BL|BR, 8 (7.1) FL|FR|FC|LFE|BL|BR|SL|SR;
// any other count: 0 (no positions).
uint32_t standard_channel_mask(int channel_count);

// Fills matrix[d * source_count + s] (device_count x source_count gains) with
// the gain from channel s of a sound (`source_count` channels at the
// positions of `source_mask`; 0: the standard mask for its count) to channel
// d of a device of `device_count` channels in its standard layout. Pan and
// gain are the mixer's, on top. The rules, in this order:
// - Unknown layouts go channel to channel in order, at 1: channel s to device
//   channel s, channels past the device's last dropped. A layout is unknown
//   when the sound's mask is 0 for its count, has other bits than the eleven
//   PV_SPEAKER_* positions or not one bit per channel, or when the device's
//   count has no standard layout.
// - Mono (one channel at front centre) goes to front left and front right at
//   1, as players do; to the one channel of a mono device at 1.
// - A channel whose position the device has goes there at 1; the device's
//   other channels stay silent.
// - A position the device lacks is folded in: front centre to front left and
//   right at 1/sqrt(2) each, as ITU-R BS.775 folds 3/2 to 2/0; a surround
//   (back or side left) to the other surround of its side at 1 when the
//   device has that one, else to front left at 1/sqrt(2) as BS.775 does
//   (right likewise); back centre to back left and right at 1/sqrt(2) each
//   when the device has them, else to front left and right at 1/sqrt(2);
//   front left and right of centre to front left and right at 1. The
//   low-frequency channel is dropped, as BS.775 drops it.
// - On a mono device, what would go to front left and right at gains l and r
//   goes to its channel at (l + r) / sqrt(2): front left and right at
//   1/sqrt(2), centre at 1, surrounds at 1/2, as BS.775 folds 3/2 to 1/0.
void make_channel_matrix(uint32_t source_mask, int source_count, int device_count, float *matrix);

// Fills side[d] for each channel d of a device of `channel_count` channels in
// its standard layout: -1 for a left channel, 1 for a right one, 0 for the
// others (the centre, the low-frequency channel), as pan scales them.
void set_device_sides(int channel_count, int *side);

} // namespace pavi
