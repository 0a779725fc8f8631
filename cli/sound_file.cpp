#include "sound_file.h"
#include "terminal.h"
#include "text.h"

#include <pavi.h>
#include <pavi_decoder.h>
#include <pavi_engine.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

// The extensions the library's WAVE decoder is chosen by, compared as it does:
// the last non-empty piece between dots, case-sensitive; a name without dots
// is its own extension.
bool library_reads_extension(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return extension == "wav" || extension == "WAV" || extension == "wave" || extension == "WAVE";
}

// Runs `call` with standard output going to a memory file, and returns what
// it printed there.
std::string standard_output_of(const std::function<void()> &call)
{
    int sink = memfd_create("pavi-library-messages", MFD_CLOEXEC);
    int saved = dup(STDOUT_FILENO);
    if (sink < 0 || saved < 0) {
        const int error = errno; // before a close of -1 sets it to EBADF
        if (sink >= 0)
            close(sink);
        if (saved >= 0)
            close(saved);
        throw std::runtime_error(std::string("cannot set standard output aside: ") +
                                 std::strerror(error));
    }
    std::fflush(stdout);
    dup2(sink, STDOUT_FILENO);
    call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text(size_t(lseek(sink, 0, SEEK_CUR)), '\0');
    if (pread(sink, text.data(), text.size(), 0) != ssize_t(text.size()))
        text.clear();
    close(sink);
    return text;
}

unsigned little_endian(const uint8_t *bytes, int width)
{
    unsigned value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// What the first bytes of a file that neither reader takes say it is.
struct file_kind {
    std::string name;        // "G.726 ADPCM WAV", "MP4 audio"; empty when unknown
    bool coding_read_anyway; // a WAVE coding libsndfile reads: the file is damaged
};

struct wav_coding {
    unsigned code;
    const char *name;
    bool read_by_sndfile;
};

constexpr wav_coding wav_codings[] = {
    {0x0001, "PCM", true},      {0x0002, "MS ADPCM", true},     {0x0003, "float", true},
    {0x0006, "A-law", true},    {0x0007, "µ-law", true},        {0x0011, "IMA ADPCM", true},
    {0x0031, "GSM 6.10", true}, {0x0040, "G.721 ADPCM", false}, {0x0045, "G.726 ADPCM", false},
    {0x0050, "MPEG", false},    {0x0055, "MP3", true},
};

// The first bytes of a file: enough for the fields that say what it is.
struct file_head {
    uint8_t bytes[46] = {};
    size_t length = 0;

    explicit file_head(const std::string &path)
    {
        if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
            length = std::fread(bytes, 1, sizeof bytes, file);
            std::fclose(file);
        }
    }
    bool has(size_t at, const char *magic) const
    {
        size_t size = std::strlen(magic);
        return length >= at + size && std::memcmp(bytes + at, magic, size) == 0;
    }
};

// The library's decoder reads the header at fixed offsets and refuses a file
// that is not "RIFF", or whose format chunk is not 16 bytes of PCM (format
// code 1), before anything else.
bool library_refuses(const file_head &head)
{
    return head.length < 22 || !head.has(0, "RIFF") || little_endian(head.bytes + 16, 4) != 16 ||
           little_endian(head.bytes + 20, 2) != 1;
}

file_kind kind_of(const file_head &head)
{
    auto has = [&](size_t at, const char *magic) { return head.has(at, magic); };
    const size_t length = head.length;
    if (has(0, "RIFF") && has(8, "WAVE") && has(12, "fmt ") && length >= 22) {
        unsigned code = little_endian(head.bytes + 20, 2);
        if (code == 0xFFFE && length >= 46 && little_endian(head.bytes + 16, 4) >= 40)
            code = little_endian(head.bytes + 44, 2); // the extensible chunk's sub-format
        for (const wav_coding &coding : wav_codings)
            if (coding.code == code)
                return {std::string(coding.name) + " WAV", coding.read_by_sndfile};
        char name[48];
        std::snprintf(name, sizeof name, "WAV of format code 0x%04X", code);
        return {name, false};
    }
    if (has(4, "ftyp"))
        return {"MP4 audio", false};
    if (has(0, "MThd"))
        return {"MIDI", false};
    if (has(0, "\x30\x26\xB2\x75"))
        return {"WMA", false};
    return {};
}

