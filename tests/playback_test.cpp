/*
 * Tests playback at two levels. Direct tests hand portaudio_callback a malloc'd record and compare
 * the written samples, the returned status and the end-function count with tables or with a slow
 * reference model. Tests through real PortAudio run in a child process, play into a capture file
 * and compare the captured frames with the source stream. A child reports through its exit status
 * and its output, because an expectation that fails there is not recorded in the parent. The
 * remaining tests check refused calls, the starting and stopping of the player, and where standard
 * output goes.
 */
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Four values that differ from each other and from silence, so an output sample tells which frame
// it came from.
const float a = 0.1f, b = 0.2f, c = 0.3f, d = 0.4f;
float abcd[] = {a, b, c, d};

// Lives on the test's stack, and its address is the argument given to the end function. It must
// therefore outlive the record that points to it.
struct end_counter {
    std::atomic<int> calls{0};
    std::atomic<void *> last_pointer{nullptr};
};

void count_end(void *pointer)
{
    auto *counter = static_cast<end_counter *>(pointer);
    // The argument is kept so that a test can check that the end function received the very
    // pointer stored in the record.
    counter->last_pointer = pointer;
    counter->calls.fetch_add(1);
}

// A record as a caller would build it, malloc'd because the callback frees it.
pa_callback_data *make_record(float *samples, uint32_t frames, uint32_t channels, float start,
                              double *speed, uint8_t *loop, end_counter *counter)
{
    // The whole struct is assigned at once, so no field keeps the indeterminate bytes malloc
    // returns. A null counter yields a record without an end function.
    auto *record = static_cast<pa_callback_data *>(std::malloc(sizeof(pa_callback_data)));
    *record = pa_callback_data{start,   samples, channels, frames,
                               nullptr, speed,   loop,     counter ? count_end : nullptr,
                               counter};
    return record;
}

struct played {
    // Samples are interleaved, so this grows by buffer times channel count values per call,
    // trailing silence included.
    std::vector<float> output; // every value written, buffer after buffer
    std::vector<int> results;  // what each call returned
};

// Calls the callback in buffers of `buffer` frames until it completes or
// `max_calls` calls have been made.
played run_callback(pa_callback_data *record, unsigned long buffer, int max_calls)
{
    played result;
    // Read before the first call, because the record is gone once a call has returned paComplete.
    uint32_t channels = record->channel_count;
    for (int call = 0; call < max_calls; ++call) {
        // The filler -9 occurs in no expected output, so a sample the callback leaves unwritten
        // shows up as a mismatch instead of passing for silence.
        std::vector<float> out(buffer * channels, -9.0f);
        int status = portaudio_callback(nullptr, out.data(), buffer, nullptr, 0, record);
        result.output.insert(result.output.end(), out.begin(), out.end());
        result.results.push_back(status);
        // A further call after completion would use a freed record, so the loop has to stop here.
        if (status == paComplete)
            break;
    }
    return result;
}

// One row of the callback table, always played on the four mono samples in abcd.
struct callback_case {
    const char *name;
    double speed;
    bool loop;
    // Position in frames, not seconds. It may lie at or past the end, as 4 and 7 do in a stream of
    // four frames.
    float start;
    unsigned long buffer;
    // Upper limit on calls. A case that never completes uses it up exactly, which fixes the length
    // of its expected output.
    int calls;
    std::vector<float> expected;
    // Also decides who frees the record: the callback when true, the test when false.
    bool completes;
};

// Makes gtest print the case name in failure messages rather than the raw bytes of the struct.
void PrintTo(const callback_case &value, std::ostream *out) { *out << value.name; }

class CallbackCases : public testing::TestWithParam<callback_case> {};

