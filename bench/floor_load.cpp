#include "floor_load.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t header_size = 44;

// The library's allocation at its plainest: page-aligned file buffers, and
// every page of a new buffer put in place in one call before it is written
// (the library skips the pages already in memory).
constexpr size_t page_size = 4096;

void populate(void *block, size_t bytes)
{
    auto first = (reinterpret_cast<uintptr_t>(block) + page_size - 1) & ~uintptr_t(page_size - 1);
    auto last = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(page_size - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
}

uint8_t *design_file_buffer(size_t bytes)
{
    static uint8_t *kept = nullptr;
    static size_t kept_size = 0;
    if (kept && bytes <= kept_size && bytes >= kept_size / 2)
        return kept;
    void *block = nullptr;
    if (posix_memalign(&block, page_size, bytes) != 0)
        return nullptr;
    populate(block, bytes);
    std::free(kept);
    kept = static_cast<uint8_t *>(block);
    kept_size = bytes;
    return kept;
}

// The conversions as the library writes them; the compiler vectorises both,
// for plain x86-64 (the library also has AVX2 clones of them).
void convert(const uint8_t *data, float *values, size_t count, unsigned bits_per_sample)
{
    if (bits_per_sample == 8) {
        for (size_t i = 0; i < count; ++i)
            values[i] = float(int(data[i]) - 128) * (1.0f / 128.0f);
    } else {
        for (size_t i = 0; i < count; ++i) {
            int16_t sample;
            std::memcpy(&sample, data + 2 * i, sizeof sample);
            values[i] = float(sample) * (1.0f / 32768.0f);
        }
    }
}

long file_size(std::FILE *file)
{
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::rewind(file);
    return size;
}

// One read of the whole file into a buffer, then one conversion into a fresh
// float buffer: both allocated as the library allocates them, or plain
// malloc'd blocks with the file's freed after the load.
template <bool as_the_library> floor_samples floor_load(const char *path, unsigned bits_per_sample)
{
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return {nullptr, 0};
    long size = file_size(file);
    uint8_t *bytes = nullptr;
    if (size >= long(header_size))
        bytes = as_the_library ? design_file_buffer(size_t(size))
                               : static_cast<uint8_t *>(std::malloc(size_t(size)));
    bool read = bytes && std::fread(bytes, 1, size_t(size), file) == size_t(size);
    std::fclose(file);
    size_t count = read ? (size_t(size) - header_size) / (bits_per_sample / 8) : 0;
    auto *values = read ? static_cast<float *>(std::malloc(count * sizeof(float))) : nullptr;
    if (values) {
        if (as_the_library)
            populate(values, count * sizeof(float));
        convert(bytes + header_size, values, count, bits_per_sample);
    }
    if (!as_the_library)
        std::free(bytes);
    return {values, values ? count : 0};
}

} // namespace

floor_samples design_floor_load(const char *path, unsigned bits_per_sample)
{
    return floor_load<true>(path, bits_per_sample);
}

floor_samples malloc_floor_load(const char *path, unsigned bits_per_sample)
{
    return floor_load<false>(path, bits_per_sample);
}
