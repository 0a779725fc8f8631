// Voices played by an engine into the fast capture device, checked frame by
// frame against frames worked out here from the sound.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

constexpr double rate = 44100;

// The frames of a mono or stereo `source` at positions first + k step,
// linearly interpolated, while they lie inside it.
std::vector<float> interpolated(const test_stream &source, double first, double step)
{
    std::vector<float> out;
    const PV_audio_stream &sound = source.stream;
    int64_t frames = sound.sample_count;
    unsigned channels = sound.channel_count;
    auto sample = [&](int64_t frame, unsigned c) {
        return frame < frames ? source.samples[size_t(frame) * channels + c] : 0.0f;
    };
    for (int64_t k = 0;; ++k) {
        double position = first + double(k) * step;
        if (position < 0 || position >= double(frames))
            break;
        int64_t whole = int64_t(std::floor(position));
        float fraction = float(position - double(whole));
        for (unsigned c = 0; c < channels; ++c) {
            float a = sample(whole, c), b = sample(whole + 1, c);
            out.push_back(fraction == 0 ? a : a + fraction * (b - a));
        }
    }
    return out;
}

// Waits until the capture file holds `frames` frames of `channels`.
void wait_for_capture(const std::string &path, size_t frames, unsigned channels)
{
    std::error_code none;
    if (!test::wait_until(
            [&] {
                return std::filesystem::file_size(path, none) >= frames * channels * 4 && !none;
            },
            20s))
        std::exit(5);
}

// Waits until the capture file holds `frames` frames of `channels` from the
// first sound on.
void wait_for_sound(const std::string &path, size_t frames, unsigned channels)
{
    if (!test::wait_until(
            [&] { return test::captured_sound(path, channels).size() >= frames * channels; }, 20s))
        std::exit(5);
}

void expect_frames(const std::vector<float> &captured, const std::vector<float> &expected)
{
    ASSERT_GE(captured.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(captured[i], expected[i], 1e-6) << "sample " << i;
}

struct speed_case {
    const char *name;
    uint32_t frames;
    uint8_t channels;
    double sound_rate;
    double speed;
    double start_frame;
};

void PrintTo(const speed_case &value, std::ostream *out) { *out << value.name; }

class EngineSpeed : public testing::TestWithParam<speed_case> {};

// The voice plays the frames at its position, moved each output frame by
// speed x the sound's rate / the device's, until it leaves the sound; then
// nothing more is heard.
TEST_P(EngineSpeed, PlaysTheInterpolatedFramesUntilTheSoundEnds)
{
    const speed_case &c = GetParam();
    test::expect_clean_child([&] {
        std::string capture = test::capture_playback();
        test_stream source(c.frames, c.channels, c.sound_rate);
        PV_engine *engine = test::open_test_engine(rate, c.channels);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        options.quality = PV_QUALITY_LINEAR; // as interpolated() computes the frames
        options.speed = c.speed;
        options.start_frame = c.start_frame;
        PV_voice *voice = nullptr;
        if (PV_play_sound(engine, &source.stream, &options, &voice) != PV_OK)
            std::exit(3);
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        PV_voice_state state;
        PV_get_voice_state(voice, &state);
        EXPECT_TRUE(state.ended);
        EXPECT_EQ(state.end_result, PV_OK);
        EXPECT_EQ(end.voice.load(), voice);
        PV_release_voice(voice);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, c.channels);
        std::vector<float> expected =
            interpolated(source, c.start_frame, c.speed * c.sound_rate / rate);
        expect_frames(captured, expected);
        for (size_t i = expected.size(); i < captured.size(); ++i)
            ASSERT_EQ(captured[i], 0.0f) << "sound after the end, at sample " << i;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineSpeed,
    testing::Values(speed_case{"speed_1_stereo", 5000, 2, rate, 1, 0},
                    speed_case{"speed_half", 3001, 1, rate, 0.5, 0},
                    speed_case{"speed_1_point_75", 7000, 1, rate, 1.75, 0},
                    speed_case{"half_the_device_rate", 3000, 2, rate / 2, 1, 0},
                    speed_case{"48000_on_44100", 4800, 1, 48000, 1, 0},
                    speed_case{"backwards_from_the_last_frame", 5000, 1, rate, -1, 4999},
                    speed_case{"backwards_at_a_third", 900, 1, rate, -1.0 / 3, 899}),
    [](const auto &info) { return std::string(info.param.name); });

// The voice goes round its loop region: the frames up to its end, then from
// its start again, and again.
TEST(EngineCapture, ALoopingVoiceGoesRoundItsRegion)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        test_stream source(1000, 1, rate);
        PV_engine *engine = test::open_test_engine(rate, 1);
        PV_voice_options options = test::voice_options();
        options.loop = 1;
        options.loop_start = 100;
        options.loop_end = 250;
        PV_voice *voice = nullptr;
        PV_play_sound(engine, &source.stream, &options, &voice);
        wait_for_sound(capture, 20000, 1);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 1);
        std::vector<float> expected(source.samples.begin(), source.samples.begin() + 250);
        while (expected.size() < 10000)
            expected.insert(expected.end(), source.samples.begin() + 100,
                            source.samples.begin() + 250);
        expect_frames(captured, expected);
    });
}