// libsndfile's name of a format or sub-format code.
std::string sndfile_name(int code)
{
    SF_FORMAT_INFO info{};
    info.format = code;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || !info.name)
        return "unknown";
    return info.name;
}

std::string format_name(int format)
{
    const int container = format & SF_FORMAT_TYPEMASK;
    const int coding = format & SF_FORMAT_SUBMASK;
    std::string bits;
    switch (coding) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        bits = "8-bit";
        break;
    case SF_FORMAT_PCM_16:
        bits = "16-bit";
        break;
    case SF_FORMAT_PCM_24:
        bits = "24-bit";
        break;
    case SF_FORMAT_PCM_32:
        bits = "32-bit";
        break;
    }
    switch (container) {
    case SF_FORMAT_FLAC:
        return "FLAC, " + bits;
    case SF_FORMAT_OGG:
        return coding == SF_FORMAT_VORBIS ? "Ogg Vorbis"
               : coding == SF_FORMAT_OPUS ? "Ogg Opus"
                                          : "Ogg, " + sndfile_name(coding);
    case SF_FORMAT_MPEG:
        return coding == SF_FORMAT_MPEG_LAYER_III  ? "MP3"
               : coding == SF_FORMAT_MPEG_LAYER_II ? "MP2"
                                                   : "MP1";
    }
    const std::string name = container == SF_FORMAT_WAV     ? "WAV"
                             : container == SF_FORMAT_WAVEX ? "WAV extensible"
                             : container == SF_FORMAT_AIFF  ? "AIFF"
                                                            : sndfile_name(container);
    switch (coding) {
    case SF_FORMAT_FLOAT:
        return name + ", 32-bit float";
    case SF_FORMAT_DOUBLE:
        return name + ", 64-bit float";
    case SF_FORMAT_ULAW:
        return name + ", µ-law";
    case SF_FORMAT_ALAW:
        return name + ", A-law";
    }
    return name + ", " + (bits.empty() ? sndfile_name(coding) : bits + " PCM");
}

struct sndfile_closer {
    void operator()(SNDFILE *file) const { sf_close(file); }
};

// 16-bit samples as libsndfile's float reading gives them (s / 32768), in
// blocks that it reads with one system call each, converted by a loop the
// compiler vectorises; its own float reading converts blocks of 8 KB one
// sample at a time, which takes most of a long load.
sf_count_t read_16_bit(SNDFILE *file, float *samples, const SF_INFO &info)
{
    constexpr size_t block_values = size_t(1) << 16;
    const auto channels = size_t(info.channels);
    const auto block_frames = sf_count_t(std::max<size_t>(block_values / channels, 1));
    std::vector<short> block(size_t(block_frames) * channels);
    sf_count_t frames = 0;
    while (frames < info.frames) {
        sf_count_t read =
            sf_readf_short(file, block.data(), std::min(block_frames, info.frames - frames));
        if (read <= 0)
            break;
        float *out = samples + size_t(frames) * channels;
        for (size_t i = 0; i < size_t(read) * channels; ++i)
            out[i] = float(block[i]) * (1.0f / 32768.0f);
        frames += read;
    }
    return frames;
}

// The frames the data chunk of a RIFF (or RIFX) WAVE file says it holds, by
// its size and the format chunk's block size, as the library's reader finds
// them; nothing when the size field says no size (0xFFFFFFFF, or sox's
// 0x7FFFF000 into a pipe) or the chunks cannot be followed to the data.
std::optional<uint64_t> wave_header_frames(const std::string &path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                          std::fclose);
    uint8_t riff[12];
    if (!file || std::fread(riff, 1, sizeof riff, file.get()) != sizeof riff ||
        (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RIFX", 4) != 0) ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::nullopt;
    const bool big = riff[3] == 'X';
    const auto number = [big](const uint8_t *bytes, int width) {
        unsigned value = 0;
        for (int i = 0; i < width; ++i)
            value = value << 8 | bytes[big ? i : width - 1 - i];
        return value;
    };
    unsigned block = 0;
    for (uint8_t chunk[8]; std::fread(chunk, 1, sizeof chunk, file.get()) == sizeof chunk;) {
        const unsigned size = number(chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (block == 0 || size == 0xFFFFFFFFu || size == 0x7FFFF000u)
                return std::nullopt;
            return size / block;
        }
        long skip = long(size) + long(size & 1);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 14) {
            uint8_t format[14];
            if (std::fread(format, 1, sizeof format, file.get()) != sizeof format)
                return std::nullopt;
            block = number(format + 12, 2);
            skip -= long(sizeof format);
        }
        if (std::fseek(file.get(), skip, SEEK_CUR) != 0)
            return std::nullopt;
    }
    return std::nullopt;
}

