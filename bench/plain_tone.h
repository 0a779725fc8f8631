// What a plain program does in place of the tone callback: per frame the same
// time computation, one generator call and the same limit, written to both
// channels. One body for two copies: one in the benchmark itself, one in a
// shared object of its own, which pays what any shared object pays for calls
// into the program (the generators live in the benchmark).
#pragma once

#include <algorithm>
#include <cstdint>

inline void plain_tone_body(float *out, unsigned long frame_count, float (*generate)(float, float),
                            uint32_t sample_rate, float value, uint32_t &current_sample)
{
    const double rate = double(sample_rate);
    uint32_t current = current_sample;
    for (unsigned long frame = 0; frame < frame_count; ++frame) {
        float result = generate(float(double(current) / rate), value);
        result = std::min(std::max(result, -1.0f), 1.0f);
        out[2 * frame] = result;
        out[2 * frame + 1] = result;
        ++current;
    }
    current_sample = current;
}

extern "C" void plain_tone_in_shared_object(float *out, unsigned long frame_count,
                                            float (*generate)(float, float), uint32_t sample_rate,
                                            float value, uint32_t &current_sample);
