// PortAudio for the engine: starting it safely, the output devices, and the
// engine's stream. Each of these is called under pavi::portaudio_lock.
#pragma once

#include "pavi_engine.h"

#include <portaudio.h>

namespace pavi {

struct mix_state;

// Whether ALSA has a configuration that defines PCM devices (none at
// ALSA_CONFIG_PATH, say): without one, PortAudio's ALSA code fails an
// assertion while it lists the devices, which aborts the process.
PV_result check_alsa_configuration();

// Pa_Initialize, after check_alsa_configuration(). Each success is undone by
// stop_portaudio().
PV_result start_portaudio();
void stop_portaudio();

// The result for a PortAudio error, its text as the detail.
PV_result portaudio_failure(PaError error, const char *doing);

// The output device `options` ask for; PortAudio started.
// paUseHostApiSpecificDeviceSpecification for a device_name that is ALSA's
// own rather than PortAudio's.
PV_result choose_device(const PV_engine_options &options, PaDeviceIndex *device);

// Opens `*stream` on `device` (or on the ALSA device `alsa_name`, for
// paUseHostApiSpecificDeviceSpecification) at the mix's sample_rate and
// channel_count (0: the device's) with `latency` (0: the device's low
// latency), its callback the mixer's over `mix`, and fills in what the stream
// got. Not started.
PV_result open_engine_stream(mix_state &mix, PaDeviceIndex device, const char *alsa_name,
                             double latency, PaStream **stream);

} // namespace pavi
