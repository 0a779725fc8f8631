// A voice: one sound playing on an engine, its controls (written by any
// thread), the callback's own state of it (position, fades, gains) and what
// the callback reports back. Voices live in a pool made when the engine opens.
#pragma once

#include "memory_source.h"
#include "pavi_engine.h"
#include "position.h"
#include "quality.h"
#include "ramp.h"
#include "streamed_sound.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace pavi {

inline constexpr int max_device_channels = 32;
// A stop (and a release while playing) fades out over this long.
inline constexpr double stop_fade_seconds = 0.005;
// Where the output would step otherwise (a start inside the sound, a pause, a
// resume, a seek, a change of gain or pan), it fades over this long.
inline constexpr double declick_seconds = 0.002;
// An output frame not scheduled (PV_start_voice_at, PV_stop_voice_at).
inline constexpr uint64_t no_frame = UINT64_MAX;

class stretcher;

// A voice plays from one of these; each is a frame source for interpolate().
using voice_source = std::variant<memory_source, streamed_source>;

enum class voice_phase : uint32_t {
    idle,    // free, or being set up by PV_play_sound
    playing, // the callback renders it
    ended,   // the callback has let go of it for good
};

// What any thread asks of a voice. Read by the callback once per buffer.
struct voice_controls {
    std::atomic<double> speed{1};
    std::atomic<double> gain{1};
    std::atomic<double> pan{0};
    std::atomic<bool> loop{false};
    std::atomic<int64_t> loop_start{0};
    std::atomic<int64_t> loop_end{0}; // the end of the sound for the caller's 0
    std::atomic<bool> paused{false};
    // The group of PV_resume_voices that the last resume belongs to, 0 for
    // none: the voice waits until the engine has released the group. Written
    // before `paused` is cleared.
    std::atomic<uint64_t> resume_group{0};
    std::atomic<double> seek_frame{0};
    std::atomic<uint32_t> seek_serial{0}; // bumped after seek_frame is written
    std::atomic<bool> stop{false};
    // Set by PV_release_voice, sequentially consistent with `source_users`.
    std::atomic<bool> released{false};
    // The voice had ended when it was released: its end function is still
    // due. The release's.
    std::atomic<bool> end_due{false};
    // Control calls reading the voice's sound (a streamed sound's decoder) at
    // this moment: a release gives the slot back, which frees the sound, only
    // once there are none.
    mutable std::atomic<int> source_users{0};
    // The voice queued to start on the frame after this one runs out
    // (PV_queue_voice): (its slot's index + 1) << 32 | its generation, or 0.
    // Taken by the callback, sequentially consistent with report.phase.
    std::atomic<uint64_t> follower{0};
    // What control calls know of the voice's sound, its frame count, rate and a
    // streamed sound: they never read the slot's other fields, which the next
    // voice of the slot rewrites under a call on a handle of this one.
    std::atomic<int64_t> frame_count{0};
    std::atomic<double> sound_rate{0};
    std::atomic<streamed_sound *> streamed{nullptr};
    // The voice's time stretcher once its tempo or pitch is set, which it owns.
    std::atomic<stretcher *> stretch{nullptr};
    // Sets and ramps of the speed, gain and pan, by PV_parameter: a set
    // stores its value above, then notes itself here.
    ramp_slot ramps[3];
    // The output frame of a scheduled start (PV_start_voice_at, written before
    // `paused` is cleared) and of a scheduled stop's end, or no_frame.
    std::atomic<uint64_t> start_at{no_frame};
    std::atomic<uint64_t> stop_at{no_frame};
    // The voice's group (PV_set_voice_group): (its slot's index + 1) << 32 |
    // its generation, or 0 for the engine's own.
    std::atomic<uint64_t> group{0};
};

enum class fade_reason { none, pause, seek, stop };

// What one buffer's rendering needs to know of its engine.
struct buffer_context {
    uint64_t start;           // the output frame the buffer begins with
    int64_t frames;           // in this buffer
    uint64_t groups_released; // the engine's released resume groups at the buffer's start
    int device_channels;
    const int *device_side; // per device channel: -1 left, 1 right, 0 neither
    int declick_frames;
    int stop_frames;
};

// The speed, gain and pan as they move through the output frames. A set of
// the gain or pan while none of them ramps moves the channel gains straight
// to their new values (voice_render_state's gain ramp, as a fade does); the
// values then lie `from` the way to the ones held.
struct voice_ramps {
    ramp speed, gain, pan;
    double gain_from = 1, pan_from = 0;
    uint32_t seen[3] = {}; // the changes of each ramp_slot applied
    const int *device_side = nullptr;
    bool moves_gains() const { return gain.moving() || pan.moving(); }
};

