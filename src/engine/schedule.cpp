/*
 * Applies a voice's requested changes of speed, gain and pan, and its scheduled start and stop, to
 * the buffer being rendered. apply_parameters() takes in the requests at the buffer's first frame,
 * and either starts a straight move of the channel gains or lets the gain and pan ramps drive
 * them. prepare_frames() brings the ramps to a given frame and tells how far the state then holds,
 * while step_gain_ramps() moves gain and pan on by one frame. stop_due() stores the stop frame
 * that prepare_frames() reads, so it has to run first.
 */
#include "schedule.h"

#include <algorithm>

namespace pavi {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// What a buffer applies to one parameter: a set of `value`, or a ramp to it.
struct change {
    asked what = asked::nothing;
    double value = 0;
    // The output frame at which a ramp arrives; it has no meaning for a set.
    uint64_t end = 0;
    ramp_shape shape = ramp_shape::linear;
};

change read_parameter(const voice_controls &controls, voice_ramps &ramps, PV_parameter parameter,
                      const std::atomic<double> &set_value, uint64_t now)
{
    ramp_request request;
    change read;
    read.what = read_change(controls.ramps[parameter], ramps.seen[parameter], request);
    if (read.what == asked::set) {
        read.value = set_value.load(relaxed);
    } else if (read.what == asked::ramp) {
        read.value = request.target;
        read.end = request.end;
        read.shape = request.shape;
        if (read.end <= now) // over before it begins: a set
            read.what = asked::set;
    }
    return read;
}

// The gain or pan on the buffer's first frame, also while the channel gains
// move straight from `from` to the value held.
double current(const ramp &track, double from, const voice_render_state &state,
               const buffer_context &context)
{
    if (track.moving() || state.gain_frames_left == 0)
        return track.value();
    // With 100 declick frames, 25 of them left, and a move from 1.0 to 0.0, done is 0.75 and the
    // result 0.25.
    double done = 1 - double(state.gain_frames_left) / double(context.declick_frames);
    return from + (track.value() - from) * done;
}

uint64_t fade_start(uint64_t stop, int64_t fade_frames)
{
    // The subtraction is unsigned and would wrap for a stop close to frame 0: a stop at 100 with a
    // fade of 256 gives 0, a stop at 1000 gives 744.
    return stop > uint64_t(fade_frames) ? stop - uint64_t(fade_frames) : 0;
}

} // namespace

void apply_parameters(PV_voice &voice, const buffer_context &context)
{
    const voice_controls &controls = voice.controls;
    voice_render_state &state = voice.render;
    voice_ramps &ramps = state.ramps;
    const uint64_t now = context.start;
    // The tracks come to the buffer's first frame before any request is read, so that a new ramp
    // begins from the value reached by now.
    ramps.speed.go_to(now);
    ramps.gain.go_to(now);
    ramps.pan.go_to(now);

    change speed = read_parameter(controls, ramps, PV_PARAMETER_SPEED, controls.speed, now);
    if (speed.what == asked::set)
        ramps.speed.hold(speed.value);
    else if (speed.what == asked::ramp)
        ramps.speed.begin(ramps.speed.value(), now, speed.value, speed.end, speed.shape);
    if (ramps.speed.value() != state.speed_applied) {
        state.speed_applied = ramps.speed.value();
        state.step = step_for(state.speed_applied, state.ratio);
    }

    change gain = read_parameter(controls, ramps, PV_PARAMETER_GAIN, controls.gain, now);
    change pan = read_parameter(controls, ramps, PV_PARAMETER_PAN, controls.pan, now);
    if (gain.what == asked::nothing && pan.what == asked::nothing)
        return;
    const int channels = context.device_channels;
    if (gain.what != asked::ramp && pan.what != asked::ramp && !ramps.moves_gains()) {
        // Sets alone: the channel gains go straight to their new values.
        double to_gain = gain.what == asked::set ? gain.value : ramps.gain.value();
        double to_pan = pan.what == asked::set ? pan.value : ramps.pan.value();
        // Setting the values already held leaves a straight move in progress alone instead of
        // starting it over.
        if (to_gain == ramps.gain.value() && to_pan == ramps.pan.value())
            return;
        // Both starting points are read before hold() replaces the track values and before
        // gain_frames_left is reset, since current() depends on them.
        ramps.gain_from = current(ramps.gain, ramps.gain_from, state, context);
        ramps.pan_from = current(ramps.pan, ramps.pan_from, state, context);
        ramps.gain.hold(to_gain);
        ramps.pan.hold(to_pan);
        float *target = state.gain_target;
        channel_gains(to_gain, to_pan, channels, context.device_side, target);
        // The step is taken from the gain each channel has now, so a set arriving in mid-move
        // causes no jump. From 0.2 to 0.8 over 60 frames it is 0.01 a frame.
        for (int d = 0; d < channels; ++d)
            state.gain_step[d] =
                (target[d] - state.channel_gain[d]) / float(context.declick_frames);
        state.gain_frames_left = context.declick_frames;
        return;
    }
    // A ramp, or a set while one moves: gain and pan each move on their own
    // and the channel gains follow them frame by frame. A straight move of
    // the channel gains in progress goes on as the same move of both.
    if (state.gain_frames_left > 0) {
        // The ramps end on the frame where the straight move would have ended. A track already at
        // its value needs none, as when only the gain was changed. Clearing gain_frames_left
        // afterwards makes current() give the tracks' own values.
        const uint64_t end = now + uint64_t(state.gain_frames_left);
        for (auto [track, from] :
             {std::pair{&ramps.gain, ramps.gain_from}, std::pair{&ramps.pan, ramps.pan_from}})
            if (double at = current(*track, from, state, context); at != track->value())
                track->begin(at, now, track->value(), end, ramp_shape::linear);
        state.gain_frames_left = 0;
    }
    // A set to a different value becomes a linear ramp over the declick frames: at frame 48000
    // with 240 of them, it ends at 48240.
    const auto apply = [&](ramp &track, const change &asked_of) {
        if (asked_of.what == asked::ramp)
            track.begin(track.value(), now, asked_of.value, asked_of.end, asked_of.shape);
        else if (asked_of.what == asked::set && asked_of.value == track.value())
            track.hold(asked_of.value);
        else if (asked_of.what == asked::set)
            track.begin(track.value(), now, asked_of.value, now + uint64_t(context.declick_frames),
                        ramp_shape::linear);
    };
    apply(ramps.gain, gain);
    apply(ramps.pan, pan);
    channel_gains(ramps.gain.value(), ramps.pan.value(), channels, context.device_side,
                  state.channel_gain);
}

