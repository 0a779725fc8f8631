// The floor of loading: what a plain program does to get the samples of one of
// the benchmarks' own files (test_wav.h) with the least work.
#pragma once

#include <cstddef>

struct floor_samples {
    float *values; // malloc'd, null on failure
    size_t count;
};

// One fread of the whole file into a malloc'd buffer, then one plain loop that
// converts the samples after the 44-byte header into a malloc'd float buffer;
// the file buffer is freed before returning.
floor_samples floor_load(const char *path, unsigned bits_per_sample);
