// pavi as its tests run it: in place of the calling (child) process, in a
// forked child, or on the slave side of a pseudo-terminal; the ramp file they
// play and the command lines they give it.
#pragma once

#include "support.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace test {

// pavi draws in UTF-8 where the locale's character set is UTF-8 and in plain
// ASCII elsewhere: the tests run it in a UTF-8 locale unless they say
// otherwise, whatever the machine's.
inline const bool utf8_locale_set = setenv("LC_ALL", "C.UTF-8", 1) == 0;

// Replaces the calling (child) process with pavi, with SIGINT and SIGQUIT at
// their default actions, as a shell starts a job in the foreground: a shell
// script starts a command in its background with both ignored, and pavi
// keeps ignoring a signal that it started with ignored.
[[noreturn]] inline void exec_pavi(const std::vector<std::string> &arguments)
{
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    std::vector<char *> argv{const_cast<char *>("pavi")};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(PAVI_PROGRAM, argv.data());
    _exit(127);
}

// Runs pavi without a terminal in a forked child, standard error merged into
// the output; `setup` runs in the child after the merge.
inline child_result run_pavi(const std::vector<std::string> &arguments,
                             const std::function<void()> &setup = {})
{
    return run_in_child([&] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        if (setup)
            setup();
        exec_pavi(arguments);
    });
}

inline std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// A command line and what pavi says of it: its exit status and the first line
// of its standard error. Tokens in the arguments and the line stand for paths
// that the test makes (see substituted).
struct command_case {
    const char *name;
    std::vector<std::string> arguments;
    int status;
    std::string first_line;
};

inline void PrintTo(const command_case &c, std::ostream *out) { *out << c.name; }

using substitutions = std::vector<std::pair<std::string, std::string>>;

// `text` with every token of `tokens` replaced by its value.
inline std::string substituted(std::string text, const substitutions &tokens)
{
    for (const auto &[token, value] : tokens)
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), value);
    return text;
}

inline std::vector<std::string> substituted(const std::vector<std::string> &arguments,
                                            const substitutions &tokens)
{
    std::vector<std::string> replaced;
    for (const std::string &argument : arguments)
        replaced.push_back(substituted(argument, tokens));
    return replaced;
}

// A 16-bit file of `frames` frames whose sample i holds 1000 + i, from 1000
// again after 20,000: every sample non-zero and different from its
// neighbours by exactly one step (of 1 / 32768).
constexpr uint32_t ramp_rate = 8000;
constexpr int ramp_frames = 4000; // 0.5 s

inline std::string write_ramp(const std::string &path, int frames = ramp_frames,
                              uint32_t rate = ramp_rate, uint16_t channels = 1)
{
    wav file{.channels = channels, .rate = rate};
    for (int i = 0; i < frames * channels; ++i)
        put_16(file.data, uint16_t(1000 + i % 20000));
    return write_file(path, file.build());
}

// Sample i of a ramp as a float.
inline float ramp(int i) { return float(1000 + i % 20000) / 32768.0f; }

// A program on the slave side of a pseudo-terminal of `columns` columns,
// which becomes its controlling terminal: pavi itself, or an interactive
// shell with job control.
class terminal_session {
public:
    explicit terminal_session(const std::vector<std::string> &arguments, int columns = 200)
        : terminal_session([&] { exec_pavi(arguments); }, columns)
    {
    }
    terminal_session(const std::function<void()> &exec, int columns)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0)
            exec();
    }
    ~terminal_session()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    // Reads what the terminal shows until `text` appears; false when it does
    // not within 10 s.
    bool wait_for(const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || read_some() < 0)
                return false;
        }
        return true;
    }

    // Reads until `text` is shown a second time: the program has drawn it,
    // then waited once (for keys, say) before drawing it again. A test that
    // signals the program waits for this first: under ThreadSanitizer a
    // signal that comes while a thread sets up its first wait is lost.
    bool wait_for_redraw(const std::string &text)
    {
        if (!wait_for(text))
            return false;
        output_.erase(0, output_.find(text) + text.size());
        return wait_for(text);
    }

    // Reads for `time`.
    void read_for(std::chrono::milliseconds time)
    {
        auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline && read_some() >= 0) {
        }
    }

    // Forgets what was shown so far: wait_for looks at what comes next.
    void forget() { output_.clear(); }

    void signal(int signal_number) { kill(pid_, signal_number); }

    void send(const std::string &keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    void resize(int columns)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        ioctl(master_, TIOCSWINSZ, &size); // SIGWINCH to the foreground group
    }

    // Reads until the program has ended and returns its exit status, or -1
    // after 20 s.
    int exit_status()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            read_some();
        }
        pid_ = 0;
        // What it wrote just before it ended may not have been read yet.
        while (read_some(0) > 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The terminal's modes, as the program left them.
    termios modes() const
    {
        termios modes{};
        tcgetattr(master_, &modes);
        return modes;
    }

    const std::string &output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    // Reads what comes within `timeout_ms`: the bytes read, 0 when none came,
    // -1 once the terminal is closed on the program's side.
    ssize_t read_some(int timeout_ms = 50)
    {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1)
            return 0;
        char buffer[4096];
        ssize_t count = read(master_, buffer, sizeof buffer);
        if (count <= 0)
            return -1;
        output_.append(buffer, size_t(count));
        return count;
    }

    pid_t pid_ = 0;
    int master_ = -1;
    std::string output_;
};

} // namespace test
