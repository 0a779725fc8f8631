/* Pavi's engine: one output stream on one device, mixing many voices, for
 * applications that embed sound.
 *
 * Beside the loader and player of pavi.h (which it does not change), this API
 * - returns a PV_result from every call that can fail, never prints, never
 *   exits or aborts the process and never touches the standard descriptors;
 * - reads every file libsndfile reads, and MP4 and Matroska audio through
 *   libavformat, from a file or from memory;
 * - opens one PortAudio stream per engine, on the default device or one
 *   chosen from PV_list_devices(), and mixes every voice into it;
 * - plays sounds as voices, each with a live speed (negative plays
 *   backwards, through zero and back), loop and loop region, gain, pan,
 *   pause, seek, stop and an end function;
 * - keeps time in output frames: starts, stops and ramps of speed, gain and
 *   pan on the frames asked, groups of voices with their own gain, pan and
 *   effect, a master gain (added in 0.3);
 * - changes a voice's tempo and its pitch apart (added in 0.4).
 *
 * Results: PV_OK is 0; every other code names one cause, and
 * PV_result_text() gives a short English text for it. What a caller may need
 * beside the code to tell its own user (the file name, the reader's or
 * PortAudio's words) is kept per thread: PV_last_error_detail() gives it for
 * the last call on the calling thread that failed. A call during which an
 * allocation of Pavi's fails returns PV_ERROR_NO_MEMORY, as does one in which
 * an allocation of ALSA's, PortAudio's, libsndfile's or libmpg123's fails and
 * leaves errno saying so; no C++ exception leaves a call or a thread of the
 * library's, and the library allocates nothing as it loads.
 *
 * Threads: every function may be called from any thread, at any time, unless
 * it says otherwise. The audio callback never takes a lock, allocates, frees
 * or makes a system call; what must not happen on the audio thread (closing,
 * freeing, running end functions, reading files) happens on threads of the
 * engine's own.
 *
 * Memory: blocks handed to the caller come from malloc() and are released
 * with free() unless a function of this header releases them. */
#ifndef PAVI_ENGINE_H
#define PAVI_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "PV_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ------------------------------------------------------------ */

typedef enum PV_result {
    PV_OK = 0,
    PV_ERROR_NO_MEMORY,          /* an allocation failed */
    PV_ERROR_BAD_ARGUMENT,       /* a null pointer, a value out of range */
    PV_ERROR_BAD_STATE,          /* a released voice, a closed engine, a second open */
    PV_ERROR_NO_SUCH_FILE,       /* the file does not exist */
    PV_ERROR_UNREADABLE_FILE,    /* not a regular file, no permission, cut short, a read error */
    PV_ERROR_UNSUPPORTED_FORMAT, /* no reader takes the file's format */
    PV_ERROR_TOO_LONG,           /* more frames than a sound holds or the memory allowed */
    PV_ERROR_NO_DEVICE,          /* no output device, or none of the name or index asked */
    PV_ERROR_DEVICE_BUSY,        /* the device is in use by another program */
    PV_ERROR_DEVICE_GONE,        /* the device or the sound server went away */
    PV_ERROR_FORMAT_REFUSED,     /* the device takes not the rate or channel count asked */
    PV_ERROR_AUDIO_SYSTEM,       /* the audio system failed otherwise */
    PV_ERROR_NO_VOICE,           /* every voice of the engine is in use */
    PV_ERROR_NO_GROUP            /* every group of the engine is in use (added in 0.3) */
} PV_result;

/* A short English text for `result`, lower case without a full stop, in
 * static storage; "unknown result" for a value not listed above. */
const char *PV_result_text(PV_result result);

/* What the last call on the calling thread that failed said beside its
 * result: the file or device name and the reader's or PortAudio's own words,
 * or "" when there is nothing more. Valid until the next failing call on the
 * same thread. */
const char *PV_last_error_detail(void);

/* ---- Sounds ------------------------------------------------------------- */

/* Speaker positions, the bits of a channel mask; the channels of a frame
 * come in the order of their bits. As in WAVE files. */
#define PV_SPEAKER_FRONT_LEFT 0x1u
#define PV_SPEAKER_FRONT_RIGHT 0x2u
#define PV_SPEAKER_FRONT_CENTER 0x4u
#define PV_SPEAKER_LOW_FREQUENCY 0x8u
#define PV_SPEAKER_BACK_LEFT 0x10u
#define PV_SPEAKER_BACK_RIGHT 0x20u
#define PV_SPEAKER_FRONT_LEFT_OF_CENTER 0x40u
#define PV_SPEAKER_FRONT_RIGHT_OF_CENTER 0x80u
#define PV_SPEAKER_BACK_CENTER 0x100u
#define PV_SPEAKER_SIDE_LEFT 0x200u
#define PV_SPEAKER_SIDE_RIGHT 0x400u

