// pavi through a device that plays in real time: pause and seek as heard.
#include "realtime.h"
#include "session.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned rate = 44100;
constexpr int frames = 20 * rate;
constexpr int column = 30000;
// Frames of a fade out and a fade in, and a few more.
constexpr int fades = 200;

// Stereo 16-bit at 44,100 Hz, 20 s, whose every frame is told apart: frame i
// holds i % 30000 + 1 on the left and i / 30000 + 1 on the right.
std::string write_counting_sound(const std::string &dir)
{
    test::wav file{.channels = 2, .rate = rate};
    for (int i = 0; i < frames; ++i) {
        test::put_16(file.data, uint16_t(i % column + 1));
        test::put_16(file.data, uint16_t(i / column + 1));
    }
    return test::write_file(dir + "/counting.wav", file.build());
}

int frame_of(const float *frame)
{
    auto value = [](float sample) { return int(std::lround(sample * 32768.0f)) - 1; };
    return value(frame[1]) * column + value(frame[0]);
}

// A run of frames heard one after the other, the silence heard before it and
// the time from the end of the stretch before.
struct stretch {
    int first;
    int last;
    double silence_before; // seconds
    double gap_before;     // seconds
};

// The stretches of at least 0.1 s. Shorter ones are left out, their silence
// and time counted to the next: a pause, a resume and a seek fade over a few
// milliseconds, whose frames are the sound's scaled.
std::vector<stretch> stretches_heard(const std::vector<float> &recording)
{
    std::vector<stretch> found;
    stretch current{-2, -2, 0.0, 0.0};
    size_t silent = 0;
    size_t current_at = 0, last_end = 0; // frames into the recording
    double carried_silence = 0.0;
    auto close = [&] {
        if (current.last - current.first >= int(rate) / 10) {
            current.silence_before += carried_silence;
            current.gap_before = double(current_at - last_end) / rate;
            found.push_back(current);
            carried_silence = 0.0;
            last_end = current_at + size_t(current.last - current.first) + 1;
        } else {
            carried_silence += current.silence_before;
        }
    };
    for (size_t i = 0; i + 1 < recording.size(); i += 2) {
        if (recording[i] == 0.0f && recording[i + 1] == 0.0f) {
            ++silent;
            continue;
        }
        const int frame = frame_of(&recording[i]);
        if (silent > 0 || frame != current.last + 1) {
            close();
            current = {frame, frame, double(silent) / rate, 0.0};
            current_at = i / 2;
        } else {
            current.last = frame;
        }
        silent = 0;
    }
    close();
    return found;
}

// Runs pavi with `arguments` on a terminal through the real-time device, in
// a child; `body` plays it from its first status line on. The child's status
// is 0 when no check failed.
test::child_result with_pavi_playing(
    const std::vector<std::string> &arguments,
    const std::function<void(test::realtime_device &, test::terminal_session &)> &body)
{
    return test::run_with_device(rate, 2, 30, [&](test::realtime_device &device) {
        test::terminal_session pavi(arguments);
        ASSERT_TRUE(pavi.wait_for(" / ")) << pavi.output();
        body(device, pavi);
    });
}

// Plays the counting sound through the real-time device with pavi on a
// terminal, sends each key a second after the one before, and returns the
// stretches heard.
std::string last_output;
std::vector<stretch> heard_with_keys(const std::vector<std::string> &keys)
{
    std::string sound = write_counting_sound(test::temp_dir());
    test::child_result result = with_pavi_playing(
        {"play", sound}, [&](test::realtime_device &device, test::terminal_session &pavi) {
            for (const std::string &key : keys) {
                pavi.read_for(1000ms);
                pavi.send(key);
            }
            pavi.read_for(1000ms);
            pavi.send("q");
            ASSERT_EQ(pavi.exit_status(), 0) << pavi.output();
            // ALSA's and JACK's lines go to the engine's log, never to the terminal.
            for (const char *foreign : {"ALSA lib", "jack", "Cannot connect", "PortAudio"})
                EXPECT_EQ(pavi.output().find(foreign), std::string::npos) << pavi.output();
            for (const stretch &s : stretches_heard(device.recording()))
                std::printf("%d %d %f %f\n", s.first, s.last, s.silence_before, s.gap_before);
        });
    EXPECT_EQ(result.status, 0) << result.output;
    last_output = result.output;
    std::vector<stretch> stretches;
    stretch s{};
    for (const char *line = result.output.c_str();
         std::sscanf(line, "%d %d %lf %lf", &s.first, &s.last, &s.silence_before, &s.gap_before) ==
         4;
         line = std::strchr(line, '\n') + 1)
        stretches.push_back(s);
    return stretches;
}

