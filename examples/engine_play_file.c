/* Plays a sound file of any format libsndfile reads on an engine, and waits
 * for its end: the end function runs on the engine's own thread, not the
 * audio thread, and posts a semaphore that the main thread waits on. */
#define _POSIX_C_SOURCE 200809L

#include <pavi_engine.h>

#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

static sem_t ended;

static void mark_ended(PV_voice *voice, void *unused)
{
    (void)voice;
    (void)unused;
    sem_post(&ended);
}

/* Says why `result` is not PV_OK, with the detail of the call that failed. */
static int failed(const char *what, PV_result result)
{
    fprintf(stderr, "%s: %s (%s)\n", what, PV_result_text(result), PV_last_error_detail());
    return 1;
}

int main(int argc, char **argv)
{
    PV_audio_stream *sound = NULL;
    PV_engine *engine = NULL;
    PV_voice *voice = NULL;
    PV_voice_options options;
    PV_result result;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    result = PV_read_sound_file(argv[1], &sound, NULL);
    if (result != PV_OK)
        return failed(argv[1], result);
    result = PV_open_engine(NULL, &engine); /* the default device at its own rate */
    if (result != PV_OK)
        return failed("opening the engine", result);

    sem_init(&ended, 0, 0);
    PV_default_voice_options(&options);
    options.end_function = mark_ended;
    result = PV_play_sound(engine, sound, &options, &voice);
    if (result != PV_OK)
        return failed("playing", result);

    sem_wait(&ended);

    PV_close_engine(engine); /* plays out what the device still holds */
    free(sound->pcm_data);
    free(sound);
    return 0;
}
