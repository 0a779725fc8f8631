// An offline engine and an engine over the stand-in for PortAudio
// (fake_portaudio.cpp), side by side: the target opens both once (48 kHz
// stereo, pools of 1024 voices), then, per input, plays a mono sound of 1 to
// 300 frames as up to 8 voices on each and renders buffer by buffer (1 to 300
// frames), the stand-in's through its stream's callback and the offline
// engine's through PV_render_engine, with the same random commands between
// buffers on each: start a voice, speed (quarter steps from -2 to 2, zero
// included), gain, pan, loop and loop region, pause, resume, a group resume,
// seek, stop, release; on the engine's clock a start or a stop on a frame up
// to 600 frames on (or past), ramps of speed, gain (straight or exponential)
// and pan ending on a frame 1 to 256 frames on (a power of two, so that
// every position stays exact) or at once, a master gain set or ramped; and
// groups (one made as the input begins, up to three): a voice joining or
// leaving one, a group's gain and pan, an effect that turns its mix upside
// down, pause, resume, stop and release of a group.
//
// Each buffer of each engine is checked against a model of what the header
// promises, worked out here in double precision: the position moves by the
// speed each frame (exact for these speeds), wraps in the loop region, and
// ends the voice once it leaves the sound; frames are linearly interpolated
// (the voices ask for it), silence outside the sound; a looping voice's frames
// are wrapped into its region across the seam below it from a position at or
// after its start, across the seam above it from one before its end, as its
// buffer starts; a start from inside the sound, a pause, a resume, a seek and
// a change of gain or pan fade over 96 frames (2 ms), a stop and a release
// over 240 (5 ms), but offline a release cuts the voice off at once; pan
// scales the left side by min(1, 1 - pan) and the right by min(1, 1 + pan);
// the controls take effect at the next buffer. A ramp moves its value from
// where it is on the next buffer's first frame to its target on its frame; a
// set of gain or pan while one of them ramps moves it in a straight line over
// 2 ms; a scheduled start puts the voice's first frame on its frame, a
// scheduled stop ends the stop fade there (or fades from the voice's start
// when that comes later), and a voice that does not play before it ends
// unheard. Each group's mix goes through its effect and its gains (declicked
// over 2 ms) into the output, the master gain over the whole; the engine's
// time counts the frames rendered. After each buffer a voice has
// ended exactly when the model's has, and a paused voice is where the model's
// is (offline every voice is: the frame heard is the frame rendered). The two
// engines' buffers are equal bit for bit, but where a voice released on the
// stand-in fades out. Once all are released and faded out, the output is
// silence. The sound's samples lie between unreadable pages, so that a frame
// read outside it faults.
#include "../testing/guarded_samples.h"
#include "check.h"
#include "engine.h"
#include "fake_engine.h"
#include "pavi_engine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr double rate = 48000;
constexpr int declick = 96;
constexpr int stop_fade = 240;
constexpr size_t max_voices = 8;
constexpr size_t max_groups = 3;

enum class fade { none, pause, seek, stop };

constexpr uint64_t no_frame = UINT64_MAX;

// A value through the output frames, as PV_ramp_voice says: held, or on its
// way from `start` on frame `from` to `target` on `end`, in a straight line
// or (exponential) by an even ratio a frame.
struct track {
    bool moving = false, exponential = false;
    double value = 0, start = 0, target = 0;
    uint64_t from = 0, end = 0;

    void hold(double held)
    {
        moving = false;
        value = held;
    }
    void begin(double at, uint64_t first, double to, uint64_t last, bool even_ratio)
    {
        moving = true;
        exponential = even_ratio && at != 0 && (at < 0) == (to < 0);
        value = start = at;
        target = to;
        from = first;
        end = last;
    }
    void go_to(uint64_t frame)
    {
        if (!moving)
            return;
        if (frame >= end)
            return hold(target);
        double done = double(frame - from) / double(end - from);
        value =
            exponential ? start * std::pow(target / start, done) : start + (target - start) * done;
    }
};

// The last thing asked of a parameter since the buffer before: a set (of
// `target`) or a ramp.
enum class asked { nothing, set, ramp };
struct request {
    asked what = asked::nothing;
    double target = 0;
    uint64_t end = 0;
    bool exponential = false;
};

// Takes what was asked for the buffer beginning on frame `now`; a ramp over
// by then is a set of its target.
request take(request &asked_of, double set_value, uint64_t now)
{
    request taken = asked_of;
    asked_of = request{};
    if (taken.what == asked::set)
        taken.target = set_value;
    else if (taken.what == asked::ramp && taken.end <= now)
        taken.what = asked::set;
    return taken;
}

