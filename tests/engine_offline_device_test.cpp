// What an offline engine renders is what a device's stream gets: each case
// makes the same calls on an offline engine and on an engine over the
// stand-in for PortAudio, between the same buffers, and every buffer of the
// one must be the other's, bit for bit, on devices of 1, 2 and 6 channels.
// The stand-in's heard positions lag by its output latency; its frames do not.
#include "engine_test_support.h"
#include "fake_engine.h"
#include "pavi_engine.h"
#include "support.h"
#include "voice.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both engines of a case run at this rate. A 44100 Hz sound therefore advances 0.91875 frames per
// output frame even at speed 1, while a 48000 Hz one advances a whole frame.
constexpr double device_rate = 48000;

// Frame f of channel c of every sound here, each channel its own.
float sample(int64_t f, int c)
{
    // The sine's pitch rises with the channel, and a small offset and a 97-frame sawtooth are
    // added, so swapped channels or a slip of one frame change the values. The size stays under
    // 0.57 up to channel 5, which lets wav_file scale by 32767 without overflowing 16 bits.
    return float(0.5 * std::sin(0.031 * double(f) * (c + 1)) + 0.01 * c + double(f % 97) / 9700);
}

// Owns interleaved samples and a stream that points into them. A copied memory_sound would have a
// stream still pointing at the original's samples, so these are built in place and passed on by
// their stream.
struct memory_sound {
    std::vector<float> samples;
    PV_audio_stream stream;

    memory_sound(double rate, int channels, uint32_t frames)
        : samples(size_t(frames) * size_t(channels))
    {
        for (uint32_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                samples[size_t(f) * size_t(channels) + size_t(c)] = sample(f, c);
        // Taken only once the vector has its final size, as a later reallocation would leave the
        // pointer dangling.
        stream = PV_audio_stream{samples.data(), rate, uint8_t(channels), frames};
    }
    // The first `frames` frames, as a sound of their own.
    PV_audio_stream first(uint32_t frames) const
    {
        // Shares the samples instead of copying them, so the part is valid only as long as this
        // object. Nothing checks `frames`, which must not exceed the sound's own count.
        PV_audio_stream part = stream;
        part.sample_count = frames;
        return part;
    }
};

// The inputs of all cases, at rates equal to and different from the engines', with one, two and
// six channels, so that resampling and channel mapping are both exercised.
struct sounds {
    memory_sound mono48{48000, 1, 3000};
    memory_sound mono44{44100, 1, 6000};
    memory_sound stereo44{44100, 2, 6000};
    memory_sound six48{48000, 6, 4000}; // 5.1
    // 16-bit WAV files of the same frames, each of fewer blocks than its
    // voice's ring holds, so that a block decoded stays.
    std::string stereo44_file, mono48_file, six48_file;

