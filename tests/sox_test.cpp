// WAV files written by sox decode to exactly what libsndfile reads from them.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One format to try: `channels` and `rate` repeat what `-c` and `-r` ask for in `options`, so a
// change to one needs the other.
struct sox_file {
    const char *options; // sox's output options
    unsigned channels;
    unsigned rate;
};

// The null input `-n` leaves `synth` to make the sound, 0.2 seconds of it: 1600 frames at 8000 Hz.
// The command goes through the shell unquoted, so `name` must hold no spaces.
std::string make_with_sox(const std::string &options, const std::string &name)
{
    std::string path = test::temp_dir() + "/" + name;
    std::string command = "sox -V1 -n " + options + " " + path +
                          " synth 0.2 whitenoise vol 0.9 synth 0.2 sine amod 3 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("sox failed: " + command);
    return path;
}

std::vector<float> read_with_sndfile(const std::string &path, SF_INFO &info)
{
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error("libsndfile cannot open " + path);
    // libsndfile counts frames here, not floats: 1600 stereo frames need 3200 floats. The resize
    // below drops what a short read left unfilled.
    std::vector<float> samples(size_t(info.frames) * size_t(info.channels));
    sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(size_t(read) * size_t(info.channels));
    return samples;
}

class SoxFiles : public testing::TestWithParam<sox_file> {};

TEST_P(SoxFiles, DecodeLikeLibsndfile)
{
    std::string path = make_with_sox(GetParam().options, "sox.wav");
    SF_INFO info{};
    std::vector<float> expected = read_with_sndfile(path, info);
    ASSERT_EQ(unsigned(info.channels), GetParam().channels);

    stream_ptr stream(PV_load_audio_file(path.c_str(), 1));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->channel_count, GetParam().channels);
    EXPECT_EQ(stream->sample_rate, double(GetParam().rate));
    // Must stop the test on a mismatch: the copy below takes `expected.size()` floats from
    // `pcm_data` and would run past the end of a shorter sound.
    ASSERT_EQ(stream->sample_count, uint32_t(info.frames));
    std::vector<float> decoded(stream->pcm_data, stream->pcm_data + expected.size());
    EXPECT_EQ(decoded, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sox, SoxFiles,
    testing::Values(sox_file{"-r 8000 -c 1 -b 8 -e unsigned-integer", 1, 8000},
                    sox_file{"-r 11025 -c 2 -b 8 -e unsigned-integer", 2, 11025},
                    sox_file{"-r 22050 -c 1 -b 16 -e signed-integer", 1, 22050},
                    sox_file{"-r 44100 -c 2 -b 16 -e signed-integer", 2, 44100},
                    sox_file{"-r 48000 -c 2 -b 16 -e signed-integer", 2, 48000}));

TEST(Sox, LongerFormatChunksAreRefused)
{
    // sox writes an extensible format chunk (40 bytes) for more than two
    // channels, and an 18-byte one for float samples.
    for (const char *options : {"-r 48000 -c 4 -b 16 -e signed-integer", "-r 8000 -c 1 -e float"}) {
        std::string path = make_with_sox(options, "long_fmt.wav");
        // Byte 16 of a WAV file is the low byte of the format chunk's size, 16 for plain PCM. Any
        // other value shows that sox did write a longer chunk.
        ASSERT_NE(test::read_bytes(path).at(16), 16) << options;
        // The child exits 0 when the loader returns null, and what it printed comes back in
        // `output`.
        auto result =
            test::run_in_child([&] { std::exit(PV_load_audio_file(path.c_str(), 0) ? 1 : 0); });
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "audio data is not PCM. cannot read this yet\n") << options;
    }
}

} // namespace
