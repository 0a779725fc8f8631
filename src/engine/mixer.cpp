#include "mixer.h"

#include "group.h"
#include "interpolate.h"
#include "mix_state.h"
#include "schedule.h"
#include "stretcher.h"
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

// The frame at `position` of S channels by quality Q (the sinc of `shape`) into x, from frames
// (the sound's frame `low` on) that hold every frame its kernel reads: the arithmetic of
// interpolate_as on a contiguous source.
template <quality Q, int S> [[gnu::always_inline]] inline void
interpolate_steady(const float *frames, int64_t low, fixed_position position,
                   const detail::sinc_shape &shape, const float *phases, float *x)
{
    const float *at = frames + (position.whole - low) * S;
    if constexpr (Q == quality::drop) {
        for (int s = 0; s < S; ++s)
            x[s] = at[s];
    } else if constexpr (Q == quality::linear) {
        auto f = float(position.fraction_as_double());
        for (int s = 0; s < S; ++s)
            x[s] = at[s] + f * (at[S + s] - at[s]);
    } else if constexpr (Q == quality::cubic) {
        float weights[4];
        detail::cubic_weights(position.fraction_as_double(), weights);
        at -= S;
        for (int s = 0; s < S; ++s)
            x[s] = 0;
        for (int i = 0; i < 4; ++i)
            for (int s = 0; s < S; ++s)
                x[s] += weights[i] * at[i * S + s];
    } else {
        static_assert(Q == quality::sinc);
        at -= (shape.half - 1) * S;
        if (phases)
            detail::sinc_from_phases(shape, phases, at, position.fraction_as_double(), S, x);
        else
            detail::sinc_contiguous(shape, at, position.fraction_as_double(), S, x);
    }
}

using floats = float __attribute__((vector_size(32)));
using doubles = double __attribute__((vector_size(32)));
// Eight floats anywhere in memory; a typedef, as clang drops the alignment of a `using` alias.
typedef float unaligned __attribute__((vector_size(32), aligned(4), may_alias));

