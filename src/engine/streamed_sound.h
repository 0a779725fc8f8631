// A sound read from its file as it plays: blocks decoded ahead of the voice's
// position, in the direction it moves, by a thread of the sound's own.
//
// Memory: the ring holds `ring_bytes` of samples in blocks of `block_frames`
// frames, at least `min_slot_count` blocks, so a sound of fewer channels has
// more. Each block's slot also holds the first `tail_frames` frames of the
// next block, so that a kernel reading across the two reads them in place
// (span). Beside it the sound keeps `copy_frames` frames of copies for the
// audio thread and one block for the decoder (and a buffer of input for MP3),
// so that a voice's memory is bounded whatever the file's length or rate. A
// file that cannot be seeked in (a pipe) is read whole instead, and then holds
// all its samples.
//
// Threads. The audio thread (one at a time) only reads: it publishes the
// voice's position, speed and loop region through atomics (publish,
// set_loop) and reads frames (frame, frames). Each block slot carries an
// atomic tag, the index of the block it holds or -1 while it is written; the
// reader checks the tag before and after copying a frame (a seqlock), so it
// never plays a frame of a block being replaced: a frame the ring does not
// hold plays as silence and is counted. Nothing of it locks, allocates or
// makes a system call.
//
// The decode thread (one per sound: each waits on its own file, so a slow
// file starves only its own voice) decodes the blocks the position needs
// next: two behind it, and ahead of it in the direction of travel as many as
// the speed takes in the lead's seconds of sound, or the pace its position
// moved at over the last wait where that is faster (at least half the ring, at
// most all but one block), wrapping at the loop region's ends, so the frames
// after a wrap are ready before it. The audio thread cannot wake it (that
// takes a system call), so it wakes when the next block is due: once the
// voice has played a block's frames at the speed it last published, or at
// the pace its position moved at since the last wait where that is faster (a
// device faster than real time), within the shortest poll and half the time
// the least read-ahead lasts at the fastest resume speed (within a longest
// idle poll), so that a voice sped up that far in its direction does not
// starve; and at once when a control thread prepares a seek. A voice that has
// neither moved nor changed for a grace period, its blocks all held (a paused
// one), is polled ever less often, the wait doubling up to that same bound;
// but one about to start (queued after another voice, or resumed) is polled
// at the shortest wait until it moves: a device far faster than real time
// plays the read-ahead in less than the longest wait (streamed_sound.cpp has
// the constants).
//
// Ogg Vorbis files are read through libvorbisfile, whose seeks land on the
// frame asked (libsndfile's land hundreds of frames off); MPEG audio (MP3)
// through libmpg123, quiet, from a buffer of the sound's own, with
// every frame's header scanned at the open for the exact length and the
// frame index, so that a seek jumps close to its target (through libsndfile
// it prints on standard error for a damaged file and takes a VBR file's
// length from its estimate); MP4 and Matroska through libavformat
// (ffmpeg_reader.h); every other format through libsndfile.
//
// A read that fails, or a file whose size or modification time changes while
// it streams (truncated or rewritten), stops the decoding: result() then says
// PV_ERROR_UNREADABLE_FILE and every frame not held plays as silence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mpg123.h>
#include <mutex>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <vorbis/vorbisfile.h>

#include "ffmpeg_reader.h"
#include "memory_source.h"
#include "pavi_engine.h"

namespace pavi {

// The frames of a file that a voice plays as its whole sound: `count` from
// `first` (0: to the file's end).
struct file_part {
    int64_t first = 0;
    int64_t count = 0;
};

class streamed_sound {
public:
    static constexpr int64_t block_frames = 4096;
    static constexpr size_t ring_bytes = size_t(2) << 20;
    static constexpr int min_slot_count = 8;
    // Frames apart that two pointers returned by frame() may be and both stay
    // valid: the widest kernel's reach.
    static constexpr int64_t copy_frames = 1024;
    static constexpr int64_t tail_frames = 1024;
    static constexpr int64_t slot_frames = block_frames + tail_frames;

    // Opens `part` of the file at `path` as the sound: a file libsndfile can
    // seek in streams, from `start_frame` at `speed` (as publish() has them,
    // counted from the part's first frame), the block there decoded before
    // this returns; another (a pipe), opened without waiting for a writer, is
    // read whole, refused with PV_ERROR_TOO_LONG when its bytes or its samples
    // take more than `max_memory` bytes (0: 1 GiB), and with
    // PV_ERROR_UNREADABLE_FILE when it has nothing to read for 2 s. A part
    // that begins past the file's end is PV_ERROR_BAD_ARGUMENT; one that ends
    // past it ends there. Control thread only.
    static PV_result open(const char *path, double start_frame, double speed, size_t max_memory,
                          std::unique_ptr<streamed_sound> &sound, file_part part = {});
    // As open(), over `file` already opened with `info` (which it takes and
    // closes, as it does `fd` when that is not -1); `fd` is watched for a
    // change of size or time, when given.
    static PV_result open(SNDFILE *file, const SF_INFO &info, int fd, double start_frame,
                          double speed, size_t max_memory, std::unique_ptr<streamed_sound> &sound,
                          file_part part = {});

