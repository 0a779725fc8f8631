// The engine over the fuzzers' stand-in for PortAudio: the test calls the
// stream's callback itself, with the buffer sizes it chooses and commands
// between buffers, and checks each frame against frames worked out here.
#include "engine_test_support.h"
#include "fake_engine.h"
#include "pavi_engine.h"
#include "support.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000;
constexpr int declick = 96;    // 2 ms
constexpr int stop_fade = 240; // 5 ms

// The engine over the stand-in at 48 kHz, with an output latency of 10 ms.
struct stand_in : fake_engine {
    explicit stand_in(int channels = 1, int voices = 8, bool start_later = false)
        : fake_engine(options(channels, voices, start_later))
    {
        EXPECT_EQ(opened, PV_OK);
    }
    static PV_engine_options options(int channels, int voices, bool start_later)
    {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.sample_rate = rate;
        options.channel_count = channels;
        options.latency = 0.01;
        options.voice_count = voices;
        options.start_later = start_later;
        return options;
    }
};

// Calls the stream's callback on a thread of its own, buffer after buffer of
// `frames` `pause` apart, as a device does, until destroyed; keeps what it
// played.
struct callback_driver {
    fake_engine &fake;
    unsigned long frames;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> buffers{0};
    std::vector<float> played; // the driver thread's until joined
    std::thread thread;

