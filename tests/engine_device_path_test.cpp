// What only the device path shows, over the stand-in for PortAudio
// (fuzz/fake_portaudio): the callback's buffers on a thread of their own
// against the calls of other threads, the output latency in the position
// heard, the stream's stop at close, and the streamed decoder's read-ahead.
// The engine's internals are built into the test: a streamed voice's ring is
// looked at through them.
#include "engine_test_support.h"
#include "fake_engine.h"
#include "pavi_engine.h"
#include "support.h"
#include "voice.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000;
constexpr double latency = 0.01;                 // 480 frames
constexpr int stop_fade = 240;                   // 5 ms
constexpr auto bound = std::chrono::seconds(10); // for what must come

struct device_thread;
// The device thread playing now, which Pa_StopStream stops.
std::atomic<device_thread *> running_device{nullptr};

// A stand-in device: buffer after buffer of `frames` frames on a thread of its
// own, as fast as they come, each handed to `heard` on that thread, until
// Pa_StopStream, which waits out the buffer in progress as PortAudio's does.
struct device_thread {
    fake_portaudio::stream *stream;
    unsigned long frames;
    std::function<void(const std::vector<float> &)> heard;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> buffers{0};
    std::thread thread;

    device_thread(fake_portaudio::stream *played, unsigned long buffer_frames,
                  std::function<void(const std::vector<float> &)> each_buffer);
    ~device_thread() { stop(); }
    void stop()
    {
        device_thread *self = this;
        running_device.compare_exchange_strong(self, nullptr);
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    void wait_for_buffers(uint64_t count)
    {
        uint64_t until = buffers.load() + count;
        ASSERT_TRUE(test::wait_until([&] { return buffers.load() >= until; }, bound));
    }
};

device_thread::device_thread(fake_portaudio::stream *played, unsigned long buffer_frames,
                             std::function<void(const std::vector<float> &)> each_buffer)
    : stream(played), frames(buffer_frames), heard(std::move(each_buffer))
{
    running_device = this;
    thread = std::thread([this] {
        std::vector<float> out(frames * unsigned(stream->channel_count));
        while (!stopping.load()) {
            EXPECT_EQ(stream->callback(nullptr, out.data(), frames, nullptr, 0, stream->user_data),
                      paContinue);
            if (heard)
                heard(out);
            buffers.fetch_add(1);
            // Lets a scheduler of one thread at a time (valgrind's) run the others.
            std::this_thread::yield();
        }
    });
}

} // namespace

// The engine's calls of Pa_StopStream come here (the test links with
// --wrap=Pa_StopStream): the device's thread, if one plays, stops first.
extern "C" PaError __real_Pa_StopStream(PaStream *stream);
extern "C" PaError __wrap_Pa_StopStream(PaStream *stream)
{
    if (device_thread *device = running_device.exchange(nullptr))
        device->stop();
    return __real_Pa_StopStream(stream);
}

namespace {

PV_engine_options stand_in_options(int channels, int voices, double output_latency)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.sample_rate = rate;
    options.channel_count = channels;
    options.latency = output_latency;
    options.voice_count = voices;
    return options;
}

// An engine over the stand-in, its stream started, with an output latency of
// 10 ms unless asked; the test plays its buffers (play) or has a device
// thread play them.
// It closes with a device thread playing, so that the close's fades and the
// device's queue play out at once.
struct stand_in_engine : fake_engine {
    explicit stand_in_engine(int channels = 1, int voices = 8, double output_latency = latency)
        : fake_engine(stand_in_options(channels, voices, output_latency))
    {
        EXPECT_EQ(opened, PV_OK);
    }
    ~stand_in_engine()
    {
        if (!engine)
            return;
        device_thread device(stream, 256, nullptr);
        EXPECT_EQ(PV_close_engine(engine), PV_OK);
        engine = nullptr;
    }
    std::vector<float> play(unsigned long frames)
    {
        std::vector<float> out(frames * unsigned(stream->channel_count));
        EXPECT_EQ(render(out.data(), frames), paContinue);
        return out;
    }
};

