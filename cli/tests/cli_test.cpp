// The pavi program as its users run it: real WAVE files, real PortAudio
// playback into a captured ALSA device, keys through a pseudo-terminal.

#include "session.h"
#include "support.h"
#include "written.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::exec_pavi;
using test::terminal_session;

using test::ramp;
using test::ramp_frames;
using test::ramp_rate;
using test::run_pavi;

constexpr float step = 1.0f / 32768.0f; // between neighbouring frames of a ramp

// The ramp of 0.5 s as "ramp.wav" in `dir`.
std::string write_ramp(const std::string &dir) { return test::write_ramp(dir + "/ramp.wav"); }

// The captured sound without PortAudio's priming zeros before it and the
// silence that fills the last buffer after it.
std::vector<float> played(const std::string &capture, unsigned channels)
{
    std::vector<float> values = test::captured_frames(capture, channels);
    while (!values.empty() && values.back() == 0.0f)
        values.pop_back();
    return values;
}

// ---------------------------------------------------------------------------
// Command line

// A command line and what pavi says of it. "RAMP" stands for a sound of 0.5 s,
// "MISSING" for a file that is not there, in the arguments and in the line.
using usage_case = test::command_case;

class Usage : public testing::TestWithParam<usage_case> {};

TEST_P(Usage, SaysWhatIsWrongFirstWithItsStatus)
{
    const std::string dir = test::temp_dir();
    const test::substitutions tokens{{"RAMP", write_ramp(dir)}, {"MISSING", dir + "/missing.wav"}};
    const std::vector<std::string> arguments = test::substituted(GetParam().arguments, tokens);
    test::child_result result = run_pavi(arguments, [] {
        test::discard_playback();
        freopen("/dev/null", "w", stdout);
    });
    const std::string first_line = test::first_line(result.output);
    EXPECT_EQ(result.status, GetParam().status) << first_line;
    EXPECT_EQ(first_line, test::substituted(GetParam().first_line, tokens));
    if (GetParam().status == 2) {
        test::child_result whole = run_pavi(arguments, test::discard_playback);
        EXPECT_NE(whole.output.find("Run 'pavi --help' for more information."), std::string::npos)
            << whole.output;
        EXPECT_EQ(whole.output.find("ramp.wav:"), std::string::npos) << "it played";
    }
}

const char *const speed_range =
    "pavi: --speed must be between 0.0625 and 16, or between -16 and -0.0625";
const char *const start_range =
    "pavi: RAMP: skipped: --start must be between 0 and the sound's length, 0.5 s";
const char *const volume_range = "pavi: --volume must be a factor from 0 to 16 or a level in dB "
                                 "up to +24dB, such as 0.5 or -6dB";
const char *const file_required = "pavi: a sound file is required (- for standard input)";
const char *const day = "pavi: --seconds must be above 0 and at most 86400 (a day)";

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    testing::Values(
        usage_case{"NoCommand", {}, 2, "pavi: a command is required: info, play or tone"},
        usage_case{"UnknownCommand",
                   {"sing"},
                   2,
                   "pavi: unknown command sing: the commands are info, play and tone"},
        usage_case{"UnknownOptionWithoutCommand", {"--bogus"}, 2, "pavi: unknown option --bogus"},
        usage_case{"UnknownOptionBeforeMissingFile",
                   {"play", "--bogus"},
                   2,
                   "pavi: unknown option --bogus"},
        usage_case{"UnknownOptionWithAValue",
                   {"play", "RAMP", "--vol", "0.5"},
                   2,
                   "pavi: unknown option --vol"},
        usage_case{
            "UnknownInfoOption", {"info", "--fast", "RAMP"}, 2, "pavi: unknown option --fast"},
        usage_case{"InfoWithoutFile", {"info"}, 2, file_required},
        usage_case{"PlayWithoutFile", {"play"}, 2, file_required},
        usage_case{
            "OptionWithoutItsValue", {"play", "RAMP", "--speed"}, 2, "pavi: --speed needs a value"},
        usage_case{"ToneTakesNoFile", {"tone", "RAMP"}, 2, "pavi: unexpected argument RAMP"},
        usage_case{"SpeedNotANumber",
                   {"play", "RAMP", "--speed", "fast"},
                   2,
                   "pavi: --speed: fast is not a number"},
        usage_case{"SpeedInHexadecimal",
                   {"play", "RAMP", "--speed", "0x10"},
                   2,
                   "pavi: --speed: 0x10 is not a number"},
        usage_case{"EmptyValueBeforeTheFile",
                   {"play", "--loop=", "RAMP"},
                   2,
                   "pavi: the value of --loop= is empty"},
        usage_case{"EmptyValueAfterTheFile",
                   {"play", "RAMP", "--volume="},
                   2,
                   "pavi: the value of --volume= is empty"},
        usage_case{"SpeedZero", {"play", "RAMP", "--speed", "0"}, 2, speed_range},
        usage_case{"SpeedNan",
                   {"play", "RAMP", "--speed", "nan"},
                   2,
                   "pavi: --speed: nan is not a number"},
        usage_case{"SpeedTooSlow", {"play", "RAMP", "--speed", "-0.06"}, 2, speed_range},
        usage_case{"SpeedTooFast", {"play", "RAMP", "--speed", "17"}, 2, speed_range},
        usage_case{"TempoTooSlow",
                   {"play", "RAMP", "--tempo", "0.2"},
                   2,
                   "pavi: --tempo must be between 0.25 and 4, not 0.2"},
        usage_case{"TempoTooFast",
                   {"play", "RAMP", "--tempo", "4.5"},
                   2,
                   "pavi: --tempo must be between 0.25 and 4, not 4.5"},
        usage_case{"PitchTooHigh",
                   {"play", "RAMP", "--pitch", "25"},
                   2,
                   "pavi: --pitch must be between -24 and 24 semitones, not 25"},
        usage_case{"PitchBackwards",
                   {"play", "RAMP", "--pitch", "2", "--speed", "-1"},
                   2,
                   "pavi: --tempo and --pitch play forward: not with a negative --speed"},
        usage_case{"NegativeStart",
                   {"play", "RAMP", "--start", "-1"},
                   2,
                   "pavi: --start must be 0 or later, not -1"},
        usage_case{"StartPastTheEnd", {"play", "RAMP", "--start", "0.6"}, 1, start_range},
        usage_case{"ClockStartPastTheEnd", {"play", "RAMP", "--start", "0:01"}, 1, start_range},
        usage_case{"SixtySecondsOnAClock",
                   {"play", "RAMP", "--start", "1:60"},
                   2,
                   "pavi: --start must be seconds or [h:]mm:ss[.t], not 1:60"},
        usage_case{"EndBeforeStart",
                   {"play", "RAMP", "--start", "0.3", "--end", "0.2"},
                   2,
                   "pavi: --end must come after --start in the direction it plays, above 0.3 s"},
        usage_case{"EndPastTheEnd",
                   {"play", "RAMP", "--end", "0:00.6"},
                   1,
                   "pavi: RAMP: skipped: --end must be between 0 and the sound's length, 0.5 s"},
        usage_case{"EndAndDuration",
                   {"play", "RAMP", "--end", "0.2", "--duration", "0.1"},
                   2,
                   "pavi: --end and --duration cannot both be given"},
        usage_case{"ZeroDuration",
                   {"play", "RAMP", "--duration", "0"},
                   2,
                   "pavi: --duration must be above 0"},
        usage_case{"NoPlays",
                   {"play", "RAMP", "--loop=0"},
                   2,
                   "pavi: --loop=N must be a whole number of plays, 1 or more, not 0"},
        usage_case{"EndlessLoopWithoutATerminal",
                   {"play", "RAMP", "--loop"},
                   2,
                   "pavi: --loop without a count plays until a key stops it, and there is no "
                   "terminal to press one on: give a count, as --loop=3"},
        usage_case{"VolumeTooLoud", {"play", "RAMP", "--volume", "17"}, 2, volume_range},
        usage_case{
            "VolumeTooLoudInDecibels", {"play", "RAMP", "--volume", "+25dB"}, 2, volume_range},
        usage_case{"VolumeNotANumber", {"tone", "--volume", "loud"}, 2, volume_range},
        usage_case{"UnknownWave",
                   {"tone", "--wave", "organ"},
                   2,
                   "pavi: --wave must be sine, square, saw, triangle or noise, not organ"},
        usage_case{"NegativeFrequency",
                   {"tone", "--freq", "-5"},
                   2,
                   "pavi: --freq must be above 0 and below half the rate, 22050 Hz"},
        usage_case{"FrequencyAtHalfTheRate",
                   {"tone", "--freq", "4000", "--rate", "8000"},
                   2,
                   "pavi: --freq must be above 0 and below half the rate, 4000 Hz"},
        usage_case{"ZeroSeconds", {"tone", "--seconds", "0"}, 2, day},
        usage_case{"MoreThanADay", {"tone", "--seconds", "86401"}, 2, day},
        usage_case{"MoreThanADayOnAClock", {"tone", "--seconds", "24:00:01"}, 2, day},
        usage_case{"ZeroRate",
                   {"tone", "--rate", "0"},
                   2,
                   "pavi: --rate must be a whole number above 0, not 0"},
        usage_case{"FractionalRate",
                   {"tone", "--rate", "8000.5"},
                   2,
                   "pavi: --rate must be a whole number above 0, not 8000.5"},
        usage_case{"UnknownQuality",
                   {"play", "RAMP", "--quality", "best"},
                   2,
                   "pavi: --quality must be drop, linear, cubic or sinc, not best"},
        usage_case{"UnknownDevice",
                   {"play", "RAMP", "--device", "nowhere"},
                   1,
                   "pavi: no output device named nowhere (pavi --list-devices lists them)"},
        usage_case{"DeviceByName", {"play", "RAMP", "--device", "default"}, 0, ""},
        usage_case{"MissingFileAmongOthers",
                   {"play", "MISSING", "RAMP"},
                   1,
                   "pavi: MISSING: no such file"},
        usage_case{"Played", {"play", "RAMP", "--start", "0:00.4", "--volume", "-6dB"}, 0, ""}),
    [](const testing::TestParamInfo<usage_case> &info) { return std::string(info.param.name); });

