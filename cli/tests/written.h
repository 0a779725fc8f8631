// Sound files that pavi wrote, read back by libsndfile.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace test {

struct written_sound {
    int format = 0; // libsndfile's; 0 when it cannot read the file
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
};

inline written_sound read_written(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    written_sound sound{info.format, info.channels, info.samplerate, {}};
    std::vector<float> block(size_t(4096) * size_t(info.channels));
    for (sf_count_t got; (got = sf_readf_float(file, block.data(), 4096)) > 0;)
        sound.samples.insert(sound.samples.end(), block.begin(),
                             block.begin() + got * info.channels);
    sf_close(file);
    return sound;
}

} // namespace test
