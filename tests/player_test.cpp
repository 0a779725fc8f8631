// The player lifecycle, refused playbacks, and where the standard streams go.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

// Changed from a signal handler, so the handler goes through atomic_ref. The test reads it after
// raise has returned.
int abort_handler_calls = 0;

TEST(Playback, NoOutputDeviceIsFatal)
{
    auto result = test::run_in_child([] {
        test::remove_audio_devices();
        test_stream source(10, 1, 44100);
        PV_play_stream(&source.stream);
        // Gives status 0 if playback returns, which the parent tells apart from the expected fatal
        // status 1.
        std::exit(0);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.starts_with("PortAudio error: -")) << result.output;
    EXPECT_TRUE(result.output.ends_with("\n"));
}

TEST(Playback, MissingArgumentsAreRefusedWithoutOpeningAnything)
{
    auto result = test::run_in_child([] {
        test_stream source(10, 1, 44100);
        double speed = 1;
        uint8_t loop = 0;
        // Covers a missing stream, a missing speed and a missing loop, in the order of the three
        // expected messages.
        bool refused =
            !PV_play_stream(nullptr) &&
            !PV_play_stream_dynamic(&source.stream, nullptr, &loop, 0, nullptr, nullptr) &&
            !play_stream(&source.stream, &speed, &speed, nullptr, 0, nullptr, nullptr);
        // Also fails if a refused call has started the player on its way.
        std::exit(refused && !player_is_initialized ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "cannot play, no audio stream given\n"
                             "cannot play, no speed or loop value given\n"
                             "cannot play, no speed or loop value given\n");
}

TEST(Player, LifecycleRefusesRequestsInTheWrongState)
{
    auto result = test::run_in_child([] {
        test::capture_playback();
        PV_kill_player();
        // Separates the messages of each stage, so a message printed at the wrong moment changes
        // the expected text.
        std::printf("|");
        PV_init_player();
        PV_init_player();
        std::printf("|%d|", player_is_initialized);
        PV_kill_player();
        PV_init_player();
        PV_kill_player();
        PV_kill_player();
        std::printf("|%d", player_is_initialized);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "cannot kill, player isn't initilized|cannot init, already started|1|"
                             "cannot kill, player isn't initilized|0");
}

TEST(Player, InitialisationAttachesOutputToTheTerminal)
{
    std::string dir = test::temp_dir();
    std::string redirected = dir + "/stdout";
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test::capture_playback();
        int fd = open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Moves standard output away from the terminal, so text can come back there only through
        // PV_init_player.
        dup2(fd, STDOUT_FILENO);
        close(fd);
        std::printf("before init\n");
        PV_init_player();
        std::printf("after init\n");
        std::fflush(stdout);
        _exit(0);
    }
    std::string seen;
    char chunk[256];
    // Drains the terminal until the child has closed its side, before waiting for the child, which
    // might otherwise block while writing.
    for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
        seen.append(chunk, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(seen.find("after init"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("before init"), std::string::npos);
    EXPECT_EQ(test::read_text(redirected), "before init\n");
}

TEST(Player, WithoutATerminalOutputStaysWhereItWas)
{
    auto result = test::run_in_child([] {
        test::capture_playback();
        std::printf("before|");
        PV_init_player();
        std::printf("after");
        std::fprintf(stderr, "to stderr\n");
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "before|after");
}

// Where a standard descriptor points, as the kernel names it; "closed" when
// it is not open.
std::string target_of(int fd)
{
    char target[4096];
    ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    // readlink does not terminate its result, so the string is built from the returned length. It
    // fails for a descriptor that is not open.
    return length < 0 ? "closed" : std::string(target, size_t(length));
}

// One combination of closed descriptors and the targets expected for standard output and standard
// error after the start.
struct closed_case {
    std::vector<int> closed; // standard descriptors closed before PV_init_player
    // Either the label "output file", which stands for that run's own path, or a literal target
    // such as /dev/null.
    const char *output_after;
    const char *error_after;
};

// Without a terminal, a standard descriptor that was open stays where it
// pointed, one that was closed is left on /dev/null: never on the other's
// file, whatever numbers the descriptors opened meanwhile were given.
TEST(Player, WithoutATerminalClosedStandardDescriptorsStayApart)
{
    const closed_case cases[] = {
        {{STDOUT_FILENO}, "/dev/null", "error file"},
        {{STDERR_FILENO}, "output file", "/dev/null"},
        {{STDOUT_FILENO, STDERR_FILENO}, "/dev/null", "/dev/null"},
        {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, "/dev/null", "/dev/null"},
    };
    for (const closed_case &param : cases) {
        std::string dir = test::temp_dir();
        std::string output_file = dir + "/output";
        std::string error_file = dir + "/error";
        std::string report_file = dir + "/report";
        auto result = test::run_in_child([&] {
            test::capture_playback();
            // Each stream first gets a file of its own, so that a mix-up between the two can be
            // seen by name.
            dup2(open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            dup2(open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            // Opened before anything is closed. A new file takes the lowest free number, so opened
            // later it could itself become standard output or standard error.
            int report = open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            for (int fd : param.closed)
                close(fd);
            PV_init_player();
            // Replaces the temporary paths, which differ from run to run, by fixed labels the
            // table can hold.
            auto name = [&](int fd) {
                std::string target = target_of(fd);
                return target == output_file  ? "output file"
                       : target == error_file ? "error file"
                                              : target;
            };
            // Written straight to the report descriptor, because standard output may point to
            // /dev/null by now.
            dprintf(report, "%s|%s", name(STDOUT_FILENO).c_str(), name(STDERR_FILENO).c_str());
            std::fprintf(stderr, "to stderr");
            std::fflush(stderr);
            std::exit(0);
        });
        std::string closed;
        for (int fd : param.closed)
            closed += std::to_string(fd) + " ";
        EXPECT_EQ(result.status, 0) << "closed " << closed;
        EXPECT_EQ(test::read_text(report_file),
                  std::string(param.output_after) + "|" + param.error_after)
            << "closed " << closed;
        // Checks the text itself as well as the link: it arrives when standard error was left
        // open, and the file stays empty when it was closed.
        EXPECT_EQ(test::read_text(error_file),
                  std::string(param.error_after) == "error file" ? "to stderr" : "")
            << "closed " << closed;
    }
}

// Only counts and returns, so the process goes on after raise.
void note_abort(int) { std::atomic_ref<int>(abort_handler_calls).fetch_add(1); }

// When PortAudio aborts inside its initialisation (ALSA has no configuration),
// the caller's standard error learns why; after a good initialisation the
// caller's own SIGABRT handler is back in place.
TEST(Player, AbortWhileInitialisingSaysWhyOnStandardError)
{
    std::string error_file = test::temp_dir() + "/error";
    auto aborted = test::run_in_child([&] {
        // Has to be set before the start, as ALSA looks for its configuration while PortAudio
        // initialises.
        setenv("ALSA_CONFIG_PATH", "/nonexistent", 1);
        dup2(open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        PV_init_player();
        std::exit(0);
    });
    // 128 plus the signal number is the shell's convention for death by a signal, 134 for SIGABRT
    // on Linux. The message must not turn the abort into a normal exit.
    EXPECT_EQ(aborted.status, 128 + SIGABRT);
    EXPECT_EQ(test::read_text(error_file),
              "audio system failed to start: check ALSA's configuration\n");

    auto restored = test::run_in_child([] {
        test::capture_playback();
        // Installed before the start, so the test can tell whether the player put it back
        // afterwards.
        signal(SIGABRT, note_abort);
        PV_init_player();
        // raise is used because abort would end the process even after the handler had returned.
        raise(SIGABRT);
        std::printf("caller's handler ran %d time", abort_handler_calls);
        std::exit(0);
    });
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.output, "caller's handler ran 1 time");
}

} // namespace
