// --output: what pavi would play, rendered by an engine without a device as
// fast as the machine goes, into a sound file or onto standard output.
#pragma once

#include <pavi_engine.h>

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What is wrong with `path` as the value of --output, or "" when pavi can
// write it: the extension chooses one of libsndfile's formats; "-" is
// standard output, and a device or a pipe without an extension, written as
// WAV.
std::string output_problem(const std::string &path);

// The file an offline engine renders into. A named regular file is written
// beside itself under a temporary name, and takes its own name only once
// it is complete; a device or a pipe is written as it is. Standard output,
// and a device or pipe in WAV, get a WAV stream, whose sizes are filled in
// at the end when standard output is a file. Samples are 32-bit floats, the
// engine's own, in every format that has them, 24-bit in FLAC.
class file_output {
public:
    explicit file_output(std::string path) : path_(std::move(path)) {}
    ~file_output() { abandon(); }
    file_output(const file_output &) = delete;
    file_output &operator=(const file_output &) = delete;

    // Opens an offline engine at `rate` (rounded to a whole number) and
    // `channels`, and the file for its frames. False, said on standard
    // error, when either fails.
    bool open(double rate, int channels, PV_engine **engine);
    // Renders the engine's next `frames` frames (at most `most_frames`) into
    // the file. False when they cannot be written: said on standard error,
    // unless a stop signal came.
    bool render(PV_engine *engine, size_t frames);
    // Closes the file and puts it in place; false, said, when that fails.
    bool finish();
    // Closes the file and removes what was written of it under a temporary
    // name; nothing to do once finished.
    void abandon();
    // Abandons the file after a stop signal, and says so.
    void stop();

    // Where pavi's other lines go: standard error when standard output holds
    // the sound.
    std::FILE *messages() const { return path_ == "-" ? stderr : stdout; }
    // The file as messages name it.
    std::string name() const;

    static constexpr size_t most_frames = 8192;

private:
    friend struct output_io;

    bool open_file(int channels, int rate);
    bool open_stream(int channels, int rate);
    bool write(const float *frames, size_t count);
    // Writes all `size` bytes, as far as it can: the bytes written.
    size_t write_bytes(const void *bytes, size_t size);
    bool say_failure(const std::string &what) const;
    bool say_write_failure() const;

    std::string path_;
    std::string temporary_; // beside path_, while it is written; "" for none
    int descriptor_ = -1;
    SNDFILE *file_ = nullptr; // libsndfile's, or null for the WAV stream
    int channels_ = 0;
    int rate_ = 0;
    uint64_t frames_written_ = 0;
    int write_error_ = 0;     // errno of the write that failed, 0 for none
    off_t stream_start_ = -1; // where the WAV stream's header is, when it can be filled in
    std::vector<float> buffer_;
    std::vector<unsigned char> bytes_; // the WAV stream's little-endian samples
};
