// The streamed sound driven directly, the test thread standing for the audio
// thread, against the same sound whole (and, read through the interpolator,
// against the same frames in memory): real files from the WAV writer, flac and
// sox, a virtual file whose reads the test holds back, a FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "interpolate.h"
#include "memory_source.h"
#include "streamed_sound.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using pavi::streamed_sound;
constexpr int64_t block = streamed_sound::block_frames;
constexpr int channels = 2;
constexpr int64_t frame_total = 600000; // 146 blocks, more than twice the stereo ring
// The stereo ring's blocks, as the header states them.
constexpr int64_t slot_count = int64_t(streamed_sound::ring_bytes) / (block * channels * 4);

// Never zero (so silence is told from sound), and frames of different blocks
// at the same offset differ (so a stale frame is told from the right one).
int16_t sample_at(int64_t frame, int channel)
{
    int value = int((frame * 7 + channel * 5003) % 65000) - 32500;
    return int16_t(value == 0 ? 1 : value);
}

test::bytes wav_bytes(int64_t frames)
{
    test::wav format{.channels = channels, .rate = 44100, .bits = 16};
    format.data.reserve(size_t(frames) * channels * 2);
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            test::put_16(format.data, uint16_t(sample_at(f, c)));
    return format.build();
}

std::vector<float> read_whole(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error("libsndfile cannot open " + path);
    std::vector<float> samples(size_t(info.frames) * info.channels);
    samples.resize(size_t(sf_readf_float(file, samples.data(), info.frames)) * info.channels);
    sf_close(file);
    return samples;
}

// The reader's decoding of a whole file.
std::vector<float> read_with_pavi(const std::string &path)
{
    PV_audio_stream *sound = nullptr;
    if (PV_read_sound_file(path.c_str(), &sound, nullptr) != PV_OK)
        throw std::runtime_error("cannot read " + path);
    std::vector<float> samples(sound->pcm_data, sound->pcm_data + size_t(sound->sample_count) *
                                                                      sound->channel_count);
    std::free(sound->pcm_data);
    std::free(sound);
    return samples;
}

void run_tool(const std::string &command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

struct files {
    std::string dir = test::temp_dir();
    std::string wav = test::write_file(dir + "/long.wav", wav_bytes(frame_total));
    std::string flac = dir + "/long.flac";
    std::string ogg = dir + "/long.ogg";
    std::vector<float> wav_frames; // from the samples written, not from a reader
    std::vector<float> ogg_frames; // libsndfile's decoding from the first frame on
    std::string mp3 = dir + "/long.mp3";
    std::vector<float> mp3_frames; // the reader's decoding (libmpg123) from the first frame on
    std::string untagged_mp3 = dir + "/untagged.mp3"; // no Xing frame: its length is scanned
    std::vector<float> untagged_mp3_frames;
    files()
    {
        run_tool("flac -s -o " + flac + " " + wav);
        run_tool("sox " + wav + " " + ogg);
        for (int64_t f = 0; f < frame_total; ++f)
            for (int c = 0; c < channels; ++c)
                wav_frames.push_back(float(sample_at(f, c)) / 32768.0f);
        ogg_frames = read_whole(ogg);
        run_tool("lame --quiet -V 2 " + wav + " " + mp3);
        run_tool("lame --quiet -V 2 -t " + wav + " " + untagged_mp3);
        mp3_frames = read_with_pavi(mp3);
        untagged_mp3_frames = read_with_pavi(untagged_mp3);
    }
};

const files &sounds()
{
    static files made;
    return made;
}

// The long WAV file, and its samples as written.
struct source_file {
    std::string dir = test::temp_dir();
    std::string wav = test::write_file(dir + "/long.wav", wav_bytes(frame_total));
    std::vector<float> frames;
    source_file()
    {
        for (int64_t f = 0; f < frame_total; ++f)
            for (int c = 0; c < channels; ++c)
                frames.push_back(float(sample_at(f, c)) / 32768.0f);
    }
};

const source_file &source()
{
    static source_file made;
    return made;
}

// The long WAV file encoded by ffmpeg with `codec` into a file of
// `extension` (without the tests' stand-in for libjack, which its libavdevice
// cannot use), and the reader's decoding of it from the first frame on; made
// only for the tests that read it.
struct encoded_file {
    std::string path;
    std::vector<float> frames;
};

const encoded_file &encoded(const std::string &codec, const std::string &extension)
{
    static std::map<std::string, encoded_file> made;
    encoded_file &file = made[codec];
    if (file.path.empty()) {
        file.path = source().dir + "/long_" + codec + "." + extension;
        run_tool("env -u LD_LIBRARY_PATH ffmpeg -v error -nostdin -y -i " + source().wav +
                 " -c:a " + codec + " " + file.path);
        file.frames = read_with_pavi(file.path);
    }
    return file;
}

std::unique_ptr<streamed_sound> open_file(const std::string &path, double start = 0)
{
    std::unique_ptr<streamed_sound> sound;
    PV_result result = streamed_sound::open(path.c_str(), start, 1, 0, sound);
    if (result != PV_OK)
        throw std::runtime_error(path + ": " + PV_result_text(result) + " " +
                                 PV_last_error_detail());
    return sound;
}

bool wait_for(const std::function<bool()> &done) { return test::wait_until(done, 10s); }

// The frame a reference holds, or silence outside it.
std::vector<float> expected_frame(const std::vector<float> &reference, int64_t index)
{
    if (index < 0 || size_t(index + 1) * channels > reference.size())
        return std::vector<float>(channels, 0.0f);
    return {reference.begin() + index * channels, reference.begin() + (index + 1) * channels};
}

std::vector<float> got_frame(const streamed_sound &sound, int64_t index)
{
    const float *frame = sound.frame(index);
    return {frame, frame + channels};
}

// Equal, each sample within `tolerance`.
bool near(const std::vector<float> &got, const std::vector<float> &expected, float tolerance)
{
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - expected[i]) <= tolerance))
            return false;
    return got.size() == expected.size();
}

