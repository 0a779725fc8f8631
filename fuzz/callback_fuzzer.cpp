// portaudio_callback on small streams with fuzzer-chosen start positions, and
// speeds, loop switches and buffer sizes changed between calls. Samples are
// positive and tell their frame, so every output frame must be silence or one
// whole frame of the stream; the output buffer, pre-filled with NaN, must be
// written through, and reads outside the samples are caught by ASan.
#include "check.h"
#include "fuzz_values.h"
#include "pavi.h"

#include <portaudio.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

constexpr uint32_t max_channels = 4;
constexpr uint32_t max_frames = 16;
constexpr unsigned long max_buffer_frames = 64;
constexpr int max_calls = 64;

// Sample c of frame f; distinct and non-zero for every sample of a stream.
float sample_value(uint32_t frame, uint32_t channel, uint32_t channel_count)
{
    return float(frame * channel_count + channel + 1) / 256.0f;
}

// The frame an output frame holds: -1 for silence, -2 for anything else.
long frame_held(const float *out, uint32_t channel_count, uint32_t sample_count)
{
    bool silent = true;
    for (uint32_t c = 0; c < channel_count; ++c)
        silent = silent && out[c] == 0.0f;
    if (silent)
        return -1;
    float index = out[0] * 256.0f - 1.0f;
    if (!(index >= 0.0f) || index != std::floor(index) || uint32_t(index) % channel_count != 0)
        return -2;
    uint32_t frame = uint32_t(index) / channel_count;
    if (frame >= sample_count)
        return -2;
    for (uint32_t c = 0; c < channel_count; ++c)
        if (out[c] != sample_value(frame, c, channel_count))
            return -2;
    return long(frame);
}

// A multiple of 1/256 of small magnitude: sums of such values are exact in a
// float, so a loop over them never lands on the end by rounding.
bool tidy(double value)
{
    return std::fabs(value) <= 64.0 && value * 256.0 == std::floor(value * 256.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    uint32_t channel_count = in.ConsumeIntegralInRange<uint32_t>(0, max_channels);
    uint32_t sample_count = in.ConsumeIntegralInRange<uint32_t>(0, max_frames);
    bool has_end_function = in.ConsumeBool();
    const double range = 2.0 * sample_count + 2.0;

    // Exactly as large as the stream, so that ASan sees any read beyond it.
    std::unique_ptr<float[]> samples(new float[size_t(sample_count) * channel_count]);
    for (uint32_t f = 0; f < sample_count; ++f)
        for (uint32_t c = 0; c < channel_count; ++c)
            samples[f * channel_count + c] = sample_value(f, c, channel_count);

    double speed = 1.0;
    uint8_t should_loop = 0;
    end_log log;
    auto *record = static_cast<pa_callback_data *>(std::malloc(sizeof(pa_callback_data)));
    FUZZ_CHECK(record != nullptr);
    *record = {fuzzed_value(in, float(range)),
               samples.get(),
               channel_count,
               sample_count,
               nullptr,
               &speed,
               &should_loop,
               has_end_function ? count_end : nullptr,
               &log};

    bool finished = false;
    for (int call = 0; call < max_calls && in.remaining_bytes() > 0 && !finished; ++call) {
        speed = fuzzed_value(in, range);
        should_loop = in.ConsumeIntegral<uint8_t>();
        unsigned long frame_count = in.ConsumeIntegralInRange<unsigned long>(0, max_buffer_frames);
        std::unique_ptr<float[]> output(new float[frame_count * channel_count]);
        for (size_t i = 0; i < frame_count * channel_count; ++i)
            output[i] = std::numeric_limits<float>::quiet_NaN();
        float start = record->current_sample;

        int result = portaudio_callback(nullptr, output.get(), frame_count, nullptr, 0, record);
        FUZZ_CHECK(result == paContinue || result == paComplete);
        finished = result == paComplete;
        FUZZ_CHECK(log.calls == (finished && has_end_function ? 1 : 0));

        const bool inside = start >= 0.0f && start < float(sample_count);
        long previous = -1;
        for (unsigned long f = 0; f < frame_count; ++f) {
            const float *out = output.get() + f * channel_count;
            for (uint32_t c = 0; c < channel_count; ++c)
                FUZZ_CHECK(!std::isnan(out[c]));
            long frame = frame_held(out, channel_count, sample_count);
            FUZZ_CHECK(frame != -2);
            if (f == 0 && channel_count > 0)
                FUZZ_CHECK(frame == (inside ? long(start) : -1));
            // Standing still repeats one frame for ever.
            if (speed == 0.0 && inside && channel_count > 0)
                FUZZ_CHECK(frame == long(start) && !finished);
            // Without a loop the position only moves one way.
            if (!should_loop && frame >= 0 && previous >= 0 && std::isfinite(speed))
                FUZZ_CHECK(speed >= 0.0 ? frame >= previous : frame <= previous);
            if (frame >= 0)
                previous = frame;
        }
        // A loop from inside the stream, by exact steps no longer than the
        // stream, never runs out.
        if (should_loop && inside && tidy(start) && tidy(speed) && std::fabs(speed) <= sample_count)
            FUZZ_CHECK(!finished);
        // Asked for no frames, a playback ends only at or past the end.
        if (frame_count == 0)
            FUZZ_CHECK(finished == (start >= float(sample_count)));
        // A playback that goes on has its position inside the stream.
        if (!finished && frame_count > 0) {
            float position = record->current_sample;
            FUZZ_CHECK(std::isnan(position) ||
                       (position >= 0.0f && position < float(sample_count)));
        }
    }
    if (!finished)
        std::free(record); // the callback releases only a finished playback's record
    return 0;
}
