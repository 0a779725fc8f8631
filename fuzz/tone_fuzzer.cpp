// tone_callback on records made by the target, with generators that return
// fuzzer-chosen values (NaN, infinities and huge values included), buffers of
// fuzzer-chosen sizes and counters near their limits. Every output frame must
// carry the limited value of the call before it on both channels.
#include "check.h"
#include "fuzz_values.h"
#include "pavi.h"

#include <portaudio.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr unsigned long max_buffer_frames = 64;
constexpr int max_calls = 16;

// A NaN that neither the generator nor the limiting step can produce, so that
// a place left unwritten is told apart from a NaN passed through.
const float unwritten = std::bit_cast<float>(0x7fa5a5a5u);

// NaNs become the ordinary quiet NaN: the callback copies them, and a copy of a
// signalling NaN need not keep its bits.
float quiet(float value)
{
    return std::isnan(value) ? std::numeric_limits<float>::quiet_NaN() : value;
}

bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

float limited(float value) { return value >= 1.0f ? 1.0f : value <= -1.0f ? -1.0f : value; }

struct generator_call {
    float time;
    float value;
};

// What the generator returns, in turn, and what it was asked.
std::vector<float> results;
size_t next_result = 0;
std::vector<generator_call> calls;

float fuzzed_generator(float time, float value)
{
    calls.push_back({time, value});
    float result = results[next_result];
    next_result = (next_result + 1) % results.size();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    results.assign(in.ConsumeIntegralInRange<size_t>(1, 8), 0.0f);
    for (float &result : results)
        result = quiet(fuzzed_value(in, 4.0f));
    next_result = 0;

    auto *record = static_cast<pa_tone_callback_data *>(std::malloc(sizeof(pa_tone_callback_data)));
    FUZZ_CHECK(record != nullptr);
    *record = {quiet(fuzzed_value(in, 4.0f)),
               quiet(fuzzed_value(in, 4.0f)),
               1.0f,
               1.0f,
               fuzzed_generator,
               in.ConsumeIntegral<uint32_t>(),
               in.ConsumeIntegral<uint32_t>(),
               in.ConsumeIntegral<uint32_t>(),
               1.0f,
               quiet(fuzzed_value(in, 4.0f))};
    const float value = record->value;

    for (int call = 0; call < max_calls && in.remaining_bytes() > 0; ++call) {
        unsigned long frame_count = in.ConsumeIntegralInRange<unsigned long>(0, max_buffer_frames);
        std::unique_ptr<float[]> output(new float[2 * frame_count]);
        for (size_t i = 0; i < 2 * frame_count; ++i)
            output[i] = unwritten;
        const uint32_t first_sample = record->current_sample;
        float left = record->left_tone;
        float right = record->right_tone;
        size_t first_result = next_result;
        calls.clear();

        int result = tone_callback(nullptr, output.get(), frame_count, nullptr, 0, record);

        FUZZ_CHECK(calls.size() == frame_count);
        for (unsigned long f = 0; f < frame_count; ++f) {
            FUZZ_CHECK(same(output[2 * f], left) && same(output[2 * f + 1], right));
            uint32_t sample = first_sample + uint32_t(f); // the counter wraps at 2^32
            FUZZ_CHECK(same(calls[f].time, float(double(sample) / double(record->sample_rate))));
            FUZZ_CHECK(same(calls[f].value, value));
            left = right = limited(results[(first_result + f) % results.size()]);
            FUZZ_CHECK(std::isnan(left) || (left >= -1.0f && left <= 1.0f));
        }
        FUZZ_CHECK(same(record->left_tone, left) && same(record->right_tone, right));
        FUZZ_CHECK(record->current_sample == first_sample + uint32_t(frame_count));
        FUZZ_CHECK(result ==
                   (record->current_sample >= record->sample_count ? paComplete : paContinue));
    }
    std::free(record); // tone records stay the caller's
    return 0;
}
