/*
 * Turns a voice's frames into ones of another tempo and pitch on a worker thread, and mixes them
 * into the engine's buffer. Each pass of run() takes one step through work(): output the band
 * holds goes into the ring by give(), otherwise feed() reads the source and pushes more in. take()
 * empties the ring from the other side, and render_stretched() mixes what it returns. The two
 * sides meet in atomics: written_ and read_ bound the ring's filled part, and rising run numbers
 * tell frames made after a seek from those made before it.
 */
#include "stretcher.h"

#include "schedule.h"

#include <algorithm>
#include <cmath>

namespace pavi {

namespace {

using RubberBand::RubberBandStretcher;
using namespace std::chrono_literals;

constexpr RubberBandStretcher::Options band_options =
    RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionPitchHighConsistency | RubberBandStretcher::OptionChannelsTogether;

} // namespace

// For a 44100 Hz sound on a 48000 Hz device `ratio` is 0.91875, so the band starts with a time
// ratio of about 1.088 and a pitch scale of 0.91875: 44100 frames in give 48000 out, at an
// unchanged pitch once played at the device's rate. set_ratios() computes the same for tempo 1 and
// 0 semitones, the values tempo_used_ and semitones_used_ start with.
stretcher::stretcher(PV_voice &voice, double ratio, double device_rate, bool offline, double frame)
    : voice_(voice), channels_(voice.source_channels),
      frame_count_(voice.controls.frame_count.load(std::memory_order_relaxed)), ratio_(ratio),
      offline_(offline), asked_frame_(int64_t(frame)),
      samples_(new float[size_t(ring_frames) * size_t(channels_)]),
      runs_(new uint32_t[size_t(ring_frames)]), steps_(new double[size_t(ring_frames)]),
      current_(size_t(channels_)),
      band_(size_t(device_rate * ratio), size_t(channels_), band_options, 1 / ratio, ratio),
      in_(size_t(chunk_frames) * size_t(channels_)), out_(size_t(chunk_frames) * size_t(channels_))
{
    followed_serial = voice.controls.seek_serial.load(std::memory_order_acquire);
    band_.setMaxProcessSize(size_t(chunk_frames));
    // The band wants one pointer per channel. These lead into in_ and out_, which must keep their
    // size from here on.
    for (int c = 0; c < channels_; ++c) {
        in_channels_.push_back(in_.data() + size_t(c) * size_t(chunk_frames));
        out_channels_.push_back(out_.data() + size_t(c) * size_t(chunk_frames));
    }
    // Started last, since run() uses the members set up above.
    thread_ = std::thread([this] { run(); });
}

stretcher::~stretcher()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void stretcher::set_tempo(double tempo)
{
    tempo_.store(tempo, std::memory_order_relaxed);
    // Sent without the lock, so the thread can miss it; its wait then ends within about 2 ms
    // anyway.
    wake_.notify_all();
}

void stretcher::set_pitch(double semitones)
{
    semitones_.store(semitones, std::memory_order_relaxed);
    wake_.notify_all();
}

void stretcher::prepare_seek(double frame, bool stream_running)
{
    // The frame goes before the release increment, so a thread that sees the new run number also
    // sees its frame.
    asked_frame_.store(int64_t(frame), std::memory_order_relaxed);
    asked_run_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
    wait_for_first_frames(stream_running);
}

void stretcher::wait_for_first_frames(bool stream_running)
{
    // Only a voice that plays on a running stream would play silence meanwhile.
    if (!offline_ && !voice_.controls.paused.load(std::memory_order_acquire) && stream_running)
        wait_for_run(100);
}

void stretcher::wait_for_run(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    // A run begun at the sound's end may give no frame at all, hence the second test. The asked
    // run is read anew at each check, so a later seek makes the wait go on for its own run.
    given_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        const uint32_t asked = asked_run_.load(std::memory_order_acquire);
        return given_run_.load(std::memory_order_acquire) >= asked ||
               ended_run_.load(std::memory_order_acquire) >= asked;
    });
}

void stretcher::set_loop(bool loop, int64_t start, int64_t end)
{
    loop_start_.store(start, std::memory_order_relaxed);
    loop_end_.store(end, std::memory_order_relaxed);
    loop_.store(loop, std::memory_order_relaxed);
}

void stretcher::follow_latest_run() { wanted_run_ = asked_run_.load(std::memory_order_acquire); }