/* Reads a sound file of any format libsndfile reads (WAV of every coding,
 * FLAC, Ogg Vorbis, Opus, MP3, AIFF, CAF, W64, ...) whole into a new
 * PV_audio_stream, which the caller frees (pcm_data, then the record);
 * pcm_data is never null, even for a sound of 0 frames. MP3 is decoded by
 * libmpg123 to the end of the stream. MP4 and M4A (AAC, ALAC) and Matroska and
 * WebM (Opus), which libsndfile does not read, are read through FFmpeg's
 * libavformat and libavcodec: the first such read silences their log and
 * holds each of libavutil's allocations to 256 MB, for the whole process; a
 * cut file (its MP4 index missing, or fewer frames than the container's
 * duration) is PV_ERROR_UNREADABLE_FILE.
 * `channel_mask` (may be null) receives the file's speaker positions, or 0
 * when the file does not say and the standard layout for its channel count
 * applies; a file that names its channels in another order than the mask's
 * bits has them put in that order.
 * Only regular files are read; a FIFO is refused at once, without waiting
 * for a writer. Results: PV_ERROR_NO_SUCH_FILE; PV_ERROR_UNREADABLE_FILE for
 * a directory, FIFO or device, no permission, a read error, a stream that
 * cannot be decoded to its end, or fewer frames than the file's header says
 * (the detail says how many of how many; PV_read_sound_file_as_it_is reads
 * them; a format without a frame count, such as a cut Ogg or MP3 stream, gives
 * the frames it has); PV_ERROR_UNSUPPORTED_FORMAT for a format no reader takes,
 * or more than 255 channels; PV_ERROR_TOO_LONG for more than 2^32 - 1 frames;
 * PV_ERROR_NO_MEMORY; PV_ERROR_BAD_ARGUMENT for a null `path` or `sound`. On failure `*sound` is
 * null and the detail names the file, with the reader's own words. Does not use the documented
 * loader's module state: any number of reads may run at once, on any threads. */
PV_result PV_read_sound_file(const char *path, PV_audio_stream **sound, uint32_t *channel_mask);

/* As PV_read_sound_file, from `size` bytes at `data`, which stay the
 * caller's and are not kept; the detail calls them "sound in memory". */
PV_result PV_read_sound_memory(const void *data, size_t size, PV_audio_stream **sound,
                               uint32_t *channel_mask);

/* As PV_read_sound_file, for a caller that takes a file cut short as it is
 * (and warns, as sox does): a file that holds fewer frames than its header
 * says gives the frames it holds, with PV_OK, and `*header_frames` (may be
 * null) receives the count its header says (the frames read, for a format
 * that says none), so that a sample_count below it tells that the file was
 * cut short. Every other failure is PV_read_sound_file's. Added in 0.3. */
PV_result PV_read_sound_file_as_it_is(const char *path, PV_audio_stream **sound,
                                      uint32_t *channel_mask, uint64_t *header_frames);

/* ---- Devices ------------------------------------------------------------ */

typedef struct PV_device_info {
    int index;                  /* for PV_engine_options.device_index */
    char name[128];             /* PortAudio's name, as the host API gives it */
    int output_channel_count;   /* most output channels */
    double default_sample_rate; /* frames per second */
    double default_latency;     /* seconds, the device's low output latency */
    int is_default;             /* non-zero for the default output device */
} PV_device_info;

/* The output devices, as a new array of `*count` records the caller frees
 * (non-null even when `*count` is 0). Starts and ends PortAudio for the list,
 * which costs what opening an engine costs beside its stream. Fails with
 * PV_ERROR_AUDIO_SYSTEM when ALSA has no configuration. */
PV_result PV_list_devices(PV_device_info **devices, int *count);

/* ---- Engines ------------------------------------------------------------ */

/* An engine owns one PortAudio output stream, a pool of voices and threads of
 * its own: the service thread delivers log lines, notices a stream that has
 * failed and hands the end functions of the voices that have ended to the end
 * threads, which run them. There is one end thread, started for the first end
 * function, and one more each time an end function has waited 10 ms for one
 * (they stay until the close): an end function that blocks holds up no other,
 * and no release or PV_play_sound waits for end functions. Any number of
 * engines may be open at once, each with its own stream; a device that takes
 * one stream at a time refuses the second with PV_ERROR_DEVICE_BUSY. The
 * documented player of pavi.h may run beside them. */
typedef struct PV_engine PV_engine;

typedef struct PV_engine_options {
    /* A PortAudio device's name, as PV_list_devices gives it, or else one of
     * ALSA's own ("hw:0", "pulse", "pulse:SINK"); null: the default device,
     * unless device_index is set. ALSA's names since 0.3. */
    const char *device_name;
    int device_index;   /* -1: by name, or the default device */
    double sample_rate; /* 0: the device's default rate */
    int channel_count;  /* 0: two, or one on a mono device */
    /* Seconds, played in two buffers of the callback's (half the latency a
     * wake, since 0.4); 0: the device's default low latency. */
    double latency;
    int voice_count; /* voices that may exist at once, up to 65536; 0: 256 */
    /* Lines that ALSA and JACK (loaded by PortAudio) would print on standard
     * error while the engine is open, one line per call without its newline;
     * null drops them. With two engines open each gets every line. Runs on an
     * engine's service thread (or the library's thread that closes a stream
     * PV_close_engine gave up), or, for the lines still queued, on the thread
     * of a PV_open_engine that fails, of PV_close_engine or of
     * PV_list_devices; never on the audio thread; one line at a time, in
     * order, and with no lock of the library's held: it may call any function
     * of this header (PV_list_devices, say) but must not close an engine.
     * PV_close_engine waits for a call of it running on another thread to
     * return. While any engine is open ALSA's error handler is the engine's
     * (snd_lib_error_set_handler), and ALSA's own is set back when the last
     * one closes; JACK's lines stay dropped after the first open. */
    void (*log_function)(void *context, const char *line);
    void *log_context;
    /* Nonzero: the stream stays stopped until PV_start_engine, so that voices
     * started before it sound as soon as it starts, not after the silence it
     * would have played since the open. */
    int start_later;
    /* Nonzero: open no device and start no stream; the caller renders the
     * engine's output with PV_render_engine (see there). The device fields,
     * `latency` and `start_later` are ignored; `sample_rate` 0 is 48000 and
     * `channel_count` 0 is two. Added in 0.3. */
    int offline;
} PV_engine_options;

