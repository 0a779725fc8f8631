// An offline engine and an engine over the stand-in for PortAudio
// (fake_portaudio.cpp), side by side: the target opens both once (48 kHz
// stereo, pools of 1024 voices), then, per input, plays a mono sound of 1 to
// 300 frames as up to 8 voices on each and renders buffer by buffer (1 to 300
// frames), the stand-in's through its stream's callback and the offline
// engine's through PV_render_engine, with the same random commands between
// buffers on each: start a voice, speed (quarter steps from -2 to 2, zero
// included), gain, pan, loop and loop region, pause, resume, a group resume,
// seek, stop, release.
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
// the controls take effect at the next buffer. After each buffer a voice has
// ended exactly when the model's has, and a paused voice is where the model's
// is (offline every voice is: the frame heard is the frame rendered). The two
// engines' buffers are equal bit for bit, but where a voice released on the
// stand-in fades out. Once all are released and faded out, the output is
// silence.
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

enum class fade { none, pause, seek, stop };

// A voice as the header describes it.
struct model_voice {
    PV_voice *handle = nullptr;
    // The controls, as the callback will see them at its next buffer.
    double speed = 1, gain = 1, pan = 0;
    bool loop = false;
    int64_t loop_start = 0, loop_end = 0;
    bool want_paused = false, stop = false, released = false;
    uint32_t seek_serial = 0;
    double seek_frame = 0;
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
    double gain_seen = 1, pan_seen = 0;
    double channel_gain[2] = {1, 1}, gain_step[2] = {0, 0};
    int gain_left = 0;
};

struct model {
    std::vector<float> sound;
    std::vector<model_voice> voices;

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

    // The first frame of the buffer the voice plays in, or `length` for none.
    int begin_buffer(model_voice &v, int length)
    {
        if (v.released || v.stop) {
            if (v.paused) {
                v.finished = true;
                return length;
            }
            if (v.fading != fade::stop)
                begin_fade(v, fade::stop, stop_fade);
            if (v.finished)
                return length;
        }
        if (v.gain != v.gain_seen || v.pan != v.pan_seen) {
            v.gain_seen = v.gain;
            v.pan_seen = v.pan;
            double target[2];
            gains(v.gain, v.pan, target);
            for (int d = 0; d < 2; ++d)
                v.gain_step[d] = (target[d] - v.channel_gain[d]) / declick;
            v.gain_left = declick;
        }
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
        if (v.fading != fade::stop) {
            if (v.want_paused) {
                if (!v.paused && v.fading != fade::pause)
                    begin_fade(v, fade::pause, declick);
            } else if (v.paused) {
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
        return 0;
    }

    void advance(model_voice &v)
    {
        double before = std::floor(v.position);
        v.position += v.speed;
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
                gains(v.gain, v.pan, v.channel_gain);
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

    // Adds every voice's frames of a buffer of `length` into `out`, and the
    // sizes of what was added into `size`.
    void render(int length, std::vector<double> &out, std::vector<double> &size)
    {
        for (model_voice &v : voices) {
            if (v.finished)
                continue;
            for (int k = begin_buffer(v, length); k < length && !v.paused && !v.finished; ++k) {
                double value = interpolated(v);
                for (int d = 0; d < 2; ++d) {
                    out[size_t(2 * k + d)] += value * v.channel_gain[d] * v.level;
                    size[size_t(2 * k + d)] += std::fabs(value * v.channel_gain[d]);
                }
                advance(v);
            }
        }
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
    PV_audio_stream sound{samples.data(), rate, 1, uint32_t(samples.size())};
    for (side &s : sides) {
        s.m.sound = samples;
        s.m.voices.reserve(max_voices);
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

    // Offline, a release cuts the voice off at once. On the stand-in it waits
    // for the callback to play the voice's fade, so it runs on a thread of its
    // own, seen once the handle is refused, while this one plays buffers until
    // the fade is over; then the slot is given back, as offline, before the
    // next command, so that both pools hand out their slots alike.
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
        device.engine->service.serve_now();
    };

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        int command = in.ConsumeIntegralInRange(0, 12);
        std::vector<size_t> live;
        for (size_t index = 0; index < device.m.voices.size(); ++index)
            if (!device.m.voices[index].released)
                live.push_back(index);
        const bool any = !live.empty();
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
            options.gain = added.gain = added.gain_seen = in.ConsumeIntegralInRange(0, 4) / 2.0;
            options.pan = added.pan = added.pan_seen = in.ConsumeIntegralInRange(-4, 4) / 4.0;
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
                FUZZ_CHECK(PV_set_voice_speed(v.handle, speed) == PV_OK);
            });
        } else if (command == 2 && any) {
            double gain = in.ConsumeIntegralInRange(0, 4) / 2.0;
            each([&](model_voice &v) {
                v.gain = gain;
                FUZZ_CHECK(PV_set_voice_gain(v.handle, gain) == PV_OK);
            });
        } else if (command == 3 && any) {
            double pan = in.ConsumeIntegralInRange(-4, 4) / 4.0;
            each([&](model_voice &v) {
                v.pan = pan;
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
                FUZZ_CHECK(PV_pause_voice(v.handle) == PV_OK);
            });
        } else if (command == 7 && any) {
            each([&](model_voice &v) {
                v.want_paused = false;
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
        } else {
            call_callback(in.ConsumeIntegralInRange(1, 300));
        }
    }
    // Every voice released and faded out, so that the next input starts from
    // silence, with every slot back in each pool.
    for (size_t index = 0; index < device.m.voices.size(); ++index)
        if (!device.m.voices[index].released)
            release(index);
    call_callback(64);
    for (side &s : sides)
        FUZZ_CHECK(std::all_of(s.out.begin(), s.out.end(), [](float value) { return value == 0; }));
    return 0;
}
