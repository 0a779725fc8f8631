// A sound's samples between two unreadable pages, for the tests and the fuzz
// targets that check that nothing reads outside a sound: the samples lie
// against one of the pages, so that reading the frame beyond that edge
// faults, and the rest of the last page on the other side holds NaN, so that
// a frame read beyond that edge is heard as NaN. Header-only: the fuzz
// targets include it by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace test {

class guarded_samples {
public:
    // Which edge of the samples lies against its unreadable page.
    enum class against { start, end };

    // `count` floats, all 0 until written.
    guarded_samples(size_t count, against edge)
        : page_(size_t(sysconf(_SC_PAGESIZE))),
          inside_((count * sizeof(float) + page_ - 1) / page_ * page_)
    {
        void *map = mmap(nullptr, inside_ + 2 * page_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            std::abort();
        map_ = static_cast<unsigned char *>(map);
        if (mprotect(map_, page_, PROT_NONE) != 0 ||
            mprotect(map_ + page_ + inside_, page_, PROT_NONE) != 0)
            std::abort();
        auto *first = reinterpret_cast<float *>(map_ + page_);
        auto *last = reinterpret_cast<float *>(map_ + page_ + inside_);
        samples_ = edge == against::start ? first : last - count;
        for (float *f = first; f < last; ++f)
            *f = f >= samples_ && f < samples_ + count ? 0.0f
                                                       : std::numeric_limits<float>::quiet_NaN();
    }
    ~guarded_samples() { munmap(map_, inside_ + 2 * page_); }
    guarded_samples(const guarded_samples &) = delete;
    guarded_samples &operator=(const guarded_samples &) = delete;

    float *data() { return samples_; }

private:
    size_t page_, inside_;
    unsigned char *map_ = nullptr;
    float *samples_ = nullptr;
};

} // namespace test