    sounds()
    {
        // The files are written while the object is built, so any case that asks for the_sounds()
        // finds them on disk.
        const std::string dir = test::temp_dir();
        stereo44_file = wav_file(dir + "/stereo44.wav", 44100, 2, 200000);
        mono48_file = wav_file(dir + "/mono48.wav", 48000, 1, 20000);
        six48_file = wav_file(dir + "/six48.wav", 48000, 6, 12000);
    }
    static std::string wav_file(const std::string &path, uint32_t rate, uint16_t channels,
                                int64_t frames)
    {
        test::wav format{.channels = channels, .rate = rate, .bits = 16};
        // Frames outside, channels inside: WAV data is interleaved. The cast through int16_t keeps
        // the sign's bit pattern when the value is handed on as unsigned.
        for (int64_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                test::put_16(format.data, uint16_t(int16_t(std::lround(sample(f, c) * 32767))));
        return test::write_file(path, format.build());
    }
};

// Built at the first call and kept until the program exits, so the sample pointers given to
// engines outlive every test. Both sides of a case read the very same samples.
const sounds &the_sounds()
{
    static const sounds made;
    return made;
}

// Expects rather than asserts, so a failed call is reported with the library's detail and the case
// goes on. The trace in the test adds the buffer number.
void ok(PV_result result) { EXPECT_EQ(result, PV_OK) << PV_last_error_detail(); }

// Fields not named here keep the library's defaults. A voice that plays backwards is given its
// sound's last frame to start from, such as 5999 of 6000.
PV_voice_options at(double speed, PV_quality quality, double start_frame = 0)
{
    PV_voice_options options;
    PV_default_voice_options(&options);
    options.speed = speed;
    options.quality = quality;
    options.start_frame = start_frame;
    return options;
}

PV_voice_options paused(PV_voice_options options)
{
    options.paused = 1;
    return options;
}

PV_voice_options looping(PV_voice_options options, uint64_t start, uint64_t end)
{
    options.loop = 1;
    options.loop_start = start;
    options.loop_end = end;
    return options;
}

// One of the two engines of a case, and the voices the case starts on it,
// each with an end function that counts its calls.
struct side {
    // Borrowed: the test's own engine holders close it, and they do so before this side is
    // destroyed.
    PV_engine *engine = nullptr;
    // In the order of starting, which is the order the cases index them by; voices[v] and ends[v]
    // belong together.
    std::vector<PV_voice *> voices;
    // A deque, because emplace_back leaves the earlier elements where they are. Each voice holds
    // the address of its element as its end context, and a growing vector would move it away.
    std::deque<test::voice_end> ends;

