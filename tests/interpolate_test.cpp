// The interpolator, rendering sines from sources of the tests' own: how much noise and distortion
// each quality adds (a sine fitted to the output is the oracle), the sinc's low-pass, continuity
// through speed changes, reversal, zero and loop seams, and the pitch far into a sound.
#include "fake_engine.h"
#include "interpolate.h"
#include "pavi_engine.h"
#include "sine_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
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

// The sinc against its two promises over the ratios it widens for: what lies above the device's
// Nyquist frequency (the sound's tone times the speed) is at least 90 dB down wherever it lies,
// from just above that frequency to the sound's own Nyquist frequency; and what lies below 90% of
// the lower of the two Nyquist frequencies keeps its level to 0.1 dB.
struct band_case {
    long sound_rate;
    double device_rate, speed;
};

void PrintTo(const band_case &c, std::ostream *out)
{
    *out << c.sound_rate << " Hz at speed " << c.speed << " into " << c.device_rate;
}

class SincBands : public testing::TestWithParam<band_case> {};

// `count` frames of a tone from frame 100000 of a sine that reaches 1000 frames past what the
// kernel reads either way.
std::vector<float> sinc_tone(const band_case &c, long hz, size_t count)
{
    const double step = c.speed * double(c.sound_rate) / c.device_rate;
    const auto span = static_cast<int64_t>(std::abs(step) * double(count)) + 2000;
    const int64_t first = c.speed > 0 ? 100000 - 1000 : 100000 + 1000 - span;
    sine_source source(first, span, 1, hz, c.sound_rate);
    return render(quality::sinc, source, {100000, 0x5a5a5a5a5a5a5a5aull},
                  {double(c.sound_rate), c.device_rate}, count, c.speed);
}