// Voices resumed together by PV_resume_voices start on the first frame of one
// buffer, however the buffers (of 4 frames here, on the device's thread)
// fall against the call, with the voices listed in the pool's order or the
// reverse: each voice plays 1.0 from its first frame, so that every frame is
// 0 before the group and the group's size from then on, never a part of it.
TEST(EngineDevicePath, AGroupOfResumedVoicesLandsOnOneFrame)
{
    constexpr int count = 64;
    std::vector<float> ones(48000, 1.0f);
    PV_audio_stream sound{ones.data(), rate, 1, uint32_t(ones.size())};
    for (bool reversed : {false, true})
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(std::string(reversed ? "reversed" : "in order") + ", trial " +
                         std::to_string(trial));
            stand_in_engine fake(1, count);
            std::vector<PV_voice *> voices(count);
            PV_voice_options options = test::voice_options();
            options.quality = PV_QUALITY_DROP;
            options.paused = 1;
            for (PV_voice *&voice : voices)
                ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
            if (reversed)
                std::reverse(voices.begin(), voices.end());
            std::atomic<int> split_buffers{0}, full_buffers{0};
            device_thread device(fake.stream, 4, [&](const std::vector<float> &out) {
                for (float frame : out)
                    if (frame != out[0] || (frame != 0 && frame != count))
                        ++split_buffers;
                if (out[0] == count)
                    ++full_buffers;
            });
            device.wait_for_buffers(2);
            ASSERT_EQ(PV_resume_voices(voices.data(), voices.size()), PV_OK);
            ASSERT_TRUE(test::wait_until([&] { return full_buffers.load() >= 4; }, bound));
            device.stop();
            EXPECT_EQ(split_buffers.load(), 0);
        }
}

// nanosleep itself, past the audio-thread guard (testing/audio_thread_guard.cpp),
// for the stall that a test makes in the callback.
extern "C" int __real_nanosleep(const timespec *duration, timespec *left);

// A sound's samples in pages of their own which trap() makes unreadable: the
// thread that reads them then waits in the fault's handler until let_go()
// has made them readable again, and the read goes on. A fault anywhere else
// goes to the handler there was before, as it would have.
struct trapping_samples {
    // Unmapped room each side: valgrind takes a fault next to a thread's stack
    // for the stack's overflow.
    static constexpr size_t room = size_t(16) << 20;
    size_t bytes;
    char *mapped;
    float *samples;
    static inline std::atomic<trapping_samples *> armed{nullptr};
    std::atomic<int> faults{0};
    std::atomic<bool> released{false};
    struct sigaction before {}; // the handler it replaces, put back when it goes

    explicit trapping_samples(const std::vector<float> &values)
        : bytes((values.size() * sizeof(float) / size_t(getpagesize()) + 1) *
                size_t(getpagesize())),
          mapped(static_cast<char *>(
              mmap(nullptr, bytes + 2 * room, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))),
          samples(reinterpret_cast<float *>(mapped + room))
    {
        mprotect(samples, bytes, PROT_READ | PROT_WRITE);
        std::memcpy(samples, values.data(), values.size() * sizeof(float));
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &before);
        armed = this;
    }
    ~trapping_samples()
    {
        armed = nullptr;
        sigaction(SIGSEGV, &before, nullptr);
        munmap(mapped, bytes + 2 * room);
    }
    void trap()
    {
        released = false;
        mprotect(samples, bytes, PROT_NONE);
    }
    void let_go()
    {
        mprotect(samples, bytes, PROT_READ | PROT_WRITE);
        released = true;
    }

    static void on_fault(int, siginfo_t *info, void *)
    {
        trapping_samples *that = armed.load();
        auto *at = static_cast<char *>(info->si_addr);
        if (!that || at < reinterpret_cast<char *>(that->samples) ||
            at >= reinterpret_cast<char *>(that->samples) + that->bytes) {
            // Not a read of the samples: it faults again, under the handler before.
            if (that)
                sigaction(SIGSEGV, &that->before, nullptr);
            else
                signal(SIGSEGV, SIG_DFL);
            return;
        }
        that->faults.fetch_add(1);
        while (!that->released.load()) {
            timespec pause{0, 100000};
            __real_nanosleep(&pause, nullptr);
        }
    }
};

