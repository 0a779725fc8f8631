// make_corpus DIRECTORY: writes the decoder fuzzer's seed corpus, one file per
// case. The seeds cover every refusal of the decoder, files it accepts with
// other chunks beside the data, odd channel counts, truncations of a small
// file at every header offset, and sizes near 2^32.
#include "wav_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using test::bytes;
using test::chunk;
using test::wav;

namespace {

// Steps of 4099 from 32768, wrapped to 16 bits, so that neighbouring samples differ and both signs
// occur: read as signed, the first is -32768, the second -28669, and the ninth (65560 - 65536) is
// 24.
bytes ramp_16(int count)
{
    bytes out;
    for (int i = 0; i < count; ++i)
        test::put_16(out, uint16_t(i * 4099 + 32768));
    return out;
}

// Takes the description by value and replaces only its data. Header fields the caller set, such as
// data_size, stay as given, which is how a seed's header can contradict its payload.
bytes with_data(wav file, bytes data)
{
    file.data = std::move(data);
    return file.build();
}

// The length is explicit because the chunk texts contain zero bytes, where a C string would end.
// It may count the literal's own terminator: the 26 of the list_chunk seed is 12 bytes of tags and
// size, 13 of text and that final zero.
bytes text(const char *characters, size_t length) { return bytes(characters, characters + length); }

bytes operator+(bytes first, const bytes &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// `length` must not exceed the content's size, since the end iterator is not checked.
bytes prefix(const bytes &content, size_t length)
{
    return bytes(content.begin(), content.begin() + long(length));
}

// Builds the fixed table first, then appends the generated families. Names must be unique, because
// each becomes a file name and a later seed would overwrite an earlier one.
std::vector<std::pair<std::string, bytes>> seeds()
{
    // Two stereo frames behind a plain header. Its first 36 bytes are the RIFF header (12) and the
    // format chunk (8 + 16), so prefix(small, 36) ends where the next chunk would start.
    const bytes small = with_data({.channels = 2}, ramp_16(4));
    std::vector<std::pair<std::string, bytes>> out = {
        {"canonical_16_bit_stereo", with_data({.channels = 2}, ramp_16(64))},
        {"mono_8_bit", with_data({.rate = 8000, .bits = 8}, {0x00, 0x80, 0xFF})},
        {"extremes_16_bit", with_data({.channels = 2}, {0x00, 0x80, 0xFF, 0x7F})},
        {"trailing_partial_frame", with_data({.channels = 2}, ramp_16(5))},
        {"odd_data_byte_16_bit", with_data({}, ramp_16(3) + bytes{0x01})},

        // Refusals.
        {"empty", {}},
        {"riff_only", test::tag("RIFF")},
        {"twenty_bytes", prefix(small, 20)},
        {"big_endian_rifx", with_data({.form = "RIFX"}, ramp_16(4))},
        {"not_riff", test::tag("OggS") + bytes(small.begin() + 4, small.end())},
        {"fmt_18_bytes", with_data({.fmt_size = 18}, ramp_16(4))},
        {"fmt_40_bytes_extensible", with_data({.format_code = 0xFFFE, .fmt_size = 40}, ramp_16(4))},
        {"fmt_15_bytes", with_data({.fmt_size = 15}, ramp_16(4))},
        {"float_format", with_data({.format_code = 3, .bits = 32}, bytes(16, 0))},
        {"compressed_adpcm", with_data({.format_code = 2, .bits = 4}, bytes(8, 0x12))},
        {"bits_0", with_data({.bits = 0}, bytes(8, 0x01))},
        {"bits_4", with_data({.bits = 4}, bytes(8, 0x01))},
        {"bits_12", with_data({.bits = 12}, bytes(8, 0x01))},
        {"bits_24", with_data({.bits = 24}, bytes(12, 0x01))},
        {"bits_24_empty", with_data({.bits = 24}, {})},
        {"bits_32", with_data({.bits = 32}, bytes(16, 0x01))},
        {"bits_32_empty", with_data({.bits = 32}, {})},
        {"bits_65535_empty", with_data({.bits = 65535}, {})},
        {"channels_0", with_data({.channels = 0}, ramp_16(4))},
        {"channels_256", with_data({.channels = 256}, ramp_16(4))},
        {"no_data_chunk", prefix(small, 36) + chunk("LIST", text("INFOnothing here", 16))},
        {"data_larger_than_file", with_data({.data_size = 9}, ramp_16(4))},
        {"data_marker_at_end", prefix(small, 36) + test::tag("data")},

        // Other chunks before the data chunk.
        {"list_chunk", with_data({.channels = 2,
                                  .before_data = chunk("LIST", text("INFOISFT\x0e\0\0\0"
                                                                    "Lavf58.76.100",
                                                                    26))},
                                 ramp_16(8))},
        {"data_inside_list",
         with_data({.before_data = chunk("LIST", text("INFOdata\x02\0\0\0\x01\x02", 14))},
                   ramp_16(4))},
        {"fact_chunk", with_data({.before_data = chunk("fact", {4, 0, 0, 0})}, ramp_16(4))},
        {"odd_sized_chunk",
         with_data({.before_data = chunk("junk", text("abc", 3)) + bytes{0}}, ramp_16(4))},
        // Without its pad byte, the data marker lies at an odd offset.
        {"odd_sized_chunk_unpadded",
         with_data({.before_data = chunk("junk", text("abc", 3))}, ramp_16(4))},
    };

    // Odd channel counts: only the low 8 bits are kept.
    bytes all_bytes;
    // 768 bytes hold three whole frames even at 255 channels, and every 8-bit sample value occurs.
    for (int i = 0; i < 3 * 256; ++i)
        all_bytes.push_back(uint8_t(i));
    // Worked through: 257 becomes 1 channel and 768 frames, 300 becomes 44 channels and 17 frames
    // with 20 bytes left over, 65535 becomes 255. 256 would become 0 channels, so it stands with
    // the refusals above.
    for (uint16_t channels : {3, 5, 7, 255, 257, 258, 300, 65535})
        out.emplace_back("channels_" + std::to_string(channels),
                         with_data({.channels = channels, .bits = 8}, all_bytes));

    // Truncations of a small file at every offset.
    for (size_t length = 0; length < small.size(); ++length) {
        char name[48];
        std::snprintf(name, sizeof name, "truncated_at_%02zu", length);
        // The header is cut, not rewritten, so its sizes still describe the whole file. Length 0
        // gives an empty file, and the complete one is left out by the loop's bound.
        out.emplace_back(name, prefix(small, length));
    }

    // Sizes near 2^32.
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFCu, 0x80000000u, 0x7FFFFFFFu}) {
        char name[48];
        std::snprintf(name, sizeof name, "data_size_%08x", size);
        // These reach arithmetic that wraps: the payload starts at byte 44, and 44 + 0xFFFFFFFF is
        // 43 in 32 bits, which would seem to fit in the file. 0x80000000 is the first size that
        // turns negative as a signed 32-bit value.
        out.emplace_back(name, with_data({.data_size = size}, ramp_16(4)));
        // The buffer can be reused, as emplace_back has already copied the first name into a
        // string.
        std::snprintf(name, sizeof name, "fmt_size_%08x", size);
        out.emplace_back(name, with_data({.fmt_size = size}, ramp_16(4)));
    }
    out.emplace_back("riff_size_ffffffff", with_data({.riff_size = 0xFFFFFFFF}, ramp_16(4)));
    // Tells an unsigned reading of the rate, 4294967295, from a signed one, -1; a double holds
    // either exactly.
    out.emplace_back("rate_ffffffff", with_data({.rate = 0xFFFFFFFF}, ramp_16(4)));
    return out;
}

} // namespace

// Returns 2 for wrong usage and 1 at the first seed that cannot be written, leaving the files
// written before it in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    // Creates missing parents too, and accepts a directory that already exists.
    std::filesystem::create_directories(directory);
    for (const auto &[name, content] : seeds()) {
        // Binary mode keeps bytes such as 0x0A from being translated on platforms that do so; an
        // existing file of that name is replaced.
        std::ofstream seed(directory / (name + ".wav"), std::ios::binary);
        seed.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
        // A stream that failed to open stays failed through the write, so this one test catches
        // that as well. An empty seed writes nothing and passes.
        if (!seed) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], name.c_str());
            return 1;
        }
    }
    return 0;
}