    // Stops and joins the decode thread, closes the file. Not on the audio thread.
    ~streamed_sound();
    streamed_sound(const streamed_sound &) = delete;
    streamed_sound &operator=(const streamed_sound &) = delete;

    int channel_count() const { return channels_; }
    double sample_rate() const { return rate_; }
    int64_t frame_count() const { return frame_count_; }
    bool is_whole() const { return !whole_.empty() || frame_count_ == 0; }

    // ---- The audio thread ----

    // The frame source of the interpolator (interpolate.h). The pointer stays
    // valid until frame() is asked for an index `copy_frames` away, or a
    // multiple of that (indices as asked, before they wrap); outside the sound
    // it points at silence, as it does for a frame the ring does not hold,
    // which counts as starved. In a loop the indices on the far side of a seam
    // from the position last published wrap into the region, as in
    // memory_source: below loop_start from a position at or after it, from
    // loop_end on from a position before it.
    const float *frame(int64_t index) const;
    // `count` consecutive frames from `first`: only a sound read whole has
    // them in memory, and only while they cross no seam that wraps; else
    // nullptr.
    const float *frames(int64_t first, int64_t count) const;
    // The frames held in place from the start of frame `index`'s block to the
    // end of its slot's tail (of a sound read whole: all of it), not across a
    // seam that wraps; none when the ring does not hold the block. The frames
    // stay valid until the next call: the slot is pinned, and the decoder
    // rewrites any other first. A kernel whose first frame is `index` reads
    // every frame in place, up to tail_frames + 1 of them.
    frame_span span(int64_t index) const;
    // Where the voice is (the frame it reads) and its speed, in frames of the
    // sound per frame at the sound's rate; the decoder reads ahead from there,
    // and frame() wraps from there until the next call.
    void publish(int64_t position, double speed);
    // The loop region [start, end) the voice wraps in, or none.
    void set_loop(bool loop, int64_t start, int64_t end);
    // Frames of the sound asked and played as silence because the ring did not
    // hold them; each counted once while it goes on being asked.
    uint64_t starved_frames() const { return starved_.load(std::memory_order_relaxed); }
    // PV_OK, or why the decoding stopped.
    PV_result result() const { return result_.load(std::memory_order_acquire); }
    // How many times the decode thread has woken from a wait to look at the
    // position (for the tests of its back-off).
    uint64_t wake_ups() const { return wake_ups_.load(std::memory_order_relaxed); }

    // Makes frame() wait, at most `offline_wait_ms` a block, for a frame the
    // ring does not hold, rather than play silence: for a reader that is not
    // an audio thread (an offline engine's render). Before the first read.
    void wait_for_missing_frames() { waits_for_missing_ = true; }
    static constexpr int offline_wait_ms = 10000;

    // ---- Any thread ----

    // True when frame() now has frame `index` of the sound, not wrapped (a
    // voice at `index` reads it there), or it lies outside the sound.
    bool holds(int64_t index) const;
    // Has the decoder get the blocks at `frame` first (a seek is coming there),
    // and waits until it has the frame, it fails, or `timeout_ms` passed. True
    // when it holds the frame. Not on the audio thread.
    bool prepare(int64_t frame, int timeout_ms = 100);
    // The voice is about to start, perhaps on the audio thread's own (queued
    // after another voice): the decoder wakes now and looks at the shortest
    // wait until the position moves. Not on the audio thread.
    void expect_start();
    // Whether the decoder still looks at its shortest wait for that start.
    bool expecting_start() const;

private:
    streamed_sound(SNDFILE *file, const SF_INFO &info, int fd);
    // The rest of open() for a file without a size (a pipe) at `fd`, opened
    // without waiting: its bytes read in, then its samples.
    static PV_result open_pipe(const char *path, int fd, double start_frame, double speed,
                               size_t max_memory, std::unique_ptr<streamed_sound> &sound,
                               file_part part);
    PV_result read_whole(size_t max_memory);
    // A pipe's MP4 or Matroska `bytes`, decoded whole.
    static PV_result read_ffmpeg_whole(const std::vector<unsigned char> &bytes, container kind,
                                       size_t max_memory, std::unique_ptr<streamed_sound> &sound,
                                       file_part part);
    // The rest of open() for MP4 or Matroska at `fd`, which libsndfile does
    // not read.
    static PV_result open_ffmpeg(const char *path, int fd, container kind, double start_frame,
                                 double speed, std::unique_ptr<streamed_sound> &sound,
                                 file_part part);
    PV_result start(int64_t start_frame, double speed);

    // The audio thread's lookup: the slot holding `block`, or -1.
    int find_slot(int64_t block) const;
    const float *copy_of(int64_t asked, int64_t index) const;
    void wrap_from(int64_t position);
    void count_starved(int64_t index) const;

