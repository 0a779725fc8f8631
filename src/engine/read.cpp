// Reading a whole sound, from a file or from memory, into a PV_audio_stream:
// MPEG audio (MP3) through libmpg123 (see mpeg.h), Ogg Vorbis through
// libvorbisfile (libsndfile's failing open of a damaged one leaks), MP4 and
// Matroska through libavformat (see ffmpeg_reader.h), everything else through
// libsndfile.
#include "ffmpeg_reader.h"
#include "mpeg.h"
#include "result.h"

#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// Both readers refuse a longer sound, so the cast to uint32_t in make_sound loses nothing.
constexpr uint64_t max_frames = UINT32_MAX; // PV_audio_stream.sample_count
// Also the size of the arrays on the stack below (map, speakers, place, frame): a channel count
// must be checked against it before they are used.
constexpr int max_channels = UINT8_MAX;     // PV_audio_stream.channel_count

// The bytes of a sound: a regular file's descriptor, or a block of memory.
struct input {
    const char *name; // in details: the path, or "sound in memory"
    int fd = -1;      // the file, or -1 for memory
    const unsigned char *data = nullptr;
    int64_t size = 0;
    // The next byte to read, for a file too: the descriptor's own offset plays no part. It may lie
    // past `size`, where reads give 0 bytes.
    int64_t position = 0;
    // The decoding libraries see a failed read as a short one, so the readers look here to tell a
    // broken disk from a broken format. Nothing sets it back to 0.
    int error = 0; // errno of the file's last failed read
};

// Returns the bytes read and moves the position past them. The count is short at the end of the
// input or after a failed read, and not negative: the failure itself is left in `in.error`.
int64_t read_input(input &in, void *buffer, int64_t count)
{
    // A position past the end makes this negative, which the next test turns into 0 bytes.
    count = std::min(count, in.size - in.position);
    if (count <= 0)
        return 0;
    int64_t done = 0;
    if (in.fd < 0) {
        std::memcpy(buffer, in.data + in.position, size_t(count));
        done = count;
    }
    while (in.fd >= 0 && done < count) {
        ssize_t n = pread(in.fd, static_cast<char *>(buffer) + done, size_t(count - done),
                          in.position + done);
        // A signal came before any byte was read: ask again for the same range.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            in.error = errno;
        // 0 here means that the file has become shorter since its size was taken; what was read
        // before that still counts.
        if (n <= 0)
            break;
        done += n;
    }
    in.position += done;
    return done;
}

int64_t seek_input(input &in, int64_t offset, int whence)
{
    // Any `whence` other than SEEK_SET and SEEK_CUR counts from the end.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in.position : in.size;
    // Both tests avoid computing a sum that overflows. From base 100, offset -100 gives position 0
    // and -101 is refused. A position past the end is allowed.
    if (offset < -base || offset > INT64_MAX - base)
        return -1;
    in.position = base + offset;
    return in.position;
}

// This is the GNU strerror_r, which returns the words: they may lie in `text` or in a constant
// string, so callers use the result and not the buffer.
const char *error_text(int error, char *text, size_t size) { return strerror_r(error, text, size); }

// The failure of a read that the system refused: in.error's.
PV_result unreadable(const input &in)
{
    char text[128];
    return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", in.name,
                      error_text(in.error, text, sizeof text));
}

// The samples read so far, in a buffer grown as a reader needs room.
struct sample_buffer {
    int channels;
    // Owned, and from realloc, so that release can hand it on as a block for free().
    float *data = nullptr;
    uint64_t frames = 0;   // read so far
    uint64_t capacity = 0; // frames
    explicit sample_buffer(int channel_count) : channels(channel_count) {}
    ~sample_buffer() { std::free(data); }
    // Where the next decoded frame goes; there is room for `capacity - frames` of them.
    float *end() const { return data + frames * uint64_t(channels); }
    // Room for more frames, up to `limit` in all: 16 MiB at first, doubled
    // from there, so that a length a header overstates costs no more than
    // what is read. False when the allocation failed.
    bool grow(uint64_t limit)
    {
        // Callers must handle a full buffer at the limit themselves: growing there would give no
        // new room, and their loops would not end.
        assert(capacity < limit);
        // 2^22 floats of 4 bytes are the 16 MiB: 2,097,152 frames in stereo, 4,194,304 in mono.
        uint64_t first = std::max<uint64_t>(1, (uint64_t(1) << 22) / uint64_t(channels));
        // A stereo sound with a limit of 5,000,000 frames gets room for 2,097,152, then 4,194,304,
        // then 5,000,000.
        uint64_t wanted = std::min(limit, capacity ? capacity * 2 : first);
        // Kept apart from `data`: when realloc fails the old block is still allocated, and the
        // destructor has to find it.
        void *grown = std::realloc(data, wanted * uint64_t(channels) * sizeof(float));
        if (!grown)
            return false;
        data = static_cast<float *>(grown);
        capacity = wanted;
        return true;
    }
    // Hands the samples over, at their size (one sample for an empty sound, so
    // that pcm_data is never null).
    float *release()
    {
        uint64_t size = std::max<uint64_t>(1, frames * uint64_t(channels));
        void *fitted = std::realloc(data, size * sizeof(float));
        // If the shrinking fails the larger block is still good, so it is handed over as it is.
        float *result = fitted ? static_cast<float *>(fitted) : data;
        // The destructor must not free what the caller now owns. `frames` and `channels` stay,
        // since make_sound reads them after this call.
        data = nullptr;
        return result;
    }
};

