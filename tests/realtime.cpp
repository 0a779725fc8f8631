#include "realtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace test {

namespace {

using namespace std::chrono_literals;

// Starts `arguments` as a process group of its own, its standard output and
// error written to the files given, killed if the calling thread ends first.
pid_t spawn(const std::vector<std::string> &arguments, const std::string &output,
            const std::string &errors)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(argv[0], argv.data());
        dprintf(STDERR_FILENO, "cannot run %s\n", argv[0]);
        _exit(127);
    }
    return pid;
}

// True once `pid` has exited; it is left unreaped, so that its number, and
// that of its process group, stays taken.
bool has_exited(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Ends the process group `pid` leads: SIGTERM, SIGKILL to what is left after
// the leader has ended or a second has passed.
void stop(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    wait_until([&] { return has_exited(pid); }, 1000ms);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool accepts_connections(const std::string &socket_path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool has_content(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

} // namespace

realtime_device::realtime_device(unsigned rate, unsigned channels) : folder_(temp_dir())
{
    // The daemon and every client of it keep to this folder: no system
    // service, session bus or configuration of the machine's is used.
    std::string socket = folder_ + "/native";
    std::string server = "unix:" + socket;
    std::ofstream(folder_ + "/client.conf") << "autospawn = no\n";
    mkdir((folder_ + "/runtime").c_str(), 0700);
    setenv("PULSE_RUNTIME_PATH", (folder_ + "/runtime").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder_ + "/runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", folder_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
    setenv("PULSE_SERVER", server.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_ + "/no-bus").c_str(), 1);
    unsetenv("DISPLAY");

    std::string sample_spec =
        " format=float32le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
    // As root, pulseaudio warns that it is meant for --system, and runs. A
    // sink that renders ahead rewinds when a stream starts, and its monitor
    // then loses the first frames of the sound: this one does not rewind.
    daemon_ =
        spawn({"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
               "--high-priority=no", "--realtime=no", "--log-target=stderr", "--log-level=error",
               "--load=module-null-sink sink_name=pavi_test norewinds=1" + sample_spec,
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
              "/dev/null", log_path());
    bool listening =
        wait_until([&] { return has_exited(daemon_) || accepts_connections(socket); }, 5000ms);
    if (!listening || has_exited(daemon_))
        return;

    // Its output is ALSA's default device; nothing else of ALSA's is loaded.
    use_alsa_config("pcm.!default {\n  type pulse\n  server \"" + server + "\"\n}\n");

    recording_ = folder_ + "/recording.raw";
    recorder_ = spawn({"parec", "--device=pavi_test.monitor", "--raw", "--format=float32le",
                       "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                       "--latency-msec=10"},
                      recording_, log_path());
    // The monitor delivers silence while nothing plays: the first bytes show
    // that recording has begun.
    ready_ = wait_until([&] { return has_exited(recorder_) || has_content(recording_); }, 5000ms) &&
             !has_exited(recorder_);
}

realtime_device::~realtime_device()
{
    stop(recorder_);
    stop(daemon_);
}

bool realtime_device::wait_until_heard(std::chrono::milliseconds limit)
{
    return wait_until(
        [&] {
            const bytes raw = read_bytes(recording_);
            std::vector<float> samples(raw.size() / sizeof(float));
            std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
            return std::any_of(samples.begin(), samples.end(),
                               [](float sample) { return sample != 0; });
        },
        limit);
}

std::vector<float> realtime_device::recording()
{
    std::this_thread::sleep_for(200ms); // what is still on its way from the sink
    stop(recorder_);
    bytes raw = read_bytes(recording_);
    std::vector<float> values(raw.size() / sizeof(float));
    if (!values.empty())
        std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
    return values;
}

void realtime_device::signal_daemon(int signal) { kill(-daemon_, signal); }

void realtime_device::kill_daemon()
{
    stop(recorder_);
    stop(daemon_);
}

std::string realtime_device::log_path() const { return folder_ + "/log"; }

std::string realtime_device::log() const { return read_text(log_path()); }

child_result run_with_device(unsigned rate, unsigned channels, int timeout_seconds,
                             const std::function<void(realtime_device &)> &body)
{
    return run_in_child(
        [&] {
            {
                realtime_device device(rate, channels);
                if (device.ready())
                    body(device);
                else
                    ADD_FAILURE() << "the real-time device did not start: " << device.log();
            }
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        timeout_seconds);
}

} // namespace test
