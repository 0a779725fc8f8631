// Allocation failures, under the tests' allocator (fail_malloc.cpp, preloaded). Each allocation
// of a scripted run of calls fails in turn, in a forked child. One run is the engine offline
// (reads from a file and from memory, voices from memory and from WAV, Ogg Vorbis and MP3 files,
// renders, a seek, releases, the close) and the documented loader; another is on the tests' ALSA
// device (the devices listed, an engine opened, a voice played and released, the close) and the
// documented player. No run may abort or crash, but in a library after a library's allocation
// failed (libvorbis does not check its own) and by the documented player's ends on a PortAudio
// failure; a call during which an allocation of Pavi's own failed returns PV_ERROR_NO_MEMORY, or
// succeeds all the same; one in which a library's failed may also give a cause that does not
// blame the call (see blames_the_call); any other call gives what it gives without a failure, and
// so does a failed call tried again. And no allocation of Pavi's is made while the library loads.
#include "engine_test_support.h"
#include "pavi.h"
#include "pavi_engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
[[gnu::weak]] void fail_malloc_at(long n, void **frames, int capacity, int *depth);
[[gnu::weak]] long fail_malloc_count(void);
[[gnu::weak]] void *const *fail_malloc_loaded(int *count);
}

namespace {

// The callers of the allocations made before this initialiser, which runs after every library's.
const std::vector<void *> load_callers = [] {
    int count = 0;
    void *const *callers = fail_malloc_loaded ? fail_malloc_loaded(&count) : nullptr;
    return callers ? std::vector<void *>(callers, callers + count) : std::vector<void *>{};
}();

bool preloaded() { return fail_malloc_at && fail_malloc_count && fail_malloc_loaded; }

const char *const not_preloaded = "run with LD_PRELOAD naming libfail_malloc.so, as CTest does";

// Where an address lies: its object's file name and the offset in it.
struct place {
    std::string object;
    uintptr_t offset = 0;
    bool pavi() const { return object.starts_with("libpavi.so"); }
    std::string text() const
    {
        char hex[32];
        std::snprintf(hex, sizeof hex, "+0x%zx", size_t(offset));
        return object + hex;
    }
};

place place_of(void *address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {"?", uintptr_t(address)};
    std::string name = info.dli_fname;
    name = name.substr(name.rfind('/') + 1);
    return {name, uintptr_t(address) - uintptr_t(info.dli_fbase)};
}

bool in_runtime(const place &p)
{
    for (const char *prefix :
         {"libfail_malloc", "libc.so", "libstdc++", "libgcc_s", "libm.so", "ld-linux"})
        if (p.object.starts_with(prefix))
            return true;
    return false;
}

// Who asked for an allocation: the first frame outside the allocator, the C and C++ runtimes and
// the loader. Pavi's own allocations are those asked by libpavi, directly or through the C++
// library (a string, a vector, a thread).
place asker(void *const *frames, int depth)
{
    for (int i = 0; i < depth; ++i)
        if (place p = place_of(frames[i]); !in_runtime(p))
            return p;
    return {"?", 0};
}

// Where a crash happened, from the stack its signal handler saw: past the handler and the C
// library's return from it, the first frame outside the runtimes (an abort's caller).
place crash_site(void *const *frames, int depth)
{
    int first = 0;
    while (first < depth && !place_of(frames[first]).object.starts_with("libc.so"))
        ++first;
    return first < depth ? asker(frames + first, depth - first) : place{"?", 0};
}

TEST(Allocation, NothingOfPavisAllocatesWhileTheLibraryLoads)
{
    ASSERT_TRUE(preloaded()) << not_preloaded;
    ASSERT_FALSE(load_callers.empty());
    std::string pavi_callers;
    for (void *caller : load_callers)
        if (place p = place_of(caller); p.pavi())
            pavi_callers += " " + p.text();
    EXPECT_EQ(pavi_callers, "") << "allocations asked by libpavi while it loaded";
}

// ---- The scripted runs ---------------------------------------------------------------

constexpr int most_frames = 48;
constexpr int most_steps = 32;

struct step_record {
    const char *name;
    int expected; // the result without a failure
    int result;
    int retried;                      // the result of the call tried again, or -1
    bool failed_before, failed_after; // had the allocation failed before, after the call
    char detail[160];                 // PV_last_error_detail() after a result not expected
    bool documented;                  // a call of pavi.h's, which prints why it refuses
};

// A child's exit status when an exception left a call of the library.
constexpr int exception_status = 4;

// What a child tells its parent, in memory they share.
struct child_report {
    void *frames[most_frames];
    int depth; // of the failed allocation's stack; -1 until it fails
    int step_count;
    step_record steps[most_steps];
    long allocations;                // counted by the allocator in the whole run
    void *crash_frames[most_frames]; // the stack of a signal that ended the run
    int crash_depth;
    bool finished;   // the run reached its end
    char said[1024]; // what the run printed on standard output and standard error
};

struct files {
    std::string wav, ogg, mp3;
    test::bytes wav_bytes;
};

const files &script_files()
{
    static const files made = [] {
        std::string dir = test::temp_dir();
        files f{dir + "/a.wav", dir + "/a.ogg", dir + "/a.mp3", {}};
        const std::string synth = " synth 0.3 sine 300-3000";
        for (const std::string &command :
             {"sox -V1 -n -r 44100 -c 2 -b 16 " + f.wav + synth,
              "sox -V1 -n -r 44100 -c 2 " + f.ogg + synth,
              "sox -V1 -n -r 44100 -c 2 -b 16 " + f.mp3 + ".wav" + synth +
                  " && lame --quiet -V 2 " + f.mp3 + ".wav " + f.mp3})
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("cannot make the sound files: " + command);
        f.wav_bytes = test::read_bytes(f.wav);
        return f;
    }();
    return made;
}

enum class run_kind { offline, device };

// A run's state: nothing of it allocates while the allocation is armed, but the library.
struct script {
    run_kind kind;
    const files &in;
    child_report &report;
    PV_audio_stream *read = nullptr, *from_memory = nullptr, *loaded = nullptr;
    PV_engine *engine = nullptr;
    PV_voice *voices[4] = {};
    float frames[2 * 1024] = {};

