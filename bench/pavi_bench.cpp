// pavi_bench DIR: times Pavi's loader, stream callback and tone callback
// against libsndfile, plain loops and memcpy, interleaved in one run, and
// prints medians and ratios (Pavi's time over the other's). The input files
// are written to DIR.

#include "floor_load.h"
#include "pavi.h"
#include "plain_loops.h"
#include "plain_tone.h"
#include "test_wav.h"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Ends the whole process with status 1. In the forked child of peak_bytes it ends only the child,
// and the parent then sees the non-zero status and fails in turn.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "pavi_bench: %s\n", what);
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs each contender once per repetition, a different one first each time, so
// that drifts in machine load fall on all of them alike. Each contender returns
// the seconds of its own timed part; result[contender][repetition].
std::vector<std::vector<double>> interleave(const std::vector<std::function<double()>> &contenders,
                                            int repetitions)
{
    std::vector<std::vector<double>> seconds(contenders.size());
    for (int repetition = 0; repetition < repetitions; ++repetition)
        for (size_t i = 0; i < contenders.size(); ++i) {
            // With three contenders, repetition 0 runs them in the order 0, 1, 2, repetition 1 in
            // the order 1, 2, 0 and repetition 2 in the order 2, 0, 1. Each time is stored under
            // the contender's own index, so the lists stay in repetition order and can be paired
            // entry by entry.
            size_t turn = (i + size_t(repetition)) % contenders.size();
            seconds[turn].push_back(contenders[turn]());
        }
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    // The list must not be empty. An odd count gives the middle value, an even count the mean of
    // the two middle ones: 1, 2, 3, 4 gives 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median over repetitions of mine[i] / theirs[i]: each ratio compares two
// runs made moments apart.
double median_ratio(const std::vector<double> &mine, const std::vector<double> &theirs)
{
    std::vector<double> ratios;
    // Bounded by mine alone, so theirs must be at least as long; lists from one interleave call
    // are equally long. Times {1, 2, 9} against {2, 2, 10} give the ratios 0.5, 1 and 0.9, so the
    // result is 0.9, where dividing the two medians would give 1.
    for (size_t i = 0; i < mine.size(); ++i)
        ratios.push_back(mine[i] / theirs[i]);
    return median(ratios);
}

// The limit itself counts as met. A NaN fails the comparison and so reads as missed.
const char *verdict(double value, double limit) { return value <= limit ? "met" : "MISSED"; }

// ---------------------------------------------------------------------------
// Loading

struct loaded {
    // Owned by whoever receives the struct, who must release it with std::free.
    float *values; // malloc'd
    // Counts single floats over all channels, not frames.
    size_t count;
};
using loader = std::function<loaded()>;

loaded load_with_pavi(const char *path)
{
    PV_audio_stream *stream = PV_load_audio_file(path, 0);
    if (!stream)
        fail("Pavi refused an input file");
    // The sample buffer passes to the result and only the stream record around it is freed below.
    // Widening to size_t before multiplying keeps the product from wrapping at 32 bits.
    loaded result{stream->pcm_data, size_t(stream->sample_count) * stream->channel_count};
    std::free(stream);
    return result;
}

// sf_open and one sf_readf_float of every frame into a malloc'd buffer.
loaded load_with_sndfile(const char *path)
{
    // libsndfile wants the format field to be zero when a file is opened for reading, hence the
    // zero-initialised struct.
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file)
        fail("libsndfile refused an input file");
    size_t count = size_t(info.frames) * size_t(info.channels);
    auto *values = static_cast<float *>(std::malloc(count * sizeof(float)));
    if (!values)
        fail("out of memory");
    // Counts in frames, not floats: one frame fills info.channels values, which is why the buffer
    // was sized by the product.
    sf_count_t frames = sf_readf_float(file, values, info.frames);
    sf_close(file);
    if (frames != info.frames)
        fail("libsndfile read too few frames");
    return {values, count};
}

// Takes the sample width as an argument, unlike the other two loaders, which are given only the
// path.
loaded load_with_floor(const char *path, unsigned bits_per_sample)
{
    floor_samples samples = floor_load(path, bits_per_sample);
    if (!samples.values)
        fail("the floor program could not load an input file");
    return {samples.values, samples.count};
}

