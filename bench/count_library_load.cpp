// count_library_load FILE: one quiet PV_load_audio_file, to be counted by callgrind.
#include "pavi.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    PV_audio_stream *stream = PV_load_audio_file(argv[1], 0);
    if (!stream)
        return 1;
    std::printf("%u frames\n", stream->sample_count);
    std::free(stream->pcm_data);
    std::free(stream);
    return 0;
}