    bool failed() const { return std::atomic_ref(report.depth).load() >= 0; }

    // Runs `call` as step `name`, and again if it gives another result than `expected`; true
    // when either succeeded.
    template <typename Call> bool step(const char *name, Call call, PV_result expected = PV_OK)
    {
        step_record &record = report.steps[report.step_count++];
        record = {name, expected, 0, -1, failed(), false, "", false};
        try {
            record.result = call();
            record.failed_after = failed();
            if (record.result != expected)
                std::snprintf(record.detail, sizeof record.detail, "%s", PV_last_error_detail());
            if (record.result != expected)
                record.retried = call();
        } catch (...) {
            _exit(exception_status);
        }
        return record.result == PV_OK || record.retried == PV_OK;
    }

    // A call of pavi.h's, which returns null and prints why where the engine's calls return a
    // result: PV_ERROR_NO_MEMORY stands for the null.
    template <typename Call> void documented_step(const char *name, Call call)
    {
        step(name, [&] { return call() ? PV_OK : PV_ERROR_NO_MEMORY; });
        report.steps[report.step_count - 1].documented = true;
    }

    // Notes `result` as a step's, one that began when failed() was `failed_before`.
    void note(const char *name, int result, bool failed_before)
    {
        step_record &record = report.steps[report.step_count++];
        record = {name, PV_OK, result, -1, failed_before, failed(), "", false};
    }

    void run()
    {
        if (kind == run_kind::offline)
            run_offline();
        else
            run_on_device();
        report.finished = true;
    }

    void run_offline()
    {
        step("read a WAV file", [&] { return PV_read_sound_file(in.wav.c_str(), &read, nullptr); });
        step("read WAV bytes", [&] {
            return PV_read_sound_memory(in.wav_bytes.data(), in.wav_bytes.size(), &from_memory,
                                        nullptr);
        });
        PV_engine_options options;
        PV_default_engine_options(&options);
        options.offline = 1;
        options.voice_count = 4;
        if (step("open an offline engine", [&] { return PV_open_engine(&options, &engine); })) {
            play_offline();
            step("close the engine", [&] { return PV_close_engine(engine); });
        }
        for (PV_audio_stream *sound : {read, from_memory})
            if (sound) {
                std::free(sound->pcm_data);
                std::free(sound);
            }
        documented_step("load with the documented loader", [&] {
            loaded = PV_load_audio_file(in.wav.c_str(), 0);
            return loaded;
        });
        if (loaded)
            std::free(loaded->pcm_data);
        std::free(loaded);
    }

