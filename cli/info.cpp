// pavi info: format, levels and a waveform overview of sound files.

#include "commands.h"
#include "sound_file.h"

#include <pavi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr size_t overview_width = 64;

std::string dbfs(double level)
{
    if (level <= 0.0)
        return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(level));
    return text;
}

void print_levels(const PV_audio_stream &stream)
{
    const size_t frames = stream.sample_count;
    for (unsigned c = 0; c < stream.channel_count; ++c) {
        double peak = 0.0;
        double sum_of_squares = 0.0;
        for (size_t f = 0; f < frames; ++f) {
            double sample = stream.pcm_data[f * stream.channel_count + c];
            peak = std::max(peak, std::fabs(sample));
            sum_of_squares += sample * sample;
        }
        double rms = frames > 0 ? std::sqrt(sum_of_squares / double(frames)) : 0.0;
        std::printf("  channel %u: peak %s, RMS %s\n", c + 1, dbfs(peak).c_str(),
                    dbfs(rms).c_str());
    }
}

// One column per slice of the sound: the block whose height is the slice's
// peak over all channels, on a linear scale; a blank for silence.
std::string overview(const PV_audio_stream &stream)
{
    static const char *const blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    const size_t frames = stream.sample_count;
    const size_t width = std::min(overview_width, frames);
    std::string line;
    for (size_t column = 0; column < width; ++column) {
        size_t first = column * frames / width * stream.channel_count;
        size_t last = (column + 1) * frames / width * stream.channel_count;
        float peak = 0.0f;
        for (size_t i = first; i < last; ++i)
            peak = std::max(peak, std::fabs(stream.pcm_data[i]));
        int height = int(std::ceil(peak * 8.0f));
        line += height == 0 ? " " : blocks[std::min(height, 8) - 1];
    }
    return line;
}

} // namespace

int run_info(const info_options &options)
{
    int status = 0;
    for (const std::string &file : options.files) {
        std::optional<loaded_sound> sound = load_sound(file, options.verbose);
        if (!sound) {
            status = 1;
            continue;
        }
        const PV_audio_stream *stream = sound->stream.get();
        std::printf("%s\n", file.c_str());
        std::printf("  %s, %u %s, %g Hz, %u frames, %.3f s\n", sound->format.c_str(),
                    unsigned(stream->channel_count),
                    stream->channel_count == 1 ? "channel" : "channels", stream->sample_rate,
                    unsigned(stream->sample_count),
                    double(stream->sample_count) / stream->sample_rate);
        print_levels(*stream);
        if (stream->sample_count > 0)
            std::printf("  %s\n", overview(*stream).c_str());
    }
    return status;
}
