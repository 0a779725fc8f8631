// The edges of each argument of the engine's calls: the last value accepted
// and the first refused, and what the accepted edges play, on the offline
// engine.
#include "engine_test_support.h"
#include "pavi_engine.h"
#include "support.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using test::offline_engine;

// Shared by the sound, the edge tables and the expected frames, so changing it moves all of them
// together. Keep it at 1023 or less if every sample of the ramp is to stay below 1.
constexpr uint32_t frame_count = 1000;
constexpr size_t declick = 96; // 2 ms at 48 kHz
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The very next double, so a refused row misses the limit by as little as the type allows:
// above(1e6) is about 1e-10 past a million. A bound checked after rounding to float would let it
// through.
double above(double value) { return std::nextafter(value, infinity); }
// below(0) is the negative number nearest zero, about -4.9e-324, which a check with any tolerance
// would take for 0.
double below(double value) { return std::nextafter(value, -infinity); }

// A mono sound whose frames are told apart: frame i is (i + 1) / 1024.
std::vector<float> ramp_samples()
{
    // Even frame 0 is above zero (1/1024), so silence is never mistaken for a played frame.
    // Dividing by a power of two keeps each value exact in a float.
    std::vector<float> samples(frame_count);
    for (uint32_t i = 0; i < frame_count; ++i)
        samples[i] = float(i + 1) / 1024;
    return samples;
}

// A call with one argument at an edge, on an offline engine with a sound of
// frame_count frames: its result.
using call = std::function<PV_result(PV_engine *, const PV_audio_stream *)>;

// PV_play_sound with the options `set` changes.
call starting(const std::function<void(PV_voice_options &)> &set)
{
    // `set` is captured by value, because the call is stored in a table and runs long after the
    // function that built it has returned.
    return [set](PV_engine *engine, const PV_audio_stream *sound) {
        PV_voice_options options = test::voice_options();
        set(options);
        // Starts as null so that the release below happens just when the call has handed out a
        // voice. An accepted case then leaves no voice behind on the engine that the later cases
        // share.
        PV_voice *voice = nullptr;
        PV_result result = PV_play_sound(engine, sound, &options, &voice);
        if (voice) {
            EXPECT_EQ(PV_release_voice(voice), PV_OK);
        }
        return result;
    };
}

// `control` on a voice started with the defaults.
call controlling(const std::function<PV_result(PV_voice *)> &control)
{
    return [control](PV_engine *engine, const PV_audio_stream *sound) {
        PV_voice *voice = nullptr;
        // EXPECT rather than ASSERT, since an ASSERT returns without a value and this lambda has a
        // result to give.
        EXPECT_EQ(PV_play_sound(engine, sound, nullptr, &voice), PV_OK);
        // The result is kept until after the release, so a refused control call still gives its
        // voice back.
        PV_result result = control(voice);
        EXPECT_EQ(PV_release_voice(voice), PV_OK);
        return result;
    };
}

// PV_open_engine, offline, with the options `set` changes.
call opening(const std::function<void(PV_engine_options &)> &set)
{
    // The shared engine and sound go unused here: the attempt opens an engine of its own, and the
    // parameters are there to fit the common signature.
    return [set](PV_engine *, const PV_audio_stream *) {
        PV_engine_options options;
        // The defaults are filled in first and `set` comes last, so each case differs from an
        // ordinary offline open in one argument.
        PV_default_engine_options(&options);
        options.offline = 1;
        set(options);
        PV_engine *engine = nullptr;
        PV_result result = PV_open_engine(&options, &engine);
        if (engine) {
            EXPECT_EQ(PV_close_engine(engine), PV_OK);
        }
        return result;
    };
}

// An attempt not yet made: building the table calls nothing on an engine, and the test runs
// `attempt` later and compares its result with `expected`.
struct edge_case {
    std::string name;
    call attempt;
    PV_result expected;
};

// Doubles carry every argument, whole-numbered ones too, so that one table shape serves them all.
// The `option` setters convert to the field's type, and counts such as 65537 are exact in a
// double.
struct value_row {
    double value;
    PV_result expected;
};

