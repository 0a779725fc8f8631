// The path that every playback started by the library runs: the target starts
// one with PV_play_stream_dynamic over a stand-in for PortAudio
// (fake_portaudio.cpp), then calls the stream's callback buffer by buffer as
// PortAudio would, with speeds, loop switches and buffer sizes changed
// between calls. Streams are small (0 to 16 frames of 1 to 4 channels) or
// longer than a float counts exactly (about 2^24 frames, mono, started near
// frame 0, frame 2^24 or the end), and play at one frame per second, so that
// the start in seconds is the start in frames.
//
// Every output frame must be the one a model of the library's rules, written
// out here in double precision, has due: the whole part of the exact
// position, or silence outside the sound; and the record's current_sample
// that position rounded to float. After the last frame: only silence, the
// end function once, and paComplete within a bounded number of frames; the
// library frees the record (LeakSanitizer sees it if not). A playback still
// going when the input runs out is ended by an infinite speed.
#include "check.h"
#include "fake_portaudio.h"
#include "fuzz_values.h"
#include "pavi.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t max_channels = 4;
constexpr uint32_t max_small_frames = 16;
constexpr uint32_t two_to_the_24 = 1u << 24;
constexpr uint32_t long_capacity = two_to_the_24 + 8192;
constexpr int64_t long_start_spread = 4096;
constexpr unsigned long max_buffer_frames = 64;
constexpr int max_calls = 64;
// What PortAudio still plays out after the last frame lasts well under a
// second: at one frame per second, a bound in frames of a few buffers' worth.
constexpr unsigned long max_frames_after_end = 4096;

// Sample i of a stream (i = frame × channel count + channel): distinct,
// positive and finite for every i below 2^25, and read back by sample_index.
float sample_value(uint32_t index) { return std::bit_cast<float>(0x3f800000u + index); }
int64_t sample_index(float value) { return int64_t(std::bit_cast<uint32_t>(value)) - 0x3f800000; }

// The samples of every long stream, which ends where this buffer ends, so
// that ASan sees a read past its last frame. Written once.
const float *long_samples()
{
    static const float *samples = [] {
        auto *values = new float[long_capacity];
        for (uint32_t i = 0; i < long_capacity; ++i)
            values[i] = sample_value(i);
        return values;
    }();
    return samples;
}

// The frame an output frame holds: -1 for silence, -2 for anything else.
// `first_index` is the index of the stream's first sample in sample_value.
long frame_held(const float *out, uint32_t channel_count, uint32_t sample_count,
                int64_t first_index)
{
    bool silent = true;
    for (uint32_t c = 0; c < channel_count; ++c)
        silent = silent && out[c] == 0.0f;
    if (silent)
        return -1;
    int64_t index = sample_index(out[0]) - first_index;
    if (index < 0 || index % channel_count != 0 || index / channel_count >= sample_count)
        return -2;
    for (uint32_t c = 0; c < channel_count; ++c)
        if (out[c] != sample_value(uint32_t(first_index + index + c)))
            return -2;
    return long(index / channel_count);
}

double pick_speed(FuzzedDataProvider &in, double range, int64_t step_limit)
{
    if (in.ConsumeBool())
        return double(in.ConsumeIntegralInRange<int64_t>(-step_limit, step_limit));
    return fuzzed_value(in, range);
}

// The value rounded to float, as the record shows a position.
float rounded_to_float(double value)
{
    if (std::fabs(value) > double(std::numeric_limits<float>::max()))
        return value > 0.0 ? std::numeric_limits<float>::infinity()
                           : -std::numeric_limits<float>::infinity();
    return float(value);
}

// The library's own playback, frame by frame: the position is a double from
// the start, the speed is added to it (a NaN speed leaves it), one wrap at the
// ends when looping, and the playback ends when it lies outside the sound.
struct double_model {
    double position;
    double sample_count;
    bool finished = false;

    bool inside() const { return position >= 0.0 && position < sample_count; }

