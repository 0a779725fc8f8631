// pavi info: format, levels and a waveform overview of sound files, as text
// or as one JSON object per file.

#include "commands.h"
#include "sound_file.h"
#include "terminal.h"
#include "text.h"

#include <pavi.h>
#include <pavi_engine.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <tuple>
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

// Values of a window that the per-channel sums run across: a multiple of
// every channel count that divides 192 (1, 2, 3, 4, 6, 8, 12, ...), so that
// position j of a window always holds channel j % channels.
constexpr size_t window = 192;

// The levels of each channel and the overview's column peaks, taken a block
// at a time in the sound's order.
class level_meter {
public:
    level_meter(unsigned channels, uint64_t frames)
        : channels_(channels), frames_(frames),
          width_(size_t(std::min<uint64_t>(overview_width, frames))),
          lanes_(window % channels == 0 ? window
                                        : channels * std::max<size_t>(window / channels, 1)),
          peak_(lanes_, 0.0f), squares_(lanes_, 0.0), columns_(width_, 0.0f)
    {
    }

    void add(const float *samples, size_t frames)
    {
        add_to_columns(samples, frames);
        const size_t values = frames * channels_;
        size_t i = 0;
        if (lanes_ == window)
            for (; i + window <= values; i += window)
                add_lanes<window>(samples + i, window);
        else
            for (; i + lanes_ <= values; i += lanes_)
                add_lanes<0>(samples + i, lanes_);
        // What is left of the block starts a window: lane k is channel k % channels.
        add_lanes<0>(samples + i, values - i);
        done_ += frames;
    }

    uint64_t frames_seen() const { return done_; }

    std::vector<levels> channel_levels() const
    {
        std::vector<levels> channels(channels_, levels{0.0, 0.0});
        std::vector<double> sums(channels_, 0.0);
        for (size_t j = 0; j < lanes_; ++j) {
            channels[j % channels_].peak = std::max(channels[j % channels_].peak, double(peak_[j]));
            sums[j % channels_] += squares_[j];
        }
        for (unsigned c = 0; c < channels_; ++c)
            channels[c].rms = done_ > 0 ? std::sqrt(sums[c] / double(done_)) : 0.0;
        return channels;
    }

    // The peak over all channels of each column's slice of the sound.
    const std::vector<float> &columns() const { return columns_; }

private:
    // `count` values, the first in lane 0. A fixed count the compiler
    // vectorises; 0 for the count given.
    template <size_t fixed> void add_lanes(const float *values, size_t count)
    {
        const size_t n = fixed ? fixed : count;
        for (size_t j = 0; j < n; ++j) {
            const float value = values[j];
            peak_[j] = std::max(peak_[j], std::fabs(value));
            squares_[j] += double(value) * double(value);
        }
    }

    // Column c covers the frames from c * frames / width up to (c + 1) * frames / width.
    void add_to_columns(const float *samples, size_t frames)
    {
        uint64_t frame = done_;
        const uint64_t end = done_ + frames;
        while (frame < end && width_ > 0) {
            const size_t column = size_t(((frame + 1) * width_ - 1) / frames_);
            if (column >= width_)
                break;
            const uint64_t column_end = std::min(end, (column + 1) * frames_ / width_);
            float peak = columns_[column];
            const float *first = samples + (frame - done_) * channels_;
            const float *last = samples + (column_end - done_) * channels_;
            for (const float *value = first; value < last; ++value)
                peak = std::max(peak, std::fabs(*value));
            columns_[column] = peak;
            frame = column_end;
        }
    }

    unsigned channels_;
    uint64_t frames_; // in all, for the columns
    size_t width_;
    size_t lanes_;
    std::vector<float> peak_;
    std::vector<double> squares_;
    std::vector<float> columns_;
    uint64_t done_ = 0;
};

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
std::string overview(const std::vector<float> &columns, bool linear)
{
    static const char *const blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char ascii_blocks[] = "_.-:=+*#";
    std::string line;
    for (float peak : columns) {
        int height = 0;
        if (linear)
            height = int(std::ceil(peak * 8.0f));
        else if (peak > 0.0f)
            height = int(std::ceil((dbfs(peak) - lowest_dbfs) / dbfs_per_block));
        const int block = std::min(height, 8) - 1;
        if (height <= 0)
            line += " ";
        else
            line += glyph(blocks[block], std::string(1, ascii_blocks[block]).c_str());
    }
    if (linear)
        return line + glyph("  (linear, \u2588 full scale)", "  (linear, # full scale)");
    return line + glyph("  (dB, \u2581 -48 to \u2588 0 dBFS, 6 dB a step)",
                        "  (dB, _ -48 to # 0 dBFS, 6 dB a step)");
}