TEST(Cli, HelpAndVersionExitWithStatus0)
{
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--help"}, "tone"},
        {{"--version"}, PAVI_VERSION},
        {{"info", "--help"}, "--verbose"},
        {{"play", "--help"}, "--speed"},
        {{"play", "--help"}, "q, Q, Esc  quit"},
        {{"play", "--help"}, "seek 5 s"},
        {{"play", "--help"}, "128 + N  ended by signal N"},
        {{"tone", "--help"}, "--wave"},
        {{"tone", "--help"}, "Exit status"},
    };
    for (const auto &[arguments, expected] : cases) {
        test::child_result result = run_pavi(arguments);
        EXPECT_EQ(result.status, 0) << arguments[0];
        EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
    }
}

// ---------------------------------------------------------------------------
// info

// Stereo at 8000 Hz, one second: channel 1 holds 0.25 throughout; channel 2
// alternates ±0.5 in the first half and is silent in the second.
std::string write_known_file(const std::string &dir)
{
    test::wav file{.channels = 2, .rate = 8000};
    for (int i = 0; i < 8000; ++i) {
        test::put_16(file.data, 8192);
        test::put_16(file.data, i >= 4000 ? 0 : i % 2 ? uint16_t(-16384) : 16384);
    }
    return test::write_file(dir + "/known.wav", file.build());
}

// The overview of the known file: a column per 1/64 of the sound.
std::string overview_of(const char *first_half, const char *second_half)
{
    std::string overview;
    for (int i = 0; i < 64; ++i)
        overview += i < 32 ? first_half : second_half;
    return overview;
}

