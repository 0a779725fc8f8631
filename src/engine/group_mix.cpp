// The callback's side of the groups: each piece's group mixes, their effects
// and gains, and the master gain.
#include "group.h"

#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Moves the group's channel gains to `gain` and `pan` in a straight line over
// a declick, as a voice's.
void move_gains(PV_group &group, double gain, double pan, const pavi::buffer_context &context)
{
    // What was asked for, not what has been reached: begin_group_mixes compares against these, so
    // one change starts one ramp.
    group.gain_seen = gain;
    group.pan_seen = pan;
    pavi::channel_gains(gain, pan, context.device_channels, context.device_side, group.gain_target);
    // Starts from the gain in force, so a change in the middle of a ramp bends it without a jump.
    // From 1 to 0.5 over 100 frames, each step is -0.005.
    for (int d = 0; d < context.device_channels; ++d)
        group.gain_step[d] =
            (group.gain_target[d] - group.channel_gain[d]) / float(context.declick_frames);
    group.gain_frames_left = context.declick_frames;
}

// The effect and context written last (see write_effect), or, while they are
// written, those read before.
void read_effect(PV_group &group)
{
    const uint32_t before = group.effect_sequence.load(std::memory_order_acquire);
    if (before % 2)
        return; // being written: at the next piece
    pavi::group_effect process = group.process.load(relaxed);
    void *context = group.context.load(relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A number that moved means the two pointers may come from different writes. Both are dropped
    // and the earlier pair stays, so the callback never spins here.
    if (group.effect_sequence.load(relaxed) != before)
        return;
    group.effect = process;
    group.effect_context = context;
}

// The master gain's set or ramp, from the piece's first frame.
void read_master_gain(pavi::buses &buses, const pavi::buffer_context &context)
{
    pavi::ramp &master = buses.master;
    const uint64_t now = context.start;
    master.go_to(now);
    pavi::ramp_request request;
    pavi::asked asked = pavi::read_change(buses.changes, buses.master_seen, request);
    if (asked == pavi::asked::nothing)
        return;
    // A ramp whose end is already reached falls through, and its target is approached over a
    // declick instead.
    if (asked == pavi::asked::ramp && request.end > now) {
        master.begin(master.value(), now, request.target, request.end, request.shape);
        return;
    }
    // A plain set carries its value in the engine's gain, a ramp in the request. With a declick of
    // 100 frames, a set seen at frame 1000 arrives at 1100.
    double target = asked == pavi::asked::set ? buses.gain.load(relaxed) : request.target;
    if (target == master.value())
        master.hold(target);
    else
        master.begin(master.value(), now, target, now + uint64_t(context.declick_frames),
                     pavi::ramp_shape::linear);
}

} // namespace

namespace pavi {

void begin_group_mixes(buses &buses, const buffer_context &context)
{
    for (PV_group &group : buses.groups) {
        // Decided once for the whole piece: mix_of and end_group_mixes go by this flag, so a
        // release midway does not split the piece.
        group.mixing = group.in_use.load(std::memory_order_seq_cst);
        if (!group.mixing)
            continue;
        group.generation_seen = group.generation.load(relaxed);
        read_effect(group);
        double gain = group.gain.load(relaxed), pan = group.pan.load(relaxed);
        if (gain != group.gain_seen || pan != group.pan_seen)
            move_gains(group, gain, pan, context);
        // Clears just the frames of this piece, which must not exceed most_piece_frames, the
        // length of the mix.
        std::memset(group.mix.data(), 0,
                    size_t(context.frames) * size_t(context.device_channels) * sizeof(float));
    }
}

float *mix_of(buses &buses, const PV_voice &voice, float *out)
{
    const uint64_t reference = voice.controls.group.load(relaxed);
    if (!reference)
        return out;
    // The high half less 1 is the slot, the low half the generation. A voice whose group was
    // released, or whose slot has a new owner, fails the test and is mixed straight into the
    // output.
    PV_group &group = buses.groups[(reference >> 32) - 1];
    return group.mixing && group.generation_seen == uint32_t(reference) ? group.mix.data() : out;
}

void end_group_mixes(buses &buses, const buffer_context &context, float *out)
{
    const int channels = context.device_channels;
    for (PV_group &group : buses.groups) {
        if (!group.mixing)
            continue;
        float *mix = group.mix.data();
        // Runs in place and before the gains, so the effect hears the group at full level whatever
        // its gain or pan.
        if (group.effect)
            group.effect(mix, size_t(context.frames), channels, group.effect_context);
        for (int64_t k = 0; k < context.frames; ++k) {
            for (int d = 0; d < channels; ++d)
                out[k * channels + d] += mix[k * channels + d] * group.channel_gain[d];
            // Steps after the frame is mixed, and the count carries over to later pieces. With 3
            // frames left, two steps are added and the third sets the target itself, so rounding
            // in the sums does not remain.
            if (group.gain_frames_left > 0) {
                if (--group.gain_frames_left > 0)
                    for (int d = 0; d < channels; ++d)
                        group.channel_gain[d] += group.gain_step[d];
                else
                    for (int d = 0; d < channels; ++d)
                        group.channel_gain[d] = group.gain_target[d];
            }
        }
    }
    read_master_gain(buses, context);
    ramp &master = buses.master;
    // At a steady gain of 1 the output is left as it is.
    if (!master.moving() && master.value() == 1)
        return;
    for (int64_t k = 0; k < context.frames; ++k) {
        // Read once per frame so that all channels of a frame are scaled alike.
        const auto gain = float(master.value());
        for (int d = 0; d < channels; ++d)
            out[k * channels + d] *= gain;
        master.step();
    }
}

} // namespace pavi
