// The engine over the stand-in for PortAudio (fake_portaudio.cpp): the target
// opens one engine (48 kHz stereo, a pool of 1024 voices), then, per input,
// plays a mono sound of 1 to 300 frames as up to 8 voices and calls the
// stream's callback buffer by buffer (1 to 300 frames), with random commands
// between buffers: start a voice, speed (quarter steps from -2 to 2, zero
// included), gain, pan, loop and loop region, pause, resume, a group resume,
// seek, stop, release.
//
// Each buffer is checked against a model of what the header promises, worked
// out here in double precision: the position moves by the speed each frame
// (exact for these speeds), wraps in the loop region, and ends the voice once
// it leaves the sound; frames are linearly interpolated (the voices ask for
// it), silence outside the sound; a looping voice's frames are wrapped into
// its region across the seam below it from a position at or after its start,
// across the seam above it from one before its end, as its buffer starts; a
// start from inside the sound, a pause, a resume, a seek and a change of gain
// or pan fade over 96 frames (2 ms), a stop and a release over 240 (5 ms); pan
// scales the left side by min(1, 1 - pan) and the right by min(1, 1 + pan);
// the controls take effect at the next buffer. After each buffer a voice has
// ended exactly when the model's has, and a paused voice is where the model's
// is; once all are released and faded out, the output is silence. The sound's
// samples lie between unreadable pages, so that a frame read outside it faults.
#include "../testing/guarded_samples.h"
#include "check.h"
#include "fake_portaudio.h"
#include "pavi_engine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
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

