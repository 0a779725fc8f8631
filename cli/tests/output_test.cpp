// pavi play and pavi tone --output: what would be heard, rendered without a
// device into a file of each format libsndfile writes or onto standard
// output, and what pavi says and leaves when the file cannot be written or
// the rendering is stopped.
#include "session.h"
#include "sine_fit.h"
#include "support.h"
#include "written.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::ramp;
using test::run_pavi;
using test::write_ramp;

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Formats

struct format_case {
    const char *extension;
    int format;    // libsndfile's, as it reads the file back
    bool lossless; // the frames read back are the ramp's own, else only as many
};

void PrintTo(const format_case &c, std::ostream *out) { *out << c.extension; }

class Formats : public testing::TestWithParam<format_case> {};

TEST_P(Formats, TheExtensionChoosesTheFormat)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    const std::string file = dir + "/rendered." + GetParam().extension;
    test::child_result result = run_pavi({"play", ramp_file, "--output", file});
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound sound = test::read_written(file);
    EXPECT_EQ(sound.format, GetParam().format);
    EXPECT_EQ(sound.channels, 1);
    EXPECT_EQ(sound.rate, 8000);
    ASSERT_EQ(sound.samples.size(), 4000u);
    if (GetParam().lossless) {
        for (int i = 0; i < 4000; ++i)
            ASSERT_EQ(sound.samples[size_t(i)], ramp(i)) << "frame " << i;
    } else {
        // Sound, not silence: a ramp is nearly all a lossy codec leaves out.
        EXPECT_GT(*std::max_element(sound.samples.begin(), sound.samples.end()), 0.01f);
    }
    // Written beside itself, then renamed: nothing else is left.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ramp.wav", file.substr(dir.size() + 1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Output, Formats,
    testing::Values(format_case{"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
                    format_case{"WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
                    format_case{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true},
                    format_case{"aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
                    format_case{"aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
                    format_case{"caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, true},
                    format_case{"w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, true},
                    format_case{"au", SF_FORMAT_AU | SF_FORMAT_FLOAT, true},
                    format_case{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                    format_case{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
                    format_case{"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false}),
    [](const testing::TestParamInfo<format_case> &info) {
        return std::string(info.param.extension);
    });

// The little-endian 32-bit field at `at`.
uint32_t field(const test::bytes &bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// The float samples after a WAV stream's 58-byte header.
std::vector<float> stream_samples(const test::bytes &bytes)
{
    std::vector<float> samples;
    for (size_t at = 58; at + 4 <= bytes.size(); at += 4)
        samples.push_back(std::bit_cast<float>(field(bytes, at)));
    return samples;
}

std::vector<float> ramp_samples(int count)
{
    std::vector<float> samples;
    for (int i = 0; i < count; ++i)
        samples.push_back(ramp(i));
    return samples;
}

// Runs pavi with its standard output into a pipe, read whole; standard error
// into a file. Its exit status.
int run_into_pipe(const std::vector<std::string> &arguments, test::bytes &out,
                  const std::string &errors)
{
    int sound[2];
    EXPECT_EQ(pipe(sound), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(sound[1], STDOUT_FILENO);
        close(sound[0]);
        close(sound[1]);
        const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDERR_FILENO);
        test::exec_pavi(arguments);
    }
    close(sound[1]);
    unsigned char block[65536];
    for (ssize_t got; (got = read(sound[0], block, sizeof block)) > 0;)
        out.insert(out.end(), block, block + got);
    close(sound[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Output, StandardOutputGetsAWavStreamItsSizesFilledInOnAFile)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    const std::vector<std::string> arguments{"play", ramp_file, "-o", "-"};

    // Into a pipe: sizes that say "to the end", the frames after them, and
    // the first line on standard error.
    test::bytes piped;
    ASSERT_EQ(run_into_pipe(arguments, piped, dir + "/errors"), 0);
    EXPECT_EQ(test::read_text(dir + "/errors"),
              ramp_file + ": WAV, 16-bit PCM, 1 channel, 8000 Hz, 0:00.5\n");
    ASSERT_EQ(piped.size(), 58u + 4000 * 4);
    EXPECT_EQ(std::string(piped.begin(), piped.begin() + 4), "RIFF");
    EXPECT_EQ(field(piped, 4), UINT32_MAX);
    EXPECT_EQ(field(piped, 54), UINT32_MAX);
    EXPECT_EQ(stream_samples(piped), ramp_samples(4000));
    const test::written_sound read =
        test::read_written(test::write_file(dir + "/piped.wav", piped));
    EXPECT_EQ(read.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(read.samples, ramp_samples(4000));

    // Into a file: the same, its sizes those of the frames.
    test::child_result result = test::run_in_child([&] {
        freopen("/dev/null", "w", stderr);
        test::exec_pavi(arguments);
    });
    ASSERT_EQ(result.status, 0);
    const test::bytes stored(result.output.begin(), result.output.end());
    ASSERT_EQ(stored.size(), piped.size());
    EXPECT_EQ(field(stored, 4), 50u + 4000 * 4);
    EXPECT_EQ(field(stored, 46), 4000u);     // the fact chunk's frames
    EXPECT_EQ(field(stored, 54), 4000u * 4); // the data chunk's bytes
    EXPECT_EQ(stream_samples(stored), ramp_samples(4000));
}

// ---------------------------------------------------------------------------
// The stream

struct stream_case {
    const char *name;
    std::vector<std::pair<uint16_t, uint32_t>> files; // channels and rate of each, 0.5 s
    std::vector<std::string> options;
    int channels; // of the file written
    int rate;
    size_t frames;
};

void PrintTo(const stream_case &c, std::ostream *out) { *out << c.name; }

class Stream : public testing::TestWithParam<stream_case> {};

TEST_P(Stream, IsTheFirstFilesUnlessAskedOtherwise)
{
    const std::string dir = test::temp_dir();
    std::vector<std::string> arguments{"play"};
    for (const auto &[channels, rate] : GetParam().files)
        arguments.push_back(write_ramp(dir + "/" + std::to_string(arguments.size()) + ".wav",
                                       int(rate / 2), rate, channels));
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    arguments.insert(arguments.end(), {"-o", dir + "/out.wav"});
    test::child_result result = run_pavi(arguments);
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound sound = test::read_written(dir + "/out.wav");
    EXPECT_EQ(sound.channels, GetParam().channels);
    EXPECT_EQ(sound.rate, GetParam().rate);
    EXPECT_EQ(sound.samples.size(), GetParam().frames * size_t(GetParam().channels));
}

INSTANTIATE_TEST_SUITE_P(
    Output, Stream,
    testing::Values(
        stream_case{"Stereo", {{2, 22050}}, {}, 2, 22050, 11025},
        stream_case{"FivePointOne", {{6, 48000}}, {}, 6, 48000, 24000},
        // No speaker positions: mixed down to stereo first.
        stream_case{"TenChannels", {{10, 8000}}, {}, 2, 8000, 4000},
        // The second file resampled into the first's stream.
        stream_case{"TwoRates", {{1, 8000}, {2, 16000}}, {"--quality", "drop"}, 1, 8000, 8000},
        stream_case{"AsAsked", {{2, 16000}}, {"--rate", "8000", "--channels", "1"}, 1, 8000, 4000}),
    [](const testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

TEST(Output, AShortPartPlayedManyTimesHasNoGap)
{
    // Eight frames forty times: more plays than pavi queues ahead, so that
    // each render must end before the last one queued runs out.
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    test::child_result result = run_pavi({"play", ramp_file, "--end", "0.001", "--loop=40",
                                          "--quality", "drop", "-o", dir + "/out.wav"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<float> expected;
    for (int play = 0; play < 40; ++play)
        for (int i = 0; i < 8; ++i)
            expected.push_back(ramp(i));
    EXPECT_EQ(test::read_written(dir + "/out.wav").samples, expected);
}

TEST(Output, AFileReadAsItPlaysIsWrittenFrameForFrame)
{
    // Over 16 MB, so that the engine reads the part to play as it plays,
    // here backwards across several of its blocks: each render waits for
    // the blocks it needs.
    constexpr uint64_t frames = 8'500'000; // 17 MB, 1062.5 s at 8000 Hz
    const std::string dir = test::temp_dir();
    const std::string path = dir + "/long.wav";
    uint64_t written = 0; // samples
    ASSERT_TRUE(test::write_wav(path, test::wav{.rate = 8000}, frames * 2,
                                [&](uint8_t *block, size_t length) {
                                    for (size_t at = 0; at + 1 < length; at += 2, ++written) {
                                        const auto value = uint16_t(1000 + written % 20000);
                                        block[at] = uint8_t(value);
                                        block[at + 1] = uint8_t(value >> 8);
                                    }
                                }));
    test::child_result result =
        run_pavi({"play", "-q", path, "--speed", "-1", "--start", "1000", "--end", "900",
                  "--quality", "drop", "-o", dir + "/out.wav"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<float> expected;
    for (int frame = 8'000'000; frame >= 7'200'000; --frame)
        expected.push_back(float(1000 + frame % 20000) / 32768.0f);
    EXPECT_TRUE(test::read_written(dir + "/out.wav").samples == expected);
}

// A file of `seconds` of a sine at `frequency`, amplitude 0.5, 16-bit mono at 44.1 kHz.
std::string write_sine(const std::string &path, double frequency, double seconds)
{
    test::wav file{.rate = 44100};
    for (int i = 0; i < int(44100 * seconds); ++i)
        test::put_16(file.data,
                     uint16_t(int16_t(std::lround(
                         16383.5 * std::sin(2 * std::numbers::pi * frequency * i / 44100)))));
    return test::write_file(path, file.build());
}

struct stretch_case {
    const char *name;
    std::vector<std::string> options; // SINE for the sine's file
    double frequency;                 // heard
    double length;                    // of the file written, in seconds
};

class Stretch : public testing::TestWithParam<stretch_case> {};

// --tempo keeps the pitch and --pitch the tempo: the sine written is heard at
// the frequency asked (within 0.5 Hz at another tempo, 1 Hz at another pitch),
// and the file lasts the sound's length at the tempo, within 1 %, also for a
// list of two files played one after the other.
TEST_P(Stretch, KeepsThePitchOrTheTempo)
{
    const stretch_case &c = GetParam();
    const std::string dir = test::temp_dir();
    const std::string sine = write_sine(dir + "/sine.wav", 440, 1);
    std::vector<std::string> arguments = {"play", "-q", "-o", dir + "/out.wav"};
    for (const std::string &option : c.options)
        arguments.push_back(option == "SINE" ? sine : option);
    test::child_result result = run_pavi(arguments);
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound out = test::read_written(dir + "/out.wav");
    ASSERT_EQ(out.rate, 44100);
    EXPECT_NEAR(double(out.samples.size()), 44100 * c.length, 441 * c.length);
    // Each file's part, away from its edges (the stretcher starts each file afresh).
    const size_t files = size_t(std::count(c.options.begin(), c.options.end(), "SINE"));
    const size_t part = out.samples.size() / files, edge = 4410;
    for (size_t f = 0; f < files; ++f) {
        const test::sine_fit fit = test::find_sine(out.samples.data() + f * part + edge,
                                                   part - 2 * edge, 1, c.frequency / 44100, 0.002);
        EXPECT_NEAR(fit.frequency * 44100, c.frequency, c.frequency > 440 ? 1 : 0.5) << f;
        EXPECT_GT(fit.sinad_db, 20) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, Stretch,
    testing::Values(stretch_case{"Faster", {"--tempo", "1.5", "SINE"}, 440, 1 / 1.5},
                    stretch_case{"Slower", {"--tempo", "0.75", "SINE"}, 440, 1 / 0.75},
                    stretch_case{"OctaveUp", {"--pitch", "12", "SINE"}, 880, 1},
                    stretch_case{"FasterList", {"--tempo", "1.5", "SINE", "SINE"}, 440, 2 / 1.5}),
    [](const testing::TestParamInfo<stretch_case> &info) { return info.param.name; });

// A file the engine reads as it plays whose header says twice the frames it
// holds plays the frames it holds and says so, as sox does; its status is 0,
// as sox's is: every frame the file holds was played.
TEST(Output, AFileReadAsItPlaysThatWasCutShortIsSaid)
{
    constexpr uint64_t frames = 8'500'000; // 17 MB
    const std::string dir = test::temp_dir();
    const std::string path = dir + "/cut.wav";
    // Sample i holds 1000 + i % 20000, copied from one period (the blocks
    // come in whole samples).
    std::vector<uint8_t> period;
    for (int i = 0; i < 20000; ++i)
        test::put_16(period, uint16_t(1000 + i));
    size_t at_byte = 0;
    ASSERT_TRUE(test::write_wav(path, test::wav{.rate = 8000, .data_size = 4 * frames}, frames * 2,
                                [&](uint8_t *block, size_t length) {
                                    for (size_t done = 0; done < length;) {
                                        const size_t count =
                                            std::min(length - done, period.size() - at_byte);
                                        std::memcpy(block + done, period.data() + at_byte, count);
                                        done += count;
                                        at_byte = (at_byte + count) % period.size();
                                    }
                                }));
    test::child_result result =
        run_pavi({"play", "-q", path, "--start", "1062", "-o", dir + "/out.wav"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output,
              "pavi: " + path + ": cut short: 8500000 of the 17000000 frames its header says\n");
    std::vector<float> expected;
    for (uint64_t frame = 1062 * 8000; frame < frames; ++frame)
        expected.push_back(float(1000 + frame % 20000) / 32768.0f);
    EXPECT_TRUE(test::read_written(dir + "/out.wav").samples == expected);
}

TEST(Output, ALongToneIsOneUnbrokenWaveAcrossItsPieces)
{
    // 600 s at 8000 Hz: 4,800,000 frames in pieces of 2^20, each queued after
    // the one before. Every sampled sine follows x[n-1] + x[n+1] = 2 cos(w)
    // x[n]: a frame missing, repeated or silent at a join misses it by far
    // more than single-precision rounding does.
    const std::string file = test::temp_dir() + "/tone.wav";
    test::child_result result =
        run_pavi({"tone", "--freq", "251", "--rate", "8000", "--seconds", "600", "-o", file});
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound tone = test::read_written(file);
    ASSERT_EQ(tone.samples.size(), 2u * 4800000);
    const double twice_cos = 2.0 * std::cos(2.0 * std::numbers::pi * 251.0 / 8000.0);
    double worst = 0.0;
    for (size_t n = 1; n + 1 < 4800000; ++n) {
        const float *x = &tone.samples[2 * n];
        ASSERT_EQ(x[0], x[1]) << "frame " << n;
        worst = std::max(worst, std::fabs(double(x[-2]) + x[2] - twice_cos * x[0]));
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_EQ(tone.samples[0], 0.0f); // sin 0
}

// ---------------------------------------------------------------------------
// What cannot be written

// A command line and what pavi says of it. "DIR" stands for a folder holding
// "ramp.wav", a folder "folder.wav" and a pipe "pipe.flac"; every case leaves
// it as it was.
using failure_case = test::command_case;

class Failure : public testing::TestWithParam<failure_case> {};

TEST_P(Failure, IsSaidAndLeavesNothing)
{
    const std::string dir = test::temp_dir();
    write_ramp(dir + "/ramp.wav");
    ASSERT_EQ(mkdir((dir + "/folder.wav").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.flac").c_str(), 0600), 0);
    const test::substitutions tokens{{"DIR", dir}};
    test::child_result result = run_pavi(test::substituted(GetParam().arguments, tokens),
                                         [] { freopen("/dev/null", "w", stdout); });
    EXPECT_EQ(result.status, GetParam().status) << result.output;
    EXPECT_EQ(test::first_line(result.output), test::substituted(GetParam().first_line, tokens));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.wav", "pipe.flac", "ramp.wav"}));
}

const char *const seeks = "libsndfile writes this format only into a file it can seek in, and "
                          "WAV into any (--output - for standard output)";

INSTANTIATE_TEST_SUITE_P(
    Output, Failure,
    testing::Values(
        failure_case{"UnknownExtension",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out.xyz"},
                     2,
                     "pavi: --output DIR/out.xyz: pavi writes no sound format with the extension "
                     ".xyz (.wav, .flac, .ogg, .opus, .mp3, .aiff and the others of libsndfile)"},
        failure_case{"ToneUnknownExtension",
                     {"tone", "--output", "DIR/out.Tone"},
                     2,
                     "pavi: --output DIR/out.Tone: pavi writes no sound format with the "
                     "extension .tone (.wav, .flac, .ogg, .opus, .mp3, .aiff and the others of "
                     "libsndfile)"},
        // Said before the file is opened, which this one would refuse.
        failure_case{"ToneAtHalfTheRate",
                     {"tone", "--freq", "4000", "--rate", "8000", "-o", "/dev/full"},
                     2,
                     "pavi: --freq must be above 0 and below half the rate, 4000 Hz"},
        failure_case{"NoExtension",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out"},
                     2,
                     "pavi: --output DIR/out: the extension chooses the format, and there is "
                     "none: give one, as .wav or .flac"},
        failure_case{"NoName",
                     {"play", "DIR/ramp.wav", "-o", ""},
                     2,
                     "pavi: --output needs a file name (- for standard output)"},
        failure_case{"AndADevice",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out.wav", "--device", "default"},
                     2,
                     "pavi: --device and --output cannot both be given"},
        failure_case{"EndlessLoop",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out.wav", "--loop"},
                     2,
                     "pavi: --loop without a count never ends, and a file must: give a count, "
                     "as --loop=3"},
        failure_case{"NoChannels",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out.wav", "--channels", "33"},
                     2,
                     "pavi: --channels must be a whole number from 1 to 32, not 33"},
        failure_case{"NoRate",
                     {"play", "DIR/ramp.wav", "-o", "DIR/out.wav", "--rate", "0"},
                     2,
                     "pavi: --rate must be a whole number above 0, not 0"},
        failure_case{"MissingFolder",
                     {"play", "DIR/ramp.wav", "-o", "DIR/missing/out.wav"},
                     1,
                     "pavi: cannot write DIR/missing/out.wav: No such file or directory"},
        failure_case{"AFolder",
                     {"play", "DIR/ramp.wav", "-o", "DIR/folder.wav"},
                     1,
                     "pavi: cannot write DIR/folder.wav: Is a directory"},
        failure_case{"APipeForAFormatThatSeeks",
                     {"play", "DIR/ramp.wav", "-o", "DIR/pipe.flac"},
                     1,
                     std::string("pavi: cannot write DIR/pipe.flac: ") + seeks},
        failure_case{"ChannelsTheFormatRefuses",
                     {"play", "DIR/ramp.wav", "--channels", "20", "-o", "DIR/out.flac"},
                     1,
                     "pavi: cannot write DIR/out.flac: its format takes no 20 channels at 8000 Hz"},
        failure_case{"AFullDevice",
                     {"play", "DIR/ramp.wav", "-o", "/dev/full"},
                     1,
                     "pavi: cannot write /dev/full: No space left on device"},
        failure_case{"ToneOnAFullDevice",
                     {"tone", "-o", "/dev/full"},
                     1,
                     "pavi: cannot write /dev/full: No space left on device"},
        // A file holds every sound asked for, or none.
        failure_case{"AMissingFirstFile",
                     {"play", "DIR/missing.wav", "DIR/ramp.wav", "-o", "DIR/out.wav"},
                     1,
                     "pavi: DIR/missing.wav: no such file"},
        failure_case{"AMissingLaterFile",
                     {"play", "DIR/ramp.wav", "DIR/missing.wav", "-o", "DIR/out.wav"},
                     1,
                     "pavi: DIR/missing.wav: no such file"}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

TEST(Output, EndsAtTheFirstFileThatCannotBeRead)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    test::child_result result = run_pavi(
        {"play", "-q", ramp_file, dir + "/gone.wav", dir + "/missing.wav", "-o", dir + "/out.wav"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "pavi: " + dir + "/gone.wav: no such file\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"ramp.wav"});
}

TEST(Output, AFullFileSystemLeavesNoFile)
{
    // A limit on the size of a file stands for a full disk where no file
    // system can be mounted: a write past it fails (EFBIG), as one past the
    // end of the disk does (ENOSPC), once SIGXFSZ is ignored, as pavi keeps it.
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    test::child_result result = test::run_in_child([&] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        test::exec_pavi({"play", "-q", ramp_file, "--loop=10", "-o", dir + "/out.wav"});
    });
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, "pavi: cannot write " + dir + "/out.wav: File too large\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"ramp.wav"});
}

TEST(Output, AClosedPipeIsSaidWithStatus1)
{
    // pavi play x.wav -o - | head -c 100: 160 kB for a pipe that holds 64 kB,
    // closed after 100 bytes.
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir + "/ramp.wav");
    int sound[2];
    ASSERT_EQ(pipe(sound), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(sound[1], STDOUT_FILENO);
        close(sound[0]);
        close(sound[1]);
        const int errors = open((dir + "/errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errors, STDERR_FILENO);
        test::exec_pavi({"play", "-q", ramp_file, "--loop=10", "-o", "-"});
    }
    close(sound[1]);
    char head[100];
    size_t got = 0;
    for (ssize_t count;
         got < sizeof head && (count = read(sound[0], head + got, sizeof head - got)) > 0;)
        got += size_t(count);
    close(sound[0]);
    EXPECT_EQ(got, sizeof head);
    int status = 0;
    ASSERT_TRUE(test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(test::read_text(dir + "/errors"),
              "pavi: cannot write standard output: Broken pipe\n");
}

TEST(Output, CtrlCLeavesNoFileAndEndsBySigint)
{
    // Files to write, then standard input, which never ends while the test
    // holds it: pavi renders the first files, then waits, its file half done.
    // Its file is under another name until it is whole.
    const auto file_size = [](const std::string &dir) -> std::optional<uintmax_t> {
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename() != "ramp.wav")
                return entry.file_size();
        return std::nullopt;
    };
    struct moment {
        const char *name;
        std::function<bool(pid_t, const std::string &)> reached;
    };
    const moment moments[] = {
        {"as its file appears",
         [&](pid_t, const std::string &dir) { return file_size(dir).has_value(); }},
        {"with a first sound written",
         [&](pid_t, const std::string &dir) { return file_size(dir).value_or(0) > 4000 * 4; }},
        // Its main thread polls nowhere else once its file is open.
        {"as it waits for standard input",
         [&](pid_t pid, const std::string &dir) {
             return file_size(dir) &&
                    test::read_text("/proc/" + std::to_string(pid) + "/wchan").find("poll") !=
                        std::string::npos;
         }},
    };
    for (const moment &when : moments) {
        SCOPED_TRACE(when.name);
        const std::string dir = test::temp_dir();
        const std::string errors = test::temp_dir() + "/errors";
        const std::string ramp_file = write_ramp(dir + "/ramp.wav");
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            close(input[0]);
            close(input[1]);
            const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, STDERR_FILENO);
            test::exec_pavi({"play", "-q", ramp_file, ramp_file, ramp_file, ramp_file, ramp_file,
                             ramp_file, "-", "-o", dir + "/out.wav"});
        }
        close(input[0]);
        const bool reached = test::wait_until([&] { return when.reached(pid, dir); }, 20s);
        kill(pid, SIGINT);
        int status = 0;
        const bool ended =
            test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
        close(input[1]);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(reached);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_EQ(test::read_text(errors),
                  "pavi: interrupted: " + dir + "/out.wav was not written\n");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"ramp.wav"});
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// --replay-gain, on a FLAC ramp tagged by metaflac

struct replay_gain_case {
    const char *name;
    const char *tags; // metaflac's --set-tag options
    const char *mode;
    double factor; // what the samples are multiplied by
};

void PrintTo(const replay_gain_case &c, std::ostream *out) { *out << c.name; }

class ReplayGain : public testing::TestWithParam<replay_gain_case> {};

TEST_P(ReplayGain, PlaysAtTheTaggedGainKeptFromClippingByThePeak)
{
    const std::string dir = test::temp_dir();
    const std::string flac = dir + "/ramp.flac";
    const std::string command = "flac --silent -o " + flac + " " + write_ramp(dir + "/ramp.wav") +
                                " && metaflac " + GetParam().tags + " " + flac;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string file = dir + "/rendered.wav";
    test::child_result result =
        run_pavi({"play", "--replay-gain", GetParam().mode, flac, "--output", file});
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound sound = test::read_written(file);
    ASSERT_EQ(sound.samples.size(), 4000u);
    for (int i = 0; i < 4000; ++i)
        ASSERT_NEAR(sound.samples[size_t(i)], ramp(i) * GetParam().factor, 1.0 / 32768)
            << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Play, ReplayGain,
    testing::Values(replay_gain_case{"Track", "'--set-tag=REPLAYGAIN_TRACK_GAIN=-6.02 dB'", "track",
                                     std::pow(10.0, -6.02 / 20)},
                    replay_gain_case{"TrackPeakLimits",
                                     "'--set-tag=REPLAYGAIN_TRACK_GAIN=+6.00 dB' "
                                     "--set-tag=REPLAYGAIN_TRACK_PEAK=0.8",
                                     "track", 1 / 0.8},
                    replay_gain_case{"Album",
                                     "'--set-tag=REPLAYGAIN_TRACK_GAIN=-6.02 dB' "
                                     "'--set-tag=REPLAYGAIN_ALBUM_GAIN=-12.00 dB'",
                                     "album", std::pow(10.0, -12.0 / 20)},
                    replay_gain_case{"AlbumFallsBackToTrack",
                                     "'--set-tag=REPLAYGAIN_TRACK_GAIN=-6.02 dB'", "album",
                                     std::pow(10.0, -6.02 / 20)},
                    replay_gain_case{"Untagged", "--set-tag=TITLE=Ramp", "album", 1}),
    [](const testing::TestParamInfo<replay_gain_case> &info) {
        return std::string(info.param.name);
    });

// pavi info shows the tags, the layout and the bit rate, in text and JSON.
TEST(Info, ShowsTheTagsLayoutAndBitRate)
{
    const std::string dir = test::temp_dir();
    const std::string flac = dir + "/ramp.flac";
    const std::string command = "flac --silent -o " + flac + " " + write_ramp(dir + "/ramp.wav") +
                                " && metaflac --set-tag=TITLE=Ramp --set-tag=ARTIST=Pavi "
                                "'--set-tag=REPLAYGAIN_TRACK_GAIN=-3.50 dB' "
                                "--set-tag=REPLAYGAIN_TRACK_PEAK=0.25 " +
                                flac;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    test::child_result text = run_pavi({"info", flac});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("\n  layout: mono, "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("\n  title: Ramp\n  artist: Pavi\n"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\n  ReplayGain track: -3.50 dB, peak 0.25\n"), std::string::npos)
        << text.output;
    test::child_result json = run_pavi({"info", "--json", flac});
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_NE(json.output.find("\"layout\": \"mono\", \"bit_rate\": "), std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("\"tags\": {\"title\": \"Ramp\", \"artist\": \"Pavi\"}, "
                               "\"replay_gain\": {\"track_gain_db\": -3.5, \"track_peak\": 0.25, "
                               "\"album_gain_db\": null, \"album_peak\": null}}"),
              std::string::npos)
        << json.output;
}

} // namespace
