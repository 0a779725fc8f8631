// The engine as pavi's commands open it.

#include "audio.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace {

// Latency asked of the engine: a player's, so that it and the sound server
// wake seldom; keys still act within it.
constexpr double latency_seconds = 0.15;

void keep_log_line(void *context, const char *line)
{
    auto &log = *static_cast<audio_log *>(context);
    {
        std::lock_guard lock(log.mutex);
        log.lines.emplace_back(line);
    }
    wake_main(); // to show it
}

// PortAudio prints its own failures ("Expression '...' failed in '...', line:
// N") on the C library's standard error stream, and has no way to be asked not
// to: pavi's stream drops those lines, each one write of a printf on an
// unbuffered stream, and writes the rest to the descriptor as they come.
ssize_t write_but_portaudio_lines(void *, const char *text, size_t size)
{
    const std::string_view line(text, size);
    if (line.starts_with("Expression '") && line.find("' failed in '") != std::string_view::npos)
        return ssize_t(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(STDERR_FILENO, text + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return done > 0 ? ssize_t(done) : -1;
        done += size_t(written);
    }
    return ssize_t(size);
}

void keep_portaudio_lines_off_standard_error()
{
    static bool kept = false;
    if (kept)
        return;
    kept = true;
    const cookie_io_functions_t io{nullptr, write_but_portaudio_lines, nullptr, nullptr};
    if (FILE *filtered = fopencookie(nullptr, "w", io)) {
        std::setvbuf(filtered, nullptr, _IONBF, 0);
        std::fflush(stderr);
        stderr = filtered;
    }
}

} // namespace

namespace {

// "0", "12": an index of --list-devices.
bool is_index(const std::string &device)
{
    return !device.empty() && device.size() <= 9 &&
           std::all_of(device.begin(), device.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

// A PulseAudio or PipeWire sink's name, for the device setting of ALSA's
// pulse plugin: ALSA's own names have a colon or are defined in its
// configuration, which this is tried after; and a name of these characters
// needs no quoting as the plugin's argument.
bool may_be_sink(const std::string &device)
{
    return !device.empty() && std::all_of(device.begin(), device.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

} // namespace

PV_result open_engine(double rate, int channels, const std::string &device, audio_log &log,
                      PV_engine **engine)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.device_name = device.empty() || is_index(device) ? nullptr : device.c_str();
    options.device_index = is_index(device) ? std::atoi(device.c_str()) : -1;
    options.latency = latency_seconds;
    options.log_function = keep_log_line;
    options.log_context = &log;
    options.sample_rate = rate;
    options.channel_count = channels;
    options.start_later = 1; // by start_engine, once the first sound is queued
    keep_portaudio_lines_off_standard_error();
    const signals_held held;
    set_audio_starting(true);
    PV_result result = PV_open_engine(&options, engine);
    const std::string sink = "pulse:" + device;
    if (result == PV_ERROR_NO_DEVICE && options.device_name && may_be_sink(device)) {
        options.device_name = sink.c_str();
        result = PV_open_engine(&options, engine);
        if (result != PV_OK && result != PV_ERROR_FORMAT_REFUSED)
            result = PV_ERROR_NO_DEVICE; // named neither by ALSA nor by the sound server
    }
    // Stereo on a device with fewer channels than the sound: the engine folds
    // the sound's into them.
    if (result == PV_ERROR_FORMAT_REFUSED && channels > 2) {
        options.channel_count = 2;
        result = PV_open_engine(&options, engine);
    }
    if (result == PV_ERROR_FORMAT_REFUSED) {
        options.sample_rate = 0.0;
        options.channel_count = 0;
        result = PV_open_engine(&options, engine);
    }
    set_audio_starting(false);
    return result;
}

bool start_engine(PV_engine *engine)
{
    PV_result result;
    {
        const signals_held held;
        set_audio_starting(true);
        result = PV_start_engine(engine);
        set_audio_starting(false);
    }
    if (result != PV_OK)
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
    return result == PV_OK;
}

void close_engine(PV_engine *&engine)
{
    if (engine)
        PV_close_engine(engine);
    // The caller's own pointer is cleared, so a second close, as from engine_closer after an
    // explicit one, does nothing.
    engine = nullptr;
}

void wake_at_end(PV_voice *, void *) { wake_main(); }

std::string engine_failure(PV_result result)
{
    if (result == PV_ERROR_NO_DEVICE)
        return "no audio output device found";
    std::string text = PV_result_text(result);
    const std::string detail = PV_last_error_detail();
    return detail.empty() ? text : text + ": " + detail;
}

void show_log(audio_log &log, bool verbose, console &terminal)
{
    std::vector<std::string> lines;
    {
        // Swapping the lines out keeps the lock short, so printing does not hold up the engine's
        // thread. It is done without verbose too, or the unshown lines would pile up.
        std::lock_guard lock(log.mutex);
        lines.swap(log.lines);
    }
    if (!verbose || lines.empty())
        return;
    if (terminal.shows_status())
        terminal.clear();
    for (const std::string &line : lines)
        std::fprintf(stderr, "pavi: audio system: %s\n", line.c_str());
}
