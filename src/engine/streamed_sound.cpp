/*
 * Opens a sound from a file or a pipe and serves its frames as floats, from memory when it was
 * read whole, else from a ring of slots that a decode thread fills around the play position.
 * Opening picks the decoder, cuts out the part asked for and starts that thread. The audio thread
 * then publishes position, speed and loop through relaxed atomics; run() polls them, plans the
 * blocks wanted and decodes one missing block a pass. Slots pass between the two threads by their
 * tags, as in a seqlock, and span() pins the one it hands out.
 */
#include "streamed_sound.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "memory_source.h"
#include "mpeg.h"
#include "quality.h"
#include "result.h"

namespace pavi {

// Linear holds two frames at once, and no kernel reads more than the sinc.
static_assert(streamed_sound::copy_frames >= 2 * widest_kernel_reach);

namespace {

// The limit when the caller passes 0. For a pipe it holds twice: for the bytes read from it, then
// for the floats decoded from them.
constexpr size_t default_max_memory = size_t(1) << 30;
constexpr int64_t whole_read_frames = 65536;
// The shortest wait between two passes of run(): due() goes no lower, and a voice about to start
// is polled at this rate.
constexpr auto poll_period = std::chrono::milliseconds(2);
// Caps idle_limit_ however long the ring lasts, so that a published position or speed is noticed
// within this time even when nothing wakes the thread.
constexpr auto longest_idle_poll = std::chrono::milliseconds(250);
// How long a voice stays unchanged before the poll backs off: one paused for
// a moment (to start with others, or for a seek) is polled as one playing.
constexpr auto idle_grace = std::chrono::milliseconds(100);
// The speed an idle voice may resume at without starving while its decoder
// sleeps: the idle poll is at most half the time the least read-ahead lasts
// at this speed.
constexpr double fastest_resume = 16;
constexpr size_t mpeg_buffer_bytes = size_t(64) << 10;
// The frames before the position a kernel reads, decoded first.
constexpr int64_t kernel_reach = widest_kernel_reach;
// The read-ahead in playing time. plan() turns it into frames, then clamps it between half the
// ring and all slots but one.
constexpr double lead_seconds = 2.0;
// Kept behind the position, for a voice that turns round: as far as it goes
// in two waits of the decoder (see due()) at the speed it turns at.
constexpr int64_t behind_frames = 2 * streamed_sound::block_frames;
// How long start() waits for the first block. Running out of it does not fail the open.
constexpr int open_wait_ms = 200;
// How long a pipe may have nothing to read before its read fails: no writer
// has come, or the writer has stalled.
constexpr int pipe_wait_ms = 2000;
// The size of one read, and also how far past its limit the buffer of read_pipe() may grow.
constexpr size_t pipe_read_bytes = size_t(64) << 10;

PV_result open_failure(const char *path, int error)
{
    // ENOTDIR means that a component of the path is not a directory, so the file cannot exist: the
    // caller gets the same result as for a missing name.
    if (error == ENOENT || error == ENOTDIR)
        return fail(PV_ERROR_NO_SUCH_FILE, "%s: %s", path, std::strerror(error));
    return fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", path, std::strerror(error));
}

// After an open that failed, errno cleared before it.
PV_result sndfile_failure(const char *path)
{
    // With no handle from the failed open, libsndfile keeps the error in its global state, which a
    // null handle reads.
    int error = sf_error(nullptr);
    switch (error) {
    case SF_ERR_UNRECOGNISED_FORMAT:
    case SF_ERR_UNSUPPORTED_ENCODING:
        return with_memory_cause(
            fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: %s", path, sf_error_number(error)));
    default:
        return with_memory_cause(
            fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", path, sf_error_number(error)));
    }
}

// The descriptor travels in the pointer's own value; there is no object behind it. A failed read
// returns 0 with errno set, by which libvorbisfile tells an error from the end of the file.
size_t vorbis_read(void *to, size_t size, size_t count, void *fd)
{
    ssize_t got = ::read(int(intptr_t(fd)), to, size * count);
    return got < 0 ? 0 : size_t(got) / size;
}

// Follows fseek, which returns 0 for success, where lseek returns the new offset.
int vorbis_seek(void *fd, ogg_int64_t offset, int whence)
{
    return lseek(int(intptr_t(fd)), off_t(offset), whence) < 0 ? -1 : 0;
}

long vorbis_tell(void *fd) { return long(lseek(int(intptr_t(fd)), 0, SEEK_CUR)); }

// pread leaves the descriptor's own offset alone, so looking at the head of a file does not shift
// where the decoder opened next begins. The count may be short, and 0 means the end.
ssize_t read_some(int fd, void *to, size_t count, off_t offset)
{
    ssize_t got;
    do
        got = pread(fd, to, count, offset);
    while (got < 0 && errno == EINTR);
    return got;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The bytes of the pipe (or another file without a size) at `fd`, opened
// without waiting, to its end: at most `max_bytes`, none more than
// pipe_wait_ms after the last.
PV_result read_pipe(int fd, size_t max_bytes, std::vector<unsigned char> &bytes)
{
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        int ready = poll(&readable, 1, pipe_wait_ms);
        // A signal starts the wait over with the full pipe_wait_ms.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fail(PV_ERROR_UNREADABLE_FILE, "%s", std::strerror(errno));
        if (ready == 0)
            return fail(PV_ERROR_UNREADABLE_FILE, "nothing to read for %d ms", pipe_wait_ms);
        const size_t had = bytes.size();
        try {
            // Grows by doubling, but to no more than one read past the limit. With reads of 64
            // KiB, the first reserves 128 KiB; the third needs 192 KiB and reserves 384 KiB, or
            // max_bytes + 64 KiB if that is less.
            if (had + pipe_read_bytes > bytes.capacity())
                bytes.reserve(std::min(2 * (had + pipe_read_bytes), max_bytes + pipe_read_bytes));
            bytes.resize(had + pipe_read_bytes);
        } catch (const std::bad_alloc &) {
            return fail(PV_ERROR_NO_MEMORY, "%zu bytes read from a pipe", had);
        }
        ssize_t got = ::read(fd, bytes.data() + had, pipe_read_bytes);
        // Cuts the buffer back to what arrived, also after a failed read, so that `had` is right
        // on the next turn.
        bytes.resize(had + size_t(std::max<ssize_t>(got, 0)));
        // The descriptor does not block, so a read may find nothing despite the poll. That, like a
        // signal, leads to another poll.
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            return fail(PV_ERROR_UNREADABLE_FILE, "%s", std::strerror(errno));
        if (got == 0)
            return PV_OK;
        // Exactly max_bytes are accepted: the loop then reads once more to see whether the end
        // follows.
        if (bytes.size() > max_bytes)
            return fail(PV_ERROR_TOO_LONG, "more than %zu bytes", max_bytes);
    }
}

// libsndfile's input from bytes in memory.
struct memory_file {
    // Borrowed: the vector behind it must outlive the decoder that reads through this struct.
    const unsigned char *bytes;
    sf_count_t size;
    sf_count_t position = 0;

    static sf_count_t length(void *file) { return static_cast<memory_file *>(file)->size; }
    static sf_count_t seek(sf_count_t offset, int whence, void *handle)
    {
        auto &file = *static_cast<memory_file *>(handle);
        sf_count_t from = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.size : 0;
        // Compares by subtraction, so that a huge offset cannot overflow the sum. The target may
        // be from 0 to size inclusive: with size 100 and `from` 40, offsets from -40 to 60 pass.
        if (offset < -from || offset > file.size - from)
            return -1;
        return file.position = from + offset;
    }
    static sf_count_t read(void *to, sf_count_t count, void *handle)
    {
        auto &file = *static_cast<memory_file *>(handle);
        // Short near the end and 0 at it, which the decoders take for the end of the file.
        sf_count_t copied = std::min(count, file.size - file.position);
        std::memcpy(to, file.bytes + file.position, size_t(copied));
        file.position += copied;
        return copied;
    }
    static sf_count_t tell(void *file) { return static_cast<memory_file *>(file)->position; }
};

} // namespace

// libmpg123's input: the file through a buffer of its own. Reading the file
// descriptor itself, libmpg123 makes two or three system calls a frame, and
// the open scans every frame.
struct streamed_sound::mpeg_input {
    // Borrows the descriptor, which the sound closes after the decoder is gone.
    explicit mpeg_input(int file) : fd(file) {}

    int fd;
    off_t position = 0; // where libmpg123 reads next
    off_t buffer_at = 0;
    size_t buffered = 0;
    unsigned char buffer[mpeg_buffer_bytes];

    static mpg123_ssize_t read(void *handle, void *to, size_t count)
    {
        mpeg_input &in = *static_cast<mpeg_input *>(handle);
        // True on the first read too, as `buffered` is 0 then. At the end of the file the refill
        // gets 0 bytes, and the call returns 0.
        if (in.position < in.buffer_at || in.position >= in.buffer_at + off_t(in.buffered)) {
            ssize_t got = read_some(in.fd, in.buffer, sizeof in.buffer, in.position);
            if (got < 0)
                return -1;
            in.buffer_at = in.position;
            in.buffered = size_t(got);
        }
        size_t offset = size_t(in.position - in.buffer_at);
        // Serves what the buffer still has rather than refill in mid-call. With 65536 bytes
        // buffered from offset 0 and the position at 65000, a read of 1000 returns 536, and the
        // next call refills from 65536.
        size_t copied = std::min(count, in.buffered - offset);
        std::memcpy(to, in.buffer + offset, copied);
        in.position += off_t(copied);
        return mpg123_ssize_t(copied);
    }

    // Moves just the position. The buffer stays, so a read after a short seek that lands inside it
    // needs no system call.
    static off_t seek(void *handle, off_t offset, int whence)
    {
        mpeg_input &in = *static_cast<mpeg_input *>(handle);
        struct stat status {};
        if (whence == SEEK_CUR)
            offset += in.position;
        else if (whence == SEEK_END) {
            if (fstat(in.fd, &status) != 0)
                return -1;
            offset += status.st_size;
        }
        if (offset < 0)
            return -1;
        in.position = offset;
        return offset;
    }
};

// Tries the ways to read a file in order: anything but a regular file is read to its end as a
// pipe, a container that container_of() knows goes to ffmpeg_reader, and the rest to libsndfile.
// Each helper takes over `fd` and closes it on failure. `sound` is set on success alone.
PV_result streamed_sound::open(const char *path, double start_frame, double speed,
                               size_t max_memory, std::unique_ptr<streamed_sound> &sound,
                               file_part part)
{
    assert(path);
    // Without waiting for a FIFO's writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return open_failure(path, errno);
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        // A directory opens without error for reading, so its error is supplied here. For a failed
        // fstat, errno is saved before close() can change it.
        int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        ::close(fd);
        return open_failure(path, error);
    }
    if (!S_ISREG(status.st_mode))
        return open_pipe(path, fd, start_frame, speed, max_memory, sound, part);
    // O_NONBLOCK was needed for the open alone; the decoders expect reads that wait for their
    // data.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    unsigned char head[64];
    // A read that fails counts as an empty head here.
    const ssize_t got = read_some(fd, head, sizeof head, 0);
    if (container kind = container_of(head, size_t(std::max<ssize_t>(got, 0)));
        kind != container::none)
        return open_ffmpeg(path, fd, kind, start_frame, speed, sound, part);
    SF_INFO info{};
    errno = 0;
    // SF_FALSE leaves the descriptor to this class: open_vorbis() and open_mpeg() close
    // libsndfile's handle and read on from the same descriptor.
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        PV_result result = sndfile_failure(path);
        ::close(fd);
        return result;
    }
    PV_result result = open(file, info, fd, start_frame, speed, max_memory, sound, part);
    if (result != PV_OK) {
        // The detail is copied first, as fail() writes a new one while it formats this text.
        char detail[512];
        std::snprintf(detail, sizeof detail, "%s", PV_last_error_detail());
        fail(result, "%s: %s", path, detail);
    }
    return result;
}

// Takes everything from the pipe first, since decoders seek and a pipe cannot. The result is held
// in memory as floats, without a decode thread, so `start_frame` and `speed` have no effect on it.
PV_result streamed_sound::open_pipe(const char *path, int fd, double start_frame, double speed,
                                    size_t max_memory, std::unique_ptr<streamed_sound> &sound,
                                    file_part part)
{
    std::vector<unsigned char> bytes;
    PV_result result = read_pipe(fd, max_memory ? max_memory : default_max_memory, bytes);
    ::close(fd);
    if (result != PV_OK) {
        std::string detail = PV_last_error_detail();
        return fail(result, "%s: %s", path, detail.c_str());
    }
    // The container is told from the bytes already read, as a pipe's head cannot be looked at and
    // put back.
    if (container kind = container_of(bytes.data(), bytes.size()); kind != container::none) {
        result = read_ffmpeg_whole(bytes, kind, max_memory ? max_memory : default_max_memory, sound,
                                   part);
        if (result != PV_OK) {
            std::string detail = PV_last_error_detail();
            fail(result, "%s: %s", path, detail.c_str());
        }
        return result;
    }
    memory_file input{bytes.data(), sf_count_t(bytes.size())};
    // The null entry is the write callback, unused as the file is opened for reading.
    SF_VIRTUAL_IO io{memory_file::length, memory_file::seek, memory_file::read, nullptr,
                     memory_file::tell};
    SF_INFO info{};
    SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info, &input);
    if (!file)
        return sndfile_failure(path);
    // Read whole, as the pipe was, before its bytes go.
    info.seekable = SF_FALSE;
    // No descriptor goes along, which also keeps libvorbisfile and libmpg123 out. As the sound is
    // marked not seekable, it is decoded and its handle closed before `input` and `bytes` leave
    // scope.
    result = open(file, info, -1, start_frame, speed, max_memory, sound, part);
    if (result != PV_OK) {
        std::string detail = PV_last_error_detail();
        fail(result, "%s: %s", path, detail.c_str());
    }
    return result;
}

