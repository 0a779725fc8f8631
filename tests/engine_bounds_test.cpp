// No voice reads outside its sound: every sound's samples lie against an
// unreadable page on one side, with NaN in the rest of the page on the other
// (testing/guarded_samples.h), and voices of every quality play them on the
// offline engine at speeds from 0.001 to 16 either way, from either edge and
// just inside it, looping in regions at either edge, at several rates and
// channel counts. A read beyond the edge against the page faults; one beyond
// the other edge is heard as NaN.
#include "engine_test_support.h"
#include "guarded_samples.h"
#include "pavi_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using test::guarded_samples;

constexpr int64_t frames = 1000;
constexpr double device_rate = 48000;

// Fine steps where a slow voice's kernel creeps over the edge frame by frame.
const std::vector<double> every_speed = {
    0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08,
    0.09,  0.1,   0.12,  0.15,  0.2,    0.25, 0.3,  0.4,  0.5,  0.6,  0.7,  0.8,  0.9,
    0.97,  1,     1.03,  1.25,  1.5,    2,    3,    4.7,  8,    12,   16};
const std::vector<double> some_speeds = {0.001, 0.03, 0.15, 0.6, 1, 1.5, 3, 16};

struct loop_region {
    bool on;
    uint64_t start, end; // end 0: the end of the sound
};

// Voices of every quality at each speed, forwards and backwards, from where
// `starts` says for that velocity, in `loop`.
std::vector<PV_voice_options> voices_at(const std::vector<double> &speeds, loop_region loop,
                                        std::vector<double> (*starts)(double velocity))
{
    std::vector<PV_voice_options> voices;
    for (double speed : speeds)
        for (double velocity : {speed, -speed})
            for (double start : starts(velocity))
                for (PV_quality quality :
                     {PV_QUALITY_DROP, PV_QUALITY_LINEAR, PV_QUALITY_CUBIC, PV_QUALITY_SINC}) {
                    PV_voice_options options = test::voice_options();
                    options.speed = velocity;
                    options.start_frame = start;
                    options.quality = quality;
                    options.loop = loop.on;
                    options.loop_start = loop.start;
                    options.loop_end = loop.end;
                    voices.push_back(options);
                }
    return voices;
}

// From the edge it moves away from and from just inside it, and towards the
// other from near it.
std::vector<double> edge_starts(double velocity)
{
    if (velocity > 0)
        return {0, 0.37, frames - 41.5};
    return {frames - 1, frames - 1.37, 41.5};
}
std::vector<double> low_loop_starts(double) { return {10.25}; }
std::vector<double> high_loop_starts(double) { return {frames - 10.25}; }
std::vector<double> whole_loop_starts(double velocity) { return {velocity > 0 ? 0.0 : frames - 1}; }

// Plays `voices` of one sound of `channels` channels at `sound_rate`, its
// samples against an unreadable page at `edge`, all at once on an offline
// stereo engine; each voice until it has ended or moved across the sound (at
// most 16000 frames; a looping one is stopped then). Every frame heard is
// finite.
void expect_only_the_sound_read(double sound_rate, int channels, guarded_samples::against edge,
                                const std::vector<PV_voice_options> &voices)
{
    guarded_samples samples(size_t(frames * channels), edge);
    for (int64_t i = 0; i < frames * channels; ++i)
        samples.data()[i] = float(0.5 * std::sin(0.05 * double(i)));
    const PV_audio_stream sound{samples.data(), sound_rate, uint8_t(channels), uint32_t(frames)};

    PV_engine_options engine_options;
    PV_default_engine_options(&engine_options);
    engine_options.offline = 1;
    engine_options.sample_rate = device_rate;
    engine_options.voice_count = int(voices.size());
    PV_engine *engine = nullptr;
    ASSERT_EQ(PV_open_engine(&engine_options, &engine), PV_OK);
    struct playing {
        PV_voice *voice;
        int64_t stop_after; // output frames
    };
    std::vector<playing> played;
    for (const PV_voice_options &options : voices) {
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &sound, &options, &voice), PV_OK);
        double per_frame = std::abs(options.speed) * sound_rate / device_rate;
        played.push_back({voice, int64_t(std::min(16000.0, double(frames + 100) / per_frame))});
    }
    std::vector<float> out(2 * 1021);
    int64_t rendered = 0;
    for (size_t playing_count = played.size(); playing_count > 0;) {
        ASSERT_EQ(PV_render_engine(engine, out.data(), 1021), PV_OK);
        rendered += 1021;
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << "frame " << rendered - 1021 + int64_t(i / 2);
        playing_count = 0;
        for (const playing &p : played) {
            PV_voice_state state;
            ASSERT_EQ(PV_get_voice_state(p.voice, &state), PV_OK);
            if (state.ended)
                continue;
            ++playing_count;
            if (rendered >= p.stop_after) {
                ASSERT_EQ(PV_stop_voice(p.voice), PV_OK);
            }
        }
    }
    for (const playing &p : played)
        ASSERT_EQ(PV_release_voice(p.voice), PV_OK);
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
}

