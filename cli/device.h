// The default output device's formats, and sounds converted to one it takes.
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

// The stream as the default output device takes it: `stream` itself, or,
// when the device does not take its channel count or rate, a copy down-mixed
// (channel k of the copy is the mean of the stream's channels c with
// c % channels == k) and resampled with libsoxr; `conversion` then says so
// (", played as 2 channels at 48000 Hz"). A conversion that needs more than
// 1 GB is refused; one in progress stops at a stop signal. Says why on
// standard error and returns null when it cannot (without a word after a stop
// signal). The stream's rate is above 0; the audio system must be started.
stream_ptr playable(stream_ptr stream, std::string &conversion);

// "2 channels at 44100 Hz" and the like.
std::string format_text(output_format format);
