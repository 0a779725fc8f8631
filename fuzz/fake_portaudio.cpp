#include "fake_portaudio.h"
#include "check.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::vector<std::unique_ptr<fake_portaudio::stream>> open_streams;

} // namespace

fake_portaudio::stream *fake_portaudio::last_opened()
{
    return open_streams.empty() ? nullptr : open_streams.back().get();
}

PaError Pa_Initialize(void) { return paNoError; }

PaError Pa_Terminate(void)
{
    open_streams.clear();
    return paNoError;
}

PaError Pa_OpenDefaultStream(PaStream **stream, int, int output_channels, PaSampleFormat,
                             double sample_rate, unsigned long, PaStreamCallback *callback,
                             void *user_data)
{
    if (output_channels <= 0)
        return paInvalidChannelCount;
    PaStreamInfo info{1, 0.0, 2.5, sample_rate};
    open_streams.push_back(std::unique_ptr<fake_portaudio::stream>(
        new fake_portaudio::stream{callback, user_data, output_channels, info}));
    *stream = open_streams.back().get();
    return paNoError;
}

PaError Pa_StartStream(PaStream *stream)
{
    static_cast<fake_portaudio::stream *>(stream)->active = true;
    return paNoError;
}

const PaStreamInfo *Pa_GetStreamInfo(PaStream *stream)
{
    return &static_cast<fake_portaudio::stream *>(stream)->info;
}

PaError Pa_IsStreamActive(PaStream *stream)
{
    return static_cast<fake_portaudio::stream *>(stream)->active ? 1 : 0;
}

PaError Pa_CloseStream(PaStream *stream)
{
    auto *closed = static_cast<fake_portaudio::stream *>(stream);
    auto found = std::find_if(open_streams.begin(), open_streams.end(),
                              [closed](const auto &open) { return open.get() == closed; });
    // Pavi closes a stream once, and only one that has finished playing.
    FUZZ_CHECK(found != open_streams.end() && !closed->active);
    open_streams.erase(found);
    return paNoError;
}
