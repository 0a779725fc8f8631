/*
 * Loads a sound through the library and describes it. The library reports on standard output, so
 * load_sound points that descriptor at a temporary file during the call, then passes the text on
 * as progress or takes its last line as the error. The bits per sample are read from the file's
 * header in a separate pass.
 */
#include "loading.h"

#include <pavi.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace {

// The bits per sample in the format chunk of a RIFF WAVE file, or 0.
unsigned wav_bits(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    auto u32 = [](const unsigned char *p) {
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    };
    unsigned char header[12];
    if (!file.read(reinterpret_cast<char *>(header), 12))
        return 0;
    unsigned char chunk[8];
    while (file.read(reinterpret_cast<char *>(chunk), 8)) {
        const uint32_t size = u32(chunk + 4);
        if (std::string(reinterpret_cast<char *>(chunk), 4) == "fmt ") {
            unsigned char format[16];
            if (size < 16 || !file.read(reinterpret_cast<char *>(format), 16))
                return 0;
            return format[14] | format[15] << 8;
        }
        // Chunks are padded to an even length: one of 5 bytes is followed by a pad byte, so 6 are
        // skipped.
        file.seekg(size + (size & 1), std::ios::cur);
    }
    return 0;
}

// What `load` prints on standard output, its last line apart.
struct printed {
    // Holds the last line as well.
    std::string all;
    std::string last_line;
};

template <typename Load> printed capture_standard_output(Load load)
{
    // Text already buffered must reach the real output before the descriptor is switched; the
    // flush after load likewise sends its text to the capture before the switch back.
    std::fflush(stdout);
    std::FILE *capture = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (capture && saved >= 0)
        dup2(fileno(capture), STDOUT_FILENO);
    load();
    std::fflush(stdout);
    printed text;
    if (capture && saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        std::rewind(capture);
        char buffer[4096];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, capture)) > 0)
            text.all.append(buffer, count);
    }
    if (saved >= 0)
        close(saved);
    if (capture)
        std::fclose(capture);
    // "a\nb\n" is trimmed to "a\nb" and gives "b". When nothing or only newlines were printed,
    // npos + 1 wraps to 0 and the last line is empty.
    std::string trimmed = text.all.substr(0, text.all.find_last_not_of('\n') + 1);
    text.last_line = trimmed.substr(trimmed.find_last_of('\n') + 1);
    return text;
}

} // namespace

loaded_sound load_sound(const std::string &path, std::FILE *progress)
{
    loaded_sound sound;
    printed messages = capture_standard_output(
        [&] { sound.stream.reset(PV_load_audio_file(path.c_str(), progress ? 1 : 0)); });
    if (progress)
        std::fputs(messages.all.c_str(), progress);
    if (!sound.stream) {
        sound.error = messages.last_line.empty() ? "not a file Pavi can read" : messages.last_line;
        return sound;
    }
    sound.reader = "pavi";
    sound.format = "WAV, " + std::to_string(wav_bits(path)) + "-bit PCM";
    return sound;
}
