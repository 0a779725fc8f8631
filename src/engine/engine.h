// An engine: one PortAudio output stream, its voice pool, its service thread.
#pragma once

#include "log.h"
#include "mix_state.h"
#include "pavi_engine.h"
#include "service.h"

#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

// The engine's API over its mix_state: the stream, the log, the resume
// groups' numbering, its renders and its threads.
struct PV_engine : pavi::mix_state {
    explicit PV_engine(int voice_count) : mix_state(this, voice_count) {}

    PaStream *stream = nullptr; // fixed once the engine is open
    pavi::log_target log;

    // Resume groups: PV_resume_voices numbers a group under group_lock, marks
    // its voices, then releases it (mix_state::groups_released). A group's
    // calls look over the voices under it, and a voice starts under it.
    std::mutex group_lock;
    uint64_t last_group = 0;

    std::atomic<bool> started{false}; // Pa_StartStream has succeeded

    // An offline engine's renders, one at a time, as a stream's callbacks are.
    std::mutex render_lock;

    pavi::service service;
};

namespace pavi {

// The largest gain, either sign: 120 dB. A full-scale frame times it, summed
// over the largest pool, stays far inside float's range, and so does every
// step of a ramp between two gains.
inline constexpr double most_gain = 1e6;
inline bool gain_in_range(double gain) { return std::fabs(gain) <= most_gain; } // NaN is not

// PV_ERROR_BAD_ARGUMENT for a null voice, PV_ERROR_BAD_STATE for a released one.
PV_result check_voice(const PV_voice *voice);

// Waits out the buffer the callback is filling, if any (a piece of one, see
// group.h): a buffer that begins later sees what was stored before this.
void wait_out_buffer(const PV_engine &engine);

} // namespace pavi
