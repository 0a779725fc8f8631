// The exported stream callback against a frame-by-frame model of its rules.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::make_record;

// The single-precision rules written out frame by frame, as plainly as they
// read: the model that the callback's faster loop must match bit for bit.
struct model_record {
    // Counted in frames, with a fraction, and kept in single precision because the rounding of
    // each step is part of what is compared.
    float position;
    bool finished = false;
};

// Returns one buffer and moves the model on by as many frames. Speed and loop are given per frame,
// so the rules themselves do not assume that either stays constant within a buffer.
std::vector<float> model_buffer(model_record &model, const std::vector<float> &samples,
                                uint32_t channels, unsigned long frame_count,
                                const std::vector<double> &speeds,
                                const std::vector<uint8_t> &loops)
{
    const auto frames = uint32_t(samples.size() / channels);
    const float sample_count = float(frames);
    std::vector<float> out(frame_count * channels, 0.0f);
    for (unsigned long frame = 0; frame < frame_count && !model.finished; ++frame) {
        // The frame is read at the position before the step. A NaN position fails both
        // comparisons, so the frame stays silent.
        float p = model.position;
        if (p >= 0.0f && p < sample_count)
            for (uint32_t c = 0; c < channels; ++c)
                out[frame * channels + c] = samples[size_t(p) * channels + c];
        double speed = speeds[frame];
        if (!std::isnan(speed)) {
            // The sum is made in double and rounded to float once. Converting a finite double
            // beyond float's range would be undefined, so such sums become an infinity by their
            // sign.
            double sum = double(p) + speed;
            p = std::fabs(sum) > double(std::numeric_limits<float>::max())
                    ? float(sum > 0 ? INFINITY : -INFINITY)
                    : float(sum);
        }
        // Wraps at most once: with 4 frames, a position of 9 becomes 5, still outside, and
        // playback ends despite the loop. A tiny step back from 0 to -1e-30 ends too, since adding
        // 4 rounds to exactly 4.
        if (loops[frame]) {
            if (p >= sample_count)
                p -= sample_count;
            else if (p < 0.0f)
                p += sample_count;
        }
        model.position = p;
        model.finished = p >= sample_count || p < 0.0f;
    }
    // Without frames the loop above never runs, so the end is tested here; a position before the
    // start does not count as ended.
    if (frame_count == 0 && model.position >= sample_count)
        model.finished = true;
    return out;
}

// Includes steps too small to move most positions, both zeros, and finite values beyond float's
// range.
double speed_values[] = {1.0,   0.5,    1.5,      -1.0,      2.0,         -0.5, 0.3,
                         -2.7,  0.1,    1e-9,     -1e-30,    0.0,         -0.0, 7.25,
                         1e300, -1e300, INFINITY, -INFINITY, std::nan("")};

// Random streams, starts, speeds and loop switches, changed between buffers as
// a caller would change them.
TEST(Callback, MatchesTheFrameByFrameRulesBitForBit)
{
    // A fixed seed makes the trial number in a failure message enough to repeat it.
    std::mt19937 random(20261220);
    for (int trial = 0; trial < 20000; ++trial) {
        uint32_t channels = 1 + random() % 3;
        uint32_t frames = random() % 12;
        std::vector<float> samples(size_t(frames) * channels);
        // Values start at 1, so no sample can be taken for silence and each one tells its index.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i + 1);
        // Starts reach up to two frames outside either end, and about a quarter are moved to whole
        // frames, where the boundary comparisons are exact.
        float start = std::uniform_real_distribution<float>(-2.0f, float(frames) + 2.0f)(random);
        if (random() % 4 == 0)
            start = std::floor(start);
        double speed = 0.0;
        uint8_t loop = 0;
        auto *record = make_record(samples.data(), frames, channels, start, &speed, &loop, nullptr);
        model_record model{start};
        for (int call = 0; call < 6 && !model.finished; ++call) {
            unsigned long frame_count = random() % 9;
            std::vector<double> speeds(frame_count);
            std::vector<uint8_t> loops(frame_count);
            speed = speed_values[random() % std::size(speed_values)];
            loop = uint8_t(random() % 2);
            for (unsigned long f = 0; f < frame_count; ++f) {
                speeds[f] = speed;
                loops[f] = loop;
            }
            std::vector<float> expected =
                model_buffer(model, samples, channels, frame_count, speeds, loops);
            // The fill value occurs in no expected output, so a sample the callback leaves
            // unwritten shows up.
            std::vector<float> out(frame_count * channels, -9.0f);
            int result = portaudio_callback(nullptr, out.data(), frame_count, nullptr, 0, record);
            ASSERT_EQ(result, model.finished ? paComplete : paContinue) << "trial " << trial;
            ASSERT_EQ(out, expected) << "trial " << trial << ", call " << call;
            if (!model.finished) {
                // Comparing bits tells 0.0 from -0.0, which == would not. The record is read only
                // while playback goes on, because a completed one is no longer the test's to read
                // or free.
                ASSERT_EQ(std::bit_cast<uint32_t>(record->current_sample),
                          std::bit_cast<uint32_t>(model.position))
                    << "trial " << trial << ", call " << call;
            }
        }
        if (!model.finished)
            std::free(record);
    }
}

} // namespace
