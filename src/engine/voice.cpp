/*
 * Takes a voice from an idle slot through its buffers to its end. A slot from the pool is filled
 * by prepare_voice; then, for each buffer, begin_voice_buffer turns what other threads stored in
 * `controls` into changes of `render`, the frames are rendered, and end_voice_buffer copies the
 * outcome into `report`. A pause, seek or stop of a sounding voice does not act at once:
 * begin_fade starts a fade out, and complete_fade_out carries out the request at silence. Giving a
 * slot back frees its sound and bumps its generation before the slot can be taken again.
 */
#include "voice.h"

#include "channels.h"
#include "schedule.h"
#include "stretcher.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <new>

namespace {

using pavi::fade_reason;
using pavi::fixed_position;
using pavi::voice_render_state;

// The fraction of the position does not count: in a sound of 100 frames, 99.9 is still inside and
// 100.0 is out. Looping is not considered either.
bool out_of_sound(const voice_render_state &state)
{
    return state.position.whole < 0 || state.position.whole >= state.frame_count;
}

} // namespace

// The stretcher is held by a raw pointer and its thread reads the source, so both are freed here
// in order, before the members are destroyed.
PV_voice::~PV_voice() { pavi::free_source(*this); }

namespace pavi {

// Beyond 2^40 frames a frame the sound is left at once anyway.
fixed_position step_for(double speed, double ratio)
{
    // A 44100 Hz sound on a 48000 Hz device has ratio 0.91875, so speed 2 moves 1.8375 sound
    // frames per output frame. A negative speed gives a negative step, which plays backwards.
    return fixed_position::from(std::clamp(speed * ratio, -0x1p40, 0x1p40));
}

void channel_gains(double gain, double pan, int device_channels, const int *side, float *out)
{
    for (int d = 0; d < device_channels; ++d) {
        // Pan only ever turns a side down, as the factor is capped at 1. With gain 0.8 and pan
        // 0.25 the left gets 0.8 * 0.75 = 0.6, while the right and the centre stay at 0.8.
        double factor = side[d] < 0   ? std::min(1.0, 1 - pan)
                        : side[d] > 0 ? std::min(1.0, 1 + pan)
                                      : 1;
        out[d] = float(gain * factor);
    }
}

// The slot must be idle, with nothing rendering it, since plain fields are written next to the
// atomics. report.phase is not touched here, so the voice is not yet playing when this returns.
PV_result prepare_voice(PV_voice &voice, voice_source source, int channels, int64_t frames,
                        double rate, const PV_voice_options &options, double device_rate,
                        int device_channels, const int *device_side, int declick_frames)
{
    try {
        // Allocated before the rest is set, so running out of memory leaves the slot's source and
        // controls as they were.
        voice.matrix.assign(size_t(device_channels) * size_t(channels), 0.0f);
    } catch (const std::bad_alloc &) {
        return PV_ERROR_NO_MEMORY;
    }
    make_channel_matrix(options.channel_mask, channels, device_channels, voice.matrix.data());
    voice.source = std::move(source);
    voice.quality = quality(options.quality);
    voice.source_channels = channels;
    voice.end_function = options.end_function;
    voice.end_context = options.end_context;
    voice.end_reported = false;

    voice_controls &controls = voice.controls;
    controls.speed.store(options.speed, std::memory_order_relaxed);
    controls.gain.store(options.gain, std::memory_order_relaxed);
    controls.pan.store(options.pan, std::memory_order_relaxed);
    controls.loop.store(options.loop != 0, std::memory_order_relaxed);
    controls.loop_start.store(int64_t(options.loop_start), std::memory_order_relaxed);
    controls.loop_end.store(options.loop_end ? int64_t(options.loop_end) : frames,
                            std::memory_order_relaxed);
    controls.paused.store(options.paused != 0, std::memory_order_relaxed);
    controls.resume_group.store(0, std::memory_order_relaxed);
    // Matches seek_serial_seen, which the reset of the render state below puts at 0, so a seek
    // made on the slot's last voice is not carried out on this one.
    controls.seek_serial.store(0, std::memory_order_relaxed);
    controls.stop.store(false, std::memory_order_relaxed);
    controls.end_due.store(false, std::memory_order_relaxed);
    controls.follower.store(0, std::memory_order_relaxed);
    controls.start_at.store(no_frame, std::memory_order_relaxed);
    controls.stop_at.store(no_frame, std::memory_order_relaxed);
    controls.group.store(0, std::memory_order_relaxed);
    controls.frame_count.store(frames, std::memory_order_relaxed);
    controls.sound_rate.store(rate, std::memory_order_relaxed);
    // Looked up after the source has moved into the slot, so the pointer is to the sound the slot
    // now owns.
    auto *streamed = std::get_if<streamed_source>(&voice.source);
    controls.streamed.store(streamed ? streamed->sound.get() : nullptr, std::memory_order_relaxed);

    voice_render_state &state = voice.render;
    // Clears every fade, flag and pending seek of the slot's last voice; all settings of the state
    // have to follow it.
    state = voice_render_state{};
    state.ratio = rate / device_rate;
    state.speed_applied = options.speed;
    state.step = step_for(options.speed, state.ratio);
    state.frame_count = frames;
    state.position = fixed_position::from(options.start_frame);
    state.declick_frames = declick_frames;
    state.ramps.speed.hold(options.speed);
    state.ramps.gain.hold(options.gain);
    state.ramps.pan.hold(options.pan);
    // The change counters of the slots are not reset but taken as already seen, so that sets and
    // ramps noted for an earlier voice are not applied to this one.
    for (int p = 0; p < 3; ++p)
        state.ramps.seen[p] = controls.ramps[p].changes.load(std::memory_order_relaxed);
    state.ramps.device_side = device_side;
    channel_gains(options.gain, options.pan, device_channels, device_side, state.channel_gain);
    // A sound played from either end starts as its file does; from inside it,
    // with a fade in.
    state.starts_at_edge = options.start_frame == 0 || options.start_frame >= double(frames - 1);
    // A voice prepared paused is halted from the start, with no fade out to wait for. Its level
    // stays 0 until begin_voice_buffer resumes it.
    state.halted = options.paused != 0;
    state.level = state.starts_at_edge && !state.halted ? 1.0f : 0.0f;
    if (!state.halted && !state.starts_at_edge)
        begin_fade(state, fade_reason::none, declick_frames);

    voice_report &report = voice.report;
    report.position.store(options.start_frame, std::memory_order_relaxed);
    report.step.store(state.step.to_double(), std::memory_order_relaxed);
    report.frames_rendered.store(0, std::memory_order_relaxed);
    // Adding rendered frames to infinity leaves infinity, so this value stands until the first
    // wrap.
    report.frames_since_wrap.store(INFINITY, std::memory_order_relaxed);
    report.end_result.store(PV_OK, std::memory_order_relaxed);
    report.silent.store(state.halted, std::memory_order_relaxed);
    // Last: a call on a handle of the slot's voice before, released, that
    // finds the slot's voice not released has all of this one's controls.
    controls.released.store(false, std::memory_order_release);
    return PV_OK;
}

// Starts from the present level and replaces any fade under way, so turning round halfway makes no
// jump: from 0.25 to 1 over 96 frames the step is 0.75 / 96 = 0.0078125.
void begin_fade(voice_render_state &state, fade_reason reason, int64_t frames)
{
    float target = reason == fade_reason::none ? 1.0f : 0.0f;
    state.fading = reason;
    // With no distance to cover, no frame would ever finish the fade, so a fade out completes
    // here. For a seek that calls back into begin_fade, which then fades in from 0 and goes no
    // deeper.
    if (state.level == target) {
        state.fade_frames_left = 0;
        if (reason != fade_reason::none)
            complete_fade_out(state);
        return;
    }
    // At least one frame, or the division below would be by zero.
    frames = std::max<int64_t>(frames, 1);
    state.level_step = (target - state.level) / float(frames);
    state.fade_frames_left = frames;
}

// Reached from begin_fade, from advance_fades on a fade's last frame, and from advance_position
// when the sound runs out with a seek pending. In that last case the level may still be above 0,
// so it is forced there.
void complete_fade_out(voice_render_state &state)
{
    fade_reason reason = state.fading;
    state.fading = fade_reason::none;
    state.level = 0;
    switch (reason) {
    // A fade in has nothing to carry out at its end, so it must not come here.
    case fade_reason::none:
        assert(false);
        break;
    case fade_reason::stop:
        state.rendering_done = true;
        break;
    case fade_reason::pause:
        state.halted = true;
        // A seek asked around the pause is made while nothing is heard, and the voice later
        // resumes from its target.
        if (state.seek_pending) {
            state.position = fixed_position::from(state.seek_target);
            state.seek_pending = false;
        }
        break;
    case fade_reason::seek:
        state.position = fixed_position::from(state.seek_target);
        state.seek_pending = false;
        // A target at or past the end finishes the voice: in a sound of 100 frames, a seek to 100
        // does. ran_out is not set, as the voice did not play its way out.
        if (out_of_sound(state))
            state.rendering_done = true;
        begin_fade(state, fade_reason::none, state.declick_frames);
        break;
    }
}

// Requests are taken in order of weight: a stop first, then the parameters and loop, a failed
// stream, a seek, and last a pause or resume. A stop fade under way shuts out the seek and the
// pause. Call it once per buffer, before end_voice_buffer.
int64_t begin_voice_buffer(PV_voice &voice, const buffer_context &context)
{
    voice_controls &controls = voice.controls;
    voice_render_state &state = voice.render;
    constexpr auto relaxed = std::memory_order_relaxed;

    if (controls.released.load(std::memory_order_acquire) ||
        controls.stop.load(std::memory_order_acquire) || stop_due(voice, context)) {
        // A halted voice is already silent, so it ends without a fade.
        if (state.halted) {
            state.rendering_done = true;
            return context.frames;
        }
        // The stop still holds in the following buffers, and restarting the fade each time would
        // stretch it. A fade of 240 frames in buffers of 128 goes on in the second with 112 left.
        if (state.fading != fade_reason::stop)
            begin_fade(state, fade_reason::stop, context.stop_frames);
        if (state.rendering_done) // a voice that was silent ends at once; nothing below revives it
            return context.frames;
    }

    apply_parameters(voice, context);
    int64_t loop_start = controls.loop_start.load(relaxed);
    int64_t loop_end = controls.loop_end.load(relaxed);
    // The bounds are separate atomics and may be seen in mid-change. Refusing an empty or reversed
    // region also keeps advance_position from taking a remainder by zero.
    state.looping = controls.loop.load(relaxed) && loop_start < loop_end;
    state.loop_start = loop_start;
    state.loop_end = loop_end;

    // A streamed sound that cannot be read on ends its voice with the reason;
    // else its decoder learns where the voice is and how fast it goes.
    if (auto *streamed = std::get_if<streamed_source>(&voice.source)) {
        if (PV_result failure = streamed->sound->result(); failure != PV_OK) {
            // Stored before end_voice_buffer marks the voice ended, so a thread that sees the end
            // finds the reason too.
            voice.report.end_result.store(failure, relaxed);
            state.rendering_done = true;
            return context.frames;
        }
    }

    uint32_t seek_serial = controls.seek_serial.load(std::memory_order_acquire);
    // Only a change of the serial counts, so several seeks between two buffers become one, to the
    // frame read below.
    if (seek_serial != state.seek_serial_seen && state.fading != fade_reason::stop) {
        state.seek_serial_seen = seek_serial;
        double target = controls.seek_frame.load(relaxed);
        if (state.halted) {
            state.position = fixed_position::from(target);
            // Moved while prepared paused: it starts as it would from there.
            state.starts_at_edge = target == 0 || target >= double(state.frame_count - 1);
        } else {
            // Where a fade for a seek or a pause already runs, it is left to finish and uses the
            // newest target. A fade in, whose reason is none, is turned round from its present
            // level.
            state.seek_pending = true;
            state.seek_target = target;
            if (state.fading == fade_reason::none)
                begin_fade(state, fade_reason::seek, context.declick_frames);
        }
    }

    int64_t first = 0;
    if (state.fading != fade_reason::stop) {
        bool want_paused = controls.paused.load(std::memory_order_acquire);
        if (want_paused) {
            // Also takes over from a seek's fade; the seek stays pending and is made when the
            // pause completes.
            if (!state.halted && state.fading != fade_reason::pause)
                begin_fade(state, fade_reason::pause, context.declick_frames);
        } else if (state.halted) {
            // Groups are numbered upwards: a voice of group 3 waits while 2 is the last released.
            // Group 0 never waits.
            if (controls.resume_group.load(relaxed) > context.groups_released)
                return context.frames;
            first = scheduled_start(controls, context);
            // Not due within this buffer: the voice stays halted, so the next buffer asks again.
            if (first == context.frames)
                return context.frames;
            state.halted = false;
            // Only a first start from an edge comes in at full level. A voice that has played, or
            // starts inside the sound, would click and fades in instead.
            if (!state.has_played && state.starts_at_edge)
                state.level = 1;
            else
                begin_fade(state, fade_reason::none, context.declick_frames);
        } else if (state.fading == fade_reason::pause) {
            // Resumed before it faded out: in again where it is, or, with a
            // seek asked before the pause, out and in at the seek's frame.
            begin_fade(state, state.seek_pending ? fade_reason::seek : fade_reason::none,
                       context.declick_frames);
        }
    }
    // After a seek of a paused voice, so that a memory source wraps on the sides of the seams
    // away from the position the voice plays from.
    // A voice that plays through its stretcher leaves its source to the stretcher's thread.
    state.stretching = controls.stretch.load(std::memory_order_acquire);
    // Loaded once, so the whole buffer goes by the same choice even if a stretcher is set
    // meanwhile.
    if (state.stretching) {
        state.stretching->released_source();
        state.stretching->set_loop(state.looping, loop_start, loop_end);
    } else {
        std::visit([&](auto &source) { source.set_loop(state.looping, loop_start, loop_end); },
                   voice.source);
        if (auto *memory = std::get_if<memory_source>(&voice.source))
            memory->wrap_from(state.position.whole);
        if (auto *streamed = std::get_if<streamed_source>(&voice.source))
            streamed->sound->publish(state.position.whole, state.speed_applied);
    }
    // Checked only after the source has been told, so that a paused voice that was moved still
    // passes its new position to its stream's decoder.
    if (state.halted || state.rendering_done)
        return context.frames;
    // Catches a voice that starts, or was moved while paused, at or beyond an end of its sound.
    if (out_of_sound(state)) {
        state.rendering_done = true;
        state.ran_out = true;
        return context.frames;
    }
    // Set only when frames are about to be rendered: from now on a resume fades in, even at an
    // edge.
    state.has_played = true;
    return first;
}

// The figures are stored relaxed and the phase last, so a thread that acquires `ended` also sees
// the final position and counts.
void end_voice_buffer(PV_voice &voice, int64_t frames_rendered)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    voice_render_state &state = voice.render;
    // One that has left its sound ended at its edge.
    voice.report.position.store(
        std::clamp(state.position.to_double(), 0.0, double(state.frame_count)), relaxed);
    voice.report.step.store(state.step.to_double(), relaxed);
    voice.report.frames_rendered.fetch_add(uint64_t(frames_rendered), relaxed);
    const double since_wrap = voice.report.frames_since_wrap.load(relaxed);
    // Counts from the end of the buffer that wrapped, wherever in it the wrap fell. If buffers of
    // 256 follow, the value goes 0, 256, 512.
    voice.report.frames_since_wrap.store(state.wrapped ? 0 : since_wrap + double(frames_rendered),
                                         relaxed);
    // advance_position only ever sets the flag, so it is cleared here for the next buffer.
    state.wrapped = false;
    voice.report.silent.store(state.halted, relaxed);
    if (state.rendering_done) // before its follower is taken (see PV_queue_voice)
        voice.report.phase.store(voice_phase::ended, std::memory_order_seq_cst);
}