/* Fills `options` with the defaults above. */
void PV_default_engine_options(PV_engine_options *options);

/* Opens and starts an engine's stream (unless `start_later` is set),
 * playing silence until voices start.
 * `options` may be null for the defaults; the caller keeps them. On success
 * `*engine` is the new engine, else null. Fails with PV_ERROR_BAD_ARGUMENT
 * (an option out of range, more than 32 channels), PV_ERROR_AUDIO_SYSTEM
 * (ALSA has no configuration; checked first, where PortAudio would abort the
 * process), PV_ERROR_NO_DEVICE (no default output device, or none of the
 * name or index asked), PV_ERROR_DEVICE_BUSY, PV_ERROR_FORMAT_REFUSED (the
 * rate or channel count) or PV_ERROR_NO_MEMORY. Blocks while PortAudio
 * starts (tens of milliseconds: it probes every host API), and for as long as
 * a sound server it reaches has stopped answering: PortAudio cannot be left
 * while it starts, so this wait has no bound of the library's, nor have those
 * of PV_start_engine and PV_list_devices. */
PV_result PV_open_engine(const PV_engine_options *options, PV_engine **engine);

/* Starts the stream of an engine opened with `start_later`: the voices
 * started meanwhile sound after the one buffer of silence that PortAudio
 * writes to the device as a stream starts. Fails with PV_ERROR_BAD_STATE
 * when the stream has started already or the engine is offline, or with the failures of
 * PV_open_engine that starting a stream can have; the engine stays open either way. Blocks while
 * PortAudio starts the stream (a few milliseconds; see PV_open_engine for a sound server that has
 * stopped answering). Must not be called from an end or log function.
 */
PV_result PV_start_engine(PV_engine *engine);

/* Stops every voice (fading each out as PV_stop_voice does), closes the
 * stream and frees the engine, after the end functions still due have run:
 * every voice not released before gets its end function, then is released.
 * Every voice handle of the engine is invalid afterwards, and the samples of
 * every sound it played may be freed: nothing reads them once it returns.
 * It waits at most three times the output latency and 300 ms for the fades
 * and for the device to play what it still queues (on a stalled stream, as
 * PV_release_voice finds one, twice the latency and 200 ms), then at most 1 s
 * for PortAudio to stop the stream, beside the time the end functions and the
 * log function take. A stream that has not stopped by then (its sound server
 * stopped answering) is given up: nothing more of it is heard, nothing reads
 * the voices' sounds, and a thread of the library's closes it and ends
 * PortAudio for it once PortAudio's stop returns. Must not be called from an
 * end or log function, nor while another thread still uses the engine. */
PV_result PV_close_engine(PV_engine *engine);

/* Renders the next `frame_count` frames of an offline engine into `frames`
 * (frame_count x channel_count interleaved floats, the caller's), at the
 * engine's sample rate and channel count, on the calling thread, with the
 * mixer a device's stream runs: the frames are those a device stream whose
 * callback was asked for buffers of the same sizes would get. Calls made
 * between two renders take effect at the first frame of the next, as calls
 * made between two buffers do on a device. On an offline engine:
 * - the heard position (PV_voice_state.position) is the rendered one, and
 *   frames_played counts the frames rendered;
 * - when this returns, the end functions of the voices that ended in the
 *   render have run (on the engine's end threads, as on a device, while this
 *   waits);
 * - a voice of PV_play_sound_file never starves: the render waits for the
 *   blocks it reads (at most 10 s for one, whatever the file) and a file
 *   that fails ends its voice with PV_ERROR_UNREADABLE_FILE, so a render of
 *   a streamed voice equals the render of the same sound in memory;
 * - PV_release_voice and PV_close_engine do not wait for a fade: a release
 *   cuts the voice off where the last render left it.
 * Renders of one engine run one at a time; other calls may come from any
 * thread meanwhile. Fails with PV_ERROR_BAD_ARGUMENT (a null pointer with
 * frames to render, or more frames than memory can address) or
 * PV_ERROR_BAD_STATE (an engine with a device, or a call from an end or log
 * function of the same engine); `frames` is left as it was then. */
PV_result PV_render_engine(PV_engine *engine, float *frames, size_t frame_count);

typedef struct PV_engine_info {
    double sample_rate;
    int channel_count;
    double output_latency;  /* seconds, as PortAudio reports it; 0 offline */
    uint64_t frames_played; /* frames the callback has filled */
    /* Buffers the device ran out of: those it flagged (xruns), and those asked
     * for after the frames before had all played by the stream's clock (which
     * PulseAudio never flags). */
    uint64_t underrun_count;
    PV_result stream_result; /* PV_OK, or why the stream stopped (PV_ERROR_DEVICE_GONE) */
} PV_engine_info;

