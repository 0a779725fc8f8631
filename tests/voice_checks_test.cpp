// What the voice calls check, and what they read, on an offline engine: the options are checked
// before a file is opened, a quality a C caller stored out of the enum's range is refused, and
// control calls on a handle whose slot is released and taken again on another thread read
// nothing that the new voice's start writes (ThreadSanitizer reports the race otherwise, and
// UndefinedBehaviorSanitizer the enum loaded or the NaN speed converted).
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

PV_engine *open_offline(int voices)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = 1;
    options.voice_count = voices;
    PV_engine *engine = nullptr;
    EXPECT_EQ(PV_open_engine(&options, &engine), PV_OK);
    return engine;
}

// A mono 16-bit WAV file of `frames` frames at 48 kHz.
std::string wav_file(uint32_t frames)
{
    test::wav format{.rate = 48000};
    format.data.assign(size_t(frames) * 2, 0x10);
    return test::write_file(test::temp_dir() + "/sound.wav", format.build());
}

struct bad_options {
    const char *name;
    void (*spoil)(PV_voice_options &);
};

void PrintTo(const bad_options &c, std::ostream *out) { *out << c.name; }

class BadOptions : public testing::TestWithParam<bad_options> {};

// Refused as a bad argument whatever the file: a file that does not exist is not looked for, and
// one that does is not opened (its decoder would get the speed).
TEST_P(BadOptions, AreRefusedBeforeAFileIsOpened)
{
    PV_engine *engine = open_offline(2);
    PV_voice_options options = test::voice_options();
    GetParam().spoil(options);
    const std::string present = wav_file(4800);
    for (const std::string &path : {test::temp_dir() + "/missing.wav", present}) {
        PV_voice *voice = reinterpret_cast<PV_voice *>(1);
        EXPECT_EQ(PV_play_sound_file(engine, path.c_str(), &options, 0, &voice),
                  PV_ERROR_BAD_ARGUMENT)
            << path << ": " << PV_last_error_detail();
        EXPECT_EQ(voice, nullptr);
    }
    std::vector<float> samples(4800);
    PV_audio_stream sound{samples.data(), 48000, 1, 4800};
    PV_voice *voice = nullptr;
    EXPECT_EQ(PV_play_sound(engine, &sound, &options, &voice), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
}

// As a C caller stores it: the enum field holds an integer the enum has no name for.
void store_quality(PV_voice_options &options, int quality)
{
    std::memcpy(&options.quality, &quality, sizeof quality);
}

INSTANTIATE_TEST_SUITE_P(
    VoiceChecks, BadOptions,
    testing::Values(bad_options{"NanSpeed", [](PV_voice_options &o) { o.speed = NAN; }},
                    bad_options{"InfiniteSpeed", [](PV_voice_options &o) { o.speed = -INFINITY; }},
                    bad_options{"GainPast120dB", [](PV_voice_options &o) { o.gain = 2e6; }},
                    bad_options{"NanPan", [](PV_voice_options &o) { o.pan = NAN; }},
                    bad_options{"QualitySeven", [](PV_voice_options &o) { store_quality(o, 7); }},
                    bad_options{"QualityMinusOne",
                                [](PV_voice_options &o) { store_quality(o, -1); }},
                    bad_options{"NanStart", [](PV_voice_options &o) { o.start_frame = NAN; }},
                    bad_options{"NegativeStart", [](PV_voice_options &o) { o.start_frame = -1; }}),
    [](const auto &info) { return std::string(info.param.name); });

// One slot: every voice is started in it, from memory and from files, and released, on one
// thread, while another calls PV_set_voice_loop_region, PV_seek_voice and PV_get_voice_state on
// its handle, begun before a release or after it. Each call finishes, on the voice it began on or
// the next one of the slot, or refuses the released voice.
TEST(VoiceChecks, ControlCallsOnASlotReleasedAndTakenAgainUnderThem)
{
    PV_engine *engine = open_offline(1);
    std::vector<float> samples(9600, 0.25f);
    PV_audio_stream sound{samples.data(), 48000, 1, 9600};
    const std::string file = wav_file(4800);
    PV_voice *slot = nullptr;
    ASSERT_EQ(PV_play_sound(engine, &sound, nullptr, &slot), PV_OK);
    ASSERT_EQ(PV_release_voice(slot), PV_OK);

    std::atomic<bool> done{false};
    std::atomic<int> unexpected{PV_OK}, calls{0};
    std::thread controls([&] {
        while (!done) {
            PV_voice_state state;
            for (PV_result result : {PV_set_voice_loop_region(slot, 100, 2000),
                                     PV_seek_voice(slot, 1000), PV_get_voice_state(slot, &state)})
                if (result != PV_OK && result != PV_ERROR_BAD_STATE)
                    unexpected = result;
            ++calls;
            // Between calls the slot may come back: none reads its sound then.
            std::this_thread::sleep_for(20us);
        }
    });
    int started = 0;
    for (int round = 0; round < 60 && unexpected == PV_OK; ++round) {
        PV_voice *voice = nullptr;
        PV_result result = PV_OK;
        // The slot comes back once no control call reads the sound it had.
        bool played = test::wait_until(
            [&] {
                result = round % 3 == 0
                             ? PV_play_sound_file(engine, file.c_str(), nullptr, 0, &voice)
                             : PV_play_sound(engine, &sound, nullptr, &voice);
                return result != PV_ERROR_NO_VOICE;
            },
            10s);
        if (!played || result != PV_OK || voice != slot || PV_release_voice(voice) != PV_OK) {
            ADD_FAILURE() << "round " << round << ": " << PV_result_text(result) << ", "
                          << PV_last_error_detail();
            break;
        }
        ++started;
    }
    EXPECT_TRUE(test::wait_until([&] { return calls > 100; }, 10s));
    done = true;
    controls.join();
    EXPECT_EQ(unexpected, PV_OK) << PV_result_text(PV_result(unexpected.load()));
    EXPECT_EQ(started, 60);
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
}

} // namespace