TEST_P(CallbackCases, WriteTheDocumentedFrames)
{
    const callback_case &test_case = GetParam();
    double speed = test_case.speed;
    uint8_t loop = test_case.loop;
    end_counter counter;
    // The record holds the addresses of speed and loop, so both locals must stay alive for as long
    // as it is being played.
    auto *record = make_record(abcd, 4, 1, test_case.start, &speed, &loop, &counter);
    played result = run_callback(record, test_case.buffer, test_case.calls);
    EXPECT_EQ(result.output, test_case.expected);
    EXPECT_EQ(result.results.back(), test_case.completes ? paComplete : paContinue);
    EXPECT_EQ(counter.calls, test_case.completes ? 1 : 0);
    if (test_case.completes)
        EXPECT_EQ(counter.last_pointer, &counter);
    else
        std::free(record);
}

// A frame is written from the floored position before the position is advanced. At speed 1.5 with
// loop the positions are 0, 1.5, 3, 0.5 (4.5 - 4), 2, 3.5, 1, 2.5, 0, giving a b d a c d b c a.
// Playing backwards from 4 first writes one silent frame, as 4 is outside the stream, then reads
// frames 3 to 0. A wrap moves by a single stream length: a step of 9 from 0 gives 9 - 4 = 5, still
// outside, so the stream ends even though loop is on.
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

// Six looping frames read positions 0, 1, 2, 3, 0, 1 and leave the position at 2. With loop off
// the second buffer reads 2 and 3, reaches 4 and completes, and the rest of it is silence.
TEST(Callback, LoopSwitchedOffWhilePlayingEndsAtTheNextExit)
{
    double speed = 1.0;
    uint8_t loop = 1;
    end_counter counter;
    auto *record = make_record(abcd, 4, 1, 0, &speed, &loop, &counter);
    EXPECT_EQ(run_callback(record, 6, 1).output, (std::vector<float>{a, b, c, d, a, b}));
    loop = 0;
    // The same record can be used again because the first call left it unfinished. This call
    // completes it, so the test does not free it.
    played rest = run_callback(record, 6, 1);
    EXPECT_EQ(rest.output, (std::vector<float>{c, d, 0, 0, 0, 0}));
    EXPECT_EQ(rest.results.back(), paComplete);
    EXPECT_EQ(counter.calls, 1);
}

// Starting at frame 1 skips two samples, not one: the position counts frames and is multiplied by
// the channel count. Frames 1 and 2 are played, and the third frame of the buffer is silence.
TEST(Callback, StereoFramesAreInterleavedChannelZeroFirst)
{
    float stereo[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    double speed = 1.0;
    uint8_t loop = 0;
    auto *record = make_record(stereo, 3, 2, 1, &speed, &loop, nullptr);
    played result = run_callback(record, 3, 1);
    EXPECT_EQ(result.output, (std::vector<float>{0.2f, -0.2f, 0.3f, -0.3f, 0, 0}));
    EXPECT_EQ(result.results.back(), paComplete);
}

// With a length of 0, position 0 is already outside and a wrap adds or subtracts nothing, so loop
// cannot keep the stream alive. One buffer of 2 frames by 2 channels gives the four zeros.
TEST(Callback, StreamWithoutFramesWritesSilenceAndEnds)
{
    double speed = 1.0;
    uint8_t loop = 1;
    end_counter counter;
    auto *record = make_record(nullptr, 0, 2, 0, &speed, &loop, &counter);
    played result = run_callback(record, 2, 3);
    EXPECT_EQ(result.output, std::vector<float>(4, 0.0f));
    EXPECT_EQ(result.results, std::vector<int>{paComplete});
    EXPECT_EQ(counter.calls, 1);
}

// With no frame to write, the position is not advanced, so the callback can judge only where it
// already stands. A negative position does not complete here, since a forward step could still
// bring it inside.
TEST(Callback, ABufferOfNoFramesEndsOnlyAPositionAtOrPastTheEnd)
{
    double speed = 1.0;
    uint8_t loop = 0;
    end_counter counter;
    auto *inside = make_record(abcd, 4, 1, 3, &speed, &loop, &counter);
    // The output pointer may be null because a buffer of zero frames has no sample to write.
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, inside), paContinue);
    std::free(inside);
    auto *before = make_record(abcd, 4, 1, -0.5f, &speed, &loop, &counter);
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, before), paContinue);
    std::free(before);
    EXPECT_EQ(counter.calls, 0);
    auto *at_end = make_record(abcd, 4, 1, 4, &speed, &loop, &counter);
    EXPECT_EQ(portaudio_callback(nullptr, nullptr, 0, nullptr, 0, at_end), paComplete);
    EXPECT_EQ(counter.calls, 1);
}

