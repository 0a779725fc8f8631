// engine_bench: the engine's mixer with many voices, on an offline engine
// (PV_render_engine), so that what is timed is the mixer's own work, without
// PortAudio or a device: 44.1 kHz stereo sounds mixed into 48 kHz stereo with
// linear interpolation, the time per buffer against the buffer's real-time
// length (one core's budget) and the cost per voice; beside it the same number
// of playbacks through the documented API (pavi.h), one stream each over the
// fuzz targets' stand-in for PortAudio (fuzz/fake_portaudio.h), their
// callbacks called buffer by buffer. Then the time a voice start takes, and
// that its first frame is in the next buffer.

#include "fake_portaudio.h"
#include "measure.h"
#include "pavi.h"
#include "pavi_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr unsigned long frames_per_buffer = 512;
constexpr int buffers_per_run = 64;
// The offline engine renders this many buffers at once, so that the hand-over
// to its thread that ends every render weighs little beside the mixing.
constexpr int buffers_per_render = 8;
constexpr int repetitions = 15;
constexpr double device_rate = 48000;
constexpr double sound_rate = 44100;
constexpr uint32_t sound_frames = uint32_t(sound_rate) * 10;
constexpr double budget = frames_per_buffer / device_rate; // seconds of sound in a buffer

std::vector<float> stereo_sound()
{
    std::vector<float> samples(size_t(sound_frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.001f * std::sin(float(i) * 0.01f);
    return samples;
}

PV_engine *open_offline_engine(int voices)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = 1;
    options.sample_rate = device_rate;
    options.channel_count = 2;
    options.voice_count = voices;
    PV_engine *engine = nullptr;
    if (PV_open_engine(&options, &engine) != PV_OK)
        fail("the offline engine did not open");
    return engine;
}

// The engine's mixer rendering `count` voices (speeds spread around 1, so that
// every voice interpolates): the seconds per buffer, and the seconds per voice
// beyond those of renders without a voice (what is left of the hand-over),
// timed in turns on an engine of as many.
struct mixing_time {
    double per_buffer, per_voice;
};

mixing_time engine_seconds(int count, const PV_audio_stream &sound)
{
    PV_engine *engine = open_offline_engine(count), *silent = open_offline_engine(count);
    std::vector<PV_voice *> voices(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        PV_voice_options options;
        PV_default_voice_options(&options);
        options.quality = PV_QUALITY_LINEAR; // the sinc, the default, is quality_bench's
        options.speed = 0.9 + 0.2 * i / count;
        options.loop = 1;
        if (PV_play_sound(engine, &sound, &options, &voices[size_t(i)]) != PV_OK)
            fail("a voice did not start");
    }
    constexpr unsigned long frames_per_render = buffers_per_render * frames_per_buffer;
    std::vector<float> out(frames_per_render * 2);
    auto run = [&](PV_engine *rendered) {
        return [&out, rendered] {
            auto begin = std::chrono::steady_clock::now();
            for (int r = 0; r < buffers_per_run / buffers_per_render; ++r)
                if (PV_render_engine(rendered, out.data(), frames_per_render) != PV_OK)
                    fail("a render failed");
            return seconds_since(begin) / buffers_per_run;
        };
    };
    run(engine)(); // past the start's fades
    std::vector<std::vector<double>> times = interleave({run(engine), run(silent)}, repetitions);
    std::vector<double> per_voice;
    for (size_t r = 0; r < times[0].size(); ++r)
        per_voice.push_back((times[0][r] - times[1][r]) / count);
    PV_close_engine(engine);
    PV_close_engine(silent);
    return {median(times[0]), median(per_voice)};
}

// Seconds per buffer of `count` playbacks through the documented API, each
// its own stream whose callback is called once per buffer.
double documented_seconds_per_buffer(int count, PV_audio_stream &sound)
{
    player_is_initialized = 1; // PortAudio is stood in for: nothing to start
    std::vector<double> speeds(static_cast<size_t>(count));
    std::vector<uint8_t> loops(static_cast<size_t>(count), 1);
    std::vector<fake_portaudio::stream *> streams;
    for (int i = 0; i < count; ++i) {
        speeds[size_t(i)] = 0.9 + 0.2 * i / count;
        if (!PV_play_stream_dynamic(&sound, &speeds[size_t(i)], &loops[size_t(i)], 0.0, nullptr,
                                    nullptr))
            fail("a playback did not start");
        streams.push_back(fake_portaudio::last_opened());
    }
    // Each stream runs at the sound's rate: as many of its frames as the
    // engine's buffer lasts.
    unsigned long frames = (unsigned long)std::lround(frames_per_buffer * sound_rate / device_rate);
    std::vector<float> out(frames * 2);
    auto run = [&] {
        auto begin = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            for (fake_portaudio::stream *stream : streams)
                stream->callback(nullptr, out.data(), frames, nullptr, 0, stream->user_data);
        return seconds_since(begin) / buffers_per_run;
    };
    run();
    double seconds = median(interleave({run}, repetitions)[0]);
    for (double &speed : speeds) // end them: the next call returns paComplete
        speed = 1e30;
    for (fake_portaudio::stream *stream : streams)
        if (stream->callback(nullptr, out.data(), frames, nullptr, 0, stream->user_data) ==
            paComplete)
            stream->active = false; // as PortAudio marks a stream that has played out
    return seconds;
}

void bench_mixing()
{
    std::vector<float> samples = stereo_sound();
    PV_audio_stream sound{samples.data(), sound_rate, 2, sound_frames};
    std::printf("The engine's mixer, offline: 44.1 kHz stereo voices into 48 kHz stereo, linear\n"
                "interpolation, %lu-frame buffers (%.2f ms of sound: one core's budget), %d in a\n"
                "render; median of %d runs of %d buffers. Beside it, as many playbacks through\n"
                "pavi.h, one stream each. Target: 256 voices within 10 %% of the budget, the cost\n"
                "per voice flat.\n",
                frames_per_buffer, budget * 1e3, buffers_per_render, repetitions, buffers_per_run);
    std::printf("%6s | %10s %9s %12s | %10s %9s\n", "voices", "engine ms", "budget", "us per voice",
                "pavi.h ms", "budget");
    double per_voice_at_16 = 0, per_voice_at_256 = 0, engine_256 = 0;
    for (int count : {1, 16, 64, 128, 256}) {
        const mixing_time mixing = engine_seconds(count, sound);
        double engine = mixing.per_buffer, per_voice = mixing.per_voice;
        double documented = documented_seconds_per_buffer(count, sound);
        if (count == 16)
            per_voice_at_16 = per_voice;
        if (count == 256) {
            per_voice_at_256 = per_voice;
            engine_256 = engine;
        }
        std::printf("%6d | %10.3f %8.1f%% %12.3f | %10.3f %8.1f%%\n", count, engine * 1e3,
                    100 * engine / budget, per_voice * 1e6, documented * 1e3,
                    100 * documented / budget);
    }
    std::printf("256 voices: %.1f %% of the budget (target <= 10 %%): %s\n",
                100 * engine_256 / budget, engine_256 <= 0.1 * budget ? "met" : "MISSED");
    double growth = per_voice_at_256 / per_voice_at_16;
    std::printf("cost per voice at 256 over 16: %.2f (target <= 1.25): %s\n", growth,
                growth <= 1.25 ? "met" : "MISSED");
}

void bench_voice_start()
{
    std::vector<float> samples = stereo_sound();
    PV_audio_stream sound{samples.data(), sound_rate, 2, sound_frames};
    constexpr int starts = 2000;
    PV_engine *engine = open_offline_engine(starts);
    std::vector<double> seconds;
    for (int i = 0; i < starts; ++i) {
        PV_voice *voice = nullptr;
        auto begin = std::chrono::steady_clock::now();
        PV_result result = PV_play_sound(engine, &sound, nullptr, &voice);
        seconds.push_back(seconds_since(begin));
        if (result != PV_OK)
            fail("a voice did not start");
    }
    std::vector<float> out(frames_per_buffer * 2);
    if (PV_render_engine(engine, out.data(), frames_per_buffer) != PV_OK)
        fail("a render failed");
    bool first_frame_heard = out[0] != 0 || out[1] != 0;
    std::sort(seconds.begin(), seconds.end());
    std::printf("\nA voice start (PV_play_sound, %d starts): median %.2f us, 99th percentile %.2f "
                "us,\nmost %.2f us; its first frame in the next buffer rendered: %s\n",
                starts, median(seconds) * 1e6, seconds[size_t(starts * 99 / 100)] * 1e6,
                seconds.back() * 1e6, first_frame_heard ? "yes" : "NO");
    PV_close_engine(engine);
}

} // namespace

int main()
{
    // Held for the playbacks of pavi.h, which take PortAudio as started: the
    // engines' own initialisations come and go beside it.
    Pa_Initialize();
    bench_mixing();
    bench_voice_start();
    return 0;
}
