// The benchmarks' input files: PCM RIFF WAVE at 44,100 Hz with the plain 44-byte
// header, the samples taken from a fixed pseudo-random sequence so that every
// run reads the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t wav_header_size = 44;

// Writes frame_count frames of 8-bit unsigned or 16-bit signed samples;
// false when the file cannot be written.
bool write_test_wav(const char *path, unsigned bits_per_sample, unsigned channel_count,
                    uint32_t frame_count);
