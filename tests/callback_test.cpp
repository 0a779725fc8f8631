// The exported stream callback, called directly: the documented frames buffer by buffer.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::end_counter;
using test::make_record;

// Four different values, none of them zero, so the output shows which frame was read and where
// silence begins.
const float a = 0.1f, b = 0.2f, c = 0.3f, d = 0.4f;
// The records hold four frames; a fifth value after them shows a read past
// the sound in the output, where no sanitizer looks.
const float past_the_end = 9.0f;
float abcd_and_past[] = {a, b, c, d, past_the_end};
float *const abcd = abcd_and_past;

struct played {
    std::vector<float> output; // every value written, buffer after buffer
    std::vector<int> results;  // what each call returned
};

// Calls the callback in buffers of `buffer` frames until it completes or
// `max_calls` calls have been made.
played run_callback(pa_callback_data *record, unsigned long buffer, int max_calls)
{
    // Collects whole buffers, including the silence that fills the last one after the end.
    played result;
    // Read before the first call, because the record must not be touched once a call has returned
    // paComplete.
    uint32_t channels = record->channel_count;
    for (int call = 0; call < max_calls; ++call) {
        // Filled with a value that no test expects, so samples the callback fails to write are
        // visible in the output.
        std::vector<float> out(buffer * channels, -9.0f);
        int status = portaudio_callback(nullptr, out.data(), buffer, nullptr, 0, record);
        result.output.insert(result.output.end(), out.begin(), out.end());
        result.results.push_back(status);
        // A further call would use a record that has already been given up.
        if (status == paComplete)
            break;
    }
    return result;
}

// One playback of the four-frame sound from start to finish, or for a limited number of calls when
// it would never end.
struct callback_case {
    const char *name;
    double speed;
    bool loop;
    // In frames, not seconds; it may lie outside the sound.
    float start;
    unsigned long buffer;
    // An upper limit. Cases that complete stop earlier, while the others use all of it, so their
    // expected output holds calls * buffer values.
    int calls;
    std::vector<float> expected;
    bool completes;
};

void PrintTo(const callback_case &value, std::ostream *out) { *out << value.name; }

class CallbackCases : public testing::TestWithParam<callback_case> {};

TEST_P(CallbackCases, WriteTheDocumentedFrames)
{
    const callback_case &test_case = GetParam();
    double speed = test_case.speed;
    // The record takes the address of a byte, so the bool of the table is copied into one.
    uint8_t loop = test_case.loop;
    end_counter counter;
    auto *record = make_record(abcd, 4, 1, test_case.start, &speed, &loop, &counter);
    played result = run_callback(record, test_case.buffer, test_case.calls);
    EXPECT_EQ(result.output, test_case.expected);
    // back() needs at least one result, so every case must allow at least one call.
    EXPECT_EQ(result.results.back(), test_case.completes ? paComplete : paContinue);
    // The end function must run exactly once, on completion, and not at all while playback goes
    // on.
    EXPECT_EQ(counter.calls, test_case.completes ? 1 : 0);
    // On completion the end function must have received the pointer given with the record. Without
    // completion the record still belongs to the test and is freed here.
    if (test_case.completes)
        EXPECT_EQ(counter.last_pointer, &counter);
    else
        std::free(record);
}

