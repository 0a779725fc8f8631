// The plain loops that Pavi's callbacks are measured against: what a plain
// program writes for the same rules and the same interface. They live in a
// shared object of their own, as the callbacks do: the compiler cannot
// specialise them on the benchmark's constants (channel count, speed,
// generator), and their calls into the program cost what the library's cost.
#pragma once

#include <cstdint>

// The stream callback's rules, plainly: each frame copied (the position
// starts inside the sound, so the index is not checked), the caller's speed
// read and added in double precision and rounded to float, the caller's loop
// switch read where the position leaves the sound, one wrap, and the end once
// it still lies outside. As the interface asks, the speed is read anew every
// frame and the position stored every frame where the caller may read it.
// False once the sound has ended.
bool plain_playback(float *out, unsigned long frame_count, const float *pcm_data,
                    uint32_t channel_count, uint32_t sample_count, double &speed, uint8_t &loop,
                    float &position);

// The library's own playbacks' rules, plainly: the same, with the position a
// double from the first frame, never rounded to float but where it is stored
// for the caller.
bool plain_playback_in_double(float *out, unsigned long frame_count, const float *pcm_data,
                              uint32_t channel_count, uint32_t sample_count, double &speed,
                              uint8_t &loop, double &position, float &current_sample);

// The tone callback's rules, plainly: per frame the same time computation, one
// generator call and the same limit, written to both channels, and the frame
// count stored where the caller may read it.
void plain_tone(float *out, unsigned long frame_count, float (*generate)(float, float),
                uint32_t sample_rate, float value, uint32_t &current_sample);

// The floor of a mixer: each voice's stereo frames, from `voices[v]` on, read and added into
// `out` as they are, without interpolation, gains or bounds.
void plain_mix(float *out, unsigned long frame_count, const float *const *voices, int voice_count);
