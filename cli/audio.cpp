#include "commands.h"

#include <pavi.h>
#include <portaudio.h>

#include <cstdio>

bool start_audio()
{
    PV_init_player(); // also Pa_Initialize
    if (Pa_GetDefaultOutputDevice() != paNoDevice)
        return true;
    PV_kill_player();
    std::fprintf(stderr, "pavi: no audio output device found\n");
    return false;
}