TEST(Info, ShowsFormatLevelsAndOverview)
{
    std::string file = write_known_file(test::temp_dir());
    const std::string header = file +
                               "\n"
                               "  WAV, 16-bit PCM, 2 channels, 8000 Hz, 8000 frames, 1.000 s\n"
                               "  layout: stereo\n"
                               "  channel 1: peak -12.0 dBFS, RMS -12.0 dBFS\n"
                               "  channel 2: peak -6.0 dBFS, RMS -9.0 dBFS\n";
    // In dB: -6 dBFS is the seventh block of 6 dB from -48, -12 dBFS the sixth.
    test::child_result result = run_pavi({"info", file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output,
              header + "  " + overview_of("▇", "▆") + "  (dB, ▁ -48 to █ 0 dBFS, 6 dB a step)\n");
    // Linearly: 0.5 of full scale is the fourth block of eight, 0.25 the second.
    result = run_pavi({"info", "--linear", file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, header + "  " + overview_of("▄", "▂") + "  (linear, █ full scale)\n");
}

TEST(Info, QuietSoundIsSeenOnTheDecibelScale)
{
    // A square wave at 1/8 of full scale, -18 dBFS: the fifth block in dB,
    // the first (as silence would nearly be) on the linear scale.
    test::wav quiet{.rate = 8000};
    for (int i = 0; i < 800; ++i)
        test::put_16(quiet.data, i % 2 ? 4096 : uint16_t(-4096));
    std::string file = test::write_file(test::temp_dir() + "/quiet.wav", quiet.build());
    EXPECT_NE(run_pavi({"info", file}).output.find("  ▅▅▅▅"), std::string::npos);
    EXPECT_NE(run_pavi({"info", "--linear", file}).output.find("  ▁▁▁▁"), std::string::npos);
}

// Runs a shell command line in a child; its standard output.
std::string shell_output(const std::string &command)
{
    test::child_result result = test::run_in_child([&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    });
    EXPECT_EQ(result.status, 0) << command;
    return result.output;
}

TEST(Info, JsonIsOneObjectPerFileForAJsonParser)
{
    std::string dir = test::temp_dir();
    std::string good = write_known_file(dir);
    std::string not_wave = test::write_file(dir + "/text \"quoted\".wav", {'h', 'i'});
    test::child_result result = run_pavi({"info", "--json", good, not_wave});
    EXPECT_EQ(result.status, 1);
    std::string json = test::write_file(dir + "/info.json",
                                        test::bytes(result.output.begin(), result.output.end()));
    // Each line is one object (jq reads the lines one by one), then its fields.
    EXPECT_EQ(shell_output("while IFS= read -r line; do printf '%s' \"$line\" | jq -c type "
                           "|| exit 1; done < " +
                           json),
              "\"object\"\n\"object\"\n");
    EXPECT_EQ(shell_output("jq -r '[.path, .reader, .format, .channels, .rate, .frames, "
                           ".seconds, (.levels // [] | map(\"\\(.peak_dbfs) \\(.rms_dbfs)\") "
                           "| join(\",\")), .error // \"\"] | @tsv' " +
                           json),
              good + "\tpavi\tWAV, 16-bit PCM\t2\t8000\t8000\t1\t-12 -12,-6 -9\t\n" + not_wave +
                  "\t\t\t\t\t\t\t\tnot a sound file pavi knows\n");
}

TEST(Info, RefusedFileGivesStatus1AndTheOthersAreStillShown)
{
    std::string dir = test::temp_dir();
    std::string good = write_known_file(dir);
    std::string not_wave = test::write_file(dir + "/text.wav", {'h', 'e', 'l', 'l', 'o'});
    test::child_result result = run_pavi({"info", not_wave, dir + "/missing.wav", good});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not a sound file"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("no such file"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("8000 frames"), std::string::npos) << result.output;
}

TEST(Info, VerboseShowsTheReaderAndTheDecodersProgress)
{
    std::string file = write_known_file(test::temp_dir());
    for (const char *verbose_only : {"reading format chunk", "loaded by pavi: WAV, 16-bit PCM"}) {
        EXPECT_NE(run_pavi({"info", "--verbose", file}).output.find(verbose_only),
                  std::string::npos);
        EXPECT_EQ(run_pavi({"info", file}).output.find(verbose_only), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// play, without a terminal

// ALSA's default device captures each stream that opens it into a file of its
// own, in the order they open: `path`, then `path.0001`, `path.0002`...
// Returns `path`.
std::string capture_each_stream()
{
    std::string home = test::temp_dir();
    std::string path = home + "/capture.raw";
    std::ofstream(home + "/.asoundrc") << "pcm.!default {\n  type file\n  slave.pcm { type null }\n"
                                          "  file \"" +
                                              path + "\"\n  format \"raw\"\n  truncate false\n}\n";
    setenv("HOME", home.c_str(), 1);
    setenv("ALSA_CONFIG_PATH", (home + "/.asoundrc").c_str(), 1);
    return path;
}

// The capture of the nth stream that played (from 0), or "" while there is
// none. Streams opened only to ask which formats the device takes leave
// empty files.
std::string nth_capture(const std::string &path, int n)
{
    for (int opened = 0;; ++opened) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%04d", opened);
        std::string file = opened == 0 ? path : path + suffix;
        std::ifstream capture(file, std::ios::ate);
        if (!capture)
            return "";
        if (capture.tellg() > 0 && n-- == 0)
            return file;
    }
}

struct play_case {
    const char *name;
    std::vector<std::string> options; // "RAMP" for the ramp, "-" for it on standard input
    std::vector<float> values;        // heard, in order, `channels` a frame
    float tolerance = 0.0f;
    // Values at each end held to no tolerance: where a kernel reads past the
    // sound's ends (and a band-limited one rings).
    size_t loose_ends = 0;
    unsigned channels = 1; // of the stream, and its rate
    int rate = ramp_rate;
};

std::vector<int> frames_from(int first, int last, int stride = 1)
{
    std::vector<int> frames;
    for (int f = first; stride > 0 ? f <= last : f >= last; f += stride)
        frames.push_back(f);
    return frames;
}

// The ramp's frames, in order, times `gain`; `times` over; each value
// `copies` times in a row (the channels of a frame, or the frames of a
// speed below 1).
std::vector<float> ramp_values(const std::vector<int> &frames, float gain = 1.0f, int times = 1,
                               int copies = 1)
{
    std::vector<float> values;
    for (int play = 0; play < times; ++play)
        for (int frame : frames)
            values.insert(values.end(), size_t(copies), ramp(frame) * gain);
    return values;
}

// The ramp at half speed between its frames too: a straight line, which
// linear and cubic interpolation keep.
std::vector<float> ramp_at_half_speed()
{
    std::vector<float> values;
    for (int k = 0; k < 2 * ramp_frames; ++k)
        values.push_back((1000.0f + float(k) / 2.0f) * step);
    return values;
}

void PrintTo(const play_case &c, std::ostream *out) { *out << c.name; }

// The values heard through the device are the rendered ones, bit for bit.
void expect_same_values(const std::vector<float> &heard, const std::vector<float> &rendered)
{
    ASSERT_EQ(heard.size(), rendered.size());
    const auto differs = std::mismatch(heard.begin(), heard.end(), rendered.begin());
    EXPECT_EQ(differs.first, heard.end()) << "value " << differs.first - heard.begin() << ": heard "
                                          << *differs.first << ", rendered " << *differs.second;
}

class Play : public testing::TestWithParam<play_case> {};

TEST_P(Play, RenderedFramesFollowTheOptionsAndAreThoseTheDeviceRecords)
{
    const play_case &c = GetParam();
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir);
    auto run_play = [&](const std::vector<std::string> &more) {
        std::vector<std::string> arguments{"play"};
        for (const std::string &option : c.options)
            arguments.push_back(option == "RAMP" ? ramp_file : option);
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run_pavi(arguments, [&] {
            const int file = open(ramp_file.c_str(), O_RDONLY);
            dup2(file, STDIN_FILENO);
        });
    };

    // Rendered into a file: the frames the options make, and nothing before
    // or after them.
    const std::string file = dir + "/rendered.wav";
    test::child_result result = run_play({"--output", file});
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound rendered = test::read_written(file);
    ASSERT_EQ(rendered.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(rendered.channels, int(c.channels));
    ASSERT_EQ(rendered.rate, c.rate);
    ASSERT_EQ(rendered.samples.size(), c.values.size());
    for (size_t i = c.loose_ends; i + c.loose_ends < c.values.size(); ++i)
        ASSERT_NEAR(rendered.samples[i], c.values[i], c.tolerance) << "value " << i;

    // Played through the device, all on one stream (plays and files follow
    // each other with no silence between them): the same frames, bit for
    // bit, once the engine's silence before the first voice and after the
    // last is left out.
    const std::string capture = capture_each_stream();
    result = run_play({});
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(nth_capture(capture, 1), "") << "more than one stream";
    expect_same_values(played(nth_capture(capture, 0), c.channels), rendered.samples);
}

// -6 dB as a factor, in single precision as the engine's gain takes it.
const float minus_6_db = float(std::pow(10.0, -6.0 / 20.0));

INSTANTIATE_TEST_SUITE_P(
    Cli, Play,
    testing::Values(
        play_case{"Forward", {"RAMP"}, ramp_values(frames_from(0, ramp_frames - 1))},
        play_case{"Backward",
                  {"RAMP", "--speed", "-1"},
                  ramp_values(frames_from(ramp_frames - 1, 0, -1))},
        play_case{"DoubleSpeed",
                  {"RAMP", "--speed", "2", "--quality", "drop"},
                  ramp_values(frames_from(0, ramp_frames - 1, 2))},
        // The default, band-limited: a ramp is a straight line, which its
        // low-pass keeps, but for the kernel's width at either end.
        play_case{"DoubleSpeedBandLimited",
                  {"RAMP", "--speed", "2"},
                  ramp_values(frames_from(0, ramp_frames - 1, 2)),
                  1e-5f,
                  64},
        play_case{"FromASecond",
                  {"RAMP", "--start", "0.25"},
                  ramp_values(frames_from(2000, ramp_frames - 1))},
        play_case{"FromAClockTime",
                  {"RAMP", "--start", "0:00.25"},
                  ramp_values(frames_from(2000, ramp_frames - 1))},
        play_case{"BackwardFromASecond",
                  {"RAMP", "--speed", "-1", "--start", "0.25"},
                  ramp_values(frames_from(2000, 0, -1))},
        play_case{"ToAnEnd", {"RAMP", "--end", "0.25"}, ramp_values(frames_from(0, 1999))},
        play_case{"ForADuration",
                  {"RAMP", "--start", "0.125", "--duration", "0.25"},
                  ramp_values(frames_from(1000, 2999))},
        play_case{"BackwardToAnEnd",
                  {"RAMP", "--speed", "-1", "--end", "0.25"},
                  ramp_values(frames_from(ramp_frames - 1, 2000, -1))},
        play_case{"HalfTheVolume",
                  {"RAMP", "--volume", "0.5"},
                  ramp_values(frames_from(0, ramp_frames - 1), 0.5f)},
        play_case{"VolumeInDecibels",
                  {"RAMP", "--volume", "-6dB"},
                  ramp_values(frames_from(0, ramp_frames - 1), minus_6_db),
                  1e-7f},
        play_case{"ThreePlays",
                  {"RAMP", "--loop=3"},
                  ramp_values(frames_from(0, ramp_frames - 1), 1.0f, 3)},
        play_case{"TwoPlaysBackward",
                  {"RAMP", "--speed", "-1", "--loop=2"},
                  ramp_values(frames_from(ramp_frames - 1, 0, -1), 1.0f, 2)},
        play_case{"TwoPlaysOfEachFile",
                  {"RAMP", "--loop", "2", "RAMP"},
                  ramp_values(frames_from(0, ramp_frames - 1), 1.0f, 4)},
        play_case{"TwoFiles",
                  {"RAMP", "RAMP", "--end", "0.125"},
                  ramp_values(frames_from(0, 999), 1.0f, 2)},
        // The bounds of --speed and --start are taken.
        play_case{"FastestSpeed",
                  {"RAMP", "--speed", "16", "--quality", "drop"},
                  ramp_values(frames_from(0, ramp_frames - 1, 16))},
        play_case{"SlowestSpeed",
                  {"RAMP", "--speed", "0.0625", "--start", "0.4975", "--quality", "drop"},
                  ramp_values([] {
                      std::vector<int> frames;
                      for (int f = ramp_frames - 20; f < ramp_frames; ++f)
                          frames.insert(frames.end(), 16, f);
                      return frames;
                  }())},
        play_case{
            "FromTheStart", {"RAMP", "--start", "0"}, ramp_values(frames_from(0, ramp_frames - 1))},
        play_case{"StandardInput", {"-"}, ramp_values(frames_from(0, ramp_frames - 1))},
        play_case{"HalfSpeed",
                  {"RAMP", "--speed", "0.5", "--quality", "drop"},
                  ramp_values(frames_from(0, ramp_frames - 1), 1.0f, 1, 2)},
        // The last frame is half of one past the sound's end, which the
        // kernels read as silence.
        play_case{"HalfSpeedLinear",
                  {"RAMP", "--speed", "0.5", "--quality", "linear"},
                  ramp_at_half_speed(),
                  0.0f,
                  1},
        play_case{"HalfSpeedCubic",
                  {"RAMP", "--speed", "0.5", "--quality", "cubic"},
                  ramp_at_half_speed(),
                  1e-7f,
                  3},
        play_case{
            "HalfSpeedBandLimited", {"RAMP", "--speed", "0.5"}, ramp_at_half_speed(), 1e-5f, 64},
        play_case{"BackwardLinear",
                  {"RAMP", "--speed", "-1", "--quality", "linear"},
                  ramp_values(frames_from(ramp_frames - 1, 0, -1))},
        // The mono sound on both sides of a stereo stream, at twice its rate.
        play_case{"RateAndChannels",
                  {"RAMP", "--rate", "16000", "--channels", "2", "--quality", "drop"},
                  ramp_values(frames_from(0, ramp_frames - 1), 1.0f, 1, 4),
                  0.0f,
                  0,
                  2,
                  16000}),
    [](const testing::TestParamInfo<play_case> &info) { return std::string(info.param.name); });

TEST(Play, ListsTheOutputDevicesTheDefaultMarked)
{
    test::child_result result = run_pavi({"--list-devices"}, test::discard_playback);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "* 0 default (128 channels, 44100 Hz)\n");
    result = run_pavi({"--list-devices"}, test::remove_audio_devices);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, "pavi: no audio output device found\n");
}

// --device takes what --list-devices shows (an index, a name), a name of
// ALSA's own and a sound server's sink name, given to ALSA's pulse plugin as
// its device: here a stand-in for the plugin, a file device that captures
// into a file named by its DEVICE argument.
TEST(Play, TheDeviceIsTakenByIndexNameAlsaNameOrSinkName)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir);
    const std::string config =
        "pcm.!default { type file slave.pcm { type null } file \"" + dir +
        "/default.raw\" format \"raw\" }\n"
        "pcm.pulse {\n  @args [ DEVICE ]\n  @args.DEVICE { type string default \"none\" }\n"
        "  type file\n  slave.pcm { type null }\n"
        "  file { @func concat strings [ \"" +
        dir + "/sink-\" $DEVICE \".raw\" ] }\n  format \"raw\"\n}\n";
    const auto use_config = [&] { test::use_alsa_config(config); };
    EXPECT_EQ(run_pavi({"--list-devices"}, use_config).output,
              "  0 pulse (128 channels, 44100 Hz)\n* 1 default (128 channels, 44100 Hz)\n");
    const std::pair<const char *, const char *> cases[] = {
        {"1", "default.raw"},          {"default", "default.raw"},        {"0", "sink-none.raw"},
        {"pulse:abc", "sink-abc.raw"}, {"a_sink.1", "sink-a_sink.1.raw"},
    };
    for (const auto &[device, capture] : cases) {
        for (const char *old : {"default.raw", "sink-none.raw"})
            std::remove((dir + "/" + old).c_str());
        test::child_result result = run_pavi({"play", "--device", device, ramp_file}, use_config);
        EXPECT_EQ(result.status, 0) << device << ": " << result.output;
        EXPECT_EQ(played(dir + "/" + capture, 1), ramp_values(frames_from(0, ramp_frames - 1)))
            << device;
    }
    for (const char *unknown : {"2", "nowhere:x", "no sink"}) {
        test::child_result result = run_pavi({"play", "--device", unknown, ramp_file}, use_config);
        EXPECT_EQ(result.status, 1) << unknown;
        EXPECT_EQ(result.output, std::string("pavi: no output device named ") + unknown +
                                     " (pavi --list-devices lists them)\n");
    }
}

