// engine_open_bench: what opening an engine costs on this machine's audio
// system (real PortAudio, ALSA's configuration as it is), and the part of it
// that is PortAudio's initialisation, which probes every host API; then the
// output latency PortAudio gives for the latencies asked.

#include "measure.h"
#include "pavi_engine.h"

#include <portaudio.h>

#include <cstdio>
#include <numeric>
#include <vector>

namespace {

constexpr int repetitions = 7;

// The frames per callback of an open engine: the greatest common divisor of
// the steps seen in its frame count (on an unclocked device the callbacks run
// back to back, so a step may span several).
uint64_t frames_per_callback(PV_engine *engine)
{
    PV_engine_info info;
    PV_get_engine_info(engine, &info);
    uint64_t last = info.frames_played, divisor = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
        PV_get_engine_info(engine, &info);
        if (info.frames_played != last)
            divisor = std::gcd(divisor, info.frames_played - last);
        last = info.frames_played;
    }
    return divisor;
}

double open_and_close(double latency, double *reported, uint64_t *buffer = nullptr)
{
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.latency = latency;
    PV_engine *engine = nullptr;
    auto begin = std::chrono::steady_clock::now();
    PV_result result = PV_open_engine(&options, &engine);
    double seconds = seconds_since(begin);
    if (result != PV_OK)
        fail(std::string("the engine did not open: ") + PV_result_text(result) + " (" +
             PV_last_error_detail() + ")");
    PV_engine_info info;
    PV_get_engine_info(engine, &info);
    if (reported)
        *reported = info.output_latency;
    if (buffer)
        *buffer = frames_per_callback(engine);
    PV_close_engine(engine);
    return seconds;
}

double initialise_and_terminate()
{
    auto begin = std::chrono::steady_clock::now();
    if (Pa_Initialize() != paNoError)
        fail("Pa_Initialize failed");
    double seconds = seconds_since(begin);
    Pa_Terminate();
    return seconds;
}

} // namespace

int main()
{
    auto seconds = interleave({[] { return open_and_close(0, nullptr); }, initialise_and_terminate},
                              repetitions);
    double open = median(seconds[0]), initialise = median(seconds[1]);
    std::printf("Opening an engine on the default device: %.1f ms (median of %d), of which\n"
                "Pa_Initialize alone takes %.1f ms (%.0f %%).\n",
                open * 1e3, repetitions, initialise * 1e3, 100 * initialise / open);
    std::printf("Output latency asked -> given by PortAudio, and the frames per callback (the\n"
                "callback is woken once per buffer):\n");
    uint64_t low_latency_buffer = 0;
    for (double asked : {0.0, 0.05, 0.1, 0.2}) {
        double given = 0;
        uint64_t buffer = 0;
        open_and_close(asked, &given, &buffer);
        if (asked == 0)
            low_latency_buffer = buffer;
        std::printf("  %5.3f s -> %.3f s %-28s %6llu frames a callback, %5.1f x fewer wakes\n",
                    asked, given,
                    asked == 0             ? "(the device's low latency)"
                    : given >= asked * 0.9 ? "honoured"
                                           : "NOT honoured",
                    static_cast<unsigned long long>(buffer),
                    low_latency_buffer ? double(buffer) / double(low_latency_buffer) : 0.0);
    }
    return 0;
}
