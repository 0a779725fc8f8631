// Hard use of real PortAudio playback through the captured ALSA device: many
// playbacks at once steered by the caller, and the player started and stopped
// over and over. Each scenario ends its child with exit(), so that in an
// AddressSanitizer build run with detect_leaks=1 LeakSanitizer also checks it
// at exit.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

stream_ptr load_quietly(const test::wav &file)
{
    std::string path = test::write_file(test::temp_dir() + "/sound.wav", file.build());
    return stream_ptr(PV_load_audio_file(path.c_str(), 0));
}

// Points the captured device at /dev/null, for playbacks whose frames are not
// looked at: looping ones would fill a capture file fast.
void play_into_nothing()
{
    std::string capture = test::capture_playback();
    symlink("/dev/null", capture.c_str());
}

} // namespace

// 32 playbacks of one sound at once: the even ones loop while the caller flips
// their speed, then switch their loop off; the odd ones run to their end.
TEST(ManyPlaybacks, EveryEndFunctionRunsExactlyOnce)
{
    auto result = test::run_in_child(
        [] {
            play_into_nothing();
            stream_ptr sound = load_quietly({.channels = 2, .data = test::bytes(4410 * 4, 0x40)});
            constexpr int count = 32;
            std::array<double, count> speeds{};
            std::array<uint8_t, count> loops{};
            std::array<test::end_counter, count> counters;
            for (int i = 0; i < count; ++i) {
                speeds[i] = 1.0;
                loops[i] = i % 2 == 0;
                PV_play_stream_dynamic(sound.get(), &speeds[i], &loops[i], 0.0, test::count_end,
                                       &counters[i]);
            }
            const double flips[] = {-1.0, 2.5, -0.5, 1.0, -3.0};
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < count; i += 2)
                    std::atomic_ref(speeds[i]).store(flips[(round + i) % 5],
                                                     std::memory_order_relaxed);
                std::this_thread::sleep_for(1ms);
            }
            auto ended = [&](int first) {
                for (int i = first; i < count; i += 2)
                    if (counters[i].calls == 0)
                        return false;
                return true;
            };
            bool odd_ended = test::wait_until([&] { return ended(1); }, 20s);
            bool even_ended_while_looping = ended(0);
            for (int i = 0; i < count; i += 2)
                std::atomic_ref(loops[i]).store(0, std::memory_order_relaxed);
            bool even_ended = test::wait_until([&] { return ended(0); }, 20s);
            std::this_thread::sleep_for(100ms); // time for a second call that must not come
            PV_kill_player();
            std::printf("odd ended %d, even ended while looping %d, even ended %d\n", odd_ended,
                        even_ended_while_looping, even_ended);
            for (const test::end_counter &counter : counters)
                std::printf("%d", counter.calls.load());
            std::printf("\n");
            std::exit(0);
        },
        90);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "odd ended 1, even ended while looping 0, even ended 1\n" +
                                 std::string(32, '1') + "\n");
}

// A hundred rounds of start and stop, each with one playback that runs to its
// end and one that still loops when the player is killed; the record of the
// looping one is the caller's to free after that. Odd rounds let the first
// playback start the player.
TEST(InitAndKill, AHundredRoundsWithPlaybacksBetween)
{
    auto result = test::run_in_child(
        [] {
            play_into_nothing();
            stream_ptr sound = load_quietly({.data = test::bytes(441 * 2, 0x40)});
            double speed = 1.0;
            uint8_t no_loop = 0;
            uint8_t loop = 1;
            int rounds_ended = 0;
            int rounds_initialised = 0;
            for (int round = 0; round < 100; ++round) {
                if (round % 2 == 0)
                    PV_init_player();
                test::end_counter counter;
                PV_play_stream_dynamic(sound.get(), &speed, &no_loop, 0.0, test::count_end,
                                       &counter);
                pa_callback_data *looping =
                    PV_play_stream_dynamic(sound.get(), &speed, &loop, 0.0, nullptr, nullptr);
                rounds_initialised += player_is_initialized;
                rounds_ended += test::wait_until([&] { return counter.calls == 1; }, 10s);
                PV_kill_player();
                std::free(looping);
                if (player_is_initialized || counter.calls != 1)
                    break;
            }
            std::printf("initialised %d, ended %d\n", rounds_initialised, rounds_ended);
            std::exit(0);
        },
        240);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "initialised 100, ended 100\n");
}
