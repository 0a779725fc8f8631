// The interpolator, rendering sines from sources of the tests' own: how much noise and distortion
// each quality adds (a sine fitted to the output is the oracle), the sinc's low-pass, continuity
// through speed changes, reversal, zero and loop seams, and the pitch far into a sound.
#include "interpolate.h"
#include "sine_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

namespace {

using pavi::quality;

const double amplitude = 0.5;

// Frames [first, first + count) of a sine of `hz` at `rate`, the rest silence; computed from the
// exact frame number so that it is as clean far into a sound as at its start. With `loop`, the
// frames repeat: the source wraps every index into [first, first + count), as a looping voice's
// source does.
struct sine_source {
    int64_t first;
    int channel_count;
    bool loop;
    std::vector<float> samples;

    sine_source(int64_t first_frame, int64_t count, int channels, long hz, long rate,
                bool looping = false)
        : first(first_frame), channel_count(channels), loop(looping),
          samples(static_cast<size_t>(count * channels))
    {
        for (int64_t i = 0; i < count; i++) {
            int64_t cycle_part = (first + i) * hz % rate; // of `rate`
            double angle = 2 * std::numbers::pi * static_cast<double>(cycle_part) / rate;
            for (int c = 0; c < channels; c++) // the channels in different phases
                samples[(i * channels + c)] = static_cast<float>(amplitude * std::cos(angle + c));
        }
    }
    int64_t count() const { return static_cast<int64_t>(samples.size()) / channel_count; }
    const float *frame(int64_t index) const
    {
        static const float silence[8] = {};
        int64_t i = index - first;
        if (loop)
            i = ((i % count()) + count()) % count();
        return i < 0 || i >= count() ? silence : &samples[i * channel_count];
    }
    const float *frames(int64_t from, int64_t n) const
    {
        int64_t i = from - first;
        return i >= 0 && i + n <= count() ? &samples[i * channel_count] : nullptr;
    }
};

// A position carried as the engine carries a voice's: whole frames and a fraction in units of
// 2^-64, moved by a step in the same form.
struct position {
    int64_t whole;
    uint64_t fraction;

