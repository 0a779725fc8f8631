/*
 * Answers the PortAudio calls without playing anything: opening a stream records its callback and
 * user data, which last_opened_stream returns so that a caller can invoke the callback itself.
 */
#include "portaudio_stand_in.h"

namespace {

opened_stream last_opened;
int stream_handle; // every stream is this one

} // namespace

opened_stream last_opened_stream() { return last_opened; }

extern "C" {

PaError Pa_OpenDefaultStream(PaStream **stream, int, int, PaSampleFormat, double, unsigned long,
                             PaStreamCallback *callback, void *user_data)
{
    last_opened = {callback, user_data};
    *stream = &stream_handle;
    return paNoError;
}

PaError Pa_StartStream(PaStream *) { return paNoError; }

PaError Pa_IsStreamActive(PaStream *) { return 1; }

PaError Pa_CloseStream(PaStream *) { return paNoError; }

} // extern "C"
