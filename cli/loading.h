// Loading a sound file, with the name of the reader that read it and the
// format it found, or the reason it could not.
#pragma once

#include "stream.h"

#include <string>

struct loaded_sound {
    unique_stream stream; // null when the file could not be read
    std::string reader;   // who read it: "pavi" for the library's own decoder
    std::string format;   // as "WAV, 16-bit PCM"
    std::string error;    // why not, when stream is null
};

// `progress` receives the decoder's progress messages when it is not null;
// otherwise they are not shown.
loaded_sound load_sound(const std::string &path, std::FILE *progress);
