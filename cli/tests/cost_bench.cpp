// What a playback costs through the tests' real-time PulseAudio device: pavi
// beside sox's play, in turns in one run. For each: the client's CPU time
// (user and system), the sound server's over the same run, the time from
// launch to the first sound the sink's monitor records, and pavi's CPU time
// per thread; then the first sound of a 20-minute FLAC, which pavi streams.
// Prints ratios to sox's play (median and range of the runs).
//
//   cost_bench [SECONDS [RUNS]]     10 s of sound, 5 runs by default

#include "realtime.h"
#include "support.h"

#include <pavi_engine.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned rate = 44100;
constexpr unsigned channels = 2;

double seconds_of(const timeval &time) { return double(time.tv_sec) + time.tv_usec / 1e6; }

// User and system time of a process or thread from its stat file, seconds.
double cpu_of(const std::string &stat_path)
{
    std::ifstream file(stat_path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A thread's time on a CPU from its schedstat file, seconds (nanoseconds
// there, where stat counts ticks of 10 ms).
double thread_cpu_of(const std::string &schedstat_path)
{
    std::ifstream file(schedstat_path);
    double nanoseconds = 0.0;
    file >> nanoseconds;
    return nanoseconds / 1e9;
}

off_t size_of(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

struct run_result {
    double client = 0.0;                   // CPU seconds
    double server = 0.0;                   // CPU seconds
    double first_sound = 0.0;              // seconds from launch
    std::map<std::string, double> threads; // "tid order: CPU seconds", the last seen
};

// Runs the program to its end, sampling its threads' CPU every 20 ms.
run_result run(const std::vector<std::string> &arguments, test::realtime_device &device)
{
    run_result result;
    const std::string recording = device.recording_path();
    const double server_before = cpu_of("/proc/" + std::to_string(device.daemon_pid()) + "/stat");
    const off_t recorded_before = size_of(recording);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::map<long, double> thread_cpu;
    for (;;) {
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, WNOHANG, &usage) == child) {
            result.client = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
            break;
        }
        const std::string tasks = "/proc/" + std::to_string(child) + "/task";
        if (DIR *dir = opendir(tasks.c_str())) {
            while (dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    thread_cpu[std::atol(entry->d_name)] =
                        thread_cpu_of(tasks + "/" + entry->d_name + "/schedstat");
            closedir(dir);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int order = 0;
    for (const auto &[tid, cpu] : thread_cpu)
        result.threads[(tid == child ? std::string("main") : "thread " + std::to_string(++order))] =
            cpu;
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the sound's tail recorded
    result.server =
        cpu_of("/proc/" + std::to_string(device.daemon_pid()) + "/stat") - server_before;
    // The recorder's file grows in real time: frames recorded after the
    // launch until the first that is not silence.
    const test::bytes raw = test::read_bytes(recording);
    const size_t frame_bytes = channels * sizeof(float);
    const size_t from = size_t(recorded_before) / frame_bytes;
    for (size_t frame = from; (frame + 1) * frame_bytes <= raw.size(); ++frame) {
        float value = 0.0f;
        std::memcpy(&value, raw.data() + frame * frame_bytes, sizeof value);
        if (value != 0.0f) {
            result.first_sound = double(frame - from) / rate;
            break;
        }
    }
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_ratio(const char *what, const std::vector<double> &pavi, const std::vector<double> &sox)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < pavi.size(); ++i)
        ratios.push_back(sox[i] > 0.0 ? pavi[i] / sox[i] : 0.0);
    std::printf("%-22s pavi %.3f  sox %.3f  ratio %.2f [%.2f-%.2f]\n", what, median(pavi),
                median(sox), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string dir = test::temp_dir();
    const std::string sound = dir + "/tone.wav";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + sound + " synth " +
                             std::to_string(seconds) + " sine 440 vol 0.5";
    if (std::system(make.c_str()) != 0)
        return 1;
    test::realtime_device device(rate, channels);
    if (!device.ready()) {
        std::fprintf(stderr, "the real-time device did not start:\n%s\n", device.log().c_str());
        return 1;
    }
    // What starting and ending PortAudio alone takes (it probes every host
    // API), which any program on it pays before its first sound.
    std::vector<double> portaudio_start;
    for (int i = 0; i < runs; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        PV_device_info *devices = nullptr;
        int count = 0;
        if (PV_list_devices(&devices, &count) == PV_OK)
            std::free(devices);
        portaudio_start.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    const std::vector<std::string> pavi{PAVI_PROGRAM, "play", "-q", sound};
    const std::vector<std::string> sox{"play", "-q", sound};
    std::vector<double> client[2], server[2], total[2], first[2];
    for (int i = 0; i < runs; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (turn + i) % 2; // a different one first each run
            const run_result result = run(which == 0 ? pavi : sox, device);
            client[which].push_back(result.client);
            server[which].push_back(result.server);
            total[which].push_back(result.client + result.server);
            first[which].push_back(result.first_sound);
            if (which == 0) {
                std::printf("pavi run %d threads:", i + 1);
                for (const auto &[name, cpu] : result.threads)
                    std::printf("  %s %.4f s", name.c_str(), cpu);
                std::printf("\n");
            }
        }
    }
    std::printf("%d runs of %g s of stereo sound at 44100 Hz, CPU seconds per run:\n", runs,
                seconds);
    print_ratio("client CPU", client[0], client[1]);
    print_ratio("server CPU", server[0], server[1]);
    print_ratio("client + server CPU", total[0], total[1]);
    print_ratio("launch to first sound", first[0], first[1]);
    std::printf("PortAudio's start and end alone (PV_list_devices): %.3f s\n",
                median(portaudio_start));

    // A 20-minute FLAC, which pavi streams: its first sound, beside sox's
    // play of the same file, 2 s of it each.
    const std::string long_sound = dir + "/long.flac";
    const std::string make_long =
        "sox -n -r 44100 -c 2 -b 16 " + long_sound + " synth 1200 sine 440 vol 0.5";
    if (std::system(make_long.c_str()) != 0)
        return 1;
    std::vector<double> long_first[2];
    for (int i = 0; i < runs; ++i)
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (turn + i) % 2;
            const std::vector<std::string> arguments =
                which == 0 ? std::vector<std::string>{PAVI_PROGRAM, "play", "-q",
                                                      "--duration", "2",    long_sound}
                           : std::vector<std::string>{"play", "-q", long_sound, "trim", "0", "2"};
            long_first[which].push_back(run(arguments, device).first_sound);
        }
    print_ratio("20-min FLAC to sound", long_first[0], long_first[1]);
    return 0;
}
