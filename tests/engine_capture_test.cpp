// Voices played by an engine into the fast capture device, checked frame by
// frame.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using test::test_stream;

TEST(EngineCapture, AVoiceAtSpeedOnePlaysItsSoundsFrames)
{
    auto result = test::run_in_child([] {
        std::string capture = test::capture_playback();
        test_stream source(5000, 2, 44100);
        PV_engine *engine = test::open_test_engine(44100, 2);
        test::voice_end end;
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        if (PV_play_sound(engine, &source.stream, &options, &voice) != PV_OK)
            std::exit(3);
        if (!test::wait_for_voice_end(end))
            std::exit(4);
        PV_close_engine(engine);
        std::vector<float> captured = test::captured_sound(capture, 2);
        EXPECT_GE(captured.size(), source.samples.size());
        captured.resize(source.samples.size());
        EXPECT_EQ(captured, source.samples);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

} // namespace
