// Streamed voices over 20-minute files (WAV 16-bit, FLAC, Ogg Vorbis, MP3,
// written by sox and lame into DIR): the peak memory of a program streaming
// one at several speeds and with a seek every second, the delay of the first
// frame, the decode thread's CPU beside reading the file whole with
// libsndfile, 32 streamed voices at once, and the CPU of 32 paused ones. The
// engine plays into ALSA's null device through a file plugin, far faster than
// real time.
//   stream_bench DIR
#include "measure.h"
#include "pavi_engine.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr double rate = 44100;
constexpr int minutes = 20;

// The value of a "Name:   1234 kB" line of /proc/self/status, in kB.
long status_kb(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

// CPU seconds of this process's threads named `name`.
double thread_cpu_seconds(const char *name)
{
    double total = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks ? readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        unsigned long long ns = 0;
        if (comm == name && (std::ifstream(base + "/schedstat") >> ns))
            total += double(ns) * 1e-9;
    }
    if (tasks)
        closedir(tasks);
    return total;
}

double cpu_seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

PV_engine *open_engine()
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.sample_rate = rate;
    options.channel_count = 2;
    PV_engine *engine = nullptr;
    if (PV_result result = PV_open_engine(&options, &engine); result != PV_OK)
        fail(std::string("no engine: ") + PV_result_text(result) + ": " + PV_last_error_detail());
    return engine;
}

uint64_t frames_played(PV_engine *engine)
{
    PV_engine_info info{};
    PV_get_engine_info(engine, &info);
    return info.frames_played;
}

PV_voice *play_file(PV_engine *engine, const std::string &path, double speed, double start,
                    bool paused = false)
{
    PV_voice_options options;
    PV_default_voice_options(&options);
    options.speed = speed;
    options.start_frame = start;
    options.paused = paused;
    PV_voice *voice = nullptr;
    if (PV_result result = PV_play_sound_file(engine, path.c_str(), &options, 0, &voice);
        result != PV_OK)
        fail(path + ": " + PV_result_text(result) + ": " + PV_last_error_detail());
    return voice;
}

// Runs `body` in a child process and returns what it printed.
std::string in_child(const std::function<void(FILE *)> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        fail("pipe");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *out = fdopen(fds[1], "w");
        body(out);
        std::fclose(out);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a measuring child failed: " + text);
    return text;
}

struct scenario {
    const char *name;
    double speed;
    bool seek_every_second;
};

// One voice streaming `path` for `sound_seconds` of output: peak RSS over an
// engine playing nothing for as long, starved frames, times real time.
void memory_row(const std::string &path, const scenario &s, double sound_seconds)
{
    std::string text = in_child([&](FILE *out) {
        PV_engine *engine = open_engine();
        const uint64_t total = uint64_t(minutes * 60 * rate);
        PV_voice *voice = s.name[0] == '-' ? nullptr
                                           : play_file(engine, path, s.speed,
                                                       s.speed < 0 ? double(total - 1) : 0);
        uint64_t start = frames_played(engine), next_seek = start + uint64_t(rate);
        auto began = std::chrono::steady_clock::now();
        uint32_t random = 1;
        while (frames_played(engine) < start + uint64_t(sound_seconds * rate)) {
            if (voice && s.seek_every_second && frames_played(engine) >= next_seek) {
                random = random * 1103515245u + 12345u;
                PV_seek_voice(voice, double(random % uint32_t(total - uint64_t(rate))));
                next_seek += uint64_t(rate);
            }
            std::this_thread::sleep_for(200us);
        }
        double wall = seconds_since(began);
        PV_voice_state state{};
        if (voice)
            PV_get_voice_state(voice, &state);
        std::fprintf(out, "%ld %llu %.0f %d\n", status_kb("VmHWM:"),
                     (unsigned long long)state.starved_frames, sound_seconds / wall,
                     int(state.end_result));
        PV_close_engine(engine);
    });
    long kb = 0, speedup = 0;
    unsigned long long starved = 0;
    int result = 0;
    std::sscanf(text.c_str(), "%ld %llu %ld %d", &kb, &starved, &speedup, &result);
    std::printf("  %-22s peak RSS %7.1f MB  starved %llu  %ldx real time%s\n", s.name,
                double(kb) / 1024, starved, speedup, result ? "  ENDED WITH A FAILURE" : "");
}

