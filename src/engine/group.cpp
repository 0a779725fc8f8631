/*
 * Hands out groups from the fixed array in the engine's buses and carries control calls to them
 * while the callback mixes. Create claims a free slot and marks it in use last; the gain, pan and
 * effect setters then store atomics that the callback reads as a piece begins. Voices hold a
 * number made of slot and generation, not a pointer, so release detaches them all by bumping the
 * generation. Pause, resume and stop search the engine's voices for that number under group_lock.
 * Release waits for the callback before the slot can be claimed again.
 */
#include "group.h"

#include "engine.h"
#include "result.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Publishes both pointers as one change without making the callback wait. Callers hold the group's
// lock, as two writers at once could leave the sequence even halfway through. From 4 it goes to 5
// while the pointers change, then to 6; read_effect takes a pair only if it finds the same even
// number before and after.
void write_effect(PV_group &group, pavi::group_effect process, void *context)
{
    const uint32_t sequence = group.effect_sequence.load(relaxed);
    group.effect_sequence.store(sequence + 1, relaxed);
    // Keeps the odd number ahead of the pointers: a reader that picks up a new pointer cannot,
    // past its own acquire fence, still find the old even number.
    std::atomic_thread_fence(std::memory_order_release);
    group.process.store(process, relaxed);
    group.context.store(context, relaxed);
    group.effect_sequence.store(sequence + 2, std::memory_order_release);
}

PV_result check_group(const PV_group *group)
{
    if (!group)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null group");
    // Acquire pairs with the last store of create, so whoever passes sees the slot's engine and
    // mix set. Another thread may still release the group right after, which is why release tests
    // again under its lock.
    if (!group->in_use.load(std::memory_order_acquire))
        return pavi::fail(PV_ERROR_BAD_STATE, "the group was released");
    return PV_OK;
}

// What a voice's controls hold for the group.
uint64_t reference_of(const PV_group &group)
{
    // Slots count from 1 here so that 0 can mean no group. Slot 2 at generation 5 gives 3 in the
    // high half and 5 in the low; mix_of takes them apart again.
    const int64_t index = &group - group.engine->buses.groups;
    return uint64_t(index + 1) << 32 | group.generation.load(std::memory_order_acquire);
}

// Calls `act` with each voice of the group that plays, as its control calls
// would reach it.
// Under the engine's group_lock, so that no voice starts meanwhile in a slot
// whose last voice was a member (start_voice).
template <class Act> void for_each_member(const PV_group &group, const Act &act)
{
    const uint64_t reference = reference_of(group);
    for (PV_voice &voice : group.engine->voices)
        if (voice.controls.group.load(relaxed) == reference &&
            voice.report.phase.load(std::memory_order_acquire) == pavi::voice_phase::playing &&
            !voice.controls.released.load(std::memory_order_acquire))
            act(voice);
}

} // namespace

PV_result PV_create_group(PV_engine *engine, PV_group **created)
{
    if (!engine || !created)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *created = nullptr;
    pavi::buses &buses = engine->buses;
    std::lock_guard lock(buses.lock);
    if (engine->closing.load(std::memory_order_acquire))
        return pavi::fail(PV_ERROR_BAD_STATE, "the engine is closing");
    for (PV_group &group : buses.groups) {
        if (group.in_use.load(relaxed))
            continue;
        try {
            // Only a slot's first use allocates: with 2 channels, 4096 x 2 = 8192 floats. If that
            // fails the slot stays free and the caller's pointer null.
            if (group.mix.empty())
                group.mix.resize(size_t(pavi::most_piece_frames) * size_t(engine->channel_count));
        } catch (const std::bad_alloc &) {
            return pavi::fail(PV_ERROR_NO_MEMORY, "a group's mix");
        }
        // No piece mixes the slot until it is in use (see PV_release_group).
        group.engine = engine;
        group.gain.store(1, relaxed);
        group.pan.store(0, relaxed);
        {
            std::lock_guard controls(group.lock);
            write_effect(group, nullptr, nullptr);
        }
        group.effect = nullptr;
        group.effect_context = nullptr;
        // Equal to the gain and pan stored above, so the first piece does not take them for a
        // change and start a ramp.
        group.gain_seen = 1;
        group.pan_seen = 0;
        std::fill(std::begin(group.channel_gain), std::end(group.channel_gain), 1.0f);
        group.gain_frames_left = 0;
        // Comes last: a callback that sees the flag set also sees all the fields above. The
        // generation is not reset, or voices of the slot's previous group would match again.
        group.in_use.store(true, std::memory_order_seq_cst);
        *created = &group;
        return PV_OK;
    }
    return pavi::fail(PV_ERROR_NO_GROUP, "all %d groups in use", pavi::most_groups);
}