TEST(Play, RefusedFileGivesStatus1)
{
    std::string file = test::write_file(test::temp_dir() + "/text.wav", {'n', 'o'});
    test::child_result result = run_pavi({"play", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not a sound file"), std::string::npos) << result.output;
}

// A WAVE file whose header says twice the frames it holds plays what it holds,
// and pavi says so.
TEST(Play, ACutFilePlaysWhatItHoldsAndSaysSo)
{
    std::string capture = capture_each_stream();
    test::wav file{.rate = ramp_rate, .data_size = 4 * ramp_frames};
    for (int i = 0; i < ramp_frames; ++i)
        test::put_16(file.data, uint16_t(1000 + i));
    const std::string path = test::write_file(test::temp_dir() + "/cut.wav", file.build());
    test::child_result result = run_pavi({"play", path});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("pavi: " + path +
                                 ": cut short: 4000 of the 8000 frames its header says\n"),
              std::string::npos)
        << result.output;
    std::vector<float> heard = played(nth_capture(capture, 0), 1);
    heard.erase(heard.begin(), std::find_if(heard.begin(), heard.end(),
                                            [](float value) { return value != 0.0f; }));
    ASSERT_EQ(heard.size(), size_t(ramp_frames));
    for (int i = 0; i < ramp_frames; ++i)
        ASSERT_EQ(heard[size_t(i)], ramp(i)) << "frame " << i;
}

TEST(Play, NoOutputDeviceIsSaidPlainly)
{
    std::string file = write_ramp(test::temp_dir());
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"play", file}, std::vector<std::string>{"tone"}}) {
        test::child_result result = run_pavi(arguments, test::remove_audio_devices);
        EXPECT_EQ(result.status, 1) << arguments[0];
        EXPECT_NE(result.output.find("no audio output device found"), std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("PortAudio error"), std::string::npos) << result.output;
    }
}

// ---------------------------------------------------------------------------
// Lists and playlists

// 100 frames at 8000 Hz, frame i holding first + i steps; in `dir`.
std::string write_run(const std::string &dir, const std::string &name, int first)
{
    test::wav file{.rate = ramp_rate};
    for (int i = 0; i < 100; ++i)
        test::put_16(file.data, uint16_t(first + i));
    return test::write_file(dir + "/" + name, file.build());
}

std::string write_text(const std::string &path, const std::string &text)
{
    return test::write_file(path, test::bytes(text.begin(), text.end()));
}

std::vector<float> run_values(const std::vector<int> &firsts)
{
    std::vector<float> values;
    for (int first : firsts)
        for (int i = 0; i < 100; ++i)
            values.push_back(float(first + i) * step);
    return values;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each file that cannot be played from --start is named and left out, and
// the rest of the list plays; status 1 at the end.
TEST(Lists, AFileThatCannotBePlayedIsNamedAndTheListGoesOn)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir); // 0.5 s
    test::wav short_file{.rate = ramp_rate};
    short_file.data.assign(2 * 800, 0x10); // 0.1 s
    const std::string too_short = test::write_file(dir + "/short.wav", short_file.build());
    const std::string not_sound = test::write_file(dir + "/text.wav", {'n', 'o'});
    const std::string capture = capture_each_stream();
    test::child_result result = run_pavi({"play", "--start", "0.25", too_short, ramp_file,
                                          dir + "/missing.wav", not_sound, ramp_file});
    EXPECT_EQ(result.status, 1) << result.output;
    for (const std::string &said :
         {too_short + ": skipped: --start must be between 0 and the sound's length, 0.1 s",
          dir + "/missing.wav: no such file", not_sound + ": not a sound file"})
        EXPECT_NE(result.output.find("pavi: " + said), std::string::npos) << result.output;
    EXPECT_EQ(count_of(result.output, ramp_file + ": WAV"), 2u) << result.output;
    EXPECT_EQ(played(nth_capture(capture, 0), 1),
              ramp_values(frames_from(2000, ramp_frames - 1), 1.0f, 2));
}

// An M3U list with CR LF lines, comments, #EXTINF titles and a relative path,
// naming a PLS list in a folder below it, which names a file by its absolute
// path and one relative to its own folder, out of their numbers' order: the
// files play in the lists' order, rendered as one sound, each titled.
TEST(Lists, PlaylistsPlayTheFilesTheyNameInOrder)
{
    const std::string dir = test::temp_dir();
    mkdir((dir + "/sub").c_str(), 0700);
    write_run(dir, "a.wav", 1000);
    write_run(dir, "b.wav", 5000);
    const std::string c = write_run(dir + "/sub", "c.wav", 9000);
    write_text(dir + "/sub/inner.pls", "[playlist]\nFile2=../b.wav\nTitle2=Bee\nFile1=" + c +
                                           "\nNumberOfEntries=2\nVersion=2\n");
    const std::string list = dir + "/list.m3u";
    write_text(list, "\xef\xbb\xbf#EXTM3U\r\n#EXTINF:1,The first\r\na.wav\r\n# a comment\r\n"
                     "\r\n  sub/inner.pls  \r\n");
    const std::string file = dir + "/rendered.wav";
    test::child_result result = run_pavi({"play", list, "--output", file});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(dir + "/a.wav (The first): WAV"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(dir + "/sub/../b.wav (Bee): WAV"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(c + ": WAV"), std::string::npos) << result.output;
    EXPECT_EQ(test::read_written(file).samples, run_values({1000, 9000, 5000}));
}

// Eight lists, each naming the next, play the file the last names; a ninth
// in front is one too deep.
TEST(Lists, ListsGoEightDeep)
{
    const std::string dir = test::temp_dir();
    write_run(dir, "a.wav", 1000);
    for (int i = 0; i < 9; ++i)
        write_text(dir + "/l" + std::to_string(i) + ".m3u",
                   i < 8 ? "l" + std::to_string(i + 1) + ".m3u\n" : "a.wav\n");
    test::child_result result = run_pavi({"play", dir + "/l1.m3u"}, test::discard_playback);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(dir + "/a.wav: WAV"), std::string::npos) << result.output;
    result = run_pavi({"play", dir + "/l0.m3u"}, test::discard_playback);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, "pavi: " + dir + "/l8.m3u: a playlist inside 8 others, which pavi " +
                                 "does not read (does a list name itself?)\n");
}

