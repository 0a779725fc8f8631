// count_floor_load FILE BITS: one floor_load, to be counted by callgrind.
#include "floor_load.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    floor_samples samples = floor_load(argv[1], unsigned(std::atoi(argv[2])));
    if (!samples.values)
        return 1;
    std::printf("%zu samples\n", samples.count);
    std::free(samples.values);
    return 0;
}