    double fraction_value() const { return std::ldexp(static_cast<double>(fraction), -64); }
    void advance(double step)
    {
        double whole_step = std::floor(step);
        auto fraction_step = static_cast<uint64_t>(std::ldexp(step - whole_step, 64));
        uint64_t sum = fraction + fraction_step;
        whole += static_cast<int64_t>(whole_step) + (sum < fraction ? 1 : 0);
        fraction = sum;
    }
};

struct rates {
    double sound, device;
};

// `count` frames from `start`, at the speed speed_at(frame) for each output frame.
std::vector<float> render(quality q, const sine_source &source, position start, rates r,
                          size_t count, const std::function<double(size_t)> &speed_at)
{
    std::vector<float> out(count * source.channel_count);
    position p = start;
    for (size_t i = 0; i < count; i++) {
        double step = speed_at(i) * r.sound / r.device;
        pavi::interpolate(q, source, p.whole, p.fraction_value(), std::abs(step),
                          source.channel_count, &out[i * source.channel_count]);
        p.advance(step);
    }
    return out;
}

std::vector<float> render(quality q, const sine_source &source, position start, rates r,
                          size_t count, double speed)
{
    return render(q, source, start, r, count, [speed](size_t) { return speed; });
}

// Two seconds of a sine at 44.1 kHz, with the position a tenth of a second in, or before the end
// when going backwards, at a fraction that is no simple number.
struct played_sine {
    sine_source source;
    position start;
};
played_sine sine_at_44k(long hz, double speed, int channels = 1)
{
    sine_source source(0, 88200, channels, hz, 44100);
    return {source, {speed < 0 ? 88200 - 4410 : 4410, 0x5a5a5a5a5a5a5a5aull}};
}

const char *name_of(quality q)
{
    const char *names[] = {"drop", "linear", "cubic", "sinc"};
    return names[static_cast<int>(q)];
}

struct sinad_case {
    quality q;
    double speed;
    long hz;
    double device_rate;
    double min_db;
};

void PrintTo(const sinad_case &c, std::ostream *out)
{
    *out << name_of(c.q) << " speed " << c.speed << " " << c.hz << " Hz into " << c.device_rate;
}

class Sinad : public testing::TestWithParam<sinad_case> {};

// Each quality against the figure that sets it apart from the one below, at speeds that slow,
// speed up past the device's Nyquist frequency and reverse.
TEST_P(Sinad, OfASineAtLeastTheQualitysFigure)
{
    const sinad_case &c = GetParam();
    played_sine sine = sine_at_44k(c.hz, c.speed, 2);
    std::vector<float> out =
        render(c.q, sine.source, sine.start, {44100, c.device_rate}, 4096, c.speed);
    double expected = c.hz * std::abs(c.speed) / c.device_rate;
    for (int channel = 0; channel < 2; channel++) {
        test::sine_fit fit = test::fit_sine(&out[channel], 4096, 2, expected);
        EXPECT_GE(fit.sinad_db, c.min_db) << "channel " << channel;
        // Within 1 dB: the sinc's cut-off lies close above 10 kHz at speed 2.
        EXPECT_NEAR(fit.amplitude, amplitude, amplitude * 0.11) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, Sinad,
                         testing::Values(sinad_case{quality::drop, 1.1, 1000, 44100, 25},
                                         sinad_case{quality::linear, 1.1, 1000, 44100, 55},
                                         sinad_case{quality::cubic, 0.5, 1000, 48000, 70},
                                         sinad_case{quality::cubic, 1.1, 1000, 44100, 70},
                                         sinad_case{quality::cubic, -1.1, 1000, 48000, 70},
                                         sinad_case{quality::cubic, 2, 1000, 48000, 70},
                                         sinad_case{quality::sinc, 0.5, 1000, 44100, 110},
                                         sinad_case{quality::sinc, 0.9, 1000, 48000, 110},
                                         sinad_case{quality::sinc, 1.1, 1000, 44100, 110},
                                         sinad_case{quality::sinc, -1.1, 1000, 48000, 110},
                                         sinad_case{quality::sinc, 1.5, 1000, 48000, 110},
                                         sinad_case{quality::sinc, 2, 1000, 48000, 110},
                                         sinad_case{quality::sinc, 0.5, 10000, 48000, 90},
                                         sinad_case{quality::sinc, 1.1, 10000, 44100, 90},
                                         sinad_case{quality::sinc, -1.1, 10000, 48000, 90},
                                         sinad_case{quality::sinc, 1.5, 10000, 44100, 90},
                                         sinad_case{quality::sinc, 2, 10000, 48000, 90}));

// A 15 kHz tone at speed 2 lies above the device's Nyquist frequency: the sinc removes it, where
// the cubic lets it fold back into the audible band.
TEST(SincLowPass, RemovesWhatWouldFoldBack)
{
    for (double device_rate : {44100.0, 48000.0}) {
        played_sine sine = sine_at_44k(15000, 2);
        std::vector<float> sinc =
            render(quality::sinc, sine.source, sine.start, {44100, device_rate}, 4096, 2);
        EXPECT_LE(test::level_db(sinc.data(), 4096, 1, amplitude), -90) << device_rate;
        std::vector<float> cubic =
            render(quality::cubic, sine.source, sine.start, {44100, device_rate}, 4096, 2);
        EXPECT_GE(test::level_db(cubic.data(), 4096, 1, amplitude), -20) << device_rate;
    }
}

// The largest step between output frames may not exceed the sound's own at the speed it plays,
// 2 A sin(pi f |step| / rate) for a sine, by more than 1%.
void expect_no_step_beyond_the_sounds(const std::vector<float> &out,
                                      const std::function<double(size_t)> &step_at, double hz,
                                      double sound_rate, const char *what)
{
    double worst = 0;
    size_t worst_at = 0;
    for (size_t i = 0; i + 1 < out.size(); i++) {
        double own =
            2 * amplitude * std::sin(std::numbers::pi * hz * std::abs(step_at(i)) / sound_rate);
        double excess = std::abs(out[i + 1] - out[i]) / (own * 1.01 + 1e-7);
        if (excess > worst)
            worst = excess, worst_at = i;
    }
    EXPECT_LE(worst, 1) << what << ": the step after frame " << worst_at << " is "
                        << std::abs(out[worst_at + 1] - out[worst_at]);
}

// Speed 1 to -1 and back over half a second, a new step at every frame: through zero and the
// turn the output moves no faster than the sound.
TEST(Continuity, SweepThroughZero)
{
    const double device_rate = 48000;
    const size_t count = 24000;
    auto speed_at = [](size_t i) {
        double t = static_cast<double>(i) / 12000; // 0..2
        return t <= 1 ? 1 - 2 * t : -3 + 2 * t;
    };
    sine_source source(0, 44100, 1, 1000, 44100);
    for (quality q : {quality::linear, quality::cubic, quality::sinc}) {
        std::vector<float> out =
            render(q, source, {22050, 0x123456789abcdefull}, {44100, device_rate}, count, speed_at);
        expect_no_step_beyond_the_sounds(
            out, [&](size_t i) { return speed_at(i) * 44100 / device_rate; }, 1000, 44100,
            name_of(q));
        // Where the speed is 0 exactly the frame repeats.
        EXPECT_EQ(out[6000], out[6001]) << name_of(q);
        EXPECT_EQ(out[18000], out[18001]) << name_of(q);
    }
}

// A loop of 1103 frames holds 25.011 periods of 1 kHz: each pass ends half a frame's turn of the
// sine short. Kernels that read across the seam join it as smoothly as the sine runs.
TEST(Continuity, LoopSeam)
{
    sine_source loop(0, 1103, 1, 1000, 44100, true);
    for (quality q : {quality::linear, quality::cubic, quality::sinc}) {
        for (double speed : {1.0, 0.37, 1.1, -1.1}) {
            double step = speed * 44100 / 48000;
            std::vector<float> out =
                render(q, loop, {1000, 0x9876543210fedcbaull}, {44100, 48000}, 4000, speed);
            std::string what = std::string(name_of(q)) + " at speed " + std::to_string(speed);
            expect_no_step_beyond_the_sounds(
                out, [step](size_t) { return step; }, 1000, 44100, what.c_str());
        }
    }
}

// Ten minutes into a sound (frame 26.46 million) the pitch is the one asked, to 0.001%.
TEST(Pitch, TenMinutesIn)
{
    const int64_t ten_minutes = 26460000;
    sine_source source(ten_minutes - 100, 6000, 1, 1000, 44100);
    for (double speed : {1.1, -0.9}) {
        position start{speed > 0 ? ten_minutes : ten_minutes + 5000, 0x2468ace013579bdfull};
        std::vector<float> out = render(quality::sinc, source, start, {44100, 48000}, 4096, speed);
        double asked = 1000 * std::abs(speed) / 48000;
        test::sine_fit fit = test::find_sine(out.data(), 4096, 1, asked);
        EXPECT_NEAR(fit.frequency / asked, 1, 1e-5) << speed;
        EXPECT_GE(fit.sinad_db, 110) << speed;
    }
}

// Speed 0 holds the frame still, whatever the quality.
TEST(Continuity, SpeedZeroHoldsStill)
{
    played_sine sine = sine_at_44k(1000, 1);
    for (quality q : {quality::drop, quality::linear, quality::cubic, quality::sinc}) {
        std::vector<float> out = render(q, sine.source, sine.start, {44100, 48000}, 64, 0.0);
        for (float value : out)
            EXPECT_EQ(value, out[0]) << name_of(q);
    }
}

// Each quality reads only the frames its reach names.
TEST(Reach, CoversEveryFrameRead)
{
    struct counting_source {
        mutable int64_t low = INT64_MAX, high = INT64_MIN;
        const float *frame(int64_t index) const
        {
            static const float one = 1;
            low = std::min(low, index), high = std::max(high, index);
            return &one;
        }
        const float *frames(int64_t, int64_t) const { return nullptr; }
    };
    for (quality q : {quality::drop, quality::linear, quality::cubic, quality::sinc}) {
        for (double ratio : {0.0, 0.5, 1.0, 1.03, 1.7, 2.0, 3.3, 8.0, 20.0}) {
            for (double fraction : {0.0, 0.25, 0.999}) {
                counting_source source;
                float out;
                pavi::interpolate(q, source, 1000, fraction, ratio, 1, &out);
                pavi::reach r = pavi::interpolation_reach(q, ratio);
                EXPECT_GE(source.low, 1000 - r.before + 1) << name_of(q) << " " << ratio;
                EXPECT_LE(source.high, 1000 + r.after) << name_of(q) << " " << ratio;
                // The weights of every quality sum to one: a constant sound stays constant.
                EXPECT_NEAR(out, 1, 1e-4) << name_of(q) << " " << ratio << " " << fraction;
            }
        }
    }
}

} // namespace
