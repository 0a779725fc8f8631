// A loaded stream in a unique_ptr, released as its owner must: the samples,
// then the record; and any block from malloc(). For pavi and for the tests.
#pragma once

#include <pavi.h>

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