// Gives an offset into the buffer, from 0 to context.frames. For a buffer of 256 frames from 1000,
// a start at 1100 gives 100, and one at 5000 gives 256, past the last frame. A start that is unset
// or already reached gives 0.
int64_t scheduled_start(const voice_controls &controls, const buffer_context &context)
{
    const uint64_t frame = controls.start_at.load(relaxed);
    if (frame == no_frame || frame <= context.start)
        return 0;
    return int64_t(std::min(frame - context.start, uint64_t(context.frames)));
}

// True when the stop falls before the buffer's end and no frame would play ahead of it. In a
// buffer of 256 frames from 1000 with a stop at 1100, a halted, unpaused voice starting at 1200 is
// due, but one already playing is not.
bool stop_due(PV_voice &voice, const buffer_context &context)
{
    voice_render_state &state = voice.render;
    state.stop_at = voice.controls.stop_at.load(relaxed);
    if (state.stop_at == no_frame)
        return false;
    // The output frame the voice plays from in this buffer, or no_frame.
    uint64_t plays_from = context.start;
    if (state.halted)
        plays_from = voice.controls.paused.load(std::memory_order_acquire)
                         ? no_frame
                         : context.start + uint64_t(scheduled_start(voice.controls, context));
    // One that plays before its frame begins its fade as it renders (prepare_frames).
    return (plays_from == no_frame || state.stop_at <= plays_from) &&
           state.stop_at < context.start + uint64_t(context.frames);
}

// Returns the frame, exclusive, up to which the step and fade state set here hold, counted like k
// from the buffer's start. Gain ramps don't shorten this run, but a moving speed cuts it to one
// frame because the step changes on each.
int64_t prepare_frames(PV_voice &voice, const buffer_context &context, int64_t k)
{
    voice_render_state &state = voice.render;
    voice_ramps &ramps = state.ramps;
    const uint64_t frame = context.start + uint64_t(k);
    int64_t until = context.frames;
    if (ramps.moves_gains()) {
        ramps.gain.go_to(frame);
        ramps.pan.go_to(frame);
        channel_gains(ramps.gain.value(), ramps.pan.value(), context.device_channels,
                      context.device_side, state.channel_gain);
    }
    if (ramps.speed.moving()) {
        ramps.speed.go_to(frame);
        state.speed_applied = ramps.speed.value();
        state.step = step_for(state.speed_applied, state.ratio);
        // Asked again because go_to() may have finished the ramp, and then one step serves the
        // remaining frames.
        if (ramps.speed.moving())
            until = k + 1;
    }
    // Without the check on the fade reason, each later call would begin the stop fade anew. For a
    // stop at 1000 with 200 stop frames, the fade starts at 800: in a buffer from 700 the first
    // run ends at 100, and the call for k = 100 begins the fade.
    if (state.stop_at != no_frame && state.fading != fade_reason::stop) {
        const uint64_t fade = fade_start(state.stop_at, context.stop_frames);
        if (fade <= frame)
            begin_fade(state, fade_reason::stop, context.stop_frames);
        else if (fade < context.start + uint64_t(until))
            until = int64_t(fade - context.start);
    }
    return until;
}

// Both tracks step before the channel gains are worked out, as these depend on gain and pan
// together.
void step_gain_ramps(voice_render_state &state, int device_channels)
{
    voice_ramps &ramps = state.ramps;
    ramps.gain.step();
    ramps.pan.step();
    channel_gains(ramps.gain.value(), ramps.pan.value(), device_channels, ramps.device_side,
                  state.channel_gain);
}

} // namespace pavi