/* What the engine's stream is doing; any thread. */
PV_result PV_get_engine_info(const PV_engine *engine, PV_engine_info *info);

/* ---- Voices ------------------------------------------------------------- */

/* A voice plays one sound on one engine, from a slot of the engine's pool.
 * Its handle stays valid until PV_release_voice() (or the engine's close),
 * whether the voice plays or has ended; a released slot is given to a new
 * voice only after the callback has let go of it, but a handle used after
 * its release may then reach that new voice. The control functions return at
 * once (they store atomics the callback reads at its next buffer) and fail
 * only with PV_ERROR_BAD_ARGUMENT (a null handle, a value out of range) or
 * PV_ERROR_BAD_STATE (a released voice); on a voice that has ended they
 * change nothing heard.
 *
 * Fades: where the output would step, the voice fades over 2 ms: a start
 * from inside the sound (not from frame 0 or its last frame), a pause, a
 * resume, a seek (out at the old position, in at the new), a change of gain
 * or pan (landing on the value asked). A stop, and a release while playing,
 * fade out over 5 ms. Whatever pauses and resumes come around a seek, and
 * whatever the buffers' length, the last seek asked is where the voice plays
 * from when it next sounds. */
typedef struct PV_voice PV_voice;

/* How a voice computes the sound between its frames. Every quality depends
 * only on the position (carried exactly, in 64-bit fixed point) and, for the
 * sinc, on the ratio |speed| x sound rate / device rate, so that a speed that
 * changes, turns or passes through zero is as continuous as the sound, and a
 * voice at speed 0 holds one value. The costs are per frame of one voice, the
 * mixing included, as the quality bench (bench/) measures them against the
 * drop-sample voice. */
typedef enum PV_quality {
    /* The frame at the truncated position: the documented player's rule.
     * Steps and images at every speed but whole ones. */
    PV_QUALITY_DROP,
    /* Between the two frames around the position, in a straight line. On a
     * stereo device the mixer takes steady stretches of a mono or stereo
     * voice of any quality (no fade, no loop seam in reach) on a fast path
     * that gives the same frames. */
    PV_QUALITY_LINEAR,
    /* Four frames, Catmull-Rom's cubic. At least 70 dB of signal to noise
     * and distortion at 1 kHz; no low-pass. */
    PV_QUALITY_CUBIC,
    /* Band-limited, from Kaiser-windowed sincs read from tables of 512 points
     * between frames. At ratio <= 1 a sinc of 56 frames that cuts off at the
     * sound's Nyquist frequency (a whole position gives the frame itself);
     * when ratio > 1 a low-pass that reads 120 x ratio frames and whose
     * stopband begins at the device's Nyquist frequency, so that whatever
     * lies above it is at least 90 dB down (up to a ratio of 8; beyond, it
     * keeps that width, so a little of what lies above the device's Nyquist
     * frequency folds back). Flat within 0.1 dB up to 90% of the lower of the
     * two Nyquist frequencies; at least 110 dB at 1 kHz and 90 dB at 10 kHz.
     * Its cost follows the frames it reads. The default. */
    PV_QUALITY_SINC
} PV_quality;

typedef struct PV_voice_options {
    double speed; /* frames of the sound per frame at its own rate; 1 */
    /* Linear factor, -1e6 to 1e6 (120 dB; a full-scale frame times it, summed
     * over the largest pool, stays finite in float); 1. */
    double gain;
    /* -1 left .. 1 right; 0. The left side's channels are scaled by
     * min(1, 1 - pan), the right side's by min(1, 1 + pan): 0 leaves the
     * sound as it is, -1 silences the right. Centre channels keep the gain. */
    double pan;
    int loop;              /* non-zero: wrap at the ends of the loop region; 0 */
    uint64_t loop_start;   /* first frame of the loop region; 0 */
    uint64_t loop_end;     /* frame after the loop region; 0: the end of the sound */
    double start_frame;    /* where the voice starts, 0 to the sound's frame count; 0 */
    int paused;            /* non-zero: starts paused (see PV_resume_voices); 0 */
    PV_quality quality;    /* the interpolation; PV_QUALITY_SINC */
    uint32_t channel_mask; /* the sound's speaker positions; 0: standard for its count */
    /* Run once when the voice has ended (its sound ran out, it was stopped, or
     * its stream failed), on an end thread of the engine's (see PV_engine),
     * never the audio thread: it may call the engine, block and release the
     * voice. */
    void (*end_function)(PV_voice *voice, void *context);
    void *end_context;
} PV_voice_options;

/* Fills `options` with the defaults above. */
void PV_default_voice_options(PV_voice_options *options);