// A voice that has already ended keeps the result it ended with, since the first check returns
// before anything is stored.
void end_if_playing(PV_voice &voice, PV_result result)
{
    // The result goes first, so that the voice is never seen ended without it. Where the phase
    // changes meanwhile the slot is another voice's, of the same stopped stream.
    if (voice.report.phase.load(std::memory_order_acquire) != voice_phase::playing)
        return;
    voice.report.end_result.store(result, std::memory_order_relaxed);
    voice_phase playing = voice_phase::playing;
    // Moves only from playing to ended, so a phase changed since the check above is not
    // overwritten. The strong form matters without a retry loop: a spurious failure would leave
    // the voice playing.
    voice.report.phase.compare_exchange_strong(playing, voice_phase::ended,
                                               std::memory_order_seq_cst);
}

voice_pool::voice_pool(PV_engine *engine, int count)
    : voices_(new PV_voice[size_t(count)]), count_(count)
{
    // Room for every slot at once, so that give_back never has to allocate.
    idle_.reserve(size_t(count));
    // Filled backwards because take() works from the back: with 4 slots the order is 3, 2, 1, 0,
    // and slot 0 goes out first.
    for (int i = count - 1; i >= 0; --i) {
        voices_[size_t(i)].engine = engine;
        idle_.push_back(&voices_[size_t(i)]);
    }
}

