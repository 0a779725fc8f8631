// quality_bench: how well and at what cost the engine's voices interpolate, played by an engine
// over the fuzz targets' stand-in for PortAudio (fuzz/fake_portaudio.h), whose callback the
// benchmark calls. The figures of output are measured by fitting the expected sine to it
// (testing/sine_fit.h): signal to noise and distortion, the level of what should have been
// removed, the pitch, and the largest step between frames against the sound's own. The costs are
// ratios of times taken in turns in one run.

#include "fake_engine.h"
#include "measure.h"
#include "pavi_engine.h"
#include "sine_fit.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double amplitude = 0.5;
constexpr long sound_rate = 44100;
const char *const quality_names[] = {"drop", "linear", "cubic", "sinc"};

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// `frames` frames of `channels` channels at 44.1 kHz, a cosine of `hz` (each channel a radian
// further on) from frame `first` on, silence before; the phase is computed from the exact frame
// number.
struct sound {
    std::vector<float> samples;
    PV_audio_stream stream;
    sound(int64_t frames, int channels, long hz, int64_t first = 0)
        : samples(size_t(frames) * size_t(channels))
    {
        for (int64_t i = first; i < frames; i++) {
            double angle = 2 * std::numbers::pi * double(i * hz % sound_rate) / sound_rate;
            for (int c = 0; c < channels; c++)
                samples[size_t(i * channels + c)] = float(amplitude * std::cos(angle + c));
        }
        stream = PV_audio_stream{samples.data(), double(sound_rate), uint8_t(channels),
                                 uint32_t(frames)};
    }
};

// An engine over the stand-in; the benchmark calls its callback.
struct engine : fake_engine {
    engine(double rate, int channel_count) : fake_engine(rate, channel_count)
    {
        if (opened != PV_OK)
            fail(std::string("no engine: ") + PV_last_error_detail());
    }
    ~engine()
    {
        // Ended as a device that went away, so that closing waits for no frames to play out.
        fake_portaudio::fail(stream);
    }

    std::vector<float> play(size_t count, size_t size = 256,
                            const std::function<void(size_t)> &before = {})
    {
        return fake_engine::play(count, size, before);
    }
    PV_voice *voice(const sound &s, PV_voice_options options)
    {
        PV_voice *played = nullptr;
        while (PV_play_sound(fake_engine::engine, &s.stream, &options, &played) ==
               PV_ERROR_NO_VOICE) {
            // Released voices come back once the engine's thread has seen them end.
            play(512);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!played)
            fail(std::string("no voice: ") + PV_last_error_detail());
        return played;
    }
    // Releases `voices` and plays on until they have faded out.
    void release(const std::vector<PV_voice *> &voices)
    {
        for (PV_voice *v : voices)
            PV_release_voice(v);
        play(2048, 512);
    }
};

PV_voice_options options_for(int quality, double speed, double start)
{
    PV_voice_options options;
    PV_default_voice_options(&options);
    options.quality = PV_quality(quality);
    options.speed = speed;
    options.start_frame = start;
    return options;
}

// 4096 frames of a voice of two seconds of a stereo sine, started 0.37 frames inside the end it
// plays from (so that a speed of 2 or 0.5 into 44.1 kHz does not meet only whole and half
// frames), after the first 512 (past the fade in).
std::vector<float> played(int quality, long hz, double speed, double device_rate, int channels)
{
    sound s(2 * sound_rate, channels, hz);
    engine e(device_rate, channels);
    PV_voice *v = e.voice(s, options_for(quality, speed, speed < 0 ? 2 * sound_rate - 1.37 : 0.37));
    std::vector<float> out = e.play(512 + 4096);
    e.release({v});
    out.erase(out.begin(), out.begin() + 512 * channels);
    return out;
}

