// Voices rendered by an offline engine in buffers of uneven sizes, checked
// frame by frame against frames worked out here from the sound, from the
// first frame rendered on.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using test::offline_engine;
using test::test_stream;

constexpr double rate = 44100;
constexpr int declick_frames = 88;    // 2 ms at 44.1 kHz
constexpr int stop_fade_frames = 221; // 5 ms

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
// nothing more is heard, and its end function has run once.
TEST_P(EngineSpeed, PlaysTheInterpolatedFramesUntilTheSoundEnds)
{
    const speed_case &c = GetParam();
    test_stream source(c.frames, c.channels, c.sound_rate);
    offline_engine offline(c.channels, 0, rate);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    options.quality = PV_QUALITY_LINEAR; // as interpolated() computes the frames
    options.speed = c.speed;
    options.start_frame = c.start_frame;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, &options, &voice), PV_OK);
    const std::vector<float> expected =
        interpolated(source, c.start_frame, c.speed * c.sound_rate / rate);
    std::vector<float> heard;
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; },
                                     expected.size() / c.channels + 10000, heard));
    offline.render(500, heard);
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.end_result, PV_OK);
    EXPECT_EQ(end.voice.load(), voice);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    test::expect_sound_then_silence(heard, expected, 1e-6);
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
TEST(EngineRender, ALoopingVoiceGoesRoundItsRegion)
{
    test_stream source(1000, 1, rate);
    offline_engine offline(1, 0, rate);
    PV_voice_options options = test::voice_options();
    options.loop = 1;
    options.loop_start = 100;
    options.loop_end = 250;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, &options, &voice), PV_OK);
    std::vector<float> heard;
    for (size_t size : {149, 150, 151, 1, 9549})
        offline.render(size, heard);
    std::vector<float> expected(source.samples.begin(), source.samples.begin() + 250);
    while (expected.size() < heard.size())
        expected.insert(expected.end(), source.samples.begin() + 100, source.samples.begin() + 250);
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_NEAR(heard[i], expected[i], 1e-6) << "frame " << i;
}

// The same sound queued three times (as a player's "loop 3" does) plays three
// times over, each time from its first frame right after the last frame of
// the time before, then nothing.
TEST(EngineRender, QueuedVoicesPlayOneAfterAnotherWithoutAGap)
{
    test_stream source(3001, 2, rate);
    offline_engine offline(2, 0, rate);
    test::voice_end end;
    PV_voice *voices[3] = {};
    for (int n = 0; n < 3; ++n) {
        PV_voice_options options = test::voice_options(n == 2 ? &end : nullptr);
        options.paused = n > 0;
        ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, &options, &voices[n]), PV_OK);
        if (n > 0) {
            ASSERT_EQ(PV_queue_voice(voices[n - 1], voices[n]), PV_OK);
        }
    }
    std::vector<float> heard;
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; }, 20000, heard));
    offline.render(100, heard);
    for (PV_voice *voice : voices)
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
    std::vector<float> expected;
    for (int n = 0; n < 3; ++n)
        expected.insert(expected.end(), source.samples.begin(), source.samples.end());
    test::expect_sound_then_silence(heard, expected, 1e-6);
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
    test_stream source(2000, c.sound_channels, rate);
    offline_engine offline(2, 0, rate);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    options.gain = c.gain;
    options.pan = c.pan;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, &options, &voice), PV_OK);
    std::vector<float> heard;
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; }, 10000, heard));
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    const unsigned channels = c.sound_channels;
    for (size_t f = 0; f < 2000; ++f) {
        float left = source.samples[f * channels];
        float right = source.samples[f * channels + channels - 1];
        ASSERT_NEAR(heard[2 * f], left * c.left, 1e-6) << "frame " << f;
        ASSERT_NEAR(heard[2 * f + 1], right * c.right, 1e-6) << "frame " << f;
    }
    for (size_t i = 4000; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0.0f) << "sound after the end, at sample " << i;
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
TEST(EngineRender, ACentreOnlyFivePointOneSoundIsEqualOnBothSides)
{
    test_stream source(2000, 6, rate);
    for (size_t f = 0; f < 2000; ++f)
        for (size_t c = 0; c < 6; ++c)
            if (c != 2)
                source.samples[f * 6 + c] = 0;
    offline_engine offline(2, 0, rate);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, &options, &voice), PV_OK);
    std::vector<float> heard;
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; }, 10000, heard));
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    for (size_t f = 0; f < 2000; ++f) {
        ASSERT_EQ(heard[2 * f], heard[2 * f + 1]) << "frame " << f;
        ASSERT_NEAR(heard[2 * f], source.samples[f * 6 + 2] / std::sqrt(2.0f), 1e-6);
    }
}