// The frames at[0..3] + offset of S channels, in the lanes of a stereo device's four frames: of
// two channels as they are, of one twice over.
template <int S>
[[gnu::always_inline]] inline void lanes_of(const float *const *at, int offset, floats &v)
{
    if constexpr (S == 2) {
        double pairs[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            std::memcpy(&pairs[j], at[j] + offset, sizeof pairs[j]);
        v = (floats)doubles{pairs[0], pairs[1], pairs[2], pairs[3]};
    } else {
        const float *p0 = at[0] + offset, *p1 = at[1] + offset, *p2 = at[2] + offset,
                    *p3 = at[3] + offset;
        v = floats{*p0, *p0, *p1, *p1, *p2, *p2, *p3, *p3};
    }
}

using wholes = int64_t __attribute__((vector_size(32)));
using fractions = uint64_t __attribute__((vector_size(32)));

// Four positions a step apart in lanes, moved on four steps at a time: the sums of
// fixed_position::advance, exactly.
struct four_positions {
    wholes whole;
    fractions fraction;
    wholes whole_step;
    fractions fraction_step;

    four_positions(fixed_position position, fixed_position step)
    {
        fixed_position lanes[4] = {position}, four = {};
        for (int j = 1; j < 4; ++j) {
            lanes[j] = lanes[j - 1];
            lanes[j].advance(step);
        }
        for (int j = 0; j < 4; ++j)
            four.advance(step);
        whole = wholes{lanes[0].whole, lanes[1].whole, lanes[2].whole, lanes[3].whole};
        fraction =
            fractions{lanes[0].fraction, lanes[1].fraction, lanes[2].fraction, lanes[3].fraction};
        whole_step = wholes{} + four.whole;
        fraction_step = fractions{} + four.fraction;
    }
    fixed_position first() const { return {whole[0], fraction[0]}; }
    void advance()
    {
        fractions sum = fraction + fraction_step;
        whole = whole + whole_step - (wholes)(sum < fraction); // a carry compares as -1
        fraction = sum;
    }
    // fixed_position::fraction_as_double, lane by lane: the halves made doubles exactly by
    // their bits (2^84 + high x 2^32, 2^52 + low), then added with one rounding.
    void fractions_as_doubles(doubles &f) const
    {
        fractions high = (fraction >> 32) | 0x4530000000000000,
                  low = (fraction & 0xffffffff) | 0x4330000000000000;
        f = (((doubles)high - 0x1p84) + ((doubles)low - 0x1p52)) * 0x1p-64;
        wholes below_one = (wholes)(f < 1.0);
        f = (doubles)(((wholes)f & below_one) |
                      ((wholes)(doubles{} + 0x1.fffffffffffffp-1) & ~below_one));
    }
};

// Four frames by interpolate_steady's arithmetic, in lanes_of's lanes: the linear and the
// cubic at the four positions; the others from `position` on, moving it past them.
template <quality Q, int S> [[gnu::always_inline]] inline void
four_frames(const float *frames, int64_t low, const four_positions &positions,
            fixed_position &position, const fixed_position *offsets,
            const detail::sinc_shape &shape, const float *phases, floats &x)
{
    const fixed_position step = offsets[1];
    if constexpr (Q == quality::sinc) {
        if (!shape.wide || phases) {
            const float *at[4];
            double fraction[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                at[j] = frames + (position.whole - low - (shape.half - 1)) * S;
                fraction[j] = position.fraction_as_double();
                position.advance(step);
            }
            float out[8];
            detail::sinc_four(shape, phases, at, fraction, S, out);
            std::memcpy(&x, out, sizeof x);
            return;
        }
        float out[4][2];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            interpolate_steady<Q, S>(frames, low, position, shape, phases, out[j]);
            position.advance(step);
        }
        const float *at[4] = {out[0], out[1], out[2], out[3]};
        lanes_of<S>(at, 0, x);
    } else if constexpr (Q == quality::drop) {
        // Each of the four a sum of its own from the first, not a chain of carries.
        const float *at[4];
        at[0] = frames + (position.whole - low) * S;
#pragma GCC unroll 3
        for (int j = 1; j < 4; ++j) {
            fixed_position p = position;
            p.advance(offsets[j]);
            at[j] = frames + (p.whole - low) * S;
        }
        position.advance(offsets[0]);
        lanes_of<S>(at, 0, x);
    } else {
        const float *at[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            at[j] = frames + (positions.whole[j] - low) * S;
        doubles f;
        positions.fractions_as_doubles(f);
        using four = float __attribute__((vector_size(16)));
        if constexpr (Q == quality::linear) {
            floats a, b;
            if constexpr (S == 2) {
                // Each frame with the next in one read: frames 0 and 2, 1 and 3 side by side.
                using pair = float __attribute__((vector_size(16)));
                pair q[4];
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j)
                    std::memcpy(&q[j], at[j], sizeof q[j]);
                floats even = __builtin_shufflevector(q[0], q[2], 0, 1, 2, 3, 4, 5, 6, 7);
                floats odd = __builtin_shufflevector(q[1], q[3], 0, 1, 2, 3, 4, 5, 6, 7);
                a = __builtin_shufflevector(even, odd, 0, 1, 8, 9, 4, 5, 12, 13);
                b = __builtin_shufflevector(even, odd, 2, 3, 10, 11, 6, 7, 14, 15);
            } else {
                lanes_of<S>(at, 0, a);
                lanes_of<S>(at, S, b);
            }
            four f4 = __builtin_convertvector(f, four);
            x = a + __builtin_shufflevector(f4, f4, 0, 0, 1, 1, 2, 2, 3, 3) * (b - a);
        } else {
            // detail::cubic_weights, lane by lane.
            doubles f2 = f * f, f3 = f2 * f;
            const doubles weights[4] = {(-f3 + 2 * f2 - f) / 2, (3 * f3 - 5 * f2 + 2) / 2,
                                        (-3 * f3 + 4 * f2 + f) / 2, (f3 - f2) / 2};
            x = floats{};
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                four w = __builtin_convertvector(weights[i], four);
                floats p;
                lanes_of<S>(at, (i - 1) * S, p);
                x += __builtin_shufflevector(w, w, 0, 0, 1, 1, 2, 2, 3, 3) * p;
            }
        }
    }
}

