// The pavi program as its users run it: real WAVE files, real PortAudio
// playback into a captured ALSA device, keys through a pseudo-terminal.

#include "support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Replaces the calling (child) process with pavi.
[[noreturn]] void exec_pavi(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv{const_cast<char *>("pavi")};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(PAVI_PROGRAM, argv.data());
    _exit(127);
}

// Runs pavi without a terminal, standard error merged into the output; `setup`
// runs first in the child.
test::child_result run_pavi(const std::vector<std::string> &arguments,
                            const std::function<void()> &setup = {})
{
    return test::run_in_child([&] {
        if (setup)
            setup();
        dup2(STDOUT_FILENO, STDERR_FILENO);
        exec_pavi(arguments);
    });
}

// A mono 16-bit file at 8000 Hz whose frame i holds 1000 + i: every frame
// non-zero and different from its neighbours by exactly one step.
constexpr uint32_t ramp_rate = 8000;
constexpr int ramp_frames = 4000;
constexpr float step = 1.0f / 32768.0f;

float ramp(int frame) { return float(1000 + frame) * step; }

std::string write_ramp(const std::string &dir)
{
    test::wav file{.rate = ramp_rate};
    for (int i = 0; i < ramp_frames; ++i)
        test::put_16(file.data, uint16_t(1000 + i));
    return test::write_file(dir + "/ramp.wav", file.build());
}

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

struct usage_case {
    const char *name;
    std::vector<std::string> arguments;
};

void PrintTo(const usage_case &c, std::ostream *out) { *out << c.name; }

class Usage : public testing::TestWithParam<usage_case> {};

TEST_P(Usage, WrongCommandLineExitsWithStatus2)
{
    test::child_result result = run_pavi(GetParam().arguments);
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("--help"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    testing::Values(usage_case{"NoCommand", {}}, usage_case{"UnknownCommand", {"sing"}},
                    usage_case{"UnknownOption", {"play", "a.wav", "--fast"}},
                    usage_case{"InfoWithoutFile", {"info"}},
                    usage_case{"PlayWithoutFile", {"play"}},
                    usage_case{"PlayTwoFiles", {"play", "a.wav", "b.wav"}},
                    usage_case{"SpeedNotANumber", {"play", "a.wav", "--speed", "fast"}},
                    usage_case{"SpeedZero", {"play", "a.wav", "--speed", "0"}},
                    usage_case{"SpeedNan", {"play", "a.wav", "--speed", "nan"}},
                    usage_case{"NegativeStart", {"play", "a.wav", "--start", "-1"}},
                    usage_case{"UnknownWave", {"tone", "--wave", "organ"}},
                    usage_case{"NegativeFrequency", {"tone", "--freq", "-5"}},
                    usage_case{"ZeroSeconds", {"tone", "--seconds", "0"}},
                    usage_case{"ZeroRate", {"tone", "--rate", "0"}}),
    [](const testing::TestParamInfo<usage_case> &info) { return std::string(info.param.name); });

TEST(Cli, HelpAndVersionExitWithStatus0)
{
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--help"}, "tone"},
        {{"--version"}, PAVI_VERSION},
        {{"info", "--help"}, "--verbose"},
        {{"play", "--help"}, "--speed"},
        {{"tone", "--help"}, "--wave"},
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

TEST(Info, ShowsFormatLevelsAndOverview)
{
    std::string file = write_known_file(test::temp_dir());
    test::child_result result = run_pavi({"info", file});
    EXPECT_EQ(result.status, 0);
    std::string overview;
    for (int i = 0; i < 32; ++i)
        overview += "▄";
    for (int i = 0; i < 32; ++i)
        overview += "▂";
    EXPECT_EQ(result.output, file +
                                 "\n"
                                 "  WAV, 16-bit PCM, 2 channels, 8000 Hz, 8000 frames, 1.000 s\n"
                                 "  channel 1: peak -12.0 dBFS, RMS -12.0 dBFS\n"
                                 "  channel 2: peak -6.0 dBFS, RMS -9.0 dBFS\n"
                                 "  " +
                                 overview + "\n");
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

TEST(Info, VerboseShowsTheDecodersProgress)
{
    std::string file = write_known_file(test::temp_dir());
    const char *progress = "reading format chunk";
    EXPECT_NE(run_pavi({"info", "--verbose", file}).output.find(progress), std::string::npos);
    EXPECT_EQ(run_pavi({"info", file}).output.find(progress), std::string::npos);
}

// ---------------------------------------------------------------------------
// play, without a terminal

struct play_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<int> frames; // the frames of the ramp heard, in order
};

std::vector<int> frames_from(int first, int last, int stride = 1)
{
    std::vector<int> frames;
    for (int f = first; stride > 0 ? f <= last : f >= last; f += stride)
        frames.push_back(f);
    return frames;
}

void PrintTo(const play_case &c, std::ostream *out) { *out << c.name; }

class Play : public testing::TestWithParam<play_case> {};

TEST_P(Play, CapturedFramesFollowTheOptions)
{
    std::string capture = test::capture_playback();
    std::vector<std::string> arguments{"play", write_ramp(test::temp_dir())};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    test::child_result result = run_pavi(arguments);
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<float> expected;
    for (int frame : GetParam().frames)
        expected.push_back(ramp(frame));
    EXPECT_EQ(played(capture, 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Play,
    testing::Values(
        play_case{"Forward", {}, frames_from(0, ramp_frames - 1)},
        play_case{"Backward", {"--speed", "-1"}, frames_from(ramp_frames - 1, 0, -1)},
        play_case{"DoubleSpeed", {"--speed", "2"}, frames_from(0, ramp_frames - 1, 2)},
        play_case{"FromASecond", {"--start", "0.25"}, frames_from(2000, ramp_frames - 1)},
        play_case{
            "BackwardFromASecond", {"--speed", "-1", "--start", "0.25"}, frames_from(2000, 0, -1)},
        play_case{"LoopWithoutTerminalPlaysOnce", {"--loop"}, frames_from(0, ramp_frames - 1)}),
    [](const testing::TestParamInfo<play_case> &info) { return std::string(info.param.name); });

TEST(Play, RefusedFileGivesStatus1)
{
    std::string file = test::write_file(test::temp_dir() + "/text.wav", {'n', 'o'});
    test::child_result result = run_pavi({"play", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not a sound file"), std::string::npos) << result.output;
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
// play, with keys from a terminal

// pavi on the slave side of a pseudo-terminal, which becomes its controlling
// terminal.
class terminal_session {
public:
    explicit terminal_session(const std::vector<std::string> &arguments)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0)
            exec_pavi(arguments);
    }
    ~terminal_session()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    // Reads what pavi shows until `text` appears; false when it does not within 10 s.
    bool wait_for(const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some())
                return false;
        }
        return true;
    }

    void signal(int signal_number) { kill(pid_, signal_number); }

    void send(const std::string &keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Reads until pavi has ended and returns its exit status, or -1 after 20 s.
    int exit_status()
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            read_some();
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The terminal's modes, as pavi left them.
    termios modes() const
    {
        termios modes{};
        tcgetattr(master_, &modes);
        return modes;
    }

    const std::string &output() const { return output_; }

private:
    // False when the terminal is closed on pavi's side.
    bool read_some()
    {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1)
            return true;
        char buffer[4096];
        ssize_t count = read(master_, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        output_.append(buffer, size_t(count));
        return true;
    }

    pid_t pid_ = 0;
    int master_ = -1;
    std::string output_;
};

void expect_terminal_restored(const terminal_session &session)
{
    termios modes = session.modes();
    EXPECT_TRUE(modes.c_lflag & ICANON);
    EXPECT_TRUE(modes.c_lflag & ECHO);
}

TEST(PlayKeys, ReverseKeyTurnsAPlayingSoundAround)
{
    std::string capture = test::capture_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("q quit")) << pavi.output();
    pavi.send("r");
    ASSERT_TRUE(pavi.wait_for("backward")) << pavi.output();
    pavi.send("l"); // loop off: the sound ends when it runs past its first frame
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);

    // Steps of one frame forwards (or a wrap from the last frame to the
    // first), then, from some frame on, steps backwards down to the first frame.
    // Only the order counts here: silence that PortAudio writes when its
    // thread was held up (as under a sanitizer on a busy machine) is dropped;
    // the ramp itself holds no zero.
    std::vector<float> frames = played(capture, 1);
    std::erase(frames, 0.0f);
    ASSERT_GT(frames.size(), 2u);
    size_t turn = 0;
    while (turn + 1 < frames.size() && frames[turn] - frames[turn + 1] != step)
        ++turn;
    ASSERT_LT(turn + 1, frames.size()) << "the sound never played backwards";
    const float wrap = float(ramp_frames - 1) * step;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        float difference = frames[i + 1] - frames[i];
        if (i < turn)
            ASSERT_TRUE(difference == step || difference == -wrap) << "frame " << i;
        else
            ASSERT_TRUE(difference == -step || difference == wrap) << "frame " << i;
    }
    EXPECT_GT(turn, 0u);
    EXPECT_EQ(frames.back(), ramp(0));
}

TEST(PlayKeys, SpeedKeysShowAndQuitKeyStopsALoop)
{
    test::capture_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("loop on")) << pavi.output();
    pavi.send("+");
    EXPECT_TRUE(pavi.wait_for("speed 1.25 forward")) << pavi.output();
    pavi.send("--");
    EXPECT_TRUE(pavi.wait_for("speed 0.80 forward")) << pavi.output();
    pavi.send("q");
    EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
    expect_terminal_restored(pavi);
}