// The first frame: PV_play_sound_file's return (its first block decoded), and
// until the voice's position has moved, at random starts: medians of 40 and
// the worst.
void first_frame_row(const std::string &path)
{
    std::string text = in_child([&](FILE *out) {
        PV_engine *engine = open_engine();
        std::vector<double> call, moved;
        uint32_t random = 7;
        for (int i = 0; i < 41; ++i) {
            random = random * 1103515245u + 12345u;
            double start = double(random % uint32_t(minutes * 60 * rate - rate));
            auto began = std::chrono::steady_clock::now();
            PV_voice *voice = play_file(engine, path, 1, start);
            double returned = seconds_since(began);
            PV_voice_state state{};
            do
                PV_get_voice_state(voice, &state);
            while (state.position <= start + 1 && seconds_since(began) < 1);
            if (i > 0) { // the first opens the file's pages and the engine's stream
                call.push_back(returned);
                moved.push_back(seconds_since(began));
            }
            PV_release_voice(voice);
        }
        std::fprintf(out, "%.2f %.2f %.2f\n", median(call) * 1e3, median(moved) * 1e3,
                     *std::max_element(moved.begin(), moved.end()) * 1e3);
        PV_close_engine(engine);
    });
    double call = 0, moved = 0, worst = 0;
    std::sscanf(text.c_str(), "%lf %lf %lf", &call, &moved, &worst);
    std::printf("  first frame: the call returns in %.2f ms, the position moves after %.2f ms "
                "(worst %.2f ms): %s\n",
                call, moved, worst, worst < 50 ? "met" : "MISSED");
}

// The decode thread's CPU over the whole file at speed 1, beside libsndfile
// reading it whole (sf_readf_float through a buffer of 4096 frames).
void cpu_row(const std::string &path)
{
    std::string text = in_child([&](FILE *out) {
        PV_engine *engine = open_engine();
        PV_voice *voice = play_file(engine, path, 1, 0);
        PV_voice_state state{};
        do {
            std::this_thread::sleep_for(5ms);
            PV_get_voice_state(voice, &state);
        } while (!state.ended);
        std::fprintf(out, "%.3f %llu\n", thread_cpu_seconds("pavi-stream"),
                     (unsigned long long)state.starved_frames);
        PV_close_engine(engine);
    });
    double streamed = 0;
    unsigned long long starved = 0;
    std::sscanf(text.c_str(), "%lf %llu", &streamed, &starved);

    double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> buffer(size_t(4096) * info.channels);
    while (sf_readf_float(file, buffer.data(), 4096) > 0) {
    }
    sf_close(file);
    double whole = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    std::printf("  decode thread %.2f s CPU over the whole file, libsndfile reading it whole "
                "%.2f s: %.2fx (starved %llu)\n",
                streamed, whole, streamed / whole, starved);
}

// The mixer's cost of streamed voices beside the same sound in memory: 16
// voices of the file's first minute at speeds from 0.7 to 1.3 (sinc), on an
// offline engine for 20 s of output, in buffers of 512 frames; the render
// thread's CPU (the decode threads apart, the render waiting for them), in 5
// rounds of both, the order turning. Pavi-streamed / in memory.
void mix_row(const std::string &path)
{
    const uint32_t frames = uint32_t(60 * rate);
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> samples(size_t(frames) * 2);
    if (!file || sf_readf_float(file, samples.data(), frames) != frames)
        fail("cannot read the first minute of " + path);
    sf_close(file);
    const PV_audio_stream sound{samples.data(), rate, 2, frames};
    auto render = [&](bool streamed) {
        PV_engine_options engine_options;
        PV_default_engine_options(&engine_options);
        engine_options.offline = 1;
        engine_options.sample_rate = 48000;
        engine_options.channel_count = 2;
        PV_engine *engine = nullptr;
        if (PV_open_engine(&engine_options, &engine) != PV_OK)
            fail("no offline engine");
        for (int v = 0; v < 16; ++v) {
            PV_voice_options options;
            PV_default_voice_options(&options);
            options.speed = 0.7 + 0.04 * v;
            options.loop = 1;
            PV_voice *voice = nullptr;
            PV_result result = streamed ? PV_play_sound_file_part(engine, path.c_str(), 0, frames,
                                                                  &options, 0, &voice)
                                        : PV_play_sound(engine, &sound, &options, &voice);
            if (result != PV_OK)
                fail(std::string("no voice: ") + PV_result_text(result));
        }
        std::vector<float> out(512 * 2);
        const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int b = 0; b < 20 * 48000 / 512; ++b)
            PV_render_engine(engine, out.data(), 512);
        const double seconds = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
        PV_close_engine(engine);
        return seconds;
    };
    std::vector<double> streamed, in_memory;
    for (int round = 0; round < 5; ++round)
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2)
                streamed.push_back(render(true));
            else
                in_memory.push_back(render(false));
        }
    const ratios r = paired(streamed, in_memory);
    std::printf("  mixing 16 sinc voices: streamed %.3f s, in memory %.3f s of the render "
                "thread: %s\n",
                median(streamed), median(in_memory), show(r).c_str());
}