// Moves the samples into a newly allocated record. On failure `*sound` is not written and
// `samples` keeps its buffer; no detail is recorded, which is left to the callers.
PV_result make_sound(sample_buffer &samples, double rate, PV_audio_stream **sound)
{
    // Allocated before the samples are released, so that a failure here leaves them with their
    // owner.
    auto *record = static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream)));
    if (!record)
        return PV_ERROR_NO_MEMORY;
    // An empty sound has had no buffer yet. It gets one frame's room, so that release has a block
    // to fall back on if its realloc fails.
    if (!samples.data && !samples.grow(1)) {
        std::free(record);
        return PV_ERROR_NO_MEMORY;
    }
    *record = {samples.release(), rate, uint8_t(samples.channels), uint32_t(samples.frames)};
    *sound = record;
    return PV_OK;
}

// Room for one more frame at least, in a sound read to its end whose length
// no header says: at most max_frames.
PV_result make_room(sample_buffer &samples, const input &in)
{
    if (samples.frames < samples.capacity)
        return PV_OK;
    if (samples.capacity == max_frames)
        return pavi::fail(PV_ERROR_TOO_LONG, "%s: more than %llu frames", in.name,
                          (unsigned long long)max_frames);
    if (!samples.grow(max_frames))
        return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the samples", in.name);
    return PV_OK;
}

// ---- MPEG audio through libmpg123 -------------------------------------------

// True when the bytes begin, after any ID3v2 tags, with an MPEG audio frame
// sync (eleven set bits), or with an ID3v2 tag whose length is damaged: what
// libsndfile would take as MPEG audio, and let libmpg123 print on.
bool starts_as_mpeg(input &in)
{
    unsigned char head[10];
    int64_t got;
    for (;;) {
        got = read_input(in, head, sizeof head);
        if (got < int64_t(sizeof head) || std::memcmp(head, "ID3", 3) != 0)
            break;
        if ((head[6] | head[7] | head[8] | head[9]) >= 0x80) {
            in.position = 0;
            return true;
        }
        int64_t size = int64_t(head[6]) << 21 | head[7] << 14 | head[8] << 7 | head[9];
        in.position += size + (head[5] & 0x10 ? 10 : 0); // the tag, and its footer
    }
    in.position = 0;
    return got >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0;
}

// A failed read looks like the end of the data to libmpg123, which is why read_mpeg tests
// `in.error` after each step.
mpg123_ssize_t mpg123_read_input(void *in, void *buffer, size_t count)
{
    return read_input(*static_cast<input *>(in), buffer, int64_t(count));
}

off_t mpg123_seek_input(void *in, off_t offset, int whence)
{
    return seek_input(*static_cast<input *>(in), offset, whence);
}

// Runs on every return from read_mpeg once the handle exists. The input's descriptor stays open:
// it belongs to PV_read_sound_file.
struct mpg123_closer {
    void operator()(mpg123_handle *decoder) const
    {
        mpg123_close(decoder);
        mpg123_delete(decoder);
    }
};

using mpeg_decoder = std::unique_ptr<mpg123_handle, mpg123_closer>;

// Why a decoder did not open or read `in`.
PV_result mpeg_failure(const input &in, mpg123_handle *decoder)
{
    if (in.error)
        return unreadable(in);
    return pavi::fail(mpg123_errcode(decoder) == MPG123_OUT_OF_MEM ? PV_ERROR_NO_MEMORY
                                                                   : PV_ERROR_UNSUPPORTED_FORMAT,
                      "%s: not MPEG audio (%s)", in.name, mpg123_strerror(decoder));
}

// A decoder set up (mpeg.h) and opened on an MPEG stream, with the stream's
// rate and channels.
struct mpeg_stream {
    mpeg_decoder decoder;
    long rate = 0;
    int channels = 0;
};

PV_result open_mpeg(input &in, mpeg_stream &stream)
{
    int error = MPG123_OK;
    stream.decoder.reset(pavi::new_mpeg_decoder(&error));
    if (!stream.decoder)
        return pavi::fail(error == MPG123_OUT_OF_MEM ? PV_ERROR_NO_MEMORY
                                                     : PV_ERROR_UNSUPPORTED_FORMAT,
                          "%s: %s", in.name, mpg123_plain_strerror(error));
    mpg123_handle *d = stream.decoder.get();
    pavi::set_up_mpeg_decoder(d);
    int encoding = 0;
    if (mpg123_replace_reader_handle(d, mpg123_read_input, mpg123_seek_input, nullptr) !=
            MPG123_OK ||
        mpg123_open_handle(d, &in) != MPG123_OK ||
        mpg123_getformat(d, &stream.rate, &stream.channels, &encoding) != MPG123_OK)
        return mpeg_failure(in, d);
    assert(encoding == MPG123_ENC_FLOAT_32 && (stream.channels == 1 || stream.channels == 2));
    return PV_OK;
}

