// Starting the audio system for a command that plays.
#pragma once

#include <pavi.h>
#include <portaudio.h>

#include <cstdio>

// Starts the audio system and checks that it has a default output device;
// says so and returns false when there is none.
inline bool start_audio()
{
    PV_init_player(); // also Pa_Initialize
    if (Pa_GetDefaultOutputDevice() != paNoDevice)
        return true;
    PV_kill_player();
    std::fprintf(stderr, "pavi: no audio output device found\n");
    return false;
}

// Seconds to wait after the last frame is handed to PortAudio, so that what
// it still buffers reaches the device before the audio system is shut down.
inline constexpr double drain_seconds = 0.5;
