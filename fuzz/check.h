// Invariant checks of the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer reports as a crash and keeps the input of; and the
// end function that counts its calls, which must be one per finished playback.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

struct end_log {
    int calls = 0;
};

inline void count_end(void *log) { ++static_cast<end_log *>(log)->calls; }
