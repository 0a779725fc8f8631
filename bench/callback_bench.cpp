// callback_bench: times the stream callbacks against the plain loop of the
// same rules (plain_loops.h): the exported portaudio_callback on a record of
// the benchmark's own, against the float rules; and the library's own
// callback, which the playbacks started by PV_play_stream_dynamic run,
// reached through the fuzz targets' stand-in for PortAudio's stream calls
// (fuzz/fake_portaudio.h), against the rules in double precision. Then the
// tone callback against its plain loop.

#include "fake_portaudio.h"
#include "measure.h"
#include "pavi.h"
#include "plain_loops.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned long frames_per_buffer = 512;
constexpr int buffers_per_run = 512;
constexpr int repetitions = 21;
constexpr uint32_t sample_rate = 48000;
constexpr uint32_t sample_count = 10 * sample_rate; // more than a run takes at speed 1.5

struct stream_case {
    uint32_t channel_count;
    bool loop;
    double speed;
};

// The callback's time over the plain loop's, in runs that start at the first
// frame (the last when playing backwards). The exported callback takes the
// position from the record, so setting it starts a run afresh; the library's
// own keeps it in its playback, so each run starts a playback of its own.
ratios bench_stream_case(const stream_case &c, bool through_library)
{
    std::vector<float> pcm(size_t(sample_count) * c.channel_count);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::sin(float(i) * 0.001f);
    PV_audio_stream sound{pcm.data(), double(sample_rate), uint8_t(c.channel_count), sample_count};
    std::vector<float> out(frames_per_buffer * c.channel_count);
    double speed = c.speed;
    uint8_t loop = c.loop;
    const float start = c.speed > 0 ? 0.0f : float(sample_count - 1);

    // The library's playbacks, one per run, and the exported callback's record.
    std::vector<pa_callback_data *> records;
    auto start_run = [&]() -> std::pair<PaStreamCallback *, void *> {
        if (!through_library) {
            records[0]->current_sample = start;
            return {portaudio_callback, records[0]};
        }
        fake_portaudio::stream *last = fake_portaudio::last_opened();
        if (last)
            last->active = false; // the next start closes it
        double starting_second = c.speed > 0 ? 0.0 : double(sample_count - 1) / sample_rate;
        pa_callback_data *record =
            PV_play_stream_dynamic(&sound, &speed, &loop, starting_second, nullptr, nullptr);
        if (!record)
            fail("the library did not start a playback");
        records.push_back(record);
        return {fake_portaudio::last_opened()->callback, fake_portaudio::last_opened()->user_data};
    };
    if (!through_library) {
        auto *record = static_cast<pa_callback_data *>(std::malloc(sizeof(pa_callback_data)));
        if (!record)
            fail("out of memory");
        *record = pa_callback_data{0.0f,   pcm.data(), c.channel_count, sample_count, nullptr,
                                   &speed, &loop,      nullptr,         nullptr};
        records.push_back(record);
    }
    auto callback = [&] {
        auto [callback_under_test, user_data] = start_run();
        auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            if (callback_under_test(nullptr, out.data(), frames_per_buffer, nullptr, 0,
                                    user_data) != paContinue)
                fail("a playback ended within a run");
        return seconds_since(begin);
    };
    auto plain = [&] {
        float position = start;
        double exact_position = start;
        float current_sample = start;
        auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b) {
            bool playing =
                through_library
                    ? plain_playback_in_double(out.data(), frames_per_buffer, pcm.data(),
                                               c.channel_count, sample_count, speed, loop,
                                               exact_position, current_sample)
                    : plain_playback(out.data(), frames_per_buffer, pcm.data(), c.channel_count,
                                     sample_count, speed, loop, position);
            if (!playing)
                fail("the plain loop ended within a run");
        }
        return seconds_since(begin);
    };
    auto seconds = interleave({callback, plain}, repetitions);
    for (pa_callback_data *record : records)
        std::free(record); // never finished, so still the benchmark's to release
    return paired(seconds[0], seconds[1]);
}

void bench_streams()
{
    std::printf("Stream callbacks against the plain loop of the same rules: %lu-frame buffers\n"
                "of a 10 s sound, %d repetitions of %d buffers (target <= 1.15).\n",
                frames_per_buffer, repetitions, buffers_per_run);
    std::printf("%-8s %-4s %7s | %-26s | %-26s\n", "channels", "loop", "speed",
                "portaudio_callback", "the library's own callback");
    player_is_initialized = 1; // PortAudio is stood in for: nothing to start
    for (uint32_t channel_count : {1u, 2u})
        for (bool loop : {true, false})
            for (double speed : {1.0, 0.5, 1.5, -1.0, 1.1, -0.7, 1.0 / 3.0}) {
                stream_case c{channel_count, loop, speed};
                ratios exported = bench_stream_case(c, false);
                ratios own = bench_stream_case(c, true);
                std::printf("%-8u %-4s %7.4f | %-20s %-5s | %-20s %-5s\n", channel_count,
                            loop ? "on" : "off", speed, show(exported).c_str(),
                            exported.median <= 1.15 ? "met" : "MISSED", show(own).c_str(),
                            own.median <= 1.15 ? "met" : "MISSED");
            }
}

float scaled_time(float time_in_seconds, float value) { return time_in_seconds * value; }

float sine(float time_in_seconds, float frequency)
{
    return std::sin(6.2831853f * frequency * time_in_seconds);
}

ratios bench_tone_case(float (*generate)(float, float), float value)
{
    std::vector<float> out(2 * frames_per_buffer);
    // malloc'd, as PV_play_tone makes it.
    auto *record = static_cast<pa_tone_callback_data *>(std::malloc(sizeof(pa_tone_callback_data)));
    if (!record)
        fail("out of memory");
    *record = pa_tone_callback_data{0.0f, 0.0f,       1.0f,        1.0f, generate,
                                    0,    UINT32_MAX, sample_rate, 0.0f, value};
    // Both start every run at time 0, so they hand the generator the same times.
    auto callback = [&] {
        record->current_sample = 0;
        auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            if (tone_callback(nullptr, out.data(), frames_per_buffer, nullptr, 0, record) !=
                paContinue)
                fail("an endless tone ended");
        return seconds_since(begin);
    };
    auto plain = [&] {
        uint32_t current_sample = 0;
        auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            plain_tone(out.data(), frames_per_buffer, generate, sample_rate, value, current_sample);
        return seconds_since(begin);
    };
    auto seconds = interleave({callback, plain}, repetitions);
    std::free(record);
    return paired(seconds[0], seconds[1]);
}

void bench_tones()
{
    std::printf("\nThe tone callback against a plain loop calling the same generator, %d\n"
                "repetitions of %d buffers (target <= 1.1).\n",
                repetitions, buffers_per_run);
    const struct {
        const char *label;
        float (*generate)(float, float);
        float value;
    } cases[] = {{"t * value", scaled_time, 0.01f}, {"sinf(2 pi 440 t)", sine, 440.0f}};
    for (const auto &c : cases) {
        ratios r = bench_tone_case(c.generate, c.value);
        std::printf("%-18s %-20s %s\n", c.label, show(r).c_str(),
                    r.median <= 1.1 ? "met" : "MISSED");
    }
}

} // namespace

int main()
{
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("Callbacks, on %d of %ld cores. Ratios are the callback's time over the plain\n"
                "loop's: medians of the ratios of each repetition's pair, all of them within\n"
                "the range in brackets.\n\n",
                CPU_COUNT(&cpus), sysconf(_SC_NPROCESSORS_ONLN));
    bench_streams();
    bench_tones();
    return 0;
}
