// The exported calls on the engine's clock: its time, scheduled starts and
// stops, ramps of a voice's speed, gain and pan, and the master gain.
#include "engine.h"
#include "result.h"

#include <cmath>
#include <cstring>

namespace {

// Enough for a store that a later release store to another field publishes, as in
// PV_start_voice_at.
constexpr auto relaxed = std::memory_order_relaxed;

// Frames past this are refused: far beyond any stream's life (2^62 frames
// are 3 million years at 48 kHz), and every sum of them stays in range.
constexpr uint64_t last_frame = uint64_t(1) << 62;

// 2^62 itself still passes. The limit also keeps out no_frame (UINT64_MAX), so a caller's frame is
// never mistaken for "not scheduled".
PV_result check_frame(uint64_t frame)
{
    if (frame > last_frame)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "frame %llu is past 2^62",
                          static_cast<unsigned long long>(frame));
    return PV_OK;
}

// A voice and a frame of the engine's clock to schedule it at.
PV_result check_voice_at(const PV_voice *voice, uint64_t frame)
{
    if (PV_result result = pavi::check_voice(voice); result != PV_OK)
        return result;
    return check_frame(frame);
}

// The int a C caller passed as an enumeration, read as its bits: C allows any
// int there, where C++ allows only the range of the enumerators.
template <class Enumeration> int passed(const Enumeration &value)
{
    // The copy below reads exactly one int, so an enumeration of another size must not compile.
    static_assert(sizeof(Enumeration) == sizeof(int));
    int bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Has to pass before the shape is converted with pavi::ramp_shape or compared as an enumerator,
// since until then it may hold any int.
PV_result check_shape(const PV_ramp &shape)
{
    if (passed(shape) != PV_RAMP_LINEAR && passed(shape) != PV_RAMP_EXPONENTIAL)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "unknown ramp shape %d", passed(shape));
    return PV_OK;
}

// Expects a shape that check_shape has passed. A target of 0 is fine for a linear ramp and refused
// for an exponential one; -0.0 compares equal to 0 and is refused with it. Negative targets within
// the range pass for both shapes.
PV_result check_gain_ramp(double target, PV_ramp shape)
{
    if (!pavi::gain_in_range(target))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "gain %g is outside -%g to %g", target,
                          pavi::most_gain, pavi::most_gain);
    if (shape == PV_RAMP_EXPONENTIAL && target == 0)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "an exponential ramp cannot reach 0");
    return PV_OK;
}

} // namespace

PV_result PV_get_engine_time(const PV_engine *engine, uint64_t *frame)
{
    if (!engine || !frame)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null pointer");
    *frame = engine->frames_played.load(std::memory_order_acquire);
    return PV_OK;
}

// Works only on a paused voice, because the start is carried out as a resume: begin_voice_buffer
// looks at start_at when it finds a halted voice no longer asked to pause.
PV_result PV_start_voice_at(PV_voice *voice, uint64_t frame)
{
    if (PV_result result = check_voice_at(voice, frame); result != PV_OK)
        return result;
    if (!voice->controls.paused.load(std::memory_order_acquire))
        return pavi::fail(PV_ERROR_BAD_STATE, "the voice to start is not paused");
    // A group left over from an earlier resume could keep the voice waiting in begin_voice_buffer,
    // whatever its start frame.
    voice->controls.resume_group.store(0, relaxed);
    voice->controls.start_at.store(frame, relaxed);
    // Has to come last: the callback's acquire load that sees the pause cleared then also sees the
    // group and the frame stored above.
    voice->controls.paused.store(false, std::memory_order_release);
    return PV_OK;
}

// A voice has one stop_at, so a second call replaces the frame of the first. The voice need not be
// playing: a paused one takes the stop too.
PV_result PV_stop_voice_at(PV_voice *voice, uint64_t frame)
{
    if (PV_result result = check_voice_at(voice, frame); result != PV_OK)
        return result;
    voice->controls.stop_at.store(frame, std::memory_order_release);
    return PV_OK;
}

PV_result PV_ramp_voice(PV_voice *voice, PV_parameter parameter, double target, uint64_t end_frame,
                        PV_ramp shape)
{
    if (PV_result result = check_voice_at(voice, end_frame); result != PV_OK)
        return result;
    if (PV_result result = check_shape(shape); result != PV_OK)
        return result;
    // Switching on the int keeps an unknown value from a C caller well defined until the default
    // case refuses it.
    switch (passed(parameter)) {
    case PV_PARAMETER_SPEED:
        if (!std::isfinite(target))
            return pavi::fail(PV_ERROR_BAD_ARGUMENT, "speed must be finite");
        break;
    case PV_PARAMETER_GAIN:
        if (PV_result result = check_gain_ramp(target, shape); result != PV_OK)
            return result;
        break;
    case PV_PARAMETER_PAN:
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well.
        if (!(target >= -1 && target <= 1))
            return pavi::fail(PV_ERROR_BAD_ARGUMENT, "pan must be -1 to 1");
        break;
    default:
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "unknown parameter %d", passed(parameter));
    }
    if (shape == PV_RAMP_EXPONENTIAL && parameter != PV_PARAMETER_GAIN)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "only a gain ramps exponentially");
    // The switch has let through only the three known parameters, which keeps the index inside the
    // array of three slots.
    voice->controls.ramps[parameter].ask(target, end_frame, pavi::ramp_shape(shape));
    return PV_OK;
}

// The value is stored before the change is noted, the same order a set of a voice's parameter
// keeps.
PV_result PV_set_engine_gain(PV_engine *engine, double gain)
{
    if (!engine)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null engine");
    if (!pavi::gain_in_range(gain))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "gain %g is outside -%g to %g", gain,
                          pavi::most_gain, pavi::most_gain);
    engine->buses.gain.store(gain, relaxed);
    engine->buses.changes.note_set();
    return PV_OK;
}

// Every check comes before the request, so a refused call leaves the gain and any ramp under way
// as they were.
PV_result PV_ramp_engine_gain(PV_engine *engine, double target, uint64_t end_frame, PV_ramp shape)
{
    if (!engine)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "null engine");
    if (PV_result result = check_frame(end_frame); result != PV_OK)
        return result;
    if (PV_result result = check_shape(shape); result != PV_OK)
        return result;
    if (PV_result result = check_gain_ramp(target, shape); result != PV_OK)
        return result;
    engine->buses.changes.ask(target, end_frame, pavi::ramp_shape(shape));
    return PV_OK;
}