// Says on standard error that the file holds fewer frames than its header
// says, when it does: it plays what it holds, as sox does.
void warn_if_cut_short(const std::string &path, uint64_t frames, uint64_t said)
{
    if (frames < said)
        std::fprintf(stderr, "pavi: %s: cut short: %llu of the %llu frames its header says\n",
                     name_of(path).c_str(), (unsigned long long)frames, (unsigned long long)said);
}

// What the first bytes say of a file neither reader took, before `why_not`.
std::string refusal(const file_head &head, const std::string &why_not)
{
    file_kind kind = kind_of(head);
    if (kind.coding_read_anyway)
        return kind.name + ": " + why_not;
    if (!kind.name.empty())
        return kind.name + ", which pavi cannot read";
    return why_not;
}

// MP4 and Matroska (WebM), which the library reads through libavformat.
bool for_libavformat(const file_head &head)
{
    return head.has(4, "ftyp") || head.has(0, "\x1a\x45\xdf\xa3");
}

// The library's reading of an MP4 or Matroska file, whole.
std::optional<loaded_sound> read_with_libavformat(const std::string &path, std::string &why_not)
{
    PV_sound_file_info info;
    PV_audio_stream *read = nullptr;
    PV_result result = PV_read_sound_file_info(path.c_str(), &info);
    if (result == PV_OK)
        result = PV_read_sound_file(path.c_str(), &read, nullptr);
    if (result != PV_OK) {
        const std::string detail = PV_last_error_detail();
        why_not = result == PV_ERROR_NO_MEMORY        ? "out of memory"
                  : detail.rfind(path + ": ", 0) == 0 ? detail.substr(path.size() + 2)
                                                      : detail;
        return std::nullopt;
    }
    return loaded_sound{stream_ptr(read), "libavformat", info.format};
}

// libsndfile's reading of the file: every frame, into the stream's own
// buffer. Returns nothing and sets `why_not` when it cannot.
std::optional<loaded_sound> read_with_sndfile(const std::string &path, const file_head &head,
                                              std::string &why_not)
{
    if (for_libavformat(head))
        return read_with_libavformat(path, why_not);
    SF_INFO info{};
    std::unique_ptr<SNDFILE, sndfile_closer> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        why_not = refusal(head, sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT
                                    ? "not a sound file pavi knows"
                                    : sf_strerror(nullptr));
        return std::nullopt;
    }
    if (info.channels > UINT8_MAX) {
        why_not = std::to_string(info.channels) + " channels; pavi plays 1 to 255";
        return std::nullopt;
    }
    if (info.frames < 0 || info.frames >= sf_count_t(UINT32_MAX)) {
        why_not = "longer than pavi can hold (2^32 - 1 frames)";
        return std::nullopt;
    }
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) {
        // libsndfile reads a WAVE file cut short as if it were whole; the
        // library tells, and pavi plays what the file holds.
        file.reset();
        PV_audio_stream *read = nullptr;
        uint64_t said = 0;
        if (const PV_result result =
                PV_read_sound_file_as_it_is(path.c_str(), &read, nullptr, &said);
            result != PV_OK) {
            const std::string detail = PV_last_error_detail();
            why_not = result == PV_ERROR_NO_MEMORY        ? "out of memory"
                      : detail.rfind(path + ": ", 0) == 0 ? detail.substr(path.size() + 2)
                                                          : detail;
            return std::nullopt;
        }
        warn_if_cut_short(path, read->sample_count, said);
        return loaded_sound{stream_ptr(read), "libsndfile", format_name(info.format)};
    }
    const size_t values = size_t(info.frames) * size_t(info.channels);
    std::unique_ptr<float, free_deleter> samples(allocate_samples(values));
    if (!samples) {
        why_not = "out of memory";
        return std::nullopt;
    }
    // libsndfile reads no further than the frame count it declares (for some
    // MP3 files an estimate, which may be too high): the frames read are the
    // stream's length.
    const sf_count_t frames = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16
                                  ? read_16_bit(file.get(), samples.get(), info)
                                  : sf_readf_float(file.get(), samples.get(), info.frames);
    stream_ptr stream(static_cast<PV_audio_stream *>(std::malloc(sizeof(PV_audio_stream))));
    if (!stream) {
        why_not = "out of memory";
        return std::nullopt;
    }
    *stream = PV_audio_stream{samples.release(), double(info.samplerate), uint8_t(info.channels),
                              uint32_t(std::max<sf_count_t>(frames, 0))};
    return loaded_sound{std::move(stream), "libsndfile", format_name(info.format)};
}

