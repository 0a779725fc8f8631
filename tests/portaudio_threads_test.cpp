// PortAudio from several threads at once: engines opened and closed on two threads, beside the
// documented player starting playbacks and killing itself, and beside PV_list_devices, through
// the tests' ALSA device that discards what it plays. PortAudio guards none of its starts, ends,
// opens and closes: the library makes them one at a time, or its heap is corrupted.
#include "engine_test_support.h"
#include "pavi.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int rounds = 12; // of each thread

// Opens an engine, plays a short sound to its end, closes the engine; the first failure, or "".
std::string engine_round(const PV_audio_stream &sound)
{
    PV_engine *engine = nullptr;
    if (PV_result result = PV_open_engine(nullptr, &engine); result != PV_OK)
        return std::string("open: ") + PV_result_text(result) + ": " + PV_last_error_detail();
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    PV_voice *voice = nullptr;
    std::string wrong;
    if (PV_result result = PV_play_sound(engine, &sound, &options, &voice); result != PV_OK)
        wrong = std::string("play: ") + PV_result_text(result);
    else if (!test::wait_for_voice_end(end))
        wrong = "the voice did not end";
    if (PV_result result = PV_close_engine(engine); result != PV_OK && wrong.empty())
        wrong = std::string("close: ") + PV_result_text(result);
    return wrong;
}

TEST(PortAudioThreads, EnginesOpenAndCloseBesideThePlayerAndTheDeviceList)
{
    test::expect_clean_child(
        [] {
            test::discard_playback();
            test::test_stream sound(512, 2, 44100);
            std::vector<std::string> wrong(4);
            std::atomic<int> listed{0}, played{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < rounds && wrong[t].empty(); ++i)
                        wrong[t] = engine_round(sound.stream);
                });
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    PV_device_info *devices = nullptr;
                    int count = 0;
                    if (PV_result result = PV_list_devices(&devices, &count); result != PV_OK) {
                        wrong[2] = std::string("list: ") + PV_result_text(result);
                        break;
                    }
                    listed += count > 0;
                    std::free(devices);
                }
            });
            // The documented player: a playback, then a kill while it may still play.
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    played += PV_play_stream(&sound.stream) != nullptr;
                    PV_kill_player();
                }
            });
            for (std::thread &thread : threads)
                thread.join();
            for (const std::string &thread_wrong : wrong)
                EXPECT_EQ(thread_wrong, "");
            EXPECT_EQ(listed, rounds);
            EXPECT_EQ(played, rounds);
        },
        120);
}

// An engine keeps PortAudio initialised: the kill closes the player's streams itself. A looping
// playback's record is the caller's after the kill, and nothing moves its position any more.
TEST(PortAudioThreads, AKillClosesThePlayersStreamsWhileAnEngineIsOpen)
{
    test::expect_clean_child([] {
        test::discard_playback();
        PV_engine *engine = test::open_test_engine(44100, 2, true);
        test::test_stream sound(512, 2, 44100);
        double speed = 1.0;
        uint8_t loop = 1;
        test::end_counter end;
        pa_callback_data *record =
            PV_play_stream_dynamic(&sound.stream, &speed, &loop, 0.0, test::count_end, &end);
        ASSERT_NE(record, nullptr);
        auto position = [&] {
            return std::atomic_ref(record->current_sample).load(std::memory_order_relaxed);
        };
        const float start = position();
        ASSERT_TRUE(test::wait_until([&] { return position() != start; }, 10s)) << "not playing";
        PV_kill_player();
        const float killed_at = position();
        EXPECT_FALSE(test::wait_until([&] { return position() != killed_at; }, 200ms))
            << "the playback played on after the kill";
        EXPECT_EQ(end.calls, 0);
        std::free(record);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    });
}

} // namespace