TEST_P(SincBands, NothingFoldsBackAndThePassbandIsFlat)
{
    const band_case &c = GetParam();
    const double device_nyquist = c.device_rate / 2 / std::abs(c.speed); // in the sound's terms
    const double sound_nyquist = c.sound_rate / 2.0;
    const int steps = 24;
    for (int i = 0; i <= steps; i++) {
        long hz =
            std::lround(device_nyquist + 10 + (sound_nyquist - 20 - device_nyquist) * i / steps);
        if (hz <= device_nyquist || hz >= sound_nyquist)
            continue;
        std::vector<float> out = sinc_tone(c, hz, 2048);
        EXPECT_LE(test::level_db(out.data(), out.size(), 1, amplitude), -90) << hz << " Hz";
    }
    const double lower_nyquist = std::min(device_nyquist, sound_nyquist);
    for (double part : {0.05, 0.3, 0.6, 0.8, 0.85, 0.9}) {
        long hz = std::lround(part * lower_nyquist);
        std::vector<float> out = sinc_tone(c, hz, 2048);
        double expected = hz * std::abs(c.speed) / c.device_rate;
        test::sine_fit fit = test::fit_sine(out.data(), out.size(), 1, expected);
        EXPECT_NEAR(20 * std::log10(fit.amplitude / amplitude), 0, 0.1) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Ratios, SincBands,
                         testing::Values(band_case{48000, 44100, 1}, band_case{96000, 44100, 1},
                                         band_case{96000, 48000, 1}, band_case{44100, 48000, 2},
                                         band_case{48000, 48000, 1.01},
                                         band_case{48000, 48000, -1.5},
                                         band_case{48000, 48000, 7.9}, band_case{44100, 48000, 1},
                                         band_case{48000, 48000, 0.5},
                                         band_case{22050, 48000, -1}));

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

// ---- Through the engine: voices of PV_play_sound, rendered by its callback over the fuzz
// targets' stand-in for PortAudio, so that the voice's position carrying and loop source count.

namespace {

// A sound of `frames` frames of `channels` channels at `rate` (44.1 kHz) holding sine_source's
// samples from its frame `first` on (zeros before).
struct sound {
    std::vector<float> samples;
    PV_audio_stream stream;
    sound(int64_t frames, int64_t first, int channels, long hz, long rate = 44100)
        : samples(static_cast<size_t>(frames * channels))
    {
        sine_source sine(first, frames - first, channels, hz, rate);
        std::copy(sine.samples.begin(), sine.samples.end(), samples.begin() + first * channels);
        stream = PV_audio_stream{samples.data(), double(rate), static_cast<uint8_t>(channels),
                                 static_cast<uint32_t>(frames)};
    }
};

// An engine over the stand-in, whose callback the test calls.
struct test_engine : fake_engine {
    test_engine(double rate, int channel_count) : fake_engine(rate, channel_count)
    {
        EXPECT_EQ(opened, PV_OK) << PV_last_error_detail();
    }
    ~test_engine()
    {
        play(4096, 512); // the released voices fade out and end
        // Ended as a device that went away, so that closing waits for no frames to play out.
        fake_portaudio::fail(stream);
    }

    PV_voice *voice(const sound &s, PV_voice_options options)
    {
        PV_voice *played = nullptr;
        EXPECT_EQ(PV_play_sound(engine, &s.stream, &options, &played), PV_OK)
            << PV_last_error_detail();
        return played;
    }
};

PV_voice_options options_with(double speed, double start, int quality = -1)
{
    PV_voice_options options;
    PV_default_voice_options(&options);
    options.speed = speed;
    options.start_frame = start;
    if (quality >= 0)
        options.quality = static_cast<PV_quality>(quality);
    return options;
}

class EngineSinad : public testing::TestWithParam<sinad_case> {};

// Voices of each quality (the sinc by default), played from either end of two seconds of a
// stereo sine into a stereo device.
TEST_P(EngineSinad, OfASineAtLeastTheQualitysFigure)
{
    const sinad_case &c = GetParam();
    sound s(88200, 0, 2, c.hz);
    test_engine e(c.device_rate, 2);
    PV_voice_options options = options_with(c.speed, c.speed < 0 ? 88199 : 0);
    if (c.q != quality::sinc)
        options.quality = static_cast<PV_quality>(c.q);
    PV_voice *voice = e.voice(s, options);
    std::vector<float> out = e.play(512 + 4096, 256);
    double expected = c.hz * std::abs(c.speed) / c.device_rate;
    for (int channel = 0; channel < 2; channel++) {
        // From the 512th frame on: the kernel has left the silence before the sound.
        test::sine_fit fit = test::fit_sine(&out[512 * 2 + channel], 4096, 2, expected);
        EXPECT_GE(fit.sinad_db, c.min_db) << "channel " << channel;
    }
    PV_release_voice(voice);
}

INSTANTIATE_TEST_SUITE_P(Qualities, EngineSinad,
                         testing::Values(sinad_case{quality::drop, 0.9, 1000, 48000, 25},
                                         sinad_case{quality::linear, 0.9, 1000, 48000, 55},
                                         sinad_case{quality::cubic, 0.9, 1000, 48000, 70},
                                         sinad_case{quality::sinc, 1.1, 1000, 48000, 110},
                                         sinad_case{quality::sinc, -1.1, 10000, 44100, 90},
                                         sinad_case{quality::sinc, 2, 10000, 48000, 90}));

// Tones above the device's Nyquist frequency, the last two just above it: a 23 kHz tone of a
// 48 kHz sound into 44.1 kHz, a 25 kHz one of a 96 kHz sound.
TEST(EngineSincLowPass, RemovesWhatWouldFoldBack)
{
    struct tone {
        long rate, hz;
        double speed, device_rate;
    };
    for (tone t : {tone{44100, 15000, 2, 48000}, tone{48000, 23000, 1, 44100},
                   tone{96000, 25000, 1, 44100}}) {
        sound s(2 * t.rate, 0, 1, t.hz, t.rate);
        test_engine e(t.device_rate, 1);
        PV_voice *voice = e.voice(s, options_with(t.speed, 0));
        std::vector<float> out = e.play(512 + 4096, 256);
        EXPECT_LE(test::level_db(&out[512], 4096, 1, amplitude), -90) << t.hz << " Hz";
        PV_release_voice(voice);
    }
}

// The speed set between buffers of 32 frames, from 1 to -1 and back over half a second.
TEST(EngineContinuity, SweepThroughZero)
{
    sound s(88200, 0, 1, 1000);
    const size_t count = 24000, buffer = 32;
    auto speed_at = [](size_t frame) {
        double t = static_cast<double>(frame / buffer * buffer) / 12000;
        return t <= 1 ? 1 - 2 * t : -3 + 2 * t;
    };
    for (quality q : {quality::linear, quality::cubic, quality::sinc}) {
        test_engine e(48000, 1);
        PV_voice *voice = e.voice(s, options_with(1, 22050, static_cast<int>(q)));
        std::vector<float> out = e.play(
            count, buffer, [&](size_t frame) { PV_set_voice_speed(voice, speed_at(frame)); });
        out.erase(out.begin(), out.begin() + 512); // past the fade in
        expect_no_step_beyond_the_sounds(
            out, [&](size_t i) { return speed_at(i + 512) * 44100 / 48000; }, 1000, 44100,
            name_of(q));
        PV_release_voice(voice);
    }
}

// Looping voices over loops of 1103 frames, 25.011 periods of a sine: each pass ends half a
// frame's turn short. Every seam lies where the sine turns (a seam on its steepest part makes the
// sinc, which reconstructs the half-frame slip band-limited, up to 6% steeper than the sine
// there). A loop over a whole sound; a loop region of the sine inside silence, the voice started
// within it, so that only frames wrapped from across the seams join it smoothly; and a region
// inside a longer sine that the voice comes to from before it, reading the frames before the
// region until it has gone round.
TEST(EngineContinuity, LoopSeams)
{
    struct loop_case {
        int64_t frames, loop_start, loop_end;
        bool silence_outside;
        double speed, start;
    };
    for (loop_case c :
         {loop_case{1103, 0, 0, false, 1, 0}, loop_case{1103, 0, 0, false, -1.1, 1102},
          loop_case{3000, 441, 1544, true, 1.1, 800}, loop_case{3000, 441, 1544, true, 0.37, 800},
          loop_case{3000, 441, 1544, true, -1.1, 800}, loop_case{3000, 441, 1544, false, 1.1, 0}}) {
        sound s(c.frames, c.silence_outside ? c.loop_start : 0, 1, 1000);
        if (c.silence_outside)
            std::fill(s.samples.begin() + c.loop_end, s.samples.end(), 0.0f);
        for (quality q : {quality::linear, quality::cubic, quality::sinc}) {
            test_engine e(48000, 1);
            PV_voice_options options = options_with(c.speed, c.start, static_cast<int>(q));
            options.loop = 1;
            options.loop_start = static_cast<uint64_t>(c.loop_start);
            options.loop_end = static_cast<uint64_t>(c.loop_end);
            PV_voice *voice = e.voice(s, options);
            std::vector<float> out = e.play(512 + 8000, 256);
            out.erase(out.begin(), out.begin() + 512); // past the fade in, or the silence before
            double step = c.speed * 44100 / 48000;
            std::string what = std::string(name_of(q)) + " at speed " + std::to_string(c.speed) +
                               ", loop from " + std::to_string(c.loop_start) + " started at " +
                               std::to_string(c.start);
            expect_no_step_beyond_the_sounds(
                out, [step](size_t) { return step; }, 1000, 44100, what.c_str());
            PV_release_voice(voice);
        }
    }
}

// At speed 1 into the sound's own rate the sinc gives the frames themselves: a voice that comes
// to its loop region plays the frames before it as they are, then the region again and again.
TEST(EngineLoop, PlaysTheFramesBeforeItsRegionThenTheRegion)
{
    std::vector<float> samples(3000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<float>(i + 1) / 4096;
    PV_audio_stream stream{samples.data(), 44100, 1, 3000};
    test_engine e(44100, 1);
    PV_voice_options options = options_with(1, 0);
    options.loop = 1;
    options.loop_start = 1000;
    options.loop_end = 2000;
    PV_voice *played = nullptr;
    ASSERT_EQ(PV_play_sound(e.engine, &stream, &options, &played), PV_OK);
    std::vector<float> out = e.play(4500, 256);
    for (size_t k = 0; k < out.size(); k++) {
        size_t frame = k < 2000 ? k : 1000 + (k - 2000) % 1000;
        ASSERT_EQ(out[k], samples[frame]) << "output frame " << k;
    }
    PV_release_voice(played);
}

// A voice started ten minutes into a sound plays the pitch asked, to 0.001%.
TEST(EnginePitch, TenMinutesIn)
{
    const int64_t ten_minutes = 26460000;
    sound s(ten_minutes + 6000, ten_minutes - 100, 1, 1000);
    test_engine e(48000, 1);
    PV_voice *voice = e.voice(s, options_with(1.1, ten_minutes + 0.37));
    std::vector<float> out = e.play(512 + 4096, 256); // past its fade in
    double asked = 1000 * 1.1 / 48000;
    test::sine_fit fit = test::find_sine(&out[512], 4096, 1, asked);
    EXPECT_NEAR(fit.frequency / asked, 1, 1e-5);
    EXPECT_GE(fit.sinad_db, 110);
    PV_release_voice(voice);
}

} // namespace

namespace {

// The frames of a voice are the plain rule's (pavi::interpolate over a source of the same
// samples), bit for bit, however the callback renders them: every quality, the sinc narrow and
// widened (at speeds of eighths, and at speeds whose fractions fall anywhere between the wide
// kernel's phases), forwards and backwards, mono and stereo sounds on a stereo device; from the
// edge where no kernel fits inside the sound through the frames where each fits (the mixer's fast
// path) and on past the end; and round a loop region inside the sound, where a kernel that read the
// frames beside the region, not those across its seam, would be heard.
struct plain_case {
    int quality;
    int channels;
    double speed;
    bool loop; // over frames [1000, 2000) of the 3000
};

void PrintTo(const plain_case &c, std::ostream *out)
{
    *out << "quality " << c.quality << ", " << c.channels << " channels, speed " << c.speed
         << (c.loop ? ", looping" : "");
}

class EnginePlainRule : public testing::TestWithParam<plain_case> {};

TEST_P(EnginePlainRule, EveryFrameIsTheInterpolatorsFrame)
{
    const plain_case c = GetParam();
    const int64_t frames = 3000, loop_start = 1000, loop_length = 1000;
    sound s(frames, 0, c.channels, 1000);
    sine_source source = c.loop
                             ? sine_source(loop_start, loop_length, c.channels, 1000, 44100, true)
                             : sine_source(0, frames, c.channels, 1000, 44100);
    test_engine e(44100, 2); // the rates equal, so that each step is exact
    // From the start, or a quarter frame into the first or last frame of the region or the last
    // of the sound.
    const double start = c.loop ? (c.speed > 0 ? 1000.25 : 1999.25) : (c.speed > 0 ? 0 : 2999.25);
    position p = {static_cast<int64_t>(start), start == 0 ? 0 : 0x4000000000000000ull};
    PV_voice_options options = options_with(c.speed, start, c.quality);
    options.loop = c.loop;
    options.loop_start = loop_start;
    options.loop_end = loop_start + loop_length;
    PV_voice *played = e.voice(s, options);
    const size_t skip = start == 0 ? 0 : 512; // past the fade in of a start within the sound
    std::vector<float> out = e.play(5000, 256);
    for (size_t k = 0; k < 5000; k++, p.advance(c.speed)) {
        if (c.loop)
            p.whole =
                loop_start + ((p.whole - loop_start) % loop_length + loop_length) % loop_length;
        float expected[2] = {}; // silence once the voice has left the sound
        if (p.whole >= 0 && p.whole < frames)
            pavi::interpolate(static_cast<quality>(c.quality), source, p.whole, p.fraction_value(),
                              std::abs(c.speed), c.channels, expected);
        if (k < skip)
            continue;
        for (int d = 0; d < 2; d++)
            ASSERT_EQ(out[2 * k + d], expected[c.channels == 1 ? 0 : d])
                << "output frame " << k << " channel " << d;
    }
    PV_release_voice(played);
}

// Two widened sinc voices at two speeds, mixed in turn in every buffer, are each the plain rule's:
// a voice does not take the other's kernel (the mixer keeps the wide kernel's phases of the last
// speed it mixed at).
TEST(EnginePlainRule, VoicesAtTwoSpeedsEachHaveTheirOwnKernel)
{
    const int64_t frames = 3000;
    sound s(frames, 0, 2, 1000);
    sine_source source(0, frames, 2, 1000, 44100);
    test_engine e(44100, 2);
    const double speeds[2] = {1.375, 2.625};
    PV_voice *played[2];
    for (int v = 0; v < 2; v++)
        played[v] = e.voice(s, options_with(speeds[v], 0, PV_QUALITY_SINC));
    std::vector<float> out = e.play(2000, 256);
    position p[2] = {};
    for (size_t k = 0; k < 2000; k++) {
        float sum[2] = {};
        for (int v = 0; v < 2; v++) {
            float expected[2] = {};
            if (p[v].whole < frames)
                pavi::interpolate(quality::sinc, source, p[v].whole, p[v].fraction_value(),
                                  speeds[v], 2, expected);
            for (int d = 0; d < 2; d++)
                sum[d] += expected[d];
            p[v].advance(speeds[v]);
        }
        for (int d = 0; d < 2; d++)
            ASSERT_EQ(out[2 * k + d], sum[d]) << "output frame " << k << " channel " << d;
    }
    for (PV_voice *voice : played)
        PV_release_voice(voice);
}

INSTANTIATE_TEST_SUITE_P(
    FastPathAndEdges, EnginePlainRule,
    testing::Values(
        plain_case{PV_QUALITY_DROP, 2, 0.75, false}, plain_case{PV_QUALITY_DROP, 1, -1.25, true},
        plain_case{PV_QUALITY_LINEAR, 2, 1.375, true},
        plain_case{PV_QUALITY_LINEAR, 1, -0.75, false},
        plain_case{PV_QUALITY_CUBIC, 2, 0.75, false}, plain_case{PV_QUALITY_CUBIC, 1, -1.25, false},
        plain_case{PV_QUALITY_CUBIC, 2, -1.25, true}, plain_case{PV_QUALITY_SINC, 2, 0.75, false},
        plain_case{PV_QUALITY_SINC, 1, 0.75, true}, plain_case{PV_QUALITY_SINC, 2, 1.375, true},
        plain_case{PV_QUALITY_SINC, 2, -0.75, true}, plain_case{PV_QUALITY_SINC, 2, -1.875, false},
        plain_case{PV_QUALITY_SINC, 1, 1.875, false}, plain_case{PV_QUALITY_SINC, 2, 1.2345, false},
        plain_case{PV_QUALITY_SINC, 1, -2.7183, true}, plain_case{PV_QUALITY_SINC, 2, 1, false},
        plain_case{PV_QUALITY_SINC, 2, 1, true}, plain_case{PV_QUALITY_CUBIC, 1, 1, false}));

} // namespace
