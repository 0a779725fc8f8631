// The offline engine: no device, the frames rendered by PV_render_engine on
// the caller's thread, every call deciding what the next render holds.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The options of 0.2, at file scope as a program built then had them (the
// library's 0.2 functions take this type).
struct PV_engine_options_0_2 {
    const char *device_name;
    int device_index;
    double sample_rate;
    int channel_count;
    double latency;
    int voice_count;
    void (*log_function)(void *, const char *);
    void *log_context;
    int start_later;
};

namespace {

using test::offline_engine;

// A mono sound whose frame i is its own distinct value.
std::vector<float> ramp_samples(size_t frames)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = float(i % 1000) / 1000.0f - 0.5f;
    return samples;
}

PV_audio_stream sound_of(std::vector<float> &samples, double rate = 48000, uint8_t channels = 1)
{
    return PV_audio_stream{samples.data(), rate, channels, uint32_t(samples.size() / channels)};
}

PV_voice_options drop_at(double speed, double start = 0)
{
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_DROP;
    options.speed = speed;
    options.start_frame = start;
    return options;
}

// Frame k of the sound played at `speed` from `start` by the drop-sample
// rule: the truncated position, silence once it has left the sound.
float expected_drop(const std::vector<float> &samples, double start, double speed, size_t k)
{
    double position = start + speed * double(k);
    if (position < 0 || position >= double(samples.size()))
        return 0;
    return samples[size_t(position)];
}

TEST(EngineOffline, RendersASoundAsItIsReversedAndDecimated)
{
    std::vector<float> samples = ramp_samples(3000);
    const PV_audio_stream sound = sound_of(samples);
    struct row {
        double speed, start;
    };
    for (row r : {row{1, 0}, row{2, 0}, row{-1, 2999}, row{0.5, 0}}) {
        SCOPED_TRACE(r.speed);
        offline_engine offline;
        PV_voice_options options = drop_at(r.speed, r.start);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
        // Buffers of uneven sizes: what is heard does not depend on them.
        std::vector<float> heard;
        for (size_t size : {1, 511, 64, 4000, 2000})
            for (float frame : offline.render(size))
                heard.push_back(frame);
        for (size_t k = 0; k < heard.size(); ++k)
            ASSERT_EQ(heard[k], expected_drop(samples, r.start, r.speed, k)) << "frame " << k;
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        EXPECT_TRUE(state.ended);
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
    }
}

TEST(EngineOffline, TheHeardPositionIsTheRenderedOne)
{
    std::vector<float> samples = ramp_samples(48000);
    const PV_audio_stream sound = sound_of(samples);
    offline_engine offline;
    PV_voice_options options = drop_at(1.5);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
    offline.render(1000);
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_EQ(state.position, 1500);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(offline.engine, &info), PV_OK);
    EXPECT_EQ(info.frames_played, 1000u);
    EXPECT_EQ(info.output_latency, 0);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

struct ends {
    std::atomic<int> calls{0};
    std::atomic<bool> off_the_caller{true};
    std::thread::id caller = std::this_thread::get_id();
    PV_engine *engine = nullptr;
    std::atomic<int> render_from_end{-1};
};

void count_end(PV_voice *, void *context)
{
    auto &e = *static_cast<ends *>(context);
    if (std::this_thread::get_id() == e.caller)
        e.off_the_caller = false;
    float frame[2];
    e.render_from_end = PV_render_engine(e.engine, frame, 1);
    e.calls.fetch_add(1);
}

TEST(EngineOffline, EndFunctionsHaveRunAndSlotsAreFreeWhenARenderReturns)
{
    std::vector<float> samples = ramp_samples(100);
    const PV_audio_stream sound = sound_of(samples);
    offline_engine offline(1, 1); // one voice: a slot not given back refuses the next
    ends e;
    e.engine = offline.engine;
    for (int round = 1; round <= 50; ++round) {
        PV_voice_options options = drop_at(1);
        options.end_function = count_end;
        options.end_context = &e;
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK) << round;
        offline.render(64);
        EXPECT_EQ(e.calls.load(), round - 1);
        offline.render(64); // ends in here
        ASSERT_EQ(e.calls.load(), round);
        ASSERT_EQ(PV_release_voice(voice), PV_OK);
    }
    EXPECT_TRUE(e.off_the_caller);
    EXPECT_EQ(e.render_from_end.load(), PV_ERROR_BAD_STATE);
}

