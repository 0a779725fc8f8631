// A loaded stream in a unique_ptr, released as its owner must: the samples,
// then the record; any block from malloc(); and a buffer for samples. For pavi
// and for the tests.
#pragma once

#include <pavi.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};

struct stream_free {
    void operator()(PV_audio_stream *stream) const
    {
        std::free(stream->pcm_data);
        std::free(stream);
    }
};
using stream_ptr = std::unique_ptr<PV_audio_stream, stream_free>;

// A buffer for `count` samples, released with free(). As the library does,
// its pages are put in place in one call before they are written, instead of
// faulting in one by one, and huge pages are not asked for.
inline float *allocate_samples(size_t count)
{
    constexpr size_t page_size = 4096;
    const size_t bytes = std::max<size_t>(count, 1) * sizeof(float);
    void *block = nullptr;
    if (posix_memalign(&block, page_size, bytes) != 0)
        return nullptr;
    madvise(block, bytes & ~(page_size - 1), MADV_POPULATE_WRITE);
    return static_cast<float *>(block);
}
