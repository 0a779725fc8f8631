// The lines ALSA would print while an engine is open: taken by an error
// handler of ALSA's (on any thread, the audio thread's included), queued
// without a lock, and handed to the open engines' log functions by their
// service threads.
#pragma once

struct PV_engine;

namespace pavi {

// Adds `engine` (null: lines are dropped meanwhile) to those that get the lines; the first one sets
// ALSA's error handler. False when there is no memory for it. Not on the audio thread.
bool attach_log(PV_engine *engine);
// Takes `engine` out, once its log function has returned; the last one gives
// ALSA its own handler back.
void detach_log(PV_engine *engine);
// Hands the queued lines to every attached engine's log function, with no
// lock held while it runs; returns at once while another call does so, which
// then hands on these lines too.
void deliver_log_lines();

} // namespace pavi