// The same sound queued three times (as a player's "loop 3" does) plays three
// times over, each time from its first frame right after the last frame of
// the time before, then nothing.
TEST(EngineCapture, QueuedVoicesPlayOneAfterAnotherWithoutAGap)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        test_stream source(3001, 2, rate);
        PV_engine *engine = test::open_test_engine(rate, 2);
        test::voice_end end;
        PV_voice *voices[3] = {};
        for (int n = 0; n < 3; ++n) {
            PV_voice_options options = test::voice_options(n == 2 ? &end : nullptr);
            options.paused = n > 0;
            if (PV_play_sound(engine, &source.stream, &options, &voices[n]) != PV_OK)
                std::exit(3);
            if (n > 0 && PV_queue_voice(voices[n - 1], voices[n]) != PV_OK)
                std::exit(3);
        }
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        for (PV_voice *voice : voices)
            PV_release_voice(voice);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 2);
        std::vector<float> expected;
        for (int n = 0; n < 3; ++n)
            expected.insert(expected.end(), source.samples.begin(), source.samples.end());
        expect_frames(captured, expected);
        for (size_t i = expected.size(); i < captured.size(); ++i)
            ASSERT_EQ(captured[i], 0.0f) << "sound after the end, at sample " << i;
    });
}

struct gain_case {
    const char *name;
    uint8_t sound_channels;
    double gain;
    double pan;
    float left; // gain of the sound's (first) channel on the left
    float right;
};

void PrintTo(const gain_case &value, std::ostream *out) { *out << value.name; }

class EngineGain : public testing::TestWithParam<gain_case> {};

TEST_P(EngineGain, ScalesEachSideAsGainAndPanSay)
{
    const gain_case &c = GetParam();
    test::expect_clean_child([&] {
        std::string capture = test::capture_playback();
        test_stream source(2000, c.sound_channels, rate);
        PV_engine *engine = test::open_test_engine(rate, 2);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        options.gain = c.gain;
        options.pan = c.pan;
        PV_voice *voice = nullptr;
        PV_play_sound(engine, &source.stream, &options, &voice);
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        PV_close_engine(engine);
        // Not stripped of silence: one side may be silent.
        test::bytes raw = test::read_bytes(capture);
        std::vector<float> captured(raw.size() / 4);
        std::memcpy(captured.data(), raw.data(), captured.size() * 4);
        size_t first = 0;
        while (first < captured.size() && captured[first] == 0)
            ++first;
        first -= first % 2;
        unsigned channels = c.sound_channels;
        for (size_t f = 0; f < 2000; ++f) {
            float left = source.samples[f * channels];
            float right = source.samples[f * channels + channels - 1];
            ASSERT_NEAR(captured[first + 2 * f], left * c.left, 1e-6) << "frame " << f;
            ASSERT_NEAR(captured[first + 2 * f + 1], right * c.right, 1e-6) << "frame " << f;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineGain,
                         testing::Values(gain_case{"mono_to_both_sides", 1, 1, 0, 1, 1},
                                         gain_case{"half_gain", 2, 0.5, 0, 0.5, 0.5},
                                         gain_case{"pan_left", 1, 1, -1, 1, 0},
                                         gain_case{"pan_right", 2, 1, 1, 0, 1},
                                         gain_case{"pan_half_right_gain_2", 2, 2, 0.5, 1, 2},
                                         gain_case{"pan_quarter_left", 1, 0.8, -0.25, 0.8f, 0.6f}),
                         [](const auto &info) { return std::string(info.param.name); });

// A 5.1 sound with only its centre channel sounding is heard equally on both
// sides of a stereo device, 3 dB down.
TEST(EngineCapture, ACentreOnlyFivePointOneSoundIsEqualOnBothSides)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        test_stream source(2000, 6, rate);
        for (size_t f = 0; f < 2000; ++f)
            for (size_t c = 0; c < 6; ++c)
                if (c != 2)
                    source.samples[f * 6 + c] = 0;
        PV_engine *engine = test::open_test_engine(rate, 2);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        PV_play_sound(engine, &source.stream, &options, &voice);
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 2);
        ASSERT_GE(captured.size(), 4000u);
        for (size_t f = 0; f < 2000; ++f) {
            ASSERT_EQ(captured[2 * f], captured[2 * f + 1]) << "frame " << f;
            ASSERT_NEAR(captured[2 * f], source.samples[f * 6 + 2] / std::sqrt(2.0f), 1e-6);
        }
    });
}