/* Starts a voice of `sound` on `engine`; `options` may be null for the
 * defaults. The sound's record may go at once; its samples must stay until
 * PV_release_voice (or PV_close_engine) has returned, or the voice has ended
 * (see PV_stop_voice). The sound is converted as it plays: its rate and
 * the speed in one step of the position (carried exactly, in 64-bit fixed
 * point), its channels by the standard layouts (mono to both sides, 5.1 and
 * 7.1 folded to stereo as ITU-R BS.775 does, or mapped channel to channel
 * where the device has the positions). The voice ends when its position
 * leaves the sound (past the last frame, or before frame 0 going backwards),
 * when it is stopped, or when the stream fails; one started on a stream that
 * has failed (PV_engine_info.stream_result PV_ERROR_DEVICE_GONE) ends at once
 * with PV_ERROR_DEVICE_GONE in PV_voice_state.end_result, its end function
 * run as for any voice that ends. The first frame is in the next buffer the
 * callback fills. Returns in microseconds: no PortAudio call, no system call.
 * Fails with PV_ERROR_BAD_ARGUMENT (a null pointer, a sound without channels
 * or rate, an option out of range, a loop region not inside the sound),
 * PV_ERROR_NO_VOICE (every voice of the pool is in use) or PV_ERROR_BAD_STATE
 * (the engine is closing). */
PV_result PV_play_sound(PV_engine *engine, const PV_audio_stream *sound,
                        const PV_voice_options *options, PV_voice **voice);

/* Starts a voice that reads the file at `path` as it plays: blocks are decoded
 * ahead of the position, in the direction it moves, on a thread of the
 * engine's own, so memory stays bounded whatever the file's length (2 MiB of
 * samples per voice, 6 s of a stereo file at 44.1 kHz). The block at
 * options->start_frame is decoded before it returns. A file that cannot be
 * seeked in (a pipe) is read whole before it returns, refused with
 * PV_ERROR_TOO_LONG when its bytes or its samples take more than `max_memory`
 * bytes (0: 1 GiB); a FIFO is opened without waiting for a writer, and one
 * that has nothing to read for 2 s (no writer came, or it stalled) fails
 * with PV_ERROR_UNREADABLE_FILE. A read that fails, or a file cut short or
 * rewritten while the voice plays, ends the voice with
 * PV_ERROR_UNREADABLE_FILE in PV_voice_state.end_result. A frame the decoder
 * has not got in time plays as silence and counts in
 * PV_voice_state.starved_frames. The options that do not depend on the sound
 * are checked before the file is opened: one out of range is
 * PV_ERROR_BAD_ARGUMENT whatever the path. */
PV_result PV_play_sound_file(PV_engine *engine, const char *path, const PV_voice_options *options,
                             size_t max_memory, PV_voice **voice);

/* As PV_play_sound_file, playing `frame_count` frames of the file from
 * `first_frame` (0: to the file's end) as if they were the whole sound: the
 * start frame, the loop region, seeks and the voice's position count from
 * `first_frame`, and the voice ends at either edge of the part. A part that
 * ends past the file's end ends there; one that begins past it fails with
 * PV_ERROR_BAD_ARGUMENT. */
PV_result PV_play_sound_file_part(PV_engine *engine, const char *path, uint64_t first_frame,
                                  uint64_t frame_count, const PV_voice_options *options,
                                  size_t max_memory, PV_voice **voice);

PV_result PV_set_voice_speed(PV_voice *voice, double speed);
/* Tempo and pitch apart (added in 0.4): the first of these calls on a voice
 * puts it through a time stretcher of its own (Rubber Band's real-time
 * stretcher, on a thread of the stretcher's, which the audio callback only
 * reads), and the voice plays through it until it is released. It then plays
 * forward at `tempo` (0.25 to 4; 1 at first) frames of the sound per frame at
 * the sound's rate, its pitch kept, and shifted by `semitones` (-24 to 24; 0 at
 * first) without a change of tempo; its speed and speed ramps are not heard,
 * while pause, seek, loops, PV_queue_voice and the rest act as on any voice.
 * The first call makes the stretcher (allocating, starting a thread) and moves
 * the voice to where it is, as PV_seek_voice does: on a paused voice nothing is
 * heard of it, on a playing one the sound stops until the stretcher's first
 * frames come. A later change is heard after what the stretcher has made ahead
 * (on a device 4096 output frames, 85 ms at 48 kHz, beside the device's
 * latency); a seek, or a change while the voice is paused or on an offline
 * engine, drops what it has made, so that an offline render is the same
 * whatever the timing of the stretcher's thread. The frames the stretcher has
 * not made in time play as silence, the position held, and count in
 * PV_voice_state.starved_frames; an offline engine's render waits for them. On
 * a voice that plays on a device's running stream, the first call, as each
 * PV_seek_voice after it, waits (at most 100 ms) for the stretcher's first
 * frames. They fail with PV_ERROR_BAD_ARGUMENT (a null voice, a value out of
 * range), PV_ERROR_BAD_STATE (a released voice) or PV_ERROR_NO_MEMORY. */
PV_result PV_set_voice_tempo(PV_voice *voice, double tempo);
PV_result PV_set_voice_pitch(PV_voice *voice, double semitones);
/* `gain` as PV_voice_options.gain (-1e6 to 1e6). */
PV_result PV_set_voice_gain(PV_voice *voice, double gain);
PV_result PV_set_voice_pan(PV_voice *voice, double pan);
PV_result PV_set_voice_loop(PV_voice *voice, int loop);
/* loop_end 0: the end of the sound. */
PV_result PV_set_voice_loop_region(PV_voice *voice, uint64_t loop_start, uint64_t loop_end);
PV_result PV_pause_voice(PV_voice *voice);
PV_result PV_resume_voice(PV_voice *voice);
/* Resumes `count` voices of one engine on the same output frame: the first
 * of the next buffer the callback begins. A voice prepared paused and never
 * played starts as PV_play_sound would have started it; one paused while
 * playing fades in. */
