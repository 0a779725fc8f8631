// The engine's own thread: runs end functions, gives released voices back to
// the pool, notices a stream that has failed and delivers log lines; all that
// must not happen on the audio thread.
#pragma once

#include <condition_variable>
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

private:
    void run();

    PV_engine *engine_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool finishing_ = false;
};

// One pass of the service's work on `engine`; the service thread's alone.
void serve_engine(PV_engine &engine);

} // namespace pavi