    PV_voice *operator[](size_t index) const { return voices.at(index); }
    void play(const PV_audio_stream &sound, PV_voice_options options)
    {
        // `options` is a copy, so the caller's stay as they were and can be reused for another
        // voice.
        options.end_function = test::note_voice_end;
        options.end_context = &ends.emplace_back();
        PV_voice *voice = nullptr;
        ok(PV_play_sound(engine, &sound, &options, &voice));
        // Pushed even when the call failed, as a null pointer, so that later indices still match
        // `ends` and the other engine's voices.
        voices.push_back(voice);
    }
    // The whole file (`first` and `count` 0) or a part of it.
    void play_file(const std::string &path, uint64_t first, uint64_t count,
                   PV_voice_options options)
    {
        options.end_function = test::note_voice_end;
        options.end_context = &ends.emplace_back();
        PV_voice *voice = nullptr;
        // Only both zero selects the whole file: 2000 and 0, as StreamedParts passes them, go to
        // the function for parts.
        ok(first == 0 && count == 0
               ? PV_play_sound_file(engine, path.c_str(), &options, 0, &voice)
               : PV_play_sound_file_part(engine, path.c_str(), first, count, &options, 0, &voice));
        voices.push_back(voice);
    }
    void resume(std::initializer_list<size_t> which)
    {
        // Gathered into one array and resumed by a single call, which is what the Groups case is
        // about; resuming one by one would test another path. The order of the indices is kept.
        std::vector<PV_voice *> group;
        for (size_t index : which)
            group.push_back(voices.at(index));
        ok(PV_resume_voices(group.data(), group.size()));
    }
};

// The stand-in's streamed sounds decode every block of their files before a
// buffer, so that its callback finds every frame it reads; an offline render
// waits for the frames, a device's callback never does.
void hold_every_block(const side &device)
{
    for (PV_voice *voice : device.voices) {
        auto *streamed = std::get_if<pavi::streamed_source>(&voice->source);
        for (int64_t frame = 0; streamed && frame < streamed->sound->frame_count();
             frame += pavi::streamed_sound::block_frames) {
            // The assertion returns from this helper only, so the test wraps the call in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_TRUE(streamed->sound->prepare(frame, 10000)) << "frame " << frame;
        }
    }
}

struct twin_case {
    const char *name;
    // Reused from the start when they run out: with the usual six, buffer 8 has the size of buffer
    // 2, 300 frames.
    std::vector<unsigned long> buffers; // their sizes, in turn
    int buffer_count;
    // The calls before buffer `buffer`, made alike on each engine.
    void (*calls)(side &engine, int buffer);
};

// Uneven sizes, down to a single frame, put the calls at irregular points of the stream. One round
// is 1042 frames. It must be defined above `cases`, which copies it during static initialization.
const std::vector<unsigned long> usual_buffers = {64, 1, 300, 37, 512, 128};

// Each function is called with every buffer number from 0 up, once per engine. It must depend on
// nothing but its arguments and the_sounds(), since any state kept between calls would be shared
// by the two engines. Being plain function pointers, the lambdas cannot capture.
const twin_case cases[] = {
    {"Speeds", usual_buffers, 40,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             // Buffers 0 to 16 hold 2998 frames, so this sound's 3000 run out two frames into
             // buffer 17, not on a buffer's edge.
             s.play(in.mono48.stream, at(1, PV_QUALITY_LINEAR));
             s.play(in.mono44.stream, at(2, PV_QUALITY_CUBIC));
             s.play(in.stereo44.stream, at(-1, PV_QUALITY_SINC, 5999));
             s.play(in.mono44.stream, at(0.5, PV_QUALITY_DROP));
             s.play(in.stereo44.stream, at(1, PV_QUALITY_LINEAR, 10));
             s.play(in.six48.stream, at(1, PV_QUALITY_LINEAR));
         }
         // Started after 1444 frames, into an engine already playing. At -2 it passes its 3000
         // frames in about 1500 output frames.
         if (b == 10)
             s.play(in.mono48.stream, at(-2, PV_QUALITY_SINC, 2999));
     }},
    {"ThroughZero", usual_buffers, 30,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             // All start well inside their sounds, leaving frames to read on both sides when the
             // speed changes sign.
             s.play(in.mono44.stream, at(1, PV_QUALITY_SINC, 3000));
             s.play(in.stereo44.stream, at(0.5, PV_QUALITY_LINEAR, 2000));
             s.play(in.six48.stream, at(0.5, PV_QUALITY_CUBIC, 1000));
             s.play(in.mono48.stream, at(0.5, PV_QUALITY_DROP, 1500));
             // Needed for the table below too: buffer 0 would index it at -1.
             return;
         }
         // The first from 0.25 to -0.25 across one buffer; the others down
         // by eighths, through 0 itself, to -1.
         static const double first[] = {1, 0.5, 0.25, -0.25, -0.5, -1, 0, 2, -2};
         // Buffer 1 takes the first entry and buffer 9 the last, which is then set again each
         // time. Buffers 3 and 4 give 0.25 and -0.25, and buffer 7 gives 0.
         ok(PV_set_voice_speed(s[0], first[std::min(b, 9) - 1]));
         // Buffer 1 sets 0.375, buffer 4 exactly 0, as eighths have no rounding error, and from
         // buffer 12 on it stays at -1.
         for (size_t v = 1; v < 4; ++v)
             ok(PV_set_voice_speed(s[v], std::max(-1.0, 0.5 - 0.125 * b)));
     }},
    {"Loops", usual_buffers, 36,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             PV_voice_options options = at(1.5, PV_QUALITY_LINEAR);
             // Loops with the default region, unlike the voices below, which name theirs.
             options.loop = 1;
             s.play(in.mono44.stream, options);
             s.play(in.stereo44.stream, looping(at(1, PV_QUALITY_SINC, 1200), 1000, 1800));
             s.play(in.mono48.stream, looping(at(-1.25, PV_QUALITY_CUBIC, 650), 100, 700));
             s.play(in.six48.stream, looping(at(1, PV_QUALITY_DROP, 3000), 3000, 0));
         }
         // By now 365 frames have been played at 1.378 sound frames each, so the voice is near
         // frame 503 and comes to the new region from below.
         if (b == 3)
             ok(PV_set_voice_loop_region(s[0], 1000, 1500));
         if (b == 6)
             ok(PV_set_voice_speed(s[1], -2));
         if (b == 8)
             ok(PV_set_voice_speed(s[0], -1.25));
         if (b == 11) {
             // The step is 1.25 times 0.91875, about 1.15 frames, which is longer than this region
             // from 1200 to 1201, so a single step can pass right across it.
             ok(PV_set_voice_loop_region(s[0], 1200, 1201));
             ok(PV_set_voice_loop_region(s[2], 0, 0));
         }
         if (b == 14) {
             ok(PV_set_voice_loop_region(s[0], 1200, 1300));
             ok(PV_set_voice_speed(s[0], 3));
         }
         // The two leave their loops in opposite directions, the first going up at speed 3 and the
         // second down at -2.
         if (b == 17) {
             ok(PV_set_voice_loop(s[0], 0));
             ok(PV_set_voice_loop(s[1], 0));
         }
         if (b == 20)
             ok(PV_set_voice_loop(s[3], 0));
     }},
    {"Queues", usual_buffers, 30,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             s.play(in.mono48.first(900), at(1, PV_QUALITY_LINEAR));
             s.play(in.stereo44.first(700), paused(at(1.5, PV_QUALITY_CUBIC)));
             s.play(in.mono44.first(600), paused(at(-1, PV_QUALITY_SINC, 599)));
             s.play(in.mono48.first(500), paused(at(2, PV_QUALITY_DROP)));
             // Links 0 to 1, 1 to 2 and 2 to 3. The followers were started paused, so that each
             // waits for the one before it.
             for (size_t v = 0; v < 3; ++v)
                 ok(PV_queue_voice(s[v], s[v + 1]));
             // A chain through voices shorter than a buffer.
             s.play(in.six48.first(100), at(1, PV_QUALITY_LINEAR));
             s.play(in.mono48.first(70), paused(at(1, PV_QUALITY_LINEAR)));
             s.play(in.stereo44.first(400), paused(at(1, PV_QUALITY_SINC)));
             // The first two last 100 and 70 output frames, so the handovers come at frames 100
             // and 170. Both fall in buffer 2, which covers frames 65 to 364, and that one buffer
             // draws on three voices.
             ok(PV_queue_voice(s[4], s[5]));
             ok(PV_queue_voice(s[5], s[6]));
             s.play(in.mono44.stream, at(1, PV_QUALITY_LINEAR));
         }
         if (b == 2) // paused while playing: it fades in when it follows
             ok(PV_pause_voice(s[7]));
         // After 914 frames the chain's first voice, 900 frames long, is over, and its last has
         // yet to begin; the queue grows at its tail while it is running.
         if (b == 5)
             ok(PV_queue_voice(s[3], s[7]));
     }},
    {"Groups", usual_buffers, 30,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             s.play(in.mono44.stream, paused(at(1, PV_QUALITY_LINEAR)));
             s.play(in.stereo44.stream, paused(at(1.25, PV_QUALITY_SINC, 100)));
             s.play(in.six48.stream, paused(at(-1, PV_QUALITY_CUBIC, 3999)));
             s.play(in.mono48.stream, at(1, PV_QUALITY_DROP));
         }
         // These three have been paused since they were started, so this is their first sound.
         if (b == 2)
             s.resume({0, 1, 2});
         if (b == 5) {
             ok(PV_pause_voice(s[0]));
             ok(PV_pause_voice(s[2]));
         }
         if (b == 8)
             s.resume({2, 0});
         if (b == 10)
             ok(PV_pause_voice(s[1]));
         if (b == 11)
             s.resume({1});
         if (b == 12) {
             s.play(in.mono44.stream, paused(at(0.75, PV_QUALITY_LINEAR)));
             // Mixes a voice that has not played yet with one that was never paused.
             s.resume({4, 3});
         }
         // This voice is already playing, having been resumed before buffer 11; the call must
         // still return PV_OK.
         if (b == 16)
             ok(PV_resume_voice(s[1]));
     }},
    {"SeeksPausesStops", usual_buffers, 30,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             s.play(in.mono44.stream, at(1, PV_QUALITY_SINC));
             s.play(in.stereo44.stream, at(1, PV_QUALITY_LINEAR));
             s.play(in.mono48.stream, at(-1, PV_QUALITY_CUBIC, 2999));
             s.play(in.six48.stream, at(1, PV_QUALITY_DROP));
         }
         // A position between two frames, reached while the voice is playing.
         if (b == 2)
             ok(PV_seek_voice(s[0], 4000.5));
         if (b == 3)
             ok(PV_pause_voice(s[0]));
         if (b == 4)
             ok(PV_stop_voice(s[1]));
         // Moves the voice while it is paused; it is resumed only a buffer later.
         if (b == 5)
             ok(PV_seek_voice(s[0], 100));
         if (b == 6)
             ok(PV_resume_voice(s[0]));
         if (b == 7)
             ok(PV_pause_voice(s[2]));
         // A voice is stopped here while paused, where buffer 4 stopped one that was playing.
         if (b == 8) {
             ok(PV_stop_voice(s[2]));
             ok(PV_seek_voice(s[3], 1000.25));
         }
         // Ten frames before the end of 4000, ahead of a buffer of 37, so that the sound runs out
         // within it.
         if (b == 9)
             ok(PV_seek_voice(s[3], 3990));
         // Past the last whole frame, 5999, but still short of the count of 6000.
         if (b == 10)
             ok(PV_seek_voice(s[0], 5999.75));
     }},
    {"GainsAndPans", usual_buffers, 30,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             PV_voice_options options = at(1, PV_QUALITY_LINEAR);
             options.gain = 0.5;
             options.pan = -1;
             s.play(in.mono44.stream, options);
             // Built anew by at(), so the gain and pan of the voice before do not carry over.
             options = at(1, PV_QUALITY_SINC);
             options.pan = 0.7;
             s.play(in.stereo44.stream, options);
             options = at(1, PV_QUALITY_CUBIC);
             options.gain = 0.8;
             options.pan = -0.5;
             s.play(in.six48.stream, options);
             options = at(1, PV_QUALITY_DROP);
             options.gain = -1;
             s.play(in.mono48.stream, options);
         }
         if (b == 3) {
             ok(PV_set_voice_pan(s[0], 1));
             ok(PV_set_voice_gain(s[1], 3));
         }
         // Gain and pan change between the same two buffers, while the next change to this voice
         // takes the gain from 2 through zero to -1.
         if (b == 5) {
             ok(PV_set_voice_gain(s[0], 2));
             ok(PV_set_voice_pan(s[0], -0.3));
         }
         if (b == 8) {
             ok(PV_set_voice_gain(s[0], -1));
             ok(PV_set_voice_pan(s[2], 1));
         }
         if (b == 10)
             ok(PV_set_voice_gain(s[3], 1000));
         if (b == 12)
             ok(PV_set_voice_gain(s[1], 0));
     }},
    {"StreamedParts",
     {64, 1, 300, 37, 512, 128, 4096},
     36,
     [](side &s, int b) {
         const sounds &in = the_sounds();
         if (b == 0) {
             s.play_file(in.stereo44_file, 0, 0, at(1, PV_QUALITY_SINC));
             // The part is frames 5000 to 12999 of the file, and 7999 is the last of its 8000
             // frames, from which it plays backwards.
             s.play_file(in.mono48_file, 5000, 8000, at(-1, PV_QUALITY_LINEAR, 7999));
             s.play_file(in.six48_file, 2000, 0,
                         looping(at(1.5, PV_QUALITY_CUBIC, 150), 100, 2100));
             s.play_file(in.mono48_file, 0, 0, at(0.5, PV_QUALITY_DROP, 17000));
             // A part that runs out, and a file queued after it.
             s.play_file(in.mono48_file, 100, 300, at(1, PV_QUALITY_LINEAR));
             s.play_file(in.stereo44_file, 0, 0, paused(at(1, PV_QUALITY_LINEAR)));
             // The part's 300 frames end inside buffer 2, so the queued file has to take over in
             // the middle of a buffer.
             ok(PV_queue_voice(s[4], s[5]));
         }
         if (b == 5)
             ok(PV_seek_voice(s[0], 20000.25));
         // After 1042 frames at -1 the voice is near frame 6957. At -2 it has some 3480 output
         // frames left, fewer than the 4096 of this buffer, so it ends within it.
         if (b == 6)
             ok(PV_set_voice_speed(s[1], -2));
         if (b == 8)
             ok(PV_set_voice_loop_region(s[2], 3000, 4000));
         if (b == 10)
             ok(PV_set_voice_speed(s[0], -1.5));
         if (b == 12)
             ok(PV_pause_voice(s[3]));
         if (b == 14)
             ok(PV_seek_voice(s[3], 100));
         if (b == 15)
             ok(PV_resume_voice(s[3]));
     }},
    // Through the file's 49 blocks in a buffer, faster than its decoder goes:
    // an offline render waits for it.
    {"StreamedFasterThanItsDecoder",
     {1024},
     2,
     [](side &s, int b) {
         // Each output frame advances 256 times 0.91875, or 235.2 frames, so all 200000 are passed
         // after about 850 of the first buffer's 1024 frames. The second buffer comes after the
         // end.
         if (b == 0)
             s.play_file(the_sounds().stereo44_file, 0, 0, at(256, PV_QUALITY_LINEAR));
     }},
};

