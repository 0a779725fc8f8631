// write_wav FILE BITS CHANNELS FRAMES: writes one of the benchmarks' input files.
#include "test_wav.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: write_wav FILE BITS CHANNELS FRAMES\n");
        return 2;
    }
    if (!write_test_wav(argv[1], unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])),
                        uint32_t(std::strtoul(argv[4], nullptr, 10)))) {
        std::fprintf(stderr, "write_wav: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