PV_result PV_set_voice_group(PV_voice *voice, PV_group *group)
{
    if (PV_result result = pavi::check_voice(voice); result != PV_OK)
        return result;
    if (group) {
        if (PV_result result = check_group(group); result != PV_OK)
            return result;
        if (group->engine != voice->engine)
            return pavi::fail(PV_ERROR_BAD_ARGUMENT, "a group of another engine");
    }
    // The number goes stale by itself when the group is released, so the voice needs no visit
    // then; null takes it out of its group.
    voice->controls.group.store(group ? reference_of(*group) : 0, relaxed);
    return PV_OK;
}

PV_result PV_set_group_gain(PV_group *group, double gain)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    if (!pavi::gain_in_range(gain))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "gain %g is outside -%g to %g", gain,
                          pavi::most_gain, pavi::most_gain);
    group->gain.store(gain, relaxed);
    return PV_OK;
}

PV_result PV_set_group_pan(PV_group *group, double pan)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(pan >= -1 && pan <= 1))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "pan must be -1 to 1");
    group->pan.store(pan, relaxed);
    return PV_OK;
}

PV_result PV_pause_group(PV_group *group)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    std::lock_guard lock(group->engine->group_lock);
    for_each_member(*group, [](PV_voice &voice) { PV_pause_voice(&voice); });
    return PV_OK;
}

PV_result PV_resume_group(PV_group *group)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    // One resume group, as PV_resume_voices makes.
    PV_engine &engine = *group->engine;
    std::lock_guard lock(engine.group_lock);
    // Taken under group_lock, so each resume gets its own number, even one that finds no member.
    const uint64_t resumed = ++engine.last_group;
    for_each_member(*group, [&](PV_voice &voice) {
        voice.controls.resume_group.store(resumed, relaxed);
        voice.controls.start_at.store(pavi::no_frame, relaxed);
        // Release order, after the two stores above: whoever acquires the cleared flag also sees
        // the voice's new resume number and start.
        voice.controls.paused.store(false, std::memory_order_release);
    });
    // Stored once every member carries the number, so a reader that acquires it sees the whole
    // group's changes, not part of them.
    engine.groups_released.store(resumed, std::memory_order_release);
    return PV_OK;
}

PV_result PV_stop_group(PV_group *group)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    std::lock_guard lock(group->engine->group_lock);
    for_each_member(*group, [](PV_voice &voice) { PV_stop_voice(&voice); });
    return PV_OK;
}

PV_result PV_release_group(PV_group *group)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    PV_engine &engine = *group->engine;
    // Held until the callback has let go, so that no create reuses the slot before.
    std::lock_guard lock(engine.buses.lock);
    // Two releases may both pass check_group; the exchange lets one through and fails the other.
    if (!group->in_use.exchange(false, std::memory_order_seq_cst))
        return pavi::fail(PV_ERROR_BAD_STATE, "the group was released");
    group->generation.fetch_add(1, std::memory_order_release);
    {
        std::lock_guard controls(group->lock);
        write_effect(*group, nullptr, nullptr);
    }
    // A piece that begins after the exchange does not mix the group; one
    // that had begun (the epoch odd) is waited out, offline by the render.
    if (engine.offline) {
        // Taken only to wait for a render under way, and let go on return.
        std::lock_guard render(engine.render_lock);
        return PV_OK;
    }
    pavi::wait_out_buffer(engine);
    return PV_OK;
}

PV_result PV_set_group_effect(PV_group *group, pavi::group_effect process, void *context)
{
    if (PV_result result = check_group(group); result != PV_OK)
        return result;
    std::lock_guard controls(group->lock);
    // A null process removes the effect. A piece that has already begun keeps the pair it read.
    write_effect(*group, process, context);
    return PV_OK;
}
