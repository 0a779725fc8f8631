// Sounds mixed down for the engine.
#pragma once

#include "stream.h"

#include <string>

struct output_format {
    unsigned channels;
    double rate;
};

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
// What the first line says of a sound of format `sound` on a stream of
// format `stream` (written into a file when `written`): nothing for mono and
// stereo at the stream's format, ", played as 5.1" for surround kept,
// ", 5.1 played as 2 channels at 48000 Hz" for surround folded, and
// ", played as 2 channels at 44100 Hz" for the rest.
std::string conversion_text(output_format sound, output_format stream, bool written);
