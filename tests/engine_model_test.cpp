// The engine over the fuzzers' stand-in for PortAudio: the test calls the
// stream's callback itself, with the buffer sizes it chooses and commands
// between buffers, and checks each frame against frames worked out here.
#include "engine_test_support.h"
#include "fake_portaudio.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000;
constexpr int declick = 96;    // 2 ms
constexpr int stop_fade = 240; // 5 ms

struct fake_engine {
    PV_engine *engine = nullptr;
    fake_portaudio::stream *stream = nullptr;

    explicit fake_engine(int channels = 1, int voices = 8)
    {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.sample_rate = rate;
        options.channel_count = channels;
        options.latency = 0.01;
        options.voice_count = voices;
        EXPECT_EQ(PV_open_engine(&options, &engine), PV_OK);
        stream = fake_portaudio::last_opened();
    }
    ~fake_engine()
    {
        if (engine)
            PV_close_engine(engine);
    }
    // Calls the callback for `frames` frames and returns them.
    std::vector<float> play(unsigned long frames)
    {
        std::vector<float> out(frames * unsigned(stream->channel_count));
        EXPECT_EQ(stream->callback(nullptr, out.data(), frames, nullptr, 0, stream->user_data),
                  paContinue);
        return out;
    }
};

// A mono sound whose frames are told apart: frame i is (i + 1) / 4096.
std::vector<float> ramp(size_t frames)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = float(i + 1) / 4096;
    return samples;
}

// The linear interpolation of `samples` at `position`, silence outside.
float at(const std::vector<float> &samples, double position)
{
    auto sample = [&](double frame) {
        return frame >= 0 && frame < double(samples.size()) ? samples[size_t(frame)] : 0.0f;
    };
    double whole = std::floor(position);
    float fraction = float(position - whole);
    float a = sample(whole), b = sample(whole + 1);
    return fraction == 0 ? a : a + fraction * (b - a);
}

// Speed lowered buffer by buffer through zero to -1: the frames go up, stand
// still, come back down and end past frame 0.
TEST(EngineModel, ReverseThroughZeroPlaysEveryPositionOnTheWay)
{
    fake_engine fake;
    std::vector<float> samples = ramp(3000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    options.quality = PV_QUALITY_LINEAR; // the model interpolates linearly
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    const double speeds[] = {1, 0.75, 0.5, 0.25, 0, -0.25, -0.5, -1, -1.5};
    double position = 0;
    size_t frame = 0;
    for (int buffer = 0; buffer < 200 && position >= 0; ++buffer) {
        double speed = speeds[std::min(buffer, 8)];
        if (buffer > 0) {
            ASSERT_EQ(PV_set_voice_speed(voice, speed), PV_OK);
        }
        unsigned long frames = 37 + unsigned(buffer % 5) * 11;
        std::vector<float> out = fake.play(frames);
        for (float value : out) {
            float expected = position >= 0 ? at(samples, position) : 0.0f;
            ASSERT_NEAR(value, expected, 1e-6) << "output frame " << frame << " at " << position;
            if (position >= 0)
                position += speed;
            ++frame;
        }
    }
    ASSERT_LT(position, 0) << "the voice never came back";
    EXPECT_TRUE(test::wait_for_voice_end(end, 5s));
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// A seek while playing fades out over 2 ms at the old position, then in over
// 2 ms from the frame asked; a gain change ramps over 2 ms.
TEST(EngineModel, SeekAndGainFadeAroundTheFramesAsked)
{
    fake_engine fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR; // the model interpolates linearly
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    std::vector<float> out = fake.play(100);
    ASSERT_EQ(PV_seek_voice(voice, 5000.5), PV_OK);
    std::vector<float> more = fake.play(400);
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(PV_set_voice_gain(voice, 0.5), PV_OK);
    more = fake.play(200);
    out.insert(out.end(), more.begin(), more.end());
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(out[size_t(i)], samples[size_t(i)]);
    for (int j = 0; j < declick; ++j) // out, from frame 100
        ASSERT_NEAR(out[size_t(100 + j)], samples[size_t(100 + j)] * (1 - float(j) / declick), 1e-6)
            << "fade out " << j;
    for (int j = 0; j < 400 - declick; ++j) // in, from 5000.5
        ASSERT_NEAR(out[size_t(100 + declick + j)],
                    at(samples, 5000.5 + j) * std::min(1.0f, float(j) / declick), 1e-6)
            << "fade in " << j;
    double position = 5000.5 + 400 - declick;
    for (int j = 0; j < 200; ++j) {
        float expected =
            at(samples, position + j) * (1 - 0.5f * std::min(1.0f, float(j) / declick));
        ASSERT_NEAR(out[size_t(500 + j)], expected, 4e-6) << "gain ramp " << j;
    }
    PV_release_voice(voice);
}

// The frame heard now is the frame rendered less what the device still
// queues (its output latency, 10 ms here).
TEST(EngineModel, TheFrameHeardIsCorrectedByTheLatency)
{
    fake_engine fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.speed = 0.5;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    PV_voice_state state;
    fake.play(200);
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_EQ(state.position, 0) << "nothing is heard yet";
    fake.play(4000);
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_DOUBLE_EQ(state.position, 0.5 * (4200 - 480));
    PV_release_voice(voice);
}

// A released voice's slot comes back only once the callback has let go of it
// (after its fade) and the service thread has taken it back.
TEST(EngineModel, AReleasedSlotIsReusedOnlyAfterTheCallbackLetGo)
{
    fake_engine fake(1, 1);
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &voice), PV_OK);
    fake.play(64);
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    EXPECT_EQ(PV_release_voice(voice), PV_ERROR_BAD_STATE);
    PV_voice *second = nullptr;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &second), PV_ERROR_NO_VOICE);
    std::vector<float> out = fake.play(stop_fade + 10);
    EXPECT_GT(out[0], 0);
    EXPECT_EQ(out[stop_fade], 0) << "the release did not fade out over 5 ms";
    EXPECT_TRUE(test::wait_until(
        [&] { return PV_play_sound(fake.engine, &sound, nullptr, &second) == PV_OK; }, 5s));
    EXPECT_EQ(second, voice);
}

