// Sounds in MP4 (AAC, ALAC) and Matroska or WebM (Opus), which
// libsndfile does not read, through libavformat, libavcodec and
// libswresample; and the tags of the formats libavformat parses them in.
//
// Only those two containers are opened, each by its own demuxer (no probing
// of others), only those codecs decoded, and the demuxer opens no file beside
// the one it reads. On the first open, for the whole process, libavformat's
// log is silenced and libavutil's allocations are held to 256 MB each.
//
// Frames are placed by the decoded blocks' timestamps: exact where the
// container's time base is finer than a frame (MP4 counts in frames), and for
// Opus, whose packets last multiples of 2.5 ms, where Matroska's milliseconds
// are not.
#pragma once

#include "pavi_engine.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;
struct AVIOContext;

namespace pavi {

// Where a reader's bytes come from: read gives how many it read (0 at the
// end, -1 on failure), seek is lseek's.
struct byte_source {
    void *handle;
    int64_t (*read)(void *handle, void *to, int64_t count);
    int64_t (*seek)(void *handle, int64_t offset, int whence);
    int64_t size;
};

// The container the first bytes of a file say (64 of them tell WebM from
// Matroska), or none.
enum class container { none, mp4, matroska, webm };
container container_of(const unsigned char *head, size_t size);

class ffmpeg_reader {
public:
    // Opens the audio stream of `source`, of the container `kind`, named `name`
    // in details: PV_ERROR_UNSUPPORTED_FORMAT for a codec it does not decode,
    // PV_ERROR_UNREADABLE_FILE for a damaged file. The reader keeps `source`.
    static PV_result open(const byte_source &source, container kind, const char *name,
                          std::unique_ptr<ffmpeg_reader> &reader);
    // As open(), over the regular file at `fd` of `size` bytes, read with
    // pread; the caller closes `fd` after the reader.
    static PV_result open_file(int fd, int64_t size, container kind, const char *name,
                               std::unique_ptr<ffmpeg_reader> &reader);
    ~ffmpeg_reader();
    ffmpeg_reader(const ffmpeg_reader &) = delete;
    ffmpeg_reader &operator=(const ffmpeg_reader &) = delete;

    int channel_count() const { return channels_; }
    double sample_rate() const { return rate_; }
    // The speakers (PV_SPEAKER_*) in their order, or 0: mono, stereo, or a
    // layout without a mask.
    uint32_t channel_mask() const { return mask_; }
    // "MP4, AAC", "WebM, Opus".
    const char *format() const { return format_; }
    // Bits per second of the coded audio, or 0 when the file does not say.
    int64_t bit_rate() const;

    // The stream's frames, counted by decoding its last seconds (all of it when
    // the container gives no duration); reading then starts again at frame 0.
    PV_result count_frames(int64_t &frames);
    // The next `count` frames, interleaved, into `to`: how many (fewer only at
    // the end), or -1 on a failure, after which it reads nothing more.
    int64_t read(float *to, int64_t count);
    // Makes `frame` the next frame read. False on failure.
    bool seek(int64_t frame);

private:
    ffmpeg_reader() = default;
    static PV_result set_up(std::unique_ptr<ffmpeg_reader> opened, container kind, const char *name,
                            std::unique_ptr<ffmpeg_reader> &reader);
    int64_t frame_at(int64_t timestamp) const;
    bool decode_next();

    struct file_input {
        int fd = -1;
        int64_t position = 0;
        int64_t size = 0;
    };
    static int64_t read_file(void *handle, void *to, int64_t count);
    static int64_t seek_file(void *handle, int64_t offset, int whence);

    const char *name_ = nullptr;
    byte_source source_{};
    file_input file_; // the source of open_file()
    AVIOContext *io_ = nullptr;
    AVFormatContext *format_context_ = nullptr;
    AVCodecContext *decoder_ = nullptr;
    SwrContext *converter_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *decoded_ = nullptr;
    int stream_ = -1;
    int channels_ = 0;
    double rate_ = 0;
    uint32_t mask_ = 0;
    char format_[32] = {};
    bool opus_ = false;
    int64_t opus_skip_ = 0;    // the frames an Opus decoder drops at the start
    bool exact_times_ = false; // timestamps that place every block on its frame
    bool placed_ = false;      // a block has been placed since the last seek
    bool seeked_ = false;      // since the open
    int64_t end_ = INT64_MAX;  // the frame the container says the stream ends at
    int64_t least_end_ = 0;    // a stream that ends before this frame is cut short
    int64_t preroll_ = 0;      // frames decoded before a seek's target

    // The frames of the last decoded block, from `pending_frame_`, less the
    // first `pending_used_`; frames before `wanted_` are dropped.
    std::vector<float> pending_;
    int64_t pending_frame_ = 0;
    int64_t pending_used_ = 0;
    int64_t wanted_ = 0;
    int64_t next_frame_ = 0; // the frame after the last block decoded
    bool draining_ = false, ended_ = false, failed_ = false;
};

// A file's tags from libavformat's demuxer for its format (MP3 when `mpeg`,
// FLAC, Ogg, MP4, Matroska) into `tags`, `known` saying whether the bytes are
// one of those; PV_ERROR_UNREADABLE_FILE when its demuxer cannot read them.
PV_result read_ffmpeg_tags(const byte_source &source, const char *name, bool mpeg,
                           PV_sound_file_tags *tags, bool &known);

// `value` into the text `field` of `size` bytes, cut at the end of a UTF-8
// character.
void copy_tag(char *field, size_t size, const char *value);

} // namespace pavi