struct twin_param {
    // Points into `cases`, which has static storage, so parameters are cheap to copy and stay
    // valid for the whole run.
    const twin_case *with;
    int channels;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages instead of
// dumping the parameter's bytes.
void PrintTo(const twin_param &param, std::ostream *out)
{
    *out << param.with->name << " on " << param.channels << " channels";
}

std::vector<twin_param> every_case()
{
    std::vector<twin_param> params;
    for (const twin_case &c : cases)
        for (int channels : {1, 2, 6})
            params.push_back({&c, channels});
    return params;
}

// Both engines get their options here, so that `offline` is the only field in which they differ.
PV_engine_options engine_options(int channels, bool offline)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = offline;
    options.sample_rate = device_rate;
    options.channel_count = channels;
    options.latency = 0.01;
    // Above the eight voices that the largest case, Queues, starts on one engine.
    options.voice_count = 16;
    return options;
}

class OfflineAsDevice : public testing::TestWithParam<twin_param> {};

// Goes buffer by buffer: the same calls on both engines, a render from each, then a comparison of
// the samples, the voices' states and the frame counts. Fatal assertions stop at the first buffer
// that differs, as later ones would only repeat the difference.
TEST_P(OfflineAsDevice, RendersTheFramesTheStandInsStreamGets)
{
    const twin_case &c = *GetParam().with;
    const int channels = GetParam().channels;
    side offline, device; // their end functions' counts outlive the engines
    auto close = [](PV_engine *engine) { PV_close_engine(engine); };
    // Closes the engine on every way out, including a fatal assertion. Declared after the sides,
    // it is destroyed before them.
    std::unique_ptr<PV_engine, decltype(close)> offline_engine(nullptr, close);
    {
        const PV_engine_options options = engine_options(channels, true);
        PV_engine *opened = nullptr;
        ASSERT_EQ(PV_open_engine(&options, &opened), PV_OK);
        offline_engine.reset(opened);
    }
    fake_engine stand_in(engine_options(channels, false));
    ASSERT_EQ(stand_in.opened, PV_OK);
    offline.engine = offline_engine.get();
    device.engine = stand_in.engine;

    float loudest = 0;
    uint64_t frames_played = 0;
    for (int b = 0; b < c.buffer_count; ++b) {
        SCOPED_TRACE(testing::Message() << "buffer " << b);
        // Both engines get their calls before either one renders, so the calls fall at the same
        // frame of both streams.
        c.calls(offline, b);
        c.calls(device, b);
        ASSERT_EQ(offline.voices.size(), device.voices.size());
        const unsigned long frames = c.buffers[size_t(b) % c.buffers.size()];
        // Filled with NaN so that a sample written by only one engine shows up as a difference.
        std::vector<float> rendered(frames * size_t(channels), NAN), got = rendered;
        ASSERT_EQ(PV_render_engine(offline.engine, rendered.data(), frames), PV_OK);
        ASSERT_NO_FATAL_FAILURE(hold_every_block(device));
        ASSERT_EQ(stand_in.render(got.data(), frames), paContinue);
        frames_played += frames;
        // Compares bits, not values: == would take 0.0 and -0.0 for equal and would find a NaN
        // unequal to itself.
        if (std::memcmp(rendered.data(), got.data(), rendered.size() * sizeof(float)) != 0) {
            size_t i = 0;
            // Needs no bound, because the comparison of the whole buffer has already found a
            // difference.
            while (std::memcmp(&rendered[i], &got[i], sizeof(float)) == 0)
                ++i;
            // The samples are interleaved: with 2 channels, index 7 is frame 3, channel 1.
            // frames_played already includes this buffer, so its size is taken off to get the
            // place in the stream.
            FAIL() << "frame " << i / size_t(channels) << " channel " << i % size_t(channels)
                   << " (" << frames_played - frames + i / size_t(channels)
                   << " of the stream): offline " << rendered[i] << ", the stand-in's " << got[i];
        }
        // Only the offline buffer is scanned, the other having just been found identical.
        for (float value : rendered)
            loudest = std::max(loudest, std::fabs(value));

        for (size_t v = 0; v < offline.voices.size(); ++v) {
            SCOPED_TRACE(testing::Message() << "voice " << v);
            PV_voice_state off, dev;
            ASSERT_EQ(PV_get_voice_state(offline[v], &off), PV_OK);
            ASSERT_EQ(PV_get_voice_state(device[v], &dev), PV_OK);
            EXPECT_EQ(off.ended, dev.ended);
            EXPECT_EQ(off.paused, dev.paused);
            EXPECT_EQ(off.end_result, dev.end_result);
            // Shows that hold_every_block did its work: had the callback missed frames, the
            // comparison would be between different material.
            EXPECT_EQ(dev.starved_frames, 0u);
            // Offline, a voice's end function has run when the render returns.
            EXPECT_EQ(offline.ends[v].calls, off.ended ? 1 : 0);
        }
        PV_engine_info off_info, dev_info;
        ASSERT_EQ(PV_get_engine_info(offline.engine, &off_info), PV_OK);
        ASSERT_EQ(PV_get_engine_info(device.engine, &dev_info), PV_OK);
        EXPECT_EQ(off_info.frames_played, frames_played);
        EXPECT_EQ(dev_info.frames_played, frames_played);
    }
    // Two silent engines would agree on every buffer, so the case must also have produced sound.
    EXPECT_GT(loudest, 0.1f) << "nothing was heard";
    // On the device, end functions may run some time after the render, hence the wait, where the
    // offline counts were checked at once. It has to come before the stream is made to fail, since
    // that ends the voices still playing and would raise their counts.
    for (size_t v = 0; v < device.voices.size(); ++v)
        EXPECT_TRUE(
            test::wait_until([&] { return device.ends[v].calls == offline.ends[v].calls; }, 5s))
            << "voice " << v << "'s end function ran " << device.ends[v].calls
            << " times on the stand-in";
    // Closed as a device that went away: the voices still playing end at once.
    fake_portaudio::fail(stand_in.stream);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineAsDevice, testing::ValuesIn(every_case()),
                         [](const testing::TestParamInfo<twin_param> &info) {
                             // Gives names such as QueuesOn6Channels. googletest accepts only
                             // letters, digits and underscores here and wants each name once, so a
                             // new case's name must keep to that.
                             return std::string(info.param.with->name) + "On" +
                                    std::to_string(info.param.channels) + "Channels";
                         });

} // namespace
