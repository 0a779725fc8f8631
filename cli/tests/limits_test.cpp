// pavi where things go wrong: outputs that fail, names and figures JSON and a
// terminal cannot take as they are, signals that end it, sounds at the edges
// of what fits in memory.
#include "session.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::write_ramp;

// pavi with its playback discarded (see session.h's run_pavi).
test::child_result run_pavi(const std::vector<std::string> &arguments,
                            const std::function<void()> &setup = {})
{
    return test::run_pavi(arguments, [&] {
        test::discard_playback();
        if (setup)
            setup();
    });
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written

struct output_case {
    const char *name;
    std::vector<std::string> arguments; // "FILE" for a sound of 0.5 s
    bool full;                          // /dev/full, else closed
    int status;
    const char *errors; // all of standard error
};

void PrintTo(const output_case &c, std::ostream *out) { *out << c.name; }

class Output : public testing::TestWithParam<output_case> {};

TEST_P(Output, AWriteErrorIsSaidAndGivesStatus1)
{
    const std::string file = write_ramp(test::temp_dir() + "/ramp.wav");
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string &argument : arguments)
        if (argument == "FILE")
            argument = file;
    test::child_result result = run_pavi(arguments, [&] {
        if (GetParam().full) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
        } else {
            close(STDOUT_FILENO);
        }
    });
    EXPECT_EQ(result.status, GetParam().status) << result.output;
    EXPECT_EQ(result.output, GetParam().errors);
}

const char *const no_space = "pavi: cannot write: No space left on device\n";
const char *const closed = "pavi: cannot write: Bad file descriptor\n";

INSTANTIATE_TEST_SUITE_P(
    Cli, Output,
    testing::Values(output_case{"InfoOnAFullDisk", {"info", "FILE"}, true, 1, no_space},
                    output_case{"InfoClosed", {"info", "FILE"}, false, 1, closed},
                    output_case{"JsonOnAFullDisk", {"info", "--json", "FILE"}, true, 1, no_space},
                    output_case{"PlayOnAFullDisk", {"play", "FILE"}, true, 1, no_space},
                    output_case{"PlayClosed", {"play", "FILE"}, false, 1, closed},
                    output_case{"ToneClosed", {"tone", "--seconds", "0.1"}, false, 1, closed},
                    output_case{"QuietPlayWritesNothing", {"play", "-q", "FILE"}, false, 0, ""},
                    output_case{"HelpOnAFullDisk", {"--help"}, true, 1, no_space}),
    [](const testing::TestParamInfo<output_case> &info) { return std::string(info.param.name); });

// PortAudio's ALSA code asserts as it starts without an ALSA configuration:
// the engine checks the configuration first, and each command says that one
// cause, with status 1 as for any failure of the audio system.
TEST(AudioSystem, NoAlsaConfigurationGivesOneMessageAndStatus1)
{
    const std::string file = write_ramp(test::temp_dir() + "/ramp.wav");
    const std::vector<std::string> commands[] = {
        {"play", file}, {"tone", "--seconds", "0.1"}, {"--list-devices"}};
    for (const std::vector<std::string> &arguments : commands) {
        test::child_result result =
            run_pavi(arguments, [] { setenv("ALSA_CONFIG_PATH", "/nonexistent/asound.conf", 1); });
        EXPECT_EQ(result.status, 1) << arguments[0] << ": " << result.output;
        EXPECT_EQ(result.output,
                  "pavi: audio system failure: ALSA's configuration defines no devices\n")
            << arguments[0];
    }
}

// ---------------------------------------------------------------------------
// Resources that run out: the message names the cause, with status 1.

// The sanitizers need address space for their shadow memory and descriptors
// for their own checks: limits on either are tested on plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A minute of stereo sound is loaded whole (21 MB of samples): in a few tens
// of MB of address space that fails, at the load or at the engine's start.
TEST(Resources, OutOfMemoryIsSaidWithStatus1)
{
    if (sanitized)
        GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
    const std::string file = write_ramp(test::temp_dir() + "/minute.wav", 60 * 44100, 44100, 2);
    for (const rlim_t megabytes : {16, 24, 32}) {
        test::child_result result = run_pavi({"play", "-q", file}, [&] {
            const rlimit limit{megabytes << 20, megabytes << 20};
            setrlimit(RLIMIT_AS, &limit);
        });
        EXPECT_EQ(result.status, 1) << megabytes << " MB: " << result.output;
        const std::string first_line = test::first_line(result.output);
        EXPECT_TRUE(first_line == "pavi: " + file + ": out of memory" ||
                    first_line == "pavi: out of memory: no thread for the engine")
            << megabytes << " MB: " << result.output;
    }
}

