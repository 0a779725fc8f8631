// Stand-ins for the PortAudio calls with which the library opens, starts and
// closes a stream. Linked into a benchmark, they take the place of PortAudio's
// own, so that a playback started through the library's interface hands the
// benchmark the callback and user data that a real playback runs. Nothing
// else of PortAudio may be called.
#pragma once

#include <portaudio.h>

struct opened_stream {
    PaStreamCallback *callback;
    void *user_data;
};

// The stream that the library opened last.
opened_stream last_opened_stream();
