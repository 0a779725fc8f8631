// Many threads starting, controlling, stopping and releasing voices of one
// engine while it plays, with end functions that release their own voices:
// run under ThreadSanitizer and AddressSanitizer, which see any race or use
// after release. The engine plays offline, rendered by a thread of the test's,
// and over the stand-in for PortAudio, whose callback a thread of the test's
// calls as a device's thread does (the release then waits for the callback to
// let go). Each thread's work is counted in voices, not in time.
#include "engine_test_support.h"
#include "fake_engine.h"
#include "pavi_engine.h"
#include "support.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double sound_rate = 44100, device_rate = 48000;
constexpr uint32_t sound_frames = 2000;
constexpr double start_frame = 1000;
// The slowest speed a voice that releases itself is given: it leaves the
// sound within start_frame / (slowest x sound_rate / device_rate) frames.
constexpr double slowest = 0.5;
constexpr size_t most_frames_to_the_end =
    size_t(start_frame / (slowest * sound_rate / device_rate)) + 1;

// One voice a thread started, and the calls of its end function.
struct voice_record {
    std::atomic<int> ends{0};
    bool releases_itself = false;
    bool ended_before_its_release = false; // seen by the thread that released it
};

void count_end(PV_voice *, void *record) { static_cast<voice_record *>(record)->ends.fetch_add(1); }

void release_at_end(PV_voice *voice, void *record)
{
    static_cast<voice_record *>(record)->ends.fetch_add(1);
    PV_release_voice(voice);
}

enum class player { offline, stand_in };

PV_engine_options played_options(player how, int voices)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = how == player::offline;
    options.sample_rate = device_rate;
    options.channel_count = 2;
    options.latency = 0.01;
    options.voice_count = voices;
    return options;
}

// An engine and a thread of the test's that plays it, buffer after buffer of
// uneven sizes, until stopped: by rendering it, or by calling its stream's
// callback.
struct played_engine : fake_engine {
    player how;
    std::atomic<bool> running{true};
    std::thread thread;

    played_engine(player kind, int voices) : fake_engine(played_options(kind, voices)), how(kind)
    {
        EXPECT_EQ(opened, PV_OK);
        thread = std::thread([this] {
            for (size_t n = 0; running.load(); ++n)
                play(size_t(1) << (n % 11)); // 1 to 1024 frames
        });
    }
    ~played_engine()
    {
        stop();
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
        engine = nullptr;
    }
    void play(size_t frames)
    {
        std::vector<float> out(frames * 2);
        if (how == player::offline)
            EXPECT_EQ(PV_render_engine(engine, out.data(), frames), PV_OK);
        else
            render(out.data(), frames);
    }
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
};

// Voices each thread starts. Valgrind runs one thread at a time, where each
// release of a playing voice over the stand-in waits some 0.1 s for the
// callback to fade it out: there, fewer.
int voices_per_thread()
{
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND)
        return 4;
#endif
    return 40;
}

class EngineThreads : public testing::TestWithParam<player> {};

