// Many threads starting, controlling, stopping and releasing voices of one
// engine while it plays, with end functions that release their own voices:
// run under ThreadSanitizer and AddressSanitizer, which see any race or use
// after release; the counts must add up.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct tally {
    std::atomic<int> ended{0};
};

void release_at_end(PV_voice *voice, void *counts)
{
    static_cast<tally *>(counts)->ended.fetch_add(1);
    PV_release_voice(voice);
}

TEST(EngineThreads, ManyThreadsControlAndReleaseVoicesWhilePlaying)
{
    test::expect_clean_child([] {
        test::discard_playback();
        PV_engine_options engine_options;
        PV_default_engine_options(&engine_options);
        engine_options.voice_count = 48;
        PV_engine *engine = nullptr;
        ASSERT_EQ(PV_open_engine(&engine_options, &engine), PV_OK);
        std::vector<float> samples(4000, 0.01f);
        PV_audio_stream sound{samples.data(), 44100, 2, 2000};
        tally counts;
        std::atomic<int> started{0}, released_by_caller{0};
        auto deadline = std::chrono::steady_clock::now() + 1500ms;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random{unsigned(t)};
                std::vector<PV_voice *> mine;
                while (std::chrono::steady_clock::now() < deadline) {
                    PV_voice_options options;
                    PV_default_voice_options(&options);
                    options.speed = std::uniform_real_distribution(-3.0, 3.0)(random);
                    options.start_frame = 1000;
                    bool own_end = random() % 2;
                    if (own_end) {
                        options.end_function = release_at_end;
                        options.end_context = &counts;
                    }
                    PV_voice *voice = nullptr;
                    PV_result result = PV_play_sound(engine, &sound, &options, &voice);
                    if (result == PV_OK) {
                        ++started;
                        if (!own_end)
                            mine.push_back(voice);
                    } else {
                        EXPECT_EQ(result, PV_ERROR_NO_VOICE);
                    }
                    for (PV_voice *v : mine) {
                        PV_set_voice_speed(v, std::uniform_real_distribution(-4.0, 4.0)(random));
                        PV_set_voice_gain(v, 0.5);
                        PV_set_voice_pan(v, std::uniform_real_distribution(-1.0, 1.0)(random));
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
                    PV_resume_voices(mine.data(), mine.size());
                    if (mine.size() > 4 || (!mine.empty() && random() % 3 == 0)) {
                        EXPECT_EQ(PV_release_voice(mine.back()), PV_OK);
                        ++released_by_caller;
                        mine.pop_back();
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
                for (PV_voice *v : mine) {
                    PV_release_voice(v);
                    ++released_by_caller;
                }
            });
        for (auto &thread : threads)
            thread.join();
        // The voices releasing themselves end within their sound's length.
        EXPECT_TRUE(
            test::wait_until([&] { return counts.ended + released_by_caller == started; }, 10s))
            << counts.ended << " ended and " << released_by_caller << " released of " << started;
        EXPECT_GT(started, 100);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

// Counts the buffers a group's effect is called for; on the audio thread, so
// it only adds to an atomic.
void count_calls(float *, size_t, int, void *calls)
{
    static_cast<std::atomic<int> *>(calls)->fetch_add(1, std::memory_order_relaxed);
}

// Threads scheduling starts and stops, ramping, moving voices between groups,
// setting their gains and effects, pausing, resuming, stopping and releasing
// groups and the master gain, while the engine mixes: on an offline engine
// rendered by a thread of its own, and on a device. The calls take what they
// are given; the clock only moves on.
TEST(EngineThreads, ManyThreadsKeepTimeRampAndGroupWhilePlaying)
{
    for (bool offline : {true, false}) {
        SCOPED_TRACE(offline ? "offline" : "device");
        test::expect_clean_child([offline] {
            test::discard_playback();
            PV_engine_options engine_options;
            PV_default_engine_options(&engine_options);
            engine_options.voice_count = 48;
            engine_options.offline = offline;
            PV_engine *engine = nullptr;
            ASSERT_EQ(PV_open_engine(&engine_options, &engine), PV_OK);
            std::vector<float> samples(4000, 0.01f);
            PV_audio_stream sound{samples.data(), 44100, 2, 2000};
            std::atomic<int> effect_calls{0};
            PV_group *shared[2] = {};
            for (PV_group *&group : shared) {
                ASSERT_EQ(PV_create_group(engine, &group), PV_OK);
                ASSERT_EQ(PV_set_group_effect(group, count_calls, &effect_calls), PV_OK);
            }
            auto deadline = std::chrono::steady_clock::now() + 1000ms;
            std::atomic<bool> rendering{offline};
            std::thread renderer([&] {
                std::vector<float> frames(2 * 512);
                while (rendering)
                    EXPECT_EQ(PV_render_engine(engine, frames.data(), 512), PV_OK);
            });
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
                        EXPECT_EQ(PV_ramp_engine_gain(engine, 0.5 + any(2),
                                                      now + uint64_t(any(3000)), PV_ramp(any(2))),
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
                                EXPECT_EQ(PV_set_group_effect(own, count_calls, &effect_calls),
                                          PV_OK);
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
            rendering = false;
            renderer.join();
            for (PV_group *group : shared)
                EXPECT_EQ(PV_release_group(group), PV_OK);
            // The effect ran in the buffers mixed while its groups lived.
            EXPECT_GT(effect_calls.load(), 0);
            EXPECT_EQ(PV_close_engine(engine), PV_OK);
        });
    }
}

} // namespace
