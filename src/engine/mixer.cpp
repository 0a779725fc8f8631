#include "mixer.h"

#include "group.h"
#include "interpolate.h"
#include "mix_state.h"
#include "schedule.h"
#include "voice.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace pavi;

// The frames from the position on whose kernels (reading `kernel` around the
// position) may take their frames straight from memory, `wanted` at most:
// while every frame read stays inside [low, high) and nothing fades, no wrap,
// end or fade can happen. The first frame is checked by its whole index (the
// position as a double may round up to the next), the rest a frame short of
// the bound, so that rounding never crosses it.
int64_t steady_frames(const voice_render_state &state, reach kernel, int64_t low, int64_t high,
                      int64_t wanted)
{
    if (state.fade_frames_left || state.gain_frames_left || state.ramps.moves_gains())
        return 0;
    const int64_t lowest_index = low + (kernel.before - 1), highest_index = high - kernel.after - 1;
    if (state.position.whole < lowest_index || state.position.whole > highest_index)
        return 0;
    double step = state.step.to_double(), position = state.position.to_double();
    double lowest = double(lowest_index), highest = double(highest_index);
    double room = step > 0   ? (highest - position) / step
                  : step < 0 ? (position - lowest - 1) / -step
                             : double(wanted) + 1;
    if (!(room > 2))
        return 0;
    return std::min(wanted, int64_t(room) - 1);
}

// Frame `index` + `fraction` of S channels by quality Q (the sinc of `shape`)
// into x, from frames (the sound's frame `low` on) that hold every frame its
// kernel reads: the arithmetic of interpolate_as on a contiguous source.
template <quality Q, int S> void interpolate_steady(const float *frames, int64_t low, int64_t index,
                                                    double fraction,
                                                    const detail::sinc_shape &shape, float *x)
{
    const float *at = frames + (index - low) * S;
    if constexpr (Q == quality::linear) {
        auto f = float(fraction);
        for (int s = 0; s < S; ++s)
            x[s] = f == 0 ? at[s] : at[s] + f * (at[S + s] - at[s]);
    } else if constexpr (Q == quality::cubic) {
        float weights[4];
        detail::cubic_weights(fraction, weights);
        at -= S;
        for (int s = 0; s < S; ++s)
            x[s] = 0;
        for (int i = 0; i < 4; ++i)
            for (int s = 0; s < S; ++s)
                x[s] += weights[i] * at[i * S + s];
    } else {
        static_assert(Q == quality::sinc);
        detail::sinc_contiguous(shape, at - (shape.half - 1) * S, fraction, S, x);
    }
}

// The fast path of the loop below for a steady stretch: the same arithmetic
// on frames read from `frames` (the sound's frame `low` on), with S source and
// D device channels known when compiled.
template <quality Q, int S, int D>
void mix_steady(voice_render_state &state, const float *frames, int64_t low, const float *matrix,
                const detail::sinc_shape &shape, int64_t count, float *mixed)
{
    const float level = state.level;
    for (int64_t k = 0; k < count; ++k) {
        float x[S];
        interpolate_steady<Q, S>(frames, low, state.position.whole,
                                 state.position.fraction_as_double(), shape, x);
        for (int d = 0; d < D; ++d) {
            float sum = 0;
            for (int s = 0; s < S; ++s)
                sum += matrix[d * S + s] * x[s];
            mixed[k * D + d] += sum * state.channel_gain[d] * level;
        }
        state.position.advance(state.step);
    }
}

