// The engine's own thread: runs end functions, gives released voices back to
// the pool, notices a stream that has failed and delivers log lines; all that
// must not happen on the audio thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct PV_engine;

namespace pavi {

class service {
public:
    // Starts the thread; false when the system would not.
    bool start(PV_engine *engine);
    // Ends every voice still playing (the stream is stopped by then), runs the
    // end functions still due and joins the thread.
    void finish();
    // Wakes the thread and waits until it has done all the work there was
    // when this was called: end functions run, released slots given back.
    // Not on the service thread.
    void serve_now();
    // True on the service thread: in an end or log function.
    bool on_service_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

private:
    void run();

    PV_engine *engine_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable served_;
    bool finishing_ = false;
    uint64_t asked_ = 0;     // passes asked for by serve_now
    uint64_t served_to_ = 0; // the last of them whose pass has ended
};

// The service's work on `engine` once: true when it ran an end function or
// gave a slot back. The service thread's alone.
bool serve_engine(PV_engine &engine);

} // namespace pavi
