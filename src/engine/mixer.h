// The audio callback: renders every playing voice into the device's buffer.
#pragma once

#include <portaudio.h>

namespace pavi {

// PortAudio's stream callback for an engine's mix_state (`user_data`).
// Never locks, allocates, frees or calls the system.
int mix_callback(const void *input, void *output, unsigned long frame_count,
                 const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status_flags,
                 void *user_data);

} // namespace pavi