// The callback's own state of a voice: set up by PV_play_sound before the
// voice is published, then touched by the callback alone.
struct voice_render_state {
    fixed_position position;
    fixed_position step;      // per output frame
    double ratio = 1;         // the sound's rate over the device's
    double speed_applied = 0; // controls.speed as the callback has taken it up
    int64_t frame_count = 0;
    bool looping = false; // copied from the controls each buffer
    int64_t loop_start = 0, loop_end = 0;
    int64_t declick_frames = 0;

    float level = 1; // the fade envelope
    float level_step = 0;
    int64_t fade_frames_left = 0;
    fade_reason fading = fade_reason::none;
    // Paused as heard: no frames rendered (controls.paused asks for it; a
    // pause's fade out ends in it).
    bool halted = false;
    bool has_played = false;
    bool starts_at_edge = true; // played from either end of the sound
    // The last frame is rendered: the callback lets go of the voice as the
    // buffer ends (report.phase says ended from then on).
    bool rendering_done = false;
    bool ran_out = false;   // rendering done by leaving the sound, not by a stop
    uint64_t joined_in = 0; // the callback_epoch of the buffer it started in as a follower
    // The callback_epoch of the last buffer it played frames in, and the
    // frame of that buffer after its last.
    uint64_t rendered_in = 0;
    int64_t rendered_to = 0;
    bool wrapped = false; // in the loop region, in this buffer
    // The stretcher the voice plays through in this buffer, or null.
    stretcher *stretching = nullptr;
    bool seek_pending = false;
    double seek_target = 0;
    uint32_t seek_serial_seen = 0;

    voice_ramps ramps;
    uint64_t stop_at = no_frame;                  // the scheduled stop, as the buffer began
    float channel_gain[max_device_channels] = {}; // applied now
    float gain_step[max_device_channels] = {};
    float gain_target[max_device_channels] = {}; // where the ramp lands on its last frame
    int64_t gain_frames_left = 0;
};

// What the callback tells the other threads, written at the end of a buffer.
struct voice_report {
    // Playing to ended by the callback, or by a release or the service thread
    // where the callback no longer renders the voice; sequentially consistent
    // with the engine's rendering_block.
    std::atomic<voice_phase> phase{voice_phase::idle};
    // Paused, its fade out over: nothing is heard of it until it resumes.
    std::atomic<bool> silent{false};
    std::atomic<double> position{0};
    std::atomic<double> step{0};
    std::atomic<uint64_t> frames_rendered{0};
    // Output frames since the end of the buffer in which the position last
    // wrapped in the loop region; infinity when it has not.
    std::atomic<double> frames_since_wrap{INFINITY};
    std::atomic<int> end_result{PV_OK};
};

} // namespace pavi

struct PV_voice {
    ~PV_voice();
    PV_engine *engine = nullptr;
    // Bumped each time the slot is given back, so that what is meant for one
    // voice of the slot never reaches the next.
    std::atomic<uint32_t> generation{1};
    pavi::voice_controls controls;
    pavi::voice_report report;

    // Set while the voice is idle, then read-only until it is given back.
    pavi::voice_source source{pavi::memory_source{}};
    pavi::quality quality = pavi::quality::linear;
    int source_channels = 0;
    std::vector<float> matrix; // device_channels x source_channels
    void (*end_function)(PV_voice *, void *) = nullptr;
    void *end_context = nullptr;

    pavi::voice_render_state render; // the callback's

    // Its end function is queued; under the service's calls lock once it plays.
    bool end_reported = false;
};