// The file at `path` can be read as a regular file; why not otherwise.
bool readable_file(const std::string &path, std::string &why_not)
{
    const char *name = path.c_str();
    struct stat status;
    if (stat(name, &status) != 0) {
        why_not = errno == ENOENT ? "no such file" : std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        why_not = "a directory, not a sound file";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        why_not = "not a regular file";
        return false;
    }
    if (status.st_size == 0) {
        why_not = "an empty file";
        return false;
    }
    if (access(name, R_OK) != 0) {
        why_not = std::strerror(errno);
        return false;
    }
    return true;
}

// Sounds longer than this that the library would read are read by
// libsndfile in blocks: the library holds the file and its samples at once.
constexpr off_t whole_file_limit = off_t(16) << 20;

// The library takes the file, as far as its header and size tell.
bool for_the_library(const std::string &path, const file_head &head, bool verbose)
{
    return library_reads_extension(path) && (verbose || !library_refuses(head));
}

} // namespace

bool loaded_whole(const std::string &path)
{
    struct stat status {};
    return library_reads_extension(path) && stat(path.c_str(), &status) == 0 &&
           status.st_size <= whole_file_limit;
}

std::optional<loaded_sound> load_sound(const std::string &path, bool verbose, std::string &why_not)
{
    const char *name = path.c_str();
    if (!readable_file(path, why_not))
        return std::nullopt;

    // The library reads the whole file before it looks at the header: when a
    // quiet load can tell from the header that it would refuse the file, and
    // so that its refusal would not be shown, the library is not asked.
    const file_head head(path);
    std::optional<loaded_sound> sound;
    if (for_the_library(path, head, verbose)) {
        PV_audio_stream *stream = nullptr;
        std::string said =
            standard_output_of([&] { stream = PV_load_audio_file(name, verbose ? 1 : 0); });
        if (verbose)
            std::fputs(said.c_str(), stderr);
        if (stream) {
            // An accepted file has its format chunk at the fixed place the
            // decoder reads it from, and the library keeps the file's bytes.
            sound = loaded_sound{stream_ptr(stream), "pavi",
                                 "WAV, " + std::to_string(little_endian(file_buffer + 34, 2)) +
                                     "-bit PCM"};
        }
    }
    if (!sound)
        sound = read_with_sndfile(path, head, why_not);
    if (!sound)
        return std::nullopt;
    if (verbose)
        std::fprintf(stderr, "pavi: %s: loaded by %s: %s\n", name_of(path).c_str(), sound->reader,
                     sound->format.c_str());
    return sound;
}

namespace {
std::string standard_input_copy; // its path, once read
} // namespace

std::string standard_input_path(std::string &why_not)
{
    std::string &path = standard_input_copy;
    if (!path.empty())
        return path;
    constexpr size_t most = size_t(1) << 30;
    const int copy = memfd_create("pavi-standard-input", MFD_CLOEXEC);
    if (copy < 0) {
        why_not = std::strerror(errno);
        return "";
    }
    std::vector<char> block(size_t(1) << 16);
    size_t total = 0;
    for (;;) {
        if (!wait_to_read(STDIN_FILENO))
            break;
        const ssize_t got = read(STDIN_FILENO, block.data(), block.size());
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR) {
            if (stop_requested())
                break;
            continue;
        }
        if (got < 0) {
            why_not = std::strerror(errno);
            close(copy);
            return "";
        }
        total += size_t(got);
        if (total > most) {
            why_not = "more than the 1 GB pavi reads from standard input";
            close(copy);
            return "";
        }
        if (write(copy, block.data(), size_t(got)) != got) {
            why_not = std::strerror(errno);
            close(copy);
            return "";
        }
        if (stop_requested())
            break;
    }
    path = "/proc/self/fd/" + std::to_string(copy);
    return path;
}

