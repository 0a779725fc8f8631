/* An application's own names beside pavi.h: it declares no decoder names, so
 * a program may have its own skip, get_1 and cprintf, and still loads. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */

#include <pavi.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Skips leading blanks. */
static const char *skip(const char *text)
{
    while (*text == ' ')
        ++text;
    return text;
}

/* The first value of a stream. */
static float get_1(const PV_audio_stream *stream) { return stream->pcm_data[0]; }

static int cprintf(const char *format, ...)
{
    va_list arguments;
    int written;
    va_start(arguments, format);
    written = vprintf(format, arguments);
    va_end(arguments);
    return written;
}

/* A mono 16-bit WAVE file of two frames, 16384 and -32768. */
static const unsigned char two_frames[] = {
    'R',  'I',  'F', 'F', 40,   0,    0, 0, 'W',  'A',  'V',  'E', // RIFF, 40 bytes
    'f',  'm',  't', ' ', 16,   0,    0, 0, 1,    0,    1,    0,   // PCM, one channel
    0x44, 0xac, 0,   0,   0x88, 0x58, 1, 0, 2,    0,    16,   0,   // 44,100 Hz, 16 bits
    'd',  'a',  't', 'a', 4,    0,    0, 0, 0x00, 0x40, 0x00, 0x80 // the two frames
};

int main(void)
{
    char folder[] = "/tmp/pavi-own-names-XXXXXX";
    char path[sizeof folder + 16];
    PV_audio_stream *stream;
    FILE *file;
    int ok;

    if (!mkdtemp(folder))
        return 2;
    snprintf(path, sizeof path, "%s/two.wav", folder);
    file = fopen(path, "wb");
    if (!file || fwrite(two_frames, 1, sizeof two_frames, file) != sizeof two_frames ||
        fclose(file) != 0)
        return 2;
    stream = PV_load_audio_file(path, 0);
    remove(path);
    rmdir(folder);
    ok = stream && stream->sample_count == 2 && get_1(stream) == 0.5f &&
         stream->pcm_data[1] == -1.0f;
    cprintf("%s\n", ok ? skip("  own names ok") : "own names broken");
    if (stream)
        free(stream->pcm_data);
    free(stream);
    return ok ? 0 : 1;
}
