// Playback through real PortAudio into a captured ALSA device.
#include "pavi.h"
#include "support.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::test_stream;

// Waits until the playback of `counter` has called its end function.
bool wait_for_end(const test::end_counter &counter, std::chrono::seconds limit = 30s)
{
    // Returns false when the limit passes first; callers then leave the process, because the
    // playback may still be using their variables.
    return test::wait_until([&] { return counter.calls != 0; }, limit);
}

// Plays `stream` through the captured device in the current (child) process
// and returns the captured frames from the first sound frame on.
std::vector<float> play_captured(PV_audio_stream &stream, double speed, double start)
{
    // The capture has to be set up before playback starts, so that the device is opened into it.
    std::string capture = test::capture_playback();
    uint8_t loop = 0;
    test::end_counter counter;
    // The playback gets the addresses of speed, loop and counter, which live in this call, so the
    // function must not return before the end has been reported.
    PV_play_stream_dynamic(&stream, &speed, &loop, start, test::count_end, &counter);
    // std::exit does not destroy this function's locals, so a playback still running keeps valid
    // variables. Status 3 marks the timeout.
    if (!wait_for_end(counter))
        std::exit(3);
    // The player is stopped before the capture is read, so the file is examined only when playback
    // is over.
    PV_kill_player();
    return test::captured_frames(capture, stream.channel_count);
}

// Expected output: the frames from `first` in steps of `step` (floored
// positions), while they stay inside the stream.
std::vector<float> expected_frames(const test_stream &source, double first, double step)
{
    std::vector<float> out;
    uint32_t channels = source.stream.channel_count;
    // Both bounds are needed, since a negative step leaves the stream below 0. The steps used
    // here, 1, -1 and 0.5, add up exactly in double, so no rounding can shift a frame.
    for (double position = first; position >= 0 && position < source.stream.sample_count;
         position += step)
        for (uint32_t c = 0; c < channels; ++c)
            out.push_back(source.samples[size_t(position) * channels + c]);
    return out;
}

// A playback as its caller asks for it, with the frame at which it should be heard to begin.
struct capture_case {
    const char *name;
    uint32_t frames;
    uint8_t channels;
    double rate;
    double speed;
    // What the play function is given; -1 starts at the end of the stream.
    double start_second;
    // In frames, and written out by hand so that the library's conversion is checked: 0.5 seconds
    // at 48000 Hz is frame 24000. Backwards from the end of 5000 frames the first sound is frame
    // 4999.
    double first_position;
};

void PrintTo(const capture_case &value, std::ostream *out) { *out << value.name; }

class RealPlayback : public testing::TestWithParam<capture_case> {};

