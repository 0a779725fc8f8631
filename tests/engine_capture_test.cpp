// The engine's stream on a real device, the fast capture device: when the
// first frame of a stream started later reaches it, and what closing a stream
// that never started costs. What voices sound like is rendered offline
// (engine_render_test).
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

constexpr double rate = 44100;

// Frames of the capture file, silence included.
std::vector<float> all_captured(const std::string &path)
{
    test::bytes raw = test::read_bytes(path);
    std::vector<float> values(raw.size() / 4);
    std::memcpy(values.data(), raw.data(), values.size() * 4);
    return values;
}

// An engine opened to start later plays nothing until it starts (a stream
// started at the open would refuse the start); then the voice started before
// sounds after the device's buffer of silence at the start, less than two
// output latencies.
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
        const std::vector<float> heard = test::captured_sound(capture, 2);
        ASSERT_GE(heard.size(), source.samples.size());
        for (size_t i = 0; i < source.samples.size(); ++i)
            ASSERT_NEAR(heard[i], source.samples[i], 1e-6) << "sample " << i;
    });
}

// Closing an engine whose stream never started does not wait for its voices
// to fade out: that wait, with nothing to play them, would last until its
// bound, three output latencies and 300 ms, which a latency of a second makes
// far longer than any close.
TEST(EngineCapture, ClosingAStreamThatNeverStartedReturnsAtOnce)
{
    test::expect_clean_child([] {
        test::capture_playback();
        test_stream source(3001, 2, rate);
        PV_engine_options engine_options;
        PV_default_engine_options(&engine_options);
        engine_options.sample_rate = rate;
        engine_options.latency = 1;
        engine_options.start_later = 1;
        PV_engine *engine = nullptr;
        ASSERT_EQ(PV_open_engine(&engine_options, &engine), PV_OK) << PV_last_error_detail();
        PV_engine_info info{};
        PV_get_engine_info(engine, &info);
        EXPECT_GE(info.output_latency, 0.5);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &source.stream, nullptr, &voice), PV_OK);
        const auto closing = std::chrono::steady_clock::now();
        PV_close_engine(engine);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 300ms + 3 * info.output_latency * 1s);
    });
}

} // namespace