// Renders `voice` from frame `first` of the buffer on, adding into `out`.
// Returns the frames rendered. The plain rule is the loop's frame by frame
// step; steady stretches of linear, cubic and sinc voices of one or two
// channels on a stereo device take the fast path.
template <quality Q, class Source> int64_t render_voice(PV_voice &voice, const Source &source,
                                                        const buffer_context &context,
                                                        int64_t first, float *out)
{
    voice_render_state &state = voice.render;
    const int source_channels = voice.source_channels;
    const int device_channels = context.device_channels;
    const float *matrix = voice.matrix.data();
    const double ratio = std::abs(state.step.to_double());
    const bool fast = Q != quality::drop && device_channels == 2 &&
                      (source_channels == 1 || source_channels == 2);
    const reach kernel = interpolation_reach(Q, ratio);
    const detail::sinc_shape shape = detail::sinc_shape_at(ratio); // the sinc's
    const int64_t low = state.looping ? state.loop_start : 0;
    const int64_t high = state.looping ? state.loop_end : state.frame_count;
    const float *frames = fast ? source.frames(low, high - low) : nullptr;
    float frame[256];
    int64_t k = first;
    while (k < context.frames && !state.halted && !state.rendering_done) {
        if constexpr (Q != quality::drop) {
            int64_t steady =
                frames ? steady_frames(state, kernel, low, high, context.frames - k) : 0;
            if (steady > 0) {
                float *mixed = out + k * device_channels;
                if (source_channels == 1)
                    mix_steady<Q, 1, 2>(state, frames, low, matrix, shape, steady, mixed);
                else
                    mix_steady<Q, 2, 2>(state, frames, low, matrix, shape, steady, mixed);
                k += steady;
                continue;
            }
        }
        interpolate_as<Q>(source, state.position.whole, state.position.fraction_as_double(), ratio,
                          source_channels, frame);
        float *mixed = out + k * device_channels;
        for (int d = 0; d < device_channels; ++d) {
            const float *row = matrix + d * source_channels;
            float sum = 0;
            for (int s = 0; s < source_channels; ++s)
                sum += row[s] * frame[s];
            mixed[d] += sum * state.channel_gain[d] * state.level;
        }
        advance_position(state);
        advance_fades(state, device_channels);
        ++k;
    }
    return k - first;
}

// render_voice over stretches between the changes due inside the buffer (a
// speed ramp's next frame, a scheduled stop's fade), each made as it comes.
template <quality Q, class Source> int64_t render_in_time(PV_voice &voice, const Source &source,
                                                          const buffer_context &context,
                                                          int64_t first, float *out)
{
    const voice_render_state &state = voice.render;
    int64_t k = first;
    while (k < context.frames) {
        buffer_context stretch = context;
        stretch.frames = prepare_frames(voice, context, k);
        if (state.halted || state.rendering_done)
            break;
        k += render_voice<Q>(voice, source, stretch, k, out);
        if (k < stretch.frames)
            break;
    }
    return k - first;
}

// Stores the block of `voice` as the one the callback reads, before it reads
// the voice; `marked` is the block stored last.
void mark_block(mix_state &engine, const PV_voice &voice, int64_t &marked)
{
    int64_t block = (&voice - engine.voices.begin()) / block_slots;
    if (block != marked)
        engine.rendering_block.store(block, std::memory_order_seq_cst);
    marked = block;
}

// The voice queued to start where `leader`, of `generation`, ran out in this
// buffer, resumed now; or null when there is none or it cannot start
// (released, ended, resumed already, or its slot since given to another
// voice). One paused but still fading out (or yet to begin its fade) cannot
// start on the frame: it is resumed where it is, in this buffer or the next.
// The leader has been let go of: its slot may be given to another voice
// meanwhile, so only its atomics are read, and the follower is taken only
// while it is still the leader's, once it has been checked.
PV_voice *take_follower(mix_state &engine, PV_voice &leader, uint32_t generation, uint64_t epoch,
                        int64_t &marked)
{
    uint64_t queued = leader.controls.follower.load(std::memory_order_seq_cst);
    if (!queued || leader.generation.load(std::memory_order_acquire) != generation)
        return nullptr;
    PV_voice &next = engine.voices.begin()[(queued >> 32) - 1];
    mark_block(engine, next, marked);
    // Its phase first: a slot playing again was given back, its generation bumped, before.
    if (next.report.phase.load(std::memory_order_seq_cst) != voice_phase::playing ||
        next.generation.load(std::memory_order_acquire) != uint32_t(queued) ||
        next.controls.released.load(std::memory_order_acquire) || next.render.rendering_done ||
        !leader.controls.follower.compare_exchange_strong(queued, 0, std::memory_order_seq_cst))
        return nullptr;
    next.controls.paused.store(false, std::memory_order_release);
    if (!next.render.halted)
        return nullptr;
    next.render.joined_in = epoch;
    return &next;
}