// Frames of the capture file, silence included.
std::vector<float> all_captured(const std::string &path)
{
    test::bytes raw = test::read_bytes(path);
    std::vector<float> values(raw.size() / 4);
    std::memcpy(values.data(), raw.data(), values.size() * 4);
    return values;
}

// An engine opened to start later plays nothing until it starts; then the
// voice started before sounds after the device's buffer of silence at the
// start (less than two output latencies), where a started engine would have
// played all the while since its open. Closing an engine that never started
// returns at once.
TEST(EngineCapture, AnEngineStartedLaterBeginsWithTheVoicesStartedBefore)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        test_stream source(3001, 2, rate);
        PV_engine *engine = test::open_test_engine(rate, 2, true);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &source.stream, &options, &voice), PV_OK);
        std::this_thread::sleep_for(50ms);
        PV_engine_info info{};
        PV_get_engine_info(engine, &info);
        EXPECT_EQ(info.frames_played, 0u);
        ASSERT_EQ(PV_start_engine(engine), PV_OK);
        EXPECT_EQ(PV_start_engine(engine), PV_ERROR_BAD_STATE);
        ASSERT_TRUE(test::wait_for_voice_end(end));
        PV_close_engine(engine);
        const std::vector<float> captured = all_captured(capture);
        const size_t silent = size_t(
            std::find_if(captured.begin(), captured.end(), [](float value) { return value != 0; }) -
            captured.begin());
        EXPECT_LT(silent / 2, 2 * info.output_latency * rate);
        expect_frames(test::captured_sound(capture, 2), source.samples);

        PV_engine *unstarted = test::open_test_engine(rate, 2, true);
        ASSERT_EQ(PV_play_sound(unstarted, &source.stream, &options, &voice), PV_OK);
        const auto closing = std::chrono::steady_clock::now();
        PV_close_engine(unstarted);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 200ms);
    });
}

constexpr int declick_frames = 88;    // 2 ms at 44.1 kHz
constexpr int stop_fade_frames = 221; // 5 ms

