/* Pavi's decoders and the byte cursor they read with: the file loaded last,
 * a read position in it and little-endian readers, and the printer of
 * progress messages. For those who write or drive a decoder; an application
 * loads with PV_load_audio_file (pavi.h) and needs none of this.
 *
 * This state is the module's, without locking: loads and decoders must come
 * from one thread at a time. */
#ifndef PAVI_DECODER_H
#define PAVI_DECODER_H

#include <stdint.h>

#include "PV_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole file loaded last, owned by the library and replaced by each load
 * that reads its file; null before any load. */
extern uint8_t *file_buffer;
/* Index in file_buffer of the next byte the readers take; a load sets it to 0
 * before it calls the decoder. */
extern uint32_t current_byte;
/* The printer of progress messages: printf, or printf_override once a load
 * has been quiet. */
extern int (*cprintf)(const char *format, ...);

/* Little-endian readers at current_byte, which they advance by their width.
 * Asked for bytes at or past the end of file_buffer, they return 0 and leave
 * current_byte where it was. */
int8_t get_1(void);
int16_t get_2(void);
int32_t get_4(void);
/* Moves current_byte by bytes_to_skip (negative moves back), modulo 2^32. */
void skip(int32_t bytes_to_skip);
/* Prints nothing and returns 0. */
int printf_override(const char *format, ...);

/* Decodes the PCM WAVE data in file_buffer from current_byte: 8-bit unsigned
 * or 16-bit signed samples, a 16-byte format chunk, up to 255 channels.
 * Returns a new stream owned by the caller, or null after printing why. */
PV_audio_stream *PV_load_wav(void);

/* Decoders for formats Pavi cannot read: they always return null, silently. */
PV_audio_stream *PV_load_mp3(void);
PV_audio_stream *PV_load_ogg(void);
PV_audio_stream *PV_load_flac(void);
PV_audio_stream *PV_load_aiff(void);

#ifdef __cplusplus
}
#endif

#endif
