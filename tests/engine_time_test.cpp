// The engine's clock on the offline engine, frame by frame: starts and stops
// on a chosen frame, ramps that land on their target on their frame with
// every frame between on the curve, a speed ramp through zero against a
// band-limited resampling worked out here, master and group gains, a
// group's effect, and the calls' refusals.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double rate = 48000;
constexpr int declick = 96;    // 2 ms at 48 kHz
constexpr int stop_fade = 240; // 5 ms

// A mono sound whose frame i is its own distinct value.
std::vector<float> distinct_samples(size_t frames)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = float(i % 1000) / 1000.0f - 0.5f;
    return samples;
}

PV_audio_stream sound_of(std::vector<float> &samples, double sound_rate = rate)
{
    return PV_audio_stream{samples.data(), sound_rate, 1, uint32_t(samples.size())};
}

PV_voice_options drop_sample(bool paused = false, double gain = 1, double pan = 0)
{
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_DROP;
    options.paused = paused;
    options.gain = gain;
    options.pan = pan;
    return options;
}

PV_voice *play(PV_engine *engine, const PV_audio_stream &sound, const PV_voice_options &options)
{
    PV_voice *voice = nullptr;
    EXPECT_EQ(PV_play_sound(engine, &sound, &options, &voice), PV_OK);
    return voice;
}

bool ended(PV_voice *voice)
{
    PV_voice_state state;
    EXPECT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    return state.ended;
}

// ---- Starts and stops -------------------------------------------------------

struct start_stop_case {
    const char *name;
    uint64_t rendered_before; // frames rendered before the calls
    uint64_t start, stop;
    std::vector<size_t> buffers;
};

void PrintTo(const start_stop_case &c, std::ostream *out) { *out << c.name; }

class StartAndStop : public testing::TestWithParam<start_stop_case> {};

// A voice prepared paused at frame 0 starts at full level on its frame; its
// stop fade, 5 ms down in a straight line, ends on the frame asked, or, when
// it should have begun before the start, begins on the start; one stopped
// before its start is never heard and ends.
TEST_P(StartAndStop, LandOnTheirFrames)
{
    const start_stop_case &c = GetParam();
    std::vector<float> samples = distinct_samples(20000);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline;
    PV_voice *voice = play(offline.engine, sound, drop_sample(true));
    offline.render(c.rendered_before);
    ASSERT_EQ(PV_start_voice_at(voice, c.start), PV_OK);
    ASSERT_EQ(PV_stop_voice_at(voice, c.stop), PV_OK);
    // A frame already past starts the voice on the first frame rendered after
    // the call; a fade due before the start begins on it.
    const uint64_t start = std::max(c.start, c.rendered_before);
    const uint64_t fade = std::max(c.stop - stop_fade, start), silent = fade + stop_fade;
    const uint64_t frames = std::max(c.stop, silent) + 1000;
    std::vector<float> heard = offline.render(frames - c.rendered_before, c.buffers);
    for (uint64_t f = c.rendered_before; f < frames; ++f) {
        double expected = 0;
        if (f >= start && f < silent && start < c.stop)
            expected = samples[f - start] * (f < fade ? 1.0 : 1 - double(f - fade) / stop_fade);
        ASSERT_NEAR(heard[f - c.rendered_before], expected, 1e-6) << "frame " << f;
    }
    EXPECT_TRUE(ended(voice));
    EXPECT_EQ(offline.time(), frames);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StartAndStop,
    testing::Values(start_stop_case{"InsideABuffer", 0, 100, 1000, {256}},
                    start_stop_case{"OnABuffersFirstFrame", 0, 512, 2048, {256}},
                    start_stop_case{"OnABuffersLastFrame", 0, 511, 2047, {256}},
                    start_stop_case{"TheFadeAcrossAnEdge", 0, 300, 768 + 100, {256}},
                    start_stop_case{"TheFadeEndingOnAnEdge", 0, 300, 1280, {256}},
                    start_stop_case{"UnevenBuffers", 0, 777, 9000, {1, 511, 64, 4000, 2000}},
                    start_stop_case{"InABufferOfOneFrame", 0, 5, 600, {1}},
                    start_stop_case{"ThePastStartsOnTheNextFrame", 1000, 400, 3000, {128}},
                    start_stop_case{"StoppedBeforeItsStart", 0, 3000, 1000, {256}},
                    start_stop_case{"StartedAfterTheFadeWasDue", 0, 900, 1000, {256}},
                    start_stop_case{"StartedOnABufferAfterTheFadeWasDue", 0, 512, 600, {256}},
                    start_stop_case{"AfterBuffersLongerThanAMixPiece", 0, 5000, 12000, {10000}}),
    [](const testing::TestParamInfo<start_stop_case> &info) {
        return std::string(info.param.name);
    });