// A pause fades the voice out and holds its position; a seek while paused
// and a resume fade it in from the frame asked for.
TEST(EngineCapture, PauseHoldsAndSeekLandsOnTheFrameAskedFor)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        constexpr size_t length = 200000;
        test_stream source(length, 1, rate);
        PV_engine *engine = test::open_test_engine(rate, 1);
        PV_voice_options options = test::voice_options();
        options.loop = 1; // the capture device may play it through before the pause
        PV_voice *voice = nullptr;
        PV_play_sound(engine, &source.stream, &options, &voice);
        wait_for_sound(capture, 5000, 1);
        PV_pause_voice(voice);
        size_t paused_at = test::read_bytes(capture).size() / 4;
        wait_for_capture(capture, paused_at + 20000, 1);
        PV_seek_voice(voice, 30000);
        PV_resume_voice(voice);
        size_t resumed_at = test::read_bytes(capture).size() / 4;
        wait_for_capture(capture, resumed_at + 5000, 1);
        PV_close_engine(engine);

        std::vector<float> captured = all_captured(capture);
        size_t first = 0;
        while (first < captured.size() && captured[first] == 0)
            ++first;
        size_t gap = first;
        while (gap < captured.size() && captured[gap] != 0)
            ++gap;
        size_t played = gap - first; // frames 0 .. played-1, the last faded out
        ASSERT_GT(played, size_t(declick_frames));
        for (size_t i = 0; i + declick_frames < played; ++i)
            ASSERT_EQ(captured[first + i], source.samples[i % length]) << "frame " << i;
        for (size_t i = played - declick_frames; i < played; ++i) {
            float level = captured[first + i] / source.samples[i % length];
            ASSERT_NEAR(level, float(played - i) / declick_frames, 0.02) << "frame " << i;
        }
        size_t resumed = gap;
        while (resumed < captured.size() && captured[resumed] == 0)
            ++resumed;
        ASSERT_GT(resumed - gap, size_t(10000)) << "the pause let sound through";
        for (size_t m = 0; m < 4000; ++m) {
            float level = std::min(1.0f, float(m + 1) / declick_frames);
            ASSERT_NEAR(captured[resumed + m], source.samples[30001 + m] * level, 1e-6)
                << "frame " << m << " after the resume";
        }
    });
}

// A stop fades the voice out over 5 ms: no step larger than the fade's, and
// silence after it.
TEST(EngineCapture, StopFadesOutWithoutAStep)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        std::vector<float> steady(400000, 0.5f);
        PV_audio_stream sound{steady.data(), rate, 1, uint32_t(steady.size())};
        PV_engine *engine = test::open_test_engine(rate, 1);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        options.loop = 1; // the capture device may play it through before the stop
        PV_voice *voice = nullptr;
        PV_play_sound(engine, &sound, &options, &voice);
        wait_for_sound(capture, 5000, 1);
        PV_stop_voice(voice);
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 1);
        size_t fade = 0;
        while (fade < captured.size() && captured[fade] == 0.5f)
            ++fade;
        ASSERT_LT(fade, captured.size()) << "the stop was not heard";
        size_t silent = fade;
        while (silent < captured.size() && captured[silent] != 0)
            ++silent;
        EXPECT_NEAR(double(silent - fade), stop_fade_frames, 2);
        for (size_t i = 1; i < captured.size(); ++i)
            ASSERT_LE(std::fabs(captured[i] - captured[i - 1]), 0.5f / stop_fade_frames * 1.01f)
                << "a step at frame " << i;
        for (size_t i = silent; i < captured.size(); ++i)
            ASSERT_EQ(captured[i], 0.0f) << "sound after the stop at frame " << i;
    });
}

// Voices prepared paused and resumed together begin on one output frame: each
// plays a steady value of its own bit, so the first frame heard must hold
// every bit.
TEST(EngineCapture, AGroupResumedTogetherBeginsOnOneFrame)
{
    test::expect_clean_child([] {
        std::string capture = test::capture_playback();
        constexpr int count = 20;
        std::vector<std::vector<float>> sounds;
        std::vector<PV_audio_stream> streams;
        for (int i = 0; i < count; ++i)
            sounds.emplace_back(50000, std::ldexp(1.0f, -i - 1));
        for (auto &samples : sounds)
            streams.push_back(PV_audio_stream{samples.data(), rate, 1, uint32_t(samples.size())});
        PV_engine *engine = test::open_test_engine(rate, 1);
        std::vector<PV_voice *> voices(count);
        PV_voice_options options = test::voice_options();
        options.paused = 1;
        for (int i = 0; i < count; ++i)
            if (PV_play_sound(engine, &streams[size_t(i)], &options, &voices[size_t(i)]) != PV_OK)
                std::exit(3);
        wait_for_capture(capture, 10000, 1);
        if (PV_resume_voices(voices.data(), voices.size()) != PV_OK)
            std::exit(4);
        size_t resumed_at = test::read_bytes(capture).size() / 4;
        wait_for_capture(capture, resumed_at + 10000, 1);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 1);
        ASSERT_FALSE(captured.empty());
        float all = 1 - std::ldexp(1.0f, -count);
        EXPECT_EQ(captured[0], all) << "the first frame lacks some voices";
    });
}

} // namespace
