// The library's own playback callbacks, driven through the fuzz targets'
// stand-in for PortAudio (fuzz/fake_portaudio.h): main.cpp is built into this
// test, which calls each stream's callback itself, with the buffer sizes it
// chooses and as fast as it can. The frames are checked against a model of
// the rules written out here in double precision; sounds are mono, and
// sample i of every sound is a float that names i.
#include "fake_portaudio.h"
#include "pavi.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t two_to_the_24 = 1u << 24;
constexpr uint32_t longest_sound = two_to_the_24 + 8192;

// Distinct, positive and finite for every index below 2^25; silence is 0.
float sample_value(uint32_t index) { return std::bit_cast<float>(0x3f800000u + index); }

// The frame an output value holds, or -1 for silence.
long frame_of(float value)
{
    return value == 0.0f ? -1 : long(std::bit_cast<uint32_t>(value)) - 0x3f800000;
}

// The samples of every sound here: a sound of n frames is the first n. Only
// the frames a case may play are written (see play_window), so that a case
// far into a long sound does not write 2^24 values first; the others are
// silence, which no case expects.
float *samples()
{
    static float *values = static_cast<float *>(std::calloc(longest_sound, sizeof(float)));
    return values;
}

// Writes the samples of the frames from `first` to `last` (both within the
// longest sound).
void play_window(double first, double last)
{
    auto from = uint32_t(std::clamp(first, 0.0, double(longest_sound)));
    auto to = uint32_t(std::clamp(last, 0.0, double(longest_sound)));
    for (uint32_t i = from; i < to; ++i)
        samples()[i] = sample_value(i);
}

// A playback started by PV_play_stream_dynamic over the stand-in, whose
// callback the test calls. Ended, if it has not ended, by an infinite speed
// when it goes, so that the library frees its record.
struct playback {
    double speed;
    uint8_t loop;
    int end_calls = 0;
    pa_callback_data *record = nullptr;
    fake_portaudio::stream *stream = nullptr;
    bool finished = false;

    // The frames within `reach` of the start, and of the ends when looping,
    // are written: what any case plays.
    playback(uint32_t frames, double rate, double starting_second, double speed_, bool loop_,
             void (*end_function)(void *) = count_end, double reach = 70000)
        : speed(speed_), loop(loop_)
    {
        player_is_initialized = 1; // the stand-in needs no initialising
        const double start = starting_second >= 0 ? rate * starting_second : frames;
        play_window(start - reach, std::min(start + reach, double(frames)));
        if (loop) {
            play_window(0, std::min(reach, double(frames)));
            play_window(frames - reach, frames);
        }
        PV_audio_stream sound{samples(), rate, 1, frames};
        record = PV_play_stream_dynamic(&sound, &speed, &loop, starting_second, end_function, this);
        stream = fake_portaudio::last_opened();
    }
    playback(const playback &) = delete;
    ~playback()
    {
        if (!finished) {
            speed = std::numeric_limits<double>::infinity();
            loop = 0;
            play(2);
        }
        stream->active = false; // completed: the next start closes it
    }

    static void count_end(void *self) { ++static_cast<playback *>(self)->end_calls; }

    // One buffer of `frames` frames: the frame each output frame holds.
    std::vector<long> play(unsigned long frames)
    {
        std::vector<float> out(frames, -1.0f);
        stream->callback(nullptr, out.data(), frames, nullptr, 0, stream->user_data);
        finished = finished || end_calls > 0;
        std::vector<long> held(frames);
        for (unsigned long i = 0; i < frames; ++i)
            held[i] = frame_of(out[i]);
        return held;
    }
};

// The rules in double precision, frame by frame: the frame written is the
// whole part of the position (silence outside the sound), the position moves
// by the speed, wraps once at the ends when looping, and the playback ends
// when it lies outside.
struct model {
    double position;
    double frames;
    bool finished = false;

    long play(double speed, bool loop)
    {
        long frame = position >= 0 && position < frames ? long(std::floor(position)) : -1;
        position += speed;
        if (loop && position >= frames)
            position -= frames;
        else if (loop && position < 0)
            position += frames;
        finished = position < 0 || position >= frames;
        return frame;
    }
};

// The frames of the sound per output frame, fitted by least squares over the
// frames played (unwrapped where a loop wrapped).
double fitted_speed(const std::vector<long> &frames, double sound_frames)
{
    double offset = 0, sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
    const double n = double(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && double(frames[i] - frames[i - 1]) < -sound_frames / 2)
            offset += sound_frames;
        else if (i > 0 && double(frames[i] - frames[i - 1]) > sound_frames / 2)
            offset -= sound_frames;
        double x = double(i), y = double(frames[i] - frames[0]) + offset;
        sum_x += x;
        sum_y += y;
        sum_xx += x * x;
        sum_xy += x * y;
    }
    return (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
}

struct speed_case {
    uint32_t position; // where the frames are played
    double speed;
    bool loop;
};

