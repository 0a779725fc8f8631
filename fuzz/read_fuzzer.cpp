// PV_read_sound_memory on any bytes: no crash and no leak, a result code in
// range with a detail, and when it says PV_OK a sound whose fields hold
// together, read the same a second time. PV_read_sound_file_tags on the same
// bytes as a file in memory (memfd): texts that end in their fields, whole
// UTF-8 characters where they were cut, gains and peaks finite or NAN.
#include "check.h"
#include "pavi_engine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t known_speakers = PV_SPEAKER_SIDE_RIGHT * 2 - 1;

void free_sound(PV_audio_stream *sound)
{
    std::free(sound->pcm_data);
    std::free(sound);
}

// A text field: ends within it, and does not end inside a UTF-8 sequence
// that it cut (a tag's own bytes may be anything before that).
void check_text(const char *field, size_t size)
{
    const size_t length = strnlen(field, size);
    FUZZ_CHECK(length < size);
    if (length == size - 1) {
        size_t lead = length;
        while (lead > 0 && (static_cast<unsigned char>(field[lead - 1]) & 0xc0) == 0x80)
            --lead;
        // The character the field ends in is whole, when it begins with a lead byte.
        if (lead > 0 && lead < length) {
            const unsigned char first = static_cast<unsigned char>(field[lead - 1]);
            const size_t want = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
            FUZZ_CHECK(length - (lead - 1) <= want);
        }
    }
}

void check_tags(const uint8_t *data, size_t size)
{
    static const int file = memfd_create("read_fuzzer", MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0);
    FUZZ_CHECK(ftruncate(file, 0) == 0);
    FUZZ_CHECK(pwrite(file, data, size, 0) == ssize_t(size));
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    PV_sound_file_tags tags;
    std::memset(&tags, 0x55, sizeof tags);
    const PV_result result = PV_read_sound_file_tags(path.c_str(), &tags);
    FUZZ_CHECK(result >= PV_OK && result <= PV_ERROR_NO_VOICE);
    if (result != PV_OK)
        return;
    check_text(tags.title, sizeof tags.title);
    check_text(tags.artist, sizeof tags.artist);
    check_text(tags.album, sizeof tags.album);
    check_text(tags.track, sizeof tags.track);
    check_text(tags.date, sizeof tags.date);
    check_text(tags.comment, sizeof tags.comment);
    for (double value : {tags.track_gain, tags.track_peak, tags.album_gain, tags.album_peak})
        FUZZ_CHECK(std::isnan(value) || std::isfinite(value));
    FUZZ_CHECK(tags.bit_rate >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_tags(data, size);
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