// Voices started at one frame by calls of their own, whatever renders come
// between the calls, start together: a voice and its negative cancel.
TEST(EngineStart, VoicesStartedAtOneFrameStartTogether)
{
    std::vector<float> samples = distinct_samples(5000);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline;
    PV_voice *voice = play(offline.engine, sound, drop_sample(true));
    PV_voice *negative = play(offline.engine, sound, drop_sample(true, -1));
    ASSERT_EQ(PV_start_voice_at(voice, 1000), PV_OK);
    std::vector<float> heard = offline.render(300);
    ASSERT_EQ(PV_start_voice_at(negative, 1000), PV_OK);
    for (float frame : offline.render(3000, {256}))
        heard.push_back(frame);
    for (size_t f = 0; f < heard.size(); ++f)
        ASSERT_EQ(heard[f], 0.0f) << "frame " << f;
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
    EXPECT_EQ(PV_release_voice(negative), PV_OK);
}

// ---- Ramps ------------------------------------------------------------------

// The curve of PV_ramp from `start` on frame `from` to `target` on `end`.
double curve(double start, uint64_t from, double target, uint64_t end, PV_ramp shape, uint64_t f)
{
    if (f <= from)
        return start;
    if (f >= end)
        return target;
    double done = double(f - from) / double(end - from);
    return shape == PV_RAMP_LINEAR ? start + (target - start) * done
                                   : start * std::pow(target / start, done);
}

enum class ramped { voice_gain, voice_pan, engine_gain };

// A ramp asked after 300 frames to end on frame 300 + length; then, when
// `then_at` is not 0, a second ramp or a set on that frame.
struct ramp_case {
    const char *name;
    ramped what;
    double start, target;
    uint64_t length;
    PV_ramp shape;
    uint64_t then_at = 0;
    bool then_set = false; // a set, declicked over 2 ms, rather than a ramp
    double then_target = 0;
    uint64_t then_length = 0;
};

void PrintTo(const ramp_case &c, std::ostream *out) { *out << c.name; }

class Ramps : public testing::TestWithParam<ramp_case> {};

