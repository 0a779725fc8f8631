// A test device that plays in real time: PulseAudio's null sink, in a daemon
// of the test's own, with ALSA's default device pointed at it and its monitor
// recorded to a file. Only for tests where timing matters: the file capture
// of support.h is far faster.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support.h"

namespace test {

class realtime_device {
public:
    // In the calling process (a child of run_in_child), starts the daemon and
    // the recorder of `channels` float channels at `rate` frames per second
    // and points ALSA's default device at the sink. Check ready() before use.
    realtime_device(unsigned rate, unsigned channels);
    // Stops the recorder and the daemon, by their process groups.
    ~realtime_device();
    realtime_device(const realtime_device &) = delete;
    realtime_device &operator=(const realtime_device &) = delete;

    // True once the daemon runs and the recorder has begun to record.
    bool ready() const { return ready_; }
    // Waits until the recording holds a sample that is not silence: something
    // played has been heard. False after `limit`.
    bool wait_until_heard(std::chrono::milliseconds limit);
    // Waits for what is still on its way to reach the recording, stops the
    // recorder and returns the recorded floats, interleaved.
    std::vector<float> recording();
    // Sends `signal` to the daemon: SIGKILL to make the sound server die,
    // SIGSTOP to freeze it (SIGCONT before the device is stopped).
    void signal_daemon(int signal);
    // Ends the daemon (and the recorder with it), as a sound server that
    // goes away does.
    void kill_daemon();
    // What the daemon and the recorder printed, for a failure message.
    std::string log() const;
    // The daemon's process, whose CPU time a benchmark reads; the file the
    // recorder appends to as it records.
    pid_t daemon_pid() const { return daemon_; }
    const std::string &recording_path() const { return recording_; }

private:
    std::string log_path() const;

    std::string folder_;
    std::string recording_;
    pid_t daemon_ = -1;
    pid_t recorder_ = -1;
    bool ready_ = false;
};

// Runs `body` in a child (run_in_child, killed after `timeout_seconds`) with
// a real-time device of `channels` channels at `rate`, stopped when `body`
// returns; the child exits 1 after a failure.
child_result run_with_device(unsigned rate, unsigned channels, int timeout_seconds,
                             const std::function<void(realtime_device &)> &body);

} // namespace test