// The comparison is exact because multiples of 0.5 this small are held by a float without
// rounding.
TEST(Callback, PositionIsStoredAtEveryFrame)
{
    double speed = 1.5;
    uint8_t loop = 1;
    auto *record = make_record(abcd, 4, 1, 0, &speed, &loop, nullptr);
    run_callback(record, 3, 1);
    EXPECT_EQ(record->current_sample, 0.5f); // 0, 1.5, 3, then 4.5 wraps to 0.5
    std::free(record);
}

TEST(Callback, CallerThreadMayChangeSpeedAndLoopWhileItPlays)
{
    // Under ThreadSanitizer this shows that the values shared with the audio
    // thread are accessed without a data race.
    std::vector<float> samples(1000, 0.5f);
    double speed = 1.0;
    // Loop stays 1 for the whole test, so the stream never completes and the record remains valid
    // for the reads below and for the final free.
    uint8_t loop = 1;
    auto *record = make_record(samples.data(), 1000, 1, 0, &speed, &loop, nullptr);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> out(256);
        for (int call = 0; call < 4000; ++call)
            portaudio_callback(nullptr, out.data(), 256, nullptr, 0, record);
        done = true;
    });
    // Starts inside the accepted range, so the test also holds if the audio thread is done before
    // the first read.
    float seen = 0;
    for (int flip = 0; !done; ++flip) {
        // The variables are plain, so each side has to go through atomic_ref to avoid a data race.
        // Relaxed order is enough, as no other data is published through them.
        std::atomic_ref<double>(speed).store(flip % 2 ? -1.5 : 0.75, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(loop).store(1, std::memory_order_relaxed);
        seen = std::atomic_ref<float>(record->current_sample).load(std::memory_order_relaxed);
    }
    audio.join();
    // The speeds are multiples of 0.25, which a float holds exactly below 1000. A backward wrap
    // such as -0.5 + 1000 = 999.5 therefore cannot round up to 1000.
    EXPECT_GE(seen, 0.0f);
    EXPECT_LT(seen, 1000.0f);
    std::free(record);
}

// The single-precision rules written out frame by frame, as plainly as they
// read: the model that the callback's faster loop must match bit for bit.
struct model_record {
    float position;
    // Once set, model_buffer writes only silence. It corresponds to the callback having returned
    // paComplete.
    bool finished = false;
};

// Takes a speed and a loop value per frame, writes the frame at the current position, then steps,
// wraps and checks for the end, in that order. Both vectors need at least frame_count entries.
std::vector<float> model_buffer(model_record &model, const std::vector<float> &samples,
                                uint32_t channels, unsigned long frame_count,
                                const std::vector<double> &speeds,
                                const std::vector<uint8_t> &loops)
{
    const auto frames = uint32_t(samples.size() / channels);
    const float sample_count = float(frames);
    // Zero-filled in advance, so frames outside the stream and frames after the end are silent
    // without further code.
    std::vector<float> out(frame_count * channels, 0.0f);
    for (unsigned long frame = 0; frame < frame_count && !model.finished; ++frame) {
        float p = model.position;
        // Both comparisons are false for a NaN position, which gives silence and keeps NaN away
        // from the conversion to size_t, where it would be undefined.
        if (p >= 0.0f && p < sample_count)
            for (uint32_t c = 0; c < channels; ++c)
                out[frame * channels + c] = samples[size_t(p) * channels + c];
        double speed = speeds[frame];
        if (!std::isnan(speed)) {
            // The sum is formed in double and rounded once to float. Rounding the speed to float
            // first could change the last bit of the result.
            double sum = double(p) + speed;
            // Converting a double beyond float's range is undefined behaviour, so such a sum is
            // turned into an infinity by hand. For example, 0 + 1e300 becomes +infinity, which no
            // wrap brings back, and the stream ends.
            p = std::fabs(sum) > double(std::numeric_limits<float>::max())
                    ? float(sum > 0 ? INFINITY : -INFINITY)
                    : float(sum);
        }
        // Wraps once and in float. A position of -1e-30 plus a length of 4 rounds to exactly 4,
        // which is the end, so such a tiny backward step from 0 finishes the stream despite the
        // loop.
        if (loops[frame]) {
            if (p >= sample_count)
                p -= sample_count;
            else if (p < 0.0f)
                p += sample_count;
        }
        model.position = p;
        // A NaN position fails both tests and so never finishes.
        model.finished = p >= sample_count || p < 0.0f;
    }
    // Without frames the loop above never ran, so the end is checked here, and only on the upper
    // side.
    if (frame_count == 0 && model.position >= sample_count)
        model.finished = true;
    return out;
}