// A level in dBFS to a tenth, or null for silence.
std::string json_dbfs(double level) { return level <= 0.0 ? "null" : dbfs_figure(level); }

// A figure for JSON of at most `digits` digits (all a double holds by
// default): null where it has no value (a rate of 0, no frames, no tag).
std::string json_number(double value, int digits = 17)
{
    if (!std::isfinite(value))
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// The sound's figures, read through once (twice when it held fewer frames
// than its header said, as an MP3's estimate may); false after a stop signal.
bool measure(sound_reader &sound, std::optional<level_meter> &meter)
{
    constexpr size_t block_frames = 4096;
    std::vector<float> block(block_frames * sound.channels);
    uint64_t frames = sound.frames;
    for (int pass = 0; pass < 2; ++pass) {
        meter.emplace(sound.channels, frames);
        while (size_t read = sound.read(block.data(), block_frames)) {
            if (stop_requested())
                return false;
            meter->add(block.data(), std::min<uint64_t>(read, frames - meter->frames_seen()));
            if (meter->frames_seen() == frames)
                break;
        }
        if (meter->frames_seen() == frames || !sound.rewind())
            break;
        frames = meter->frames_seen();
    }
    return true;
}

// What the library reads of the file beside its samples: tags, speakers, bit rate.
struct file_facts {
    PV_sound_file_tags tags;
    uint32_t channel_mask = 0;
};

file_facts facts_of(const std::string &path)
{
    file_facts facts;
    if (PV_read_sound_file_tags(path.c_str(), &facts.tags) != PV_OK) {
        facts.tags = PV_sound_file_tags{};
        facts.tags.track_gain = facts.tags.track_peak = NAN;
        facts.tags.album_gain = facts.tags.album_peak = NAN;
    }
    PV_sound_file_info info;
    if (PV_read_sound_file_info(path.c_str(), &info) == PV_OK)
        facts.channel_mask = info.channel_mask;
    return facts;
}

// "stereo", "5.1", or the speakers' short names ("FL FR FC").
std::string layout_name(unsigned channels, uint32_t mask)
{
    if (mask == 0)
        return channels == 1   ? "mono"
               : channels == 2 ? "stereo"
                               : std::to_string(channels) + " channels, no layout given";
    switch (mask) {
    case 0x4:
        return "mono";
    case 0x3:
        return "stereo";
    case 0x33:
        return "quad";
    case 0x3f:
        return "5.1";
    case 0x60f:
        return "5.1 (side)";
    case 0x63f:
        return "7.1";
    }
    static const char *const names[] = {"FL",  "FR",  "FC", "LFE", "BL", "BR",
                                        "FLC", "FRC", "BC", "SL",  "SR"};
    std::string text;
    for (unsigned bit = 0; bit < 11; ++bit)
        if (mask & (1u << bit))
            text += std::string(text.empty() ? "" : " ") + names[bit];
    return text;
}

// A tagged gain or peak as the tag gives it (six digits at most), or null.
std::string tag_figure(double value) { return json_number(value, 6); }

struct tag_field {
    const char *name;
    const char *value;
};

std::vector<tag_field> tag_fields(const PV_sound_file_tags &tags)
{
    std::vector<tag_field> fields;
    for (const tag_field field : {tag_field{"title", tags.title},
                                  {"artist", tags.artist},
                                  {"album", tags.album},
                                  {"track", tags.track},
                                  {"date", tags.date},
                                  {"comment", tags.comment}})
        if (field.value[0])
            fields.push_back(field);
    return fields;
}

void print_error_json(const std::string &path, const std::string &why_not)
{
    std::printf("{\"path\": %s, \"error\": %s}\n", json_string(path).c_str(),
                json_string(why_not).c_str());
}

void print_json(const std::string &path, const sound_reader &sound, const level_meter &meter,
                const file_facts &facts)
{
    const uint64_t frames = meter.frames_seen();
    std::string object =
        "{\"path\": " + json_string(path) + ", \"reader\": " + json_string(sound.reader) +
        ", \"format\": " + json_string(sound.format) +
        ", \"channels\": " + std::to_string(sound.channels) +
        ", \"rate\": " + json_number(sound.rate) + ", \"frames\": " + std::to_string(frames) +
        ", \"seconds\": " + json_number(double(frames) / sound.rate) + ", \"levels\": [";
    const std::vector<levels> channels = meter.channel_levels();
    for (size_t c = 0; c < channels.size(); ++c)
        object += std::string(c ? ", " : "") + "{\"peak_dbfs\": " + json_dbfs(channels[c].peak) +
                  ", \"rms_dbfs\": " + json_dbfs(channels[c].rms) + "}";
    object += "], \"layout\": " + json_string(layout_name(sound.channels, facts.channel_mask)) +
              ", \"bit_rate\": " +
              (facts.tags.bit_rate > 0 ? std::to_string(facts.tags.bit_rate) : "null") +
              ", \"tags\": {";
    const std::vector<tag_field> fields = tag_fields(facts.tags);
    for (size_t i = 0; i < fields.size(); ++i)
        object += std::string(i ? ", " : "") + json_string(fields[i].name) + ": " +
                  json_string(fields[i].value);
    const PV_sound_file_tags &t = facts.tags;
    object += "}, \"replay_gain\": {\"track_gain_db\": " + tag_figure(t.track_gain) +
              ", \"track_peak\": " + tag_figure(t.track_peak) +
              ", \"album_gain_db\": " + tag_figure(t.album_gain) +
              ", \"album_peak\": " + tag_figure(t.album_peak) + "}";
    std::printf("%s}\n", object.c_str());
}

void print_text(const std::string &path, const sound_reader &sound, const level_meter &meter,
                const file_facts &facts, bool linear)
{
    const uint64_t frames = meter.frames_seen();
    const double seconds = double(frames) / sound.rate;
    std::printf("%s\n", name_of(path).c_str());
    char duration[32] = "no duration";
    if (std::isfinite(seconds))
        std::snprintf(duration, sizeof duration, "%.3f s", seconds);
    std::printf("  %s, %u %s, %g Hz, %llu frames, %s\n", sound.format.c_str(), sound.channels,
                sound.channels == 1 ? "channel" : "channels", sound.rate,
                static_cast<unsigned long long>(frames), duration);
    std::printf("  layout: %s", layout_name(sound.channels, facts.channel_mask).c_str());
    if (facts.tags.bit_rate > 0)
        std::printf(", %lld kb/s", static_cast<long long>((facts.tags.bit_rate + 500) / 1000));
    std::printf("\n");
    for (const tag_field &field : tag_fields(facts.tags))
        std::printf("  %s: %s\n", field.name, shown_name(field.value).c_str());
    const PV_sound_file_tags &t = facts.tags;
    for (const auto &[kind, gain, peak] : {std::tuple{"track", t.track_gain, t.track_peak},
                                           std::tuple{"album", t.album_gain, t.album_peak}})
        if (std::isfinite(gain))
            std::printf("  ReplayGain %s: %+.2f dB%s\n", kind, gain,
                        std::isfinite(peak) ? (", peak " + tag_figure(peak)).c_str() : "");
    const std::vector<levels> channels = meter.channel_levels();
    for (size_t c = 0; c < channels.size(); ++c)
        std::printf("  channel %zu: peak %s, RMS %s\n", c + 1, dbfs_text(channels[c].peak).c_str(),
                    dbfs_text(channels[c].rms).c_str());
    if (frames > 0)
        std::printf("  %s\n", overview(meter.columns(), linear).c_str());
}

} // namespace

int run_info(const info_options &options)
{
    catch_signals();
    int status = 0;
    for (const std::string &file : options.files) {
        std::string why_not;
        std::string path = file == "-" ? standard_input_path(why_not) : file;
        std::unique_ptr<sound_reader> sound =
            path.empty() ? nullptr : open_sound(path, options.verbose, why_not);
        std::optional<level_meter> meter;
        if (sound && !measure(*sound, meter))
            break;
        const file_facts facts = sound ? facts_of(path) : file_facts{};
        if (options.json && sound)
            print_json(file, *sound, *meter, facts);
        else if (options.json)
            print_error_json(file, why_not);
        else if (sound)
            print_text(file, *sound, *meter, facts, options.linear);
        else
            std::fprintf(stderr, "pavi: %s: %s\n", name_of(file).c_str(), why_not.c_str());
        if (!flush_output())
            return 1;
        if (!sound)
            status = 1;
    }
    end_by_stop_signal();
    return status;
}
