/* Pavi: load RIFF WAVE files into float samples and play them, or play
 * generated tones, through the default output device with PortAudio.
 *
 * Messages: refusals and audio-system errors are printed on standard output.
 * Progress messages go through cprintf (pavi_decoder.h), which a quiet load
 * silences for the rest of the process. An error reported by PortAudio when it is initialised,
 * terminated or asked to open or start a stream prints "PortAudio error: %d"
 * and ends the process with exit status 1.
 *
 * Memory: every block handed to the caller comes from malloc() and is released
 * with free(); each function says who releases what.
 *
 * Exit: the process ends with status 1 on a PortAudio error from any thread,
 * also while streams play: what the callbacks and the closer use is never
 * destroyed, so exit() leaves the playing streams alone until the process is
 * gone. Exit handlers and static destructors run as for any exit() and must
 * not call Pavi; when the error comes from a start in an end function, they
 * run on a thread of Pavi's while the end function waits for the end.
 *
 * Threads: PortAudio runs the playback and tone callbacks, and so the end
 * functions and tone generators, on its audio threads. Pavi runs one thread
 * of its own, the closer, from the first playback or tone on: it closes each
 * stream soon after it finishes, whoever started it, and notices a stream
 * that the audio system left (see PV_player_failed). PV_kill_player
 * terminates PortAudio on a thread of its own, and the exit on a PortAudio
 * error of an end function's start happens on one.
 * - Loads (PV_load_audio_file, the decoders, the readers) use the module's
 *   input buffer: one at a time in the process, on any thread.
 * - PV_play_stream, PV_play_stream_dynamic, play_stream and PV_play_tone may
 *   be called from any thread at any time, several at once, and from inside
 *   an end function. PV_init_player and PV_kill_player may be called from
 *   any thread but an audio thread, at any time, also while other threads
 *   start playbacks: a start waits while the player is being killed, then
 *   initialises it again.
 * - An end function runs on the audio thread, once: when its playback's last
 *   frame has been handed over, or when the audio system stopped the
 *   playback (PV_player_failed tells which). It must return soon and must not block; it
 *   may start playbacks and tones (which can wait while another thread starts
 *   one), and must not call PV_init_player or PV_kill_player. While
 *   PV_kill_player runs, a start from an end function is refused ("cannot
 *   play, the player is being killed"). No stream is closed on an audio
 *   thread: the closer closes them, and a start waits while 16 finished
 *   streams are still open, so a chain of playbacks of any length, each
 *   started by the end function of the one before, keeps few streams open.
 *   The end function of a playback whose callback the audio system stopped
 *   calling runs on the closer. A start from the end function of a playback
 *   the audio system stopped is refused ("cannot play, the audio system
 *   failed"): a sound server that stopped answering would hold it.
 * - A tone generator runs on the audio thread once per frame: it must only
 *   compute, never block nor call Pavi.
 *
 * The decoders and the byte cursor they read the loaded file with are
 * declared in pavi_decoder.h, for those who write a decoder. */
#ifndef PAVI_H
#define PAVI_H

#include <stdint.h>

#include "PV_types.h"

/* The version of these headers. The build refuses a project version that
 * differs from it. */
#define PAVI_VERSION_MAJOR 0
#define PAVI_VERSION_MINOR 4
#define PAVI_VERSION_PATCH 0
#define PAVI_VERSION_STRING "0.4.0"