    // The decode thread.
    // What the plan was made from: when none of it changes and every block
    // of the plan is held, the decoder backs off.
    struct plan_inputs {
        int64_t position = -1;
        double speed = 0;
        bool loop = false;
        int64_t loop_start = 0, loop_end = 0, hint = -1;
        bool operator==(const plan_inputs &) const = default;
    };
    struct mpeg_input;

    void run();
    plan_inputs plan(std::vector<int64_t> &blocks);
    void add_walk(std::vector<int64_t> &blocks, int64_t from, int direction, int64_t frames,
                  bool loop, int64_t loop_start, int64_t loop_end) const;
    // Takes `slot` to rewrite: false when the audio thread has pinned it.
    bool claim(int slot);
    bool decode(int64_t block, int slot);
    int64_t read_frames(int64_t first, int64_t count, int64_t at);
    // How long the decoder sleeps while the voice plays `pace` frames of the
    // sound a second.
    std::chrono::milliseconds due(double pace) const;
    PV_result open_vorbis();
    PV_result open_mpeg();
    PV_result keep_part(file_part part);
    bool file_changed() const;
    void stop_with(PV_result result);

    SNDFILE *file_;
    std::unique_ptr<OggVorbis_File> vorbis_; // in place of file_ for Ogg Vorbis
    mpg123_handle *mpeg_ = nullptr;          // in place of file_ for MPEG audio
    std::unique_ptr<mpeg_input> mpeg_input_; // what mpeg_ reads from
    std::unique_ptr<ffmpeg_reader> ffmpeg_;  // in place of file_ for MP4 and Matroska
    int fd_;
    struct stat opened_stat_ {};
    const int channels_;
    const double rate_;
    int64_t first_in_file_ = 0; // the file's frame that is the sound's frame 0
    int64_t frame_count_;

    // The whole sound, for a file read whole.
    std::vector<float> whole_;

    // The ring: slot s holds block tags_[s] (-1: none or being written) and
    // its tail in samples_[s * slot_frames * channels_ ...]. Written by the
    // decoder through relaxed atomic stores, read by the audio thread
    // likewise, or in place in the slot it has pinned (span).
    int slot_count_ = 0;
    std::unique_ptr<std::atomic<int64_t>[]> tags_;
    std::unique_ptr<float[]> samples_;
    mutable std::atomic<int> pinned_{-1};

    // Published by the audio thread.
    std::atomic<int64_t> position_{0};
    std::atomic<double> speed_{1.0};
    std::atomic<bool> loop_{false};
    std::atomic<int64_t> loop_start_{0};
    std::atomic<int64_t> loop_end_{0};
    mutable std::atomic<uint64_t> starved_{0};

    // The audio thread's own: the loop region and the seams that wrap from
    // the position published (memory_source's rule), the copies frame()
    // returns, the last two slots it found and the run of starved frames it
    // counted last.
    bool waits_for_missing_ = false;
    bool looping_ = false;
    int64_t looping_start_ = 0, looping_end_ = 0;
    bool wrap_below_ = false, wrap_above_ = false;
    std::unique_ptr<float[]> copies_;
    mutable int recent_slots_[2] = {-1, -1};
    mutable int64_t starved_first_ = 0;
    mutable int64_t starved_last_ = -2;

    // The decoder's own: the block each slot holds, the decode buffer (frames
    // from decoded_first_ to file_position_), the blocks of its plan and the
    // slots that hold them (allocated before it starts), where the file is (a
    // frame of the sound).
    std::vector<int64_t> held_;
    std::vector<float> decoded_;
    int64_t decoded_first_ = 0;
    std::vector<int64_t> planned_;
    std::vector<char> wanted_;
    int64_t file_position_ = -1;
    double pace_ = 0; // frames of the sound a second the position moved over the last wait

    std::atomic<PV_result> result_{PV_OK};
    std::atomic<int64_t> hint_{-1}; // a frame prepare() asked for, until the voice is there
    mutable std::mutex mutex_;
    std::condition_variable wake_;       // the decoder waits on it
    std::condition_variable decoded_cv_; // prepare() waits on it
    bool stop_ = false;
    bool woken_ = false; // prepare() has asked for a block
    // expect_start() was called at position start_from_, and the position
    // has not moved since.
    bool starting_ = false;
    int64_t start_from_ = 0;
    std::chrono::milliseconds idle_limit_{0};
    std::atomic<uint64_t> wake_ups_{0};
    std::thread thread_;
};

// A voice's source of a streamed sound, which it owns (voice.h).
struct streamed_source {
    std::unique_ptr<streamed_sound> sound;

    const float *frame(int64_t index) const { return sound->frame(index); }
    const float *frames(int64_t first, int64_t count) const { return sound->frames(first, count); }
    frame_span span(int64_t index) const { return sound->span(index); }
    void set_loop(bool loop, int64_t start, int64_t end) { sound->set_loop(loop, start, end); }
};

} // namespace pavi
