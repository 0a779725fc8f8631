// The floors of loading one of the benchmark's own files (a 44-byte header,
// then 8-bit or 16-bit PCM): the least work that reading the whole file and
// converting its samples takes, done two ways.
#pragma once

#include <cstddef>

struct floor_samples {
    float *values; // malloc'd, null on failure
    size_t count;
};

// The library's design at its plainest: one fread of the whole file into a
// buffer allocated as the library allocates its file buffer (page-aligned,
// its pages put in place before the read, kept for a next file that fits and
// is at least half its size), and the conversion into a fresh float buffer,
// also allocated as the library does.
floor_samples design_floor_load(const char *path, unsigned bits_per_sample);

// What a plain program does: the file read into a malloc'd buffer, freed
// after the conversion into a malloc'd float buffer.
floor_samples malloc_floor_load(const char *path, unsigned bits_per_sample);