// A release while the stream has stalled in the middle of a buffer (its
// callback reads the sound and does not come back: held in the fault of a
// trapped read) cuts the voice off once no buffer has begun for twice the
// latency and 200 ms, but returns only once the buffer in progress has
// ended: until then the callback still reads the samples, which the caller
// frees once the release returns. The next buffer reads nothing of them.
TEST(EngineDevicePath, AReleaseAfterAStallWaitsOutTheBufferInProgress)
{
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "valgrind does not resume a faulting read where it faulted";
    std::vector<float> values(48000, 0.25f);
    trapping_samples trapped(values);
    stand_in_engine fake;
    PV_audio_stream sound{trapped.samples, rate, 1, uint32_t(values.size())};
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, nullptr, &voice), PV_OK);
    fake.play(64);
    trapped.trap();
    std::thread stalled([&] { fake.play(64); });
    ASSERT_TRUE(test::wait_until([&] { return trapped.faults.load() > 0; }, bound));
    std::atomic<bool> returned{false}, returned_while_stalled{false};
    std::thread releasing([&] {
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
        returned_while_stalled = !trapped.released.load();
        returned = true;
    });
    // Past the 220 ms after which it cuts the voice off; it must not return.
    EXPECT_FALSE(test::wait_until([&] { return returned.load(); }, 600ms));
    trapped.let_go();
    stalled.join();
    EXPECT_TRUE(test::wait_until([&] { return returned.load(); }, bound));
    releasing.join();
    EXPECT_FALSE(returned_while_stalled) << "the release returned while the callback read";
    const int faults = trapped.faults.load();
    trapped.trap();
    std::vector<float> next;
    std::atomic<bool> played{false};
    std::thread playing([&] {
        next = fake.play(64);
        played = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return played || trapped.faults.load() > faults; }, bound));
    EXPECT_EQ(trapped.faults.load(), faults) << "the next buffer read the released sound";
    trapped.let_go();
    playing.join();
    EXPECT_EQ(next, std::vector<float>(64, 0.0f));
}

// The heard position (PV_voice_state.position) is the rendered one less the
// 480 frames the device queues: within those frames after a wrap of the loop
// region it lies before the wrap, near the region's far end; before the
// voice first reaches its region, where it is. Forwards and backwards, at
// speeds whole and not; buffers of 64 frames, after each of which the
// position is asked.
struct wrap_case {
    const char *name;
    double start, speed;
};

void PrintTo(const wrap_case &value, std::ostream *out) { *out << value.name; }

class EngineHeardPosition : public testing::TestWithParam<wrap_case> {};

TEST_P(EngineHeardPosition, LiesOneLatencyBackAcrossALoopWrap)
{
    const wrap_case &c = GetParam();
    const double loop_start = 1000, loop_end = 3000, length = loop_end - loop_start;
    std::vector<float> samples(5000, 0.25f); // kept until the engine's close
    stand_in_engine fake;
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR;
    options.start_frame = c.start;
    options.speed = c.speed;
    options.loop = 1;
    options.loop_start = uint64_t(loop_start);
    options.loop_end = uint64_t(loop_end);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &sound, &options, &voice), PV_OK);
    // Where the voice is after `frames` output frames: unwrapped until it
    // reaches the region, then wrapped into it.
    auto position_after = [&](double frames) {
        double p = c.start + c.speed * frames;
        if (c.speed > 0 && c.start < loop_end && p >= loop_end)
            p = loop_start + std::fmod(p - loop_start, length);
        if (c.speed < 0 && c.start >= loop_start && p < loop_start)
            p = loop_end - std::fmod(loop_start - p, length);
        return p;
    };
    const double queued = latency * rate;
    for (int buffer = 1; buffer <= 80; ++buffer) {
        fake.play(64);
        const double played = 64.0 * buffer;
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        const double heard = position_after(std::max(0.0, played - queued));
        ASSERT_NEAR(state.position, heard, 1e-6)
            << "after " << played << " frames, rendered to " << position_after(played);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wraps, EngineHeardPosition,
    testing::Values(wrap_case{"Forwards", 2000, 1}, wrap_case{"ForwardsSlowly", 2500, 0.75},
                    wrap_case{"Backwards", 2000, -1}, wrap_case{"BackwardsFaster", 2900, -1.25},
                    wrap_case{"ForwardsIntoTheRegion", 700, 1},
                    wrap_case{"BackwardsIntoTheRegion", 3300, -1}),
    [](const testing::TestParamInfo<wrap_case> &info) { return std::string(info.param.name); });