TEST(EngineBounds, NoVoiceReadsOutsideItsSound)
{
    struct bounds_case {
        const char *what;
        double sound_rate;
        int channels;
        std::vector<PV_voice_options> voices;
    };
    const loop_region none{false, 0, 0};
    const bounds_case cases[] = {
        {"every speed from the edges", 48000, 2, voices_at(every_speed, none, edge_starts)},
        {"looping at the start", 48000, 2, voices_at(some_speeds, {true, 0, 64}, low_loop_starts)},
        {"looping at the end", 48000, 2,
         voices_at(some_speeds, {true, frames - 64, 0}, high_loop_starts)},
        {"looping over the whole sound", 48000, 2,
         voices_at(some_speeds, {true, 0, 0}, whole_loop_starts)},
        {"mono at 44.1 kHz", 44100, 1, voices_at(some_speeds, none, edge_starts)},
        {"mono at 96 kHz, widened", 96000, 1, voices_at(some_speeds, none, edge_starts)},
        {"three channels at 8 kHz", 8000, 3, voices_at(some_speeds, none, edge_starts)},
        {"three channels looping at 96 kHz", 96000, 3,
         voices_at(some_speeds, {true, 0, 64}, low_loop_starts)},
    };
    for (const bounds_case &c : cases)
        for (auto edge : {guarded_samples::against::start, guarded_samples::against::end}) {
            SCOPED_TRACE(std::string(c.what) + (edge == guarded_samples::against::start
                                                    ? ", unreadable before"
                                                    : ", unreadable after"));
            // In a child: a read of the unreadable page ends it, not the suite.
            test::expect_clean_child(
                [&] { expect_only_the_sound_read(c.sound_rate, c.channels, edge, c.voices); });
        }
}

// A voice that has left its sound, at any speed, reports the edge it left by
// as its position.
TEST(EngineBounds, AnEndedVoiceIsAtTheEdgeItLeftBy)
{
    std::vector<float> samples(frames, 0.25f);
    const PV_audio_stream sound{samples.data(), device_rate, 1, uint32_t(frames)};
    struct row {
        double speed, start, edge;
    };
    for (row r : {row{-16, 5, 0}, row{-0.7, 3.5, 0}, row{16, frames - 3, frames},
                  row{1.5, frames - 10, frames}, row{7.3, 0, frames}}) {
        SCOPED_TRACE(r.speed);
        PV_engine_options engine_options;
        PV_default_engine_options(&engine_options);
        engine_options.offline = 1;
        PV_engine *engine = nullptr;
        ASSERT_EQ(PV_open_engine(&engine_options, &engine), PV_OK);
        PV_voice_options options = test::voice_options();
        options.speed = r.speed;
        options.start_frame = r.start;
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(engine, &sound, &options, &voice), PV_OK);
        std::vector<float> out(2 * 256);
        ASSERT_EQ(PV_render_engine(engine, out.data(), 256), PV_OK);
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        EXPECT_TRUE(state.ended);
        EXPECT_EQ(state.position, r.edge);
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
    }
}

} // namespace
