"""libpavi.so's engine through cffi in ABI mode: the declarations used, the library and libc's free()."""

import os

import cffi

# As src/headers/pavi_engine.h and PV_types.h declare them (tests/test_declarations.py
# checks each against the headers).
DECLARATIONS = """
typedef struct {
    float *pcm_data;
    double sample_rate;
    uint8_t channel_count;
    uint32_t sample_count;
} PV_audio_stream;

typedef enum PV_result {
    PV_OK = 0,
    PV_ERROR_NO_MEMORY,
    PV_ERROR_BAD_ARGUMENT,
    PV_ERROR_BAD_STATE,
    PV_ERROR_NO_SUCH_FILE,
    PV_ERROR_UNREADABLE_FILE,
    PV_ERROR_UNSUPPORTED_FORMAT,
    PV_ERROR_TOO_LONG,
    PV_ERROR_NO_DEVICE,
    PV_ERROR_DEVICE_BUSY,
    PV_ERROR_DEVICE_GONE,
    PV_ERROR_FORMAT_REFUSED,
    PV_ERROR_AUDIO_SYSTEM,
    PV_ERROR_NO_VOICE,
    PV_ERROR_NO_GROUP
} PV_result;

const char *PV_result_text(PV_result result);
const char *PV_last_error_detail(void);
const char *PV_version(void);

PV_result PV_read_sound_file(const char *path, PV_audio_stream **sound, uint32_t *channel_mask);

typedef struct PV_device_info {
    int index;
    char name[128];
    int output_channel_count;
    double default_sample_rate;
    double default_latency;
    int is_default;
} PV_device_info;
PV_result PV_list_devices(PV_device_info **devices, int *count);

typedef struct PV_engine PV_engine;
typedef struct PV_engine_options {
    const char *device_name;
    int device_index;
    double sample_rate;
    int channel_count;
    double latency;
    int voice_count;
    void (*log_function)(void *context, const char *line);
    void *log_context;
    int start_later;
    int offline;
} PV_engine_options;
void PV_default_engine_options(PV_engine_options *options);
PV_result PV_open_engine(const PV_engine_options *options, PV_engine **engine);
PV_result PV_close_engine(PV_engine *engine);
PV_result PV_render_engine(PV_engine *engine, float *frames, size_t frame_count);

typedef struct PV_engine_info {
    double sample_rate;
    int channel_count;
    double output_latency;
    uint64_t frames_played;
    uint64_t underrun_count;
    PV_result stream_result;
} PV_engine_info;
PV_result PV_get_engine_info(const PV_engine *engine, PV_engine_info *info);

typedef struct PV_voice PV_voice;
typedef enum PV_quality {
    PV_QUALITY_DROP,
    PV_QUALITY_LINEAR,
    PV_QUALITY_CUBIC,
    PV_QUALITY_SINC
} PV_quality;
typedef struct PV_voice_options {
    double speed;
    double gain;
    double pan;
    int loop;
    uint64_t loop_start;
    uint64_t loop_end;
    double start_frame;
    int paused;
    PV_quality quality;
    uint32_t channel_mask;
    void (*end_function)(PV_voice *voice, void *context);
    void *end_context;
} PV_voice_options;
PV_result PV_play_sound(PV_engine *engine, const PV_audio_stream *sound,
                        const PV_voice_options *options, PV_voice **voice);
PV_result PV_play_sound_file(PV_engine *engine, const char *path, const PV_voice_options *options,
                             size_t max_memory, PV_voice **voice);

PV_result PV_set_voice_speed(PV_voice *voice, double speed);
PV_result PV_set_voice_gain(PV_voice *voice, double gain);
PV_result PV_set_voice_pan(PV_voice *voice, double pan);
PV_result PV_set_voice_loop(PV_voice *voice, int loop);
PV_result PV_pause_voice(PV_voice *voice);
PV_result PV_resume_voice(PV_voice *voice);
PV_result PV_resume_voices(PV_voice *const *voices, size_t count);
PV_result PV_queue_voice(PV_voice *after, PV_voice *next);
PV_result PV_seek_voice(PV_voice *voice, double frame);
PV_result PV_stop_voice(PV_voice *voice);

typedef struct PV_voice_state {
    double position;
    int paused;
    int ended;
    PV_result end_result;
    uint64_t starved_frames;
} PV_voice_state;
PV_result PV_get_voice_state(const PV_voice *voice, PV_voice_state *state);
PV_result PV_release_voice(PV_voice *voice);

typedef struct PV_sound_file_info {
    uint64_t frame_count;
    double sample_rate;
    int channel_count;
    uint32_t channel_mask;
    char format[64];
} PV_sound_file_info;
PV_result PV_read_sound_file_info(const char *path, PV_sound_file_info *info);

PV_result PV_get_engine_time(const PV_engine *engine, uint64_t *frame);
PV_result PV_start_voice_at(PV_voice *voice, uint64_t frame);
typedef enum PV_parameter {
    PV_PARAMETER_SPEED,
    PV_PARAMETER_GAIN,
    PV_PARAMETER_PAN
} PV_parameter;
typedef enum PV_ramp {
    PV_RAMP_LINEAR,
    PV_RAMP_EXPONENTIAL
} PV_ramp;
PV_result PV_ramp_voice(PV_voice *voice, PV_parameter parameter, double target, uint64_t end_frame,
                        PV_ramp shape);
PV_result PV_set_engine_gain(PV_engine *engine, double gain);

typedef struct PV_group PV_group;
PV_result PV_create_group(PV_engine *engine, PV_group **group);
PV_result PV_set_voice_group(PV_voice *voice, PV_group *group);
PV_result PV_set_group_gain(PV_group *group, double gain);
PV_result PV_set_group_pan(PV_group *group, double pan);
PV_result PV_pause_group(PV_group *group);
PV_result PV_resume_group(PV_group *group);
PV_result PV_stop_group(PV_group *group);
PV_result PV_release_group(PV_group *group);
"""

ffi = cffi.FFI()
ffi.cdef(DECLARATIONS)
ffi.cdef("void free(void *);")

# By its soname, as installed; PAVI_LIBRARY names another file (a build tree's).
lib = ffi.dlopen(os.environ.get("PAVI_LIBRARY") or "libpavi.so.0")
libc = ffi.dlopen(None)