PV_result read_mpeg(input &in, PV_audio_stream **sound, uint32_t *channel_mask)
{
    mpeg_stream stream;
    if (PV_result result = open_mpeg(in, stream); result != PV_OK)
        return result;
    mpg123_handle *d = stream.decoder.get();

    // The stream's length is only an estimate: read to its end.
    sample_buffer samples(stream.channels);
    const size_t frame_bytes = size_t(stream.channels) * sizeof(float);
    for (;;) {
        if (PV_result result = make_room(samples, in); result != PV_OK)
            return result;
        size_t done = 0;
        int status =
            mpg123_read(d, samples.end(), (samples.capacity - samples.frames) * frame_bytes, &done);
        assert(done % frame_bytes == 0);
        samples.frames += done / frame_bytes;
        if (status == MPG123_DONE)
            break;
        if (in.error)
            return unreadable(in);
        if (status == MPG123_NEW_FORMAT)
            return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: the MPEG stream changes format",
                              in.name);
        if (status != MPG123_OK)
            return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", in.name, mpg123_strerror(d));
    }
    if (in.error)
        return unreadable(in);
    if (make_sound(samples, double(stream.rate), sound) != PV_OK)
        return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the sound", in.name);
    if (channel_mask)
        *channel_mask = 0;
    return PV_OK;
}

// ---- Ogg Vorbis through libvorbisfile ----------------------------------------

// True when the bytes begin with an Ogg page whose packet is a Vorbis
// identification header.
bool starts_as_vorbis(input &in)
{
    unsigned char head[35];
    int64_t got = read_input(in, head, sizeof head);
    in.position = 0;
    return got == sizeof head && std::memcmp(head, "OggS", 4) == 0 &&
           std::memcmp(head + 28, "\x01vorbis", 7) == 0;
}

size_t vorbis_read(void *buffer, size_t size, size_t count, void *in)
{
    return size_t(read_input(*static_cast<input *>(in), buffer, int64_t(size * count))) / size;
}

int vorbis_seek(void *in, ogg_int64_t offset, int whence)
{
    return seek_input(*static_cast<input *>(in), offset, whence) < 0 ? -1 : 0;
}

long vorbis_tell(void *in) { return long(static_cast<input *>(in)->position); }

const char *vorbis_error_text(long error)
{
    switch (error) {
    case OV_ENOTVORBIS:
        return "data that is not Vorbis";
    case OV_EVERSION:
        return "a Vorbis version libvorbisfile does not read";
    case OV_EBADHEADER:
        return "a damaged Vorbis header";
    case OV_EBADLINK:
        return "a damaged link of the stream";
    }
    return "a damaged stream";
}

PV_result read_vorbis(input &in, PV_audio_stream **sound, uint32_t *channel_mask)
{
    OggVorbis_File vorbis;
    const ov_callbacks callbacks{vorbis_read, vorbis_seek, nullptr, vorbis_tell};
    if (int error = ov_open_callbacks(&in, &vorbis, nullptr, 0, callbacks); error != 0) {
        if (in.error)
            return unreadable(in);
        return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: Ogg Vorbis with %s", in.name,
                          vorbis_error_text(error));
    }
    std::unique_ptr<OggVorbis_File, int (*)(OggVorbis_File *)> file(&vorbis, ov_clear);
    const vorbis_info *info = ov_info(&vorbis, -1);
    const int channels = info->channels;
    const long rate = info->rate;
    if (channels < 1 || channels > max_channels || rate <= 0)
        return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: %d channels at %ld frames per second",
                          in.name, channels, rate);

    // The last page's position is only where the stream ends if it is whole:
    // read to its end.
    sample_buffer samples(channels);
    for (;;) {
        if (PV_result result = make_room(samples, in); result != PV_OK)
            return result;
        float **decoded = nullptr;
        int link = 0;
        const int room = int(std::min<uint64_t>(samples.capacity - samples.frames, 1 << 16));
        const long got = ov_read_float(&vorbis, &decoded, room, &link);
        if (got == 0)
            break;
        if (got == OV_HOLE) // pages lost between others: the stream goes on after them
            continue;
        if (in.error)
            return unreadable(in);
        if (got < 0)
            return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: Ogg Vorbis with %s", in.name,
                              vorbis_error_text(got));
        info = ov_info(&vorbis, link);
        if (info->channels != channels || info->rate != rate)
            return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: the Ogg stream changes format",
                              in.name);
        float *to = samples.end();
        for (long f = 0; f < got; ++f)
            for (int c = 0; c < channels; ++c)
                *to++ = decoded[c][f];
        samples.frames += uint64_t(got);
    }
    if (in.error)
        return unreadable(in);
    if (make_sound(samples, double(rate), sound) != PV_OK)
        return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the sound", in.name);
    if (channel_mask)
        *channel_mask = 0;
    return PV_OK;
}