TEST_P(Ramps, LandOnTheirTargetWithEveryFrameOnTheCurve)
{
    const ramp_case &c = GetParam();
    const uint64_t from = 300, end = from + c.length, frames = end + 2000;
    // A constant sound, so that each frame shows the gains it was heard at.
    std::vector<float> samples(frames + 10, 0.5f);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline(2);
    const double voice_gain = c.what == ramped::voice_gain ? c.start : 1;
    const double voice_pan = c.what == ramped::voice_pan ? c.start : 0;
    PV_voice *voice = play(offline.engine, sound, drop_sample(false, voice_gain, voice_pan));
    if (c.what == ramped::engine_gain) {
        ASSERT_EQ(PV_set_engine_gain(offline.engine, c.start), PV_OK);
    }
    std::vector<float> heard = offline.render(from);
    auto ramp = [&](double target, uint64_t at_end, PV_ramp shape) {
        if (c.what == ramped::engine_gain)
            return PV_ramp_engine_gain(offline.engine, target, at_end, shape);
        return PV_ramp_voice(voice,
                             c.what == ramped::voice_pan ? PV_PARAMETER_PAN : PV_PARAMETER_GAIN,
                             target, at_end, shape);
    };
    ASSERT_EQ(ramp(c.target, end, c.shape), PV_OK);
    const uint64_t then = c.then_at ? c.then_at : frames;
    for (float frame : offline.render(then - from, {1, 333, 64, 4097}))
        heard.push_back(frame);
    // The second ramp (a set is one of 2 ms) from where the first is then.
    const double then_start = curve(c.start, from, c.target, end, c.shape, then);
    const uint64_t then_end = then + (c.then_set ? declick : c.then_length);
    const PV_ramp then_shape = c.then_set ? PV_RAMP_LINEAR : c.shape;
    if (c.then_at) {
        PV_result result = !c.then_set ? ramp(c.then_target, then_end, then_shape)
                           : c.what == ramped::engine_gain
                               ? PV_set_engine_gain(offline.engine, c.then_target)
                               : PV_set_voice_gain(voice, c.then_target);
        ASSERT_EQ(result, PV_OK);
        for (float frame : offline.render(frames - then, {250, 1, 99}))
            heard.push_back(frame);
    }
    const uint64_t landing = c.then_at ? then_end : end;
    // From where a master gain set before the first frame has landed.
    for (uint64_t f = declick; f < frames; ++f) {
        double value = f < then ? curve(c.start, from, c.target, end, c.shape, f)
                                : curve(then_start, then, c.then_target, then_end, then_shape, f);
        double left = 0.5 * value, right = 0.5 * value;
        if (c.what == ramped::voice_pan) {
            left = 0.5 * std::min(1.0, 1 - value);
            right = 0.5 * std::min(1.0, 1 + value);
        }
        SCOPED_TRACE("frame " + std::to_string(f));
        if (f >= landing) { // on the target, exactly
            ASSERT_EQ(heard[2 * f], float(left));
            ASSERT_EQ(heard[2 * f + 1], float(right));
        } else { // on the curve, within float's rounding
            ASSERT_NEAR(heard[2 * f], left, 3e-7 * std::fabs(left) + 1e-12);
            ASSERT_NEAR(heard[2 * f + 1], right, 3e-7 * std::fabs(right) + 1e-12);
        }
    }
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Ramps,
    testing::Values(
        ramp_case{"GainLinear", ramped::voice_gain, 1, 0.25, 5000, PV_RAMP_LINEAR},
        ramp_case{"GainExponential", ramped::voice_gain, 1, 0.001, 5000, PV_RAMP_EXPONENTIAL},
        ramp_case{"NegativeGainExponential", ramped::voice_gain, -0.5, -4, 3000,
                  PV_RAMP_EXPONENTIAL},
        ramp_case{"LongExponential", ramped::voice_gain, 2, 0.5, 200000, PV_RAMP_EXPONENTIAL},
        ramp_case{"OfOneFrame", ramped::voice_gain, 1, 3, 1, PV_RAMP_LINEAR},
        ramp_case{"PanLinear", ramped::voice_pan, -1, 1, 4000, PV_RAMP_LINEAR},
        ramp_case{"MasterGainLinear", ramped::engine_gain, 1, 0, 4000, PV_RAMP_LINEAR},
        ramp_case{"MasterGainExponential", ramped::engine_gain, 2, 0.5, 4000, PV_RAMP_EXPONENTIAL},
        ramp_case{"ARampReplacedFromWhereItIs", ramped::voice_gain, 1, 0, 4000, PV_RAMP_LINEAR,
                  1300, false, 1, 2000},
        ramp_case{"AnExponentialReplacedByALinear", ramped::voice_gain, 1, 0.01, 4000,
                  PV_RAMP_EXPONENTIAL, 2000, false, 0.5, 3000},
        ramp_case{"ASetDuringARamp", ramped::voice_gain, 1, 0, 4000, PV_RAMP_LINEAR, 1300, true,
                  0.9},
        ramp_case{"ASetDuringAMasterRamp", ramped::engine_gain, 1, 3, 4000, PV_RAMP_LINEAR, 2500,
                  true, 0.1}),
    [](const testing::TestParamInfo<ramp_case> &info) { return std::string(info.param.name); });

