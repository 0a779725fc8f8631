/*
 * Gives the tests temporary folders, file reading and writing, child processes, a substitute ALSA
 * configuration and checks on captured sound. A typical path has run_in_child fork and run a body,
 * which calls capture_playback to point ALSA at a file and then plays. The child's stdout and exit
 * code come back to the parent as a result to compare. The folders lie under one root shared
 * through temp_root, and the ALSA helpers work by changing the environment of the process that
 * calls them, so they belong before playback opens a device.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace test {

// Every folder a test process makes, its forked children's included, lies in
// one root that the process removes when it exits.
static const std::string &temp_root()
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string &root = *new std::string([] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pavi-test-XXXXXX";
        // mkdtemp writes the folder's real name over the X's in place, so pattern holds the
        // finished path afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // A forked child inherits the exit handler, and one that leaves through exit() runs it.
        // Comparing process ids keeps it from removing the root its parent still uses.
        static const pid_t owner = getpid();
        std::atexit([] {
            if (getpid() == owner)
                std::filesystem::remove_all(temp_root());
        });
        return pattern;
    }());
    return root;
}

std::string temp_dir()
{
    std::string pattern = temp_root() + "/XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string write_file(const std::string &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    return path;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // tellg gives -1 for a file that did not open, which the max turns into an empty result.
    bytes content(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(content.data()), std::streamsize(content.size()));
    content.resize(size_t(in.gcount()));
    return content;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

child_result run_in_child(const std::function<void()> &body, int timeout_seconds)
{
    std::string output_path = temp_dir() + "/stdout";
    // Output still buffered at the fork would be copied into the child and flushed into its
    // capture file as well.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();                         // no controlling terminal: /dev/tty cannot be opened
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test that was killed
        int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        body();
        // _exit skips both the flushing of stdio and the exit handlers, so buffered output has to
        // go out here. A body that calls exit() never gets this far.
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that no zombie stays and status holds its signal.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child ran longer than " << timeout_seconds << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by a signal gives 128 plus its number, as a shell does: SIGKILL, 9, becomes
    // 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {read_text(output_path), code};
}

void use_alsa_config(const std::string &config)
{
    std::string home = temp_dir();
    std::ofstream(home + "/.asoundrc") << config;
    setenv("HOME", home.c_str(), 1);
    setenv("ALSA_CONFIG_PATH", (home + "/.asoundrc").c_str(), 1);
}

static std::string file_device(const std::string &path, const char *format)
{
    return "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" + path +
           "\"\n  format \"" + format + "\"\n}\n";
}

// Returns the path without creating the file, so a caller may first put something else there, such
// as a symlink.
std::string capture_playback(bool as_wav)
{
    std::string capture = temp_dir() + (as_wav ? "/capture.wav" : "/capture.raw");
    use_alsa_config(file_device(capture, as_wav ? "wav" : "raw"));
    return capture;
}

void discard_playback() { use_alsa_config(file_device("/dev/null", "raw")); }

void remove_audio_devices() { use_alsa_config("pcm.missing { type hw card 99 }\n"); }

// Drops leading silence by whole frames, which keeps the channels aligned: with two channels, 0,
// 0, 0, 0.5 becomes 0, 0.5. A capture of nothing but silent frames comes back empty.
std::vector<float> captured_frames(const std::string &path, unsigned channels)
{
    bytes raw = read_bytes(path);
    std::vector<float> values(raw.size() / sizeof(float));
    if (!values.empty())
        std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
    size_t first = 0;
    while (first + channels <= values.size()) {
        bool silent = true;
        for (unsigned c = 0; c < channels; ++c)
            silent = silent && values[first + c] == 0.0f;
        if (!silent)
            break;
        first += channels;
    }
    return std::vector<float>(values.begin() + long(first), values.end());
}

void expect_sound_then_silence(const std::vector<float> &heard, const std::vector<float> &expected,
                               double tolerance)
{
    // Checked first because the loop below indexes heard up to the expected size. A failed ASSERT
    // returns from this function, not from the test that called it.
    ASSERT_GE(heard.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(heard[i], expected[i], tolerance) << "sample " << i;
    for (size_t i = expected.size(); i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0.0f) << "sound after the end, at sample " << i;
}

void count_end(void *pointer)
{
    auto *counter = static_cast<end_counter *>(pointer);
    counter->last_pointer = pointer;
    // Counted last, so a thread that sees the new count also sees last_pointer.
    counter->calls.fetch_add(1);
}

// The record comes from malloc and so must be released with free(), not delete. Without a counter
// it has no end function.
pa_callback_data *make_record(float *samples, uint32_t frames, uint32_t channels, float start,
                              double *speed, uint8_t *loop, end_counter *counter)
{
    auto *record = static_cast<pa_callback_data *>(std::malloc(sizeof(pa_callback_data)));
    *record = pa_callback_data{start,   samples, channels, frames,
                               nullptr, speed,   loop,     counter ? count_end : nullptr,
                               counter};
    return record;
}

} // namespace test
