/*
 * Builds sound files byte by byte, writes them to a temporary folder and loads them by name, then
 * checks the stream that comes back or the exact text printed. The loader works through
 * process-wide state: file_buffer holds the last file read, current_byte is the read position in
 * it, and cprintf is the function that progress messages go through. Because a quiet load switches
 * cprintf for the rest of the process, quiet loads and checks of printed text run in a child
 * process, which reports through its exit status and captured output. Tests that inspect samples,
 * file_buffer or current_byte directly load in the test process with diagnostics on.
 */
#include "pavi.h"
#include "pavi_decoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using test::bytes;

namespace {

// Writes the bytes to a file of that name and loads it. Loads in the test
// process itself keep diagnostics on: a quiet load would silence every later
// test's progress messages.
stream_ptr load(const bytes &content, const std::string &name = "sound.wav")
{
    std::string path = test::write_file(test::temp_dir() + "/" + name, content);
    return stream_ptr(PV_load_audio_file(path.c_str(), 1));
}

// The same in a child, quiet, so that only unsilenced messages are seen.
test::child_result load_in_child(const bytes &content, const std::string &name = "sound.wav")
{
    std::string path = test::write_file(test::temp_dir() + "/" + name, content);
    return test::run_in_child([&] {
        PV_audio_stream *stream = PV_load_audio_file(path.c_str(), 0);
        // Status 10 means that a stream came back, so a test expecting 0 fails both when a bad
        // file is accepted and when the child dies in some other way.
        std::exit(stream ? 10 : 0);
    });
}

// The cast to uint16_t keeps the two's-complement bits: -2 is stored as 0xFFFE.
bytes pcm_16(std::initializer_list<int16_t> samples)
{
    bytes out;
    for (int16_t s : samples)
        test::put_16(out, uint16_t(s));
    return out;
}

// The header fields must agree with one another: 2 channels of 16 bits make a block of 4 bytes,
// and 44100 blocks a second make 176400 bytes. The last two fields print as 0 because a 16-byte
// format chunk ends before them.
const std::string canonical_dump = "reading format chunk at byte #12\n"
                                   "fmt_chunk_size: 16\n"
                                   "format_code: 1\n"
                                   "interleaved_channel_count: 2\n"
                                   "samples_per_second: 44100\n"
                                   "bytes_per_second: 176400\n"
                                   "data_block_size: 4\n"
                                   "bits_per_sample: 16\n"
                                   "extension_size: 0\n"
                                   "valid_bits_per_sample: 0\n";

} // namespace

// The nine bytes are two 16-bit values, one 32-bit value and a single byte, so each reader can be
// checked at the very end of the buffer as well as inside it.
TEST(Readers, AssembleLittleEndianValuesAndStopAtTheEnd)
{
    bytes content = {0x00, 0x80, 0xFF, 0x7F, 'd', 'a', 't', 'a', 0x80};
    load(content, "readers.bin"); // an unknown extension still fills the buffer
    ASSERT_NE(file_buffer, nullptr);
    // The readers share this position, so it is set before the first read and does not depend on
    // where the load left it.
    current_byte = 0;
    // The bytes 00 80 assemble to 0x8000, which is -32768 as a signed value; FF 7F gives 0x7FFF,
    // or 32767.
    EXPECT_EQ(get_2(), INT16_MIN);
    EXPECT_EQ(get_2(), INT16_MAX);
    EXPECT_EQ(get_4(), 0x61746164);
    // After 2 + 2 + 4 bytes the position is 8, so a step of -3 leads to 5. This shows that skip
    // takes negative distances.
    skip(-3);
    EXPECT_EQ(current_byte, 5u);
    skip(3);
    EXPECT_EQ(get_1(), -128);
    current_byte = 8;
    EXPECT_EQ(uint8_t(get_1()), 128);
    EXPECT_EQ(current_byte, 9u);

    // Past the end a reader gives 0 and leaves the position alone.
    EXPECT_EQ(get_1(), 0);
    // Three bytes are left from position 6, one too few for get_4. A partial value must not be
    // returned, nor the position moved.
    current_byte = 6;
    EXPECT_EQ(get_4(), 0);
    EXPECT_EQ(current_byte, 6u);
    current_byte = 8;
    EXPECT_EQ(get_2(), 0);
    EXPECT_EQ(current_byte, 8u);
    // Four added to this position in 32 bits wraps round to 3, which lies inside the buffer; a
    // bounds check on such a sum would let the read through.
    current_byte = UINT32_MAX;
    EXPECT_EQ(get_4(), 0);
    skip(1); // modulo 2^32
    EXPECT_EQ(current_byte, 0u);
}