void sinad_table()
{
    const double speeds[] = {0.5, 0.9, 1.1, 1.5, 2, -1.1};
    std::printf(
        "Signal to noise and distortion (dB), stereo sines at 44.1 kHz, the worse channel;\n"
        "targets: sinc 110 at 1 kHz and 90 at 10 kHz, cubic 70 at 1 kHz\n");
    std::printf("%-6s %6s %6s |", "", "Hz", "device");
    for (double speed : speeds)
        std::printf(" %7.1f", speed);
    std::printf(" |\n");
    for (int quality : {3, 2}) {
        for (long hz : {1000L, 10000L}) {
            for (double device_rate : {44100.0, 48000.0}) {
                double target = quality == 3 ? (hz == 1000 ? 110 : 90) : hz == 1000 ? 70 : 0;
                bool met = true;
                std::printf("%-6s %6ld %6.0f |", quality_names[quality], hz, device_rate);
                for (double speed : speeds) {
                    std::vector<float> out = played(quality, hz, speed, device_rate, 2);
                    double worst = 1e9;
                    for (int c = 0; c < 2; c++)
                        worst = std::min(worst, test::fit_sine(&out[size_t(c)], 4096, 2,
                                                               hz * std::abs(speed) / device_rate)
                                                    .sinad_db);
                    met = met && worst >= target;
                    std::printf(" %7.1f", worst);
                }
                std::printf(" | %s\n", target > 0 ? verdict(met) : "(for scale)");
            }
        }
    }
}

void image_rejection()
{
    std::printf(
        "\nA 15 kHz tone at speed 2, above the device's Nyquist frequency: its level after\n"
        "the sinc (target <= -90 dB), the cubic's for scale\n");
    for (double device_rate : {44100.0, 48000.0}) {
        std::vector<float> sinc = played(3, 15000, 2, device_rate, 1);
        std::vector<float> cubic = played(2, 15000, 2, device_rate, 1);
        double level = test::level_db(sinc.data(), 4096, 1, amplitude);
        std::printf("into %5.0f: sinc %7.1f dB, cubic %7.1f dB  %s\n", device_rate, level,
                    test::level_db(cubic.data(), 4096, 1, amplitude), verdict(level <= -90));
    }
}

void pitch()
{
    std::printf("\nPitch of a sinc voice of a 1 kHz sine started at a frame, into 48 kHz: the\n"
                "measured over the asked, less 1 (target within 1e-5)\n");
    for (int64_t start : {int64_t(1000), int64_t(60 * sound_rate), int64_t(600 * sound_rate)}) {
        for (double speed : {1.1, -0.9}) {
            sound s(start + 6000, 1, 1000, start - 100);
            engine e(48000, 1);
            double first = speed > 0 ? start + 0.37 : start + 5000.37;
            PV_voice *v = e.voice(s, options_for(3, speed, first));
            std::vector<float> out = e.play(512 + 4096);
            e.release({v});
            double asked = 1000 * std::abs(speed) / 48000;
            test::sine_fit fit = test::find_sine(&out[512], 4096, 1, asked);
            double error = fit.frequency / asked - 1;
            std::printf("frame %9lld, speed %4.1f: %+.2e, %.1f dB  %s\n", (long long)start, speed,
                        error, fit.sinad_db, verdict(std::abs(error) <= 1e-5));
        }
    }
}

// The largest step between output frames over the sine's own largest at the speed of each
// frame, 2 A sin(pi f |step| / rate).
double worst_step(const std::vector<float> &out, const std::function<double(size_t)> &step_at)
{
    double worst = 0;
    for (size_t i = 0; i + 1 < out.size(); i++) {
        double own =
            2 * amplitude * std::sin(std::numbers::pi * 1000 * std::abs(step_at(i)) / sound_rate);
        worst = std::max(worst, std::abs(out[i + 1] - out[i]) / (own + 1e-7));
    }
    return worst;
}