void PrintTo(const speed_case &c, std::ostream *out)
{
    *out << "from frame " << c.position << " at speed " << c.speed << (c.loop ? ", looping" : "");
}

class EffectiveSpeed : public testing::TestWithParam<speed_case> {};

// 40,000 output frames in buffers of every size from 1 to 4,096, at 44,100
// Hz: every frame is the whole part of the model's position, and the record
// holds that position rounded to float after every buffer. The speed played
// is the model's position moved (unwrapped) per output frame, within 1e-6;
// and, from the frames alone, a least-squares fit of them within 2e-5 (whole
// frames cannot resolve finer over 40,000 frames: at a speed such as 1/3 a
// position that is a whole number but for the last bits of a double floors
// one frame low). Without a loop the sound is longer than 2^24 frames and the playback
// starts at the position; with a loop the sound ends at the position, and
// the playback starts 8,000 frames before it (forward) or after frame 0
// (backward), so that it goes round.
TEST_P(EffectiveSpeed, IsTheSpeedAskedAndTheFramesTheWholePartsOfTheExactPosition)
{
    const speed_case &c = GetParam();
    const double rate = 44100;
    const uint32_t frames = c.loop ? c.position : longest_sound;
    const double start_frame = !c.loop ? c.position : c.speed > 0 ? c.position - 8000.0 : 8000.0;
    const double starting_second = start_frame / rate;
    playback played(frames, rate, starting_second, c.speed, c.loop);
    ASSERT_NE(played.record, nullptr);
    model expected{rate * starting_second, double(frames)};

    std::vector<long> sound; // the frames played, in order
    double moved = 0;        // by the model's position, unwrapped
    const unsigned long buffers[] = {1, 5, 64, 333, 4096, 1000};
    for (int call = 0; sound.size() < 40000 && !expected.finished; ++call) {
        unsigned long size = buffers[call % std::size(buffers)];
        std::vector<long> held = played.play(size);
        for (unsigned long i = 0; i < size; ++i) {
            const double before = expected.position;
            long due = expected.finished ? -1 : expected.play(c.speed, c.loop);
            ASSERT_EQ(held[i], due) << "output frame " << sound.size();
            if (due >= 0 && !expected.finished) {
                sound.push_back(due);
                const double n = frames, step = expected.position - before;
                moved += step > n / 2 ? step - n : step < -n / 2 ? step + n : step;
            }
        }
        ASSERT_EQ(played.finished, expected.finished);
        if (!expected.finished) {
            ASSERT_EQ(played.record->current_sample, float(expected.position));
        }
    }
    ASSERT_GE(sound.size(), 5000u);
    EXPECT_NEAR(moved / double(sound.size()), c.speed, 1e-6);
    EXPECT_NEAR(fitted_speed(sound, frames), c.speed, 2e-5);
}

std::vector<speed_case> speed_cases()
{
    std::vector<speed_case> cases;
    for (uint32_t position :
         {16384u, 1048576u, 2097152u, 4194304u, 8388600u, two_to_the_24 - 3, two_to_the_24 + 3})
        for (double speed : {1.1, 0.7, 1.0 / 3, 1.5, -1.1, -0.7, -1.0 / 3, -1.5})
            for (bool loop : {false, true})
                cases.push_back({position, speed, loop});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Playback, EffectiveSpeed, testing::ValuesIn(speed_cases()),
                         [](const testing::TestParamInfo<speed_case> &info) {
                             const speed_case &c = info.param;
                             std::string speed = std::to_string(int(std::lround(c.speed * 1000)));
                             if (c.speed < 0)
                                 speed = "minus" + speed.substr(1);
                             return "frame" + std::to_string(c.position) + "_speed" + speed +
                                    "thousandths" + (c.loop ? "_loop" : "");
                         });

// Frames of the first buffers of a playback at one frame per second.
std::vector<long> first_frames(uint32_t frames, double starting_second, double speed, bool loop,
                               unsigned long count)
{
    playback played(frames, 1.0, starting_second, speed, loop);
    return played.play(count);
}

TEST(Playback, WrapsAtTheEndsOfASoundOfTwoToThe24PlusOneFrames)
{
    const long last = two_to_the_24; // the last frame of 2^24 + 1
    EXPECT_EQ(first_frames(two_to_the_24 + 1, 0, -1, true, 4),
              (std::vector<long>{0, last, last - 1, last - 2}));
    EXPECT_EQ(first_frames(two_to_the_24 + 1, last - 1, 1, true, 4),
              (std::vector<long>{last - 1, last, 0, 1}));
    // From the end, backwards: the first frame is due at the end itself.
    EXPECT_EQ(first_frames(two_to_the_24 + 1, -1, -1, false, 3),
              (std::vector<long>{-1, last, last - 1}));
}