// Owns `file` and `fd` from the start. Until `opened` exists they are closed by hand on failure;
// afterwards its destructor does it, so the later returns need no cleanup.
PV_result streamed_sound::open(SNDFILE *file, const SF_INFO &info, int fd, double start_frame,
                               double speed, size_t max_memory,
                               std::unique_ptr<streamed_sound> &sound, file_part part)
{
    assert(file);
    assert(part.first >= 0 && part.count >= 0);
    if (info.channels < 1 || info.channels > 255 || !(info.samplerate > 0)) {
        sf_close(file);
        if (fd >= 0)
            ::close(fd);
        return fail(PV_ERROR_UNSUPPORTED_FORMAT, "%d channels at %d Hz", info.channels,
                    info.samplerate);
    }
    std::unique_ptr<streamed_sound> opened(new (std::nothrow) streamed_sound(file, info, fd));
    if (!opened) {
        sf_close(file);
        if (fd >= 0)
            ::close(fd);
        return fail(PV_ERROR_NO_MEMORY, "a streamed sound");
    }
    // What cannot seek cannot be streamed from any position, so it is decoded whole now.
    if (!info.seekable) {
        PV_result result = opened->read_whole(max_memory ? max_memory : default_max_memory);
        if (result == PV_OK)
            result = opened->keep_part(part);
        if (result != PV_OK)
            return result;
    } else {
        // The file's size and time as of now, which file_changed() compares against on each pass
        // of the decode thread.
        if (fd >= 0 && fstat(fd, &opened->opened_stat_) != 0)
            return fail(PV_ERROR_UNREADABLE_FILE, "%s", std::strerror(errno));
        PV_result decoder = PV_OK;
        // Ogg Vorbis and MPEG files get decoders of their own, which read the descriptor and
        // therefore need one. Other formats stay with libsndfile.
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
            (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS && fd >= 0)
            decoder = opened->open_vorbis();
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && fd >= 0)
            decoder = opened->open_mpeg();
        if (decoder != PV_OK)
            return decoder;
        // After the decoders, because both replace frame_count_, which the part is checked against
        // and cut to.
        if (PV_result result = opened->keep_part(part); result != PV_OK)
            return result;
        // libsndfile's file is at its first frame: read from there on without
        // a seek, which in some formats (Opus) lands off the frame asked.
        if (opened->file_)
            opened->file_position_ = -opened->first_in_file_;
        // Negative starts become 0, and 9e18 still fits an int64_t, so the cast is defined for
        // huge values.
        if (PV_result result =
                opened->start(int64_t(std::floor(std::clamp(start_frame, 0.0, 9e18))), speed);
            result != PV_OK)
            return result;
    }
    sound = std::move(opened);
    return PV_OK;
}

