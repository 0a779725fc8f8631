// How the offline engine mixes voices into a device's channels: voices are
// summed, and gain and pan scale each device channel by its side.
#include "engine_test_support.h"
#include "pavi_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using test::offline_engine;

// Noise in [-0.5, 0.5) from `seed`, the same every run: every frame and
// channel its own value.
std::vector<float> noise(size_t samples, uint32_t seed)
{
    std::vector<float> out(samples);
    for (float &sample : out) {
        seed = seed * 1664525u + 1013904223u;
        sample = float(seed >> 8) / float(1u << 24) - 0.5f;
    }
    return out;
}

struct voice_setup {
    int channels;
    double rate; // of the sound: a rate beside the device's gives fractional positions
    double speed, gain, pan;
    uint32_t seed; // of its noise
};

// The frames of `voices` played together from frame 0 on an offline stereo
// engine, in buffers of uneven sizes.
std::vector<float> render_together(const std::vector<voice_setup> &voices, PV_quality quality)
{
    offline_engine offline(2);
    std::vector<std::vector<float>> samples;
    std::vector<PV_voice *> playing;
    for (const voice_setup &setup : voices) {
        samples.push_back(noise(size_t(setup.channels) * 20000, setup.seed));
        PV_audio_stream sound{samples.back().data(), setup.rate, uint8_t(setup.channels), 20000};
        PV_voice_options options = test::voice_options();
        options.quality = quality;
        options.speed = setup.speed;
        options.gain = setup.gain;
        options.pan = setup.pan;
        PV_voice *voice = nullptr;
        EXPECT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
        playing.push_back(voice);
    }
    std::vector<float> out;
    for (size_t frames : {1000, 517, 2048, 3}) {
        std::vector<float> more = offline.render(frames);
        out.insert(out.end(), more.begin(), more.end());
    }
    for (PV_voice *voice : playing)
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
    return out;
}

// Two voices in steady stretches (from frame 0, no fade, no loop: the
// mixer's fast path on a stereo device for every quality but the drop-sample
// one) sound as each alone, added: mono and stereo sounds, at the device's
// rate and beside it, at other speeds, gains and pans.
TEST(EngineMixing, TwoVoicesSoundAsEachAloneAdded)
{
    const voice_setup mono{1, 48000, 1, 0.7, -0.3, 1}, stereo{2, 48000, 1, 0.6, 0.2, 2},
        slow_mono{1, 44100, 0.75, 0.4, 0.5, 3}, fast_stereo{2, 32000, 1.3, 0.8, -0.6, 4};
    const std::vector<std::vector<voice_setup>> pairs = {
        {mono, slow_mono}, {stereo, fast_stereo}, {mono, fast_stereo}, {fast_stereo, slow_mono}};
    for (PV_quality quality :
         {PV_QUALITY_LINEAR, PV_QUALITY_CUBIC, PV_QUALITY_SINC, PV_QUALITY_DROP}) {
        for (size_t p = 0; p < pairs.size(); ++p) {
            SCOPED_TRACE("quality " + std::to_string(quality) + ", pair " + std::to_string(p));
            const std::vector<float> first = render_together({pairs[p][0]}, quality);
            const std::vector<float> second = render_together({pairs[p][1]}, quality);
            const std::vector<float> both = render_together(pairs[p], quality);
            ASSERT_EQ(both.size(), first.size());
            float loudest = 0;
            for (size_t i = 0; i < both.size(); ++i) {
                ASSERT_NEAR(both[i], first[i] + second[i], 1e-6f) << "sample " << i;
                loudest = std::max(loudest, std::fabs(second[i]));
            }
            EXPECT_GT(loudest, 0.1f) << "the second voice is silent";
        }
    }
}

// The side of each channel of a standard layout: 1.0 for a channel pan
// leaves alone (centre, low frequency), else its factor at `pan`.
float pan_factor(int side, double pan)
{
    return side < 0 ? float(std::min(1.0, 1 - pan)) : side > 0 ? float(std::min(1.0, 1 + pan)) : 1;
}