    void play_offline()
    {
        PV_voice_options options;
        PV_default_voice_options(&options);
        options.start_frame = 100;
        options.speed = 1.5;
        // A voice of a file is decoded on a thread of its own from its start on: what fails
        // there from then on is its end result.
        bool failed_before[4] = {failed()};
        if (read)
            step("play a sound", [&] { return PV_play_sound(engine, read, &options, &voices[0]); });
        const std::string *paths[] = {&in.wav, &in.ogg, &in.mp3};
        const char *names[] = {"play a WAV file", "play an Ogg Vorbis file", "play an MP3 file"};
        for (int i = 0; i < 3; ++i) {
            failed_before[i + 1] = failed();
            step(names[i], [&] {
                return PV_play_sound_file(engine, paths[i]->c_str(), &options, 0, &voices[i + 1]);
            });
        }
        PV_voice *refused = nullptr;
        step(
            "play a part past a file's end",
            [&] {
                return PV_play_sound_file_part(engine, in.wav.c_str(), 1 << 20, 0, &options, 0,
                                               &refused);
            },
            PV_ERROR_BAD_ARGUMENT);
        step("render", [&] { return PV_render_engine(engine, frames, 1024); });
        if (voices[1])
            step("seek", [&] { return PV_seek_voice(voices[1], 5000); });
        step("render again", [&] { return PV_render_engine(engine, frames, 1024); });
        for (int i = 0; i < 4; ++i) {
            if (!voices[i])
                continue;
            PV_voice_state state{};
            step("get a voice's state", [&] { return PV_get_voice_state(voices[i], &state); });
            note("play on", state.end_result, failed_before[i]);
        }
        for (PV_voice *voice : voices)
            if (voice)
                step("release a voice", [&] { return PV_release_voice(voice); });
    }

