/*
 * Decodes AAC, ALAC and Opus audio from MP4, WebM and Matroska into interleaved floats, and reads
 * tags from these and from MP3, FLAC and Ogg. Bytes come from a byte_source through read_packet
 * and seek_packet to FFmpeg's demuxer; decode_next turns packets into one block of floats in
 * pending_, and read copies out of it the frames due. wanted_ is the frame the caller gets next,
 * pending_frame_ where the held block begins: a seek lands early and read drops what lies between.
 * failed_, once set, makes later reads and seeks fail. The libraries must be loaded before a call
 * goes through av().
 */
#include "ffmpeg_reader.h"
#include "ffmpeg_library.h"
#include "result.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace pavi {

namespace {

constexpr int io_buffer_bytes = 1 << 16;
// Twice a single-bit flag less one sets that bit and all below it, as 8 gives 15. set_up keeps a
// channel mask only if it has no bit outside these.
constexpr uint32_t known_speakers = PV_SPEAKER_SIDE_RIGHT * 2 - 1;
// Frames decoded before a seek's target at the least: AAC's overlap reaches
// one block of 1024 frames back.
constexpr int64_t least_preroll = 8192;
// Opus packets last multiples of 2.5 ms: 120 frames at its 48 kHz.
constexpr int64_t opus_grid = 120;

// A damaged file's counts can make a demuxer allocate and clear gigabytes
// (an MP4 "keys" box of 200 million entries): no audio file needs more than
// this in one allocation.
constexpr size_t largest_allocation = size_t(256) << 20;

// FFmpeg's calls, once load_ffmpeg has loaded them.
const ffmpeg_calls &av()
{
    // load_ffmpeg does its work once, so this hands back the same table each time.
    const ffmpeg_calls *calls = load_ffmpeg(nullptr);
    assert(calls);
    return *calls;
}

void set_up_libraries()
{
    // Both settings hold for the whole process, so they are made once; open_input comes here
    // first, before a demuxer can allocate anything.
    static std::once_flag once;
    std::call_once(once, [] {
        av().av_log_set_level(AV_LOG_QUIET);
        av().av_max_alloc(largest_allocation);
    });
}

// FFmpeg's read callback. A read of 0 bytes, the source's end, must become AVERROR_EOF, as FFmpeg
// does not take 0 for the end.
int read_packet(void *opaque, uint8_t *to, int count)
{
    auto *source = static_cast<byte_source *>(opaque);
    int64_t got = source->read(source->handle, to, count);
    if (got < 0)
        return AVERROR(EIO);
    return got == 0 ? AVERROR_EOF : int(got);
}

int64_t seek_packet(void *opaque, int64_t offset, int whence)
{
    auto *source = static_cast<byte_source *>(opaque);
    // AVSEEK_SIZE asks for the length and must not move the position. AVSEEK_FORCE is a hint that
    // may come mixed into whence; it is taken off, which leaves the plain SEEK_ value for the
    // source.
    if (whence & AVSEEK_SIZE)
        return source->size;
    return source->seek(source->handle, offset, whence & ~AVSEEK_FORCE);
}

// The demuxer opens nothing beside its own input (an MP4's references to
// other files).
int refuse_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
    return AVERROR(EPERM);
}

