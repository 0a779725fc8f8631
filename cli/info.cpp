// pavi info: format, levels and a waveform overview of sound files, as text
// or as one JSON object per file.

#include "commands.h"
#include "sound_file.h"

#include <pavi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t overview_width = 64;
// The dB scale of the overview: eight blocks of 6 dB from -48 dBFS up.
constexpr double lowest_dbfs = -48.0;
constexpr double dbfs_per_block = 6.0;

struct levels {
    double peak; // of full scale
    double rms;
};

std::vector<levels> channel_levels(const PV_audio_stream &stream)
{
    const size_t frames = stream.sample_count;
    std::vector<levels> channels;
    for (unsigned c = 0; c < stream.channel_count; ++c) {
        double peak = 0.0;
        double sum_of_squares = 0.0;
        for (size_t f = 0; f < frames; ++f) {
            double sample = stream.pcm_data[f * stream.channel_count + c];
            peak = std::max(peak, std::fabs(sample));
            sum_of_squares += sample * sample;
        }
        channels.push_back({peak, frames > 0 ? std::sqrt(sum_of_squares / double(frames)) : 0.0});
    }
    return channels;
}

double dbfs(double level) { return 20.0 * std::log10(level); }

// A level in dBFS to a tenth, without its unit; a level above 0.
std::string dbfs_figure(double level)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", dbfs(level));
    return text;
}

std::string dbfs_text(double level)
{
    return level <= 0.0 ? "-inf dBFS" : dbfs_figure(level) + " dBFS";
}

// One column per slice of the sound: the block whose height is the slice's
// peak over all channels, in dB or on a linear scale; a blank for silence (or,
// in dB, a peak below the lowest block).
std::string overview(const PV_audio_stream &stream, bool linear)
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
        int height = 0;
        if (linear)
            height = int(std::ceil(peak * 8.0f));
        else if (peak > 0.0f)
            height = int(std::ceil((dbfs(peak) - lowest_dbfs) / dbfs_per_block));
        line += height <= 0 ? " " : blocks[std::min(height, 8) - 1];
    }
    return line + (linear ? "  (linear, \u2588 full scale)"
                          : "  (dB, \u2581 -48 to \u2588 0 dBFS, 6 dB a step)");
}

std::string json_string(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += char(c);
        }
    }
    return quoted + "\"";
}

// A level in dBFS to a tenth, or null for silence.
std::string json_dbfs(double level) { return level <= 0.0 ? "null" : dbfs_figure(level); }

// `sound`, or the reason it could not be read.
void print_json(const std::string &path, const loaded_sound *sound, const std::string &why_not)
{
    std::string object = "{\"path\": " + json_string(path);
    if (!sound) {
        std::printf("%s, \"error\": %s}\n", object.c_str(), json_string(why_not).c_str());
        return;
    }
    const PV_audio_stream &stream = *sound->stream;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  ", \"channels\": %u, \"rate\": %.17g, \"frames\": %u, \"seconds\": %.17g",
                  unsigned(stream.channel_count), stream.sample_rate, unsigned(stream.sample_count),
                  double(stream.sample_count) / stream.sample_rate);
    object += ", \"reader\": " + json_string(sound->reader) +
              ", \"format\": " + json_string(sound->format) + numbers + ", \"levels\": [";
    const std::vector<levels> channels = channel_levels(stream);
    for (size_t c = 0; c < channels.size(); ++c)
        object += std::string(c ? ", " : "") + "{\"peak_dbfs\": " + json_dbfs(channels[c].peak) +
                  ", \"rms_dbfs\": " + json_dbfs(channels[c].rms) + "}";
    std::printf("%s]}\n", object.c_str());
}

void print_text(const std::string &path, const loaded_sound &sound, bool linear)
{
    const PV_audio_stream &stream = *sound.stream;
    std::printf("%s\n", path.c_str());
    std::printf("  %s, %u %s, %g Hz, %u frames, %.3f s\n", sound.format.c_str(),
                unsigned(stream.channel_count), stream.channel_count == 1 ? "channel" : "channels",
                stream.sample_rate, unsigned(stream.sample_count),
                double(stream.sample_count) / stream.sample_rate);
    const std::vector<levels> channels = channel_levels(stream);
    for (size_t c = 0; c < channels.size(); ++c)
        std::printf("  channel %zu: peak %s, RMS %s\n", c + 1, dbfs_text(channels[c].peak).c_str(),
                    dbfs_text(channels[c].rms).c_str());
    if (stream.sample_count > 0)
        std::printf("  %s\n", overview(stream, linear).c_str());
}

} // namespace

int run_info(const info_options &options)
{
    int status = 0;
    for (const std::string &file : options.files) {
        std::string why_not;
        std::optional<loaded_sound> sound = load_sound(file, options.verbose, why_not);
        if (options.json)
            print_json(file, sound ? &*sound : nullptr, why_not);
        else if (sound)
            print_text(file, *sound, options.linear);
        else
            std::fprintf(stderr, "pavi: %s: %s\n", file.c_str(), why_not.c_str());
        std::fflush(stdout);
        if (!sound)
            status = 1;
    }
    return status;
}
