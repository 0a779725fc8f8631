// PV_set_voice_tempo and PV_set_voice_pitch: a voice's time stretcher.
#include "engine.h"
#include "result.h"
#include "stretcher.h"

#include <cmath>
#include <exception>
#include <memory>

namespace {

using pavi::stretcher;

// Moves the voice to `frame` as PV_seek_voice does.
void seek_stretched(PV_voice &voice, stretcher &stretch, double frame)
{
    stretch.prepare_seek(frame, voice.engine->started.load(std::memory_order_acquire));
    voice.controls.seek_frame.store(frame, std::memory_order_relaxed);
    voice.controls.seek_serial.fetch_add(1, std::memory_order_release);
}

// Calls `set` on the voice's stretcher, made the first time: the voice then
// seeks to where it is, so that it goes on from there through it. The
// stretcher of a paused voice, or of an offline engine's, begins again where
// the voice is, so that nothing it made before the change is heard: an
// offline render is the same whenever its thread ran. The call counts itself
// among the voice's source users, as a seek does.
template <class Set> PV_result with_stretcher(PV_voice *voice, Set set)
{
    if (!voice)
        return pavi::check_voice(voice);
    pavi::voice_controls &controls = voice->controls;
    controls.source_users.fetch_add(1, std::memory_order_seq_cst);
    PV_result result = pavi::check_voice(voice);
    if (result == PV_OK) {
        stretcher *stretch = controls.stretch.load(std::memory_order_acquire);
        if (stretch) {
            set(*stretch);
            if (controls.paused.load(std::memory_order_acquire) || voice->engine->offline)
                seek_stretched(*voice, *stretch,
                               voice->report.position.load(std::memory_order_relaxed));
        } else {
            const PV_engine &engine = *voice->engine;
            const double position = voice->report.position.load(std::memory_order_relaxed);
            try {
                auto made = std::make_unique<stretcher>(
                    *voice,
                    controls.sound_rate.load(std::memory_order_relaxed) / engine.sample_rate,
                    engine.sample_rate, engine.offline, position);
                set(*made);
                if (controls.stretch.compare_exchange_strong(stretch, made.get(),
                                                             std::memory_order_acq_rel)) {
                    stretcher &attached = *made.release();
                    attached.wait_for_first_frames(engine.started.load(std::memory_order_acquire));
                    controls.seek_frame.store(position, std::memory_order_relaxed);
                    controls.seek_serial.fetch_add(1, std::memory_order_release);
                } else { // another call made it meanwhile
                    set(*stretch);
                }
            } catch (const std::exception &) {
                result = pavi::fail(PV_ERROR_NO_MEMORY, "no memory for the voice's stretcher");
            }
        }
    }
    controls.source_users.fetch_sub(1, std::memory_order_release);
    return result;
}

} // namespace

PV_result PV_set_voice_tempo(PV_voice *voice, double tempo)
{
    if (!(tempo >= pavi::least_tempo && tempo <= pavi::most_tempo))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "tempo must be %g to %g", pavi::least_tempo,
                          pavi::most_tempo);
    return with_stretcher(voice, [&](stretcher &stretch) { stretch.set_tempo(tempo); });
}

PV_result PV_set_voice_pitch(PV_voice *voice, double semitones)
{
    if (!(std::fabs(semitones) <= pavi::most_semitones))
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "pitch must be -%g to %g semitones",
                          pavi::most_semitones, pavi::most_semitones);
    return with_stretcher(voice, [&](stretcher &stretch) { stretch.set_pitch(semitones); });
}
