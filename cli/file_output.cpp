/*
 * Writes what an offline engine renders to a file, a device or standard output. open picks one of
 * two routes: open_stream writes a float WAV header itself and write then sends raw samples, while
 * open_file lets libsndfile encode and reach the descriptor through output_io. Both routes end in
 * write_bytes, which keeps the first error in write_error_ for the messages. After open come
 * render or write calls, then finish to complete the output or stop to drop it. A regular file
 * made by open_file has a temporary name until finish renames it, so a failure leaves an earlier
 * file of that name as it was.
 */
#include "file_output.h"

#include "audio.h"
#include "device.h"
#include "terminal.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// Extensions chosen here rather than by libsndfile's list of formats, which
// names no "ogg", "opus" or "mp3", and "wav" three times.
constexpr std::pair<const char *, int> named_formats[] = {
    {"wav", SF_FORMAT_WAV},
    {"aif", SF_FORMAT_AIFF},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

// The samples of a format known by its major type alone: the first of
// these that it takes, the engine's floats where it can.
constexpr int subtypes[] = {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS,
                            SF_FORMAT_MPEG_LAYER_III};

// The extension of the file's name, in lower case; "" for none.
std::string extension_of(const std::string &path)
{
    // The directories are cut off first, so that the dot in "takes.d/one" is not taken for an
    // extension. A leading dot starts a hidden name: ".wav" has none, while "a.b.WAV" gives "wav".
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    std::string extension = base.substr(dot + 1);
    for (char &c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// libsndfile's format for the file, by its extension; 0 for none.
int format_for(const std::string &extension)
{
    int format = 0;
    for (const auto &[name, named] : named_formats)
        if (extension == name)
            format = named;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    // Runs only while nothing is found, so the table above wins over libsndfile's list, and the
    // first match in that list over later ones.
    for (int i = 0; i < count && format == 0; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension &&
            extension == info.extension)
            format = info.format;
    }
    // The table's ogg, opus and mp3 entries already name their encoding and are complete; wav, aif
    // and what libsndfile's list gave by major type still need one.
    if (format == 0 || (format & SF_FORMAT_SUBMASK) != 0)
        return format;
    // The rate and channels here are only a common pair to probe with; open_file checks the real
    // ones. FLAC, which has no float samples, ends up with 24-bit ones.
    for (int subtype : subtypes) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format | subtype;
        if (sf_format_check(&info))
            return info.format;
    }
    return 0;
}

// Low byte first, as WAV wants, whatever the machine's own order; put_32 builds on it, so
// 0x12345678 becomes 78 56 34 12.
void put_16(std::vector<unsigned char> &out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put_32(std::vector<unsigned char> &out, uint32_t value)
{
    put_16(out, value & 0xFFFF);
    put_16(out, value >> 16);
}

// The array type admits only four-character literals; their closing null is not written.
void put_tag(std::vector<unsigned char> &out, const char (&tag)[5])
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag[i]));
}

// The header of a WAV file of 32-bit float frames. Of an unknown length, or
// one too long for its sizes, the sizes are the largest, which readers take
// as "to the end of the stream".
std::vector<unsigned char> wav_header(int channels, int rate, std::optional<uint64_t> frames)
{
    // "WAVE" takes 4 bytes, the fmt chunk 8 + 18, the fact chunk 8 + 4 and the data chunk's head
    // 8, which makes 50. Change it with any field added below.
    constexpr uint32_t after_riff_size = 50; // the bytes of the header after the RIFF size
    const uint32_t frame_bytes = uint32_t(channels) * 4;
    // Dividing the limit, rather than multiplying the frames, avoids overflow. Stereo frames of 8
    // bytes fit up to 536,870,905, about 3.1 hours at 48,000 Hz. The header has the same length
    // either way, so finish can write a known one over an unknown one.
    const bool known = frames && *frames <= (UINT32_MAX - after_riff_size) / frame_bytes;
    const uint32_t data_bytes = known ? uint32_t(*frames) * frame_bytes : UINT32_MAX;
    std::vector<unsigned char> header;
    put_tag(header, "RIFF");
    put_32(header, known ? after_riff_size + data_bytes : UINT32_MAX);
    put_tag(header, "WAVE");
    put_tag(header, "fmt ");
    put_32(header, 18);
    put_16(header, 3); // IEEE float
    put_16(header, uint32_t(channels));
    put_32(header, uint32_t(rate));
    put_32(header, uint32_t(rate) * frame_bytes);
    put_16(header, frame_bytes);
    put_16(header, 32);
    put_16(header, 0); // no extension of the format
    put_tag(header, "fact");
    put_32(header, 4);
    put_32(header, known ? uint32_t(*frames) : UINT32_MAX);
    put_tag(header, "data");
    put_32(header, data_bytes);
    return header;
}