// Takes over `fd`, which the reader reads through. On each failure the reader goes before the
// descriptor is closed, by hand here and in the destructor once `opened` owns both.
PV_result streamed_sound::open_ffmpeg(const char *path, int fd, container kind, double start_frame,
                                      double speed, std::unique_ptr<streamed_sound> &sound,
                                      file_part part)
{
    struct stat status {};
    std::unique_ptr<ffmpeg_reader> reader;
    PV_result result = fstat(fd, &status) != 0
                           ? fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", path, std::strerror(errno))
                           : ffmpeg_reader::open_file(fd, status.st_size, kind, path, reader);
    int64_t frames = 0;
    // The length is settled before the ring starts, since plan() and decode() work out the last
    // block from it.
    if (result == PV_OK)
        result = reader->count_frames(frames);
    if (result != PV_OK) {
        reader.reset();
        ::close(fd);
        return result;
    }
    SF_INFO info{};
    info.frames = frames;
    info.channels = reader->channel_count();
    info.samplerate = int(reader->sample_rate());
    // The constructor takes info.frames as the length just for a seekable sound.
    info.seekable = SF_TRUE;
    std::unique_ptr<streamed_sound> opened(new (std::nothrow) streamed_sound(nullptr, info, fd));
    if (!opened) {
        reader.reset();
        ::close(fd);
        return fail(PV_ERROR_NO_MEMORY, "%s: a streamed sound", path);
    }
    opened->ffmpeg_ = std::move(reader);
    opened->opened_stat_ = status;
    if ((result = opened->keep_part(part)) != PV_OK ||
        (result = opened->start(int64_t(std::floor(std::clamp(start_frame, 0.0, 9e18))), speed)) !=
            PV_OK) {
        char detail[512];
        std::snprintf(detail, sizeof detail, "%s", PV_last_error_detail());
        return fail(result, "%s: %s", path, detail);
    }
    sound = std::move(opened);
    return PV_OK;
}

// The counterpart of read_whole() for a container: decodes it from memory into whole_. `bytes`
// must stay until the return, no longer, as the reader and `input` are both local.
PV_result streamed_sound::read_ffmpeg_whole(const std::vector<unsigned char> &bytes, container kind,
                                            size_t max_memory,
                                            std::unique_ptr<streamed_sound> &sound, file_part part)
{
    memory_file input{bytes.data(), sf_count_t(bytes.size())};
    // Adapts memory_file's functions, which take the handle last, to the order byte_source uses.
    // `input` is declared before the reader and so outlives it.
    const byte_source source{&input,
                             [](void *in, void *to, int64_t count) -> int64_t {
                                 return memory_file::read(to, count, in);
                             },
                             [](void *in, int64_t offset, int whence) -> int64_t {
                                 return memory_file::seek(offset, whence, in);
                             },
                             input.size};
    std::unique_ptr<ffmpeg_reader> reader;
    if (PV_result result = ffmpeg_reader::open(source, kind, "the piped sound", reader);
        result != PV_OK)
        return result;
    SF_INFO info{};
    info.channels = reader->channel_count();
    info.samplerate = int(reader->sample_rate());
    std::unique_ptr<streamed_sound> opened(new (std::nothrow) streamed_sound(nullptr, info, -1));
    if (!opened)
        return fail(PV_ERROR_NO_MEMORY, "a streamed sound");
    const size_t frame_bytes = size_t(info.channels) * sizeof(float);
    try {
        std::vector<float> chunk(size_t(whole_read_frames) * info.channels);
        int64_t got;
        while ((got = reader->read(chunk.data(), whole_read_frames)) > 0) {
            // Checked before the insert, so that whole_ stays within the limit. A stereo frame
            // takes 8 bytes, so 1 GiB holds 134217728 of them.
            if ((opened->whole_.size() / info.channels + size_t(got)) * frame_bytes > max_memory)
                return fail(PV_ERROR_TOO_LONG, "more than %zu bytes as floats", max_memory);
            opened->whole_.insert(opened->whole_.end(), chunk.begin(),
                                  chunk.begin() + got * info.channels);
        }
        // The loop ends on 0 and on an error alike; an error discards what was decoded instead of
        // giving a shortened sound.
        if (got < 0)
            return fail(PV_ERROR_UNREADABLE_FILE, "the %s stream is cut short or damaged",
                        reader->format());
    } catch (const std::bad_alloc &) {
        return fail(PV_ERROR_NO_MEMORY, "the whole sound");
    }
    opened->whole_.shrink_to_fit();
    opened->frame_count_ = int64_t(opened->whole_.size()) / info.channels;
    if (PV_result result = opened->keep_part(part); result != PV_OK)
        return result;
    sound = std::move(opened);
    return PV_OK;
}

