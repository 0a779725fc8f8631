// The lines ALSA would print while an engine is open: taken by an error
// handler of ALSA's (on any thread, the audio thread's included), queued
// without a lock, and handed to the open engines' log functions by their
// service threads.
#pragma once

#include <condition_variable>
#include <cstdint>

namespace pavi {

// An engine's log function, as the log sees it.
struct log_target {
    void (*function)(void *, const char *) = nullptr;
    void *context = nullptr;
    // Under log.cpp's registry_lock: the number of the last line handed to
    // the function, and the calls of it running now.
    uint64_t lines_seen = 0;
    int calls = 0;
    std::condition_variable calls_done;
};

// Adds `target` (null: lines are dropped meanwhile) to those that get the lines; the first one sets
// ALSA's error handler. False when there is no memory for it. Not on the audio thread.
bool attach_log(log_target *target);
// Takes `target` out, once its function has returned; the last one gives
// ALSA its own handler back.
void detach_log(log_target *target);
// Hands the queued lines to every attached engine's log function, with no
// lock held while it runs; returns at once while another call does so, which
// then hands on these lines too.
void deliver_log_lines();

} // namespace pavi
