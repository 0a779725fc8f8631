// The engine on a device that plays in real time (the tests' own PulseAudio
// daemon): a sound server that goes away. Voices started together are
// rendered offline (engine_render_test).
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "realtime.h"
#include "support.h"

#include <gtest/gtest.h>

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

PV_engine *open_engine()
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.sample_rate = rate;
    options.channel_count = 1;
    options.latency = 0.1;
    PV_engine *engine = nullptr;
    EXPECT_EQ(PV_open_engine(&options, &engine), PV_OK) << PV_last_error_detail();
    return engine;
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

} // namespace
