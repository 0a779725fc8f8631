/* Pavi's public records: plain C structures, usable from C and C++. */
#ifndef PV_TYPES_H
#define PV_TYPES_H

#include <stdint.h>

/* One sound held in memory. Channel c of frame f is pcm_data[f * channel_count + c].
 * The caller owns the record and pcm_data and releases both with free(). */
typedef struct {
    float *pcm_data;
    double sample_rate; /* frames per second */
    uint8_t channel_count;
    uint32_t sample_count; /* number of frames */
} PV_audio_stream;

/* The state of one stream playback, shared by the caller and the audio thread
 * until the playback finishes; the audio callback then releases it. */
typedef struct {
    /* Position in frames; its integer part is the frame written next. Pavi's own
     * playbacks keep the position in double precision and store it here rounded
     * to float, for readers; portaudio_callback works on this float itself. */
    float current_sample;
    float *pcm_data; /* borrowed from the PV_audio_stream */
    uint32_t channel_count;
    uint32_t sample_count;
    double *pitch_multiplier;   /* stored, not read by playback */
    double *speed_multiplier;   /* frames the position moves per output frame; read every frame */
    uint8_t *should_loop_audio; /* non-zero: wrap at the ends; read every frame */
    void (*end_function)(void *custom_pointer_for_end_function);
    void *custom_pointer_for_end_function;
} pa_callback_data;

/* The state of one tone. The caller owns it; free it after PV_kill_player(). */
typedef struct {
    float left_tone;       /* value written to the left channel of the next frame */
    float right_tone;      /* value written to the right channel of the next frame */
    float left_amplitude;  /* 1.0; not applied */
    float right_amplitude; /* 1.0; not applied */
    float (*tone_generator)(float time_in_seconds, float value);
    uint32_t current_sample; /* frames generated so far */
    uint32_t sample_count;   /* frames to generate */
    uint32_t sample_rate;    /* frames per second, as an integer */
    float duration;          /* seconds; stored, not read by playback */
    float value;             /* handed unchanged to every tone_generator call */
} pa_tone_callback_data;

#endif
