// Helpers shared by the tests (beside the WAV writer): scenarios run in a
// forked child, and ALSA configurations that capture or refuse playback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PV_types.h"
#include "pavi.h"
#include "stream.h"
#include "wav_writer.h"

namespace test {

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

// In the calling process, makes `config` ALSA's whole configuration: a fresh
// HOME holds it as .asoundrc, named by ALSA_CONFIG_PATH, so that no plugin of
// the machine's (a sound server's, say) is loaded.
void use_alsa_config(const std::string &config);

// In the calling process (a child), points ALSA's default device at a file
// capture over the null device, written as raw frames or as a WAV file.
// Returns the path of the capture file.
std::string capture_playback(bool as_wav = false);
// In the calling process, points ALSA's default device at /dev/null.
void discard_playback();
// In the calling process, leaves ALSA without any usable device.
void remove_audio_devices();

// The captured floats after PortAudio's priming zeros, found as the first
// frame that is not silent.
std::vector<float> captured_frames(const std::string &path, unsigned channels);

// Expects `heard` to begin with `expected`, each sample within `tolerance` of
// its own, and to hold only silence after it.
void expect_sound_then_silence(const std::vector<float> &heard, const std::vector<float> &expected,
                               double tolerance = 0);

// Counts the calls of an end function and keeps the pointer it was given.
struct end_counter {
    std::atomic<int> calls{0};
    std::atomic<void *> last_pointer{nullptr};
};
// An end function for an end_counter.
void count_end(void *counter);

// A chain of playbacks, each started by the end function of the one before.
struct playback_chain {
    PV_audio_stream *stream;
    int length;
    double speed = 1.0;
    uint8_t loop = 0;
    std::atomic<int> links{0};
    std::atomic<int> refused{0};
};

// The end function of a link of a playback_chain: starts the next one.
inline void start_next_link(void *pointer)
{
    auto *chain = static_cast<playback_chain *>(pointer);
    if (++chain->links >= chain->length)
        return;
    if (!PV_play_stream_dynamic(chain->stream, &chain->speed, &chain->loop, 0.0, start_next_link,
                                chain))
        ++chain->refused;
}

// A playback record as a caller would build it, malloc'd because the callback
// frees it; without a counter it has no end function.
pa_callback_data *make_record(float *samples, uint32_t frames, uint32_t channels, float start,
                              double *speed, uint8_t *loop, end_counter *counter);

// A stream whose every sample is non-zero and whose frames can be told apart.
struct test_stream {
    std::vector<float> samples;
    PV_audio_stream stream;
    test_stream(uint32_t frames, uint8_t channels, double rate) : samples(size_t(frames) * channels)
    {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = value_of(i);
        stream = PV_audio_stream{samples.data(), rate, channels, frames};
    }
    static float value_of(size_t index) { return float(index % 65521 + 1) / 65536.0f; }
};

} // namespace test