// A voice as the header describes it.
struct model_voice {
    PV_voice *handle = nullptr;
    // The controls, as the callback will see them at its next buffer.
    double speed = 1, gain = 1, pan = 0;
    request asks[3]; // by PV_parameter
    bool loop = false;
    int64_t loop_start = 0, loop_end = 0;
    bool want_paused = false, stop = false, released = false;
    uint32_t seek_serial = 0;
    double seek_frame = 0;
    uint64_t start_at = no_frame, stop_at = no_frame;
    int group = -1; // the engine's own
    // What the callback has made of them.
    double position = 0;
    bool paused = false, has_played = false, starts_at_edge = true, finished = false;
    double level = 1, level_step = 0;
    int fade_left = 0;
    fade fading = fade::none;
    bool seek_pending = false;
    double seek_target = 0;
    uint32_t seek_seen = 0;
    // The seams the frames are wrapped across for this buffer: below the
    // region from a position at or after its start, above it from one before
    // its end.
    bool wrap_below = false, wrap_above = false;
    track speed_now, gain_now, pan_now;
    // A set while nothing ramps moves the channel gains straight to their new
    // values: gain and pan lie `from` the way to the values held.
    double gain_from = 1, pan_from = 0;
    double channel_gain[2] = {1, 1}, gain_step[2] = {0, 0};
    int gain_left = 0;
};

// A group as the header describes it.
struct model_group {
    PV_group *handle = nullptr;
    bool alive = true;
    double gain = 1, pan = 0;
    bool negate = false; // its effect turns its mix upside down
    // What the callback has made of them.
    double gain_seen = 1, pan_seen = 0;
    double channel_gain[2] = {1, 1}, gain_step[2] = {0, 0}, gain_target[2] = {1, 1};
    int gain_left = 0;
};

void negate(float *frames, size_t frame_count, int channel_count, void *)
{
    for (size_t i = 0; i < frame_count * size_t(channel_count); ++i)
        frames[i] = -frames[i];
}

struct model {
    std::vector<float> sound;
    std::vector<model_voice> voices;
    std::vector<model_group> groups;
    uint64_t time = 0; // the output frame the next buffer begins with
    double master_gain = 1;
    request master_asked;
    track master{false, false, 1};

    int64_t frames() const { return int64_t(sound.size()); }
    bool outside(double position) const { return position < 0 || position >= double(frames()); }

    double sample(const model_voice &v, int64_t index) const
    {
        if ((v.wrap_below && index < v.loop_start) || (v.wrap_above && index >= v.loop_end)) {
            int64_t length = v.loop_end - v.loop_start, offset = (index - v.loop_start) % length;
            index = v.loop_start + (offset < 0 ? offset + length : offset);
        }
        return index < 0 || index >= frames() ? 0.0 : double(sound[size_t(index)]);
    }

    double interpolated(const model_voice &v) const
    {
        double whole = std::floor(v.position), fraction = v.position - whole;
        double a = sample(v, int64_t(whole)), b = sample(v, int64_t(whole) + 1);
        return a + fraction * (b - a);
    }

    static void gains(double gain, double pan, double out[2])
    {
        out[0] = gain * std::min(1.0, 1 - pan);
        out[1] = gain * std::min(1.0, 1 + pan);
    }

    void begin_fade(model_voice &v, fade reason, int length)
    {
        double target = reason == fade::none ? 1 : 0;
        v.fading = reason;
        if (v.level == target) {
            v.fade_left = 0;
            if (reason != fade::none)
                faded_out(v);
            return;
        }
        v.level_step = (target - v.level) / length;
        v.fade_left = length;
    }

    void faded_out(model_voice &v)
    {
        fade reason = v.fading;
        v.fading = fade::none;
        v.level = 0;
        if (reason == fade::stop) {
            v.finished = true;
        } else if (reason == fade::pause) {
            v.paused = true;
            if (v.seek_pending)
                v.position = v.seek_target;
            v.seek_pending = false;
        } else if (reason == fade::seek) {
            v.position = v.seek_target;
            v.seek_pending = false;
            v.finished = v.finished || outside(v.position);
            begin_fade(v, fade::none, declick);
        }
    }

    // The frame of a buffer of `length` a voice resumed now starts on.
    int scheduled_start(const model_voice &v, int length) const
    {
        if (v.start_at == no_frame || v.start_at <= time)
            return 0;
        return int(std::min(v.start_at - time, uint64_t(length)));
    }

    // A voice that does not play before its scheduled stop ends, unheard, in
    // the buffer that holds the stop's frame.
    bool stop_due(const model_voice &v, int length) const
    {
        if (v.stop_at == no_frame)
            return false;
        uint64_t plays_from = time;
        if (v.paused)
            plays_from = v.want_paused ? no_frame : time + uint64_t(scheduled_start(v, length));
        return (plays_from == no_frame || v.stop_at <= plays_from) &&
               v.stop_at < time + uint64_t(length);
    }

