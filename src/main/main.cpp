// Pavi: WAVE loading, PortAudio playback and bit-string helpers.
//
// The documented player is a player of its own, not a client of the engine
// (src/engine/): its playbacks read the speed and the loop flag through the
// caller's pointers at every frame, while the caller changes them; its
// position is a float, the sum of each frame's step rounded to float, as the
// callers who read current_sample see it; and its end functions and tone
// generators run on PortAudio's audio thread. The engine reads its controls
// once a buffer, keeps an exact position and runs end functions on threads of
// its own. The two share PortAudio: its lock (portaudio_lock.h) and the check
// that ALSA can start it (device.h).
//
// The exported functions and data take their C linkage from the headers'
// declarations. Each section ends with the functions it exports.

#include "pavi.h"
#include "pavi_decoder.h"

#include "device.h"
#include "never_destroyed.h"
#include "portaudio_lock.h"

#include <portaudio.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

// ===========================================================================
// Shared helpers
// ===========================================================================

namespace {

struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};

// Prints why a call is refused on standard output, never silenced, and gives
// the null its caller returns. The format carries its own line break.
[[gnu::format(printf, 1, 2)]] std::nullptr_t refuse(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    return nullptr;
}

// Values shared with an audio thread whose order with other values does not
// matter.
template <typename T> T load_relaxed(T &value)
{
    return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}

template <typename T> void store_relaxed(T &value, T new_value)
{
    std::atomic_ref<T>(value).store(new_value, std::memory_order_relaxed);
}

} // namespace

// ===========================================================================
// Loader state and readers
// ===========================================================================

uint8_t *file_buffer = nullptr;
uint32_t current_byte = 0;
int (*cprintf)(const char *format, ...) = std::printf;

namespace {

size_t file_length = 0;   // bytes of the file at file_buffer
size_t file_capacity = 0; // bytes allocated at file_buffer

// True when `count` bytes from current_byte lie inside file_buffer.
bool can_read(size_t count)
{
    return current_byte <= file_length && file_length - current_byte >= count;
}

uint32_t read_le(size_t width)
{
    assert(width <= 4 && can_read(width));
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= uint32_t(file_buffer[current_byte + i]) << (8 * i);
    current_byte += uint32_t(width);
    return value;
}

} // namespace

void skip(int32_t bytes_to_skip) { current_byte += uint32_t(bytes_to_skip); }

int8_t get_1(void) { return can_read(1) ? int8_t(read_le(1)) : 0; }

int16_t get_2(void) { return can_read(2) ? int16_t(read_le(2)) : 0; }

int32_t get_4(void) { return can_read(4) ? int32_t(read_le(4)) : 0; }

int printf_override(const char *, ...) { return 0; }

// ===========================================================================
// WAV decoder
// ===========================================================================

namespace {

// The pages of a new block (the file buffer, the samples) are put in place in
// one call per run of them before they are written, which is cheaper than
// faulting them in one by one. Only pages not yet in memory are: a block that
// malloc gives back from memory freed before has its pages already. Huge
// pages are not asked for: where free memory is scattered they cost more than
// they save.
constexpr size_t page_size = 4096;

void populate(void *block, size_t bytes)
{
    auto first = (reinterpret_cast<uintptr_t>(block) + page_size - 1) & ~uintptr_t(page_size - 1);
    auto last = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(page_size - 1);
    // Residence is asked for in parts of 16 MiB, so that its answer fits here.
    constexpr size_t part_pages = 4096;
    unsigned char resident[part_pages];
    for (uintptr_t part = first; part < last; part += part_pages * page_size) {
        size_t pages = std::min(part_pages, (last - part) / page_size);
        auto *start = reinterpret_cast<uint8_t *>(part);
        if (mincore(start, pages * page_size, resident) != 0) {
            madvise(start, pages * page_size, MADV_POPULATE_WRITE);
            continue;
        }
        for (size_t page = 0; page < pages;) {
            size_t end = page;
            while (end < pages && !(resident[end] & 1))
                ++end;
            // On a kernel without it, the pages fault in as they are written.
            if (end > page)
                madvise(start + page * page_size, (end - page) * page_size, MADV_POPULATE_WRITE);
            page = end + 1;
        }
    }
}

// The converters stay out of line, where GCC vectorises them: inlined into
// PV_load_wav, they land in code its guessed profile rates as cold. On x86-64
// each is compiled for AVX2 and for the plain instruction set, chosen when the
// library is loaded; not under ThreadSanitizer, whose instrumented resolver
// would run before its runtime has started.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAVI_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PAVI_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && !defined(PAVI_THREAD_SANITIZER)
#define PAVI_CONVERTER [[gnu::target_clones("avx2", "default")]]
#else
#define PAVI_CONVERTER [[gnu::noinline]]
#endif

PAVI_CONVERTER void convert_8_bit(const uint8_t *bytes, float *samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = float(int(bytes[i]) - 128) * (1.0f / 128.0f);
}

// On a little-endian machine the samples are read as they lie, which the
// vector code does with one load; assembled from bytes, it takes shuffles.
PAVI_CONVERTER void convert_16_bit(const uint8_t *bytes, float *samples, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        int16_t sample;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(&sample, bytes + 2 * i, sizeof sample);
        else
            sample = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
        samples[i] = float(sample) * (1.0f / 32768.0f);
    }
}

// The samples of a WAVE file's data converted while the file is read (see
// read_file_bytes), for PV_load_wav to take when its header reads the same.
struct early_samples {
    float *values = nullptr;
    size_t payload = 0; // the data's first byte in the file
    size_t count = 0;   // of values
    uint16_t bits = 0;
    size_t converted = 0;
    size_t scanned = 36; // where the search for the data chunk goes on
    bool given_up = false;
};
early_samples early;

void discard_early_samples()
{
    std::free(early.values);
    early = early_samples{};
}

uint32_t little_endian(const uint8_t *bytes, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

// With the first `held` of the file's `length` bytes read, looks for the
// samples as PV_load_wav finds them: a 16-byte PCM format chunk of 8 or 16
// bits, then the first "data" marker after it. Gives up on anything else,
// which PV_load_wav then reads (or refuses) from the whole file.
void find_early_samples(const uint8_t *bytes, size_t held, size_t length)
{
    if (held < 36)
        return;
    const uint32_t channels = little_endian(bytes + 22, 2), bits = little_endian(bytes + 34, 2);
    if (little_endian(bytes, 4) != 0x46464952 || little_endian(bytes + 16, 4) != 16 ||
        little_endian(bytes + 20, 2) != 1 || channels == 0 || (bits != 8 && bits != 16)) {
        early.given_up = true;
        return;
    }
    size_t marker = early.scanned;
    while (marker + 4 <= held && std::memcmp(bytes + marker, "data", 4) != 0)
        ++marker;
    early.scanned = marker;
    if (marker + 8 > held)
        return;
    const uint32_t size = little_endian(bytes + marker + 4, 4);
    if (size > length - (marker + 8)) {
        early.given_up = true;
        return;
    }
    const size_t count = size_t(size / (bits / 8) / channels) * channels;
    auto *values = static_cast<float *>(std::malloc(count * sizeof(float)));
    if (!values) {
        early.given_up = true;
        return;
    }
    populate(values, count * sizeof(float));
    early.values = values;
    early.payload = marker + 8;
    early.count = count;
    early.bits = uint16_t(bits);
}

// Converts the samples of the file's first `held` bytes not converted yet.
void convert_early_samples(const uint8_t *bytes, size_t held)
{
    const size_t width = early.bits / 8u;
    if (held <= early.payload)
        return;
    const size_t ready = std::min(early.count, (held - early.payload) / width);
    if (ready <= early.converted)
        return;
    const uint8_t *from = bytes + early.payload + early.converted * width;
    float *to = early.values + early.converted;
    if (early.bits == 8)
        convert_8_bit(from, to, ready - early.converted);
    else
        convert_16_bit(from, to, ready - early.converted);
    early.converted = ready;
}

// The samples converted early, when they are those of the data at `payload`
// of `count` values of `bits`; else null (and they are dropped).
float *take_early_samples(size_t payload, size_t count, uint16_t bits)
{
    float *values = early.values;
    const bool same = values && early.payload == payload && early.count == count &&
                      early.bits == bits && early.converted == count;
    early.values = nullptr;
    discard_early_samples();
    if (!same) {
        std::free(values);
        return nullptr;
    }
    return values;
}

} // namespace

