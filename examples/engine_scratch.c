/* A tape stop and a scratch on a looping sound file: its speed ramps down to
 * 0 as a tape whose motor is cut, holds, jerks back and forth as a hand on a
 * record does, and comes back up to 1. Each ramp lands on an output frame
 * chosen on the engine's clock; every frame between has a speed of its own,
 * through zero and into reverse, so the sound bends without a step and the
 * sinc stays band-limited all the way. The voice stops on a frame chosen
 * ahead, too.
 *   engine_scratch FILE */
#define _POSIX_C_SOURCE 200809L

#include <pavi_engine.h>

#include <stdio.h>
#include <time.h>

static int failed(const char *what, PV_result result)
{
    fprintf(stderr, "%s: %s (%s)\n", what, PV_result_text(result), PV_last_error_detail());
    return 1;
}

/* Waits until the engine's clock has reached `frame`. */
static void wait_for(PV_engine *engine, uint64_t frame)
{
    const struct timespec pause = {0, 2000000L};
    uint64_t now = 0;
    while (PV_get_engine_time(engine, &now) == PV_OK && now < frame)
        nanosleep(&pause, NULL);
}

int main(int argc, char **argv)
{
    /* Seconds from the start at which each ramp lands, and its speed there. */
    static const struct {
        double at, speed;
    } moves[] = {{1.0, 1.0},                                       /* playing */
                 {1.8, 0.0},                                       /* the tape stops */
                 {2.1, 0.0},                                       /* and holds */
                 {2.2, -1.5}, {2.3, 1.5}, {2.4, -1.5}, {2.5, 1.5}, /* the scratch */
                 {2.8, 1.0}};                                      /* back up to speed */
    PV_engine *engine = NULL;
    PV_voice *voice = NULL;
    PV_voice_options options;
    PV_engine_info info;
    PV_voice_state state = {0};
    PV_result result;
    uint64_t start, frames;
    double rate, sound_rate;
    size_t i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    result = PV_open_engine(NULL, &engine);
    if (result != PV_OK)
        return failed("opening the engine", result);
    PV_get_engine_info(engine, &info);
    rate = info.sample_rate;

    PV_default_voice_options(&options);
    options.loop = 1; /* the scratch turns the sound round; the loop keeps it going */
    result = PV_play_sound_file(engine, argv[1], &options, 0, &voice);
    if (result != PV_OK)
        return failed(argv[1], result);
    PV_get_voice_sound_info(voice, &frames, &sound_rate);
    printf("%s: %.2f s at %.0f Hz\n", argv[1], (double)frames / sound_rate, sound_rate);
    PV_get_engine_time(engine, &start);

    /* Each ramp begins where the one before landed, from the speed it left. */
    for (i = 1; i < sizeof moves / sizeof moves[0]; ++i) {
        wait_for(engine, start + (uint64_t)(moves[i - 1].at * rate));
        result = PV_ramp_voice(voice, PV_PARAMETER_SPEED, moves[i].speed,
                               start + (uint64_t)(moves[i].at * rate), PV_RAMP_LINEAR);
        if (result != PV_OK)
            return failed("ramping the speed", result);
    }
    /* Its 5 ms fade out ends on the frame 3.3 s after the start. */
    PV_stop_voice_at(voice, start + (uint64_t)(3.3 * rate));
    while (PV_get_voice_state(voice, &state) == PV_OK && !state.ended)
        wait_for(engine, start + (uint64_t)(3.3 * rate));
    PV_release_voice(voice);
    PV_close_engine(engine);
    return state.end_result == PV_OK ? 0 : failed(argv[1], state.end_result);
}