std::string name_of(const std::string &path)
{
    return path == "-" || (!standard_input_copy.empty() && path == standard_input_copy)
               ? "standard input"
               : shown_name(path);
}

sound_reader::~sound_reader()
{
    if (file_)
        sf_close(file_);
}

size_t sound_reader::read(float *samples, size_t frames)
{
    if (file_) {
        const sf_count_t read = sf_readf_float(file_, samples, sf_count_t(frames));
        return read > 0 ? size_t(read) : 0;
    }
    if (!loaded_) // a header alone (open_header)
        return 0;
    const size_t left = loaded_->sample_count - position_;
    const size_t count = std::min(frames, left);
    std::copy_n(loaded_->pcm_data + position_ * channels, count * channels, samples);
    position_ += count;
    return count;
}

bool sound_reader::rewind()
{
    position_ = 0;
    return !file_ || sf_seek(file_, 0, SEEK_SET) == 0;
}

std::unique_ptr<sound_reader> open_sound(const std::string &path, bool verbose,
                                         std::string &why_not)
{
    if (!readable_file(path, why_not))
        return nullptr;
    struct stat status {};
    stat(path.c_str(), &status);
    const file_head head(path);
    auto sound = std::make_unique<sound_reader>();
    if ((for_the_library(path, head, verbose) && status.st_size <= whole_file_limit) ||
        for_libavformat(head)) {
        std::optional<loaded_sound> whole = load_sound(path, verbose, why_not);
        if (!whole)
            return nullptr;
        sound->reader = whole->reader;
        sound->format = whole->format;
        sound->channels = whole->stream->channel_count;
        sound->rate = whole->stream->sample_rate;
        sound->frames = whole->stream->sample_count;
        sound->loaded_ = std::move(whole->stream);
        return sound;
    }
    SF_INFO info{};
    sound->file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!sound->file_) {
        why_not = refusal(head, sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT
                                    ? "not a sound file pavi knows"
                                    : sf_strerror(nullptr));
        return nullptr;
    }
    if (info.channels > UINT8_MAX) {
        why_not = std::to_string(info.channels) + " channels; pavi plays 1 to 255";
        return nullptr;
    }
    if (info.frames < 0 || info.frames >= sf_count_t(UINT32_MAX)) {
        why_not = "longer than pavi can hold (2^32 - 1 frames)";
        return nullptr;
    }
    sound->reader = "libsndfile";
    sound->format = format_name(info.format);
    sound->channels = unsigned(info.channels);
    sound->rate = double(info.samplerate);
    sound->frames = uint64_t(info.frames);
    // libsndfile reads a WAVE file cut short as if it were whole.
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX)
        if (const std::optional<uint64_t> said = wave_header_frames(path))
            warn_if_cut_short(path, sound->frames, *said);
    if (verbose)
        std::fprintf(stderr, "pavi: %s: loaded by libsndfile: %s\n", name_of(path).c_str(),
                     sound->format.c_str());
    return sound;
}

std::unique_ptr<sound_reader> open_header(const std::string &path, bool verbose,
                                          std::string &why_not)
{
    if (!readable_file(path, why_not))
        return nullptr;
    PV_sound_file_info info;
    if (!for_libavformat(file_head(path)) || PV_read_sound_file_info(path.c_str(), &info) != PV_OK)
        return open_sound(path, verbose, why_not);
    auto sound = std::make_unique<sound_reader>();
    sound->reader = "libavformat";
    sound->format = info.format;
    sound->channels = unsigned(info.channel_count);
    sound->rate = info.sample_rate;
    sound->frames = info.frame_count;
    return sound;
}

double replay_gain_of(const std::string &path, bool album)
{
    PV_sound_file_tags tags;
    if (PV_read_sound_file_tags(path.c_str(), &tags) != PV_OK)
        return 1.0;
    const bool by_album = album && std::isfinite(tags.album_gain);
    const double gain = by_album ? tags.album_gain : tags.track_gain;
    const double peak = by_album ? tags.album_peak : tags.track_peak;
    if (!std::isfinite(gain))
        return 1.0;
    const double factor = std::pow(10.0, gain / 20.0);
    return std::isfinite(peak) && peak > 0.0 ? std::min(factor, 1.0 / peak) : factor;
}