    // The gain or pan on the buffer's first frame, also while the channel
    // gains move straight to the values held.
    static double current(const model_voice &v, const track &t, double from)
    {
        if (t.moving || v.gain_left == 0)
            return t.value;
        return from + (t.value - from) * (1 - double(v.gain_left) / declick);
    }

    // What was set or ramped of the speed, gain and pan, from the buffer's
    // first frame.
    void apply_parameters(model_voice &v)
    {
        v.speed_now.go_to(time);
        v.gain_now.go_to(time);
        v.pan_now.go_to(time);
        request speed = take(v.asks[PV_PARAMETER_SPEED], v.speed, time);
        if (speed.what == asked::set)
            v.speed_now.hold(speed.target);
        else if (speed.what == asked::ramp)
            v.speed_now.begin(v.speed_now.value, time, speed.target, speed.end, false);
        request gain = take(v.asks[PV_PARAMETER_GAIN], v.gain, time);
        request pan = take(v.asks[PV_PARAMETER_PAN], v.pan, time);
        if (gain.what == asked::nothing && pan.what == asked::nothing)
            return;
        if (gain.what != asked::ramp && pan.what != asked::ramp && !v.gain_now.moving &&
            !v.pan_now.moving) {
            double to_gain = gain.what == asked::set ? gain.target : v.gain_now.value;
            double to_pan = pan.what == asked::set ? pan.target : v.pan_now.value;
            if (to_gain == v.gain_now.value && to_pan == v.pan_now.value)
                return;
            v.gain_from = current(v, v.gain_now, v.gain_from);
            v.pan_from = current(v, v.pan_now, v.pan_from);
            v.gain_now.hold(to_gain);
            v.pan_now.hold(to_pan);
            double target[2];
            gains(to_gain, to_pan, target);
            for (int d = 0; d < 2; ++d)
                v.gain_step[d] = (target[d] - v.channel_gain[d]) / declick;
            v.gain_left = declick;
            return;
        }
        // The channel gains follow gain and pan frame by frame; a straight
        // move of them in progress goes on as the same move of both.
        if (v.gain_left > 0) {
            const uint64_t end = time + uint64_t(v.gain_left);
            double gain_at = current(v, v.gain_now, v.gain_from);
            double pan_at = current(v, v.pan_now, v.pan_from);
            if (gain_at != v.gain_now.value)
                v.gain_now.begin(gain_at, time, v.gain_now.value, end, false);
            if (pan_at != v.pan_now.value)
                v.pan_now.begin(pan_at, time, v.pan_now.value, end, false);
            v.gain_left = 0;
        }
        for (auto [t, r] : {std::pair{&v.gain_now, &gain}, std::pair{&v.pan_now, &pan}}) {
            if (r->what == asked::ramp)
                t->begin(t->value, time, r->target, r->end, r->exponential);
            else if (r->what == asked::set && r->target == t->value)
                t->hold(r->target);
            else if (r->what == asked::set) // a set while a ramp moves: 2 ms straight
                t->begin(t->value, time, r->target, time + declick, false);
        }
        gains(v.gain_now.value, v.pan_now.value, v.channel_gain);
    }

    // The first frame of the buffer the voice plays in, or `length` for none.
    int begin_buffer(model_voice &v, int length)
    {
        if (v.released || v.stop || stop_due(v, length)) {
            if (v.paused) {
                v.finished = true;
                return length;
            }
            if (v.fading != fade::stop)
                begin_fade(v, fade::stop, stop_fade);
            if (v.finished)
                return length;
        }
        apply_parameters(v);
        if (v.seek_serial != v.seek_seen && v.fading != fade::stop) {
            v.seek_seen = v.seek_serial;
            if (v.paused) {
                v.position = v.seek_frame;
                // A voice that has not played starts from there as it would
                // have been started there: with a fade in from inside.
                v.starts_at_edge =
                    v.seek_frame == 0 || v.seek_frame >= double(int64_t(sound.size()) - 1);
            } else {
                v.seek_pending = true;
                v.seek_target = v.seek_frame;
                if (v.fading == fade::none)
                    begin_fade(v, fade::seek, declick);
            }
        }
        int first = 0;
        if (v.fading != fade::stop) {
            if (v.want_paused) {
                if (!v.paused && v.fading != fade::pause)
                    begin_fade(v, fade::pause, declick);
            } else if (v.paused) {
                first = scheduled_start(v, length);
                if (first == length)
                    return length;
                v.paused = false;
                if (!v.has_played && v.starts_at_edge)
                    v.level = 1;
                else
                    begin_fade(v, fade::none, declick);
            } else if (v.fading == fade::pause) {
                // Resumed while fading out: a seek asked before the pause
                // still fades out and in at its frame.
                begin_fade(v, v.seek_pending ? fade::seek : fade::none, declick);
            }
        }
        bool looping = v.loop && v.loop_start < v.loop_end;
        double whole = std::floor(v.position);
        v.wrap_below = looping && whole >= double(v.loop_start);
        v.wrap_above = looping && whole < double(v.loop_end);
        if (v.paused || v.finished)
            return length;
        if (outside(v.position)) {
            v.finished = true;
            return length;
        }
        v.has_played = true;
        return first;
    }