TEST_P(EngineThreads, ManyThreadsControlAndReleaseVoicesWhilePlaying)
{
    constexpr int thread_count = 6;
    std::vector<float> samples(sound_frames * 2, 0.01f);
    PV_audio_stream sound{samples.data(), sound_rate, 2, sound_frames};
    std::vector<std::vector<voice_record>> records(thread_count);
    for (auto &mine : records)
        mine = std::vector<voice_record>(size_t(voices_per_thread()));
    {
        played_engine played(GetParam(), 48);
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random{unsigned(t)};
                auto uniform = [&](double low, double high) {
                    return std::uniform_real_distribution(low, high)(random);
                };
                std::vector<voice_record> &started = records[size_t(t)];
                std::vector<std::pair<PV_voice *, voice_record *>> mine;
                for (size_t next = 0; next < started.size();) {
                    voice_record &record = started[next];
                    record.releases_itself = random() % 2;
                    PV_voice_options options;
                    PV_default_voice_options(&options);
                    // Away from 0, so that it leaves the sound within a bound.
                    options.speed = (random() % 2 ? 1 : -1) * uniform(slowest, 3.0);
                    options.start_frame = start_frame;
                    options.end_function = record.releases_itself ? release_at_end : count_end;
                    options.end_context = &record;
                    PV_voice *voice = nullptr;
                    PV_result result = PV_play_sound(played.engine, &sound, &options, &voice);
                    if (result == PV_OK) {
                        ++next;
                        if (!record.releases_itself)
                            mine.emplace_back(voice, &record);
                    } else {
                        EXPECT_EQ(result, PV_ERROR_NO_VOICE);
                    }
                    for (auto [v, r] : mine) {
                        PV_set_voice_speed(v, uniform(-4.0, 4.0));
                        PV_set_voice_gain(v, 0.5);
                        PV_set_voice_pan(v, uniform(-1.0, 1.0));
                        PV_set_voice_loop(v, int(random() % 2));
                        PV_set_voice_loop_region(v, random() % 1000, 1000 + random() % 1000);
                        switch (random() % 6) {
                        case 0:
                            PV_pause_voice(v);
                            break;
                        case 1:
                            PV_resume_voice(v);
                            break;
                        case 2:
                            PV_seek_voice(v, double(random() % 2000));
                            break;
                        case 3:
                            PV_stop_voice(v);
                            break;
                        default:
                            break;
                        }
                        PV_voice_state state;
                        EXPECT_EQ(PV_get_voice_state(v, &state), PV_OK);
                    }
                    std::vector<PV_voice *> handles;
                    for (auto [v, r] : mine)
                        handles.push_back(v);
                    PV_resume_voices(handles.data(), handles.size());
                    auto release_last = [&] {
                        auto [v, r] = mine.back();
                        PV_voice_state state;
                        EXPECT_EQ(PV_get_voice_state(v, &state), PV_OK);
                        r->ended_before_its_release = state.ended;
                        EXPECT_EQ(PV_release_voice(v), PV_OK);
                        mine.pop_back();
                    };
                    if (mine.size() > 4 || (!mine.empty() && random() % 3 == 0))
                        release_last();
                    std::this_thread::yield();
                    if (next == started.size())
                        while (!mine.empty())
                            release_last();
                }
            });
        for (auto &thread : threads)
            thread.join();

        // Every voice that releases itself leaves its sound within the frames
        // played next.
        played.stop();
        played.play(most_frames_to_the_end + 1024);
        auto all_ended = [&] {
            for (auto &mine : records)
                for (voice_record &record : mine)
                    if (record.releases_itself && record.ends == 0)
                        return false;
            return true;
        };
        // Offline their end functions have run when the render returns; a
        // device's are run by the engine's service thread soon after.
        if (GetParam() == player::offline)
            EXPECT_TRUE(all_ended());
        else
            EXPECT_TRUE(test::wait_until(all_ended, 60s));
    }
    // The engine is closed: every end function due has run.
    for (size_t t = 0; t < records.size(); ++t)
        for (size_t n = 0; n < records[t].size(); ++n) {
            const voice_record &record = records[t][n];
            if (record.releases_itself || record.ended_before_its_release)
                EXPECT_EQ(record.ends, 1) << "thread " << t << ", voice " << n;
            else
                EXPECT_LE(record.ends, 1) << "thread " << t << ", voice " << n;
        }
}

// Counts the buffers a group's effect is called for; on the audio thread, so
// it only adds to an atomic.
void count_calls(float *, size_t, int, void *calls)
{
    static_cast<std::atomic<int> *>(calls)->fetch_add(1, std::memory_order_relaxed);
}