// A ramp moves through the output frames, heard or not: a voice that starts
// inside a buffer while its gain ramps is heard at the ramp's value there.
TEST(EngineRamp, GoesOnWhileTheVoiceWaitsForItsStart)
{
    std::vector<float> samples(10000, 0.5f);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline;
    PV_voice *voice = play(offline.engine, sound, drop_sample(true));
    ASSERT_EQ(PV_ramp_voice(voice, PV_PARAMETER_GAIN, 0, 4000, PV_RAMP_LINEAR), PV_OK);
    ASSERT_EQ(PV_start_voice_at(voice, 1000), PV_OK);
    std::vector<float> heard = offline.render(5000);
    for (uint64_t f = 0; f < heard.size(); ++f) {
        double expected = f < 1000 ? 0 : 0.5 * curve(1, 0, 0, 4000, PV_RAMP_LINEAR, f);
        ASSERT_NEAR(heard[f], expected, 3e-7 * expected) << "frame " << f;
    }
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// ---- A speed ramp through zero, band-limited --------------------------------

// The modified Bessel function I0 by its power series, to double precision
// for the arguments of the window below.
double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; term > 1e-17 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// A Kaiser window of beta 13 (its side lobes about 126 dB down) over
// |u| < 1, from a table of 2^16 points between which it is read in a straight
// line: within 1e-9 of the window.
class kaiser_window {
public:
    kaiser_window() : table_(steps + 2)
    {
        constexpr double beta = 13;
        for (int i = 0; i <= steps; ++i) {
            double u = double(i) / steps;
            table_[size_t(i)] = bessel_i0(beta * std::sqrt(1 - u * u)) / bessel_i0(beta);
        }
    }
    double operator()(double u) const
    {
        double at = std::fabs(u) * steps;
        if (at >= steps)
            return 0;
        auto i = size_t(at);
        return table_[i] + (at - double(i)) * (table_[i + 1] - table_[i]);
    }

private:
    static constexpr int steps = 1 << 16;
    std::vector<double> table_;
};

// The sound band-limited to its own Nyquist frequency at `position`: every
// frame within 64 of it under the windowed sinc, in double precision.
double resampled(const std::vector<float> &samples, const kaiser_window &window, double position)
{
    constexpr int half = 64;
    const auto index = int64_t(std::floor(position));
    const double fraction = position - double(index);
    // sin(pi (position - n)) is sin(pi fraction), its sign turning with each frame.
    const double sine = std::sin(std::numbers::pi * fraction);
    double sum = 0;
    for (int64_t n = index - half + 1; n <= index + half; ++n) {
        if (n < 0 || n >= int64_t(samples.size()))
            continue;
        double t = position - double(n);
        double sinc = t == 0 ? 1 : ((index - n) % 2 ? -sine : sine) / (std::numbers::pi * t);
        sum += samples[size_t(n)] * sinc * window(t / half);
    }
    return sum;
}

class SpeedRamp : public testing::TestWithParam<double> {};

// From speed 1 through 0 to -1 in 0.5 s, then on backwards: the sinc voice
// heard at each frame's position, the sum of the speeds before it, matches
// the resampling of the same position curve to 100 dB.
TEST_P(SpeedRamp, ThroughZeroMatchesABandLimitedResampling)
{
    const double sound_rate = GetParam();
    std::vector<float> samples(48000);
    for (size_t i = 0; i < samples.size(); ++i) {
        double t = double(i) / sound_rate;
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * t) +
                           0.3 * std::sin(2 * std::numbers::pi * 440 * t + 1));
    }
    const PV_audio_stream sound = sound_of(samples, sound_rate);
    test::offline_engine offline;
    PV_voice_options options = test::voice_options();
    options.start_frame = 24000;
    PV_voice *voice = play(offline.engine, sound, options);
    const uint64_t end = 24000, frames = 30000;
    ASSERT_EQ(PV_ramp_voice(voice, PV_PARAMETER_SPEED, -1, end, PV_RAMP_LINEAR), PV_OK);
    std::vector<float> heard = offline.render(frames, {512, 77, 1024});
    const double ratio = sound_rate / rate;
    const kaiser_window window;
    double position = 24000, signal = 0, noise = 0;
    for (uint64_t f = 0; f < frames; ++f) {
        if (f >= 2 * declick) { // past the fade in of a start inside the sound
            double expected = resampled(samples, window, position);
            signal += expected * expected;
            noise += (heard[f] - expected) * (heard[f] - expected);
        }
        position += curve(1, 0, -1, end, PV_RAMP_LINEAR, f) * ratio;
    }
    const double snr = 10 * std::log10(signal / noise);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 100) << "dB";
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_NEAR(state.position, position, 1e-6);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(Engine, SpeedRamp, testing::Values(48000.0, 44100.0),
                         [](const testing::TestParamInfo<double> &info) {
                             return "SoundAt" + std::to_string(int(info.param)) + "Hz";
                         });

// ---- Groups and the master gain ---------------------------------------------

// The gain of the left and right sides at `gain` and `pan`, by the header's rule.
double left_of(double gain, double pan) { return gain * std::min(1.0, 1 - pan); }
double right_of(double gain, double pan) { return gain * std::min(1.0, 1 + pan); }

struct gains_case {
    const char *name;
    double group_gain, group_pan, master_gain;
};

void PrintTo(const gains_case &c, std::ostream *out) { *out << c.name; }

class Gains : public testing::TestWithParam<gains_case> {};