PV_result PV_resume_voices(PV_voice *const *voices, size_t count);
/* Queues `next`, a paused voice of the same engine, to resume on the output
 * frame right after `after`'s last frame, decided by the callback in the
 * buffer where `after` ends by running out of its sound (past its last
 * frame, or before frame 0 going backwards, at whatever speed it has then):
 * the two play without a gap or a repeated frame, within a buffer or across
 * two. `next` resumes as PV_resume_voices resumes it: a voice prepared paused
 * at frame 0 (or its last frame) starts at full level, so that the join is
 * sample-exact; one that starts inside its sound, or was paused while
 * playing, fades in over 2 ms. When `after` is stopped, released or its
 * stream fails, or `next` is released or resumed first, nothing is joined
 * and `next` stays as it is; a looping `after` never runs out. A `next`
 * paused less than 2 ms before `after` runs out cannot start on `after`'s
 * frame: one still fading out (or yet to begin its fade) is resumed instead
 * and plays on from where it is, fading back in from the level its fade out
 * has reached, and one whose fade out ended in that buffer fades in from the
 * frame after. `next` may have a voice queued
 * after it in turn; a second call for the same `after` replaces its
 * follower. Returns at once. Fails with PV_ERROR_BAD_ARGUMENT
 * (a null handle, `after` == `next`, voices of two engines) or
 * PV_ERROR_BAD_STATE (a released voice, a `next` that is not paused, or an
 * `after` that has ended already: `next` stays paused). */
PV_result PV_queue_voice(PV_voice *after, PV_voice *next);
/* Moves the voice to `frame` (0 to the sound's frame count). On a voice of
 * PV_play_sound_file, first waits (at most 100 ms) until the frame is
 * decoded. */
PV_result PV_seek_voice(PV_voice *voice, double frame);
/* Fades the voice out over 5 ms, then ends it (its end function runs).
 * Returns at once: the callback reads the sound's samples until the voice has
 * ended, so they may be freed only once its end function has begun, once
 * PV_get_voice_state says it has ended, or once PV_release_voice has
 * returned. */
PV_result PV_stop_voice(PV_voice *voice);

typedef struct PV_voice_state {
    /* The frame of the sound heard now: where the callback's last buffer
     * left the voice, less the frames the device still queues (its output
     * latency, at the voice's present speed), to within a buffer. */
    double position;
    int paused;              /* non-zero once paused (before its fade is over) */
    int ended;               /* non-zero once the voice has ended */
    PV_result end_result;    /* PV_OK, or why it ended early */
    uint64_t starved_frames; /* frames played as silence because the sound was not ready */
} PV_voice_state;

/* The voice's state; any thread, also after it has ended. */
PV_result PV_get_voice_state(const PV_voice *voice, PV_voice_state *state);

/* Ends the voice if it plays (fading out over 5 ms, without its end
 * function, unless it has just ended and its end function is due), waits
 * until the callback has let go of it, and gives its slot back: a voice
 * started after it returns may take the slot. Once it returns the callback
 * never reads the sound's samples again: they may be freed. The wait is the
 * fade and a buffer or two of the stream; for a voice that has ended, or is
 * paused (its fade out over), a moment at most, while the callback reads the
 * slots around the voice's. On a stream that has not started, has stopped or
 * has failed it does not wait; on one whose callback has not run for twice
 * the output latency and 200 ms more (a stalled device) it cuts the voice off
 * without its fade, and until the next buffer begins no release of the engine
 * waits for one again. A control call on another thread that had begun
 * before the release finishes first, safely (a seek of a streamed voice waits
 * at most 100 ms). An end function that was due runs on an end thread, and
 * may do so after the release has returned: its handle is then released. The
 * handle is invalid afterwards (a second release, before the slot is reused,
 * fails with PV_ERROR_BAD_STATE). May be called from an end function, for its
 * own voice or another; not from the audio callback. */
PV_result PV_release_voice(PV_voice *voice);

/* Releases `count` voices of one engine as PV_release_voice does, with one
 * wait for them all: their fades run at once. Fails with
 * PV_ERROR_BAD_ARGUMENT (a null list or handle, voices of two engines),
 * PV_ERROR_BAD_STATE (a voice released already) or PV_ERROR_NO_MEMORY,
 * releasing none; with PV_ERROR_BAD_STATE after releasing the others when a
 * voice comes twice in the list or is released on another thread meanwhile.
 * Added in 0.3. */
PV_result PV_release_voices(PV_voice *const *voices, size_t count);

/* ---- Time and ramps ----------------------------------------------------
 * Added in 0.3. The engine counts output frames from 0, the first frame its
 * stream (or its first render) produced. A frame given to these calls names
 * one output frame exactly, inside a buffer as well as at its start; what is
 * asked between two buffers (two renders) is read at the start of the next,
 * so a frame inside the buffer the callback renders now, or already past,
 * counts as the first frame of the next buffer. These calls may come from any
 * thread, as the voice controls may; they return at once and never make the
 * audio thread wait. */

