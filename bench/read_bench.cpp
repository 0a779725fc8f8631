// read_bench DIR: how long pavi takes to have a 10-minute 16-bit stereo sound
// ready when the library's decoder does not take the file and libsndfile
// reads it, against the library loading the same sound as a plain WAV file.
// Interleaved in one run; prints medians and ratios. The input files are
// written to DIR and deleted at the end.

#include "measure.h"
#include "sound_file.h"
#include "wav_writer.h"

#include <pavi.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The 16-bit samples of `from` written by libsndfile as `format`.
void rewrite(const std::string &from, const std::string &to, int format)
{
    SF_INFO info{};
    SNDFILE *in = sf_open(from.c_str(), SFM_READ, &info);
    if (!in)
        fail("cannot read " + from);
    info.format = format;
    SNDFILE *out = sf_open(to.c_str(), SFM_WRITE, &info);
    if (!out)
        fail("cannot write " + to + ": " + sf_strerror(nullptr));
    std::vector<short> block(size_t(1 << 16) * size_t(info.channels));
    for (sf_count_t read; (read = sf_readf_short(in, block.data(), 1 << 16)) > 0;)
        if (sf_writef_short(out, block.data(), read) != read)
            fail("cannot write " + to);
    sf_close(in);
    sf_close(out);
}

struct contender {
    const char *label;
    std::function<PV_audio_stream *()> load;
    std::vector<double> seconds;
};

PV_audio_stream *load_with_pavi(const std::string &path)
{
    std::string why_not;
    std::optional<loaded_sound> sound = load_sound(path, false, why_not);
    if (!sound)
        fail("pavi cannot read " + path + ": " + why_not);
    return sound->stream.release();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_bench DIR (where the input files are written)\n");
        return 2;
    }
    constexpr uint32_t frames = 10 * 60 * 44100;
    const std::string dir = argv[1];
    const std::string plain = dir + "/read_bench_plain.wav";
    const std::string extensible = dir + "/read_bench_extensible.wav";
    const std::string flac = dir + "/read_bench.flac";
    test::wav header;
    header.channels = 2;
    uint32_t state = 12345; // a fixed pseudo-random sequence: every run reads the same bytes
    if (!test::write_wav(plain, header, uint64_t(frames) * 4, [&](uint8_t *block, size_t length) {
            for (size_t i = 0; i < length; ++i) {
                state = state * 1664525u + 1013904223u;
                block[i] = uint8_t(state >> 24);
            }
        }))
        fail("cannot write " + plain);
    rewrite(plain, extensible, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    rewrite(plain, flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);

    std::vector<contender> contenders{
        {"library, plain WAV", [&] { return PV_load_audio_file(plain.c_str(), 0); }, {}},
        {"pavi, WAV extensible", [&] { return load_with_pavi(extensible); }, {}},
        {"pavi, FLAC", [&] { return load_with_pavi(flac); }, {}},
    };
    constexpr int repetitions = 15;
    // One round first, untimed: the files are then in the page cache.
    for (int repetition = -1; repetition < repetitions; ++repetition)
        for (size_t i = 0; i < contenders.size(); ++i) {
            contender &turn = contenders[(i + size_t(repetition + 1)) % contenders.size()];
            auto start = std::chrono::steady_clock::now();
            PV_audio_stream *stream = turn.load();
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!stream || stream->sample_count != frames || stream->channel_count != 2)
                fail(std::string(turn.label) + ": not the sound written");
            std::free(stream->pcm_data);
            std::free(stream);
            if (repetition >= 0)
                turn.seconds.push_back(seconds);
        }

    std::printf("A 10-minute 16-bit stereo sound at 44.1 kHz ready in memory, from a warm page "
                "cache;\nmedians of %d interleaved repetitions, ratios over the library's time.\n",
                repetitions);
    for (const contender &c : contenders) {
        std::vector<double> ratios;
        for (size_t r = 0; r < c.seconds.size(); ++r)
            ratios.push_back(c.seconds[r] / contenders[0].seconds[r]);
        std::printf("%-22s %8.1f ms  %5.2f x", c.label, 1000 * median(c.seconds), median(ratios));
        if (&c == &contenders[1])
            std::printf("   target <= 1.25 %s", median(ratios) <= 1.25 ? "met" : "MISSED");
        std::printf("\n");
    }
    for (const std::string &path : {plain, extensible, flac})
        std::remove(path.c_str());
    return 0;
}