// A voice in a group and one in the engine's own: the group's gain and pan
// scale its mix after the voice's own, the master gain the whole; each set
// moves in a straight line over 2 ms.
TEST_P(Gains, OfTheGroupAndTheEngineScaleTheirMix)
{
    const gains_case &c = GetParam();
    std::vector<float> quarter(20000, 0.25f), eighth(20000, 0.125f);
    test::offline_engine offline(2);
    PV_voice *member = play(offline.engine, sound_of(quarter), drop_sample(false, 2, 0.5));
    PV_voice *other = play(offline.engine, sound_of(eighth), drop_sample(false, 1, -0.5));
    PV_group *group = nullptr;
    ASSERT_EQ(PV_create_group(offline.engine, &group), PV_OK);
    ASSERT_EQ(PV_set_voice_group(member, group), PV_OK);
    std::vector<float> heard = offline.render(500);
    ASSERT_EQ(PV_set_group_gain(group, c.group_gain), PV_OK);
    ASSERT_EQ(PV_set_group_pan(group, c.group_pan), PV_OK);
    ASSERT_EQ(PV_set_engine_gain(offline.engine, c.master_gain), PV_OK);
    for (float frame : offline.render(1000, {64}))
        heard.push_back(frame);

    auto expected = [&](double group_gain, double group_pan, double master, int side) {
        auto of = side == 0 ? left_of : right_of;
        return master * (0.25 * of(2, 0.5) * of(group_gain, group_pan) + 0.125 * of(1, -0.5));
    };
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "left" : "right");
        // In the group before the sets: its mix as it was.
        EXPECT_FLOAT_EQ(heard[2 * 499 + side], expected(1, 0, 1, side));
        const double before = expected(1, 0, 1, side);
        const double after = expected(c.group_gain, c.group_pan, c.master_gain, side);
        for (int k = declick; k < 1000; ++k)
            ASSERT_FLOAT_EQ(heard[2 * (500 + k) + side], after) << "frame " << 500 + k;
        // Between, no step larger than the declick's: each gain moves a 96th a frame.
        const double most_step = (std::fabs(before) + std::fabs(after)) * 3 / declick;
        for (int k = 500; k < 500 + declick; ++k)
            ASSERT_LE(std::fabs(heard[2 * (k + 1) + side] - heard[2 * k + side]), most_step)
                << "frame " << k;
    }
    // Back in the engine's own group, the group's gains no longer apply.
    ASSERT_EQ(PV_set_voice_group(member, nullptr), PV_OK);
    ASSERT_EQ(PV_set_engine_gain(offline.engine, 1), PV_OK);
    std::vector<float> own = offline.render(200);
    EXPECT_FLOAT_EQ(own[2 * 199], float(expected(1, 0, 1, 0)));
    EXPECT_FLOAT_EQ(own[2 * 199 + 1], float(expected(1, 0, 1, 1)));
    EXPECT_EQ(PV_release_group(group), PV_OK);
    EXPECT_EQ(PV_release_voice(member), PV_OK);
    EXPECT_EQ(PV_release_voice(other), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Gains,
    testing::Values(gains_case{"GroupGain", 0.5, 0, 1}, gains_case{"GroupPanLeft", 1, -1, 1},
                    gains_case{"GroupPanRight", 1, 0.75, 1},
                    gains_case{"NegativeGroupGain", -2, 0.25, 1},
                    gains_case{"MasterGain", 1, 0, 0.3}, gains_case{"AllTogether", 3, -0.5, -0.5}),
    [](const testing::TestParamInfo<gains_case> &info) { return std::string(info.param.name); });

// What a group's effect was handed, and what it hands back: silence.
struct capture {
    std::vector<float> frames = std::vector<float>(100000);
    size_t used = 0;
    int calls = 0;
    size_t longest = 0;
    int channel_count = 0;
};

void capture_and_silence(float *frames, size_t frame_count, int channel_count, void *context)
{
    auto &seen = *static_cast<capture *>(context);
    const size_t samples = frame_count * size_t(channel_count);
    std::copy(frames, frames + samples, seen.frames.begin() + std::ptrdiff_t(seen.used));
    std::fill(frames, frames + samples, 0.0f);
    seen.used += samples;
    seen.calls++;
    seen.longest = std::max(seen.longest, frame_count);
    seen.channel_count = channel_count;
}