    callback_driver(fake_engine &driven, unsigned long buffer_frames,
                    std::chrono::microseconds pause = 100us)
        : fake(driven), frames(buffer_frames), thread([this, pause] {
              while (running.load()) {
                  std::vector<float> out = fake.play(frames);
                  played.insert(played.end(), out.begin(), out.end());
                  buffers.fetch_add(1);
                  std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    ~callback_driver() { stop(); }
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    void wait_for_buffers(uint64_t count)
    {
        uint64_t until = buffers.load() + count;
        ASSERT_TRUE(test::wait_until([&] { return buffers.load() >= until; }, 10s));
    }
};

// A sound's samples in pages of their own, which forget() makes unreadable:
// any later read of them crashes the process, in any build.
struct guarded_samples {
    size_t bytes;
    float *samples;

    explicit guarded_samples(const std::vector<float> &values)
        : bytes((values.size() * sizeof(float) / size_t(getpagesize()) + 1) *
                size_t(getpagesize())),
          samples(static_cast<float *>(
              mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
        std::memcpy(samples, values.data(), values.size() * sizeof(float));
    }
    ~guarded_samples() { munmap(samples, bytes); }
    void forget() { mprotect(samples, bytes, PROT_NONE); }
};

// A mono sound whose frames are told apart: frame i is (i + 1) / 4096.
std::vector<float> ramp(size_t frames)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = float(i + 1) / 4096;
    return samples;
}

// The linear interpolation of `samples` at `position`, silence outside.
float at(const std::vector<float> &samples, double position)
{
    auto sample = [&](double frame) {
        return frame >= 0 && frame < double(samples.size()) ? samples[size_t(frame)] : 0.0f;
    };
    double whole = std::floor(position);
    float fraction = float(position - whole);
    float a = sample(whole), b = sample(whole + 1);
    return fraction == 0 ? a : a + fraction * (b - a);
}

// Speed lowered buffer by buffer through zero to -1: the frames go up, stand
// still, come back down and end past frame 0.
TEST(EngineModel, ReverseThroughZeroPlaysEveryPositionOnTheWay)
{
    stand_in fake;
    std::vector<float> samples = ramp(3000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    options.quality = PV_QUALITY_LINEAR; // the model interpolates linearly
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    const double speeds[] = {1, 0.75, 0.5, 0.25, 0, -0.25, -0.5, -1, -1.5};
    double position = 0;
    size_t frame = 0;
    for (int buffer = 0; buffer < 200 && position >= 0; ++buffer) {
        double speed = speeds[std::min(buffer, 8)];
        if (buffer > 0) {
            ASSERT_EQ(PV_set_voice_speed(voice, speed), PV_OK);
        }
        unsigned long frames = 37 + unsigned(buffer % 5) * 11;
        std::vector<float> out = fake.play(frames);
        for (float value : out) {
            float expected = position >= 0 ? at(samples, position) : 0.0f;
            ASSERT_NEAR(value, expected, 1e-6) << "output frame " << frame << " at " << position;
            if (position >= 0)
                position += speed;
            ++frame;
        }
    }
    ASSERT_LT(position, 0) << "the voice never came back";
    EXPECT_TRUE(test::wait_for_voice_end(end, 5s));
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// A seek while playing fades out over 2 ms at the old position, then in over
// 2 ms from the frame asked; a gain change ramps over 2 ms.
TEST(EngineModel, SeekAndGainFadeAroundTheFramesAsked)
{
    stand_in fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR; // the model interpolates linearly
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    std::vector<float> out = fake.play(100);
    ASSERT_EQ(PV_seek_voice(voice, 5000.5), PV_OK);
    std::vector<float> more = fake.play(400);
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(PV_set_voice_gain(voice, 0.5), PV_OK);
    more = fake.play(200);
    out.insert(out.end(), more.begin(), more.end());
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(out[size_t(i)], samples[size_t(i)]);
    for (int j = 0; j < declick; ++j) // out, from frame 100
        ASSERT_NEAR(out[size_t(100 + j)], samples[size_t(100 + j)] * (1 - float(j) / declick), 1e-6)
            << "fade out " << j;
    for (int j = 0; j < 400 - declick; ++j) // in, from 5000.5
        ASSERT_NEAR(out[size_t(100 + declick + j)],
                    at(samples, 5000.5 + j) * std::min(1.0f, float(j) / declick), 1e-6)
            << "fade in " << j;
    double position = 5000.5 + 400 - declick;
    for (int j = 0; j < 200; ++j) {
        float expected =
            at(samples, position + j) * (1 - 0.5f * std::min(1.0f, float(j) / declick));
        ASSERT_NEAR(out[size_t(500 + j)], expected, 4e-6) << "gain ramp " << j;
    }
    PV_release_voice(voice);
}

// A gain whose size is past 1e6 (120 dB), or not a number, is refused, at
// the start and later; one inside is taken. A ramp between two gains lands on
// the second exactly, however far apart they are: the sound at the gain asked
// and silence at 0, not the sum of 96 rounded steps.
TEST(EngineModel, AGainOutOfRangeIsRefusedAndARampLandsOnItsTarget)
{
    stand_in fake;
    std::vector<float> samples(48000, 0.5f);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_DROP;
    PV_voice *voice = nullptr;
    for (double refused : {1e39, -1e39, 1.000001e6, -2e6, double(INFINITY), double(NAN)}) {
        SCOPED_TRACE(refused);
        options.gain = refused;
        EXPECT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_ERROR_BAD_ARGUMENT);
    }
    options.gain = -1e6;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    EXPECT_EQ(fake.play(64)[10], -0.5e6f);
    for (double refused : {1e39, -1.000001e6, double(INFINITY), double(NAN)}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(PV_set_voice_gain(voice, refused), PV_ERROR_BAD_ARGUMENT);
    }
    for (double big : {10.0, 1e4, 1e6}) {
        SCOPED_TRACE(big);
        for (double target : {1.0, 0.0, 0.25}) {
            ASSERT_EQ(PV_set_voice_gain(voice, big), PV_OK);
            fake.play(declick + 10);
            ASSERT_EQ(PV_set_voice_gain(voice, target), PV_OK);
            std::vector<float> out = fake.play(declick + 10);
            for (int j = declick; j < declick + 10; ++j)
                ASSERT_EQ(out[size_t(j)], float(0.5 * target)) << "frame " << j << " to " << target;
        }
    }
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// The frame heard now is the frame rendered less what the device still
// queues (its output latency, 10 ms here).
TEST(EngineModel, TheFrameHeardIsCorrectedByTheLatency)
{
    stand_in fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.speed = 0.5;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    PV_voice_state state;
    fake.play(200);
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_EQ(state.position, 0) << "nothing is heard yet";
    fake.play(4000);
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_DOUBLE_EQ(state.position, 0.5 * (4200 - 480));
    PV_release_voice(voice);
}

// A release waits until the callback has let go of the voice (after its
// fade); its slot comes back only then.
TEST(EngineModel, AReleasedSlotIsReusedOnlyAfterTheCallbackLetGo)
{
    stand_in fake(1, 1);
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &voice), PV_OK);
    fake.play(64);
    std::atomic<bool> returned{false};
    std::thread releasing([&] {
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
        returned = true;
    });
    PV_voice_state state;
    ASSERT_TRUE(test::wait_until(
        [&] { return PV_get_voice_state(voice, &state) == PV_ERROR_BAD_STATE; }, 5s));
    EXPECT_EQ(PV_release_voice(voice), PV_ERROR_BAD_STATE);
    PV_voice *second = nullptr;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned) << "the release returned before the callback let go";
    EXPECT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &second), PV_ERROR_NO_VOICE);
    std::vector<float> out = fake.play(stop_fade + 10);
    EXPECT_GT(out[0], 0);
    EXPECT_EQ(out[stop_fade], 0) << "the release did not fade out over 5 ms";
    releasing.join();
    EXPECT_TRUE(test::wait_until(
        [&] { return PV_play_sound(fake.engine, &sound, nullptr, &second) == PV_OK; }, 5s));
    EXPECT_EQ(second, voice);
}

