// Streamed voices rendered offline, frame by frame against the same sound in
// memory: the two play in lockstep, the one in memory on the left, the
// streamed one on the right.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t frame_total = 800000; // mono: past the ring's 128 blocks of 4096
constexpr int64_t block = 4096;

test::bytes mono_wav(int64_t frames)
{
    test::wav format{.channels = 1, .rate = 44100, .bits = 16};
    format.data.reserve(size_t(frames) * 2);
    for (int64_t f = 0; f < frames; ++f) {
        int value = int((f * 7) % 65000) - 32500;
        test::put_16(format.data, uint16_t(value == 0 ? 1 : value));
    }
    return format.build();
}

// The file's frames as floats, read by libsndfile, in a record of our own.
struct memory_sound {
    std::vector<float> samples;
    PV_audio_stream stream{};
    explicit memory_sound(const std::string &path)
    {
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        samples.resize(size_t(info.frames));
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        stream = PV_audio_stream{samples.data(), double(info.samplerate), 1, uint32_t(info.frames)};
    }
};

const std::string &long_file()
{
    static std::string path =
        test::write_file(test::temp_dir() + "/long.wav", mono_wav(frame_total));
    return path;
}

struct lockstep_case {
    const char *name;
    double start;
    double speed;
    bool loop;
    uint64_t loop_start, loop_end;
    double seek;           // while paused, before they start; < 0: none
    int64_t output_frames; // rendered after the resume; 0: until the sound ends
    PV_quality quality;
    int64_t part_first = 0;  // the part of the file played as the sound
    int64_t part_frames = 0; // 0: the whole file
};

void PrintTo(const lockstep_case &c, std::ostream *out) { *out << c.name; }

class StreamedVoice : public testing::TestWithParam<lockstep_case> {};

// Output frames until the case's voice reaches the end of the sound it plays.
double frames_till_the_end(const lockstep_case &c)
{
    const double from = c.seek >= 0 ? c.seek : c.start;
    if (c.loop && !(c.speed > 0 && c.loop_end && from >= double(c.loop_end))) // it loops
        return INFINITY;
    const double frames = double(c.part_frames ? c.part_frames : frame_total);
    return (c.speed > 0 ? frames - from : from) / std::abs(c.speed);
}

// Renders the case's voices, then checks left against right frame by frame:
// offline a streamed voice never starves, so the two are equal throughout.
TEST_P(StreamedVoice, PlaysTheFramesOfTheSoundInMemory)
{
    const lockstep_case c = GetParam();
    const std::string path = long_file();
    memory_sound sound(path);
    if (c.part_frames) {
        sound.stream.pcm_data += c.part_first;
        sound.stream.sample_count = uint32_t(c.part_frames);
    }
    test::offline_engine offline(2, 0, 44100);
    test::voice_end memory_end, streamed_end;
    PV_voice *voices[2] = {};
    for (int v = 0; v < 2; ++v) {
        PV_voice_options options = test::voice_options(v ? &streamed_end : &memory_end);
        options.pan = v ? 1 : -1;
        options.start_frame = c.start;
        options.speed = c.speed;
        options.loop = c.loop;
        options.loop_start = c.loop_start;
        options.loop_end = c.loop_end;
        options.quality = c.quality;
        options.paused = 1;
        PV_result played =
            v ? PV_play_sound_file_part(offline.engine, path.c_str(), uint64_t(c.part_first),
                                        uint64_t(c.part_frames), &options, 0, &voices[v])
              : PV_play_sound(offline.engine, &sound.stream, &options, &voices[v]);
        ASSERT_EQ(played, PV_OK) << v;
        if (c.seek >= 0) {
            ASSERT_EQ(PV_seek_voice(voices[v], c.seek), PV_OK);
        }
    }
    std::vector<float> heard;
    offline.render(64, heard); // the paused voices take their seeks
    ASSERT_EQ(PV_resume_voices(voices, 2), PV_OK);
    const size_t silent_before = heard.size() / 2;
    if (c.output_frames == 0) {
        ASSERT_TRUE(offline.render_until([&] { return memory_end.calls != 0; },
                                         size_t(frames_till_the_end(c)) + 10000, heard));
        EXPECT_EQ(streamed_end.calls, 1);
    } else {
        offline.render(size_t(c.output_frames), heard);
    }
    PV_voice_state states[2];
    for (int v = 0; v < 2; ++v)
        ASSERT_EQ(PV_get_voice_state(voices[v], &states[v]), PV_OK);
    EXPECT_EQ(states[1].starved_frames, 0u);
    EXPECT_EQ(states[1].end_result, PV_OK);
    EXPECT_EQ(states[0].ended, states[1].ended);
    for (PV_voice *voice : voices)
        EXPECT_EQ(PV_release_voice(voice), PV_OK);

    const size_t frames = heard.size() / 2;
    size_t sounding = 0, different = 0, first_different = 0;
    for (size_t f = 0; f < frames; ++f) {
        sounding += heard[2 * f] != 0;
        if (heard[2 * f] != heard[2 * f + 1] && different++ == 0)
            first_different = f;
    }
    EXPECT_EQ(different, 0u) << "from frame " << first_different << " of " << frames;
    // Most of what was played sounds: the frames compared are not silence.
    const double played = std::min(double(frames - silent_before), frames_till_the_end(c));
    EXPECT_GT(double(sounding), 0.9 * played);
}

