// Voices through the time stretcher (PV_set_voice_tempo, PV_set_voice_pitch),
// rendered offline: a sine keeps its frequency at another tempo and keeps its
// length at another pitch, judged by the sine that fits the output best and by
// where the sound ends, from a sound in memory and from a file.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "sine_fit.h"
#include "support.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr double engine_rate = 48000;
constexpr double tone = 440;

// `seconds` of a sine of amplitude 0.5 at `rate`, mono.
std::vector<float> sine(double rate, double seconds, double frequency = tone)
{
    std::vector<float> samples(size_t(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return samples;
}

// `samples` as a 16-bit mono WAV file at `rate`.
std::string sine_file(const std::vector<float> &samples, double rate)
{
    test::wav format;
    format.rate = uint32_t(rate);
    for (float sample : samples)
        test::put_16(format.data, uint16_t(int16_t(std::lround(sample * 32767))));
    return test::write_file(test::temp_dir() + "/sine.wav", format.build());
}

// The frames from the first to the last louder than a tenth of the sine.
size_t sounding_length(const std::vector<float> &heard)
{
    size_t first = heard.size(), last = 0;
    for (size_t i = 0; i < heard.size(); ++i)
        if (std::fabs(heard[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    return first < heard.size() ? last - first + 1 : 0;
}

// The frequency heard in `count` frames of `heard` from `first`, near `near`.
double heard_frequency(const std::vector<float> &heard, size_t first, size_t count, double near)
{
    return test::find_sine(heard.data() + first, count, 1, near / engine_rate, 0.002).frequency *
           engine_rate;
}

struct tempo_case {
    const char *name;
    double tempo, semitones;
    double sound_rate;
    bool streamed;
    double frequency, frequency_tolerance; // heard, in Hz
};

// GoogleTest prints a case by its name, not by its bytes, padding and all.
void PrintTo(const tempo_case &c, std::ostream *out) { *out << c.name; }

class tempo_test : public testing::TestWithParam<tempo_case> {};

TEST_P(tempo_test, keeps_the_pitch_or_the_length)
{
#if __has_include(<valgrind/valgrind.h>)
    // Each takes seconds there; the cases at a low rate below run the same code.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "the stretcher's analysis at 48 kHz is too slow under valgrind";
#endif
    const tempo_case &c = GetParam();
    // 440 Hz, then 660 Hz for its last quarter: a sound cut short, or played
    // at another tempo, ends in the wrong tone.
    std::vector<float> samples = sine(c.sound_rate, 0.375), last = sine(c.sound_rate, 0.125, 660);
    samples.insert(samples.end(), last.begin(), last.end());
    test::offline_engine engine(1, 8, engine_rate);
    PV_voice_options options = test::voice_options();
    options.paused = 1;
    PV_voice *voice = nullptr;
    const PV_audio_stream sound{const_cast<float *>(samples.data()), c.sound_rate, 1,
                                uint32_t(samples.size())};
    ASSERT_EQ(c.streamed
                  ? PV_play_sound_file(engine.engine, sine_file(samples, c.sound_rate).c_str(),
                                       &options, 0, &voice)
                  : PV_play_sound(engine.engine, &sound, &options, &voice),
              PV_OK);
    ASSERT_EQ(PV_set_voice_tempo(voice, c.tempo), PV_OK);
    ASSERT_EQ(PV_set_voice_pitch(voice, c.semitones), PV_OK);
    ASSERT_EQ(PV_resume_voice(voice), PV_OK);

    std::vector<float> heard;
    auto ended = [&] {
        PV_voice_state state;
        return PV_get_voice_state(voice, &state) == PV_OK && state.ended;
    };
    ASSERT_TRUE(engine.render_until(ended, 5 * 48000, heard, {64}));
    const double expected_length = engine_rate / 2 / c.tempo;
    // The voice ends (in the buffer of 64 frames rendered last), and its sound
    // stops, where the sound at the tempo does.
    EXPECT_NEAR(double(heard.size()), expected_length, expected_length * 0.01);
    EXPECT_NEAR(double(sounding_length(heard)), expected_length, expected_length * 0.01);

    // Each part, away from the edges, is its sine at the frequency asked.
    const size_t edge = size_t(engine_rate / 50), change = size_t(expected_length * 0.75);
    const test::sine_fit fit = test::find_sine(heard.data() + edge, change - 2 * edge, 1,
                                               c.frequency / engine_rate, 0.002);
    EXPECT_NEAR(fit.frequency * engine_rate, c.frequency, c.frequency_tolerance);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.1);
    EXPECT_GT(fit.sinad_db, 20);
    const size_t end_part = heard.size() - change - 2 * edge;
    EXPECT_NEAR(heard_frequency(heard, change + edge, end_part, c.frequency * 1.5),
                c.frequency * 1.5, c.frequency_tolerance * 1.5);
    PV_release_voice(voice);
}

INSTANTIATE_TEST_SUITE_P(
    cases, tempo_test,
    testing::Values(tempo_case{"faster", 1.5, 0, 48000, false, 440, 0.5},
                    tempo_case{"slower", 0.75, 0, 48000, false, 440, 0.5},
                    tempo_case{"octave_up", 1, 12, 48000, false, 880, 1},
                    tempo_case{"faster_from_a_file_at_another_rate", 1.5, 0, 44100, true, 440, 0.5},
                    tempo_case{"slower_and_down", 0.75, -12, 44100, false, 220, 0.5}),
    [](const testing::TestParamInfo<tempo_case> &info) { return info.param.name; });

bool has_ended(PV_voice *voice)
{
    PV_voice_state state;
    return PV_get_voice_state(voice, &state) == PV_OK && state.ended;
}

// The cases below play what the stretcher does (seeks, loops, queues) rather
// than how well it does it, at a low rate: the stretcher's analysis takes its
// time per frame, and valgrind's tenfold more.
constexpr double low_rate = 12000;

PV_audio_stream mono(const std::vector<float> &samples)
{
    return PV_audio_stream{const_cast<float *>(samples.data()), low_rate, 1,
                           uint32_t(samples.size())};
}

// A voice of `sound` at tempo 1.5, paused, on `engine`.
struct stretched_voice {
    PV_voice *voice = nullptr;
    stretched_voice(test::offline_engine &engine, const PV_audio_stream &sound)
    {
        PV_voice_options options = test::voice_options();
        options.paused = 1;
        EXPECT_EQ(PV_play_sound(engine.engine, &sound, &options, &voice), PV_OK);
        EXPECT_EQ(PV_set_voice_tempo(voice, 1.5), PV_OK);
    }
};

double low_rate_frequency(const std::vector<float> &heard, size_t first, size_t count, double near)
{
    return test::find_sine(heard.data() + first, count, 1, near / low_rate, 0.002).frequency *
           low_rate;
}

// A seek, paused or playing, is heard from its frame: a sound of 440 Hz then
// 660 Hz, seeked into the second half, plays 660 Hz from there to the end at
// the tempo (after a 2 ms fade out where it played).
TEST(Tempo, ASeekIsHeardFromItsFrame)
{
    std::vector<float> samples = sine(low_rate, 0.5), high = sine(low_rate, 0.5, 660);
    samples.insert(samples.end(), high.begin(), high.end());
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        test::offline_engine engine(1, 8, low_rate);
        stretched_voice stretched(engine, mono(samples));
        std::vector<float> heard;
        if (playing) {
            ASSERT_EQ(PV_resume_voice(stretched.voice), PV_OK);
            engine.render(1200, heard);
        }
        ASSERT_EQ(PV_seek_voice(stretched.voice, 6000), PV_OK);
        ASSERT_EQ(PV_resume_voice(stretched.voice), PV_OK);
        const size_t seeked = heard.size();
        ASSERT_TRUE(
            engine.render_until([&] { return has_ended(stretched.voice); }, 24000, heard, {16}));
        EXPECT_NEAR(double(heard.size() - seeked), 4000 + (playing ? 24 : 0), 40);
        EXPECT_NEAR(low_rate_frequency(heard, seeked + 300, 3000, 660), 660, 0.5);
        PV_release_voice(stretched.voice);
    }
}

// Looping, the stretched sound goes on round the loop, a 440 Hz sine without
// a gap, and the voice does not end. (The stretcher's first frames rise to the
// sine's level: the level is judged after them.)
TEST(Tempo, ALoopGoesOnWithoutAGap)
{
    const std::vector<float> samples = sine(low_rate, 0.25); // 110 whole cycles
    test::offline_engine engine(1, 8, low_rate);
    stretched_voice stretched(engine, mono(samples));
    ASSERT_EQ(PV_set_voice_loop(stretched.voice, 1), PV_OK);
    ASSERT_EQ(PV_resume_voice(stretched.voice), PV_OK);
    const std::vector<float> heard = engine.render(9000, {1000, 31, 4096});
    EXPECT_FALSE(has_ended(stretched.voice));
    for (size_t at = 500; at + 250 <= heard.size(); at += 250)
        ASSERT_GT(test::level_db(heard.data() + at, 250, 1, 0.5), -1) << "at frame " << at;
    EXPECT_NEAR(low_rate_frequency(heard, 600, 7800, tone), tone, 0.5);
    PV_release_voice(stretched.voice);
}

// Two stretched voices queued one after the other play on without a gap, both
// at the tempo. Each stretcher's sound falls at its end and rises at its
// start, over about 15 ms: the join dips, but never to silence.
TEST(Tempo, QueuedVoicesJoinWithoutAGap)
{
    const std::vector<float> samples = sine(low_rate, 0.25); // 110 whole cycles
    test::offline_engine engine(1, 8, low_rate);
    stretched_voice first(engine, mono(samples)), second(engine, mono(samples));
    ASSERT_EQ(PV_queue_voice(first.voice, second.voice), PV_OK);
    ASSERT_EQ(PV_resume_voice(first.voice), PV_OK);
    std::vector<float> heard;
    ASSERT_TRUE(engine.render_until([&] { return has_ended(second.voice); }, 24000, heard, {16}));
    EXPECT_NEAR(double(heard.size()), 4000, 40);
    for (size_t at = 250; at + 60 <= 3750; at += 60)
        ASSERT_GT(test::level_db(heard.data() + at, 60, 1, 0.5), -20) << "at frame " << at;
    PV_release_voice(first.voice);
    PV_release_voice(second.voice);
}

// An offline render of a stretched voice is the same whatever its buffers.
TEST(Tempo, RendersAreTheSameInAnyBuffers)
{
    const std::vector<float> samples = sine(low_rate, 0.25);
    std::vector<float> renders[2];
    const std::vector<size_t> sizes[2] = {{64}, {1, 257, 4096, 31, 1000}};
    for (int r = 0; r < 2; ++r) {
        test::offline_engine engine(1, 8, low_rate);
        stretched_voice stretched(engine, mono(samples));
        ASSERT_EQ(PV_set_voice_pitch(stretched.voice, 3), PV_OK);
        ASSERT_EQ(PV_resume_voice(stretched.voice), PV_OK);
        renders[r] = engine.render(3000, sizes[r]);
        PV_release_voice(stretched.voice);
    }
    EXPECT_EQ(renders[0], renders[1]);
}

TEST(Tempo, ValuesOutOfRangeAreRefused)
{
    const std::vector<float> samples = sine(low_rate, 0.1);
    test::offline_engine engine(1, 8, low_rate);
    PV_voice *voice = nullptr;
    const PV_audio_stream sound = mono(samples);
    ASSERT_EQ(PV_play_sound(engine.engine, &sound, nullptr, &voice), PV_OK);
    for (double tempo : {0.24, 4.01, double(NAN)})
        EXPECT_EQ(PV_set_voice_tempo(voice, tempo), PV_ERROR_BAD_ARGUMENT) << tempo;
    for (double semitones : {-24.01, 24.01, double(NAN)})
        EXPECT_EQ(PV_set_voice_pitch(voice, semitones), PV_ERROR_BAD_ARGUMENT) << semitones;
    EXPECT_EQ(PV_set_voice_tempo(nullptr, 1), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_set_voice_pitch(nullptr, 0), PV_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    EXPECT_EQ(PV_set_voice_tempo(voice, 1), PV_ERROR_BAD_STATE);
}

} // namespace
