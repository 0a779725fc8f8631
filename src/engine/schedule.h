// The callback's work on a voice in output frames: the ramps of its speed,
// gain and pan, its scheduled start and its scheduled stop.
#pragma once

#include "voice.h"

namespace pavi {

// At a buffer's start: applies what was set or ramped of the voice's speed,
// gain and pan since the last buffer, from the buffer's first frame.
void apply_parameters(PV_voice &voice, const buffer_context &context);

// The frame of the buffer on which a voice resumed now plays its first: that
// of its scheduled start, 0 for a start due already or none scheduled,
// context.frames for one after the buffer.
int64_t scheduled_start(const voice_controls &controls, const buffer_context &context);

// Reads the voice's scheduled stop for the buffer: true when it is due as the
// buffer begins, for a voice that does not play before its frame (paused, to
// start after it, or past it already) once that frame lies in the buffer or
// before it.
bool stop_due(PV_voice &voice, const buffer_context &context);

// Before the voice renders frame `k` of the buffer: brings its ramps to that
// frame and begins a scheduled stop's fade due there. Returns the frame of
// the buffer before which nothing else is due: the next frame while the
// speed ramps (each frame is rendered at its own speed), else the one the
// scheduled fade begins on, else the buffer's end.
int64_t prepare_frames(PV_voice &voice, const buffer_context &context, int64_t k);

} // namespace pavi