PV_engine *the_engine()
{
    static PV_engine *engine = [] {
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.sample_rate = rate;
        options.channel_count = 2;
        options.latency = 0.01;
        options.voice_count = 1024;
        PV_engine *opened = nullptr;
        FUZZ_CHECK(PV_open_engine(&options, &opened) == PV_OK);
        return opened;
    }();
    return engine;
}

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
    PV_engine *engine = the_engine();
    fake_portaudio::stream *stream = fake_portaudio::last_opened();
    model m;
    m.sound.resize(in.ConsumeIntegralInRange<size_t>(1, 300));
    for (size_t i = 0; i < m.sound.size(); ++i)
        m.sound[i] = float(i + 1) / 1024;
    test::guarded_samples guarded(m.sound.size(), m.sound.size() % 2
                                                      ? test::guarded_samples::against::start
                                                      : test::guarded_samples::against::end);
    std::copy(m.sound.begin(), m.sound.end(), guarded.data());
    PV_audio_stream sound{guarded.data(), rate, 1, uint32_t(m.sound.size())};
    m.voices.reserve(max_voices);
    const int64_t frames = m.frames();

    // A release waits for the callback to play the voice's fade, so it runs
    // on a thread of its own while this one goes on; it is seen once the
    // handle is refused.
    std::vector<std::thread> releases;
    auto release = [&](PV_voice *handle) {
        releases.emplace_back([handle] { FUZZ_CHECK(PV_release_voice(handle) == PV_OK); });
        PV_voice_state state;
        while (PV_get_voice_state(handle, &state) != PV_ERROR_BAD_STATE)
            std::this_thread::yield();
    };

    auto call_callback = [&](int length) {
        std::vector<float> out(size_t(2 * length), NAN);
        FUZZ_CHECK(stream->callback(nullptr, out.data(), (unsigned long)length, nullptr, 0,
                                    stream->user_data) == paContinue);
        std::vector<double> expected(out.size()), bound(out.size());
        m.render(length, expected, bound);
        for (size_t i = 0; i < out.size(); ++i)
            FUZZ_CHECK(std::fabs(out[i] - expected[i]) <= 1e-5 * (1 + bound[i]));
        for (model_voice &v : m.voices) {
            if (v.released)
                continue;
            PV_voice_state state;
            FUZZ_CHECK(PV_get_voice_state(v.handle, &state) == PV_OK);
            FUZZ_CHECK(bool(state.ended) == v.finished);
            if (v.want_paused && !v.finished && v.paused)
                FUZZ_CHECK(state.position == v.position);
        }
    };

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        int command = in.ConsumeIntegralInRange(0, 12);
        model_voice *v = nullptr;
        std::vector<model_voice *> live;
        for (model_voice &candidate : m.voices)
            if (!candidate.released)
                live.push_back(&candidate);
        if (!live.empty())
            v = live[in.ConsumeIntegralInRange<size_t>(0, live.size() - 1)];
        if (command == 0 && m.voices.size() < max_voices) {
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
                m.begin_fade(added, fade::none, declick);
            added.loop_end = frames;
            FUZZ_CHECK(PV_play_sound(engine, &sound, &options, &added.handle) == PV_OK);
            m.voices.push_back(added);
        } else if (command == 1 && v) {
            v->speed = pick_speed(in);
            FUZZ_CHECK(PV_set_voice_speed(v->handle, v->speed) == PV_OK);
        } else if (command == 2 && v) {
            v->gain = in.ConsumeIntegralInRange(0, 4) / 2.0;
            FUZZ_CHECK(PV_set_voice_gain(v->handle, v->gain) == PV_OK);
        } else if (command == 3 && v) {
            v->pan = in.ConsumeIntegralInRange(-4, 4) / 4.0;
            FUZZ_CHECK(PV_set_voice_pan(v->handle, v->pan) == PV_OK);
        } else if (command == 4 && v) {
            v->loop = in.ConsumeBool();
            FUZZ_CHECK(PV_set_voice_loop(v->handle, v->loop) == PV_OK);
        } else if (command == 5 && v) {
            uint64_t start = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(frames));
            uint64_t end = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(frames));
            PV_result result = PV_set_voice_loop_region(v->handle, start, end);
            bool fits = start < (end ? end : uint64_t(frames));
            FUZZ_CHECK(result == (fits ? PV_OK : PV_ERROR_BAD_ARGUMENT));
            if (fits) {
                v->loop_start = int64_t(start);
                v->loop_end = end ? int64_t(end) : frames;
            }
        } else if (command == 6 && v) {
            v->want_paused = true;
            FUZZ_CHECK(PV_pause_voice(v->handle) == PV_OK);
        } else if (command == 7 && v) {
            v->want_paused = false;
            FUZZ_CHECK(PV_resume_voice(v->handle) == PV_OK);
        } else if (command == 8) {
            std::vector<PV_voice *> group;
            for (model_voice *member : live)
                if (in.ConsumeBool()) {
                    member->want_paused = false;
                    group.push_back(member->handle);
                }
            FUZZ_CHECK(PV_resume_voices(group.data(), group.size()) == PV_OK);
        } else if (command == 9 && v) {
            v->seek_frame = pick_frame(in, frames);
            ++v->seek_serial;
            FUZZ_CHECK(PV_seek_voice(v->handle, v->seek_frame) == PV_OK);
        } else if (command == 10 && v) {
            v->stop = true;
            FUZZ_CHECK(PV_stop_voice(v->handle) == PV_OK);
        } else if (command == 11 && v) {
            v->released = true;
            release(v->handle);
        } else {
            call_callback(in.ConsumeIntegralInRange(1, 300));
        }
    }
    // Every voice released and faded out, so that the next input starts from
    // silence; the service thread takes the slots back.
    for (model_voice &v : m.voices)
        if (!v.released) {
            v.released = true;
            release(v.handle);
        }
    call_callback(stop_fade + 1);
    for (std::thread &releasing : releases)
        releasing.join();
    std::vector<float> after(128, NAN);
    FUZZ_CHECK(stream->callback(nullptr, after.data(), 64, nullptr, 0, stream->user_data) ==
               paContinue);
    FUZZ_CHECK(std::all_of(after.begin(), after.end(), [](float value) { return value == 0; }));
    return 0;
}