// One piece of a buffer, of at most most_piece_frames: every voice into its
// group's mix or `out`, then the groups and the master gain.
void mix_piece(mix_state &engine, float *out, int64_t frame_count)
{
    const uint64_t epoch = engine.callback_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::memset(out, 0, size_t(frame_count) * size_t(engine.channel_count) * sizeof(float));
    // A close gave up on stopping the stream: its voices may be gone.
    if (engine.stream_given_up.load(std::memory_order_seq_cst)) {
        engine.callback_epoch.fetch_add(1, std::memory_order_release);
        return;
    }

    buffer_context context{engine.frames_played.load(std::memory_order_relaxed),
                           frame_count,
                           engine.groups_released.load(std::memory_order_acquire),
                           engine.channel_count,
                           engine.device_side,
                           engine.declick_frames,
                           engine.stop_frames};
    begin_group_mixes(engine.buses, context);
    int64_t marked = -1;
    for (PV_voice &listed : engine.voices) {
        mark_block(engine, listed, marked);
        if (listed.report.phase.load(std::memory_order_seq_cst) != voice_phase::playing ||
            listed.render.joined_in == epoch)
            continue;
        // The voice, then each voice queued to start on the frame after the
        // one before it ran out.
        int64_t join = 0;
        for (PV_voice *next = &listed; next;) {
            PV_voice &voice = *next;
            // A follower that faded out to its pause earlier in this buffer
            // starts after its fade, not over it.
            if (voice.render.rendered_in == epoch)
                join = std::max(join, voice.render.rendered_to);
            int64_t first = std::max(begin_voice_buffer(voice, context), join);
            int64_t rendered = 0;
            float *mixed = mix_of(engine.buses, voice, out);
            if (first < context.frames)
                rendered = std::visit(
                    [&](const auto &source) {
                        // The quality chosen once a buffer, so that each frame's is inlined.
                        switch (voice.quality) {
                        case quality::drop:
                            return render_in_time<quality::drop>(voice, source, context, first,
                                                                 mixed);
                        case quality::linear:
                            return render_in_time<quality::linear>(voice, source, context, first,
                                                                   mixed);
                        case quality::cubic:
                            return render_in_time<quality::cubic>(voice, source, context, first,
                                                                  mixed);
                        case quality::sinc:
                            break;
                        }
                        return render_in_time<quality::sinc>(voice, source, context, first, mixed);
                    },
                    voice.source);
            if (rendered > 0) {
                voice.render.rendered_in = epoch;
                voice.render.rendered_to = first + rendered;
            }
            // Read before the voice is let go of, when its slot may go to another.
            const bool ran_out = voice.render.rendering_done && voice.render.ran_out;
            const uint32_t generation = voice.generation.load(std::memory_order_relaxed);
            end_voice_buffer(voice, rendered);
            if (first < context.frames)
                join = first + rendered;
            next = ran_out ? take_follower(engine, voice, generation, epoch, marked) : nullptr;
        }
    }
    engine.rendering_block.store(-1, std::memory_order_seq_cst);
    end_group_mixes(engine.buses, context, out);
    engine.frames_played.fetch_add(uint64_t(frame_count), std::memory_order_release);
    engine.callback_epoch.fetch_add(1, std::memory_order_release);
}

} // namespace

namespace pavi {

int mix_callback(const void *, void *output, unsigned long frame_count,
                 const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status_flags,
                 void *user_data)
{
    auto &engine = *static_cast<mix_state *>(user_data);
    // The device ran out when this buffer is asked for after the last one's
    // frames were all due, by more than half a buffer: a callback that falls
    // behind the stream's clock, which PulseAudio's ALSA device never flags.
    const double buffer_seconds = double(frame_count) / engine.sample_rate;
    const bool behind = time_info && engine.last_frame_due > 0 &&
                        time_info->currentTime > engine.last_frame_due + buffer_seconds / 2;
    if ((status_flags & paOutputUnderflow) || behind)
        engine.underrun_count.fetch_add(1, std::memory_order_relaxed);
    if (time_info && time_info->outputBufferDacTime > 0)
        engine.last_frame_due = time_info->outputBufferDacTime + buffer_seconds;
    auto *out = static_cast<float *>(output);
    for (unsigned long done = 0; done < frame_count;) {
        const unsigned long piece = std::min<unsigned long>(frame_count - done, most_piece_frames);
        mix_piece(engine, out + done * size_t(engine.channel_count), int64_t(piece));
        done += piece;
    }
    return paContinue;
}

} // namespace pavi