// Seconds of one load; freeing the samples is not timed.
double timed_load(const loader &load)
{
    auto start = std::chrono::steady_clock::now();
    loaded result = load();
    // Taken before the free below, so that releasing a buffer of many megabytes does not count as
    // loading.
    double seconds = seconds_since(start);
    std::free(result.values);
    return seconds;
}

// Returns the number that follows the given field name, which must include its colon, as in
// "VmRSS:". The kernel gives these sizes in units of 1024 bytes.
long status_kib(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    // Each pass reads the first word of a line. If it is not the wanted field, the rest of the
    // line is skipped, so the next word read is again a field name. At the end of the file the
    // extraction fails and the loop falls through to fail.
    for (long value; status >> name;)
        if (name == field && status >> value)
            return value;
        else
            status.ignore(1 << 10, '\n');
    fail("cannot read /proc/self/status");
}

// Resident memory that one load adds at its peak, in bytes: measured in a fresh
// child process whose high-water mark is first reset to its current size.
double peak_bytes(const loader &load)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        fail("pipe failed");
    // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of pending
    // output and print it a second time if it left through fail, which calls exit.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Writing 5 to clear_refs makes Linux reset the peak resident size to the current one. The
        // temporary stream is destroyed at the end of the statement, which flushes the write
        // before the first measurement.
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kib("VmRSS:");
        // The samples are left unfreed, as the child is about to end. What counts is the
        // high-water mark, which also includes memory the loader has released again by the time it
        // returns.
        load();
        long added = status_kib("VmHWM:") - before;
        ssize_t written = write(pipe_ends[1], &added, sizeof added);
        // _exit skips the exit handlers and stdio flushing that belong to the parent's state.
        _exit(written == sizeof added ? 0 : 1);
    }
    // The parent must give up its own write end first: with it open, the read below would wait
    // forever if the child died without writing. Closed, the read returns 0 bytes and received
    // becomes false. A failed fork ends the same way, since no process then holds a write end.
    close(pipe_ends[1]);
    long added_kib = -1;
    bool received = read(pipe_ends[0], &added_kib, sizeof added_kib) == sizeof added_kib;
    close(pipe_ends[0]);
    int status = 0;
    // Waiting collects the child, so none is left behind as a zombie, and brings in its exit
    // status. A child that sent its number but ended badly is rejected too.
    waitpid(child, &status, 0);
    if (!received || status != 0)
        fail("the memory-measuring child failed");
    return double(added_kib) * 1024.0;
}

// One input file to generate and time. frame_count is per channel, so the file holds frame_count *
// channel_count samples.
struct load_case {
    const char *label;
    unsigned bits_per_sample;
    unsigned channel_count;
    uint32_t frame_count;
};

struct contender_loaders {
    loader pavi, sndfile, floor;
};

// The lambdas hold their own copies of path, because the loaders are kept in a case_state long
// after the caller's string has gone.
contender_loaders loaders_for(const std::string &path, unsigned bits_per_sample)
{
    return {[path] { return load_with_pavi(path.c_str()); },
            [path] { return load_with_sndfile(path.c_str()); },
            [path, bits_per_sample] { return load_with_floor(path.c_str(), bits_per_sample); }};
}

// All three must decode to the same floats, or the comparison means nothing.
void check_agreement(const contender_loaders &loaders)
{
    // The floor loader's output serves as the reference, and both others are compared with it bit
    // by bit, so even 0.0 against -0.0 would count as a difference.
    loaded reference = loaders.floor();
    for (const loader *other : {&loaders.pavi, &loaders.sndfile}) {
        loaded values = (*other)();
        // The counts are compared first, so memcmp runs only when both buffers have the same
        // length.
        if (values.count != reference.count ||
            std::memcmp(values.values, reference.values, values.count * sizeof(float)) != 0)
            fail("the loaders decode different samples");
        std::free(values.values);
    }
    std::free(reference.values);
}

