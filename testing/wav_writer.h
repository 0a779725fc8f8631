// RIFF WAVE files built byte by byte, for the tests, the fuzz corpus and the
// benchmarks: whole in memory, or streamed to a file for sounds of any length.
// Every field can be set to a value a well-made file would not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<uint8_t>;

void put_16(bytes &out, uint16_t value);
void put_32(bytes &out, uint32_t value);
bytes tag(const char (&four)[5]);
// A chunk: its id, the payload's size, the payload (no pad byte is added).
bytes chunk(const char (&id)[5], const bytes &payload);

// A RIFF WAVE file: a format chunk whose size field is fmt_size, the chunks
// in `before_data`, then a data chunk holding `data`. The format chunk holds
// the 16 standard bytes, and zeros up to fmt_size when that is at most 64 (a
// larger size field gets none, so that sizes near 2^32 can be written). The
// size fields of the data chunk and of the RIFF form are those of what
// follows them unless `data_size` or `riff_size` is set.
struct wav {
    uint16_t format_code = 1;
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    uint32_t fmt_size = 16;
    bytes before_data;
    bytes data;
    int64_t data_size = -1;
    int64_t riff_size = -1;
    const char *form = "RIFF"; // the first four bytes

    bytes build() const;
    // The file up to the end of the data chunk's size field, for
    // `data_length` bytes of data to follow in place of `data`.
    bytes header(uint64_t data_length) const;
};

// Writes `format`'s header for `data_length` bytes of data, then the data,
// asking `fill` for one block of at most 1 MiB at a time; false when the
// file cannot be written.
bool write_wav(const std::string &path, const wav &format, uint64_t data_length,
               const std::function<void(uint8_t *block, size_t length)> &fill);

} // namespace test