TEST(Readers, PrintfOverrideWritesNothing)
{
    // The override's return value becomes the exit status, so the check for 0 below covers the
    // return value as well as the silence.
    auto result = test::run_in_child([] { std::exit(printf_override("%s %d\n", "x", 3)); });
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.status, 0);
}

TEST(Decoder, CanonicalFileGivesItsStreamAndProgress)
{
    test::wav file{.channels = 2, .rate = 44100, .bits = 16};
    // One second of sound: 176400 bytes at 4 bytes a frame are 44100 frames. The first sample is
    // then set to 0x7FFF, which must decode to 32767/32768.
    file.data = bytes(176400, 0);
    file.data[0] = 0xFF;
    file.data[1] = 0x7F;
    std::string path = test::write_file(test::temp_dir() + "/canonical.wav", file.build());
    auto result = test::run_in_child([&] {
        stream_ptr stream(PV_load_audio_file(path.c_str(), 1));
        if (!stream || stream->channel_count != 2 || stream->sample_rate != 44100.0 ||
            stream->sample_count != 44100 || stream->pcm_data[0] != 32767.0f / 32768.0f)
            std::exit(1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output,
              canonical_dump + "reading data chunk at byte #36\ndata chunk is 176400 bytes\n");
}

TEST(Decoder, PassesOverChunksBeforeTheData)
{
    // The format chunk ends at byte 36 and a chunk header takes 8 bytes, so the data chunk begins
    // at 36 + 8 + 26 = 70 after the LIST chunk and at 36 + 8 + 3 = 47 after the junk chunk.
    struct {
        bytes before_data;
        const char *data_at;
    } cases[] = {
        {test::chunk("LIST", bytes(26, 'x')), "70"},
        // An odd-sized chunk without its pad byte puts the data at an odd offset.
        {test::chunk("junk", {'a', 'b', 'c'}), "47"},
    };
    for (const auto &[before_data, data_at] : cases) {
        // Four samples on two channels make two frames. The values differ, so a read that is off
        // by a byte or by a sample shows up in the checks of samples 1 and 3.
        test::wav file{.channels = 2, .before_data = before_data, .data = pcm_16({1, -2, 3, 4})};
        std::string path = test::write_file(test::temp_dir() + "/chunks.wav", file.build());
        auto result = test::run_in_child([&] {
            stream_ptr stream(PV_load_audio_file(path.c_str(), 1));
            bool right = stream && stream->sample_count == 2 &&
                         stream->pcm_data[1] == -2.0f / 32768 &&
                         stream->pcm_data[3] == 4.0f / 32768;
            std::exit(right ? 0 : 1);
        });
        EXPECT_EQ(result.status, 0) << data_at;
        EXPECT_NE(result.output.find("reading data chunk at byte #" + std::string(data_at) + "\n"),
                  std::string::npos)
            << result.output;
    }
}

TEST(Decoder, TakesTheFirstDataMarkerWhereverItLies)
{
    // "data" inside the LIST payload is taken as the data chunk id; the four
    // bytes after it are its size.
    bytes payload = test::tag("data");
    // The false chunk declares 2 bytes, and the two that follow are 0x4000, or 16384. Divided by
    // 32768 that is 0.5, in a single frame; the three samples of 7 in the real data chunk are
    // never reached.
    test::put_32(payload, 2);
    payload.push_back(0x00);
    payload.push_back(0x40);
    test::wav file;
    file.before_data = test::chunk("LIST", payload);
    file.data = pcm_16({7, 7, 7});
    auto stream = load(file.build());
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->sample_count, 1u);
    EXPECT_EQ(stream->pcm_data[0], 0.5f);
}

TEST(Decoder, ConvertsSamplesExactly)
{
    // 8-bit samples are unsigned with silence at 128: 0x00 gives -128/128 = -1, 0xFF gives 127/128
    // = 0.9921875 and 0x01 gives -127/128. Dividing by a power of two is exact in a float, so the
    // values are compared for equality.
    test::wav eight{.bits = 8};
    eight.data = {0x00, 0x80, 0xFF, 0x01};
    auto stream = load(eight.build());
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->sample_count, 4u);
    EXPECT_EQ(stream->pcm_data[0], -1.0f);
    EXPECT_EQ(stream->pcm_data[1], 0.0f);
    EXPECT_EQ(stream->pcm_data[2], 0.9921875f);
    EXPECT_EQ(stream->pcm_data[3], -0.9921875f);

    test::wav sixteen{.channels = 2};
    // Ten bytes at 4 bytes a frame give two whole frames. The trailing AA BB would be half a frame
    // and must not be counted.
    sixteen.data = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0xAA, 0xBB};
    stream = load(sixteen.build());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->channel_count, 2u);
    ASSERT_EQ(stream->sample_count, 2u); // the last two bytes make no whole frame
    EXPECT_EQ(stream->pcm_data[0], -1.0f);
    EXPECT_EQ(stream->pcm_data[1], 0.999969482421875f);
    EXPECT_EQ(stream->pcm_data[2], 1.0f / 32768.0f);
    EXPECT_EQ(stream->pcm_data[3], -1.0f / 32768.0f);
    // The position stops where per-sample reads would: after the whole frames.
    EXPECT_EQ(current_byte, 44u + 8u);
}