// A release while nothing calls the callback (the stream stalls) returns
// within a bounded time and cuts the voice off: a buffer that comes later
// plays silence and reads nothing of the sound.
TEST(EngineModel, AReleaseOnAStalledStreamCutsTheVoiceOff)
{
    stand_in fake;
    guarded_samples guarded(ramp(48000));
    PV_audio_stream sound{guarded.samples, rate, 1, 48000};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &voice), PV_OK);
    fake.play(64);
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    guarded.forget();
    EXPECT_EQ(fake.play(64), std::vector<float>(64, 0.0f));
}

// A voice released just after it ended still gets its end function; one
// released while it plays does not.
TEST(EngineModel, AVoiceReleasedJustAfterItsEndStillGetsItsEndFunction)
{
    stand_in fake;
    std::vector<float> samples = ramp(100);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end ended, playing;
    PV_voice *voice = nullptr, *other = nullptr;
    PV_voice_options options = test::voice_options(&ended);
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    std::vector<float> long_samples = ramp(48000);
    PV_audio_stream long_sound{long_samples.data(), rate, 1, uint32_t(long_samples.size())};
    options = test::voice_options(&playing);
    options.loop = 1; // it ends only by its release, however long the release takes to come
    ASSERT_EQ(PV_play_sound(fake.engine, &long_sound, &options, &other), PV_OK);
    fake.play(256); // the short one ends in it
    // Most likely before the service thread's next look, 5 ms apart.
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    std::atomic<bool> released{false};
    std::thread releasing([&] {
        EXPECT_EQ(PV_release_voice(other), PV_OK);
        released = true;
    });
    while (!released)
        fake.play(64);
    releasing.join();
    EXPECT_TRUE(test::wait_for_voice_end(ended, 5s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(playing.calls, 0);
}

// On an engine whose stream has not started a release does not wait for the
// callback; the stream, started later, plays nothing of the released voice.
TEST(EngineModel, AReleaseBeforeTheStreamStartsReturnsAtOnce)
{
    stand_in fake(1, 8, true);
    guarded_samples guarded(ramp(48000));
    PV_audio_stream sound{guarded.samples, rate, 1, 48000};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &voice), PV_OK);
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 100ms);
    guarded.forget();
    ASSERT_EQ(PV_start_engine(fake.engine), PV_OK);
    EXPECT_EQ(fake.play(64), std::vector<float>(64, 0.0f));
}

// A streamed voice's sound stays until no control call reads it: seeks (each
// waiting for its block) and looks at the state while the voice ends and is
// released on another thread return, and the next call says the voice was
// released (ThreadSanitizer saw the sound freed under them).
TEST(EngineModel, AStreamedVoiceReleasedDuringASeekKeepsItsSoundUntilTheSeekReturns)
{
    test::wav format{.channels = 1, .rate = 48000, .bits = 16};
    for (int f = 0; f < 2000000; ++f)
        test::put_16(format.data, uint16_t(f % 30000 + 1));
    const std::string path = test::write_file(test::temp_dir() + "/long.wav", format.build());
    stand_in fake(1, 1);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound_file(fake.engine, path.c_str(), nullptr, 0, &voice), PV_OK);
    std::atomic<int> seeking{0};
    std::vector<std::thread> seekers;
    for (uint64_t t = 0; t < 4; ++t)
        seekers.emplace_back([&, t] {
            // Each seek far from the last, so that each waits for the decoder.
            PV_voice_state state;
            for (uint64_t n = t; PV_seek_voice(voice, double(n * 700001 % 1990000)) == PV_OK &&
                                 PV_get_voice_state(voice, &state) == PV_OK;
                 n += 4)
                if (n == t)
                    ++seeking;
        });
    ASSERT_TRUE(test::wait_until([&] { return seeking.load() == 4; }, 5s));
    ASSERT_EQ(PV_stop_voice(voice), PV_OK);
    for (int i = 0; i < 8; ++i)
        fake.play(256);
    ASSERT_EQ(PV_release_voice(voice), PV_OK);
    for (std::thread &seeker : seekers)
        seeker.join();
    std::vector<float> samples = ramp(100);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice *next = nullptr;
    EXPECT_TRUE(test::wait_until(
        [&] { return PV_play_sound(fake.engine, &sound, nullptr, &next) == PV_OK; }, 5s));
}

