// The WAV decoder through the real loader: each input is written to a file,
// loaded quietly, and the stream compared with what the bytes must decode to.
#include "check.h"
#include "pavi.h"
#include "pavi_decoder.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string input_path;

uint32_t little_endian(const uint8_t *bytes, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

struct expected_stream {
    uint8_t channel_count;
    double sample_rate;
    uint32_t sample_count;
    std::vector<float> samples;
};

// The stream the decoder must give for `bytes`, or nothing when it must refuse:
// fixed header offsets, a 16-byte PCM format chunk, the first "data" marker
// from byte 36 on, 8- or 16-bit samples (any width of 8 or more when the data
// chunk is empty), and a data chunk that fits in the file.
std::optional<expected_stream> expected_decode(const uint8_t *bytes, size_t size)
{
    if (size < 36 || std::memcmp(bytes, "RIFF", 4) != 0)
        return std::nullopt;
    if (little_endian(bytes + 16, 4) != 16 || little_endian(bytes + 20, 2) != 1)
        return std::nullopt;
    size_t marker = 36;
    while (marker + 4 <= size && std::memcmp(bytes + marker, "data", 4) != 0)
        ++marker;
    if (marker + 8 > size)
        return std::nullopt;
    auto channel_count = uint8_t(little_endian(bytes + 22, 2));
    uint32_t bits = little_endian(bytes + 34, 2);
    uint32_t data_size = little_endian(bytes + marker + 4, 4);
    size_t payload = marker + 8;
    if (bits < 8 || channel_count == 0)
        return std::nullopt;
    if (data_size != 0 && bits != 8 && bits != 16)
        return std::nullopt;
    if (data_size > size - payload)
        return std::nullopt;

    expected_stream stream{channel_count,
                           double(little_endian(bytes + 24, 4)),
                           data_size / (bits / 8) / channel_count,
                           {}};
    size_t value_count = size_t(stream.sample_count) * channel_count;
    for (size_t i = 0; i < value_count; ++i) {
        if (bits == 8)
            stream.samples.push_back(float((double(bytes[payload + i]) - 128.0) / 128.0));
        else
            stream.samples.push_back(
                float(double(int16_t(little_endian(bytes + payload + 2 * i, 2))) / 32768.0));
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refusals are printed on standard output even by a quiet load.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    const char *base = std::getenv("TMPDIR");
    input_path = std::string(base && *base ? base : "/tmp") + "/pavi-decoder-fuzzer-" +
                 std::to_string(getpid()) + ".wav";
    std::atexit([] { unlink(input_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::FILE *file = std::fopen(input_path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    PV_audio_stream *stream = PV_load_audio_file(input_path.c_str(), 0);
    // The loader keeps the whole file as the module's input buffer.
    FUZZ_CHECK(file_buffer != nullptr);
    FUZZ_CHECK(size == 0 || std::memcmp(file_buffer, data, size) == 0);

    std::optional<expected_stream> expected = expected_decode(data, size);
    FUZZ_CHECK(expected.has_value() == (stream != nullptr));
    if (!stream)
        return 0;
    FUZZ_CHECK(stream->channel_count == expected->channel_count);
    FUZZ_CHECK(stream->sample_rate == expected->sample_rate);
    FUZZ_CHECK(stream->sample_count == expected->sample_count);
    size_t value_count = size_t(stream->sample_count) * stream->channel_count;
    FUZZ_CHECK(value_count == 0 || stream->pcm_data != nullptr);
    for (size_t i = 0; i < value_count; ++i) {
        float sample = stream->pcm_data[i];
        FUZZ_CHECK(sample >= -1.0f && sample < 1.0f);
        FUZZ_CHECK(sample == expected->samples[i]);
    }
    std::free(stream->pcm_data);
    std::free(stream);
    return 0;
}
