// PV_read_sound_memory on any bytes: no crash and no leak, a result code in
// range with a detail, and when it says PV_OK a sound whose fields hold
// together, read the same a second time.
#include "check.h"
#include "pavi_engine.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t known_speakers = PV_SPEAKER_SIDE_RIGHT * 2 - 1;

void free_sound(PV_audio_stream *sound)
{
    std::free(sound->pcm_data);
    std::free(sound);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PV_audio_stream *sound = reinterpret_cast<PV_audio_stream *>(1);
    uint32_t mask = 0xdeadbeef;
    PV_result result = PV_read_sound_memory(data, size, &sound, &mask);
    FUZZ_CHECK(result >= PV_OK && result <= PV_ERROR_NO_VOICE);
    if (result != PV_OK) {
        FUZZ_CHECK(sound == nullptr);
        FUZZ_CHECK(std::strncmp(PV_last_error_detail(), "sound in memory: ", 17) == 0);
        return 0;
    }
    FUZZ_CHECK(sound && sound->pcm_data);
    FUZZ_CHECK(sound->channel_count >= 1);
    FUZZ_CHECK(sound->sample_rate > 0);
    FUZZ_CHECK(mask == 0 ||
               ((mask & ~known_speakers) == 0 && std::popcount(mask) == sound->channel_count));
    // Every sample is there (ASan sees a read past the block), and a second
    // read gives the same bits.
    size_t samples = size_t(sound->sample_count) * sound->channel_count;
    PV_audio_stream *again = nullptr;
    uint32_t mask_again = 0;
    FUZZ_CHECK(PV_read_sound_memory(data, size, &again, &mask_again) == PV_OK);
    FUZZ_CHECK(again->channel_count == sound->channel_count);
    FUZZ_CHECK(again->sample_rate == sound->sample_rate);
    FUZZ_CHECK(again->sample_count == sound->sample_count);
    FUZZ_CHECK(mask_again == mask);
    FUZZ_CHECK(std::memcmp(again->pcm_data, sound->pcm_data, samples * sizeof(float)) == 0);
    free_sound(again);
    free_sound(sound);
    return 0;
}
