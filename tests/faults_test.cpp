// The library under faults, through the captured device: its exit on a
// PortAudio error while streams play, a chain of playbacks started from end
// functions with few descriptors, and the protocol for reading a playing
// record (ThreadSanitizer sees it break).
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

struct exit_case {
    int looping; // playbacks that loop while the refused one is opened
    bool from_end_function;
};

class ExitWhilePlaying : public testing::TestWithParam<exit_case> {};

// A sound at 0 Hz, which PortAudio refuses to open.
PV_audio_stream *unplayable = nullptr;

void open_the_unplayable(void *) { PV_play_stream(unplayable); }

// Output still buffered when the process exits: exit() writes it after the
// static destructors, so the callbacks of the streams still playing run on
// for as long as that takes.
constexpr size_t pending_output = 4 << 20;

// The documented exit on a PortAudio error ends the process with status 1
// while other playbacks run, from the caller's thread and from an end
// function: the streams' callbacks go on meanwhile, and nothing they use is
// destroyed by exit().
TEST_P(ExitWhilePlaying, EndsTheProcessWithStatusOne)
{
    const exit_case c = GetParam();
    constexpr int runs = 8;
    int status_one = 0;
    std::string outputs;
    for (int run = 0; run < runs; ++run) {
        auto result = test::run_in_child(
            [&] {
                // Never freed: exit() writes it out last.
                setvbuf(stdout, new char[pending_output + 4096], _IOFBF, pending_output + 4096);
                std::fwrite(std::string(pending_output, '.').data(), 1, pending_output, stdout);
                test::capture_playback();
                test_stream source(4096, 2, 44100);
                test_stream refused(64, 2, 0);
                unplayable = &refused.stream;
                double speed = 1.0;
                uint8_t loop = 1;
                std::vector<pa_callback_data *> playing;
                for (int i = 0; i < c.looping; ++i)
                    playing.push_back(PV_play_stream_dynamic(&source.stream, &speed, &loop, 0.0,
                                                             nullptr, nullptr));
                // Until all of them play, or 10 s.
                test::wait_until(
                    [&] {
                        return std::all_of(playing.begin(), playing.end(), [](auto *record) {
                            return std::atomic_ref(record->current_sample)
                                       .load(std::memory_order_relaxed) > 0.0f;
                        });
                    },
                    10s);
                if (c.from_end_function) {
                    double once = 1.0;
                    uint8_t no_loop = 0;
                    PV_play_stream_dynamic(&source.stream, &once, &no_loop, 0.0,
                                           open_the_unplayable, nullptr);
                    std::this_thread::sleep_for(10s);
                } else {
                    PV_play_stream(unplayable);
                }
                std::exit(0);
            },
            30);
        std::string said = result.output.substr(std::min(pending_output, result.output.size()));
        status_one += result.status == 1;
        if (result.status != 1 || !said.starts_with("PortAudio error: -"))
            outputs += "status " + std::to_string(result.status) + ": " + said + "\n";
    }
    EXPECT_EQ(status_one, runs) << outputs;
    EXPECT_EQ(outputs, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ExitWhilePlaying,
                         testing::Values(exit_case{4, false}, exit_case{8, false},
                                         exit_case{4, true}, exit_case{8, true}),
                         [](const auto &info) {
                             return std::to_string(info.param.looping) + "_looping_" +
                                    (info.param.from_end_function ? "from_an_end_function"
                                                                  : "from_the_caller");
                         });

// Finished streams are closed by the library's own closer, whoever started
// them: a chain far longer than the descriptors allow streams open at once
// plays to its end.
TEST(Faults, LongChainFromEndFunctionsWithFewDescriptors)
{
    auto result = test::run_in_child(
        [] {
            rlimit few{256, 256};
            setrlimit(RLIMIT_NOFILE, &few);
            test::discard_playback();
            test_stream source(16, 1, 44100);
            test::playback_chain links{.stream = &source.stream, .length = 5000};
            PV_play_stream_dynamic(&source.stream, &links.speed, &links.loop, 0.0,
                                   test::start_next_link, &links);
            test::wait_until([&] { return links.links == links.length; }, 60s);
            std::printf("%d of %d links, %d refused, failed %d\n", links.links.load(), links.length,
                        links.refused.load(), PV_player_failed());
            PV_kill_player();
            std::exit(0);
        },
        90);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "5000 of 5000 links, 0 refused, failed 0\n");
}

void set_flag(void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); }

// The caller reads a looping playback's record, then switches looping off
// with a release store; the playback ends and its record is freed after that
// read (ThreadSanitizer reports the read and the free as a race otherwise).
TEST(Faults, RecordReadWhileLoopingThenLoopingSwitchedOff)
{
    auto result = test::run_in_child(
        [] {
            test::discard_playback();
            test_stream source(64, 1, 44100);
            constexpr int rounds = 20;
            int ended = 0;
            for (int round = 0; round < rounds; ++round) {
                double speed = 1.0;
                uint8_t loop = 1;
                std::atomic<bool> end{false};
                pa_callback_data *record =
                    PV_play_stream_dynamic(&source.stream, &speed, &loop, 0.0, set_flag, &end);
                float position = 0.0f;
                for (int read = 0; read < 100; ++read)
                    position +=
                        std::atomic_ref(record->current_sample).load(std::memory_order_relaxed);
                std::atomic_ref(loop).store(uint8_t(0), std::memory_order_release);
                ended += test::wait_until([&] { return end.load(); }, 10s) && position >= 0.0f;
            }
            PV_kill_player();
            std::printf("%d of %d ended\n", ended, rounds);
            std::exit(0);
        },
        120);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "20 of 20 ended\n");
}

// A step back smaller than the float spacing at the end, from the first frame:
// the wrap rounds onto the end, and the looping playback plays on from the
// last frame instead of ending.
TEST(Faults, LoopingPlaybackWhoseWrapRoundsOntoTheEndPlaysOn)
{
    auto result = test::run_in_child([] {
        test::discard_playback();
        test_stream source(44100, 1, 44100);
        double speed = -1e-6;
        uint8_t loop = 1;
        std::atomic<bool> ended{false};
        pa_callback_data *record =
            PV_play_stream_dynamic(&source.stream, &speed, &loop, 0.0, set_flag, &ended);
        bool moved = test::wait_until(
            [&] {
                return std::atomic_ref(record->current_sample).load(std::memory_order_relaxed) >
                       1.0f;
            },
            5s);
        std::this_thread::sleep_for(100ms);
        float position = moved ? std::atomic_ref(record->current_sample).load() : 0.0f;
        std::printf("moved %d, ended %d, near the end %d\n", moved, ended.load(),
                    position > 44000.0f && position < 44100.0f);
        PV_kill_player();
        if (!ended)
            std::free(record); // cut off by the kill: the caller's
        std::exit(0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "moved 1, ended 0, near the end 1\n");
}

} // namespace