TEST_P(RealPlayback, CapturedFramesAreTheStreamsAtItsSpeed)
{
    const capture_case &test_case = GetParam();
    auto result = test::run_in_child([&] {
        test_stream source(test_case.frames, test_case.channels, test_case.rate);
        auto captured = play_captured(source.stream, test_case.speed, test_case.start_second);
        test::expect_sound_then_silence(
            captured, expected_frames(source, test_case.first_position, test_case.speed));
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Capture, RealPlayback,
    testing::Values(capture_case{"speed_1", 5000, 1, 44100, 1.0, 0, 0},
                    // The first frame, due at the end of the stream, is silence.
                    capture_case{"backwards_from_the_end", 5000, 1, 44100, -1.0, -1, 4999},
                    capture_case{"speed_half", 3001, 1, 22050, 0.5, 0, 0},
                    capture_case{"stereo", 4000, 2, 48000, 1.0, 0, 0},
                    capture_case{"from_half_a_second", 30000, 1, 48000, 1.0, 0.5, 24000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RealPlayback, PlayStreamPlaysALoadedFileOnceFromItsStart)
{
    test::wav file{.channels = 2, .rate = 22050};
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
        captured = test::captured_frames(capture, 2);
        test::expect_sound_then_silence(
            captured, std::vector<float>(stream->pcm_data, stream->pcm_data + 2000));
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(RealPlayback, StreamIsOpenedWithTheChannelsAndRateOfTheSound)
{
    auto result = test::run_in_child([] {
        // This capture begins with a WAVE header, which is where the channels and rate of the
        // opened device are read from.
        std::string capture = test::capture_playback(true);
        test_stream source(1000, 3, 32000);
        double speed = 1;
        uint8_t loop = 0;
        test::end_counter counter;
        PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, test::count_end, &counter);
        if (!wait_for_end(counter))
            std::exit(3);
        PV_kill_player();
        test::bytes header = test::read_bytes(capture);
        // Guards the fixed offsets below; 44 bytes are the size of a plain header up to its data.
        if (header.size() < 44)
            std::exit(4);
        // Little-endian fields: the channel count is in bytes 22 and 23, the rate in bytes 24 to
        // 27. 32000 is 0x7D00, stored as 00 7D 00 00.
        unsigned channels = header[22] | header[23] << 8;
        unsigned rate =
            header[24] | header[25] << 8 | header[26] << 16 | unsigned(header[27]) << 24;
        // The numbers reach the parent as the child's printed output, so a mismatch shows the
        // values themselves.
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
        test::end_counter counter;
        PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, test::count_end, &counter);
        // The record is not read: its release is not ordered after a caller's
        // reads. Reverse once some sound has reached the capture file.
        std::error_code no_file_yet;
        while (std::filesystem::file_size(capture, no_file_yet) < 64 * 1024 || no_file_yet)
            std::this_thread::sleep_for(100us);
        std::atomic_ref<double>(speed).store(-1.0, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(loop).store(0, std::memory_order_relaxed);
        if (!wait_for_end(counter))
            std::exit(3);
        PV_kill_player();
        std::vector<float> captured = test::captured_frames(capture, 1);
        // Up frame by frame from 0 to a turning point, round the loop as many
        // times as the device played it before the reversal, then down to
        // frame 0.
        const size_t length = source.samples.size();
        size_t turn = 0;
        while (turn + 1 < captured.size() &&
               captured[turn + 1] == source.samples[(turn + 1) % length])
            ++turn;
        if (turn < 1000)
            std::exit(4);
        std::vector<float> expected;
        for (size_t i = 0; i <= turn; ++i)
            expected.push_back(source.samples[i % length]);
        for (size_t frame = turn % length; frame-- > 0;)
            expected.push_back(source.samples[frame]);
        test::expect_sound_then_silence(captured, expected);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.output;
}

// Also counts the entries . and .. and the descriptor that reading the folder opens. They are the
// same in each count, so only differences between counts mean anything.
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
                // A new counter for each playback, so an earlier end cannot be taken for this
                // one's.
                test::end_counter counter;
                PV_play_stream_dynamic(&source.stream, &speed, &loop, 0, test::count_end, &counter);
                if (!wait_for_end(counter, 10s))
                    std::exit(3);
                // The baseline is taken after 21 playbacks, when files opened once and kept are
                // already included.
                if (i == 20)
                    after_warm_up = open_descriptors();
            }
            // Finished streams are closed by the library's closer soon after,
            // not at once: a few may still be open at either count.
            int at_end = open_descriptors();
            // Waits up to 100 times 20 ms, about 2 seconds, for the count to settle. Even one
            // descriptor left behind per playback would add nearly 3000, far above the allowance
            // of 8.
            for (int wait = 0; wait < 100 && at_end > after_warm_up + 8; ++wait) {
                std::this_thread::sleep_for(20ms);
                at_end = open_descriptors();
            }
            PV_kill_player();
            std::printf("%d %d", after_warm_up, at_end);
            std::exit(at_end <= after_warm_up + 8 ? 0 : 1);
        },
        240);
    EXPECT_EQ(result.status, 0) << "open files after warm-up and at the end: " << result.output;
}

} // namespace