// An input over `source` for `kind`'s demuxer alone, opened into `context`
// (with its I/O in `io`, which the caller frees after closing it).
int open_input(byte_source &source, const char *demuxer, AVIOContext *&io,
               AVFormatContext *&context)
{
    set_up_libraries();
    const AVInputFormat *format = av().av_find_input_format(demuxer);
    // The buffer must come from av_malloc, as FFmpeg may free it and put another in its place.
    auto *buffer = static_cast<unsigned char *>(av().av_malloc(io_buffer_bytes));
    if (!format || !buffer) {
        av().av_free(buffer);
        return AVERROR(ENOMEM);
    }
    // The I/O context keeps a pointer to source, not a copy, so source must outlive it. No write
    // callback is given: the input is read-only.
    io = av().avio_alloc_context(buffer, io_buffer_bytes, 0, &source, read_packet, nullptr,
                                 seek_packet);
    context = av().avformat_alloc_context();
    if (!io || !context) {
        av().av_free(buffer);
        av().avformat_free_context(context);
        context = nullptr;
        return AVERROR(ENOMEM);
    }
    context->pb = io;
    // With custom I/O, closing the input leaves pb alone, so freeing it falls to free_io.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuse_open;
    return av().avformat_open_input(&context, nullptr, format, nullptr); // frees context on failure
}

void free_io(AVIOContext *&io)
{
    // The buffer is taken from io, since FFmpeg may have replaced the one open_input made, and
    // goes first, since avio_context_free does not free it.
    if (io)
        av().av_freep(&io->buffer);
    av().avio_context_free(&io);
}

const char *container_name(container kind)
{
    return kind == container::mp4 ? "MP4" : kind == container::webm ? "WebM" : "Matroska";
}

} // namespace

container container_of(const unsigned char *head, size_t size)
{
    // An MP4 begins with a box whose first four bytes are its size and the next four its type,
    // hence the offset of 4.
    if (size >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0)
        return container::mp4;
    if (size < 4 || std::memcmp(head, "\x1a\x45\xdf\xa3", 4) != 0)
        return container::none;
    // WebM is Matroska whose header's DocType (0x4282) says "webm".
    const char webm[] = "\x42\x82\x84webm";
    // The search leaves out the string's closing zero. A DocType beyond the bytes given makes a
    // WebM file count as Matroska, which changes the name shown but not the demuxer.
    return memmem(head, size, webm, sizeof webm - 1) ? container::webm : container::matroska;
    return container::none;
}

PV_result ffmpeg_reader::open(const byte_source &source, container kind, const char *name,
                              std::unique_ptr<ffmpeg_reader> &reader)
{
    std::unique_ptr<ffmpeg_reader> r(new (std::nothrow) ffmpeg_reader);
    if (!r)
        return fail(PV_ERROR_NO_MEMORY, "%s: no memory for the reader", name);
    // The reader keeps its own copy, because the I/O context will point to it for as long as the
    // reader lives.
    r->source_ = source;
    return set_up(std::move(r), kind, name, reader);
}

PV_result ffmpeg_reader::open_file(int fd, int64_t size, container kind, const char *name,
                                   std::unique_ptr<ffmpeg_reader> &reader)
{
    std::unique_ptr<ffmpeg_reader> r(new (std::nothrow) ffmpeg_reader);
    if (!r)
        return fail(PV_ERROR_NO_MEMORY, "%s: no memory for the reader", name);
    r->file_ = file_input{fd, 0, size};
    // source_ points into the reader itself. That holds because the reader stays where it was
    // allocated: only the unique_ptr to it is moved.
    r->source_ = byte_source{&r->file_, read_file, seek_file, size};
    return set_up(std::move(r), kind, name, reader);
}

