// The default output device's formats, and sounds mixed down for the engine.
#pragma once

#include "stream.h"

#include <optional>
#include <string>

struct output_format {
    unsigned channels;
    double rate;
};

// `wanted` when the default output device takes it (32-bit float frames of
// that many channels at that rate); otherwise the first format it takes of
// the same channels, stereo and mono, each at the wanted rate, the device's
// own rate, 48,000 Hz and 44,100 Hz; nothing when it takes none of them or
// the device fails (busy, no memory), and `why_not` then says which.
// The audio system must be started.
std::optional<output_format> device_format(output_format wanted, std::string &why_not);

// Channels past the eight of 7.1, or seven, have no speaker positions, and
// the engine would drop all but the device's first ones: such a sound is
// mixed down to stereo in place of `stream` (channel k the mean of the
// channels c with c % 2 == k), a block at a time. False, said on standard
// error, when it cannot be (more than 1 GB, no memory), and without a word
// after a stop signal.
bool mix_down_unplaced(stream_ptr &stream);
// A sound of `channels` channels has speaker positions: 1 to 6, or 8.
bool has_speaker_layout(unsigned channels);

// "2 channels at 44100 Hz" and the like.
std::string format_text(output_format format);