const float *stretcher::take(fixed_position &step)
{
    uint64_t read = read_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t written = written_.load(std::memory_order_acquire);
        // Run numbers only rise along the ring: with 3 wanted and 2, 2, 3 held, two frames are
        // skipped.
        while (read < written && runs_[read % ring_frames] < wanted_run_)
            ++read;
        if (read < written)
            break;
        // Hands the skipped slots back before returning or waiting, as the thread may need that
        // room to go on.
        read_.store(read, std::memory_order_release);
        if (ended_run_.load(std::memory_order_acquire) >= wanted_run_) {
            // All of the run is heard: the position goes on to the sound's end in silence.
            step = fixed_position::from(tempo_.load(std::memory_order_relaxed) * ratio_);
            return silent_frame;
        }
        if (!offline_) {
            starved_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        // Offline: the render waits for the thread, as for a streamed sound's blocks.
        std::unique_lock lock(mutex_);
        wake_.notify_all();
        // A timeout gives no frame: the loop just looks at the ring again.
        given_.wait_for(lock, 10s, [&] {
            return written_.load(std::memory_order_acquire) > read ||
                   ended_run_.load(std::memory_order_acquire) >= wanted_run_;
        });
    }
    const int64_t slot = int64_t(read % ring_frames);
    std::copy_n(samples_.get() + slot * channels_, channels_, current_.data());
    step = fixed_position::from(steps_[slot]);
    // Only after the copy, since give() may overwrite the slot as soon as this store is seen.
    read_.store(read + 1, std::memory_order_release);
    return current_.data();
}

void stretcher::run()
{
    std::unique_lock lock(mutex_);
    while (!source_free_.load(std::memory_order_acquire))
        if (!wait(lock))
            return;
    // Not the audio thread: it may wait for a frame the decoder has not got yet.
    if (auto *streamed = std::get_if<streamed_source>(&voice_.source))
        streamed->sound->wait_for_missing_frames();
    while (!stop_) {
        const uint32_t asked = asked_run_.load(std::memory_order_acquire);
        // work() locks mutex_ itself through give() and at a run's end, so holding it here would
        // deadlock.
        lock.unlock();
        // run_ starts at 0 and asked_run_ at 1, so the first pass begins a run without any seek.
        if (asked != run_)
            begin_run(asked, asked_frame_.load(std::memory_order_relaxed));
        const bool busy = work();
        lock.lock();
        if (!busy && !wait(lock))
            return;
    }
}

bool stretcher::wait(std::unique_lock<std::mutex> &lock)
{
    // The timeout matters on a device, where take() frees room without waking the thread.
    wake_.wait_for(lock, 2ms);
    return !stop_;
}

void stretcher::begin_run(uint32_t run, int64_t frame)
{
    run_ = run;
    feed_frame_ = std::clamp<int64_t>(frame, 0, frame_count_);
    fed_all_ = false;
    band_.reset();
    // Must precede the start pad and delay queries below, which depend on the pitch scale. The
    // band keeps its ratios through reset(), so the early return in set_ratios() stays right.
    set_ratios();
    // Silence before the sound and the frames it delays dropped, so that the
    // run's first frame is the sound's at `frame`.
    std::fill(in_.begin(), in_.end(), 0.0f);
    for (size_t pad = band_.getPreferredStartPad(); pad > 0;) {
        const size_t n = std::min<size_t>(pad, size_t(chunk_frames));
        band_.process(in_channels_.data(), n, false);
        pad -= n;
    }
    delay_left_ = int64_t(band_.getStartDelay());
    run_first_ = written_.load(std::memory_order_relaxed);
}

void stretcher::set_ratios()
{
    const double tempo = tempo_.load(std::memory_order_relaxed);
    const double semitones = semitones_.load(std::memory_order_relaxed);
    if (tempo == tempo_used_ && semitones == semitones_used_)
        return;
    tempo_used_ = tempo;
    semitones_used_ = semitones;
    // With `ratio_` 0.91875, tempo 2 gives a time ratio of about 0.544, and 12 semitones a pitch
    // scale of 1.8375.
    band_.setTimeRatio(1 / (tempo * ratio_));
    band_.setPitchScale(std::exp2(semitones / 12) * ratio_);
}

bool stretcher::work()
{
    set_ratios();
    // On a device, frames ahead of the callback up to ahead_frames, not
    // counting those of older runs, which it skips once its seek has landed.
    const uint64_t written = written_.load(std::memory_order_relaxed);
    const uint64_t read = read_.load(std::memory_order_acquire);
    int64_t room = ring_frames - int64_t(written - read);
    // With written 10000, read 9000 and the run's first frame at 9500, only 500 frames count as
    // ahead, which leaves room for 3596.
    if (!offline_)
        room = std::min(room, ahead_frames - int64_t(written - std::max(read, run_first_)));
    const int available = band_.available();
    if (available > 0) {
        if (room <= 0)
            return false;
        const int64_t n = std::min({int64_t(available), room, chunk_frames});
        band_.retrieve(out_channels_.data(), size_t(n));
        give(n);
        return true;
    }
    // Reached with nothing left to retrieve, so the run is over. Later passes come here again
    // until begin_run() clears fed_all_.
    if (fed_all_) {
        {
            std::lock_guard lock(mutex_); // a waiter sees the store, or is woken
            ended_run_.store(run_, std::memory_order_release);
        }
        given_.notify_all();
        return false;
    }
    // On a device this means feeding only while at most 3072 frames are ahead.
    if (room < chunk_frames)
        return false;
    feed();
    return true;
}

