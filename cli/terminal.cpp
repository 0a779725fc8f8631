#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

// Set by the signal handler, which may run on any thread (the audio thread's
// too): lock-free atomics, safe in a handler and between threads.
std::atomic<int> stop_signal_received{0}; // its number
std::atomic<bool> suspend_requested{false};
std::atomic<bool> continued{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int wake_pipe[2] = {-1, -1};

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
    struct sigaction action = {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH})
        sigaction(signal_number, &action, nullptr);
    // Even should the program be moved to the background between a look at
    // the foreground group and a change of the terminal's modes.
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}

bool stop_requested() { return stop_signal_received != 0; }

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

console::console()
    : status_possible_(isatty(STDOUT_FILENO)),
      keys_possible_(status_possible_ && isatty(STDIN_FILENO))
{
}

bool console::in_foreground() const { return tcgetpgrp(STDOUT_FILENO) == getpgrp(); }

void console::take()
{
    if (keys_possible_ && tcgetattr(STDIN_FILENO, &saved_) == 0)
        set_raw_mode();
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
    std::printf("\n");
    std::fflush(stdout);
    if (keys_possible_)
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
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void console::draw(const std::string &line) const
{
    std::printf("\r%s\033[K", line.c_str());
    std::fflush(stdout);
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
        return key::faster;
    case '-':
        return key::slower;
    case '1':
        return key::unit_speed;
    case 'r':
        return key::reverse;
    case 'l':
        return key::loop;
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
        bar += i < filled ? "\u2588" : "\u00b7";
    return before + " [" + bar + "]" + after;
}
