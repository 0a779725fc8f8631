#include "service.h"

#include "engine.h"
#include "log.h"

#include <chrono>
#include <system_error>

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

void serve_engine(PV_engine &engine)
{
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
        } else if (!voice.end_reported) {
            voice.end_reported = true;
            if (voice.end_function)
                voice.end_function(&voice, voice.end_context);
        }
    }
}

bool service::start(PV_engine *engine)
{
    engine_ = engine;
    try {
        thread_ = std::thread(&service::run, this);
    } catch (const std::system_error &) {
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

void service::run()
{
    std::unique_lock lock(lock_);
    while (!finishing_) {
        lock.unlock();
        serve_engine(*engine_);
        lock.lock();
        wake_.wait_for(lock, service_period, [this] { return finishing_; });
    }
    lock.unlock();
    end_playing_voices(*engine_, PV_OK);
    // Twice: an end function may release its voice.
    serve_engine(*engine_);
    serve_engine(*engine_);
}

} // namespace pavi
