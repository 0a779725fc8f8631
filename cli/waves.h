// The wave shapes `pavi tone` generates, by name.
#pragma once

#include <string>
#include <vector>

// A sample at time t (seconds) of a wave of the given frequency, as
// PV_play_tone calls it.
using wave_function = float (*)(float t, float frequency);

std::vector<std::string> wave_names();
// The wave of that name, or null.
wave_function find_wave(const std::string &name);