// Opens the input, picks the audio stream, opens its decoder, then works out channels, pre-skip,
// preroll and length. The caller's reader is assigned at the very end, so a failure leaves it as
// it was.
PV_result ffmpeg_reader::set_up(std::unique_ptr<ffmpeg_reader> r, container kind, const char *name,
                                std::unique_ptr<ffmpeg_reader> &reader)
{
    r->name_ = name;
    const char *why_not = "";
    if (!load_ffmpeg(&why_not))
        return fail(PV_ERROR_UNSUPPORTED_FORMAT,
                    "%s: %s audio, read through FFmpeg's libraries: %s", name, container_name(kind),
                    why_not);
    const auto damaged = [&](int error) {
        char words[128];
        av().av_strerror(error, words, sizeof words);
        // Also for ENOMEM: a damaged file's counts ask for more than the
        // allocations are held to.
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: not a readable %s file (%s)", name,
                    container_name(kind), words);
    };
    int error = open_input(r->source_, kind == container::mp4 ? "mov" : "matroska", r->io_,
                           r->format_context_);
    if (error < 0)
        return damaged(error);
    AVFormatContext *context = r->format_context_;
    if ((error = av().avformat_find_stream_info(context, nullptr)) < 0)
        return damaged(error);
    const AVCodec *codec = nullptr;
    r->stream_ = av().av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (r->stream_ == AVERROR_STREAM_NOT_FOUND)
        return fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: no audio in the %s file", name,
                    container_name(kind));
    // A negative index here means there is audio but no decoder for it. At least one stream then
    // exists, so stream 0 gives the message a codec to name.
    const AVStream *stream = context->streams[r->stream_ < 0 ? 0 : r->stream_];
    const AVCodecID id = stream->codecpar->codec_id;
    if (r->stream_ < 0 || !codec ||
        (id != AV_CODEC_ID_AAC && id != AV_CODEC_ID_ALAC && id != AV_CODEC_ID_OPUS))
        return fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: %s audio in %s, which pavi does not decode",
                    name, av().avcodec_get_name(id), container_name(kind));
    // The demuxer can then skip the packets of other streams, such as a film's video.
    for (unsigned i = 0; i < context->nb_streams; ++i)
        if (int(i) != r->stream_)
            context->streams[i]->discard = AVDISCARD_ALL;

    r->decoder_ = av().avcodec_alloc_context3(codec);
    r->packet_ = av().av_packet_alloc();
    r->decoded_ = av().av_frame_alloc();
    if (!r->decoder_ || !r->packet_ || !r->decoded_)
        return fail(PV_ERROR_NO_MEMORY, "%s: no memory for the decoder", name);
    if ((error = av().avcodec_parameters_to_context(r->decoder_, stream->codecpar)) < 0)
        return damaged(error);
    // Tells the decoder the unit of the packets' timestamps, which it needs to move a block's
    // timestamp when it drops frames from the block's start.
    r->decoder_->pkt_timebase = stream->time_base;
    if ((error = av().avcodec_open2(r->decoder_, codec, nullptr)) < 0)
        return damaged(error);
    const AVChannelLayout &layout = r->decoder_->ch_layout;
    r->channels_ = layout.nb_channels;
    r->rate_ = r->decoder_->sample_rate;
    if (r->channels_ < 1 || r->channels_ > 255 || r->decoder_->sample_rate <= 0)
        return fail(PV_ERROR_UNSUPPORTED_FORMAT, "%s: %d channels at %d frames per second", name,
                    r->channels_, r->decoder_->sample_rate);
    // Mono and stereo are the standard layouts, as a mask of 0 says.
    if (r->channels_ > 2 && layout.order == AV_CHANNEL_ORDER_NATIVE &&
        (layout.u.mask & ~uint64_t(known_speakers)) == 0)
        r->mask_ = uint32_t(layout.u.mask);
    r->opus_ = id == AV_CODEC_ID_OPUS;
    // The pre-skip the decoder drops, from the OpusHead packet: Matroska's own
    // codec delay need not say the same.
    const AVCodecParameters *coded = stream->codecpar;
    // Bytes 10 and 11 hold the pre-skip, low byte first: 0x38 0x01 is 0x0138, or 312 frames.
    // Twelve bytes are the fewest that contain both.
    if (r->opus_ && coded->extradata_size >= 12 &&
        std::memcmp(coded->extradata, "OpusHead", 8) == 0)
        r->opus_skip_ = coded->extradata[10] | coded->extradata[11] << 8;
    // True when one tick of the stream's clock is no longer than a frame. At 44100 frames per
    // second a base of 1/44100 passes, while 1/1000 does not, its tick being 44.1 frames. Opus
    // passes whatever its base, since frame_at puts coarse times back on the packet grid.
    r->exact_times_ =
        int64_t(stream->time_base.num) * r->decoder_->sample_rate <= stream->time_base.den ||
        r->opus_;
    r->preroll_ = std::max<int64_t>(least_preroll, stream->codecpar->seek_preroll);
    // A stream's own duration fixes end_, where read stops, so padding after it is not given out;
    // a stream that runs dry before it counts as cut short. A container's duration gives just a
    // lower bound: 10 seconds of Opus at 48000 with 312 frames of initial padding makes 480000 -
    // 312 - 5760 = 473928, and end_ stays unset.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        r->end_ = r->least_end_ = r->frame_at(start + stream->duration);
    } else if (context->duration > 0) {
        // Matroska's duration, in milliseconds, counts the pre-skip and the
        // last packet's padding (at most 120 ms of Opus).
        r->least_end_ = av().av_rescale_q(context->duration, AVRational{1, AV_TIME_BASE},
                                          AVRational{1, r->decoder_->sample_rate}) -
                        stream->codecpar->initial_padding -
                        int64_t(r->decoder_->sample_rate) * 3 / 25;
    }
    std::snprintf(r->format_, sizeof r->format_, "%s, %s", container_name(kind),
                  id == AV_CODEC_ID_AAC    ? "AAC"
                  : id == AV_CODEC_ID_ALAC ? "ALAC"
                                           : "Opus");
    reader = std::move(r);
    return PV_OK;
}

