#include "terminal.h"
#include "text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Set by the signal handler, which may run on any thread (the audio thread's
// too): lock-free atomics, safe in a handler and between threads.
std::atomic<int> stop_signal_received{0}; // its number
std::atomic<bool> suspend_requested{false};
std::atomic<bool> continued{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int wake_pipe[2] = {-1, -1};

// The terminal's modes before the keys were taken, for whatever ends the
// process meanwhile: a signal, the library's exit(), an exception. Written by
// the main thread before `modes_taken` is set, read in handlers after.
termios modes_before_keys{};
std::atomic<bool> modes_taken{false};

// Puts the terminal back as it was, from anywhere: a signal handler, an
// atexit handler, another thread. Only async-signal-safe calls.
void restore_terminal_modes()
{
    if (modes_taken.exchange(false)) {
        [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, "\n", 1); // ends the status line
        tcsetattr(STDIN_FILENO, TCSANOW, &modes_before_keys);
    }
}

// Every signal whose default action ends the process, beside the stop
// signals above, with the action it had before.
struct fatal_signal {
    int number;
    struct sigaction previous;
};
fatal_signal fatal_signals[] = {
    {SIGQUIT, {}}, {SIGUSR1, {}}, {SIGUSR2, {}}, {SIGALRM, {}},   {SIGVTALRM, {}},
    {SIGPROF, {}}, {SIGPIPE, {}}, {SIGXCPU, {}}, {SIGXFSZ, {}},   {SIGPOLL, {}},
    {SIGSYS, {}},  {SIGTRAP, {}}, {SIGABRT, {}}, {SIGSEGV, {}},   {SIGBUS, {}},
    {SIGFPE, {}},  {SIGILL, {}},  {SIGPWR, {}},  {SIGSTKFLT, {}},
};

std::atomic<bool> audio_starting{false};

// Restores the terminal, then lets the signal act as it would have: the
// action from before is put back and the signal raised again (a fault such as
// SIGSEGV comes back by itself when the instruction runs again), so that the
// exit status says which signal ended the process.
void end_by_fatal_signal(int signal_number)
{
    restore_terminal_modes();
    if (signal_number == SIGABRT && audio_starting) {
        static const char message[] = "pavi: PortAudio aborted as the audio system started\n";
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(1);
    }
    signal(signal_number, SIG_DFL); // a real-time signal, whose action was the default
    for (const fatal_signal &fatal : fatal_signals)
        if (fatal.number == signal_number)
            sigaction(signal_number, &fatal.previous, nullptr);
    if (signal_number != SIGSEGV && signal_number != SIGBUS && signal_number != SIGFPE &&
        signal_number != SIGILL)
        raise(signal_number);
}

// A signal the program was started with ignored (nohup, trap '') stays ignored.
bool ignored(int signal_number)
{
    struct sigaction current = {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals caught that come from outside the process; not those a thread
// brings on itself (a fault, abort(), a write to a closed pipe), which would
// end a thread that holds them without their handler.
sigset_t from_outside;

bool from_the_thread_itself(int signal_number)
{
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE})
        if (signal_number == own)
            return true;
    return false;
}

// Installs `action` for `signal_number` (keeping the one before in
// `previous`, if given) unless it was ignored when the program started.
void catch_signal(int signal_number, const struct sigaction &action,
                  struct sigaction *previous = nullptr)
{
    if (ignored(signal_number))
        return;
    sigaction(signal_number, &action, previous);
    if (!from_the_thread_itself(signal_number))
        sigaddset(&from_outside, signal_number);
}

void note_signal(int signal_number)
{
    if (signal_number == SIGTSTP)
        suspend_requested = true;
    else if (signal_number == SIGCONT)
        continued = true;
    else if (signal_number != SIGWINCH) // which only wakes it up to draw anew
        stop_signal_received = signal_number;
    wake_main();
}

// Empties the wake-up pipe.
void drain_wake_pipe()
{
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// After an escape byte, the rest of a sequence comes within this time; a lone
// Esc is the key.
constexpr std::chrono::milliseconds escape_timeout{30};

} // namespace

void catch_signals()
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    sigemptyset(&from_outside);
    struct sigaction action = {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH})
        catch_signal(signal_number, action);
    struct sigaction fatal_action = {};
    fatal_action.sa_handler = end_by_fatal_signal;
    sigfillset(&fatal_action.sa_mask);
    for (fatal_signal &fatal : fatal_signals)
        catch_signal(fatal.number, fatal_action, &fatal.previous);
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time)
        catch_signal(real_time, fatal_action);
    // An exit made by the library, or any other, gives the terminal back too.
    static const bool restored_at_exit = std::atexit(restore_terminal_modes) == 0;
    (void)restored_at_exit;
    // Even should the program be moved to the background between a look at
    // the foreground group and a change of the terminal's modes.
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}

bool stop_requested() { return stop_signal_received != 0; }

signals_held::signals_held() { pthread_sigmask(SIG_BLOCK, &from_outside, &before_); }

signals_held::~signals_held() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void set_audio_starting(bool starting) { audio_starting = starting; }

void end_by_stop_signal()
{
    const int received = stop_signal_received;
    if (received == 0)
        return;
    signal(received, SIG_DFL);
    raise(received);
}

void wake_main()
{
    if (wake_pipe[1] >= 0) {
        char byte = 0;
        [[maybe_unused]] ssize_t written = write(wake_pipe[1], &byte, 1);
    }
}

