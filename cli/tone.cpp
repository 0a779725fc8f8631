// pavi tone: a generated wave through PV_play_tone.

#include "commands.h"
#include "device.h"

#include <pavi.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <thread>

namespace {

constexpr float level = 0.5f; // amplitude of every wave, half of full scale

// The fraction of its period that a wave of `frequency` Hz is at, at time t.
double phase(float t, float frequency)
{
    double cycles = double(t) * double(frequency);
    return cycles - std::floor(cycles);
}

float sine(float t, float frequency)
{
    return level * float(std::sin(2.0 * std::numbers::pi * phase(t, frequency)));
}

float square(float t, float frequency) { return phase(t, frequency) < 0.5 ? level : -level; }

float saw(float t, float frequency) { return level * float(2.0 * phase(t, frequency) - 1.0); }

float triangle(float t, float frequency)
{
    return level * float(1.0 - 4.0 * std::fabs(phase(t, frequency) - 0.5));
}

// White noise from a xorshift generator; only the audio thread calls it.
float noise(float, float)
{
    static uint32_t state = 2463534242u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return level * float(double(state) / 2147483648.0 - 1.0);
}

struct named_wave {
    const char *name;
    float (*generate)(float, float);
};

constexpr named_wave waves[] = {
    {"sine", sine}, {"square", square}, {"saw", saw}, {"triangle", triangle}, {"noise", noise},
};

} // namespace

std::vector<std::string> wave_names()
{
    std::vector<std::string> names;
    for (const named_wave &wave : waves)
        names.push_back(wave.name);
    return names;
}

int run_tone(const tone_options &options)
{
    float (*generate)(float, float) = nullptr;
    for (const named_wave &wave : waves)
        if (options.wave == wave.name)
            generate = wave.generate;
    if (!start_audio())
        return 1;
    // A rate the device does not take is not converted: the tone is made at one it does.
    std::optional<output_format> format = device_format({2, options.rate});
    if (!format || format->channels != 2) {
        std::fprintf(stderr, "pavi: the audio output device takes no stereo sound\n");
        PV_kill_player();
        return 1;
    }
    pa_tone_callback_data *tone = PV_play_tone(generate, float(format->rate),
                                               float(options.seconds), float(options.frequency));
    if (!tone) {
        PV_kill_player();
        return 1;
    }
    std::printf("%s %g Hz, %g s at %g Hz", options.wave.c_str(), options.frequency, options.seconds,
                format->rate);
    if (format->rate != options.rate)
        std::printf(" (the device takes no %g Hz)", options.rate);
    std::printf("\n");
    while (std::atomic_ref<uint32_t>(tone->current_sample).load(std::memory_order_relaxed) <
           tone->sample_count)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::duration<double>(drain_seconds));
    PV_kill_player();
    std::free(tone);
    return 0;
}