// The loader converts the samples as it reads the file, a part at a time:
// every sample as a whole read gives it, wherever the data begins (past the
// first part too) and ends, of either width.
TEST(Decoder, ConvertsEverySampleOfALongFileAsItIsRead)
{
    struct {
        const char *name;
        uint16_t channels, bits;
        bytes before_data;
        size_t data_bytes;
    } cases[] = {
        {"16-bit stereo at an odd offset", 2, 16, test::chunk("junk", {'a', 'b', 'c'}), 300001},
        {"8-bit mono after 70 kB", 1, 8, test::chunk("LIST", bytes(70000, 'x')), 200000},
        {"16-bit mono, a part's length", 1, 16, {}, 65536},
    };
    for (const auto &c : cases) {
        test::wav file{.channels = c.channels, .bits = c.bits, .before_data = c.before_data};
        // The pattern drifts by one at each multiple of 251, so it does not repeat every 256
        // bytes. Bytes that lie 65536 apart differ by 5 or 6 (modulo 256), so a block of that size
        // that was skipped or read twice would give wrong samples.
        for (size_t i = 0; i < c.data_bytes; ++i)
            file.data.push_back(uint8_t(i * 7 + i / 251));
        auto stream = load(file.build());
        ASSERT_TRUE(stream) << c.name;
        const size_t width = c.bits / 8u;
        // Dividing and then multiplying by the channel count drops an incomplete last frame. For
        // the stereo case 300001 / 2 = 150000 values, the odd byte being dropped, and those make
        // 75000 frames.
        const size_t values = c.data_bytes / width / c.channels * c.channels;
        ASSERT_EQ(size_t(stream->sample_count) * c.channels, values) << c.name;
        for (size_t i = 0; i < values; ++i) {
            // The expected value is worked out from the bytes that were written, not from
            // file_buffer. For 16 bits the high byte is shifted before the two are joined, and the
            // cast to int16_t restores the sign.
            const float expected =
                c.bits == 8
                    ? float(int(file.data[i]) - 128) / 128.0f
                    : float(int16_t(file.data[2 * i] | file.data[2 * i + 1] << 8)) / 32768.0f;
            ASSERT_EQ(stream->pcm_data[i], expected) << c.name << ", sample " << i;
        }
    }
}

