// Sounds longer than a float counts frames exactly (2^24), played through
// real PortAudio into the captured ALSA device: past 2^24 frames a
// single-precision position no longer moves by small steps, and the library's
// playback, whose position is a double, must play every frame at the speed
// asked. Each case checks every frame of the
// capture, in order, and ends its child with exit(), so that LeakSanitizer
// also checks it at exit. Seconds each, far more under the sanitizers.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Sample f of a 16-bit ramp: consecutive frames differ, and frame f is known
// by f modulo 65,536.
int16_t ramp(uint32_t frame) { return int16_t(int32_t(frame % 65536) - 32768); }

// A mono 16-bit file of the ramp, loaded quietly. The samples are written in
// whole periods of the ramp: a sample at a time is slow for millions of
// frames in unoptimised builds.
stream_ptr load_long_ramp(uint32_t frame_count, uint32_t rate)
{
    test::bytes period;
    for (uint32_t f = 0; f < 65536; ++f)
        test::put_16(period, uint16_t(ramp(f)));
    std::string path = test::temp_dir() + "/long.wav";
    size_t offset = 0; // in the period, where the next block starts
    if (!test::write_wav(path, {.rate = rate}, uint64_t(frame_count) * 2,
                         [&](uint8_t *block, size_t length) {
                             for (size_t done = 0; done < length;) {
                                 size_t part = std::min(length - done, period.size() - offset);
                                 std::copy_n(period.begin() + long(offset), part, block + done);
                                 done += part;
                                 offset = (offset + part) % period.size();
                             }
                         }))
        return nullptr;
    stream_ptr sound(PV_load_audio_file(path.c_str(), 0));
    unlink(path.c_str());
    return sound;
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

struct long_case {
    const char *name;
    uint32_t frame_count;
    double speed;           // a backward one starts at the end
    double start_frame = 0; // of a forward one
    uint32_t rate = 48000;
    // Backwards from frame 0 with the loop on: the first step wraps to the
    // last frame, and the loop is switched off during the pass that follows.
    bool wraps_once = false;
};

void PrintTo(const long_case &param, std::ostream *out) { *out << param.name; }

// The position of the i-th sound frame of the capture. Played backwards from
// the end, the first frame is due at the end itself: silence, which the
// capture's priming hides.
double position_due(const long_case &param, uint32_t i)
{
    const double n = param.frame_count;
    if (param.wraps_once)
        return i == 0 ? 0 : n - i;
    return param.speed > 0 ? param.start_frame + i * param.speed : n + (i + 1) * param.speed;
}

// How many frames the capture must hold before the silence after the end.
uint32_t frames_due(const long_case &param)
{
    const double n = param.frame_count;
    if (param.wraps_once)
        return param.frame_count + 1;
    return uint32_t(param.speed > 0 ? std::ceil((n - param.start_frame) / param.speed)
                                    : std::floor(n / -param.speed));
}

class LongFile : public testing::TestWithParam<long_case> {};

TEST_P(LongFile, PlaysEveryFrameInOrder)
{
    const long_case &param = GetParam();
    auto result = test::run_in_child(
        [&] {
            std::string capture = test::capture_playback();
            stream_ptr sound = load_long_ramp(param.frame_count, param.rate);
            if (!sound || sound->sample_count != param.frame_count)
                std::exit(2);
            double speed = param.speed;
            uint8_t loop = param.wraps_once;
            test::end_counter counter;
            double start = speed > 0 || param.wraps_once ? param.start_frame / param.rate : -1.0;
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
            const uint32_t due_count = frames_due(param);
            auto value_due = [&](uint32_t i) { return ramp(uint32_t(position_due(param, i))); };
            uint32_t in_order = 0;
            while (in_order < frames.size() && in_order < due_count &&
                   frames[in_order] == float(value_due(in_order)) / 32768.0f)
                ++in_order;
            size_t trailing = in_order;
            while (trailing < frames.size() && frames[trailing] == 0.0f)
                ++trailing;
            std::printf("ended %d; %u of %u frames in order; %zu values after them, not silent\n",
                        ended, in_order, due_count, frames.size() - trailing);
            if (in_order < due_count && in_order < frames.size())
                std::printf("captured value %u is %d, not %d\n", in_order,
                            int(frames[in_order] * 32768.0f), value_due(in_order));
            std::exit(0);
        },
        150);
    const std::string due_count = std::to_string(frames_due(param));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ended 1; " + due_count + " of " + due_count +
                                 " frames in order; 0 values after them, not silent\n");
}

// Frame counts of each residue modulo 4, which a float rounds differently
// past 2^24.
INSTANTIATE_TEST_SUITE_P(
    PastTwoToThe24, LongFile,
    testing::Values(
        long_case{.name = "Forward", .frame_count = (1u << 24) + 4098, .speed = 1.0},
        long_case{
            .name = "ForwardLengthMultipleOfFour", .frame_count = (1u << 24) + 3000, .speed = 1.0},
        long_case{.name = "ForwardHalfSpeed", .frame_count = (1u << 24) + 3000, .speed = 0.5},
        // An odd start past 2^24, which a float cannot hold.
        long_case{.name = "ForwardFromAnOddFrame",
                  .frame_count = (1u << 24) + 4099,
                  .speed = 1.0,
                  .start_frame = (1u << 24) + 2835,
                  .rate = 8192},
        long_case{.name = "Backward", .frame_count = (1u << 24) + 3000, .speed = -1.0},
        long_case{.name = "BackwardHalfSpeed", .frame_count = (1u << 24) + 3000, .speed = -0.5},
        // Here a float step from the end moves two frames at once.
        long_case{.name = "BackwardEvenLastFrame", .frame_count = (1u << 24) + 4098, .speed = -1.0},
        long_case{.name = "BackwardOddLength", .frame_count = (1u << 24) + 4099, .speed = -1.0},
        long_case{.name = "LoopWrapsBackwardToTheLastFrame",
                  .frame_count = (1u << 24) + 4100,
                  .speed = -1.0,
                  .wraps_once = true},
        long_case{.name = "LoopWrapsBackwardToAnOddLastFrame",
                  .frame_count = (1u << 24) + 4098,
                  .speed = -1.0,
                  .wraps_once = true}),
    [](const testing::TestParamInfo<long_case> &info) { return std::string(info.param.name); });

} // namespace
