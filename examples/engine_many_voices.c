/* Many voices at once: sixteen copies of one short tone, prepared paused and
 * started together on one output frame, then swept live, each at its own
 * speed (through zero into reverse) and pan, from the main thread while they
 * play. */
#define _POSIX_C_SOURCE 200809L

#include <pavi_engine.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define VOICES 16
#define RATE 44100
#define FRAMES (RATE * 2)

static void sleep_ms(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

int main(void)
{
    static float samples[FRAMES];
    PV_audio_stream tone = {samples, RATE, 1, FRAMES};
    PV_voice *voices[VOICES];
    PV_voice_options options;
    PV_engine *engine = NULL;
    PV_result result;
    int i, step;

    for (i = 0; i < FRAMES; ++i)
        samples[i] = 0.02f * (float)sin(2 * 3.14159265358979 * 220 * i / RATE);

    result = PV_open_engine(NULL, &engine);
    if (result != PV_OK) {
        fprintf(stderr, "opening the engine: %s (%s)\n", PV_result_text(result),
                PV_last_error_detail());
        return 1;
    }
    PV_default_voice_options(&options);
    options.paused = 1;
    options.loop = 1; /* the sweeps below turn the voices round; the loop keeps them going */
    for (i = 0; i < VOICES; ++i) {
        options.speed = 1.0 + i / 8.0;
        result = PV_play_sound(engine, &tone, &options, &voices[i]);
        if (result != PV_OK) {
            fprintf(stderr, "voice %d: %s\n", i, PV_result_text(result));
            return 1;
        }
    }
    PV_resume_voices(voices, VOICES); /* all begin on the same output frame */

    for (step = 0; step < 40; ++step) { /* two seconds */
        double phase = step / 40.0;
        for (i = 0; i < VOICES; ++i) {
            PV_set_voice_speed(voices[i], (1.0 + i / 8.0) * cos(3.14159265358979 * phase));
            PV_set_voice_pan(voices[i], sin(2 * 3.14159265358979 * (phase + (double)i / VOICES)));
        }
        sleep_ms(50);
    }
    for (i = 0; i < VOICES; ++i)
        PV_stop_voice(voices[i]); /* a short fade, no click */
    PV_close_engine(engine);      /* releases the voices */
    return 0;
}