// A device or a pipe: written as it is, not beside itself.
bool is_device(const std::string &path)
{
    // A path that does not exist fails stat and counts as no device: it will be a new file.
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// Written as a WAV stream, as libsndfile writes no WAV where it cannot seek:
// standard output, and a device or pipe named without an extension or .wav.
bool written_as_stream(const std::string &path)
{
    // So /dev/null gets a WAV stream, and a new "a.wav" goes through libsndfile.
    const std::string extension = extension_of(path);
    return path == "-" || ((extension.empty() || extension == "wav") && is_device(path));
}

// The message for a file libsndfile would have to seek in and cannot.
const char *const cannot_seek = "libsndfile writes this format only into a file it can seek in, "
                                "and WAV into any (--output - for standard output)";

} // namespace

std::string output_problem(const std::string &path)
{
    if (path == "-")
        return "";
    // Standard output was let through above without an extension, since it is always a WAV stream;
    // a device without one is too.
    const std::string extension = extension_of(path);
    if (extension.empty() && !is_device(path))
        return "--output " + path +
               ": the extension chooses the format, and there is none: give one, as .wav or .flac";
    if (!extension.empty() && format_for(extension) == 0)
        return "--output " + path + ": pavi writes no sound format with the extension ." +
               extension + " (.wav, .flac, .ogg, .opus, .mp3, .aiff and the others of libsndfile)";
    return "";
}

// libsndfile's file operations, on the output's descriptor.
struct output_io {
    // The pointer is the `this` that open_file gives to sf_open_virtual.
    static file_output &of(void *output) { return *static_cast<file_output *>(output); }
    static sf_count_t length(void *output)
    {
        struct stat status {};
        return fstat(of(output).descriptor_, &status) == 0 ? status.st_size : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void *output)
    {
        return lseek(of(output).descriptor_, offset, whence);
    }
    static sf_count_t read(void *bytes, sf_count_t size, void *output)
    {
        const ssize_t count = ::read(of(output).descriptor_, bytes, size_t(size));
        return count < 0 ? 0 : count;
    }
    static sf_count_t write(const void *bytes, sf_count_t size, void *output)
    {
        // Goes through write_bytes so that the system's reason for a failure is kept: libsndfile
        // sees only a short count.
        return sf_count_t(of(output).write_bytes(bytes, size_t(size)));
    }
    static sf_count_t tell(void *output) { return lseek(of(output).descriptor_, 0, SEEK_CUR); }
};

bool file_output::open(double rate, int channels, PV_engine **engine)
{
    // The header and libsndfile hold whole rates, so the engine is run at the rounded one and the
    // sound keeps its pitch: 44100.4 becomes 44100. The floor of 1 keeps the rate from being zero.
    const int whole_rate = int(std::max(1.0, std::round(rate)));
    PV_engine_options options;
    PV_default_engine_options(&options);
    options.offline = 1;
    options.sample_rate = whole_rate;
    options.channel_count = channels;
    PV_result result;
    {
        const signals_held held; // the engine's threads are started here
        result = PV_open_engine(&options, engine);
    }
    if (result != PV_OK) {
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
        return false;
    }
    channels_ = channels;
    rate_ = whole_rate;
    // A reader that went away is a write that fails, said as such.
    std::signal(SIGPIPE, SIG_IGN);
    // On failure the engine opened above is closed too, and the caller's pointer is left null.
    if (!(written_as_stream(path_) ? open_stream(channels, whole_rate)
                                   : open_file(channels, whole_rate))) {
        abandon();
        close_engine(*engine);
        return false;
    }
    // render fills this buffer, so it must not be asked for more than most_frames frames at once.
    buffer_.resize(most_frames * size_t(channels));
    return true;
}

