// A loaded stream, released as its owner must: samples, then the record.
#pragma once

#include <pavi.h>

#include <cstdlib>
#include <memory>

struct stream_deleter {
    void operator()(PV_audio_stream *stream) const
    {
        std::free(stream->pcm_data);
        std::free(stream);
    }
};
using unique_stream = std::unique_ptr<PV_audio_stream, stream_deleter>;
