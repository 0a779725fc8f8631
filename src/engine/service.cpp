#include "service.h"

#include "log.h"
#include "mix_state.h"

#include <cassert>
#include <chrono>
#include <exception>
#include <pthread.h>
#include <system_error>

namespace {

// How often the service thread looks at a stream that plays no voice: the
// delay with which it notices a device gone and hands on ALSA's lines.
constexpr auto quiet_period = std::chrono::milliseconds(100);
// The shortest wait while voices play, for a device of short buffers: an end
// function still runs well within end_patience of its voice's end.
constexpr auto shortest_period = std::chrono::milliseconds(5);

// The service whose service or end thread this is, if any.
thread_local const pavi::service *own_service = nullptr;

// Ends, with `result`, every voice the callback would still render; only once
// the callback no longer runs.
void end_playing_voices(pavi::mix_state &engine, PV_result result)
{
    for (PV_voice &voice : engine.voices)
        pavi::end_if_playing(voice, result);
}

// A stream that stopped without a close: its device went away. The voices
// started since end too (see start_voice).
void end_voices_of_failed_stream(pavi::mix_state &engine)
{
    if (!engine.stream_finished.load(std::memory_order_acquire) ||
        engine.closing.load(std::memory_order_acquire))
        return;
    engine.stream_result.store(PV_ERROR_DEVICE_GONE, std::memory_order_relaxed);
    end_playing_voices(engine, PV_ERROR_DEVICE_GONE);
}

} // namespace

namespace pavi {

bool service::start(mix_state *engine)
{
    engine_ = engine;
    try {
        thread_ = std::thread(&service::run, this);
    } catch (const std::exception &) { // std::system_error, or std::bad_alloc for its state
        return false;
    }
    pthread_setname_np(thread_.native_handle(), "pavi-service"); // for ps, top and the tests
    return true;
}

void service::finish()
{
    {
        std::lock_guard lock(lock_);
        finishing_ = true;
    }
    wake_.notify_one();
    thread_.join();
    {
        std::lock_guard lock(calls_lock_);
        ending_ = true;
    }
    call_queued_.notify_all();
    for (std::thread &end_thread : end_threads_)
        end_thread.join();
    end_threads_.clear();
}

void service::serve_now()
{
    assert(!on_own_thread());
    std::unique_lock lock(calls_lock_);
    queue_ended_voices();
    while (!end_calls_done()) {
        add_end_thread_if_due();
        calls_done_.wait_for(lock, end_patience, [&] { return end_calls_done(); });
    }
}

void service::give_back(PV_voice &voice, bool end_due)
{
    free_source(voice); // a streamed sound's or a stretcher's thread goes here, outside the lock
    std::lock_guard lock(calls_lock_);
    if (end_due)
        queue_end(voice);
    engine_->voices.give_back(&voice);
}

bool service::on_own_thread() const { return own_service == this; }

void service::wake()
{
    // An offline engine's voices end in its renders, each followed by serve_now().
    if (engine_->offline)
        return;
    {
        std::lock_guard lock(lock_);
        woken_ = true;
    }
    wake_.notify_one();
}

// The callback cannot wake this thread (that takes a system call), and what
// it leaves for it (an ended voice, a failed stream, ALSA's lines) comes at
// most once a buffer: while voices play the thread looks once a buffer period,
// the device's own cadence, so that an end function runs within a buffer of
// its voice's end, as the sound itself is heard (but no more often than
// shortest_period). An end function queued looks
// again after end_patience, to hand the next to another end thread if it
// blocks; a stream that plays nothing is looked at every quiet_period; an
// offline engine has no callback and no device, and its thread sleeps until
// it finishes.
std::chrono::nanoseconds service::pass_period(bool voices_play)
{
    {
        std::lock_guard calls(calls_lock_);
        if (!calls_.empty())
            return end_patience;
    }
    if (engine_->offline)
        return std::chrono::nanoseconds::max();
    const unsigned long frames = engine_->buffer_frames.load(std::memory_order_relaxed);
    if (!voices_play)
        return quiet_period;
    return std::max<std::chrono::nanoseconds>(
        shortest_period,
        std::chrono::nanoseconds(int64_t(double(frames) / engine_->sample_rate * 1e9)));
}

void service::queue_end(PV_voice &voice)
{
    if (voice.end_reported)
        return;
    if (voice.end_function) {
        try {
            calls_.push_back(end_call{&voice, voice.end_function, voice.end_context,
                                      std::chrono::steady_clock::now()});
        } catch (const std::bad_alloc &) {
            return; // at the next pass, unless the slot goes first
        }
        call_queued_.notify_one();
    }
    voice.end_reported = true;
}

void service::queue_ended_voices()
{
    for (PV_voice &voice : engine_->voices)
        if (voice.report.phase.load(std::memory_order_acquire) == voice_phase::ended &&
            !voice.controls.released.load(std::memory_order_seq_cst))
            queue_end(voice);
}

void service::add_end_thread_if_due()
{
    if (calls_.empty())
        return;
    const auto waited = std::chrono::steady_clock::now() - calls_.front().queued;
    if (!end_threads_.empty() && waited < end_patience)
        return;
    try {
        end_threads_.emplace_back(&service::run_end_calls, this);
    } catch (const std::exception &) { // std::system_error, or std::bad_alloc for the list
    }
}

void service::run_first_call(std::unique_lock<std::mutex> &lock)
{
    end_call call = calls_.front();
    calls_.pop_front();
    ++running_calls_;
    lock.unlock();
    call.function(call.voice, call.context);
    lock.lock();
    --running_calls_;
    if (end_calls_done())
        calls_done_.notify_all();
}

void service::hand_on_end_calls(std::unique_lock<std::mutex> &lock)
{
    add_end_thread_if_due();
    // No end thread would start: this one runs them.
    while (end_threads_.empty() && !calls_.empty())
        run_first_call(lock);
}

void service::run_end_calls()
{
    pthread_setname_np(pthread_self(), "pavi-end"); // apart from the service thread, for ps and top
    own_service = this;
    std::unique_lock lock(calls_lock_);
    for (;;) {
        call_queued_.wait(lock, [&] { return ending_ || !calls_.empty(); });
        if (calls_.empty())
            return;
        run_first_call(lock);
    }
}

void service::run()
{
    own_service = this;
    std::unique_lock lock(lock_);
    while (!finishing_) {
        woken_ = false;
        lock.unlock();
        deliver_log_lines();
        end_voices_of_failed_stream(*engine_);
        {
            std::unique_lock calls(calls_lock_);
            queue_ended_voices();
            hand_on_end_calls(calls);
        }
        bool voices_play = false;
        for (const PV_voice &voice : engine_->voices)
            if (voice.report.phase.load(std::memory_order_acquire) == voice_phase::playing) {
                voices_play = true;
                break;
            }
        const std::chrono::nanoseconds period = pass_period(voices_play);
        lock.lock();
        const auto woken = [&] { return finishing_ || woken_; };
        if (period == std::chrono::nanoseconds::max())
            wake_.wait(lock, woken);
        else
            wake_.wait_for(lock, period, woken);
    }
    lock.unlock();
    end_playing_voices(*engine_, PV_OK);
    std::unique_lock calls(calls_lock_);
    queue_ended_voices();
    while (!end_calls_done()) {
        hand_on_end_calls(calls);
        calls_done_.wait_for(calls, end_patience, [&] { return end_calls_done(); });
    }
}

} // namespace pavi