// A playlist names files only: a URL is refused by name, a device, FIFO or
// folder as on the command line, and a list that names itself ends at the
// depth limit with a message; the rest plays, and the status is 1.
TEST(Lists, PlaylistsNameFilesOnly)
{
    const std::string dir = test::temp_dir();
    write_run(dir, "a.wav", 1000);
    mkdir((dir + "/folder").c_str(), 0700);
    ASSERT_EQ(mkfifo((dir + "/pipe.wav").c_str(), 0600), 0);
    write_text(dir + "/self.m3u", "self.m3u\n");
    const std::string list = write_text(
        dir + "/list.pls", "[playlist]\nFile1=http://example.com/a.mp3\nFile2=/dev/zero\n"
                           "File3=pipe.wav\nFile4=folder\nFile5=self.m3u\nFile6=a.wav\n");
    test::child_result result = run_pavi({"play", list}, test::discard_playback);
    EXPECT_EQ(result.status, 1) << result.output;
    for (const std::string &said :
         {list + ": http://example.com/a.mp3: a URL, and pavi plays files only",
          std::string("/dev/zero: not a regular file"), dir + "/pipe.wav: not a regular file",
          dir + "/folder: a directory, not a sound file",
          dir + "/self.m3u: a playlist inside 8 others, which pavi does not read"})
        EXPECT_EQ(count_of(result.output, "pavi: " + said), 1u) << said << "\n" << result.output;
    EXPECT_NE(result.output.find(dir + "/a.wav: WAV"), std::string::npos) << result.output;
}

// ---------------------------------------------------------------------------
// play, with keys from a terminal

void expect_terminal_restored(const terminal_session &session)
{
    termios modes = session.modes();
    EXPECT_TRUE(modes.c_lflag & ICANON);
    EXPECT_TRUE(modes.c_lflag & ECHO);
}

// bash, interactive and so with job control, without its line editor (which
// would change the terminal's modes itself) and without start-up files.
terminal_session shell(int columns = 200)
{
    return terminal_session(
        [] {
            setenv("PS1", "$ ", 1);
            setenv("PAVI", PAVI_PROGRAM, 1);
            execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", nullptr);
            _exit(127);
        },
        columns);
}

TEST(PlayKeys, ReverseKeyTurnsAPlayingSoundAround)
{
    // Forwards a step is +1 frame, or the wrap from the last frame to the
    // first; backwards -1, or the wrap from the first to the last. Only the
    // order counts here: silence that PortAudio writes when its thread was
    // held up (as under a sanitizer on a busy machine) is dropped; the ramp
    // itself holds no zero.
    const float wrap = float(ramp_frames - 1) * step;
    auto sounding = [](const std::string &capture) {
        std::vector<float> frames = played(capture, 1);
        std::erase(frames, 0.0f);
        return frames;
    };
    auto first_backward_step = [&](const std::vector<float> &frames) {
        size_t turn = 0;
        while (turn + 1 < frames.size() && frames[turn + 1] - frames[turn] != -step &&
               frames[turn + 1] - frames[turn] != wrap)
            ++turn;
        return turn;
    };

    std::string capture = test::capture_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("q quit")) << pavi.output();
    // The key turns a sound that is playing: wait until it has gone round once.
    ASSERT_TRUE(
        test::wait_until([&] { return played(capture, 1).size() > size_t(ramp_frames); }, 10s));
    pavi.send("r");
    ASSERT_TRUE(pavi.wait_for("backward")) << pavi.output();
    // Heard turning before the loop goes off: both in one buffer of the device,
    // at the first frame, would end the sound there.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<float> frames = sounding(capture);
            return first_backward_step(frames) + 1 < frames.size();
        },
        10s))
        << "the sound never played backwards";
    pavi.send("l"); // loop off: the sound ends when it runs past its first frame
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);

    // Steps of one frame forwards, then, from some frame on, steps backwards
    // down to the first frame.
    std::vector<float> frames = sounding(capture);
    ASSERT_GT(frames.size(), 2u);
    const size_t turn = first_backward_step(frames);
    auto frame_number = [&](size_t i) { return std::lround(frames[i] / step) - 1000; };
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        float difference = frames[i + 1] - frames[i];
        if (i < turn)
            ASSERT_TRUE(difference == step || difference == -wrap)
                << "frame " << i << ": " << frame_number(i) << " then " << frame_number(i + 1);
        else
            ASSERT_TRUE(difference == -step || difference == wrap)
                << "frame " << i << ": " << frame_number(i) << " then " << frame_number(i + 1);
    }
    EXPECT_GT(turn, 0u);
    EXPECT_EQ(frames.back(), ramp(0));
}

TEST(PlayKeys, SpeedStaysWithinASixteenthAndSixteenTimes)
{
    test::discard_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.send("+");
    EXPECT_TRUE(pavi.wait_for("speed 1.25 forward")) << pavi.output();
    pavi.send("]"); // as mpv's
    EXPECT_TRUE(pavi.wait_for("speed 1.56 forward")) << pavi.output();
    pavi.send(std::string(30, '+'));
    EXPECT_TRUE(pavi.wait_for("speed 16.00 forward")) << pavi.output();
    pavi.send("r" + std::string(30, '-') + std::string(30, '['));
    EXPECT_TRUE(pavi.wait_for("speed 0.06 backward")) << pavi.output();
    pavi.send("1");
    EXPECT_TRUE(pavi.wait_for("speed 1.00 backward")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);
    std::regex shown("speed ([0-9.]+)");
    for (std::sregex_iterator match(pavi.output().begin(), pavi.output().end(), shown), end;
         match != end; ++match) {
        double speed = std::stod((*match)[1]);
        EXPECT_TRUE(speed >= 0.06 && speed <= 16.0) << (*match)[0];
    }
}

// Tempo and pitch through the stretcher, set while it plays: each within its
// range, not set while it plays backwards, and `r` turns nothing once they are.
TEST(PlayKeys, TempoAndPitchStayInTheirRanges)
{
    test::discard_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.send("r})m");
    EXPECT_TRUE(pavi.wait_for("speed 1.00 backward, loop on, muted")) << pavi.output();
    pavi.send("rm}");
    EXPECT_TRUE(pavi.wait_for("tempo 1.25, pitch +0")) << pavi.output();
    pavi.send(std::string(20, '}'));
    EXPECT_TRUE(pavi.wait_for("tempo 4.00")) << pavi.output();
    pavi.send(std::string(30, '{'));
    EXPECT_TRUE(pavi.wait_for("tempo 0.25")) << pavi.output();
    pavi.send("))");
    EXPECT_TRUE(pavi.wait_for("pitch +2")) << pavi.output();
    pavi.send(std::string(30, '('));
    EXPECT_TRUE(pavi.wait_for("pitch -24")) << pavi.output();
    pavi.send("r+");
    EXPECT_TRUE(pavi.wait_for("speed 1.25 forward")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);
}

TEST(PlayKeys, QuitKeysEndALoopAndRestoreTheTerminal)
{
    test::discard_playback();
    std::string ramp = write_ramp(test::temp_dir());
    for (const char *quit : {"q", "Q", "\033"}) {
        terminal_session pavi({"play", ramp, "--loop"});
        ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
        pavi.send(quit);
        EXPECT_EQ(pavi.exit_status(), 0) << int(quit[0]) << pavi.output();
        expect_terminal_restored(pavi);
    }
}