// Mixes ordinary speeds with steps too small to move most float positions, both zeros, steps
// longer than the streams, values beyond float's range, infinities and NaN.
double speed_values[] = {1.0,   0.5,    1.5,      -1.0,      2.0,         -0.5, 0.3,
                         -2.7,  0.1,    1e-9,     -1e-30,    0.0,         -0.0, 7.25,
                         1e300, -1e300, INFINITY, -INFINITY, std::nan("")};

// Random streams, starts, speeds and loop switches, changed between buffers as
// a caller would change them.
TEST(Callback, MatchesTheFrameByFrameRulesBitForBit)
{
    // The fixed seed repeats the same trials on every run, so a reported trial number can be
    // reproduced.
    std::mt19937 random(20261220);
    for (int trial = 0; trial < 20000; ++trial) {
        uint32_t channels = 1 + random() % 3;
        // Between 0 and 11 frames, so empty streams are covered and the ends are reached often.
        uint32_t frames = random() % 12;
        std::vector<float> samples(size_t(frames) * channels);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i + 1);
        // Reaches two frames beyond either end, so playback can also begin outside the stream.
        float start = std::uniform_real_distribution<float>(-2.0f, float(frames) + 2.0f)(random);
        // Whole numbers are rare in the distribution above, so a quarter of the starts are floored
        // to hit the exact boundaries, such as position 0 or the length itself.
        if (random() % 4 == 0)
            start = std::floor(start);
        double speed = 0.0;
        uint8_t loop = 0;
        auto *record = make_record(samples.data(), frames, channels, start, &speed, &loop, nullptr);
        model_record model{start};
        // The model decides when to stop, because after the matching paComplete the record may not
        // be passed to the callback again.
        for (int call = 0; call < 6 && !model.finished; ++call) {
            // Zero is among the values, which exercises the separate rule for buffers without
            // frames.
            unsigned long frame_count = random() % 9;
            std::vector<double> speeds(frame_count);
            std::vector<uint8_t> loops(frame_count);
            speed = speed_values[random() % std::size(speed_values)];
            loop = uint8_t(random() % 2);
            for (unsigned long f = 0; f < frame_count; ++f) {
                speeds[f] = speed;
                loops[f] = loop;
            }
            // Runs first, so that model.finished already holds the status expected from the
            // callback.
            std::vector<float> expected =
                model_buffer(model, samples, channels, frame_count, speeds, loops);
            std::vector<float> out(frame_count * channels, -9.0f);
            int result = portaudio_callback(nullptr, out.data(), frame_count, nullptr, 0, record);
            ASSERT_EQ(result, model.finished ? paComplete : paContinue) << "trial " << trial;
            ASSERT_EQ(out, expected) << "trial " << trial << ", call " << call;
            // The stored position may be read only while the record still exists. Comparing bits
            // also tells 0.0 from -0.0, which a float comparison would treat as equal.
            if (!model.finished) {
                ASSERT_EQ(std::bit_cast<uint32_t>(record->current_sample),
                          std::bit_cast<uint32_t>(model.position))
                    << "trial " << trial << ", call " << call;
            }
        }
        if (!model.finished)
            std::free(record);
    }
}

