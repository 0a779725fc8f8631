// A stand-in for the PortAudio calls that Pavi makes, linked into a fuzz
// target in place of libportaudio: streams are records of their callback and
// user data, played by nobody. The target calls the callbacks itself, and
// marks a stream inactive once it has completed, as PortAudio does once it has
// played out the last buffer.
#pragma once

#include <portaudio.h>

namespace fake_portaudio {

struct stream {
    PaStreamCallback *callback;
    void *user_data;
    int channel_count;
    bool active = false;
};

// The stream opened last and not closed since, or null.
stream *last_opened();

} // namespace fake_portaudio