// Works in two passes: the first writes every file and measures peak memory in child processes,
// the second checks, times and prints each case and then deletes its file. states is filled in the
// order of cases, so index i means the same case in both.
void bench_loading(const std::string &directory)
{
    const load_case cases[] = {
        {"16-bit stereo, 10 min", 16, 2, 600 * 44100},
        {"8-bit mono, 10 min", 8, 1, 600 * 44100},
    };
    constexpr int repetitions = 9;

    struct case_state {
        std::string path;
        double file_bytes;
        contender_loaders loaders;
        // Peak memory divided by file size. In the 16-bit case, 2 bytes in the file become a
        // 4-byte float, so the samples alone take about 2 file sizes, and a loader that also holds
        // the whole file reaches about 3. In the 8-bit case the samples alone take about 4.
        double peak_pavi, peak_sndfile, peak_floor; // in file sizes
    };
    std::vector<case_state> states;
    // Memory first, before any load in this process, so that the children
    // inherit no earlier file buffer for a load to release.
    for (const load_case &c : cases) {
        std::string path = directory + "/pavi-bench-" + std::to_string(c.bits_per_sample) + ".wav";
        if (!write_test_wav(path.c_str(), c.bits_per_sample, c.channel_count, c.frame_count))
            fail("cannot write an input file");
        // Computed in double throughout. The 16-bit case comes to 26460000 * 2 * 2 = 105840000
        // bytes plus the header.
        double file_bytes = double(wav_header_size) +
                            double(c.frame_count) * c.channel_count * (c.bits_per_sample / 8);
        contender_loaders loaders = loaders_for(path, c.bits_per_sample);
        states.push_back({path, file_bytes, loaders, peak_bytes(loaders.pavi) / file_bytes,
                          peak_bytes(loaders.sndfile) / file_bytes,
                          peak_bytes(loaders.floor) / file_bytes});
    }

    std::printf("Loading a WAVE file from a warm page cache (each file is read whole before\n"
                "timing), %d interleaved repetitions, medians. MB/s counts file bytes (10^6).\n",
                repetitions);
    std::printf("%-22s %9s %9s %9s | %12s %10s | %s\n", "file", "Pavi", "sndfile", "floor",
                "Pavi/sndfile", "Pavi/floor", "peak memory / file size: Pavi sndfile floor");
    for (size_t i = 0; i < states.size(); ++i) {
        const load_case &c = cases[i];
        const case_state &state = states[i];
        // Besides comparing the samples, this runs all three loaders on the file once before the
        // clock starts, so no timed load is the first to touch it in this process.
        check_agreement(state.loaders);
        // The order of this list fixes the indices used below: 0 is Pavi, 1 is libsndfile and 2 is
        // the floor. Capturing by reference is fine because interleave finishes within this
        // iteration.
        auto seconds = interleave({[&] { return timed_load(state.loaders.pavi); },
                                   [&] { return timed_load(state.loaders.sndfile); },
                                   [&] { return timed_load(state.loaders.floor); }},
                                  repetitions);
        double megabytes = state.file_bytes / 1e6;
        double to_sndfile = median_ratio(seconds[0], seconds[1]);
        double to_floor = median_ratio(seconds[0], seconds[2]);
        std::printf("%-22s %9.0f %9.0f %9.0f | %12.3f %10.3f | %.3f %.3f %.3f\n", c.label,
                    megabytes / median(seconds[0]), megabytes / median(seconds[1]),
                    megabytes / median(seconds[2]), to_sndfile, to_floor, state.peak_pavi,
                    state.peak_sndfile, state.peak_floor);
        if (c.bits_per_sample == 16)
            std::printf("    targets: Pavi/sndfile <= 0.67 %s, Pavi/floor <= 1.0 %s, "
                        "peak <= 3.05 x file %s\n",
                        verdict(to_sndfile, 0.67), verdict(to_floor, 1.0),
                        verdict(state.peak_pavi, 3.05));
        else
            std::printf("    target: Pavi/floor <= 1.0 %s\n", verdict(to_floor, 1.0));
        // Deleted only now, since every timed load opens the file again.
        std::remove(state.path.c_str());
    }
}

// ---------------------------------------------------------------------------
// Playback

