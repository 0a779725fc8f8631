// The exported tone callback, called directly.
#include "pavi.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cmath>
#include <vector>

namespace {

float the_value(float, float value) { return value; }
float the_time(float time_in_seconds, float) { return time_in_seconds; }

// A generator is a plain function pointer without a context argument, so what it saw is kept in a
// global that each test using it clears first.
std::vector<float> values_seen;
float record_value(float, float value)
{
    values_seen.push_back(value);
    return 0.0f;
}

// The duration is derived from the frame count and rate, so the three agree.
pa_tone_callback_data make_tone(float (*generator)(float, float), uint32_t rate, uint32_t frames,
                                float value)
{
    return pa_tone_callback_data{
        0, 0, 1, 1, generator, 0, frames, rate, float(frames) / float(rate), value};
}

std::vector<float> run_tone(pa_tone_callback_data &tone, unsigned long frames)
{
    // Filled with -9, which lies outside the limits, so a sample the callback leaves unwritten
    // stands out.
    std::vector<float> out(2 * frames, -9.0f);
    tone_callback(nullptr, out.data(), frames, nullptr, 0, &tone);
    return out;
}

struct limit_case {
    float generated;
    float written;
};

class Limits : public testing::TestWithParam<limit_case> {};

// Places 2 to 5 are the second and third frames, two channels each.
TEST_P(Limits, AreAppliedToBothChannelsFromTheSecondFrame)
{
    auto tone = make_tone(the_value, 44100, 1000, GetParam().generated);
    std::vector<float> out = run_tone(tone, 3);
    EXPECT_EQ(out[0], 0.0f); // the first frame of every tone is silence
    EXPECT_EQ(out[1], 0.0f);
    for (int place = 2; place < 6; ++place) {
        if (std::isnan(GetParam().written))
            EXPECT_TRUE(std::isnan(out[place]));
        else
            EXPECT_EQ(out[place], GetParam().written);
    }
}

// Covers values beyond, inside and exactly on the limits. NaN is expected to come through as NaN
// and not be turned into a limit.
INSTANTIATE_TEST_SUITE_P(Tone, Limits,
                         testing::Values(limit_case{2.0f, 1.0f}, limit_case{-3.0f, -1.0f},
                                         limit_case{0.25f, 0.25f}, limit_case{1.0f, 1.0f},
                                         limit_case{-INFINITY, -1.0f}, limit_case{NAN, NAN}));

// At 8 Hz a frame lasts 0.125 s, so after the silent first frame the next four carry times 0,
// 0.125, 0.25 and 0.375. Splitting them into calls of 3 and 2 frames shows that the pending value
// survives from one buffer to the next: the second call opens with 0.25.
TEST(Tone, EachFrameCarriesTheValueOfThePreviousFrameTime)
{
    auto tone = make_tone(the_time, 8, 1000, 0);
    std::vector<float> out = run_tone(tone, 3);
    std::vector<float> more = run_tone(tone, 2);
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0.125f, 0.125f, 0.25f, 0.25f, 0.375f, 0.375f}));
    EXPECT_EQ(tone.current_sample, 5u);
}

std::vector<float> times_seen;
float record_time(float time_in_seconds, float)
{
    times_seen.push_back(time_in_seconds);
    return 0.0f;
}

// Past 2^24 frames a float no longer holds every frame number: the time is
// the quotient of the two integers, computed in double and rounded once.
TEST(Tone, TimeIsTheQuotientInDoubleRoundedToFloatPastTwoToThe24Frames)
{
    times_seen.clear();
    // The largest possible count keeps the tone from ending within the run.
    auto tone = make_tone(record_time, 44100, UINT32_MAX, 0);
    // Starts four frames below the boundary so that one buffer crosses it. Frame 16777217 is the
    // first that a float cannot hold.
    const uint32_t first = (1u << 24) - 4;
    tone.current_sample = first;
    run_tone(tone, 256);
    ASSERT_EQ(times_seen.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(times_seen[i], float(double(first + i) / 44100.0)) << "frame " << first + i;
}

// 440.125 is exact in a float and far above the output limit, so limiting the value before the
// generator gets it would show. Seven entries for seven frames also mean one generator call per
// frame.
TEST(Tone, GeneratorReceivesTheValueUnchanged)
{
    values_seen.clear();
    auto tone = make_tone(record_value, 44100, 1000, 440.125f);
    run_tone(tone, 7);
    EXPECT_EQ(values_seen, std::vector<float>(7, 440.125f));
}

struct end_case {
    uint32_t frames;
    int buffers_until_complete;
};

class Ends : public testing::TestWithParam<end_case> {};

// The callback fills whole buffers, so the position ends on a multiple of 512 at or past the
// count: 44100 frames need 87 buffers, as 86 * 512 = 44032 falls short, and stop at 44544. Even an
// empty tone takes one buffer.
TEST_P(Ends, AfterTheFirstWholeBufferThatReachesTheCount)
{
    auto tone = make_tone(the_value, 44100, GetParam().frames, 0.5f);
    std::vector<float> out(2 * 512);
    int buffers = 0;
    int result = paContinue;
    // The bound of 1000 turns a callback that never completes into a failed check instead of an
    // endless loop.
    while (result == paContinue && buffers < 1000) {
        result = tone_callback(nullptr, out.data(), 512, nullptr, 0, &tone);
        ++buffers;
    }
    EXPECT_EQ(buffers, GetParam().buffers_until_complete);
    EXPECT_EQ(tone.current_sample, uint32_t(buffers) * 512);
}

// 0 frames, 1 s and 0.1 s at 44,100 Hz, in buffers of 512 frames.
INSTANTIATE_TEST_SUITE_P(Tone, Ends,
                         testing::Values(end_case{0, 1}, end_case{44100, 87}, end_case{4410, 9},
                                         end_case{512, 1}, end_case{513, 2}));

} // namespace
