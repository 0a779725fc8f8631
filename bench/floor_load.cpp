#include "floor_load.h"

#include "test_wav.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

floor_samples floor_load(const char *path, unsigned bits_per_sample)
{
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return {nullptr, 0};
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::rewind(file);
    if (size < long(wav_header_size)) {
        std::fclose(file);
        return {nullptr, 0};
    }
    auto *bytes = static_cast<uint8_t *>(std::malloc(size_t(size)));
    bool read = bytes && std::fread(bytes, 1, size_t(size), file) == size_t(size);
    std::fclose(file);

    size_t count = (size_t(size) - wav_header_size) / (bits_per_sample / 8);
    auto *values = read ? static_cast<float *>(std::malloc(count * sizeof(float))) : nullptr;
    if (values) {
        const uint8_t *data = bytes + wav_header_size;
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
    std::free(bytes);
    return {values, values ? count : 0};
}