// Once PV_release_voice returns, the callback never reads the voice's sound
// again, whether it was playing (it waits for the fade out), paused, or
// released from another voice's end function on an end thread; a
// callback that still read the samples (made unreadable at once) would crash.
TEST(EngineModel, ASoundMayGoAsSoonAsItsVoiceIsReleased)
{
    enum class how { playing, paused, from_end_function };
    for (how way : {how::playing, how::paused, how::from_end_function}) {
        SCOPED_TRACE(int(way));
        stand_in fake;
        guarded_samples guarded(ramp(48000));
        PV_audio_stream sound{guarded.samples, rate, 1, 48000};
        std::vector<float> other = ramp(200);
        PV_audio_stream short_sound{other.data(), rate, 1, uint32_t(other.size())};
        struct release_later {
            PV_voice *voice = nullptr;
            guarded_samples *samples = nullptr;
            std::atomic<bool> done{false};
        } later;
        PV_voice_options options = test::voice_options();
        options.paused = way == how::paused;
        ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &later.voice), PV_OK);
        later.samples = &guarded;
        PV_voice *trigger = nullptr;
        if (way == how::from_end_function) {
            PV_voice_options short_options = test::voice_options();
            short_options.end_function = [](PV_voice *ended, void *context) {
                auto *that = static_cast<release_later *>(context);
                EXPECT_EQ(PV_release_voice(that->voice), PV_OK);
                that->samples->forget();
                that->done = true;
                EXPECT_EQ(PV_release_voice(ended), PV_OK);
            };
            short_options.end_context = &later;
            ASSERT_EQ(PV_play_sound(fake.engine, &short_sound, &short_options, &trigger), PV_OK);
        }
        callback_driver driver(fake, 64);
        driver.wait_for_buffers(4);
        if (way == how::from_end_function) {
            ASSERT_TRUE(test::wait_until([&] { return later.done.load(); }, 10s));
        } else {
            ASSERT_EQ(PV_release_voice(later.voice), PV_OK);
            guarded.forget();
        }
        driver.wait_for_buffers(20);
        driver.stop();
        if (way == how::playing) {
            // It faded out over 5 ms as it went, then nothing more.
            ASSERT_GT(driver.played.size(), 20u * 64);
            EXPECT_EQ(driver.played.back(), 0);
        }
    }
}

// Voices queued one after another (PV_queue_voice) join without a gap or a
// repeated frame and without a fade: each starts on the output frame after
// the one before ran out, at its speed, within a buffer or across two,
// whichever comes first in the pool; a voice shorter than a buffer passes its
// follower on within the buffer.
struct join_case {
    const char *name;
    double speed;
    std::vector<uint32_t> lengths; // of the voices, in the order they play
    std::vector<unsigned long> buffers;
    int device_channels;
    bool started_in_reverse; // the later voices take the lower slots of the pool
};

void PrintTo(const join_case &value, std::ostream *out) { *out << value.name; }

class EngineJoin : public testing::TestWithParam<join_case> {};

TEST_P(EngineJoin, QueuedVoicesFollowFrameByFrame)
{
    const join_case &c = GetParam();
    stand_in fake(c.device_channels);
    const size_t count = c.lengths.size();
    std::vector<std::vector<float>> sounds(count);
    std::vector<PV_audio_stream> streams(count);
    for (size_t v = 0; v < count; ++v) {
        for (uint32_t i = 0; i < c.lengths[v]; ++i)
            sounds[v].push_back(float(v + 1) / 8 + float(i + 1) / 65536);
        streams[v] = PV_audio_stream{sounds[v].data(), rate, 1, c.lengths[v]};
    }
    std::vector<PV_voice *> voices(count);
    for (size_t n = 0; n < count; ++n) {
        size_t v = c.started_in_reverse ? count - 1 - n : n;
        PV_voice_options options = test::voice_options();
        options.quality = PV_QUALITY_LINEAR; // as at() computes the frames
        options.speed = c.speed;
        options.start_frame = c.speed < 0 ? c.lengths[v] - 1 : 0;
        options.paused = v > 0;
        ASSERT_EQ(PV_play_sound(fake.engine, &streams[v], &options, &voices[v]), PV_OK);
    }
    for (size_t v = 0; v + 1 < count; ++v)
        ASSERT_EQ(PV_queue_voice(voices[v], voices[v + 1]), PV_OK);

    // What must come out: each voice from its first frame while its position
    // stays inside its sound, then the next, then silence.
    std::vector<float> expected;
    for (size_t v = 0; v < count; ++v) {
        const double length = c.lengths[v];
        for (double p = c.speed < 0 ? length - 1 : 0; p >= 0 && p < length; p += c.speed)
            expected.push_back(at(sounds[v], p));
    }
    expected.resize(expected.size() + 100, 0.0f);
    std::vector<float> out;
    for (size_t b = 0; out.size() < expected.size() * size_t(c.device_channels); ++b) {
        std::vector<float> more = fake.play(c.buffers[b % c.buffers.size()]);
        out.insert(out.end(), more.begin(), more.end());
    }
    for (size_t k = 0; k < expected.size(); ++k)
        for (int d = 0; d < c.device_channels; ++d)
            ASSERT_NEAR(out[k * size_t(c.device_channels) + size_t(d)], expected[k], 1e-6)
                << "output frame " << k;
    for (PV_voice *voice : voices)
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineJoin,
    testing::Values(join_case{"WithinABuffer", 1, {100, 300}, {64}, 1, false},
                    join_case{"AtABufferBoundary", 1, {128, 300}, {64}, 1, false},
                    join_case{"AtABoundaryAtThreeQuarters", 0.75, {96, 300}, {64}, 1, false},
                    join_case{"SlowerWithinABuffer", 0.75, {100, 300}, {37, 50}, 1, false},
                    join_case{"Faster", 1.5, {301, 300}, {37, 50}, 2, false},
                    join_case{"Backwards", -1, {100, 300}, {64}, 1, false},
                    join_case{"AChainThroughAShortVoice", 1, {100, 20, 300}, {64}, 2, false},
                    join_case{"FollowersFirstInThePool", 0.75, {100, 20, 300}, {64}, 1, true}),
    [](const testing::TestParamInfo<join_case> &info) { return std::string(info.param.name); });

