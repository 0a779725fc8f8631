// The fades of the offline engine where a voice starts and stops: a start
// from inside the sound fades in over 2 ms, one from either end starts at
// full level; a stop fades out over 5 ms, and a voice that runs out of its
// sound during that fade was stopped, not run out: its follower stays paused.
#include "engine_test_support.h"
#include "pavi_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::offline_engine;

constexpr int declick = 96;    // 2 ms at 48 kHz
constexpr int stop_fade = 240; // 5 ms

constexpr float level = 0.5f; // of the sounds: every frame the same

struct start_case {
    const char *name;
    double start_frame, speed;
    bool prepared_paused;     // then resumed by PV_resume_voices
    double seek_while_paused; // < 0: none
    bool fades_in;
};

void PrintTo(const start_case &value, std::ostream *out) { *out << value.name; }

class EngineStart : public testing::TestWithParam<start_case> {};

TEST_P(EngineStart, InsideTheSoundFadesInAndFromAnEndAtFullLevel)
{
    const start_case &c = GetParam();
    const uint32_t frames = 10000;
    std::vector<float> samples(frames, level);
    PV_audio_stream sound{samples.data(), 48000, 1, frames};
    offline_engine offline;
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_DROP;
    options.start_frame = c.start_frame;
    options.speed = c.speed;
    options.paused = c.prepared_paused;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
    if (c.prepared_paused) {
        EXPECT_EQ(offline.render(50), std::vector<float>(50, 0.0f));
        if (c.seek_while_paused >= 0) {
            ASSERT_EQ(PV_seek_voice(voice, c.seek_while_paused), PV_OK);
            offline.render(50);
        }
        ASSERT_EQ(PV_resume_voices(&voice, 1), PV_OK);
    }
    const std::vector<float> out = offline.render(2 * declick);
    size_t sounding = 0; // the frames before the voice leaves the sound
    while (sounding < out.size() && c.start_frame + double(sounding) * c.speed < frames &&
           c.start_frame + double(sounding) * c.speed >= 0)
        ++sounding;
    for (size_t k = 0; k < sounding; ++k) {
        float expected = c.fades_in ? level * std::min(1.0f, float(k) / declick) : level;
        ASSERT_NEAR(out[k], expected, 1e-6f) << "frame " << k;
    }
    for (size_t k = sounding; k < out.size(); ++k)
        ASSERT_EQ(out[k], 0) << "frame " << k;
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, EngineStart,
    testing::Values(start_case{"FromFrameZero", 0, 1, false, -1, false},
                    start_case{"BackwardsFromTheLastFrame", 9999, -1, false, -1, false},
                    start_case{"ForwardsFromTheLastFrame", 9999, 1, false, -1, false},
                    start_case{"FromFrameOne", 1, 1, false, -1, true},
                    start_case{"FromHalfAFrameIn", 0.5, 1, false, -1, true},
                    start_case{"FromTheMiddleBackwards", 5000, -1, false, -1, true},
                    start_case{"BetweenTheLastTwoFrames", 9998.5, 1, false, -1, true},
                    start_case{"PreparedPausedAtFrameZero", 0, 1, true, -1, false},
                    start_case{"PreparedPausedInside", 5000, 1, true, -1, true},
                    start_case{"PreparedPausedThenMovedInside", 0, 1, true, 5000, true},
                    start_case{"PreparedPausedThenMovedToFrameZero", 5000, 1, true, 0, false}),
    [](const testing::TestParamInfo<start_case> &info) { return std::string(info.param.name); });

// A leader of 1000 frames with a follower queued after it: stopped 100
// frames before its end, it runs out 100 frames into its 5 ms fade, and
// nothing follows it; run out unstopped, the follower starts on the frame
// after its last. Buffers of 64 frames, so that the stop and the end come in
// different buffers.
TEST(EngineStop, AStopThatRunsOutInsideItsFadeStartsNoFollower)
{
    const uint32_t leader_frames = 1000;
    std::vector<float> leader_samples(leader_frames, level);
    std::vector<float> follower_samples(20000, level / 2);
    PV_audio_stream leader_sound{leader_samples.data(), 48000, 1, leader_frames};
    PV_audio_stream follower_sound{follower_samples.data(), 48000, 1, 20000};
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "run out");
        offline_engine offline;
        PV_voice_options options = test::voice_options();
        options.quality = PV_QUALITY_DROP;
        PV_voice *leader = nullptr, *follower = nullptr;
        ASSERT_EQ(PV_play_sound(offline.engine, &leader_sound, &options, &leader), PV_OK);
        options.paused = 1;
        ASSERT_EQ(PV_play_sound(offline.engine, &follower_sound, &options, &follower), PV_OK);
        ASSERT_EQ(PV_queue_voice(leader, follower), PV_OK);
        std::vector<float> out = offline.render(leader_frames - 100);
        if (stopped) {
            ASSERT_EQ(PV_stop_voice(leader), PV_OK);
        }
        while (out.size() < leader_frames + 2 * stop_fade) {
            std::vector<float> more = offline.render(64);
            out.insert(out.end(), more.begin(), more.end());
        }
        for (size_t k = leader_frames - 100; k < out.size(); ++k) {
            size_t into = k - (leader_frames - 100);
            float expected = k >= leader_frames ? (stopped ? 0 : level / 2)
                             : stopped          ? level * (1 - float(into) / stop_fade)
                                                : level;
            ASSERT_NEAR(out[k], expected, 1e-6f) << "frame " << k;
        }
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(leader, &state), PV_OK);
        EXPECT_TRUE(state.ended);
        ASSERT_EQ(PV_get_voice_state(follower, &state), PV_OK);
        EXPECT_EQ(bool(state.paused), stopped);
        EXPECT_FALSE(state.ended);
        EXPECT_EQ(PV_release_voice(leader), PV_OK);
        EXPECT_EQ(PV_release_voice(follower), PV_OK);
    }
}

} // namespace