PV_audio_stream *PV_load_wav(void)
{
    constexpr uint32_t data_id = 0x61746164; // "data", read little-endian
    auto too_short = [] { return refuse("file is too short to be a WAVE file\n"); };

    if (!can_read(4))
        return too_short();
    if (get_4() != 0x46464952) // "RIFF"
        return refuse("file is not a WAVE file\n");
    if (!can_read(4 + 4 + 4))
        return too_short();
    get_4(); // chunk_size
    get_4(); // wave_id
    skip(4); // format chunk id
    cprintf("reading format chunk at byte #%d\n", int32_t(current_byte - 4));

    if (!can_read(4 + 2 + 2 + 4 + 4 + 2 + 2))
        return too_short();
    uint32_t fmt_chunk_size = uint32_t(get_4());
    uint16_t format_code = uint16_t(get_2());
    uint16_t interleaved_channel_count = uint16_t(get_2());
    uint32_t samples_per_second = uint32_t(get_4());
    uint32_t bytes_per_second = uint32_t(get_4());
    uint16_t data_block_size = uint16_t(get_2());
    uint16_t bits_per_sample = uint16_t(get_2());
    uint16_t extension_size = 0;
    uint16_t valid_bits_per_sample = 0;
    if (fmt_chunk_size > 16) {
        if (!can_read(2))
            return too_short();
        extension_size = uint16_t(get_2());
    }
    if (fmt_chunk_size > 18) {
        if (!can_read(2))
            return too_short();
        valid_bits_per_sample = uint16_t(get_2());
    }
    if (fmt_chunk_size != 16)
        return refuse("audio data is not PCM. cannot read this yet\n");
    if (format_code != 1)
        return refuse("audio data is compressed. cannot read this yet\n");

    auto channel_count = uint8_t(interleaved_channel_count);
    auto sample_rate = double(samples_per_second);
    cprintf("fmt_chunk_size: %d\nformat_code: %d\ninterleaved_channel_count: %d\n"
            "samples_per_second: %d\nbytes_per_second: %d\ndata_block_size: %d\n"
            "bits_per_sample: %d\nextension_size: %d\nvalid_bits_per_sample: %d\n",
            int32_t(fmt_chunk_size), format_code, interleaved_channel_count,
            int32_t(samples_per_second), int32_t(bytes_per_second), data_block_size,
            bits_per_sample, extension_size, valid_bits_per_sample);

    // The data chunk is found by its marker at any byte offset, not by walking
    // the chunk list.
    for (;;) {
        if (!can_read(4))
            return refuse("audio data chunk not found\n");
        if (uint32_t(get_4()) == data_id)
            break;
        skip(-3);
    }
    cprintf("reading data chunk at byte #%d\n", int32_t(current_byte - 4));
    if (!can_read(4))
        return too_short();
    uint32_t data_chunk_size = uint32_t(get_4());

    auto unreadable_width = [&] {
        return refuse("cannot read %d bit per sample audio yet\n", bits_per_sample);
    };
    if (bits_per_sample < 8)
        return unreadable_width();
    if (channel_count == 0)
        return refuse("audio data has no channels\n");
    cprintf("data chunk is %d bytes\n", int32_t(data_chunk_size));
    if (data_chunk_size != 0 && bits_per_sample != 8 && bits_per_sample != 16)
        return unreadable_width();
    if (!can_read(data_chunk_size))
        return refuse("audio data chunk is larger than the file\n");

    uint32_t bytes_per_sample = bits_per_sample / 8u;
    uint32_t sample_count = data_chunk_size / bytes_per_sample / channel_count;
    size_t value_count = size_t(sample_count) * channel_count;

    std::unique_ptr<PV_audio_stream, free_deleter> stream(
        static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!stream)
        return refuse("not enough memory to decode the audio data\n");
    float *samples = take_early_samples(current_byte, value_count, bits_per_sample);
    if (!samples) {
        samples = static_cast<float *>(std::malloc(value_count * sizeof(float)));
        if (!samples && value_count != 0)
            return refuse("not enough memory to decode the audio data\n");
        populate(samples, value_count * sizeof(float));
        const uint8_t *payload = file_buffer + current_byte;
        if (bits_per_sample == 8)
            convert_8_bit(payload, samples, value_count);
        else if (bits_per_sample == 16)
            convert_16_bit(payload, samples, value_count);
    }
    current_byte += uint32_t(value_count * bytes_per_sample);

    stream->pcm_data = samples;
    stream->sample_rate = sample_rate;
    stream->channel_count = channel_count;
    stream->sample_count = sample_count;
    return stream.release();
}

// ===========================================================================
// File loader
// ===========================================================================