// Nothing is joined after a voice that is stopped: its follower stays paused.
// A follower that starts inside its sound fades in, where the output would
// step. The refusals: a voice after itself, one not paused, one after a voice
// that has ended.
TEST(EngineModel, AQueuedVoiceStartsOnlyWhereItsLeaderRunsOut)
{
    stand_in fake;
    std::vector<float> samples = ramp(1000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR;
    PV_voice *stopped = nullptr, *waiting = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &stopped), PV_OK);
    options.paused = 1;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &waiting), PV_OK);
    EXPECT_EQ(PV_queue_voice(stopped, stopped), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PV_queue_voice(waiting, stopped), PV_ERROR_BAD_STATE) << "not paused";
    ASSERT_EQ(PV_queue_voice(stopped, waiting), PV_OK);
    fake.play(64);
    ASSERT_EQ(PV_stop_voice(stopped), PV_OK);
    std::vector<float> out = fake.play(2000);
    EXPECT_EQ(out[stop_fade], 0);
    EXPECT_EQ(out.back(), 0) << "the follower of a stopped voice started";
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(waiting, &state), PV_OK);
    EXPECT_TRUE(state.paused);
    EXPECT_EQ(PV_queue_voice(stopped, waiting), PV_ERROR_BAD_STATE) << "after an ended voice";

    std::vector<float> short_samples = ramp(50);
    PV_audio_stream short_sound{short_samples.data(), rate, 1, 50};
    PV_voice *leader = nullptr;
    options.paused = 0;
    ASSERT_EQ(PV_play_sound(fake.engine, &short_sound, &options, &leader), PV_OK);
    ASSERT_EQ(PV_seek_voice(waiting, 500), PV_OK);
    ASSERT_EQ(PV_queue_voice(leader, waiting), PV_OK);
    out = fake.play(50 + 2 * declick);
    for (int j = 0; j < 2 * declick; ++j)
        ASSERT_NEAR(out[size_t(50 + j)],
                    samples[size_t(500 + j)] * std::min(1.0f, float(j) / declick), 1e-6)
            << "fade in " << j;
    for (PV_voice *voice : {stopped, waiting, leader})
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// A voice paused just before the voice it is queued after runs out, so that
// it is still fading out (or has not yet begun to) when the join comes,
// cannot start on the frame: it is resumed, and within a buffer and a fade it
// plays on at full level, whichever comes first in the pool, whatever the
// buffers; it is never left paused.
struct late_pause_case {
    const char *name;
    unsigned long buffer;
    bool follower_first; // in the pool, so that it begins its pause fade first
};

void PrintTo(const late_pause_case &value, std::ostream *out) { *out << value.name; }

class EngineLatePause : public testing::TestWithParam<late_pause_case> {};

