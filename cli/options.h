// What the command line gives each command.
#pragma once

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
    bool verbose = false;
};

struct tone_options {
    std::string wave = "sine";
    double frequency = 440.0;
    double seconds = 1.0;
    double rate = 44100.0;
};
