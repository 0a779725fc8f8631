// Voices through the time stretcher (PV_set_voice_tempo, PV_set_voice_pitch),
// rendered offline: a sine keeps its frequency at another tempo and keeps its
// length at another pitch, judged by the sine that fits the output best and by
// where the sound ends, from a sound in memory and from a file.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "sine_fit.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr double engine_rate = 48000;
constexpr double tone = 440;

// `seconds` of a 440 Hz sine of amplitude 0.5 at `rate`, mono.
std::vector<float> sine(double rate, double seconds)
{
    std::vector<float> samples(size_t(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * tone * double(i) / rate));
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

struct tempo_case {
    const char *name;
    double tempo, semitones;
    double sound_rate;
    bool streamed;
    double frequency, frequency_tolerance; // heard, in Hz
};

class tempo_test : public testing::TestWithParam<tempo_case> {};

TEST_P(tempo_test, keeps_the_pitch_or_the_length)
{
    const tempo_case &c = GetParam();
    const std::vector<float> samples = sine(c.sound_rate, 1);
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
    const double expected_length = engine_rate / c.tempo;
    // The voice ends (in the buffer of 64 frames rendered last), and its sound
    // stops, where the sound at the tempo does.
    EXPECT_NEAR(double(heard.size()), expected_length, expected_length * 0.01);
    EXPECT_NEAR(double(sounding_length(heard)), expected_length, expected_length * 0.01);

    // Its middle, away from the edges, is the sine at the frequency asked.
    const size_t edge = size_t(engine_rate / 10), count = heard.size() - 2 * edge;
    const test::sine_fit fit =
        test::find_sine(heard.data() + edge, count, 1, c.frequency / engine_rate, 0.002);
    EXPECT_NEAR(fit.frequency * engine_rate, c.frequency, c.frequency_tolerance);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.1);
    EXPECT_GT(fit.sinad_db, 20);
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

} // namespace