TEST_P(EngineLatePause, AVoicePausedJustBeforeItsJoinStillFollows)
{
    const late_pause_case &c = GetParam();
    stand_in fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    // It runs out 10 frames into the second buffer.
    PV_audio_stream short_sound{samples.data(), rate, 1, uint32_t(c.buffer + 10)};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR;
    PV_voice *leader = nullptr, *follower = nullptr;
    for (int n = 0; n < 2; ++n) {
        bool starts_follower = (n == 0) == c.follower_first;
        ASSERT_EQ(PV_play_sound(fake.engine, starts_follower ? &sound : &short_sound, &options,
                                starts_follower ? &follower : &leader),
                  PV_OK);
    }
    std::vector<float> out = fake.play(c.buffer);
    ASSERT_EQ(PV_pause_voice(follower), PV_OK);
    ASSERT_EQ(PV_queue_voice(leader, follower), PV_OK);
    while (out.size() < 3 * c.buffer + 2 * declick) {
        std::vector<float> more = fake.play(c.buffer);
        out.insert(out.end(), more.begin(), more.end());
    }
    // Both started on output frame 0 at speed 1: the follower's position at
    // frame t is t at most (less once it has paused), never more, as it would
    // be if it played over its own fade out.
    for (size_t t = 0; t < out.size(); ++t) {
        float follower_part = out[t] - (t < c.buffer + 10 ? samples[t] : 0.0f);
        ASSERT_GE(follower_part, -1e-6) << "output frame " << t;
        ASSERT_LE(follower_part, samples[t] + 1e-6) << "output frame " << t;
    }
    out.assign(out.end() - long(c.buffer), out.end());
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(leader, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    ASSERT_EQ(PV_get_voice_state(follower, &state), PV_OK);
    EXPECT_FALSE(state.paused) << "the join was lost";
    ASSERT_GT(out[0], 0) << "the follower is silent";
    for (size_t k = 1; k < out.size(); ++k) // frame after frame, at full level
        ASSERT_NEAR(out[k] - out[k - 1], 1.0f / 4096, 1e-6) << "output frame " << k;
    for (PV_voice *voice : {leader, follower})
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineLatePause,
                         testing::Values(late_pause_case{"LaterInThePool", 256, false},
                                         late_pause_case{"LaterInThePoolShortBuffers", 32, false},
                                         late_pause_case{"FirstInThePool", 256, true},
                                         late_pause_case{"FirstInThePoolShortBuffers", 32, true}),
                         [](const testing::TestParamInfo<late_pause_case> &info) {
                             return std::string(info.param.name);
                         });

// The last seek asked is where a voice plays from when it next sounds,
// whatever pauses and resumes come around it in buffers shorter than the
// fades (32 frames against 96): a pause that takes over a seek's fade, a
// resume during the pause's fade, a seek during it or once paused, a second
// seek, the sound's end reached while pausing; a stop during either fade ends
// the voice.
struct seek_case {
    const char *name;
    double start_frame;
    // One buffer after each: s a seek to 50000, t one to 80000, p a pause, r
    // a resume, x a stop, . nothing.
    std::string steps;
    bool ends;
};

void PrintTo(const seek_case &value, std::ostream *out) { *out << value.name; }

class EngineSeek : public testing::TestWithParam<seek_case> {};

TEST_P(EngineSeek, TheLastSeekAskedIsWhereTheVoicePlaysFrom)
{
    const seek_case &c = GetParam();
    constexpr unsigned long buffer = 32;
    stand_in fake;
    std::vector<float> samples = ramp(100000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR;
    options.start_frame = c.start_frame;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    fake.play(buffer);
    for (char step : c.steps) {
        PV_result result = step == 's'   ? PV_seek_voice(voice, 50000)
                           : step == 't' ? PV_seek_voice(voice, 80000)
                           : step == 'p' ? PV_pause_voice(voice)
                           : step == 'r' ? PV_resume_voice(voice)
                           : step == 'x' ? PV_stop_voice(voice)
                                         : PV_OK;
        ASSERT_EQ(result, PV_OK) << step;
        fake.play(buffer);
    }
    for (int b = 0; b < 20; ++b)
        fake.play(buffer);
    std::vector<float> out = fake.play(buffer);
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_EQ(bool(state.ended), c.ends);
    if (c.ends) {
        EXPECT_EQ(out, std::vector<float>(buffer, 0.0f));
    } else {
        const double heard = double(out[0]) * 4096 - 1; // the frame played
        EXPECT_GE(heard, 80000 - 0.5) << "it plays from before the seek's frame";
        EXPECT_LE(heard, 80000 + 30 * buffer) << "it plays from past the seek's frame";
        for (size_t k = 1; k < out.size(); ++k)
            ASSERT_NEAR(out[k] - out[k - 1], 1.0f / 4096, 1e-5) << "output frame " << k;
    }
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSeek,
    testing::Values(seek_case{"SeekPauseResume", 0, "tpr", false},
                    seek_case{"SeekPauseResumeOncePaused", 0, "tp...r", false},
                    seek_case{"PauseSeekResume", 0, "ptr", false},
                    seek_case{"PauseSeekOncePausedResume", 0, "p...tr", false},
                    seek_case{"TwoSeeksPauseResume", 0, "stpr", false},
                    seek_case{"ResumeSeekPauseResume", 0, "p...rtpr", false},
                    seek_case{"TheEndReachedWhilePausing", 99900, "tp.r", false},
                    seek_case{"SeekPauseStop", 0, "tpx", true},
                    seek_case{"PauseSeekStop", 0, "ptx", true}),
    [](const testing::TestParamInfo<seek_case> &info) { return std::string(info.param.name); });

// A stream that fails while playing ends its voices with PV_ERROR_DEVICE_GONE,
// their end functions run, and the engine says why its stream stopped. A
// voice started after that ends at once, with the same result and its end
// function, and its slot comes back when it is released.
TEST(EngineModel, ADeviceThatGoesAwayEndsTheVoices)
{
    stand_in fake;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    fake.play(64);
    fake_portaudio::fail(fake.stream);
    ASSERT_TRUE(test::wait_for_voice_end(end, 5s));
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.end_result, PV_ERROR_DEVICE_GONE);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(fake.engine, &info), PV_OK);
    EXPECT_EQ(info.stream_result, PV_ERROR_DEVICE_GONE);
    EXPECT_EQ(info.frames_played, 64u);
    ASSERT_EQ(PV_release_voice(voice), PV_OK);

    for (int round = 0; round < 3; ++round) {
        test::voice_end later;
        options = test::voice_options(&later);
        ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK) << round;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        EXPECT_TRUE(state.ended);
        EXPECT_EQ(state.end_result, PV_ERROR_DEVICE_GONE);
        EXPECT_TRUE(test::wait_for_voice_end(later, 5s));
        ASSERT_EQ(PV_release_voice(voice), PV_OK);
    }
}