// 32 voices of the file at once, from starts spread over it, started together
// (PV_resume_voices) as a program that wants them in time starts them, for
// 30 s of output.
void many_voices_row(const std::string &path)
{
    std::string text = in_child([&](FILE *out) {
        PV_engine *engine = open_engine();
        std::vector<PV_voice *> voices;
        for (int v = 0; v < 32; ++v)
            voices.push_back(play_file(engine, path, 1, double(v) * 30 * rate, true));
        std::this_thread::sleep_for(20ms);
        PV_resume_voices(voices.data(), voices.size());
        uint64_t start = frames_played(engine);
        auto began = std::chrono::steady_clock::now();
        while (frames_played(engine) < start + uint64_t(30 * rate))
            std::this_thread::sleep_for(1ms);
        double wall = seconds_since(began);
        uint64_t starved = 0;
        for (PV_voice *voice : voices) {
            PV_voice_state state{};
            PV_get_voice_state(voice, &state);
            starved += state.starved_frames;
        }
        std::fprintf(out, "%llu %.1f %ld\n", (unsigned long long)starved, 30 / wall,
                     status_kb("VmHWM:"));
        PV_close_engine(engine);
    });
    unsigned long long starved = 0;
    double speedup = 0;
    long kb = 0;
    std::sscanf(text.c_str(), "%llu %lf %ld", &starved, &speedup, &kb);
    std::printf("  32 voices at %.1fx real time: %llu frames starved, peak RSS %.1f MB: %s\n",
                speedup, starved, double(kb) / 1024, starved == 0 ? "met" : "MISSED");
}

// The decode threads of 32 paused voices, their rings full: their CPU over
// 2 s, which is what idle voices cost.
void idle_row(const std::string &path)
{
    std::string text = in_child([&](FILE *out) {
        PV_engine *engine = open_engine();
        std::vector<PV_voice *> voices;
        for (int v = 0; v < 32; ++v)
            voices.push_back(play_file(engine, path, 1, double(v) * 30 * rate, true));
        std::this_thread::sleep_for(1s);
        double before = thread_cpu_seconds("pavi-stream");
        std::this_thread::sleep_for(2s);
        std::fprintf(out, "%.6f\n", thread_cpu_seconds("pavi-stream") - before);
        PV_close_engine(engine);
    });
    double cpu = std::atof(text.c_str());
    std::printf("  32 paused voices: their decode threads take %.3f ms of CPU a second "
                "(%.1f us a voice)\n",
                cpu / 2 * 1e3, cpu / 2 / 32 * 1e6);
}

void run_tool(const std::string &command)
{
    if (std::system(command.c_str()) != 0)
        fail("failed: " + command);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: stream_bench DIR [KIND...] (KIND: wav, flac, ogg or mp3; all when none)");
    std::string dir = std::string(argv[1]) + "/stream_bench";
    run_tool("mkdir -p " + dir);
    // ALSA's default device: a file plugin over the null device, as the tests' fast capture.
    std::ofstream(dir + "/asoundrc")
        << "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
           "  format \"raw\"\n}\n";
    setenv("ALSA_CONFIG_PATH", (dir + "/asoundrc").c_str(), 1);

    const std::string wav = dir + "/long.wav";
    std::printf("Writing %d-minute stereo files at 44.1 kHz into %s\n", minutes, dir.c_str());
    run_tool("sox -n -r 44100 -c 2 -b 16 " + wav + " synth " + std::to_string(minutes * 60) +
             " pinknoise pinknoise vol 0.5");
    run_tool("sox " + wav + " " + dir + "/long.flac");
    run_tool("sox " + wav + " " + dir + "/long.ogg");
    run_tool("lame --quiet -V 2 " + wav + " " + dir + "/long.mp3");

    const scenario scenarios[] = {
        {"- an engine, no voice", 1, false},
        {"speed 1", 1, false},
        {"speed -1", -1, false},
        {"speed 2", 2, false},
        {"speed 0.5", 0.5, false},
        {"a seek every second", 1, true},
    };
    for (const char *kind : {"wav", "flac", "ogg", "mp3"}) {
        if (argc > 2 && std::find(argv + 2, argv + argc, std::string(kind)) == argv + argc)
            continue;
        std::string path = dir + "/long." + kind;
        std::printf("%s (%.0f MB; in memory as floats it would take %.0f MB):\n", kind,
                    double(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) / 1e6,
                    minutes * 60 * rate * 2 * 4 / 1e6);
        for (const scenario &s : scenarios)
            memory_row(path, s, 120);
        first_frame_row(path);
        mix_row(path);
        cpu_row(path);
        many_voices_row(path);
        idle_row(path);
    }
    run_tool("rm -rf " + dir);
    return 0;
}
