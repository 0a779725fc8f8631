// What the command line gives each command, and the texts it is written in.
#pragma once

#include <pavi_engine.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct info_options {
    std::vector<std::string> files;
    bool verbose = false;
    bool linear = false; // the waveform on a linear scale, not in dB
    bool json = false;
};

// Plays of each file with --loop and no count: until the user quits.
inline constexpr uint64_t endless = UINT64_MAX;

struct play_options {
    std::vector<std::string> files; // "-" for standard input
    double speed = 1.0;
    double tempo = 1.0;     // through the stretcher, the pitch kept
    double semitones = 0.0; // the pitch moved through the stretcher, the tempo kept
    uint64_t plays = 1;     // of each file, or `endless`
    std::optional<double> start_second;
    std::optional<double> end_second;
    std::optional<double> duration; // seconds of the sound played from the start
    double volume = 1.0;            // a linear factor
    std::string replay_gain;        // "track" or "album": the tagged gain of each file; "": none
    PV_quality quality = PV_QUALITY_SINC;
    std::string device; // "": the default output device
    std::string output; // a file to write in place of a device, "-" for standard output; "": none
    unsigned rate = 0;  // of the stream; 0: the first file's
    int channels = 0;   // of the stream; 0: as the first file has them
    bool quiet = false; // no first line and no status line
    bool verbose = false;
};

struct tone_options {
    std::string wave = "sine";
    double frequency = 440.0;
    double seconds = 1.0;
    unsigned rate = 44100;
    double volume = 1.0;
    std::string output; // as play_options.output
    bool quiet = false;
};

// Says what is wrong with the command line; returns its exit status.
int usage_error(const std::string &message);

// A time as seconds ("90", "1.5") or as [h:]mm:ss[.t] ("1:30", "1:02:03.5");
// nothing for any other text. Plain seconds may be negative.
std::optional<double> parse_time(const std::string &text);
// A finite decimal number written whole, nothing else in the text.
std::optional<double> parse_number(const std::string &text);
// The first option of a command line (from arguments[2], up to "--") written as "--name=" with
// nothing after the sign: its name, or "".
std::string option_without_value(const std::vector<std::string> &arguments);
// A volume as a linear factor ("0.5") or in decibels ("-6dB", "-6 dB", "+3db").
std::optional<double> parse_volume(const std::string &text);

// Seconds as a range's bound is stated: "2.0 s", or to the millisecond when a
// tenth does not hold it ("1.234 s").
std::string seconds_text(double seconds);

// The range `pavi tone --freq` must lie in at `rate` frames per second.
std::string frequency_range(double rate);

// The loudest --volume: +24 dB.
inline constexpr double loudest = 16.0;
