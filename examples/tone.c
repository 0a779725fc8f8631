/* Plays a bell-like tone from a generator of its own. */
#define _POSIX_C_SOURCE 200809L

#include <pavi.h>

#include <math.h>
#include <stdlib.h>
#include <time.h>

/* A sine at `frequency` Hz with its octave, fading out. */
static float bell(float t, float frequency)
{
    const double two_pi = 6.283185307179586;
    double partials = sin(two_pi * frequency * t) + 0.5 * sin(2.0 * two_pi * frequency * t);
    return (float)(0.4 * partials * exp(-3.0 * t));
}

int main(void)
{
    const struct timespec poll_pause = {0, 10000000}; /* 10 ms */
    pa_tone_callback_data *tone = PV_play_tone(bell, 44100.0f, 1.5f, 660.0f);
    if (!tone)
        return 1;
    /* The audio thread counts the frames it has generated, unless the audio
     * system stops the tone. */
    while (__atomic_load_n(&tone->current_sample, __ATOMIC_RELAXED) < tone->sample_count &&
           !PV_player_failed())
        nanosleep(&poll_pause, NULL);
    int failed = PV_player_failed();
    PV_kill_player(); /* lets the device play out the end of the tone */
    free(tone);
    return failed;
}
