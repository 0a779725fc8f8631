// pavi play: a sound file through PV_play_stream_dynamic, with a status line
// and, on a terminal, keys that change speed, direction and looping at once.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "sound_file.h"
#include "stream.h"
#include "terminal.h"

#include <pavi.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::milliseconds status_period{200};
constexpr double speed_step = 1.25; // factor of one "faster" or "slower" key
constexpr int bar_width = 30;

// The values the audio thread reads at every frame, and the news of the end.
struct playback_control {
    alignas(std::atomic_ref<double>::required_alignment) double speed;
    uint8_t loop;
    std::mutex mutex;
    std::condition_variable end_signal;
    bool ended = false; // guarded by mutex
};

// The end function, called on the audio thread; the library frees the record
// as soon as it returns.
void mark_ended(void *control_pointer)
{
    auto &control = *static_cast<playback_control *>(control_pointer);
    std::lock_guard lock(control.mutex);
    control.ended = true;
    control.end_signal.notify_all();
}

// The position in frames after waiting up to `wait` for the end, or nothing
// once the sound has ended. The end function sets `ended` under the mutex
// before the record is freed, so while this holds the mutex and `ended` is
// false the record is alive.
std::optional<float> position_while_playing(playback_control &control,
                                            const pa_callback_data *record,
                                            std::chrono::milliseconds wait)
{
    std::unique_lock lock(control.mutex);
    control.end_signal.wait_for(lock, wait, [&] { return control.ended; });
    if (control.ended)
        return std::nullopt;
    return std::atomic_ref(record->current_sample).load(std::memory_order_relaxed);
}

std::string clock_time(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d:%04.1f", int(seconds) / 60,
                  seconds - 60.0 * double(int(seconds) / 60));
    return text;
}

void draw_status(float position, const PV_audio_stream &stream, playback_control &control)
{
    const double total = double(stream.sample_count) / stream.sample_rate;
    const double elapsed = std::clamp(double(position) / stream.sample_rate, 0.0, total);
    const int filled = total > 0.0 ? int(elapsed / total * bar_width + 0.5) : 0;
    std::string bar;
    for (int i = 0; i < bar_width; ++i)
        bar += i < filled ? "█" : "·";
    const double speed = std::atomic_ref(control.speed).load(std::memory_order_relaxed);
    const bool loop = std::atomic_ref(control.loop).load(std::memory_order_relaxed) != 0;
    std::printf("\r%s / %s [%s] speed %.2f %s, loop %s\033[K", clock_time(elapsed).c_str(),
                clock_time(total).c_str(), bar.c_str(), speed < 0 ? -speed : speed,
                speed < 0 ? "backward" : "forward", loop ? "on" : "off");
    std::fflush(stdout);
}

// Acts on one key; false for the key that quits.
bool apply_key(char key, playback_control &control)
{
    std::atomic_ref speed(control.speed);
    std::atomic_ref loop(control.loop);
    const double now = speed.load(std::memory_order_relaxed);
    switch (key) {
    case '+':
    case '=':
        speed.store(now * speed_step, std::memory_order_relaxed);
        break;
    case '-':
        speed.store(now / speed_step, std::memory_order_relaxed);
        break;
    case 'r':
        speed.store(-now, std::memory_order_relaxed);
        break;
    case 'l':
        loop.store(uint8_t(loop.load(std::memory_order_relaxed) == 0), std::memory_order_relaxed);
        break;
    case 'q':
        return false;
    }
    return true;
}

} // namespace

int run_play(const play_options &options)
{
    std::optional<loaded_sound> sound = load_sound(options.file, options.verbose);
    if (!sound)
        return 1;
    if (!start_audio())
        return 1;
    const output_format file_format{sound->stream->channel_count, sound->stream->sample_rate};
    std::string conversion;
    stream_ptr stream = playable(std::move(sound->stream), conversion);
    if (!stream) {
        PV_kill_player();
        return 1;
    }
    // Only now: starting the audio system may have attached stdout to the terminal.
    const bool show_status = isatty(STDOUT_FILENO);
    const bool interactive = show_status && isatty(STDIN_FILENO);
    if (options.loop && !interactive)
        std::fprintf(stderr, "pavi: no terminal to stop a loop from, playing once\n");

    playback_control control;
    control.speed = options.speed;
    control.loop = uint8_t(options.loop && interactive);
    const double start_second = options.start_given   ? options.start_second
                                : options.speed < 0.0 ? -1.0 // from the end
                                                      : 0.0;
    std::printf("%s: %s, %u %s, %g Hz, %s%s\n", options.file.c_str(), sound->format.c_str(),
                unsigned(file_format.channels), file_format.channels == 1 ? "channel" : "channels",
                file_format.rate,
                clock_time(double(stream->sample_count) / stream->sample_rate).c_str(),
                conversion.c_str());
    catch_stop_signals();
    pa_callback_data *record = PV_play_stream_dynamic(stream.get(), &control.speed, &control.loop,
                                                      start_second, mark_ended, &control);
    if (!record) {
        PV_kill_player();
        return 1;
    }

    bool finished = false;
    {
        std::optional<raw_terminal> terminal;
        if (interactive) {
            terminal.emplace();
            std::printf("keys: + faster  - slower  r reverse  l loop on/off  q quit\n");
        }
        bool quit = false;
        while (!quit && !stop_requested()) {
            auto position = position_while_playing(
                control, record, terminal ? std::chrono::milliseconds(0) : status_period);
            if (!position) {
                finished = true;
                break;
            }
            if (show_status)
                draw_status(*position, *stream, control);
            if (terminal)
                if (auto key = terminal->read_key(status_period))
                    quit = !apply_key(*key, control);
        }
        if (show_status)
            std::printf("\n");
    }
    if (finished)
        std::this_thread::sleep_for(std::chrono::duration<double>(drain_seconds));
    PV_kill_player();
    {
        // No callback runs any more: a playback stopped before its end is ours to free.
        std::lock_guard lock(control.mutex);
        if (!control.ended)
            std::free(record);
    }
    end_by_stop_signal();
    return 0;
}