namespace {

// An open file descriptor, closed when it goes.
struct unique_fd {
    int fd;
    explicit unique_fd(int fd) : fd(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Reads `length` bytes of `fd` into `bytes`.
bool read_exactly(int fd, uint8_t *bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        ssize_t count = read(fd, bytes + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += size_t(count);
    }
    return true;
}

// Reads `length` bytes of `fd` into `bytes` a part at a time. The samples of
// a WAVE file are converted as each part comes in, while the kernel reads the
// next ahead: a file read from the disk is converted meanwhile, not after.
bool read_file_bytes(int fd, uint8_t *bytes, size_t length, bool wave)
{
    constexpr size_t part_bytes = size_t(64) << 10;
    discard_early_samples();
    for (size_t held = 0; held < length;) {
        const size_t part = std::min(part_bytes, length - held);
        if (!read_exactly(fd, bytes + held, part)) {
            discard_early_samples();
            return false;
        }
        held += part;
        if (wave && !early.values && !early.given_up)
            find_early_samples(bytes, held, length);
        if (early.values)
            convert_early_samples(bytes, held);
    }
    return true;
}

// Page-aligned, which makes the kernel's copy out of the page cache faster.
uint8_t *allocate_file_buffer(size_t bytes)
{
    void *block = nullptr;
    if (posix_memalign(&block, page_size, bytes == 0 ? 1 : bytes) != 0)
        return nullptr;
    populate(block, bytes);
    return static_cast<uint8_t *>(block);
}

// Reads the named file whole into file_buffer and returns file_buffer, or
// refuses. A new buffer replaces the old one only once it holds the whole
// file; on failure before the read the module state is left as it was.
uint8_t *read_whole_file(const char *filename, bool wave)
{
    auto unreadable = [filename](const char *why = "") {
        return refuse("file \"%s\" could not be read%s\n", filename, why);
    };
    // Opened without waiting, so that a FIFO without a writer is refused at
    // once. A socket cannot be opened at all (ENXIO), but it does exist.
    unique_fd file(open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0 && errno == ENXIO)
        return unreadable();
    if (file.fd < 0)
        return refuse("file \"%s\" does not exist !!!\n", filename);
    // Only a regular file has a size to read up to: a FIFO, socket or device
    // could block or never end, and a directory has no bytes. A file past
    // 4 GiB has bytes that the 32-bit current_byte cannot reach.
    struct stat status;
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        uint64_t(status.st_size) > UINT32_MAX)
        return unreadable();
    auto length = size_t(status.st_size);
    // The kernel reads the file meanwhile: a file on the disk comes in while
    // the buffers are put in place and the samples converted. Not more than
    // 128 MiB: asked for at once, a larger part holds up the asking until most
    // of it has come in.
    posix_fadvise(file.fd, 0, off_t(std::min(length, size_t(128) << 20)), POSIX_FADV_WILLNEED);
    // The buffer is kept for the next file when that fits and is at least half
    // its size: its pages are then in place, and a reload takes no page faults
    // for them. A read that fails part way leaves it empty.
    if (file_buffer && length <= file_capacity && length >= file_capacity / 2) {
        if (!read_file_bytes(file.fd, file_buffer, length, wave)) {
            file_length = 0;
            return unreadable();
        }
        file_length = length;
        return file_buffer;
    }
    std::unique_ptr<uint8_t, free_deleter> buffer(allocate_file_buffer(length));
    if (!buffer)
        return unreadable(": out of memory");
    if (!read_file_bytes(file.fd, buffer.get(), length, wave))
        return unreadable();
    std::free(file_buffer);
    file_buffer = buffer.release();
    file_length = file_capacity = length;
    return file_buffer;
}

// The extension is the last non-empty piece between dots; a name without dots
// is its own extension.
std::string_view extension_of(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

struct decoder_row {
    const char *extensions[4];
    PV_audio_stream *(*decode)();
};

const decoder_row decoder_table[] = {
    {{"wav", "WAV", "wave", "WAVE"}, PV_load_wav},  {{"mp3", "MP3", "mpga", "MPGA"}, PV_load_mp3},
    {{"placeholder", "placeholder"}, PV_load_ogg},  {{"placeholder", "placeholder"}, PV_load_flac},
    {{"placeholder", "placeholder"}, PV_load_aiff},
};

} // namespace

PV_audio_stream *PV_load_mp3(void) { return nullptr; }

PV_audio_stream *PV_load_ogg(void) { return nullptr; }

PV_audio_stream *PV_load_flac(void) { return nullptr; }

PV_audio_stream *PV_load_aiff(void) { return nullptr; }

PV_audio_stream *PV_load_audio_file(const char *filename, uint8_t debug_mode)
{
    if (!filename)
        return refuse("no file name given\n");
    const std::string_view extension = extension_of(filename);
    const decoder_row *decoder = nullptr;
    for (const decoder_row &row : decoder_table)
        for (const char *entry : row.extensions)
            if (!decoder && entry && extension == entry)
                decoder = &row;
    if (!read_whole_file(filename, decoder && decoder->decode == PV_load_wav))
        return nullptr;

    if (debug_mode == 0)
        cprintf = printf_override;
    current_byte = 0;
    if (decoder) {
        PV_audio_stream *sound = decoder->decode();
        discard_early_samples();
        return sound;
    }
    cprintf("file is unreadable by Pavi\n");
    return nullptr;
}

// ===========================================================================
// Player lifecycle
// ===========================================================================

uint8_t player_is_initialized = 0;

namespace {

using namespace std::chrono_literals;

// Set while the library runs an end function on this thread: the audio
// thread of the stream, or the closer for a stream the audio system left.
thread_local bool in_end_function = false;
// Set while that end function is one of a playback the audio system stopped.
thread_local bool in_failed_end_function = false;

// Ends the process with status 1. Whatever PortAudio's threads and the closer
// use is never destroyed, so the static destructors that exit() runs leave
// the streams still playing meanwhile alone. The first thread to fail ends
// the process; any other waits for it. An end function hands the exit to a
// thread of its own, so that the exit handlers and destructors run on an
// ordinary thread while the audio thread that failed stays in its callback.
[[noreturn]] void exit_with_failure()
{
    static std::atomic_flag exiting;
    if (exiting.test_and_set()) {
        for (;;)
            pause();
    }
    if (!in_end_function)
        std::exit(1);
    std::fflush(stdout);
    pthread_t exiter;
    if (pthread_create(
            &exiter, nullptr, [](void *) -> void * { std::exit(1); }, nullptr) != 0)
        _exit(1);
    for (;;)
        pause();
}

[[noreturn]] void fail_with_portaudio_error(PaError error)
{
    std::printf("PortAudio error: %d\n", error);
    exit_with_failure();
}

// The player's state shared between threads: the initialisation flag and the
// open streams. The lock is taken on callers' threads and the closer's, which
// includes an end function that starts a playback or tone; the library's
// callbacks never take it. Every PortAudio call that initialises, opens,
// starts, closes or terminates is made under pavi::portaudio_lock too, which
// the engine shares, taken after this one. Like everything the audio threads
// and the closer use, it is never destroyed (its destructor does nothing).
std::mutex player_lock;

// What a function that needs player_lock held takes, and asserts it holds.
using player_guard = std::unique_lock<std::mutex>;

[[maybe_unused]] bool holds_player_lock(const player_guard &lock)
{
    return lock.owns_lock() && lock.mutex() == &player_lock;
}

// Set while PV_kill_player terminates PortAudio; see the kill protocol with
// the open streams.
bool portaudio_terminating = false;
// Wakes the threads that wait for the termination, for the closer's end
// functions or for the closer to close finished streams.
pavi::never_destroyed<std::condition_variable> player_changed_holder;
std::condition_variable &player_changed = player_changed_holder.object;
// End functions the closer is running for streams the audio system left; the
// kill waits for them, as it waits for those on audio threads.
int closer_end_functions = 0;
// Set once the audio system has stopped a stream before its sound ended,
// until the player is initialised again.
std::atomic<bool> player_failed{false};

// What the callback of an open stream may do with its record: use it, or
// leave it alone because the library has given up on the stream.
enum class access : uint8_t { idle, in_callback, given_up };

// A stream the library opened, with what its callback needs beside the
// caller's record (the callback's user data). Created on the thread that opens
// the stream, and freed only once the stream is closed.
struct open_stream {
    PaStream *stream = nullptr;
    void *record = nullptr; // the playback or the tone record
    bool is_tone = false;
    int channel_count = 0;
    double output_latency = 0.0;    // seconds
    unsigned long silence_left = 0; // frames of silence still due after the sound
    bool ended = false;             // set once the sound's last buffer is due; see mark_ended
    std::atomic<access> use{access::idle};
    std::atomic<bool> closing{false};  // PV_kill_player is closing it
    std::atomic<bool> finished{false}; // its stream-finished callback has returned
    std::atomic<unsigned> calls{0};    // of its callback
    bool record_kept = false;          // see give_up
    // The record is the library's even when its sound never ends
    // (PV_play_stream's): PV_kill_player frees it if nothing else did.
    bool record_owned = false;
    // The closer's, to notice a stream whose callback is no longer called.
    unsigned calls_seen = 0;
    std::chrono::steady_clock::time_point calls_seen_at{};
};

// Every stream the library opened and has not closed yet, under player_lock.
// The closer closes those that have finished, PV_kill_player the rest;
// neither on PortAudio's audio thread, which runs the end functions and where
// a stream must not be closed.
pavi::never_destroyed<std::vector<std::unique_ptr<open_stream>>> open_streams_holder;
std::vector<std::unique_ptr<open_stream>> &open_streams = open_streams_holder.object;

// Records of playbacks given up on while looping was on, under player_lock;
// freed by PV_kill_player.
pavi::never_destroyed<std::vector<void *>> kept_records_holder;
std::vector<void *> &kept_records = kept_records_holder.object;

// Attaches standard output and standard error to the file open as `fd`, which
// is then closed unless it is one of them.
void attach_standard_streams(int fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO)
        close(fd);
}

// A copy of a standard descriptor at 3 or above, so that no open made while
// it is kept lands on a closed standard descriptor; -1 when it is closed.
int copy_standard_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Points a standard descriptor back where its copy points. One that was
// closed when copied stays on what it was attached to meanwhile.
void restore_standard_descriptor(int fd, int copy)
{
    if (copy >= 0)
        dup2(copy, fd);
}

// Pa_Initialize, once ALSA is known to have a configuration PortAudio can
// start on (the engine's check, device.h). Without one, PortAudio would abort
// the process on an assertion while standard error is on /dev/null: a line
// says why on its copy `error_fd`, and the process aborts as it would have.
PaError initialise_portaudio(int error_fd)
{
    std::lock_guard portaudio(pavi::portaudio_lock);
    if (pavi::check_alsa_configuration() != PV_OK) {
        static const char message[] = "audio system failed to start: check ALSA's configuration\n";
        if (error_fd >= 0) {
            ssize_t written = write(error_fd, message, sizeof message - 1);
            (void)written;
        }
        std::abort();
    }
    return Pa_Initialize();
}

// PV_init_player's work, for a player not initialised. What PortAudio prints
// meanwhile goes to /dev/null. Afterwards both standard streams are attached
// to the terminal, or without one put back where they were; one that was
// closed on entry is left on /dev/null, so that no file opened later takes
// its number.
void initialise_player([[maybe_unused]] const player_guard &lock)
{
    assert(holds_player_lock(lock) && !player_is_initialized);
    int output_copy = copy_standard_descriptor(STDOUT_FILENO);
    int error_copy = copy_standard_descriptor(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0)
        attach_standard_streams(null_fd);
    PaError result = initialise_portaudio(error_copy);

    int tty_fd = open("/dev/tty", O_WRONLY);
    if (tty_fd >= 0) {
        attach_standard_streams(tty_fd);
    } else {
        std::fflush(stdout);
        std::fflush(stderr);
        restore_standard_descriptor(STDOUT_FILENO, output_copy);
        restore_standard_descriptor(STDERR_FILENO, error_copy);
    }
    for (int copy : {output_copy, error_copy})
        if (copy >= 0)
            close(copy);
    if (result != paNoError)
        fail_with_portaudio_error(result);
    player_failed.store(false, std::memory_order_relaxed);
    player_is_initialized = 1;
}

// Waits, if the sound of `entry` has ended, until its stream has completed:
// its trailing silence (the output latency and a buffer), then PortAudio's
// own end (about as long again); at most three times the latency and 100 ms.
void wait_until_drained(open_stream &entry)
{
    if (!std::atomic_ref<bool>(entry.ended).load(std::memory_order_acquire))
        return;
    auto limit = std::chrono::duration<double>(3 * entry.output_latency) + 100ms;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Pa_IsStreamActive(entry.stream) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

// How long PV_kill_player waits for PortAudio to terminate. A sound server
// that stopped answering holds the termination for as long as it stays so:
// PortAudio waits for the server to drop each stream.
constexpr auto termination_limit = 1s;

// The streams PV_kill_player is closing while PortAudio terminates, under
// player_lock. There is one termination at a time, and `kills` counts them.
pavi::never_destroyed<std::vector<std::unique_ptr<open_stream>>> terminating_holder;
std::vector<std::unique_ptr<open_stream>> &terminating = terminating_holder.object;
unsigned kills = 0;

// Closes the streams being terminated and terminates PortAudio, then frees
// their entries and the records kept. Takes player_lock once PortAudio has
// terminated. The streams are closed one by one, as PortAudio's termination
// would close them: while an engine is open it stays initialised and closes
// none.
void terminate_portaudio()
{
    PaError result;
    {
        std::lock_guard portaudio(pavi::portaudio_lock);
        for (const std::unique_ptr<open_stream> &entry : terminating)
            Pa_CloseStream(entry->stream);
        result = Pa_Terminate();
    }
    player_guard lock(player_lock);
    for (const std::unique_ptr<open_stream> &entry : terminating)
        if (entry->record_kept ||
            (entry->record_owned &&
             !std::atomic_ref<bool>(entry->ended).load(std::memory_order_acquire)))
            std::free(entry->record);
    terminating.clear();
    for (void *record : kept_records)
        std::free(record);
    kept_records.clear();
    portaudio_terminating = false;
    player_changed.notify_all();
    if (result != paNoError)
        fail_with_portaudio_error(result);
    player_is_initialized = 0;
}

// After the kill numbered `kill` has waited termination_limit for PortAudio:
// no callback of a stream being closed uses its record from now on, and the
// player counts as killed. Returns at once if the termination ends meanwhile.
void give_up_terminating(unsigned kill)
{
    for (;;) {
        {
            player_guard lock(player_lock);
            if (!portaudio_terminating || kills != kill)
                return;
            bool all = true;
            for (const std::unique_ptr<open_stream> &entry : terminating) {
                access expected = access::idle;
                all = (entry->use.compare_exchange_strong(expected, access::given_up) ||
                       expected == access::given_up) &&
                      all;
            }
            if (all) {
                player_is_initialized = 0;
                player_changed.notify_all();
                return;
            }
        }
        std::this_thread::sleep_for(1ms); // a callback runs
    }
}

} // namespace

void PV_init_player(void)
{
    player_guard lock(player_lock);
    player_changed.wait(lock, [] { return !portaudio_terminating; });
    if (player_is_initialized) {
        refuse("cannot init, already started");
        return;
    }
    initialise_player(lock);
}

// Follows the kill protocol stated with the open streams.
void PV_kill_player(void)
{
    player_guard lock(player_lock);
    // A kill that gave up waiting for PortAudio has left the player killed.
    player_changed.wait(lock, [] { return !portaudio_terminating || !player_is_initialized; });
    if (!player_is_initialized) {
        refuse("cannot kill, player isn't initilized");
        return;
    }
    portaudio_terminating = true;
    const unsigned kill = ++kills;
    player_changed.wait(lock, [] { return closer_end_functions == 0; });
    terminating = std::move(open_streams);
    open_streams.clear();
    player_changed.notify_all(); // a start waiting for finished streams to close is refused
    for (const std::unique_ptr<open_stream> &entry : terminating)
        entry->closing.store(true, std::memory_order_release);
    lock.unlock();
    // Only this kill changes `terminating` until PortAudio is terminated.
    for (const std::unique_ptr<open_stream> &entry : terminating)
        wait_until_drained(*entry);
    try {
        std::thread(terminate_portaudio).detach();
    } catch (const std::exception &) { // std::system_error, or std::bad_alloc for its state
        terminate_portaudio();
        return;
    }
    lock.lock();
    if (player_changed.wait_for(lock, termination_limit, [] { return !portaudio_terminating; }))
        return;
    lock.unlock();
    give_up_terminating(kill);
}

int PV_player_failed(void) { return player_failed.load(std::memory_order_acquire) ? 1 : 0; }

// ===========================================================================
// Open streams
// ===========================================================================
//
// The kill protocol, who waits for whom. The library's callbacks never take
// player_lock and never wait; an end function runs inside its stream's
// callback, or on the closer for a stream the audio system left.
// - PV_kill_player waits for a kill already terminating, then sets
//   portaudio_terminating and waits for the closer's end functions to return.
//   It takes every open stream, lets those whose sound has ended drain, and
//   terminates PortAudio without player_lock, on a thread of its own: the
//   termination waits for every callback, and so every end function, to
//   return, and an end function that starts a playback takes the lock.
// - While PortAudio terminates, a start or PV_init_player on a caller's
//   thread waits for the termination; a start from an end function, which the
//   termination is waiting for, is refused instead.
// - The kill waits termination_limit for the termination. Past it, it claims
//   every stream's record from its callback and returns with the player
//   killed; the termination's thread frees the streams whenever it returns.
//
// The end of a sound. A stream that completes drops what the device still
// holds of it: on ALSA, the last output latency's worth of sound and a frame
// more never play, however long the stream stays open. So the callback that
// hands over a sound's last frame fills the rest of its buffer with silence,
// marks the stream ended (mark_ended) and runs the end function; a tone is
// marked at its last buffer. From the next buffer on the callback writes
// silence for the output latency and one buffer more, then completes
// (write_trailing_silence). A kill waits for an ended stream to complete
// (wait_until_drained), so that every frame of its sound is heard.

namespace {

// Wakes the closer: a stream has finished.
// Its destructor does nothing: never destroyed, as what the closer uses.
static_assert(std::is_trivially_destructible_v<std::counting_semaphore<>>);
std::counting_semaphore<> stream_finished(0);
bool closer_running = false;

// A stream whose callback has not been called for this long, its sound not
// ended, has been left by the audio system (a sound server that froze): a
// stream plays buffers of tens of milliseconds.
constexpr auto stall_limit = 1500ms;
constexpr auto closer_period = 250ms;

// A playback or tone the audio system stopped before its sound ended: the
// playback's end function runs, as for a sound that ended, then its record
// is freed, unless looping is on: a caller may read the record for as long as
// looping is on, so it is kept until PV_kill_player. A tone's record stays the
// caller's. Either way PV_player_failed tells.
void give_up(open_stream &entry)
{
    player_failed.store(true, std::memory_order_release);
    if (entry.is_tone)
        return;
    auto *playback = static_cast<pa_callback_data *>(entry.record);
    // Read first: the end function may free what holds it.
    const bool looping =
        std::atomic_ref(*playback->should_loop_audio).load(std::memory_order_acquire) != 0;
    if (playback->end_function) {
        const bool nested = in_end_function, nested_failed = in_failed_end_function;
        in_end_function = in_failed_end_function = true;
        playback->end_function(playback->custom_pointer_for_end_function);
        in_end_function = nested;
        in_failed_end_function = nested_failed;
    }
    if (looping) {
        entry.record_kept = true;
    } else {
        std::free(playback);
        entry.record = nullptr;
    }
}

// Claims the record of `entry` for give_up, unless its sound has ended, the
// kill is closing it, or its callback is running.
bool take_over(open_stream &entry)
{
    access expected = access::idle;
    if (!entry.use.compare_exchange_strong(expected, access::given_up, std::memory_order_acq_rel))
        return false;
    // Looked at once the callback is kept out: one that ended the sound just
    // before has freed the record.
    if (std::atomic_ref<bool>(entry.ended).load(std::memory_order_acquire) ||
        entry.closing.load(std::memory_order_acquire)) {
        entry.use.store(access::idle, std::memory_order_release);
        return false;
    }
    return true;
}

// PortAudio's stream-finished callback, called once the stream has stopped:
// after its callback completed, when it is closed, or when the audio system
// failed (a sound server that died).
void on_stream_finished(void *user_data)
{
    auto &entry = *static_cast<open_stream *>(user_data);
    if (take_over(entry))
        give_up(entry);
    entry.finished.store(true, std::memory_order_release);
    stream_finished.release();
}

// How many finished streams may stay open, waiting for the closer.
constexpr size_t most_finished_open = 16;

size_t finished_streams_open([[maybe_unused]] const player_guard &lock)
{
    assert(holds_player_lock(lock));
    return size_t(std::count_if(open_streams.begin(), open_streams.end(),
                                [](const std::unique_ptr<open_stream> &entry) {
                                    return entry->finished.load(std::memory_order_acquire);
                                }));
}

// Closes the streams that have finished and wakes the starts that wait for it.
void close_finished_streams([[maybe_unused]] const player_guard &lock)
{
    assert(holds_player_lock(lock));
    std::erase_if(open_streams, [](const std::unique_ptr<open_stream> &entry) {
        if (!entry->finished.load(std::memory_order_acquire))
            return false;
        if (entry->record_kept) {
            try {
                kept_records.push_back(entry->record);
            } catch (const std::bad_alloc &) {
                return false; // closed later
            }
        }
        {
            std::lock_guard portaudio(pavi::portaudio_lock);
            Pa_CloseStream(entry->stream);
        }
        player_changed.notify_all();
        return true;
    });
}

// Claims the records of the streams whose callback has not been called for
// stall_limit, and counts them in closer_end_functions.
std::vector<open_stream *> take_over_stalled_streams([[maybe_unused]] const player_guard &lock)
{
    assert(holds_player_lock(lock));
    std::vector<open_stream *> taken;
    auto now = std::chrono::steady_clock::now();
    for (const std::unique_ptr<open_stream> &entry : open_streams) {
        unsigned calls = entry->calls.load(std::memory_order_relaxed);
        if (calls != entry->calls_seen ||
            entry->calls_seen_at == std::chrono::steady_clock::time_point{}) {
            entry->calls_seen = calls;
            entry->calls_seen_at = now;
        } else if (now - entry->calls_seen_at >= stall_limit && take_over(*entry)) {
            try {
                taken.push_back(entry.get());
            } catch (const std::bad_alloc &) {
                entry->use.store(access::idle, std::memory_order_release); // next time
                break;
            }
        }
    }
    closer_end_functions += int(taken.size());
    return taken;
}

// The closer, a thread of the library's own: closes finished streams soon
// after they finish, whoever started them, and gives up on streams the audio
// system left without a word.
void close_streams()
{
    for (;;) {
        (void)stream_finished.try_acquire_for(closer_period);
        std::vector<open_stream *> stalled; // not closed, so not freed meanwhile
        {
            player_guard lock(player_lock);
            close_finished_streams(lock);
            stalled = take_over_stalled_streams(lock);
        }
        if (stalled.empty())
            continue;
        for (open_stream *entry : stalled)
            give_up(*entry);
        player_guard lock(player_lock);
        closer_end_functions -= int(stalled.size());
        player_changed.notify_all();
    }
}

// Starts the closer unless it runs; false when no thread can start.
bool start_closer([[maybe_unused]] const player_guard &lock)
{
    assert(holds_player_lock(lock));
    if (closer_running)
        return true;
    try {
        std::thread(close_streams).detach();
    } catch (const std::exception &) { // std::system_error, or std::bad_alloc for its state
        return false;
    }
    closer_running = true;
    return true;
}

// Lets a library callback use the record of `entry` until it calls leave();
// false when the library has given up on the stream.
bool enter(open_stream &entry)
{
    entry.calls.fetch_add(1, std::memory_order_relaxed);
    access expected = access::idle;
    return entry.use.compare_exchange_strong(expected, access::in_callback,
                                             std::memory_order_acquire);
}

void leave(open_stream &entry) { entry.use.store(access::idle, std::memory_order_release); }

// Runs a library callback while the library has not given up on its stream;
// silence and an abort once it has.
template <PaStreamCallback callback>
int guarded(const void *input, void *output, unsigned long frame_count,
            const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status_flags,
            void *user_data)
{
    auto &entry = *static_cast<open_stream *>(user_data);
    if (!enter(entry)) {
        std::fill_n(static_cast<float *>(output), frame_count * unsigned(entry.channel_count),
                    0.0f);
        return paAbort;
    }
    int result = callback(input, output, frame_count, time_info, status_flags, user_data);
    leave(entry);
    return result;
}

// Marks the sound of `entry` as ended, before the caller can learn of it from
// an end function or a tone's frame count, so that PV_kill_player lets the
// stream drain.
void mark_ended(open_stream &entry)
{
    std::atomic_ref<bool>(entry.ended).store(true, std::memory_order_release);
}

// A buffer of the silence after an ended sound; paComplete once it is over.
int write_trailing_silence(open_stream &entry, float *out, unsigned long frame_count)
{
    std::fill_n(out, frame_count * unsigned(entry.channel_count), 0.0f);
    if (entry.silence_left == 0)
        return paComplete;
    entry.silence_left -= std::min(frame_count, entry.silence_left);
    return paContinue;
}

// Opens and starts a stream for a playback or tone whose callback gets its
// entry of open_streams, initialising the player and starting the closer
// first if need be. Returns the entry, or refuses as "cannot <what>, ...":
// no thread for the closer, out of memory, or an end function starts it while
// PortAudio terminates.
open_stream *open_and_start(const char *what, int channel_count, double sample_rate,
                            PaStreamCallback *callback, void *record, bool is_tone,
                            bool record_owned)
{
    // A sound server that stopped answering would hold the start, and the
    // library's lock with it, for as long as it stays so.
    if (in_failed_end_function)
        return refuse("cannot %s, the audio system failed\n", what);
    player_guard lock(player_lock);
    if (!start_closer(lock))
        return refuse("cannot %s, no thread can be started\n", what);
    // Starts from end functions can outrun the closer: a start waits while
    // many finished streams are still open.
    player_changed.wait(lock, [&] {
        return (in_end_function || !portaudio_terminating) &&
               finished_streams_open(lock) < most_finished_open;
    });
    if (portaudio_terminating && in_end_function)
        return refuse("cannot %s, the player is being killed\n", what);
    open_stream *entry = nullptr;
    try {
        entry = open_streams.emplace_back(std::make_unique<open_stream>()).get();
    } catch (const std::bad_alloc &) {
        return refuse("cannot %s, out of memory\n", what);
    }
    entry->record = record;
    entry->is_tone = is_tone;
    entry->record_owned = record_owned;
    entry->channel_count = channel_count;
    if (!player_is_initialized)
        initialise_player(lock);
    std::lock_guard portaudio(pavi::portaudio_lock);
    PaError error = Pa_OpenDefaultStream(&entry->stream, 0, channel_count, paFloat32, sample_rate,
                                         paFramesPerBufferUnspecified, callback, entry);
    if (error != paNoError)
        fail_with_portaudio_error(error);
    const PaStreamInfo *info = Pa_GetStreamInfo(entry->stream);
    entry->output_latency = info->outputLatency;
    entry->silence_left =
        static_cast<unsigned long>(std::ceil(info->outputLatency * info->sampleRate));
    error = Pa_SetStreamFinishedCallback(entry->stream, on_stream_finished);
    if (error == paNoError)
        error = Pa_StartStream(entry->stream);
    if (error != paNoError)
        fail_with_portaudio_error(error);
    return entry;
}

} // namespace

// ===========================================================================
// Stream playback
// ===========================================================================
//
// The rules of one frame: write the frame at the position (its whole part),
// or silence while the position lies outside the sound; step the position by
// the caller's speed (a NaN speed leaves it where it is); when looping, wrap
// it once at the ends; finish the playback when the position then lies
// outside the sound.
//
// The position follows these rules in one of two precisions:
// - in_float, the exported portaudio_callback's: the record's float position;
//   the step is added in double precision and rounded to float, and the wrap
//   and the end test work in single precision. The loop holds the float in a
//   double: a float sum computed in double and rounded once to float is the
//   float sum exactly, as double has more than twice float's precision.
// - in_double, the library's own playbacks': the position is a double from
//   the first frame, stepped, wrapped and tested without rounding to float,
//   so that the speed played is the speed asked at every position (a float
//   step far into a sound is rounded to the float spacing there). The record's
//   current_sample holds it rounded to float, for readers.
//
// The fast path: most steps land inside the sound, where no wrap or end
// applies, and one test of the sum lets them pass.

namespace {

enum class position_rules { in_float, in_double };

// A playback started by play_stream. The record comes first, so a pointer to
// the block is a pointer to the record.
struct library_playback {
    pa_callback_data record;
    double position; // the exact position; current_sample holds it rounded
};

// A double rounded to float. A finite value beyond float's range becomes an
// infinity, as IEEE arithmetic gives, instead of the undefined conversion.
inline float round_to_float(double value)
{
    if (std::fabs(value) > double(FLT_MAX)) [[unlikely]]
        return value > 0.0 ? INFINITY : -INFINITY;
    return float(value);
}

// `value` as the position holds it under `rules`: rounded to float under the
// float rules, unchanged in double precision.
template <position_rules rules> double in_precision_of(double value)
{
    return rules == position_rules::in_double ? value : double(round_to_float(value));
}

// The position after one frame: the step, then one wrap at the ends.
template <position_rules rules>
double step_and_wrap(double position, double speed, bool loop, double sample_count)
{
    double next = std::isnan(speed) ? position : in_precision_of<rules>(position + speed);
    if (loop) {
        if (next >= sample_count) {
            next = in_precision_of<rules>(next - sample_count);
        } else if (next < 0.0) {
            next = in_precision_of<rules>(next + sample_count);
            // A step back too small for the spacing at the end rounds onto
            // it: the position lies in the last frame, and the library's own
            // looping playback plays on (the exported callback keeps the
            // float rules, and ends).
            if (rules == position_rules::in_double && next == sample_count)
                next = std::nextafter(sample_count, 0.0);
        }
    }
    return next;
}

// Under the float rules a NaN position (a caller's record may hold one)
// passes both comparisons and plays on in silence; in double precision only
// infinite steps make one, and it ends.
template <position_rules rules> bool finishes_at(double position, double sample_count)
{
    if constexpr (rules == position_rules::in_double)
        return !(position >= 0.0 && position < sample_count);
    else
        return position >= sample_count || position < 0.0;
}

// The fast path's bound: a sum from 0 up to below it gives, under `rules`, a
// position inside [0, end). In single precision that is the midpoint between
// `end` and the float below it, since a sum at or above it rounds to `end`.
template <position_rules rules> double bound_of_sums_inside(double end)
{
    if (rules == position_rules::in_double)
        return end;
    return (double(std::nextafter(float(end), 0.0f)) + end) / 2;
}

// Mono and stereo frames are copied without the loop over the channels,
// which would cost more than the copy.
inline void copy_frame(const float *frame, uint32_t channel_count, float *out)
{
    if (channel_count == 1) {
        out[0] = frame[0];
    } else if (channel_count == 2) {
        out[0] = frame[0];
        out[1] = frame[1];
    } else {
        for (uint32_t c = 0; c < channel_count; ++c)
            out[c] = frame[c];
    }
}

// Plays the next `frames_left` frames to `out` under `rules`, moving `out`,
// `frames_left` and `position` on (copied in and out: kept in registers, as
// the atomic store would otherwise make the compiler keep them in memory).
// True when the playback has finished.
template <position_rules rules> bool play_frames(pa_callback_data &record, double &position_io,
                                                 float *&out_io, unsigned long &frames_left_io)
{
    assert(record.speed_multiplier && record.should_loop_audio);
    const float *pcm_data = record.pcm_data;
    const uint32_t channel_count = record.channel_count;
    const double sample_count = rules == position_rules::in_double
                                    ? double(record.sample_count)
                                    : double(float(record.sample_count));
    double &speed_multiplier = *record.speed_multiplier;
    uint8_t &should_loop_audio = *record.should_loop_audio;
    const double sums_inside_below = bound_of_sums_inside<rules>(sample_count);

    double position = position_io;
    float *out = out_io;
    unsigned long frames_left = frames_left_io;
    auto hand_back = [&](bool finished) {
        position_io = position;
        out_io = out;
        frames_left_io = frames_left;
        return finished;
    };
    bool inside = position >= 0.0 && position < sample_count;
    while (frames_left > 0) {
        if (inside) {
            copy_frame(pcm_data + size_t(uint32_t(position)) * channel_count, channel_count, out);
        } else {
            for (uint32_t c = 0; c < channel_count; ++c)
                out[c] = 0.0f;
        }
        out += channel_count;
        --frames_left;

        double speed = load_relaxed(speed_multiplier);
        double sum = position + speed;
        if (sum >= 0.0 && sum < sums_inside_below) [[likely]] {
            float next = float(sum);
            position = rules == position_rules::in_double ? sum : double(next);
            store_relaxed(record.current_sample, next);
            inside = true;
            continue;
        }
        // Acquired: what the caller did before it switched looping off, such
        // as reading the record, comes before the end frees the record.
        bool loop = std::atomic_ref(should_loop_audio).load(std::memory_order_acquire) != 0;
        position = step_and_wrap<rules>(position, speed, loop, sample_count);
        store_relaxed(record.current_sample, round_to_float(position));
        if (finishes_at<rules>(position, sample_count))
            return hand_back(true);
        inside = !std::isnan(position);
    }
    // Reached only by a call asked for no frames, but for a position left
    // past the end by the caller.
    return hand_back(position >= sample_count);
}

// Ends a finished playback: silence for the rest of the buffer, the end
// function, and the record released. `entry` is null for portaudio_callback,
// which then completes; the library's own stream goes on with its trailing
// silence.
int finish_playback(pa_callback_data *record, open_stream *entry, float *out,
                    unsigned long frames_left)
{
    if (frames_left > 0)
        std::memset(out, 0, frames_left * record->channel_count * sizeof(float));
    if (entry)
        mark_ended(*entry);
    if (record->end_function) {
        in_end_function = true;
        record->end_function(record->custom_pointer_for_end_function);
        in_end_function = false;
    }
    std::free(record);
    return entry ? paContinue : paComplete;
}

int library_playback_callback(const void *, void *output, unsigned long frame_count,
                              const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags,
                              void *user_data)
{
    auto &entry = *static_cast<open_stream *>(user_data);
    auto *out = static_cast<float *>(output);
    if (entry.ended)
        return write_trailing_silence(entry, out, frame_count);
    auto *playback = static_cast<library_playback *>(entry.record);
    pa_callback_data &record = playback->record;
    unsigned long frames_left = frame_count;
    if (!play_frames<position_rules::in_double>(record, playback->position, out, frames_left))
        return paContinue;
    return finish_playback(&record, &entry, out, frames_left);
}

// The speed and loop values of every PV_play_stream playback; never written.
double unit_speed = 1.0;
uint8_t no_loop = 0;

// Starts a playback of the library's own; its record is the library's alone
// when `record_owned` (the caller gets no end function and may not read it).
pa_callback_data *start_playback(PV_audio_stream *audio_stream, double *pitch_multiplier,
                                 double *speed_multiplier, uint8_t *should_loop_audio,
                                 double starting_second, void (*end_func)(void *),
                                 void *custom_pointer_for_end_function, bool record_owned)
{
    if (!audio_stream)
        return refuse("cannot play, no audio stream given\n");
    if (!speed_multiplier || !should_loop_audio)
        return refuse("cannot play, no speed or loop value given\n");
    auto *playback = static_cast<library_playback *>(std::malloc(sizeof(library_playback)));
    if (!playback)
        return refuse("cannot play, out of memory\n");
    double start = starting_second >= 0.0 ? audio_stream->sample_rate * starting_second
                                          : double(audio_stream->sample_count);
    new (playback) library_playback{};
    playback->position = start;
    pa_callback_data &record = playback->record;
    record.channel_count = audio_stream->channel_count;
    record.current_sample = round_to_float(start);
    record.pcm_data = audio_stream->pcm_data;
    record.sample_count = audio_stream->sample_count;
    record.pitch_multiplier = pitch_multiplier;
    record.speed_multiplier = speed_multiplier;
    record.should_loop_audio = should_loop_audio;
    record.end_function = end_func;
    record.custom_pointer_for_end_function = custom_pointer_for_end_function;

    if (!open_and_start("play", int(record.channel_count), audio_stream->sample_rate,
                        guarded<library_playback_callback>, playback, false, record_owned)) {
        std::free(playback);
        return nullptr;
    }
    return &record;
}

} // namespace

pa_callback_data *play_stream(PV_audio_stream *audio_stream, double *pitch_multiplier,
                              double *speed_multiplier, uint8_t *should_loop_audio,
                              double starting_second, void (*end_func)(void *),
                              void *custom_pointer_for_end_function)
{
    return start_playback(audio_stream, pitch_multiplier, speed_multiplier, should_loop_audio,
                          starting_second, end_func, custom_pointer_for_end_function, false);
}

pa_callback_data *PV_play_stream(PV_audio_stream *audio_stream)
{
    return start_playback(audio_stream, &unit_speed, &unit_speed, &no_loop, 0.0, nullptr, nullptr,
                          true);
}

pa_callback_data *PV_play_stream_dynamic(PV_audio_stream *audio_stream, double *speed_multiplier,
                                         uint8_t *should_loop_audio, double starting_second,
                                         void (*end_func)(void *),
                                         void *custom_pointer_for_end_function)
{
    return play_stream(audio_stream, nullptr, speed_multiplier, should_loop_audio, starting_second,
                       end_func, custom_pointer_for_end_function);
}

int portaudio_callback(const void *, void *output, unsigned long frame_count,
                       const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *audio_data)
{
    auto *record = static_cast<pa_callback_data *>(audio_data);
    auto *out = static_cast<float *>(output);
    unsigned long frames_left = frame_count;
    double position = load_relaxed(record->current_sample);
    if (!play_frames<position_rules::in_float>(*record, position, out, frames_left))
        return paContinue;
    return finish_playback(record, nullptr, out, frames_left);
}

// ===========================================================================
// Tones
// ===========================================================================

namespace {

inline float limit(float value)
{
    if (value >= 1.0f)
        value = 1.0f;
    if (value <= -1.0f)
        value = -1.0f;
    return value;
}

// Truncated toward zero and kept inside 32 bits: NaN and negative values give
// 0, without the undefined conversion of an out-of-range float.
uint32_t truncate_to_uint32(float value)
{
    if (!(value >= 0.0f))
        return 0;
    if (value >= 4294967296.0f)
        return UINT32_MAX;
    return uint32_t(value);
}

// The tone's own callback, then the trailing silence as after every sound.
int library_tone_callback(const void *input, void *output, unsigned long frames_per_buffer,
                          const PaStreamCallbackTimeInfo *time_info,
                          PaStreamCallbackFlags status_flags, void *user_data)
{
    auto &entry = *static_cast<open_stream *>(user_data);
    if (entry.ended)
        return write_trailing_silence(entry, static_cast<float *>(output), frames_per_buffer);
    auto *record = static_cast<pa_tone_callback_data *>(entry.record);
    // tone_callback fills whole buffers and completes after the one that
    // reaches the frame count: this one is the tone's last. It is marked
    // before, so that a caller who sees current_sample reach sample_count
    // finds it marked.
    if (uint64_t(record->current_sample) + frames_per_buffer >= record->sample_count)
        mark_ended(entry);
    tone_callback(input, output, frames_per_buffer, time_info, status_flags, record);
    return paContinue;
}

} // namespace

pa_tone_callback_data *PV_play_tone(float (*tone_generator)(float, float), float sample_rate,
                                    float duration, float value)
{
    if (!tone_generator)
        return refuse("cannot play tone, no tone generator given\n");
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0f)
        return refuse("cannot play tone, the sample rate is not a positive number\n");
    auto *record = static_cast<pa_tone_callback_data *>(std::malloc(sizeof(pa_tone_callback_data)));
    if (!record)
        return refuse("cannot play tone, out of memory\n");
    record->left_tone = 0.0f;
    record->right_tone = 0.0f;
    record->left_amplitude = 1.0f;
    record->right_amplitude = 1.0f;
    record->tone_generator = tone_generator;
    record->current_sample = 0;
    record->sample_count = truncate_to_uint32(duration * sample_rate); // in single precision
    record->sample_rate = truncate_to_uint32(sample_rate);
    record->duration = duration;
    record->value = value;

