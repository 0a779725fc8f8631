// Hard use of real PortAudio playback through the captured ALSA device: many
// playbacks at once steered by the caller, a file longer than a float counts
// frames exactly, and the player started and stopped over and over. Each
// scenario ends its child with exit(), so that in an AddressSanitizer build
// run with detect_leaks=1 LeakSanitizer also checks it at exit.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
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

// Sample f of a 16-bit ramp: consecutive frames differ, and frame f is known
// by f modulo 65,536.
int16_t ramp(uint32_t frame) { return int16_t(int32_t(frame % 65536) - 32768); }

test::bytes ramp_samples(uint32_t frame_count, uint16_t channel_count)
{
    test::bytes out;
    out.reserve(size_t(frame_count) * channel_count * 2);
    for (uint32_t f = 0; f < frame_count; ++f)
        for (uint16_t c = 0; c < channel_count; ++c)
            test::put_16(out, uint16_t(ramp(f + c)));
    return out;
}

// A mono 16-bit file of the ramp, loaded quietly. The samples are appended to
// the header in whole periods of the ramp: a sample at a time is slow for
// millions of frames in unoptimised builds.
stream_ptr load_long_ramp(uint32_t frame_count)
{
    test::bytes content = test::wav{.rate = 48000, .data_size = int64_t(frame_count) * 2}.build();
    test::bytes period = ramp_samples(65536, 1);
    for (uint32_t f = 0; f < frame_count; f += 65536)
        content.insert(content.end(), period.begin(),
                       period.begin() + 2 * std::min<uint32_t>(65536, frame_count - f));
    std::string path = test::write_file(test::temp_dir() + "/long.wav", content);
    stream_ptr sound(PV_load_audio_file(path.c_str(), 0));
    unlink(path.c_str());
    return sound;
}

// Points the captured device at /dev/null, for playbacks whose frames are not
// looked at: looping ones would fill a capture file fast.
void play_into_nothing()
{
    std::string capture = test::capture_playback();
    symlink("/dev/null", capture.c_str());
}

// Once a playback has ended, PortAudio still plays out its last buffers:
// waits until the capture file stops growing.
void wait_for_capture_to_settle(const std::string &path)
{
    off_t last_size = -1;
    for (int still = 0, polls = 0; still < 5 && polls < 1000; ++polls) {
        struct stat status {};
        stat(path.c_str(), &status);
        still = status.st_size == last_size ? still + 1 : 0;
        last_size = status.st_size;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

// 32 playbacks of one sound at once: the even ones loop while the caller flips
// their speed, then switch their loop off; the odd ones run to their end.
TEST(ManyPlaybacks, EveryEndFunctionRunsExactlyOnce)
{
    auto result = test::run_in_child(
        [] {
            play_into_nothing();
            stream_ptr sound = load_quietly({.channels = 2, .data = ramp_samples(4410, 2)});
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

struct long_case {
    const char *name;
    uint32_t frame_count;
    double speed;
    // Backwards from frame 0 with the loop on: the first step wraps to the
    // last frame, and the loop is switched off during the pass that follows.
    bool wraps_once = false;
};

void PrintTo(const long_case &param, std::ostream *out) { *out << param.name; }

// The frame that the i-th frame of the capture must hold.
uint32_t frame_due(const long_case &param, uint32_t i)
{
    uint32_t n = param.frame_count;
    if (param.wraps_once)
        return i == 0 ? 0 : n - i;
    return param.speed > 0 ? i : n - 1 - i;
}

class LongFile : public testing::TestWithParam<long_case> {};

// More frames than a float counts exactly, played to the end forwards and
// backwards: the capture holds every frame once, in order. Frame counts of
// each residue modulo 4, which a float rounds differently past 2^24.
TEST_P(LongFile, PlaysEveryFrameInOrder)
{
    const long_case &param = GetParam();
    auto result = test::run_in_child(
        [&] {
            std::string capture = test::capture_playback();
            stream_ptr sound = load_long_ramp(param.frame_count);
            if (!sound || sound->sample_count != param.frame_count)
                std::exit(2);
            double speed = param.speed;
            uint8_t loop = param.wraps_once;
            test::end_counter counter;
            double start = speed > 0 || param.wraps_once ? 0.0 : -1.0;
            PV_play_stream_dynamic(sound.get(), &speed, &loop, start, test::count_end, &counter);
            if (param.wraps_once) {
                // Long after the wrap, long before the pass is over.
                test::wait_until(
                    [&] {
                        struct stat status {};
                        return counter.calls == 1 ||
                               (stat(capture.c_str(), &status) == 0 && status.st_size >= (4 << 22));
                    },
                    100s);
                std::atomic_ref(loop).store(0, std::memory_order_relaxed);
            }
            bool ended = test::wait_until([&] { return counter.calls == 1; }, 100s);
            wait_for_capture_to_settle(capture);
            PV_kill_player();

            std::vector<float> frames = test::captured_frames(capture, 1);
            unlink(capture.c_str());
            uint32_t due_count = param.frame_count + param.wraps_once;
            uint32_t in_order = 0;
            while (in_order < frames.size() && in_order < due_count &&
                   frames[in_order] == float(ramp(frame_due(param, in_order))) / 32768.0f)
                ++in_order;
            size_t trailing = in_order;
            while (trailing < frames.size() && frames[trailing] == 0.0f)
                ++trailing;
            std::printf("ended %d; %u of %u frames in order; %zu values after them, not silent\n",
                        ended, in_order, due_count, frames.size() - trailing);
            if (in_order < due_count && in_order < frames.size())
                std::printf("captured value %u is %d, not %d\n", in_order,
                            int(frames[in_order] * 32768.0f), ramp(frame_due(param, in_order)));
            std::exit(0);
        },
        150);
    uint32_t due_count = param.frame_count + param.wraps_once;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ended 1; " + std::to_string(due_count) + " of " +
                                 std::to_string(due_count) +
                                 " frames in order; 0 values after them, not silent\n");
}

INSTANTIATE_TEST_SUITE_P(
    PastTwoToThe24, LongFile,
    testing::Values(long_case{"Forward", (1u << 24) + 4098, 1.0},
                    long_case{"BackwardEvenLastFrame", (1u << 24) + 4098, -1.0},
                    long_case{"BackwardOddLength", (1u << 24) + 4099, -1.0},
                    long_case{"LoopWrapsBackwardToTheLastFrame", (1u << 24) + 4100, -1.0, true},
                    long_case{"LoopWrapsBackwardToAnOddLastFrame", (1u << 24) + 4098, -1.0, true}),
    [](const testing::TestParamInfo<long_case> &info) { return std::string(info.param.name); });

// A hundred rounds of start and stop, each with one playback that runs to its
// end and one that still loops when the player is killed; the record of the
// looping one is the caller's to free after that. Odd rounds let the first
// playback start the player.
TEST(InitAndKill, AHundredRoundsWithPlaybacksBetween)
{
    auto result = test::run_in_child(
        [] {
            play_into_nothing();
            stream_ptr sound = load_quietly({.data = ramp_samples(441, 1)});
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