bool wait_to_read(int fd)
{
    while (!stop_requested()) {
        // The handler of a stop signal writes to the wake-up pipe after it
        // sets the flag: one that comes after the look above ends the poll.
        pollfd ready[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (poll(ready, wake_pipe[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return true; // the read says what is wrong
        if (ready[1].revents)
            drain_wake_pipe();
        if (ready[0].revents)
            return !stop_requested();
    }
    return false;
}

console::console(bool keys)
    : status_(keys ? stdout : stderr), status_possible_(isatty(fileno(status_))),
      keys_possible_(keys && status_possible_ && isatty(STDIN_FILENO))
{
}

bool console::in_foreground() const { return tcgetpgrp(fileno(status_)) == getpgrp(); }

void console::take()
{
    if (keys_possible_ && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        modes_before_keys = saved_;
        modes_taken = true;
        set_raw_mode();
    }
    taken_ = true;
}

void console::set_raw_mode() const
{
    termios raw = saved_;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void console::release()
{
    if (!taken_)
        return;
    std::fputc('\n', status_);
    std::fflush(status_);
    drawn_columns_ = 0;
    if (keys_possible_ && modes_taken.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    taken_ = false;
}

void console::follow_job_control()
{
    if (suspend_requested.exchange(false)) {
        release();
        raise(SIGSTOP); // until SIGCONT, after which the foreground is looked at anew
    } else if (continued.exchange(false) && taken_ && keys_possible_) {
        // Stopped by SIGSTOP, which cannot be caught: the shell may have set
        // its own modes meanwhile.
        modes_taken = true;
        set_raw_mode();
    }
    if (!status_possible_)
        return;
    const bool foreground = in_foreground();
    if (foreground && !taken_)
        take();
    else if (!foreground && taken_)
        release();
}

int console::width() const
{
    winsize size{};
    if (ioctl(fileno(status_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void console::draw(const std::string &line)
{
    // A line wider than the terminal has become was wrapped onto more rows
    // (by a terminal that reflows its text): up to the first of them, and
    // clear to the end of the screen.
    const int columns = width();
    const int rows_above = drawn_columns_ > columns ? (drawn_columns_ - 1) / columns : 0;
    if (rows_above > 0)
        std::fprintf(status_, "\r\033[%dA\033[J", rows_above);
    std::fprintf(status_, "\r%s\033[K", line.c_str());
    std::fflush(status_);
    drawn_columns_ = int(text_columns(line));
}

void console::clear()
{
    draw("");
    drawn_columns_ = 0;
}

std::optional<unsigned char> console::read_byte(std::chrono::milliseconds timeout)
{
    pollfd ready[2] = {{wake_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = taken_ && keys_possible_ ? 2 : 1;
    if (poll(ready, count, int(timeout.count())) <= 0)
        return std::nullopt;
    if (ready[0].revents)
        drain_wake_pipe();
    unsigned char byte = 0;
    if (count == 2 && (ready[1].revents & POLLIN) && read(STDIN_FILENO, &byte, 1) == 1)
        return byte;
    return std::nullopt;
}

key console::wait(std::chrono::milliseconds timeout)
{
    std::optional<unsigned char> byte = read_byte(timeout);
    if (!byte)
        return key::none;
    switch (*byte) {
    case 'q':
    case 'Q':
        return key::quit;
    case ' ':
        return key::pause;
    case '+':
    case '=':
    case ']':
        return key::faster;
    case '-':
    case '[':
        return key::slower;
    case '1':
        return key::unit_speed;
    case 'r':
        return key::reverse;
    case 'l':
        return key::loop;
    case '0':
    case '*':
        return key::louder;
    case '9':
    case '/':
        return key::softer;
    case 'm':
        return key::mute;
    case 'n':
        return key::next;
    case 'p':
        return key::previous;
    case '}':
        return key::faster_tempo;
    case '{':
        return key::slower_tempo;
    case ')':
        return key::higher_pitch;
    case '(':
        return key::lower_pitch;
    case '\033':
        break;
    default:
        return key::none;
    }
    // Esc alone, or the start of a sequence such as the arrows' ESC [ C.
    std::optional<unsigned char> next = read_byte(escape_timeout);
    if (!next)
        return key::quit;
    if (*next != '[' && *next != 'O')
        return key::none;
    // Parameters, then a final byte from '@' to '~'.
    while (std::optional<unsigned char> part = read_byte(escape_timeout)) {
        if (*part >= '@' && *part <= '~')
            return *part == 'C' ? key::forth : *part == 'D' ? key::back : key::none;
    }
    return key::none;
}

size_t text_columns(const std::string &text)
{
    // One column per character: every byte but UTF-8's continuation bytes.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string clock_time(double seconds)
{
    const long long tenths = std::llround(std::max(seconds, 0.0) * 10.0);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%04.1f", tenths / 600, double(tenths % 600) / 10.0);
    return text;
}

std::string fit_status(int width, const std::string &before, double fraction,
                       const std::string &after)
{
    constexpr int widest_bar = 30;
    constexpr int narrowest_bar = 5;
    // All but the bar is ASCII: one column per byte.
    const int room = width - 1 - int(before.size() + after.size()) - 3; // " [", "]"
    const int bar_width = std::min(widest_bar, room);
    if (bar_width < narrowest_bar)
        return (before + after).substr(0, size_t(std::max(width - 1, 0)));
    const int filled = int(std::clamp(fraction, 0.0, 1.0) * bar_width + 0.5);
    std::string bar;
    for (int i = 0; i < bar_width; ++i)
        bar += i < filled ? glyph("\u2588", "#") : glyph("\u00b7", "-");
    return before + " [" + bar + "]" + after;
}
