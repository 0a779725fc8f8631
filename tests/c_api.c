/* Compiled as C: the public headers must stay valid C and link by plain names. */
#include <pavi.h>
#include <pavi_decoder.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static float the_value(float time_in_seconds, float value)
{
    (void)time_in_seconds;
    return value;
}

int main(void)
{
    pa_tone_callback_data tone;
    pa_callback_data playback;
    PV_audio_stream *stream;
    float frames[4];
    char *text = msb_byte_to_binary(5, 8);
    int ok = text && strcmp(text, "00000101") == 0 && binary_to_int(text, 8) == 5;
    free(text);

    stream = PV_load_audio_file("/nonexistent.wav", 1);
    ok = ok && stream == NULL && cprintf != NULL && msb_get_bit(6, 1) == 1;

    /* A tone record made here: the first frame is silence, the next the value limited. */
    memset(&tone, 0, sizeof tone);
    tone.tone_generator = the_value;
    tone.sample_count = 2;
    tone.sample_rate = 8000;
    tone.value = 2.0f;
    ok = ok && tone_callback(NULL, frames, 2, NULL, 0, &tone) == 1 && frames[0] == 0.0f &&
         frames[1] == 0.0f && frames[2] == 1.0f && frames[3] == 1.0f;
    memset(&playback, 0, sizeof playback);
    ok = ok && sizeof playback.current_sample == 4 &&
         (void *)&playback == (void *)&playback.current_sample;
    (void)player_is_initialized;
    (void)current_byte;
    (void)file_buffer;
    printf("%s\n", ok ? "c api ok" : "c api broken");
    return ok ? 0 : 1;
}