    // Before the voice's frame on output frame `frame`: its ramps there, and
    // its scheduled stop's fade when due.
    void prepare(model_voice &v, uint64_t frame)
    {
        if (v.gain_now.moving || v.pan_now.moving) {
            v.gain_now.go_to(frame);
            v.pan_now.go_to(frame);
            gains(v.gain_now.value, v.pan_now.value, v.channel_gain);
        }
        v.speed_now.go_to(frame);
        if (v.stop_at != no_frame && v.fading != fade::stop &&
            (v.stop_at > stop_fade ? v.stop_at - stop_fade : 0) <= frame)
            begin_fade(v, fade::stop, stop_fade);
    }

    void advance(model_voice &v, uint64_t frame)
    {
        double before = std::floor(v.position);
        v.position += v.speed_now.value;
        bool looping = v.loop && v.loop_start < v.loop_end;
        if (looping) {
            double whole = std::floor(v.position), fraction = v.position - whole;
            double start = double(v.loop_start), end = double(v.loop_end), length = end - start;
            if (before < end && whole >= end)
                v.position = start + std::fmod(whole - end, length) + fraction;
            else if (before >= start && whole < start)
                v.position = end - 1 - std::fmod(start - 1 - whole, length) + fraction;
        }
        if (outside(v.position)) {
            if (v.seek_pending && v.fading != fade::stop) { // the seek is due now
                v.fade_left = 0;
                faded_out(v);
            } else {
                v.finished = true;
            }
        }
        if (v.gain_left > 0) {
            for (int d = 0; d < 2; ++d)
                v.channel_gain[d] += v.gain_step[d];
            if (--v.gain_left == 0)
                gains(v.gain_now.value, v.pan_now.value, v.channel_gain);
        }
        if (v.gain_now.moving || v.pan_now.moving) {
            v.gain_now.go_to(frame + 1);
            v.pan_now.go_to(frame + 1);
            gains(v.gain_now.value, v.pan_now.value, v.channel_gain);
        }
        if (v.fade_left > 0) {
            v.level += v.level_step;
            if (--v.fade_left == 0) {
                v.level = v.fading == fade::none ? 1 : 0;
                if (v.fading != fade::none)
                    faded_out(v);
            }
        }
    }

    // Renders a buffer of `length` into `out`, and the sizes of what was
    // added into `size`: each voice into its group's mix or the output, each
    // group's mix through its effect and gains into the output, then the
    // master gain over the whole.
    void render(int length, std::vector<double> &out, std::vector<double> &size)
    {
        const size_t samples = size_t(2 * length);
        std::vector<std::vector<double>> mixes(groups.size(), std::vector<double>(samples)),
            sizes(groups.size(), std::vector<double>(samples));
        for (model_group &g : groups)
            if (g.alive && (g.gain != g.gain_seen || g.pan != g.pan_seen)) {
                g.gain_seen = g.gain;
                g.pan_seen = g.pan;
                gains(g.gain, g.pan, g.gain_target);
                for (int d = 0; d < 2; ++d)
                    g.gain_step[d] = (g.gain_target[d] - g.channel_gain[d]) / declick;
                g.gain_left = declick;
            }
        for (model_voice &v : voices) {
            if (v.finished)
                continue;
            const bool grouped = v.group >= 0;
            std::vector<double> &into = grouped ? mixes[size_t(v.group)] : out;
            std::vector<double> &sized = grouped ? sizes[size_t(v.group)] : size;
            for (int k = begin_buffer(v, length); k < length && !v.paused && !v.finished; ++k) {
                prepare(v, time + uint64_t(k));
                if (v.finished)
                    break;
                double value = interpolated(v);
                for (int d = 0; d < 2; ++d) {
                    into[size_t(2 * k + d)] += value * v.channel_gain[d] * v.level;
                    sized[size_t(2 * k + d)] += std::fabs(value * v.channel_gain[d]);
                }
                advance(v, time + uint64_t(k));
            }
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            model_group &g = groups[i];
            if (!g.alive)
                continue;
            for (int k = 0; k < length; ++k) {
                for (int d = 0; d < 2; ++d) {
                    size_t at = size_t(2 * k + d);
                    out[at] += (g.negate ? -1 : 1) * mixes[i][at] * g.channel_gain[d];
                    size[at] += sizes[i][at] * std::fabs(g.channel_gain[d]);
                }
                if (g.gain_left > 0 && --g.gain_left > 0)
                    for (int d = 0; d < 2; ++d)
                        g.channel_gain[d] += g.gain_step[d];
                else if (g.gain_left == 0)
                    std::copy(g.gain_target, g.gain_target + 2, g.channel_gain);
            }
        }
        master.go_to(time);
        request asked_of = take(master_asked, master_gain, time);
        if (asked_of.what == asked::ramp)
            master.begin(master.value, time, asked_of.target, asked_of.end, asked_of.exponential);
        else if (asked_of.what == asked::set && asked_of.target == master.value)
            master.hold(asked_of.target);
        else if (asked_of.what == asked::set)
            master.begin(master.value, time, asked_of.target, time + declick, false);
        for (int k = 0; k < length; ++k) {
            master.go_to(time + uint64_t(k));
            for (int d = 0; d < 2; ++d) {
                out[size_t(2 * k + d)] *= master.value;
                size[size_t(2 * k + d)] *= std::fabs(master.value);
            }
        }
        time += uint64_t(length);
    }
};