// ---- MP4 and Matroska through libavformat ----------------------------------

int64_t ffmpeg_read_input(void *in, void *to, int64_t count)
{
    auto &from = *static_cast<input *>(in);
    int64_t got = read_input(from, to, count);
    return from.error ? -1 : got;
}

int64_t ffmpeg_seek_input(void *in, int64_t offset, int whence)
{
    return seek_input(*static_cast<input *>(in), offset, whence);
}

pavi::byte_source source_of(input &in)
{
    return {&in, ffmpeg_read_input, ffmpeg_seek_input, in.size};
}

pavi::container container_of(input &in)
{
    unsigned char head[64];
    int64_t got = read_input(in, head, sizeof head);
    in.position = 0;
    return pavi::container_of(head, size_t(std::max<int64_t>(got, 0)));
}

PV_result read_ffmpeg(input &in, pavi::container kind, PV_audio_stream **sound,
                      uint32_t *channel_mask)
{
    std::unique_ptr<pavi::ffmpeg_reader> reader;
    if (PV_result result = pavi::ffmpeg_reader::open(source_of(in), kind, in.name, reader);
        result != PV_OK)
        return result;
    sample_buffer samples(reader->channel_count());
    for (;;) {
        if (samples.frames == samples.capacity) {
            if (samples.capacity == max_frames)
                return pavi::fail(PV_ERROR_TOO_LONG, "%s: more than %llu frames", in.name,
                                  (unsigned long long)max_frames);
            if (!samples.grow(max_frames))
                return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the samples", in.name);
        }
        const int64_t room = int64_t(samples.capacity - samples.frames);
        const int64_t got = reader->read(samples.end(), room);
        if (got < 0) {
            if (in.error)
                return unreadable(in);
            return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: the %s stream is cut short or damaged",
                              in.name, reader->format());
        }
        samples.frames += uint64_t(got);
        if (got < room)
            break;
    }
    if (make_sound(samples, reader->sample_rate(), sound) != PV_OK)
        return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the sound", in.name);
    if (channel_mask)
        *channel_mask = reader->channel_mask();
    return PV_OK;
}

PV_result ffmpeg_info(input &in, pavi::container kind, PV_sound_file_info *info)
{
    std::unique_ptr<pavi::ffmpeg_reader> reader;
    if (PV_result result = pavi::ffmpeg_reader::open(source_of(in), kind, in.name, reader);
        result != PV_OK)
        return result;
    int64_t frames = 0;
    if (PV_result result = reader->count_frames(frames); result != PV_OK)
        return result;
    *info = PV_sound_file_info{uint64_t(frames),
                               reader->sample_rate(),
                               reader->channel_count(),
                               reader->channel_mask(),
                               {}};
    std::snprintf(info->format, sizeof info->format, "%s", reader->format());
    return PV_OK;
}

// ---- Everything else through libsndfile -------------------------------------

sf_count_t sndfile_length(void *in) { return static_cast<input *>(in)->size; }
sf_count_t sndfile_seek(sf_count_t offset, int whence, void *in)
{
    return seek_input(*static_cast<input *>(in), offset, whence);
}
sf_count_t sndfile_read(void *buffer, sf_count_t count, void *in)
{
    return read_input(*static_cast<input *>(in), buffer, count);
}
sf_count_t sndfile_tell(void *in) { return static_cast<input *>(in)->position; }
SF_VIRTUAL_IO sndfile_io{sndfile_length, sndfile_seek, sndfile_read, nullptr, sndfile_tell};

// libsndfile keeps the error of an open that failed in one variable of its
// own: opens are serialised so that each failure reads its own words.
std::mutex sndfile_open_lock;

using sndfile = std::unique_ptr<SNDFILE, int (*)(SNDFILE *)>;

// Opens `in` by libsndfile into `file`, refused unless a sound can hold its
// channels and rate.
PV_result open_sndfile(input &in, SF_INFO &info, sndfile &file)
{
    int open_error;
    char words[256];
    {
        std::lock_guard<std::mutex> lock(sndfile_open_lock);
        errno = 0; // for with_memory_cause
        file.reset(sf_open_virtual(&sndfile_io, SFM_READ, &info, &in));
        open_error = sf_error(nullptr);
        std::snprintf(words, sizeof words, "%s", sf_strerror(nullptr));
    }
    if (!file) {
        if (in.error)
            return unreadable(in);
        return pavi::with_memory_cause(pavi::fail(
            open_error == SF_ERR_SYSTEM ? PV_ERROR_UNREADABLE_FILE : PV_ERROR_UNSUPPORTED_FORMAT,
            "%s: %s", in.name, words));
    }
    if (info.channels < 1 || info.channels > max_channels)
        return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: %d channels, more than %d", in.name,
                          info.channels, max_channels);
    if (info.samplerate <= 0)
        return pavi::fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: a rate of %d frames per second",
                          in.name, info.samplerate);
    return PV_OK;
}

