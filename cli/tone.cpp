// pavi tone: a generated wave as voices of one engine, with a status line.

#include "audio.h"
#include "commands.h"
#include "file_output.h"
#include "terminal.h"
#include "text.h"
#include "waves.h"

#include <pavi_engine.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::chrono::milliseconds status_period{100};
// A tone is made and played a piece at a time, so that its memory stays
// bounded whatever its length: 4 MB of mono samples a piece, the one that
// plays and the next two, made ahead and queued to follow without a gap.
constexpr uint32_t piece_frames = uint32_t(1) << 20;

// A piece of the tone: its frames from `first` on, one channel that the
// engine plays on both sides.
struct piece {
    uint64_t first = 0;
    std::vector<float> samples;
    PV_voice *voice = nullptr;
};

} // namespace

int run_tone(const tone_options &options)
{
    catch_signals();
    const wave_function generate = find_wave(options.wave);
    const bool noise = options.wave == "noise";
    std::optional<file_output> output; // written in place of a device
    if (!options.output.empty())
        output.emplace(options.output);
    console terminal(!output);
    std::FILE *const messages = output ? output->messages() : stdout;
    audio_log log; // nothing shows it: tone has no --verbose
    PV_engine *engine = nullptr;
    if (output) {
        if (!output->open(double(options.rate), 2, &engine))
            return 1;
    } else if (PV_result result = open_engine(double(options.rate), 2, "", log, &engine);
               result != PV_OK) {
        // A rate the device does not take is not converted: the tone is made at one it does.
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
        return 1;
    }
    PV_engine_info info{};
    PV_get_engine_info(engine, &info);
    if (info.channel_count != 2) {
        PV_close_engine(engine);
        std::fprintf(stderr, "pavi: the audio output device takes no stereo sound\n");
        return 1;
    }
    const unsigned rate = unsigned(std::lround(info.sample_rate));
    if (!(options.frequency < rate / 2.0)) {
        PV_close_engine(engine);
        return usage_error(frequency_range(rate));
    }
    const uint64_t total = uint64_t(std::llround(options.seconds * rate));
    if (!options.quiet && !terminal.in_background()) {
        if (noise)
            std::fprintf(messages, "noise, %g s at %u Hz", options.seconds, rate);
        else
            std::fprintf(messages, "%s %g Hz, %g s at %u Hz", options.wave.c_str(),
                         options.frequency, options.seconds, rate);
        if (rate != options.rate)
            std::fprintf(messages, " (the device takes no %u Hz)", options.rate);
        std::fprintf(messages, "\n");
        if (!flush_output()) {
            PV_close_engine(engine);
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

    // The piece that plays, then the one made ahead of it.
    std::deque<piece> pieces;
    const engine_closer closer(engine);
    uint64_t made = 0; // frames made into pieces
    auto make_piece = [&] {
        piece next;
        next.first = made;
        next.samples.resize(std::min<uint64_t>(piece_frames, total - made));
        generate(made, uint32_t(next.samples.size()), options.frequency, rate, next.samples.data());
        made += next.samples.size();
        pieces.push_back(std::move(next));
    };
    // Plays the piece at once, or paused to be queued after the one before.
    auto play_piece = [&](piece &played, bool paused) {
        const PV_audio_stream sound{played.samples.data(), double(rate), 1,
                                    uint32_t(played.samples.size())};
        PV_voice_options voice_options;
        PV_default_voice_options(&voice_options);
        voice_options.gain = options.volume;
        voice_options.quality = PV_QUALITY_DROP; // the engine's rate is the tone's
        voice_options.paused = paused;
        voice_options.end_function = wake_at_end;
        return PV_play_sound(engine, &sound, &voice_options, &played.voice);
    };
    make_piece();
    PV_result result = play_piece(pieces.front(), true); // resumed once the next are queued
    bool failed = result != PV_OK;
    if (failed)
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
    bool quit = false;
    bool started = false;
    auto drawn_until = std::chrono::steady_clock::now();
    while (!failed && !quit && !stop_requested()) {
        // The next pieces, made and each queued to start on the frame after
        // the last of the one before: two ahead, so that a fast device does
        // not run out of one before the next is queued.
        while (pieces.size() < 3 && made < total) {
            make_piece();
            if (result = play_piece(pieces.back(), true); result != PV_OK) {
                std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
                failed = true;
                break;
            }
            if (PV_queue_voice(pieces[pieces.size() - 2].voice, pieces.back().voice) != PV_OK)
                PV_resume_voice(pieces.back().voice); // the one before ended meanwhile
        }
        if (failed)
            break;
        if (!started) {
            PV_resume_voice(pieces.front().voice);
            started = true;
            if (!output && !start_engine(engine)) {
                failed = true;
                break;
            }
        }
        terminal.follow_job_control();
        PV_voice_state now{};
        PV_get_voice_state(pieces.front().voice, &now);
        PV_get_engine_info(engine, &info);
        if (now.end_result != PV_OK || info.stream_result != PV_OK) {
            terminal.release();
            std::fprintf(stderr, "pavi: the audio system stopped playing\n");
            failed = true;
            break;
        }
        if (now.ended) {
            // The next piece plays already; the callback has let go of this one.
            PV_release_voice(pieces.front().voice);
            pieces.pop_front();
            if (pieces.empty())
                break;
            continue;
        }
        // While it renders, as often as it would be drawn while it plays.
        const auto time = std::chrono::steady_clock::now();
        if (terminal.shows_status() && !options.quiet && (!output || time >= drawn_until)) {
            draw_status(pieces.front().first + uint64_t(now.position));
            drawn_until = time + status_period;
        }
        if (output) {
            // Each frame rendered is one of the tone's: to the last one queued.
            failed = !output->render(engine, size_t(std::min<uint64_t>(made - info.frames_played,
                                                                       file_output::most_frames)));
            continue;
        }
        quit = terminal.wait(status_period) == key::quit;
    }
    if (terminal.shows_status() && !options.quiet && !quit && !failed && !stop_requested())
        draw_status(total);
    terminal.release();
    if (output && stop_requested())
        output->stop();
    else if (output && (quit || failed))
        output->abandon();
    else if (output && !output->finish())
        failed = true;
    // Every voice ends and lets go of its piece before the pieces go.
    close_engine(engine);
    end_by_stop_signal();
    return failed ? 1 : 0;
}
