// What the command line gives each command.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

struct info_options {
    std::vector<std::string> files;
    bool verbose = false;
    bool linear = false; // the waveform on a linear scale, not in dB
    bool json = false;
};

struct play_options {
    std::string file;
    double speed = 1.0;
    bool loop = false;
    double start_second = 0.0;
    bool start_given = false;
    bool verbose = false;
};

struct tone_options {
    std::string wave = "sine";
    double frequency = 440.0;
    double seconds = 1.0;
    unsigned rate = 44100;
};

// Says what is wrong with the command line; returns its exit status.
inline int usage_error(const std::string &message)
{
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
    return 2;
}

// Seconds as a range's bound is stated: "2.0 s", or to the millisecond when a
// tenth does not hold it ("1.234 s").
inline std::string seconds_text(double seconds)
{
    const bool tenths = std::fabs(seconds * 10.0 - std::round(seconds * 10.0)) < 0.005;
    char text[32];
    std::snprintf(text, sizeof text, tenths ? "%.1f s" : "%.3f s", seconds);
    return text;
}

// The range `pavi tone --freq` must lie in at `rate` frames per second.
inline std::string frequency_range(double rate)
{
    char text[96];
    std::snprintf(text, sizeof text, "--freq must be above 0 and below half the rate, %g Hz",
                  rate / 2.0);
    return text;
}