struct loop_region {
    int64_t start, end;
};

// Plays `count` output frames as a voice would (dropping the fraction), from
// `position` at a speed changing by `acceleration` each frame, waiting for
// each frame the decoder has not got yet; the first frame that differs from
// the reference fails the test.
void play(streamed_sound &sound, const std::vector<float> &reference, double position, double speed,
          int64_t count, double acceleration = 0, const loop_region *loop = nullptr,
          float tolerance = 0)
{
    if (loop)
        sound.set_loop(true, loop->start, loop->end);
    for (int64_t i = 0; i < count; ++i) {
        int64_t index = int64_t(std::floor(position));
        sound.publish(index, speed);
        ASSERT_TRUE(wait_for([&] { return sound.holds(index); })) << "frame " << index;
        ASSERT_TRUE(near(got_frame(sound, index), expected_frame(reference, index), tolerance))
            << "output frame " << i << ", sound frame " << index << ", speed " << speed << ": "
            << testing::PrintToString(got_frame(sound, index)) << " for "
            << testing::PrintToString(expected_frame(reference, index));
        position += speed;
        speed += acceleration;
        if (loop && speed >= 0 && position >= double(loop->end))
            position -= double(loop->end - loop->start);
        if (loop && speed < 0 && position < double(loop->start))
            position += double(loop->end - loop->start);
    }
}

struct format_case {
    const char *name;
    const std::string *(*path)();
    const std::vector<float> *(*reference)();
    // How far a frame decoded after a seek may be from the decoding from the
    // start: AAC's noise substitution draws other noise after its decoder is
    // reset, Opus's decoder converges over its pre-roll.
    float tolerance = 0;
};

void PrintTo(const format_case &format, std::ostream *out) { *out << format.name; }

class StreamedFormats : public testing::TestWithParam<format_case> {
protected:
    const std::string &path() const { return *GetParam().path(); }
    const std::vector<float> &reference() const { return *GetParam().reference(); }
};

