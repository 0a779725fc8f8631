/* Plays any sound file that libsndfile reads (WAV of every kind, FLAC, Ogg
 * Vorbis, Opus, MP3, AIFF, ...): libsndfile decodes it into float frames held
 * by a PV_audio_stream of the program's own, which Pavi plays. */
#define _POSIX_C_SOURCE 200809L

#include <pavi.h>
#include <sndfile.h>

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
    SF_INFO info = {0};
    SNDFILE *file;
    PV_audio_stream stream;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    file = sf_open(argv[1], SFM_READ, &info);
    if (!file) {
        fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(NULL));
        return 1;
    }
    if (info.channels > 255 || info.frames > (sf_count_t)UINT32_MAX) {
        fprintf(stderr, "%s: more channels or frames than a PV_audio_stream holds\n", argv[1]);
        return 1;
    }
    /* Straight into the stream's buffer; the count may be an estimate (MP3),
     * so the frames actually read are the stream's length. */
    stream.pcm_data = malloc((size_t)info.frames * (size_t)info.channels * sizeof(float) + 1);
    if (!stream.pcm_data)
        return 1;
    stream.sample_count = (uint32_t)sf_readf_float(file, stream.pcm_data, info.frames);
    stream.sample_rate = info.samplerate;
    stream.channel_count = (uint8_t)info.channels;
    sf_close(file);

    /* The record is read only here; its samples must outlive the playback. */
    sem_init(&ended, 0, 0);
    if (!PV_play_stream_dynamic(&stream, &speed, &loop, 0.0, mark_ended, NULL))
        return 1;
    sem_wait(&ended);

    /* Non-zero when the audio system stopped the sound before its end. */
    int failed = PV_player_failed();
    PV_kill_player(); /* lets the device play out the end of the sound */
    free(stream.pcm_data);
    return failed;
}
