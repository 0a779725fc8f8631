#include "device.h"

#include <portaudio.h>
#include <soxr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

// PortAudio's ALSA host prints on standard error why it refuses a format:
// these are questions, not failures, so it prints to /dev/null meanwhile.
bool device_takes(output_format format)
{
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info)
        return false;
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
    return answer == paFormatIsSupported;
}

using unique_samples = std::unique_ptr<float, free_deleter>;

float *allocate_frames(size_t frames, unsigned channels)
{
    // One value at least: malloc(0) may give null, which is no failure here.
    return static_cast<float *>(
        std::malloc(std::max<size_t>(frames * channels, 1) * sizeof(float)));
}

// The stream in another format: down-mixed, then resampled.
stream_ptr converted(const PV_audio_stream &stream, output_format format)
{
    const size_t frames = stream.sample_count;
    const unsigned from_channels = stream.channel_count;
    const unsigned channels = format.channels;

    unique_samples mixed;
    const float *samples = stream.pcm_data;
    if (channels != from_channels) {
        mixed.reset(allocate_frames(frames, channels));
        if (!mixed) {
            std::fprintf(stderr, "pavi: not enough memory to down-mix the sound\n");
            return nullptr;
        }
        for (size_t f = 0; f < frames; ++f)
            for (unsigned k = 0; k < channels; ++k) {
                float sum = 0.0f;
                unsigned count = 0;
                for (unsigned c = k; c < from_channels; c += channels, ++count)
                    sum += stream.pcm_data[f * from_channels + c];
                mixed.get()[f * channels + k] = sum / float(count);
            }
        samples = mixed.get();
    }

    unique_samples result;
    size_t result_frames = frames;
    if (format.rate != stream.sample_rate) {
        const double length = std::ceil(double(frames) * format.rate / stream.sample_rate);
        if (length >= double(UINT32_MAX)) {
            std::fprintf(stderr, "pavi: the sound is too long at %g Hz\n", format.rate);
            return nullptr;
        }
        result.reset(allocate_frames(size_t(length), channels));
        if (!result) {
            std::fprintf(stderr, "pavi: not enough memory to resample the sound\n");
            return nullptr;
        }
        size_t used = 0;
        soxr_error_t error =
            soxr_oneshot(stream.sample_rate, format.rate, channels, samples, frames, &used,
                         result.get(), size_t(length), &result_frames, nullptr, nullptr, nullptr);
        if (error) {
            std::fprintf(stderr, "pavi: cannot resample the sound: %s\n", error);
            return nullptr;
        }
    } else {
        result = std::move(mixed);
    }

    stream_ptr result_stream(static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!result_stream) {
        std::fprintf(stderr, "pavi: not enough memory to convert the sound\n");
        return nullptr;
    }
    *result_stream =
        PV_audio_stream{result.release(), format.rate, uint8_t(channels), uint32_t(result_frames)};
    return result_stream;
}

} // namespace

std::optional<output_format> device_format(output_format wanted)
{
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    const double device_rate = info ? info->defaultSampleRate : 48000.0;
    for (unsigned channels : {wanted.channels, 2u, 1u}) {
        if (channels > wanted.channels)
            continue;
        for (double rate : {wanted.rate, device_rate, 48000.0, 44100.0})
            if (device_takes({channels, rate}))
                return output_format{channels, rate};
    }
    return std::nullopt;
}

stream_ptr playable(stream_ptr stream, std::string &conversion)
{
    const output_format file_format{stream->channel_count, stream->sample_rate};
    std::optional<output_format> format = device_format(file_format);
    if (!format) {
        std::fprintf(stderr,
                     "pavi: the audio output device takes neither %s nor stereo or mono at "
                     "its own rate, 48000 or 44100 Hz\n",
                     format_text(file_format).c_str());
        return nullptr;
    }
    if (format->channels == file_format.channels && format->rate == file_format.rate)
        return stream;
    conversion = ", played as " + format_text(*format);
    return converted(*stream, *format);
}

std::string format_text(output_format format)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u %s at %.10g Hz", format.channels,
                  format.channels == 1 ? "channel" : "channels", format.rate);
    return text;
}