struct pan_case {
    const char *name;
    int device_channels;
    std::vector<int> device_sides; // per device channel: -1 left, 1 right, 0 neither
    int sound_channels;
    uint32_t channel_mask;
    // What each device channel gets of each sound channel (device x sound),
    // before gain and pan: the layouts' own mapping.
    std::vector<float> mapping;
};

void PrintTo(const pan_case &value, std::ostream *out) { *out << value.name; }

class EnginePan : public testing::TestWithParam<pan_case> {};

// Pan scales the left channels by min(1, 1 - pan) and the right ones by
// min(1, 1 + pan), asked when the voice starts or later (after its 2 ms
// ramp); a centre channel keeps the gain, and a mono device, whose one
// channel is a centre, gets no pan at all.
TEST_P(EnginePan, ScalesEachSideAndLeavesTheCentre)
{
    const pan_case &c = GetParam();
    const double gain = 0.5;
    std::vector<float> frame(size_t(c.sound_channels));
    for (int s = 0; s < c.sound_channels; ++s)
        frame[size_t(s)] = float(s + 1) / 8;
    std::vector<float> samples;
    for (int f = 0; f < 1000; ++f)
        samples.insert(samples.end(), frame.begin(), frame.end());
    PV_audio_stream sound{samples.data(), 48000, uint8_t(c.sound_channels), 1000};
    for (bool later : {false, true})
        for (double pan : {-1.0, -0.5, 0.0, 0.25, 1.0}) {
            SCOPED_TRACE(std::string(later ? "set later" : "at the start") + ", pan " +
                         std::to_string(pan));
            offline_engine offline(c.device_channels);
            PV_voice_options options = test::voice_options();
            options.quality = PV_QUALITY_DROP;
            options.channel_mask = c.channel_mask;
            options.gain = gain;
            options.pan = later ? 0 : pan;
            PV_voice *voice = nullptr;
            ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
            if (later) {
                offline.render(10);
                ASSERT_EQ(PV_set_voice_pan(voice, pan), PV_OK);
            }
            const std::vector<float> out = offline.render(200);
            const float *heard = &out[150 * size_t(c.device_channels)]; // past any ramp
            for (int d = 0; d < c.device_channels; ++d) {
                float mapped = 0;
                for (int s = 0; s < c.sound_channels; ++s)
                    mapped += c.mapping[size_t(d * c.sound_channels + s)] * frame[size_t(s)];
                EXPECT_NEAR(heard[d],
                            mapped * float(gain) * pan_factor(c.device_sides[size_t(d)], pan),
                            1e-6f)
                    << "device channel " << d;
            }
            EXPECT_EQ(PV_release_voice(voice), PV_OK);
        }
}

const float half_root = float(1 / std::sqrt(2.0));

INSTANTIATE_TEST_SUITE_P(
    Layouts, EnginePan,
    testing::Values(
        pan_case{"MonoOnAMonoDevice", 1, {0}, 1, 0, {1}},
        pan_case{"StereoOnAMonoDevice", 1, {0}, 2, 0, {half_root, half_root}},
        // 5.1: front left, right, centre, low frequency, back left, right.
        pan_case{"FivePointOneOnFivePointOne", 6, {-1, 1, 0, 0, -1, 1}, 6, 0, {1, 0, 0, 0, 0, 0,
                                                                               0, 1, 0, 0, 0, 0,
                                                                               0, 0, 1, 0, 0, 0,
                                                                               0, 0, 0, 1, 0, 0,
                                                                               0, 0, 0, 0, 1, 0,
                                                                               0, 0, 0, 0, 0, 1}},
        pan_case{"MonoOnFivePointOne", 6, {-1, 1, 0, 0, -1, 1}, 1, 0, {1, 1, 0, 0, 0, 0}},
        // Front left, right and the two beside the centre, which fold into
        // front left and right.
        pan_case{"BesideTheCentreOnFivePointOne",
                 6,
                 {-1, 1, 0, 0, -1, 1},
                 4,
                 PV_SPEAKER_FRONT_LEFT | PV_SPEAKER_FRONT_RIGHT | PV_SPEAKER_FRONT_LEFT_OF_CENTER |
                     PV_SPEAKER_FRONT_RIGHT_OF_CENTER,
                 {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<pan_case> &info) { return std::string(info.param.name); });

} // namespace