void steps()
{
    std::printf("\nThe largest step between frames over the sine's own at that speed (target <= "
                "1.01),\ninto 48 kHz: speed 1 to -1 and back over half a second, set every 32 "
                "frames;\na loop of 25.011 periods of 1 kHz over a whole sound at speed 1.1\n");
    for (int quality : {1, 2, 3}) {
        sound s(2 * sound_rate, 1, 1000);
        auto speed_at = [](size_t frame) {
            double t = double(frame / 32 * 32) / 12000;
            return t <= 1 ? 1 - 2 * t : -3 + 2 * t;
        };
        double sweep, seam;
        {
            engine e(48000, 1);
            PV_voice *v = e.voice(s, options_for(quality, 1, sound_rate / 2));
            std::vector<float> out =
                e.play(24000, 32, [&](size_t frame) { PV_set_voice_speed(v, speed_at(frame)); });
            e.release({v});
            out.erase(out.begin(), out.begin() + 512); // past the fade in
            sweep = worst_step(out, [&](size_t i) { return speed_at(i + 512) * 44100 / 48000; });
        }
        {
            sound loop(1103, 1, 1000);
            engine e(48000, 1);
            PV_voice_options options = options_for(quality, 1.1, 0);
            options.loop = 1;
            PV_voice *v = e.voice(loop, options);
            std::vector<float> out = e.play(512 + 8000);
            e.release({v});
            out.erase(out.begin(), out.begin() + 512);
            seam = worst_step(out, [](size_t) { return 1.1 * 44100 / 48000; });
        }
        std::printf("%-6s sweep %.4f %-6s  loop %.4f %s\n", quality_names[quality], sweep,
                    verdict(sweep <= 1.01), seam, verdict(seam <= 1.01));
    }
}

// 64 voices of each quality, 44.1 kHz stereo into 48 kHz stereo, in buffers of 512 frames.
void costs()
{
    constexpr int voices = 64, buffers = 64;
    constexpr size_t frames = 512;
    const int repetitions = 15;
    sound s(10 * sound_rate, 2, 1000);
    engine e(48000, 2);
    std::vector<float> out(frames * 2);
    for (double speed : {1.0, 1.5, 2.0}) {
        std::vector<std::function<double()>> contenders;
        for (int quality = 0; quality < 4; quality++)
            contenders.push_back([&, quality] {
                std::vector<PV_voice *> playing;
                for (int i = 0; i < voices; i++) // each at its own fraction
                    playing.push_back(e.voice(s, options_for(quality, speed, 0.01 * i)));
                e.render(out.data(), frames); // past the fades in
                auto begin = std::chrono::steady_clock::now();
                for (int b = 0; b < buffers; b++)
                    e.render(out.data(), frames);
                double seconds = seconds_since(begin);
                e.release(playing);
                return seconds;
            });
        std::vector<std::vector<double>> times = interleave(contenders, repetitions);
        std::printf("speed %.1f (ratio %.3f): per voice-frame, over drop", speed,
                    speed * 44100 / 48000);
        for (int quality = 0; quality < 4; quality++)
            std::printf(" | %s %.1f ns", quality_names[quality],
                        median(times[size_t(quality)]) / (voices * buffers * frames) * 1e9);
        std::printf("\n   ");
        for (int quality = 1; quality < 4; quality++)
            std::printf(" %s/drop %s", quality_names[quality],
                        show(paired(times[size_t(quality)], times[0])).c_str());
        std::printf("\n");
        if (speed == 1.0) {
            double budget = buffers * frames / 48000.0;
            std::vector<double> shares;
            for (double t : times[3])
                shares.push_back(t / budget);
            std::printf("    64 sinc voices: %.1f%% of one core's real-time budget "
                        "(target <= 10%%): %s\n",
                        100 * median(shares), verdict(median(shares) <= 0.10));
        }
    }
}

} // namespace

// With the argument "costs", only the costs.
int main(int argc, char **argv)
{
    bool only_costs = argc > 1 && std::string(argv[1]) == "costs";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("Interpolation quality and cost of the engine's voices, on %d of %ld cores.\n\n",
                CPU_COUNT(&cpus), sysconf(_SC_NPROCESSORS_ONLN));
    if (!only_costs) {
        sinad_table();
        image_rejection();
        pitch();
        steps();
    }
    std::printf(
        "\nCost: 64 voices of 44.1 kHz stereo into 48 kHz stereo, %d repetitions in turns\n", 15);
    costs();
    return 0;
}