// The speaker position of a libsndfile channel, or 0 for one with none of
// PV_SPEAKER_*'s.
uint32_t speaker_of(int channel)
{
    // Several libsndfile positions share one bit, so a map naming both MONO and CENTER counts as
    // naming a position twice.
    switch (channel) {
    case SF_CHANNEL_MAP_MONO:
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
        return PV_SPEAKER_FRONT_CENTER;
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
        return PV_SPEAKER_FRONT_LEFT;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
        return PV_SPEAKER_FRONT_RIGHT;
    case SF_CHANNEL_MAP_REAR_CENTER:
        return PV_SPEAKER_BACK_CENTER;
    case SF_CHANNEL_MAP_REAR_LEFT:
        return PV_SPEAKER_BACK_LEFT;
    case SF_CHANNEL_MAP_REAR_RIGHT:
        return PV_SPEAKER_BACK_RIGHT;
    case SF_CHANNEL_MAP_LFE:
        return PV_SPEAKER_LOW_FREQUENCY;
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        return PV_SPEAKER_FRONT_LEFT_OF_CENTER;
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
        return PV_SPEAKER_FRONT_RIGHT_OF_CENTER;
    case SF_CHANNEL_MAP_SIDE_LEFT:
        return PV_SPEAKER_SIDE_LEFT;
    case SF_CHANNEL_MAP_SIDE_RIGHT:
        return PV_SPEAKER_SIDE_RIGHT;
    }
    return 0;
}

// The file's speaker positions, channel by channel into `speakers`, and their
// mask; 0 when the file says nothing, or names a position twice or one with
// no PV_SPEAKER_* bit.
uint32_t read_speakers(SNDFILE *file, int channels, uint32_t *speakers)
{
    int map[max_channels];
    // libsndfile wants the size of exactly `channels` ints, and answers SF_TRUE when the file has
    // a map.
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, int(sizeof(int)) * channels) != SF_TRUE)
        return 0;
    uint32_t mask = 0;
    for (int c = 0; c < channels; ++c) {
        speakers[c] = speaker_of(map[c]);
        // Left, right, left stops at the third channel, whose bit is already in the mask.
        // `speakers` is then filled in part, so callers must look at the mask first.
        if (speakers[c] == 0 || (mask & speakers[c]))
            return 0;
        mask |= speakers[c];
    }
    return mask;
}

// Puts each frame's channels in the order of their speakers' bits, the order
// a channel mask gives them.
void order_channels(sample_buffer &samples, const uint32_t *speakers, uint32_t mask)
{
    int place[max_channels];
    bool ordered = true;
    for (int c = 0; c < samples.channels; ++c) {
        // A channel's place is the number of mask bits below its own. With mask 0b111 the speaker
        // 0b100 leaves 0b111 & 0b011, two bits, so place 2. This needs one distinct bit per
        // channel, which read_speakers ensures.
        place[c] = std::popcount(mask & (speakers[c] - 1));
        ordered = ordered && place[c] == c;
    }
    if (ordered)
        return;
    // One frame is built aside, as moving channels in place would overwrite some not yet moved.
    float frame[max_channels];
    for (uint64_t f = 0; f < samples.frames; ++f) {
        float *samples_of_frame = samples.data + f * uint64_t(samples.channels);
        for (int c = 0; c < samples.channels; ++c)
            frame[place[c]] = samples_of_frame[c];
        std::memcpy(samples_of_frame, frame, size_t(samples.channels) * sizeof(float));
    }
}

// What a RIFF (or RIFX) WAVE file's data chunk says it holds, which libsndfile
// cuts to what the file holds without a word.
struct wave_data {
    uint64_t said = 0;  // bytes, by its size field
    uint64_t held = 0;  // bytes in the file after the field
    unsigned block = 0; // the format chunk's block align
};

// The data chunk of a RIFF or RIFX WAVE file, or nothing for another file and
// for a size field that says no size: 0xFFFFFFFF (left so by writers that
// could not seek back, and by RF64, whose sizes lie elsewhere) or 0x7FFFF000
// (sox's, writing to a pipe).
std::optional<wave_data> wave_data_of(input &in)
{
    const int64_t position = in.position;
    unsigned char head[12];
    std::optional<wave_data> found;
    in.position = 0;
    if (read_input(in, head, 12) == 12 &&
        (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0) &&
        std::memcmp(head + 8, "WAVE", 4) == 0) {
        const bool big = head[3] == 'X';
        auto number = [big](const unsigned char *bytes, int width) {
            uint32_t value = 0;
            for (int i = 0; i < width; ++i)
                value |= uint32_t(bytes[big ? i : width - 1 - i]) << (8 * (width - 1 - i));
            return value;
        };
        wave_data data;
        unsigned char chunk[8];
        while (read_input(in, chunk, 8) == 8) {
            const uint32_t size = number(chunk + 4, 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 14) {
                unsigned char format[14];
                if (read_input(in, format, 14) != 14)
                    break;
                data.block = number(format + 12, 2);
                in.position += int64_t(size) - 14 + (size & 1);
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                if (size != UINT32_MAX && size != 0x7ffff000) {
                    data.said = size;
                    data.held = uint64_t(std::max<int64_t>(0, in.size - in.position));
                    found = data;
                }
                break;
            } else {
                in.position += int64_t(size) + (size & 1);
            }
        }
    }
    in.position = position;
    return found;
}

