// The wave shapes `pavi tone` generates, by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `count` frames of one channel from frame `first` on of a wave of
// `frequency` Hz at `rate` frames per second, at half of full scale. The
// phase comes from the frame's number alone (exact in double precision), so
// blocks made one after the other join as one wave; noise carries its
// generator from block to block.
using wave_function = void (*)(uint64_t first, uint32_t count, double frequency, double rate,
                               float *samples);

std::vector<std::string> wave_names();
// The wave of that name, or null.
wave_function find_wave(const std::string &name);
