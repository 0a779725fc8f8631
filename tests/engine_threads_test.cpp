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

// Shared by the end functions of voices from all six threads, hence atomic.
struct tally {
    std::atomic<int> ended{0};
};

// The end function of voices that no thread keeps: it counts the end, then gives up the only
// handle to the voice.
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
        // 4000 samples in two channels make 2000 frames.
        PV_audio_stream sound{samples.data(), 44100, 2, 2000};
        tally counts;
        std::atomic<int> started{0}, released_by_caller{0};
        auto deadline = std::chrono::steady_clock::now() + 1500ms;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                // Seeded with the thread's number, so each thread draws its own repeatable
                // sequence, though the timing still varies.
                std::mt19937 random{unsigned(t)};
                std::vector<PV_voice *> mine;
                while (std::chrono::steady_clock::now() < deadline) {
                    PV_voice_options options;
                    PV_default_voice_options(&options);
                    options.speed = std::uniform_real_distribution(-3.0, 3.0)(random);
                    // The middle of the 2000 frames, so that forward and backward speeds both have
                    // sound to play.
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
                        // A voice with its own end function is not kept: it may be released at any
                        // moment, and a later call on it would use a dead handle. Nor is it
                        // looped, so it can end by itself.
                        if (!own_end)
                            mine.push_back(voice);
                    } else {
                        // Running out of the 48 voices is expected under this load; another error
                        // is not.
                        EXPECT_EQ(result, PV_ERROR_NO_VOICE);
                    }
                    for (PV_voice *v : mine) {
                        PV_set_voice_speed(v, std::uniform_real_distribution(-4.0, 4.0)(random));
                        PV_set_voice_gain(v, 0.5);
                        PV_set_voice_pan(v, std::uniform_real_distribution(-1.0, 1.0)(random));
                        PV_set_voice_loop(v, int(random() % 2));
                        // The start falls in 0 to 999 and the end in 1000 to 1999, so the region
                        // is never empty or reversed and stays inside the sound.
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
                        // A voice stopped or played out must still answer, because this thread has
                        // not released it.
                        EXPECT_EQ(PV_get_voice_state(v, &state), PV_OK);
                    }
                    PV_resume_voices(mine.data(), mine.size());
                    // Keeps the list short: a fifth voice forces a release, leaving four, and
                    // shorter lists lose one about a third of the time.
                    if (mine.size() > 4 || (!mine.empty() && random() % 3 == 0)) {
                        EXPECT_EQ(PV_release_voice(mine.back()), PV_OK);
                        ++released_by_caller;
                        mine.pop_back();
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
                // What is left at the deadline is released and counted too, or the sum below would
                // fall short of started.
                for (PV_voice *v : mine) {
                    PV_release_voice(v);
                    ++released_by_caller;
                }
            });
        // After the joins started and released_by_caller are final, and only ended can still grow.
        // With 300 started and 170 released, the wait is for 130 ends.
        for (auto &thread : threads)
            thread.join();
        // The voices releasing themselves end within their sound's length.
        EXPECT_TRUE(
            test::wait_until([&] { return counts.ended + released_by_caller == started; }, 10s))
            << counts.ended << " ended and " << released_by_caller << " released of " << started;
        // Guards against a run that passes because hardly any voice was started.
        EXPECT_GT(started, 100);
        // Closed while samples and counts, which the voices point to, are still in scope.
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

} // namespace