// Each frame plays the sample at the floored position, then steps. Looping at 1.5 the positions
// are 0, 1.5, 3, 0.5, 2, 3.5, 1, 2.5, 0, which gives a, b, d, a, c, d, b, c, a. A step of 9 from 0
// is wrapped only once, to 5, and so ends playback even with the loop on.
INSTANTIATE_TEST_SUITE_P(
    Callback, CallbackCases,
    testing::Values(
        callback_case{"speed_1", 1.0, false, 0, 4, 5, {a, b, c, d}, true},
        callback_case{"speed_1_rest_is_silence", 1.0, false, 0, 6, 5, {a, b, c, d, 0, 0}, true},
        callback_case{"speed_1_small_buffers", 1.0, false, 0, 3, 5, {a, b, c, d, 0, 0}, true},
        callback_case{"speed_half", 0.5, false, 0, 8, 5, {a, a, b, b, c, c, d, d}, true},
        callback_case{"speed_2", 2.0, false, 0, 4, 5, {a, c, 0, 0}, true},
        callback_case{"speed_1_5", 1.5, false, 0, 4, 5, {a, b, d, 0}, true},
        callback_case{"backwards_from_end", -1.0, false, 4, 5, 5, {0, d, c, b, a}, true},
        callback_case{"start_past_end", 1.0, false, 7, 2, 5, {0, 0}, true},
        // A sum short of 4 but nearer to it than to the float below rounds to
        // 4, the end.
        callback_case{"step_rounding_up_to_the_end_ends",
                      1.5e-7,
                      false,
                      std::nextafter(4.0f, 0.0f),
                      3,
                      2,
                      {d, 0, 0},
                      true},
        callback_case{"loop_step_rounding_up_to_the_end_wraps",
                      1.5e-7,
                      true,
                      std::nextafter(4.0f, 0.0f),
                      3,
                      1,
                      {d, a, a},
                      false},
        callback_case{"loop_1", 1.0, true, 0, 5, 2, {a, b, c, d, a, b, c, d, a, b}, false},
        callback_case{"loop_1_5", 1.5, true, 0, 9, 1, {a, b, d, a, c, d, b, c, a}, false},
        callback_case{"loop_backwards", -1.0, true, 0, 6, 1, {a, d, c, b, a, d}, false},
        callback_case{"speed_0", 0.0, false, 2, 4, 3, std::vector<float>(12, c), false},
        callback_case{"nan_speed_stays", std::nan(""), false, 1, 3, 1, {b, b, b}, false},
        callback_case{"infinite_speed_ends", INFINITY, true, 0, 3, 3, {a, 0, 0}, true},
        callback_case{"minus_infinite_speed_ends", -INFINITY, false, 3, 2, 3, {d, 0}, true},
        callback_case{"step_longer_than_stream", 9.0, true, 0, 2, 3, {a, 0}, true},
        // Beyond float's range: the position becomes infinite, never undefined.
        callback_case{"huge_finite_speed_ends", 1e300, true, 0, 2, 3, {a, 0}, true},
        callback_case{"huge_negative_speed_ends", -1e300, false, 2, 2, 3, {c, 0}, true},
        // A caller's record may hold a NaN position: neither inside nor ended.
        callback_case{"nan_position_is_silence", 1.0, true, NAN, 3, 2, std::vector<float>(6, 0.0f),
                      false}),
    [](const auto &info) { return std::string(info.param.name); });

// The same record is used for both buffers, so the second one has to notice the changed switch and
// go on from the stored position.
TEST(Callback, LoopSwitchedOffWhilePlayingEndsAtTheNextExit)
{
    double speed = 1.0;
    uint8_t loop = 1;
    end_counter counter;
    auto *record = make_record(abcd, 4, 1, 0, &speed, &loop, &counter);
    // Six frames of a four-frame loop leave the position at 2, so the next buffer must begin with
    // c.
    EXPECT_EQ(run_callback(record, 6, 1).output, (std::vector<float>{a, b, c, d, a, b}));
    loop = 0;
    played rest = run_callback(record, 6, 1);
    // After d the position reaches 4 with no wrap to bring it back, and the remaining four frames
    // are silence.
    EXPECT_EQ(rest.output, (std::vector<float>{c, d, 0, 0, 0, 0}));
    EXPECT_EQ(rest.results.back(), paComplete);
    EXPECT_EQ(counter.calls, 1);
}

