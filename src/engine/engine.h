// An engine: one PortAudio output stream, its voice pool, its service thread.
#pragma once

#include "group.h"
#include "interpolate.h"
#include "pavi_engine.h"
#include "service.h"
#include "voice.h"

#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct PV_engine {
    PV_engine(int voice_count) : voices(this, voice_count) {}

    // Fixed once the engine is open.
    bool offline = false; // no device: PV_render_engine runs the mixer
    PaStream *stream = nullptr;
    double sample_rate = 0;
    int channel_count = 0;
    double output_latency = 0;
    int device_side[pavi::max_device_channels] = {};
    int declick_frames = 1;
    int stop_frames = 1;
    void (*log_function)(void *, const char *) = nullptr;
    void *log_context = nullptr;
    // Under log.cpp's registry_lock: the number of the last log line handed
    // to the log function, and the calls of it running now.
    uint64_t log_lines_seen = 0;
    int log_calls = 0;
    std::condition_variable log_calls_done;

    pavi::voice_pool voices;
    pavi::buses buses;

    // Written by the callback.
    std::atomic<uint64_t> frames_played{0};
    // Bumped as each buffer begins and again as it ends: odd while the
    // callback runs. A release sees a stall by it (see wait_while_playing),
    // and a close that gives the stream up waits out the buffer in progress.
    std::atomic<uint64_t> callback_epoch{0};
    std::atomic<uint64_t> underrun_count{0};
    std::atomic<unsigned long> buffer_frames{0}; // of the last buffer, for the service's wait
    // The block of pavi::block_slots slots whose voices the callback may read
    // now, -1 between buffers; sequentially consistent with the voices'
    // phases. A release that ends a voice itself waits until the callback is
    // out of the voice's block: it passes the voice over when it comes back.
    std::atomic<int64_t> rendering_block{-1};
    // The callback_epoch at which a release found that no buffer had begun for
    // longer than a device takes (a stalled stream): until the next buffer
    // begins, a release does not wait for one.
    std::atomic<uint64_t> stalled_at{UINT64_MAX};
    // The callback's own: the stream time at which the last frame it gave
    // plays, 0 before its first buffer.
    double last_frame_due = 0;
    // The mixer's: the wide sinc's phases at the ratio it mixed last (interpolate.h).
    pavi::sinc_phases_kept sinc_phases;

    // Resume groups: PV_resume_voices numbers a group under group_lock, marks
    // its voices, then releases it; the callback starts a group's voices in
    // the first buffer that begins after its release.
    std::mutex group_lock;
    uint64_t last_group = 0;
    std::atomic<uint64_t> groups_released{0};

    std::atomic<bool> stream_finished{false}; // PortAudio's finished callback ran
    std::atomic<int> stream_result{PV_OK};
    std::atomic<bool> closing{false};
    std::atomic<bool> started{false}; // Pa_StartStream has succeeded
    // A close could not stop the stream in time: the callback plays silence
    // and reads nothing of the voices, and the stream is closed and the engine
    // freed by the thread that stops it, once it has.
    std::atomic<bool> stream_given_up{false};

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