PV_engine_options engine_options(bool offline)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = offline;
    options.sample_rate = rate;
    options.channel_count = 2;
    options.latency = 0.01;
    options.voice_count = 1024;
    return options;
}

// The two engines, opened once and kept.
PV_engine *the_offline_engine()
{
    static PV_engine *engine = [] {
        const PV_engine_options options = engine_options(true);
        PV_engine *opened = nullptr;
        FUZZ_CHECK(PV_open_engine(&options, &opened) == PV_OK);
        return opened;
    }();
    return engine;
}

const fake_engine &the_stand_in()
{
    static const fake_engine *engine = [] {
        auto *opened = new fake_engine(engine_options(false));
        FUZZ_CHECK(opened->opened == PV_OK);
        return opened;
    }();
    return *engine;
}

// One engine the inputs drive: its voices' handles in its own model.
struct side {
    PV_engine *engine;
    const fake_engine *stand_in; // null for the offline engine
    model m;
    std::vector<float> out;
};

double pick_speed(FuzzedDataProvider &in) { return in.ConsumeIntegralInRange(-8, 8) / 4.0; }
// The frame a ramp ends on: `now` (a set), or 1 to 256 frames on, a power of two.
uint64_t ramp_end(FuzzedDataProvider &in, uint64_t now)
{
    int length = in.ConsumeIntegralInRange(0, 9);
    return length ? now + (uint64_t(1) << (length - 1)) : now;
}
double pick_frame(FuzzedDataProvider &in, int64_t frames)
{
    int64_t whole = in.ConsumeIntegralInRange<int64_t>(0, frames);
    return double(whole) + (whole < frames && in.ConsumeBool() ? 0.5 : 0.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const fake_engine &stand_in = the_stand_in();
    side sides[2] = {{the_offline_engine(), nullptr, {}, {}}, {stand_in.engine, &stand_in, {}, {}}};
    side &offline = sides[0], &device = sides[1];
    std::vector<float> samples(in.ConsumeIntegralInRange<size_t>(1, 300));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i + 1) / 1024;
    test::guarded_samples guarded(samples.size(), samples.size() % 2
                                                      ? test::guarded_samples::against::start
                                                      : test::guarded_samples::against::end);
    std::copy(samples.begin(), samples.end(), guarded.data());
    PV_audio_stream sound{guarded.data(), rate, 1, uint32_t(samples.size())};
    for (side &s : sides) {
        s.m.sound = samples;
        s.m.voices.reserve(max_voices);
        FUZZ_CHECK(PV_get_engine_time(s.engine, &s.m.time) == PV_OK);
        // A group to begin with, so that its commands need no command first.
        s.m.groups.emplace_back();
        FUZZ_CHECK(PV_create_group(s.engine, &s.m.groups.back().handle) == PV_OK);
    }
    const int64_t frames = int64_t(samples.size());

    auto call_callback = [&](int length) {
        // Where a voice released on the stand-in fades out, the offline
        // engine has cut it off; elsewhere the two are alike.
        const bool alike =
            std::none_of(device.m.voices.begin(), device.m.voices.end(),
                         [](const model_voice &v) { return v.released && !v.finished; });
        for (side &s : sides) {
            s.out.assign(size_t(2 * length), NAN);
            if (s.stand_in)
                FUZZ_CHECK(s.stand_in->render(s.out.data(), (unsigned long)length) == paContinue);
            else
                FUZZ_CHECK(PV_render_engine(s.engine, s.out.data(), size_t(length)) == PV_OK);
            std::vector<double> expected(s.out.size()), bound(s.out.size());
            s.m.render(length, expected, bound);
            for (size_t i = 0; i < s.out.size(); ++i)
                FUZZ_CHECK(std::fabs(s.out[i] - expected[i]) <= 1e-5 * (1 + bound[i]));
            uint64_t time = 0;
            FUZZ_CHECK(PV_get_engine_time(s.engine, &time) == PV_OK && time == s.m.time);
            for (model_voice &v : s.m.voices) {
                if (v.released)
                    continue;
                PV_voice_state state;
                FUZZ_CHECK(PV_get_voice_state(v.handle, &state) == PV_OK);
                FUZZ_CHECK(bool(state.ended) == v.finished);
                // Offline, the frame heard is the frame rendered.
                if (!v.finished && (!s.stand_in || (v.want_paused && v.paused)))
                    FUZZ_CHECK(state.position == v.position);
            }
        }
        if (alike)
            FUZZ_CHECK(std::memcmp(offline.out.data(), device.out.data(),
                                   offline.out.size() * sizeof(float)) == 0);
    };

    // A group's voices go back to the engine's own.
    auto release_group = [](side &s, size_t g) {
        FUZZ_CHECK(PV_release_group(s.m.groups[g].handle) == PV_OK);
        s.m.groups[g].alive = false;
        for (model_voice &v : s.m.voices)
            if (v.group == int(g))
                v.group = -1;
    };

    // Offline, a release cuts the voice off at once. On the stand-in it waits
    // for the callback to play the voice's fade, so it runs on a thread of its
    // own, seen once the handle is refused, while this one plays buffers until
    // the fade is over; the release gives the slot back before it returns, as
    // offline, so that both pools hand out their slots alike.
    auto release = [&](size_t index) {
        model_voice &cut = offline.m.voices[index];
        cut.released = cut.finished = true;
        FUZZ_CHECK(PV_release_voice(cut.handle) == PV_OK);
        model_voice &faded = device.m.voices[index];
        faded.released = true;
        std::thread releasing(
            [handle = faded.handle] { FUZZ_CHECK(PV_release_voice(handle) == PV_OK); });
        PV_voice_state state;
        while (PV_get_voice_state(faded.handle, &state) != PV_ERROR_BAD_STATE)
            std::this_thread::yield();
        for (int buffers = 0; !faded.finished; ++buffers) {
            FUZZ_CHECK(buffers < 16);
            call_callback(64);
        }
        releasing.join();
    };

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        int command = in.ConsumeIntegralInRange(0, 25);
        std::vector<size_t> live;
        for (size_t index = 0; index < device.m.voices.size(); ++index)
            if (!device.m.voices[index].released)
                live.push_back(index);
        const bool any = !live.empty();
        const uint64_t now = device.m.time;
        std::vector<size_t> groups;
        for (size_t g = 0; g < device.m.groups.size(); ++g)
            if (device.m.groups[g].alive)
                groups.push_back(g);
        const size_t chosen = any ? live[in.ConsumeIntegralInRange<size_t>(0, live.size() - 1)] : 0;
        // The command on the chosen voice of each side.
        auto each = [&](auto &&act) {
            for (side &s : sides)
                act(s.m.voices[chosen]);
        };
        if (command == 0 && device.m.voices.size() < max_voices) {
            model_voice added;
            PV_voice_options options;
            PV_default_voice_options(&options);
            options.quality = PV_QUALITY_LINEAR;
            options.speed = added.speed = pick_speed(in);
            options.gain = added.gain = added.gain_from = in.ConsumeIntegralInRange(0, 4) / 2.0;
            options.pan = added.pan = added.pan_from = in.ConsumeIntegralInRange(-4, 4) / 4.0;
            added.speed_now.hold(added.speed);
            added.gain_now.hold(added.gain);
            added.pan_now.hold(added.pan);
            model::gains(added.gain, added.pan, added.channel_gain);
            options.start_frame = added.position = in.ConsumeBool() ? 0 : pick_frame(in, frames);
            options.paused = added.want_paused = added.paused = in.ConsumeBool();
            added.starts_at_edge =
                options.start_frame == 0 || options.start_frame >= double(frames - 1);
            added.level = added.starts_at_edge && !added.paused ? 1 : 0;
            if (!added.paused && !added.starts_at_edge)
                device.m.begin_fade(added, fade::none, declick);
            added.loop_end = frames;
            for (side &s : sides) {
                FUZZ_CHECK(PV_play_sound(s.engine, &sound, &options, &added.handle) == PV_OK);
                s.m.voices.push_back(added);
            }
        } else if (command == 1 && any) {
            double speed = pick_speed(in);
            each([&](model_voice &v) {
                v.speed = speed;
                v.asks[PV_PARAMETER_SPEED] = request{asked::set};
                FUZZ_CHECK(PV_set_voice_speed(v.handle, speed) == PV_OK);
            });
        } else if (command == 2 && any) {
            double gain = in.ConsumeIntegralInRange(0, 4) / 2.0;
            each([&](model_voice &v) {
                v.gain = gain;
                v.asks[PV_PARAMETER_GAIN] = request{asked::set};
                FUZZ_CHECK(PV_set_voice_gain(v.handle, gain) == PV_OK);
            });
        } else if (command == 3 && any) {
            double pan = in.ConsumeIntegralInRange(-4, 4) / 4.0;
            each([&](model_voice &v) {
                v.pan = pan;
                v.asks[PV_PARAMETER_PAN] = request{asked::set};
                FUZZ_CHECK(PV_set_voice_pan(v.handle, pan) == PV_OK);
            });
        } else if (command == 4 && any) {
            bool loop = in.ConsumeBool();
            each([&](model_voice &v) {
                v.loop = loop;
                FUZZ_CHECK(PV_set_voice_loop(v.handle, loop) == PV_OK);
            });
        } else if (command == 5 && any) {
            uint64_t start = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(frames));
            uint64_t end = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(frames));
            bool fits = start < (end ? end : uint64_t(frames));
            each([&](model_voice &v) {
                PV_result result = PV_set_voice_loop_region(v.handle, start, end);
                FUZZ_CHECK(result == (fits ? PV_OK : PV_ERROR_BAD_ARGUMENT));
                if (fits) {
                    v.loop_start = int64_t(start);
                    v.loop_end = end ? int64_t(end) : frames;
                }
            });
        } else if (command == 6 && any) {
            each([&](model_voice &v) {
                v.want_paused = true;
                v.start_at = no_frame;
                FUZZ_CHECK(PV_pause_voice(v.handle) == PV_OK);
            });
        } else if (command == 7 && any) {
            each([&](model_voice &v) {
                v.want_paused = false;
                v.start_at = no_frame;
                FUZZ_CHECK(PV_resume_voice(v.handle) == PV_OK);
            });
        } else if (command == 8) {
            std::vector<size_t> members;
            for (size_t index : live)
                if (in.ConsumeBool())
                    members.push_back(index);
            for (side &s : sides) {
                std::vector<PV_voice *> group;
                for (size_t index : members) {
                    s.m.voices[index].want_paused = false;
                    s.m.voices[index].start_at = no_frame;
                    group.push_back(s.m.voices[index].handle);
                }
                FUZZ_CHECK(PV_resume_voices(group.data(), group.size()) == PV_OK);
            }
        } else if (command == 9 && any) {
            double frame = pick_frame(in, frames);
            each([&](model_voice &v) {
                v.seek_frame = frame;
                ++v.seek_serial;
                FUZZ_CHECK(PV_seek_voice(v.handle, frame) == PV_OK);
            });
        } else if (command == 10 && any) {
            each([&](model_voice &v) {
                v.stop = true;
                FUZZ_CHECK(PV_stop_voice(v.handle) == PV_OK);
            });
        } else if (command == 11 && any) {
            release(chosen);
        } else if (command == 12) {
            call_callback(in.ConsumeIntegralInRange(1, 300));
        } else if (command == 13 && any) {
            const int64_t after = in.ConsumeIntegralInRange<int64_t>(-64, 600);
            each([&](model_voice &v) {
                const uint64_t frame = uint64_t(std::max<int64_t>(0, int64_t(now) + after));
                PV_result result = PV_start_voice_at(v.handle, frame);
                FUZZ_CHECK(result == (v.want_paused ? PV_OK : PV_ERROR_BAD_STATE));
                if (result == PV_OK) {
                    v.want_paused = false;
                    v.start_at = frame;
                }
            });
        } else if (command == 14 && any) {
            const int64_t after = in.ConsumeIntegralInRange<int64_t>(-64, 600);
            each([&](model_voice &v) {
                v.stop_at = uint64_t(std::max<int64_t>(0, int64_t(now) + after));
                FUZZ_CHECK(PV_stop_voice_at(v.handle, v.stop_at) == PV_OK);
            });
        } else if (command >= 15 && command <= 17 && any) {
            // Ramps of lengths in powers of two, from speeds in quarters: every
            // position on the way is exact.
            const auto parameter = PV_parameter(command - 15);
            double target = parameter == PV_PARAMETER_SPEED ? pick_speed(in)
                            : parameter == PV_PARAMETER_GAIN
                                ? in.ConsumeIntegralInRange(0, 4) / 2.0
                                : in.ConsumeIntegralInRange(-4, 4) / 4.0;
            const bool exponential = parameter == PV_PARAMETER_GAIN && in.ConsumeBool();
            const uint64_t end = ramp_end(in, now);
            const bool refused = exponential && target == 0;
            each([&](model_voice &v) {
                PV_result result =
                    PV_ramp_voice(v.handle, parameter, target, end,
                                  exponential ? PV_RAMP_EXPONENTIAL : PV_RAMP_LINEAR);
                FUZZ_CHECK(result == (refused ? PV_ERROR_BAD_ARGUMENT : PV_OK));
                if (!refused)
                    v.asks[parameter] = request{asked::ramp, target, end, exponential};
            });
        } else if (command == 18 || command == 19) {
            const double target = in.ConsumeIntegralInRange(0, 4) / 2.0;
            const bool exponential = command == 19 && in.ConsumeBool();
            const uint64_t end = command == 19 ? ramp_end(in, now) : 0;
            for (side &s : sides) {
                if (command == 18) {
                    s.m.master_gain = target;
                    s.m.master_asked = request{asked::set};
                    FUZZ_CHECK(PV_set_engine_gain(s.engine, target) == PV_OK);
                    continue;
                }
                PV_result result = PV_ramp_engine_gain(
                    s.engine, target, end, exponential ? PV_RAMP_EXPONENTIAL : PV_RAMP_LINEAR);
                const bool refused = exponential && target == 0;
                FUZZ_CHECK(result == (refused ? PV_ERROR_BAD_ARGUMENT : PV_OK));
                if (!refused)
                    s.m.master_asked = request{asked::ramp, target, end, exponential};
            }
        } else if (command == 20 && device.m.groups.size() < max_groups) {
            for (side &s : sides) {
                model_group added;
                FUZZ_CHECK(PV_create_group(s.engine, &added.handle) == PV_OK);
                s.m.groups.push_back(added);
            }
        } else if (command >= 21 && !groups.empty()) {
            // Only groups not released: a released group's slot may be a new group's.
            const size_t g = groups[in.ConsumeIntegralInRange<size_t>(0, groups.size() - 1)];
            const int what = in.ConsumeIntegralInRange(0, 2);
            const double gain = in.ConsumeIntegralInRange(0, 4) / 2.0;
            const double pan = in.ConsumeIntegralInRange(-4, 4) / 4.0;
            for (side &s : sides) {
                model_group &group = s.m.groups[g];
                PV_group *handle = group.handle;
                // The voices the group's calls reach: its members still playing.
                auto members = [&](auto &&act) {
                    for (model_voice &v : s.m.voices)
                        if (v.group == int(g) && !v.released && !v.finished)
                            act(v);
                };
                if (command == 21 && any) {
                    model_voice &v = s.m.voices[chosen];
                    const bool leaves = what == 0;
                    FUZZ_CHECK(PV_set_voice_group(v.handle, leaves ? nullptr : handle) == PV_OK);
                    v.group = leaves ? -1 : int(g);
                } else if (command == 22) {
                    FUZZ_CHECK(PV_set_group_gain(handle, gain) == PV_OK);
                    FUZZ_CHECK(PV_set_group_pan(handle, pan) == PV_OK);
                    group.gain = gain;
                    group.pan = pan;
                } else if (command == 23) {
                    const bool on = what != 0;
                    FUZZ_CHECK(PV_set_group_effect(handle, on ? negate : nullptr, nullptr) ==
                               PV_OK);
                    group.negate = on;
                } else if (command == 24 && what == 0) {
                    FUZZ_CHECK(PV_pause_group(handle) == PV_OK);
                    members([](model_voice &v) {
                        v.want_paused = true;
                        v.start_at = no_frame;
                    });
                } else if (command == 24 && what == 1) {
                    FUZZ_CHECK(PV_resume_group(handle) == PV_OK);
                    members([](model_voice &v) {
                        v.want_paused = false;
                        v.start_at = no_frame;
                    });
                } else if (command == 24) {
                    FUZZ_CHECK(PV_stop_group(handle) == PV_OK);
                    members([](model_voice &v) { v.stop = true; });
                } else if (command == 25) {
                    release_group(s, g);
                }
            }
        } else {
            call_callback(in.ConsumeIntegralInRange(1, 300));
        }
    }
    // Every group released and the master gain back to 1, then every voice
    // released and faded out, so that the next input starts from silence,
    // with every slot back in each pool.
    for (side &s : sides) {
        for (size_t g = 0; g < s.m.groups.size(); ++g)
            if (s.m.groups[g].alive)
                release_group(s, g);
        s.m.master_gain = 1;
        s.m.master_asked = request{asked::set};
        FUZZ_CHECK(PV_set_engine_gain(s.engine, 1) == PV_OK);
    }
    call_callback(declick);
    for (size_t index = 0; index < device.m.voices.size(); ++index)
        if (!device.m.voices[index].released)
            release(index);
    call_callback(64);
    for (side &s : sides)
        FUZZ_CHECK(std::all_of(s.out.begin(), s.out.end(), [](float value) { return value == 0; }));
    return 0;
}
