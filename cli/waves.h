// The wave shapes `pavi tone` generates, by name, and the tone's clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A sample at time t (seconds) of a wave of the given frequency, as
// PV_play_tone calls it.
using wave_function = float (*)(float t, float frequency);

std::vector<std::string> wave_names();
// The wave of that name, or null.
wave_function find_wave(const std::string &name);

// The library hands a generator its time as a float: from 2^23 frames on
// (190 s at 44,100 Hz) the frame can no longer be told from it, and from
// about 256 s at 44,100 Hz times repeat. So a tone is played as consecutive
// tones of at most segment_frames frames; the waves take the frame from t
// (exact below 2^23), add the frames of the segments before, and so join in
// phase. Past its own frames a segment is silent.
inline constexpr uint32_t segment_frames = uint32_t(1) << 22;
// Before a segment starts: its first frame in the whole tone, its frames and
// the rate (frames per second).
void set_segment(uint64_t first_frame, uint32_t frames, uint32_t rate);
// The waves' amplitude: `volume` times half of full scale.
void set_volume(float volume);