constexpr unsigned long frames_per_buffer = 512;
// One run is 512 * 2048 = 1048576 frames, about 21.8 seconds of sound at 48000 Hz.
constexpr int buffers_per_run = 2048;
constexpr double frames_per_run = double(frames_per_buffer) * buffers_per_run;
constexpr uint32_t output_rate = 48000;

// pavi_ns is nanoseconds per frame, not per sample, so stereo does twice the copying for one unit.
// The other two are median ratios of Pavi's time over the contender's.
struct playback_figures {
    double pavi_ns, to_plain, to_memcpy;
};

playback_figures bench_playback_case(uint32_t channel_count, double speed)
{
    // 480000 frames, less than half of what a run consumes at speed 1.0, so every run at the
    // speeds used here also passes through the wrap at the sound's end.
    constexpr uint32_t sample_count = 10 * output_rate;
    std::vector<float> pcm(size_t(sample_count) * channel_count);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::sin(float(i) * 0.001f);
    std::vector<float> out(frames_per_buffer * channel_count);
    uint8_t loop = 1;

    // The record holds pointers to pcm, speed and loop, which are locals of this function, so it
    // must not be used once the function returns. The initialisers below are positional and have
    // to follow the order in which the struct declares its fields.
    auto *record = static_cast<pa_callback_data *>(std::malloc(sizeof(pa_callback_data)));
    if (!record)
        fail("out of memory");
    *record = pa_callback_data{0.0f,   pcm.data(), channel_count, sample_count, nullptr,
                               &speed, &loop,      nullptr,       nullptr};
    auto pavi = [&] {
        auto start = std::chrono::steady_clock::now();
        // The record is not reset between runs, so each run goes on from the state the last one
        // left. With loop set to 1 the callback is expected to return 0 every time, and any other
        // value ends the benchmark.
        for (int b = 0; b < buffers_per_run; ++b)
            if (portaudio_callback(nullptr, out.data(), frames_per_buffer, nullptr, 0, record) != 0)
                fail("a looping playback finished");
        return seconds_since(start);
    };
    float plain_position = 0.0f;
    auto plain = [&] {
        auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            plain_playback(out.data(), frames_per_buffer, pcm.data(), channel_count, sample_count,
                           speed, plain_position);
        return seconds_since(start);
    };
    size_t copied_frame = 0;
    auto copy = [&] {
        auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b) {
            copy_bytes(out.data(), pcm.data() + copied_frame * channel_count,
                       out.size() * sizeof(float));
            copied_frame += frames_per_buffer;
            // Starts over when a whole buffer no longer fits, so the copy never reads past the
            // sound. After 937 buffers copied_frame is 479744, and 479744 + 512 exceeds 480000, so
            // it returns to 0 and the last 256 frames go unused.
            if (copied_frame + frames_per_buffer > sample_count)
                copied_frame = 0;
        }
        return seconds_since(start);
    };
    auto seconds = interleave({pavi, plain, copy}, 15);
    std::free(record);
    // A median of 0.002097152 s over 1048576 frames gives 2 ns per frame.
    return {median(seconds[0]) / frames_per_run * 1e9, median_ratio(seconds[0], seconds[1]),
            median_ratio(seconds[0], seconds[2])};
}

void bench_playback()
{
    std::printf("\nStream callback, %lu-frame buffers on a looping 10 s record at %u Hz, "
                "15 repetitions of %.0f frames, medians.\n",
                frames_per_buffer, output_rate, frames_per_run);
    std::printf("%-8s %6s | %11s %11s %11s | %14s\n", "channels", "speed", "Pavi ns/fr",
                "Pavi/plain", "Pavi/memcpy", "x real time");
    for (uint32_t channel_count : {1u, 2u})
        for (double speed : {1.0, 1.5, -1.0}) {
            playback_figures figures = bench_playback_case(channel_count, speed);
            // Seconds of sound produced per second of work. At 2 ns per frame this is 1e9 / (2 *
            // 48000), about 10417, so the target of 10000 allows at most about 2.08 ns per frame.
            double real_time = 1e9 / (figures.pavi_ns * output_rate);
            std::printf("%-8u %6.1f | %11.3f %11.3f %11.3f | %14.0f   plain <= 1.15 %s",
                        channel_count, speed, figures.pavi_ns, figures.to_plain, figures.to_memcpy,
                        real_time, verdict(figures.to_plain, 1.15));
            if (channel_count == 2)
                std::printf(", >= 10000 x real time %s", real_time >= 10000 ? "met" : "MISSED");
            std::printf("\n");
        }
}

