#include "device.h"
#include "terminal.h"

#include <portaudio.h>
#include <soxr.h>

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

struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};
using unique_samples = std::unique_ptr<float, free_deleter>;

float *allocate_frames(size_t frames, unsigned channels)
{
    // One value at least: malloc(0) may give null, which is no failure here.
    return static_cast<float *>(
        std::malloc(std::max<size_t>(frames * channels, 1) * sizeof(float)));
}

struct soxr_deleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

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

// The stream in another format: down-mixed, then resampled, a block at a time
// so that a stop signal is acted on within a block. Null, with a message,
// when it cannot be; null without one when a stop signal came.
stream_ptr converted(const PV_audio_stream &stream, output_format format)
{
    const size_t frames = stream.sample_count;
    const unsigned from_channels = stream.channel_count;
    const unsigned channels = format.channels;
    const bool mixes = channels != from_channels;
    const bool resamples = format.rate != stream.sample_rate;
    const double length =
        resamples ? std::ceil(double(frames) * format.rate / stream.sample_rate) : double(frames);
    const double needed =
        ((mixes ? double(frames) : 0.0) + (resamples ? length : 0.0)) * channels * sizeof(float);
    if (needed > conversion_limit) {
        std::fprintf(stderr,
                     "pavi: playing it as %s would take %s of memory, more than the 1 GB pavi "
                     "allows a converted sound\n",
                     format_text(format).c_str(), bytes_text(needed).c_str());
        return nullptr;
    }
    if (length >= double(UINT32_MAX)) {
        std::fprintf(stderr, "pavi: the sound is too long at %g Hz\n", format.rate);
        return nullptr;
    }

    unique_samples mixed;
    const float *samples = stream.pcm_data;
    if (mixes) {
        mixed.reset(allocate_frames(frames, channels));
        if (!mixed) {
            std::fprintf(stderr, "pavi: out of memory to down-mix the sound\n");
            return nullptr;
        }
        for (size_t f = 0; f < frames; ++f) {
            if (f % block_frames == 0 && stop_requested())
                return nullptr;
            for (unsigned k = 0; k < channels; ++k) {
                float sum = 0.0f;
                unsigned count = 0;
                for (unsigned c = k; c < from_channels; c += channels, ++count)
                    sum += stream.pcm_data[f * from_channels + c];
                mixed.get()[f * channels + k] = sum / float(count);
            }
        }
        samples = mixed.get();
    }

    unique_samples result;
    size_t result_frames = frames;
    if (resamples) {
        result.reset(allocate_frames(size_t(length), channels));
        if (!result) {
            std::fprintf(stderr, "pavi: out of memory to resample the sound\n");
            return nullptr;
        }
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        std::unique_ptr<soxr, soxr_deleter> resampler(
            soxr_create(stream.sample_rate, format.rate, channels, &error, &io, nullptr, nullptr));
        size_t done_in = 0;
        result_frames = 0;
        while (!error) {
            if (stop_requested())
                return nullptr;
            const size_t in = std::min(block_frames, frames - done_in);
            size_t used = 0, made = 0;
            // No frames left: a null input flushes what the resampler holds.
            error = soxr_process(resampler.get(), in ? samples + done_in * channels : nullptr, in,
                                 &used, result.get() + result_frames * channels,
                                 size_t(length) - result_frames, &made);
            done_in += used;
            result_frames += made;
            if (made == 0 && (in == 0 || result_frames >= size_t(length)))
                break;
        }
        if (error) {
            std::fprintf(stderr, "pavi: cannot resample the sound: %s\n", error);
            return nullptr;
        }
    } else {
        result = std::move(mixed);
    }

    stream_ptr result_stream(static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!result_stream) {
        std::fprintf(stderr, "pavi: out of memory to convert the sound\n");
        return nullptr;
    }
    *result_stream =
        PV_audio_stream{result.release(), format.rate, uint8_t(channels), uint32_t(result_frames)};
    return result_stream;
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

stream_ptr playable(stream_ptr stream, std::string &conversion)
{
    const output_format file_format{stream->channel_count, stream->sample_rate};
    assert(file_format.rate > 0.0);
    std::string why_not;
    std::optional<output_format> format = device_format(file_format, why_not);
    if (!format) {
        std::fprintf(stderr, "pavi: %s\n", why_not.c_str());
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