// A sound that cannot seek begins with length 0, set after it has been read whole. A negative
// length from the decoder is taken as 0.
streamed_sound::streamed_sound(SNDFILE *file, const SF_INFO &info, int fd)
    : file_(file), fd_(fd), channels_(info.channels), rate_(info.samplerate),
      frame_count_(info.seekable ? std::max<int64_t>(info.frames, 0) : 0)
{
}

// The thread goes first, since it uses the decoders; then the decoders, which read through the
// descriptor; the descriptor last. mpeg_input_ is a member and so outlives the libmpg123 handle
// deleted here.
streamed_sound::~streamed_sound()
{
    if (thread_.joinable()) {
        {
            // Set under the mutex, so that run() cannot test stop_, miss the change and then sleep
            // through the notification.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    if (vorbis_)
        ov_clear(vorbis_.get());
    if (mpeg_) {
        mpg123_close(mpeg_);
        mpg123_delete(mpeg_);
    }
    if (file_)
        sf_close(file_);
    ffmpeg_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

PV_result streamed_sound::read_whole(size_t max_memory)
{
    const size_t frame_bytes = size_t(channels_) * sizeof(float);
    try {
        std::vector<float> chunk(size_t(whole_read_frames) * channels_);
        for (;;) {
            sf_count_t got = sf_readf_float(file_, chunk.data(), whole_read_frames);
            // The error is checked even when frames came back, so that a sound damaged partway
            // fails instead of ending early.
            if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR)
                return fail(PV_ERROR_UNREADABLE_FILE, "%s", sf_strerror(file_));
            if (got == 0)
                break;
            // Counts the floats held and those about to be added, not the size of the file:
            // compressed input reaches the limit long before its own bytes do.
            if ((whole_.size() / channels_ + size_t(got)) * frame_bytes > max_memory)
                return fail(PV_ERROR_TOO_LONG, "more than %zu bytes as floats", max_memory);
            whole_.insert(whole_.end(), chunk.begin(), chunk.begin() + got * channels_);
        }
    } catch (const std::bad_alloc &) {
        return fail(PV_ERROR_NO_MEMORY, "the whole sound");
    }
    whole_.shrink_to_fit();
    frame_count_ = int64_t(whole_.size() / channels_);
    // Nothing is read from the file again. For a pipe this is also needed, as the handle reads
    // through a memory_file local to open_pipe().
    sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    return PV_OK;
}

// Narrows the sound to a part of the file, after which its frame 0 is part.first. A count of 0
// means up to the end, and a longer one is cut: of 1000 frames, a part from 900 with count 300
// keeps 100. Starting exactly at the end gives an empty sound.
PV_result streamed_sound::keep_part(file_part part)
{
    if (part.first > frame_count_)
        return fail(PV_ERROR_BAD_ARGUMENT, "frame %lld is past the file's end, frame %lld",
                    static_cast<long long>(part.first), static_cast<long long>(frame_count_));
    const int64_t left = frame_count_ - part.first;
    const int64_t count = part.count ? std::min(part.count, left) : left;
    if (!whole_.empty()) {
        // The tail goes first: erasing the head before it would shift the indices the tail is
        // found by.
        whole_.erase(whole_.begin() + (part.first + count) * channels_, whole_.end());
        whole_.erase(whole_.begin(), whole_.begin() + part.first * channels_);
        whole_.shrink_to_fit();
    } else {
        // A streamed sound keeps just the offset, which read_frames() adds whenever it seeks in
        // the file.
        first_in_file_ = part.first;
    }
    frame_count_ = count;
    return PV_OK;
}

PV_result streamed_sound::open_vorbis()
{
    sf_close(file_);
    file_ = nullptr;
    vorbis_.reset(new (std::nothrow) OggVorbis_File);
    if (!vorbis_)
        return fail(PV_ERROR_NO_MEMORY, "libvorbisfile's decoder");
    const ov_callbacks callbacks{vorbis_read, vorbis_seek, nullptr, vorbis_tell};
    const auto refused = [] {
        return with_memory_cause(
            fail(PV_ERROR_UNREADABLE_FILE, "libvorbisfile refuses what libsndfile took"));
    };
    errno = 0;
    // libsndfile has moved the offset that both share, and libvorbisfile has to begin at the first
    // page.
    if (lseek(fd_, 0, SEEK_SET) != 0 ||
        ov_open_callbacks(reinterpret_cast<void *>(intptr_t(fd_)), vorbis_.get(), nullptr, 0,
                          callbacks) != 0) {
        // Dropped so that the destructor does not call ov_clear() on a file that was not opened.
        vorbis_.reset();
        return refused();
    }
    vorbis_info *info = ov_info(vorbis_.get(), -1);
    // channels_ is fixed by now and sizes all buffers, so a decoder that disagrees with it is
    // refused. vorbis_ stays set here, and the destructor clears it.
    if (!info || info->channels != channels_ || ov_pcm_total(vorbis_.get(), -1) < 0)
        return refused();
    // From here on the length is that of the decoder that will read the sound.
    frame_count_ = ov_pcm_total(vorbis_.get(), -1);
    return PV_OK;
}

PV_result streamed_sound::open_mpeg()
{
    sf_close(file_);
    file_ = nullptr;
    errno = 0;
    mpeg_ = new_mpeg_decoder(nullptr);
    // A failed allocation is not returned at once: the condition below tests for it, and refused()
    // then reports it as lack of memory.
    mpeg_input_.reset(new (std::nothrow) mpeg_input(fd_));
    const auto refused = [&] {
        if (!mpeg_input_)
            return fail(PV_ERROR_NO_MEMORY, "libmpg123's input");
        return with_memory_cause(
            fail(PV_ERROR_UNREADABLE_FILE, "libmpg123 refuses what libsndfile took"));
    };
    if (!mpeg_)
        return refused();
    set_up_mpeg_decoder(mpeg_);
    // A seek decodes this many frames before the target first, so that what
    // follows is what a decoding from the start gives, bit for bit: the bit
    // reservoir reaches 511 bytes back, 8 of the smallest frames at 44.1 kHz,
    // and each frame overlaps the one before.
    mpg123_param(mpeg_, MPG123_PREFRAMES, 10, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    // The rate and channel count must match those libsndfile gave, which the object was built
    // with. The samples must be floats, because read_frames() has libmpg123 write straight into a
    // float buffer.
    if (!mpeg_input_ ||
        mpg123_replace_reader_handle(mpeg_, mpeg_input::read, mpeg_input::seek, nullptr) !=
            MPG123_OK ||
        mpg123_open_handle(mpeg_, mpeg_input_.get()) != MPG123_OK ||
        mpg123_getformat(mpeg_, &rate, &channels, &encoding) != MPG123_OK ||
        channels != channels_ || double(rate) != rate_ || encoding != MPG123_ENC_FLOAT_32)
        return refused();
    // The scan reads every frame's header: it gives the exact length (without
    // a LAME frame libmpg123 estimates it from the first frames, a quarter of
    // a VBR file's length in the tests) and fills libmpg123's frame index, so
    // that a seek jumps near its target instead of reading up to it.
    if (mpg123_scan(mpeg_) != MPG123_OK)
        return refused();
    off_t length = mpg123_length(mpeg_);
    if (length < 0)
        return refused();
    frame_count_ = int64_t(length);
    return PV_OK;
}

// Allocates the ring, starts the decode thread and gives it a moment to fetch the first block.
// Everything the thread uses is set up before it starts, as it reads most of this without the
// lock.
PV_result streamed_sound::start(int64_t start_frame, double speed)
{
    // An empty sound needs no ring: frame() returns silence for any index. The thread must not run
    // either, as plan() clamps to frame_count_ - 1.
    if (frame_count_ == 0)
        return PV_OK;
    try {
        const size_t block_bytes = size_t(block_frames) * channels_ * sizeof(float);
        // As many blocks as fit in ring_bytes, but at least min_slot_count, which many channels
        // would otherwise undercut.
        slot_count_ = std::max<int>(min_slot_count, int(ring_bytes / block_bytes));
        tags_.reset(new std::atomic<int64_t>[size_t(slot_count_)]);
        for (int s = 0; s < slot_count_; ++s)
            tags_[s].store(-1, std::memory_order_relaxed);
        // Slots lie slot_frames apart, not block_frames: each also keeps the frames that follow
        // its block, so a kernel near a block's end can read on in the same slot.
        samples_.reset(new float[size_t(slot_count_) * slot_frames * channels_]);
        // The decode thread's own record of what each slot holds. It differs from tags_ while
        // claim() has a tag cleared to see whether the slot is pinned.
        held_.assign(size_t(slot_count_), -1);
        decoded_.resize(size_t(slot_frames) * channels_);
        // add_walk() stops at slot_count_ blocks, so planning does not allocate on the decode
        // thread.
        planned_.reserve(size_t(slot_count_));
        wanted_.resize(size_t(slot_count_));
        copies_.reset(new float[size_t(copy_frames) * channels_]);
        position_.store(std::min(start_frame, frame_count_ - 1), std::memory_order_relaxed);
        speed_.store(speed, std::memory_order_relaxed);
        // With a least read-ahead of 70560 frames at 44100 Hz, speed 16 uses 705600 frames a
        // second and empties it in 100 ms. Half of that, 50 ms, becomes the longest idle wait.
        const double least_lead = double((slot_count_ / 2 - 1) * block_frames);
        idle_limit_ = std::clamp(
            std::chrono::milliseconds(int64_t(least_lead / (fastest_resume * rate_) / 2 * 1000)),
            poll_period, longest_idle_poll);
        thread_ = std::thread(&streamed_sound::run, this);
    } catch (const std::exception &) { // std::bad_alloc, or std::system_error for the thread
        return fail(PV_ERROR_NO_MEMORY, "a ring of %d blocks and its thread", slot_count_);
    }
    pthread_setname_np(thread_.native_handle(), "pavi-stream"); // for ps, top and the bench
    // The result is ignored: on a slow disk the sound opens all the same, and frames not there yet
    // are played as silence and counted as starved.
    prepare(std::min(start_frame, frame_count_ - 1), open_wait_ms);
    return PV_OK;
}

// ---- The audio thread ----

int streamed_sound::find_slot(int64_t block) const
{
    // The two slots used last come first, since a kernel astride two blocks goes back and forth
    // between them. Their tags are tested again, as the decoder may have refilled them.
    for (int recent : recent_slots_)
        if (recent >= 0 && tags_[recent].load(std::memory_order_acquire) == block)
            return recent;
    for (int s = 0; s < slot_count_; ++s)
        if (tags_[s].load(std::memory_order_acquire) == block) {
            recent_slots_[1] = recent_slots_[0];
            recent_slots_[0] = s;
            return s;
        }
    return -1;
}

void streamed_sound::count_starved(int64_t index) const
{
    // A kernel asks for the same missing frame several times, but it counts once while the gap
    // grows at either end. Asking for 101, 100, 102 after 100 counts two more; a jump to 500
    // starts a new range there.
    if (index >= starved_first_ && index <= starved_last_)
        return;
    if (index == starved_last_ + 1)
        starved_last_ = index;
    else if (index == starved_first_ - 1)
        starved_first_ = index;
    else
        starved_first_ = starved_last_ = index;
    // A load and a store do instead of an atomic addition, as long as one thread alone counts.
    starved_.store(starved_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

const float *streamed_sound::frame(int64_t asked) const
{
    int64_t index = asked;
    // Wraps an index outside the loop, whose end is exclusive. For a loop from 100 to 200, index
    // 205 gives offset 5 and frame 105. Index 98 gives -2, as % keeps the sign, and adding the
    // length makes it 198. set_loop() ensures that the length is not 0 when either flag is set.
    if ((wrap_below_ && index < looping_start_) || (wrap_above_ && index >= looping_end_)) {
        int64_t length = looping_end_ - looping_start_, offset = (index - looping_start_) % length;
        index = looping_start_ + (offset < 0 ? offset + length : offset);
    }
    if (index < 0 || index >= frame_count_)
        return silent_frame;
    if (!whole_.empty())
        return &whole_[size_t(index) * channels_];
    const float *copy = copy_of(asked, index);
    if (!copy && waits_for_missing_) {
        // Not the audio thread: the decoder plans from here, and it is waited for.
        auto *self = const_cast<streamed_sound *>(this);
        self->position_.store(index, std::memory_order_relaxed);
        // prepare() also returns false when decoding has failed; testing result() keeps that first
        // error from being replaced.
        if (!self->prepare(index, offline_wait_ms) && result() == PV_OK)
            self->stop_with(PV_ERROR_UNREADABLE_FILE); // a decoder that stalls is a failed read
        copy = copy_of(asked, index);
    }
    if (!copy) {
        // The wrapped index is counted, so a loop's missing frame is the same one on each way
        // round.
        count_starved(index);
        return silent_frame;
    }
    return copy;
}

// Frame `index` of the ring copied where frame() returns it for `asked`, or
// null when the ring does not hold it.
const float *streamed_sound::copy_of(int64_t asked, int64_t index) const
{
    const int64_t block = index / block_frames;
    const int slot = find_slot(block);
    if (slot < 0)
        return nullptr;
    const float *from =
        &samples_[(size_t(slot) * slot_frames + size_t(index % block_frames)) * size_t(channels_)];
    // By the index asked: the frames a kernel reads at once, consecutive as
    // asked, take different copies, where wrapped two of them may share one
    // (loop_end - 1 and loop_start in a region of 1024 k + 1 frames).
    const int64_t place = asked % copy_frames;
    // The pointer stays good until another frame whose asked index differs by a multiple of
    // copy_frames is copied over it. C++'s % can be negative, hence the correction.
    float *copy = &copies_[size_t(place < 0 ? place + copy_frames : place) * channels_];
    // The decoder may be writing this slot at the same moment. Relaxed atomic accesses keep that
    // from being a data race, and the tag checked below decides whether the copy counts.
    for (int c = 0; c < channels_; ++c)
        copy[c] = std::atomic_ref<const float>(from[c]).load(std::memory_order_relaxed);
    // The seqlock's second look: a tag that changed while we copied means the
    // slot was being rewritten, and the copy may mix two blocks.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (tags_[slot].load(std::memory_order_relaxed) != block)
        return nullptr;
    return copy;
}

// A direct pointer to a run of frames, given for a sound in memory alone. A run that crosses the
// loop or the sound's ends gives null, since its frames do not lie side by side; the caller must
// then go frame by frame.
const float *streamed_sound::frames(int64_t first, int64_t count) const
{
    const int64_t low = wrap_below_ ? looping_start_ : 0;
    const int64_t high = wrap_above_ ? looping_end_ : frame_count_;
    if (whole_.empty() || first < low || count < 0 || first + count > high)
        return nullptr;
    return &whole_[size_t(first) * channels_];
}

// The frames around `index` that can be read in place, without a copy. In the ring they stay valid
// until the next span() moves the pin, so one span at a time may be in use. An empty span means
// that the index is out of range or its block is not held.
frame_span streamed_sound::span(int64_t index) const
{
    const int64_t low = wrap_below_ ? looping_start_ : 0;
    const int64_t high = wrap_above_ ? looping_end_ : frame_count_;
    if (index < low || index >= high)
        return {};
    if (!whole_.empty())
        return {&whole_[size_t(low) * channels_], low, high - low};
    const int64_t block = index / block_frames;
    const int slot = find_slot(block);
    if (slot < 0)
        return {};
    // The pin, then the tag again: a decoder that chose the slot before it saw
    // the pin has cleared the tag by then (both sequentially consistent).
    pinned_.store(slot, std::memory_order_seq_cst);
    if (tags_[slot].load(std::memory_order_seq_cst) != block)
        return {};
    // Runs past the block's own end to the slot's, over the frames it shares with the next block,
    // but not out of the loop or the sound.
    const int64_t first = std::max(low, block * block_frames);
    const int64_t end = std::min(high, block * block_frames + slot_frames);
    const float *slot_samples = &samples_[size_t(slot) * slot_frames * channels_];
    return {slot_samples + (first - block * block_frames) * channels_, first, end - first};
}

void streamed_sound::wrap_from(int64_t position)
{
    // Each side wraps once the position has passed it inwards, so that a voice can play into the
    // loop. With a loop from 100 to 200, a position of 50 wraps at 200 but reads the frames below
    // 100 as they are; at 250 it is the other way round.
    wrap_below_ = looping_ && position >= looping_start_;
    wrap_above_ = looping_ && position < looping_end_;
}

void streamed_sound::publish(int64_t position, double speed)
{
    wrap_from(position);
    // Relaxed and separate: the decoder may see a new position with an old speed, which costs it
    // one poor plan that the next pass corrects.
    position_.store(position, std::memory_order_relaxed);
    speed_.store(speed, std::memory_order_relaxed);
}

void streamed_sound::set_loop(bool loop, int64_t start, int64_t end)
{
    // An empty or reversed region counts as no loop. loop_ below is stored as given, and
    // add_walk() makes the same test for the decoder.
    looping_ = loop && start < end;
    looping_start_ = start;
    looping_end_ = end;
    wrap_from(position_.load(std::memory_order_relaxed));
    loop_start_.store(start, std::memory_order_relaxed);
    loop_end_.store(end, std::memory_order_relaxed);
    loop_.store(loop, std::memory_order_relaxed);
}

// ---- Any thread ----

bool streamed_sound::holds(int64_t index) const
{
    // True also where there is nothing to wait for: outside the sound, or when it is all in
    // memory. Unlike find_slot(), this leaves recent_slots_ alone, which belongs to the audio
    // thread.
    if (index < 0 || index >= frame_count_ || !whole_.empty())
        return true;
    for (int s = 0; s < slot_count_; ++s)
        if (tags_[s].load(std::memory_order_acquire) == index / block_frames)
            return true;
    return false;
}

// Has the block of `frame` decoded ahead of the others and waits for it. False means that the time
// ran out or decoding failed. After a timeout the hint stays, and the block may still arrive.
bool streamed_sound::prepare(int64_t frame, int timeout_ms)
{
    if (holds(frame))
        return true;
    std::unique_lock lock(mutex_);
    hint_.store(frame, std::memory_order_relaxed);
    woken_ = true;
    wake_.notify_all();
    // A failure ends the wait as well, so that no caller sits out the timeout on a sound that will
    // not be decoded further.
    return decoded_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return holds(frame) || result() != PV_OK;
    }) && result() == PV_OK;
}

// Keeps the decoder polling at poll_period until the position moves from where it is now, so that
// a start after a long pause does not meet a thread in a long idle wait.
void streamed_sound::expect_start()
{
    {
        std::lock_guard lock(mutex_);
        starting_ = true;
        start_from_ = position_.load(std::memory_order_relaxed);
        woken_ = true;
    }
    wake_.notify_all();
}

bool streamed_sound::expecting_start() const
{
    std::lock_guard lock(mutex_);
    return starting_;
}

// ---- The decode thread ----

void streamed_sound::add_walk(std::vector<int64_t> &blocks, int64_t from, int direction,
                              int64_t frames, bool loop, int64_t loop_start, int64_t loop_end) const
{
    // The order of the calls is the order of importance: blocks are decoded in the order added,
    // and once there are as many as slots the later ones are dropped.
    auto add = [&](int64_t block) {
        if (blocks.size() < size_t(slot_count_) &&
            std::find(blocks.begin(), blocks.end(), block) == blocks.end())
            blocks.push_back(block);
    };
    loop = loop && loop_start < loop_end;
    int64_t at = from;
    // At most the first stretch, then the whole loop region twice: past that
    // a walk adds no block it has not.
    for (int stretch = 0; stretch < 3 && frames > 0 && at >= 0 && at < frame_count_; ++stretch) {
        // `last` is inclusive. Walking 300 frames from 950 in a loop from 200 to 1000 covers 950
        // to 999, leaves 250, and goes on from 200 to 449.
        if (direction > 0) {
            bool wraps = loop && at < loop_end;
            int64_t last = std::min((wraps ? loop_end : frame_count_) - 1, at + frames - 1);
            for (int64_t b = at / block_frames; b <= last / block_frames; ++b)
                add(b);
            frames -= last - at + 1;
            if (!wraps)
                break;
            at = loop_start;
        } else {
            // The mirror image: down to the loop's start, then on from its last frame. A position
            // below the loop does not wrap and stops at frame 0.
            bool wraps = loop && at >= loop_start;
            int64_t last = std::max(wraps ? loop_start : 0, at - frames + 1);
            for (int64_t b = at / block_frames; b >= last / block_frames; --b)
                add(b);
            frames -= at - last + 1;
            if (!wraps)
                break;
            at = loop_end - 1;
        }
    }
}

streamed_sound::plan_inputs streamed_sound::plan(std::vector<int64_t> &blocks)
{
    blocks.clear();
    // Read once and returned, so that run() compares the very values this plan was made from.
    const plan_inputs inputs{
        position_.load(std::memory_order_relaxed), speed_.load(std::memory_order_relaxed),
        loop_.load(std::memory_order_relaxed),     loop_start_.load(std::memory_order_relaxed),
        loop_end_.load(std::memory_order_relaxed), hint_.load(std::memory_order_relaxed)};
    // The position is published as it is, and may lie past either end.
    const int64_t position = std::clamp<int64_t>(inputs.position, 0, frame_count_ - 1);
    const double speed = inputs.speed;
    const bool loop = inputs.loop;
    const int64_t loop_start = inputs.loop_start;
    const int64_t loop_end = std::min(inputs.loop_end, frame_count_);
    // A speed of 0 plans forwards.
    const int direction = speed < 0 ? -1 : 1;
    // Both terms are in frames a second. At speed 1 and 44100 Hz the read-ahead is 88200 frames,
    // unless the measured pace is higher.
    const double lead = std::max(std::abs(speed) * rate_, pace_) * lead_seconds;
    // One slot is left out at the top because a walk that starts inside a block touches one block
    // more than its length fills.
    const int64_t ahead = int64_t(std::clamp(lead, double(slot_count_ / 2 * block_frames),
                                             double((slot_count_ - 1) * block_frames)));

    int64_t hint = inputs.hint;
    if (hint >= 0) {
        // The position has reached the block hinted at, so the hint has done its work. The
        // exchange clears it only if it is unchanged, and a newer one from prepare() survives.
        if (hint / block_frames == position / block_frames)
            hint_.compare_exchange_strong(hint, -1);
        else {
            add_walk(blocks, hint, -direction, kernel_reach, loop, loop_start, loop_end);
            add_walk(blocks, hint, direction, 2 * block_frames, loop, loop_start, loop_end);
        }
    }
    // The frames just behind the position come before the long walk ahead: a kernel needs them for
    // the very next frame.
    add_walk(blocks, position, -direction, kernel_reach, loop, loop_start, loop_end);
    add_walk(blocks, position, direction, ahead, loop, loop_start, loop_end);
    add_walk(blocks, position, -direction, behind_frames, loop, loop_start, loop_end);
    return inputs;
}

bool streamed_sound::file_changed() const
{
    // A sound without a descriptor has no file behind it that could change.
    if (fd_ < 0)
        return false;
    struct stat now {};
    // A file that can no longer be examined counts as changed.
    return fstat(fd_, &now) != 0 || now.st_size != opened_stat_.st_size ||
           !same_time(now.st_mtim, opened_stat_.st_mtim);
}

void streamed_sound::stop_with(PV_result result)
{
    {
        // The lock closes the gap in which prepare() has tested the result but does not yet sleep,
        // where the notification would be lost.
        std::lock_guard lock(mutex_);
        result_.store(result, std::memory_order_release);
    }
    decoded_cv_.notify_all();
}

// Reads `count` frames from `first` into decoded_ from frame `at` of it: how
// many it read, or -1.
int64_t streamed_sound::read_frames(int64_t first, int64_t count, int64_t at)
{
    float *to = decoded_.data() + at * channels_;
    const int64_t in_file = first_in_file_ + first;
    if (mpeg_) {
        // file_position_ counts from the part's first frame, the seek target from the file's.
        // Reading on from where the last read ended skips the seek.
        if (file_position_ != first &&
            mpg123_seek(mpeg_, off_t(in_file), SEEK_SET) != off_t(in_file))
            return -1;
        const size_t frame_bytes = size_t(channels_) * sizeof(float);
        size_t got = 0; // bytes
        while (got < size_t(count) * frame_bytes) {
            size_t done = 0;
            int status = mpg123_read(mpeg_, reinterpret_cast<unsigned char *>(to) + got,
                                     size_t(count) * frame_bytes - got, &done);
            got += done;
            // The end of the stream gives a short count, which decode() judges. Any other status
            // but MPG123_OK is a failure, a change of format in mid-stream included.
            if (status == MPG123_DONE)
                break;
            if (status != MPG123_OK)
                return -1;
        }
        return int64_t(got / frame_bytes);
    }
    if (ffmpeg_) {
        if (file_position_ != first && !ffmpeg_->seek(in_file))
            return -1;
        return ffmpeg_->read(to, count);
    }
    if (!vorbis_) {
        if (file_position_ != first && sf_seek(file_, in_file, SEEK_SET) != in_file)
            return -1;
        return sf_readf_float(file_, to, count);
    }
    if (file_position_ != first && ov_pcm_seek(vorbis_.get(), in_file) != 0)
        return -1;
    int64_t got = 0;
    // One call returns no more than what is decoded already, often less than asked, and with a
    // separate array for each channel; hence the loop and the interleaving.
    while (got < count) {
        float **channels = nullptr;
        int section = 0;
        long read = ov_read_float(vorbis_.get(), &channels, int(count - got), &section);
        // Negative for a gap in the data as well as for an error.
        if (read < 0)
            return -1;
        if (read == 0)
            break;
        for (long i = 0; i < read; ++i)
            for (int c = 0; c < channels_; ++c)
                to[size_t(got + i) * channels_ + c] = channels[c][i];
        got += read;
    }
    return got;
}

bool streamed_sound::claim(int slot)
{
    // The seqlock's writer: the slot says it holds nothing while it changes.
    tags_[slot].store(-1, std::memory_order_seq_cst);
    // The order matters: the tag is cleared before the pin is read, while span() sets the pin
    // before it reads the tag. At least one side then sees the other, so a slot is not rewritten
    // while it is read in place.
    if (pinned_.load(std::memory_order_seq_cst) == slot) {
        // Nothing was written yet, so the old block is put back for readers to find.
        tags_[slot].store(held_[size_t(slot)], std::memory_order_release);
        return false;
    }
    held_[size_t(slot)] = -1;
    return true;
}

bool streamed_sound::decode(int64_t block, int slot)
{
    const int64_t first = block * block_frames;
    // Reads past the block into the next one's first frames, to fill the slot's tail.
    const int64_t count = std::min(slot_frames, frame_count_ - first);
    // What the last read left in decoded_ from `first` on (the block before's
    // tail, when the sound plays forward) is kept, and the file read on from there.
    int64_t kept = 0;
    // If a block had 1000 frames and a slot 1100, block 0 would leave frames 0 to 1099 in
    // decoded_. Block 1 then moves frames 1000 to 1099 to the front and reads 1000 more from 1100
    // on, without a seek.
    if (decoded_first_ <= first && first < file_position_) {
        kept = std::min(file_position_ - first, count);
        std::memmove(decoded_.data(), decoded_.data() + (first - decoded_first_) * channels_,
                     size_t(kept) * channels_ * sizeof(float));
    }
    const int64_t got = kept < count ? read_frames(first + kept, count - kept, kept) : 0;
    decoded_first_ = first;
    // After a failure the decoder's place is unknown, and -1 matches no frame of the sound.
    file_position_ = got < 0 ? -1 : first + kept + got;
    // A file whose length libsndfile guessed may end early in its last block.
    const int64_t last_block_first = (frame_count_ - 1) / block_frames * block_frames;
    // With 2500 frames in blocks of 1000, the last block starts at 2000. A short read that ends at
    // 1900 fails, while one that ends at 2000 or later is accepted and filled up with silence.
    if (got < 0 || (kept + got < count && first + kept + got < last_block_first))
        return false;
    std::fill(decoded_.begin() + (kept + got) * channels_, decoded_.begin() + count * channels_,
              0.0f);

    float *to = &samples_[size_t(slot) * slot_frames * channels_];
    // Atomic because copy_of() may still be copying from this slot. The release store of the tag
    // below makes the samples visible to whoever finds the block by it.
    for (size_t i = 0; i < size_t(count) * channels_; ++i)
        std::atomic_ref<float>(to[i]).store(decoded_[i], std::memory_order_relaxed);
    tags_[slot].store(block, std::memory_order_release);
    held_[size_t(slot)] = block;
    return true;
}

std::chrono::milliseconds streamed_sound::due(double pace) const
{
    // The time one block takes to play: 4410 frames at 44100 a second would last 100 ms. A pace of
    // 0 gives infinity, which the negated comparison below sends to idle_limit_.
    const double block_ms = double(block_frames) / pace * 1000;
    if (!(block_ms < double(idle_limit_.count())))
        return idle_limit_;
    return std::max(poll_period, std::chrono::milliseconds(int64_t(block_ms)));
}

void streamed_sound::run()
{
    std::vector<int64_t> &blocks = planned_;
    std::vector<char> &wanted = wanted_;
    // A voice that neither moves nor changes, its blocks all held, is polled
    // ever less often once idle_grace has passed: the wait doubles up to
    // idle_limit_.
    auto wait = poll_period;
    plan_inputs last{};
    auto changed_at = std::chrono::steady_clock::now();
    // The frames the position moved by since the last wait, and when: a
    // device faster than real time (a file, offline) plays faster than the
    // speed says.
    auto paced_at = changed_at;
    int64_t paced_from = -1;
    for (;;) {
        bool busy = false;
        bool held_up = false; // a block missing, and no slot for it yet
        bool unchanged = false;
        if (result() == PV_OK) {
            if (file_changed()) {
                stop_with(PV_ERROR_UNREADABLE_FILE);
                // The next turn skips the decoding, as the result is set, and sleeps until the
                // destructor stops it.
                continue;
            }
            const plan_inputs inputs = plan(blocks);
            unchanged = inputs == last;
            last = inputs;
            if (!unchanged)
                changed_at = std::chrono::steady_clock::now();
            std::fill(wanted.begin(), wanted.end(), 0);
            int64_t missing = -1;
            // Marks the planned blocks already held, which must not be overwritten, and picks the
            // first one missing. Taking one a pass means that a seek changes the plan after at
            // most one block's decoding.
            for (int64_t block : blocks) {
                auto held = std::find(held_.begin(), held_.end(), block);
                if (held != held_.end())
                    wanted[size_t(held - held_.begin())] = 1;
                else if (missing < 0)
                    missing = block;
            }
            if (missing >= 0) {
                // The victim: an empty slot, else the unwanted block farthest
                // from the position.
                const int64_t here = position_.load(std::memory_order_relaxed) / block_frames;
                const int pinned = pinned_.load(std::memory_order_relaxed);
                int victim = -1;
                int64_t farthest = -1;
                for (int s = 0; s < slot_count_; ++s) {
                    if (wanted[size_t(s)] || s == pinned)
                        continue;
                    // An empty slot counts as farthest of all, so no block is given up while one
                    // is free.
                    int64_t distance =
                        held_[size_t(s)] < 0 ? INT64_MAX : std::abs(held_[size_t(s)] - here);
                    if (distance > farthest) {
                        farthest = distance;
                        victim = s;
                    }
                }
                // None when the plan takes every slot but the one the audio
                // thread reads in place, which it lets go of at its next span.
                if (victim < 0 || !claim(victim)) {
                    held_up = true;
                } else if (!decode(missing, victim)) {
                    stop_with(PV_ERROR_UNREADABLE_FILE);
                } else {
                    {
                        // Empty, but needed: a waiter in prepare() holds the mutex from its test
                        // until it sleeps. Passing through here after the tag is set means it has
                        // either seen the block or will get the notification.
                        std::lock_guard lock(mutex_);
                    }
                    decoded_cv_.notify_all();
                    busy = true;
                }
            }
        }
        std::unique_lock lock(mutex_);
        // A failure is final: the thread only waits to be joined.
        if (result() != PV_OK)
            wake_.wait(lock, [&] { return stop_; });
        if (stop_)
            return;
        // Plans again at once, without a wait, until nothing more is missing. paced_at and
        // paced_from stay as they are, so the pace is measured over the whole stretch between two
        // waits.
        if (busy)
            continue;
        // The voice has moved, so its measured pace and speed take over from here.
        if (starting_ && position_.load(std::memory_order_relaxed) != start_from_)
            starting_ = false;
        const bool idle = unchanged && std::chrono::steady_clock::now() - changed_at >= idle_grace;
        if (held_up || starting_)
            wait = poll_period;
        else if (idle)
            wait = std::min<std::chrono::milliseconds>(2 * wait, idle_limit_);
        else if (paced_from < 0)
            wait = poll_period; // the pace is yet to be seen
        else {
            const auto now = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(now - paced_at).count();
            const double moved = double(std::abs(last.position - paced_from));
            // A position 2205 frames further after 50 ms gives 44100 frames a second. A seek also
            // counts as movement and shortens the wait after it.
            pace_ = seconds > 0 ? moved / seconds : 0;
            wait = due(std::max(std::abs(last.speed) * rate_, pace_));
        }
        paced_at = std::chrono::steady_clock::now();
        paced_from = last.position;
        // Woken early, by prepare(), expect_start() or the destructor: an idle voice's waits start
        // doubling from the shortest again.
        if (wake_.wait_for(lock, wait, [&] { return stop_ || woken_; }))
            wait = poll_period;
        // Cleared under the mutex, after the wait, so a request made while the thread was decoding
        // still cuts the next wait short.
        woken_ = false;
        wake_ups_.store(wake_ups_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

} // namespace pavi