// pread leaves the descriptor's own offset alone; the position is kept in file_input and moves by
// what was really read. A read broken off by a signal is tried again, and a short one is returned
// as it is.
int64_t ffmpeg_reader::read_file(void *handle, void *to, int64_t count)
{
    auto &in = *static_cast<file_input *>(handle);
    ssize_t got;
    do
        got = pread(in.fd, to, size_t(count), off_t(in.position));
    while (got < 0 && errno == EINTR);
    if (got > 0)
        in.position += got;
    return got;
}

int64_t ffmpeg_reader::seek_file(void *handle, int64_t offset, int whence)
{
    auto &in = *static_cast<file_input *>(handle);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in.position : in.size;
    // Refuses a position below 0 or beyond int64_t, without overflowing in the test itself: from a
    // base of 100, an offset of -100 lands on 0 and -101 fails. A position past the file's end is
    // allowed, and reads there give 0 bytes.
    if (offset < -base || offset > INT64_MAX - base)
        return -1;
    return in.position = base + offset;
}

ffmpeg_reader::~ffmpeg_reader()
{
    // FFmpeg's free calls pass over a pointer that is still null. The I/O goes last, since the
    // demuxer holds a pointer to it.
    av().swr_free(&converter_);
    av().av_frame_free(&decoded_);
    av().av_packet_free(&packet_);
    av().avcodec_free_context(&decoder_);
    av().avformat_close_input(&format_context_);
    free_io(io_);
}

int64_t ffmpeg_reader::bit_rate() const
{
    // Falls back on the whole file's rate, which counts its other streams too, and gives 0 when
    // neither is known.
    const int64_t coded = format_context_->streams[stream_]->codecpar->bit_rate;
    return coded > 0 ? coded : std::max<int64_t>(format_context_->bit_rate, 0);
}