TEST(Callback, StereoFramesAreInterleavedChannelZeroFirst)
{
    float stereo[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    double speed = 1.0;
    uint8_t loop = 0;
    // The start of 1 counts frames, not values: with two channels the first value read is at index
    // 2. Two frames remain, and the third of the buffer is silent.
    auto *record = make_record(stereo, 3, 2, 1, &speed, &loop, nullptr);
    played result = run_callback(record, 3, 1);
    EXPECT_EQ(result.output, (std::vector<float>{0.2f, -0.2f, 0.3f, -0.3f, 0, 0}));
    EXPECT_EQ(result.results.back(), paComplete);
}

// Looping cannot keep an empty stream alive: a wrap adds or takes away zero frames, so the
// position never gets inside.
TEST(Callback, StreamWithoutFramesWritesSilenceAndEnds)
{
    double speed = 1.0;
    uint8_t loop = 1;
    end_counter counter;
    auto *record = make_record(nullptr, 0, 2, 0, &speed, &loop, &counter);
    played result = run_callback(record, 2, 3);
    EXPECT_EQ(result.output, std::vector<float>(4, 0.0f));
    // Exactly one result shows that playback completed in the first call, though three were
    // allowed.
    EXPECT_EQ(result.results, std::vector<int>{paComplete});
    EXPECT_EQ(counter.calls, 1);
}

TEST(Callback, ABufferOfNoFramesEndsOnlyAPositionAtOrPastTheEnd)
{
    double speed = 1.0;
    uint8_t loop = 0;
    end_counter counter;
    auto *inside = make_record(abcd, 4, 1, 3, &speed, &loop, &counter);
    // With no frames asked for there is nothing to write, so a null output buffer is allowed.
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, inside), paContinue);
    std::free(inside);
    // A position before the start ends playback only after a frame has been stepped, and here
    // there is none. The record therefore stays with the test, which frees it.
    auto *before = make_record(abcd, 4, 1, -0.5f, &speed, &loop, &counter);
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, before), paContinue);
    std::free(before);
    EXPECT_EQ(counter.calls, 0);
    // Position 4 is the first one past the last frame. This record is not freed below, because
    // completion has taken it from the test.
    auto *at_end = make_record(abcd, 4, 1, 4, &speed, &loop, &counter);
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, at_end), paComplete);
    EXPECT_EQ(counter.calls, 1);
}

TEST(Callback, PositionIsStoredAtEveryFrame)
{
    double speed = 1.5;
    uint8_t loop = 1;
    auto *record = make_record(abcd, 4, 1, 0, &speed, &loop, nullptr);
    // One call of three frames with looping on cannot complete here, so the record may still be
    // read and freed afterwards.
    run_callback(record, 3, 1);
    EXPECT_EQ(record->current_sample, 0.5f); // 0, 1.5, 3, then 4.5 wraps to 0.5
    std::free(record);
}

TEST(Callback, CallerThreadMayChangeSpeedAndLoopWhileItPlays)
{
    // Under ThreadSanitizer this also shows that the values shared with the
    // audio thread are accessed without a data race.
    std::vector<float> samples(1000, 0.5f);
    double speed = 1.0;
    uint8_t loop = 1;
    auto *record = make_record(samples.data(), 1000, 1, 0, &speed, &loop, nullptr);
    std::atomic<bool> done{false};
    // These two counters are plain variables: only the audio thread writes them, and the main
    // thread reads them after join.
    int calls_continued = 0;
    size_t frames_not_sound = 0;
    std::thread audio([&] {
        std::vector<float> out(256);
        // The loop makes a fixed number of calls and does not stop at an early end, so the record
        // must never complete; the looping and the small speeds see to that.
        for (int call = 0; call < 4000; ++call) {
            calls_continued +=
                portaudio_callback(nullptr, out.data(), 256, nullptr, 0, record) == paContinue;
            // Every sample of the sound is 0.5, so anything else is silence or a read from a wrong
            // place, whatever the position was.
            frames_not_sound += size_t(
                std::count_if(out.begin(), out.end(), [](float value) { return value != 0.5f; }));
        }
        done = true;
    });
    // Looping on, whatever the speed: every frame is sound, the playback never
    // ends, and every position read lies inside the stream.
    size_t positions_outside = 0;
    // Runs without a pause, so that the changes fall at as many different moments of the callback
    // as possible.
    for (int flip = 0; !done; ++flip) {
        // Both speeds are far shorter than the 1000 frames, so a single wrap always brings the
        // position back inside. The stores are atomic because the audio thread reads the same
        // variables at the same time.
        std::atomic_ref<double>(speed).store(flip % 2 ? -1.5 : 0.75, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(loop).store(1, std::memory_order_relaxed);
        float position =
            std::atomic_ref<float>(record->current_sample).load(std::memory_order_relaxed);
        // Written as a negated range test so that a NaN position counts as outside too.
        positions_outside += !(position >= 0.0f && position < 1000.0f);
    }
    // After this the audio thread's counters can be read and the record freed.
    audio.join();
    EXPECT_EQ(calls_continued, 4000);
    EXPECT_EQ(frames_not_sound, 0u);
    EXPECT_EQ(positions_outside, 0u);
    std::free(record);
}

} // namespace