// An end function that blocks holds up neither the end functions of other
// voices nor the release of any voice, its own included: with one voice in
// the pool, the next voice starts as soon as the blocked one is released,
// and its end function runs meanwhile.
TEST(EngineModel, ABlockingEndFunctionHoldsUpNoOtherNorARelease)
{
    struct blocking_end {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        void let_return()
        {
            {
                std::lock_guard hold(lock);
                open = true;
            }
            opened.notify_one();
        }
    } blocking;
    stand_in fake(1, 1);
    // Before the close, which waits for the end function, however the test ends.
    const std::unique_ptr<blocking_end, void (*)(blocking_end *)> let_return_at_end(
        &blocking, [](blocking_end *end) { end->let_return(); });
    std::vector<float> samples = ramp(100);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.end_function = [](PV_voice *, void *context) {
        auto &on = *static_cast<blocking_end *>(context);
        on.entered = true;
        std::unique_lock hold(on.lock);
        on.opened.wait(hold, [&] { return on.open; });
        on.returned = true;
    };
    options.end_context = &blocking;
    PV_voice *blocked = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &blocked), PV_OK);
    callback_driver driver(fake, 64);
    ASSERT_TRUE(test::wait_until([&] { return blocking.entered.load(); }, 5s));
    ASSERT_EQ(PV_release_voice(blocked), PV_OK);
    for (int round = 0; round < 3; ++round) {
        test::voice_end end;
        PV_voice_options free_options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(fake.engine, &sound, &free_options, &voice), PV_OK) << round;
        EXPECT_TRUE(test::wait_for_voice_end(end, 5s)) << round;
        ASSERT_EQ(PV_release_voice(voice), PV_OK);
    }
    EXPECT_FALSE(blocking.returned);
}

// A release gives the slot back before it returns, whether the voice had
// ended, played (and faded out) or was paused: with one voice in the pool,
// the next voice starts right after.
TEST(EngineModel, AReleasedSlotIsFreeWhenTheReleaseReturns)
{
    stand_in fake(1, 1);
    std::vector<float> short_samples = ramp(100), long_samples = ramp(48000);
    PV_audio_stream short_sound{short_samples.data(), rate, 1, 100};
    PV_audio_stream long_sound{long_samples.data(), rate, 1, 48000};
    callback_driver driver(fake, 64);
    enum class how { ended, playing, paused };
    for (how way : {how::ended, how::playing, how::paused})
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(int(way));
            PV_voice_options options = test::voice_options();
            options.paused = way == how::paused;
            PV_voice *voice = nullptr;
            ASSERT_EQ(PV_play_sound(fake.engine, way == how::ended ? &short_sound : &long_sound,
                                    &options, &voice),
                      PV_OK)
                << round;
            PV_voice_state state{};
            if (way == how::ended)
                ASSERT_TRUE(test::wait_until(
                    [&] { return PV_get_voice_state(voice, &state) == PV_OK && state.ended; }, 5s));
            else
                driver.wait_for_buffers(2);
            ASSERT_EQ(PV_release_voice(voice), PV_OK);
        }
}

// 65,536 paused voices, the largest pool, are released one by one, or all
// with one call, while the callback runs buffer after buffer (each takes a
// millisecond or more): a paused voice is silent already, and a release waits
// neither for the next buffer nor for the end of the one in progress, only
// for the callback to be past the voice. So the callback plays far fewer
// buffers meanwhile than there are releases.
TEST(EngineModel, SixtyFiveThousandPausedVoicesAreReleasedInMoments)
{
#if __has_include(<valgrind/valgrind.h>)
    // It runs one thread at a time, in slices of its own: the buffers the
    // callback's thread plays meanwhile say nothing of the releases' waits.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind runs one thread at a time";
#endif
    constexpr int count = 1 << 16;
    stand_in fake(1, count);
    std::vector<float> samples = ramp(1000);
    PV_audio_stream sound{samples.data(), rate, 1, 1000};
    PV_voice_options options = test::voice_options();
    options.paused = 1;
    std::vector<PV_voice *> voices(count);
    for (PV_voice *&voice : voices)
        ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    callback_driver driver(fake, 64, 0us);
    driver.wait_for_buffers(2);
    auto buffers_during = [&](const auto &call) {
        const uint64_t before = driver.buffers.load();
        call();
        return driver.buffers.load() - before;
    };
    // Against the callback's way through the pool, which it would otherwise
    // keep meeting under valgrind.
    const uint64_t one_by_one = buffers_during([&] {
        for (int i = count / 2 - 1; i >= 0; --i)
            ASSERT_EQ(PV_release_voice(voices[size_t(i)]), PV_OK);
    });
    const uint64_t together = buffers_during(
        [&] { ASSERT_EQ(PV_release_voices(voices.data() + count / 2, count / 2), PV_OK); });
    EXPECT_LT(one_by_one, uint64_t(count / 2 / 16));
    EXPECT_LT(together, uint64_t(count / 2 / 16));
    driver.stop();
    for (PV_voice *&voice : voices)
        ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
}

