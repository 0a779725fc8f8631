/* Renders a sound file of any format libsndfile reads, played backwards at a
 * speed, into a WAV file without a device: an offline engine mixes on the
 * calling thread as fast as the machine goes, and the frames are those a
 * device would have been given.
 *   engine_render_file IN OUT.wav [SPEED]   (SPEED 1 by default) */
#include <pavi_engine.h>

#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>

static int failed(const char *what, PV_result result)
{
    fprintf(stderr, "%s: %s (%s)\n", what, PV_result_text(result), PV_last_error_detail());
    return 1;
}

int main(int argc, char **argv)
{
    enum { block = 4096 };
    static float frames[block * 2];
    PV_engine_options engine_options;
    PV_voice_options options;
    PV_voice_state state = {0};
    PV_audio_stream *sound = NULL;
    PV_engine *engine = NULL;
    PV_voice *voice = NULL;
    PV_result result;
    SF_INFO format = {0};
    SNDFILE *out;

    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s IN OUT.wav [SPEED]\n", argv[0]);
        return 2;
    }
    PV_default_engine_options(&engine_options);
    engine_options.offline = 1; /* 48 kHz stereo */
    result = PV_open_engine(&engine_options, &engine);
    if (result != PV_OK)
        return failed("opening the engine", result);

    result = PV_read_sound_file(argv[1], &sound, NULL);
    if (result != PV_OK)
        return failed(argv[1], result);
    PV_default_voice_options(&options);
    options.speed = -(argc == 4 ? atof(argv[3]) : 1.0);
    options.start_frame = sound->sample_count - 1; /* backwards from the last frame */
    result = PV_play_sound(engine, sound, &options, &voice);
    if (result != PV_OK)
        return failed("playing", result);

    format.samplerate = 48000;
    format.channels = 2;
    format.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    out = sf_open(argv[2], SFM_WRITE, &format);
    if (!out) {
        fprintf(stderr, "%s: %s\n", argv[2], sf_strerror(NULL));
        return 1;
    }
    while (!state.ended) {
        result = PV_render_engine(engine, frames, block);
        if (result == PV_OK)
            result = PV_get_voice_state(voice, &state);
        if (result != PV_OK)
            return failed("rendering", result);
        if (sf_writef_float(out, frames, block) != block) {
            fprintf(stderr, "%s: %s\n", argv[2], sf_strerror(out));
            return 1;
        }
    }
    sf_close(out);
    PV_release_voice(voice); /* the samples are no longer read */
    PV_close_engine(engine);
    free(sound->pcm_data);
    free(sound);
    return state.end_result == PV_OK ? 0 : failed(argv[1], state.end_result);
}
