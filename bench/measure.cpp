/*
 * Times contenders in rotating turns and reduces their lists of seconds to printable ratios:
 * interleave gives one list per contender, paired divides two of them repetition by repetition,
 * and show formats the result.
 */
#include "measure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void fail(const std::string &what)
{
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::vector<double>> interleave(const std::vector<std::function<double()>> &contenders,
                                            int repetitions)
{
    std::vector<std::vector<double>> seconds(contenders.size());
    for (int repetition = 0; repetition < repetitions; ++repetition)
        for (size_t i = 0; i < contenders.size(); ++i) {
            size_t turn = (i + size_t(repetition)) % contenders.size();
            seconds[turn].push_back(contenders[turn]());
        }
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    // Needs at least one value. {4, 1, 3} gives 3, and {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives
    // (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

ratios paired(const std::vector<double> &mine, const std::vector<double> &theirs)
{
    std::vector<double> each;
    for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
        each.push_back(mine[i] / theirs[i]);
    auto [low, high] = std::minmax_element(each.begin(), each.end());
    // median sorts a copy of its own, so low and high still point at the smallest and largest
    // ratio here.
    return {median(each), *low, *high};
}

std::string show(const ratios &r)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f [%.2f-%.2f]", r.median, r.low, r.high);
    return text;
}
