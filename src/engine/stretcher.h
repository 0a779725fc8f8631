// A voice's time stretcher: its sound played at a tempo and a pitch of their
// own through Rubber Band's real-time stretcher, run on a thread of the
// stretcher's, which fills a ring of output frames that the callback reads.
//
// The stretcher works at the device's rate: it takes the sound's frames at
// the sound's rate and gives frames that play at the device's, so the
// callback reads one frame of the ring per output frame and the voice's
// position moves by the tempo (times the sound's rate over the device's) per
// frame read, as each frame says.
//
// Runs: a seek asks for a new run from its frame; the thread drops the
// stretcher's state and begins again there, and the callback, once the
// voice's seek has landed, skips what the ring holds of older runs.
//
// Threads. The callback only reads the ring (take) and publishes the loop
// region through atomics: it never locks, allocates nor makes a system call,
// and a frame the ring does not hold yet plays as silence, the position held
// (on an offline engine it waits for it instead). The thread polls every 2 ms,
// or wakes at once for a control call or, offline, for a frame read.
#pragma once

#include "voice.h"

#include <rubberband/RubberBandStretcher.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pavi {

inline constexpr double least_tempo = 0.25, most_tempo = 4;
inline constexpr double most_semitones = 24;

class stretcher {
public:
    // Stretches the sound `voice` plays (at `ratio`, its rate over the
    // device's) from `frame`, once the callback has let go of the
    // voice's source (see released_source). Not on the audio thread.
    stretcher(PV_voice &voice, double ratio, double device_rate, bool offline, double frame);
    // Stops and joins the thread. Not on the audio thread.
    ~stretcher();
    stretcher(const stretcher &) = delete;
    stretcher &operator=(const stretcher &) = delete;

    // ---- Any thread ----
    void set_tempo(double tempo);
    void set_pitch(double semitones);
    // A new run from `frame`, for a seek there; for a voice that plays on a
    // running stream (`stream_running`: the engine's stream has started),
    // waits (at most 100 ms) for its first frames.
    void prepare_seek(double frame, bool stream_running);
    // As prepare_seek waits, for the first run.
    void wait_for_first_frames(bool stream_running);

    // ---- The audio thread ----

    // The callback no longer reads the voice's source: the stretcher's thread
    // may. Each buffer, before it reads the ring.
    void released_source() { source_free_.store(true, std::memory_order_release); }
    void set_loop(bool loop, int64_t start, int64_t end);
    // From now on, frames of the latest run only (the voice's seek has landed).
    void follow_latest_run();
    // The next frame of the ring (channel_count floats) and, in `step`, the
    // step of the position it moves, or null when the ring has none yet;
    // once the run has all been given, silence at the tempo.
    const float *take(fixed_position &step);
    uint64_t starved_frames() const { return starved_.load(std::memory_order_relaxed); }
    // The voice's seek serial whose run the callback follows.
    uint32_t followed_serial;

private:
    static constexpr int64_t ring_frames = 16384;
    static constexpr int64_t chunk_frames = 1024;
    // Frames made ahead of the callback on a device: a change of tempo or
    // pitch is heard after them.
    static constexpr int64_t ahead_frames = 4096;

    // Waits until the ring holds a frame of the latest run, or the run has
    // ended, or `timeout_ms` passed.
    void wait_for_run(int timeout_ms);
    void run();
    bool wait(std::unique_lock<std::mutex> &lock);
    void begin_run(uint32_t run, int64_t frame);
    void set_ratios();
    // Gives what the stretcher has into the ring, or feeds it; false when
    // there is nothing to do until the ring has room or a run is asked.
    bool work();
    void feed();
    void give(int64_t frames);

    PV_voice &voice_;
    const int channels_;
    const int64_t frame_count_;
    const double ratio_;
    const bool offline_;

    std::atomic<double> tempo_{1}, semitones_{0};
    std::atomic<uint32_t> asked_run_{1};
    std::atomic<int64_t> asked_frame_;
    std::atomic<bool> source_free_{false};
    std::atomic<bool> loop_{false};
    std::atomic<int64_t> loop_start_{0}, loop_end_{0};
    std::atomic<uint64_t> starved_{0};

    // The ring: frame i at samples_[(i % ring_frames) * channels_], made by
    // run runs_[i % ring_frames] at steps_[...]; written_ frames in, read_ out.
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<uint32_t[]> runs_;
    std::unique_ptr<double[]> steps_;
    std::atomic<uint64_t> written_{0}, read_{0};
    std::atomic<uint32_t> given_run_{0}; // the run of the last frame given
    std::atomic<uint32_t> ended_run_{0}; // the last run whose sound has all been given
    uint32_t wanted_run_ = 1;            // the callback's
    std::vector<float> current_;         // the callback's copy of the frame taken

    // The thread's own.
    RubberBand::RubberBandStretcher band_;
    uint32_t run_ = 0;
    double tempo_used_ = 1, semitones_used_ = 0; // as the stretcher has them
    int64_t feed_frame_ = 0;
    int64_t delay_left_ = 0; // output frames still to drop at a run's start
    uint64_t run_first_ = 0; // the ring's index of the run's first frame
    bool fed_all_ = false;
    std::vector<float> in_, out_;
    std::vector<float *> in_channels_, out_channels_;

    std::mutex mutex_;
    std::condition_variable wake_, given_;
    bool stop_ = false;
    std::thread thread_;
};

// Renders a stretched voice from frame `first` of the buffer on, as
// render_voice does a voice of a source. Returns the frames rendered.
int64_t render_stretched(PV_voice &voice, stretcher &stretch, const buffer_context &context,
                         int64_t first, float *out);

} // namespace pavi
