// The engine on a device that plays in real time (the tests' own PulseAudio
// daemon): a sound server that goes away or freezes, and a callback that
// falls behind the clock. Voices started together are rendered offline
// (engine_render_test).
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "realtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <future>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned rate = 44100;

void with_device(const std::function<void(test::realtime_device &)> &body)
{
    test::expect_clean_child(
        [&] {
            test::realtime_device device(rate, 1);
            if (device.ready())
                body(device);
            else
                ADD_FAILURE() << "the real-time device did not start: " << device.log();
        },
        30);
}

PV_engine *open_engine(int voice_count = 0)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.sample_rate = rate;
    options.channel_count = 1;
    options.latency = 0.1;
    options.voice_count = voice_count;
    PV_engine *engine = nullptr;
    EXPECT_EQ(PV_open_engine(&options, &engine), PV_OK) << PV_last_error_detail();
    return engine;
}

// A latency asked is played in two buffers: each step of frames_played (a
// buffer, or a few between two looks) is a whole number of half latencies,
// and the latency PortAudio reports is the one asked.
TEST(EngineRealtime, ALatencyIsPlayedInTwoBuffers)
{
    with_device([](test::realtime_device &) {
        PV_engine *engine = open_engine();
        ASSERT_TRUE(engine);
        std::vector<float> steady(rate * 10, 1.0f / 1024);
        PV_audio_stream sound{steady.data(), rate, 1, uint32_t(steady.size())};
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &sound, nullptr, &voice), PV_OK);
        PV_engine_info info;
        ASSERT_EQ(PV_get_engine_info(engine, &info), PV_OK);
        EXPECT_NEAR(info.output_latency, 0.1, 0.01);
        const uint64_t half_latency = uint64_t(0.1 * rate / 2);
        uint64_t played = info.frames_played;
        std::vector<uint64_t> steps;
        EXPECT_TRUE(test::wait_until(
            [&] {
                PV_get_engine_info(engine, &info);
                if (info.frames_played != played)
                    steps.push_back(info.frames_played - played), played = info.frames_played;
                return steps.size() >= 4;
            },
            10s));
        for (uint64_t step : steps)
            EXPECT_EQ(step % half_latency, 0u) << "a step of " << step << " frames";
        PV_release_voice(voice);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

// The sound server goes away while a voice plays: the voice ends with
// PV_ERROR_DEVICE_GONE, the engine's stream says so, and it still closes.
TEST(EngineRealtime, ADeviceThatGoesAwayEndsItsVoices)
{
    with_device([](test::realtime_device &device) {
        PV_engine *engine = open_engine();
        ASSERT_TRUE(engine);
        std::vector<float> steady(rate * 20, 0.1f);
        PV_audio_stream sound{steady.data(), rate, 1, uint32_t(steady.size())};
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &sound, &options, &voice), PV_OK);
        ASSERT_TRUE(device.wait_until_heard(10s)) << "the voice was never heard";
        device.kill_daemon();
        ASSERT_TRUE(test::wait_for_voice_end(end, 10s)) << "the voice never ended";
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        EXPECT_EQ(state.end_result, PV_ERROR_DEVICE_GONE);
        PV_engine_info info;
        ASSERT_EQ(PV_get_engine_info(engine, &info), PV_OK);
        EXPECT_EQ(info.stream_result, PV_ERROR_DEVICE_GONE);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

double seconds_of(const std::function<void()> &call)
{
    auto begun = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// The sound server frozen while voices play (it stops answering): the first
// release waits for the stalled stream, the ones after it not again; the
// released slots are free; the close returns within its bound however long
// the server stays so. The voices' samples may go once it has returned: the
// given-up stream, which plays on when the server answers again, reads
// nothing of them (they are made unreadable) while the next engine plays.
TEST(EngineRealtime, AFrozenServerHoldsUpNeitherReleasesNorTheClose)
{
    with_device([](test::realtime_device &device) {
        constexpr int voices = 4;
        PV_engine *engine = open_engine(voices);
        ASSERT_TRUE(engine);
        const size_t bytes = rate * 20 * sizeof(float);
        auto *samples = static_cast<float *>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(samples, MAP_FAILED);
        std::fill(samples, samples + bytes / sizeof(float), 0.1f);
        PV_audio_stream sound{samples, rate, 1, uint32_t(bytes / sizeof(float))};
        auto play_all = [&](PV_voice **played) {
            for (int i = 0; i < voices; ++i)
                ASSERT_EQ(PV_play_sound(engine, &sound, nullptr, &played[i]), PV_OK) << i;
        };
        PV_voice *playing[voices];
        play_all(playing);
        PV_engine_info info{};
        auto frames_played = [&] {
            PV_get_engine_info(engine, &info);
            return info.frames_played;
        };
        ASSERT_TRUE(test::wait_until([&] { return frames_played() > rate / 4; }, 5s));
        device.signal_daemon(SIGSTOP);
        // Once the sound server's buffer is full, no buffer comes.
        uint64_t last = frames_played();
        auto steady_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::wait_until(
            [&] {
                if (frames_played() != last) {
                    last = info.frames_played;
                    steady_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - steady_since > 300ms;
            },
            5s));

        const double first = seconds_of([&] { EXPECT_EQ(PV_release_voice(playing[0]), PV_OK); });
        const double after = seconds_of([&] {
            EXPECT_EQ(PV_release_voice(playing[1]), PV_OK);
            EXPECT_EQ(PV_release_voices(playing + 2, 2), PV_OK);
        });
        EXPECT_LT(first, 2.0);
        EXPECT_LT(after, first / 2) << "the stall was waited for again";
        play_all(playing);

        auto closed = std::async(std::launch::async, [&] {
            return seconds_of([&] { EXPECT_EQ(PV_close_engine(engine), PV_OK); });
        });
        const bool returned = closed.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the close waited for the frozen server";
        if (returned)
            mprotect(samples, bytes, PROT_NONE);
        device.signal_daemon(SIGCONT);
        EXPECT_LT(closed.get(), 3.0);

        PV_engine *next = open_engine();
        ASSERT_TRUE(next);
        std::vector<float> short_samples(rate / 5, 0.1f);
        PV_audio_stream short_sound{short_samples.data(), rate, 1, uint32_t(short_samples.size())};
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(next, &short_sound, &options, &voice), PV_OK);
        EXPECT_TRUE(test::wait_for_voice_end(end, 5s));
        EXPECT_EQ(PV_close_engine(next), PV_OK);
    });
}

// Under a load it takes many times the device's real time to render (512 sinc
// voices widened eightfold), every buffer is asked for after the one before
// has played out: each counts, where PulseAudio flags every other one at
// most. (That a callback on time counts none is the model test's: the clock
// there is the test's.)
TEST(EngineRealtime, EachBufferBehindTheClockCountsAnUnderrun)
{
    with_device([](test::realtime_device &) {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.sample_rate = rate;
        options.channel_count = 1;
        options.latency = 0.05;
        options.voice_count = 512;
        PV_engine *engine = nullptr;
        ASSERT_EQ(PV_open_engine(&options, &engine), PV_OK) << PV_last_error_detail();
        std::vector<float> steady(rate * 60, 1.0f / 1024);
        PV_audio_stream sound{steady.data(), rate, 1, uint32_t(steady.size())};
        std::vector<PV_voice *> voices(512);
        ASSERT_EQ(PV_play_sound(engine, &sound, nullptr, &voices[0]), PV_OK);
        PV_engine_info info;
        ASSERT_TRUE(test::wait_until(
            [&] { return PV_get_engine_info(engine, &info) == PV_OK && info.frames_played > rate; },
            5s));
        PV_voice_options heavy = test::voice_options();
        heavy.speed = 8;
        for (size_t i = 1; i < voices.size(); ++i)
            ASSERT_EQ(PV_play_sound(engine, &sound, &heavy, &voices[i]), PV_OK);
        // The buffers played since, each seen as frames_played moves on.
        const uint64_t counted = info.underrun_count;
        uint64_t played = info.frames_played;
        int buffers = 0;
        EXPECT_TRUE(test::wait_until(
            [&] {
                PV_get_engine_info(engine, &info);
                if (info.frames_played != played)
                    played = info.frames_played, ++buffers;
                return buffers >= 8;
            },
            30s));
        // The first two may have begun before the load did.
        EXPECT_GE(info.underrun_count - counted, uint64_t(buffers - 2));
        for (PV_voice *voice : voices)
            PV_pause_voice(voice);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

} // namespace