#ifdef __cplusplus
extern "C" {
#endif

struct PaStreamCallbackTimeInfo;

/* ---- Version ---------------------------------------------------------- */

/* The version of the library in use, "MAJOR.MINOR.PATCH": PAVI_VERSION_STRING
 * of the headers it was built with, which a program may compare with the one
 * it was compiled against. A static text, never null; any thread. */
const char *PV_version(void);

/* ---- Loading ---------------------------------------------------------- */

/* Reads the file whole and decodes it by its extension ("wav", "WAV",
 * "wave", "WAVE"; case-sensitive). debug_mode 0 silences the progress
 * messages for this and every later load of the process.
 * Only a regular file is read: a directory, FIFO, socket or device is refused
 * at once, without waiting for a writer.
 * Returns a new stream that the caller frees (pcm_data, then the record), or
 * null: the file is missing or unreadable, its extension is unknown, or the
 * decoder refused it (the reason is printed). */
PV_audio_stream *PV_load_audio_file(const char *filename, uint8_t debug_mode);

/* ---- Playback --------------------------------------------------------- */

/* Non-zero while the audio system is initialised by Pavi. */
extern uint8_t player_is_initialized;

/* Initialises PortAudio, discarding what it prints (and what other threads
 * print meanwhile); afterwards standard output and standard error are attached
 * to the controlling terminal. Without one, each is put back where it pointed,
 * and one that was closed is left on /dev/null. Should PortAudio abort
 * meanwhile (ALSA without a configuration), "audio system failed to start:
 * check ALSA's configuration" is written on the former standard error first.
 * Prints "cannot init, already started" if called twice. Playback functions
 * call it on demand. */
void PV_init_player(void);
/* Closes every stream Pavi opened and terminates PortAudio, after the
 * callbacks running meanwhile have returned. A stream whose sound has ended
 * (its end function has been called, or its tone has generated sample_count
 * frames) first plays out what the device still holds of it, which takes
 * about twice the stream's output latency (tens of milliseconds); so every
 * frame of such a sound is heard, without a wait of the caller's. A stream
 * still playing is cut off at once. Records of playbacks whose end function
 * has not been called then belong to the caller; the others, and those of
 * PV_play_stream, are freed.
 * PortAudio's termination waits for the sound server to drop each stream, and
 * one that stopped answering (frozen, not dead) holds it for as long as it
 * stays so: PV_kill_player waits at most one second for it, then returns with
 * no callback using a record any more and the player counted as killed,
 * while PortAudio terminates in the background; a later start or
 * PV_init_player waits for that termination. Prints "cannot kill, player
 * isn't initilized" if the player is not initialised. */
void PV_kill_player(void);

/* Non-zero once the audio system has stopped a playback or tone of Pavi's
 * before its sound ended (a sound server that died or stopped answering, a
 * device that went away), until the player is initialised again; 0 otherwise.
 * Such a playback's end function is called as for a sound that ended, and
 * this tells the two apart: the audio system tells PortAudio at once when a
 * server dies, and a stream whose callback has not been called for 1.5 s is
 * given up on. A tone stopped so keeps its current_sample below sample_count
 * for good. Any thread may call it, an end function too. */
int PV_player_failed(void);

/* Plays audio_stream once at speed 1 from its start. Returns the playback
 * record, which the library frees when the sound ends: do not read it. */
pa_callback_data *PV_play_stream(PV_audio_stream *audio_stream);

/* Plays audio_stream from starting_second (a negative value starts at the end,
 * for backward play). The values behind speed_multiplier (frames per output
 * frame, negative plays backwards) and should_loop_audio (non-zero wraps at the
 * ends) are read at every frame, so the caller may change them while it plays;
 * write them with atomic stores (in C with GCC or Clang,
 * __atomic_store(speed_multiplier, &new_speed, __ATOMIC_RELAXED)), and keep
 * them alive until the playback ends. When the sound runs out, end_func (may
 * be null) is called on the audio thread with custom_pointer_for_end_function,
 * once the last frame has been handed to PortAudio (the device plays it about
 * one output latency later; see PV_kill_player), then the record is freed.
 * It is called too, and the record freed after it, when the audio system
 * stops the playback (see PV_player_failed).
 * Reading the record while it plays (current_sample, with atomic loads): a
 * looping playback whose every step is shorter than the sound never ends by
 * itself, and its record stays alive for as long as looping is on, until
 * PV_kill_player; a playback the audio system stops while looping is on keeps
 * its record until then. The library reads
 * the loop value with an acquire load before it ends a playback, so a caller
 * that switches looping off with a release store (__atomic_store_n(
 * should_loop_audio, 0, __ATOMIC_RELEASE)) may read the record up to that
 * store, and not after it. To read it while looping is off, know from the
 * end function that it is still alive: a lock that the end function takes to
 * mark the playback gone, and that a read takes to read only while it is not
 * marked (held for a moment only; the end function must not wait long).
 * audio_stream itself is read only during this call; its pcm_data must outlive
 * the playback.
 * The playback keeps its position in double precision from the first frame:
 * it starts at sample_rate * starting_second as computed, each frame moves it
 * by the speed, the wrap and the end work on it, and the frame played is its
 * whole part; so the speed played is the speed asked anywhere in the sound.
 * current_sample holds that position rounded to float, for readers (past
 * 2^24 frames a float holds only every second frame, or fewer).
 * Returns the record, or null (printed) for a null argument, no memory, or a
 * start from an end function while the player is being killed. */
pa_callback_data *PV_play_stream_dynamic(PV_audio_stream *audio_stream, double *speed_multiplier,
                                         uint8_t *should_loop_audio, double starting_second,
                                         void (*end_func)(void *),
                                         void *custom_pointer_for_end_function);

/* PV_play_stream_dynamic with a pitch factor, which is stored in the record
 * and otherwise unused (may be null). */
pa_callback_data *play_stream(PV_audio_stream *audio_stream, double *pitch_multiplier,
                              double *speed_multiplier, uint8_t *should_loop_audio,
                              double starting_second, void (*end_func)(void *),
                              void *custom_pointer_for_end_function);

/* The PortAudio stream callback of a playback, for callers that drive one
 * themselves (Pavi's own playbacks do not run it): writes frame_count frames
 * of channel_count floats from the record audio_data (a malloc'd
 * pa_callback_data) and returns 0 (paContinue), or calls the end function,
 * frees the record and returns 1 (paComplete) when the position leaves the
 * stream. Frames due outside the stream, and the rest of the last buffer, are
 * silence. The position is the record's float current_sample: each frame the
 * speed is added to it in double precision and the sum rounded to float, and
 * the wrap and the end test work in single precision. So a step is rounded to
 * the float spacing at the position, and far into a sound the speed played
 * is not the one asked (from 2^24 frames a step of 1 no longer moves it). */
int portaudio_callback(const void *input, void *output, unsigned long frame_count,
                       const struct PaStreamCallbackTimeInfo *pa_time_info,
                       unsigned long pa_status_flags, void *audio_data);

/* Plays a stereo tone of duration seconds at sample_rate frames per second:
 * every frame carries tone_generator(t, value), limited to [-1, 1], computed
 * one frame earlier (the first frame is silence). Returns the record, which
 * the caller frees after PV_kill_player() (a tone the audio system stops
 * keeps current_sample below sample_count; see PV_player_failed), or null
 * (printed) for a null generator, a rate that is not a finite positive
 * number, no memory, or a start from an end function while the player is
 * being killed.
 * t is a float: from 256 s on at 44,100 or 48,000 Hz (128 s at 96,000 Hz)
 * floats lie further apart than a frame, so the same t, and the same value,
 * comes for several frames in a row (up to six at 1,100 s). Play a longer
 * tone as consecutive shorter ones. */
pa_tone_callback_data *PV_play_tone(float (*tone_generator)(float, float), float sample_rate,
                                    float duration, float value);

/* The PortAudio stream callback of a tone: fills frames_per_buffer stereo
 * frames and returns 1 (paComplete) once sample_count frames are generated,
 * otherwise 0. It never frees the record. */
int tone_callback(const void *input, void *output, unsigned long frames_per_buffer,
                  const struct PaStreamCallbackTimeInfo *time_info, unsigned long status_flags,
                  void *user_data);

/* ---- Bit-string helpers ----------------------------------------------- */

/* New text of the low `bits` bits of `byte`, least significant first; places
 * 32 and above are '0'. The caller frees it; null when out of memory. */
char *lsb_byte_to_binary(uint32_t byte, uint8_t bits);
/* As lsb_byte_to_binary, most significant first: the binary numeral. */
char *msb_byte_to_binary(uint32_t byte, uint8_t bits);
/* The value, modulo 65,536, of the numeral in the first number_of_bits
 * characters of binary (the whole text when it is shorter); characters are
 * not validated: '2' counts twice its place value. */
uint16_t binary_to_int(const char *binary, uint8_t number_of_bits);
/* Bit `bit` of data, bit 0 the least significant; 0 for bits above 31. */
uint8_t msb_get_bit(uint32_t data, uint8_t bit);

#ifdef __cplusplus
}
#endif

#endif