constexpr uint64_t across_start = 3 * block - 700, across_end = 5 * block + 300;

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedVoice,
    testing::Values(
        lockstep_case{"forward_to_the_end", 0, 1, false, 0, 0, -1, 0, PV_QUALITY_LINEAR},
        lockstep_case{"backward_from_the_end", double(frame_total - 1), -1, false, 0, 0, -1, 0,
                      PV_QUALITY_LINEAR},
        lockstep_case{"backward_at_speed_2", double(frame_total - 1), -2, false, 0, 0, -1, 0,
                      PV_QUALITY_DROP},
        lockstep_case{"forward_at_speed_16", 0, 16, false, 0, 0, -1, 0, PV_QUALITY_LINEAR},
        lockstep_case{"half_speed", 400000, 0.5, false, 0, 0, -1, 100000, PV_QUALITY_LINEAR},
        lockstep_case{"loop_region_across_blocks", double(across_end - 2000), 1.25, true,
                      across_start, across_end, -1, 60000, PV_QUALITY_LINEAR},
        lockstep_case{"backward_through_zero_into_the_end", 3000, -1.5, true, 0, 0, -1, 60000,
                      PV_QUALITY_LINEAR},
        lockstep_case{"seek_forward", 1000, 2, false, 0, 0, 700000, 40000, PV_QUALITY_LINEAR},
        lockstep_case{"seek_backward", 700000, -1, false, 0, 0, 50000, 40000, PV_QUALITY_LINEAR},
        lockstep_case{"part_forward_to_its_end", 0, 1.5, false, 0, 0, -1, 0, PV_QUALITY_LINEAR,
                      100001, 150000},
        lockstep_case{"part_backward_round_its_loop", 1000, -1, true, 0, 0, -1, 80000,
                      PV_QUALITY_SINC, 300000, 60000},
        // Outside its loop region a voice plays the frames there are: on to
        // the end from after it, into it from after it backward, and from a
        // seek past its end.
        lockstep_case{"after_its_loop_region_to_the_end", 700000, 1.25, true, across_start,
                      across_end, -1, 0, PV_QUALITY_LINEAR},
        lockstep_case{"backward_from_after_its_loop_region_into_it", double(across_end + 3000),
                      -1.5, true, across_start, across_end, -1, 40000, PV_QUALITY_CUBIC},
        lockstep_case{"seek_past_its_loop_region", double(across_start + 100), 1, true,
                      across_start, across_end, 400000, 40000, PV_QUALITY_DROP},
        // Both seams read across, by kernels of four frames and of 32.
        lockstep_case{"sinc_round_its_loop", double(across_end - 2000), 0.75, true, across_start,
                      across_end, -1, 60000, PV_QUALITY_SINC},
        lockstep_case{"cubic_backward_round_its_loop", double(across_start + 1000), -1.25, true,
                      across_start, across_end, -1, 60000, PV_QUALITY_CUBIC},
        // loop_end - 1 and loop_start lie 1024 frames apart.
        lockstep_case{"linear_round_a_loop_of_1025_frames", 5000, 1, true, 5000, 6025, -1, 20000,
                      PV_QUALITY_LINEAR}),
    [](const auto &info) { return std::string(info.param.name); });