TEST(RealtimeKeys, PauseIsSilenceAndPlaysOnWhereItWasHeard)
{
    std::vector<stretch> heard = heard_with_keys({" ", " "});
    ASSERT_EQ(heard.size(), 2u) << last_output;
    EXPECT_EQ(heard[0].first, 0);
    // A second of silence, not a held sample, then the sound again from
    // where it was heard last, give or take a frame.
    EXPECT_NEAR(heard[1].silence_before, 1.0, 0.15); // within a buffer of pavi's latency
    // The frames of the fades out and in (2 ms each) are the sound's, scaled.
    EXPECT_NEAR(heard[1].first, heard[0].last + 1, fades);
}

TEST(RealtimeKeys, ArrowsSeekFiveSecondsInTheSound)
{
    // Forth from the first second, back from a second after, then three
    // seeks sent at once, which add up to one forth: each moves from the
    // frame the one before asked, which the heard position has not reached.
    std::vector<stretch> heard = heard_with_keys({"\033[C", "\033[D", "\033[C\033[C\033[D"});
    ASSERT_EQ(heard.size(), 4u) << last_output;
    // Five seconds on or back from the frame last heard, after a fade out and
    // in of 2 ms each: nothing of the old position plays after the seek, and
    // nothing is mixed with the new one (which would break the stretches).
    const int five_seconds = 5 * int(rate);
    EXPECT_NEAR(heard[1].first - heard[0].last, five_seconds, fades);
    EXPECT_NEAR(heard[2].first - heard[1].last, -five_seconds, fades);
    EXPECT_NEAR(heard[3].first - heard[2].last, five_seconds, fades);
    for (int i : {1, 2, 3})
        EXPECT_LT(heard[i].gap_before, 0.01) << "stretch " << i;
}

// A sound server's sink named by --device goes to ALSA's pulse plugin as its
// device: the sound is heard on that sink, with ALSA's default device
// pointed at nothing.
TEST(RealtimeDevices, ASinkIsTakenByItsName)
{
    test::wav file{.channels = 2, .rate = rate};
    for (int i = 0; i < int(rate) / 4; ++i) {
        test::put_16(file.data, 1000);
        test::put_16(file.data, 1000);
    }
    const std::string sound = test::write_file(test::temp_dir() + "/quarter.wav", file.build());
    test::child_result result =
        test::run_with_device(rate, 2, 30, [&](test::realtime_device &device) {
            // The plugin finds the daemon by PULSE_SERVER, which the device set.
            test::use_alsa_config("pcm.!default { type null }\n"
                                  "pcm.pulse {\n  @args [ DEVICE ]\n"
                                  "  @args.DEVICE { type string default \"\" }\n"
                                  "  type pulse\n  device $DEVICE\n}\n");
            test::terminal_session pavi({"play", "-q", "--device", "pavi_test", sound});
            EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
            EXPECT_TRUE(device.wait_until_heard(5000ms)) << device.log();
        });
    EXPECT_EQ(result.status, 0) << result.output;
}

// The voluntary context switches of the main thread of `pid` (a zombie's too).
long main_thread_wakes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    for (long value; status >> name;)
        if (name == "voluntary_ctxt_switches:" && status >> value)
            return value;
    return -1;
}

// The bytes recorded so far.
long long recorded_bytes(const test::realtime_device &device)
{
    std::ifstream recording(device.recording_path(), std::ios::binary | std::ios::ate);
    return recording ? (long long)recording.tellg() : 0;
}

// A quiet pavi without a terminal draws nothing, so that its main thread
// sleeps until the sound ends (or a key, signal or log line comes): over 2 s
// of play it wakes a few times, where a look every status period would be 20.
TEST(RealtimeQuiet, NothingDrawnIsNoWakeUp)
{
    test::wav file{.channels = 2, .rate = rate};
    for (int i = 0; i < 5 * int(rate); ++i) {
        test::put_16(file.data, 1000);
        test::put_16(file.data, 1000);
    }
    const std::string sound = test::write_file(test::temp_dir() + "/five.wav", file.build());
    test::child_result result =
        test::run_with_device(rate, 2, 30, [&](test::realtime_device &device) {
            const pid_t pavi = fork();
            if (pavi == 0) {
                const int nothing = open("/dev/null", O_RDONLY);
                dup2(nothing, STDIN_FILENO);
                test::exec_pavi({"play", "-q", sound});
            }
            ASSERT_GT(pavi, 0);
            ASSERT_TRUE(device.wait_until_heard(10000ms)) << device.log();
            const long heard = main_thread_wakes(pavi);
            const long long two_seconds = recorded_bytes(device) + 2LL * rate * 2 * sizeof(float);
            EXPECT_TRUE(
                test::wait_until([&] { return recorded_bytes(device) >= two_seconds; }, 10s));
            const long wakes = main_thread_wakes(pavi) - heard;
            kill(pavi, SIGTERM);
            waitpid(pavi, nullptr, 0);
            EXPECT_LT(wakes, 10) << "over 2 s of play";
        });
    EXPECT_EQ(result.status, 0) << result.output;
}