TEST(Decoder, EmptyDataChunkGivesAStreamWithoutFramesAtAnyWidth)
{
    // Widths of 24, 32 and 12 bits are refused when the chunk holds samples (see the Refusals
    // cases), but with no sample to convert they load. A width of 4 bits is refused even when the
    // chunk is empty.
    for (uint16_t bits : {8, 16, 24, 32, 12}) {
        test::wav file{.channels = 3, .bits = bits};
        auto stream = load(file.build());
        ASSERT_TRUE(stream) << bits;
        EXPECT_EQ(stream->sample_count, 0u) << bits;
        EXPECT_EQ(stream->channel_count, 3u);
    }
}

TEST(Decoder, KeepsTheLowEightBitsOfTheChannelCount)
{
    // 300 is 0x12C, whose low byte is 0x2C = 44. The 88 bytes of 8-bit data then make 88 / 44 = 2
    // frames, while 300 channels would not fill one. The progress message still shows the full
    // 300.
    test::wav file{.channels = 300, .bits = 8};
    file.data = bytes(88, 0x80);
    std::string path = test::write_file(test::temp_dir() + "/many.wav", file.build());
    auto result = test::run_in_child([&] {
        stream_ptr stream(PV_load_audio_file(path.c_str(), 1));
        std::exit(stream && stream->channel_count == 44 && stream->sample_count == 2 ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("interleaved_channel_count: 300\n"), std::string::npos);
}

TEST(Decoder, PrintsThirtyTwoBitFieldsAsSignedAndSixteenBitOnesAsUnsigned)
{
    // Both values have their top bit set, so the sign of the printed field shows: 65535 would come
    // out as -1 if taken as signed, and 0x80000000 as 2147483648 if taken as unsigned.
    test::wav file{.channels = 65535, .rate = 0x80000000u, .bits = 8};
    std::string path = test::write_file(test::temp_dir() + "/odd.wav", file.build());
    auto result = test::run_in_child([&] { PV_load_audio_file(path.c_str(), 1); });
    EXPECT_NE(result.output.find("interleaved_channel_count: 65535\n"), std::string::npos);
    EXPECT_NE(result.output.find("samples_per_second: -2147483648\n"), std::string::npos);
}

// One file that must be refused. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores; the message is given without its line end.
struct refusal {
    const char *name;
    bytes content;
    const char *message;
};

// GoogleTest finds this overload through the parameter's type and prints the short name in place
// of the file's bytes.
void PrintTo(const refusal &value, std::ostream *out) { *out << value.name; }

// A data_size set by the caller is left alone, so the header can declare a length that differs
// from the bytes that follow, as in the data_past_end case.
bytes with_data(test::wav file, bytes data)
{
    file.data = std::move(data);
    return file.build();
}

// The first `length` bytes of a file.
bytes riff_prefix(size_t length, test::wav file = {})
{
    bytes out = with_data(file, {1, 2});
    // The cuts fall at chosen places of the header. The format chunk ends at byte 36, so 35 bytes
    // lack its last one; the data size takes bytes 40 to 43, so 42 bytes cut it in half. With an
    // 18-byte format chunk, 38 bytes (12 + 8 + 18) end exactly after it.
    out.resize(length);
    return out;
}

class Refusals : public testing::TestWithParam<refusal> {};

// The output must equal the one line, so a progress message that leaks through a quiet load fails
// the test as surely as a missing refusal does.
TEST_P(Refusals, PrintTheirLineEvenWhenQuietAndGiveNoStream)
{
    auto result = load_in_child(GetParam().content);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, std::string(GetParam().message) + "\n");
}

bytes big_endian_form()
{
    bytes out = with_data(test::wav{}, {1, 2});
    out[3] = 'X';
    return out;
}

bytes without_data_marker()
{
    bytes out = with_data(test::wav{}, {1, 2, 3, 4});
    // Byte 36 is the first letter of the data chunk's id. With a capital D it no longer matches,
    // so the search for the marker is case-sensitive and runs to the end of the file.
    out[36] = 'D';
    return out;
}

// Some cases fix the order of the checks: float and adpcm have both a foreign format code and an
// unsupported width, and the message about the code must win. A channel count of 256 has a low
// byte of 0, hence no channels. A data size of 0xFFFFFFFF added to offset 44 would wrap to 43 in
// 32 bits, so a size check on such a sum would accept it.
INSTANTIATE_TEST_SUITE_P(
    Decoder, Refusals,
    testing::Values(
        refusal{"rifx", big_endian_form(), "file is not a WAVE file"},
        refusal{"fmt18", with_data({.fmt_size = 18}, {1, 2}),
                "audio data is not PCM. cannot read this yet"},
        // An 18-byte chunk has an extension size but no valid-bits field: the
        // file may end right after it.
        refusal{"fmt18_ending_after_its_extension_size", riff_prefix(38, {.fmt_size = 18}),
                "audio data is not PCM. cannot read this yet"},
        refusal{"float", with_data({.format_code = 3, .bits = 32}, bytes(8, 0)),
                "audio data is compressed. cannot read this yet"},
        refusal{"adpcm", with_data({.format_code = 2, .bits = 4}, bytes(8, 0)),
                "audio data is compressed. cannot read this yet"},
        refusal{"extensible_code_in_a_16_byte_chunk", with_data({.format_code = 0xFFFE}, {1, 2}),
                "audio data is compressed. cannot read this yet"},
        refusal{"bits32", with_data({.bits = 32}, bytes(8, 0)),
                "cannot read 32 bit per sample audio yet"},
        refusal{"bits24", with_data({.bits = 24}, bytes(6, 0)),
                "cannot read 24 bit per sample audio yet"},
        refusal{"bits12", with_data({.bits = 12}, bytes(6, 0)),
                "cannot read 12 bit per sample audio yet"},
        refusal{"bits4_empty", with_data({.bits = 4}, {}),
                "cannot read 4 bit per sample audio yet"},
        refusal{"no_channels", with_data({.channels = 256, .bits = 8}, {1}),
                "audio data has no channels"},
        refusal{"empty_file", {}, "file is too short to be a WAVE file"},
        refusal{"three_bytes", {'R', 'I', 'F'}, "file is too short to be a WAVE file"},
        refusal{"twenty_bytes", riff_prefix(20), "file is too short to be a WAVE file"},
        refusal{"cut_in_format", riff_prefix(35), "file is too short to be a WAVE file"},
        refusal{"cut_in_data_size", riff_prefix(42), "file is too short to be a WAVE file"},
        refusal{"no_data_marker", without_data_marker(), "audio data chunk not found"},
        refusal{"data_past_end", with_data({.data_size = 5}, {1, 2, 3, 4}),
                "audio data chunk is larger than the file"},
        refusal{"data_size_huge", with_data({.data_size = 0xFFFFFFFF}, {1, 2}),
                "audio data chunk is larger than the file"}),
    [](const auto &info) { return std::string(info.param.name); });

// A file name and what becomes of it. When decoded is false, an empty text means that the name is
// refused without a message.
struct named_load {
    const char *name;
    bool decoded;
    const char *output_after_progress; // what follows the decoder's messages
};

void PrintTo(const named_load &value, std::ostream *out) { *out << value.name; }

class Extensions : public testing::TestWithParam<named_load> {};

TEST_P(Extensions, PickTheDecoderByTheLastPieceOfTheName)
{
    test::wav file;
    file.data = pcm_16({5});
    // The extension comes from the name as given, so load it from its folder.
    std::string dir = test::temp_dir();
    // The content is a valid WAVE file whatever the name, so the name alone decides the outcome.
    test::write_file(dir + "/" + GetParam().name, file.build());
    auto result = test::run_in_child([&] {
        // The folder is changed in the child, which leaves the test process's own working
        // directory as it was. Status 2 keeps a failed change apart from both expected results, 1
        // for a stream and 0 for none.
        if (chdir(dir.c_str()) != 0)
            std::exit(2);
        stream_ptr stream(PV_load_audio_file(GetParam().name, 1));
        std::exit(stream ? 1 : 0);
    });
    EXPECT_EQ(result.status, GetParam().decoded ? 1 : 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the decoder's first message.
    if (GetParam().decoded)
        EXPECT_EQ(result.output.rfind("reading format chunk at byte #12\n", 0), 0u);
    else
        EXPECT_EQ(result.output, GetParam().output_after_progress);
}

// Empty pieces between dots are passed over: "song.wav.." still ends in wav, and "wav" without a
// dot is its own last piece, while "..." has no piece at all. Upper and lower case are both
// accepted but "Wav" is not. The mp3, mpga and placeholder names give neither a stream nor a
// message.
INSTANTIATE_TEST_SUITE_P(
    Loader, Extensions,
    testing::Values(named_load{"song.wav", true, ""}, named_load{"song.WAV", true, ""},
                    named_load{"song.wave", true, ""}, named_load{"song.WAVE", true, ""},
                    named_load{"wav", true, ""}, named_load{"take.2.wav", true, ""},
                    named_load{"song.wav.", true, ""},
                    named_load{"song.wavx", false, "file is unreadable by Pavi\n"},
                    named_load{"song.wa", false, "file is unreadable by Pavi\n"},
                    named_load{"song.wav..", true, ""},
                    named_load{"song.Wav", false, "file is unreadable by Pavi\n"},
                    named_load{"song.mp3", false, ""}, named_load{"song.MP3", false, ""},
                    named_load{"song.mpga", false, ""}, named_load{"song.MPGA", false, ""},
                    named_load{"song.placeholder", false, ""},
                    named_load{"song.ogg", false, "file is unreadable by Pavi\n"},
                    named_load{"song.flac", false, "file is unreadable by Pavi\n"},
                    named_load{"song.aiff", false, "file is unreadable by Pavi\n"},
                    named_load{"song", false, "file is unreadable by Pavi\n"},
                    named_load{"./song", false, "file is unreadable by Pavi\n"},
                    named_load{"...", false, "file is unreadable by Pavi\n"}),
    [](const auto &info) {
        std::string name = info.param.name;
        // Test names may hold only letters, digits and underscores. The index added at the end
        // keeps names apart that would differ only in punctuation.
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name + "_" + std::to_string(info.index);
    });

TEST(Loader, MissingFileIsReportedAndLeavesDiagnosticsOn)
{
    std::string good = test::write_file(test::temp_dir() + "/good.wav", with_data({}, {1, 2}));
    auto result = test::run_in_child([&] {
        // This load asks for quiet, yet its message is printed and the next load still shows its
        // progress: a file that cannot be opened must not switch cprintf.
        if (PV_load_audio_file("/nonexistent/gone.wav", 0))
            std::exit(1);
        stream_ptr stream(PV_load_audio_file(good.c_str(), 1));
        std::exit(stream ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.rfind("file \"/nonexistent/gone.wav\" does not exist !!!\n"
                                  "reading format chunk at byte #12\n",
                                  0),
              0u);
}

TEST(Loader, QuietStaysOnForLaterLoads)
{
    std::string good = test::write_file(test::temp_dir() + "/good.wav", with_data({}, {1, 2}));
    std::string bad = test::write_file(test::temp_dir() + "/bad.wav", big_endian_form());
    std::string other = test::write_file(test::temp_dir() + "/x.ogg", {1});
    auto result = test::run_in_child([&] {
        stream_ptr first(PV_load_audio_file(good.c_str(), 0));
        // Asking for diagnostics again does not bring them back once a load has been quiet.
        stream_ptr second(PV_load_audio_file(good.c_str(), 1));
        // The refusal of a malformed WAVE file is printed even now, whereas the message for an
        // unknown extension goes through the silenced path. That is why the expected output has
        // one line for two refused files.
        PV_load_audio_file(bad.c_str(), 1);
        PV_load_audio_file(other.c_str(), 1);
        std::exit(first && second && cprintf == printf_override ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "file is not a WAVE file\n");
}

TEST(Loader, EachLoadReplacesTheBufferAndStartsAtByteZero)
{
    auto first = load(with_data({.bits = 8}, {0x00}));
    ASSERT_TRUE(first);
    // A position far past the end of the next file: a load that went on from here would find
    // nothing to read. The second load must end at 44 + 2 = 46.
    current_byte = 1000;
    auto second = load(with_data({.bits = 8}, {0xFF, 0x80}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sample_count, 2u);
    EXPECT_EQ(file_buffer[44], 0xFF);
    EXPECT_EQ(current_byte, 46u);
}

// A file that fits the buffer, and is at least half its size, is read into
// it, so that a reload takes no new pages; the bytes past the new file are
// out of reach.
TEST(Loader, AFileThatFitsIsReadIntoTheSameBuffer)
{
    // The first file is 44 + 1000 = 1044 bytes and the second 644, which is more than half of
    // that, so the buffer is kept.
    auto first = load(with_data({.bits = 8}, bytes(1000, 0x11)));
    ASSERT_TRUE(first);
    uint8_t *buffer = file_buffer;
    auto second = load(with_data({.bits = 8}, bytes(600, 0x22)));
    ASSERT_TRUE(second);
    EXPECT_EQ(file_buffer, buffer);
    EXPECT_EQ(second->sample_count, 600u);
    EXPECT_EQ(second->pcm_data[599], float(0x22 - 128) / 128.0f);
    EXPECT_EQ(current_byte, 644u);
    // The buffer is larger than the new file, so the readers must stop at the new file's length. A
    // limit left over from the first load would let this read go past byte 644.
    EXPECT_EQ(get_1(), 0);
}

// A directory, a FIFO without a writer, a socket and a device that never ends,
// all named as WAVE files: each is refused at once, without a wait, and the
// state of the last load is left as it was.
TEST(Loader, FilesThatAreNotRegularAreRefusedAtOnce)
{
    auto kept = load(with_data({}, {1, 2}));
    ASSERT_TRUE(kept);
    uint8_t *buffer = file_buffer;
    // A load of this small file ends at byte 46, so 17 is a value that shows whether a refused
    // load touched the position.
    current_byte = 17;
    std::string dir = test::temp_dir();
    std::string folder = dir + "/folder.wav";
    std::string fifo = dir + "/fifo.wav";
    std::string socket_path = dir + "/socket.wav";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    // At most one byte less than the array is copied, and the initialiser has zeroed the rest, so
    // the path stays null-terminated.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    for (const std::string &path : {folder, fifo, socket_path, std::string("/dev/zero")}) {
        auto result = test::run_in_child(
            [&] {
                // The load comes first in the condition, so the other terms see the state after
                // it. The child starts with this process's file_buffer and current_byte, and a
                // refused quiet load must not turn the diagnostics off either.
                if (PV_load_audio_file(path.c_str(), 0) || file_buffer != buffer ||
                    current_byte != 17 || cprintf == printf_override)
                    std::exit(1);
            },
            10);
        EXPECT_EQ(result.status, 0) << path;
        EXPECT_EQ(result.output, "file \"" + path + "\" could not be read\n");
    }
    close(listener);
}

TEST(Loader, NullNameGivesNoStream)
{
    // Null is refused with a message of its own, before any extension is looked at.
    auto result = test::run_in_child([] { std::exit(PV_load_audio_file(nullptr, 1) ? 1 : 0); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "no file name given\n");
}