// Hands out the slot given back last. It is still marked idle, and the caller has to set it up.
PV_voice *voice_pool::take()
{
    std::lock_guard lock(lock_);
    if (closed_ || idle_.empty())
        return nullptr;
    PV_voice *voice = idle_.back();
    idle_.pop_back();
    return voice;
}

// Each slot taken must come back once only; listed twice, it would be handed to two sounds. This
// also works after close(), which stops only take().
void voice_pool::give_back(PV_voice *voice)
{
    assert(owns(voice));
    // Done before taking the lock, since ending a stretcher's or a stream's thread may take time
    // that callers of take() should not wait for.
    free_source(*voice);
    // Bumped before the slot is listed, so a reference holding the old generation no longer
    // matches once the next voice moves in.
    voice->generation.fetch_add(1, std::memory_order_release);
    voice->report.phase.store(voice_phase::idle, std::memory_order_relaxed);
    std::lock_guard lock(lock_);
    idle_.push_back(voice);
}

void free_source(PV_voice &voice)
{
    // The exchange leaves null behind, so a second call, as when the pool is destroyed after a
    // give_back, deletes nothing twice.
    delete voice.controls.stretch.exchange(nullptr); // its thread reads the source
    // Assigning an empty memory source destroys whatever the variant held.
    voice.source = memory_source{};
}

void voice_pool::close()
{
    // Under the same lock as take(), so once this returns no further slot can go out.
    std::lock_guard lock(lock_);
    closed_ = true;
}

bool voice_pool::owns(const PV_voice *voice) const
{
    // The end is exclusive: the address just past the last slot is not owned.
    return voice >= voices_.get() && voice < voices_.get() + count_;
}

} // namespace pavi