// pavi held still for longer than the device's buffer (stopped, then
// continued): the device runs out, and the status line counts the underrun
// while ALSA's own line about it stays off the terminal.
TEST(RealtimeFaults, AnUnderrunIsCountedOnTheStatusLine)
{
    const std::string sound = write_counting_sound(test::temp_dir());
    test::child_result result = with_pavi_playing(
        {"play", sound}, [](test::realtime_device &, test::terminal_session &pavi) {
            pavi.read_for(300ms);
            // Stopped past the device's buffer, up to three times: once in
            // about fifteen runs of the whole suite the sound server told of
            // no underrun after one stop.
            for (int stop = 0; stop < 3 && pavi.output().find("underrun") == std::string::npos;
                 ++stop) {
                kill(pavi.pid(), SIGSTOP);
                std::this_thread::sleep_for(600ms);
                kill(pavi.pid(), SIGCONT);
                pavi.read_for(1000ms);
            }
            EXPECT_NE(pavi.output().find("underrun"), std::string::npos) << pavi.output();
            pavi.send("q");
            EXPECT_EQ(pavi.exit_status(), 0) << pavi.output();
            EXPECT_EQ(pavi.output().find("ALSA lib"), std::string::npos) << pavi.output();
        });
    EXPECT_EQ(result.status, 0) << result.output;
}

// The sound server killed while pavi plays: it says so and ends with status
// 1 within seconds, the terminal given back.
TEST(RealtimeFaults, AServerThatDiesIsSaidAndEndsPavi)
{
    const std::string sound = write_counting_sound(test::temp_dir());
    struct command {
        std::vector<std::string> arguments;
        const char *at_its_end; // the status line's time at the sound's end
    };
    const command commands[] = {{{"play", sound}, "0:20.0 / 0:20.0"},
                                {{"tone", "--seconds", "60"}, "1:00.0 / 1:00.0"}};
    for (const command &c : commands) {
        test::child_result result = with_pavi_playing(
            c.arguments, [&](test::realtime_device &device, test::terminal_session &pavi) {
                pavi.read_for(300ms);
                device.signal_daemon(SIGKILL);
                const auto killed = std::chrono::steady_clock::now();
                EXPECT_EQ(pavi.exit_status(), 1) << pavi.output();
                EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
                EXPECT_NE(pavi.output().find("pavi: the audio system stopped playing"),
                          std::string::npos)
                    << pavi.output();
                EXPECT_TRUE(pavi.modes().c_lflag & ICANON);
                // Only pavi's own line, and the status stops where the sound did.
                EXPECT_EQ(pavi.output().find("Expression '"), std::string::npos) << pavi.output();
                EXPECT_EQ(pavi.output().find(c.at_its_end), std::string::npos) << pavi.output();
            });
        EXPECT_EQ(result.status, 0) << c.arguments[0] << ": " << result.output;
    }
}

// The sound server frozen while pavi plays a list (it stops answering): q,
// Ctrl-C and SIGTERM each end pavi within seconds, with the status each
// gives, though no stream stops or lets go of its voices.
TEST(RealtimeFaults, AFrozenServerHoldsUpNoWayOut)
{
    const std::string dir = test::temp_dir();
    test::wav file{.channels = 2, .rate = rate};
    for (int i = 0; i < int(rate) / 2; ++i) {
        test::put_16(file.data, 1000);
        test::put_16(file.data, 1000);
    }
    std::vector<std::string> arguments{"play"};
    for (int i = 0; i < 8; ++i)
        arguments.push_back(
            test::write_file(dir + "/half" + std::to_string(i) + ".wav", file.build()));
    struct way_out {
        const char *name;
        std::function<void(test::terminal_session &)> ask;
        int status;
    };
    const way_out ways[] = {
        {"q", [](test::terminal_session &pavi) { pavi.send("q"); }, 0},
        {"Ctrl-C", [](test::terminal_session &pavi) { pavi.send("\003"); }, 128 + SIGINT},
        {"SIGTERM", [](test::terminal_session &pavi) { pavi.signal(SIGTERM); }, 128 + SIGTERM},
    };
    for (const way_out &way : ways) {
        test::child_result result = with_pavi_playing(
            arguments, [&](test::realtime_device &device, test::terminal_session &pavi) {
                pavi.read_for(300ms);
                device.signal_daemon(SIGSTOP);
                const auto frozen = std::chrono::steady_clock::now();
                way.ask(pavi);
                EXPECT_EQ(pavi.exit_status(), way.status) << pavi.output();
                EXPECT_LT(std::chrono::steady_clock::now() - frozen, 4s);
                device.signal_daemon(SIGCONT);
            });
        EXPECT_EQ(result.status, 0) << way.name << ": " << result.output;
    }
}

} // namespace
