// A stretched voice on a device, the stand-in for PortAudio called by a thread
// of the test's far faster than the stretcher makes frames: the callback never
// waits for it. What it has not made plays as silence, counted as starved, the
// position held, so that the sound heard, its gaps left out, is the whole of
// the stretched sine.
#include "fake_engine.h"
#include "pavi_engine.h"
#include "sine_fit.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double rate = 12000;

TEST(StretcherOnADevice, TheCallbackPlaysSilenceForWhatIsNotMadeYet)
{
    std::vector<float> samples(6000); // 0.5 s of 440 Hz
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    PV_engine_options engine_options;
    PV_default_engine_options(&engine_options);
    engine_options.sample_rate = rate;
    engine_options.channel_count = 1;
    engine_options.latency = 0.01;
    fake_engine fake(engine_options);
    ASSERT_EQ(fake.opened, PV_OK);
    const PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options;
    PV_default_voice_options(&options);
    options.paused = 1;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);

    // Buffers of 64 frames, back to back, from before the stretcher exists.
    std::atomic<bool> running{true};
    std::vector<float> played;
    std::thread device([&] {
        while (running.load()) {
            const std::vector<float> out = fake.play(64);
            played.insert(played.end(), out.begin(), out.end());
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(PV_set_voice_tempo(voice, 1.5), PV_OK);
    ASSERT_EQ(PV_resume_voice(voice), PV_OK);
    PV_voice_state state{};
    const bool ended = test::wait_until(
        [&] { return PV_get_voice_state(voice, &state) == PV_OK && state.ended; }, 20s);
    running = false;
    device.join();
    ASSERT_TRUE(ended);

    // The frames between the first and the last that sound: the sine's, or
    // silence where the stretcher was behind.
    size_t first = 0, last = played.size();
    while (first < played.size() && played[first] == 0.0f)
        ++first;
    while (last > first && played[last - 1] == 0.0f)
        --last;
    std::vector<float> heard;
    for (size_t i = first; i < last; ++i)
        if (played[i] != 0.0f)
            heard.push_back(played[i]);
    EXPECT_NEAR(double(heard.size()), 4000, 40);
    EXPECT_GE(state.starved_frames, last - first - heard.size());
    const test::sine_fit fit =
        test::find_sine(heard.data() + 250, heard.size() - 500, 1, 440 / rate, 0.002);
    EXPECT_NEAR(fit.frequency * rate, 440, 0.5);
    EXPECT_GT(fit.sinad_db, 20);
    PV_release_voice(voice);
}

} // namespace
