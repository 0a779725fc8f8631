/*
 * Keeps the PortAudio streams a program opens as plain records and starts no thread or timer, so
 * audio moves only when the caller invokes a record's callback itself. Opening appends a record to
 * one shared list and hands out its address as the PaStream handle, which the other stream calls
 * cast back. Starting and stopping flip the record's active flag, and closing or the last
 * terminate destroys it. The list and the counter are unguarded globals.
 */
#include "fake_portaudio.h"
#include "check.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Owns the records in opening order. Each is allocated separately because its address is the
// caller's handle: growth of the vector moves the pointers, not the records.
std::vector<std::unique_ptr<fake_portaudio::stream>> open_streams;
// As in PortAudio, the last Pa_Terminate of as many as Pa_Initialize closes
// every stream; one without a Pa_Initialize before it too.
int initialisations = 0;

} // namespace

fake_portaudio::stream *fake_portaudio::last_opened()
{
    return open_streams.empty() ? nullptr : open_streams.back().get();
}

void fake_portaudio::fail(stream *playing)
{
    // Cleared before the callback runs, so a callback that asks Pa_IsStreamActive already gets 0.
    playing->active = false;
    if (playing->finished)
        playing->finished(playing->user_data);
}

PaError Pa_Initialize(void)
{
    ++initialisations;
    return paNoError;
}

PaError Pa_Terminate(void)
{
    if (initialisations > 0)
        --initialisations;
    // After two initialisations the first terminate leaves the count at 1 and the streams open;
    // the second destroys them without calling their finished callbacks, and their handles dangle.
    if (initialisations == 0)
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
    // The initialiser stops at info, so active stays false until Pa_StartStream and finished stays
    // null until a callback is set.
    open_streams.push_back(std::unique_ptr<fake_portaudio::stream>(
        new fake_portaudio::stream{callback, user_data, output_channels, info}));
    *stream = open_streams.back().get();
    return paNoError;
}

PaDeviceIndex Pa_GetDeviceCount(void) { return 1; }

PaDeviceIndex Pa_GetDefaultOutputDevice(void) { return 0; }

const PaDeviceInfo *Pa_GetDeviceInfo(PaDeviceIndex device)
{
    static const PaDeviceInfo output{2, "fake output", 0, 0, 2, 0.01, 0.01, 0.1, 0.1, 48000};
    return device == 0 ? &output : nullptr;
}

// No ALSA host API: no device is opened by an ALSA name.
PaHostApiIndex Pa_HostApiTypeIdToHostApiIndex(PaHostApiTypeId) { return paHostApiNotFound; }

const PaHostApiInfo *Pa_GetHostApiInfo(PaHostApiIndex) { return nullptr; }

void PaAlsa_InitializeStreamInfo(PaAlsaStreamInfo *info) { *info = PaAlsaStreamInfo{}; }

PaError Pa_OpenStream(PaStream **stream, const PaStreamParameters *input,
                      const PaStreamParameters *output, double sample_rate, unsigned long,
                      PaStreamFlags, PaStreamCallback *callback, void *user_data)
{
    // The null test must precede the read of the device. A refused open leaves *stream unwritten.
    if (input || !output || output->device != 0)
        return paInvalidDevice;
    if (output->channelCount <= 0)
        return paInvalidChannelCount;
    PaStreamInfo info{1, 0.0, output->suggestedLatency, sample_rate};
    open_streams.push_back(std::unique_ptr<fake_portaudio::stream>(
        new fake_portaudio::stream{callback, user_data, output->channelCount, info}));
    *stream = open_streams.back().get();
    return paNoError;
}

PaError Pa_SetStreamFinishedCallback(PaStream *stream, PaStreamFinishedCallback *callback)
{
    static_cast<fake_portaudio::stream *>(stream)->finished = callback;
    return paNoError;
}

PaError Pa_StopStream(PaStream *stream)
{
    auto *stopped = static_cast<fake_portaudio::stream *>(stream);
    // Stopping an inactive stream succeeds without a second finished callback. For an active one
    // the callback runs before this call returns.
    if (stopped->active)
        fake_portaudio::fail(stopped);
    return paNoError;
}

const char *Pa_GetErrorText(PaError) { return "fake PortAudio error"; }

const PaHostErrorInfo *Pa_GetLastHostErrorInfo(void)
{
    static const PaHostErrorInfo none{paInDevelopment, 0, ""};
    return &none;
}

PaError Pa_StartStream(PaStream *stream)
{
    static_cast<fake_portaudio::stream *>(stream)->active = true;
    return paNoError;
}

const PaStreamInfo *Pa_GetStreamInfo(PaStream *stream)
{
    // Points into the record, so it is valid only until the stream is closed.
    return &static_cast<fake_portaudio::stream *>(stream)->info;
}

PaError Pa_IsStreamActive(PaStream *stream)
{
    return static_cast<fake_portaudio::stream *>(stream)->active ? 1 : 0;
}

PaError Pa_CloseStream(PaStream *stream)
{
    auto *closed = static_cast<fake_portaudio::stream *>(stream);
    // Looks the handle up by address alone, so an unknown one is not dereferenced before the check
    // below.
    auto found = std::find_if(open_streams.begin(), open_streams.end(),
                              [closed](const auto &open) { return open.get() == closed; });
    // Pavi closes a stream once, and only one that has finished playing.
    FUZZ_CHECK(found != open_streams.end() && !closed->active);
    // Erasing keeps the order of the rest: with A then B open, closing B makes last_opened()
    // return A.
    open_streams.erase(found);
    return paNoError;
}
