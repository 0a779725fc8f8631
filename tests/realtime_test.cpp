// Playback through a device that plays in real time: every frame of a sound
// reaches it, the last ones included, when PV_kill_player follows the end at
// once or later.
#include "pavi.h"
#include "realtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned rate = 44100;

// The frames of the recording that are not silent must be `expected`, whose
// frames never are. Silence in between is let pass: a device starved by a
// busy machine plays silence, then what it is given.
void expect_heard(const std::vector<float> &recording, const std::vector<float> &expected,
                  unsigned channels)
{
    std::vector<float> heard;
    int gaps = 0;
    bool after_silence = false;
    for (auto frame = recording.begin(); recording.end() - frame >= long(channels);
         frame += channels) {
        if (std::all_of(frame, frame + channels, [](float value) { return value == 0.0f; })) {
            after_silence = true;
            continue;
        }
        gaps += after_silence && !heard.empty();
        after_silence = false;
        heard.insert(heard.end(), frame, frame + channels);
    }
    size_t same =
        size_t(std::mismatch(heard.begin(), heard.end(), expected.begin(), expected.end()).first -
               heard.begin());
    EXPECT_EQ(heard.size() / channels, expected.size() / channels)
        << "frames heard, with " << gaps << " gaps of silence";
    EXPECT_EQ(same / channels, std::min(heard.size(), expected.size()) / channels)
        << "frames heard as written";
}

void set_ended(void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); }

// One second of a quiet sawtooth whose last 10 ms are a loud click.
std::vector<float> sound_with_a_final_click()
{
    std::vector<float> samples(rate);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = i + rate / 100 >= rate ? 0.9f : 0.1f + 0.001f * float(i % 100);
    return samples;
}

class WholeSound : public testing::TestWithParam<int> {};

TEST_P(WholeSound, ReachesTheDeviceWithTheClickAtItsEnd)
{
    const int wait_ms = GetParam();
    auto result = test::run_with_device(rate, 1, 20, [&](test::realtime_device &device) {
        std::vector<float> samples = sound_with_a_final_click();
        PV_audio_stream stream{samples.data(), rate, 1, uint32_t(samples.size())};
        double speed = 1.0;
        uint8_t loop = 0;
        std::atomic<bool> ended{false};
        PV_play_stream_dynamic(&stream, &speed, &loop, 0.0, set_ended, &ended);
        ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 5s));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        PV_kill_player();
        std::vector<float> recording = device.recording();
        auto clicks = std::count(recording.begin(), recording.end(), 0.9f);
        EXPECT_EQ(clicks, rate / 100) << "frames of the click heard";
        expect_heard(recording, samples, 1);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Realtime, WholeSound, testing::Values(0, 200), [](const auto &info) {
    return "kill_after_" + std::to_string(info.param) + "_ms";
});

float rising(float t, float) { return 0.1f + t; }

// A tone fills whole buffers, so its last frame is the last of a buffer.
TEST(Realtime, ToneReachesTheDeviceToItsLastFrame)
{
    auto result = test::run_with_device(rate, 2, 20, [](test::realtime_device &device) {
        pa_tone_callback_data *tone = PV_play_tone(rising, float(rate), 0.5f, 0.0f);
        auto generated = [&] { return std::atomic_ref(tone->current_sample).load(); };
        ASSERT_TRUE(test::wait_until([&] { return generated() >= tone->sample_count; }, 5s));
        PV_kill_player();
        // Frame n carries the generator's value for frame n - 1; frame 0 is silence.
        std::vector<float> expected;
        for (uint32_t frame = 1; frame < generated(); ++frame)
            expected.insert(expected.end(), 2, rising(float(double(frame - 1) / rate), 0));
        expect_heard(device.recording(), expected, 2);
        std::free(tone);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

} // namespace