// Out of descriptors at each step of a start: the message says so, never a
// wrong cause (as "Bad file descriptor" once was).
TEST(Resources, TooManyOpenFilesIsSaidWithStatus1)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan's type check fails "
                        "without them)";
    const std::string file = write_ramp(test::temp_dir() + "/ramp.wav");
    for (const rlim_t descriptors : {5, 6}) {
        test::child_result result = run_pavi({"play", "-q", file, file}, [&] {
            close_range(3, ~0u, 0); // whatever the test's parent left open
            const rlimit limit{descriptors, descriptors};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
        EXPECT_EQ(result.status, 1) << descriptors << ": " << result.output;
        EXPECT_NE(result.output.find("Too many open files"), std::string::npos)
            << descriptors << ": " << result.output;
        EXPECT_EQ(result.output.find("Bad file descriptor"), std::string::npos) << result.output;
    }
}

// ---------------------------------------------------------------------------
// JSON and names

// Each line of `text` read by Python's JSON parser, which refuses NaN and
// the infinities here as the standard does; its exit status.
int strict_json_status(const std::string &text)
{
    const std::string path = test::temp_dir() + "/lines.json";
    test::write_file(path, test::bytes(text.begin(), text.end()));
    test::child_result result = test::run_in_child([&] {
        const int input = open(path.c_str(), O_RDONLY);
        dup2(input, STDIN_FILENO);
        execlp("python3", "python3", "-c",
               "import json, sys\n"
               "def refuse(name): raise ValueError(name)\n"
               "for line in sys.stdin.buffer:\n"
               "    json.loads(line.decode('utf-8'), parse_constant=refuse)\n",
               nullptr);
        _exit(127);
    });
    return result.status;
}

TEST(Json, IsValidForEveryFileAndName)
{
    const std::string dir = test::temp_dir();
    // A rate of 0 (no duration), no frames, and names that are not UTF-8 or
    // hold control characters.
    test::wav no_rate{.rate = 0};
    test::put_16(no_rate.data, 1000);
    const std::string rate_0 = test::write_file(dir + "/rate0.wav", no_rate.build());
    const std::string empty = test::write_file(dir + "/empty.wav", test::wav{}.build());
    const std::string latin1 = write_ramp(dir + "/caf\xe9.wav");
    const std::string control = write_ramp(dir + "/bell\a\x1b[2J.wav");
    const std::string missing = dir + "/gone\xff.wav";
    test::child_result result = test::run_in_child([&] {
        test::exec_pavi({"info", "--json", rate_0, empty, latin1, control, missing});
    });
    EXPECT_EQ(result.status, 1) << result.output; // the missing file
    EXPECT_EQ(strict_json_status(result.output), 0) << result.output;
    EXPECT_NE(result.output.find("\"seconds\": null"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("caf\uFFFD.wav"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("bell\\u0007\\u001b[2J.wav"), std::string::npos) << result.output;
}

TEST(Names, ControlCharactersAreShownEscaped)
{
    const std::string dir = test::temp_dir();
    const std::string control = write_ramp(dir + "/bell\a\x1b[2J.wav");
    test::child_result result = run_pavi({"info", control, dir + "/gone\x1b[31m.wav"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(dir + "/bell\\x07\\x1B[2J.wav\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("pavi: " + dir + "/gone\\x1B[31m.wav: no such file"),
              std::string::npos)
        << result.output;
}

// ---------------------------------------------------------------------------
// Signals on a terminal

TEST(Signals, EverySignalThatEndsPaviRestoresTheTerminalFirst)
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core); // SIGQUIT would dump one
    test::discard_playback();
    const std::string file = write_ramp(test::temp_dir() + "/ramp.wav");
    // SIGPIPE is left out: the audio system's clients ignore it.
    for (int number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGRTMIN, SIGTERM,
                       SIGINT, SIGHUP}) {
        test::terminal_session pavi({"play", file, "--loop"});
        ASSERT_TRUE(pavi.wait_for_redraw("loop on")) << pavi.output();
        EXPECT_FALSE(pavi.modes().c_lflag & ICANON) << "the keys are not taken";
        pavi.signal(number);
        EXPECT_EQ(pavi.exit_status(), 128 + number) << strsignal(number);
        EXPECT_TRUE(pavi.modes().c_lflag & ICANON) << strsignal(number);
        EXPECT_TRUE(pavi.modes().c_lflag & ECHO) << strsignal(number);
    }
}

TEST(Signals, CtrlBackslashQuitsWithTheTerminalRestored)
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    test::discard_playback();
    test::terminal_session pavi({"play", write_ramp(test::temp_dir() + "/ramp.wav"), "--loop"});
    ASSERT_TRUE(pavi.wait_for_redraw("loop on")) << pavi.output();
    pavi.send("\x1c"); // the terminal sends SIGQUIT to its foreground group
    EXPECT_EQ(pavi.exit_status(), 128 + SIGQUIT);
    EXPECT_TRUE(pavi.modes().c_lflag & ICANON);
    EXPECT_TRUE(pavi.modes().c_lflag & ECHO);
}

// ---------------------------------------------------------------------------
// Memory

// Runs pavi to its end; its exit status and peak resident memory in MB, as
// wait4 gives them to peak_memory.c, which starts it: the rusage of a child
// of the test would count the forked test's pages too, and sampling the
// program's VmHWM as it runs missed a short run's peak on a busy machine.
std::pair<int, double> status_and_peak_memory(const std::vector<std::string> &arguments)
{
    const std::string report = test::temp_dir() + "/peak";
    std::vector<std::string> command = {PAVI_PEAK_MEMORY, report, PAVI_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        test::discard_playback();
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        std::vector<char *> argv;
        for (const std::string &argument : command)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int exit_status = -1;
    long kilobytes = 0;
    std::ifstream(report) >> exit_status >> kilobytes;
    EXPECT_EQ(status, 0) << "peak_memory";
    return {exit_status, double(kilobytes) / 1024.0};
}

// The memory a command takes beside the program, whose own size varies with
// the build (a sanitizer's runtime): its peak for a file of 20 minutes less
// its peak for one of a second. Loaded whole, the 20 minutes of mono at 8000
// Hz would take 19 MB as read and 38 MB as floats.
double memory_for_twenty_minutes(const std::vector<std::string> &options)
{
    const std::string dir = test::temp_dir();
    const std::string long_file = write_ramp(dir + "/long.wav", 20 * 60 * 8000);
    const std::string short_file = write_ramp(dir + "/short.wav", 8000);
    auto with = [&](const std::string &file) {
        std::vector<std::string> arguments = options;
        arguments.push_back(file);
        const auto [status, megabytes] = status_and_peak_memory(arguments);
        EXPECT_EQ(status, 0) << arguments[0];
        return megabytes;
    };
    return with(long_file) - with(short_file);
}

TEST(Memory, InfoOfATwentyMinuteFileReadsItInBlocks)
{
    EXPECT_LT(memory_for_twenty_minutes({"info"}), 16.0);
}

TEST(Memory, PlayOfATwentyMinuteFileReadsItAsItPlays)
{
    // Linear: the memory is the reader's, and the band-limited kernel,
    // widened four times at speed 4, is slow in a sanitizer build. Backwards
    // it plays a part, from the end back to 0.5 s.
    const std::vector<std::vector<std::string>> cases{
        {"play", "--speed", "4", "--quality", "linear"},
        {"play", "--speed", "-4", "--end", "0.5", "--quality", "linear"}};
    for (const std::vector<std::string> &arguments : cases)
        EXPECT_LT(memory_for_twenty_minutes(arguments), 16.0) << arguments[2];
}

// A part of a long file, which pavi reads as it plays, sounds as the same
// frames loaded whole would: from --start for --duration, or back to --end.
TEST(Memory, PartsOfATwentyMinuteFilePlayTheirFrames)
{
    const std::string file = write_ramp(test::temp_dir() + "/long.wav", 20 * 60 * 8000);
    struct part_case {
        std::vector<std::string> options;
        int first, last, step; // the frames heard
    };
    const std::vector<part_case> cases{
        {{"--start", "10:00", "--duration", "0.5"}, 4800000, 4803999, 1},
        {{"--speed", "-1", "--start", "10:00", "--end", "9:59.5"}, 4800000, 4796000, -1}};
    for (const part_case &c : cases) {
        test::child_result result = test::run_in_child([&] {
            const std::string capture = test::capture_playback();
            std::string command = std::string(PAVI_PROGRAM) + " play -q " + file;
            for (const std::string &option : c.options)
                command += " " + option;
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            std::vector<float> heard = test::captured_frames(capture, 1);
            while (!heard.empty() && heard.back() == 0.0f)
                heard.pop_back();
            std::vector<float> expected;
            for (int f = c.first; f != c.last + c.step; f += c.step)
                expected.push_back(float(1000 + f % 20000) / 32768.0f);
            EXPECT_EQ(heard, expected) << command;
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        });
        EXPECT_EQ(result.status, 0) << result.output;
    }
}

// A sound far from the device's format: (channels, rate, frames) as the file
// has them, played for at most `seconds`.
struct edge_case {
    const char *name;
    uint16_t channels;
    uint32_t rate;
    int frames;
    const char *seconds;
    int status;
    double most_megabytes; // peak resident memory
};

void PrintTo(const edge_case &c, std::ostream *out) { *out << c.name; }

class Edges : public testing::TestWithParam<edge_case> {};

TEST_P(Edges, PlayWithinMemoryOrSayWhyNot)
{
    const edge_case &c = GetParam();
    const std::string file =
        write_ramp(test::temp_dir() + "/edge.wav", c.frames, c.rate, c.channels);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, megabytes] =
        status_and_peak_memory({"play", file, "--duration", c.seconds});
    EXPECT_EQ(status, c.status);
    EXPECT_LT(megabytes, c.most_megabytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(Cli, Edges,
                         testing::Values(
                             // 10 MB: 20,000 s at 1 Hz of 255 channels, which a converted copy at
                             // 44,100 Hz would make 15 GB.
                             edge_case{"ManyChannelsAtOneHertz", 255, 1, 20000, "3", 0, 120.0},
                             // 190 KB: 26 hours at 1 Hz.
                             edge_case{"MonoAtOneHertz", 1, 1, 95000, "3", 0, 60.0},
                             edge_case{"FiveMegahertz", 2, 5000000, 1000000, "0.1", 0, 80.0},
                             edge_case{"RateZero", 1, 0, 100, "1", 1, 60.0}),
                         [](const testing::TestParamInfo<edge_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
