#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_signal_received = 0; // its number

void note_stop_signal(int signal_number) { stop_signal_received = signal_number; }

} // namespace

raw_terminal::raw_terminal()
{
    tcgetattr(STDIN_FILENO, &saved_);
    termios raw = saved_;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

raw_terminal::~raw_terminal() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }

std::optional<char> raw_terminal::read_key(std::chrono::milliseconds timeout)
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char key = 0;
    if (poll(&input, 1, int(timeout.count())) == 1 && read(STDIN_FILENO, &key, 1) == 1)
        return key;
    return std::nullopt;
}

void catch_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

bool stop_requested() { return stop_signal_received != 0; }

void end_by_stop_signal()
{
    if (stop_signal_received == 0)
        return;
    signal(stop_signal_received, SIG_DFL);
    raise(stop_signal_received);
}