// Two voices in a group and one outside: the effect is handed the mix of the
// two, as the engine mixes them alone, in pieces of at most 4096 frames, and
// what it hands back is what joins the output; once removed, the group's mix
// joins as it is; once the group is released, the effect is never called.
TEST(EngineGroup, AnEffectSeesExactlyItsMembersMix)
{
    std::vector<float> a = distinct_samples(30000), b(30000), c(30000, 0.1f);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = float(0.3 * std::sin(double(i) * 0.01));
    PV_voice_options pan_right = drop_sample(false, 0.7, 0.5);
    auto render_of = [&](bool a_and_b, bool c_too, size_t frames) {
        test::offline_engine alone(2);
        std::vector<PV_voice *> voices;
        if (a_and_b) {
            voices.push_back(play(alone.engine, sound_of(a), drop_sample()));
            voices.push_back(play(alone.engine, sound_of(b), pan_right));
        }
        if (c_too)
            voices.push_back(play(alone.engine, sound_of(c), drop_sample()));
        return alone.render(frames);
    };

    test::offline_engine offline(2);
    PV_group *group = nullptr;
    ASSERT_EQ(PV_create_group(offline.engine, &group), PV_OK);
    capture seen;
    ASSERT_EQ(PV_set_group_effect(group, capture_and_silence, &seen), PV_OK);
    PV_voice *in_a = play(offline.engine, sound_of(a), drop_sample(true));
    PV_voice *in_b = play(offline.engine, sound_of(b), [&] {
        PV_voice_options options = pan_right;
        options.paused = 1;
        return options;
    }());
    PV_voice *outside = play(offline.engine, sound_of(c), drop_sample());
    ASSERT_EQ(PV_set_voice_group(in_a, group), PV_OK);
    ASSERT_EQ(PV_set_voice_group(in_b, group), PV_OK);
    ASSERT_EQ(PV_resume_group(group), PV_OK);
    std::vector<float> heard = offline.render(10000);

    EXPECT_EQ(seen.calls, 3); // 4096, 4096 and 1808 frames
    EXPECT_EQ(seen.longest, 4096u);
    EXPECT_EQ(seen.channel_count, 2);
    ASSERT_EQ(seen.used, heard.size());
    std::vector<float> members = render_of(true, false, 10000);
    std::vector<float> handed(seen.frames.begin(), seen.frames.begin() + std::ptrdiff_t(seen.used));
    EXPECT_TRUE(handed == members) << "the effect saw another mix than its members'";
    EXPECT_TRUE(heard == render_of(false, true, 10000)) << "not the effect's silence";

    // Removed: the group's mix joins the output as it is.
    ASSERT_EQ(PV_set_group_effect(group, nullptr, nullptr), PV_OK);
    std::vector<float> after = offline.render(500);
    std::vector<float> all = render_of(true, true, 11100);
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_NEAR(after[i], all[heard.size() + i], 1e-6) << "sample " << i;

    ASSERT_EQ(PV_set_group_effect(group, capture_and_silence, &seen), PV_OK);
    offline.render(100);
    const int calls = seen.calls;
    ASSERT_EQ(PV_release_group(group), PV_OK);
    after = offline.render(500);
    EXPECT_EQ(seen.calls, calls);
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_NEAR(after[i], all[heard.size() + 2 * 600 + i], 1e-6) << "sample " << i;
    for (PV_voice *voice : {in_a, in_b, outside})
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// Pause, resume and stop a group reach its members and no other voice; a
// resume starts them on one frame.
TEST(EngineGroup, PausesResumesAndStopsItsMembers)
{
    std::vector<float> samples = distinct_samples(20000);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline;
    PV_group *group = nullptr;
    ASSERT_EQ(PV_create_group(offline.engine, &group), PV_OK);
    PV_voice *voice = play(offline.engine, sound, drop_sample(true));
    PV_voice *negative = play(offline.engine, sound, drop_sample(true, -1));
    PV_voice *outside = play(offline.engine, sound, drop_sample(true));
    for (PV_voice *member : {voice, negative})
        ASSERT_EQ(PV_set_voice_group(member, group), PV_OK);
    offline.render(100);
    ASSERT_EQ(PV_resume_group(group), PV_OK);
    for (float frame : offline.render(3000, {256}))
        ASSERT_EQ(frame, 0.0f);
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(outside, &state), PV_OK);
    EXPECT_TRUE(state.paused);

    ASSERT_EQ(PV_pause_group(group), PV_OK);
    offline.render(200);
    for (PV_voice *member : {voice, negative}) {
        ASSERT_EQ(PV_get_voice_state(member, &state), PV_OK);
        EXPECT_TRUE(state.paused);
        EXPECT_EQ(state.position, 3000 + declick);
    }
    ASSERT_EQ(PV_stop_group(group), PV_OK);
    offline.render(1);
    EXPECT_TRUE(ended(voice));
    EXPECT_TRUE(ended(negative));
    EXPECT_FALSE(ended(outside));
    EXPECT_EQ(PV_release_group(group), PV_OK);
    for (PV_voice *each : {voice, negative, outside})
        EXPECT_EQ(PV_release_voice(each), PV_OK);
}