TEST(PlayKeys, StopSignalRestoresTheTerminalAndEndsByTheSignal)
{
    test::capture_playback();
    terminal_session pavi({"play", write_ramp(test::temp_dir()), "--loop"});
    ASSERT_TRUE(pavi.wait_for("q quit")) << pavi.output();
    pavi.signal(SIGTERM);
    EXPECT_EQ(pavi.exit_status(), 128 + SIGTERM) << pavi.output();
    expect_terminal_restored(pavi);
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

// One second at 8000 Hz of a 250 Hz wave, both channels alike, at half scale.
TEST_P(Tone, CapturedWaveHasItsShapeAndFrequency)
{
    std::string capture = test::capture_playback();
    test::child_result result = run_pavi(
        {"tone", "--wave", GetParam().wave, "--freq", "250", "--seconds", "1", "--rate", "8000"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<float> values = played(capture, 2);
    size_t frames = values.size() / 2;
    ASSERT_GE(frames, 7990u); // less the silent frames at both ends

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

    std::vector<int16_t> forwards = wav_samples(captures["forwards"]);
    std::vector<int16_t> backwards = wav_samples(captures["backwards"]);
    EXPECT_GT(forwards.size(), 44100u); // the sweep lasts 1.5 s
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_TRUE(forwards == backwards) << "the second sound is not the first one reversed";
    EXPECT_GT(wav_samples(captures["tone"]).size(), 2 * 44100u); // 1 s of stereo

    std::regex shown(" frames, ");
    EXPECT_EQ(std::distance(std::sregex_iterator(result.output.begin(), result.output.end(), shown),
                            std::sregex_iterator()),
              3)
        << "pavi info of each capture";
}

} // namespace
