// The sinc voice of the offline engine against the signal at the exact
// position the voice must be at: a sine evaluated there, not a sine fitted
// to the output, so that a kernel read a little early or late (a delay, which
// a fitted sine absorbs into its phase) counts as the error it is.
#include "engine_test_support.h"
#include "pavi_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using test::offline_engine;

constexpr double amplitude = 0.5;

struct sinc_case {
    double sound_rate, speed, hz;
    double least_db; // signal to noise and distortion against the exact signal
};

// Signal to noise and distortion of the voice's output against the sine at
// the voice's exact positions, on the offline engine at 48 kHz with
// `channels` (stereo takes the mixer's fast path, mono its plain loop), in
// decibels.
double exact_sinad(const sinc_case &c, int channels)
{
    const double device_rate = 48000;
    const uint32_t frames = 48000;
    auto sine = [&](double position) {
        return amplitude * std::sin(2 * std::numbers::pi * c.hz * position / c.sound_rate);
    };
    std::vector<float> samples(frames);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = float(sine(i));
    PV_audio_stream sound{samples.data(), c.sound_rate, 1, frames};
    offline_engine offline(channels);
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_SINC;
    options.speed = c.speed;
    PV_voice *voice = nullptr;
    EXPECT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
    // The kernel's reach, widened past a ratio of 1, kept clear of both ends.
    const double step = c.speed * (c.sound_rate / device_rate);
    const double margin = 2 * 16 * std::clamp(step, 1.0, 8.0);
    const size_t rendered = size_t((frames - margin) / step);
    const std::vector<float> out = offline.render(rendered);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    double signal = 0, error = 0;
    for (size_t k = 0; k < rendered; ++k) {
        const double position = double(k) * step;
        if (position < margin)
            continue;
        const double expected = sine(position);
        for (int d = 0; d < channels; ++d) {
            const double heard = out[k * size_t(channels) + size_t(d)];
            signal += expected * expected;
            error += (heard - expected) * (heard - expected);
        }
    }
    return 10 * std::log10(signal / error);
}

// At a ratio of the rates up to 1 the kernel is read from its table's rows,
// above it widened by the ratio at points that fall between the table's (up
// to 8, beyond which it keeps that width): everywhere the output is the sine
// at the exact position, to the figures pavi_engine.h gives (110 dB at 1 kHz,
// 90 dB at 10 kHz) and to 100 dB at 1 kHz where the kernel widens. A kernel
// read one table point late, a delay of ratio / 512 frames, falls far short.
TEST(EngineSinc, MatchesTheSignalAtTheExactPosition)
{
    for (const sinc_case &c : {sinc_case{48000, 0.75, 1000, 110}, sinc_case{44100, 1, 10000, 90},
                               sinc_case{44100, 1, 1000, 110}, sinc_case{48000, 1.5, 1000, 100},
                               sinc_case{48000, 1.5, 5000, 90}, sinc_case{44100, 2.6, 1000, 100},
                               sinc_case{48000, 3.25, 1000, 100}, sinc_case{32000, 7.3, 1000, 100},
                               sinc_case{48000, 12, 1000, 100}})
        for (int channels : {1, 2}) {
            const double db = exact_sinad(c, channels);
            EXPECT_GE(db, c.least_db) << c.hz << " Hz at " << c.sound_rate << " Hz, speed "
                                      << c.speed << ", " << channels << " channels";
        }
}

// A voice heard forwards from x and one heard backwards from 2c - x, at the
// same speed, meet an impulse at frame c alike, frame for frame: the kernel
// is even about the position. At speed 1.5 the widened kernel has a count of
// taps that the mixer's fast path (a mono sound on the stereo device) does not
// take eight at a time, so that its taps at either end are checked, down to
// the farthest, whose weight is least.
TEST(EngineSinc, AnImpulseIsHeardAlikeForwardsAndBackwards)
{
    constexpr uint32_t frames = 4001, impulse = 2000;
    std::vector<float> samples(frames, 0.0f);
    samples[impulse] = 1;
    const PV_audio_stream sound{samples.data(), 48000, 1, frames};
    auto heard = [&](double start, double speed) {
        offline_engine offline(2);
        PV_voice_options options = test::voice_options();
        options.quality = PV_QUALITY_SINC;
        options.speed = speed;
        options.start_frame = start;
        PV_voice *voice = nullptr;
        EXPECT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
        std::vector<float> out = offline.render(1000); // past the impulse's reach
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
        return out;
    };
    const double start = 1000.37;
    const std::vector<float> forwards = heard(start, 1.5);
    const std::vector<float> backwards = heard(2 * impulse - start, -1.5);
    ASSERT_EQ(forwards.size(), backwards.size());
    size_t sounding = 0;
    for (size_t i = 0; i < forwards.size(); ++i) {
        const float most = std::max(std::abs(forwards[i]), std::abs(backwards[i]));
        ASSERT_LE(std::abs(forwards[i] - backwards[i]), 1e-3f * most) << "frame " << i / 2;
        sounding += forwards[i] != 0;
    }
    // The kernel reaches 90 frames either side at speed 1.5: 120 frames of two channels.
    EXPECT_GE(sounding, size_t(2 * 118));
}

} // namespace