// ---- Facts and refusals -------------------------------------------------------

TEST(EngineVoice, SaysItsSoundsLengthAndRateStreamedOrNot)
{
    test::wav file{.channels = 1, .rate = 22050};
    for (int i = 0; i < 5000; ++i)
        test::put_16(file.data, uint16_t(i * 7));
    const std::string path = test::write_file(test::temp_dir() + "/facts.wav", file.build());
    std::vector<float> samples(1234);
    const PV_audio_stream sound = sound_of(samples, 32000);
    test::offline_engine offline;
    PV_voice *in_memory = play(offline.engine, sound, drop_sample());
    PV_voice *streamed = nullptr, *part = nullptr;
    ASSERT_EQ(PV_play_sound_file(offline.engine, path.c_str(), nullptr, 0, &streamed), PV_OK);
    ASSERT_EQ(PV_play_sound_file_part(offline.engine, path.c_str(), 1000, 3000, nullptr, 0, &part),
              PV_OK);
    struct row {
        PV_voice *voice;
        uint64_t frames;
        double rate;
    };
    for (row r :
         {row{in_memory, 1234, 32000}, row{streamed, 5000, 22050}, row{part, 3000, 22050}}) {
        uint64_t frames = 0;
        double sound_rate = 0;
        ASSERT_EQ(PV_get_voice_sound_info(r.voice, &frames, &sound_rate), PV_OK);
        EXPECT_EQ(frames, r.frames);
        EXPECT_EQ(sound_rate, r.rate);
        EXPECT_EQ(PV_get_voice_sound_info(r.voice, nullptr, nullptr), PV_OK);
        EXPECT_EQ(PV_release_voice(r.voice), PV_OK);
        EXPECT_EQ(PV_get_voice_sound_info(r.voice, &frames, &sound_rate), PV_ERROR_BAD_STATE);
    }
}

void nothing(float *, size_t, int, void *) {}