    // On the tests' device that discards what it plays.
    void run_on_device()
    {
        PV_device_info *devices = nullptr;
        int count = 0;
        step("list the devices", [&] { return PV_list_devices(&devices, &count); });
        std::free(devices);
        PV_audio_stream sound{frames, 44100, 2, 1024};
        if (step("open an engine", [&] { return PV_open_engine(nullptr, &engine); })) {
            if (step("play a sound",
                     [&] { return PV_play_sound(engine, &sound, nullptr, &voices[0]); })) {
                const bool failed_before = failed();
                PV_voice_state state{};
                for (int i = 0; i < 5000 && !state.ended; ++i) {
                    const timespec millisecond{0, 1000000};
                    nanosleep(&millisecond, nullptr);
                    PV_get_voice_state(voices[0], &state);
                }
                // One that does not end has lost its device as surely as one that ends so.
                note("play to the end", state.ended ? state.end_result : PV_ERROR_DEVICE_GONE,
                     failed_before);
                step("release the voice", [&] { return PV_release_voice(voices[0]); });
            }
            step("close the engine", [&] { return PV_close_engine(engine); });
        }
        // The player ends the process with status 1 on a PortAudio error.
        documented_step("play with the documented player", [&] { return PV_play_stream(&sound); });
        step("kill the documented player", [&] {
            PV_kill_player();
            return PV_OK;
        });
    }
};

child_report *reporting = nullptr; // the child's report, for its signal handler

_Unwind_Reason_Code note_frame(_Unwind_Context *context, void *)
{
    if (reporting->crash_depth == most_frames)
        return _URC_END_OF_STACK;
    reporting->crash_frames[reporting->crash_depth++] =
        reinterpret_cast<void *>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Keeps the stack; the signal's default action, put back, then ends the child.
void note_crash(int) { _Unwind_Backtrace(note_frame, nullptr); }

// A child running a script: its process, and the pipe that is its standard output and error.
struct child {
    pid_t pid;
    int said;
};

// Runs `kind` in a child whose `n`th allocation fails, its report in `report`.
child start_run(run_kind kind, long n, child_report &report)
{
    const files &in = script_files();
    std::memset(&report, 0, sizeof report);
    report.depth = -1;
    // Written without waiting: what does not fit is dropped.
    int said[2];
    if (pipe(said) != 0 || fcntl(said[1], F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe for a child");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        close(said[1]);
        return {pid, said[0]};
    }
    alarm(60);
    reporting = &report;
    struct sigaction on_crash = {};
    on_crash.sa_handler = note_crash;
    on_crash.sa_flags = SA_RESETHAND;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &on_crash, nullptr);
    // Through a buffer of the child's: stdio allocates none while the allocation is armed.
    dup2(said[1], STDOUT_FILENO);
    dup2(said[1], STDERR_FILENO);
    close(said[0]);
    close(said[1]);
    static char buffer[4096];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    script run{kind, in, report};
    fail_malloc_at(n, report.frames, most_frames, &report.depth);
    run.run();
    report.allocations = fail_malloc_count();
    fail_malloc_at(0, nullptr, 0, nullptr);
    std::fflush(stdout);
    _exit(0);
}

// Waits for `running` to end; its exit status, or 128 + its signal, and what it printed in its
// report.
int finish_run(const child &running, child_report &report)
{
    int status = 0;
    waitpid(running.pid, &status, 0);
    ssize_t got = read(running.said, report.said, sizeof report.said - 1);
    report.said[std::max<ssize_t>(got, 0)] = '\0';
    close(running.said);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct sweep_result {
    long allocations = 0; // in a run without a failure
    int runs = 0;
    int pavi_failures = 0; // runs that failed an allocation of Pavi's own
    bool past_the_end = false;
    // A verdict that does not hold, and the runs that gave it.
    std::map<std::string, std::vector<long>> problems;
    // What the libraries gave when an allocation of theirs failed, and how often.
    std::map<std::string, int> library_results;
};

// Whether `result` says the call or what it names is at fault: never so after an allocation
// failed, as the same call succeeds without the failure. An allocation of a library's that failed
// may come back as what the library's calls fail with otherwise, the audio system, the device
// gone or the file unreadable, or as no device where the audio system could not list it for want
// of memory.
bool blames_the_call(PV_result result)
{
    return result != PV_ERROR_AUDIO_SYSTEM && result != PV_ERROR_DEVICE_GONE &&
           result != PV_ERROR_UNREADABLE_FILE && result != PV_ERROR_NO_DEVICE;
}

// The verdict on one run; "" when it holds. A crash in another library after an allocation of a
// library failed is theirs (libvorbis does not check its allocations), as are the documented
// player's exit on a PortAudio error and PortAudio's abort where ALSA's configuration could not
// be read: counted in `library_results`.
std::string judge(const child_report &report, int status, sweep_result &sweep)
{
    const bool failed = report.depth >= 0;
    const place by = failed ? asker(report.frames, report.depth) : place{};
    const std::string failure = failed ? "the allocation asked by " + by.text() : "no allocation";
    const std::string step =
        report.step_count ? report.steps[report.step_count - 1].name : "the run's start";
    if (status == exception_status)
        return "an exception left " + step + " after " + failure + " failed";
    if (failed && !by.pavi() &&
        ((status == 1 && std::strstr(report.said, "PortAudio error: ")) ||
         (status == 128 + SIGABRT &&
          std::strstr(report.said, "audio system failed to start: check ALSA's configuration")))) {
        ++sweep.library_results[step + ": the documented exit"];
        return "";
    }
    if (status != 0) {
        const place site = crash_site(report.crash_frames, report.crash_depth);
        if (failed && !by.pavi() && !site.pavi() && site.object.starts_with("lib")) {
            ++sweep.library_results[step + ": a crash in " + site.object];
            return "";
        }
        return "the run ended with status " + std::to_string(status) + " in " + site.text() +
               " after " + failure + " failed (in " + step + ")";
    }
    std::string wrong;
    for (int i = 0; i < report.step_count; ++i) {
        const step_record &s = report.steps[i];
        const bool failed_in_it = !s.failed_before && s.failed_after;
        if (failed_in_it && !by.pavi() && s.result != s.expected)
            ++sweep.library_results[std::string(s.name) + ": " +
                                    PV_result_text(PV_result(s.result))];
        const bool allowed =
            s.result == s.expected ||
            (failed_in_it && (s.result == PV_OK || s.result == PV_ERROR_NO_MEMORY ||
                              (!by.pavi() && !blames_the_call(PV_result(s.result)))));
        if (!allowed)
            wrong += std::string(s.name) + " gave \"" + PV_result_text(PV_result(s.result)) +
                     "\" (" + s.detail + ") after " +
                     (failed_in_it ? failure + " failed in it" : "no failure") + "; ";
        if (s.retried != -1 && s.retried != s.expected)
            wrong += std::string(s.name) + " tried again gave \"" +
                     PV_result_text(PV_result(s.retried)) + "\"; ";
        if (s.documented && s.result != PV_OK && !report.said[0])
            wrong += std::string(s.name) + " refused without a word; ";
    }
    if (report.said[0] && !failed)
        wrong += "a run without a failure printed \"" + std::string(report.said) + "\"; ";
    if (!report.finished)
        wrong += "the run did not reach its end";
    return wrong;
}

// Runs `kind` without a failure, then with each allocation failing in turn, in `parallel`
// children at a time, until a run past its last allocation (the threads' order may add a few).
sweep_result sweep(run_kind kind)
{
    sweep_result result;
    const int parallel = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    auto *reports = static_cast<child_report *>(mmap(nullptr, sizeof(child_report) * parallel,
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (reports == MAP_FAILED)
        throw std::runtime_error("no shared memory for the reports");
    int status = finish_run(start_run(kind, LONG_MAX, reports[0]), reports[0]);
    if (std::string verdict = judge(reports[0], status, result); !verdict.empty())
        result.problems[verdict].push_back(0);
    result.allocations = reports[0].allocations;

    struct running_run {
        child process;
        int slot;
        long n; // the allocation that fails
    };
    std::vector<running_run> running;
    for (long next = 1;
         !running.empty() || (!result.past_the_end && next <= 2 * result.allocations);) {
        if (!result.past_the_end && next <= 2 * result.allocations &&
            int(running.size()) < parallel) {
            int slot = 0;
            while (std::any_of(running.begin(), running.end(),
                               [&](const running_run &run) { return run.slot == slot; }))
                ++slot;
            running.push_back({start_run(kind, next, reports[slot]), slot, next});
            ++next;
            continue;
        }
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0)
            throw std::runtime_error("a child was lost");
        auto run = std::find_if(running.begin(), running.end(), [&](const running_run &r) {
            return r.process.pid == ended.si_pid;
        });
        child_report &report = reports[run->slot];
        status = finish_run(run->process, report);
        const long n = run->n;
        running.erase(run);
        ++result.runs;
        if (report.depth < 0 && status == 0 && n > result.allocations) {
            result.past_the_end = true;
            continue;
        }
        if (report.depth >= 0 && asker(report.frames, report.depth).pavi())
            ++result.pavi_failures;
        if (std::string verdict = judge(report, status, result); !verdict.empty())
            result.problems[verdict].push_back(n);
    }
    munmap(reports, sizeof(child_report) * parallel);
    return result;
}

// The verdicts; and what the sweep covered, on standard output (the library's own failures are
// not Pavi's to mend: libvorbis, say, does not check its allocations and crashes).
void expect_sweep_holds(run_kind kind)
{
    ASSERT_TRUE(preloaded()) << not_preloaded;
    const sweep_result result = sweep(kind);
    std::printf("%d runs over %ld allocations, %d of them Pavi's own\n", result.runs,
                result.allocations, result.pavi_failures);
    for (const auto &[what, runs] : result.library_results)
        std::printf("after a library's allocation failed, %s: %d runs\n", what.c_str(), runs);
    EXPECT_TRUE(result.past_the_end) << "runs still failed an allocation at twice the run's count";
    EXPECT_GT(result.pavi_failures, 10);
    // The offsets are libpavi's: `addr2line -f -C -i -e libpavi.so.0 <offset - 1>` names the line.
    for (const auto &[verdict, ns] : result.problems)
        ADD_FAILURE() << ns.size() << " runs (the first failing allocation " << ns.front()
                      << "): " << verdict;
}

TEST(Allocation, EveryFailureOfAnOfflineRunIsReported) { expect_sweep_holds(run_kind::offline); }

// On the device, in a child of its own: the ALSA configuration is the process's.
TEST(Allocation, EveryFailureOfARunOnTheDeviceIsReported)
{
    test::expect_clean_child(
        [] {
            test::discard_playback();
            expect_sweep_holds(run_kind::device);
        },
        120);
}

} // namespace