TEST(EngineOffline, AReleasedSlotIsFreeAtOnce)
{
    std::vector<float> samples = ramp_samples(100000);
    const PV_audio_stream sound = sound_of(samples);
    offline_engine offline(1, 1);
    for (int round = 0; round < 100; ++round) {
        PV_voice_options options = drop_at(1, 50);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK) << round;
        offline.render(10);
        ASSERT_EQ(PV_release_voice(voice), PV_OK);
    }
    // Cut off where the last render left it: nothing more is heard.
    for (float frame : offline.render(100))
        ASSERT_EQ(frame, 0);
}

// Closing with voices still playing runs their end functions, which may
// release their voices, as on a device.
TEST(EngineOffline, EndFunctionsRunAtTheCloseMayReleaseTheirVoices)
{
    test::expect_clean_child(
        [] {
            std::vector<float> samples = ramp_samples(100000);
            const PV_audio_stream sound = sound_of(samples);
            auto *offline = new offline_engine(1, 4);
            std::atomic<int> released{0};
            for (int i = 0; i < 4; ++i) {
                PV_voice_options options = drop_at(1);
                options.end_function = [](PV_voice *voice, void *count) {
                    if (PV_release_voice(voice) == PV_OK)
                        ++*static_cast<std::atomic<int> *>(count);
                };
                options.end_context = &released;
                PV_voice *voice = nullptr;
                ASSERT_EQ(PV_play_sound(offline->engine, &sound, &options, &voice), PV_OK);
            }
            offline->render(64);
            delete offline;
            EXPECT_EQ(released, 4);
        },
        20);
}

TEST(EngineOffline, CallsThatDoNotFitAnOfflineEngineAreRefused)
{
    offline_engine offline(2);
    float frames[4];
    EXPECT_EQ(PV_render_engine(nullptr, frames, 1), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_render_engine(offline.engine, nullptr, 1), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_render_engine(offline.engine, nullptr, 0), PV_OK);
    EXPECT_EQ(PV_render_engine(offline.engine, frames, SIZE_MAX / 2), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_start_engine(offline.engine), PV_ERROR_BAD_STATE);
}

TEST(EngineOffline, DefaultsToFortyEightKilohertzStereo)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    EXPECT_EQ(options.offline, 0);
    options.offline = 1;
    PV_engine *engine = nullptr;
    ASSERT_EQ(PV_open_engine(&options, &engine), PV_OK);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(engine, &info), PV_OK);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channel_count, 2);
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
}

