// A stand-in for the PortAudio calls that Pavi makes, linked into a fuzz
// target in place of libportaudio: streams are records of their callback and
// user data, played by nobody. The target calls the callbacks itself, and
// marks a stream inactive once it has completed, as PortAudio does once it has
// played out the last buffer. Every stream reports an output latency of 2.5 s:
// at the fuzz targets' rate of one frame per second, a few frames. A stream
// opened with Pa_OpenStream (the engine's way) reports the latency it was
// asked for, on the one output device listed, "fake output" (2 channels,
// 48 kHz); fail() makes it stop as a device that went away does.
#pragma once

#include <portaudio.h>

namespace fake_portaudio {

struct stream {
    PaStreamCallback *callback;
    void *user_data;
    int channel_count;
    PaStreamInfo info;
    bool active = false;
    PaStreamFinishedCallback *finished = nullptr;
};

// The stream opened last and not closed since, or null.
stream *last_opened();

// Ends `playing` as PortAudio does when its device fails: inactive, and its
// finished callback called.
void fail(stream *playing);

} // namespace fake_portaudio