// A pause fades the voice out from the next frame and holds its position; a
// seek while paused and a resume fade it in from the frame asked for.
TEST(EngineRender, PauseHoldsAndSeekLandsOnTheFrameAskedFor)
{
    constexpr size_t length = 200000, paused_at = 5000, resumed_at = 25000;
    test_stream source(length, 1, rate);
    offline_engine offline(1, 0, rate);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &source.stream, nullptr, &voice), PV_OK);
    std::vector<float> heard;
    offline.render(paused_at, heard);
    ASSERT_EQ(PV_pause_voice(voice), PV_OK);
    offline.render(resumed_at - paused_at, heard);
    ASSERT_EQ(PV_seek_voice(voice, 30000), PV_OK);
    ASSERT_EQ(PV_resume_voice(voice), PV_OK);
    offline.render(5000, heard);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);

    for (size_t i = 0; i < paused_at; ++i)
        ASSERT_EQ(heard[i], source.samples[i]) << "frame " << i;
    for (size_t j = 0; j < declick_frames; ++j) {
        float level = heard[paused_at + j] / source.samples[paused_at + j];
        ASSERT_NEAR(level, float(declick_frames - j) / declick_frames, 0.02) << "fade frame " << j;
    }
    for (size_t i = paused_at + declick_frames; i < resumed_at; ++i)
        ASSERT_EQ(heard[i], 0.0f) << "the pause let sound through at frame " << i;
    for (size_t m = 0; m < 5000; ++m) {
        float level = std::min(1.0f, float(m) / declick_frames);
        ASSERT_NEAR(heard[resumed_at + m], source.samples[30000 + m] * level, 1e-6)
            << "frame " << m << " after the resume";
    }
}

// A stop fades the voice out over 5 ms from the next frame: no step larger
// than the fade's, and silence after it.
TEST(EngineRender, StopFadesOutWithoutAStep)
{
    constexpr size_t stopped_at = 5000;
    std::vector<float> steady(400000, 0.5f);
    PV_audio_stream sound{steady.data(), rate, 1, uint32_t(steady.size())};
    offline_engine offline(1, 0, rate);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
    std::vector<float> heard;
    offline.render(stopped_at, heard);
    ASSERT_EQ(PV_stop_voice(voice), PV_OK);
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; }, 1000, heard));
    offline.render(500, heard);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    for (size_t i = 0; i < stopped_at; ++i)
        ASSERT_EQ(heard[i], 0.5f) << "frame " << i;
    size_t silent = stopped_at;
    while (silent < heard.size() && heard[silent] != 0)
        ++silent;
    EXPECT_NEAR(double(silent - stopped_at), stop_fade_frames, 2);
    for (size_t i = 1; i < heard.size(); ++i)
        ASSERT_LE(std::fabs(heard[i] - heard[i - 1]), 0.5f / stop_fade_frames * 1.01f)
            << "a step at frame " << i;
    for (size_t i = silent; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0.0f) << "sound after the stop at frame " << i;
}

struct group_case {
    const char *name;
    int count;
    float (*value)(int voice); // the steady value of each voice's sound
};

void PrintTo(const group_case &value, std::ostream *out) { *out << value.name; }

class EngineGroup : public testing::TestWithParam<group_case> {};

// Voices prepared paused and resumed together begin on one output frame, the
// first of the next render, and end on one: every frame until their sounds
// end holds all of them, then nothing is heard.
TEST_P(EngineGroup, VoicesResumedTogetherBeginAndEndOnOneFrame)
{
    const group_case &c = GetParam();
    constexpr size_t length = 20000, resumed_at = 3000;
    std::vector<std::vector<float>> sounds;
    std::vector<PV_audio_stream> streams;
    float all = 0;
    for (int i = 0; i < c.count; ++i) {
        sounds.emplace_back(length, c.value(i));
        all += c.value(i);
    }
    for (auto &samples : sounds)
        streams.push_back(PV_audio_stream{samples.data(), rate, 1, uint32_t(samples.size())});
    offline_engine offline(1, 0, rate);
    std::vector<PV_voice *> voices(size_t(c.count));
    PV_voice_options options = test::voice_options();
    options.paused = 1;
    options.quality = PV_QUALITY_LINEAR;
    for (size_t i = 0; i < voices.size(); ++i)
        ASSERT_EQ(PV_play_sound(offline.engine, &streams[i], &options, &voices[i]), PV_OK);
    std::vector<float> heard;
    offline.render(resumed_at, heard);
    ASSERT_EQ(PV_resume_voices(voices.data(), voices.size()), PV_OK);
    for (size_t size : {1, 4095, 10000, 7, 6000})
        offline.render(size, heard);
    for (PV_voice *voice : voices)
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
    for (size_t i = 0; i < heard.size(); ++i) {
        const bool sounding = i >= resumed_at && i < resumed_at + length;
        ASSERT_EQ(heard[i], sounding ? all : 0.0f) << "frame " << i << " lacks some voices";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineGroup,
    testing::Values(group_case{"twenty_voices_of_a_bit_each", 20,
                               [](int voice) { return std::ldexp(1.0f, -voice - 1); }},
                    group_case{"sixty_four_voices", 64, [](int) { return 1.0f / 128; }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