PV_result read_sndfile(input &in, PV_audio_stream **sound, uint32_t *channel_mask,
                       uint64_t *header_frames)
{
    SF_INFO info{};
    sndfile file(nullptr, sf_close);
    if (PV_result result = open_sndfile(in, info, file); result != PV_OK)
        return result;
    // SF_COUNT_MAX: the format has no frame count (a stream), read to its end.
    const bool counted = info.frames != SF_COUNT_MAX;
    if (counted && uint64_t(info.frames) > max_frames)
        return pavi::fail(PV_ERROR_TOO_LONG, "%s: %lld frames, more than %llu", in.name,
                          (long long)info.frames, (unsigned long long)max_frames);
    uint32_t speakers[max_channels];
    const uint32_t mask = read_speakers(file.get(), info.channels, speakers);

    sample_buffer samples(info.channels);
    const uint64_t limit = counted ? uint64_t(info.frames) : max_frames;
    for (;;) {
        if (samples.frames == samples.capacity) {
            if (samples.capacity == limit)
                break;
            if (!samples.grow(limit))
                return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the samples", in.name);
        }
        sf_count_t n = sf_readf_float(file.get(), samples.end(),
                                      sf_count_t(samples.capacity - samples.frames));
        if (n <= 0)
            break;
        samples.frames += uint64_t(n);
    }
    if (in.error)
        return unreadable(in);
    // The frames the header says: libsndfile's count, or for a WAVE file whose
    // data chunk says more than the file holds, that chunk's blocks of as
    // many frames as those held.
    uint64_t said = counted ? limit : samples.frames;
    const std::optional<wave_data> data = wave_data_of(in);
    const bool data_cut = data && data->said > data->held && data->block > 0;
    if (data_cut) {
        const uint64_t blocks_held = data->held / data->block;
        const uint64_t per_block = blocks_held ? samples.frames / blocks_held : 1;
        said = std::max(said, data->said / data->block * std::max<uint64_t>(per_block, 1));
    }
    if (samples.frames < said && !header_frames) {
        if (data_cut)
            return pavi::fail(PV_ERROR_UNREADABLE_FILE,
                              "%s: cut short, %llu of %llu frames (the data chunk says %llu "
                              "bytes, the file holds %llu)",
                              in.name, (unsigned long long)samples.frames, (unsigned long long)said,
                              (unsigned long long)data->said, (unsigned long long)data->held);
        return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: cut short, %llu of %llu frames (%s)",
                          in.name, (unsigned long long)samples.frames, (unsigned long long)said,
                          sf_strerror(file.get()));
    }
    if (!counted && samples.frames == max_frames) {
        float frame[max_channels];
        if (sf_readf_float(file.get(), frame, 1) > 0)
            return pavi::fail(PV_ERROR_TOO_LONG, "%s: more than %llu frames", in.name,
                              (unsigned long long)max_frames);
    }
    if (mask)
        order_channels(samples, speakers, mask);
    if (make_sound(samples, double(info.samplerate), sound) != PV_OK)
        return pavi::fail(PV_ERROR_NO_MEMORY, "%s: no memory for the sound", in.name);
    if (channel_mask)
        *channel_mask = mask;
    if (header_frames)
        *header_frames = said;
    return PV_OK;
}

// ---- A file's facts, without decoding it ------------------------------------

PV_result mpeg_info(input &in, PV_sound_file_info *info)
{
    mpeg_stream stream;
    if (PV_result result = open_mpeg(in, stream); result != PV_OK)
        return result;
    mpg123_handle *d = stream.decoder.get();
    mpg123_frameinfo frame{};
    // The scan reads every frame's header, for the exact length (see
    // streamed_sound.h); libmpg123 decodes none of them.
    const bool read = mpg123_info(d, &frame) == MPG123_OK && mpg123_scan(d) == MPG123_OK;
    const off_t length = read ? mpg123_length(d) : -1;
    if (length < 0)
        return mpeg_failure(in, d);
    *info = PV_sound_file_info{uint64_t(length), double(stream.rate), stream.channels, 0, {}};
    std::snprintf(info->format, sizeof info->format, "MP%d", frame.layer);
    return PV_OK;
}

struct format_name {
    int format;
    const char *name;
};

