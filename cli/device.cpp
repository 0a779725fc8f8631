/*
 * Prepares sounds for the engine's channel limits and words the format changes the user is told
 * of. mix_down_unplaced leaves a stream of up to six channels, or of eight, untouched and replaces
 * one of any other count with a stereo copy. conversion_text compares the sound's format with the
 * stream's and leaves the stream's part of the text to format_text.
 */
#include "device.h"
#include "terminal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// The most memory a converted sound may take: what needs more is refused
// before any of it is taken.
constexpr double conversion_limit = double(size_t(1) << 30);
// Frames converted between two looks at a stop signal.
constexpr size_t block_frames = size_t(1) << 16;

using unique_samples = std::unique_ptr<float, free_deleter>;

// "7.7 GB", "512 MB".
std::string bytes_text(double bytes)
{
    char text[32];
    // Megabytes are rounded up, so a small amount never reads "0 MB" unless it is zero.
    if (bytes >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
    return text;
}

} // namespace

bool has_speaker_layout(unsigned channels) { return channels <= 6 || channels == 8; }

bool mix_down_unplaced(stream_ptr &stream)
{
    const unsigned from_channels = stream->channel_count;
    if (has_speaker_layout(from_channels))
        return true;
    constexpr unsigned channels = 2;
    const size_t frames = stream->sample_count;
    // Reckoned in double, so that a huge frame count cannot wrap round before the comparison. A
    // stereo frame takes 8 bytes: 134,217,728 frames come to exactly 2^30 and still pass, one more
    // is refused.
    const double needed = double(frames) * channels * sizeof(float);
    if (needed > conversion_limit) {
        std::fprintf(stderr,
                     "pavi: mixing it down to stereo would take %s of memory, more than the 1 GB "
                     "pavi allows a converted sound\n",
                     bytes_text(needed).c_str());
        return false;
    }
    unique_samples mixed(allocate_samples(frames * channels));
    stream_ptr result(static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!mixed || !result) {
        std::fprintf(stderr, "pavi: out of memory to mix the sound down\n");
        return false;
    }
    const float *samples = stream->pcm_data;
    for (size_t f = 0; f < frames; ++f) {
        if (f % block_frames == 0 && stop_requested())
            return false;
        for (unsigned k = 0; k < channels; ++k) {
            float sum = 0.0f;
            unsigned count = 0;
            // The two sides may have different numbers of channels, so each is divided by its own
            // count: of seven channels, the left is (0 + 2 + 4 + 6) / 4 and the right (1 + 3 + 5)
            // / 3.
            for (unsigned c = k; c < from_channels; c += channels, ++count)
                sum += samples[f * from_channels + c];
            mixed.get()[f * channels + k] = sum / float(count);
        }
    }
    *result = PV_audio_stream{mixed.release(), stream->sample_rate, uint8_t(channels),
                              stream->sample_count};
    // The source goes only here, after the loop, which reads its samples; on every earlier return
    // the caller still has it.
    stream = std::move(result);
    return true;
}

std::string format_text(output_format format)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u %s at %.10g Hz", format.channels,
                  format.channels == 1 ? "channel" : "channels", format.rate);
    return text;
}

namespace {

// The surround layouts the engine places, by their channel count; null for
// mono, stereo and the counts without positions.
const char *surround_name(unsigned channels)
{
    switch (channels) {
    case 3:
        return "3.0";
    case 4:
        return "quad";
    case 5:
        return "5.0";
    case 6:
        return "5.1";
    case 8:
        return "7.1";
    default:
        return nullptr;
    }
}

} // namespace

std::string conversion_text(output_format sound, output_format stream, bool written)
{
    const std::string done = written ? " written as " : " played as ";
    const char *surround = surround_name(sound.channels);
    const bool same_rate = stream.rate == sound.rate;
    char rate[48];
    std::snprintf(rate, sizeof rate, " at %.10g Hz", stream.rate);
    // Six channels on a stream of eight count as kept; at another rate the text is ", played as
    // 5.1 at 48000 Hz".
    if (surround && stream.channels >= sound.channels)
        return "," + done + surround + (same_rate ? "" : rate);
    // Gaining channels alone is not mentioned: mono on a stereo stream of the same rate gives the
    // empty string.
    if (stream.channels < sound.channels || !same_rate)
        return (surround ? std::string(", ") + surround : std::string(",")) + done +
               format_text(stream);
    return "";
}