// ---------------------------------------------------------------------------
// Tones

float scaled_time(float time_in_seconds, float value) { return time_in_seconds * value; }

float sine(float time_in_seconds, float frequency)
{
    return std::sin(6.2831853f * frequency * time_in_seconds);
}

// Ratios of Pavi's time to that of the two plain loops, in the order in which bench_tone_case
// hands them to interleave.
struct tone_figures {
    double to_plain, to_shared_plain;
};

tone_figures bench_tone_case(float (*generate)(float, float), float value)
{
    // Two floats per frame, because each tone sample is written to both channels.
    std::vector<float> out(2 * frames_per_buffer);
    // malloc'd, as PV_play_tone makes it.
    auto *record = static_cast<pa_tone_callback_data *>(std::malloc(sizeof(pa_tone_callback_data)));
    if (!record)
        fail("out of memory");
    *record = pa_tone_callback_data{0.0f, 0.0f,       1.0f,        1.0f, generate,
                                    0,    UINT32_MAX, output_rate, 0.0f, value};
    // Both start every run at time 0, so they hand the generator the same times.
    auto pavi = [&] {
        // Reset before the clock starts. A run then counts up to 1048576, far below the UINT32_MAX
        // in the record, so the tone should not finish and a non-zero return is treated as an
        // error.
        record->current_sample = 0;
        auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < buffers_per_run; ++b)
            if (tone_callback(nullptr, out.data(), frames_per_buffer, nullptr, 0, record) != 0)
                fail("an endless tone finished");
        return seconds_since(start);
    };
    using tone_loop =
        void (*)(float *, unsigned long, float (*)(float, float), uint32_t, float, uint32_t &);
    auto plain_with = [&](tone_loop loop) {
        // loop is copied because it is a parameter of plain_with and is gone once this inner
        // lambda is returned. The other captures refer to locals of bench_tone_case, which outlive
        // the interleave call.
        return [&, loop] {
            uint32_t current_sample = 0;
            auto start = std::chrono::steady_clock::now();
            for (int b = 0; b < buffers_per_run; ++b)
                loop(out.data(), frames_per_buffer, generate, output_rate, value, current_sample);
            return seconds_since(start);
        };
    };
    auto seconds =
        interleave({pavi, plain_with(plain_tone), plain_with(plain_tone_in_shared_object)}, 15);
    std::free(record);
    return {median_ratio(seconds[0], seconds[1]), median_ratio(seconds[0], seconds[2])};
}

void bench_tones()
{
    std::printf("\nTone callback against a plain loop calling the same generator, in the\n"
                "benchmark and in a shared object of its own, 15 repetitions, medians.\n");
    std::printf("%-22s | %10s %22s\n", "generator", "Pavi/plain", "Pavi/plain-in-.so");
    const struct {
        const char *label;
        float (*generate)(float, float);
        // Handed to the generator as its second argument on every call: a factor for scaled_time,
        // a frequency in Hz for sine.
        float value;
    } cases[] = {{"t * value", scaled_time, 0.01f}, {"sinf(2 pi 440 t)", sine, 440.0f}};
    for (const auto &c : cases) {
        tone_figures figures = bench_tone_case(c.generate, c.value);
        std::printf("%-22s | %10.3f %22.3f   plain <= 1.1 %s\n", c.label, figures.to_plain,
                    figures.to_shared_plain, verdict(figures.to_plain, 1.1));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pavi_bench DIR (where the input files are written)\n");
        return 2;
    }
    std::printf("pavi_bench on %ld cores; ratios are Pavi's time over the other's.\n\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    // Loading comes first, so the children it forks inherit none of the buffers the other two
    // parts allocate. A missed target is only printed and the status stays 0; 1 comes from fail
    // and 2 from a wrong argument count.
    bench_loading(argv[1]);
    bench_playback();
    bench_tones();
    return 0;
}
