// What the callback reads and writes of an engine, and what the engine's
// threads and its stream see of it: the record below the engine's API, which
// embeds it (engine.h).
#pragma once

#include "group.h"
#include "interpolate.h"
#include "pavi_engine.h"
#include "voice.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace pavi {

struct mix_state {
    mix_state(PV_engine *owner, int voice_count) : voices(owner, voice_count) {}

    // Fixed once the engine is open.
    bool offline = false; // no device: PV_render_engine runs the mixer
    double sample_rate = 0;
    int channel_count = 0;
    double output_latency = 0;
    int device_side[max_device_channels] = {};
    int declick_frames = 1;
    int stop_frames = 1;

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
    // The block of block_slots slots whose voices the callback may read now,
    // -1 between buffers; sequentially consistent with the voices' phases. A
    // release that ends a voice itself waits until the callback is out of the
    // voice's block: it passes the voice over when it comes back.
    std::atomic<int64_t> rendering_block{-1};
    // The callback_epoch at which a release found that no buffer had begun for
    // longer than a device takes (a stalled stream): until the next buffer
    // begins, a release does not wait for one.
    std::atomic<uint64_t> stalled_at{UINT64_MAX};
    // The callback's own: the stream time at which the last frame it gave
    // plays, 0 before its first buffer.
    double last_frame_due = 0;
    // The mixer's: the wide sinc's phases at the ratio it mixed last (interpolate.h).
    sinc_phases_kept sinc_phases;

    // The resume groups of PV_resume_voices released so far: the callback
    // starts a group's voices in the first buffer that begins after its
    // release.
    std::atomic<uint64_t> groups_released{0};

    std::atomic<bool> stream_finished{false}; // PortAudio's finished callback ran
    std::atomic<int> stream_result{PV_OK};
    std::atomic<bool> closing{false};
    // A close could not stop the stream in time: the callback plays silence
    // and reads nothing of the voices, and the stream is closed and the engine
    // freed by the thread that stops it, once it has.
    std::atomic<bool> stream_given_up{false};
};

} // namespace pavi
