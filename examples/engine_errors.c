/* What a program does when things fail: every engine call returns a result,
 * PV_result_text() names it and PV_last_error_detail() says more (the file,
 * the device, the audio system's own words). Nothing is printed by the
 * library, and it never ends the program. */
#include <pavi_engine.h>

#include <stdio.h>
#include <stdlib.h>

static void report(const char *what, PV_result result)
{
    if (result == PV_OK)
        printf("%s: ok\n", what);
    else
        printf("%s: %s (%s)\n", what, PV_result_text(result), PV_last_error_detail());
}

int main(void)
{
    PV_audio_stream *sound = NULL;
    PV_engine *engine = NULL;
    PV_engine_options options;
    PV_result result;

    report("reading a missing file", PV_read_sound_file("no such file.wav", &sound, NULL));

    PV_default_engine_options(&options);
    options.device_name = "a device that is not there";
    report("opening a device by a wrong name", PV_open_engine(&options, &engine));

    result = PV_open_engine(NULL, &engine);
    report("opening the default device", result);
    if (result == PV_ERROR_NO_DEVICE || result == PV_ERROR_AUDIO_SYSTEM) {
        printf("no sound, then: going on without it\n");
        return 0;
    }
    if (result != PV_OK)
        return 1;
    report("releasing a voice that does not exist", PV_release_voice(NULL));
    PV_close_engine(engine);
    return 0;
}
