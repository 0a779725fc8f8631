// engine_open_bench: what opening an engine costs on this machine's audio
// system (real PortAudio, ALSA's configuration as it is), and the part of it
// that is PortAudio's initialisation, which probes every host API; then the
// output latency PortAudio gives for the latencies asked.

#include "measure.h"
#include "pavi_engine.h"

#include <portaudio.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int repetitions = 7;

double open_and_close(double latency, double *reported)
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
    std::printf("Output latency asked -> given by PortAudio:\n");
    for (double asked : {0.0, 0.05, 0.1, 0.2}) {
        double given = 0;
        open_and_close(asked, &given);
        std::printf("  %5.3f s -> %.3f s %s\n", asked, given,
                    asked == 0             ? "(the device's low latency)"
                    : given >= asked * 0.9 ? "honoured"
                                           : "NOT honoured");
    }
    return 0;
}