TEST_P(StreamedFormats, ForwardBackwardAndThroughZeroLikeTheWholeSound)
{
    auto sound = open_file(path());
    EXPECT_EQ(size_t(sound->frame_count()) * channels, reference().size());
    EXPECT_FALSE(sound->is_whole());
    const float tolerance = GetParam().tolerance;
    play(*sound, reference(), 0, 1.5, 40 * block, 0, nullptr, tolerance);
    // Backward from the last frame, past the first ring's worth.
    play(*sound, reference(), double(frame_total - 1), -3.0, 30 * block, 0, nullptr, tolerance);
    // Slowing from speed 2 to -2: it turns round and goes back over the same frames.
    play(*sound, reference(), 300000, 2.0, 4 * block, -1.0 / double(block), nullptr, tolerance);
    // Backward through the first frame into silence.
    play(*sound, reference(), 3000, -1.0, 3100, 0, nullptr, tolerance);
    EXPECT_EQ(sound->result(), PV_OK);
}

TEST_P(StreamedFormats, SeeksBothWaysAreReadyOnceTheyArePrepared)
{
    auto sound = open_file(path(), 200000);
    // The open waits a moment for its first block, which a slow decoder (Opus
    // from WebM under valgrind) may take longer to make.
    ASSERT_TRUE(sound->prepare(200000, 10000));
    EXPECT_TRUE(sound->holds(200000));
    for (int64_t target : {550000, 12345, 401000, 4096 * 60}) {
        ASSERT_TRUE(sound->prepare(target, 10000)) << target;
        sound->publish(target, 1.0);
        for (int64_t f = target; f < (target / block + 1) * block; ++f)
            ASSERT_TRUE(
                near(got_frame(*sound, f), expected_frame(reference(), f), GetParam().tolerance))
                << target;
        play(*sound, reference(), double(target), 1.0, block, 0, nullptr, GetParam().tolerance);
    }
    EXPECT_EQ(sound->starved_frames(), 0u);
}

// Ogg Vorbis goes through libvorbisfile, MP3 through libmpg123 and MP4 and
// WebM through libavformat, whose seeks are exact, against a decoding from the
// start (ALAC against the samples written).
INSTANTIATE_TEST_SUITE_P(
    Files, StreamedFormats,
    testing::Values(
        format_case{"wav", [] { return &sounds().wav; }, [] { return &sounds().wav_frames; }},
        format_case{"flac", [] { return &sounds().flac; }, [] { return &sounds().wav_frames; }},
        format_case{"ogg", [] { return &sounds().ogg; }, [] { return &sounds().ogg_frames; }},
        format_case{"mp3", [] { return &sounds().mp3; }, [] { return &sounds().mp3_frames; }},
        format_case{"untagged_mp3", [] { return &sounds().untagged_mp3; },
                    [] { return &sounds().untagged_mp3_frames; }},
        format_case{"alac", [] { return &encoded("alac", "m4a").path; },
                    [] { return &source().frames; }},
        format_case{"aac", [] { return &encoded("aac", "m4a").path; },
                    [] { return &encoded("aac", "m4a").frames; }, 0.05f},
        format_case{"opus", [] { return &encoded("libopus", "webm").path; },
                    [] { return &encoded("libopus", "webm").frames; }, 0.02f}),
    [](const auto &info) { return std::string(info.param.name); });