// Short names of libsndfile's major formats and codings; others go by libsndfile's own.
constexpr format_name container_names[] = {
    {SF_FORMAT_WAV, "WAV"},   {SF_FORMAT_WAVEX, "WAV"}, {SF_FORMAT_AIFF, "AIFF"},
    {SF_FORMAT_AU, "AU"},     {SF_FORMAT_W64, "W64"},   {SF_FORMAT_RF64, "RF64"},
    {SF_FORMAT_FLAC, "FLAC"}, {SF_FORMAT_CAF, "CAF"},   {SF_FORMAT_OGG, "Ogg"},
};
constexpr format_name coding_names[] = {
    {SF_FORMAT_PCM_S8, "8-bit"},        {SF_FORMAT_PCM_U8, "8-bit"},
    {SF_FORMAT_PCM_16, "16-bit"},       {SF_FORMAT_PCM_24, "24-bit"},
    {SF_FORMAT_PCM_32, "32-bit"},       {SF_FORMAT_FLOAT, "32-bit float"},
    {SF_FORMAT_DOUBLE, "64-bit float"}, {SF_FORMAT_ULAW, "u-law"},
    {SF_FORMAT_ALAW, "A-law"},          {SF_FORMAT_VORBIS, "Vorbis"},
    {SF_FORMAT_OPUS, "Opus"},
};

template <size_t count> const char *short_name(const format_name (&names)[count], int format)
{
    for (const format_name &name : names)
        if (name.format == format)
            return name.name;
    return nullptr;
}

// "FLAC, 24-bit", "Ogg Vorbis"; libsndfile's own names where there is no short one.
void describe_format(int format, char *text, size_t size)
{
    SF_FORMAT_INFO major{format & SF_FORMAT_TYPEMASK, nullptr, nullptr};
    SF_FORMAT_INFO minor{format & SF_FORMAT_SUBMASK, nullptr, nullptr};
    const char *container = short_name(container_names, major.format);
    const char *coding = short_name(coding_names, minor.format);
    if (!container && sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major) == 0)
        container = major.name;
    if (!coding && sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &minor, sizeof minor) == 0)
        coding = minor.name;
    std::snprintf(text, size, (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG ? "%s %s" : "%s, %s",
                  container ? container : "unknown", coding ? coding : "unknown coding");
}

PV_result sndfile_info(input &in, PV_sound_file_info *info)
{
    SF_INFO sf_info{};
    sndfile file(nullptr, sf_close);
    if (PV_result result = open_sndfile(in, sf_info, file); result != PV_OK)
        return result;
    uint64_t frames = uint64_t(sf_info.frames);
    if (sf_info.frames == SF_COUNT_MAX) { // a format without a count: counted by decoding
        frames = 0;
        std::vector<float> block(size_t(4096) * size_t(sf_info.channels));
        for (sf_count_t n; (n = sf_readf_float(file.get(), block.data(), 4096)) > 0;)
            frames += uint64_t(n);
        if (in.error)
            return unreadable(in);
    }
    uint32_t speakers[max_channels];
    *info = PV_sound_file_info{frames,
                               double(sf_info.samplerate),
                               sf_info.channels,
                               read_speakers(file.get(), sf_info.channels, speakers),
                               {}};
    describe_format(sf_info.format, info->format, sizeof info->format);
    return PV_OK;
}

// The texts libsndfile gives of the formats that hold them: WAV's INFO (RIFF,
// RF64, W64), AIFF's and CAF's. Other bytes, which libsndfile may take for
// MPEG audio and let libmpg123 print on, have none.
PV_result sndfile_tags(input &in, PV_sound_file_tags *tags)
{
    unsigned char head[4] = {};
    const int64_t got = read_input(in, head, sizeof head);
    in.position = 0;
    const bool holds_texts =
        got == 4 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                     std::memcmp(head, "riff", 4) == 0 || std::memcmp(head, "FORM", 4) == 0 ||
                     std::memcmp(head, "caff", 4) == 0);
    if (!holds_texts)
        return PV_OK;
    SF_VIRTUAL_IO io{sndfile_length, sndfile_seek, sndfile_read, nullptr, sndfile_tell};
    SF_INFO sf_info{};
    SNDFILE *opened;
    char words[256];
    {
        std::lock_guard<std::mutex> lock(sndfile_open_lock);
        opened = sf_open_virtual(&io, SFM_READ, &sf_info, &in);
        std::snprintf(words, sizeof words, "%s", sf_strerror(nullptr));
    }
    if (!opened)
        return pavi::fail(in.error ? PV_ERROR_UNREADABLE_FILE : PV_ERROR_UNSUPPORTED_FORMAT,
                          "%s: %s", in.name, words);
    struct field {
        int kind;
        char *to;
        size_t size;
    };
    const field fields[] = {{SF_STR_TITLE, tags->title, sizeof tags->title},
                            {SF_STR_ARTIST, tags->artist, sizeof tags->artist},
                            {SF_STR_ALBUM, tags->album, sizeof tags->album},
                            {SF_STR_TRACKNUMBER, tags->track, sizeof tags->track},
                            {SF_STR_DATE, tags->date, sizeof tags->date},
                            {SF_STR_COMMENT, tags->comment, sizeof tags->comment}};
    for (const field &f : fields)
        if (const char *text = sf_get_string(opened, f.kind))
            pavi::copy_tag(f.to, f.size, text);
    sf_close(opened);
    return PV_OK;
}

