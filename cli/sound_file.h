// Sound files as pavi reads them: through the library's WAVE decoder when it
// takes the file, through libsndfile when it does not.
#pragma once

#include "stream.h"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct loaded_sound {
    stream_ptr stream;
    const char *reader; // "pavi", "libsndfile" or "libavformat" (through the library)
    std::string format; // "WAV, 16-bit PCM", "WAV extensible, 24-bit PCM", "FLAC, 16-bit", "MP3"
};

// Loads the file at `path`. What the library prints while it tries is kept
// off standard output; with `verbose` it is shown on standard error, followed
// by the reader that loaded the file. When neither reader can, returns nothing
// and `why_not` says why.
std::optional<loaded_sound> load_sound(const std::string &path, bool verbose, std::string &why_not);

// True when open_sound would load the file at `path` whole: a WAVE file of up
// to 16 MB, for the library's decoder.
bool loaded_whole(const std::string &path);

// A sound read a block at a time, so that its samples are never all held:
// what its header says, then its frames.
class sound_reader {
public:
    sound_reader() = default;
    ~sound_reader();
    sound_reader(const sound_reader &) = delete;
    sound_reader &operator=(const sound_reader &) = delete;

    // Up to `frames` frames into `samples` (`channels` values each); 0 at the
    // end.
    size_t read(float *samples, size_t frames);
    // Back to the first frame; false when that fails.
    bool rewind();

    const char *reader = "";
    std::string format;
    unsigned channels = 0;
    double rate = 0.0;
    uint64_t frames = 0; // as the header says, which an MP3's may overstate

private:
    friend std::unique_ptr<sound_reader> open_sound(const std::string &, bool, std::string &);
    SNDFILE *file_ = nullptr; // read by libsndfile, or
    stream_ptr loaded_;       // loaded by the library (a small file)
    size_t position_ = 0;
};

// Opens the file at `path` to be read in blocks: a WAVE file of up to 16 MB
// that the library takes is loaded by it (and its messages handled as by
// load_sound), every other one read by libsndfile as it goes. Returns null
// and sets `why_not` when neither reader can.
std::unique_ptr<sound_reader> open_sound(const std::string &path, bool verbose,
                                         std::string &why_not);

// What open_sound gives of the file at `path` but its frames, which it may not
// read: the engine reads an MP4 or Matroska file as it plays, and its facts
// come without decoding it.
std::unique_ptr<sound_reader> open_header(const std::string &path, bool verbose,
                                          std::string &why_not);

// A path from which standard input, read whole once (up to 1 GB), can be
// read as a file; "" with `why_not` set when it cannot be.
std::string standard_input_path(std::string &why_not);

// `path` as messages name it: "standard input" for "-", the rest made safe
// to show (see shown_name).
std::string name_of(const std::string &path);

// The factor the file's ReplayGain tags ask for, the album's when `album` and
// it has one, else the track's: the gain, no more than 1 / the tagged peak (so
// that the peak does not clip); 1 for a file without.
double replay_gain_of(const std::string &path, bool album);
