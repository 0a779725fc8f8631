/*
 * Writes a PCM WAV file of pseudo-random samples: the header is built in memory field by field,
 * then the data follows in chunks of up to 1 MiB, so memory use does not grow with the file.
 */
#include "test_wav.h"

#include <cstdio>
#include <vector>

namespace {

// Shifting out the low byte first gives the same file on any host: 44100 (0xAC44) at width 2
// becomes 44 AC.
void put_le(std::vector<uint8_t> &bytes, uint32_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

void put_id(std::vector<uint8_t> &bytes, const char id[4])
{
    // Exactly four bytes, so a literal's terminating zero stays out of the header.
    bytes.insert(bytes.end(), id, id + 4);
}

} // namespace

bool write_test_wav(const char *path, unsigned bits_per_sample, unsigned channel_count,
                    uint32_t frame_count)
{
    constexpr uint32_t sample_rate = 44100;
    const uint32_t block_size = channel_count * bits_per_sample / 8;
    const uint32_t data_size = frame_count * block_size;

    std::vector<uint8_t> header;
    put_id(header, "RIFF");
    // 36 is "WAVE" (4), the whole format chunk (24) and the data chunk's header (8).
    put_le(header, 36 + data_size, 4);
    put_id(header, "WAVE");
    put_id(header, "fmt ");
    put_le(header, 16, 4);
    put_le(header, 1, 2); // PCM
    put_le(header, channel_count, 2);
    put_le(header, sample_rate, 4);
    put_le(header, sample_rate * block_size, 4);
    put_le(header, block_size, 2);
    put_le(header, bits_per_sample, 2);
    put_id(header, "data");
    put_le(header, data_size, 4);

    std::FILE *file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();

    std::vector<uint8_t> chunk(size_t(1) << 20);
    // The fixed seed makes equal arguments give equal files.
    uint32_t state = 12345;
    for (uint32_t left = data_size; written && left > 0;) {
        size_t count = left < chunk.size() ? left : chunk.size();
        for (size_t i = 0; i < count; ++i) {
            state = state * 1664525u + 1013904223u;
            chunk[i] = uint8_t(state >> 24);
        }
        written = std::fwrite(chunk.data(), 1, count, file) == count;
        left -= uint32_t(count);
    }
    // Closing comes first, so the file is closed even after a failed write, and an error in the
    // final flush counts too.
    return std::fclose(file) == 0 && written;
}