// The frame a timestamp of the stream stands for.
int64_t ffmpeg_reader::frame_at(int64_t timestamp) const
{
    const AVRational base = format_context_->streams[stream_]->time_base;
    const int rate = decoder_->sample_rate;
    const int64_t frame = av().av_rescale_q(timestamp, base, AVRational{1, rate});
    if (!opus_ || int64_t(base.num) * rate <= base.den)
        return frame;
    // Matroska's milliseconds are coarser than a frame: the packet began on the
    // grid of 2.5 ms from the stream's first frame, before its pre-skip.
    // Matroska counts from its own codec delay, which need not be the pre-skip.
    const int64_t skip = opus_skip_;
    // Example: at 48000 with a delay and pre-skip of 312, a second packet of 20 ms begins at frame
    // 960 - 312 = 648, or 13.5 ms, stored as 14. That reads as frame 672; 672 + 312 = 984 is 8.2
    // grid steps, rounded to 8, and -312 + 960 gives 648 again. A stored 13 ends at the same
    // frame.
    const int64_t delay = format_context_->streams[stream_]->codecpar->initial_padding;
    const int64_t from_first = frame + delay;
    return -skip + int64_t(std::llround(double(from_first) / opus_grid)) * opus_grid;
}

// Decodes the next block into pending_: false at the end or on failure.
bool ffmpeg_reader::decode_next()
{
    // Asks the decoder for a block first and feeds it a packet only when it wants one, as a packet
    // may give no block or several.
    for (;;) {
        int error = av().avcodec_receive_frame(decoder_, decoded_);
        if (error == 0)
            break;
        if (error == AVERROR_EOF) {
            ended_ = true;
            // next_frame_ is one past the last frame decoded, so an end before least_end_ means
            // that frames are missing.
            failed_ = next_frame_ < least_end_; // cut short
            return false;
        }
        if (error != AVERROR(EAGAIN)) {
            failed_ = true;
            return false;
        }
        if (draining_) { // a decoder that neither ends nor gives
            failed_ = true;
            return false;
        }
        error = av().av_read_frame(format_context_, packet_);
        if (error == AVERROR_EOF) {
            draining_ = true;
            // A null packet tells the decoder that no more will come. It then gives the blocks it
            // still holds, and AVERROR_EOF after the last.
            av().avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        if (error < 0) {
            failed_ = true;
            return false;
        }
        // For another stream's packet, error keeps av_read_frame's success, so the packet is just
        // released and the loop goes on.
        if (packet_->stream_index == stream_)
            error = av().avcodec_send_packet(decoder_, packet_);
        av().av_packet_unref(packet_);
        // A damaged packet is dropped, as players do; the stream goes on.
        if (error < 0 && error != AVERROR_INVALIDDATA) {
            failed_ = true;
            return false;
        }
    }
    const int count = decoded_->nb_samples;
    // channels_ and rate_ were fixed at opening, and the caller's buffers and the converter rely
    // on them, so a change in mid-stream is a failure.
    if (decoded_->ch_layout.nb_channels != channels_ || decoded_->sample_rate != int(rate_)) {
        av().av_frame_unref(decoded_);
        failed_ = true;
        return false;
    }
    const int64_t when = decoded_->best_effort_timestamp;
    // The first block of the stream, opened, is its frame 0 (what a decoder
    // drops before it is not counted); timestamps coarser than a frame
    // (Matroska's milliseconds, but for Opus) place only the first block after
    // a seek, and the blocks after it follow on.
    if (!placed_ && !seeked_)
        pending_frame_ = 0;
    else if (when != AV_NOPTS_VALUE && (exact_times_ || !placed_))
        pending_frame_ = frame_at(when);
    else
        pending_frame_ = next_frame_;
    placed_ = true;
    pending_used_ = 0;
    bool converted = false;
    // Made from the first block and kept. Rate and layout are the same on both sides, so only the
    // sample format changes, to interleaved floats, and the converter should give exactly as many
    // frames as it takes; any other count is a failure.
    if (!converter_)
        av().swr_alloc_set_opts2(&converter_, &decoded_->ch_layout, AV_SAMPLE_FMT_FLT,
                                 decoded_->sample_rate, &decoded_->ch_layout,
                                 AVSampleFormat(decoded_->format), decoded_->sample_rate, 0,
                                 nullptr);
    if (converter_ && (av().swr_is_initialized(converter_) || av().swr_init(converter_) >= 0)) {
        // A failed allocation is caught here and leaves converted false, so it comes out as a
        // failed read and not as an exception.
        try {
            pending_.resize(size_t(count) * size_t(channels_));
            auto *to = reinterpret_cast<uint8_t *>(pending_.data());
            converted = av().swr_convert(converter_, &to, count,
                                         const_cast<const uint8_t **>(decoded_->extended_data),
                                         count) == count;
        } catch (const std::bad_alloc &) {
        }
    }
    av().av_frame_unref(decoded_);
    if (!converted) {
        failed_ = true;
        return false;
    }
    // Where the next block is taken to begin if no usable timestamp places it.
    next_frame_ = pending_frame_ + count;
    return true;
}

// Gives fewer frames than count only at the end, and -1 on failure, even when some frames were
// already copied. It goes round until count is met, each time skipping, copying or decoding.
int64_t ffmpeg_reader::read(float *to, int64_t count)
{
    int64_t done = 0;
    while (done < count && !failed_) {
        int64_t held = int64_t(pending_.size()) / channels_;
        // Also true before the first block, when both are 0.
        if (pending_used_ == held) {
            if (ended_ || !decode_next())
                break;
            held = int64_t(pending_.size()) / channels_;
        }
        const int64_t at = pending_frame_ + pending_used_;
        // The rest of the block is padding. Marking it used up, with ended_ set, makes the next
        // read return 0 without decoding.
        if (at >= end_) {
            ended_ = true;
            pending_used_ = held;
            break;
        }
        if (at < wanted_) {
            // After a seek to frame 10000, a block of 1024 frames from 9216 has its first 784
            // skipped and 240 left to copy. A block wholly before wanted_ is used up, and the next
            // is decoded.
            pending_used_ = std::min(held, pending_used_ + (wanted_ - at));
            continue;
        }
        if (at > wanted_) { // frames missing between blocks: a damaged file
            failed_ = true;
            break;
        }
        // The least of what the block still holds, what the caller still has room for, and what is
        // left before the end.
        const int64_t n = std::min({held - pending_used_, count - done, end_ - at});
        std::memcpy(to + done * channels_, pending_.data() + pending_used_ * channels_,
                    size_t(n * channels_) * sizeof(float));
        pending_used_ += n;
        done += n;
        wanted_ += n;
    }
    return failed_ ? -1 : done;
}

// Aims preroll_ frames early, so that the decoder has settled by the frame asked: with a preroll
// of 8192, a seek to 20000 aims at 11808, and read drops the frames between.
bool ffmpeg_reader::seek(int64_t frame)
{
    if (failed_)
        return false;
    const AVRational base = format_context_->streams[stream_]->time_base;
    const AVRational frames{1, decoder_->sample_rate};
    // Before the first frame, the demuxer lands on the stream's first packet
    // (an AAC encoder's priming).
    const auto seek_to = [&](int64_t first) {
        if (av().av_seek_frame(format_context_, stream_, av().av_rescale_q(first, frames, base),
                               AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // Clears what the decoder kept from the old place and lets it take packets again after it
        // was drained. The block held and the flags below belong to the old place too.
        av().avcodec_flush_buffers(decoder_);
        pending_.clear();
        pending_used_ = 0;
        draining_ = ended_ = placed_ = false;
        // Never cleared here: from now on the first block is placed by its timestamp, not taken
        // for frame 0.
        seeked_ = true;
        // Serves as the first block's place if that block has no timestamp.
        next_frame_ = std::max<int64_t>(first, 0);
        return true;
    };
    if (!seek_to(frame - preroll_))
        return false;
    // seek_to leaves wanted_ alone, so it still holds if the second landing below is needed.
    wanted_ = frame;
    // Decoding one block shows where the demuxer really landed. No block and no failure means the
    // stream ended, which is a seek that worked, with nothing left to read.
    if (!decode_next())
        return !failed_;
    // An index that misses the frame asked lands past it: then from the start.
    if (pending_frame_ > frame && !seek_to(-preroll_))
        return false;
    // After a second landing nothing is decoded yet; if its first block still lies past wanted_,
    // read reports the gap as a failure.
    return true;
}

// Finds the exact length by decoding about the last two seconds. With an estimate of 480000 frames
// at 48000 per second it starts at 384000; with no estimate it starts at 0 and decodes everything.
// On success the reader is back at frame 0.
PV_result ffmpeg_reader::count_frames(int64_t &frames)
{
    int64_t near_end = 0;
    if (end_ != INT64_MAX)
        near_end = end_;
    else if (format_context_->duration > 0)
        near_end = av().av_rescale_q(format_context_->duration, AVRational{1, AV_TIME_BASE},
                                     AVRational{1, decoder_->sample_rate});
    const int64_t from = std::max<int64_t>(0, near_end - 2 * int64_t(rate_));
    std::vector<float> scratch;
    try {
        scratch.resize(size_t(4096) * size_t(channels_));
    } catch (const std::bad_alloc &) {
        return fail(PV_ERROR_NO_MEMORY, "%s: no memory to count the frames", name_);
    }
    if (!seek(from))
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: a seek failed", name_);
    int64_t got;
    // The samples are thrown away: what counts is that read moves wanted_ on.
    while ((got = read(scratch.data(), 4096)) > 0) {
    }
    if (got < 0)
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: the %s stream is cut short or damaged", name_,
                    format_);
    // Taken before the seek below, which sets wanted_ back to 0.
    frames = wanted_;
    if (!seek(0))
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: a seek failed", name_);
    return PV_OK;
}

// ---- Tags -------------------------------------------------------------------

void copy_tag(char *field, size_t size, const char *value)
{
    size_t length = std::strlen(value);
    if (length >= size) {
        length = size - 1;
        // value[length] is the first byte left out. If it continues a UTF-8 character, the cut
        // goes back to that character's start: five bytes of "abcé" in a field of 5 would keep 4,
        // half of the last letter, so "abc" is kept. The size must be at least 1, for the closing
        // zero.
        while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xc0) == 0x80)
            --length;
    }
    std::memcpy(field, value, length);
    field[length] = '\0';
}