bool file_output::open_file(int channels, int rate)
{
    struct stat status {};
    const bool exists = stat(path_.c_str(), &status) == 0;
    // Not opened, so as not to wait for a reader it could not be written for.
    if (exists && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return say_failure(cannot_seek);
    if (exists && !S_ISREG(status.st_mode)) {
        // A directory comes here as well and is refused by open, with the system's reason.
        descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); // a device, written as it is
    } else {
        const size_t slash = path_.rfind('/');
        // Beside the target, so that the rename in finish stays within one file system:
        // "out/a.flac" is written as "out/.a.flac.XXXXXX", the X's replaced by mkostemp.
        temporary_ = slash == std::string::npos
                         ? "." + path_ + ".XXXXXX"
                         : path_.substr(0, slash + 1) + "." + path_.substr(slash + 1) + ".XXXXXX";
        descriptor_ = mkostemp(temporary_.data(), O_CLOEXEC);
        if (descriptor_ < 0) {
            // No file was made, so abandon must have no name to remove.
            temporary_.clear();
        } else {
            // mkostemp makes the file readable by its owner alone, so it is given the mode of an
            // ordinary new file: 0644 under a mask of 022. The mask can be read only by setting
            // it, hence the second call.
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(descriptor_, 0666 & ~mask);
        }
    }
    if (descriptor_ < 0)
        return say_failure(std::strerror(errno));
    // A terminal, for one, opens well but fails here, before libsndfile is asked to write to it.
    if (lseek(descriptor_, 0, SEEK_CUR) < 0)
        return say_failure(cannot_seek);
    SF_VIRTUAL_IO io{output_io::length, output_io::seek, output_io::read, output_io::write,
                     output_io::tell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format_for(extension_of(path_));
    if (!sf_format_check(&info))
        return say_failure("its format takes no " +
                           format_text({unsigned(channels), double(rate)}));
    file_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    // libsndfile may already write while opening; an error kept by write_bytes then says more than
    // its own text.
    if (!file_)
        return write_error_ ? say_write_failure() : say_failure(sf_strerror(nullptr));
    // Integer samples are clipped at full scale rather than wrapped round.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

bool file_output::open_stream(int channels, int rate)
{
    descriptor_ = path_ == "-" ? STDOUT_FILENO : ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0)
        return say_failure(std::strerror(errno));
    struct stat status {};
    const int flags = fcntl(descriptor_, F_GETFL);
    // Standard output sent to a regular file can have its header completed by finish. The place is
    // remembered because output may begin past the file's start. A descriptor in append mode is
    // left out: there Linux's pwrite adds to the end whatever the offset.
    if (fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
        !(flags & O_APPEND))
        stream_start_ = lseek(descriptor_, 0, SEEK_CUR);
    // The length is not known yet; where finish cannot go back, as in a pipe, these largest sizes
    // stay.
    const std::vector<unsigned char> header = wav_header(channels, rate, std::nullopt);
    return write_bytes(header.data(), header.size()) == header.size() || say_write_failure();
}

bool file_output::render(PV_engine *engine, size_t frames)
{
    if (const PV_result result = PV_render_engine(engine, buffer_.data(), frames);
        result != PV_OK) {
        std::fprintf(stderr, "pavi: %s\n", engine_failure(result).c_str());
        return false;
    }
    return write(buffer_.data(), frames);
}

bool file_output::write(const float *frames, size_t count)
{
    if (file_) {
        // A short count is a failure, and its frames are not counted.
        if (sf_writef_float(file_, frames, sf_count_t(count)) == sf_count_t(count)) {
            frames_written_ += count;
            return true;
        }
        return write_error_ ? say_write_failure() : say_failure(sf_strerror(file_));
    }
    const size_t size = count * size_t(channels_) * sizeof(float);
    const void *bytes = frames;
    // WAV samples are little-endian: a machine of that order sends the floats as they lie in
    // memory, another has each one turned round in bytes_ first.
    if constexpr (std::endian::native != std::endian::little) {
        bytes_.clear();
        for (size_t i = 0; i < count * size_t(channels_); ++i)
            put_32(bytes_, std::bit_cast<uint32_t>(frames[i]));
        bytes = bytes_.data();
    }
    if (write_bytes(bytes, size) != size)
        return say_write_failure();
    frames_written_ += count;
    return true;
}

// Returns less than `size` only after an error, and that error is kept: every later call then
// writes nothing, so no bytes can follow a gap.
size_t file_output::write_bytes(const void *bytes, size_t size)
{
    size_t written = 0;
    while (written < size && write_error_ == 0) {
        // A pipe may take only part of the bytes, so the rest is offered again. An interrupted
        // write is repeated too, unless a stop was requested: then EINTR is kept as the error and
        // ends the loop. A count of zero sets no errno, hence EIO.
        const ssize_t count =
            ::write(descriptor_, static_cast<const char *>(bytes) + written, size - written);
        if (count > 0)
            written += size_t(count);
        else if (count == 0)
            write_error_ = EIO;
        else if (errno != EINTR || stop_requested())
            write_error_ = errno;
    }
    return written;
}

bool file_output::finish()
{
    bool done = true;
    if (file_) {
        // sf_close may still write samples and the header through output_io, so it has to come
        // before the descriptor is closed, and write_error_ is looked at only after it.
        const int closed = sf_close(file_);
        file_ = nullptr;
        done = write_error_ ? say_write_failure()
                            : closed == 0 || say_failure(sf_error_number(closed));
    } else if (stream_start_ >= 0) {
        // Replaces the header open_stream wrote with one that has the real length. pwrite leaves
        // the file's position at the end of the sound.
        const std::vector<unsigned char> header = wav_header(channels_, rate_, frames_written_);
        if (pwrite(descriptor_, header.data(), header.size(), stream_start_) !=
            ssize_t(header.size()))
            done = say_failure(std::strerror(errno));
    }
    if (descriptor_ >= 0 && descriptor_ != STDOUT_FILENO) {
        // Closing can report a delayed write error. It counts as a failure, but is not said after
        // an earlier one.
        if (::close(descriptor_) != 0 && done)
            done = say_failure(std::strerror(errno));
        descriptor_ = -1;
    }
    // Only a complete, closed file takes the target's name. The temporary name is then forgotten,
    // so that a later abandon removes nothing.
    if (done && !temporary_.empty()) {
        if (rename(temporary_.c_str(), path_.c_str()) != 0)
            done = say_failure(std::strerror(errno));
        else
            temporary_.clear();
    }
    if (!done)
        abandon();
    return done;
}

// Resets each field it has dealt with, so a second call does nothing. libsndfile is closed first,
// as it may still use the descriptor. Standard output is forgotten but left open.
void file_output::abandon()
{
    if (file_)
        sf_close(file_);
    file_ = nullptr;
    if (descriptor_ >= 0 && descriptor_ != STDOUT_FILENO)
        ::close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

void file_output::stop()
{
    abandon();
    // What has gone to standard output cannot be taken back, whereas a temporary file is gone by
    // now.
    if (path_ == "-")
        std::fprintf(stderr, "pavi: interrupted: standard output holds part of the sound\n");
    else
        std::fprintf(stderr, "pavi: interrupted: %s was not written\n", name().c_str());
}

std::string file_output::name() const
{
    return path_ == "-" ? "standard output" : shown_name(path_);
}

// Always false, so that a caller can say the reason and fail in one return statement.
bool file_output::say_failure(const std::string &what) const
{
    std::fprintf(stderr, "pavi: cannot write %s: %s\n", name().c_str(), what.c_str());
    return false;
}

// To be called only once write_error_ is set.
bool file_output::say_write_failure() const
{
    // Stopped by a signal while it waited to write: the stop says so.
    if (write_error_ == EINTR)
        return false;
    return say_failure(std::strerror(write_error_));
}
