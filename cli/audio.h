// The engine as pavi's commands open it: a player's latency, the audio
// system's lines kept for --verbose, and failures in the user's words.
#pragma once

#include "terminal.h"

#include <pavi_engine.h>

#include <mutex>
#include <string>
#include <vector>

// What the engine's log function hands over, from the engine's thread.
struct audio_log {
    std::mutex mutex;
    std::vector<std::string> lines; // not shown yet
};

// Opens the engine for the whole session at `rate` and `channels` where the
// device (`device`, or the default one when empty) takes them, else at the
// device's own rate and channels. Its lines go to `log`. Its stream starts
// at start_engine, so that the first sound is in its first buffer.
PV_result open_engine(double rate, int channels, const std::string &device, audio_log &log,
                      PV_engine **engine);

// Starts the engine's stream; false, with the reason said, if it does not start.
bool start_engine(PV_engine *engine);

// Closes the engine, if open, and forgets it.
void close_engine(PV_engine *&engine);

// Closes the engine when it goes out of scope, unless closed before: declared
// after the sounds its voices read, so that a command left by an exception
// stops the stream before they go.
class engine_closer {
public:
    explicit engine_closer(PV_engine *&engine) : engine_(engine) {}
    ~engine_closer() { close_engine(engine_); }
    engine_closer(const engine_closer &) = delete;
    engine_closer &operator=(const engine_closer &) = delete;

private:
    PV_engine *&engine_;
};

// An end function that wakes the main loop, so that what follows a voice
// that ended comes at once.
void wake_at_end(PV_voice *voice, void *context);

// What an engine's failure says to the user.
std::string engine_failure(PV_result result);

// Shows the log lines not shown yet (with `verbose`), above the status line.
void show_log(audio_log &log, bool verbose, console &terminal);