    // The frame due next (-1 for silence), then the step.
    long play(double speed, bool loop)
    {
        long frame = inside() ? long(std::floor(position)) : -1;
        if (!std::isnan(speed))
            position += speed;
        if (loop) {
            if (position >= sample_count)
                position -= sample_count;
            else if (position < 0.0) {
                position += sample_count;
                // A step back too small to leave the end once wrapped: the
                // position lies in the last frame, and the playback goes on.
                if (position == sample_count)
                    position = std::nextafter(sample_count, 0.0);
            }
        }
        finished = !inside();
        return frame;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Nothing to initialise in the stand-in, and PV_init_player would move the
    // standard streams that libFuzzer reports on.
    player_is_initialized = 1;
    FuzzedDataProvider in(data, size);
    const bool is_long = in.ConsumeBool();
    const bool has_end_function = in.ConsumeBool();
    uint32_t channel_count = 1;
    uint32_t sample_count = 0;
    double starting_second = 0.0;
    std::unique_ptr<float[]> small_samples;
    const float *samples = nullptr;
    int64_t first_index = 0;
    double speed_range = 0.0;
    int64_t step_limit = 0;
    if (is_long) {
        sample_count = in.ConsumeIntegralInRange<uint32_t>(two_to_the_24 - 4096, long_capacity);
        first_index = long_capacity - sample_count;
        samples = long_samples() + first_index;
        const double bases[] = {0.0, double(two_to_the_24), double(sample_count)};
        starting_second = in.PickValueInArray(bases) +
                          double(in.ConsumeIntegralInRange(-long_start_spread, long_start_spread));
        if (in.ConsumeBool())
            starting_second += in.ConsumeProbability<double>();
        speed_range = 8.0;
        step_limit = 4;
    } else {
        channel_count = in.ConsumeIntegralInRange<uint32_t>(1, max_channels);
        sample_count = in.ConsumeIntegralInRange<uint32_t>(0, max_small_frames);
        // Exactly as large as the stream, so that ASan sees any read beyond it.
        small_samples.reset(new float[size_t(sample_count) * channel_count]);
        for (uint32_t i = 0; i < sample_count * channel_count; ++i)
            small_samples[i] = sample_value(i);
        samples = small_samples.get();
        speed_range = 2.0 * sample_count + 2.0;
        step_limit = sample_count + 1;
        starting_second =
            in.ConsumeBool()
                ? double(in.ConsumeIntegralInRange<int64_t>(-2, int64_t(sample_count) + 2))
                : fuzzed_value(in, speed_range);
    }

    PV_audio_stream stream{const_cast<float *>(samples), 1.0, uint8_t(channel_count), sample_count};
    double speed = 1.0;
    uint8_t should_loop = 0;
    end_log log;
    pa_callback_data *record =
        PV_play_stream_dynamic(&stream, &speed, &should_loop, starting_second,
                               has_end_function ? count_end : nullptr, &log);
    FUZZ_CHECK(record != nullptr);
    fake_portaudio::stream *playing = fake_portaudio::last_opened();
    FUZZ_CHECK(playing && playing->active && playing->channel_count == int(channel_count));

    // A negative start means the end.
    double_model model{starting_second >= 0.0 ? starting_second : double(sample_count),
                       double(sample_count)};
    FUZZ_CHECK(record->current_sample == rounded_to_float(model.position) ||
               std::isnan(model.position));

    bool ended = false;     // the last frame has been handed over
    bool completed = false; // paComplete returned
    unsigned long frames_played = 0;
    unsigned long frames_after_end = 0;
    for (int call = 0; !completed; ++call) {
        unsigned long frame_count = max_buffer_frames;
        if (call < max_calls && in.remaining_bytes() > 0) {
            speed = pick_speed(in, speed_range, step_limit);
            should_loop = in.ConsumeIntegral<uint8_t>();
            frame_count = in.ConsumeIntegralInRange<unsigned long>(0, max_buffer_frames);
        } else if (!ended) {
            // Still playing when the input runs out: an infinite step ends it
            // at the next frame, and the library frees the record.
            speed = std::numeric_limits<double>::infinity();
            should_loop = 0;
        }
        const bool ended_before = ended;
        const int end_calls_before = log.calls;
        std::vector<float> output(frame_count * channel_count,
                                  std::numeric_limits<float>::quiet_NaN());

        int result =
            playing->callback(nullptr, output.data(), frame_count, nullptr, 0, playing->user_data);
        FUZZ_CHECK(result == paContinue || result == paComplete);
        completed = result == paComplete;
        FUZZ_CHECK(log.calls <= 1);

        long first = -1;
        long previous = -1;
        for (unsigned long f = 0; f < frame_count; ++f, ++frames_played) {
            const float *out = output.data() + f * channel_count;
            for (uint32_t c = 0; c < channel_count; ++c)
                FUZZ_CHECK(!std::isnan(out[c]));
            long frame = frame_held(out, channel_count, sample_count, first_index);
            FUZZ_CHECK(frame != -2);
            if (!ended_before) {
                long due = model.finished ? -1 : model.play(speed, should_loop != 0);
                FUZZ_CHECK(frame == due);
            }
            // Silence but for the first frame of the playback is its end.
            if (frame == -1 && frames_played > 0)
                ended = true;
            if (ended)
                FUZZ_CHECK(frame == -1);
            if (f == 0)
                first = frame;
            // Standing still repeats one frame for ever.
            if (speed == 0.0 && first >= 0)
                FUZZ_CHECK(frame == first);
            // Without a loop the position only moves one way.
            if (!should_loop && frame >= 0 && previous >= 0 && std::isfinite(speed))
                FUZZ_CHECK(speed >= 0.0 ? frame >= previous : frame <= previous);
            if (frame >= 0)
                previous = frame;
        }
        if (speed == 0.0 && first >= 0)
            FUZZ_CHECK(!completed && log.calls == end_calls_before);
        if (!ended_before) {
            // Asked for no frames, a playback ends only at or past the end.
            if (frame_count == 0 && model.position >= sample_count)
                model.finished = true;
            FUZZ_CHECK(!completed || model.finished);
            ended = ended || model.finished;
        }
        // The end function runs once, in the call that hands over the last
        // frame, and paComplete comes no sooner.
        if (has_end_function) {
            FUZZ_CHECK(!ended || log.calls == 1);
            FUZZ_CHECK(!completed || log.calls == 1);
            ended = ended || log.calls == 1;
        }
        ended = ended || completed;
        if (ended_before) {
            frames_after_end += frame_count;
            FUZZ_CHECK(completed || frames_after_end <= max_frames_after_end);
        }
        // A playback that goes on (its record may be read) shows its exact
        // position rounded to float, which may round up to the end.
        if (!ended) {
            float position = std::atomic_ref<float>(record->current_sample).load();
            FUZZ_CHECK(position == rounded_to_float(model.position) ||
                       (std::isnan(position) && std::isnan(model.position)));
        }
    }
    playing->active = false; // the next start closes it
    return 0;
}