/* The output frame the mixer renders next: the frames the stream's callback
 * has filled so far (on an offline engine, the frames rendered so far). On a
 * device the frame heard now is about output_latency x rate frames behind. */
PV_result PV_get_engine_time(const PV_engine *engine, uint64_t *frame);

/* Resumes a paused voice so that its first frame lands on output frame
 * `frame`, as PV_resume_voice resumes it (a voice prepared paused at frame 0
 * or its last frame starts at full level on that frame; one inside its sound,
 * or paused while playing, begins its 2 ms fade in there). A frame already
 * past starts it in the next buffer. Voices started at one frame that the
 * mixer has not reached start together, sample-exact, as PV_resume_voices
 * starts them, whatever buffers come between the calls. Until then the voice
 * is not paused (PV_voice_state.paused is 0) but silent. A later pause,
 * resume or start replaces the scheduled start. Fails with
 * PV_ERROR_BAD_ARGUMENT (a null voice, a frame past 2^62) or
 * PV_ERROR_BAD_STATE (a released voice, one that is not paused). */
PV_result PV_start_voice_at(PV_voice *voice, uint64_t frame);

/* Stops the voice so that its 5 ms stop fade ends on output frame `frame`
 * (its last frame heard is the one before): the fade begins 5 ms earlier,
 * or, when that has passed, on the next frame the voice plays (a voice
 * started on a later frame fades from its start). A voice that does not play
 * before `frame` (paused, or to start after it) is not heard and ends in the
 * buffer that holds `frame`. Its end function runs as for PV_stop_voice. A
 * later PV_stop_voice stops it at once; a second PV_stop_voice_at before the
 * fade begins replaces the first. Fails with PV_ERROR_BAD_ARGUMENT (a null
 * voice, a frame past 2^62) or PV_ERROR_BAD_STATE (a released voice). */
PV_result PV_stop_voice_at(PV_voice *voice, uint64_t frame);

typedef enum PV_parameter {
    PV_PARAMETER_SPEED, /* any finite speed, through 0 and into reverse */
    PV_PARAMETER_GAIN,  /* -1e6 to 1e6, as PV_set_voice_gain */
    PV_PARAMETER_PAN    /* -1 to 1, as PV_set_voice_pan */
} PV_parameter;

typedef enum PV_ramp {
    /* value(f) = start + (target - start) x (f - f0) / (end_frame - f0) */
    PV_RAMP_LINEAR,
    /* value(f) = start x (target / start)^((f - f0) / (end_frame - f0)): for a
     * gain, to a target other than 0; an even step in decibels. From a start
     * of 0 or of the other sign it goes straight, as PV_RAMP_LINEAR. */
    PV_RAMP_EXPONENTIAL
} PV_ramp;

/* Moves the voice's `parameter` from the value it has at f0, the first frame
 * of the next buffer (offline: of the next render), to `target`, reached
 * exactly on output frame `end_frame` and kept after it, frame by frame
 * along `shape`. An end_frame at or before f0 sets the value at f0 (declicked
 * as PV_set_voice_gain is, for a gain or pan). A speed ramp moves the
 * position by the sum of the speeds of the frames, may pass through zero and
 * turn, and a sinc voice stays band-limited at every frame: its kernel
 * follows the speed of each. A new ramp, or a PV_set_voice_speed, _gain or
 * _pan of the same parameter, replaces the ramp in progress from where it is
 * then; a set during a gain or pan ramp moves that parameter to its value in
 * a straight line over 2 ms. The ramp goes on through the output frames
 * whether the voice is heard or not (paused, or waiting for its start).
 * Fails with PV_ERROR_BAD_ARGUMENT (a null voice, an unknown parameter or
 * shape, a target out of the parameter's range, an exponential ramp of a
 * speed or pan or to a gain of 0, an end_frame past 2^62) or
 * PV_ERROR_BAD_STATE (a released voice). */
PV_result PV_ramp_voice(PV_voice *voice, PV_parameter parameter, double target, uint64_t end_frame,
                        PV_ramp shape);

/* The engine's master gain (-1e6 to 1e6; 1 at the open), applied to the
 * whole mix; a change is declicked over 2 ms as a voice's gain is. */
PV_result PV_set_engine_gain(PV_engine *engine, double gain);

/* As PV_ramp_voice, for the engine's master gain. */
PV_result PV_ramp_engine_gain(PV_engine *engine, double target, uint64_t end_frame, PV_ramp shape);

/* ---- Groups -------------------------------------------------------------
 * Added in 0.3. A group (a bus) mixes its voices apart, applies its effect,
 * its gain and its pan to that mix, then adds it to the engine's output,
 * before the master gain. Each voice belongs to one group, the engine's own
 * (which has no gain, pan or effect of its own) until PV_set_voice_group.
 * An engine holds up to 64 groups at once beside its own; their mixes are
 * made by PV_create_group, so the audio thread never allocates for them.
 * The callback mixes a buffer longer than 4096 frames (a device's or a
 * render's) in pieces of 4096 frames, each as a buffer of its own: what is
 * asked while it mixes may take effect at the start of a piece. The group
 * calls may come from any thread but an effect, and only PV_release_group
 * waits (for the buffer being mixed). */