// The fast path of the loop below for a steady stretch: the same arithmetic on frames read from
// `frames` (the sound's frame `low` on), S source channels into a stereo device, four frames at
// a time in vector registers.
template <quality Q, int S> [[gnu::always_inline]] inline void
mix_steady(voice_render_state &state, const float *frames, int64_t low, const float *matrix,
           const detail::sinc_shape &shape, const float *phases, int64_t count, float *mixed)
{
    const float level = state.level, g0 = state.channel_gain[0], g1 = state.channel_gain[1];
    const floats gains = {g0, g1, g0, g1, g0, g1, g0, g1};
    // matrix[d * S + s]: the first source channel's weight into each device channel, then the
    // second's.
    const float a0 = matrix[0], a1 = matrix[S], b0 = matrix[S - 1], b1 = matrix[2 * S - 1];
    const floats firsts = {a0, a1, a0, a1, a0, a1, a0, a1};
    const floats seconds = {b0, b1, b0, b1, b0, b1, b0, b1};
    fixed_position position = state.position;
    const fixed_position step = state.step;
    // The linear and the cubic voices' positions move in vector lanes; the drop-sample voice's
    // are cheaper in a register, the sinc's beside its kernels.
    constexpr bool in_lanes = Q == quality::linear || Q == quality::cubic;
    four_positions positions(position, step);
    // One to four steps: offsets[j] = j x step, offsets[0] four of them.
    fixed_position offsets[4] = {{}, step};
    for (int j = 2; j < 5; ++j) {
        offsets[j % 4] = offsets[j - 1];
        offsets[j % 4].advance(step);
    }
    int64_t k = 0;
    for (; k + 4 <= count; k += 4) {
        floats x;
        four_frames<Q, S>(frames, low, positions, position, offsets, shape, phases, x);
        if constexpr (in_lanes)
            positions.advance();
        floats sum;
        if constexpr (S == 2)
            sum = firsts * __builtin_shufflevector(x, x, 0, 0, 2, 2, 4, 4, 6, 6) +
                  seconds * __builtin_shufflevector(x, x, 1, 1, 3, 3, 5, 5, 7, 7);
        else
            sum = firsts * x;
        *reinterpret_cast<unaligned *>(mixed + 2 * k) += sum * gains * level;
    }
    if constexpr (in_lanes)
        position = positions.first();
    for (; k < count; ++k) {
        float x[S];
        interpolate_steady<Q, S>(frames, low, position, shape, phases, x);
        for (int d = 0; d < 2; ++d) {
            float sum = matrix[d * S] * x[0];
            if constexpr (S == 2)
                sum += matrix[d * S + 1] * x[1];
            mixed[2 * k + d] += sum * state.channel_gain[d] * level;
        }
        position.advance(step);
    }
    state.position = position;
}

template <quality Q, int S> void mix_steady_plain(voice_render_state &state, const float *frames,
                                                  int64_t low, const float *matrix,
                                                  const detail::sinc_shape &shape,
                                                  const float *phases, int64_t count, float *mixed)
{
    mix_steady<Q, S>(state, frames, low, matrix, shape, phases, count, mixed);
}

#if defined(PAVI_CHOOSES_AT_RUN_TIME)
template <quality Q, int S> [[gnu::target("avx2")]] void
mix_steady_avx2(voice_render_state &state, const float *frames, int64_t low, const float *matrix,
                const detail::sinc_shape &shape, const float *phases, int64_t count, float *mixed)
{
    mix_steady<Q, S>(state, frames, low, matrix, shape, phases, count, mixed);
}

const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// mix_steady, compiled for AVX2 where the processor has it.
template <quality Q, int S>
void mix_steady_on_this_processor(voice_render_state &state, const float *frames, int64_t low,
                                  const float *matrix, const detail::sinc_shape &shape,
                                  const float *phases, int64_t count, float *mixed)
{
#if defined(PAVI_CHOOSES_AT_RUN_TIME)
    if (has_avx2)
        return mix_steady_avx2<Q, S>(state, frames, low, matrix, shape, phases, count, mixed);
#endif
    mix_steady_plain<Q, S>(state, frames, low, matrix, shape, phases, count, mixed);
}

// mix_steady_on_this_processor for a source of one or two channels.
template <quality Q> void mix_steady_channels(voice_render_state &state, const frame_span &held,
                                              int source_channels, const float *matrix,
                                              const detail::sinc_shape &shape, const float *phases,
                                              int64_t count, float *mixed)
{
    if (source_channels == 1)
        mix_steady_on_this_processor<Q, 1>(state, held.frames, held.first, matrix, shape, phases,
                                           count, mixed);
    else
        mix_steady_on_this_processor<Q, 2>(state, held.frames, held.first, matrix, shape, phases,
                                           count, mixed);
}