// PV_close_engine fades out what plays, as PV_stop_voice does, and lets the
// device play the fade and what it queues (its latency) before it stops the
// stream: what the device played from the close on is the voices' sum, a
// fall to silence over 5 ms, then silence up to the stop; each end function
// runs once. (The stand-in plays its buffers as fast as they come, faster
// than the close looks at the frames played: that the close waits for the
// device's queue, it cannot show.)
TEST(EngineDevicePath, TheCloseFadesOutWhatPlays)
{
    // Long, so that the close's wait for the fades (three latencies and
    // 300 ms at most) outlasts any stall of a busy machine.
    const double close_latency = 0.25;
    auto *fake = new stand_in_engine(1, 8, close_latency);
    std::vector<float> samples(4800, 0.25f);
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    test::voice_end ends[2];
    for (test::voice_end &end : ends) {
        PV_voice_options options = test::voice_options(&end);
        options.quality = PV_QUALITY_DROP;
        options.loop = 1; // playing still when the close comes, however late
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound(fake->engine, &sound, &options, &voice), PV_OK);
    }
    // From the close on, until long after silence has come: then only whether
    // anything sounds again.
    std::atomic<bool> closing{false};
    std::vector<float> heard;
    size_t silent_run = 0, sounded_after = 0;
    device_thread device(fake->stream, 64, [&](const std::vector<float> &out) {
        if (!closing.load())
            return;
        for (float frame : out) {
            silent_run = frame == 0 ? silent_run + 1 : 0;
            if (heard.size() < 2 * stop_fade || silent_run < 2 * stop_fade)
                heard.push_back(frame);
            else if (frame != 0)
                ++sounded_after;
        }
    });
    device.wait_for_buffers(2);
    closing = true;
    PV_engine *engine = fake->engine;
    fake->engine = nullptr;
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
    delete fake;
    ASSERT_FALSE(device.thread.joinable()) << "the close did not stop the stream";
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 0.5f) << "the voices had stopped before the close";
    EXPECT_EQ(heard.back(), 0) << "the close cut the voices off";
    for (size_t k = 1; k < heard.size(); ++k) {
        ASSERT_LE(heard[k - 1] - heard[k], 0.5f / stop_fade + 1e-6f) << "a step at frame " << k;
        ASSERT_LE(heard[k], heard[k - 1]) << "frame " << k;
    }
    // The engine counts the queue from the frames played when it sees the
    // voices ended: to within a buffer. Not under valgrind, whose device
    // thread, run one thread at a time, may not play the queue out within the
    // close's bounded wait on a busy machine (it heard 11,280 of 11,936).
    if (!RUNNING_ON_VALGRIND) {
        EXPECT_GE(silent_run, size_t(close_latency * rate) - 64)
            << "the device's queue was not played out";
    }
    EXPECT_EQ(sounded_after, 0u);
    for (test::voice_end &end : ends)
        EXPECT_EQ(end.calls.load(), 1);
}

// The streamed read-ahead keeps up at each speed up to 16, in either
// direction, in buffers of 1024 frames: before each buffer the test waits
// (with a bound no slow machine reaches) until the ring holds every frame
// the voice will read in the next quarter of a second, then plays it; no
// frame starves. It proves that the decoder reads far enough ahead, in the
// direction of travel, that a decoder a quarter of a second late (a dozen
// device buffers) never starves the voice, and that the frames it holds are
// the ones played; not how fast it decodes.
TEST(EngineDevicePath, TheStreamedReadAheadKeepsUpAtEachSpeed)
{
    constexpr uint32_t sound_rate = 44100, frames = 700000;
    constexpr unsigned long buffer = 1024;
    test::wav format{.channels = 2, .rate = sound_rate, .bits = 16};
    const std::string path = test::temp_dir() + "/long_stereo.wav";
    ASSERT_TRUE(test::write_wav(path, format, uint64_t(frames) * 4,
                                [next = uint32_t(0)](uint8_t *block, size_t length) mutable {
                                    for (size_t i = 0; i < length; i += 2, ++next) {
                                        block[i] = uint8_t(next);
                                        block[i + 1] = uint8_t(next >> 8 | 1);
                                    }
                                }));
    for (double speed : {1.0, 2.0, 4.0, 8.0, 16.0, -1.0, -16.0}) {
        SCOPED_TRACE(speed);
        stand_in_engine fake(2);
        PV_voice_options options = test::voice_options();
        options.quality = PV_QUALITY_LINEAR;
        options.speed = speed;
        options.start_frame = speed > 0 ? 0 : frames - 1;
        PV_voice *voice = nullptr;
        ASSERT_EQ(PV_play_sound_file(fake.engine, path.c_str(), &options, 0, &voice), PV_OK);
        const pavi::streamed_sound &ring = *std::get<pavi::streamed_source>(voice->source).sound;
        const double step = speed * sound_rate / rate; // frames of the sound per output frame
        const double ahead = std::abs(step) * 0.25 * rate;
        const int64_t reach = 2; // the linear kernel's, either side
        for (int b = 0; b < 24; ++b) {
            const double at = options.start_frame + step * double(b * buffer);
            const int64_t from = int64_t(speed > 0 ? at : at - ahead) - reach;
            const int64_t to = int64_t(speed > 0 ? at + ahead : at) + reach;
            auto holds_all = [&] {
                for (int64_t i = from; i < to; i += 1024)
                    if (!ring.holds(i))
                        return false;
                return ring.holds(to);
            };
            ASSERT_TRUE(test::wait_until(holds_all, bound)) << "buffer " << b;
            fake.play(buffer);
        }
        PV_voice_state state;
        ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
        EXPECT_EQ(state.starved_frames, 0u);
        EXPECT_FALSE(state.ended);
    }
}