// An argument of the voice's options that a control function also sets
// (without one: null), and its edges.
struct voice_argument {
    const char *name;
    // A plain function pointer, which a lambda without captures converts to. The control functions
    // go into the next field directly, so they must have exactly that signature.
    void (*option)(PV_voice_options &, double);
    PV_result (*control)(PV_voice *, double);
    std::vector<value_row> rows;
};

// An argument of the engine's options and its edges.
struct engine_argument {
    const char *name;
    void (*option)(PV_engine_options &, double);
    std::vector<value_row> rows;
};

// The end is exclusive, and an end of 0 stands for the end of the sound: 999 to 1000 and 999 to 0
// are the same region of one frame.
struct region_row {
    uint64_t start, end;
    PV_result expected;
};

// Flattens the tables into one list. A voice argument's row gives a case through the options and,
// where a control function exists, a second with the same expected result: pan's five rows make
// ten cases, quality's four make four.
std::vector<edge_case> edge_cases()
{
    const PV_result ok = PV_OK, refused = PV_ERROR_BAD_ARGUMENT;
    // The largest finite value. Its negation is the lowest finite one, so speed accepts every
    // finite row here in either direction and refuses infinity and NaN.
    const double most = std::numeric_limits<double>::max();
    const std::vector<voice_argument> voice_arguments = {
        {"start frame",
         [](PV_voice_options &o, double v) { o.start_frame = v; },
         PV_seek_voice,
         {{0, ok},
          {frame_count - 1, ok},
          {frame_count, ok},
          {above(frame_count), refused},
          {below(0), refused},
          {nan, refused},
          {infinity, refused}}},
        {"gain",
         [](PV_voice_options &o, double v) { o.gain = v; },
         PV_set_voice_gain,
         {{1e6, ok},
          {-1e6, ok},
          {0, ok},
          {above(1e6), refused},
          {below(-1e6), refused},
          {nan, refused},
          {infinity, refused}}},
        {"pan",
         [](PV_voice_options &o, double v) { o.pan = v; },
         PV_set_voice_pan,
         {{1, ok}, {-1, ok}, {above(1), refused}, {below(-1), refused}, {nan, refused}}},
        {"speed",
         [](PV_voice_options &o, double v) { o.speed = v; },
         PV_set_voice_speed,
         {{0, ok}, {-most, ok}, {most, ok}, {infinity, refused}, {nan, refused}}},
        {"quality",
         [](PV_voice_options &o, double v) {
             const int value = int(v); // any int a C caller may pass
             // Copying the bytes avoids a cast to the enum, which is undefined for a number
             // outside the enum's range, as the two refused rows may be. The field must be at
             // least as wide as an int.
             std::memcpy(&o.quality, &value, sizeof value);
         },
         nullptr,
         {{PV_QUALITY_DROP, ok},
          {PV_QUALITY_SINC, ok},
          {PV_QUALITY_DROP - 1, refused},
          {PV_QUALITY_SINC + 1, refused}}}};
    const std::vector<engine_argument> engine_arguments = {
        {"channel count",
         [](PV_engine_options &o, double v) { o.channel_count = int(v); },
         {{32, ok}, {1, ok}, {33, refused}, {-1, refused}}},
        {"voice count",
         [](PV_engine_options &o, double v) { o.voice_count = int(v); },
         {{1, ok}, {65537, refused}, {-1, refused}}},
        {"sample rate",
         [](PV_engine_options &o, double v) { o.sample_rate = v; },
         {{0, ok}, {1, ok}, {below(0), refused}, {infinity, refused}, {nan, refused}}}};

    std::vector<edge_case> cases;
    for (const voice_argument &argument : voice_arguments)
        for (value_row row : argument.rows) {
            // to_string keeps six decimals, so 1 and above(1) both read 1.000000 in a failure
            // message; the expected result printed beside them tells the two apart.
            const std::string at = " " + std::to_string(row.value);
            // Copied to a local so that the lambda captures just this pointer and the row.
            // Capturing `argument` by value would copy its whole table of rows into each case.
            auto option = argument.option;
            cases.push_back({argument.name + at,
                             starting([=](PV_voice_options &o) { option(o, row.value); }),
                             row.expected});
            if (auto control = argument.control)
                cases.push_back(
                    {std::string("set ") + argument.name + at,
                     controlling([=](PV_voice *voice) { return control(voice, row.value); }),
                     row.expected});
        }
    // The first row names its type because the list's element type is deduced from it; the bare
    // braces then follow. Of the refused rows, 1000 to 0 means 1000 to 1000 and 5 to 5 is empty
    // too, 0 to 1001 ends past the sound, and 6 to 5 runs backwards.
    for (region_row r : {region_row{0, 0, ok},
                         {0, frame_count, ok},
                         {frame_count - 1, frame_count, ok},
                         {frame_count - 1, 0, ok},
                         {0, 1, ok},
                         {frame_count, 0, refused},
                         {0, frame_count + 1, refused},
                         {5, 5, refused},
                         {6, 5, refused}}) {
        const std::string at = " " + std::to_string(r.start) + " to " + std::to_string(r.end);
        cases.push_back({"loop region" + at, starting([r](PV_voice_options &o) {
                             o.loop = 1;
                             o.loop_start = r.start;
                             o.loop_end = r.end;
                         }),
                         r.expected});
        // The same rows through the control function, so the options and the later call must agree
        // on what a region may be.
        cases.push_back({"set loop region" + at, controlling([r](PV_voice *voice) {
                             return PV_set_voice_loop_region(voice, r.start, r.end);
                         }),
                         r.expected});
    }
    for (const engine_argument &argument : engine_arguments)
        for (value_row row : argument.rows) {
            auto option = argument.option;
            cases.push_back({argument.name + (" " + std::to_string(row.value)),
                             opening([=](PV_engine_options &o) { option(o, row.value); }),
                             row.expected});
        }
    return cases;
}

