/* Loads a WAVE file and plays it once, waiting for the end of the sound. */
#define _POSIX_C_SOURCE 200809L

#include <pavi.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t end_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t end_signal = PTHREAD_COND_INITIALIZER;
static int ended = 0;

/* Called on the audio thread when the sound has run out. */
static void mark_ended(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&end_mutex);
    ended = 1;
    pthread_cond_signal(&end_signal);
    pthread_mutex_unlock(&end_mutex);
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
    if (!PV_play_stream_dynamic(stream, &speed, &loop, 0.0, mark_ended, NULL))
        return 1;

    pthread_mutex_lock(&end_mutex);
    while (!ended)
        pthread_cond_wait(&end_signal, &end_mutex);
    pthread_mutex_unlock(&end_mutex);

    /* Non-zero when the audio system stopped the sound before its end. */
    int failed = PV_player_failed();
    PV_kill_player(); /* lets the device play out the end of the sound */
    free(stream->pcm_data);
    free(stream);
    return failed;
}