// Closing with voices playing ends them: each end function runs once.
TEST(EngineModel, ClosingWithVoicesPlayingRunsTheirEndFunctions)
{
    auto *fake = new stand_in;
    std::vector<float> samples = ramp(20000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end ends[3];
    for (auto &end : ends) {
        PV_voice_options options = test::voice_options(&end);
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(fake->engine, &sound, &options, &voice), PV_OK);
    }
    fake->play(64);
    delete fake;
    for (auto &end : ends)
        EXPECT_EQ(end.calls, 1);
}

// Two engines may be open at once, each with its own stream and voices; the
// underruns the device reports are counted per engine.
TEST(EngineModel, TwoEnginesPlayAtOnceAndCountTheirUnderruns)
{
    stand_in first, second;
    ASSERT_NE(first.stream, second.stream);
    std::vector<float> samples = ramp(1000);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(second.engine, &sound, nullptr, &voice), PV_OK);
    std::vector<float> silent = first.play(64);
    std::vector<float> sounding = second.play(64);
    EXPECT_EQ(silent, std::vector<float>(64, 0.0f));
    EXPECT_EQ(sounding[10], samples[10]);
    std::vector<float> out(64);
    first.render(out.data(), 64, paOutputUnderflow);
    PV_engine_info info;
    ASSERT_EQ(PV_get_engine_info(first.engine, &info), PV_OK);
    EXPECT_EQ(info.underrun_count, 1u);
    EXPECT_EQ(info.frames_played, 128u);
    ASSERT_EQ(PV_get_engine_info(second.engine, &info), PV_OK);
    EXPECT_EQ(info.underrun_count, 0u);
}

} // namespace

// A buffer asked for more than half a buffer after the frames before it were
// all due by the stream's clock is an underrun the device did not flag; one
// asked for in time is none, however early. The stream's times are the test's.
TEST(EngineModel, ABufferAskedForBehindTheClockCountsAnUnderrun)
{
    stand_in fake(1);
    constexpr unsigned long frames = 480; // 10 ms
    constexpr double buffer = frames / rate, latency = 0.02;
    std::vector<float> out(frames);
    double now = 1;
    auto ask = [&](double at) {
        now = at;
        PaStreamCallbackTimeInfo time{now + latency, now, now + latency};
        fake.stream->callback(nullptr, out.data(), frames, &time, 0, fake.stream->user_data);
        PV_engine_info info;
        PV_get_engine_info(fake.engine, &info);
        return info.underrun_count;
    };
    for (int k = 0; k < 50; ++k) // in time, and some early
        ASSERT_EQ(ask(now + (k % 3 ? buffer : buffer / 4)), 0u) << k;
    // The last frame given is due at now + latency + buffer.
    EXPECT_EQ(ask(now + latency + 1.49 * buffer), 0u);
    EXPECT_EQ(ask(now + latency + 1.51 * buffer), 1u);
    EXPECT_EQ(ask(now + buffer), 1u);
}

// The audio-thread guard of the programs over the stand-in
// (testing/audio_thread_guard.cpp) ends the process, with the call's name,
// where the callback allocates: here in a group's effect, which the mixer
// runs in the callback; outside the callback the same calls pass.
TEST(EngineModel, TheCallbackEndsTheProcessWhereItAllocates)
{
    auto allocating_effect = [](float *, size_t, int, void *) {
        void *volatile block = std::malloc(16);
        std::free(block);
    };
    allocating_effect(nullptr, 0, 0, nullptr);
    test::child_result child = test::run_in_child([&] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        stand_in fake;
        PV_group *group = nullptr;
        if (PV_create_group(fake.engine, &group) == PV_OK &&
            PV_set_group_effect(group, allocating_effect, nullptr) == PV_OK)
            fake.play(64);
    });
    EXPECT_EQ(child.status, 128 + SIGABRT);
    EXPECT_EQ(child.output, "the audio callback called malloc\n");
}