// A paused streamed voice's decoder, its blocks all held, waits ever longer
// between looks; on a device far faster than real time the read-ahead plays
// out within such a wait. A voice queued after another starts where the other
// runs out, on the callback, which cannot wake its decoder; one resumed starts
// on the callback's next buffer. Either way the call that lets it start tells
// its decoder, which looks at its shortest wait until the voice has moved.
struct start_case {
    const char *name;
    bool queued; // else resumed
};

void PrintTo(const start_case &c, std::ostream *out) { *out << c.name; }

class StreamedStart : public testing::TestWithParam<start_case> {};

TEST_P(StreamedStart, TellsTheDecoderUntilTheVoiceMoves)
{
    constexpr uint32_t sound_rate = 44100, frames = 8 * sound_rate;
    test::wav format{.channels = 2, .rate = sound_rate, .bits = 16};
    const std::string path = test::temp_dir() + "/started.wav";
    ASSERT_TRUE(test::write_wav(path, format, uint64_t(frames) * 4, [](uint8_t *block, size_t n) {
        std::fill(block, block + n, uint8_t(0x11));
    }));
    std::vector<float> ones(480, 1.0f);
    PV_audio_stream leading{ones.data(), rate, 1, uint32_t(ones.size())};
    stand_in_engine fake(2);
    PV_voice_options options = test::voice_options();
    options.quality = PV_QUALITY_LINEAR;
    options.paused = 1;
    PV_voice *leader = nullptr, *voice = nullptr;
    ASSERT_EQ(PV_play_sound(fake.engine, &leading, &options, &leader), PV_OK);
    ASSERT_EQ(PV_play_sound_file(fake.engine, path.c_str(), &options, 0, &voice), PV_OK);
    const pavi::streamed_sound &ring = *std::get<pavi::streamed_source>(voice->source).sound;
    ASSERT_FALSE(ring.is_whole());
    ASSERT_TRUE(test::wait_until([&] { return ring.holds(int64_t(2.5 * sound_rate)); }, bound));
    EXPECT_FALSE(ring.expecting_start());
    if (GetParam().queued) {
        ASSERT_EQ(PV_queue_voice(leader, voice), PV_OK);
    } else {
        ASSERT_EQ(PV_resume_voice(voice), PV_OK);
    }
    EXPECT_TRUE(ring.expecting_start());
    if (GetParam().queued) {
        ASSERT_EQ(PV_resume_voice(leader), PV_OK);
    }
    device_thread device(fake.stream, 1024, nullptr);
    PV_voice_state state{};
    ASSERT_TRUE(test::wait_until(
        [&] {
            EXPECT_EQ(PV_get_voice_state(voice, &state), PV_OK);
            return state.position >= sound_rate;
        },
        bound));
    EXPECT_TRUE(test::wait_until([&] { return !ring.expecting_start(); }, bound));
    device.stop();
}

INSTANTIATE_TEST_SUITE_P(Starts, StreamedStart,
                         testing::Values(start_case{"QueuedAfterAnother", true},
                                         start_case{"Resumed", false}),
                         [](const testing::TestParamInfo<start_case> &info) {
                             return info.param.name;
                         });

} // namespace
