// load_bench DIR: times PV_load_audio_file against libsndfile and against the
// floors of its own design (floor_load.h), for 16-bit stereo and 8-bit mono
// files of 1 MB to 1 GB that it writes to DIR and removes after. For each
// file: the first load in a fresh process (this program run again with
// --first), the same with the file's pages evicted from the page cache first
// (cold: read from the disk), steady reloads in this one, the peak memory of a
// first load, and the page faults of a reload. The cold loads also time the
// engine's reader (PV_read_sound_file).

#include "floor_load.h"
#include "measure.h"
#include "pavi.h"
#include "pavi_engine.h"
#include "wav_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct loaded {
    float *values; // malloc'd
    size_t count;
};

loaded load_with_pavi(const char *path, unsigned)
{
    PV_audio_stream *stream = PV_load_audio_file(path, 0);
    if (!stream)
        fail("Pavi refused an input file");
    loaded result{stream->pcm_data, size_t(stream->sample_count) * stream->channel_count};
    std::free(stream);
    return result;
}

// sf_open and one sf_readf_float of every frame into one malloc'd buffer.
loaded load_with_sndfile(const char *path, unsigned)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file)
        fail("libsndfile refused an input file");
    size_t count = size_t(info.frames) * size_t(info.channels);
    auto *values = static_cast<float *>(std::malloc(count * sizeof(float)));
    if (!values)
        fail("out of memory");
    sf_count_t frames = sf_readf_float(file, values, info.frames);
    sf_close(file);
    if (frames != info.frames)
        fail("libsndfile read too few frames");
    return {values, count};
}

loaded load_with_reader(const char *path, unsigned)
{
    PV_audio_stream *stream = nullptr;
    if (PV_read_sound_file(path, &stream, nullptr) != PV_OK)
        fail("the engine's reader refused an input file");
    loaded result{stream->pcm_data, size_t(stream->sample_count) * stream->channel_count};
    std::free(stream);
    return result;
}

template <floor_samples (*floor)(const char *, unsigned)>
loaded load_with_floor(const char *path, unsigned bits_per_sample)
{
    floor_samples samples = floor(path, bits_per_sample);
    if (!samples.values)
        fail("a floor could not load an input file");
    return {samples.values, samples.count};
}

struct contender {
    const char *name;
    loaded (*load)(const char *path, unsigned bits_per_sample);
};

// Pavi first: the ratios are of it over each of the others.
const contender contenders[] = {
    {"pavi", load_with_pavi},
    {"sndfile", load_with_sndfile},
    {"floor", load_with_floor<design_floor_load>},
    {"malloc-floor", load_with_floor<malloc_floor_load>},
    {"reader", load_with_reader},
};
enum { pavi, sndfile, design_floor, malloc_floor, reader };

// Seconds of one load; freeing the samples is not timed.
double timed_load(const contender &c, const char *path, unsigned bits_per_sample)
{
    auto start = std::chrono::steady_clock::now();
    loaded result = c.load(path, bits_per_sample);
    double seconds = seconds_since(start);
    std::free(result.values);
    return seconds;
}

long status_kib(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    for (long value; status >> name;)
        if (name == field && status >> value)
            return value;
        else
            status.ignore(1 << 10, '\n');
    fail("cannot read /proc/self/status");
}

// --first CONTENDER FILE BITS: one load in this fresh process; prints its
// seconds and the bytes it added to resident memory at its peak.
int first_load(const char *name, const char *path, unsigned bits_per_sample)
{
    for (const contender &c : contenders)
        if (std::strcmp(c.name, name) == 0) {
            std::ofstream("/proc/self/clear_refs") << "5"; // resets the high-water mark
            long before = status_kib("VmRSS:");
            auto start = std::chrono::steady_clock::now();
            loaded result = c.load(path, bits_per_sample);
            double seconds = seconds_since(start);
            long added = status_kib("VmHWM:") - before;
            std::free(result.values);
            std::printf("%.9f %ld\n", seconds, added * 1024);
            return 0;
        }
    return 2;
}

struct first_figures {
    double seconds, peak_bytes;
};

first_figures first_load_in_child(const contender &c, const std::string &path,
                                  unsigned bits_per_sample)
{
    int ends[2];
    if (pipe(ends) != 0)
        fail("pipe failed");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        std::string bits = std::to_string(bits_per_sample);
        execl("/proc/self/exe", "load_bench", "--first", c.name, path.c_str(), bits.c_str(),
              nullptr);
        _exit(127);
    }
    close(ends[1]);
    char line[128] = {};
    ssize_t got = read(ends[0], line, sizeof line - 1);
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    first_figures figures{};
    if (got <= 0 || status != 0 ||
        std::sscanf(line, "%lf %lf", &figures.seconds, &figures.peak_bytes) != 2)
        fail("a first load in a fresh process failed");
    return figures;
}