namespace {

// "-6.50 dB" as -6.5, "0.988" as 0.988; NAN for anything else.
double tag_number(const char *value)
{
    char *end = nullptr;
    double number = std::strtod(value, &end);
    // strtod also reads "inf" and "nan", which are no use as a gain.
    if (end == value || !std::isfinite(number))
        return NAN;
    while (*end == ' ')
        ++end;
    return *end == '\0' || strncasecmp(end, "dB", 2) == 0 ? number : NAN;
}

// Fills only what is still unset: a text that is empty, a number that is NaN. The caller must
// therefore set tags up that way, and whichever source is taken first wins.
void take_tags(const AVDictionary *metadata, PV_sound_file_tags *tags)
{
    struct field {
        const char *key;
        char *to;
        size_t size;
    };
    const field texts[] = {
        {"title", tags->title, sizeof tags->title},
        {"artist", tags->artist, sizeof tags->artist},
        {"album", tags->album, sizeof tags->album},
        {"track", tags->track, sizeof tags->track},
        {"date", tags->date, sizeof tags->date},
        {"comment", tags->comment, sizeof tags->comment},
    };
    for (const field &f : texts)
        if (const AVDictionaryEntry *e = av().av_dict_get(metadata, f.key, nullptr, 0);
            e && !f.to[0])
            copy_tag(f.to, f.size, e->value);
    struct gain {
        const char *key;
        double *to;
    };
    const gain gains[] = {{"replaygain_track_gain", &tags->track_gain},
                          {"replaygain_track_peak", &tags->track_peak},
                          {"replaygain_album_gain", &tags->album_gain},
                          {"replaygain_album_peak", &tags->album_peak}};
    // A value that is not a number stores NaN, so the field stays open to a later source.
    for (const gain &g : gains)
        if (const AVDictionaryEntry *e = av().av_dict_get(metadata, g.key, nullptr, 0);
            e && std::isnan(*g.to))
            *g.to = tag_number(e->value);
    // Opus's R128 gains: 1/256 dB to -23 LUFS, 5 dB below ReplayGain's level.
    const gain r128[] = {{"r128_track_gain", &tags->track_gain},
                         {"r128_album_gain", &tags->album_gain}};
    // Comes after the ReplayGain keys, so it fills a gain only where those gave none.
    for (const gain &g : r128)
        if (const AVDictionaryEntry *e = av().av_dict_get(metadata, g.key, nullptr, 0);
            e && std::isnan(*g.to)) {
            char *end = nullptr;
            const long value = std::strtol(e->value, &end, 10);
            // The whole text must be an integer of 16 bits. "-1280" is -5 dB, which gives 0 after
            // the 5 dB between the two levels.
            if (end != e->value && *end == '\0' && value >= INT16_MIN && value <= INT16_MAX)
                *g.to = double(value) / 256 + 5;
        }
}

} // namespace