// ---------------------------------------------------------------------------
// Through real PortAudio, into a captured ALSA device

// A stream whose every sample is non-zero and whose frames can be told apart.
struct test_stream {
    std::vector<float> samples;
    PV_audio_stream stream;
    // The stream points into the samples vector, so it is built after the vector has its final
    // size and is valid only as long as this object.
    test_stream(uint32_t frames, uint8_t channels, double rate) : samples(size_t(frames) * channels)
    {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = value_of(i);
        stream = PV_audio_stream{samples.data(), rate, channels, frames};
    }
    // Values run from 1/65536 to 65521/65536: never 0, below 1 and exact in a float. Sample 0
    // gives 1/65536. Samples 65521 apart share a value, but neighbours always differ.
    static float value_of(size_t index) { return float(index % 65521 + 1) / 65536.0f; }
};

// Set by the end function while the test polls it from its own thread, hence atomic.
struct ended_flag {
    std::atomic<bool> ended{false};
};

void set_ended(void *flag) { static_cast<ended_flag *>(flag)->ended = true; }

// Returns false when the limit passes first, and callers in a child then exit with a status of
// their own.
bool wait_for(const std::atomic<bool> &flag, std::chrono::seconds limit = 30s)
{
    return test::wait_until([&] { return flag.load(); }, limit);
}

// Plays `stream` through the captured device in the current (child) process
// and returns the captured frames from the first sound frame on.
std::vector<float> play_captured(PV_audio_stream &stream, double speed, double start)
{
    std::string capture = test::capture_playback();
    uint8_t loop = 0;
    ended_flag flag;
    // The player is given the addresses of speed, loop and flag, which are locals of this
    // function, so it must not return before the end has been signalled.
    PV_play_stream_dynamic(&stream, &speed, &loop, start, set_ended, &flag);
    if (!wait_for(flag.ended))
        std::exit(3);
    PV_kill_player();
    return test::captured_frames(capture, stream.channel_count);
}

// Expected output: the frames from `first` in steps of `step` (floored
// positions), while they stay inside the stream.
std::vector<float> expected_frames(const test_stream &source, double first, double step)
{
    // The position is a double, which counts frames exactly well beyond 2^24 and so can serve as
    // the reference for long streams. At step 0.5 each frame appears twice: 0, 0.5, 1, 1.5 read
    // frames 0, 0, 1, 1.
    std::vector<float> out;
    uint32_t channels = source.stream.channel_count;
    for (double position = first; position >= 0 && position < source.stream.sample_count;
         position += step)
        for (uint32_t c = 0; c < channels; ++c)
            out.push_back(source.samples[size_t(position) * channels + c]);
    return out;
}

// The captured frames must begin with `expected` and hold only silence after it.
void expect_capture(const std::vector<float> &captured, const std::vector<float> &expected)
{
    ASSERT_GE(captured.size(), expected.size());
    // Looks for the first mismatch by index, so a failure prints one position instead of two
    // vectors with millions of samples.
    size_t first_difference = 0;
    while (first_difference < expected.size() &&
           captured[first_difference] == expected[first_difference])
        ++first_difference;
    EXPECT_EQ(first_difference, expected.size()) << "captured frames differ from there on";
    for (size_t i = expected.size(); i < captured.size(); ++i)
        ASSERT_EQ(captured[i], 0.0f) << "sound after the end, at " << i;
}

// One playback to capture, with the start given twice: in seconds for the player and as a frame
// position for the expected output.
struct capture_case {
    const char *name;
    uint32_t frames;
    uint8_t channels;
    double rate;
    double speed;
    // In seconds. The cases that play backwards pass -1 to start at the end of the stream.
    double start_second;
    // Position of the first audible frame, in frames. From the end at speed -0.5 it is the length
    // minus 0.5, since the silent frame at the end is not part of the captured frames.
    double first_position;
};

void PrintTo(const capture_case &value, std::ostream *out) { *out << value.name; }

// The instantiated tests are registered under Capture/RealPlayback, apart from the plain
// RealPlayback tests below.
class RealPlayback : public testing::TestWithParam<capture_case> {};

