// FFmpeg's libraries (libavformat, libavcodec, libavutil, libswresample),
// loaded the first time a file needs them rather than linked: a program that
// never reads an MP4 or Matroska file or a tag never maps them, and they and
// what they link take far longer to map at a program's start than all the
// rest of the library's.
//
// Built against the headers of one major version of each, the library loads
// the same major versions by their sonames. Any thread may call load_ffmpeg.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace pavi {

// Every call of FFmpeg's that the reader makes, by library.
#define PAVI_AVUTIL_CALLS(X)                                                                       \
    X(av_dict_get)                                                                                 \
    X(av_free)                                                                                     \
    X(av_freep)                                                                                    \
    X(av_frame_alloc)                                                                              \
    X(av_frame_free)                                                                               \
    X(av_frame_unref)                                                                              \
    X(av_log_set_level)                                                                            \
    X(av_malloc)                                                                                   \
    X(av_max_alloc)                                                                                \
    X(av_rescale_q)                                                                                \
    X(av_strerror)
#define PAVI_SWRESAMPLE_CALLS(X)                                                                   \
    X(swr_alloc_set_opts2)                                                                         \
    X(swr_convert)                                                                                 \
    X(swr_free)                                                                                    \
    X(swr_init)                                                                                    \
    X(swr_is_initialized)
#define PAVI_AVCODEC_CALLS(X)                                                                      \
    X(av_packet_alloc)                                                                             \
    X(av_packet_free)                                                                              \
    X(av_packet_unref)                                                                             \
    X(avcodec_alloc_context3)                                                                      \
    X(avcodec_flush_buffers)                                                                       \
    X(avcodec_free_context)                                                                        \
    X(avcodec_get_name)                                                                            \
    X(avcodec_open2)                                                                               \
    X(avcodec_parameters_to_context)                                                               \
    X(avcodec_receive_frame)                                                                       \
    X(avcodec_send_packet)
#define PAVI_AVFORMAT_CALLS(X)                                                                     \
    X(av_find_best_stream)                                                                         \
    X(av_find_input_format)                                                                        \
    X(av_read_frame)                                                                               \
    X(av_seek_frame)                                                                               \
    X(avformat_alloc_context)                                                                      \
    X(avformat_close_input)                                                                        \
    X(avformat_find_stream_info)                                                                   \
    X(avformat_free_context)                                                                       \
    X(avformat_open_input)                                                                         \
    X(avio_alloc_context)                                                                          \
    X(avio_context_free)

struct ffmpeg_calls {
#define PAVI_FFMPEG_POINTER(name) decltype(&::name) name;
    PAVI_AVUTIL_CALLS(PAVI_FFMPEG_POINTER)
    PAVI_SWRESAMPLE_CALLS(PAVI_FFMPEG_POINTER)
    PAVI_AVCODEC_CALLS(PAVI_FFMPEG_POINTER)
    PAVI_AVFORMAT_CALLS(PAVI_FFMPEG_POINTER)
#undef PAVI_FFMPEG_POINTER
};

// The calls, the libraries loaded on the first call (for the whole process,
// never unloaded); null when one cannot be loaded or lacks a call, with
// `why_not` (else untouched) saying which: the text of dlerror.
const ffmpeg_calls *load_ffmpeg(const char **why_not);

} // namespace pavi