// A stream that fails while playing ends its voices with PV_ERROR_DEVICE_GONE,
// their end functions run, and the engine says why its stream stopped.
TEST(EngineModel, ADeviceThatGoesAwayEndsTheVoices)
{
    fake_engine fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    fake.play(64);
    fake_portaudio::fail(fake.stream);
    ASSERT_TRUE(test::wait_for_voice_end(end, 5s));
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.end_result, PV_ERROR_DEVICE_GONE);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(fake.engine, &info), PV_OK);
    EXPECT_EQ(info.stream_result, PV_ERROR_DEVICE_GONE);
    EXPECT_EQ(info.frames_played, 64u);
}

// Closing with voices playing ends them: each end function runs once.
TEST(EngineModel, ClosingWithVoicesPlayingRunsTheirEndFunctions)
{
    auto *fake = new fake_engine;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end ends[3];
    for (auto &end : ends) {
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(fake->engine, &sound, &options, &voice), PV_OK);
    }
    fake->play(64);
    delete fake;
    for (auto &end : ends)
        EXPECT_EQ(end.calls, 1);
}

// Two engines may be open at once, each with its own stream and voices; the
// underruns the device reports are counted per engine.
TEST(EngineModel, TwoEnginesPlayAtOnceAndCountTheirUnderruns)
{
    fake_engine first, second;
    ASSERT_NE(first.stream, second.stream);
    std::vector<float> samples = ramp(1000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(second.engine, &sound, nullptr, &voice), PV_OK);
    std::vector<float> silent = first.play(64);
    std::vector<float> sounding = second.play(64);
    EXPECT_EQ(silent, std::vector<float>(64, 0.0f));
    EXPECT_EQ(sounding[10], samples[10]);
    std::vector<float> out(64);
    first.stream->callback(nullptr, out.data(), 64, nullptr, paOutputUnderflow,
                           first.stream->user_data);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(first.engine, &info), PV_OK);
    EXPECT_EQ(info.underrun_count, 1u);
    EXPECT_EQ(info.frames_played, 128u);
    ASSERT_EQ(PV_get_engine_info(second.engine, &info), PV_OK);
    EXPECT_EQ(info.underrun_count, 0u);
}

} // namespace
