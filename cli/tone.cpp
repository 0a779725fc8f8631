// pavi tone: a generated wave through PV_play_tone, with a status line.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "terminal.h"
#include "text.h"
#include "waves.h"

#include <pavi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::chrono::milliseconds status_period{100};

// The duration that PV_play_tone, which multiplies it by the rate in single
// precision and truncates, turns into exactly `frames` frames.
float duration_of(uint32_t frames, uint32_t rate)
{
    const float float_rate = float(rate);
    float seconds = float(double(frames) / rate);
    while (uint32_t(seconds * float_rate) < frames)
        seconds = std::nextafter(seconds, INFINITY);
    while (seconds > 0.0f && uint32_t(seconds * float_rate) > frames)
        seconds = std::nextafter(seconds, 0.0f);
    return seconds;
}

uint32_t generated(const pa_tone_callback_data &segment)
{
    return std::atomic_ref<const uint32_t>(segment.current_sample).load(std::memory_order_relaxed);
}

} // namespace

int run_tone(const tone_options &options)
{
    catch_signals();
    const wave_function generate = find_wave(options.wave);
    const bool noise = options.wave == "noise";
    console terminal;
    if (!start_audio())
        return 1;
    // A rate the device does not take is not converted: the tone is made at one it does.
    std::string why_not;
    std::optional<output_format> format = device_format({2, double(options.rate)}, why_not);
    if (!format || format->channels != 2) {
        std::fprintf(stderr, "pavi: %s\n",
                     format ? "the audio output device takes no stereo sound" : why_not.c_str());
        PV_kill_player();
        return 1;
    }
    const unsigned rate = unsigned(std::lround(format->rate));
    if (!(options.frequency < rate / 2.0)) {
        PV_kill_player();
        return usage_error(frequency_range(rate));
    }
    const uint64_t total = uint64_t(std::llround(options.seconds * rate));
    set_volume(float(options.volume));
    if (!options.quiet && !terminal.in_background()) {
        if (noise)
            std::printf("noise, %g s at %u Hz", options.seconds, rate);
        else
            std::printf("%s %g Hz, %g s at %u Hz", options.wave.c_str(), options.frequency,
                        options.seconds, rate);
        if (rate != options.rate)
            std::printf(" (the device takes no %u Hz)", options.rate);
        std::printf("\n");
        if (!flush_output()) {
            PV_kill_player();
            return 1;
        }
    }
    char wave_text[64];
    if (noise)
        std::snprintf(wave_text, sizeof wave_text, " noise");
    else
        std::snprintf(wave_text, sizeof wave_text, " %s %g Hz", options.wave.c_str(),
                      options.frequency);
    auto draw_status = [&](uint64_t done) {
        terminal.draw(
            fit_status(terminal.width(),
                       clock_time(double(done) / rate) + " / " + clock_time(double(total) / rate),
                       total > 0 ? double(done) / double(total) : 1.0, wave_text));
    };

    // Every segment's record, freed once the audio system is shut down.
    std::vector<pa_tone_callback_data *> segments;
    uint64_t first_frame = 0; // of the segment playing
    uint32_t frames = 0;      // of the segment playing
    bool failed = false;
    bool quit = false;
    while (!quit && !stop_requested()) {
        // The next segment once the last one has generated all its frames
        // (and the one after them that carries its last value).
        if (segments.empty() || generated(*segments.back()) > frames) {
            first_frame += frames;
            if (first_frame >= total && !segments.empty())
                break;
            frames = uint32_t(std::min<uint64_t>(segment_frames, total - first_frame));
            set_segment(first_frame, frames, rate);
            pa_tone_callback_data *segment = PV_play_tone(
                generate, float(rate), duration_of(frames + 1, rate), float(options.frequency));
            if (!segment) {
                failed = true;
                break;
            }
            segments.push_back(segment);
        }
        if (PV_player_failed()) {
            terminal.release();
            std::fprintf(stderr, "pavi: the audio system stopped playing\n");
            failed = true;
            break;
        }
        terminal.follow_job_control();
        if (terminal.shows_status() && !options.quiet)
            draw_status(first_frame + std::min(generated(*segments.back()), frames));
        // Up to the expected end of the segment, so that the next one follows at once.
        const double left = double(frames + 1 - std::min(generated(*segments.back()), frames + 1));
        const auto until_end = std::chrono::milliseconds(long(left * 1000.0 / rate) + 1);
        quit = terminal.wait(std::min(status_period, until_end)) == key::quit;
    }
    if (terminal.shows_status() && !options.quiet && !quit && !stop_requested())
        draw_status(total);
    terminal.release();
    PV_kill_player();
    for (pa_tone_callback_data *segment : segments)
        std::free(segment);
    end_by_stop_signal();
    return failed ? 1 : 0;
}