TEST(EngineTime, RefusesWhatIsOutOfRangeByName)
{
    std::vector<float> samples(1000);
    const PV_audio_stream sound = sound_of(samples);
    test::offline_engine offline, other;
    PV_voice *playing = play(offline.engine, sound, drop_sample());
    PV_voice *paused = play(offline.engine, sound, drop_sample(true));
    PV_voice *released = play(offline.engine, sound, drop_sample());
    ASSERT_EQ(PV_release_voice(released), PV_OK);
    PV_group *group = nullptr, *foreign = nullptr, *gone = nullptr;
    ASSERT_EQ(PV_create_group(offline.engine, &group), PV_OK);
    ASSERT_EQ(PV_create_group(other.engine, &foreign), PV_OK);
    ASSERT_EQ(PV_create_group(offline.engine, &gone), PV_OK);
    ASSERT_EQ(PV_release_group(gone), PV_OK);
    const uint64_t past_2_62 = (uint64_t(1) << 62) + 1;
    uint64_t frame = 0;
    struct row {
        const char *call;
        PV_result result, expected;
    };
    const row rows[] = {
        {"time of no engine", PV_get_engine_time(nullptr, &frame), PV_ERROR_BAD_ARGUMENT},
        {"time into null", PV_get_engine_time(offline.engine, nullptr), PV_ERROR_BAD_ARGUMENT},
        {"start a playing voice", PV_start_voice_at(playing, 10), PV_ERROR_BAD_STATE},
        {"start a released voice", PV_start_voice_at(released, 10), PV_ERROR_BAD_STATE},
        {"start past 2^62", PV_start_voice_at(paused, past_2_62), PV_ERROR_BAD_ARGUMENT},
        {"stop past 2^62", PV_stop_voice_at(playing, past_2_62), PV_ERROR_BAD_ARGUMENT},
        {"stop no voice", PV_stop_voice_at(nullptr, 10), PV_ERROR_BAD_ARGUMENT},
        {"ramp a released voice", PV_ramp_voice(released, PV_PARAMETER_GAIN, 1, 10, PV_RAMP_LINEAR),
         PV_ERROR_BAD_STATE},
        {"ramp past 2^62", PV_ramp_voice(playing, PV_PARAMETER_GAIN, 1, past_2_62, PV_RAMP_LINEAR),
         PV_ERROR_BAD_ARGUMENT},
        {"an unknown parameter", PV_ramp_voice(playing, PV_parameter(3), 1, 10, PV_RAMP_LINEAR),
         PV_ERROR_BAD_ARGUMENT},
        {"an unknown shape", PV_ramp_voice(playing, PV_PARAMETER_GAIN, 1, 10, PV_ramp(2)),
         PV_ERROR_BAD_ARGUMENT},
        {"a gain past 1e6", PV_ramp_voice(playing, PV_PARAMETER_GAIN, 2e6, 10, PV_RAMP_LINEAR),
         PV_ERROR_BAD_ARGUMENT},
        {"an exponential ramp to 0",
         PV_ramp_voice(playing, PV_PARAMETER_GAIN, 0, 10, PV_RAMP_EXPONENTIAL),
         PV_ERROR_BAD_ARGUMENT},
        {"a pan past 1", PV_ramp_voice(playing, PV_PARAMETER_PAN, 1.5, 10, PV_RAMP_LINEAR),
         PV_ERROR_BAD_ARGUMENT},
        {"an exponential pan",
         PV_ramp_voice(playing, PV_PARAMETER_PAN, 0.5, 10, PV_RAMP_EXPONENTIAL),
         PV_ERROR_BAD_ARGUMENT},
        {"an exponential speed",
         PV_ramp_voice(playing, PV_PARAMETER_SPEED, 2, 10, PV_RAMP_EXPONENTIAL),
         PV_ERROR_BAD_ARGUMENT},
        {"an infinite speed",
         PV_ramp_voice(playing, PV_PARAMETER_SPEED, INFINITY, 10, PV_RAMP_LINEAR),
         PV_ERROR_BAD_ARGUMENT},
        {"a master gain of NaN", PV_set_engine_gain(offline.engine, NAN), PV_ERROR_BAD_ARGUMENT},
        {"a master ramp to 0, exponential",
         PV_ramp_engine_gain(offline.engine, 0, 10, PV_RAMP_EXPONENTIAL), PV_ERROR_BAD_ARGUMENT},
        {"a master ramp past 2^62",
         PV_ramp_engine_gain(offline.engine, 1, past_2_62, PV_RAMP_LINEAR), PV_ERROR_BAD_ARGUMENT},
        {"a group into null", PV_create_group(offline.engine, nullptr), PV_ERROR_BAD_ARGUMENT},
        {"a group of another engine", PV_set_voice_group(playing, foreign), PV_ERROR_BAD_ARGUMENT},
        {"a released group", PV_set_voice_group(playing, gone), PV_ERROR_BAD_STATE},
        {"a released voice to a group", PV_set_voice_group(released, group), PV_ERROR_BAD_STATE},
        {"a group gain past 1e6", PV_set_group_gain(group, -2e6), PV_ERROR_BAD_ARGUMENT},
        {"a group pan of NaN", PV_set_group_pan(group, NAN), PV_ERROR_BAD_ARGUMENT},
        {"a released group's gain", PV_set_group_gain(gone, 1), PV_ERROR_BAD_STATE},
        {"pause a released group", PV_pause_group(gone), PV_ERROR_BAD_STATE},
        {"resume a released group", PV_resume_group(gone), PV_ERROR_BAD_STATE},
        {"stop a released group", PV_stop_group(gone), PV_ERROR_BAD_STATE},
        {"release a released group", PV_release_group(gone), PV_ERROR_BAD_STATE},
        {"an effect on a released group", PV_set_group_effect(gone, nothing, nullptr),
         PV_ERROR_BAD_STATE},
        {"no group", PV_set_group_gain(nullptr, 1), PV_ERROR_BAD_ARGUMENT},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, r.expected) << r.call << ": " << PV_result_text(r.result);

    // 64 groups at once, then none more until one is released.
    std::vector<PV_group *> groups{group};
    PV_group *more = nullptr;
    while (groups.size() < 64) {
        ASSERT_EQ(PV_create_group(offline.engine, &more), PV_OK);
        groups.push_back(more);
    }
    EXPECT_EQ(PV_create_group(offline.engine, &more), PV_ERROR_NO_GROUP);
    EXPECT_EQ(more, nullptr);
    EXPECT_STREQ(PV_result_text(PV_ERROR_NO_GROUP), "no free group");
    ASSERT_EQ(PV_release_group(groups.back()), PV_OK);
    EXPECT_EQ(PV_create_group(offline.engine, &more), PV_OK);
    EXPECT_EQ(PV_release_group(foreign), PV_OK);
    EXPECT_EQ(PV_release_voice(playing), PV_OK);
    EXPECT_EQ(PV_release_voice(paused), PV_OK);
}

} // namespace