TEST(Playback, StartsAtTheFractionOfAFrameAsked)
{
    // 0.375 s at 4 Hz is frame 1.5: at half speed 1.5, 2, 2.5, 3, 3.5.
    playback played(8, 4.0, 0.375, 0.5, false);
    EXPECT_EQ(played.record->current_sample, 1.5f);
    EXPECT_EQ(played.play(5), (std::vector<long>{1, 2, 2, 3, 3}));
    // 0.5 s at 48,000 Hz is frame 24,000.
    playback at_48k(48000, 48000.0, 0.5, 1, false);
    EXPECT_EQ(at_48k.play(2), (std::vector<long>{24000, 24001}));
}

bool under_valgrind()
{
#if __has_include(<valgrind/valgrind.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A change by the caller's thread while the callback plays one long buffer
// must be followed within it: the values are read at every frame, not once
// per buffer. The change is made once the position has moved on, and counts
// only if the callback had not returned by then (if it had, the case is run
// again).
template <typename Change, typename Check>
void change_during_one_buffer(uint32_t frames, bool loop, Change change, Check check)
{
    if (under_valgrind())
        GTEST_SKIP() << "valgrind runs one thread at a time: the change may never come while "
                        "the callback plays";
    constexpr unsigned long buffer = 1u << 22;
    for (int attempt = 0; attempt < 5; ++attempt) {
        playback played(frames, 1.0, 0.0, 1.0, loop, playback::count_end, buffer + 1000.0);
        std::atomic<bool> returned{false};
        bool changed_while_playing = false;
        std::thread caller([&] {
            auto position = [&] {
                return std::atomic_ref<float>(played.record->current_sample)
                    .load(std::memory_order_relaxed);
            };
            while (position() < 1000.0f && !returned)
                std::this_thread::yield();
            change(played);
            changed_while_playing = !returned;
        });
        std::vector<long> held = played.play(buffer);
        returned = true;
        caller.join();
        if (changed_while_playing) {
            check(played, held);
            return;
        }
    }
    FAIL() << "the change never came while the callback played";
}

TEST(Playback, SpeedIsReadAtEveryFrame)
{
    change_during_one_buffer(
        longest_sound, false,
        [](playback &played) {
            std::atomic_ref<double>(played.speed).store(0.0, std::memory_order_relaxed);
        },
        [](playback &, const std::vector<long> &held) {
            // Standing still by the end of the buffer.
            EXPECT_EQ(held[held.size() - 1], held[held.size() - 2]);
            EXPECT_LT(held.back(), long(held.size()) - 1);
        });
}

TEST(Playback, LoopSwitchIsReadAtEveryFrame)
{
    change_during_one_buffer(
        65536, true,
        [](playback &played) {
            // Released: the caller's reads of the record come before the
            // callback, which acquires the switch, ends the playback and frees it.
            std::atomic_ref<uint8_t>(played.loop).store(0, std::memory_order_release);
        },
        [](playback &played, const std::vector<long> &held) {
            // Ended within the buffer: its last frame is silence.
            EXPECT_EQ(played.end_calls, 1);
            EXPECT_EQ(held.back(), -1);
        });
}

// From the moment its end function runs, a playback's stream plays silence,
// which is what PV_kill_player lets play out: an end function (or a thread
// that it wakes) may kill the player at once.
std::vector<long> heard_in_end_function;

void probe_stream(void *self)
{
    auto *played = static_cast<playback *>(self);
    if (++played->end_calls == 1)
        heard_in_end_function = played->play(3);
}

TEST(Playback, IsMarkedEndedBeforeItsEndFunctionRuns)
{
    heard_in_end_function.clear();
    playback played(4, 1.0, 0.0, 1.0, false, probe_stream);
    EXPECT_EQ(played.play(6), (std::vector<long>{0, 1, 2, 3, -1, -1}));
    EXPECT_EQ(played.end_calls, 1);
    EXPECT_EQ(heard_in_end_function, (std::vector<long>{-1, -1, -1}));
}

float half(float, float) { return 0.5f; }

// A tone's stream plays silence from the buffer after the one that reaches
// its frame count, whatever the buffer sizes.
TEST(Tone, EndsWithTheBufferThatReachesItsFrameCount)
{
    player_is_initialized = 1;
    for (unsigned long buffer : {1ul, 25ul, 30ul, 100ul, 256ul}) {
        pa_tone_callback_data *tone = PV_play_tone(half, 100.0f, 1.0f, 0.0f); // 100 frames
        ASSERT_NE(tone, nullptr);
        fake_portaudio::stream *stream = fake_portaudio::last_opened();
        const unsigned long buffers_of_tone = (100 + buffer - 1) / buffer;
        std::vector<float> out(2 * buffer);
        for (unsigned long b = 0; b <= buffers_of_tone; ++b) {
            stream->callback(nullptr, out.data(), buffer, nullptr, 0, stream->user_data);
            // The first frame of a tone is silence.
            bool tone_due = b < buffers_of_tone && (b + 1) * buffer > 1;
            float expected = tone_due ? 0.5f : 0.0f;
            EXPECT_EQ(out.back(), expected) << "buffers of " << buffer << ", buffer " << b;
        }
        stream->active = false;
        std::free(tone);
    }
}

} // namespace