TEST(EngineBoundaries, TheEdgeOfEachArgumentIsAcceptedAndThePastItRefused)
{
    // Declared before the engine and so destroyed after it: voices read these samples in place,
    // and they must outlive anything still playing.
    std::vector<float> samples = ramp_samples();
    PV_audio_stream sound{samples.data(), 48000, 1, frame_count};
    offline_engine offline(2, 4);
    // Nothing is rendered, so the results of the calls alone are checked. EXPECT lets the
    // remaining cases run after one fails.
    for (const edge_case &c : edge_cases())
        EXPECT_EQ(c.attempt(offline.engine, &sound), c.expected) << c.name;
}

// A part of a file may begin at the file's end (a sound of no frames, which
// ends at once) but not past it.
TEST(EngineBoundaries, AFilePartMayBeginAtTheFilesEndButNotPastIt)
{
    test::wav format;
    format.rate = 48000;
    // No sample of the file is zero, so the silence expected further down shows that none of its
    // frames was played.
    for (uint32_t i = 0; i < frame_count; ++i)
        test::put_16(format.data, uint16_t(i + 1));
    const std::string path = test::write_file(test::temp_dir() + "/part.wav", format.build());
    offline_engine offline;
    PV_voice *voice = nullptr;
    EXPECT_EQ(PV_play_sound_file_part(offline.engine, path.c_str(), frame_count + 1, 0, nullptr, 0,
                                      &voice),
              PV_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(
        PV_play_sound_file_part(offline.engine, path.c_str(), frame_count, 0, nullptr, 0, &voice),
        PV_OK);
    // Compares the length as well as the values: 64 frames give 64 samples, the engine here having
    // one channel.
    EXPECT_EQ(offline.render(64), std::vector<float>(64, 0.0f));
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_TRUE(state.ended);
    // The voice ended in the ordinary way, not because reading the file failed.
    EXPECT_EQ(state.end_result, PV_OK);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

// What the accepted edges play, on a stereo device, by the drop-sample rule:
// the frames of the left and right channels from the first render on.
struct edge_play_case {
    const char *name;
    std::function<void(PV_voice_options &)> set;
    std::function<void(PV_voice *, offline_engine &)> then; // may be empty
    // Left and right of output frame k, frame(i) being the sound's frame i.
    std::function<std::pair<float, float>(size_t k, const std::function<float(int64_t)> &frame)>
        expected;
    // Whether the voice is over once all the checked frames are rendered, which also decides
    // whether its end function must have run.
    bool ends;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const edge_play_case &value, std::ostream *out) { *out << value.name; }

class EngineEdgePlay : public testing::TestWithParam<edge_play_case> {};

TEST_P(EngineEdgePlay, PlaysAsItsArgumentSays)
{
    const edge_play_case &c = GetParam();
    std::vector<float> samples = ramp_samples();
    PV_audio_stream sound{samples.data(), 48000, 1, frame_count};
    offline_engine offline(2);
    test::voice_end end;
    PV_voice_options options = test::voice_options(&end);
    // Without interpolation each output frame is one frame of the sound, so `expected` can name it
    // by index. It is set before c.set, which could still override it.
    options.quality = PV_QUALITY_DROP;
    c.set(options);
    PV_voice *voice = nullptr;
    ASSERT_EQ(PV_play_sound(offline.engine, &sound, &options, &voice), PV_OK);
    std::vector<float> out;
    // Runs before anything is recorded: frames that `then` renders itself are missing from `out`,
    // and k counts from after them.
    if (c.then)
        c.then(voice, offline);
    // 3000 frames, three times the sound's length: at speed 1 a voice without a loop runs out and
    // leaves silence to check, while a looping one has long reached its region.
    for (int b = 0; b < 5; ++b) {
        std::vector<float> more = offline.render(600);
        out.insert(out.end(), more.begin(), more.end());
    }
    // Silence outside the sound, so the expectations need no range check: at speed 1, k = 1000
    // simply gives 0.
    auto frame = [&](int64_t i) {
        return i >= 0 && i < int64_t(frame_count) ? samples[size_t(i)] : 0.0f;
    };
    for (size_t k = 0; k < out.size() / 2; ++k) {
        auto [left, right] = c.expected(k, frame);
        // The tolerance is absolute up to a level of 1 and relative above it. At a gain of a
        // million the last frame is 976562.5, where a float cannot hold 1e-6, and about 0.98 is
        // allowed.
        ASSERT_NEAR(out[2 * k], left, 1e-6 * std::max(1.0f, std::fabs(left)))
            << "left of frame " << k;
        ASSERT_NEAR(out[2 * k + 1], right, 1e-6 * std::max(1.0f, std::fabs(right)))
            << "right of frame " << k;
    }
    PV_voice_state state;
    ASSERT_EQ(PV_get_voice_state(voice, &state), PV_OK);
    EXPECT_EQ(bool(state.ended), c.ends);
    EXPECT_EQ(state.end_result, PV_OK);
    // Counted before the release, so the call must come from the voice's own end, exactly once,
    // and a voice still looping must have made none.
    EXPECT_EQ(end.calls.load(), c.ends ? 1 : 0);
    EXPECT_EQ(PV_release_voice(voice), PV_OK);
}

using frame_of = std::function<float(int64_t)>;

// A mono sound is expected at its full level in both channels when pan is left alone, with no
// reduction for the centre.
std::pair<float, float> both(float value) { return {value, value}; }

INSTANTIATE_TEST_SUITE_P(
    Edges, EngineEdgePlay,
    testing::Values(
        edge_play_case{"StartAtTheFrameCountEndsAtOnce",
                       [](PV_voice_options &o) { o.start_frame = frame_count; }, nullptr,
                       [](size_t, const frame_of &) { return both(0); }, true},
        edge_play_case{"StartAtTheFrameCountBackwardsPlaysNothing",
                       [](PV_voice_options &o) {
                           o.start_frame = frame_count;
                           // One step back from 1000 would reach frame 999, yet silence is
                           // expected: a start at the frame count has already ended, whichever way
                           // the voice moves.
                           o.speed = -1;
                       },
                       nullptr, [](size_t, const frame_of &) { return both(0); }, true},
        // Prepared paused, moved there, resumed: no fade to wait for.
        edge_play_case{"SeekToExactlyTheEndWhilePausedEndsTheVoice",
                       [](PV_voice_options &o) { o.paused = 1; },
                       [](PV_voice *voice, offline_engine &) {
                           // The seek comes before the resume with no render between, so not even
                           // one frame of the sound's start is heard.
                           EXPECT_EQ(PV_seek_voice(voice, frame_count), PV_OK);
                           EXPECT_EQ(PV_resume_voice(voice), PV_OK);
                       },
                       [](size_t, const frame_of &) { return both(0); }, true},
        // Faded out at frame 100 over 2 ms, then ended.
        edge_play_case{"SeekToExactlyTheEndWhilePlayingEndsTheVoice", [](PV_voice_options &) {},
                       [](PV_voice *voice, offline_engine &offline) {
                           // Plays frames 0 to 99 unrecorded, so the first recorded frame is frame
                           // 100.
                           offline.render(100);
                           EXPECT_EQ(PV_seek_voice(voice, frame_count), PV_OK);
                       },
                       [](size_t k, const frame_of &frame) {
                           // The voice keeps moving while it fades: k = 0 is frame 100 at full
                           // level, k = 48 is frame 148 at half, 149/2048, and from k = 96 on
                           // there is silence.
                           return both(k < declick
                                           ? frame(int64_t(100 + k)) * (1 - float(k) / declick)
                                           : 0);
                       },
                       true},
        edge_play_case{"LoopRegionOfTheLastFrame",
                       [](PV_voice_options &o) {
                           o.loop = 1;
                           o.loop_start = frame_count - 1;
                       },
                       nullptr,
                       [](size_t k, const frame_of &frame) {
                           // The voice starts ahead of its region and plays up to it once: k = 998
                           // is frame 998, and from k = 999 on the last frame repeats.
                           return both(frame(std::min<int64_t>(int64_t(k), frame_count - 1)));
                       },
                       false},
        edge_play_case{"LoopRegionOfTheFirstFrame",
                       [](PV_voice_options &o) {
                           o.loop = 1;
                           o.loop_end = 1;
                       },
                       nullptr, [](size_t, const frame_of &frame) { return both(frame(0)); },
                       false},
        edge_play_case{"LoopRegionOfTheFirstFrameBackwards",
                       [](PV_voice_options &o) {
                           o.loop = 1;
                           o.loop_end = 1;
                           o.speed = -1;
                           // Starts beyond the region's end, so travelling backwards it crosses
                           // the whole sound before it reaches the one frame it then repeats.
                           o.start_frame = frame_count - 1;
                       },
                       nullptr,
                       [](size_t k, const frame_of &frame) {
                           // Converting k to a signed type lets the difference go below zero,
                           // where max holds it at frame 0: k = 998 gives frame 1, k = 1500 gives
                           // -501 and so 0.
                           return both(frame(std::max<int64_t>(frame_count - 1 - int64_t(k), 0)));
                       },
                       false},
        edge_play_case{
            "TheLargestSpeedLeavesAfterOneFrame",
            [](PV_voice_options &o) { o.speed = std::numeric_limits<double>::max(); }, nullptr,
            [](size_t k, const frame_of &frame) { return both(k == 0 ? frame(0) : 0); }, true},
        edge_play_case{"TheLargestSpeedBackwardsLeavesAfterOneFrame",
                       [](PV_voice_options &o) {
                           // A single step lands near -1.8e308, far before frame 0, so the
                           // starting frame alone is heard and silence follows with no fade.
                           o.speed = -std::numeric_limits<double>::max();
                           o.start_frame = frame_count - 1;
                       },
                       nullptr,
                       [](size_t k, const frame_of &frame) {
                           return both(k == 0 ? frame(frame_count - 1) : 0);
                       },
                       true},
        edge_play_case{
            "GainOfAMillion", [](PV_voice_options &o) { o.gain = 1e6; }, nullptr,
            [](size_t k, const frame_of &frame) { return both(frame(int64_t(k)) * 1e6f); }, true},
        edge_play_case{
            "GainOfMinusAMillion", [](PV_voice_options &o) { o.gain = -1e6; }, nullptr,
            [](size_t k, const frame_of &frame) { return both(frame(int64_t(k)) * -1e6f); }, true},
        edge_play_case{"PanFullyLeft", [](PV_voice_options &o) { o.pan = -1; }, nullptr,
                       [](size_t k, const frame_of &frame) {
                           // The side that remains keeps the level it has at the centre; panning
                           // silences the other side and does not make this one louder.
                           return std::pair{frame(int64_t(k)), 0.0f};
                       },
                       true},
        edge_play_case{"PanFullyRight", [](PV_voice_options &o) { o.pan = 1; }, nullptr,
                       [](size_t k, const frame_of &frame) {
                           return std::pair{0.0f, frame(int64_t(k))};
                       },
                       true}),
    [](const testing::TestParamInfo<edge_play_case> &info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs each to
        // be unique, which a new case's name must respect.
        return std::string(info.param.name);
    });

} // namespace
