// Sound files as pavi reads them: through the library's WAVE decoder when it
// takes the file, through libsndfile when it does not.
#pragma once

#include "stream.h"

#include <optional>
#include <string>

struct loaded_sound {
    stream_ptr stream;
    const char *reader; // "pavi" or "libsndfile"
    std::string format; // "WAV, 16-bit PCM", "WAV extensible, 24-bit PCM", "FLAC, 16-bit", "MP3"
};

// Loads the file at `path`. What the library prints while it tries is kept
// off standard output; with `verbose` it is shown on standard error, followed
// by the reader that loaded the file. When neither reader can, says why once
// on standard error and returns nothing.
std::optional<loaded_sound> load_sound(const std::string &path, bool verbose);
