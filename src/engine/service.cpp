#include "service.h"

#include "engine.h"
#include "log.h"

#include <cassert>
#include <chrono>
#include <exception>

namespace {

// How often the service thread looks for work: the delay of an end function.
constexpr auto service_period = std::chrono::milliseconds(5);

// Ends, with `result`, every voice the callback would still render; only once
// the callback no longer runs.
void end_playing_voices(PV_engine &engine, PV_result result)
{
    for (PV_voice &voice : engine.voices)
        if (voice.report.phase.load(std::memory_order_acquire) == pavi::voice_phase::playing) {
            voice.report.end_result.store(result, std::memory_order_relaxed);
            voice.report.phase.store(pavi::voice_phase::ended, std::memory_order_release);
        }
}

} // namespace

namespace pavi {

bool serve_engine(PV_engine &engine)
{
    bool worked = false;
    deliver_log_lines();
    if (engine.stream_finished.load(std::memory_order_acquire) &&
        !engine.closing.load(std::memory_order_acquire) &&
        engine.stream_result.load(std::memory_order_relaxed) == PV_OK) {
        engine.stream_result.store(PV_ERROR_DEVICE_GONE, std::memory_order_relaxed);
        end_playing_voices(engine, PV_ERROR_DEVICE_GONE);
    }
    for (PV_voice &voice : engine.voices) {
        if (voice.report.phase.load(std::memory_order_acquire) != voice_phase::ended)
            continue;
        if (voice.controls.released.load(std::memory_order_seq_cst)) {
            if (voice.controls.source_users.load(std::memory_order_seq_cst) != 0)
                continue; // a control call still reads its sound: at the next look
            if (!voice.end_reported && voice.controls.end_due.load(std::memory_order_relaxed) &&
                voice.end_function) {
                voice.end_reported = true;
                voice.end_function(&voice, voice.end_context);
            }
            engine.voices.give_back(&voice);
            worked = true;
        } else if (!voice.end_reported) {
            voice.end_reported = true;
            if (voice.end_function)
                voice.end_function(&voice, voice.end_context);
            worked = true;
        }
    }
    return worked;
}

bool service::start(PV_engine *engine)
{
    engine_ = engine;
    try {
        thread_ = std::thread(&service::run, this);
    } catch (const std::exception &) { // std::system_error, or std::bad_alloc for its state
        return false;
    }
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
}

void service::serve_now()
{
    assert(!on_service_thread());
    std::unique_lock lock(lock_);
    uint64_t asked = ++asked_;
    wake_.notify_one();
    served_.wait(lock, [&] { return served_to_ >= asked || finishing_; });
}

void service::run()
{
    thread_id_.store(std::this_thread::get_id());
    std::unique_lock lock(lock_);
    while (!finishing_) {
        uint64_t asked = asked_;
        lock.unlock();
        // Again while there was work: an end function may release a voice.
        while (serve_engine(*engine_)) {
        }
        lock.lock();
        served_to_ = asked;
        served_.notify_all();
        wake_.wait_for(lock, service_period, [&] { return finishing_ || asked_ != asked; });
    }
    lock.unlock();
    served_.notify_all();
    end_playing_voices(*engine_, PV_OK);
    while (serve_engine(*engine_)) {
    }
}

} // namespace pavi