// A file cut short while its voice plays ends the voice with a result and its
// end function, before the sound's end; a missing file is refused.
TEST(StreamedVoiceFailures, ATruncatedFileEndsTheVoiceWithAResult)
{
    std::string path = test::write_file(test::temp_dir() + "/cut.wav", mono_wav(frame_total));
    test::offline_engine offline(2, 0, 44100);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    options.quality = PV_QUALITY_LINEAR;
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound_file(offline.engine, path.c_str(), &options, 0, &voice), PV_OK);
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    std::vector<float> heard;
    ASSERT_TRUE(offline.render_until([&] { return end.calls != 0; }, frame_total, heard))
        << "the voice played on to the end of the sound";
    PV_voice_state state{};
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.end_result, PV_ERROR_UNREADABLE_FILE);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);

    PV_voice *refused = nullptr;
    EXPECT_EQ(PV_play_sound_file(offline.engine, (path + ".missing").c_str(), nullptr, 0, &refused),
              PV_ERROR_NO_SUCH_FILE);
    EXPECT_EQ(refused, nullptr);
}

// A FIFO opens without waiting for a writer: PV_play_sound_file on one that
// no writer opens, and on one whose writer stalls after a part of the file,
// fails with PV_ERROR_UNREADABLE_FILE once the pipe has had nothing to read
// for 2 s, the two side by side.
TEST(StreamedVoiceFailures, AFIFOWithoutAWriterOrWithAStalledOneFailsInTime)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = 1;
    PV_engine *engine = nullptr;
    ASSERT_EQ(PV_open_engine(&options, &engine), PV_OK);
    const std::string unwritten = test::temp_dir() + "/unwritten";
    const std::string stalled = test::temp_dir() + "/stalled";
    for (const std::string &fifo : {unwritten, stalled})
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct play {
        std::string path;
        std::atomic<bool> done{false};
        PV_result result = PV_OK;
        std::string detail;
        std::thread thread;
    } plays[2];
    for (int i = 0; i < 2; ++i) {
        plays[i].path = i == 0 ? unwritten : stalled;
        plays[i].thread = std::thread([&on = plays[i], engine] {
            PV_voice *voice = nullptr;
            on.result = PV_play_sound_file(engine, on.path.c_str(), nullptr, 0, &voice);
            on.detail = PV_last_error_detail();
            on.done = true;
        });
    }
    const test::bytes head = mono_wav(100000);
    int writer = open(stalled.c_str(), O_WRONLY); // once its reader has opened it
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, head.data(), 4096), 4096);
    const bool returned =
        test::wait_until([&] { return plays[0].done.load() && plays[1].done.load(); }, 10s);
    EXPECT_TRUE(returned) << "a FIFO held PV_play_sound_file";
    if (!returned) {
        // A reader that waits for a writer, or for more, is let go.
        int unblocking = open(unwritten.c_str(), O_WRONLY | O_NONBLOCK);
        close(unblocking);
    }
    close(writer);
    for (play &on : plays) {
        on.thread.join();
        EXPECT_EQ(on.result, PV_ERROR_UNREADABLE_FILE) << on.path;
        EXPECT_NE(on.detail.find(on.path), std::string::npos) << on.detail;
    }
    EXPECT_EQ(PV_close_engine(engine), PV_OK);
}

} // namespace
