/*
 * Plain loops over float audio: two playbacks that step through a sound at a changing speed, a
 * tone made by a generator, and a mix that sums voices. The playbacks and the tone reach the
 * values they share with their caller through relaxed atomics, frame by frame. The mix adds to its
 * output, so the caller must clear that first.
 */
#include "plain_loops.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace {

// Relaxed order keeps each single access whole but orders no other memory around it.
template <typename T> T load_relaxed(T &value)
{
    return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}

template <typename T> void store_relaxed(T &value, T new_value)
{
    std::atomic_ref<T>(value).store(new_value, std::memory_order_relaxed);
}

} // namespace

bool plain_playback(float *out, unsigned long frame_count, const float *pcm_data,
                    uint32_t channel_count, uint32_t sample_count, double &speed, uint8_t &loop,
                    float &position)
{
    const float end = float(sample_count);
    float current = position;
    for (unsigned long frame = 0; frame < frame_count; ++frame) {
        // The cast drops the fraction: at position 2.7 frame 2 is copied.
        const float *source = pcm_data + size_t(uint32_t(current)) * channel_count;
        for (uint32_t c = 0; c < channel_count; ++c)
            *out++ = source[c];
        current = float(double(current) + load_relaxed(speed));
        if (current >= end || current < 0.0f) {
            // With 100 frames, 100.5 wraps to 0.5. A step from 99.5 to 349.5 wraps to 249.5, still
            // outside, and ends the sound even when looping.
            if (load_relaxed(loop))
                current += current < 0.0f ? end : -end;
            if (current >= end || current < 0.0f)
                return false;
        }
        // Not reached when the sound ends, so the caller keeps the last position inside it.
        store_relaxed(position, current);
    }
    return true;
}

bool plain_playback_in_double(float *out, unsigned long frame_count, const float *pcm_data,
                              uint32_t channel_count, uint32_t sample_count, double &speed,
                              uint8_t &loop, double &position, float &current_sample)
{
    const double end = double(sample_count);
    double current = position;
    for (unsigned long frame = 0; frame < frame_count; ++frame) {
        const float *source = pcm_data + size_t(uint32_t(current)) * channel_count;
        for (uint32_t c = 0; c < channel_count; ++c)
            *out++ = source[c];
        current += load_relaxed(speed);
        if (current >= end || current < 0.0) {
            if (load_relaxed(loop))
                current += current < 0.0 ? end : -end;
            if (current >= end || current < 0.0)
                return false;
        }
        store_relaxed(current_sample, float(current));
    }
    // Written once per full block; only the float copy follows each frame.
    position = current;
    return true;
}

void plain_tone(float *out, unsigned long frame_count, float (*generate)(float, float),
                uint32_t sample_rate, float value, uint32_t &current_sample)
{
    const double rate = double(sample_rate);
    uint32_t current = current_sample;
    for (unsigned long frame = 0; frame < frame_count; ++frame) {
        float result = generate(float(double(current) / rate), value);
        result = std::min(std::max(result, -1.0f), 1.0f);
        out[2 * frame] = result;
        out[2 * frame + 1] = result;
        // Stored after the frame is written, so it counts finished frames.
        store_relaxed(current_sample, ++current);
    }
}

void plain_mix(float *out, unsigned long frame_count, const float *const *voices, int voice_count)
{
    for (int v = 0; v < voice_count; ++v) {
        const float *frames = voices[v];
        for (unsigned long i = 0; i < 2 * frame_count; ++i)
            out[i] += frames[i];
    }
}