// Drops the file's pages from the page cache, and checks that they have gone.
void evict(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || fdatasync(fd) != 0 ||
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        fail("cannot evict " + path);
    const size_t pages = (size_t(status.st_size) + 4095) / 4096;
    void *mapped = mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident(pages);
    if (mapped == MAP_FAILED || mincore(mapped, size_t(status.st_size), resident.data()) != 0)
        fail("cannot see the pages of " + path);
    size_t held = 0;
    for (unsigned char page : resident)
        held += page & 1;
    munmap(mapped, size_t(status.st_size));
    close(fd);
    if (held > pages / 100 + 1)
        fail("the page cache keeps " + std::to_string(held) + " pages of " + path);
}

long minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct format {
    const char *label;
    unsigned bits_per_sample, channel_count;
    double peak_target; // file plus floats, in file sizes
};

struct size_case {
    const char *label;
    double bytes;
    int first_repetitions, steady_repetitions;
    // The check that every contender decodes the same samples, and the malloc
    // floor, which no target names: left out at 1 GB, where a load takes
    // seconds.
    bool complete;
};

// All contenders must decode the same floats, or the comparison means nothing.
void check_agreement(const std::string &path, unsigned bits_per_sample)
{
    loaded reference = load_with_sndfile(path.c_str(), bits_per_sample);
    for (const contender &c : contenders) {
        loaded values = c.load(path.c_str(), bits_per_sample);
        if (values.count != reference.count ||
            std::memcmp(values.values, reference.values, values.count * sizeof(float)) != 0)
            fail(std::string(c.name) + " decodes other samples than libsndfile");
        std::free(values.values);
    }
    std::free(reference.values);
}