TEST(PlayKeys, StopSignalsRestoreTheTerminalAndEndByTheSignal)
{
    test::discard_playback();
    std::string ramp = write_ramp(test::temp_dir());
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
        terminal_session pavi({"play", ramp, "--loop"});
        ASSERT_TRUE(pavi.wait_for_redraw("loop on")) << pavi.output();
        pavi.signal(stop);
        EXPECT_EQ(pavi.exit_status(), 128 + stop) << pavi.output();
        expect_terminal_restored(pavi);
    }
}

// A mono sound at 8000 Hz, 7.5 s long, whose every frame is told apart by its
// value: frame i holds i - 30000 of 32768.
constexpr int long_frames = 60000;

std::string write_long_ramp(const std::string &dir)
{
    test::wav file{.rate = ramp_rate};
    for (int i = 0; i < long_frames; ++i)
        test::put_16(file.data, uint16_t(int16_t(i - 30000)));
    return test::write_file(dir + "/long.wav", file.build());
}

int long_frame_of(float value) { return int(std::lround(value * 32768.0f)) + 30000; }

// A run of the long ramp's frames heard one after the other (or wrapping
// from the last to the first).
struct run_of_frames {
    int first;
    int last;
    size_t length;
};

// The runs of at least 100 frames in a mono capture, read a block at a time
// (the fast device makes long captures). A pause, a resume and a seek fade
// over a few milliseconds, whose values are the sound's scaled, and a pause
// is silence: both break a run.
std::vector<run_of_frames> runs_heard(const std::string &capture)
{
    std::vector<run_of_frames> runs;
    std::ifstream file(capture, std::ios::binary);
    std::vector<float> block(1 << 20);
    run_of_frames current{-2, -2, 0};
    auto close = [&] {
        if (current.length >= 100)
            runs.push_back(current);
    };
    while (file.read(reinterpret_cast<char *>(block.data()), std::streamsize(block.size() * 4)) ||
           file.gcount() > 0) {
        const size_t count = size_t(file.gcount()) / sizeof(float);
        for (size_t i = 0; i < count; ++i) {
            const float value = block[i];
            const int frame = long_frame_of(value);
            const bool on_the_ramp =
                std::fabs(value * 32768.0f - std::round(value * 32768.0f)) < 1e-3;
            // Frame 30000 holds 0, as silence does.
            if (on_the_ramp && current.length > 0 && frame == (current.last + 1) % long_frames) {
                current.last = frame;
                ++current.length;
                continue;
            }
            close();
            current = value != 0.0f && on_the_ramp ? run_of_frames{frame, frame, 1}
                                                   : run_of_frames{-2, -2, 0};
        }
    }
    close();
    return runs;
}

// The frames of a fade out and in at 8000 Hz (2 ms each), and a few more.
constexpr int fade_frames = 40;

int frames_between(int from, int to)
{
    return ((to - from) % long_frames + long_frames) % long_frames;
}

