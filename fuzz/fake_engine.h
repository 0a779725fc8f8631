// An engine over the stand-in for PortAudio (fake_portaudio.h), whose stream's
// callback the caller calls itself, buffer by buffer, with the sizes it
// chooses: for the model tests, the fuzz targets and the benchmarks.
#pragma once

#include "fake_portaudio.h"
#include "pavi_engine.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

struct fake_engine {
    PV_engine *engine = nullptr;              // null when it did not open
    PV_result opened;                         // what PV_open_engine returned
    fake_portaudio::stream *stream = nullptr; // the engine's, for its callback; none offline

    // An engine of `rate` and `channels`, the other options their defaults.
    fake_engine(double rate, int channels) : fake_engine(options_of(rate, channels)) {}
    explicit fake_engine(const PV_engine_options &options)
        : opened(PV_open_engine(&options, &engine))
    {
        if (engine && !options.offline)
            stream = fake_portaudio::last_opened();
    }
    ~fake_engine()
    {
        if (engine)
            PV_close_engine(engine);
    }
    fake_engine(const fake_engine &) = delete;
    fake_engine &operator=(const fake_engine &) = delete;

    // The callback fills `frames` frames at `out` as a device's next buffer;
    // `flags` as PortAudio gives them (paOutputUnderflow after an underrun).
    int render(float *out, unsigned long frames, PaStreamCallbackFlags flags = 0) const
    {
        return stream->callback(nullptr, out, frames, nullptr, flags, stream->user_data);
    }
    // The next `frames` frames, interleaved.
    std::vector<float> play(unsigned long frames) const
    {
        std::vector<float> out(frames * unsigned(stream->channel_count));
        render(out.data(), frames);
        return out;
    }
    // The next `count` frames in buffers of `buffer`, calling before(frame) ahead of each.
    std::vector<float> play(size_t count, size_t buffer,
                            const std::function<void(size_t)> &before = {}) const
    {
        const auto channels = size_t(stream->channel_count);
        std::vector<float> out(count * channels);
        for (size_t at = 0; at < count; at += buffer) {
            if (before)
                before(at);
            render(&out[at * channels], std::min(buffer, count - at));
        }
        return out;
    }

private:
    static PV_engine_options options_of(double rate, int channels)
    {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.sample_rate = rate;
        options.channel_count = channels;
        return options;
    }
};
