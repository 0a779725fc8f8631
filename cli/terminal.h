// The controlling side of an interactive playback: keys read one at a time
// from the terminal, and a stop request from a signal.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>

// While it lives, the terminal on standard input hands over each key at once,
// without echo; the previous mode comes back when it is destroyed.
class raw_terminal {
public:
    raw_terminal();
    ~raw_terminal();
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;

    // The next key pressed within `timeout`, if any.
    std::optional<char> read_key(std::chrono::milliseconds timeout);

private:
    termios saved_;
};

// From now on SIGINT, SIGTERM and SIGHUP only ask the program to stop, so
// that it can restore the terminal and shut the audio system down itself.
void catch_stop_signals();
bool stop_requested();
// Once that is done: ends the process by the stop signal received, if any, as
// the signal would have, so that a shell running pavi sees it.
void end_by_stop_signal();
