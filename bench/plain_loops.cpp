#include "plain_loops.h"

#include "plain_tone.h"

#include <cstring>

void plain_playback(float *out, unsigned long frame_count, const float *pcm_data,
                    uint32_t channel_count, uint32_t sample_count, double speed, float &position)
{
    const float end = float(sample_count);
    float current = position;
    for (unsigned long frame = 0; frame < frame_count; ++frame) {
        const float *source = pcm_data + size_t(uint32_t(current)) * channel_count;
        for (uint32_t c = 0; c < channel_count; ++c)
            *out++ = source[c];
        current = float(double(current) + speed);
        if (current >= end)
            current -= end;
        else if (current < 0.0f)
            current += end;
    }
    position = current;
}

void plain_tone(float *out, unsigned long frame_count, float (*generate)(float, float),
                uint32_t sample_rate, float value, uint32_t &current_sample)
{
    plain_tone_body(out, frame_count, generate, sample_rate, value, current_sample);
}

void copy_bytes(void *to, const void *from, size_t bytes) { std::memcpy(to, from, bytes); }