// "met"; or, where Pavi is slower than libsndfile but so is the floor of its
// own design, that the target is out of the design's reach, with the limit.
std::string sndfile_verdict(const ratios &to_sndfile, const ratios &floor_to_sndfile)
{
    if (to_sndfile.median <= 1.0)
        return "met";
    if (floor_to_sndfile.median > 1.0)
        return "out of reach: the design's floor takes " +
               std::to_string(floor_to_sndfile.median).substr(0, 5) + " x sndfile";
    return "MISSED";
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

void print_row(const char *load, int repetitions, const std::vector<std::vector<double>> &seconds)
{
    ratios to_sndfile = paired(seconds[pavi], seconds[sndfile]);
    ratios to_floor = paired(seconds[pavi], seconds[design_floor]);
    ratios floor_to_sndfile = paired(seconds[design_floor], seconds[sndfile]);
    std::string to_malloc_floor =
        seconds[malloc_floor].empty() ? "-" : show(paired(seconds[pavi], seconds[malloc_floor]));
    std::printf("  %-6s %3d %9.2f  %-20s %-20s %-20s %-20s\n", load, repetitions,
                1e3 * median(seconds[pavi]), show(to_sndfile).c_str(), show(to_floor).c_str(),
                to_malloc_floor.c_str(), show(floor_to_sndfile).c_str());
    std::printf("         targets: Pavi/sndfile <= 1 %s; Pavi/floor <= 1.1 %s\n",
                sndfile_verdict(to_sndfile, floor_to_sndfile).c_str(),
                verdict(to_floor.median <= 1.1));
}

void bench_file(const std::string &directory, const format &f, const size_case &s)
{
    const uint64_t frame_bytes = f.channel_count * (f.bits_per_sample / 8);
    const uint64_t data_length = (uint64_t(s.bytes) - 44) / frame_bytes * frame_bytes;
    std::string path = directory + "/load-bench-" + std::to_string(f.bits_per_sample) + ".wav";
    test::wav header;
    header.channels = uint16_t(f.channel_count);
    header.bits = uint16_t(f.bits_per_sample);
    // One MiB of a fixed pseudo-random sequence, over and over: every run
    // reads the same bytes.
    std::vector<uint8_t> pattern(size_t(1) << 20);
    uint32_t state = 12345;
    for (uint8_t &byte : pattern) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(state >> 24);
    }
    bool written = test::write_wav(path, header, data_length, [&](uint8_t *block, size_t length) {
        std::memcpy(block, pattern.data(), length);
    });
    if (!written)
        fail("cannot write " + path);
    const double file_bytes = double(44 + data_length);
    if (s.complete)
        check_agreement(path, f.bits_per_sample);
    else
        timed_load(contenders[pavi], path.c_str(), f.bits_per_sample); // into the page cache
    const size_t contender_count = s.complete ? size_t(reader) : size_t(malloc_floor);

    std::printf("%s, %s\n", f.label, s.label);
    std::vector<std::vector<double>> seconds(std::size(contenders));
    std::vector<double> peaks;
    for (int repetition = 0; repetition < s.first_repetitions; ++repetition)
        for (size_t i = 0; i < contender_count; ++i) {
            size_t turn = (i + size_t(repetition)) % contender_count;
            first_figures figures = first_load_in_child(contenders[turn], path, f.bits_per_sample);
            seconds[turn].push_back(figures.seconds);
            if (turn == pavi)
                peaks.push_back(figures.peak_bytes);
        }
    print_row("first", s.first_repetitions, seconds);

    // Cold: each first load reads the file from the disk.
    const size_t cold[] = {pavi, reader, sndfile};
    std::vector<std::vector<double>> cold_seconds(std::size(contenders));
    for (int repetition = 0; repetition < std::max(5, s.first_repetitions / 2); ++repetition)
        for (size_t i = 0; i < std::size(cold); ++i) {
            const size_t turn = cold[(i + size_t(repetition)) % std::size(cold)];
            evict(path);
            cold_seconds[turn].push_back(
                first_load_in_child(contenders[turn], path, f.bits_per_sample).seconds);
        }
    const ratios cold_to_sndfile = paired(cold_seconds[pavi], cold_seconds[sndfile]);
    const ratios reader_to_sndfile = paired(cold_seconds[reader], cold_seconds[sndfile]);
    std::printf("  %-6s %3zu %9.2f  %-20s reader/sndfile %s (reader %.2f ms)\n", "cold",
                cold_seconds[pavi].size(), 1e3 * median(cold_seconds[pavi]),
                show(cold_to_sndfile).c_str(), show(reader_to_sndfile).c_str(),
                1e3 * median(cold_seconds[reader]));
    std::printf("         targets: Pavi/sndfile <= 1 %s; reader/sndfile <= 1 %s\n",
                verdict(cold_to_sndfile.median <= 1.0), verdict(reader_to_sndfile.median <= 1.0));

    // Steady reloads: each contender has loaded the file once before timing.
    std::vector<std::function<double()>> timed;
    std::vector<long> pavi_faults;
    for (size_t c = 0; c < contender_count; ++c)
        timed.push_back([&, c] {
            long faults = minor_faults();
            double time = timed_load(contenders[c], path.c_str(), f.bits_per_sample);
            if (c == pavi)
                pavi_faults.push_back(minor_faults() - faults);
            return time;
        });
    interleave(timed, 1);
    pavi_faults.clear();
    seconds = interleave(timed, s.steady_repetitions);
    seconds.resize(std::size(contenders));
    print_row("steady", s.steady_repetitions, seconds);

    // The file and the floats, and the few pages of code that a first load
    // touches besides.
    double peak = median(peaks);
    bool peak_met = peak <= f.peak_target * file_bytes + 64 * 1024;
    // A reload faults in the pages of its new float buffer at most (two more
    // where its ends share pages): none for the file buffer, which it keeps.
    const double float_pages =
        std::ceil(double(data_length) / (f.bits_per_sample / 8) * sizeof(float) / 4096);
    double faults = median(std::vector<double>(pavi_faults.begin(), pavi_faults.end()));
    std::printf("         peak memory of a first load: %.3f x file (<= %.1f x + 64 KiB %s); "
                "page faults per reload: %.0f (<= the %.0f pages of the floats %s)\n",
                peak / file_bytes, f.peak_target, verdict(peak_met), faults, float_pages,
                verdict(faults <= float_pages + 2));
    std::remove(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--first") == 0)
        return first_load(argv[2], argv[3], unsigned(std::atoi(argv[4])));
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_bench DIR [SIZE|FORMAT...] (DIR: where the input files "
                             "are written; SIZE: 1MB, 10MB, 100MB or 1GB; FORMAT: 16-bit or "
                             "8-bit; all of either when none is named)\n");
        return 2;
    }
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("Loading, on %d of %ld cores. Each file is in the page cache. Ratios are Pavi's\n"
                "time over the other's: medians of the ratios of each repetition's pair, all\n"
                "of them within the range in brackets.\n"
                "  load   reps  Pavi ms   Pavi/sndfile         Pavi/floor           "
                "Pavi/malloc-floor    floor/sndfile\n",
                CPU_COUNT(&cpus), sysconf(_SC_NPROCESSORS_ONLN));
    const format formats[] = {{"16-bit stereo", 16, 2, 3.0}, {"8-bit mono", 8, 1, 5.0}};
    const size_case sizes[] = {
        {"1 MB", 1e6, 21, 41, true},
        {"10 MB", 1e7, 11, 21, true},
        {"100 MB", 1e8, 9, 7, true},
        {"1 GB", 1e9, 9, 5, false},
    };
    // The sizes and formats named ("1MB", "8-bit"), or all of either when none is.
    auto named = [&](const std::string &label, const auto &all) {
        const auto is_label = [&](const char *argument) {
            return std::any_of(std::begin(all), std::end(all), [&](const auto &one) {
                std::string text = one.label;
                text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
                return text.rfind(argument, 0) == 0;
            });
        };
        const bool any_named = std::any_of(argv + 2, argv + argc, is_label);
        std::string text = label;
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        return !any_named || std::any_of(argv + 2, argv + argc, [&](const char *argument) {
            return text.rfind(argument, 0) == 0;
        });
    };
    for (const format &f : formats)
        for (const size_case &s : sizes)
            if (named(f.label, formats) && named(s.label, sizes))
                bench_file(argv[1], f, s);
    return 0;
}