// Threads scheduling starts and stops, ramping, moving voices between groups,
// setting their gains and effects, pausing, resuming, stopping and releasing
// groups and the master gain, while the engine plays. The calls take what
// they are given; the clock only moves on.
TEST_P(EngineThreads, ManyThreadsKeepTimeRampAndGroupWhilePlaying)
{
#if __has_include(<valgrind/valgrind.h>)
    // It runs one thread at a time: the thread that plays the engine can hold
    // the others off for minutes. ThreadSanitizer and AddressSanitizer run it.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind runs one thread at a time";
#endif
    played_engine played(GetParam(), 48);
    PV_engine *engine = played.engine;
    std::vector<float> samples(4000, 0.01f);
    PV_audio_stream sound{samples.data(), 44100, 2, 2000};
    std::atomic<int> effect_calls{0};
    PV_group *shared[2] = {};
    for (PV_group *&group : shared) {
        ASSERT_EQ(PV_create_group(engine, &group), PV_OK);
        ASSERT_EQ(PV_set_group_effect(group, count_calls, &effect_calls), PV_OK);
    }
    auto deadline = std::chrono::steady_clock::now() + 1000ms;
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random{unsigned(t)};
            auto any = [&](int n) { return int(random() % unsigned(n)); };
            uint64_t last_time = 0;
            PV_group *own = nullptr;
            while (std::chrono::steady_clock::now() < deadline) {
                uint64_t now = 0;
                EXPECT_EQ(PV_get_engine_time(engine, &now), PV_OK);
                EXPECT_GE(now, last_time);
                last_time = now;
                if (!own) {
                    PV_result made = PV_create_group(engine, &own);
                    EXPECT_TRUE(made == PV_OK || made == PV_ERROR_NO_GROUP);
                }
                PV_group *group = any(3) == 0 ? own : shared[any(2)];
                PV_voice_options options;
                PV_default_voice_options(&options);
                options.paused = 1;
                options.start_frame = double(any(2000));
                PV_voice *voice = nullptr;
                PV_result result = PV_play_sound(engine, &sound, &options, &voice);
                if (result != PV_OK) {
                    EXPECT_EQ(result, PV_ERROR_NO_VOICE);
                    continue;
                }
                // Paused until then: another thread may resume its group.
                EXPECT_EQ(PV_start_voice_at(voice, now + uint64_t(any(4000))), PV_OK);
                EXPECT_EQ(PV_set_voice_group(voice, group), PV_OK);
                EXPECT_EQ(PV_stop_voice_at(voice, now + uint64_t(any(20000))), PV_OK);
                EXPECT_EQ(PV_ramp_voice(voice, PV_PARAMETER_SPEED, any(9) / 2.0 - 2,
                                        now + uint64_t(any(5000)), PV_RAMP_LINEAR),
                          PV_OK);
                EXPECT_EQ(PV_ramp_voice(voice, PV_PARAMETER_GAIN, 0.25 + any(4),
                                        now + uint64_t(any(5000)), PV_ramp(any(2))),
                          PV_OK);
                EXPECT_EQ(PV_ramp_voice(voice, PV_PARAMETER_PAN, any(3) - 1.0,
                                        now + uint64_t(any(5000)), PV_RAMP_LINEAR),
                          PV_OK);
                EXPECT_EQ(PV_set_voice_gain(voice, 0.5), PV_OK);
                uint64_t frames = 0;
                EXPECT_EQ(PV_get_voice_sound_info(voice, &frames, nullptr), PV_OK);
                EXPECT_EQ(frames, 2000u);
                PV_group *other = shared[any(2)];
                EXPECT_EQ(PV_set_group_gain(other, any(3) / 2.0), PV_OK);
                EXPECT_EQ(PV_set_group_pan(other, any(3) - 1.0), PV_OK);
                EXPECT_EQ(PV_set_engine_gain(engine, 0.5 + any(2)), PV_OK);
                EXPECT_EQ(PV_ramp_engine_gain(engine, 0.5 + any(2), now + uint64_t(any(3000)),
                                              PV_ramp(any(2))),
                          PV_OK);
                switch (any(5)) {
                case 0:
                    EXPECT_EQ(PV_pause_group(other), PV_OK);
                    break;
                case 1:
                    EXPECT_EQ(PV_resume_group(other), PV_OK);
                    break;
                case 2:
                    EXPECT_EQ(PV_stop_group(other), PV_OK);
                    break;
                case 3:
                    if (own) {
                        EXPECT_EQ(PV_set_group_effect(own, count_calls, &effect_calls), PV_OK);
                        EXPECT_EQ(PV_release_group(own), PV_OK);
                        own = nullptr;
                    }
                    break;
                default:
                    break;
                }
                EXPECT_EQ(PV_release_voice(voice), PV_OK);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            }
            if (own) {
                EXPECT_EQ(PV_release_group(own), PV_OK);
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (PV_group *group : shared)
        EXPECT_EQ(PV_release_group(group), PV_OK);
    played.stop();
    // The effect ran in the buffers mixed while its groups lived.
    EXPECT_GT(effect_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineThreads, testing::Values(player::offline, player::stand_in),
                         [](const auto &info) {
                             return info.param == player::offline ? "offline" : "stand_in";
                         });

} // namespace