typedef struct PV_group PV_group;

/* A new group of `engine`, with gain 1, pan 0 and no effect. Fails with
 * PV_ERROR_BAD_ARGUMENT (a null pointer), PV_ERROR_NO_GROUP (64 groups exist
 * already), PV_ERROR_NO_MEMORY or PV_ERROR_BAD_STATE (the engine is
 * closing). */
PV_result PV_create_group(PV_engine *engine, PV_group **group);

/* Moves the voice into `group` (null: the engine's own) from the next buffer
 * on. Fails with PV_ERROR_BAD_ARGUMENT (a null voice, a group of another
 * engine) or PV_ERROR_BAD_STATE (a released voice or group). */
PV_result PV_set_voice_group(PV_voice *voice, PV_group *group);

/* The group's gain (-1e6 to 1e6) and pan (-1 to 1), applied to its mix after
 * its voices' own, by the rule of PV_voice_options.pan; declicked over 2 ms. */
PV_result PV_set_group_gain(PV_group *group, double gain);
PV_result PV_set_group_pan(PV_group *group, double pan);

/* PV_pause_voice, PV_resume_voices (every member on one output frame) and
 * PV_stop_voice for every voice in the group when called; a voice that joins
 * later is not touched. */
PV_result PV_pause_group(PV_group *group);
PV_result PV_resume_group(PV_group *group);
PV_result PV_stop_group(PV_group *group);

/* Gives the group back: its voices go to the engine's own group, its effect
 * is removed, and once it returns the effect's function is never called
 * again and its context may be freed. Waits for the buffer being mixed, if
 * any (offline, for a render in progress). The handle is invalid afterwards;
 * every call on it fails with PV_ERROR_BAD_STATE until the slot is reused.
 * May be called from an end function; not from an effect. */
PV_result PV_release_group(PV_group *group);

/* Runs `process` on the audio thread over the group's mix of each buffer
 * (`frame_count` frames of `channel_count` interleaved floats, the engine's
 * channel count), in place, before the group's gain and pan and before it
 * joins the output; a buffer of the device may come in several pieces. It
 * sees exactly the mix of the group's voices, and silence when none plays.
 * It runs in every buffer while the group exists, also before any voice
 * joins. `process` must return quickly and must not block, allocate, free,
 * take a lock, make a system call or call Pavi: it holds up the whole output.
 * Null removes the effect. A change takes effect at the start of the next
 * buffer. */
PV_result PV_set_group_effect(PV_group *group,
                              void (*process)(float *frames, size_t frame_count, int channel_count,
                                              void *context),
                              void *context);

/* ---- A file's facts ---------------------------------------------------- */

/* Added in 0.3. */
typedef struct PV_sound_file_info {
    uint64_t frame_count;  /* the frames PV_read_sound_file would give */
    double sample_rate;    /* frames per second */
    int channel_count;     /* 1 to 255 */
    uint32_t channel_mask; /* the speakers, as PV_read_sound_file gives them; 0: standard */
    char format[64];       /* a short text: "FLAC, 24-bit", "MP3", "WAV, 32-bit float" */
} PV_sound_file_info;

/* Fills `info` with the facts of the file at `path` without decoding it:
 * frame_count is exact for every format PV_read_sound_file reads (MP3's from
 * its frames' headers less the encoder's delay and padding, as libmpg123
 * counts them), beyond the 2^32 - 1 frames PV_read_sound_file holds too. Fails
 * as PV_read_sound_file does for a file it cannot open or read. Any thread. */
PV_result PV_read_sound_file_info(const char *path, PV_sound_file_info *info);

/* A file's tags: texts in UTF-8, empty when the file has none, cut at the end
 * of a character where longer than their field. */
typedef struct PV_sound_file_tags {
    char title[256];
    char artist[256];
    char album[256];
    char track[32]; /* "3", or "3/12" */
    char date[32];
    char comment[256];
    /* ReplayGain: gains in dB (an Opus file's R128 gains as ReplayGain's,
     * 5 dB above them), peaks as the largest sample's magnitude (1: full
     * scale); NAN where the file has none. */
    double track_gain, track_peak, album_gain, album_peak;
    int64_t bit_rate; /* bits per second of a compressed file's coding; 0 when unknown */
} PV_sound_file_tags;

/* Fills `tags` with the tags of the file at `path`: those of MP3's ID3, FLAC's
 * and Ogg's comments, MP4's and Matroska's tags (read by libavformat), and
 * those libsndfile gives of WAV, AIFF and CAF; a file of another format has
 * none. Fails as PV_read_sound_file_info does for a file it cannot open or
 * read, and with PV_ERROR_UNREADABLE_FILE for tags that cannot be parsed. Any
 * thread. */
PV_result PV_read_sound_file_tags(const char *path, PV_sound_file_tags *tags);

/* The frame count and rate of the sound the voice plays (of its part, for
 * PV_play_sound_file_part), streamed or not; either pointer may be null.
 * Fails with PV_ERROR_BAD_ARGUMENT (a null voice) or PV_ERROR_BAD_STATE (a
 * released voice). */
PV_result PV_get_voice_sound_info(const PV_voice *voice, uint64_t *frame_count,
                                  double *sample_rate);

#ifdef __cplusplus
}
#endif

#endif