// At speed 16 either way the decoder fills the ring ahead (63 blocks, 0.37 s
// at 44.1 kHz); at speed 1 it stops at half the ring (32 blocks, 3 s).
TEST(StreamedSound, ReadsAheadAsFarAsTheSpeedTakes)
{
    const auto &reference = sounds().wav_frames;
    for (double speed : {16.0, -16.0}) {
        const int64_t start = speed > 0 ? 10 * block : frame_total - 10 * block;
        const int64_t far = start + int64_t(speed / 16) * (slot_count - 2) * block;
        auto sound = open_file(sounds().wav, double(start));
        sound->publish(start, speed);
        ASSERT_TRUE(wait_for([&] { return sound->holds(far); })) << speed;
        for (int64_t f = start; f != far; f += int64_t(speed))
            ASSERT_EQ(got_frame(*sound, f), expected_frame(reference, f)) << f;
        EXPECT_EQ(sound->starved_frames(), 0u) << speed;
    }
    auto sound = open_file(sounds().wav, 10 * block);
    sound->publish(10 * block, 1.0);
    ASSERT_TRUE(wait_for([&] { return sound->holds(10 * block + 31 * block); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sound->holds(10 * block + 40 * block));
}

// A paused voice's decoder, its ring full, backs off: polled every 2 ms it
// woke 500 times a second; backed off, about 11 (at most every 89 ms for a
// stereo sound at 44.1 kHz, half the time its read-ahead lasts at speed 16).
TEST(StreamedSound, AnIdleDecoderBacksOff)
{
    const int64_t start = 10 * block;
    auto sound = open_file(sounds().wav, double(start));
    sound->publish(start, 1.0);
    ASSERT_TRUE(wait_for([&] { return sound->holds(start + (slot_count / 2 - 1) * block); }));
    std::this_thread::sleep_for(400ms); // the grace of 100 ms, and the waits doubling
    const uint64_t before = sound->wake_ups();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(sound->wake_ups() - before, 30u);
    // Moved, it reads ahead of the new position.
    sound->publish(start + 20 * block, 1.0);
    EXPECT_TRUE(wait_for([&] { return sound->holds(start + (20 + slot_count / 2 - 1) * block); }));
}

// A span holds in place the frames from the start of its block to the end of
// the next block's first tail_frames, as the ring goes round forward (where
// each tail is read on from the block before) and backward, and stops at a
// loop region's seam.
TEST(StreamedSound, SpansHoldTheFramesOfTheirBlocksInPlace)
{
    const auto &reference = sounds().wav_frames;
    auto expect_span = [&](const streamed_sound &sound, int64_t index, int64_t first, int64_t end) {
        const pavi::frame_span span = sound.span(index);
        ASSERT_EQ(span.first, first) << index;
        ASSERT_EQ(span.count, end - first) << index;
        ASSERT_TRUE(std::equal(span.frames, span.frames + span.count * channels,
                               reference.begin() + first * channels))
            << index;
    };
    const int64_t blocks = (frame_total + block - 1) / block;
    auto sound = open_file(sounds().wav);
    for (double speed : {16.0, -16.0})
        for (int64_t b = speed > 0 ? 0 : blocks - 1; b >= 0 && b < blocks;
             b += int64_t(speed) / 16) {
            const int64_t index = b * block + 100;
            sound->publish(index, speed);
            ASSERT_TRUE(wait_for([&] { return sound->holds(index); }));
            expect_span(*sound, index, b * block,
                        std::min(frame_total, (b + 1) * block + streamed_sound::tail_frames));
        }
    EXPECT_EQ(sound->span(frame_total).count, 0);

    const loop_region loop{3 * block - 700, 5 * block + 300};
    sound->set_loop(true, loop.start, loop.end);
    sound->publish(4 * block, 1.0);
    ASSERT_TRUE(wait_for([&] { return sound->holds(loop.start) && sound->holds(loop.end - 1); }));
    expect_span(*sound, loop.start, loop.start, 3 * block + streamed_sound::tail_frames);
    expect_span(*sound, 5 * block, 5 * block, loop.end);
    EXPECT_EQ(sound->span(loop.start - 1).count, 0);
    EXPECT_EQ(sound->span(loop.end).count, 0);
}

// A voice playing at speed 1 has its decoder wake as its blocks are due: at
// most every 89 ms for a stereo sound at 44.1 kHz (polled every 2 ms, it woke
// 250 times in the half second).
TEST(StreamedSound, APlayingVoicesDecoderWakesAsItsBlocksAreDue)
{
    const int64_t start = 10 * block;
    auto sound = open_file(sounds().wav, double(start));
    sound->publish(start, 1.0);
    ASSERT_TRUE(wait_for([&] { return sound->holds(start + (slot_count / 2 - 1) * block); }));
    const uint64_t before = sound->wake_ups();
    const auto began = std::chrono::steady_clock::now();
    for (std::chrono::steady_clock::duration played{}; played < 500ms;
         played = std::chrono::steady_clock::now() - began) {
        const int64_t position =
            start + int64_t(std::chrono::duration<double>(played).count() * 44100);
        sound->publish(position, 1.0);
        ASSERT_TRUE(sound->holds(position + block)) << position;
        std::this_thread::sleep_for(1ms); // a buffer's time
    }
    EXPECT_LE(sound->wake_ups() - before, 12u);
}

// A region from inside block 2 to inside block 5: the decoder has the frames
// after the wrap before the voice gets there, both ways, and a kernel reading
// past an end reads across the seam.
TEST(StreamedSound, LoopRegionAcrossBlocks)
{
    const auto &reference = sounds().wav_frames;
    const loop_region loop{3 * block - 700, 5 * block + 300};
    std::vector<float> looped; // the region over and over, from its start
    for (int round = 0; round < 4; ++round)
        looped.insert(looped.end(), reference.begin() + loop.start * channels,
                      reference.begin() + loop.end * channels);

    auto sound = open_file(sounds().wav, double(loop.end - 100));
    sound->set_loop(true, loop.start, loop.end);
    sound->publish(loop.end - 100, 1.0);
    EXPECT_TRUE(wait_for([&] { return sound->holds(loop.start); }));
    EXPECT_EQ(got_frame(*sound, loop.end), expected_frame(reference, loop.start));
    EXPECT_EQ(got_frame(*sound, loop.end + 5), expected_frame(reference, loop.start + 5));

    std::vector<float> heard;
    double position = double(loop.end - 100);
    for (int64_t i = 0; i < 3 * (loop.end - loop.start); ++i) {
        int64_t index = int64_t(position);
        sound->publish(index, 1.0);
        ASSERT_TRUE(wait_for([&] { return sound->holds(index); }));
        auto frame = got_frame(*sound, index);
        heard.insert(heard.end(), frame.begin(), frame.end());
        position = position + 1 >= double(loop.end) ? double(loop.start) : position + 1;
    }
    std::vector<float> expected(reference.begin() + (loop.end - 100) * channels,
                                reference.begin() + loop.end * channels);
    expected.insert(expected.end(), looped.begin(),
                    looped.begin() + long(heard.size() - expected.size()));
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(sound->starved_frames(), 0u);

    // Backward from just after the start: the end of the region comes next.
    auto backward = open_file(sounds().wav, double(loop.start + 50));
    backward->set_loop(true, loop.start, loop.end);
    backward->publish(loop.start + 50, -1.0);
    EXPECT_TRUE(wait_for([&] { return backward->holds(loop.end - 1); }));
    play(*backward, reference, double(loop.start + 50), -1.0, 2 * (loop.end - loop.start), 0,
         &loop);
}

// A seek from outside a loop region to past its end is ready once the block
// there is decoded, not after the wait for a block of the region.
TEST(StreamedSound, ASeekPastTheLoopRegionIsReadyOnceItsBlockIs)
{
    auto sound = open_file(sounds().wav, 50000);
    sound->set_loop(true, 0, 1000);
    sound->publish(50000, 1.0);
    const int64_t target = 300000;
    ASSERT_TRUE(sound->prepare(target, 10000));
    sound->publish(target, 1.0);
    for (int64_t f = target; f < target + 100; ++f)
        ASSERT_EQ(got_frame(*sound, f), expected_frame(sounds().wav_frames, f)) << f;
    EXPECT_EQ(sound->starved_frames(), 0u);
}

// A virtual file over the WAV's bytes whose reads wait while the test holds
// them back, or fail.
struct held_file {
    test::bytes data = wav_bytes(frame_total);
    sf_count_t at = 0;
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    bool failing = false;

    static held_file &of(void *user) { return *static_cast<held_file *>(user); }
    void hold(bool on)
    {
        std::lock_guard lock(mutex);
        holding = on;
        released.notify_all();
    }
    static SF_VIRTUAL_IO io()
    {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void *user) { return sf_count_t(of(user).data.size()); };
        io.seek = [](sf_count_t offset, int whence, void *user) {
            held_file &file = of(user);
            sf_count_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? file.at
                                                   : sf_count_t(file.data.size());
            file.at = std::clamp<sf_count_t>(base + offset, 0, sf_count_t(file.data.size()));
            return file.at;
        };
        io.read = [](void *to, sf_count_t count, void *user) {
            held_file &file = of(user);
            std::unique_lock lock(file.mutex);
            file.released.wait_for(lock, 20s, [&] { return !file.holding; });
            if (file.failing)
                return sf_count_t(0);
            count = std::min(count, sf_count_t(file.data.size()) - file.at);
            std::memcpy(to, file.data.data() + file.at, size_t(count));
            file.at += count;
            return count;
        };
        io.write = [](const void *, sf_count_t, void *) { return sf_count_t(0); };
        io.tell = [](void *user) { return of(user).at; };
        return io;
    }
    std::unique_ptr<streamed_sound> open()
    {
        SF_VIRTUAL_IO virtual_io = io();
        SF_INFO info{};
        SNDFILE *file = sf_open_virtual(&virtual_io, SFM_READ, &info, this);
        if (!file)
            throw std::runtime_error("sf_open_virtual failed");
        std::unique_ptr<streamed_sound> sound;
        if (streamed_sound::open(file, info, -1, 0, 1, 0, sound) != PV_OK)
            throw std::runtime_error("streamed_sound::open failed");
        return sound;
    }
};

TEST(StreamedSound, AStarvedFramePlaysAsSilenceAndCountsOnce)
{
    held_file file;
    auto sound = file.open();
    file.hold(true);
    const int64_t far = 400000;
    sound->publish(far, 1.0);
    for (int pass = 0; pass < 3; ++pass) // a kernel asks for each frame more than once
        for (int64_t f = far; f < far + 300; ++f)
            ASSERT_EQ(got_frame(*sound, f), std::vector<float>(channels, 0.0f)) << f;
    EXPECT_EQ(sound->starved_frames(), 300u);
    EXPECT_EQ(sound->result(), PV_OK);
    file.hold(false);
    ASSERT_TRUE(wait_for([&] { return sound->holds(far + 299); }));
    for (int64_t f = far; f < far + 300; ++f)
        ASSERT_EQ(got_frame(*sound, f), expected_frame(sounds().wav_frames, f)) << f;
    EXPECT_EQ(sound->starved_frames(), 300u);
}

// The decoder rewriting slots while the reader copies from them: every frame
// read is the right one or silence, never a frame of another block.
TEST(StreamedSound, NeverPlaysAStaleFrameWhileSlotsAreRewritten)
{
    const auto &reference = sounds().wav_frames;
    auto sound = open_file(sounds().wav);
    uint64_t silent = 0, right = 0;
    uint32_t random = 12345;
    auto next = [&] { return random = random * 1103515245u + 12345u; };
    // Half a second of races at least, and on until both outcomes were seen
    // (a slow run, under valgrind, may need many more rounds to see both).
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (elapsed() < 500ms || ((right == 0 || silent == 0) && elapsed() < 60s)) {
        // Publish one place, read another that the decoder is about to evict.
        sound->publish(int64_t(next() % uint32_t(frame_total)), (next() & 1) ? 16.0 : -16.0);
        int64_t first = int64_t(next() % uint32_t(frame_total - 2000));
        for (int64_t f = first; f < first + 2000; ++f) {
            auto frame = got_frame(*sound, f);
            if (frame == std::vector<float>(channels, 0.0f))
                ++silent;
            else {
                ASSERT_EQ(frame, expected_frame(reference, f)) << "stale frame " << f;
                ++right;
            }
        }
    }
    EXPECT_GT(right, 0u);
    EXPECT_GT(silent, 0u) << "the reads never raced the decoder";
    EXPECT_LE(sound->starved_frames(), silent);
}

// A file cut short, grown or rewritten while it streams ends the stream with a
// result; the reads of a virtual file that fail do too.
TEST(StreamedSound, AFileThatChangesOrFailsEndsTheStream)
{
    const std::vector<std::pair<const char *, std::function<void(const std::string &)>>> changes{
        {"truncated",
         [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 100000), 0); }},
        {"grown",
         [](const std::string &path) {
             test::bytes more(4096, 1);
             int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
             close(fd);
         }},
        {"rewritten in place",
         [](const std::string &path) {
             timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (const auto &[name, change] : changes) {
        std::string path =
            test::write_file(test::temp_dir() + "/changing.wav", wav_bytes(frame_total));
        auto sound = open_file(path);
        play(*sound, sounds().wav_frames, 0, 1.0, 2 * block);
        change(path);
        sound->publish(300000, 1.0);
        EXPECT_TRUE(wait_for([&] { return sound->result() == PV_ERROR_UNREADABLE_FILE; })) << name;
        EXPECT_FALSE(sound->holds(300000)) << name;
        EXPECT_EQ(got_frame(*sound, 300000), std::vector<float>(channels, 0.0f)) << name;
    }

    held_file file;
    auto sound = file.open();
    {
        std::lock_guard lock(file.mutex);
        file.failing = true;
    }
    sound->publish(300000, 1.0);
    EXPECT_TRUE(wait_for([&] { return sound->result() == PV_ERROR_UNREADABLE_FILE; }));
    EXPECT_FALSE(sound->prepare(500000, 1000));
}

// Writes `content` into the FIFO at `path` from a thread of its own, which
// ignores a reader that goes before the end.
std::thread write_fifo(const std::string &path, test::bytes content)
{
    return std::thread([path, content = std::move(content)] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fd = ::open(path.c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < content.size();) {
            ssize_t wrote = write(fd, content.data() + at, content.size() - at);
            if (wrote <= 0)
                break;
            at += size_t(wrote);
        }
        close(fd);
    });
}

TEST(StreamedSound, APipeIsReadWholeWithinTheMemoryAsked)
{
    const int64_t frames = 100000;
    std::string fifo = test::temp_dir() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::thread writer = write_fifo(fifo, wav_bytes(frames));
    std::unique_ptr<streamed_sound> sound;
    ASSERT_EQ(streamed_sound::open(fifo.c_str(), 0, 1, 0, sound), PV_OK);
    writer.join();
    EXPECT_TRUE(sound->is_whole());
    ASSERT_EQ(sound->frame_count(), frames);
    for (int64_t f = 0; f < frames; f += 997)
        ASSERT_EQ(got_frame(*sound, f), expected_frame(sounds().wav_frames, f)) << f;
    ASSERT_NE(sound->frames(5, 10), nullptr);
    EXPECT_EQ(sound->frames(5, 10)[0], sounds().wav_frames[10]);

    // A part of it is the sound, and one that ends past the end ends there.
    writer = write_fifo(fifo, wav_bytes(frames));
    ASSERT_EQ(streamed_sound::open(fifo.c_str(), 0, 1, 0, sound, {frames - 300, 1000}), PV_OK);
    writer.join();
    ASSERT_EQ(sound->frame_count(), 300);
    for (int64_t f = 0; f < 300; ++f)
        ASSERT_EQ(got_frame(*sound, f), expected_frame(sounds().wav_frames, frames - 300 + f)) << f;

    writer = write_fifo(fifo, wav_bytes(frames));
    std::unique_ptr<streamed_sound> refused;
    EXPECT_EQ(streamed_sound::open(fifo.c_str(), 0, 1, size_t(frames) * channels * 4 - 1, refused),
              PV_ERROR_TOO_LONG);
    writer.join();
    EXPECT_EQ(refused, nullptr);
}

// An M4A through a pipe is decoded whole by libavformat: ALAC gives the samples
// written.
TEST(StreamedSound, APipedM4aIsReadWhole)
{
    std::string fifo = test::temp_dir() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer = write_fifo(fifo, test::read_bytes(encoded("alac", "m4a").path));
    std::unique_ptr<streamed_sound> sound;
    ASSERT_EQ(streamed_sound::open(fifo.c_str(), 0, 1, 0, sound), PV_OK) << PV_last_error_detail();
    writer.join();
    EXPECT_TRUE(sound->is_whole());
    ASSERT_EQ(sound->frame_count(), frame_total);
    for (int64_t f = 0; f < frame_total; f += 997)
        ASSERT_EQ(got_frame(*sound, f), expected_frame(source().frames, f)) << f;
}

// Read through the interpolator, a streamed sound and one read whole give at
// each position what the same frames in memory give: in a loop only the seam
// on the far side of the position wraps (a voice before or after its region
// reads the frames there are), at both seams, with every quality; and linear
// keeps both frames at the seam of a region of 1024 k + 1 frames in the ring
// (the frames at loop_end - 1 and loop_start are copied apart).
TEST(StreamedSound, ReadsAcrossItsSeamsAsTheFramesInMemory)
{
    const std::vector<float> &reference = sounds().wav_frames;
    const int64_t whole_frames = 100000;
    std::string fifo = test::temp_dir() + "/seams";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer = write_fifo(fifo, wav_bytes(whole_frames));
    std::unique_ptr<streamed_sound> whole;
    ASSERT_EQ(streamed_sound::open(fifo.c_str(), 0, 1, 0, whole), PV_OK);
    writer.join();
    ASSERT_TRUE(whole->is_whole());
    auto ring = open_file(sounds().wav);

    struct reading {
        double fraction, ratio;
    };
    const reading readings[] = {{0, 1}, {0.375, 0.75}, {0.625, 2.5}};
    const int64_t reach = pavi::interpolation_reach(pavi::quality::sinc, 2.5).before;
    const loop_region regions[] = {{3 * block - 700, 5 * block + 300}, {5000, 6025}};
    for (streamed_sound *sound : {ring.get(), whole.get()})
        for (const loop_region &loop : regions)
            for (int64_t position : {loop.start - 50, loop.start, loop.start + 3, loop.end - 2,
                                     loop.end - 1, loop.end, loop.end + 30, int64_t(50000)}) {
                pavi::memory_source memory{reference.data(), sound->frame_count(), channels};
                memory.set_loop(true, loop.start, loop.end);
                memory.wrap_from(position);
                sound->set_loop(true, loop.start, loop.end);
                sound->publish(position, 1.0);
                ASSERT_TRUE(sound->prepare(position, 10000));
                // The frames memory reads there, which the ring must hold first.
                ASSERT_TRUE(wait_for([&] {
                    for (int64_t i = position - reach; i <= position + reach; ++i) {
                        const float *frame = memory.frame(i);
                        if (frame != pavi::silent_frame &&
                            !sound->holds((frame - reference.data()) / channels))
                            return false;
                    }
                    return true;
                }));
                for (auto q : {pavi::quality::drop, pavi::quality::linear, pavi::quality::cubic,
                               pavi::quality::sinc})
                    for (const reading &at : readings) {
                        std::vector<float> expected(channels), got(channels);
                        pavi::interpolate(q, memory, position, at.fraction, at.ratio, channels,
                                          expected.data());
                        pavi::interpolate(q, *sound, position, at.fraction, at.ratio, channels,
                                          got.data());
                        EXPECT_EQ(got, expected)
                            << (sound->is_whole() ? "whole" : "ring") << ", loop [" << loop.start
                            << ", " << loop.end << "), position " << position << " + "
                            << at.fraction << ", quality " << int(q) << ", ratio " << at.ratio;
                    }
            }
    EXPECT_EQ(ring->starved_frames(), 0u);
}

TEST(StreamedSound, OpenFailuresSayWhy)
{
    std::string dir = test::temp_dir();
    test::write_file(dir + "/text.wav", test::bytes(5000, 'x'));
    const std::vector<std::pair<std::string, PV_result>> cases{
        {dir + "/missing.wav", PV_ERROR_NO_SUCH_FILE},
        {dir, PV_ERROR_UNREADABLE_FILE},
        {dir + "/text.wav", PV_ERROR_UNSUPPORTED_FORMAT},
    };
    for (const auto &[path, expected] : cases) {
        std::unique_ptr<streamed_sound> sound;
        EXPECT_EQ(streamed_sound::open(path.c_str(), 0, 1, 0, sound), expected) << path;
        EXPECT_NE(std::string(PV_last_error_detail()).find(path), std::string::npos)
            << PV_last_error_detail();
        EXPECT_EQ(sound, nullptr);
    }
    const std::string file = test::write_file(dir + "/short.wav", wav_bytes(1000));
    std::unique_ptr<streamed_sound> sound;
    EXPECT_EQ(streamed_sound::open(file.c_str(), 0, 1, 0, sound, {1001, 0}), PV_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(sound, nullptr);
}

} // namespace
