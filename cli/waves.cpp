// The wave shapes of `pavi tone`: each at half of full scale.

#include "waves.h"

#include <cmath>
#include <cstdint>
#include <numbers>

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
    wave_function generate;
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

wave_function find_wave(const std::string &name)
{
    for (const named_wave &wave : waves)
        if (name == wave.name)
            return wave.generate;
    return nullptr;
}