void stretcher::feed()
{
    // The floor of 64 keeps the feed moving even when the band asks for nothing.
    const int64_t wanted =
        std::clamp<int64_t>(int64_t(band_.getSamplesRequired()), 64, chunk_frames);
    const bool loop = loop_.load(std::memory_order_relaxed);
    const int64_t loop_start = loop_start_.load(std::memory_order_relaxed);
    const int64_t loop_end = loop_end_.load(std::memory_order_relaxed);
    const bool looping = loop && loop_start < loop_end;
    // A loop turned on once the frames fed had passed its end wraps at the sound's end.
    const int64_t wrap_at = looping && feed_frame_ < loop_end ? loop_end : frame_count_;
    std::visit(
        [&](auto &source) {
            // The source learns the loop and the read position before the frames below are asked
            // of it.
            source.set_loop(looping, loop_start, loop_end);
            if constexpr (std::is_same_v<std::decay_t<decltype(source)>, memory_source>)
                source.wrap_from(feed_frame_);
            else
                source.sound->publish(feed_frame_, tempo_used_);
        },
        voice_.source);
    int64_t n = 0;
    for (; n < wanted; ++n) {
        // With 100 frames left and 512 wanted, an unlooped sound stops at n = 100, and that short
        // chunk goes in marked as the last. A looping one goes on from loop_start within the same
        // chunk.
        if (feed_frame_ >= wrap_at) {
            if (!looping) {
                fed_all_ = true;
                break;
            }
            feed_frame_ = loop_start;
        }
        const float *frame = std::visit(
            [&](const auto &source) { return source.frame(feed_frame_); }, voice_.source);
        for (int c = 0; c < channels_; ++c)
            in_channels_[size_t(c)][n] = frame[c];
        ++feed_frame_;
    }
    band_.process(in_channels_.data(), size_t(n), fed_all_);
}

void stretcher::give(int64_t n)
{
    // A delay of 1500 swallows a first batch of 1024 whole, then 476 frames of the next, whose
    // other 548 reach the ring.
    const int64_t dropped = std::min(delay_left_, n);
    delay_left_ -= dropped;
    uint64_t written = written_.load(std::memory_order_relaxed);
    const double step = tempo_used_ * ratio_;
    for (int64_t i = dropped; i < n; ++i, ++written) {
        const int64_t slot = int64_t(written % ring_frames);
        for (int c = 0; c < channels_; ++c)
            samples_[size_t(slot * channels_ + c)] = out_channels_[size_t(c)][i];
        runs_[slot] = run_;
        steps_[slot] = step;
    }
    {
        std::lock_guard lock(mutex_); // a waiter sees the stores, or is woken
        written_.store(written, std::memory_order_release);
        // A batch dropped whole must not count as given, or wait_for_run() would return with
        // nothing to play.
        if (n > dropped)
            given_run_.store(run_, std::memory_order_release);
    }
    given_.notify_all();
}

int64_t render_stretched(PV_voice &voice, stretcher &stretch, const buffer_context &context,
                         int64_t first, float *out)
{
    voice_render_state &state = voice.render;
    const int source_channels = voice.source_channels;
    const int device_channels = context.device_channels;
    const float *matrix = voice.matrix.data();
    int64_t k = first;
    while (k < context.frames && !state.halted && !state.rendering_done) {
        const int64_t until = prepare_frames(voice, context, k);
        if (state.halted || state.rendering_done)
            break;
        for (; k < until && !state.halted && !state.rendering_done; ++k) {
            // Until the seek lands, the frames of the older run go on being played.
            if (!state.seek_pending && state.seek_serial_seen != stretch.followed_serial) {
                stretch.follow_latest_run();
                stretch.followed_serial = state.seek_serial_seen;
            }
            // On null nothing is mixed and the position stays, but the fades below still advance
            // with the output frame.
            if (const float *frame = stretch.take(state.step)) {
                mix_frame(state, matrix, frame, source_channels, device_channels,
                          out + k * device_channels);
                advance_position(state);
            }
            advance_fades(state, device_channels);
        }
        // The inner loop stopped early because the voice halted or finished, so k counts only the
        // frames done.
        if (k < until)
            break;
    }
    return k - first;
}

} // namespace pavi