namespace pavi {

// Sets up an idle voice for `source`, a sound of `channels`, `frames` frames
// and `rate`, at the engine's rate and channels; the caller has checked the
// options. Not on the audio thread (may allocate).
PV_result prepare_voice(PV_voice &voice, voice_source source, int channels, int64_t frames,
                        double rate, const PV_voice_options &options, double device_rate,
                        int device_channels, const int *device_side, int declick_frames);

// The callback's work on a voice before its frames of a buffer: applies the
// controls. Returns the first frame of the buffer to render, or
// context.frames when it renders none.
int64_t begin_voice_buffer(PV_voice &voice, const buffer_context &context);

// The callback's work after: publishes the position and, once its rendering
// is done, lets go of it.
void end_voice_buffer(PV_voice &voice, int64_t frames_rendered);

// Frees the voice's sound, its stretcher first: a streamed sound's thread and
// file, a stretcher's thread. Not on the audio thread.
void free_source(PV_voice &voice);

// Ends `voice` with `result` if it plays; only where the callback does not
// render it (its stream has stopped).
void end_if_playing(PV_voice &voice, PV_result result);

// Starts a fade of the envelope to 0 (for `reason`) or, with fade_reason::none,
// to 1, over `frames` frames.
void begin_fade(voice_render_state &state, fade_reason reason, int64_t frames);

// What happens when a fade out has reached silence.
void complete_fade_out(voice_render_state &state);

// The step per output frame at `speed` and `ratio`, the sound's rate over the
// device's.
fixed_position step_for(double speed, double ratio);

// The gain of each device channel at `gain` and `pan`: pan -1 silences the
// right side, 1 the left, 0 leaves both at `gain`; channels of neither side
// (centre, low frequency) keep `gain`.
void channel_gains(double gain, double pan, int device_channels, const int *side, float *out);

// The gain and pan ramps on by one frame, and the channel gains with them
// (schedule.cpp).
void step_gain_ramps(voice_render_state &state, int device_channels);

// Adds one frame of the voice's sound, `frame`, into `mixed`, one device
// frame: through the channel matrix (a row of source_channels weights for
// each device channel), at the channel gains and the envelope's level.
inline void mix_frame(const voice_render_state &state, const float *matrix, const float *frame,
                      int source_channels, int device_channels, float *mixed)
{
    for (int d = 0; d < device_channels; ++d) {
        const float *row = matrix + d * source_channels;
        float sum = 0;
        for (int s = 0; s < source_channels; ++s)
            sum += row[s] * frame[s];
        mixed[d] += sum * state.channel_gain[d] * state.level;
    }
}

// Moves the envelope and the gains on by one frame.
inline void advance_fades(voice_render_state &state, int device_channels)
{
    if (state.gain_frames_left > 0) {
        if (--state.gain_frames_left > 0)
            for (int d = 0; d < device_channels; ++d)
                state.channel_gain[d] += state.gain_step[d];
        else // on the target exactly, where the sum of the steps may not land
            for (int d = 0; d < device_channels; ++d)
                state.channel_gain[d] = state.gain_target[d];
    }
    if (state.ramps.moves_gains())
        step_gain_ramps(state, device_channels);
    if (state.fade_frames_left > 0) {
        state.level += state.level_step;
        if (--state.fade_frames_left == 0) {
            state.level = state.fading == fade_reason::none ? 1.0f : 0.0f;
            if (state.fading != fade_reason::none)
                complete_fade_out(state);
        }
    }
}

// Moves the position on by one frame, wrapping in the loop region; marks the
// voice's rendering done once it has left the sound.
inline void advance_position(voice_render_state &state)
{
    int64_t before = state.position.whole;
    state.position.advance(state.step);
    int64_t &whole = state.position.whole;
    if (state.looping) {
        int64_t length = state.loop_end - state.loop_start;
        if (before < state.loop_end && whole >= state.loop_end) {
            whole = state.loop_start + (whole - state.loop_end) % length;
            state.wrapped = true;
        } else if (before >= state.loop_start && whole < state.loop_start) {
            whole = state.loop_end - 1 - (state.loop_start - 1 - whole) % length;
            state.wrapped = true;
        }
    }
    if (whole < 0 || whole >= state.frame_count) {
        // A seek asked (fading out for it, or for a pause after it) is due
        // now, not lost.
        if (state.seek_pending && state.fading != fade_reason::stop) {
            state.fade_frames_left = 0;
            complete_fade_out(state);
        } else {
            state.rendering_done = true;
            state.ran_out = state.fading != fade_reason::stop;
        }
    }
}

// The slots the callback tells it is among at once (mix_state::rendering_block).
inline constexpr int64_t block_slots = 64;

// The pool of an engine's voices; its lock is never taken by the callback.
class voice_pool {
public:
    voice_pool(PV_engine *engine, int count);
    // An idle voice, or null when every one is in use or the pool is closed.
    PV_voice *take();
    void give_back(PV_voice *voice);
    // After this, take() gives nothing.
    void close();
    bool owns(const PV_voice *voice) const;
    PV_voice *begin() { return voices_.get(); }
    PV_voice *end() { return voices_.get() + count_; }

private:
    std::unique_ptr<PV_voice[]> voices_;
    int count_;
    std::mutex lock_;
    std::vector<PV_voice *> idle_;
    bool closed_ = false;
};

} // namespace pavi