// A program built against 0.2 passes options without `offline`, whose place
// is padding there and may hold anything: the 0.2 functions do not read it,
// and ask for a device (of which there is none here).
TEST(EngineOffline, ProgramsBuiltAgainstTheLastVersionOpenADevice)
{
    test::expect_clean_child([] {
        test::remove_audio_devices(); // so that one asked for fails, offline or not
        void *library = dlopen("libpavi.so.0", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        auto defaults = reinterpret_cast<void (*)(PV_engine_options_0_2 *)>(
            dlvsym(library, "PV_default_engine_options", "PAVI_0.2"));
        auto open = reinterpret_cast<PV_result (*)(const PV_engine_options_0_2 *, PV_engine **)>(
            dlvsym(library, "PV_open_engine", "PAVI_0.2"));
        ASSERT_NE(defaults, nullptr);
        ASSERT_NE(open, nullptr);
        PV_engine_options_0_2 options;
        std::memset(&options, 0xFF, sizeof options);
        defaults(&options);
        std::memset(reinterpret_cast<char *>(&options) + offsetof(PV_engine_options, offline), 0xFF,
                    sizeof options - offsetof(PV_engine_options, offline));
        EXPECT_EQ(options.device_index, -1);
        EXPECT_EQ(options.voice_count, 0);
        PV_engine *engine = nullptr;
        EXPECT_NE(open(&options, &engine), PV_OK) << "an offline engine opened";
        EXPECT_EQ(engine, nullptr);
        dlclose(library);
    });
}

// Writes a 16-bit mono WAV of `frames` frames, frame i = (i * 37) % 65536.
std::string write_counting_wav(const std::string &name, size_t frames)
{
    std::string path = test::temp_dir() + "/" + name;
    test::wav format;
    format.rate = 48000;
    EXPECT_TRUE(test::write_wav(path, format, frames * 2,
                                [&, next = size_t(0)](uint8_t *block, size_t length) mutable {
                                    for (size_t i = 0; i < length; i += 2, ++next) {
                                        uint16_t value = uint16_t(next * 37);
                                        block[i] = uint8_t(value);
                                        block[i + 1] = uint8_t(value >> 8);
                                    }
                                }));
    return path;
}

// A streamed voice renders offline what the same sound read whole renders:
// the render waits for the decoder rather than play silence.
TEST(EngineOffline, AStreamedVoiceEqualsTheSoundInMemoryFrameForFrame)
{
    const size_t frames = 600000; // more than the ring holds
    std::string path = write_counting_wav("offline_streamed.wav", frames);
    PV_audio_stream *whole = nullptr;
    ASSERT_EQ(PV_read_sound_file(path.c_str(), &whole, nullptr), PV_OK);
    struct row {
        double speed, start;
        PV_quality quality;
        int device_channels = 1;
    };
    // Fast renders outrun the decoder at once: the drop-sample voice at speed 16 most. On a
    // stereo device the streamed voice reads the ring in place, as the mixer's fast path reads
    // a sound in memory, across the blocks both ways, and with the widest kernel.
    for (row r :
         {row{1, 0, PV_QUALITY_LINEAR}, row{-1, double(frames - 1), PV_QUALITY_CUBIC},
          row{7.3, 0, PV_QUALITY_SINC}, row{-16, double(frames - 1), PV_QUALITY_DROP},
          row{1, 0, PV_QUALITY_LINEAR, 2}, row{-9, double(frames - 1), PV_QUALITY_SINC, 2}}) {
        SCOPED_TRACE(testing::Message() << r.speed << " on " << r.device_channels << " channels");
        std::vector<float> heard[2];
        uint64_t starved = 0;
        for (int streamed = 0; streamed < 2; ++streamed) {
            offline_engine offline(r.device_channels);
            PV_voice_options options = test::voice_options();
            options.speed = r.speed;
            options.start_frame = r.start;
            options.quality = r.quality;
            PV_voice *voice = nullptr;
            ASSERT_EQ(streamed
                          ? PV_play_sound_file(offline.engine, path.c_str(), &options, 0, &voice)
                          : PV_play_sound(offline.engine, whole, &options, &voice),
                      PV_OK);
            PV_voice_state state{};
            while (!state.ended) {
                for (float frame : offline.render(8192))
                    heard[streamed].push_back(frame);
                ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
            }
            EXPECT_EQ(state.end_result, PV_OK);
            starved = state.starved_frames;
            EXPECT_EQ(PV_release_voice(voice), PV_OK);
        }
        EXPECT_EQ(starved, 0u);
        ASSERT_EQ(heard[0].size(), heard[1].size());
        for (size_t k = 0; k < heard[0].size(); ++k)
            ASSERT_EQ(heard[1][k], heard[0][k]) << "frame " << k;
    }
    free(whole->pcm_data);
    free(whole);
}

// The voluntary context switches of this process's thread named `name`, or -1.
long voluntary_switches(const std::string &name)
{
    long switches = -1;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks ? readdir(tasks) : nullptr) {
        const std::string base = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        if (task->d_name[0] == '.' || !std::getline(std::ifstream(base + "/comm"), comm) ||
            comm != name)
            continue;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = std::atol(line.c_str() + line.find(':') + 1);
    }
    if (tasks)
        closedir(tasks);
    return switches;
}

// An offline engine's voices end in its renders, which run their end
// functions: its service thread sleeps meanwhile (polled, it woke every 5 ms,
// 20 times in the renders' 100 ms).
TEST(EngineOffline, TheServiceThreadSleepsThroughTheRenders)
{
    offline_engine offline;
    const long before = voluntary_switches("pavi-service");
    ASSERT_GE(before, 0);
    std::vector<float> samples(4800, 0.5f);
    const PV_audio_stream sound{samples.data(), 48000, 1, uint32_t(samples.size())};
    test::voice_end end;
    const PV_voice_options options = test::voice_options(&end);
    const auto began = std::chrono::steady_clock::now();
    for (int voices = 0; std::chrono::steady_clock::now() - began < std::chrono::milliseconds(100);
         ++voices) {
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
        offline.render(6000);
        ASSERT_EQ(end.calls.load(), voices + 1);
        ASSERT_EQ(PV_release_voice(voice), PV_OK);
    }
    // Its first pass may wait for the locks the renders take.
    EXPECT_LE(voluntary_switches("pavi-service") - before, 10);
}

} // namespace
