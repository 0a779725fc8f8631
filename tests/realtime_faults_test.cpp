// The library when the sound server fails under it: the tests' own PulseAudio
// daemon killed or frozen while a playback or a tone plays, and a chain of
// playbacks longer than the server takes connections.
#include "pavi.h"
#include "realtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned rate = 44100;

// A playback's speed and loop values where a caller keeps them: in a block
// its end function frees, after it has tried to start the next sound of a
// playlist.
struct playback_values {
    double speed = 1.0;
    uint8_t loop = 0;
    std::atomic<bool> *ended = nullptr;
    PV_audio_stream *next = nullptr;
    std::atomic<int> *next_started = nullptr; // 1 if it started, 0 if refused
};

void start_next_and_free_values(void *context)
{
    auto *values = static_cast<playback_values *>(context);
    values->next_started->store(PV_play_stream(values->next) ? 1 : 0);
    values->ended->store(true);
    delete values;
}

float quiet(float, float) { return 0.1f; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum class sound { playback, looping_playback, tone };

struct server_fault {
    int signal; // SIGKILL: the server dies; SIGSTOP: it stops answering
    sound what;
};

std::string name_of(sound what)
{
    switch (what) {
    case sound::playback:
        return "playback";
    case sound::looping_playback:
        return "looping_playback";
    case sound::tone:
        return "tone";
    }
    return "";
}

class ServerFault : public testing::TestWithParam<server_fault> {};

// A ten-second playback or tone, and the server fails a moment after it
// starts: the playback's end function runs and PV_player_failed tells, within
// a couple of seconds, and PV_kill_player returns. The record of a looping
// playback stays readable until the kill, and the library reads nothing of
// the speed and loop values after the end function, which frees them
// (AddressSanitizer sees a read of a freed block). The end function's start
// of the next sound is refused: a frozen server would hold it, and the kill
// after it, and a dead one fails it.
TEST_P(ServerFault, EndsThePlaybackAndIsTold)
{
    const server_fault fault = GetParam();
    const bool tone_played = fault.what == sound::tone;
    auto result =
        test::run_with_device(rate, tone_played ? 2 : 1, 30, [&](test::realtime_device &device) {
            std::vector<float> samples(10 * rate, 0.1f);
            PV_audio_stream stream{samples.data(), rate, 1, uint32_t(samples.size())};
            const bool loop = fault.what == sound::looping_playback;
            std::atomic<bool> ended{false};
            std::atomic<int> next_started{-1};
            pa_tone_callback_data *tone = nullptr;
            pa_callback_data *record = nullptr;
            if (tone_played) {
                tone = PV_play_tone(quiet, float(rate), 10.0f, 0.0f);
            } else {
                auto *values = new playback_values{1.0, loop, &ended, &stream, &next_started};
                record = PV_play_stream_dynamic(&stream, &values->speed, &values->loop, 0.0,
                                                start_next_and_free_values, values);
            }
            ASSERT_TRUE(device.wait_until_heard(10s)) << "nothing was heard";
            EXPECT_EQ(PV_player_failed(), 0);
            device.signal_daemon(fault.signal);
            auto failed_at = std::chrono::steady_clock::now();
            EXPECT_TRUE(test::wait_until([&] { return PV_player_failed() != 0; }, 5s));
            if (!tone_played) {
                EXPECT_TRUE(test::wait_until([&] { return ended.load(); }, 1s));
                EXPECT_EQ(next_started, 0);
            }
            if (loop) {
                EXPECT_GT(std::atomic_ref(record->current_sample).load(), 0.0f);
            }
            EXPECT_LT(seconds_since(failed_at), 4.0) << "seconds until the failure was noticed";
            if (tone) {
                EXPECT_LT(std::atomic_ref(tone->current_sample).load(), tone->sample_count);
            }
            auto kill_at = std::chrono::steady_clock::now();
            PV_kill_player();
            EXPECT_LT(seconds_since(kill_at), 4.0) << "seconds PV_kill_player took";
            if (fault.signal == SIGSTOP)
                device.signal_daemon(SIGCONT);
            std::free(tone);
        });
    EXPECT_EQ(result.status, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Realtime, ServerFault,
                         testing::Values(server_fault{SIGKILL, sound::playback},
                                         server_fault{SIGKILL, sound::looping_playback},
                                         server_fault{SIGKILL, sound::tone},
                                         server_fault{SIGSTOP, sound::playback},
                                         server_fault{SIGSTOP, sound::looping_playback},
                                         server_fault{SIGSTOP, sound::tone}),
                         [](const auto &info) {
                             return std::string(info.param.signal == SIGKILL ? "killed"
                                                                             : "frozen") +
                                    "_during_a_" + name_of(info.param.what);
                         });

// The server takes 64 connections; a finished stream is closed soon, so a
// chain of 200 short playbacks (a playlist) plays through.
TEST(Realtime, ChainLongerThanTheServerTakesConnections)
{
    auto result = test::run_with_device(rate, 1, 30, [](test::realtime_device &) {
        std::vector<float> samples(rate / 100, 0.1f); // 10 ms
        PV_audio_stream stream{samples.data(), rate, 1, uint32_t(samples.size())};
        test::playback_chain links{.stream = &stream, .length = 200};
        PV_play_stream_dynamic(&stream, &links.speed, &links.loop, 0.0, test::start_next_link,
                               &links);
        EXPECT_TRUE(test::wait_until([&] { return links.links == links.length; }, 25s));
        EXPECT_EQ(links.links, links.length);
        EXPECT_EQ(links.refused, 0);
        EXPECT_EQ(PV_player_failed(), 0);
        PV_kill_player();
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

} // namespace