TEST(PlayKeys, PauseKeepsTheStreamAndResumesWhereItWas)
{
    std::string capture = capture_each_stream();
    terminal_session pavi({"play", write_long_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.read_for(100ms); // the device hears the sound meanwhile
    pavi.send(" ");
    ASSERT_TRUE(pavi.wait_for("loop on, paused")) << pavi.output();
    pavi.read_for(100ms); // the device hears silence meanwhile
    pavi.send(" ");
    pavi.read_for(200ms); // playing again
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();

    EXPECT_EQ(nth_capture(capture, 1), "") << "a second stream";
    std::vector<run_of_frames> runs = runs_heard(nth_capture(capture, 0));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LE(frames_between(runs[0].last, runs[1].first), fade_frames);
}

TEST(PlayKeys, ArrowsSeekFiveSecondsInTheSound)
{
    std::string capture = capture_each_stream();
    terminal_session pavi({"play", write_long_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.read_for(100ms);
    pavi.send("\033[C");
    pavi.read_for(300ms);
    pavi.send("\033[D");
    pavi.read_for(300ms);
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();

    EXPECT_EQ(nth_capture(capture, 1), "") << "a second stream";
    std::vector<run_of_frames> runs = runs_heard(nth_capture(capture, 0));
    ASSERT_EQ(runs.size(), 3u);
    // The fast device has no clock: the latency, by which a seek goes beyond
    // the frame heard, is frames that were never waited for. Only the
    // direction and the size of each jump are the keys'.
    const int five_seconds = 5 * int(ramp_rate);
    const int forth = frames_between(runs[0].last, runs[1].first);
    const int back = frames_between(runs[2].first, runs[1].last);
    EXPECT_NEAR(forth, five_seconds, int(ramp_rate));
    EXPECT_NEAR(back, five_seconds, int(ramp_rate));
}

// ---------------------------------------------------------------------------
// The status line

// The texts drawn over each other on the status line: what follows each
// carriage return up to the next line break, without the erasing sequence.
std::vector<std::string> status_lines(const std::string &output)
{
    std::vector<std::string> lines;
    for (size_t r = output.find('\r'); r != std::string::npos; r = output.find('\r', r + 1)) {
        std::string line = output.substr(r + 1, output.find_first_of("\r\n", r + 1) - r - 1);
        if (size_t erase = line.find("\033[K"); erase != std::string::npos)
            line.erase(erase);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Columns of a UTF-8 text of one column per character.
size_t columns_of(const std::string &text)
{
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

size_t bar_of(const std::string &line)
{
    size_t open = line.find('['), close = line.find(']');
    return open == std::string::npos ? 0 : columns_of(line.substr(open + 1, close - open - 1));
}

TEST(StatusLine, FitsTheTerminalAndFollowsItsWidth)
{
    test::discard_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"}, 100);
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    // "0:00.2 / 0:00.5 [", "] speed 1.00 forward, loop on": 46 columns and the bar.
    struct width_case {
        int columns;
        size_t bar; // 0: none
        bool whole; // the text after the bar is all there
    };
    for (width_case c : {width_case{100, 30, true}, width_case{60, 13, true},
                         width_case{40, 0, false}, width_case{12, 0, false}}) {
        pavi.resize(c.columns);
        pavi.read_for(50ms);
        pavi.forget();
        pavi.read_for(300ms);
        std::vector<std::string> lines = status_lines(pavi.output());
        ASSERT_FALSE(lines.empty()) << c.columns;
        for (const std::string &line : lines) {
            EXPECT_LE(columns_of(line), size_t(c.columns - 1)) << line;
            EXPECT_EQ(bar_of(line), c.bar) << line;
            EXPECT_EQ(line.find("loop on") != std::string::npos, c.whole) << line;
        }
    }
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0);
}

TEST(StatusLine, AShrunkTerminalHasTheWrappedLineClearedFirst)
{
    test::discard_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"}, 100);
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.forget();
    // A line of 76 columns takes two rows of 40: up one, then clear.
    pavi.resize(40);
    EXPECT_TRUE(pavi.wait_for("\r\033[1A\033[J")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0);
}

TEST(StatusLine, IsPlainAsciiWhereTheLocaleIsNotUtf8)
{
    test::discard_playback();
    setenv("LC_ALL", "C", 1);
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0);
    EXPECT_NE(pavi.output().find("<- -> seek"), std::string::npos) << pavi.output();
    EXPECT_NE(pavi.output().find("] speed"), std::string::npos) << pavi.output();
    EXPECT_TRUE(std::all_of(pavi.output().begin(), pavi.output().end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << pavi.output();
}

TEST(StatusLine, ShowsTheFinalPositionWhenTheSoundEnds)
{
    test::discard_playback();
    std::string ramp = write_ramp(test::temp_dir());
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"play", ramp}, "0:00.5 / 0:00.5 ["},
        {{"play", ramp, "--speed", "-1"}, "0:00.0 / 0:00.5 ["},
        {{"tone", "--seconds", "0.5", "--rate", "8000"}, "0:00.5 / 0:00.5 ["},
    };
    for (const auto &[arguments, final_position] : cases) {
        terminal_session pavi(arguments);
        EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
        std::vector<std::string> lines = status_lines(pavi.output());
        ASSERT_FALSE(lines.empty()) << pavi.output();
        EXPECT_EQ(lines.back().rfind(final_position, 0), 0u) << lines.back();
        EXPECT_EQ(lines.back().find(", paused"), std::string::npos) << lines.back();
    }
}

TEST(StatusLine, CountsThePlaysOfALoopCount)
{
    test::discard_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop=3"});
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    std::vector<std::string> lines = status_lines(pavi.output());
    ASSERT_FALSE(lines.empty()) << pavi.output();
    EXPECT_NE(lines.front().find(", loop 1 of 3"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find(", loop 3 of 3"), std::string::npos) << lines.back();
}

TEST(StatusLine, ToneShowsItsTimeWaveAndFrequencyAndQuits)
{
    test::discard_playback();
    terminal_session pavi({"tone", "--seconds", "86400", "--rate", "8000", "--freq", "250"});
    ASSERT_TRUE(pavi.wait_for(" / 1440:00.0 [")) << pavi.output();
    ASSERT_TRUE(pavi.wait_for("] sine 250 Hz")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);
}

TEST(StatusLine, WhileItWritesAFileIsAProgressLineOnStandardErrorWithoutKeys)
{
    const std::string dir = test::temp_dir();
    const std::string ramp_file = write_ramp(dir);
    const std::string first_line = ramp_file + ": WAV, 16-bit PCM, 1 channel, 8000 Hz, 0:00.5";
    // Standard error is the terminal; the first line goes to standard output,
    // or to the terminal when standard output holds the sound.
    for (const std::string &output : {dir + "/out.wav", std::string("-")}) {
        const std::string log = dir + "/log";
        terminal_session pavi(
            [&] {
                const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(file, STDOUT_FILENO);
                exec_pavi({"play", ramp_file, "-o", output});
            },
            200);
        ASSERT_EQ(pavi.exit_status(), 0) << pavi.output();
        EXPECT_NE(pavi.output().find("0:00.5 / 0:00.5 ["), std::string::npos) << pavi.output();
        EXPECT_EQ(pavi.output().find("keys:"), std::string::npos) << pavi.output();
        if (output == "-")
            EXPECT_NE(pavi.output().find(first_line), std::string::npos) << pavi.output();
        else
            EXPECT_EQ(test::read_text(log), first_line + "\n");
    }
    // Without a terminal: the first line alone.
    test::child_result result = run_pavi({"play", ramp_file, "-o", dir + "/out.wav"});
    EXPECT_EQ(result.output, first_line + "\n");
    result = run_pavi({"tone", "--seconds", "0.5", "-o", dir + "/tone.wav"});
    EXPECT_EQ(result.output, "sine 440 Hz, 0.5 s at 44100 Hz\n");
}

// ---------------------------------------------------------------------------
// Job control, through an interactive shell

TEST(JobControl, BackgroundPlayRunsToItsEndAndIsNeverStopped)
{
    std::string capture = test::capture_playback();
    std::string file = write_ramp(test::temp_dir());
    terminal_session bash = shell();
    ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
    bash.forget();
    bash.send("\"$PAVI\" play " + file + " & wait $!; echo \"status=$?\"\n");
    ASSERT_TRUE(bash.wait_for("status=0")) << bash.output();
    EXPECT_EQ(bash.output().find("Stopped"), std::string::npos) << bash.output();
    EXPECT_EQ(bash.output().find("speed"), std::string::npos) << "a status line in the background";
    std::vector<float> expected;
    for (int frame = 0; frame < ramp_frames; ++frame)
        expected.push_back(ramp(frame));
    EXPECT_EQ(played(capture, 1), expected);
}

TEST(JobControl, BackgroundLoopRunsUntilAStopSignal)
{
    test::discard_playback();
    std::string ramp = write_ramp(test::temp_dir());
    terminal_session bash = shell();
    ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
    bash.forget();
    // Once its main thread waits in its loop (a pavi stopped by the terminal
    // never gets there), or after 20 s.
    bash.send("\"$PAVI\" play " + ramp +
              " --loop & for i in $(seq 2000); do grep -qs poll /proc/$!/wchan && break; "
              "sleep 0.01; done; echo \"state=$(ps -o stat= -p $!)\"; "
              "kill -TERM $!; wait $!; echo \"status=$?\"\n");
    ASSERT_TRUE(bash.wait_for("status=143")) << bash.output();
    EXPECT_TRUE(std::regex_search(bash.output(), std::regex("state=[RS]"))) << bash.output();
    expect_terminal_restored(bash);
}

// The processes a process started.
std::vector<pid_t> children_of(pid_t parent)
{
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

TEST(JobControl, StoppedThenForegroundGivesTheKeysBack)
{
    test::discard_playback();
    std::string ramp = write_ramp(test::temp_dir());
    terminal_session bash = shell();
    ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
    bash.send("\"$PAVI\" play " + ramp + " --loop\n");
    ASSERT_TRUE(bash.wait_for_redraw("loop on")) << bash.output();
    // Ctrl-Z, which pavi sees and answers by giving the terminal back; then
    // SIGSTOP, which it cannot see, after which the shell sets its own modes.
    for (bool ctrl_z : {true, false}) {
        EXPECT_FALSE(bash.modes().c_lflag & ICANON) << "the keys are not taken";
        bash.forget();
        if (ctrl_z)
            bash.send("\x1a");
        else
            for (pid_t child : children_of(bash.pid()))
                kill(child, SIGSTOP);
        ASSERT_TRUE(bash.wait_for("Stopped")) << bash.output();
        ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
        expect_terminal_restored(bash);
        bash.forget();
        bash.send("fg\n");
        ASSERT_TRUE(bash.wait_for("loop on")) << bash.output();
        bash.send(ctrl_z ? "+" : "-");
        EXPECT_TRUE(bash.wait_for(ctrl_z ? "speed 1.25" : "speed 1.00")) << bash.output();
    }
    bash.forget();
    bash.send("q");
    ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
    bash.send("echo \"status=$?\"\n");
    EXPECT_TRUE(bash.wait_for("status=0")) << bash.output();
    expect_terminal_restored(bash);
}

TEST(Redirection, RedirectedRunLeavesTheTerminalAloneAndItsLogHoldsTheOutput)
{
    test::discard_playback();
    std::string dir = test::temp_dir();
    std::string ramp = write_ramp(dir);
    terminal_session bash = shell();
    ASSERT_TRUE(bash.wait_for("$ ")) << bash.output();
    bash.forget();
    bash.send("\"$PAVI\" play " + ramp + " > " + dir + "/log 2>&1; echo \"status=$?\"\n");
    ASSERT_TRUE(bash.wait_for("status=0")) << bash.output();
    const std::string shown = bash.output().substr(bash.output().find("\n"));
    EXPECT_EQ(shown.find("ramp.wav:"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("speed"), std::string::npos) << shown;
    EXPECT_EQ(test::read_text(dir + "/log"),
              ramp + ": WAV, 16-bit PCM, 1 channel, 8000 Hz, 0:00.5\n");
    expect_terminal_restored(bash);

    // What is said once the library has attached the standard streams to the
    // terminal goes where standard error was sent.
    test::remove_audio_devices();
    bash.forget();
    bash.send(std::string("HOME=") + getenv("HOME") +
              " ALSA_CONFIG_PATH=" + getenv("ALSA_CONFIG_PATH") + " \"$PAVI\" play " + ramp +
              " 2> " + dir + "/errors; echo \"status=$?\"\n");
    ASSERT_TRUE(bash.wait_for("status=1")) << bash.output();
    EXPECT_EQ(bash.output().find("no audio output device"), std::string::npos) << bash.output();
    EXPECT_EQ(test::read_text(dir + "/errors"), "pavi: no audio output device found\n");
}

// ---------------------------------------------------------------------------
// tone

struct tone_case {
    const char *wave;
    double rms; // as a fraction of the peak
    bool periodic;
};

void PrintTo(const tone_case &c, std::ostream *out) { *out << c.wave; }

class Tone : public testing::TestWithParam<tone_case> {};

// One second at 8000 Hz of a 250 Hz wave, both channels alike, at half
// scale: rendered into a file, exactly that second; played, the same frames.
TEST_P(Tone, RenderedWaveHasItsShapeAndFrequencyAndIsWhatTheDeviceRecords)
{
    const std::string file = test::temp_dir() + "/tone.wav";
    const std::vector<std::string> tone{"tone",      "--wave", GetParam().wave, "--freq", "250",
                                        "--seconds", "1",      "--rate",        "8000"};
    std::vector<std::string> rendering = tone;
    rendering.insert(rendering.end(), {"--output", file});
    test::child_result result = run_pavi(rendering);
    ASSERT_EQ(result.status, 0) << result.output;
    const test::written_sound rendered = test::read_written(file);
    ASSERT_EQ(rendered.channels, 2);
    ASSERT_EQ(rendered.rate, 8000);
    const std::vector<float> &values = rendered.samples;
    const size_t frames = values.size() / 2;
    ASSERT_EQ(frames, 8000u);

    double peak = 0.0, sum_of_squares = 0.0;
    size_t crossings = 0;
    for (size_t f = 0; f < frames; ++f) {
        float left = values[2 * f];
        ASSERT_EQ(left, values[2 * f + 1]) << "frame " << f;
        peak = std::max(peak, double(std::fabs(left)));
        sum_of_squares += double(left) * left;
        if (f > 0 && (left > 0.0f) != (values[2 * f - 2] > 0.0f))
            ++crossings;
    }
    EXPECT_LE(peak, 0.5);
    EXPECT_GT(peak, 0.45);
    EXPECT_NEAR(std::sqrt(sum_of_squares / double(frames)), 0.5 * GetParam().rms, 0.01);
    double crossings_per_second = double(crossings) * 8000.0 / double(frames);
    if (GetParam().periodic)
        EXPECT_NEAR(crossings_per_second, 2 * 250.0, 5.0);
    else
        EXPECT_GT(crossings_per_second, 2000.0);

    // As the capture has them: from the first frame that sounds to the last
    // value that does.
    std::vector<float> sounding = values;
    while (sounding.size() >= 2 && sounding[0] == 0.0f && sounding[1] == 0.0f)
        sounding.erase(sounding.begin(), sounding.begin() + 2);
    while (!sounding.empty() && sounding.back() == 0.0f)
        sounding.pop_back();
    const std::string capture = test::capture_playback();
    result = run_pavi(tone);
    ASSERT_EQ(result.status, 0) << result.output;
    expect_same_values(played(capture, 2), sounding);
}

INSTANTIATE_TEST_SUITE_P(Cli, Tone,
                         testing::Values(tone_case{"sine", 1 / std::sqrt(2.0), true},
                                         tone_case{"square", 1.0, true},
                                         tone_case{"saw", 1 / std::sqrt(3.0), true},
                                         tone_case{"triangle", 1 / std::sqrt(3.0), true},
                                         tone_case{"noise", 1 / std::sqrt(3.0), false}),
                         [](const testing::TestParamInfo<tone_case> &info) {
                             return std::string(info.param.wave);
                         });

TEST(Tone, NoiseIsAnnouncedWithoutAFrequency)
{
    test::discard_playback();
    test::child_result noise = run_pavi({"tone", "--wave", "noise", "--seconds", "0.1"});
    EXPECT_EQ(noise.output, "noise, 0.1 s at 44100 Hz\n");
    test::child_result sine = run_pavi({"tone", "--seconds", "0.1"});
    EXPECT_EQ(sine.output, "sine 440 Hz, 0.1 s at 44100 Hz\n");
}

// The largest amount by which consecutive values miss the recurrence every
// sampled sine follows, x[n-1] + x[n+1] = 2 cos(w) x[n]: a value held over two
// frames, or a time off by a fraction of a frame, misses it by far more than
// single-precision rounding does.
double sine_residual(const std::vector<float> &left, double frequency, double rate)
{
    const double twice_cos = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double worst = 0.0;
    for (size_t n = 1; n + 1 < left.size(); ++n)
        worst = std::max(worst, std::fabs(double(left[n - 1]) + left[n + 1] - twice_cos * left[n]));
    return worst;
}

// The left channel of interleaved stereo values, without silence at the ends.
std::vector<float> sounding_left(const std::vector<float> &stereo)
{
    std::vector<float> left;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2)
        left.push_back(stereo[i]);
    auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; });
    auto last = std::find_if(left.rbegin(), left.rend(), [](float v) { return v != 0.0f; });
    return first < last.base() ? std::vector<float>(first, last.base()) : std::vector<float>();
}

TEST(Tone, LongToneStaysCleanAndItsPiecesJoinInPhase)
{
    // 600 s at 8000 Hz: 4,800,000 frames, made and played as pieces of 2^20
    // frames through one stream, each queued after the one before; far past
    // the 2^22 frames where a time in single precision would blur. The wave
    // is unbroken: no frame missing or repeated at the joins.
    constexpr size_t piece_frames = size_t(1) << 20;
    std::string capture = capture_each_stream();
    test::child_result result =
        run_pavi({"tone", "--freq", "251", "--rate", "8000", "--seconds", "600"});
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(nth_capture(capture, 1), "") << "more than one stream";
    std::vector<float> heard = sounding_left(test::captured_frames(nth_capture(capture, 0), 2));
    // The capture device plays a piece in a tenth of a second: on a loaded
    // machine it may run out of the pieces queued before pavi queues the
    // next, and play silence until it is there. That silence may only come
    // between two pieces, the wave going on after it in phase, and not at
    // every join, as it would were the pieces not queued.
    std::vector<float> left;
    size_t gaps = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] != 0.0f) {
            left.push_back(heard[i]);
            continue;
        }
        const size_t frame = left.size() + 1; // the first frame, sin 0, is silence
        if (frame % 4000 == 0) {              // 251 half-turns: the wave's own zero
            left.push_back(0.0f);
            continue;
        }
        ASSERT_EQ(frame % piece_frames, 0u) << "silence inside a piece, at frame " << frame;
        ++gaps;
        while (i + 1 < heard.size() && heard[i + 1] == 0.0f)
            ++i;
    }
    EXPECT_LT(gaps, 4800000u / piece_frames) << "silence at every join";
    EXPECT_EQ(left.size(), 4800000u - 1);
    EXPECT_LT(sine_residual(left, 251, 8000), 1e-5);
}

// ---------------------------------------------------------------------------
// demo

// The 16-bit samples of a WAV file written by ALSA (a 44-byte header), without
// the silence before and after the sound.
std::vector<int16_t> wav_samples(const std::string &path)
{
    test::bytes bytes = test::read_bytes(path);
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(int16_t(bytes[i] | bytes[i + 1] << 8));
    auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; });
    auto last = std::find_if(samples.rbegin(), samples.rend(), [](int16_t s) { return s != 0; });
    return first < last.base() ? std::vector<int16_t>(first, last.base()) : std::vector<int16_t>();
}