    if (!open_and_start("play tone", 2, double(sample_rate), guarded<library_tone_callback>, record,
                        true, false)) {
        std::free(record);
        return nullptr;
    }
    return record;
}

// Aligned to a cache line, where the loop's place in the lines does not slow
// it down.
[[gnu::aligned(64)]] int tone_callback(const void *, void *output, unsigned long frames_per_buffer,
                                       const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags,
                                       void *user_data)
{
    auto *record = static_cast<pa_tone_callback_data *>(user_data);
    auto *out = static_cast<float *>(output);
    float (*generate)(float, float) = record->tone_generator;
    const double sample_rate = double(record->sample_rate);
    const float value = record->value;
    float left = record->left_tone;
    float right = record->right_tone;
    uint32_t current_sample = record->current_sample;

    for (unsigned long frame = 0; frame < frames_per_buffer; ++frame) {
        out[2 * frame] = left;
        out[2 * frame + 1] = right;
        float result = generate(float(double(current_sample) / sample_rate), value);
        left = right = limit(result);
        store_relaxed(record->current_sample, ++current_sample);
    }
    record->left_tone = left;
    record->right_tone = right;
    return current_sample >= record->sample_count ? paComplete : paContinue;
}

// ===========================================================================
// Bit-string helpers
// ===========================================================================

namespace {

inline uint32_t bit_of(uint32_t value, unsigned bit) { return bit < 32 ? (value >> bit) & 1u : 0u; }

// A new text of the low `bits` bits of `byte`, least or most significant first.
char *bit_text(uint32_t byte, uint8_t bits, bool most_significant_first)
{
    auto *text = static_cast<char *>(std::malloc(size_t(bits) + 1));
    if (!text)
        return nullptr;
    for (unsigned i = 0; i < bits; ++i)
        text[most_significant_first ? bits - 1 - i : i] = char('0' + bit_of(byte, i));
    text[bits] = '\0';
    return text;
}

} // namespace

char *lsb_byte_to_binary(uint32_t byte, uint8_t bits) { return bit_text(byte, bits, false); }

char *msb_byte_to_binary(uint32_t byte, uint8_t bits) { return bit_text(byte, bits, true); }

uint16_t binary_to_int(const char *binary, uint8_t number_of_bits)
{
    size_t digits = binary ? strnlen(binary, number_of_bits) : 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < digits && i < 16; ++i) {
        int digit = int(static_cast<signed char>(binary[digits - 1 - i])) - '0';
        sum += uint32_t(digit) << i;
    }
    return uint16_t(sum);
}

uint8_t msb_get_bit(uint32_t data, uint8_t bit) { return uint8_t(bit_of(data, bit)); }
