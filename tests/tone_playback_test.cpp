// PV_play_tone through real PortAudio: the records it makes, a tone captured
// frame by frame, and its refusals.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Ignores the time, so a record made with it depends only on the rate and duration; its address
// also serves to check the stored generator.
float the_value(float, float value) { return value; }

// The first two fields are what PV_play_tone is given, the last two what its record must hold.
struct record_case {
    float rate;
    float duration;
    uint32_t sample_rate;
    uint32_t sample_count;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// record_case.
void PrintTo(const record_case &value, std::ostream *out)
{
    *out << value.rate << " Hz, " << value.duration << " s";
}

class ToneRecords : public testing::TestWithParam<record_case> {};

TEST_P(ToneRecords, HoldTheIntegerRateAndTheSinglePrecisionFrameCount)
{
    const record_case &expected = GetParam();
    // The child's exit status carries the verdict: 0 for a right record, 1 for a wrong one, 2 when
    // no record came back.
    auto result = test::run_in_child([&] {
        test::discard_playback();
        pa_tone_callback_data *tone =
            PV_play_tone(the_value, expected.rate, expected.duration, 0.5f);
        if (!tone)
            std::exit(2);
        // NaN is unequal even to itself, so with a NaN duration that field is not compared.
        bool right = tone->sample_rate == expected.sample_rate &&
                     tone->sample_count == expected.sample_count &&
                     (tone->duration == expected.duration || std::isnan(expected.duration)) &&
                     tone->value == 0.5f && tone->left_amplitude == 1.0f &&
                     tone->right_amplitude == 1.0f && tone->tone_generator == the_value;
        // The player is stopped before the record is freed, as playback may still be using it.
        PV_kill_player();
        std::free(tone);
        std::exit(right ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

// The count comes from the fractional rate, not the stored integer one: 44100.7 Hz for 10 s gives
// rate 44100 but 441007 frames. Negative and NaN durations give 0, and 48000 * 1e6 stops at the
// largest 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Tone, ToneRecords,
    testing::Values(record_case{44100, 1, 44100, 44100}, record_case{44100, 0.1f, 44100, 4410},
                    record_case{44100.7f, 10, 44100, 441007}, record_case{44100, 0, 44100, 0},
                    record_case{44100, -2, 44100, 0}, record_case{44100, NAN, 44100, 0},
                    record_case{48000, 1e6f, 48000, 4294967295u},
                    record_case{8000.9f, 0.5f, 8000, 4000}));

// With value 40 it climbs from -3 at 0 s to 1 at 0.1 s, so about the first half of the tone lies
// below -1 and must be limited.
float ramp(float time_in_seconds, float value) { return -3.0f + value * time_in_seconds; }

TEST(Tone, CapturedFramesAreTheLimitedGeneratorValuesOnTwoChannels)
{
    auto result = test::run_in_child([] {
        std::string capture = test::capture_playback(true);
        pa_tone_callback_data *tone = PV_play_tone(ramp, 44100, 0.1f, 40.0f);
        // The WAV file's frames after its header, from the first that is not
        // silent (after the priming; frame 0 of the tone is silence too).
        const std::string frames = capture + ".frames";
        // Polled while the capture is still growing; the minimum with the file size keeps the
        // range valid before 44 bytes exist.
        auto captured_sound = [&] {
            const test::bytes file = test::read_bytes(capture);
            test::write_file(
                frames, test::bytes(file.begin() + std::min<size_t>(44, file.size()), file.end()));
            return test::captured_frames(frames, 2);
        };
        // Until the device has got the frames checked, or 30 s.
        test::wait_until([&] { return captured_sound().size() >= 2 * 4409; }, 30s);
        PV_kill_player();
        test::bytes header = test::read_bytes(capture);
        // Byte 22 is the channel count and bytes 24 and 25 the low half of the little-endian rate:
        // 0x44 | 0xAC << 8 is 44100.
        if (header.size() < 44 || header[22] != 2 || (header[24] | header[25] << 8) != 44100)
            std::exit(2);
        std::vector<float> captured = captured_sound();
        // The result of the wait is ignored, so a capture cut short by the time limit is caught
        // here, before the loop indexes it.
        if (captured.size() < 2 * 4409)
            std::exit(3);
        // The tone has 4410 frames; without its silent first one 4409 remain, and captured frame i
        // must equal the generator at i / 44100 exactly. The time is divided in double and then
        // narrowed, since another rounding could break the equality.
        for (uint32_t frame = 0; frame < 4409; ++frame) {
            float value = ramp(float(double(frame) / 44100.0), 40.0f);
            value = value >= 1.0f ? 1.0f : value <= -1.0f ? -1.0f : value;
            if (captured[2 * frame] != value || captured[2 * frame + 1] != value)
                std::exit(4);
        }
        std::free(tone);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(Tone, NoOutputDeviceIsFatal)
{
    // Status 1 has to come from inside PV_play_tone: if the call returned, the child would exit 0.
    auto result = test::run_in_child([] {
        test::remove_audio_devices();
        PV_play_tone(the_value, 44100, 1, 0.5f);
        std::exit(0);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.starts_with("PortAudio error: -")) << result.output;
}

TEST(Tone, RefusesANullGeneratorOrARateThatIsNotPositive)
{
    auto result = test::run_in_child([] {
        bool refused = !PV_play_tone(nullptr, 44100, 1, 0);
        // Once a call is not refused, the && skips the later ones, so their messages are missing
        // from the output too.
        for (float rate : {0.0f, -44100.0f, NAN, INFINITY})
            refused = refused && !PV_play_tone(the_value, rate, 1, 0);
        // A refusal must also come before the player is initialized.
        std::exit(refused && !player_is_initialized ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "cannot play tone, no tone generator given\n"
                             "cannot play tone, the sample rate is not a positive number\n"
                             "cannot play tone, the sample rate is not a positive number\n"
                             "cannot play tone, the sample rate is not a positive number\n"
                             "cannot play tone, the sample rate is not a positive number\n");
}

} // namespace
