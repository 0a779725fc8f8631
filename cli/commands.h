// The commands of the pavi program. Each returns the process exit status:
// 0 on success, 1 when a file or the audio system fails.
#pragma once

#include "stream_ptr.h"

#include <pavi.h>

#include <string>
#include <vector>

struct info_options {
    std::vector<std::string> files;
    bool verbose = false;
};

struct play_options {
    std::string file;
    double speed = 1.0;
    bool loop = false;
    double start_second = 0.0;
    bool start_given = false;
};

struct tone_options {
    std::string wave = "sine";
    double frequency = 440.0;
    double seconds = 1.0;
    double rate = 44100.0;
};

int run_info(const info_options &options);
int run_play(const play_options &options);
int run_tone(const tone_options &options);

// The names `pavi tone --wave` takes.
std::vector<std::string> wave_names();

// Starts the audio system and checks that it has a default output device;
// says so and returns false when there is none.
bool start_audio();

// Seconds to wait after the last frame is handed to PortAudio, so that what
// it still buffers reaches the device before the audio system is shut down.
inline constexpr double drain_seconds = 0.5;
