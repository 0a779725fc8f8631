/* A sampler: sounds triggered on exact output frames from a list, as a step
 * sequencer plays a pattern. Each hit is a voice prepared paused and started
 * with PV_start_voice_at on its step's frame, so that the timing is the
 * device's clock, whatever the thread does meanwhile; every hit plays
 * through one group, whose gain sets the pattern's level, and the master
 * gain fades the last bar out. Each voice releases itself at its end.
 *   engine_sampler FILE...   (one pad a file, taken in turn by the pattern) */
#define _POSIX_C_SOURCE 200809L

#include <pavi_engine.h>

#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define MOST_PADS 8

static sem_t hit_ended;

/* On the engine's own thread, where it may release its voice. */
static void release_at_end(PV_voice *voice, void *unused)
{
    (void)unused;
    PV_release_voice(voice);
    sem_post(&hit_ended);
}

static int failed(const char *what, PV_result result)
{
    fprintf(stderr, "%s: %s (%s)\n", what, PV_result_text(result), PV_last_error_detail());
    return 1;
}

int main(int argc, char **argv)
{
    /* Two bars of sixteenth notes at 120 beats a minute: the step of each
     * hit, the pad it plays (of those given, in turn) and its gain. */
    static const struct {
        int step, pad;
        double gain;
    } pattern[] = {{0, 0, 1.0},  {4, 1, 0.8},  {6, 0, 0.5},  {8, 0, 1.0},  {10, 2, 0.6},
                   {12, 1, 0.8}, {14, 2, 0.4}, {15, 2, 0.4}, {16, 0, 1.0}, {20, 1, 0.8},
                   {22, 0, 0.5}, {24, 0, 1.0}, {26, 2, 0.6}, {28, 1, 0.8}, {30, 1, 0.6}};
    enum { hits = sizeof pattern / sizeof pattern[0], steps = 32 };
    PV_audio_stream *pads[MOST_PADS];
    int pad_count = argc - 1, i;
    PV_engine *engine = NULL;
    PV_group *drums = NULL;
    PV_engine_info info;
    PV_result result;
    uint64_t first, step_frames, end, now = 0;
    const struct timespec pause = {0, 5000000L};

    if (pad_count < 1 || pad_count > MOST_PADS) {
        fprintf(stderr, "usage: %s FILE... (1 to %d)\n", argv[0], MOST_PADS);
        return 2;
    }
    for (i = 0; i < pad_count; ++i) {
        result = PV_read_sound_file(argv[i + 1], &pads[i], NULL);
        if (result != PV_OK)
            return failed(argv[i + 1], result);
    }
    result = PV_open_engine(NULL, &engine);
    if (result != PV_OK)
        return failed("opening the engine", result);
    result = PV_create_group(engine, &drums);
    if (result != PV_OK)
        return failed("creating the group", result);
    PV_set_group_gain(drums, 0.7);

    PV_get_engine_info(engine, &info);
    step_frames = (uint64_t)(info.sample_rate * 60 / 120 / 4);
    /* A tenth of a second ahead: time to prepare every hit before the first. */
    PV_get_engine_time(engine, &first);
    first += (uint64_t)(info.sample_rate / 10);
    end = first + steps * step_frames;
    sem_init(&hit_ended, 0, 0);
    for (i = 0; i < hits; ++i) {
        PV_voice_options options;
        PV_voice *voice = NULL;
        PV_default_voice_options(&options);
        options.paused = 1;
        options.gain = pattern[i].gain;
        options.end_function = release_at_end;
        result = PV_play_sound(engine, pads[pattern[i].pad % pad_count], &options, &voice);
        if (result != PV_OK)
            return failed("preparing a hit", result);
        PV_set_voice_group(voice, drums);
        PV_start_voice_at(voice, first + (uint64_t)pattern[i].step * step_frames);
    }

    /* The last bar fades out, down 40 dB by the pattern's end. */
    while (PV_get_engine_time(engine, &now) == PV_OK && now < end - steps / 2 * step_frames)
        nanosleep(&pause, NULL);
    PV_ramp_engine_gain(engine, 0.01, end, PV_RAMP_EXPONENTIAL);

    for (i = 0; i < hits; ++i)
        sem_wait(&hit_ended);
    PV_release_group(drums);
    PV_close_engine(engine);
    for (i = 0; i < pad_count; ++i) {
        free(pads[i]->pcm_data);
        free(pads[i]);
    }
    return 0;
}
