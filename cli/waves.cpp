// The wave shapes of `pavi tone`, each at half of full scale.

#include "waves.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

constexpr float level = 0.5f;

// The fraction of its period that a wave is at.
double phase(double cycles) { return cycles - std::floor(cycles); }

// Each shape from -1 to 1, at `cycles` periods done.
float sine(double cycles) { return float(std::sin(2.0 * std::numbers::pi * phase(cycles))); }

float square(double cycles) { return phase(cycles) < 0.5 ? 1.0f : -1.0f; }

float saw(double cycles) { return float(2.0 * phase(cycles) - 1.0); }

float triangle(double cycles) { return float(1.0 - 4.0 * std::fabs(phase(cycles) - 0.5)); }

template <float (*shape)(double)>
void periodic(uint64_t first, uint32_t count, double frequency, double rate, float *samples)
{
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = level * shape(double(first + i) * frequency / rate);
}

// White noise from a xorshift generator; the main thread alone makes it.
void noise(uint64_t, uint32_t count, double, double, float *samples)
{
    static uint32_t state = 2463534242u;
    for (uint32_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        samples[i] = level * float(double(state) / 2147483648.0 - 1.0);
    }
}

struct named_wave {
    const char *name;
    wave_function generate;
};

constexpr named_wave waves[] = {
    {"sine", periodic<sine>}, {"square", periodic<square>},
    {"saw", periodic<saw>},   {"triangle", periodic<triangle>},
    {"noise", noise},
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