TEST(Demo, RunsToItsEndWithoutASoundCard)
{
    std::ifstream cards("/proc/asound/cards");
    std::string first_line;
    if (std::getline(cards, first_line) && first_line.find("no soundcards") == std::string::npos)
        GTEST_SKIP() << "this machine has a sound card: the demo would play aloud";
    std::string dir = test::temp_dir();
    test::child_result result = test::run_in_child(
        [&] {
            setenv("PAVI", PAVI_PROGRAM, 1);
            setenv("TMPDIR", dir.c_str(), 1);
            dup2(STDOUT_FILENO, STDERR_FILENO);
            execl("/bin/sh", "sh", PAVI_DEMO, nullptr);
            _exit(127);
        },
        120);
    ASSERT_EQ(result.status, 0) << result.output;

    std::map<std::string, std::string> captures;
    std::regex wrote("wrote (\\S+/(\\w+)\\.wav)");
    for (std::sregex_iterator match(result.output.begin(), result.output.end(), wrote), end;
         match != end; ++match)
        captures[(*match)[2]] = (*match)[1];
    ASSERT_EQ(captures.size(), 3u) << result.output;

    // Each capture holds the sound (1.5 s and 1 s) and 50 ms of silence
    // either side (a WAV header of 44 bytes, then 16-bit samples), not the
    // silence the capture device took while pavi started and closed.
    for (const auto &[name, frames] : {std::pair<std::string, size_t>{"forwards", 66150},
                                       {"backwards", 66150},
                                       {"tone", 44100}}) {
        const size_t channels = name == "tone" ? 2 : 1;
        EXPECT_LE(test::read_bytes(captures[name]).size(), 44 + 2 * channels * (frames + 4410))
            << name;
    }
    std::vector<int16_t> forwards = wav_samples(captures["forwards"]);
    std::vector<int16_t> backwards = wav_samples(captures["backwards"]);
    EXPECT_GT(forwards.size(), 44100u); // the sweep lasts 1.5 s
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_TRUE(forwards == backwards) << "the second sound is not the first one reversed";
    EXPECT_EQ(wav_samples(captures["tone"]).size(), 2 * 44100u); // exactly 1 s of stereo

    std::regex shown(" frames, ");
    EXPECT_EQ(std::distance(std::sregex_iterator(result.output.begin(), result.output.end(), shown),
                            std::sregex_iterator()),
              3)
        << "pavi info of each capture";
}

} // namespace
