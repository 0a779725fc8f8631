// pavi tone: a generated wave through PV_play_tone.

#include "audio.h"
#include "commands.h"
#include "device.h"
#include "waves.h"

#include <pavi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

int run_tone(const tone_options &options)
{
    wave_function generate = find_wave(options.wave);
    if (!start_audio())
        return 1;
    // A rate the device does not take is not converted: the tone is made at one it does.
    std::optional<output_format> format = device_format({2, options.rate});
    if (!format || format->channels != 2) {
        std::fprintf(stderr, "pavi: the audio output device takes no stereo sound\n");
        PV_kill_player();
        return 1;
    }
    pa_tone_callback_data *tone = PV_play_tone(generate, float(format->rate),
                                               float(options.seconds), float(options.frequency));
    if (!tone) {
        PV_kill_player();
        return 1;
    }
    std::printf("%s %g Hz, %g s at %g Hz", options.wave.c_str(), options.frequency, options.seconds,
                format->rate);
    if (format->rate != options.rate)
        std::printf(" (the device takes no %g Hz)", options.rate);
    std::printf("\n");
    while (std::atomic_ref<uint32_t>(tone->current_sample).load(std::memory_order_relaxed) <
           tone->sample_count)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::duration<double>(drain_seconds));
    PV_kill_player();
    std::free(tone);
    return 0;
}
