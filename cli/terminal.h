// The program and its terminal: signals, job control, keys and the width of
// the status line.
#pragma once

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

// From now on SIGINT, SIGTERM and SIGHUP only ask the program to stop, so that
// it can restore the terminal and shut the audio system down itself; SIGTSTP
// asks it to give the terminal back before it stops; SIGTTOU and SIGTTIN
// never stop it. Every other signal that ends a process (SIGQUIT, SIGUSR1,
// SIGPIPE, SIGSEGV, ...) and every exit() restore the terminal first. A
// signal ignored when the program started stays ignored.
void catch_signals();
bool stop_requested();
// While one lives, the signals caught above that come from outside the
// process are blocked on the calling (main) thread, and so on every thread
// started meanwhile: the audio system's and the engine's threads never take
// them, and each reaches the main thread, which acts on it once the block
// ends. Around every call that may start a thread. (Under ThreadSanitizer a
// signal that a thread takes as it starts is lost.)
class signals_held {
public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t before_;
};
// While set, an abort (PortAudio's ALSA code asserts as it starts when ALSA's
// configuration is missing) ends the program with status 1 and a line that
// says so, as any failure of the audio system does.
void set_audio_starting(bool starting);
// Once that is done: ends the process by the stop signal received, if any, as
// the signal would have, so that a shell running pavi sees it.
void end_by_stop_signal();
// Wakes a console::wait in progress; safe on any thread and in a signal handler.
void wake_main();
// Waits until `fd` has something to read, or has ended; false when a stop
// signal came first, also one that came just before the wait.
bool wait_to_read(int fd);

enum class key {
    none,
    quit,
    pause,
    back,
    forth,
    faster,
    slower,
    unit_speed,
    reverse,
    loop,
    next,
    previous,
    louder,
    softer,
    mute,
    faster_tempo,
    slower_tempo,
    higher_pitch,
    lower_pitch
};

// The program's terminal: the keys on standard input and the status line on
// standard output, or, without `keys` (while pavi writes a sound, which
// standard output may hold), no keys and the status line on standard error.
// They are the program's only while its process group is the terminal's
// foreground group; in the background it shows nothing and reads nothing.
class console {
public:
    explicit console(bool keys = true);
    ~console() { release(); }
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    // Keys are asked for, and standard input and output are both the
    // terminal: keys can be read.
    bool has_keys() const { return keys_possible_; }
    // Stops the program when SIGTSTP asked for it, with the terminal given
    // back in its own mode; takes the terminal when the program is in the
    // foreground, lets it go when it is no longer there.
    void follow_job_control();
    // The status line's stream is the terminal, and another process group has it.
    bool in_background() const { return status_possible_ && !in_foreground(); }
    // The status line may be drawn now.
    bool shows_status() const { return taken_; }
    // Columns of the terminal.
    int width() const;
    // Draws `line` over the previous status line, the whole of it even where
    // the terminal has narrowed since and wrapped it onto several rows.
    void draw(const std::string &line);
    // Waits up to `timeout` for a key, a signal or wake_main.
    key wait(std::chrono::milliseconds timeout);
    // Clears the status line, for a message to take its place.
    void clear();
    // Ends the status line and gives the terminal back.
    void release();

private:
    bool in_foreground() const;
    void take();
    void set_raw_mode() const;
    std::optional<unsigned char> read_byte(std::chrono::milliseconds timeout);

    std::FILE *status_;
    bool status_possible_ = false;
    bool keys_possible_ = false;
    bool taken_ = false;
    termios saved_{};
    int drawn_columns_ = 0; // of the status line on the terminal, 0 when there is none
};

// The columns `text` takes: one a character.
size_t text_columns(const std::string &text);
// Minutes and seconds to a tenth, as 1:05.3.
std::string clock_time(double seconds);
// `before`, a bar filled to `fraction`, then `after`, in fewer than `width`
// columns, so that the line never wraps: the bar shrinks first, down to none,
// then the end of the text is cut. `before` and `after` are ASCII.
std::string fit_status(int width, const std::string &before, double fraction,
                       const std::string &after);
