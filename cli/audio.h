// Starting the audio system for a command that plays.
#pragma once

#include "terminal.h"

#include <pavi.h>
#include <pavi_engine.h>
#include <portaudio.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Starts the audio system and checks that it has a default output device;
// says so and returns false when there is none. The library attaches standard
// output and standard error to the terminal as it starts; they are put back
// where the user sent them, so that the program's output goes there and what
// PortAudio or ALSA print later goes to standard error.
inline bool start_audio()
{
    // The library's start prints a line of its own and lets an abort of
    // PortAudio's end the process: the engine's list of devices starts
    // PortAudio once first, where an abort is pavi's to report.
    set_audio_starting(true);
    PV_device_info *devices = nullptr;
    int count = 0;
    if (PV_list_devices(&devices, &count) == PV_OK)
        std::free(devices);
    set_audio_starting(false);
    const int standard[2] = {STDOUT_FILENO, STDERR_FILENO};
    int saved[2];
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i)
        saved[i] = dup(standard[i]);
    PV_init_player(); // also Pa_Initialize
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i)
        if (saved[i] >= 0) {
            dup2(saved[i], standard[i]);
            close(saved[i]);
        }
    if (Pa_GetDefaultOutputDevice() != paNoDevice)
        return true;
    PV_kill_player();
    std::fprintf(stderr, "pavi: no audio output device found\n");
    return false;
}