PV_result read_ffmpeg_tags(const byte_source &source, const char *name, bool mpeg,
                           PV_sound_file_tags *tags, bool &known)
{
    unsigned char head[64] = {};
    // The copy shares the caller's handle, so reading here moves the caller's position, and it is
    // not put back at the end.
    byte_source in = source;
    const int64_t got = in.read(in.handle, head, sizeof head);
    // The demuxer has to start from the first byte again. The read may give fewer than 64 bytes;
    // the tests below check got before they compare.
    if (got < 0 || in.seek(in.handle, 0, SEEK_SET) != 0)
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: a read failed", name);
    const container kind = container_of(head, size_t(got));
    const char *demuxer = mpeg                                        ? "mp3"
                          : kind == container::mp4                    ? "mov"
                          : kind != container::none                   ? "matroska"
                          : got >= 4 && !std::memcmp(head, "fLaC", 4) ? "flac"
                          : got >= 4 && !std::memcmp(head, "OggS", 4) ? "ogg"
                                                                      : nullptr;
    // Without FFmpeg's libraries, only libsndfile's tags are known.
    known = demuxer != nullptr && load_ffmpeg(nullptr);
    // Not an error: the tags stay as they came, and known tells the caller that nothing was looked
    // up.
    if (!known)
        return PV_OK;
    AVIOContext *io = nullptr;
    AVFormatContext *context = nullptr;
    int error = open_input(in, demuxer, io, context);
    // Ogg keeps its comments with the stream, which only the streams' headers
    // give; the bit rate of a file is estimated from all its streams.
    if (error >= 0)
        error = av().avformat_find_stream_info(context, nullptr);
    if (error < 0) {
        // The context is already null if the opening failed, which the close accepts; it is still
        // open if the stream headers could not be read.
        av().avformat_close_input(&context);
        free_io(io);
        char words[128];
        av().av_strerror(error, words, sizeof words);
        return fail(PV_ERROR_UNREADABLE_FILE, "%s: %s", name, words);
    }
    // The container's tags go first and so win over the stream's own. Both are copied out before
    // the close, which frees the dictionaries.
    take_tags(context->metadata, tags);
    const int stream = av().av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream >= 0) {
        take_tags(context->streams[stream]->metadata, tags);
        tags->bit_rate = context->streams[stream]->codecpar->bit_rate;
    }
    // No rate for the audio stream: the whole file's estimate is used, or 0 if there is none.
    if (tags->bit_rate <= 0)
        tags->bit_rate = std::max<int64_t>(context->bit_rate, 0);
    av().avformat_close_input(&context);
    free_io(io);
    return PV_OK;
}

} // namespace pavi
