// The engine's own threads, for all that must not happen on the audio thread:
// the service thread notices a stream that has failed, delivers log lines and
// hands the end functions of the voices that have ended to the end threads,
// which run them: one end thread, started for the first end function, and
// one more each time an end function has waited longer than end_patience for
// one, so that an end function that blocks holds up no other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct PV_voice;

namespace pavi {

struct mix_state;

inline constexpr auto end_patience = std::chrono::milliseconds(10);

class service {
public:
    // Starts the service thread; false when the system would not.
    bool start(mix_state *engine);
    // Ends every voice still playing (the stream is stopped by then), runs the
    // end functions still due, waits until every end function has returned
    // and joins the threads.
    void finish();
    // Hands the end functions of the voices that have ended to the end
    // threads, and waits until no end function is queued or running. Not on a
    // thread of the engine's own.
    void serve_now();
    // Gives the slot of `voice`, released and let go of by the callback, back
    // to the pool, first queueing its end function if `end_due` and it has not
    // been queued yet. No control call may read its sound any more.
    void give_back(PV_voice &voice, bool end_due);
    // True on the engine's service and end threads: in an end or log function.
    bool on_own_thread() const;
    // Has the service thread look at the voices now: one has begun to play,
    // which may end in any buffer. Not on the audio thread.
    void wake();

private:
    struct end_call {
        PV_voice *voice;
        void (*function)(PV_voice *, void *);
        void *context;
        std::chrono::steady_clock::time_point queued;
    };

    void run();
    // How long the service thread sleeps after a pass, unless woken.
    std::chrono::nanoseconds pass_period(bool voices_play);
    void run_end_calls();
    // Under calls_lock_: queues the end function of `voice` unless it has been.
    void queue_end(PV_voice &voice);
    // Under calls_lock_: queues the end functions of the voices that have
    // ended and were not released.
    void queue_ended_voices();
    // Under calls_lock_: starts an end thread when none runs yet, or when the
    // oldest end function queued has waited longer than end_patience.
    void add_end_thread_if_due();
    // Runs the first end function queued, with calls_lock_ (held by `lock`)
    // let go meanwhile.
    void run_first_call(std::unique_lock<std::mutex> &lock);
    // add_end_thread_if_due(), and when no end thread would start, runs the
    // queued end functions on this thread.
    void hand_on_end_calls(std::unique_lock<std::mutex> &lock);
    bool end_calls_done() const { return calls_.empty() && running_calls_ == 0; }

    mix_state *engine_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool finishing_ = false;
    bool woken_ = false;

    // The end functions. calls_lock_ also guards each voice's end_reported and
    // the give back of a slot, so that no pass queues the end function of a
    // slot half given back.
    std::mutex calls_lock_;
    std::condition_variable call_queued_;
    std::condition_variable calls_done_;
    std::deque<end_call> calls_;
    int running_calls_ = 0;
    std::vector<std::thread> end_threads_;
    bool ending_ = false; // the end threads return once the queue is empty
};

} // namespace pavi