// Renders `voice` from frame `first` of the buffer on, adding into `out`.
// Returns the frames rendered. The plain rule is the loop's frame by frame
// step; steady stretches of voices of one or two channels on a stereo device
// take the fast path.
template <quality Q, class Source>
int64_t render_voice(PV_voice &voice, const Source &source, const buffer_context &context,
                     int64_t first, sinc_phases_kept &phases, float *out)
{
    voice_render_state &state = voice.render;
    const int source_channels = voice.source_channels;
    const int device_channels = context.device_channels;
    const float *matrix = voice.matrix.data();
    const double ratio = std::abs(state.step.to_double());
    const bool fast = device_channels == 2 && (source_channels == 1 || source_channels == 2);
    const reach kernel = interpolation_reach(Q, ratio);
    const detail::sinc_shape shape = detail::sinc_shape_at(ratio); // the sinc's
    const int64_t low = state.looping ? state.loop_start : 0;
    const int64_t high = state.looping ? state.loop_end : state.frame_count;
    frame_span held; // the frames the source holds in place about the kernel
    float frame[256];
    // The wide sinc's phases, worked out where the stretch has frames enough to repay them (a
    // speed ramp's are one frame long): else each frame works out the four it reads.
    const float *phases_built = nullptr;
    if (Q == quality::sinc && shape.wide && source_channels <= 2 &&
        context.frames - first >= sinc_phase_rows)
        phases_built = phases.of(shape);
    int64_t k = first;
    while (k < context.frames && !state.halted && !state.rendering_done) {
        const int64_t from = state.position.whole - (kernel.before - 1);
        if (fast &&
            (from < held.first || from + kernel.before + kernel.after > held.first + held.count))
            held = source.span(from);
        const int64_t steady =
            held.count ? steady_frames(state, kernel, std::max(low, held.first),
                                       std::min(high, held.first + held.count), context.frames - k)
                       : 0;
        if (steady > 0) {
            float *mixed = out + k * device_channels;
            // A step of one frame from a whole position: every quality's frame is the frame
            // itself, which the drop-sample voice copies.
            if (state.position.fraction == 0 && state.step.fraction == 0 &&
                (state.step.whole == 1 || state.step.whole == -1))
                mix_steady_channels<quality::drop>(state, held, source_channels, matrix, shape,
                                                   phases_built, steady, mixed);
            else
                mix_steady_channels<Q>(state, held, source_channels, matrix, shape, phases_built,
                                       steady, mixed);
            k += steady;
            continue;
        }
        interpolate_as<Q>(source, state.position.whole, state.position.fraction_as_double(), ratio,
                          source_channels, frame, phases_built);
        mix_frame(state, matrix, frame, source_channels, device_channels,
                  out + k * device_channels);
        advance_position(state);
        advance_fades(state, device_channels);
        ++k;
    }
    return k - first;
}

// render_voice over stretches between the changes due inside the buffer (a
// speed ramp's next frame, a scheduled stop's fade), each made as it comes.
template <quality Q, class Source>
int64_t render_in_time(PV_voice &voice, const Source &source, const buffer_context &context,
                       int64_t first, sinc_phases_kept &phases, float *out)
{
    const voice_render_state &state = voice.render;
    int64_t k = first;
    while (k < context.frames) {
        buffer_context stretch = context;
        stretch.frames = prepare_frames(voice, context, k);
        if (state.halted || state.rendering_done)
            break;
        k += render_voice<Q>(voice, source, stretch, k, phases, out);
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
            if (first < context.frames && voice.render.stretching)
                rendered = render_stretched(voice, *voice.render.stretching, context, first, mixed);
            else if (first < context.frames)
                rendered = std::visit(
                    [&](const auto &source) {
                        // The quality chosen once a buffer, so that each frame's is inlined.
                        switch (voice.quality) {
                        case quality::drop:
                            return render_in_time<quality::drop>(voice, source, context, first,
                                                                 engine.sinc_phases, mixed);
                        case quality::linear:
                            return render_in_time<quality::linear>(voice, source, context, first,
                                                                   engine.sinc_phases, mixed);
                        case quality::cubic:
                            return render_in_time<quality::cubic>(voice, source, context, first,
                                                                  engine.sinc_phases, mixed);
                        case quality::sinc:
                            break;
                        }
                        return render_in_time<quality::sinc>(voice, source, context, first,
                                                             engine.sinc_phases, mixed);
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
    engine.buffer_frames.store(frame_count, std::memory_order_relaxed);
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
