// Helpers for the engine's tests: an engine without a device whose frames the
// test renders, an engine over the tests' ALSA devices and the frames it
// played.
#pragma once

#include "pavi_engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test {

// Counts the end function's calls for a voice.
struct voice_end {
    std::atomic<int> calls{0};
    std::atomic<PV_voice *> voice{nullptr};
};
void note_voice_end(PV_voice *voice, void *end);
bool wait_for_voice_end(const voice_end &end,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `checks` in a forked child (support.h's run_in_child) that exits 1
// when a check failed, so that an ASSERT leaving `checks` early still fails
// the test; the status and what the child printed are expected clean.
void expect_clean_child(const std::function<void()> &checks, int timeout_seconds = 60);

// Opens an engine at `rate` and `channels` on ALSA's default device, its
// stream started unless `start_later`; exits the (child) process with status
// 2 when it does not open.
PV_engine *open_test_engine(double rate, int channels, bool start_later = false);

// An engine without a device (PV_engine_options.offline) of `channel_count`
// channels, `voices` voices (0: the default) and `rate`; closed when it goes.
struct offline_engine {
    PV_engine *engine = nullptr;
    int channels;

    explicit offline_engine(int channel_count = 1, int voices = 8, double rate = 48000);
    ~offline_engine();
    offline_engine(const offline_engine &) = delete;
    offline_engine &operator=(const offline_engine &) = delete;
    // The next `frames` frames, rendered.
    std::vector<float> render(size_t frames);
    // The next `frames` frames, rendered in buffers of `sizes` in turn.
    std::vector<float> render(size_t frames, const std::vector<size_t> &sizes);
    // Renders the next `frames` frames and appends them to `heard`.
    void render(size_t frames, std::vector<float> &heard);
    // Renders buffers of the sizes in `sizes`, round and round, until `done`
    // holds after one (true) or `most_frames` have been rendered (false).
    bool render_until(const std::function<bool()> &done, size_t most_frames,
                      std::vector<float> &heard,
                      const std::vector<size_t> &sizes = {1, 257, 4096, 31, 1000});
    // The engine's time (PV_get_engine_time).
    uint64_t time() const;
};

// A voice's options as PV_default_voice_options gives them, with `end` as the
// end function when given.
PV_voice_options voice_options(voice_end *end = nullptr);

// Frames of the capture file from the first frame that is not silent.
std::vector<float> captured_sound(const std::string &path, unsigned channels);

} // namespace test
