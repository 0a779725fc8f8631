// A stand-in for the PortAudio calls that Pavi makes, linked into a fuzz
// target in place of libportaudio: streams are records of their callback and
// user data, played by nobody. The target calls the callbacks itself, and
// marks a stream inactive once it has completed, as PortAudio does once it has
// played out the last buffer. Every stream of the documented player reports an
// output latency of 2.5 s: at the fuzz targets' rate of one frame per second, a
// few frames. For the engine there is one device, "fake", of eight channels at
// 48 kHz; its streams (Pa_OpenStream) report the latency asked.
#pragma once

#include <portaudio.h>

namespace fake_portaudio {

struct stream {
    PaStreamCallback *callback;
    void *user_data;
    int channel_count;
    PaStreamInfo info;
    bool active = false;
};

// The stream opened last and not closed since, or null.
stream *last_opened();

} // namespace fake_portaudio
