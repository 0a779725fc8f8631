// The player lifecycle, refused playbacks, and where the standard streams go.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

TEST(Playback, NoOutputDeviceIsFatal)
{
    auto result = test::run_in_child([] {
        test::remove_audio_devices();
        test_stream source(10, 1, 44100);
        PV_play_stream(&source.stream);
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
        bool refused =
            !PV_play_stream(nullptr) &&
            !PV_play_stream_dynamic(&source.stream, nullptr, &loop, 0, nullptr, nullptr) &&
            !play_stream(&source.stream, &speed, &speed, nullptr, 0, nullptr, nullptr);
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

} // namespace
