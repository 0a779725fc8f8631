/* Loads a WAVE file and plays it once, waiting for the end of the sound. */
#define _POSIX_C_SOURCE 200809L

#include <pavi.h>

#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>

static sem_t ended;

/* Called on the audio thread when the sound has run out: a semaphore's post
 * takes no lock. */
static void mark_ended(void *unused)
{
    (void)unused;
    sem_post(&ended);
}

int main(int argc, char **argv)
{
    double speed = 1.0;
    uint8_t loop = 0;
    PV_audio_stream *stream;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
        return 2;
    }
    stream = PV_load_audio_file(argv[1], 0);
    if (!stream)
        return 1;
    sem_init(&ended, 0, 0);
    if (!PV_play_stream_dynamic(stream, &speed, &loop, 0.0, mark_ended, NULL))
        return 1;

    sem_wait(&ended);

    /* Non-zero when the audio system stopped the sound before its end. */
    int failed = PV_player_failed();
    PV_kill_player(); /* lets the device play out the end of the sound */
    free(stream->pcm_data);
    free(stream);
    return failed;
}
