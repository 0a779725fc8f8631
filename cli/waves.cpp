// The wave shapes of `pavi tone`, each at half of full scale, on its clock.

#include "waves.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

namespace {

// Amplitude of every wave: half of full scale, times the volume.
std::atomic<float> level{0.5f};

// Written by the main thread between segments, read by the audio threads of
// the segment ending and of the next one.
std::atomic<uint64_t> segment_first_frame{0};
std::atomic<uint32_t> segment_length{0};
std::atomic<uint32_t> tone_rate{1};

// The cycles of a wave of `frequency` Hz done at the frame that t names
// within the segment, or nothing past the segment's frames.
std::optional<double> cycles(float t, float frequency)
{
    const uint32_t rate = tone_rate.load(std::memory_order_relaxed);
    const double frame = std::round(double(t) * rate);
    if (frame >= segment_length.load(std::memory_order_relaxed))
        return std::nullopt;
    const double whole = double(segment_first_frame.load(std::memory_order_relaxed)) + frame;
    return whole * double(frequency) / rate;
}

// The fraction of its period that a wave is at.
double phase(double cycles) { return cycles - std::floor(cycles); }

// Each shape from -1 to 1.
float sine(double cycles) { return float(std::sin(2.0 * std::numbers::pi * phase(cycles))); }

float square(double cycles) { return phase(cycles) < 0.5 ? 1.0f : -1.0f; }

float saw(double cycles) { return float(2.0 * phase(cycles) - 1.0); }

float triangle(double cycles) { return float(1.0 - 4.0 * std::fabs(phase(cycles) - 0.5)); }

// White noise from a xorshift generator. One audio thread at a time calls it,
// but one after the other as segments follow each other.
float noise(double)
{
    static std::atomic<uint32_t> shared_state{2463534242u};
    uint32_t state = shared_state.load(std::memory_order_relaxed);
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    shared_state.store(state, std::memory_order_relaxed);
    return float(double(state) / 2147483648.0 - 1.0);
}

template <float (*shape)(double)> float generate(float t, float frequency)
{
    const std::optional<double> done = cycles(t, frequency);
    return done ? level.load(std::memory_order_relaxed) * shape(*done) : 0.0f;
}

struct named_wave {
    const char *name;
    wave_function generate;
};

constexpr named_wave waves[] = {
    {"sine", generate<sine>},         {"square", generate<square>}, {"saw", generate<saw>},
    {"triangle", generate<triangle>}, {"noise", generate<noise>},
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

void set_segment(uint64_t first_frame, uint32_t frames, uint32_t rate)
{
    segment_first_frame.store(first_frame, std::memory_order_relaxed);
    segment_length.store(frames, std::memory_order_relaxed);
    tone_rate.store(rate, std::memory_order_relaxed);
}

void set_volume(float volume) { level.store(0.5f * volume, std::memory_order_relaxed); }