TEST_P(RealPlayback, CapturedFramesAreTheStreamsAtItsSpeed)
{
    const capture_case &test_case = GetParam();
    auto result = test::run_in_child([&] {
        test_stream source(test_case.frames, test_case.channels, test_case.rate);
        auto captured = play_captured(source.stream, test_case.speed, test_case.start_second);
        expect_capture(captured,
                       expected_frames(source, test_case.first_position, test_case.speed));
        // Carries failures recorded in the child over to the parent, which sees nothing but the
        // status and the output.
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

// Above 2^24 neighbouring floats are 2 apart, so a step of 1 falls midway and rounds to the even
// mantissa. From 2^24 + 3000 a step of -1 rounds back to the same value, while from 2^24 + 4098 it
// lands on 2^24 + 4096. The rate 8192 is a power of two, so the odd start frame divided by it is
// exact in a double.
INSTANTIATE_TEST_SUITE_P(
    Capture, RealPlayback,
    testing::Values(capture_case{"speed_1", 5000, 1, 44100, 1.0, 0, 0},
                    // The first frame, due at the end of the stream, is silence.
                    capture_case{"backwards_from_the_end", 5000, 1, 44100, -1.0, -1, 4999},
                    capture_case{"speed_half", 3001, 1, 22050, 0.5, 0, 0},
                    capture_case{"stereo", 4000, 2, 48000, 1.0, 0, 0},
                    capture_case{"from_half_a_second", 30000, 1, 48000, 1.0, 0.5, 24000},
                    // Past 2^24 frames a single-precision position no longer
                    // moves: the playback must carry on at the right speed.
                    capture_case{"long_speed_1", (1u << 24) + 3000, 1, 44100, 1.0, 0, 0},
                    capture_case{"long_speed_half", (1u << 24) + 3000, 1, 44100, 0.5, 0, 0},
                    capture_case{"long_backwards", (1u << 24) + 3000, 1, 44100, -1.0, -1,
                                 (1u << 24) + 2999},
                    capture_case{"long_backwards_half", (1u << 24) + 3000, 1, 44100, -0.5, -1,
                                 (1u << 24) + 2999.5},
                    // Here a float step from the end moves two frames at once.
                    capture_case{"long_backwards_even_mantissa", (1u << 24) + 4098, 1, 44100, -1.0,
                                 -1, (1u << 24) + 4097},
                    capture_case{"long_backwards_odd_length", (1u << 24) + 4099, 1, 44100, -1.0, -1,
                                 (1u << 24) + 4098},
                    // An odd start past 2^24, which a float cannot hold.
                    capture_case{"long_from_an_odd_frame", (1u << 24) + 4099, 1, 8192, 1.0,
                                 ((1u << 24) + 2835) / 8192.0, (1u << 24) + 2835}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RealPlayback, PlayStreamPlaysALoadedFileOnceFromItsStart)
{
    test::wav file{.channels = 2, .rate = 22050};
    // Sample values 1 to 2000 make 1000 stereo frames. None is zero, so the first sample already
    // counts as sound.
    for (int i = 0; i < 2000; ++i)
        test::put_16(file.data, uint16_t(i + 1));
    std::string path = test::write_file(test::temp_dir() + "/ramp.wav", file.build());
    auto result = test::run_in_child([&] {
        std::string capture = test::capture_playback();
        PV_audio_stream *stream = PV_load_audio_file(path.c_str(), 0);
        if (!stream || !PV_play_stream(stream))
            std::exit(2);
        // No end function: wait until the last sample has been captured.
        float last = 2000.0f / 32768.0f;
        std::vector<float> captured;
        for (int tries = 0; tries < 3000; ++tries) {
            captured = test::captured_frames(capture, 2);
            if (captured.size() >= 2000 && captured[1999] == last)
                break;
            std::this_thread::sleep_for(5ms);
        }
        PV_kill_player();
        // Read again after the player has stopped, so that the check for silence covers the whole
        // capture.
        captured = test::captured_frames(capture, 2);
        expect_capture(captured, std::vector<float>(stream->pcm_data, stream->pcm_data + 2000));
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(RealPlayback, StreamIsOpenedWithTheChannelsAndRateOfTheSound)
{
    auto result = test::run_in_child([] {
        // This capture keeps a file header, from which the format of the opened stream is read.
        std::string capture = test::capture_playback(true);
        test_stream source(1000, 3, 32000);
        double speed = 1;
        uint8_t loop = 0;
        ended_flag flag;
        PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, set_ended, &flag);
        if (!wait_for(flag.ended))
            std::exit(3);
        PV_kill_player();
        test::bytes header = test::read_bytes(capture);
        if (header.size() < 44)
            std::exit(4);
        // A WAV header stores the channel count at byte 22 and the sample rate at byte 24, low
        // byte first. A rate of 32000 is 0x7D00, stored as 00 7D 00 00. The top byte is made
        // unsigned before the shift so that it cannot overflow an int.
        unsigned channels = header[22] | header[23] << 8;
        unsigned rate =
            header[24] | header[25] << 8 | header[26] << 16 | unsigned(header[27]) << 24;
        std::printf("%u %u", channels, rate);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "3 32000");
}

TEST(RealPlayback, SpeedChangedByTheCallerReversesTheSound)
{
    auto result = test::run_in_child([] {
        std::string capture = test::capture_playback();
        test_stream source(4000000, 1, 44100);
        double speed = 1.0;
        uint8_t loop = 1;
        ended_flag flag;
        PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, set_ended, &flag);
        // The record is not read: its release is not ordered after a caller's
        // reads. Reverse once some sound has reached the capture file.
        std::error_code no_file_yet;
        // On an error file_size returns the largest possible value, which is not below the limit,
        // so the error code must be tested as well to keep waiting until the file exists.
        while (std::filesystem::file_size(capture, no_file_yet) < 64 * 1024 || no_file_yet)
            std::this_thread::sleep_for(100us);
        std::atomic_ref<double>(speed).store(-1.0, std::memory_order_relaxed);
        // With loop off, the reversed sound ends when it steps below frame 0 instead of wrapping
        // to the last frame.
        std::atomic_ref<uint8_t>(loop).store(0, std::memory_order_relaxed);
        if (!wait_for(flag.ended))
            std::exit(3);
        PV_kill_player();
        std::vector<float> captured = test::captured_frames(capture, 1);
        // Up frame by frame from 0 to a turning point, then down to frame 0.
        size_t turn = 0;
        // Neighbouring samples differ, so the climb stops at the first captured frame that does
        // not continue upwards.
        while (turn + 1 < captured.size() && captured[turn + 1] == source.samples[turn + 1])
            ++turn;
        // The turn has to lie well inside the stream. Otherwise the speed change came too early or
        // too close to the loop point to prove anything.
        if (turn < 1000 || turn >= 3990000)
            std::exit(4);
        std::vector<float> expected(source.samples.begin(),
                                    source.samples.begin() + long(turn) + 1);
        // The turning frame is played once. With turn 3 the expected frames are 0 1 2 3 2 1 0.
        for (size_t frame = turn; frame-- > 0;)
            expected.push_back(source.samples[frame]);
        expect_capture(captured, expected);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. That surplus
// is the same each time, so only differences between two counts mean anything.
int open_descriptors()
{
    int count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (readdir(folder))
        ++count;
    closedir(folder);
    return count;
}

TEST(RealPlayback, ThousandsOfPlaybacksKeepTheOpenFilesFlat)
{
    auto result = test::run_in_child(
        [] {
            test::discard_playback(); // only the number of open files matters here
            test_stream source(64, 1, 48000);
            double speed = 1;
            uint8_t loop = 0;
            int after_warm_up = 0;
            for (int i = 0; i < 3000; ++i) {
                ended_flag flag;
                PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, set_ended, &flag);
                if (!wait_for(flag.ended, 10s))
                    std::exit(3);
                // The first playbacks may open files that stay open for good, so the baseline is
                // taken after 21 of them.
                if (i == 20)
                    after_warm_up = open_descriptors();
            }
            // Counted before the player is killed, so that files still held for finished playbacks
            // are included.
            int at_end = open_descriptors();
            PV_kill_player();
            std::printf("%d %d", after_warm_up, at_end);
            // Eight files of slack allow for small variation, while a leak of one file per
            // playback would add almost 3000.
            std::exit(at_end <= after_warm_up + 8 ? 0 : 1);
        },
        240);
    EXPECT_EQ(result.status, 0) << "open files after warm-up and at the end: " << result.output;
}

// ---------------------------------------------------------------------------
// Errors and the player's lifecycle

TEST(Playback, NoOutputDeviceIsFatal)
{
    auto result = test::run_in_child([] {
        test::remove_audio_devices();
        test_stream source(10, 1, 44100);
        PV_play_stream(&source.stream);
        // Reached only if the call returns. The expected status 1 therefore shows that the library
        // itself ended the process.
        std::exit(0);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.starts_with("PortAudio error: -")) << result.output;
    EXPECT_TRUE(result.output.ends_with("\n"));
}

TEST(Playback, MissingArgumentsAreRefusedWithoutOpeningAnything)
{
    auto result = test::run_in_child([] {
        test_stream source(10, 1, 44100);
        double speed = 1;
        uint8_t loop = 0;
        // The calls are chained with &&, so one that is accepted stops the chain and its
        // successors' messages are missing from the output as well.
        bool refused =
            !PV_play_stream(nullptr) &&
            !PV_play_stream_dynamic(&source.stream, nullptr, &loop, 0, nullptr, nullptr) &&
            !play_stream(&source.stream, &speed, &speed, nullptr, 0, nullptr, nullptr);
        std::exit(refused && !player_is_initialized ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "cannot play, no audio stream given\n"
                             "cannot play, no speed or loop value given\n"
                             "cannot play, no speed or loop value given\n");
}

// The bars split the output into stages: a kill before any start is refused, a second start is
// refused, a stopped player can be started again, and a second kill is refused.
TEST(Player, LifecycleRefusesRequestsInTheWrongState)
{
    auto result = test::run_in_child([] {
        test::capture_playback();
        PV_kill_player();
        std::printf("|");
        PV_init_player();
        PV_init_player();
        std::printf("|%d|", player_is_initialized);
        PV_kill_player();
        PV_init_player();
        PV_kill_player();
        PV_kill_player();
        std::printf("|%d", player_is_initialized);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "cannot kill, player isn't initilized|cannot init, already started|1|"
                             "cannot kill, player isn't initilized|0");
}

TEST(Player, InitialisationAttachesOutputToTheTerminal)
{
    std::string dir = test::temp_dir();
    std::string redirected = dir + "/stdout";
    int terminal = -1;
    // The child gets the new terminal as its controlling terminal and as its three standard
    // streams, and the parent reads the other side.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test::capture_playback();
        int fd = open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        // Output to a regular file is buffered, so this text reaches the file only if the buffer
        // is flushed before standard output is moved to the terminal.
        std::printf("before init\n");
        PV_init_player();
        std::printf("after init\n");
        // _exit does not flush stdio buffers, so this has to be done by hand.
        std::fflush(stdout);
        _exit(0);
    }
    std::string seen;
    char chunk[256];
    // Ends when the child's side is closed, which Linux reports as a read error rather than end of
    // file. Reading comes before waitpid so that the child cannot block on a full terminal buffer.
    for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
        seen.append(chunk, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Searched for rather than compared whole, as the terminal turns the newline into a carriage
    // return and newline.
    EXPECT_NE(seen.find("after init"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("before init"), std::string::npos);
    EXPECT_EQ(test::read_text(redirected), "before init\n");
}

// The line sent to standard error must not turn up in the captured output, so the two streams have
// to stay separate.
TEST(Player, WithoutATerminalOutputStaysWhereItWas)
{
    auto result = test::run_in_child([] {
        test::capture_playback();
        std::printf("before|");
        PV_init_player();
        std::printf("after");
        std::fprintf(stderr, "to stderr\n");
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "before|after");
}

} // namespace
