#include "device.h"
#include "terminal.h"

#include <portaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// The most memory a converted sound may take: what needs more is refused
// before any of it is taken.
constexpr double conversion_limit = double(size_t(1) << 30);
// Frames converted between two looks at a stop signal.
constexpr size_t block_frames = size_t(1) << 16;

// PortAudio's ALSA host prints on standard error why it refuses a format:
// these are questions, not failures, so it prints to /dev/null meanwhile.
// paFormatIsSupported, or PortAudio's error.
PaError ask_device(output_format format)
{
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info)
        return paDeviceUnavailable;
    PaStreamParameters parameters{device, int(format.channels), paFloat32,
                                  info->defaultLowOutputLatency, nullptr};
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    PaError answer = Pa_IsFormatSupported(nullptr, &parameters, format.rate);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    return answer;
}

// The answers that mean "not this format", as against a device that failed.
bool refuses_format(PaError answer)
{
    return answer == paInvalidChannelCount || answer == paInvalidSampleRate ||
           answer == paSampleFormatNotSupported || answer == paBadIODeviceCombination;
}

// What a failed question says of the device.
std::string device_failure(PaError answer)
{
    if (answer == paDeviceUnavailable)
        return "the audio output device is busy or gone";
    if (answer == paInsufficientMemory)
        return "out of memory";
    if (answer == paUnanticipatedHostError) {
        const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText)
            return std::string("the audio output device failed: ") + host->errorText;
    }
    return std::string("the audio output device failed: ") + Pa_GetErrorText(answer);
}

using unique_samples = std::unique_ptr<float, free_deleter>;

float *allocate_frames(size_t frames, unsigned channels)
{
    // One value at least: malloc(0) may give null, which is no failure here.
    return static_cast<float *>(
        std::malloc(std::max<size_t>(frames * channels, 1) * sizeof(float)));
}

// "7.7 GB", "512 MB".
std::string bytes_text(double bytes)
{
    char text[32];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
    return text;
}

} // namespace

std::optional<output_format> device_format(output_format wanted, std::string &why_not)
{
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    const double device_rate = info ? info->defaultSampleRate : 48000.0;
    for (unsigned channels : {wanted.channels, 2u, 1u}) {
        if (channels > wanted.channels)
            continue;
        for (double rate : {wanted.rate, device_rate, 48000.0, 44100.0}) {
            if (!(rate > 0.0))
                continue;
            const PaError answer = ask_device({channels, rate});
            if (answer == paFormatIsSupported)
                return output_format{channels, rate};
            if (!refuses_format(answer)) {
                why_not = device_failure(answer);
                return std::nullopt;
            }
        }
    }
    why_not = "the audio output device takes neither " + format_text(wanted) +
              " nor stereo or mono at its own rate, 48000 or 44100 Hz";
    return std::nullopt;
}

bool has_speaker_layout(unsigned channels) { return channels <= 6 || channels == 8; }

bool mix_down_unplaced(stream_ptr &stream)
{
    const unsigned from_channels = stream->channel_count;
    if (has_speaker_layout(from_channels))
        return true;
    constexpr unsigned channels = 2;
    const size_t frames = stream->sample_count;
    const double needed = double(frames) * channels * sizeof(float);
    if (needed > conversion_limit) {
        std::fprintf(stderr,
                     "pavi: mixing it down to stereo would take %s of memory, more than the 1 GB "
                     "pavi allows a converted sound\n",
                     bytes_text(needed).c_str());
        return false;
    }
    unique_samples mixed(allocate_frames(frames, channels));
    stream_ptr result(static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!mixed || !result) {
        std::fprintf(stderr, "pavi: out of memory to mix the sound down\n");
        return false;
    }
    const float *samples = stream->pcm_data;
    for (size_t f = 0; f < frames; ++f) {
        if (f % block_frames == 0 && stop_requested())
            return false;
        for (unsigned k = 0; k < channels; ++k) {
            float sum = 0.0f;
            unsigned count = 0;
            for (unsigned c = k; c < from_channels; c += channels, ++count)
                sum += samples[f * from_channels + c];
            mixed.get()[f * channels + k] = sum / float(count);
        }
    }
    *result = PV_audio_stream{mixed.release(), stream->sample_rate, uint8_t(channels),
                              stream->sample_count};
    stream = std::move(result);
    return true;
}

std::string format_text(output_format format)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u %s at %.10g Hz", format.channels,
                  format.channels == 1 ? "channel" : "channels", format.rate);
    return text;
}
