// The plain loops that Pavi's callbacks are measured against. They live in a
// translation unit of their own, so that the compiler cannot specialise them on
// the benchmark's constants (channel count, speed, generator).
#pragma once

#include <cstddef>
#include <cstdint>

// What a plain program does in place of the stream callback: the same position
// arithmetic and wrap in single precision, with the speed read once, no range
// check on the frame index, and the position stored once per buffer.
void plain_playback(float *out, unsigned long frame_count, const float *pcm_data,
                    uint32_t channel_count, uint32_t sample_count, double speed, float &position);

// plain_tone_body (plain_tone.h), compiled into the benchmark.
void plain_tone(float *out, unsigned long frame_count, float (*generate)(float, float),
                uint32_t sample_rate, float value, uint32_t &current_sample);

void copy_bytes(void *to, const void *from, size_t bytes);
