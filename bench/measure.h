// What the benchmarks share: contenders timed in turns within one run, and
// medians of the ratios of their paired times. The machines these run on are
// shared and noisy, so only ratios of times taken moments apart are judged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

[[noreturn]] void fail(const std::string &what);

double seconds_since(std::chrono::steady_clock::time_point start);

// Runs each contender once per repetition, a different one first each time, so
// that drifts in machine load fall on all of them alike. Each contender returns
// the seconds of its own timed part; result[contender][repetition].
std::vector<std::vector<double>> interleave(const std::vector<std::function<double()>> &contenders,
                                            int repetitions);

double median(std::vector<double> values);

// The ratios mine[i] / theirs[i] of one repetition's times: their median and
// the range that holds all of them.
struct ratios {
    double median, low, high;
};
ratios paired(const std::vector<double> &mine, const std::vector<double> &theirs);

// "0.934 [0.901-0.990]"
std::string show(const ratios &r);
