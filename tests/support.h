// Helpers shared by the tests: WAV files built byte by byte, scenarios run in
// a forked child, and ALSA configurations that capture or refuse playback.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PV_types.h"

namespace test {

using bytes = std::vector<uint8_t>;

// A loaded stream, released as its owner must: samples, then the record.
struct stream_free {
    void operator()(PV_audio_stream *stream) const
    {
        std::free(stream->pcm_data);
        std::free(stream);
    }
};
using stream_ptr = std::unique_ptr<PV_audio_stream, stream_free>;

void put_16(bytes &out, uint16_t value);
void put_32(bytes &out, uint32_t value);
bytes tag(const char (&four)[5]);

// A RIFF WAVE file: a format chunk of fmt_size bytes (extra bytes beyond the
// 16 standard ones are zero), the chunks in `before_data`, then a data chunk
// holding `data` whose size field is `data_size` when set.
struct wav {
    uint16_t format_code = 1;
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    uint32_t fmt_size = 16;
    bytes before_data;
    bytes data;
    int64_t data_size = -1;
    bytes build() const;
};

bytes chunk(const char (&id)[5], const bytes &payload);

// A fresh, empty directory under the system's temporary folder.
std::string temp_dir();
std::string write_file(const std::string &path, const bytes &content);
std::string read_text(const std::string &path);
bytes read_bytes(const std::string &path);

// Polls `done` until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit);

struct child_result {
    std::string output; // what the child wrote on standard output
    int status;         // exit status, or 128 + signal number
};

// Runs `body` in a forked child without a controlling terminal, its standard
// output captured; the child exits 0 when `body` returns.
child_result run_in_child(const std::function<void()> &body, int timeout_seconds = 60);

// In the calling process (a child), points ALSA's default device at a file
// capture over the null device, written as raw frames or as a WAV file: a
// fresh HOME whose .asoundrc is ALSA's whole configuration (ALSA_CONFIG_PATH).
// Returns the path of the capture file.
std::string capture_playback(bool as_wav = false);
// In the calling process, points ALSA's default device at /dev/null.
void discard_playback();
// In the calling process, leaves ALSA without any usable device.
void remove_audio_devices();

// The captured floats after PortAudio's priming zeros, found as the first
// frame that is not silent.
std::vector<float> captured_frames(const std::string &path, unsigned channels);

} // namespace test