// With `header_frames`, a sound cut short is the frames it holds, and
// `*header_frames` the count its header says.
PV_result read_sound(input &in, PV_audio_stream **sound, uint32_t *channel_mask,
                     uint64_t *header_frames)
{
    const bool mpeg = starts_as_mpeg(in);
    if (mpeg || starts_as_vorbis(in)) {
        PV_result result =
            mpeg ? read_mpeg(in, sound, channel_mask) : read_vorbis(in, sound, channel_mask);
        if (result == PV_OK && header_frames)
            *header_frames = (*sound)->sample_count;
        return result;
    }
    if (const pavi::container kind = container_of(in); kind != pavi::container::none) {
        PV_result result = read_ffmpeg(in, kind, sound, channel_mask);
        if (result == PV_OK && header_frames)
            *header_frames = (*sound)->sample_count;
        return result;
    }
    if (in.error)
        return unreadable(in);
    return read_sndfile(in, sound, channel_mask, header_frames);
}

// Opens the regular file at `path` into `in`: the caller closes in.fd.
PV_result open_regular_file(const char *path, input &in)
{
    char text[128];
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // only regular files are read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        PV_result result = error == ENOENT || error == ENOTDIR ? PV_ERROR_NO_SUCH_FILE
                           : error == ENOMEM                   ? PV_ERROR_NO_MEMORY
                                                               : PV_ERROR_UNREADABLE_FILE;
        return pavi::fail(result, "%s: %s", path, error_text(error, text, sizeof text));
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", path,
                          error_text(error, text, sizeof text));
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        const char *kind = S_ISDIR(status.st_mode)                              ? "a directory"
                           : S_ISFIFO(status.st_mode)                           ? "a FIFO"
                           : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                                                                                : "a socket";
        return pavi::fail(PV_ERROR_UNREADABLE_FILE, "%s: not a regular file but %s", path, kind);
    }
    in = input{.name = path, .fd = fd, .size = status.st_size};
    return PV_OK;
}

PV_result read_file(const char *function, const char *path, PV_audio_stream **sound,
                    uint32_t *channel_mask, uint64_t *header_frames)
{
    if (!path || !sound)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "%s: a null %s", function,
                          path ? "sound pointer" : "path");
    *sound = nullptr;
    input in;
    if (PV_result result = open_regular_file(path, in); result != PV_OK)
        return result;
    PV_result result = read_sound(in, sound, channel_mask, header_frames);
    close(in.fd);
    return result;
}

} // namespace

PV_result PV_read_sound_file(const char *path, PV_audio_stream **sound, uint32_t *channel_mask)
{
    return read_file("PV_read_sound_file", path, sound, channel_mask, nullptr);
}

PV_result PV_read_sound_file_as_it_is(const char *path, PV_audio_stream **sound,
                                      uint32_t *channel_mask, uint64_t *header_frames)
{
    uint64_t said = 0;
    return read_file("PV_read_sound_file_as_it_is", path, sound, channel_mask,
                     header_frames ? header_frames : &said);
}

PV_result PV_read_sound_file_info(const char *path, PV_sound_file_info *info)
{
    if (!path || !info)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "PV_read_sound_file_info: a null %s",
                          path ? "info pointer" : "path");
    input in;
    if (PV_result result = open_regular_file(path, in); result != PV_OK)
        return result;
    PV_result result = PV_OK;
    const pavi::container kind = container_of(in);
    if (starts_as_mpeg(in))
        result = mpeg_info(in, info);
    else if (kind != pavi::container::none)
        result = ffmpeg_info(in, kind, info);
    else if (in.error)
        result = unreadable(in);
    else
        result = sndfile_info(in, info);
    close(in.fd);
    return result;
}

PV_result PV_read_sound_file_tags(const char *path, PV_sound_file_tags *tags)
{
    if (!path || !tags)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "PV_read_sound_file_tags: a null %s",
                          path ? "tags pointer" : "path");
    input in;
    if (PV_result result = open_regular_file(path, in); result != PV_OK)
        return result;
    *tags = PV_sound_file_tags{};
    tags->track_gain = tags->track_peak = tags->album_gain = tags->album_peak = NAN;
    bool known = false;
    PV_result result = pavi::read_ffmpeg_tags(source_of(in), path, starts_as_mpeg(in), tags, known);
    if (result == PV_OK && !known)
        result = sndfile_tags(in, tags);
    close(in.fd);
    return result;
}

PV_result PV_read_sound_memory(const void *data, size_t size, PV_audio_stream **sound,
                               uint32_t *channel_mask)
{
    if ((!data && size) || !sound)
        return pavi::fail(PV_ERROR_BAD_ARGUMENT, "PV_read_sound_memory: a null %s",
                          sound ? "data pointer" : "sound pointer");
    *sound = nullptr;
    input in{.name = "sound in memory",
             .data = static_cast<const unsigned char *>(data),
             .size = int64_t(size)};
    return read_sound(in, sound, channel_mask, nullptr);
}
